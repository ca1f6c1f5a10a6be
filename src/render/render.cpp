/*
 * Renders a score offline. `schedule` turns one event's OSC messages into a command bundle,
 * `render_block` runs the engine for one block and returns interleaved samples, `collect` takes
 * back node ids and emptied command lists, and `stats` sums up the levels. Definitions and buffer
 * jobs are completed while their event is being translated. Samples go to a sink, a WAV file or an
 * array in memory, which learns the length in `begin` before the first `write`. The entry points
 * at the end choose the sink and call `render`.
 */
#include "src/render/render.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <utility>
#include <variant>

#include "core/denormals.hpp"
#include "core/format.hpp"
#include "src/faust/compiler.hpp"
#include "src/jobs/nrt.hpp"
#include "src/logging/logging.hpp"
#include "src/osc/translate/buffers.hpp"

namespace tarnweave::render {

namespace {

constexpr std::string_view kLogTarget = "tarnweave::server::render";

constexpr std::string_view kEmptyRender =
    "empty render: a score ends at its last bundle's time — close it with a final bundle (e.g. an "
    "/node_free) at the total duration";

std::string event_prefix(double time) {
    return "score event at " + fmt::fixed(time, 6) + "s: ";
}

bool is_buffer_job(std::string_view address) {
    return address == "/buffer_alloc" || address == "/buffer_allocRead" || address == "/buffer_read" ||
           address == "/buffer_write" || address == "/buffer_zero" || address == "/buffer_free" ||
           address == "/buffer_gen";
}

translate::TranslatorLimits translator_limits(const engine::Limits& l) {
    return translate::TranslatorLimits{l.max_nodes, l.max_buffers, l.max_graph_children, l.max_ugen_inputs};
}

void append_list(std::string& out, const std::vector<float>& values) {
    out += '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) out += ',';
        out += fmt::plain(static_cast<double>(values[i]));
    }
    out += ']';
}

}  // namespace

// ---------------------------------------------------------------- sinks

Ceiling WavSink::ceiling(std::uint32_t channels) const {
    return {nrt::max_samples(nrt::WavSpec{channels, 0, format_}), "a WAV file"};
}

Status WavSink::begin(std::uint32_t channels, double sample_rate, std::uint64_t total) {
    // The writer's texts already begin with the path and ": ". The header
    // says the render's length from the start, for a pipe that cannot be
    // rewritten.
    auto writer = nrt::WavWriter::create(path_,
                                         nrt::WavSpec{channels, server::nrt::header_rate(sample_rate), format_},
                                         nrt::WavWriter::Target::stream, total * channels);
    if (!writer) return std::move(writer).take_error();
    writer_.emplace(std::move(writer).value());
    return ok_status();
}

Status WavSink::write(std::span<const float> frames) {
    if (!writer_) return error(path_ + ": the file is not open");
    return writer_->write(frames);
}

Status WavSink::finish() {
    if (!writer_) return error(path_ + ": the file is not open");
    return writer_->finish();
}

Result<SampleArray> SampleArray::allocate(std::size_t count) {
    SampleArray a;
    // Left uninitialised: the render writes every value once, so no page is
    // touched before its samples are rendered.
    a.data_.reset(new (std::nothrow) float[count]);
    // The nothrow form returns null when memory runs out, so a render too long for the machine
    // ends in an error text and not in an exception.
    if (!a.data_) return error(std::string(kOutOfMemoryText));
    a.size_ = count;
    return a;
}

Status VecSink::begin(std::uint32_t channels, double, std::uint64_t total) {
    // The ceiling was checked before: the count fits a size_t.
    Result<SampleArray> array = SampleArray::allocate(static_cast<std::size_t>(total * channels));
    if (!array) return std::move(array).take_error();
    samples_ = std::move(array).value();
    filled_ = 0;
    return ok_status();
}

Status VecSink::write(std::span<const float> frames) {
    // Compares with the room left, not with a sum that could wrap. With 8 values allocated and 6
    // filled, 2 more are accepted and 3 are refused before anything is copied.
    if (frames.size() > samples_.size() - filled_) return error("more samples than the render's length");
    std::copy(frames.begin(), frames.end(), samples_.data() + filled_);
    filled_ += frames.size();
    return ok_status();
}

// ---------------------------------------------------------------- checks

std::uint64_t frames_at(double seconds, double sample_rate) noexcept {
    // Rounds to the nearest frame, where truncation would lose one to a product just under a whole
    // number: 1.00001 s at 48000 Hz is 48000.48 and gives 48000.
    const double x = std::round(seconds * sample_rate);
    if (!(x > 0.0)) return 0;  // negative, zero or NaN
    // The literal is 2^64, one more than the largest count. Converting a double that large is
    // undefined in C++, so such values and infinity become the maximum.
    if (x >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(x);
}

Result<std::uint64_t> checked_total(double duration, const RenderOptions& options) {
    if (options.channels < 1 || options.channels > kMaxChannels) {
        return error("channels must be 1-" + std::to_string(kMaxChannels));
    }
    // NaN has to be turned away here: comparisons with it are false, so the two limits below would
    // let it through.
    if (!std::isfinite(options.sample_rate) || !(options.sample_rate > 0.0)) {
        return error("sample rate must be positive");
    }
    // Below one sample a second a WAV header would say 0 Hz.
    if (options.sample_rate < kMinSampleRate) {
        return error("sample rate must be at least " + std::to_string(kMinSampleRate) + " Hz");
    }
    if (options.sample_rate > kMaxSampleRate) {
        return error("sample rate must be at most " + std::to_string(kMaxSampleRate) + " Hz");
    }
    const std::uint64_t total = frames_at(duration, options.sample_rate);
    // A very short duration rounds to nothing too: 0.00001 s at 44100 Hz is 0.441 frames, so 0.
    // Past this point the total is at least 1, which the division in `stats` needs.
    if (total == 0) return error(std::string(kEmptyRender));
    return total;
}

Status fits(std::uint64_t total, std::uint32_t channels, const Ceiling& ceiling) {
    // Dividing the ceiling avoids the overflow that `total * channels` could have. With a ceiling
    // of 10 samples and 3 channels the quotient is 3: 3 frames pass, 4 are refused. Once this
    // holds, the sinks may multiply the two.
    if (channels != 0 && total <= ceiling.samples / channels) return ok_status();
    return error("render too large for " + std::string(ceiling.holder) + ": " + std::to_string(total) +
                 " frames of " + std::to_string(channels) + " channel(s) pass the ceiling of " +
                 std::to_string(ceiling.samples) + " samples (4 GiB)");
}

// ---------------------------------------------------------------- renderer

Renderer::Renderer(const RenderOptions& options, std::uint64_t seed)
    : peak_(options.channels, 0.0f),
      sum_sq_(options.channels, 0.0),
      channels_(options.channels),
      sample_rate_(options.sample_rate),
      levels_(options.levels) {
    // The flush mode belongs to the calling thread, so this covers `render_block` only if that
    // runs on the thread that built the renderer.
    FlushDenormals::set_for_thread();
    const float rate = static_cast<float>(options.sample_rate);
    auto [engine, handle] = engine::engine_pair_full(options.channels, options.workers, nullptr, kAudioBuses,
                                                     kControlBuses, rate, options.limits);
    engine_ = std::move(engine);
    engine_->set_load_clock(false);
    // Nothing here is real-time: disk streams are waited for, so they lose
    // no frame and two renders of one score agree to the byte.
    engine_->set_offline(true);
    handle_ = std::move(handle);
    translator_ = std::make_unique<translate::CmdTranslator>(translate::CmdTranslator::with_limits(
        kAudioBuses, kControlBuses, translator_limits(options.limits), rate));
    translator_->set_seed(seed);
    // Every event is handed over at its due time, in time order.
    translator_->keep_engine_account(false);
    block_.assign(static_cast<std::size_t>(channels_) * kBlockFrames, 0.0f);
}

// The engine goes first, with the synths still linked in its tree; whatever
// is left in the rings is dropped with the handle afterwards, on this thread.
Renderer::~Renderer() {
    engine_.reset();
}

// Runs one full engine block and returns the part that still belongs to the render. The span
// points into `block_`, so it holds good only until the next call. `frames_done_` is read but not
// advanced here; it must count the earlier blocks' frames for the cut to fall right.
std::span<const float> Renderer::render_block(std::uint64_t total) {
    engine_->process_block(block_);
    // The `min` keeps the unsigned subtraction from wrapping once `frames_done_` passes the total;
    // the span is then empty. With 100 frames in all and 90 done, at most 10 are returned, though
    // the engine ran its full block.
    const std::uint64_t left = total - std::min(total, frames_done_);
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kBlockFrames, left));
    const std::size_t values = n * channels_;
    if (!levels_) return std::span<const float>(block_.data(), values);
    // Each channel's running peak and sum of squares, frame by frame. The
    // channels go two at a time, so that their chains of additions overlap;
    // each still adds its own frames in order.
    const auto take = [](float x, float& peak, double& sum_sq) {
        const float a = std::fabs(x);
        if (a > peak) peak = a;  // false for NaN
        // Squares are summed in double because a float sum stops growing early: at 16777216 it no
        // longer takes in a further 1, a point full-scale samples at 48000 Hz reach in about 350
        // seconds.
        const double d = static_cast<double>(x);
        sum_sq += d * d;
    };
    std::size_t c = 0;
    // With 5 channels this loop takes 0 and 1, then 2 and 3, and the loop below takes channel 4
    // alone. A mono render goes straight to that one.
    for (; c + 2 <= channels_; c += 2) {
        float peak[2] = {peak_[c], peak_[c + 1]};
        double sum_sq[2] = {sum_sq_[c], sum_sq_[c + 1]};
        for (std::size_t i = c; i < values; i += channels_) {
            take(block_[i], peak[0], sum_sq[0]);
            take(block_[i + 1], peak[1], sum_sq[1]);
        }
        for (std::size_t k = 0; k < 2; ++k) {
            peak_[c + k] = peak[k];
            sum_sq_[c + k] = sum_sq[k];
        }
    }
    for (; c < channels_; ++c) {
        float peak = peak_[c];
        double sum_sq = sum_sq_[c];
        for (std::size_t i = c; i < values; i += channels_) take(block_[i], peak, sum_sq);
        peak_[c] = peak;
        sum_sq_[c] = sum_sq;
    }
    return std::span<const float>(block_.data(), values);
}

RenderStats Renderer::stats(std::uint64_t total, std::uint64_t events, std::uint64_t seed) const {
    RenderStats s;
    if (levels_) {
        s.peak = peak_;
        s.rms.resize(channels_);
        for (std::size_t c = 0; c < channels_; ++c) {
            // `total` has to be the number of frames measured. A steady 0.5 over 4 frames sums to
            // 1.0, the mean is 0.25 and the root 0.5 again.
            s.rms[c] = static_cast<float>(std::sqrt(sum_sq_[c] / static_cast<double>(total)));
        }
    }
    s.frames = total;
    s.events = events;
    s.seed = seed;
    return s;
}

// Sends an event as one bundle, so its commands share one `target`. If a message fails, the
// event's whole command list is dropped and the error names the time and the address.
Status Renderer::schedule(std::span<const osc::Message> messages, double time, std::uint64_t target) {
    // The list comes from the ones the engine handed back emptied, so an
    // event mostly costs no allocation for it.
    engine::CmdList cmds;
    if (!spare_lists_.empty()) {
        cmds = std::move(spare_lists_.back());
        spare_lists_.pop_back();
    }
    const auto keep = [this](engine::CmdList&& list) {
        list.clear();
        spare_lists_.push_back(std::move(list));
    };
    if (Status s = append_event_cmds(messages, cmds); !s) {
        keep(std::move(cmds));
        return error(event_prefix(time) + s.error());
    }
    // An event made only of definitions, such as `/def_send`, yields no commands, so no place in
    // the queue is spent on it.
    if (cmds.empty()) {
        keep(std::move(cmds));
        return ok_status();
    }
    // `send` tests true when the bundle was not taken, the reverse of the `Status` tests around
    // it.
    if (handle_.send(engine::cmd::Bundle{target, std::move(cmds)})) {
        return error(event_prefix(time) + "command FIFO full (too many bundles inside one block)");
    }
    return ok_status();
}

Result<engine::CmdList> Renderer::event_cmds(std::span<const osc::Message> messages) {
    engine::CmdList cmds;
    if (Status s = append_event_cmds(messages, cmds); !s) return std::move(s).take_error();
    return cmds;
}

Status Renderer::append_event_cmds(std::span<const osc::Message> messages, engine::CmdList& cmds) {
    for (const osc::Message& m : messages) {
        if (Status s = message_cmds(m, cmds); !s) {
            // Clearing keeps half an event from reaching the engine. It also removes whatever the
            // list held before, so callers pass an empty one.
            cmds.clear();
            return error(m.address + ": " + s.error());
        }
    }
    return ok_status();
}

Status Renderer::message_cmds(const osc::Message& message, engine::CmdList& out) {
    const std::string_view address = message.address;
    if (address == "/def_send") return def_send(message.args);
    if (address == "/def_free") return translator_->d_free(message.args);
    if (is_buffer_job(address)) return buffer_job(message, out);
    return translator_->translate(message, out);
}

Status Renderer::def_send(std::span<const osc::Value> args) {
    const std::string* family = args.empty() ? nullptr : std::get_if<std::string>(&args.front());
    if (!family) return error(R"(expected a family string ("synth", "faust" or "graph"))");
    const std::span<const osc::Value> rest = args.subspan(1);
    if (*family == "synth") {
        Result<std::string> name = translator_->d_recv(rest);
        if (!name) return std::move(name).take_error();
        return ok_status();
    }
    if (*family == "graph") {
        Result<std::string> name = translator_->d_graph(rest);
        if (!name) return std::move(name).take_error();
        return ok_status();
    }
    if (*family == "faust") {
        // Compiled here, on the render's thread, and never cached.
        auto parsed = translate::parse_def_send_faust(rest);
        if (!parsed) return std::move(parsed).take_error();
        auto& [name, text] = *parsed;
        auto def = faust::compiler::compile(faust::CompilePayload::classify(std::move(text)), name);
        if (!def) return std::move(def).take_error();
        // A definition sent again under the same name replaces the table's entry; shared ownership
        // keeps the earlier one alive for whoever still holds it.
        translator_->faust_defs()[name] = std::make_shared<const faust::FaustDef>(std::move(*def));
        return ok_status();
    }
    return error("unknown def family '" + *family + "'");
}

// Runs the job to its end before returning. The translator's table changes at once, so the next
// message of the same event already sees the new buffer, while the engine learns of it through a
// command in the event's bundle.
Status Renderer::buffer_job(const osc::Message& message, engine::CmdList& out) {
    auto& table = translator_->buffers();
    std::int32_t bufnum = 0;
    server::NrtOutcome outcome;
    if (message.address == "/buffer_gen") {
        auto parsed = translate::buffers::parse_buffer_gen(message.args, table);
        if (!parsed) return std::move(parsed).take_error();
        bufnum = parsed->bufnum;
        outcome = server::nrt::run_job(std::move(parsed->job));
    } else {
        auto parsed =
            translate::buffers::parse_buffer_msg(message.address, message.args, table, sample_rate_);
        if (!parsed) return std::move(parsed).take_error();
        bufnum = parsed->bufnum;
        outcome = server::nrt::run_job(std::move(parsed->job));
    }
    const auto slot = static_cast<std::size_t>(bufnum);  // the parsers checked the range
    if (auto* failed = std::get_if<server::nrt::Failed>(&outcome)) return error(std::move(failed->text));
    if (auto* fresh = std::get_if<server::nrt::NewBuffer>(&outcome)) {
        // Copy first, then move: the table and the command each need a reference, and moving first
        // would leave the table with an empty pointer.
        table[slot] = fresh->buffer;
        out.emplace_back(engine::cmd::SetBuffer{slot, std::move(fresh->buffer)});
    } else if (std::holds_alternative<server::nrt::Cleared>(outcome)) {
        table[slot] = nullptr;
        out.emplace_back(engine::cmd::SetBuffer{slot, nullptr});
    }
    return ok_status();
}

// Takes back what the engine has released. It has to be called as the render goes on: until then
// ended nodes keep their automatic ids taken, and `schedule` gets no used lists back.
void Renderer::collect() {
    handle_.drain_garbage([&](engine::Garbage& g) {
        // The translator looks at the record before the visit, which may move the command list out
        // of it.
        translator_->note_garbage(g);
        std::visit(
            [&](auto& record) {
                using G = std::decay_t<decltype(record)>;
                if constexpr (std::is_same_v<G, engine::garbage::RefusedSynth> ||
                              std::is_same_v<G, engine::garbage::RefusedGroup>) {
                    // A refused node is only logged and the render goes on, but its id is given
                    // back like that of an ended one.
                    give_back(record.id);
                    TW_LOG_WARN(kLogTarget, "nrt render: engine rejected node " + std::to_string(record.id) +
                                                " (duplicate ID, bad target or full table)");
                } else if constexpr (std::is_same_v<G, engine::garbage::BundleCmds>) {
                    // Applied bundles come back emptied, their storage kept
                    // for the next event; only a full list was dropped.
                    if (!record.cmds.empty())
                        dropped_ = true;
                    else if (record.cmds.capacity() != 0 && spare_lists_.size() < kSpareLists)
                        spare_lists_.push_back(record.cmds.take_list());
                }
            },
            g.v);
    });
    handle_.drain_events([&](const engine::NodeEvent& e) {
        translator_->note_event(e);
        if (e.ended) give_back(e.id);
    });
}

// Automatic ids go back to the translator's registry, ids of the MIDI voice
// range to the MIDI bindings; client ids are the client's business.
void Renderer::give_back(std::int32_t id) {
    Registry& ids = translator_->auto_ids();
    // 64 bits, because the end of the range may pass the 32-bit limit: a base of 2000000000 with
    // 500000000 ids ends at 2500000000, above 2147483647. The end itself is outside the range.
    const std::int64_t first = ids.base();
    const std::int64_t end = first + static_cast<std::int64_t>(ids.capacity());
    if (id >= first && id < end)
        (void)ids.release(id, 1);
    else
        translator_->midi_node_ended(id);
}

// ---------------------------------------------------------------- entry points

namespace {

template <RenderScore T>
Result<RenderStats> to_wav(const T& score, const RenderOptions& options, const std::string& path,
                           std::string_view format) {
    Result<nrt::WavFormat> wav = nrt::wav_format(format);
    if (!wav) return std::move(wav).take_error();
    WavSink sink(path, *wav);
    return render(score, options, sink);
}

template <RenderScore T>
Result<RenderedSamples> to_vec(const T& score, const RenderOptions& options) {
    VecSink sink;
    Result<RenderStats> stats = render(score, options, sink);
    if (!stats) return std::move(stats).take_error();
    // The samples leave the sink only after a successful render; on failure they are freed with
    // it.
    return RenderedSamples{std::move(sink).take(), std::move(stats).value()};
}

}  // namespace

Result<RenderStats> render_to_wav(const Score& score, const RenderOptions& options, const std::string& path,
                                  std::string_view format) {
    return to_wav(score, options, path, format);
}

Result<RenderStats> render_to_wav(const PackedScore& score, const RenderOptions& options,
                                  const std::string& path, std::string_view format) {
    return to_wav(score, options, path, format);
}

Result<RenderedSamples> render_to_vec(const Score& score, const RenderOptions& options) {
    return to_vec(score, options);
}

Result<RenderedSamples> render_to_vec(const PackedScore& score, const RenderOptions& options) {
    return to_vec(score, options);
}

std::string summary_line(const RenderStats& stats, std::string_view output_path, double sample_rate,
                         std::uint32_t channels, std::string_view format) {
    // The seconds are frames over rate, so 24000 frames at 48000 Hz read `0.500 s`.
    std::string line = "rendered " + std::to_string(stats.events) + " events into ";
    line += output_path;
    line += ": " + std::to_string(stats.frames) + " frames (" +
            fmt::fixed(static_cast<double>(stats.frames) / sample_rate, 3) + " s) at " +
            fmt::plain(sample_rate) + " Hz, " + std::to_string(channels) + " channel(s), ";
    line += format;
    line += ", seed " + std::to_string(stats.seed);
    return line;
}

// Built by hand without escaping, since the keys are fixed and the values are numbers. With levels
// off, `peak` and `rms` appear as `[]`.
std::string stats_json_line(const RenderStats& stats, std::uint32_t channels, double sample_rate) {
    std::string line =
        "{\"frames\":" + std::to_string(stats.frames) + ",\"events\":" + std::to_string(stats.events) +
        ",\"channels\":" + std::to_string(channels) + ",\"sampleRate\":" + fmt::plain(sample_rate) +
        ",\"seed\":" + std::to_string(stats.seed) + ",\"peak\":";
    append_list(line, stats.peak);
    line += ",\"rms\":";
    append_list(line, stats.rms);
    line += '}';
    return line;
}

}  // namespace tarnweave::render
