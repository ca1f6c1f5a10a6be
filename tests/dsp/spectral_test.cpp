// The spectral family driven UGen by UGen through its registry rows, with the
// chains a synth would give them: FFT -> IFFT reconstruction for every size
// and window, frame timing and start-up stagger, the "window" command, and
// each PV UGen on spectra written straight into a chain.
#include "src/dsp/spectral.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/fft.hpp"
#include "core/pvprog.hpp"
#include "core/window.hpp"
#include "src/dsp/registry.hpp"
#include "src/dsp/spectral_chain.hpp"
#include "tests/support/alloc_counter.hpp"
#include "tests/support/ugen_rig.hpp"

using namespace tarnweave;
using namespace tarnweave::dsp;

namespace {

// Rates matter to the PV_Kernel tests: at 48000 Hz a 1024-point chain has bins 46.875 Hz apart.
// run_pv can replace this rate in the context of a single call.
constexpr float kSr = 48000.0f;
// The delays and call numbers expected below are worked out for calls of 64 frames: the term 64 in
// the delay formula and lists such as {15, 23, 31, 39} no longer hold if this changes.
constexpr std::size_t kBlock = 64;
constexpr std::size_t kSizes[] = {256, 512, 1024, 2048, 4096};
// Covers the accepted range of window kinds, -1 (rectangular) to 4, with 0 the Hann window.
// Numbers outside it fall back to 0, which the settings and command tests check.
constexpr std::int32_t kWindows[] = {-1, 0, 1, 2, 3, 4};

// Builds a UGen by its registry name at 48 kHz. An unknown name records a failure but still
// returns null, so a caller that goes on to dereference the result has to know the name exists or
// assert first.
std::unique_ptr<UGen> make(std::string_view name, const UGenConfig& config = {}) {
    BuildCtx b;
    b.sample_rate = kSr;
    auto u = tw_test::build_pure(name, b, config);
    if (!u) ADD_FAILURE() << "no constructor for " << name;
    return u;
}

// The defaults give a hop of half the size and a Hann window. `hop` is a fraction of `n`, not a
// sample count.
UGenConfig spectral_config(std::size_t n, float hop = 0.5f, std::int32_t wintype = 0) {
    UGenConfig c;
    c.fft_size = n;
    c.hop = hop;
    c.wintype = wintype;
    return c;
}

ProcessCtx ctx_of(std::size_t frames) {
    return tw_test::process_ctx(kSr, frames, kSr);
}

// The command is keyed by the hash of its word, so passing another `word` yields a command that
// the UGen should not recognise. `count` comes from the list's length and the copy stops after
// eight values; an empty list gives a command with count 0.
UGenCommand window_cmd(std::vector<float> values, std::string_view word = "window") {
    UGenCommand c;
    c.key = UGenCommand::hash(word.data(), word.size());
    c.count = static_cast<std::uint8_t>(values.size());
    for (std::size_t i = 0; i < values.size() && i < 8; ++i) c.values[i] = values[i];
    return c;
}

// An FFT feeding an IFFT through one chain, driven in calls of `frames`
// frames as a synth drives them.
struct Loop {
    std::unique_ptr<UGen> fft, ifft;
    SpectralChain chain;
    // Each run() appends here and nothing clears it, so indexes count calls since the Loop was
    // built, not since the latest run.
    std::vector<float> frame_flags;  // the FFT's output per call

    // Both UGens get the same size, hop and window, because the IFFT can only undo the analysis
    // when the settings agree. The chain has `n` floats' worth of points to match.
    Loop(std::size_t n, float hop, std::int32_t wintype, std::int32_t node_id = 0)
        : fft(make("FFT", spectral_config(n, hop, wintype))),
          ifft(make("IFFT", spectral_config(n, hop, wintype))),
          chain(n) {
        // Only the FFT is given the id: it staggers the first frame, and the IFFT simply follows
        // the frames it finds in the chain.
        fft->set_node_id(node_id);
    }

    // Runs `in` through in calls of `frames` (the last call may be shorter).
    std::vector<float> run(const std::vector<float>& in, std::size_t frames = kBlock, float active = 1.0f) {
        // The fill value is far outside the signal range, so a sample the IFFT fails to write
        // shows up in any comparison.
        std::vector<float> out(in.size(), -999.0f);
        for (std::size_t at = 0; at < in.size(); at += frames) {
            const std::size_t n = std::min(frames, in.size() - at);
            const ProcessCtx ctx = ctx_of(n);
            // The source has one value per frame, while the active switch is a single control
            // value for the whole call.
            const InputSlice fin[2] = {InputSlice(in.data() + at, n), InputSlice(&active, 1)};
            // Starts at a value the FFT must overwrite; frame_calls() rejects anything but 0 and
            // 1.
            float flag = -1.0f;
            fft->process_spectral(ctx, fin, std::span<float>(&flag, 1), chain);
            frame_flags.push_back(flag);
            // The IFFT's input slot just carries a 0. The spectrum reaches it through `chain`,
            // which the FFT has updated a moment before, so within a call the FFT has to run
            // first.
            float one = 0.0f;
            const InputSlice iin[1] = {InputSlice(&one, 1)};
            ifft->process_spectral(ctx, iin, std::span<float>(out).subspan(at, n), chain);
        }
        return out;
    }
};

// The indexes of the calls in which the FFT took a frame.
std::vector<std::size_t> frame_calls(const std::vector<float>& flags) {
    std::vector<std::size_t> calls;
    for (std::size_t i = 0; i < flags.size(); ++i) {
        // Exact comparison is intended, since the flag is a switch and not a measurement. EXPECT
        // is used because gtest's fatal ASSERT macros cannot be used in a function that returns a
        // value.
        EXPECT_TRUE(flags[i] == 0.0f || flags[i] == 1.0f) << "call " << i << ": " << flags[i];
        if (flags[i] == 1.0f) calls.push_back(i);
    }
    return calls;
}

}  // namespace

// ---- registry rows --------------------------------------------------------------

TEST(SpectralFamily, EveryChainEntryBuildsAndItsProcessWritesZeros) {
    for (const registry::Family& fam : registry::families()) {
        if (fam.name != "spectral") continue;
        for (const UGenDescriptor& d : fam.ugens) {
            auto u = make(d.name);
            // Fatal, since the lines below dereference `u`.
            ASSERT_NE(u, nullptr) << d.name;
            // Entries of another kind are checked for construction only; the zero-output rule
            // below concerns those that need a chain.
            if (d.kind != UGenKind::Spectral) continue;
            // Prefilled with 7 so that an output left untouched is told apart from one written
            // with zeros.
            std::vector<float> out(64, 7.0f);
            const std::vector<float> in(64, 0.5f);
            // One slice for each input the descriptor declares, all viewing the same 64 samples.
            // The input is not zero, so a UGen that merely passed it through would fail.
            const std::vector<InputSlice> slices(d.inputs.size(), InputSlice(in));
            // This is the plain process() call without a chain; a spectral UGen has nothing to
            // work on here and must produce silence.
            u->process(ctx_of(64), slices, out);
            EXPECT_EQ(out, std::vector<float>(64, 0.0f)) << d.name;
        }
    }
}

// ---- FFT -> IFFT -----------------------------------------------------------------

// After start-up the output is the input delayed by 2N - hop - 64 samples, for
// every size and window. Tolerance: one forward and one inverse single-
// precision transform of N <= 4096 points on noise of amplitude 1 leave errors
// of a few float epsilons times log2(N) (measured at most 4.8e-7 over this
// table); the normalisation divides by sums of squared windows that stay near
// 1 at these hops, so 4e-6 leaves room without hiding a wrong delay, window or
// normalisation (each of those errs by 0.1 or more on noise).
TEST(FftIfft, ReconstructsTheInputWithTheDelayForEverySizeAndWindow) {
    for (std::size_t n : kSizes) {
        // Six transform lengths leave 3N samples to compare after the start-up part is skipped.
        // The size doubles as the seed, and all windows of one size see the same noise.
        const std::vector<float> in = tw_test::uniform_noise(6 * n, static_cast<std::uint32_t>(n));
        for (std::int32_t w : kWindows) {
            Loop loop(n, 0.5f, w);
            const std::vector<float> out = loop.run(in);
            // For N = 1024 and hop 512 this is 2048 - 512 - 64 = 1472 samples.
            const std::size_t delay = 2 * n - n / 2 - 64;
            float worst = 0.0f;
            // Starts well past the first frames. As the delay is below 2N, t - delay stays above
            // N, so the unsigned subtraction cannot wrap.
            for (std::size_t t = 3 * n; t < out.size(); ++t)
                worst = std::max(worst, std::abs(out[t] - in[t - delay]));
            EXPECT_LT(worst, 4e-6f) << "N " << n << " window " << w;
            // Nothing before the first frame.
            for (std::size_t t = 0; t + 64 < n; ++t) ASSERT_EQ(out[t], 0.0f) << "N " << n << " t " << t;
        }
    }
}

// The delay depends on the hop: 2N - hop - 64 gives 1920 samples for N = 1024 with hop 64, but
// only 4032 for N = 4096 with hop 4096. In that last row frames do not overlap, so each output
// sample comes from a single frame.
TEST(FftIfft, OtherHopsKeepTheDelayRule) {
    struct Case {
        std::size_t n;
        float hop;
        // The same hop in samples, `n` times `hop`, written out so that the expected delay does
        // not rest on the UGen's own rounding.
        std::size_t hop_samples;
    } cases[] = {
        {256, 0.5f, 128}, {1024, 0.25f, 256}, {2048, 0.125f, 256}, {1024, 0.0625f, 64}, {4096, 1.0f, 4096}};
    for (const Case& c : cases) {
        const std::vector<float> in = tw_test::uniform_noise(8 * c.n, 99);
        Loop loop(c.n, c.hop, 3);
        const std::vector<float> out = loop.run(in);
        const std::size_t delay = 2 * c.n - c.hop_samples - 64;
        float worst = 0.0f;
        // One N more than in the half-hop test is skipped, which leaves 4N samples to compare out
        // of 8N.
        for (std::size_t t = 4 * c.n; t < out.size(); ++t)
            worst = std::max(worst, std::abs(out[t] - in[t - delay]));
        EXPECT_LT(worst, 4e-6f) << "N " << c.n << " hop " << c.hop_samples;
    }
}

TEST(FftIfft, NodeIdsDoNotChangeTheDelay) {
    const std::vector<float> in = tw_test::uniform_noise(6 * 1024, 5);
    // With hop 512 the ids are reduced modulo 512 / 64 = 8, so these start 0, 5, 7, 3 and 1 calls
    // late (1001 mod 8 = 1). The stagger moves the frame boundaries, yet the input must come back
    // equally late for all of them.
    for (std::int32_t id : {0, 5, 7, -3, 1001}) {
        Loop loop(1024, 0.5f, 0, id);
        const std::vector<float> out = loop.run(in);
        float worst = 0.0f;
        // Starting at 4N leaves room for the latest first frame, which 7 extra calls of 64 samples
        // push back. The 1472 below is 2 * 1024 - 512 - 64.
        for (std::size_t t = 4 * 1024; t < out.size(); ++t)
            worst = std::max(worst, std::abs(out[t] - in[t - 1472]));
        EXPECT_LT(worst, 4e-6f) << "id " << id;
    }
}

// ---- FFT frame timing ------------------------------------------------------------

TEST(Fft, FramesComeWhenTheRingIsFullThenEveryHop) {
    // Calls count from 0. The ring of 1024 samples is full after 16 calls, hence call 15, and a
    // hop of 512 samples then gives a frame every 8 calls. The id adds its magnitude modulo hop /
    // 64, in calls, to the first frame only.
    struct Case {
        std::int32_t id;
        float hop;
        std::vector<std::size_t> calls;  // the first few frame calls
    } cases[] = {
        {0, 0.5f, {15, 23, 31, 39}},     // the 1024th sample arrives in call 15
        {5, 0.5f, {20, 28, 36, 44}},     // (5 mod 8) * 64 = 320 samples later
        {13, 0.5f, {20, 28, 36}},        // 13 mod 8 = 5
        {-5, 0.5f, {20, 28, 36}},        // the id's magnitude
        {8, 0.5f, {15, 23}},             // a multiple of 8 waits nothing
        {5, 0.0625f, {15, 16, 17, 18}},  // hop 64: ids change nothing
        {3, 0.125f, {16, 18, 20}},       // hop 128: (3 mod 2) * 64 = 64 samples later
    };
    for (const Case& c : cases) {
        Loop loop(1024, c.hop, 0, c.id);
        // 48 calls reach the latest frame listed, call 44. The constant input plays no part, as
        // timing does not depend on the signal.
        loop.run(std::vector<float>(64 * 48, 0.25f));
        const std::vector<std::size_t> calls = frame_calls(loop.frame_flags);
        // Fatal, because the iterator arithmetic below would run past the end of a shorter list.
        // Only the leading frames are compared, as the run usually goes on to later ones.
        ASSERT_GE(calls.size(), c.calls.size()) << "id " << c.id;
        EXPECT_EQ(std::vector<std::size_t>(calls.begin(),
                                           calls.begin() + static_cast<std::ptrdiff_t>(c.calls.size())),
                  c.calls)
            << "id " << c.id << " hop " << c.hop;
    }
}

TEST(Fft, ReadyFlagAndElapsedFollowTheFrames) {
    // The FFT is driven by hand rather than through run(), so that the chain can be inspected
    // after each call.
    Loop loop(256, 0.5f, 0);
    std::vector<float> flags;
    const std::vector<float> in(64, 1.0f);
    float active = 1.0f;
    for (int call = 0; call < 8; ++call) {
        const InputSlice fin[2] = {InputSlice(in), InputSlice(&active, 1)};
        float flag = -1.0f;
        loop.fft->process_spectral(ctx_of(64), fin, std::span<float>(&flag, 1), loop.chain);
        // The output value and the chain's own flag must agree in each call, including those
        // without a frame, where `ready` has to be false again.
        EXPECT_EQ(loop.chain.ready, flag == 1.0f) << call;
        if (flag == 1.0f) {
            // The first frame comes after four calls and reports all 4 * 64 = 256 samples since
            // the start; later ones report the hop of 128. It is checked only when a frame was
            // taken.
            EXPECT_EQ(loop.chain.elapsed, call == 3 ? 256u : 128u) << call;
        }
        flags.push_back(flag);
    }
    // 256 samples are complete in call 3, and a hop of 128 is two calls, so frames follow in calls
    // 5 and 7.
    EXPECT_EQ(frame_calls(flags), (std::vector<std::size_t>{3, 5, 7}));
    // A constant c transforms to N * c at DC and nothing elsewhere (Hann: the
    // window's mean is 1/2).
    EXPECT_NEAR(loop.chain.data[0], 128.0f, 1e-3f);
    // The second float of the packed layout is the real Nyquist bin, not the imaginary part of DC,
    // and a constant leaves it at zero.
    EXPECT_NEAR(loop.chain.data[1], 0.0f, 1e-3f);
}

TEST(Fft, ControlRateSourceEntersOneValuePerCall) {
    // A kr source fills the 256-sample ring in 256 calls; hop 128.
    Loop loop(256, 0.5f, -1);
    std::vector<float> flags;
    for (int call = 0; call < 400; ++call) {
        // Each call's value is its own index, so the sum over the ring tells which 256 values were
        // in it.
        const float v = static_cast<float>(call);
        const float active = 1.0f;
        // The length of the source slice, one value, decides how much enters the ring, although
        // the context still says 64 frames.
        const InputSlice fin[2] = {InputSlice(&v, 1), InputSlice(&active, 1)};
        float flag = -1.0f;
        loop.fft->process_spectral(ctx_of(64), fin, std::span<float>(&flag, 1), loop.chain);
        flags.push_back(flag);
        // Checked at this moment because the frame in call 383 overwrites the chain. The sum is
        // 255 * 256 / 2 = 32640.
        if (call == 255) {
            ASSERT_EQ(flag, 1.0f);
            // Rectangular window: DC is the sum 0 + 1 + ... + 255.
            EXPECT_FLOAT_EQ(loop.chain.data[0], 32640.0f);
        }
    }
    // The second frame comes one hop later, 255 + 128 = 383; a third would need call 511, beyond
    // the 400 made here.
    EXPECT_EQ(frame_calls(flags), (std::vector<std::size_t>{255, 383}));
}

TEST(Fft, InactiveTakesNoFrameAndReactivationReportsTheGap) {
    Loop loop(256, 0.5f, 0);
    // Only the first 21 blocks are used: 20 while inactive, then the one that switches the FFT on.
    const std::vector<float> in = tw_test::uniform_noise(64 * 40, 3);
    // Inactive from the start: zeros in, no frame, IFFT silent.
    const std::vector<float> out = loop.run(std::vector<float>(in.begin(), in.begin() + 64 * 20), 64, 0.0f);
    // The ring would have filled in call 3, so 20 calls are ample to show that being inactive
    // holds frames back.
    EXPECT_TRUE(frame_calls(loop.frame_flags).empty());
    // run() prefilled its output with -999, so equality with zeros proves that the IFFT wrote
    // silence and did not leave the buffer alone.
    EXPECT_EQ(out, std::vector<float>(out.size(), 0.0f));
    // Switched on: the first call takes a frame at once and reports all 20
    // calls since; the IFFT then queues N samples (min(N, elapsed)).
    const float active = 1.0f;
    // Takes up the noise where the inactive run ended; the active slot now holds 1.
    const InputSlice fin[2] = {InputSlice(in.data() + 64 * 20, 64), InputSlice(&active, 1)};
    float flag = -1.0f;
    loop.fft->process_spectral(ctx_of(64), fin, std::span<float>(&flag, 1), loop.chain);
    EXPECT_EQ(flag, 1.0f);
    // 20 inactive calls plus this one make 1344 samples. The count is not capped at the size of
    // 256, so whoever reads it has to apply the limit.
    EXPECT_EQ(loop.chain.elapsed, 21u * 64u);
}

TEST(Fft, HopFractionsAndWindowKindsFromTheSettings) {
    struct Case {
        // An empty optional leaves a setting out of the config, which tests the UGen's own default
        // and not a value passed in.
        std::optional<std::size_t> size;
        std::optional<float> hop;
        std::optional<std::int32_t> wintype;
        // The hop in samples after rounding and limiting to the range 1 to N, for example 512 *
        // 0.1 = 51.2, which gives 51.
        std::size_t want_hop;
        std::int32_t want_window;
    } cases[] = {
        {1024, 0.5f, 0, 512, 0},
        {std::nullopt, std::nullopt, std::nullopt, 512, 0},  // 1024, half, Hann
        {300, 0.5f, 1, 512, 1},                              // unsupported size: 1024
        {256, 0.0f, -1, 1, -1},                              // hop 0 becomes 1
        {256, 2.0f, 4, 256, 4},                              // at most N
        {256, -0.5f, 7, 1, 0},                               // negative: 1; kind 7: Hann
        {256, std::numeric_limits<float>::quiet_NaN(), -2, 1, 0},
        {512, 0.1f, 2, 51, 2},          // round(51.2)
        {512, 0.0009765625f, 3, 1, 3},  // round(0.5) = 1
        {4096, 1e30f, 0, 4096, 0},
    };
    for (const Case& c : cases) {
        UGenConfig cfg;
        cfg.fft_size = c.size;
        cfg.hop = c.hop;
        cfg.wintype = c.wintype;
        // Both UGens must read the same settings alike. If one rounded a hop or replaced a window
        // kind differently, analysis and synthesis would no longer fit together.
        for (std::string_view name : {"FFT", "IFFT"}) {
            auto u = make(name, cfg);
            // Neither 0 nor 99 is expected by a row, so a UGen that matches neither cast below
            // fails both checks.
            std::size_t hop = 0;
            std::int32_t kind = 99;
            if (auto* f = dynamic_cast<spectral::Fft*>(u.get())) {
                hop = f->hop();
                kind = f->window_kind().number();
            } else if (auto* i = dynamic_cast<spectral::Ifft*>(u.get())) {
                hop = i->hop();
                kind = i->window_kind().number();
            }
            // The -9 only marks an absent hop in the failure message.
            EXPECT_EQ(hop, c.want_hop) << name << " hop " << c.hop.value_or(-9);
            EXPECT_EQ(kind, c.want_window) << name;
        }
    }
}

// ---- the "window" command ----------------------------------------------------------

TEST(WindowCommand, SetsTheKindOrIsIgnored) {
    // The UGens start with kind 1. A row expecting 1 therefore means the command was ignored,
    // while 0 means it was accepted and its value fell back to Hann.
    struct Case {
        UGenCommand cmd;
        std::int32_t want;
    } cases[] = {
        {window_cmd({7.0f}), 0},        // outside -1 .. 4: Hann
        {window_cmd({-1.0f}), -1},      // rectangular
        {window_cmd({3.9f, 1.0f}), 3},  // toward zero; only the first value counts
        {window_cmd({-1.5f}), -1},
        {window_cmd({std::numeric_limits<float>::quiet_NaN()}), 0},
        {window_cmd({4.0f}, "windows"), 1},  // another word: ignored
        {window_cmd({}), 1},                 // no value: ignored
        {window_cmd({2.0f}, "Window"), 1},
    };
    for (const Case& c : cases) {
        for (std::string_view name : {"FFT", "IFFT"}) {
            // Built anew for each row, so that an ignored command is seen against the starting
            // kind 1 and not against what an earlier row left.
            auto u = make(name, spectral_config(256, 0.5f, 1));
            u->command(c.cmd);
            // A cast to a reference throws std::bad_cast if the UGen is of another type, so no
            // separate null check is needed.
            const std::int32_t kind = name == "FFT"
                                          ? dynamic_cast<spectral::Fft&>(*u).window_kind().number()
                                          : dynamic_cast<spectral::Ifft&>(*u).window_kind().number();
            EXPECT_EQ(kind, c.want) << name << " value " << c.cmd.values[0] << " count " << int(c.cmd.count);
        }
    }
}

// The new window takes effect in the frames that follow: a rectangular
// synthesis window under Hann analysis at hop N/2 sums the two overlapping
// analysis windows (always 1) and divides by 2 overlaps of 1: half the input.
TEST(WindowCommand, ChangesTheSoundOfTheNextFrames) {
    const std::size_t n = 512;
    const std::vector<float> in = tw_test::uniform_noise(40 * n, 8);
    Loop loop(n, 0.5f, 0);
    // The first half runs with Hann at both ends, so the command arrives in the middle of a stream
    // whose frames still overlap.
    std::vector<float> out = loop.run(std::vector<float>(in.begin(), in.begin() + 20 * n));
    loop.ifft->command(window_cmd({-1.0f}));
    // The same Loop goes on, with its ring and pending output intact. Joining the two outputs
    // keeps output index t aligned with input index t - delay across the switch.
    const std::vector<float> rest = loop.run(std::vector<float>(in.begin() + 20 * n, in.end()));
    out.insert(out.end(), rest.begin(), rest.end());
    const std::size_t delay = 2 * n - n / 2 - 64;
    float worst = 0.0f;
    // The switch happens at 20N. Waiting another 4N lets the frames made with the old synthesis
    // window drain out before the level of one half is demanded.
    for (std::size_t t = 24 * n; t < out.size(); ++t)
        worst = std::max(worst, std::abs(out[t] - 0.5f * in[t - delay]));
    EXPECT_LT(worst, 4e-6f);
    // Both ends rectangular again reconstruct the input.
    loop.fft->command(window_cmd({-1.0f}));
    // The input restarts from the beginning here, so `again` and `in` both count from 0. Its first
    // 4N samples are skipped, as they still carry the tail of the previous run and frames made
    // before the FFT's window changed.
    const std::vector<float> again = loop.run(std::vector<float>(in.begin(), in.begin() + 10 * n));
    worst = 0.0f;
    for (std::size_t t = 4 * n; t < again.size(); ++t)
        worst = std::max(worst, std::abs(again[t] - in[t - delay]));
    EXPECT_LT(worst, 4e-6f);
}

TEST(FftIfft, SpectralCallsAllocateAndLockNothing) {
    const std::vector<float> in = tw_test::uniform_noise(64 * 200, 4);
    // The largest size, with hop 1024 and a non-zero id, so that full-length transforms and the
    // stagger both fall inside the measured calls.
    Loop quiet(4096, 0.25f, 4, 3);
    // Output and input buffers are created before measuring. Loop::run() is avoided because its
    // vectors would allocate and be counted.
    std::vector<float> out(64);
    const float active = 1.0f, zero = 0.0f;
    int frames = 0;
    // The first calls are measured too, so work arrays have to exist from construction and cannot
    // be created at the first frame.
    const auto used = tw_test::usage_during([&] {
        for (std::size_t c = 0; c < 200; ++c) {
            const InputSlice fin[2] = {InputSlice(in.data() + 64 * c, 64), InputSlice(&active, 1)};
            float flag = 0.0f;
            quiet.fft->process_spectral(ctx_of(64), fin, std::span<float>(&flag, 1), quiet.chain);
            // The comparison adds 1 for each frame taken and 0 otherwise.
            frames += flag == 1.0f;
            const InputSlice iin[1] = {InputSlice(&zero, 1)};
            quiet.ifft->process_spectral(ctx_of(64), iin, out, quiet.chain);
        }
    });
    EXPECT_EQ(used.allocs, 0);
    EXPECT_EQ(used.locks, 0);
    // The ring is full in call 63 and id 3 adds three calls, so frames fall in calls 66, 82 and so
    // on up to 194: nine in 200 calls. Without this check the zero counts could come from calls
    // that did no transform.
    EXPECT_GE(frames, 9) << "the calls did take frames";
}

// ---- PV UGens on known spectra -------------------------------------------------------

namespace {

struct Bin {
    float re, im;
};

// A ready chain of n points whose bins are given (the rest zero).
SpectralChain spectrum(std::size_t n, const std::vector<std::pair<std::size_t, Bin>>& bins) {
    // The packed layout holds n floats for n / 2 + 1 bins. DC and Nyquist are real and share the
    // first two floats; bin k in between uses floats 2k and 2k + 1. An imaginary part given for
    // either real bin is dropped.
    SpectralChain c(n);
    for (const auto& [k, v] : bins) {
        if (k == 0) {
            c.data[0] = v.re;
        } else if (k == n / 2) {
            c.data[1] = v.re;
        } else {
            c.data[2 * k] = v.re;
            c.data[2 * k + 1] = v.im;
        }
    }
    // Set by hand in place of an FFT, because the filters leave a chain without a new frame alone.
    c.ready = true;
    c.elapsed = n / 2;
    return c;
}

// The inverse of the packing in spectrum(): both real bins are reported with imaginary part 0, so
// callers can treat all bins alike.
Bin bin(const SpectralChain& c, std::size_t k) {
    if (k == 0) return {c.data[0], 0.0f};
    if (k == c.size / 2) return {c.data[1], 0.0f};
    return {c.data[2 * k], c.data[2 * k + 1]};
}

// Every bin of a chain of n points set to a distinct value.
SpectralChain ramp_spectrum(std::size_t n, std::uint32_t seed = 17) {
    SpectralChain c(n);
    // The noise fills the packed array directly, so its first two values become the real DC and
    // Nyquist bins.
    c.data = tw_test::uniform_noise(n, seed, -4.0f, 4.0f);
    c.ready = true;
    return c;
}

// Leaves hop and window unset, as the PV tests need only a size that fits the chain.
UGenConfig sized(std::size_t n) {
    UGenConfig c;
    c.fft_size = n;
    return c;
}

// One spectral call of a PV filter with control inputs `in`; its output value.
float run_pv(UGen& u, SpectralChain& chain, std::vector<float> in, float sample_rate = kSr) {
    // Slot 0 belongs to the chain, so a placeholder 0 goes in front and the first control lands in
    // slot 1.
    std::vector<float> values{0.0f};
    values.insert(values.end(), in.begin(), in.end());
    std::vector<InputSlice> slices;
    // The slices are made from the addresses of the elements. `values` must therefore be complete
    // before this loop, as growth could move it, and `v` must be a reference, since a copy would
    // vanish after each pass.
    for (const float& v : values) slices.emplace_back(&v, 1);
    ProcessCtx ctx = ctx_of(64);
    // Overrides the rate for this call only, while make() built the UGen at 48 kHz. A result that
    // follows this value shows that the rate is read per call.
    ctx.sample_rate = sample_rate;
    float flag = -1.0f;
    u.process_spectral(ctx, slices, std::span<float>(&flag, 1), chain);
    return flag;
}

// One call of a two-chain UGen: both input slots hold 0, and the chains travel as separate
// arguments. `a` receives the result and `b` is the source.
float run_pair(UGen& u, SpectralChain& a, SpectralChain& b) {
    const float zero = 0.0f;
    const InputSlice slices[2] = {InputSlice(&zero, 1), InputSlice(&zero, 1)};
    float flag = -1.0f;
    u.process_spectral_pair(ctx_of(64), slices, std::span<float>(&flag, 1), a, b);
    return flag;
}

void expect_bin(const SpectralChain& c, std::size_t k, Bin want, const std::string& what, float tol = 0.0f) {
    const Bin got = bin(c, k);
    // Without a tolerance the match is exact by value, although 0 and -0 still count as equal. A
    // NaN would fail either way.
    if (tol == 0.0f) {
        EXPECT_EQ(got.re, want.re) << what << " bin " << k << " re";
        EXPECT_EQ(got.im, want.im) << what << " bin " << k << " im";
    } else {
        EXPECT_NEAR(got.re, want.re, tol) << what << " bin " << k << " re";
        EXPECT_NEAR(got.im, want.im, tol) << what << " bin " << k << " im";
    }
}

// Used as a control value to show what each filter does when its comparisons come out false.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Magnitudes: bin 0 real -3 (3), bin 1 (3, 4) (5), bin 2 (0.6, 0.8) (1),
// bin 3 (0, 2) (2), bin 4 zero, Nyquist real 1.5.
SpectralChain gate_spectrum() {
    return spectrum(256, {{0, {-3, 0}}, {1, {3, 4}}, {2, {0.6f, 0.8f}}, {3, {0, 2}}, {128, {1.5f, 0}}});
}

}  // namespace

TEST(PvMag, GatesAndClipByMagnitude) {
    // A bin is gated only when it is strictly beyond the threshold, so magnitude 2 survives
    // threshold 2 in both gates. Clipping keeps the phase: bin 1 has magnitude 5, and scaling by 2
    // / 5 turns (3, 4) into (1.2, 1.6). With NaN no comparison holds and nothing changes.
    struct Case {
        std::string_view name;
        float threshold;
        std::vector<Bin> want;  // bins 0, 1, 2, 3, 4, then Nyquist
    } cases[] = {
        {"PV_MagAbove", 0.0f, {{-3, 0}, {3, 4}, {0.6f, 0.8f}, {0, 2}, {0, 0}, {1.5f, 0}}},  // unchanged
        {"PV_MagAbove", 2.0f, {{-3, 0}, {3, 4}, {0, 0}, {0, 2}, {0, 0}, {0, 0}}},           // equal stays
        {"PV_MagAbove", kNaN, {{-3, 0}, {3, 4}, {0.6f, 0.8f}, {0, 2}, {0, 0}, {1.5f, 0}}},
        {"PV_MagBelow", 0.0f, {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}},  // every non-zero bin
        {"PV_MagBelow", 2.0f, {{0, 0}, {0, 0}, {0.6f, 0.8f}, {0, 2}, {0, 0}, {1.5f, 0}}},
        {"PV_MagClip", 2.0f, {{-2, 0}, {1.2f, 1.6f}, {0.6f, 0.8f}, {0, 2}, {0, 0}, {1.5f, 0}}},
        {"PV_MagClip", -1.0f, {{-0.0f, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}},  // clipped to 0
        {"PV_MagClip", kNaN, {{-3, 0}, {3, 4}, {0.6f, 0.8f}, {0, 2}, {0, 0}, {1.5f, 0}}},
    };
    for (const Case& c : cases) {
        // A fresh chain for each row, because the filters write their result in place.
        SpectralChain chain = gate_spectrum();
        auto u = make(c.name, sized(256));
        EXPECT_EQ(run_pv(*u, chain, {c.threshold}), 1.0f);
        const std::string what = std::string(c.name) + " " + std::to_string(c.threshold);
        for (std::size_t k = 0; k < 5; ++k) expect_bin(chain, k, c.want[k], what, 1e-6f);
        // Nyquist can be compared exactly, as the rows either keep 1.5 or zero it and no scaling
        // is involved.
        expect_bin(chain, 128, c.want[5], what);
    }
}

TEST(PvBrickWall, WipesTheTopOrTheBottomBins) {
    // A 1024-point chain has 513 bins. A positive wipe zeroes from the top down, a negative one
    // from the bottom up: -0.5 gives 256.5, rounded to 257, so bins 0 to 256 go. Values beyond 1
    // in either direction act like 1 or -1.
    struct Case {
        float wipe;
        std::size_t first_zero, end_zero;  // zeroed bins [first, end)
    } cases[] = {
        {1.0f, 0, 513},
        {0.5f, 257, 513},  // (1 - 0.5) * 513 = 256.5 rounds to 257
        {-0.5f, 0, 257},
        {-1.0f, 0, 513},
        {0.0f, 0, 0},
        {kNaN, 0, 0},
        {5.0f, 0, 513},
        {-5.0f, 0, 513},
        {0.001f, 512, 513},  // round(0.999 * 513) = 512: a tiny wipe still
                             // takes the top bin
        {-0.001f, 0, 1},     // round(0.513) = 1
    };
    for (const Case& c : cases) {
        SpectralChain chain = spectrum(1024, {});
        // Ones everywhere make a zeroed bin visible whatever its position; this also sets DC and
        // Nyquist, the first two floats.
        std::fill(chain.data.begin(), chain.data.end(), 1.0f);
        auto u = make("PV_BrickWall", sized(1024));
        EXPECT_EQ(run_pv(*u, chain, {c.wipe}), 1.0f);
        for (std::size_t k = 0; k <= 512; ++k) {
            const bool zeroed = k >= c.first_zero && k < c.end_zero;
            const Bin b = bin(chain, k);
            ASSERT_EQ(b.re, zeroed ? 0.0f : 1.0f) << "wipe " << c.wipe << " bin " << k;
            // Both end bins are real, and bin() reports 0 for their imaginary part whether or not
            // they were wiped.
            if (k != 0 && k != 512) {
                ASSERT_EQ(b.im, zeroed ? 0.0f : 1.0f) << "wipe " << c.wipe << " bin " << k;
            }
        }
    }
}

TEST(PvCombine, CombinesChainBIntoChainA) {
    // a: bin 0 real 3, bin 1 (3, 4), bin 2 (1, 2), bin 3 (1, 0), bin 4 (2, 0), Nyquist -2.
    // b: bin 0 real -0.5, bin 1 (0, -2), bin 2 (3, 4), bin 3 (0, 1), bin 4 zero, Nyquist 4.
    auto make_a = [] {
        return spectrum(256,
                        {{0, {3, 0}}, {1, {3, 4}}, {2, {1, 2}}, {3, {1, 0}}, {4, {2, 0}}, {128, {-2, 0}}});
    };
    auto make_b = [] {
        return spectrum(256, {{0, {-0.5f, 0}}, {1, {0, -2}}, {2, {3, 4}}, {3, {0, 1}}, {128, {4, 0}}});
    };
    // Some rows worked out: PV_Mul bin 1 is (3 + 4i)(-2i) = 8 - 6i. PV_CopyPhase bin 2 puts a's
    // magnitude, the root of 5, on b's direction (0.6, 0.8), giving (1.3416, 1.7889). Its bin 4
    // has no phase in b and becomes (2, 0), and its DC takes b's negative sign.
    struct Case {
        std::string_view name;
        std::vector<Bin> want;  // bins 0 .. 4, then Nyquist
    } cases[] = {
        {"PV_Add", {{2.5f, 0}, {3, 2}, {4, 6}, {1, 1}, {2, 0}, {2, 0}}},
        {"PV_Mul", {{-1.5f, 0}, {8, -6}, {-5, 10}, {0, 1}, {0, 0}, {-8, 0}}},
        {"PV_Min", {{-0.5f, 0}, {0, -2}, {1, 2}, {1, 0}, {0, 0}, {-2, 0}}},  // equal powers keep a (bin 3)
        {"PV_Max", {{3, 0}, {3, 4}, {3, 4}, {1, 0}, {2, 0}, {4, 0}}},
        {"PV_MagMul", {{1.5f, 0}, {6, 8}, {5, 10}, {1, 0}, {0, 0}, {-8, 0}}},
        {"PV_CopyPhase", {{-3, 0}, {0, -5}, {1.3416408f, 1.7888544f}, {0, 1}, {2, 0}, {2, 0}}},
    };
    for (const Case& c : cases) {
        SpectralChain a = make_a();
        SpectralChain b = make_b();
        // Kept to prove afterwards that only chain a was written.
        const std::vector<float> b_before = b.data;
        b.ready = false;  // not consulted
        auto u = make(c.name, sized(256));
        EXPECT_EQ(run_pair(*u, a, b), 1.0f) << c.name;
        for (std::size_t k = 0; k < 5; ++k) expect_bin(a, k, c.want[k], std::string(c.name), 1e-6f);
        expect_bin(a, 128, c.want[5], std::string(c.name), 1e-6f);
        EXPECT_EQ(b.data, b_before) << c.name << ": chain b is only read";
    }
}

TEST(PvFilters, NothingHappensWithoutANewFrame) {
    for (const registry::Family& fam : registry::families()) {
        if (fam.name != "spectral") continue;
        for (const UGenDescriptor& d : fam.ugens) {
            if (d.spectral_role != SpectralRole::Filter && d.spectral_role != SpectralRole::Filter2) continue;
            // Different seeds, so that copying anything from b into a would change a's data.
            SpectralChain a = ramp_spectrum(512, 1), b = ramp_spectrum(512, 2);
            // Only a's flag decides whether there is work. b is marked ready to show that its flag
            // alone does not trigger a two-chain filter.
            a.ready = false;
            b.ready = true;
            const std::vector<float> before = a.data;
            auto u = make(d.name, sized(512));
            const float flag =
                d.spectral_role == SpectralRole::Filter2 ? run_pair(*u, a, b) : run_pv(*u, a, {1.0f, 1.0f});
            EXPECT_EQ(flag, 0.0f) << d.name;
            EXPECT_EQ(a.data, before) << d.name;
        }
    }
}

TEST(PvFilters, SpectralCallsAllocateAndLockNothing) {
    for (const registry::Family& fam : registry::families()) {
        if (fam.name != "spectral") continue;
        for (const UGenDescriptor& d : fam.ugens) {
            if (d.spectral_role != SpectralRole::Filter && d.spectral_role != SpectralRole::Filter2) continue;
            SpectralChain a = ramp_spectrum(4096, 1), b = ramp_spectrum(4096, 2);
            auto u = make(d.name, sized(4096));
            // Slot 0 is the chain's place; the other two serve as control values for filters that
            // take them.
            const float ins[3] = {0.0f, 0.5f, 2.0f};
            const InputSlice slices[3] = {InputSlice(&ins[0], 1), InputSlice(&ins[1], 1),
                                          InputSlice(&ins[2], 1)};
            float flag = 0.0f;
            // Three calls on one new UGen, the first included, so arrays created on first use
            // would be counted as well.
            const auto used = tw_test::usage_during([&] {
                for (int k = 0; k < 3; ++k) {
                    // Set again before each call, so that all three have a frame to process
                    // whatever a filter leaves in the flag.
                    a.ready = true;
                    if (d.spectral_role == SpectralRole::Filter2) {
                        u->process_spectral_pair(ctx_of(64), slices, std::span<float>(&flag, 1), a, b);
                    } else {
                        u->process_spectral(ctx_of(64), slices, std::span<float>(&flag, 1), a);
                    }
                }
            });
            // The flag of the last call shows that the filter did its work and did not return
            // early with nothing to allocate.
            EXPECT_EQ(flag, 1.0f) << d.name;
            EXPECT_EQ(used.allocs, 0) << d.name;
            EXPECT_EQ(used.locks, 0) << d.name;
        }
    }
}

TEST(PvMagFreeze, HoldsTheLastCapturedMagnitudesUnderNewPhases) {
    // Frozen from the first frame: nothing captured yet, all zero.
    {
        // No capture has happened, so the held magnitudes are all zero and scaling by them
        // silences the frame. The control is 1 in the very first call.
        SpectralChain c = ramp_spectrum(256);
        auto u = make("PV_MagFreeze", sized(256));
        EXPECT_EQ(run_pv(*u, c, {1.0f}), 1.0f);
        EXPECT_EQ(c.data, std::vector<float>(256, 0.0f));
    }
    // One UGen serves both calls below, since the captured magnitudes live in it between frames.
    auto u = make("PV_MagFreeze", sized(256));
    // Captures magnitudes 2, 5, 1 and 6 at bins 0, 1, 2 and Nyquist, and 0 elsewhere.
    SpectralChain first = spectrum(256, {{0, {-2, 0}}, {1, {3, 4}}, {2, {1, 0}}, {128, {6, 0}}});
    EXPECT_EQ(run_pv(*u, first, {kNaN}), 1.0f);  // NaN captures like 0
    expect_bin(first, 1, {3, 4}, "capture leaves the frame");
    // The new frame contributes only directions: bin 1 points along -i, so the held 5 becomes (0,
    // -5), and the negative Nyquist bin turns 6 into -6. Bin 2 is zero here and has no direction,
    // so its held 1 is not heard.
    SpectralChain second = spectrum(256, {{0, {0.5f, 0}}, {1, {0, -1}}, {3, {1, 1}}, {128, {-1, 0}}});
    EXPECT_EQ(run_pv(*u, second, {1.0f}), 1.0f);
    expect_bin(second, 0, {2, 0}, "freeze");
    expect_bin(second, 1, {0, -5}, "freeze");
    expect_bin(second, 2, {0, 0}, "a zero bin stays zero");
    expect_bin(second, 3, {0, 0}, "frozen magnitude 0", 1e-7f);
    expect_bin(second, 128, {-6, 0}, "freeze");
}

TEST(PvMagSmear, AveragesNeighbourMagnitudesKeepingPhases) {
    // Magnitudes 1, 2, 4, 8 at bins 0 .. 3 of a 256-point chain, zero above.
    const auto make_chain = [] {
        return spectrum(256, {{0, {-1, 0}}, {1, {0, 2}}, {2, {4, 0}}, {3, {0, -8}}});
    };
    {
        SpectralChain c = make_chain();
        auto u = make("PV_MagSmear", sized(256));
        EXPECT_EQ(run_pv(*u, c, {1.0f}), 1.0f);
        expect_bin(c, 0, {-1.5f, 0}, "end bin: mean of two");
        expect_bin(c, 1, {0, 7.0f / 3.0f}, "mean of three", 1e-6f);
        expect_bin(c, 2, {14.0f / 3.0f, 0}, "mean of three", 1e-6f);
        expect_bin(c, 3, {0, -4}, "mean of three");
        expect_bin(c, 4, {8.0f / 3.0f, 0}, "a zero bin takes phase 0", 1e-6f);
        expect_bin(c, 5, {0, 0}, "beyond the reach");
    }
    // All of these come to a reach of zero bins, 0.9 because it is cut to a whole number. The
    // frame must then stay as it is, not be rebuilt from magnitude and phase.
    for (float bins : {0.0f, -3.0f, kNaN, 0.9f}) {
        SpectralChain c = make_chain();
        const std::vector<float> before = c.data;
        auto u = make("PV_MagSmear", sized(256));
        EXPECT_EQ(run_pv(*u, c, {bins}), 1.0f);
        EXPECT_EQ(c.data, before) << bins;
    }
    {
        // The reach is far larger than the chain and has to be limited to its 129 bins. Magnitudes
        // 1 + 2 + 4 + 8 sum to 15; DC keeps its negative sign, while the empty Nyquist bin takes
        // phase 0.
        SpectralChain c = make_chain();
        auto u = make("PV_MagSmear", sized(256));
        run_pv(*u, c, {1e30f});  // every bin: the mean over all 129
        expect_bin(c, 0, {-15.0f / 129.0f, 0}, "whole spectrum", 1e-6f);
        expect_bin(c, 128, {15.0f / 129.0f, 0}, "whole spectrum", 1e-6f);
    }
}

TEST(PvBinShift, MovesBinsAndMagnitudes) {
    {  // stretch 1, shift 0: unchanged, bit for bit
        // The controls are stretch and then shift. At 1 and 0 all bins map to themselves, which
        // even the magnitude variant must deliver without rounding.
        for (std::string_view name : {"PV_BinShift", "PV_MagShift"}) {
            SpectralChain c = ramp_spectrum(512);
            const std::vector<float> before = c.data;
            auto u = make(name, sized(512));
            EXPECT_EQ(run_pv(*u, c, {1.0f, 0.0f}), 1.0f);
            EXPECT_EQ(c.data, before) << name;
        }
    }
    {  // shift 1: every bin up by one
        // The old Nyquist bin would land on 129 and is dropped; bin 127 takes its place and loses
        // its imaginary 7, since Nyquist stores only a real number.
        SpectralChain c =
            spectrum(256, {{0, {5, 0}}, {1, {1, 2}}, {126, {3, 4}}, {127, {6, 7}}, {128, {9, 0}}});
        auto u = make("PV_BinShift", sized(256));
        run_pv(*u, c, {1.0f, 1.0f});
        expect_bin(c, 0, {0, 0}, "shift 1");
        expect_bin(c, 1, {5, 0}, "old DC");
        expect_bin(c, 2, {1, 2}, "shift 1");
        expect_bin(c, 127, {3, 4}, "shift 1");
        expect_bin(c, 128, {6, 0}, "only the real part reaches Nyquist");
    }
    {  // stretch 0.5: bins 2k - 1 (rounded up) and 2k land on k
        // PV_MagShift moves magnitudes and leaves the phases where they are. Bins 1 and 2 with
        // magnitudes 5 and 1 both land on bin 1, whose direction (0.6, 0.8) turns the sum of 6
        // into (3.6, 4.8).
        SpectralChain c = spectrum(256, {{1, {3, 4}}, {2, {0, 1}}, {3, {-6, 8}}, {5, {1, 0}}, {7, {0, 2}}});
        // Targets: 1 -> round(0.5) = 1, 2 -> 1, 3 -> round(1.5) = 2, 4 -> 2,
        // 5 -> 3, 6 -> 3, 7 -> 4, 8 -> 4, 9 -> 5, 10 -> 5.
        auto u = make("PV_MagShift", sized(256));
        run_pv(*u, c, {0.5f, 0.0f});
        expect_bin(c, 1, {3.6f, 4.8f}, "5 + 1 on bin 1's phase", 1e-6f);
        expect_bin(c, 2, {0, 10}, "10 + 0 on bin 2's phase", 1e-6f);
        expect_bin(c, 3, {-0.6f, 0.8f}, "1 on bin 3's phase", 1e-6f);
        expect_bin(c, 4, {2, 0}, "a zero-magnitude target gets phase 0");
        expect_bin(c, 5, {0, 0}, "nothing lands: magnitude 0");
    }
    {  // negative targets and targets past Nyquist are dropped
        // DC would land on -1 and is lost, bin 1 becomes the new DC, and nothing moves into
        // Nyquist, which ends up zero.
        SpectralChain c = spectrum(256, {{0, {1, 0}}, {1, {2, 0}}, {127, {3, 0}}, {128, {4, 0}}});
        auto u = make("PV_BinShift", sized(256));
        run_pv(*u, c, {1.0f, -1.0f});
        expect_bin(c, 0, {2, 0}, "bin 1 moved down");
        expect_bin(c, 126, {3, 0}, "bin 127 moved down");
        expect_bin(c, 127, {4, 0}, "Nyquist moved down, imaginary 0");
        expect_bin(c, 128, {0, 0}, "nothing above");
    }
}

namespace {

// Turns a token list into a compiled program: numbers become constants and strings are parsed as
// words. Tokens are in postfix order, so "mag p0 mul" is mag * p0. `params` is passed on to the
// compiler; the callers here give at least one more than their highest p index.
std::shared_ptr<const pvprog::PvProgram> program(const std::vector<std::variant<float, std::string>>& tokens,
                                                 std::size_t params) {
    std::vector<pvprog::PvOp> ops;
    for (const auto& t : tokens) {
        if (const float* v = std::get_if<float>(&t)) {
            ops.push_back(pvprog::PvOp::constant(*v));
        } else {
            ops.push_back(pvprog::parse_word(std::get<std::string>(t)));
        }
    }
    auto p = pvprog::compile(std::move(ops), params);
    // EXPECT and not ASSERT, because the function returns a value; the message carries the
    // compiler's error.
    EXPECT_TRUE(p.ok()) << p.error();
    return std::make_shared<const pvprog::PvProgram>(std::move(p).value());
}

}  // namespace

TEST(PvKernel, ProgramsRewriteEveryBin) {
    using Tokens = std::vector<std::variant<float, std::string>>;
    {  // no expressions: unchanged, bit for bit
        SpectralChain c = ramp_spectrum(1024);
        const std::vector<float> before = c.data;
        auto u = make("PV_Kernel", sized(1024));
        EXPECT_EQ(run_pv(*u, c, {}), 1.0f);
        EXPECT_EQ(c.data, before);
    }
    {  // a low-pass below 1000 Hz scaled by p0; bins are 48000 / 1024 = 46.875 Hz apart
        UGenConfig cfg = sized(1024);
        // Read in postfix order this is (mag * p0) * (binfreq < 1000), with the comparison
        // yielding 1 or 0 and so acting as a gate.
        cfg.mag_expr = program(Tokens{"mag", "p0", "mul", "binfreq", 1000.0f, "lt", "mul"}, 1);
        SpectralChain c = ramp_spectrum(1024);
        // A copy taken before the call, as the kernel rewrites the chain in place.
        const SpectralChain before = c;
        auto u = make("PV_Kernel", cfg);
        EXPECT_EQ(run_pv(*u, c, {0.5f}), 1.0f);
        for (std::size_t k = 0; k <= 512; ++k) {
            const Bin was = bin(before, k);
            // Bin 21 lies at 984.375 Hz and passes; bin 22 at 1031.25 Hz does not.
            const bool kept = 46.875f * static_cast<float>(k) < 1000.0f;  // bins 0 .. 21
            expect_bin(c, k, kept ? Bin{was.re * 0.5f, was.im * 0.5f} : Bin{0, 0}, "low-pass", 1e-5f);
        }
    }
    {  // phase + pi: every bin negated; the real bins keep only the cosine part
        UGenConfig cfg = sized(256);
        // The constant is only close to pi, which is why the checks below allow 1e-4. DC at -2 has
        // phase pi, so adding pi makes a full turn and the result is +2.
        cfg.phase_expr = program(Tokens{"phase", 3.14159f, "add"}, 0);
        SpectralChain c = spectrum(256, {{0, {-2, 0}}, {1, {3, 4}}, {2, {0, -1}}, {128, {5, 0}}});
        auto u = make("PV_Kernel", cfg);
        run_pv(*u, c, {});
        expect_bin(c, 0, {2, 0}, "phase pi + pi", 1e-4f);
        expect_bin(c, 1, {-3, -4}, "rotated", 1e-4f);
        expect_bin(c, 2, {0, 1}, "rotated", 1e-4f);
        expect_bin(c, 3, {0, 0}, "a zero bin stays zero", 1e-4f);
        expect_bin(c, 128, {-5, 0}, "rotated", 1e-4f);
    }
    {  // environment words: bin, nbins, parameters past the inputs read 0
        UGenConfig cfg = sized(256);
        // The program gives bin / nbins + p1, with nbins = 256 / 2 + 1 = 129. The old magnitude is
        // not used, so bins that were empty become non-zero as well.
        cfg.mag_expr = program(Tokens{"bin", "nbins", "div", "p1", "add"}, 2);
        SpectralChain c = spectrum(256, {{0, {1, 0}}, {1, {0, 2}}, {128, {-1, 0}}});
        auto u = make("PV_Kernel", cfg);
        run_pv(*u, c, {9.0f});  // p0 = 9 given, p1 absent
        expect_bin(c, 0, {0, 0}, "0 / 129");
        expect_bin(c, 1, {0, 1.0f / 129.0f}, "1 / 129 on bin 1's phase", 1e-7f);
        expect_bin(c, 2, {2.0f / 129.0f, 0}, "a zero bin takes phase 0", 1e-7f);
        expect_bin(c, 128, {-128.0f / 129.0f, 0}, "real bin keeps its sign", 1e-6f);
    }
    {  // the magnitude program may read the phase; binfreq follows the engine rate
        UGenConfig cfg = sized(512);
        // Magnitude and phase are read from the same bin before it is rewritten. (0, 1) has phase
        // pi / 2, and the result stays on that phase, so the whole sum appears in the imaginary
        // part.
        cfg.mag_expr = program(Tokens{"phase", "binfreq", "add"}, 0);
        SpectralChain c = spectrum(512, {{3, {0, 1}}});
        auto u = make("PV_Kernel", cfg);
        // The UGen was built at 48 kHz but is called at 32 kHz. The expected spacing of 32000 /
        // 512 = 62.5 Hz shows that binfreq comes from the rate of the call.
        run_pv(*u, c, {}, 32000.0f);
        expect_bin(c, 3, {0, 187.5f + 1.5707964f}, "pi/2 + 3 * 62.5 Hz", 1e-4f);
    }
}

// The kernel runs its programs operation by operation over all bins; the
// result must be the bits of PvProgram::eval applied bin by bin as the rules
// state.
TEST(PvKernel, WholeFrameEvaluationGivesTheBitsOfPerBinEvaluation) {
    using Tokens = std::vector<std::variant<float, std::string>>;
    struct Case {
        // An empty list means that no expression is set for that half.
        Tokens mag, phase;
    } cases[] = {
        {{"mag", "p0", "mul", "binfreq", 1000.0f, "lt", "mul"}, {}},
        {{"mag", "sqrt", "bin", "nbins", "div", "pow", 2.0f, "p1", "atan2", "add"}, {}},
        {{"mag", "ampdb", 3.0f, "mod", "phase", "cos", "max"}, {"phase", "bin", 0.01f, "mul", "add"}},
        {{1.0f, 2.0f, "add", "p0", "mul"}, {}},
        {{"p0", "mag", "sub", "abs"}, {2.0f, "binfreq", "div"}},
        {{"p5"}, {"p1", "neg"}},
        {{"mag"}, {"phase", "phase", "mul", "sin", "mag", "tanh", "hypot"}},
        {{"mag", "mag", "mag", "mul", "mag", "add", "sub", "bin", "binfreq", "min", "mul"}, {}},
    };
    const float params[2] = {0.75f, -1.25f};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        UGenConfig cfg = sized(512);
        // Unset expressions stay out of the config, so the kernel's own handling of a missing
        // program is tested, while the reference below substitutes an identity program.
        if (!c.mag.empty()) cfg.mag_expr = program(c.mag, 8);  // p5 reads 0 with two inputs
        if (!c.phase.empty()) cfg.phase_expr = program(c.phase, 8);
        const auto mag_prog = cfg.mag_expr
                                  ? cfg.mag_expr
                                  : std::make_shared<const pvprog::PvProgram>(
                                        pvprog::PvProgram::identity(pvprog::PvOp::word(pvprog::PvTag::mag)));
        const auto phase_prog =
            cfg.phase_expr ? cfg.phase_expr
                           : std::make_shared<const pvprog::PvProgram>(
                                 pvprog::PvProgram::identity(pvprog::PvOp::word(pvprog::PvTag::phase)));
        SpectralChain c1 = ramp_spectrum(512, static_cast<std::uint32_t>(i));
        // Floats 6 and 7 are the two parts of bin 3, which gives the reference's zero-power branch
        // something to act on.
        c1.data[6] = 0.0f;  // one zero bin
        c1.data[7] = 0.0f;
        // Taken before the kernel overwrites c1; the reference must start from the same input.
        SpectralChain reference = c1;
        auto u = make("PV_Kernel", cfg);
        run_pv(*u, c1, {params[0], params[1]}, 44100.0f);

        // An identity phase program selects the scaling path below; otherwise the bin is rebuilt
        // from its polar form. The two round differently, so the reference has to choose the way
        // the kernel does.
        const bool identity_phase = phase_prog->is_identity(pvprog::PvOp::word(pvprog::PvTag::phase));
        // The angle matters only if a program reads it or the phase is rewritten. Otherwise it
        // stays 0 in the environment and does not influence the result.
        const bool angles = mag_prog->uses_phase() || !identity_phase;
        std::vector<float> stack(64);
        for (std::size_t k = 0; k <= 256; ++k) {
            const Bin v = bin(reference, k);
            pvprog::PvEnv env;
            // Only two parameters are supplied, so p5 lies outside the span and reads as 0.
            env.params = std::span<const float>(params, 2);
            const float power = v.re * v.re + v.im * v.im;
            env.mag = std::sqrt(power);
            env.phase = angles ? std::atan2(v.im, v.re) : 0.0f;
            env.bin = static_cast<float>(k);
            env.nbins = 257.0f;
            // Divides first and multiplies afterwards. Another order could round differently in
            // the last place, which the bitwise comparison below would report.
            env.binfreq = (44100.0f / 512.0f) * static_cast<float>(k);
            const float m = mag_prog->eval(env, stack);
            Bin want;
            if (identity_phase) {
                // Scaling both parts by m / mag keeps the direction without a trip through sine
                // and cosine. A bin of zero power has no direction, and dividing by its magnitude
                // would be undefined, so the new magnitude becomes a plain real number.
                want = power > 0.0f ? Bin{v.re * (m / env.mag), v.im * (m / env.mag)} : Bin{m, 0.0f};
            } else {
                const float p = phase_prog->eval(env, stack);
                want = {m * std::cos(p), m * std::sin(p)};
            }
            // DC and Nyquist have no place for an imaginary part; bin() reports 0 for them.
            if (k == 0 || k == 256) want.im = 0.0f;
            const Bin got = bin(c1, k);
            ASSERT_TRUE(tw_test::same(got.re, want.re) && tw_test::same(got.im, want.im))
                << "case " << i << " bin " << k << ": " << got.re << ", " << got.im << " vs " << want.re
                << ", " << want.im;
        }
    }
}

// ---- lane kernels against the bin-by-bin rules ----------------------------------------

namespace {

// The PV rules written bin by bin, in rising bin order, through the packed
// layout: the form the lane kernels replace.
struct RefBins {
    // Borrowed from the chain, which must outlive this view. The methods are const because they
    // change the floats pointed to and not the view itself.
    float* d;
    // Index of the Nyquist bin, n / 2; valid bins run from 0 to `half` inclusive.
    std::size_t half;
    bool real(std::size_t k) const { return k == 0 || k == half; }
    float& re(std::size_t k) const { return k == 0 ? d[0] : k == half ? d[1] : d[2 * k]; }
    float im(std::size_t k) const { return real(k) ? 0.0f : d[2 * k + 1]; }
    float magnitude(std::size_t k) const {
        // The absolute value avoids squaring, which matters for extreme values: 1e-40 squared
        // underflows to 0 and 3e38 squared overflows to infinity, but a real bin keeps its exact
        // magnitude.
        if (real(k)) return std::abs(re(k));
        return std::sqrt(d[2 * k + 1] * d[2 * k + 1] + d[2 * k] * d[2 * k]);
    }
    void set(std::size_t k, float r, float i) const {
        re(k) = r;
        // Without this test DC would overwrite the Nyquist value in d[1], and Nyquist would write
        // behind the end of the array.
        if (!real(k)) d[2 * k + 1] = i;
    }
    void scale(std::size_t k, float g) const {
        re(k) *= g;
        if (!real(k)) d[2 * k + 1] *= g;
    }
    bool has_phase(std::size_t k) const {
        // The two kinds of bin differ for tiny values: a real bin of 1e-40 has a sign and counts,
        // while a complex bin (1e-40, 0) has a power that underflows to 0 and is treated as having
        // no phase.
        if (real(k)) return re(k) != 0.0f;
        return d[2 * k + 1] * d[2 * k + 1] + d[2 * k] * d[2 * k] > 0.0f;
    }
    void set_magnitude(std::size_t k, float m) const {
        // The test also protects the division: a bin with zero power goes to the other branch and
        // becomes the real value `m`.
        if (has_phase(k)) {
            scale(k, m / magnitude(k));
        } else {
            set(k, m, 0.0f);
        }
    }
};

// One PV filter call the bin-by-bin way. `memory` is the UGen's own state
// (PV_MagFreeze's magnitudes).
void reference_filter(std::string_view name, SpectralChain& c, float p1, float p2, std::vector<float>& memory) {
    const RefBins b{c.data.data(), c.size / 2};
    if (name == "PV_MagAbove" || name == "PV_MagBelow") {
        for (std::size_t k = 0; k <= b.half; ++k) {
            const float m = b.magnitude(k);
            // Both comparisons are strict, so a magnitude equal to the threshold is kept, and a
            // NaN on either side makes them false and keeps the bin.
            if (name == "PV_MagAbove" ? p1 > m : p1 < m) b.set(k, 0.0f, 0.0f);
        }
    } else if (name == "PV_MagClip") {
        // A negative threshold clips to silence and not to a negated spectrum.
        const float ceiling = std::max(p1, 0.0f);
        for (std::size_t k = 0; k <= b.half; ++k) {
            const float m = b.magnitude(k);
            // Requiring m > 0 keeps an empty bin from dividing by zero when the threshold is
            // negative.
            if (p1 < m && m > 0.0f) b.scale(k, ceiling / m);
        }
    } else if (name == "PV_BrickWall") {
        // The argument order lets a NaN pass through both calls. It then fails both sign tests
        // further down, and nothing is wiped.
        const float w = std::min(std::max(p1, -1.0f), 1.0f);
        const float count = static_cast<float>(b.half + 1);
        // Anything not above zero becomes 0 before the conversion to an unsigned type, for which a
        // negative number or NaN would be undefined.
        const auto rounded = [](float v) -> std::size_t {
            const float r = std::round(v);
            return r > 0.0f ? static_cast<std::size_t>(r) : 0;
        };
        for (std::size_t k = 0; k <= b.half; ++k) {
            // With 129 bins, a wipe of 0.3 gives 0.7 * 129 = 90.3, so bins 90 to 128 go; -0.3
            // gives 38.7, rounded to 39, so bins 0 to 38 go.
            const bool wiped = w > 0.0f ? k >= rounded((1.0f - w) * count) : w < 0.0f && k < rounded(-w * count);
            if (wiped) b.set(k, 0.0f, 0.0f);
        }
    } else if (name == "PV_MagFreeze") {
        for (std::size_t k = 0; k <= b.half; ++k) {
            // Memory is written only while not frozen, so several frozen frames in a row all use
            // the magnitudes of the last captured frame.
            if (p1 <= 0.0f) {
                memory[k] = b.magnitude(k);
            } else if (b.has_phase(k)) {
                b.scale(k, memory[k] / b.magnitude(k));
            }
        }
    } else if (name == "PV_MagSmear") {
        // Very large values skip the cast, since converting a float beyond the range of size_t is
        // undefined. NaN fails both comparisons and ends up as 0.
        const std::size_t c_bins = p1 >= 1e19f ? SIZE_MAX : p1 > 0.0f ? static_cast<std::size_t>(p1) : 0;
        // Returns before any bin is touched; going on would pass each one through a division and a
        // multiplication and could change its bits.
        if (c_bins == 0) return;
        // sums[k] holds the total of all magnitudes below bin k, so a range lo to hi costs one
        // subtraction. Adding in rising bin order is part of the rule: it fixes the rounding, and
        // a NaN spreads to all later totals.
        std::vector<float> sums(b.half + 2, 0.0f);
        for (std::size_t k = 0; k <= b.half; ++k) sums[k + 1] = sums[k] + b.magnitude(k);
        for (std::size_t k = 0; k <= b.half; ++k) {
            const std::size_t lo = k > c_bins ? k - c_bins : 0;
            // Compares against the distance to the top instead of forming k + c_bins first, which
            // would wrap around for a reach of SIZE_MAX.
            const std::size_t hi = c_bins >= b.half - k ? b.half : k + c_bins;
            // The divisor is the number of bins actually covered, so with a reach of 1 an end bin
            // averages two magnitudes and not three.
            b.set_magnitude(k, (sums[hi + 1] - sums[lo]) / static_cast<float>(hi - lo + 1));
        }
    } else if (name == "PV_MagShift") {
        // Moved magnitudes are gathered apart from the chain, because later source bins must still
        // be read as they were.
        std::vector<float> work(c.size, 0.0f);
        for (std::size_t k = 0; k <= b.half; ++k) {
            const float t = std::round(static_cast<float>(k) * p1 + p2);
            if (t < 0.0f || t > static_cast<float>(b.half)) continue;
            work[static_cast<std::size_t>(t)] += b.magnitude(k);
        }
        // Runs over all bins, so a bin on which nothing landed is set to magnitude 0.
        for (std::size_t k = 0; k <= b.half; ++k) b.set_magnitude(k, work[k]);
    }
}

void reference_combine(std::string_view name, SpectralChain& a, const SpectralChain& bc) {
    const RefBins x{a.data.data(), a.size / 2};
    // RefBins takes a pointer it may write through, so the read-only chain is copied first.
    SpectralChain copy = bc;
    const RefBins y{copy.data.data(), copy.size / 2};
    for (std::size_t k = 0; k <= x.half; ++k) {
        const bool real = x.real(k);
        // All four parts are read before x.set() changes the bin, as the result can depend on both
        // of a's old parts.
        const float ar = x.re(k), ai = x.im(k), br = y.re(k), bi = y.im(k);
        const auto mag = [real](float r, float i) { return real ? std::abs(r) : std::sqrt(i * i + r * r); };
        float r = ar, i = ai;
        if (name == "PV_Add") {
            r = ar + br, i = ai + bi;
        } else if (name == "PV_Mul") {
            r = ar * br - ai * bi, i = ai * br + ar * bi;
        } else if (name == "PV_Min") {
            // Powers are compared strictly, so a tie keeps a's bin. The same holds when a NaN is
            // involved or when both powers overflow to infinity.
            if ((bi * bi + br * br) < (ai * ai + ar * ar)) r = br, i = bi;
        } else if (name == "PV_Max") {
            if ((ai * ai + ar * ar) < (bi * bi + br * br)) r = br, i = bi;
        } else if (name == "PV_MagMul") {
            const float g = mag(br, bi);
            r = ar * g, i = ai * g;
        } else if (name == "PV_CopyPhase") {
            const float ma = mag(ar, ai);
            // Negated so that a NaN power also lands here, which `<= 0` would not do. Unlike
            // has_phase(), it tests the square for real bins too, so a DC value of 1e-40 in b
            // counts as having no phase.
            if (!(bi * bi + br * br > 0.0f)) {
                r = ma, i = 0.0f;
            } else {
                const float mb = mag(br, bi);
                // Multiplies before dividing; forming ma / mb first could round differently and
                // break the comparison of bits.
                r = (ma * br) / mb, i = (ma * bi) / mb;
            }
        }
        x.set(k, r, i);
    }
}

// A random spectrum with zero bins, signed zeros, subnormals, huge values,
// infinities and NaNs sprinkled over it (a third of the bins untouched).
SpectralChain hostile_spectrum(std::size_t n, std::uint32_t seed) {
    SpectralChain c = ramp_spectrum(n, seed);
    const float specials[] = {0.0f, -0.0f, 1e-40f, -1e-42f, 3e38f, -3e38f, kNaN, -kNaN,
                              std::numeric_limits<float>::infinity(), 1e-20f, 2.0f};
    std::mt19937 gen(seed);
    // Floats are replaced one by one with a chance of one in three, so a bin may pair an ordinary
    // part with a NaN or an infinity.
    for (std::size_t i = 0; i < n; ++i)
        if (gen() % 3 == 0) c.data[i] = specials[gen() % std::size(specials)];
    // Bins 5, 42, 79 and so on get both parts zero, since chance alone would seldom produce a bin
    // without any phase.
    for (std::size_t k = 5; k < n / 2; k += 37) c.data[2 * k] = c.data[2 * k + 1] = 0.0f;  // no phase
    return c;
}

// Stops at the first float that differs and describes it in `where`, which is left alone when the
// spectra agree. The index counts packed floats, so bin k is found at 2k and 2k + 1.
bool same_spectrum(const SpectralChain& a, const SpectralChain& b, std::string& where) {
    for (std::size_t i = 0; i < a.data.size(); ++i) {
        if (!tw_test::same(a.data[i], b.data[i])) {
            where = "float " + std::to_string(i) + ": " + std::to_string(a.data[i]) + " vs " +
                    std::to_string(b.data[i]);
            return false;
        }
    }
    return true;
}

}  // namespace

// Every PV UGen whose bins go through vector lanes gives the bits of the
// bin-by-bin rules, on hostile spectra, at every size (so with every tail of
// bins after the last group of four), over parameters that gate, clip and
// smear nothing, some or everything.
TEST(PvFilters, LaneKernelsGiveTheBitsOfTheBinByBinRules) {
    // Each pair holds the first and second control. run_pv is given both in every case; the 0 in
    // second place is filler for filters with one control.
    struct Case {
        std::string_view name;
        std::vector<std::pair<float, float>> params;
    };
    const Case cases[] = {
        {"PV_MagAbove", {{0.0f, 0}, {1.5f, 0}, {-1.0f, 0}, {kNaN, 0}, {1e-41f, 0}, {1e30f, 0}}},
        {"PV_MagBelow", {{0.0f, 0}, {1.5f, 0}, {kNaN, 0}, {1e30f, 0}}},
        {"PV_MagClip", {{0.0f, 0}, {1.5f, 0}, {-2.0f, 0}, {kNaN, 0}, {1e-41f, 0}}},
        {"PV_BrickWall", {{0.3f, 0}, {-0.3f, 0}, {1.0f, 0}, {-1.0f, 0}, {0.0f, 0}, {0.999f, 0}, {-0.002f, 0}}},
        {"PV_MagSmear", {{1.0f, 0}, {3.0f, 0}, {2.5f, 0}, {40.0f, 0}, {100.0f, 0}, {1e9f, 0}, {0.0f, 0}}},
        {"PV_MagShift", {{1.0f, 0.0f}, {1.5f, -3.0f}, {0.5f, 7.0f}, {kNaN, 0.0f}}},
    };
    for (const std::size_t n : kSizes) {
        for (const Case& c : cases) {
            for (std::size_t p = 0; p < c.params.size(); ++p) {
                SCOPED_TRACE(testing::Message() << c.name << " n " << n << " params " << p);
                // A new UGen for each parameter pair, so no result depends on what an earlier
                // frame left behind.
                auto u = make(c.name, sized(n));
                SpectralChain got = hostile_spectrum(n, static_cast<std::uint32_t>(n + p));
                // Copied before the filter runs, so both ways start from the same bits.
                SpectralChain want = got;
                // Can stay empty, because only the PV_MagFreeze branch of the reference touches it
                // and that UGen is tested separately below.
                std::vector<float> memory;
                run_pv(*u, got, {c.params[p].first, c.params[p].second});
                reference_filter(c.name, want, c.params[p].first, c.params[p].second, memory);
                std::string where;
                ASSERT_TRUE(same_spectrum(got, want, where)) << where;
            }
        }
        // PV_MagFreeze: capture one frame, then hold its magnitudes on another.
        auto u = make("PV_MagFreeze", sized(n));
        // Starts at zero, matching a new PV_MagFreeze that has captured nothing, with one entry
        // for each of the n / 2 + 1 bins.
        std::vector<float> memory(n / 2 + 1, 0.0f);
        // One UGen and one memory run through all three frames. Frame 0 captures; frames 1 and 2
        // bring new phases, and the second frozen frame shows that the first did not disturb the
        // held magnitudes.
        for (std::uint32_t frame = 0; frame < 3; ++frame) {
            SCOPED_TRACE(testing::Message() << "PV_MagFreeze n " << n << " frame " << frame);
            SpectralChain got = hostile_spectrum(n, 100 + frame);
            SpectralChain want = got;
            const float freeze = frame == 0 ? 0.0f : 1.0f;
            run_pv(*u, got, {freeze});
            reference_filter("PV_MagFreeze", want, freeze, 0.0f, memory);
            std::string where;
            ASSERT_TRUE(same_spectrum(got, want, where)) << where;
        }
        for (std::string_view name : {"PV_Add", "PV_Mul", "PV_Min", "PV_Max", "PV_MagMul", "PV_CopyPhase"}) {
            SCOPED_TRACE(testing::Message() << name << " n " << n);
            auto pair_ugen = make(name, sized(n));
            SpectralChain got = hostile_spectrum(n, 7);
            const SpectralChain other = hostile_spectrum(n, 8);
            // The UGen works on this copy, so `other` remains as the reference's input and as
            // proof that chain b was only read.
            SpectralChain b = other;
            SpectralChain want = got;
            run_pair(*pair_ugen, got, b);
            reference_combine(name, want, other);
            std::string where;
            ASSERT_TRUE(same_spectrum(got, want, where)) << where;
            ASSERT_TRUE(same_spectrum(b, other, where)) << "chain b changed: " << where;
        }
    }
}
