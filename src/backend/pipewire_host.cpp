// PipeWire device layer: one pw_thread_loop per host, one pw_stream per
// stream, F32 interleaved, a 64-frame quantum asked for through node.latency.
// The process callbacks run on PipeWire's data thread (PW_STREAM_FLAG_RT_PROCESS).

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/audio/raw.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "src/backend/device.hpp"

namespace tarnweave::backend {

namespace {

void init_pipewire_once() {
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

// The thread loop, context and core connection shared by the host and its
// streams; the last owner tears them down.
struct PwCore {
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;

    ~PwCore() {
        if (loop) pw_thread_loop_stop(loop);
        if (core) pw_core_disconnect(core);
        if (context) pw_context_destroy(context);
        if (loop) pw_thread_loop_destroy(loop);
    }
};

class LoopLock {
  public:
    explicit LoopLock(pw_thread_loop* loop) : loop_(loop) { pw_thread_loop_lock(loop_); }
    ~LoopLock() { pw_thread_loop_unlock(loop_); }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

  private:
    pw_thread_loop* loop_;
};

std::string errno_text(int res) {
    return std::string(spa_strerror(res));
}

// What a stream's callbacks work on; lives as long as the pw_stream.
struct StreamState {
    std::unique_ptr<BlockAdapter> adapter;  // playback
    RingSender<float> ring;                 // capture
    std::uint32_t channels = 0;
    ErrorCallback on_error;
};

class PwStream final : public Stream {
  public:
    PwStream(std::shared_ptr<PwCore> core, std::unique_ptr<StreamState> state)
        : core_(std::move(core)), state_(std::move(state)) {}
    ~PwStream() override {
        if (stream_) {
            LoopLock lock(core_->loop);
            spa_hook_remove(&listener_);
            pw_stream_destroy(stream_);
        }
        // state_ (the adapter and the engine) goes after the stream: no
        // process callback can run any more.
    }

    Result<Ok> connect(bool playback, const StreamConfig& cfg) {
        LoopLock lock(core_->loop);
        const std::string latency = "64/" + std::to_string(cfg.rate);
        const std::string rate = "1/" + std::to_string(cfg.rate);
        pw_properties* props =
            pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY,
                              playback ? "Playback" : "Capture", PW_KEY_MEDIA_ROLE, "Music", PW_KEY_NODE_NAME,
                              playback ? "tarnweave" : "tarnweave-input", PW_KEY_APP_NAME, "tarnweave",
                              PW_KEY_NODE_LATENCY, latency.c_str(), PW_KEY_NODE_RATE, rate.c_str(), nullptr);
        stream_ = pw_stream_new(core_->core, playback ? "tarnweave" : "tarnweave-input", props);
        if (!stream_) return error("pipewire: cannot create stream: " + errno_text(-errno));

        events_ = pw_stream_events{};
        events_.version = PW_VERSION_STREAM_EVENTS;
        events_.state_changed = &PwStream::on_state_changed;
        events_.process = playback ? &PwStream::on_playback : &PwStream::on_capture;
        spa_zero(listener_);
        pw_stream_add_listener(stream_, &listener_, &events_, this);

        spa_audio_info_raw info;
        std::memset(&info, 0, sizeof info);
        info.format = SPA_AUDIO_FORMAT_F32;
        info.rate = cfg.rate;
        info.channels = cfg.channels;
        if (cfg.channels <= SPA_AUDIO_MAX_CHANNELS) {
            for (std::uint32_t c = 0; c < cfg.channels; ++c) info.position[c] = SPA_AUDIO_CHANNEL_AUX0 + c;
            if (cfg.channels == 1) {
                info.position[0] = SPA_AUDIO_CHANNEL_MONO;
            } else if (cfg.channels == 2) {
                info.position[0] = SPA_AUDIO_CHANNEL_FL;
                info.position[1] = SPA_AUDIO_CHANNEL_FR;
            }
        } else {
            info.flags = SPA_AUDIO_FLAG_UNPOSITIONED;
        }
        std::uint8_t buffer[1024];
        spa_pod_builder b;
        spa_pod_builder_init(&b, buffer, sizeof buffer);
        const spa_pod* params[1] = {spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info)};
        const auto flags =
            static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                         PW_STREAM_FLAG_RT_PROCESS | PW_STREAM_FLAG_INACTIVE);
        const int res = pw_stream_connect(stream_, playback ? PW_DIRECTION_OUTPUT : PW_DIRECTION_INPUT,
                                          PW_ID_ANY, flags, params, 1);
        if (res < 0) return error("pipewire: cannot connect stream: " + errno_text(res));
        return Ok{};
    }

    Status start() override {
        LoopLock lock(core_->loop);
        const int res = pw_stream_set_active(stream_, true);
        if (res < 0) return error("pipewire: cannot start stream: " + errno_text(res));
        return ok_status();
    }

  private:
    static void on_state_changed(void* data, pw_stream_state old, pw_stream_state state, const char* err) {
        auto* self = static_cast<PwStream*>(data);
        if (!self->state_->on_error) return;
        if (state == PW_STREAM_STATE_ERROR) {
            self->state_->on_error(err ? err : "unknown error");
        } else if (state == PW_STREAM_STATE_UNCONNECTED && old != PW_STREAM_STATE_UNCONNECTED) {
            // Our own teardown removes this listener first, so an unconnected
            // stream here means the server went away (or dropped the stream).
            self->state_->on_error("disconnected from the PipeWire server");
        }
    }

    static void on_playback(void* data) {
        auto* self = static_cast<PwStream*>(data);
        pw_buffer* b = pw_stream_dequeue_buffer(self->stream_);
        if (!b) return;
        spa_buffer* buf = b->buffer;
        spa_data& d = buf->datas[0];
        if (!d.data) {
            pw_stream_queue_buffer(self->stream_, b);
            return;
        }
        const std::uint32_t channels = self->state_->channels;
        const std::uint32_t stride = static_cast<std::uint32_t>(sizeof(float)) * channels;
        std::uint64_t frames = d.maxsize / stride;
        if (b->requested != 0 && b->requested < frames) frames = b->requested;
        auto* out = static_cast<float*>(d.data);
        self->state_->adapter->fill(std::span<float>(out, static_cast<std::size_t>(frames) * channels));
        d.chunk->offset = 0;
        d.chunk->stride = static_cast<std::int32_t>(stride);
        d.chunk->size = static_cast<std::uint32_t>(frames * stride);
        pw_stream_queue_buffer(self->stream_, b);
    }

    static void on_capture(void* data) {
        auto* self = static_cast<PwStream*>(data);
        pw_buffer* b = pw_stream_dequeue_buffer(self->stream_);
        if (!b) return;
        spa_data& d = b->buffer->datas[0];
        if (d.data && d.chunk) {
            const std::uint32_t offset = std::min(d.chunk->offset, d.maxsize);
            const std::uint32_t size = std::min(d.chunk->size, d.maxsize - offset);
            const auto* in =
                reinterpret_cast<const float*>(static_cast<const std::uint8_t*>(d.data) + offset);
            push_input(self->state_->ring, std::span<const float>(in, size / sizeof(float)));
        }
        pw_stream_queue_buffer(self->stream_, b);
    }

    std::shared_ptr<PwCore> core_;
    std::unique_ptr<StreamState> state_;
    pw_stream* stream_ = nullptr;
    spa_hook listener_{};
    pw_stream_events events_{};
};

class PipeWireHost final : public Host {
  public:
    explicit PipeWireHost(std::shared_ptr<PwCore> core) : core_(std::move(core)) {}

    const char* name() const noexcept override { return "PipeWire"; }
    bool has_output_device() override { return true; }
    bool has_input_device() override { return true; }

    // The graph converts formats and rates for us; 48 kHz stereo float is
    // what the session's sink runs at by default.
    Result<DeviceConfig> default_output_config() override {
        return DeviceConfig{48000, 2, SampleFormat::f32, "F32"};
    }
    Result<DeviceConfig> default_input_config() override {
        return DeviceConfig{48000, 2, SampleFormat::f32, "F32"};
    }

    Result<std::unique_ptr<Stream>> build_output_stream(const StreamConfig& cfg,
                                                        std::unique_ptr<BlockAdapter> adapter,
                                                        ErrorCallback on_error) override {
        if (cfg.format != SampleFormat::f32) return error("pipewire: streams are F32 only");
        auto state = std::make_unique<StreamState>();
        state->adapter = std::move(adapter);
        state->channels = cfg.channels;
        state->on_error = std::move(on_error);
        auto stream = std::make_unique<PwStream>(core_, std::move(state));
        if (auto r = stream->connect(true, cfg); !r) return std::move(r).take_error();
        return std::unique_ptr<Stream>(std::move(stream));
    }

    Result<std::unique_ptr<Stream>> build_input_stream(const StreamConfig& cfg, RingSender<float> ring,
                                                       ErrorCallback on_error) override {
        auto state = std::make_unique<StreamState>();
        state->ring = std::move(ring);
        state->channels = cfg.channels;
        state->on_error = std::move(on_error);
        auto stream = std::make_unique<PwStream>(core_, std::move(state));
        if (auto r = stream->connect(false, StreamConfig{cfg.channels, cfg.rate, SampleFormat::f32}); !r) {
            return std::move(r).take_error();
        }
        return std::unique_ptr<Stream>(std::move(stream));
    }

  private:
    std::shared_ptr<PwCore> core_;
};

}  // namespace

std::unique_ptr<Host> open_pipewire_host() {
    init_pipewire_once();
    auto core = std::make_shared<PwCore>();
    core->loop = pw_thread_loop_new("tarnweave-pw", nullptr);
    if (!core->loop) return nullptr;
    core->context = pw_context_new(pw_thread_loop_get_loop(core->loop), nullptr, 0);
    if (!core->context) return nullptr;
    if (pw_thread_loop_start(core->loop) < 0) return nullptr;
    {
        LoopLock lock(core->loop);
        core->core = pw_context_connect(core->context, nullptr, 0);
    }
    if (!core->core) return nullptr;
    return std::make_unique<PipeWireHost>(std::move(core));
}

}  // namespace tarnweave::backend
