// The offline renderer: plays a score through a private engine as fast as
// the processor allows and hands every rendered block to a sink.
//
// One render core (`render`, generic over the score and the sink), two kinds
// of score (`Score`, decoded whole, and `PackedScore`, whose events are
// decoded as they are played) and two sinks: a WAV file (`render_to_wav`, the
// "--nrt" program branch) and an in-memory list (`render_to_vec`, the
// embedding library). The calling thread plays both
// ends of the engine pair: it translates each score event into engine
// commands, sends them as one timed bundle at the event's sample frame, runs
// the engine block by block and drains its garbage and node-event rings.
// Buffer jobs inside a score run synchronously through `nrt::run_job`; no
// server, worker thread or configuration file is involved.
//
// Timing: an event at t seconds targets frame round(t · rate). Blocks are
// rendered until the next block would contain that frame, then the bundle is
// sent; the engine applies it at offset target − block start in that block.
// The command ring holds 1024 commands and is emptied at every block start,
// so at most 1024 non-empty events can target one block.
//
// The engine renders offline (ProcessCtx::offline): a disk-streaming UGen
// waits for its reader or writer thread rather than outputting zeros or
// dropping samples, so every frame of a file is played or recorded and a
// score renders the same every time. A thread that moves nothing for
// disk::kStallLimit (stuck on its file) fails the render with a text that
// names the file. A recording is completed when its
// synth is dropped: after its free, or as the renderer ends.
//
// The statistics are taken over the engine's float samples before the sink
// clamps or quantises anything. The render leaves the calling thread's
// flush-to-zero and denormals-are-zero modes set.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/osc.hpp"
#include "core/sample_rate.hpp"
#include "core/result.hpp"
#include "core/rng.hpp"
#include "src/engine/engine.hpp"
#include "src/faust/helper.hpp"
#include "src/osc/translate/translator.hpp"
#include "src/render/score.hpp"
#include "src/soundfile/wav.hpp"

namespace tarnweave::render {

inline constexpr std::uint32_t kMaxChannels = 128;
inline constexpr std::size_t kBlockFrames = 64;
inline constexpr std::size_t kAudioBuses = 128;
inline constexpr std::size_t kControlBuses = 16384;

// The highest sample rate rendered is kMaxSampleRate (core/sample_rate.hpp):
// at a terahertz a second of score is more frames than any disk or memory
// holds.

// The most values (frames × channels) a render into memory gives: 2^30
// 32-bit floats, 4 GiB, as many as the largest float WAV file a render to
// a file can write (its data size field has 32 bits). A longer render is
// refused before anything is rendered.
inline constexpr std::uint64_t kMaxMemorySamples = std::uint64_t{1} << 30;

// What a sink can take: at most `samples` values (whole frames), and the
// name of what holds them, for the refusal of a longer render.
struct Ceiling {
    std::uint64_t samples = 0;
    std::string_view holder;
};

struct RenderOptions {
    std::optional<std::uint64_t> seed;  // absent: a fresh one from rng::entropy_seed
    double sample_rate = 48000.0;
    std::uint32_t channels = 2;  // 1 ..= 128
    std::uint32_t workers = 0;   // DSP worker threads for parallel groups
    engine::Limits limits{8192, 4096, 512, 32};
    bool levels = true;  // measure each channel's peak and RMS (RenderStats)
};

struct RenderStats {
    // Per channel, when the options asked for levels (else empty):
    std::vector<float> peak;  // largest |x| (NaN never enters)
    std::vector<float> rms;   // sqrt(sum of squares ÷ frames)
    std::uint64_t frames = 0;
    std::uint64_t events = 0;  // score events, empty ones included
    std::uint64_t seed = 0;    // the seed actually used
};

// An array of rendered values allocated once at its full length, so that
// a render never holds two copies of its samples; `release` hands the array
// over to a caller that frees it with delete[].
class SampleArray {
  public:
    SampleArray() = default;
    // The array, or "out of memory for the render" when the allocation fails.
    static Result<SampleArray> allocate(std::size_t count);

    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
    [[nodiscard]] float* data() noexcept { return data_.get(); }
    [[nodiscard]] const float* data() const noexcept { return data_.get(); }
    [[nodiscard]] const float* begin() const noexcept { return data_.get(); }
    [[nodiscard]] const float* end() const noexcept { return data_.get() + size_; }
    [[nodiscard]] float operator[](std::size_t i) const noexcept { return data_[i]; }
    [[nodiscard]] float* release() && noexcept {
        size_ = 0;
        return data_.release();
    }

  private:
    std::unique_ptr<float[]> data_;
    std::size_t size_ = 0;
};

inline constexpr std::string_view kOutOfMemoryText = "out of memory for the render";

// What `render_to_vec` gives: frames × channels interleaved values.
struct RenderedSamples {
    SampleArray samples;
    RenderStats stats;
};

// A sink receives the rendered frames: `ceiling` is asked once the checks of
// the options have passed, `begin` once the render's length is known to fit
// (before any engine is built), `write` once per block with the block's
// first n frames interleaved, `finish` after the last block when nothing
// failed.
template <typename S>
concept Sink = requires(S& s, std::span<const float> frames, std::uint32_t channels, double rate,
                        std::uint64_t total) {
    { s.ceiling(channels) } -> std::same_as<Ceiling>;
    { s.begin(channels, rate, total) } -> std::same_as<Status>;
    { s.write(frames) } -> std::same_as<Status>;
    { s.finish() } -> std::same_as<Status>;
};

// Writes a WAV file. The file exists from `begin` on; a render that fails
// later leaves it finalized with the frames written so far.
class WavSink {
  public:
    WavSink(std::string path, nrt::WavFormat format) : path_(std::move(path)), format_(format) {}
    [[nodiscard]] Ceiling ceiling(std::uint32_t channels) const;
    Status begin(std::uint32_t channels, double sample_rate, std::uint64_t total);
    Status write(std::span<const float> frames);
    Status finish();

  private:
    std::string path_;
    nrt::WavFormat format_;
    std::optional<nrt::WavWriter> writer_;
};

// Fills one array of exactly total × channels values, allocated by `begin`,
// with the values unchanged.
class VecSink {
  public:
    [[nodiscard]] Ceiling ceiling(std::uint32_t) const { return {kMaxMemorySamples, "memory"}; }
    Status begin(std::uint32_t channels, double sample_rate, std::uint64_t total);
    Status write(std::span<const float> frames);
    Status finish() { return ok_status(); }
    [[nodiscard]] SampleArray take() && { return std::move(samples_); }

  private:
    SampleArray samples_;
    std::size_t filled_ = 0;
};

// What the render core reads of a score: the number of events, an event's
// time and its messages, and the time of the last event. `event_messages`
// may decode into `scratch`, which the core keeps from event to event; the
// span it gives stays valid until the next call. Score and PackedScore fit.
template <typename T>
concept RenderScore = requires(const T& score, std::size_t i, std::vector<osc::Message>& scratch) {
    { score.event_count() } -> std::same_as<std::size_t>;
    { score.event_time(i) } -> std::same_as<double>;
    { score.event_messages(i, scratch) } -> std::same_as<Result<std::span<const osc::Message>>>;
    { score.duration() } -> std::same_as<double>;
};

// round(seconds × rate), half away from zero in f64, converted with
// saturation (negative or NaN → 0, beyond range → the u64 maximum).
[[nodiscard]] std::uint64_t frames_at(double seconds, double sample_rate) noexcept;

// The checks of a render in their order (channels, rate within
// (0, kMaxSampleRate], length) for a score of this duration; the total frame
// count when they pass.
Result<std::uint64_t> checked_total(double duration, const RenderOptions& options);

template <RenderScore T>
Result<std::uint64_t> checked_total(const T& score, const RenderOptions& options) {
    return checked_total(score.duration(), options);
}

// Whether `total` frames of `channels` values fit the sink's ceiling; else
// "render too large for {holder}: {total} frames of {channels} channel(s)
// pass the ceiling of {samples} samples (4 GiB)". Asked before the sink
// begins, so a render that cannot fit is refused before anything is
// written or rendered.
Status fits(std::uint64_t total, std::uint32_t channels, const Ceiling& ceiling);

// The render state for one render: the private engine pair and translator,
// the block buffer and the running statistics.
class Renderer {
  public:
    // Sets flush-to-zero for the calling thread, builds the engine pair and
    // the translator and seeds the translator with `seed`.
    Renderer(const RenderOptions& options, std::uint64_t seed);
    ~Renderer();
    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;

    // Renders one block, folds its first min(64, total − done) frames into
    // the statistics, hands them to the sink, then advances by 64 frames and
    // collects. A UGen that gave up on its thread during the block (a disk
    // stream that stopped moving) fails the render with its text instead.
    template <Sink S>
    Status process_block(std::uint64_t total, S& sink) {
        const std::span<const float> block = render_block(total);
        if (const auto fault = engine_->offline_fault().text()) return error(std::string(*fault));
        if (Status s = sink.write(block); !s) return s;
        frames_done_ += kBlockFrames;
        collect();
        return ok_status();
    }

    // The engine commands of one event's messages, in order. The first
    // failing message ends the walk with "{address}: {error}".
    Result<engine::CmdList> event_cmds(std::span<const osc::Message> messages);

    // Translates the messages of the event at `time` seconds and sends their
    // commands as one bundle at `target`; errors carry the "score event at
    // {:.6}s: " prefix.
    Status schedule(std::span<const osc::Message> messages, double time, std::uint64_t target);
    Status schedule(const ScoreEvent& event, std::uint64_t target) {
        return schedule(event.messages, event.time, target);
    }

    // Drains the garbage and node-event rings: freed synths are forgotten,
    // rejected nodes logged, ended nodes' ids given back, dropped bundles noted.
    void collect();

    [[nodiscard]] std::uint64_t frames_done() const noexcept { return frames_done_; }
    [[nodiscard]] bool dropped() const noexcept { return dropped_; }
    [[nodiscard]] translate::CmdTranslator& translator() noexcept { return *translator_; }
    // peak, and rms over `total` frames.
    [[nodiscard]] RenderStats stats(std::uint64_t total, std::uint64_t events, std::uint64_t seed) const;

  private:
    std::span<const float> render_block(std::uint64_t total);
    Status append_event_cmds(std::span<const osc::Message> messages, engine::CmdList& cmds);
    Status message_cmds(const osc::Message& message, engine::CmdList& out);
    Status def_send(std::span<const osc::Value> args);
    Status buffer_job(const osc::Message& message, engine::CmdList& out);
    void give_back(std::int32_t id);

    std::unique_ptr<engine::Engine> engine_;
    engine::EngineHandle handle_;
    std::unique_ptr<translate::CmdTranslator> translator_;
    // Emptied command lists the engine gave back, reused by later events.
    static constexpr std::size_t kSpareLists = 64;
    std::vector<engine::CmdList> spare_lists_;
    std::vector<float> block_;
    std::vector<float> peak_;
    std::vector<double> sum_sq_;
    std::uint64_t frames_done_ = 0;
    std::uint32_t channels_ = 1;
    double sample_rate_ = 48000.0;
    bool levels_ = true;
    bool dropped_ = false;
    // The render's Faust programs after the first find a compile helper
    // waiting; it is ended with the render.
    faust::helper::KeepWarm faust_helper_;
};

inline constexpr std::string_view kDroppedText =
    "the engine dropped scheduled bundles (queue full): the score is too dense";

// The render core. Checks, opens the sink, renders every event at its frame
// and the tail up to the score's duration, then finishes the sink.
template <RenderScore T, Sink S>
Result<RenderStats> render(const T& score, const RenderOptions& options, S& sink) {
    Result<std::uint64_t> checked = checked_total(score, options);
    if (!checked) return std::move(checked).take_error();
    const std::uint64_t total = *checked;
    if (Status s = fits(total, options.channels, sink.ceiling(options.channels)); !s)
        return std::move(s).take_error();
    if (Status s = sink.begin(options.channels, options.sample_rate, total); !s)
        return std::move(s).take_error();

    const std::uint64_t seed = options.seed ? *options.seed : rng::entropy_seed();
    Renderer r(options, seed);
    std::vector<osc::Message> scratch;
    const std::size_t events = score.event_count();
    for (std::size_t i = 0; i < events; ++i) {
        const double time = score.event_time(i);
        const std::uint64_t target = std::min(total, frames_at(time, options.sample_rate));
        // Events are sorted, so frames done never passes a later target.
        while (target - r.frames_done() >= kBlockFrames) {
            if (Status s = r.process_block(total, sink); !s) return std::move(s).take_error();
        }
        Result<std::span<const osc::Message>> messages = score.event_messages(i, scratch);
        if (!messages) return std::move(messages).take_error();
        if (Status s = r.schedule(*messages, time, target); !s) return std::move(s).take_error();
    }
    while (r.frames_done() < total) {
        if (Status s = r.process_block(total, sink); !s) return std::move(s).take_error();
    }
    r.collect();
    if (r.dropped()) return error(std::string(kDroppedText));
    RenderStats stats = r.stats(total, events, seed);
    if (Status s = sink.finish(); !s) return std::move(s).take_error();
    return stats;
}

// Renders into a WAV file of the named sample format ("int16", "int24",
// "float", "float32"). A render longer than the file's 32-bit sizes can
// hold is refused before the file is created.
Result<RenderStats> render_to_wav(const Score& score, const RenderOptions& options, const std::string& path,
                                  std::string_view format);
Result<RenderStats> render_to_wav(const PackedScore& score, const RenderOptions& options,
                                  const std::string& path, std::string_view format);

// Renders into memory, into one array allocated at its full length before
// anything is rendered. A render of more than kMaxMemorySamples values
// (frames × channels) is refused after the checks of `checked_total`, and
// an array the system cannot give fails with kOutOfMemoryText, both before
// anything is built.
Result<RenderedSamples> render_to_vec(const Score& score, const RenderOptions& options);
Result<RenderedSamples> render_to_vec(const PackedScore& score, const RenderOptions& options);

// The report line without "--stats": "rendered {} events into {}: {} frames
// ({:.3} s) at {} Hz, {} channel(s), {}, seed {}". No line feed.
std::string summary_line(const RenderStats& stats, std::string_view output_path, double sample_rate,
                         std::uint32_t channels, std::string_view format);

// The "--stats" report line: one compact JSON object with "frames",
// "events", "channels", "sampleRate", "seed", "peak" and "rms". No line feed.
std::string stats_json_line(const RenderStats& stats, std::uint32_t channels, double sample_rate);

}  // namespace tarnweave::render
