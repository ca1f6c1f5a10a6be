/*
 * Settles a channel count and rate with a device layer and returns the running streams together
 * with the engine's handle. `start` opens a host and passes it to `start_on`, which builds a fresh
 * engine for each channel and rate pair it tries, since the stream being built takes the engine
 * with it. The first pair that yields an output stream is kept and started, and only then is
 * capture opened at the same rate. An output failure ends the call with an error, while an input
 * failure is logged and leaves playback running.
 */
#include "src/backend/backend.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/format.hpp"
#include "src/logging/logging.hpp"

namespace tarnweave::backend {

const char* format_name(SampleFormat f) noexcept {
    switch (f) {
        case SampleFormat::f32:
            return "F32";
        case SampleFormat::i16:
            return "I16";
        case SampleFormat::u16:
            return "U16";
        case SampleFormat::other:
            break;
    }
    return "other";
}

AudioBackend::AudioBackend(std::unique_ptr<Host> host, std::unique_ptr<Stream> output,
                           std::unique_ptr<Stream> input)
    : host_(std::move(host)), input_(std::move(input)), output_(std::move(output)) {}

// Stopping first keeps the teardown order: moving member by member would replace the old host
// while its streams still exist. Without the self-check, `stop` would drop the very streams being
// assigned.
AudioBackend& AudioBackend::operator=(AudioBackend&& other) noexcept {
    if (this != &other) {
        stop();
        host_ = std::move(other.host_);
        input_ = std::move(other.input_);
        output_ = std::move(other.output_);
    }
    return *this;
}

AudioBackend::~AudioBackend() {
    stop();
}

void AudioBackend::stop() noexcept {
    output_.reset();
    input_.reset();
    host_.reset();
}

Result<HostChoice> host_choice_from_env() {
    const char* value = std::getenv(kHostEnv);
    if (value == nullptr || *value == '\0') return HostChoice::automatic;
    const std::string_view v(value);
    if (v == "pipewire") return HostChoice::pipewire;
    if (v == "alsa") return HostChoice::alsa;
    return error(std::string("unknown audio host ") + fmt::quoted(v) + " in " + kHostEnv +
                 " (expected \"pipewire\" or \"alsa\")");
}

Result<std::unique_ptr<Host>> open_host(HostChoice choice) {
    // A host whose library cannot be loaded is passed over like one without a
    // device; the error names the library when no host is left.
    std::string unloaded;
    // The first text opens the parenthesis, later ones follow a semicolon, and the final return
    // closes it: texts a and b give "no output device available (a; b)".
    auto pass_over = [&unloaded](const std::string& text) {
        unloaded += (unloaded.empty() ? " (" : "; ") + text;
    };
    if (choice != HostChoice::alsa) {
        // Left to itself, a PipeWire without a default sink gives way to ALSA.
        auto host = open_pipewire_host();
        // An explicit PipeWire choice returns the host even without a sink, leaving `start_on` to
        // report the missing device. A null host is no error and adds no text to the message.
        if (!host) {
            pass_over(host.error());
        } else if (*host && (choice == HostChoice::pipewire || (*host)->has_output_device())) {
            return host;
        }
    }
    // A PipeWire host passed over above is already destroyed here, at the end of its block, before
    // ALSA is opened.
    if (choice != HostChoice::pipewire) {
        auto host = open_alsa_host();
        if (!host) {
            pass_over(host.error());
        } else if (*host) {
            return host;
        }
    }
    return error("no output device available" + (unloaded.empty() ? unloaded : unloaded + ")"));
}

Result<Started> start(std::size_t workers, std::shared_ptr<engine::Segment> segment, bool rate_imposed,
                      std::uint32_t requested_rate, std::size_t audio_buses, std::size_t control_buses,
                      engine::Limits limits, std::optional<std::size_t> outputs, std::size_t inputs,
                      HostChoice choice) {
    auto host = open_host(choice);
    if (!host) return std::move(host).take_error();
    return start_on(std::move(*host), workers, std::move(segment), rate_imposed, requested_rate, audio_buses,
                    control_buses, limits, outputs, inputs);
}

namespace {

// Builds the capture stream; any failure is reported, not fatal.
Result<std::unique_ptr<Stream>> open_input(Host& host, std::size_t inputs, std::uint32_t rate,
                                           RingSender<float> ring) {
    if (!host.has_input_device()) return error("no input device available");
    auto cfg = host.default_input_config();
    if (!cfg) return std::move(cfg).take_error();
    if (cfg->format == SampleFormat::other)
        return error("unsupported input sample format: " + cfg->format_text);
    // Only the sample format comes from the device's configuration; channel count and rate are the
    // caller's, because the ring was sized for `inputs` and the engine runs at `rate`.
    StreamConfig sc{static_cast<std::uint32_t>(inputs), rate, cfg->format};
    auto stream = host.build_input_stream(sc, std::move(ring), [](const std::string& text) {
        logging::log_error(kTarget, "input stream error: " + text);
    });
    if (!stream) return stream;
    if (auto st = (*stream)->start(); !st) return std::move(st).take_error();
    return stream;
}

}  // namespace

Result<Started> start_on(std::unique_ptr<Host> host, std::size_t workers,
                         std::shared_ptr<engine::Segment> segment, bool rate_imposed,
                         std::uint32_t requested_rate, std::size_t audio_buses, std::size_t control_buses,
                         engine::Limits limits, std::optional<std::size_t> outputs, std::size_t inputs) {
    if (!host || !host->has_output_device()) return error("no output device available");
    auto device = host->default_output_config();
    if (!device) return std::move(device).take_error();
    const DeviceConfig dev = *device;
    if (dev.format == SampleFormat::other) return error("unsupported sample format: " + dev.format_text);

    std::vector<std::size_t> channel_candidates;
    // A request of 0 counts as 1, and the device's own count is the fallback: 6 on a stereo device
    // gives {6, 2}, while 2 gives just {2}.
    if (outputs) {
        const std::size_t n = std::min<std::size_t>(*outputs == 0 ? 1 : *outputs, 65535);
        channel_candidates.push_back(n);
        if (n != dev.channels) channel_candidates.push_back(dev.channels);
    } else {
        channel_candidates.push_back(dev.channels);
    }
    std::vector<std::uint32_t> rate_candidates;
    // An imposed rate is tried first but not insisted on: 44100 on a 48000 device gives {44100,
    // 48000}. Without `rate_imposed`, `requested_rate` is ignored.
    if (rate_imposed && requested_rate != dev.rate) {
        rate_candidates = {requested_rate, dev.rate};
    } else {
        rate_candidates = {rate_imposed ? requested_rate : dev.rate};
    }

    std::string last_error = "no output device available";
    std::unique_ptr<Stream> output;
    engine::EngineHandle handle;
    RingSender<float> input_tx;
    std::size_t chosen_channels = 0;
    std::uint32_t chosen_rate = 0;
    std::vector<std::int32_t> worker_tids;
    // Channels vary slowest, so a requested width is tried at both rates before it is given up: 6
    // at 44100, 6 at 48000, then 2 at 44100. Each refusal overwrites `last_error`, so the caller
    // sees the reason for the last pair.
    for (const std::size_t channels : channel_candidates) {
        for (const std::uint32_t rate : rate_candidates) {
            // The engine renders at most 128 outputs; a wider candidate is
            // refused here like a device refusal, so the next one is tried.
            if (channels == 0 || channels > kMaxOutputs) {
                last_error = "unsupported output channel count: " + std::to_string(channels) + " (at most " +
                             std::to_string(kMaxOutputs) + ")";
                continue;
            }
            if (rate == 0) {
                last_error = "unsupported sample rate: 0";
                continue;
            }
            // `segment` is passed without a move because a later attempt may need it again. The
            // bus count is raised to hold outputs and inputs together: 16 asked for with 8 out and
            // 16 in becomes 24.
            auto [eng, h] =
                engine::engine_pair_full(channels, workers, segment, std::max(audio_buses, channels + inputs),
                                         control_buses, static_cast<float>(rate), limits);
            // Thread ids are read and the input ring attached before `eng` is moved into the
            // adapter, which leaves it null.
            std::vector<std::int32_t> tids = eng->workers().thread_ids();
            RingSender<float> tx;
            if (inputs > 0) {
                auto [t, r] = make_input_ring(inputs);
                eng->attach_input(std::move(r), inputs);
                tx = std::move(t);
            }
            auto adapter = std::make_unique<BlockAdapter>(std::move(eng));
            StreamConfig sc{static_cast<std::uint32_t>(channels), rate, dev.format};
            auto built = host->build_output_stream(sc, std::move(adapter), [](const std::string& text) {
                logging::log_error(kTarget, "stream error: " + text);
            });
            if (!built) {
                last_error = built.error();
                continue;  // this attempt's handle and ring drop here
            }
            output = std::move(*built);
            handle = std::move(h);
            input_tx = std::move(tx);
            chosen_channels = channels;
            chosen_rate = rate;
            worker_tids = std::move(tids);
            break;
        }
        if (output) break;
    }
    if (!output) return error(last_error);
    // A failed start is final; no further pairs are tried. `output` is a local and `host` a
    // parameter, so the stream is destroyed before its host on this return.
    if (auto st = output->start(); !st) return std::move(st).take_error();

    std::unique_ptr<Stream> input;
    std::size_t inputs_in_use = 0;
    if (inputs > 0) {
        auto in = open_input(*host, inputs, chosen_rate, std::move(input_tx));
        if (in) {
            input = std::move(*in);
            inputs_in_use = inputs;
        } else {
            logging::log_warn(kTarget, "no audio input (" + std::to_string(inputs) + " ch): " + in.error());
        }
    }

    // The ring was attached to the engine before capture was tried, so the handle is given the
    // count really in use, 0 if capture failed.
    handle.inputs = inputs_in_use;
    Started s{AudioBackend(std::move(host), std::move(output), std::move(input)),
              std::move(handle),
              chosen_channels,
              inputs_in_use,
              static_cast<float>(chosen_rate),
              std::move(worker_tids)};
    return s;
}

}  // namespace tarnweave::backend
