// The live MIDI input: one virtual input port whose messages reach the
// server thread through an unbounded queue.
//
// The port layer calls back on a thread of its own with each message's raw
// bytes. The callback decodes channel-voice messages, queues them, and
// signals the server loop's wake-up. The queue is the only object the two threads share; the callback
// takes no lock of the server's and never waits for it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "src/midi/message.hpp"
#include "src/platform/wake_signal.hpp"

namespace tarnweave::midi {

// Called on the port layer's thread with one message's raw bytes, a complete
// status byte first.
using RawMidiCallback = std::function<void(std::span<const std::uint8_t>)>;

// What the hub needs of a MIDI port layer: a client under a name, one
// virtual input port that other clients connect to, and a callback on the
// layer's own thread. Failures come back as text. The port stays open as
// long as the layer object lives.
class MidiPortLayer {
  public:
    virtual ~MidiPortLayer() = default;
    virtual Status open_client(std::string_view client_name) = 0;
    virtual Status create_input_port(std::string_view port_name, RawMidiCallback callback) = 0;
};

// The ALSA sequencer layer.
std::unique_ptr<MidiPortLayer> alsa_port_layer();

// The unbounded queue between the callback and the server thread, in
// arrival order. `close` is called by the receiving end when it goes; later
// puts are refused.
class MidiQueue {
  public:
    bool put(ChannelVoiceMessage m);
    std::optional<ChannelVoiceMessage> try_take();
    void close();

  private:
    std::mutex mutex_;  // held for a push or a pop only
    std::deque<ChannelVoiceMessage> items_;
    bool closed_ = false;
};

class MidiHub {
  public:
    // Opens the ALSA port under the client name "tarnweave"; `wake` is
    // signalled after every queued message.
    static Result<std::unique_ptr<MidiHub>> open(std::string_view port_name,
                                                 std::shared_ptr<const platform::WakeSignal> wake);
    // The same over another port layer.
    static Result<std::unique_ptr<MidiHub>> open(std::string_view port_name,
                                                 std::shared_ptr<const platform::WakeSignal> wake,
                                                 std::unique_ptr<MidiPortLayer> layer);
    ~MidiHub();
    MidiHub(const MidiHub&) = delete;
    MidiHub& operator=(const MidiHub&) = delete;

    // The next queued message, without waiting.
    std::optional<ChannelVoiceMessage> try_take() { return queue_->try_take(); }
    [[nodiscard]] const std::string& port_name() const noexcept { return port_name_; }

  private:
    MidiHub() = default;
    std::unique_ptr<MidiPortLayer> connection_;
    std::shared_ptr<MidiQueue> queue_;
    std::string port_name_;
};

}  // namespace tarnweave::midi
