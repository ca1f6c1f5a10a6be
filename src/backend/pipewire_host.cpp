// PipeWire device layer: one pw_thread_loop per host, one pw_stream per
// stream, F32 interleaved, a 64-frame quantum asked for through node.latency.
// The process callbacks run on PipeWire's data thread (PW_STREAM_FLAG_RT_PROCESS).
//
// The devices are the session's defaults as the "default" metadata names them
// ("default.audio.sink", "default.audio.source"), looked up once when the host
// opens: the named node's EnumFormat gives its rate and channel count (else its
// "audio.rate" and "audio.channels"/"audio.position" properties). Streams
// connect to those defaults; the graph converts rate and layout where a stream
// asks for other ones.

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/audio/raw.h>
#include <spa/pod/builder.h>
#include <spa/utils/json.h>
#include <spa/utils/result.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "src/backend/device.hpp"
#include "src/backend/pipewire_loader.hpp"

namespace tarnweave::backend {

namespace {

// libpipewire's functions; `open_pipewire_host` loads them before anything
// here runs.
const libpipewire::Api& pw() {
    return libpipewire::lib();
}

void init_pipewire_once() {
    static std::once_flag once;
    std::call_once(once, [] { pw().pw_init(nullptr, nullptr); });
}

// The thread loop, context and core connection shared by the host and its
// streams; the last owner tears them down.
struct PwCore {
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;

    ~PwCore() {
        if (loop) pw().pw_thread_loop_stop(loop);
        if (core) pw().pw_core_disconnect(core);
        if (context) pw().pw_context_destroy(context);
        if (loop) pw().pw_thread_loop_destroy(loop);
    }
};

class LoopLock {
  public:
    explicit LoopLock(pw_thread_loop* loop) : loop_(loop) { pw().pw_thread_loop_lock(loop_); }
    ~LoopLock() { pw().pw_thread_loop_unlock(loop_); }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

  private:
    pw_thread_loop* loop_;
};

std::string errno_text(int res) {
    return std::string(spa_strerror(res));
}

// One default device as the session reports it.
struct PwDevice {
    std::uint32_t rate = 0;
    std::uint32_t channels = 0;
};

// A default device that a stream can connect to, or none.
struct PwDefaults {
    std::optional<PwDevice> sink;
    std::optional<PwDevice> source;
};

// The name in a "default.audio.*" metadata value ({"name":"..."}).
std::string default_node_name(const char* json) {
    if (json == nullptr) return {};
    spa_json it[2];
    spa_json_init(&it[0], json, std::strlen(json));
    if (spa_json_enter_object(&it[0], &it[1]) <= 0) return {};
    char key[64];
    while (spa_json_get_string(&it[1], key, sizeof key) > 0) {
        if (std::strcmp(key, "name") == 0) {
            char name[1024];
            if (spa_json_get_string(&it[1], name, sizeof name) > 0) return name;
            return {};
        }
        const char* value = nullptr;
        if (spa_json_next(&it[1], &value) <= 0) break;
    }
    return {};
}

// The default value of an int property of an object pod (the value itself,
// or a choice's default); nothing when absent or of another type.
std::optional<std::uint32_t> pod_int(const spa_pod* param, std::uint32_t key) {
    const spa_pod_prop* prop = spa_pod_find_prop(param, nullptr, key);
    if (prop == nullptr) return std::nullopt;
    std::uint32_t n = 0;
    std::uint32_t choice = 0;
    const spa_pod* value = spa_pod_get_values(&prop->value, &n, &choice);
    std::int32_t v = 0;
    if (n == 0 || spa_pod_get_int(value, &v) < 0 || v <= 0) return std::nullopt;
    return static_cast<std::uint32_t>(v);
}

// Reads the session's default sink and source from the registry: one
// round trip for the globals, one for the "default" metadata, one for the
// two nodes' formats. Called with the loop locked; each round trip waits at
// most two seconds.
class Discovery {
  public:
    Discovery(pw_thread_loop* loop, pw_core* core) : loop_(loop), core_(core) {
        core_events_.version = PW_VERSION_CORE_EVENTS;
        core_events_.done = &Discovery::on_done;
        pw_core_add_listener(core_, &core_listener_, &core_events_, this);
    }
    // With the loop locked, as for the whole discovery: these listeners'
    // events run on the loop thread under that lock, so none is running
    // while its listener is removed.
    ~Discovery() {
        for (Node& n : nodes_) release_node(n);
        if (metadata_) {
            spa_hook_remove(&metadata_listener_);
            pw().pw_proxy_destroy(reinterpret_cast<pw_proxy*>(metadata_));
        }
        if (registry_) {
            spa_hook_remove(&registry_listener_);
            pw().pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
        }
        spa_hook_remove(&core_listener_);
    }
    Discovery(const Discovery&) = delete;
    Discovery& operator=(const Discovery&) = delete;

    PwDefaults run() {
        registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
        if (!registry_) return {};
        registry_events_.version = PW_VERSION_REGISTRY_EVENTS;
        registry_events_.global = &Discovery::on_global;
        pw_registry_add_listener(registry_, &registry_listener_, &registry_events_, this);
        if (!round_trip() || metadata_id_ == SPA_ID_INVALID) return {};

        metadata_ = static_cast<pw_metadata*>(
            pw_registry_bind(registry_, metadata_id_, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
        if (!metadata_) return {};
        metadata_events_.version = PW_VERSION_METADATA_EVENTS;
        metadata_events_.property = &Discovery::on_property;
        pw_metadata_add_listener(metadata_, &metadata_listener_, &metadata_events_, this);
        if (!round_trip()) return {};

        Node* sink = find(sink_name_);
        Node* source = find(source_name_);
        for (Node* n : {sink, source})
            if (n && !n->proxy) query(*n);
        if ((sink || source) && !round_trip()) return {};
        PwDefaults out;
        if (sink) out.sink = device_of(*sink);
        if (source) out.source = device_of(*source);
        return out;
    }

  private:
    struct Node {
        std::uint32_t id = 0;
        std::string name;
        pw_node* proxy = nullptr;
        spa_hook listener{};
        pw_node_events events{};
        Discovery* owner = nullptr;
        std::optional<std::uint32_t> format_rate, format_channels, prop_rate, prop_channels;
    };

    bool round_trip() {
        synced_ = false;
        pending_ = pw_core_sync(core_, PW_ID_CORE, pending_);
        timespec deadline{};
        pw().pw_thread_loop_get_time(loop_, &deadline, 2 * SPA_NSEC_PER_SEC);
        while (!synced_) {
            if (pw().pw_thread_loop_timed_wait_full(loop_, &deadline) != 0) return false;
        }
        return true;
    }

    Node* find(const std::string& name) {
        if (name.empty()) return nullptr;
        for (Node& n : nodes_)
            if (n.name == name) return &n;
        return nullptr;
    }

    void query(Node& n) {
        n.proxy = static_cast<pw_node*>(
            pw_registry_bind(registry_, n.id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
        if (!n.proxy) return;
        n.owner = this;
        n.events.version = PW_VERSION_NODE_EVENTS;
        n.events.info = &Discovery::on_node_info;
        n.events.param = &Discovery::on_node_param;
        pw_node_add_listener(n.proxy, &n.listener, &n.events, &n);
        pw_node_enum_params(n.proxy, 0, SPA_PARAM_EnumFormat, 0, UINT32_MAX, nullptr);
    }

    static void release_node(Node& n) {
        if (!n.proxy) return;
        spa_hook_remove(&n.listener);
        pw().pw_proxy_destroy(reinterpret_cast<pw_proxy*>(n.proxy));
        n.proxy = nullptr;
    }

    // The format's values win over the properties; 48 kHz stereo fill what
    // neither says.
    static PwDevice device_of(const Node& n) {
        PwDevice d;
        d.rate = n.format_rate.value_or(n.prop_rate.value_or(48000));
        d.channels = n.format_channels.value_or(n.prop_channels.value_or(2));
        return d;
    }

    static void on_done(void* data, std::uint32_t id, int seq) {
        auto* self = static_cast<Discovery*>(data);
        if (id == PW_ID_CORE && seq == self->pending_) {
            self->synced_ = true;
            pw().pw_thread_loop_signal(self->loop_, false);
        }
    }

    static void on_global(void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t,
                          const spa_dict* props) {
        auto* self = static_cast<Discovery*>(data);
        if (props == nullptr || type == nullptr) return;
        if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0) {
            const char* name = spa_dict_lookup(props, PW_KEY_METADATA_NAME);
            if (name && std::strcmp(name, "default") == 0) self->metadata_id_ = id;
        } else if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
            const char* name = spa_dict_lookup(props, PW_KEY_NODE_NAME);
            if (name == nullptr) return;
            self->nodes_.emplace_back();
            self->nodes_.back().id = id;
            self->nodes_.back().name = name;
        }
    }

    static int on_property(void* data, std::uint32_t subject, const char* key, const char*,
                           const char* value) {
        auto* self = static_cast<Discovery*>(data);
        if (subject != PW_ID_CORE || key == nullptr) return 0;
        if (std::strcmp(key, "default.audio.sink") == 0) self->sink_name_ = default_node_name(value);
        if (std::strcmp(key, "default.audio.source") == 0) self->source_name_ = default_node_name(value);
        return 0;
    }

    static void on_node_info(void* data, const pw_node_info* info) {
        auto* n = static_cast<Node*>(data);
        if (info == nullptr || info->props == nullptr) return;
        if (const char* rate = spa_dict_lookup(info->props, "audio.rate")) {
            const long v = std::strtol(rate, nullptr, 10);
            if (v > 0) n->prop_rate = static_cast<std::uint32_t>(v);
        }
        if (const char* channels = spa_dict_lookup(info->props, "audio.channels")) {
            const long v = std::strtol(channels, nullptr, 10);
            if (v > 0) n->prop_channels = static_cast<std::uint32_t>(v);
        } else if (const char* position = spa_dict_lookup(info->props, "audio.position")) {
            // "[ FL FR ]" or "FL,FR": count the names.
            std::uint32_t count = 0;
            bool in_name = false;
            for (const char* c = position; *c; ++c) {
                const bool name_char = std::isalnum(static_cast<unsigned char>(*c)) != 0 || *c == '_';
                if (name_char && !in_name) ++count;
                in_name = name_char;
            }
            if (count > 0) n->prop_channels = count;
        }
    }

    static void on_node_param(void* data, int, std::uint32_t id, std::uint32_t, std::uint32_t,
                              const spa_pod* param) {
        auto* n = static_cast<Node*>(data);
        if (id != SPA_PARAM_EnumFormat || param == nullptr || n->format_rate) return;
        if (auto rate = pod_int(param, SPA_FORMAT_AUDIO_rate)) n->format_rate = rate;
        if (auto channels = pod_int(param, SPA_FORMAT_AUDIO_channels)) n->format_channels = channels;
    }

    pw_thread_loop* loop_;
    pw_core* core_;
    spa_hook core_listener_{};
    pw_core_events core_events_{};
    pw_registry* registry_ = nullptr;
    spa_hook registry_listener_{};
    pw_registry_events registry_events_{};
    pw_metadata* metadata_ = nullptr;
    spa_hook metadata_listener_{};
    pw_metadata_events metadata_events_{};
    std::uint32_t metadata_id_ = SPA_ID_INVALID;
    std::string sink_name_;
    std::string source_name_;
    // A deque: the node listeners point into its elements, which stay put
    // while globals keep arriving.
    std::deque<Node> nodes_;
    int pending_ = 0;
    bool synced_ = false;
};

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
            await_settled();
            // The listener holds the process callback that the data thread
            // calls (PW_STREAM_FLAG_RT_PROCESS): removing it clears the
            // function and data pointers the data thread reads, without
            // waiting for a call in progress. Disconnecting first takes the
            // stream's node off the data loop and waits for the data thread
            // to have left it, so no process call is running or to come when
            // the listener goes.
            closing_ = true;
            pw().pw_stream_disconnect(stream_);
            spa_hook_remove(&listener_);
            pw().pw_stream_destroy(stream_);
        }
        // state_ (the adapter and the engine) goes after the stream: no
        // process callback can run any more.
    }

    Result<Ok> connect(bool playback, const StreamConfig& cfg) {
        LoopLock lock(core_->loop);
        const std::string latency = "64/" + std::to_string(cfg.rate);
        const std::string rate = "1/" + std::to_string(cfg.rate);
        pw_properties* props = pw().pw_properties_new(
            PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, playback ? "Playback" : "Capture",
            PW_KEY_MEDIA_ROLE, "Music", PW_KEY_NODE_NAME, playback ? "tarnweave" : "tarnweave-input",
            PW_KEY_APP_NAME, "tarnweave", PW_KEY_NODE_LATENCY, latency.c_str(), PW_KEY_NODE_RATE,
            rate.c_str(), nullptr);
        stream_ = pw().pw_stream_new(core_->core, playback ? "tarnweave" : "tarnweave-input", props);
        if (!stream_) return error("pipewire: cannot create stream: " + errno_text(-errno));

        events_ = pw_stream_events{};
        events_.version = PW_VERSION_STREAM_EVENTS;
        events_.state_changed = &PwStream::on_state_changed;
        events_.process = playback ? &PwStream::on_playback : &PwStream::on_capture;
        spa_zero(listener_);
        pw().pw_stream_add_listener(stream_, &listener_, &events_, this);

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
        const int res = pw().pw_stream_connect(stream_, playback ? PW_DIRECTION_OUTPUT : PW_DIRECTION_INPUT,
                                               PW_ID_ANY, flags, params, 1);
        if (res < 0) return error("pipewire: cannot connect stream: " + errno_text(res));
        return Ok{};
    }

    Status start() override {
        LoopLock lock(core_->loop);
        const int res = pw().pw_stream_set_active(stream_, true);
        if (res < 0) return error("pipewire: cannot start stream: " + errno_text(res));
        return ok_status();
    }

  private:
    // Waits, with the loop locked, until the session has finished linking
    // the stream (it streams, or has failed or gone), at most kSettleWait.
    // A stream destroyed while the session is still linking it gets the
    // peer's activation descriptors after its node is gone, and the client
    // library then leaves those descriptors open for good: every open and
    // close of a host that ends that early would leak one.
    void await_settled() {
        static constexpr std::int64_t kSettleWait = 2 * SPA_NSEC_PER_SEC;
        timespec deadline{};
        pw().pw_thread_loop_get_time(core_->loop, &deadline, kSettleWait);
        while (state_now_ != PW_STREAM_STATE_STREAMING && state_now_ != PW_STREAM_STATE_ERROR &&
               state_now_ != PW_STREAM_STATE_UNCONNECTED) {
            if (pw().pw_thread_loop_timed_wait_full(core_->loop, &deadline) != 0) return;
        }
    }

    static void on_state_changed(void* data, pw_stream_state old, pw_stream_state state, const char* err) {
        auto* self = static_cast<PwStream*>(data);
        self->state_now_ = state;
        pw().pw_thread_loop_signal(self->core_->loop, false);
        // Our own teardown disconnects the stream: nothing to report.
        if (!self->state_->on_error || self->closing_) return;
        if (state == PW_STREAM_STATE_ERROR) {
            self->state_->on_error(err ? err : "unknown error");
        } else if (state == PW_STREAM_STATE_UNCONNECTED && old != PW_STREAM_STATE_UNCONNECTED) {
            // Not our teardown: the server went away (or dropped the stream).
            self->state_->on_error("disconnected from the PipeWire server");
        }
    }

    static void on_playback(void* data) {
        auto* self = static_cast<PwStream*>(data);
        pw_buffer* b = pw().pw_stream_dequeue_buffer(self->stream_);
        if (!b) return;
        spa_buffer* buf = b->buffer;
        spa_data& d = buf->datas[0];
        if (!d.data) {
            pw().pw_stream_queue_buffer(self->stream_, b);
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
        pw().pw_stream_queue_buffer(self->stream_, b);
    }

    static void on_capture(void* data) {
        auto* self = static_cast<PwStream*>(data);
        pw_buffer* b = pw().pw_stream_dequeue_buffer(self->stream_);
        if (!b) return;
        spa_data& d = b->buffer->datas[0];
        if (d.data && d.chunk) {
            const std::uint32_t offset = std::min(d.chunk->offset, d.maxsize);
            const std::uint32_t size = std::min(d.chunk->size, d.maxsize - offset);
            const auto* in =
                reinterpret_cast<const float*>(static_cast<const std::uint8_t*>(d.data) + offset);
            push_input(self->state_->ring, std::span<const float>(in, size / sizeof(float)));
        }
        pw().pw_stream_queue_buffer(self->stream_, b);
    }

    std::shared_ptr<PwCore> core_;
    std::unique_ptr<StreamState> state_;
    pw_stream* stream_ = nullptr;
    spa_hook listener_{};
    pw_stream_events events_{};
    // Written by the state callback on the loop thread, read with the loop locked.
    pw_stream_state state_now_ = PW_STREAM_STATE_UNCONNECTED;
    // Set with the loop locked when the destructor starts tearing down.
    bool closing_ = false;
};

class PipeWireHost final : public Host {
  public:
    PipeWireHost(std::shared_ptr<PwCore> core, PwDefaults defaults)
        : core_(std::move(core)), defaults_(defaults) {}

    const char* name() const noexcept override { return "PipeWire"; }
    bool has_output_device() override { return defaults_.sink.has_value(); }
    bool has_input_device() override { return defaults_.source.has_value(); }

    Result<DeviceConfig> default_output_config() override { return config_of(defaults_.sink); }
    Result<DeviceConfig> default_input_config() override { return config_of(defaults_.source); }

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
    // Streams are F32 whatever the device holds: the graph converts.
    static Result<DeviceConfig> config_of(const std::optional<PwDevice>& device) {
        if (!device) return error("pipewire: no such default device");
        return DeviceConfig{device->rate, device->channels, SampleFormat::f32, "F32"};
    }

    std::shared_ptr<PwCore> core_;
    PwDefaults defaults_;
};

}  // namespace

Result<std::unique_ptr<Host>> open_pipewire_host() {
    if (Result<const libpipewire::Api*> loaded = libpipewire::api(); !loaded) return error(loaded.error());
    init_pipewire_once();
    std::unique_ptr<Host> none;
    auto core = std::make_shared<PwCore>();
    core->loop = pw().pw_thread_loop_new("tarnweave-pw", nullptr);
    if (!core->loop) return none;
    core->context = pw().pw_context_new(pw().pw_thread_loop_get_loop(core->loop), nullptr, 0);
    if (!core->context) return none;
    if (pw().pw_thread_loop_start(core->loop) < 0) return none;
    PwDefaults defaults;
    {
        LoopLock lock(core->loop);
        core->core = pw().pw_context_connect(core->context, nullptr, 0);
        if (!core->core) return none;
        defaults = Discovery(core->loop, core->core).run();
    }
    return std::unique_ptr<Host>(std::make_unique<PipeWireHost>(std::move(core), defaults));
}

}  // namespace tarnweave::backend
