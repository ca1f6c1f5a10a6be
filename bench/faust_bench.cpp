// Faust definitions: compiling a small program and one that imports
// stdfaust.lib, restoring the latter from the definition cache instead, and
// one block of a Faust synth against the same patch built from UGens
// (a sine times a gain, written to an output bus); compile time and the
// first synth's latency of a small and a large program sent to the compile
// thread alone or several at once; libfaust's checking options and the
// division guard, their compile time and block.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/engine/engine.hpp"
#include "src/faust/bounds.hpp"
#include "src/faust/cache.hpp"
#include "src/faust/compiler.hpp"
#include "src/faust/division.hpp"
#include "src/faust/faust_synth.hpp"
#include "src/faust/helper.hpp"
#include "src/faust/libfaust.hpp"
#include "src/node/ugen_synth.hpp"
#include "src/store/sha256.hpp"
#include "src/synthdef/compiler.hpp"
#include "tests/support/faust_block.hpp"

using namespace tarnweave;
using namespace tarnweave::engine;
namespace fs = std::filesystem;

namespace {

// As in the server: compile helpers wait ahead of the compilations.
faust::helper::KeepWarm keep_warm;

constexpr const char* kSmall = R"(process = 0.5 * hslider("gain", 1, 0, 4, 0.01);)";
constexpr const char* kStd = R"(import("stdfaust.lib");
process = os.osc(hslider("freq", 440, 20, 20000, 1)) * hslider("gain", 0.5, 0, 1, 0.01);)";
// The same patch from UGens: freq (0), gain (1).
constexpr const char* kNative = R"({"name": "sinegain",
    "controls": [{"name": "freq", "default": 440}, {"name": "gain", "default": 0.5}],
    "ugens": [{"kind": "Sine", "inputs": [{"control": 0}]}, {"kind": "Mul", "inputs": [{"ugen": 0}, {"control": 1}]},
              {"kind": "Out", "inputs": [{"const": 0}, {"ugen": 1}]}]})";

void compile_bench(benchmark::State& state, const char* source) {
    for (auto _ : state) {
        auto def = faust::compiler::compile(faust::CompilePayload::classify(source), "b");
        if (!def) {
            state.SkipWithError(def.error().c_str());
            return;
        }
        benchmark::DoNotOptimize(def->factory);
    }
}
void BM_CompileSmall(benchmark::State& state) {
    compile_bench(state, kSmall);
}
void BM_CompileStdfaust(benchmark::State& state) {
    compile_bench(state, kStd);
}
BENCHMARK(BM_CompileSmall)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompileStdfaust)->Unit(benchmark::kMillisecond);

// A large program: a stereo feedback-delay-network reverberator from the
// Faust libraries (eight delay lines, filters, a dozen parameters).
constexpr const char* kLarge = R"(import("stdfaust.lib");
process = re.zita_rev1_stereo(hslider("predelay", 60, 10, 100, 1), hslider("lowx", 200, 50, 1000, 1),
    hslider("midx", 6000, 1000, 20000, 1), hslider("t60low", 3, 1, 8, 0.1),
    hslider("t60mid", 2, 1, 8, 0.1), 48000);)";
void BM_CompileLarge(benchmark::State& state) {
    compile_bench(state, kLarge);
}
BENCHMARK(BM_CompileLarge)->Unit(benchmark::kMillisecond)->Iterations(3);

// A synth of `def` made as "/synth_new" makes one; null when it failed, the
// benchmark then skipped with the reason.
std::unique_ptr<faust::FaustSynth> synth_of(benchmark::State& state, faust::FaustDef&& def) {
    auto synth = tw_test::faust_synth(std::make_shared<const faust::FaustDef>(std::move(def)));
    if (!synth) {
        state.SkipWithError(synth.error().c_str());
        return nullptr;
    }
    return std::move(*synth);
}

// A synth of `source` compiled as `name`, made as "/synth_new" makes one;
// null when either step failed, the benchmark then skipped with the reason.
std::unique_ptr<faust::FaustSynth> faust_synth(benchmark::State& state, const char* source, const char* name) {
    auto def = faust::compiler::compile(faust::CompilePayload::classify(source), name);
    if (!def) {
        state.SkipWithError(def.error().c_str());
        return nullptr;
    }
    return synth_of(state, std::move(*def));
}

// The first 64-frame block of a new synth, on buses of its own.
void first_block(faust::FaustSynth& synth) {
    tw_test::OneBlock block(2);
    synth.process(block.ctx);
    benchmark::DoNotOptimize(block.buses.audio.block(0)[0]);
}

// From the payload to the first computed block: compile, make a synth as
// "/synth_new" does, run one 64-frame block of it.
void first_synth_bench(benchmark::State& state, const char* source) {
    for (auto _ : state) {
        std::unique_ptr<faust::FaustSynth> synth = faust_synth(state, source, "b");
        if (!synth) return;
        first_block(*synth);
    }
}
void BM_FirstSynthSmall(benchmark::State& state) {
    first_synth_bench(state, kSmall);
}
void BM_FirstSynthLarge(benchmark::State& state) {
    first_synth_bench(state, kLarge);
}
BENCHMARK(BM_FirstSynthSmall)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstSynthLarge)->Unit(benchmark::kMillisecond)->Iterations(3);

// Programs sent to the compile thread as the server sends them, after a
// pause: range(0) copies at once (1: a single program; more: back to back,
// each queued behind the one before). The time counted runs from sending
// until every result is in and, with `play`, each has computed its first
// block as a synth; the pause is not counted. The pause lets compile
// helpers started by the round before finish loading, even on a busy
// machine, so that each round begins as a client's would after a while.
constexpr auto kPause = std::chrono::milliseconds(1500);

void together_bench(benchmark::State& state, const char* source, bool play) {
    using Clock = std::chrono::steady_clock;
    const auto count = static_cast<int>(state.range(0));
    auto thread = faust::CompilerThread::spawn();
    if (!thread) {
        state.SkipWithError(thread.error().c_str());
        return;
    }
    // Not counted: libfaust's first load in this process, whichever
    // process that is.
    if (auto def = faust::compiler::compile(faust::CompilePayload::classify(source), "b"); !def) {
        state.SkipWithError(def.error().c_str());
        return;
    }
    for (auto _ : state) {
        std::this_thread::sleep_for(kPause);
        const Clock::time_point start = Clock::now();
        for (int i = 0; i < count; ++i) {
            faust::CompileRequest request{faust::CompilePayload::classify(source), "b" + std::to_string(i), {},
                                          std::nullopt};
            if ((*thread)->submit(std::move(request))) {
                state.SkipWithError("the compile thread refused a request");
                return;
            }
        }
        for (int done = 0; done < count;) {
            std::optional<faust::CompileResult> r = (*thread)->try_collect();
            if (!r) {
                std::this_thread::sleep_for(std::chrono::microseconds(100));
                continue;
            }
            if (!r->result) {
                state.SkipWithError(r->result.error().c_str());
                return;
            }
            if (play) {
                std::unique_ptr<faust::FaustSynth> synth = synth_of(state, std::move(*r->result));
                if (!synth) return;
                first_block(*synth);
            }
            ++done;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
}
BENCHMARK_CAPTURE(together_bench, compile_small, kSmall, false)
    ->Arg(1)->Arg(2)->Arg(4)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(together_bench, first_synth_small, kSmall, true)
    ->Arg(1)->Arg(2)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(together_bench, compile_large, kLarge, false)
    ->Arg(1)->Arg(2)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(together_bench, first_synth_large, kLarge, true)
    ->Arg(1)->Arg(2)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// What the reload at start does for a cached entry: version and digest
// checked, bitcode read and tried in the compile helper, its machine code
// loaded and the definition probed.
void BM_RestoreStdfaustFromCache(benchmark::State& state) {
    char tmpl[] = "/tmp/tw_faust_bench_XXXXXX";
    if (!::mkdtemp(tmpl)) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    const fs::path dir(tmpl);
    const faust::CompileRequest first{
        faust::CompilePayload::classify(kStd), std::string("b"), {}, faust::CacheJob{dir, std::nullopt}};
    if (auto def = faust::compiler::run_request(first); !def) {
        state.SkipWithError(def.error().c_str());
        fs::remove_all(dir);
        return;
    }
    faust::CompileRequest restore = first;
    restore.cache->restore = faust::FaustRecord::make("b", faust::FaustKind::Source, kStd).value();
    for (auto _ : state) {
        auto def = faust::compiler::run_request(restore);
        if (!def) {
            state.SkipWithError(def.error().c_str());
            break;
        }
        benchmark::DoNotOptimize(def->factory);
    }
    fs::remove_all(dir);
}
BENCHMARK(BM_RestoreStdfaustFromCache)->Unit(benchmark::kMillisecond);

// The bitcode read alone (libfaust's LLVM back end builds the machine code),
// without the checks and the probe.
void BM_ReadStdfaustBitcode(benchmark::State& state) {
    char tmpl[] = "/tmp/tw_faust_bench_XXXXXX";
    if (!::mkdtemp(tmpl)) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    const fs::path dir(tmpl);
    auto def = faust::compiler::compile(faust::CompilePayload::classify(kStd), "b");
    if (!def) {
        state.SkipWithError(def.error().c_str());
        fs::remove_all(dir);
        return;
    }
    const fs::path path = faust::cache::bitcode_path(dir, "b", digest::sha256_hex(kStd).value());
    if (!faust::cache::write_bitcode(def->factory, path)) {
        state.SkipWithError("bitcode not written");
        fs::remove_all(dir);
        return;
    }
    for (auto _ : state) {
        auto factory = faust::cache::read_bitcode(path);
        if (!factory) {
            state.SkipWithError(factory.error().c_str());
            break;
        }
        benchmark::DoNotOptimize(factory->get());
    }
    fs::remove_all(dir);
}
BENCHMARK(BM_ReadStdfaustBitcode)->Unit(benchmark::kMillisecond);

// One 64-frame block of an engine running only `synth` (freq 440, gain 0.5).
void run_blocks(benchmark::State& state, std::unique_ptr<node::SynthNode> synth) {
    auto [engine, handle] = engine_pair_full(2, 0, nullptr, 8, 16, 48000.0f, Limits{16, 4, 16, 32});
    std::vector<float> out(128);
    if (handle.send(cmd::AddSynth{1, 1000, 0, std::move(synth), {}})) {
        state.SkipWithError("the engine refused the synth");
        return;
    }
    engine->process_block(out);
    for (auto _ : state) {
        engine->process_block(out);
        benchmark::DoNotOptimize(out.data());
    }
}

void BM_BlockFaustSineGain(benchmark::State& state) {
    std::unique_ptr<faust::FaustSynth> synth = faust_synth(state, kStd, "sinegain");
    if (synth) run_blocks(state, std::move(synth));
}
void BM_BlockNativeSineGain(benchmark::State& state) {
    auto def = synthdef::compile_json(kNative);
    if (!def) {
        state.SkipWithError(def.error().c_str());
        return;
    }
    run_blocks(state, std::make_unique<node::UGenSynth>(*def, 1, 48000.0f));
}
BENCHMARK(BM_BlockFaustSineGain);
BENCHMARK(BM_BlockNativeSineGain);

// A factory from `make` per iteration: compile time of a way of compiling.
template <class Make>
void compile_each(benchmark::State& state, Make make) {
    for (auto _ : state) {
        auto f = make();
        if (!f) {
            state.SkipWithError(f.error().c_str());
            return;
        }
        benchmark::DoNotOptimize(f->get());
    }
}

// One 64-frame block of a synth of factory `f`, on buses of its own.
void factory_blocks(benchmark::State& state, Result<faust::FaustFactory> f) {
    if (!f) {
        state.SkipWithError(f.error().c_str());
        return;
    }
    auto def = faust::FaustDef::probe(std::move(*f));
    if (!def) {
        state.SkipWithError(def.error().c_str());
        return;
    }
    std::unique_ptr<faust::FaustSynth> synth = synth_of(state, std::move(*def));
    if (!synth) return;
    tw_test::OneBlock block(2);
    for (auto _ : state) {
        synth->process(block.ctx);
        benchmark::DoNotOptimize(block.buses.audio.block(0)[0]);
    }
}

// libfaust's options that bear on generated code trusting its own values,
// and the server's division guard, on a program with a remainder by a
// control, compiled in this process: range(0) 0 the server's compile, 1
// with "-rui" (sliders clamped in the generated code), 2 with "-me"
// (divisions by a range holding 0 warned about), 3 the server's compile
// with its divisions guarded; 4 and 5 as 0 and 3 on the program without
// the remainder (the guard only reads the module then).
constexpr const char* kRemainder = R"(import("stdfaust.lib");
process = os.osc(hslider("freq", 440, 20, 2000, 1)) * ((+(1) ~ _) % int(hslider("d", 7, 1, 100, 1)) : float);)";
constexpr const char* kNoRemainder = R"(import("stdfaust.lib");
process = os.osc(hslider("freq", 440, 20, 2000, 1)) * ((+(1) ~ _) * int(hslider("d", 7, 1, 100, 1)) : float);)";

Result<faust::FaustFactory> option_factory(std::int64_t variant) {
    if (auto loaded = faust::load_libfaust(); !loaded) return error(loaded.error());
    faust::FaustArgs args = faust::FaustArgs::defaults();
    std::vector<const char*> argv(args.argv.begin(), args.argv.end());
    if (variant == 1) argv.push_back("-rui");
    if (variant == 2) argv.push_back("-me");
    const std::string target = faust::host_target();
    char err[4096] = {};
    void* f = nullptr;
    {
        std::lock_guard lock(faust::compile_lock());
        f = faust::lib().createCDSPFactoryFromString("opt", variant >= 4 ? kNoRemainder : kRemainder,
                                                     static_cast<int>(argv.size()), argv.data(),
                                                     target.c_str(), err, -1);
    }
    if (f == nullptr) return error(err);
    faust::FaustFactory factory(f);
    if (variant == 3 || variant == 5) return faust::division::guard_factory(std::move(factory));
    return factory;
}

void BM_OptionCompile(benchmark::State& state) {
    compile_each(state, [&] { return option_factory(state.range(0)); });
}
BENCHMARK(BM_OptionCompile)->DenseRange(0, 5)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_OptionBlock(benchmark::State& state) {
    factory_blocks(state, option_factory(state.range(0)));
}
BENCHMARK(BM_OptionBlock)->DenseRange(0, 5);

// The array bounds guard (bounds.hpp) on library-style programs, compiled in
// this process: range(0) picks the program, range(1) 0 compiles it as the
// server did without the guard, 1 through the guard. Programs whose indices
// are all provably inside their arrays (the filter, the echo, the table
// oscillator, the reverberator) come out of the guard as they went in; the
// others get a clamp per computed index.
constexpr const char* kBoundsPrograms[] = {
    // 0: a filter
    R"(import("stdfaust.lib");
process = fi.resonlp(hslider("f", 1000, 50, 8000, 1), 2, 0.5, no.noise);)",
    // 1: a delay and an echo
    R"(import("stdfaust.lib");
process = _ : de.fdelay(4096, hslider("d", 100, 0, 4000, 1)) : ef.echo(1, 0.25, 0.5);)",
    // 2: a table oscillator
    R"(import("stdfaust.lib");
process = os.osc(hslider("freq", 440, 20, 2000, 1)) * 0.5;)",
    // 3: the large reverberator
    kLarge,
    // 4: a step sequencer: a table read at a counter's remainder
    R"(import("stdfaust.lib");
process = rdtable(16, os.osc(1), (+(1) ~ _) % 16) * os.osc(440);)",
    // 5: a soundfile read at a counter, two channels
    R"(process = (0, (+(1) ~ _) % 48000) : soundfile("0", 2) : !, !, _, _;)",
    // 6: a recording loop: a table written at a counter, read at a control
    R"(process = rwtable(4096, 0.0, (+(1) ~ _) % 4096, _, int(hslider("r", 0, 0, 4095, 1)));)",
};

Result<faust::FaustFactory> bounds_factory(std::int64_t program, std::int64_t guarded) {
    if (auto loaded = faust::load_libfaust(); !loaded) return error(loaded.error());
    const faust::CompilePayload payload{faust::FaustKind::Source, kBoundsPrograms[program]};
    if (guarded == 0) return faust::compiler::compile_factory(payload, "bounds");
    return faust::bounds::bounded_factory(
        payload, "bounds", [&] { return faust::compiler::compile_factory(payload, "bounds"); });
}

void bounds_args(benchmark::internal::Benchmark* b) {
    for (std::int64_t p = 0; p < static_cast<std::int64_t>(std::size(kBoundsPrograms)); ++p)
        for (std::int64_t g = 0; g < 2; ++g) b->Args({p, g});
}

void BM_BoundsCompile(benchmark::State& state) {
    compile_each(state, [&] { return bounds_factory(state.range(0), state.range(1)); });
}
BENCHMARK(BM_BoundsCompile)->Apply(bounds_args)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_BoundsBlock(benchmark::State& state) {
    factory_blocks(state, bounds_factory(state.range(0), state.range(1)));
}
BENCHMARK(BM_BoundsBlock)->Apply(bounds_args);

}  // namespace

BENCHMARK_MAIN();
