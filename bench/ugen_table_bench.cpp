// The cost of one 64-frame call of every registry kind, in one table.
//
// Each kind is built through its registry entry with what a synth would give
// it (a BuildCtx, the UGenConfig its definition needs: an operator, a
// max_delay, a file path, a PV program), then called on 64-frame blocks as a
// synth calls it, by its kind: process, drive (demand drivers, pulling cheap
// streams), demand (demand-rate streams: the 64 pulls of a block that pulls on
// every frame), process_spectral (on a chain that gets a new frame every hop,
// as an FFT hands it on), process plus a drain of the replies (reply UGens).
// The UGen is warmed up and keeps its state from call to call; its inputs run
// on through a 4096-frame cycle, so an audio-rate input sweeps, triggers and
// wraps as it would in a synth.
//
// Two columns per row: "held" gives every input that is not a processed
// signal one value for the whole call (as definition constants do; a call
// whose inputs are all such values is marked constant_inputs, as a synth
// marks it); "audio-rate" gives every input that has a range a new value on
// every frame. The rows and their inputs are in bench/ugen_table.hpp.
//
// The program prints a markdown table: median nanoseconds per call over five
// runs, and each cell's multiple of the median of its column over the rows at
// the kinds' default rates (marked "!" above 4x, with the row's reason beside
// it); then the demand-rate streams, which have no block call, in
// nanoseconds per value pulled. Disk rows are timed in wall time (their calls
// wait for their threads), the rest in CPU time.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/ugen_bench.hpp"
#include "bench/ugen_table.hpp"
#include "core/aligned_blocks.hpp"
#include "core/builtins.hpp"
#include "core/fft.hpp"
#include "core/pvprog.hpp"
#include "src/dsp/buffer.hpp"
#include "src/dsp/buses.hpp"
#include "src/dsp/gen_command.hpp"
#include "src/dsp/registry.hpp"
#include "src/dsp/spectral_chain.hpp"
#include "src/dsp/wavetable.hpp"
#include "src/soundfile/wav.hpp"

namespace {

using namespace tarnweave;
using namespace tarnweave::dsp;
using namespace tarnweave::bench;
using namespace tarnweave::bench::ugen_table;
namespace fs = std::filesystem;

constexpr std::size_t kCycleBlocks = 64;
constexpr std::size_t kCycle = kCycleBlocks * bench::kBlockFrames;  // frames before the inputs repeat
constexpr double kTwoPi = 6.283185307179586;

// ---- input signals ---------------------------------------------------------------

// Two sines and a little noise, in [-1, 1].
float signal_at(std::size_t j) {
    const double t = static_cast<double>(j) / kSampleRate;
    std::uint32_t h = static_cast<std::uint32_t>(j) * 2654435761u;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    const double noise = static_cast<double>(h >> 8) / 16777216.0 * 2.0 - 1.0;
    return static_cast<float>(0.55 * std::sin(kTwoPi * 220.0 * t) + 0.35 * std::sin(kTwoPi * 1375.3 * t) +
                              0.1 * noise);
}

// A triangle from 0 up to 1 and back over the cycle.
double tri(std::size_t j) {
    const double u = static_cast<double>(j % kCycle) / static_cast<double>(kCycle);
    return 1.0 - std::fabs(2.0 * u - 1.0);
}

// True when the input changes from frame to frame in this column.
bool varies(const In& in, bool audio) {
    switch (in.gen) {
        case Gen::Signal:
            return true;
        case Gen::Fixed:
        case Gen::Stream:
            return false;
        default:
            return audio;
    }
}

float value_at(const In& in, std::size_t j, bool audio) {
    if (!varies(in, audio)) return in.held;
    const auto every = static_cast<std::size_t>(in.lo);
    switch (in.gen) {
        case Gen::Signal:
            return in.lo + (in.hi - in.lo) * 0.5f * (signal_at(j) + 1.0f);
        case Gen::Lin:
            return static_cast<float>(in.lo + (in.hi - in.lo) * tri(j));
        case Gen::Exp:
            return static_cast<float>(in.lo * std::pow(static_cast<double>(in.hi / in.lo), tri(j)));
        case Gen::Ramp:
            return static_cast<float>(
                std::fmod(static_cast<double>(in.held) + static_cast<double>(in.lo) * static_cast<double>(j),
                          static_cast<double>(in.hi)));
        case Gen::Trig:
            return j % every == 0 ? 1.0f : 0.0f;
        case Gen::Gate:
            return (j / every) % 2 == 0 ? 1.0f : 0.0f;
        default:
            return in.held;
    }
}

// The input slices of every call of a cycle: a block of the cycle for an
// input that varies, its one value otherwise.
struct Feed {
    std::vector<std::vector<float>> data;
    std::vector<std::vector<InputSlice>> calls;  // [block][input]
    bool constant = true;                        // no input varies

    Feed(const std::vector<In>& inputs, bool audio) : data(inputs.size()), calls(kCycleBlocks) {
        for (std::size_t k = 0; k < inputs.size(); ++k) {
            const bool v = varies(inputs[k], audio);
            constant = constant && !v;
            data[k].resize(v ? kCycle : 1);
            for (std::size_t j = 0; j < data[k].size(); ++j) data[k][j] = value_at(inputs[k], j, audio);
        }
        for (std::size_t b = 0; b < kCycleBlocks; ++b)
            for (const std::vector<float>& d : data)
                calls[b].push_back(d.size() == 1
                                       ? InputSlice(d.data(), 1)
                                       : InputSlice(d.data() + b * bench::kBlockFrames, bench::kBlockFrames));
    }
};

// ---- what the calls read --------------------------------------------------------

BufferRef make_table(std::size_t points, bool periodic, double cycles) {
    std::vector<float> v(points);
    for (std::size_t i = 0; i < points; ++i)
        v[i] = static_cast<float>(
            std::sin(cycles * kTwoPi * static_cast<double>(i) / static_cast<double>(points)));
    std::vector<float> t = wavetable::signal_to_wavetable(v, periodic);
    const std::size_t n = t.size();
    return Buffer::make(std::move(t), 1, n, kSampleRate);
}

// Slots 0 and 1: 1024-point wavetables; 2: one second of stereo; 3: a
// 1025-point transfer function; 4: an 8192-sample kernel prepared for Conv
// (1024-point transforms, 16 partitions).
const std::vector<BufferRef>& pool() {
    static const std::vector<BufferRef> slots = [] {
        std::vector<BufferRef> p(5);
        p[0] = make_table(1024, true, 1.0);
        p[1] = make_table(1024, true, 3.0);
        std::vector<float> rec(2 * 48000);
        for (std::size_t i = 0; i < rec.size(); ++i) rec[i] = signal_at(i);
        p[2] = Buffer::make(std::move(rec), 2, 48000, kSampleRate);
        p[3] = make_table(1025, false, 0.25);
        std::vector<float> kernel(8192);
        for (std::size_t i = 0; i < kernel.size(); ++i)
            kernel[i] = 0.05f * signal_at(7 * i) * std::exp(-3.0f * static_cast<float>(i) / 8192.0f);
        const std::size_t len = 2 + 16 * 1024;
        const BufferRef source = Buffer::make(kernel, 1, kernel.size(), kSampleRate);
        const BufferRef dest = Buffer::make(std::vector<float>(len, 0.0f), 1, len, kSampleRate);
        p[4] = apply_gen(GenCommand(gen::PreparePartConv{1024, source}), *dest);
        return p;
    }();
    return slots;
}

// Four audio buses and four control buses.
struct BusSet {
    Buses buses;
    float control[4] = {0.25f, 0.5f, 0.75f, 1.0f};
    BusSet() {
        buses.audio = AlignedBlocks(4);
        buses.control = control;
        buses.control_count = 4;
        for (std::size_t i = 0; i < bench::kBlockFrames; ++i) buses.audio.block(0)[i] = signal_at(i);
    }
};

// A temporary directory with a 4 s mono file of the signal, removed at exit.
struct DiskFiles {
    fs::path dir;
    std::string input;
    DiskFiles() {
        std::string tmpl = (fs::temp_directory_path() / "tw-ugen-table-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) return;
        dir = tmpl;
        std::vector<float> samples(4 * 48000);
        for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = signal_at(i);
        const std::string path = (dir / "in.wav").string();
        auto w = nrt::WavWriter::create(path, {1, 48000, *nrt::wav_format("float")});
        if (w && w->write(samples) && w->finish()) input = path;
    }
    ~DiskFiles() {
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }
};

DiskFiles& disk_files() {
    static DiskFiles f;
    return f;
}

// What the row's kind needs in its definition entry.
UGenConfig config_for(const Row& row) {
    UGenConfig c;
    const std::string_view k = row.kind;
    if (k == "BinaryOpUGen") c.op = static_cast<std::uint32_t>(builtins::BinaryOp::from_name(row.op));
    if (k == "UnaryOpUGen") c.op = static_cast<std::uint32_t>(builtins::UnaryOp::from_name(row.op));
    if (k.starts_with("Delay") || k.starts_with("Comb") || k.starts_with("Allpass")) c.max_delay = 0.5f;
    if (k == "PV_Kernel") {
        auto program = pvprog::compile(
            {pvprog::parse_word("mag"), pvprog::parse_word("p0"), pvprog::parse_word("mul")}, 1);
        if (program) c.mag_expr = std::make_shared<const pvprog::PvProgram>(std::move(program).value());
    }
    if (k == "DiskIn") {
        c.path = disk_files().input;
        c.loop = true;
    }
    if (k == "DiskOut") c.path = (disk_files().dir / "out.wav").string();
    return c;
}

// ---- demand inputs ----------------------------------------------------------------

// The inputs of a demand UGen: the row's values at the call's position, and
// for `Stream` inputs (or, when `streams` is set, every input with a range) a
// stream cycling through sixteen values of its range; a stream of a list
// kind's item ends after four values, so the list moves on.
class BenchDemand final : public DemandInputs {
  public:
    BenchDemand(const std::vector<In>& inputs, const Feed& feed, bool streams, bool finite)
        : inputs_(inputs), feed_(feed), finite_(finite) {
        for (const In& in : inputs)
            stream_.push_back(in.gen == Gen::Stream || (streams && in.gen != Gen::Fixed));
        count_.assign(inputs.size(), 0);
    }
    void set_block(std::size_t b) noexcept {
        block_ = b;
        position_ = 0;
    }
    std::size_t len() const noexcept override { return inputs_.size(); }
    bool is_demand(std::size_t i) const noexcept override { return i < stream_.size() && stream_[i]; }
    float pull(std::size_t i) noexcept override {
        if (i >= inputs_.size()) return std::nanf("");
        if (!stream_[i]) return value(i);
        const std::size_t n = count_[i]++;
        if (finite_ && n >= 4) return std::nanf("");
        const In& in = inputs_[i];
        const float lo = in.gen == Gen::Stream ? in.lo : std::min(in.lo, in.hi);
        const float hi = in.gen == Gen::Stream ? in.hi : std::max(in.lo, in.hi);
        return lo + (hi - lo) * static_cast<float>((n * 7) % 16) / 15.0f;
    }
    void reset(std::size_t i) noexcept override {
        if (i < count_.size()) count_[i] = 0;
    }
    float at(std::size_t i) const noexcept override {
        return i < inputs_.size() && !stream_[i] ? value(i) : 0.0f;
    }
    void seek(std::size_t position) noexcept override { position_ = position; }
    bool is_held(std::size_t i) const noexcept override {
        return i >= inputs_.size() || stream_[i] || feed_.calls[block_][i].size() == 1;
    }

  private:
    float value(std::size_t i) const noexcept {
        const InputSlice s = feed_.calls[block_][i];
        return s[s.size() == 1 ? 0 : std::min(position_, s.size() - 1)];
    }
    const std::vector<In>& inputs_;
    const Feed& feed_;
    bool finite_;
    std::vector<bool> stream_;
    std::vector<std::size_t> count_;
    std::size_t block_ = 0;
    std::size_t position_ = 0;
};

// ---- spectral frames ----------------------------------------------------------------

// A frame of the signal as an FFT of the default size hands it on, and the
// number of 64-frame calls between frames.
struct Frame {
    std::vector<float> data;
    std::size_t elapsed = 0;
    std::size_t every = 1;
};

const Frame& frame() {
    static const Frame f = [] {
        Frame out;
        const UGenDescriptor* d = registry::lookup("FFT");
        BuildCtx bctx{1, kSampleRate};
        std::unique_ptr<UGen> fft = d->build(UGenConfig{}, bctx);
        const In source = sig();
        const In active = fix(1);
        const Feed feed({source, active}, false);
        SpectralChain chain(fft::kDefaultSize);
        ProcessCtx ctx = block_ctx(bench::kBlockFrames, true);
        float o = 0.0f;
        std::size_t last = 0;
        int frames = 0;
        for (std::size_t call = 0; call < 16 * kCycleBlocks && frames < 3; ++call) {
            fft->process_spectral(ctx, feed.calls[call % kCycleBlocks], Output(&o, 1), chain);
            if (!chain.ready) continue;
            if (++frames > 1) out.every = call - last;
            last = call;
            out.data = chain.data;
            out.elapsed = chain.elapsed;
        }
        return out;
    }();
    return f;
}

// ---- one row's calls ----------------------------------------------------------------

enum class Mode { Held, Audio };

struct Job {
    std::size_t row;
    UGenRate rate;
    Mode mode;
};

void no_reply(void* count, const ReplyMsg&) noexcept {
    ++*static_cast<std::size_t*>(count);
}

// Runs `call(b)` for blocks b of the cycle: a warm-up of four cycles, then
// once per iteration.
template <class Call>
void time_blocks(benchmark::State& state, Call&& call) {
    std::size_t b = 0;
    for (std::size_t i = 0; i < 4 * kCycleBlocks; ++i) {
        call(b);
        b = (b + 1) % kCycleBlocks;
    }
    for (auto _ : state) {
        call(b);
        b = (b + 1) % kCycleBlocks;
        benchmark::ClobberMemory();
    }
}

void bm_row(benchmark::State& state, Job job) {
    const Row& row = rows()[job.row];
    const UGenDescriptor* d = buildable_or_skip(state, row.kind);
    if (d == nullptr) return;
    const bool audio = job.mode == Mode::Audio;
    const Feed feed(row.inputs, audio);
    BuildCtx bctx{12345, kSampleRate};
    std::unique_ptr<UGen> ugen = d->build(config_for(row), bctx);
    if (!ugen) {
        state.SkipWithError("not built");
        return;
    }
    UGen& u = *ugen;
    BusSet bus_set;
    ProcessCtx ctx = block_ctx(bench::kBlockFrames, job.rate == UGenRate::Kr);
    ctx.buses = &bus_set.buses;
    ctx.buffers = pool().data();
    ctx.buffer_count = pool().size();
    ctx.constant_inputs = feed.constant;
    std::vector<float> out(job.rate == UGenRate::Ar ? bench::kBlockFrames : 1);
    const auto inputs = [&](std::size_t b) { return Inputs(feed.calls[b]); };

    if (job.rate == UGenRate::Dr) {
        BenchDemand in(row.inputs, feed, audio, d->arity.variadic);
        float sink = 0.0f;
        time_blocks(state, [&](std::size_t b) {
            in.set_block(b);
            for (std::size_t i = 0; i < bench::kBlockFrames; ++i) {
                const float v = u.demand(ctx, in);
                if (std::isnan(v)) {
                    u.reset_demand(in);
                } else {
                    sink += v;
                }
            }
            benchmark::DoNotOptimize(sink);
        });
        return;
    }
    switch (d->kind) {
        case UGenKind::DemandDriver: {
            BenchDemand in(row.inputs, feed, false, false);
            time_blocks(state, [&](std::size_t b) {
                in.set_block(b);
                u.drive(ctx, in, out);
                benchmark::DoNotOptimize(out.data());
            });
            return;
        }
        case UGenKind::DoneQuery:
            time_blocks(state, [&](std::size_t b) {
                u.set_done_flag(false);
                u.process(ctx, inputs(b), out);
                benchmark::DoNotOptimize(out.data());
            });
            return;
        case UGenKind::Spectral: {
            const Frame& f = frame();
            SpectralChain a(fft::kDefaultSize), c(fft::kDefaultSize);
            if (d->spectral_role == SpectralRole::Source) {
                time_blocks(state, [&](std::size_t b) {
                    u.process_spectral(ctx, inputs(b), out, a);
                    benchmark::DoNotOptimize(out.data());
                });
                return;
            }
            // A new frame every `every` calls, as the FFT before it would
            // hand it on: the chain is put back to the frame for the call.
            const bool pair = d->spectral_role == SpectralRole::Filter2;
            std::size_t call = 0;
            time_blocks(state, [&](std::size_t b) {
                const bool ready = call++ % f.every == 0;
                for (SpectralChain* ch : {&a, &c}) {
                    ch->ready = ready;
                    if (!ready) continue;
                    std::copy(f.data.begin(), f.data.end(), ch->data.begin());
                    ch->elapsed = f.elapsed;
                }
                if (pair) {
                    u.process_spectral_pair(ctx, inputs(b), out, a, c);
                } else {
                    u.process_spectral(ctx, inputs(b), out, a);
                }
                benchmark::DoNotOptimize(out.data());
            });
            return;
        }
        default:
            break;
    }
    if (u.is_reply()) {
        std::size_t replies = 0;
        const ReplySink sink{&replies, &no_reply};
        time_blocks(state, [&](std::size_t b) {
            u.process(ctx, inputs(b), out);
            u.drain_replies(1000, sink);
            benchmark::DoNotOptimize(out.data());
        });
        return;
    }
    if (d->needs_path) {
        ctx.offline = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the thread opens its file
    }
    time_blocks(state, [&](std::size_t b) {
        u.process(ctx, inputs(b), out);
        benchmark::DoNotOptimize(out.data());
    });
}

// ---- the table ----------------------------------------------------------------------

struct Cell {
    double ns = -1.0;  // negative: not timed
    std::string error;
};

struct Line {
    std::size_t row;
    UGenRate rate;
    bool main;  // the kind's default rate
    Cell cells[2];
};

std::vector<Line>& lines() {
    static std::vector<Line> l;
    return l;
}

std::map<std::string, std::pair<std::size_t, int>>& cell_of_name() {
    static std::map<std::string, std::pair<std::size_t, int>> m;
    return m;
}

// Rows at the kind's default rate, and at kr where the row asks for it.
void register_all() {
    for (std::size_t r = 0; r < rows().size(); ++r) {
        const Row& row = rows()[r];
        const UGenDescriptor* d = registry::lookup(row.kind);
        const UGenRate def = d != nullptr ? d->default_rate : UGenRate::Ar;
        std::vector<UGenRate> rates{def};
        if (row.also_kr && def != UGenRate::Kr) rates.push_back(UGenRate::Kr);
        for (UGenRate rate : rates) {
            lines().push_back({r, rate, rate == def, {}});
            if (row.inline_in_synth || d == nullptr) continue;
            for (int m = 0; m < 2; ++m) {
                const std::string name = std::string(row.kind) + "/" + std::string(rate_name(rate)) +
                                         (m == 0 ? "/held" : "/audio");
                cell_of_name()[name] = {lines().size() - 1, m};
                auto* b = benchmark::RegisterBenchmark(name.c_str(), bm_row,
                                                       Job{r, rate, m == 0 ? Mode::Held : Mode::Audio});
                b->Unit(benchmark::kNanosecond)->Repetitions(5)->ReportAggregatesOnly(true);
                if (d->needs_path) b->UseRealTime();
                // A recording grows by every call: a fixed count keeps the file small.
                if (row.kind == "DiskOut") {
                    b->Iterations(20000);
                } else {
                    b->MinTime(0.04);
                }
            }
        }
    }
}

// Keeps the median of every timed cell; prints nothing per run.
class TableReporter final : public benchmark::BenchmarkReporter {
  public:
    bool ReportContext(const Context&) override { return true; }
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            const auto it = cell_of_name().find(run.run_name.function_name);
            if (it == cell_of_name().end()) continue;
            Cell& cell = lines()[it->second.first].cells[it->second.second];
            if (run.error_occurred) {
                cell.error = run.error_message;
                continue;
            }
            if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median") continue;
            const bool wall = run.run_name.time_type.find("real_time") != std::string::npos;
            cell.ns = wall ? run.GetAdjustedRealTime() : run.GetAdjustedCPUTime();
        }
        std::fputc('.', stderr);
    }
    void Finalize() override { std::fputc('\n', stderr); }
};

// Lines at the kinds' default rates, demand-rate streams aside (they have
// no block call: they are pulled value by value).
bool in_median(const Line& l) {
    return l.main && l.rate != UGenRate::Dr;
}

double median_of(int column) {
    std::vector<double> v;
    for (const Line& l : lines())
        if (in_median(l) && l.cells[column].ns >= 0.0) v.push_back(l.cells[column].ns);
    if (v.empty()) return 1.0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]);
}

std::string kind_label(const Row& row) {
    std::string kind(row.kind);
    if (!row.op.empty()) kind += " (" + std::string(row.op) + ")";
    return kind;
}

void print_table() {
    const double med[2] = {median_of(0), median_of(1)};
    std::printf("\n## Cost of one 64-frame call per UGen kind\n\n");
    std::printf(
        "ns per call (median of 5 runs); x: multiple of the column's median over the kinds at their\n"
        "default rates (held %.0f ns, audio-rate %.0f ns); ! above 4x.\n\n",
        med[0], med[1]);
    std::printf("| kind | rate | held ns | x | audio-rate ns | x | note |\n");
    std::printf("|---|---|---:|---:|---:|---:|---|\n");
    for (const Line& l : lines()) {
        if (l.rate == UGenRate::Dr) continue;
        const Row& row = rows()[l.row];
        std::printf("| %s | %s ", kind_label(row).c_str(), std::string(rate_name(l.rate)).c_str());
        bool flagged = false;
        std::string note;
        for (const Cell& cell : l.cells) {
            const int c = static_cast<int>(&cell - l.cells);
            if (cell.ns < 0.0) {
                std::printf("| — | ");
                if (note.empty()) note = cell.error;
                continue;
            }
            const double x = cell.ns / med[c];
            flagged = flagged || (l.main && x > 4.0);
            std::printf("| %.0f | %.1f%s ", cell.ns, x, x > 4.0 ? " !" : "");
        }
        if (row.inline_in_synth || flagged)
            note = row.why.empty() ? std::string("(no reason given)") : std::string(row.why);
        std::printf("| %s |\n", note.c_str());
    }
    std::printf("\n## Demand-rate streams: ns per value pulled\n\n");
    std::printf(
        "A block pulls at most 64 values from a stream (a driver demanding on every frame); each pull\n"
        "here includes the calls into the stream's inputs.\n\n");
    std::printf("| kind | held inputs | inputs pulled from streams |\n|---|---:|---:|\n");
    for (const Line& l : lines()) {
        if (l.rate != UGenRate::Dr) continue;
        std::printf("| %s ", kind_label(rows()[l.row]).c_str());
        for (const Cell& cell : l.cells) {
            if (cell.ns < 0.0) {
                std::printf("| — %s ", cell.error.c_str());
            } else {
                std::printf("| %.1f ", cell.ns / static_cast<double>(bench::kBlockFrames));
            }
        }
        std::printf("|\n");
    }
}

}  // namespace

int main(int argc, char** argv) {
    register_all();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    TableReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    print_table();
    return 0;
}
