// ALSA device layer: PCM playback and capture on "default", each served by
// a thread of our own in interleaved read/write mode. The PCM is opened
// non-blocking and the thread waits with a timeout, so a stalled device never
// keeps a stop request waiting.

#include <alsa/asoundlib.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "src/backend/device.hpp"
#include "src/platform/alsa_loader.hpp"
#include "src/platform/thread_name.hpp"

namespace tarnweave::backend {

namespace {

// Plays and records on ALSA's default device behind the `Host` and `Stream` interfaces.
// `open_alsa_host` must come first, since it loads the library through which the calls here go;
// the host then probes for a configuration and builds streams, each time opening the PCM anew. A
// stream's thread waits for the device and moves at most one period per round through `bytes_`:
// from the adapter to the device for playback, from the device into the ring for capture.
// Destroying the stream ends the thread before the PCM is closed.
constexpr const char* kDevice = "default";
// At 48000 Hz, 64 frames last about 1.3 ms and the buffer of 256 about 5.3 ms. Both are wishes:
// the device may settle on other sizes nearby.
constexpr snd_pcm_uframes_t kPeriodFrames = 64;
constexpr snd_pcm_uframes_t kBufferFrames = 4 * kPeriodFrames;
// The longest single wait of the audio thread before it looks at the stop flag again, and also its
// pause after a failed recovery.
constexpr int kWaitMs = 100;

// libasound's functions; `open_alsa_host` loads them before anything here
// runs.
const libasound::Api& snd() {
    return libasound::lib();
}

// `err` is the negative code as ALSA returned it; `snd_strerror` takes it in that form.
std::string alsa_text(const char* what, int err) {
    return std::string("alsa: ") + what + ": " + snd().snd_strerror(err);
}

snd_pcm_format_t to_alsa(SampleFormat f) {
    switch (f) {
        case SampleFormat::i16:
            // S16 and U16 without a suffix mean the byte order of this machine, matching the
            // integers that the adapter and the ring work with.
            return SND_PCM_FORMAT_S16;
        case SampleFormat::u16:
            return SND_PCM_FORMAT_U16;
        default:
            return SND_PCM_FORMAT_FLOAT;
    }
}

// The first of float, signed 16 and unsigned 16 the PCM takes; its channel
// count and rate near 2 and 48000.
Result<DeviceConfig> probe(snd_pcm_stream_t dir) {
    snd_pcm_t* pcm = nullptr;
    // With SND_PCM_NONBLOCK a device in use gives an error at once instead of making the open
    // wait.
    int err = snd().snd_pcm_open(&pcm, kDevice, dir, SND_PCM_NONBLOCK);
    if (err < 0) return error(alsa_text("cannot open \"default\"", err));
    snd_pcm_hw_params_t* hw = nullptr;
    snd().snd_pcm_hw_params_malloc(&hw);
    snd().snd_pcm_hw_params_any(pcm, hw);
    DeviceConfig cfg;
    // Stays like this when none of the three formats is taken; the probe still succeeds, so the
    // caller has to look at the format.
    cfg.format = SampleFormat::other;
    cfg.format_text = "unknown";
    for (SampleFormat f : {SampleFormat::f32, SampleFormat::i16, SampleFormat::u16}) {
        // Testing does not narrow `hw`, so the format is not tied to the channels and rate found
        // below; `open_pcm` is where all three are requested together.
        if (snd().snd_pcm_hw_params_test_format(pcm, hw, to_alsa(f)) == 0) {
            cfg.format = f;
            cfg.format_text = format_name(f);
            break;
        }
    }
    unsigned channels = 2;
    if (snd().snd_pcm_hw_params_test_channels(pcm, hw, channels) != 0) {
        // A device without stereo gets its smallest count: one that offers 4 to 8 channels gives
        // 4, a mono one gives 1.
        snd().snd_pcm_hw_params_get_channels_min(hw, &channels);
    }
    unsigned rate = 48000;
    if (snd().snd_pcm_hw_params_test_rate(pcm, hw, rate, 0) != 0) {
        int d = 0;
        // Overwrites `rate` with the nearest one available, for instance 44100 on a device fixed
        // to that.
        snd().snd_pcm_hw_params_set_rate_near(pcm, hw, &rate, &d);
    }
    cfg.channels = channels;
    cfg.rate = rate;
    snd().snd_pcm_hw_params_free(hw);
    snd().snd_pcm_close(pcm);
    return cfg;
}

// Opens and configures a PCM for exactly this channel count, rate and format.
Result<snd_pcm_t*> open_pcm(snd_pcm_stream_t dir, const StreamConfig& cfg) {
    snd_pcm_t* pcm = nullptr;
    int err = snd().snd_pcm_open(&pcm, kDevice, dir, SND_PCM_NONBLOCK);
    if (err < 0) return error(alsa_text("cannot open \"default\"", err));
    snd_pcm_hw_params_t* hw = nullptr;
    snd().snd_pcm_hw_params_malloc(&hw);
    // Every failure after the open goes through here, so that neither the parameters nor the PCM
    // are left behind.
    auto fail = [&](const char* what, int e) -> Result<snd_pcm_t*> {
        snd().snd_pcm_hw_params_free(hw);
        snd().snd_pcm_close(pcm);
        return error(alsa_text(what, e));
    };
    if ((err = snd().snd_pcm_hw_params_any(pcm, hw)) < 0) return fail("no configuration", err);
    if ((err = snd().snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0) {
        return fail("interleaved access refused", err);
    }
    if ((err = snd().snd_pcm_hw_params_set_format(pcm, hw, to_alsa(cfg.format))) < 0)
        return fail("format refused", err);
    if ((err = snd().snd_pcm_hw_params_set_channels(pcm, hw, cfg.channels)) < 0) {
        return fail(("channel count " + std::to_string(cfg.channels) + " refused").c_str(), err);
    }
    // The last argument, 0, asks for exactly this rate; a neighbouring one is refused.
    if ((err = snd().snd_pcm_hw_params_set_rate(pcm, hw, cfg.rate, 0)) < 0) {
        return fail(("sample rate " + std::to_string(cfg.rate) + " refused").c_str(), err);
    }
    snd_pcm_uframes_t period = kPeriodFrames;
    int dirn = 0;
    // The results of the two size requests are not checked, since other sizes are acceptable;
    // `AlsaStream` asks the PCM for the period it really got.
    snd().snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, &dirn);
    snd_pcm_uframes_t buffer = kBufferFrames;
    snd().snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer);
    if ((err = snd().snd_pcm_hw_params(pcm, hw)) < 0) return fail("cannot apply parameters", err);
    snd().snd_pcm_hw_params_free(hw);
    return pcm;
}

std::size_t sample_size(SampleFormat f) {
    return f == SampleFormat::f32 ? sizeof(float) : sizeof(std::int16_t);
}

class AlsaStream final : public Stream {
  public:
    // Takes over `pcm`, which the destructor closes. Playback uses `adapter` and capture uses
    // `ring`; the other one is passed empty.
    AlsaStream(snd_pcm_t* pcm, bool playback, const StreamConfig& cfg, std::unique_ptr<BlockAdapter> adapter,
               RingSender<float> ring, ErrorCallback on_error)
        : pcm_(pcm),
          playback_(playback),
          cfg_(cfg),
          adapter_(std::move(adapter)),
          ring_(std::move(ring)),
          on_error_(std::move(on_error)) {
        snd_pcm_uframes_t buffer = 0;
        snd_pcm_uframes_t period = 0;
        snd().snd_pcm_get_params(pcm_, &buffer, &period);
        // A period still at 0 means the PCM reported none, and the wished size stands in.
        period_ = period == 0 ? kPeriodFrames : period;
        // Room for one period: 64 frames of 2 float channels take 64 * 2 * 4 = 512 bytes.
        bytes_.assign(period_ * cfg_.channels * sample_size(cfg_.format), 0);
    }

    ~AlsaStream() override {
        stop_.store(true, std::memory_order_relaxed);
        // The thread uses the PCM and the adapter, so it has to be over before the PCM is closed.
        // A stream that was never started has no thread to join.
        if (thread_.joinable()) thread_.join();
        snd().snd_pcm_close(pcm_);
        // The adapter (and the engine) drop after the thread has ended.
    }

    Status start() override {
        if (const int err = snd().snd_pcm_prepare(pcm_); err < 0)
            return error(alsa_text("cannot prepare", err));
        if (!playback_) {
            // The loop waits before it reads, and a PCM that is merely prepared captures no
            // frames, so capture has to be set going here. Playback starts by itself once frames
            // are written.
            if (const int err = snd().snd_pcm_start(pcm_); err < 0)
                return error(alsa_text("cannot start capture", err));
        }
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error& e) {
            // `thread_` stays empty in this case, so the destructor skips the join and just closes
            // the PCM.
            return error(std::string("alsa: cannot start the audio thread: ") + e.what());
        }
        engine::name_thread(thread_.native_handle(), playback_ ? "tarnweave-alsa" : "tarnweave-alsa-in");
        return ok_status();
    }

  private:
    // Runs on the audio thread, and so does the callback it calls.
    void report(const char* what, int err) {
        if (on_error_) on_error_(alsa_text(what, err));
    }

    // Brings the PCM back after an xrun or a suspend. When that fails the
    // error is reported once and the stream keeps retrying: a stream error
    // never stops anything.
    void recover(int err) {
        // Handles an underrun or overrun, a suspend and an interrupted call, and hands other
        // errors back unchanged. The 1 keeps the library from printing messages of its own.
        err = snd().snd_pcm_recover(pcm_, err, 1);
        if (err < 0) {
            // `failed_` limits a lasting fault to one report, however many rounds it takes; only a
            // successful `snd_pcm_recover` clears it.
            if (!failed_) report(playback_ ? "playback failed" : "capture failed", err);
            failed_ = true;
            // Without a pause, a device that keeps failing would make the loop spin, as its waits
            // return at once.
            std::this_thread::sleep_for(std::chrono::milliseconds(kWaitMs));
            if (snd().snd_pcm_prepare(pcm_) < 0) return;
        } else {
            failed_ = false;
        }
        // Recovery leaves the PCM prepared but not running, so capture needs another start.
        if (!playback_) snd().snd_pcm_start(pcm_);
    }

    void fill_period() noexcept {
        // Counts samples, not frames: 64 frames of 2 channels are 128 values.
        const std::size_t n = period_ * cfg_.channels;
        switch (cfg_.format) {
            case SampleFormat::i16:
                adapter_->fill(std::span<std::int16_t>(reinterpret_cast<std::int16_t*>(bytes_.data()), n));
                break;
            case SampleFormat::u16:
                adapter_->fill(std::span<std::uint16_t>(reinterpret_cast<std::uint16_t*>(bytes_.data()), n));
                break;
            default:
                adapter_->fill(std::span<float>(reinterpret_cast<float*>(bytes_.data()), n));
                break;
        }
    }

    // Passes on just the frames that were read; the rest of `bytes_` still holds older input.
    void push_frames(snd_pcm_uframes_t frames) noexcept {
        const std::size_t n = frames * cfg_.channels;
        switch (cfg_.format) {
            case SampleFormat::i16:
                push_input(ring_, std::span<const std::int16_t>(
                                      reinterpret_cast<const std::int16_t*>(bytes_.data()), n));
                break;
            case SampleFormat::u16:
                push_input(ring_, std::span<const std::uint16_t>(
                                      reinterpret_cast<const std::uint16_t*>(bytes_.data()), n));
                break;
            default:
                push_input(ring_, std::span<const float>(reinterpret_cast<const float*>(bytes_.data()), n));
                break;
        }
    }

    void run() {
        const std::size_t frame_bytes = cfg_.channels * sample_size(cfg_.format);
        // Begins as if a period had just been written out, which makes the first round fill a
        // fresh one.
        snd_pcm_uframes_t done = period_;  // frames of the current period already written
        while (!stop_.load(std::memory_order_relaxed)) {
            const int w = snd().snd_pcm_wait(pcm_, kWaitMs);
            if (w < 0) {
                recover(w);
                continue;
            }
            if (w == 0) continue;  // timeout: look at the stop flag again
            if (playback_) {
                // New audio is produced only after the last period has gone out completely. After
                // a short write or a recovery the remainder is sent first, so nothing is lost or
                // played twice.
                if (done == period_) {
                    fill_period();
                    done = 0;
                }
                const snd_pcm_sframes_t r =
                    snd().snd_pcm_writei(pcm_, bytes_.data() + done * frame_bytes, period_ - done);
                // The PCM is non-blocking, so it may have no room even after the wait; that is no
                // error and needs no recovery.
                if (r == -EAGAIN) continue;
                if (r < 0) {
                    recover(static_cast<int>(r));
                    continue;
                }
                done += static_cast<snd_pcm_uframes_t>(r);
            } else {
                const snd_pcm_sframes_t r = snd().snd_pcm_readi(pcm_, bytes_.data(), period_);
                if (r == -EAGAIN) continue;
                if (r < 0) {
                    recover(static_cast<int>(r));
                    continue;
                }
                // A read may return fewer frames than a period, and they are passed on without
                // waiting for more.
                push_frames(static_cast<snd_pcm_uframes_t>(r));
            }
        }
    }

    snd_pcm_t* pcm_;
    bool playback_;
    StreamConfig cfg_;
    // Null for a capture stream.
    std::unique_ptr<BlockAdapter> adapter_;
    RingSender<float> ring_;
    ErrorCallback on_error_;
    snd_pcm_uframes_t period_ = kPeriodFrames;
    std::vector<std::uint8_t> bytes_;
    bool failed_ = false;
    // Set by the thread that destroys the stream and read by the audio thread. It guards no other
    // data, so relaxed order is enough.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class AlsaHost final : public Host {
  public:
    const char* name() const noexcept override { return "ALSA"; }
    // Holds because `open_alsa_host` creates a host only after it has opened the playback device
    // once.
    bool has_output_device() override { return true; }
    // Finds out by opening the device, so one that cannot be opened at the moment counts as
    // absent.
    bool has_input_device() override {
        snd_pcm_t* pcm = nullptr;
        if (snd().snd_pcm_open(&pcm, kDevice, SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK) < 0) return false;
        snd().snd_pcm_close(pcm);
        return true;
    }
    Result<DeviceConfig> default_output_config() override { return probe(SND_PCM_STREAM_PLAYBACK); }
    Result<DeviceConfig> default_input_config() override { return probe(SND_PCM_STREAM_CAPTURE); }

    Result<std::unique_ptr<Stream>> build_output_stream(const StreamConfig& cfg,
                                                        std::unique_ptr<BlockAdapter> adapter,
                                                        ErrorCallback on_error) override {
        auto pcm = open_pcm(SND_PCM_STREAM_PLAYBACK, cfg);
        if (!pcm) return std::move(pcm).take_error();
        return std::unique_ptr<Stream>(std::make_unique<AlsaStream>(
            *pcm, true, cfg, std::move(adapter), RingSender<float>{}, std::move(on_error)));
    }

    Result<std::unique_ptr<Stream>> build_input_stream(const StreamConfig& cfg, RingSender<float> ring,
                                                       ErrorCallback on_error) override {
        auto pcm = open_pcm(SND_PCM_STREAM_CAPTURE, cfg);
        if (!pcm) return std::move(pcm).take_error();
        return std::unique_ptr<Stream>(
            std::make_unique<AlsaStream>(*pcm, false, cfg, nullptr, std::move(ring), std::move(on_error)));
    }
};

}  // namespace

// Three outcomes: an error when libasound cannot be loaded, a null host when it loads but the
// playback device does not open, and otherwise a usable host. Callers must therefore check the
// pointer as well as the result.
Result<std::unique_ptr<Host>> open_alsa_host() {
    if (Result<const libasound::Api*> loaded = libasound::api(); !loaded) return error(loaded.error());
    snd_pcm_t* pcm = nullptr;
    if (snd().snd_pcm_open(&pcm, kDevice, SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0)
        return std::unique_ptr<Host>();
    snd().snd_pcm_close(pcm);
    return std::unique_ptr<Host>(std::make_unique<AlsaHost>());
}

}  // namespace tarnweave::backend
