// Opens the sound device and drives the engine from it.
//
// `start` builds the engine pair for the channel count and rate the device
// accepts, moves the Engine into the output stream's callback (through a
// BlockAdapter) and starts the stream; with inputs asked for it also starts
// a capture stream feeding the engine's input ring.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/result.hpp"
#include "src/backend/device.hpp"
#include "src/engine/engine.hpp"
#include "src/engine/segment.hpp"

namespace tarnweave::backend {

inline constexpr const char* kTarget = "tarnweave::server::backend";
inline constexpr std::size_t kMaxOutputs = 128;

// Which device layer to use: PipeWire when its server is reachable, else
// ALSA; or one of them alone.
enum class HostChoice { automatic, pipewire, alsa };

// The device layer's host as the environment asks for it: TARNWEAVE_AUDIO_HOST
// set to "pipewire" or "alsa" uses that host alone; unset or empty leaves the
// choice to the layer. Any other value is an error naming it.
inline constexpr const char* kHostEnv = "TARNWEAVE_AUDIO_HOST";
[[nodiscard]] Result<HostChoice> host_choice_from_env();

// The running streams. Members drop in reverse order of declaration: the
// input stream is declared first so that the output stream (and with it the
// Engine) goes first, then the input stream; the host goes last.
class AudioBackend {
  public:
    AudioBackend() = default;
    AudioBackend(std::unique_ptr<Host> host, std::unique_ptr<Stream> output, std::unique_ptr<Stream> input);
    AudioBackend(AudioBackend&&) noexcept = default;
    AudioBackend& operator=(AudioBackend&&) noexcept;
    ~AudioBackend();

    [[nodiscard]] const char* host_name() const noexcept { return host_ ? host_->name() : ""; }
    [[nodiscard]] bool has_input() const noexcept { return input_ != nullptr; }
    // Stops and drops both streams (output first); idempotent.
    void stop() noexcept;

  private:
    std::unique_ptr<Host> host_;
    std::unique_ptr<Stream> input_;
    std::unique_ptr<Stream> output_;
};

struct Started {
    AudioBackend backend;
    engine::EngineHandle handle;
    std::size_t outputs = 0;
    std::size_t inputs = 0;
    float sample_rate = 0.0f;
    // Kernel thread ids of the engine's DSP workers, by worker index.
    std::vector<std::int32_t> worker_tids;
};

// Opens the chosen host; "no output device available" when none opens,
// followed by the loader's text in parentheses for each host whose library
// could not be loaded.
[[nodiscard]] Result<std::unique_ptr<Host>> open_host(HostChoice choice);

[[nodiscard]] Result<Started> start(std::size_t workers, std::shared_ptr<engine::Segment> segment,
                                    bool rate_imposed, std::uint32_t requested_rate, std::size_t audio_buses,
                                    std::size_t control_buses, engine::Limits limits,
                                    std::optional<std::size_t> outputs, std::size_t inputs,
                                    HostChoice choice = HostChoice::automatic);

// The same on a host already opened (the device layer's tests use their own).
[[nodiscard]] Result<Started> start_on(std::unique_ptr<Host> host, std::size_t workers,
                                       std::shared_ptr<engine::Segment> segment, bool rate_imposed,
                                       std::uint32_t requested_rate, std::size_t audio_buses,
                                       std::size_t control_buses, engine::Limits limits,
                                       std::optional<std::size_t> outputs, std::size_t inputs);

}  // namespace tarnweave::backend
