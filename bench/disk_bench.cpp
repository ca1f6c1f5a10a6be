// DiskIn streaming 64 files at once, each on its own "diskin" thread.
//
// BM_DiskIn64_RealTime renders 64-frame blocks of 64 looping DiskIns paced
// at real time (one block per 1333 µs at 48 kHz, the pause not timed) and
// reports the rendering side's cost per block and `underrun_frames`: output
// frames the streaming threads had not delivered in time (the files hold no
// zero sample, so a zero is a frame missing). The disk threads keep up when
// it stays 0.
//
// BM_DiskIn64_Unpaced renders as fast as the rendering side can and reports
// `x_real_time`: how many times faster than real time the 64 threads together
// delivered their files.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "src/dsp/registry.hpp"
#include "src/soundfile/wav.hpp"

namespace {

using namespace tarnweave;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFiles = 64;
constexpr std::size_t kFileFrames = 48000 * 4;  // 4 s each, int16
constexpr float kRate = 48000.0f;
constexpr std::size_t kBlock = 64;

// Sixty-four files in a fresh temporary directory, removed at exit.
struct Files {
    fs::path dir;
    std::vector<std::string> paths;
    Files() {
        std::string tmpl = (fs::temp_directory_path() / "tw-disk-bench-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) return;
        dir = tmpl;
        std::vector<float> samples(kFileFrames);
        for (std::size_t f = 0; f < kFiles; ++f) {
            for (std::size_t i = 0; i < kFileFrames; ++i)
                samples[i] = 0.1f + 0.8f * static_cast<float>((i * (f + 1)) % 997) / 997.0f;
            const std::string path = (dir / ("f" + std::to_string(f) + ".wav")).string();
            auto w = nrt::WavWriter::create(path, {1, 48000, *nrt::wav_format("int16")});
            if (!w || !w->write(samples) || !w->finish()) return;
            paths.push_back(path);
        }
    }
    ~Files() {
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }
};

const Files& files() {
    static Files f;
    return f;
}

struct Players {
    std::vector<std::unique_ptr<dsp::UGen>> ugens;
    explicit Players(benchmark::State& state) {
        const dsp::UGenDescriptor* d = dsp::registry::lookup("DiskIn");
        if (d == nullptr || d->build == nullptr || files().paths.size() != kFiles) {
            state.SkipWithError("no DiskIn or no files");
            return;
        }
        for (const std::string& path : files().paths) {
            dsp::UGenConfig c;
            c.path = path;
            c.loop = true;
            dsp::BuildCtx bctx;
            ugens.push_back(d->build(c, bctx));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the threads fill their rings
    }
    // One block of every player; the frames that came out as zeros.
    std::size_t block(std::vector<float>& out) {
        static const float chan = 0.0f;
        const dsp::InputSlice inputs[] = {{&chan, 1}};
        dsp::ProcessCtx ctx;
        ctx.frames = kBlock;
        ctx.rate = kRate;
        ctx.sample_rate = kRate;
        std::size_t missing = 0;
        for (auto& u : ugens) {
            u->process(ctx, inputs, out);
            for (float x : out) missing += x == 0.0f;
        }
        return missing;
    }
};

void BM_DiskIn64_RealTime(benchmark::State& state) {
    Players players(state);
    if (players.ugens.empty()) return;
    std::vector<float> out(kBlock);
    const auto period = std::chrono::nanoseconds(static_cast<long>(1e9 * kBlock / kRate));
    auto deadline = Clock::now();
    std::size_t missing = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        missing += players.block(out);
        const auto end = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        deadline += period;
        std::this_thread::sleep_until(deadline);
    }
    state.counters["underrun_frames"] = static_cast<double>(missing);
    state.counters["audio_s"] = static_cast<double>(state.iterations()) * kBlock / kRate;
}
// 3 s of audio at real-time pace.
BENCHMARK(BM_DiskIn64_RealTime)->UseManualTime()->Iterations(2250)->Unit(benchmark::kMicrosecond);

void BM_DiskIn64_Unpaced(benchmark::State& state) {
    Players players(state);
    if (players.ugens.empty()) return;
    std::vector<float> out(kBlock);
    std::size_t missing = 0;
    const auto start = Clock::now();
    for (auto _ : state) missing += players.block(out);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double delivered = static_cast<double>(state.iterations() * kBlock * kFiles - missing);
    state.counters["x_real_time"] = delivered / (kFiles * kRate) / seconds;
}
BENCHMARK(BM_DiskIn64_Unpaced)->MinTime(2.0)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
