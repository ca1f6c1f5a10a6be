// The audio device layer: a host with a default output and input device,
// each with a default configuration, and streams built from a configuration,
// a data callback owner and an error callback.
//
// Two hosts exist: PipeWire (pw_stream on a pw_thread_loop) and ALSA (PCM on
// "default", served by a thread of our own). `backend::start` uses only this
// interface, so tests can drive it with a host of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/result.hpp"
#include "core/spsc_ring.hpp"
#include "src/backend/block_adapter.hpp"

namespace tarnweave::backend {

enum class SampleFormat { f32, i16, u16, other };

// The name a format is reported by ("unsupported sample format: {}").
[[nodiscard]] const char* format_name(SampleFormat f) noexcept;

struct DeviceConfig {
    std::uint32_t rate = 48000;
    std::uint32_t channels = 2;
    SampleFormat format = SampleFormat::f32;
    std::string format_text;  // the device's own name for `other`
};

struct StreamConfig {
    std::uint32_t channels = 2;
    std::uint32_t rate = 48000;
    SampleFormat format = SampleFormat::f32;
};

// Receives the device layer's error text; runs on the layer's thread.
using ErrorCallback = std::function<void(const std::string&)>;

// A built stream. Dropping it stops it and drops its callbacks (and with
// them the BlockAdapter or the ring end they own).
class Stream {
  public:
    virtual ~Stream() = default;
    [[nodiscard]] virtual Status start() = 0;
};

class Host {
  public:
    virtual ~Host() = default;
    [[nodiscard]] virtual const char* name() const noexcept = 0;
    [[nodiscard]] virtual bool has_output_device() = 0;
    [[nodiscard]] virtual bool has_input_device() = 0;
    [[nodiscard]] virtual Result<DeviceConfig> default_output_config() = 0;
    [[nodiscard]] virtual Result<DeviceConfig> default_input_config() = 0;
    [[nodiscard]] virtual Result<std::unique_ptr<Stream>> build_output_stream(
        const StreamConfig& config, std::unique_ptr<BlockAdapter> adapter, ErrorCallback on_error) = 0;
    [[nodiscard]] virtual Result<std::unique_ptr<Stream>> build_input_stream(const StreamConfig& config,
                                                                             RingSender<float> ring,
                                                                             ErrorCallback on_error) = 0;
};

// Each host's library is loaded by its first open, on the calling thread;
// when it cannot be, the open fails with the loader's text ("libpipewire is
// not available: ...", "libasound is not available: ...").
//
// PipeWire host; nullptr when no PipeWire server is reachable.
[[nodiscard]] Result<std::unique_ptr<Host>> open_pipewire_host();
// ALSA host on the "default" PCM; nullptr when it cannot be opened for playback.
[[nodiscard]] Result<std::unique_ptr<Host>> open_alsa_host();

}  // namespace tarnweave::backend
