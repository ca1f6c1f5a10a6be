// The ALSA sequencer port layer: one input client, one virtual port that
// other clients subscribe to, and a thread that reads the client's events,
// turns each back into raw MIDI bytes and hands them to the callback.
//
// The thread waits in poll() on the sequencer's descriptors and on a pipe;
// closing the layer writes to the pipe and joins the thread.
#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <thread>
#include <utility>
#include <vector>

#include "src/midi/hub.hpp"
#include "src/platform/alsa_loader.hpp"
#include "src/platform/thread_name.hpp"

namespace tarnweave::midi {

namespace {

// libasound's functions; `open_client` loads them before anything else here
// runs.
const libasound::Api& snd() {
    return libasound::lib();
}

class AlsaPortLayer final : public MidiPortLayer {
  public:
    AlsaPortLayer() = default;
    AlsaPortLayer(const AlsaPortLayer&) = delete;
    AlsaPortLayer& operator=(const AlsaPortLayer&) = delete;
    ~AlsaPortLayer() override {
        if (thread_.joinable()) {
            const char stop = 1;
            (void)!::write(pipe_[1], &stop, 1);
            thread_.join();
        }
        for (int fd : pipe_)
            if (fd >= 0) ::close(fd);
        if (decoder_) snd().snd_midi_event_free(decoder_);
        if (seq_) snd().snd_seq_close(seq_);
    }

    Status open_client(std::string_view client_name) override {
        if (Result<const libasound::Api*> loaded = libasound::api(); !loaded)
            return error("MIDI support could not be initialized: " + loaded.error());
        if (snd().snd_seq_open(&seq_, "default", SND_SEQ_OPEN_INPUT, 0) < 0) {
            seq_ = nullptr;
            return error("MIDI support could not be initialized");
        }
        const std::string name(client_name);
        snd().snd_seq_set_client_name(seq_, name.c_str());
        return ok_status();
    }

    Status create_input_port(std::string_view port_name, RawMidiCallback callback) override {
        if (port_name.find('\0') != std::string_view::npos)
            return error("port_name must not contain null bytes");
        const std::string name(port_name);
        port_ = snd().snd_seq_create_simple_port(
            seq_, name.c_str(), SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
            SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
        if (port_ < 0) return error("could not create ALSA input port");
        if (snd().snd_midi_event_new(kMaxMessage, &decoder_) < 0)
            return error("could not create ALSA input port");
        snd().snd_midi_event_no_status(decoder_, 1);  // every message with its status byte
        if (::pipe2(pipe_.data(), O_CLOEXEC) != 0)
            return error("could not create communication pipe for ALSA handler");
        callback_ = std::move(callback);
        try {
            thread_ = std::thread([this] { run(); });
        } catch (...) {
            return error("could not start ALSA input handler thread");
        }
        return ok_status();
    }

  private:
    static constexpr long kMaxMessage = 256;

    void run() {
        (void)engine::name_thread(::pthread_self(), "tarnweave-midi");
        const int n = snd().snd_seq_poll_descriptors_count(seq_, POLLIN);
        std::vector<pollfd> fds(static_cast<std::size_t>(n) + 1);
        fds[0] = pollfd{pipe_[0], POLLIN, 0};
        snd().snd_seq_poll_descriptors(seq_, fds.data() + 1, static_cast<unsigned>(n), POLLIN);
        std::array<unsigned char, kMaxMessage> bytes{};
        for (;;) {
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[0].revents != 0) return;  // closing
            snd_seq_event_t* ev = nullptr;
            while (snd().snd_seq_event_input_pending(seq_, 1) > 0 &&
                   snd().snd_seq_event_input(seq_, &ev) >= 0 && ev) {
                const long len = snd().snd_midi_event_decode(decoder_, bytes.data(), kMaxMessage, ev);
                if (len > 0)
                    callback_(std::span<const std::uint8_t>(bytes.data(), static_cast<std::size_t>(len)));
            }
        }
    }

    snd_seq_t* seq_ = nullptr;
    snd_midi_event_t* decoder_ = nullptr;
    int port_ = -1;
    std::array<int, 2> pipe_{-1, -1};
    RawMidiCallback callback_;
    std::thread thread_;
};

}  // namespace

std::unique_ptr<MidiPortLayer> alsa_port_layer() {
    return std::make_unique<AlsaPortLayer>();
}

}  // namespace tarnweave::midi
