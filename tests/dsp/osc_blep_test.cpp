// Saw and Pulse against a plain per-frame rendering of their definitions, bit
// for bit: the oscillators take shortcuts (a straight ramp away from the
// edges, corrections only where the band-limiting step can be non-zero), and
// every shortcut must give exactly the floats of the one-frame-at-a-time form.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "src/dsp/osc.hpp"
#include "tests/support/ugen_rig.hpp"

namespace {

using namespace tarnweave::dsp;

constexpr float kSr = 48000.0f;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// ---- the reference: one frame at a time, straight from the formulas --------------

// The band-limiting step itself is the oscillators' own (tested on its own
// values in osc_test); what is checked here is where and how it is applied.
double ref_blep(double t, double dt) {
    return phase::poly_blep(t, dt);
}

double ref_wrap(double x) {
    if (x >= 1.0 || x < 0.0) x -= std::floor(x);
    return x;
}

// freq / rate; a non-finite increment adds nothing.
double ref_dt(float freq, float rate) {
    const double dt = static_cast<double>(freq) / static_cast<double>(rate);
    return std::isfinite(dt) ? dt : 0.0;
}

float read(const std::vector<float>& in, std::size_t i) {
    return in.size() == 1 ? in[0] : in[i];
}

struct RefSaw {
    double t = 0.5;
    std::vector<float> call(const std::vector<std::vector<float>>& in, std::size_t n, float rate) {
        std::vector<float> out(n);
        for (std::size_t i = 0; i < n; ++i) {
            const double dt = ref_dt(read(in[0], i), rate);
            const double next = ref_wrap(t + dt);
            out[i] = static_cast<float>(2.0 * t - 1.0 - ref_blep(t, std::fabs(dt)));
            t = next;
        }
        return out;
    }
};

struct RefPulse {
    double t = 0.0;
    std::vector<float> call(const std::vector<std::vector<float>>& in, std::size_t n, float rate) {
        std::vector<float> out(n);
        for (std::size_t i = 0; i < n; ++i) {
            const double dt = ref_dt(read(in[0], i), rate);
            const double next = ref_wrap(t + dt);
            double w = static_cast<double>(read(in[1], i));
            w = w < 0.0001 ? 0.0001 : (w > 0.9999 ? 0.9999 : w);
            const double naive = t < w ? 1.0 : -1.0;
            double u = t - w;
            if (u < 0.0) u += 1.0;
            const double adt = std::fabs(dt);
            out[i] = static_cast<float>(naive + ref_blep(t, adt) - ref_blep(u, adt));
            t = next;
        }
        return out;
    }
};

// ---- driving both the same way ---------------------------------------------------------

// One input over the whole run: a held value, or one value per frame.
using Input = std::vector<float>;

// The call lengths of a run: 1, 2, ..., 64, then full blocks, `total` frames.
std::vector<std::size_t> call_lengths(std::size_t total) {
    std::vector<std::size_t> lens;
    std::size_t done = 0;
    for (std::size_t n = 1; done < total; n = n < 64 ? n + 1 : 64) {
        lens.push_back(std::min(n, total - done));
        done += lens.back();
    }
    return lens;
}

// A stretch of a run: its inputs (each held or one value per frame) and its
// length in frames.
struct Segment {
    std::vector<Input> inputs;
    std::size_t frames;
};

// Renders the segments one after the other through the UGen and the
// reference, in the same calls, and fails at the first call whose output
// bytes differ.
template <class Ref>
void expect_matches_reference(std::string_view name, const std::vector<Segment>& segments,
                              const std::string& what, float rate = kSr) {
    BuildCtx bctx{1, kSr};
    auto ugen = tw_test::build_pure(name, bctx);
    ASSERT_TRUE(ugen) << name;
    Ref ref;
    std::size_t total = 0;
    for (const Segment& seg : segments) {
        std::size_t at = 0;
        for (std::size_t n : call_lengths(seg.frames)) {
            std::vector<std::vector<float>> call_in;
            for (const Input& in : seg.inputs)
                call_in.push_back(in.size() == 1 ? in
                                                 : std::vector<float>(in.begin() + at, in.begin() + at + n));
            const std::vector<float> want = ref.call(call_in, n, rate);
            const std::vector<float> got =
                tw_test::run_call(*ugen, call_in, tw_test::process_ctx(rate, n, kSr));
            ASSERT_EQ(std::memcmp(got.data(), want.data(), n * sizeof(float)), 0)
                << name << " " << what << ": call at frame " << total + at << " of " << n << " frames";
            at += n;
        }
        total += seg.frames;
    }
}

template <class Ref>
void expect_matches_reference(std::string_view name, const std::vector<Input>& inputs, std::size_t total,
                              const std::string& what, float rate = kSr) {
    expect_matches_reference<Ref>(name, {Segment{inputs, total}}, what, rate);
}

// Held frequencies that reach every branch of the correction: zero, tiny,
// ordinary, negative, the quarter- and half-cycle thresholds from both
// sides, at and above the rate, non-finite.
const std::vector<float>& held_freqs() {
    static const std::vector<float> f = {
        0.0f,      -0.0f,    1e-30f,    1.0f,     55.0f,          440.0f,   -440.0f,   1234.567f,
        11999.99f, 12000.0f, 12000.01f, 16000.0f, 23999.99f,      24000.0f, 24000.01f, -12000.0f,
        -24000.0f, 30000.0f, -30000.0f, 48000.0f, 96001.0f,       1e30f,    -1e30f,    kNaN,
        kInf,      -kInf,    3.0f,      4.8e-16f, 6000.0f / 7.0f, 1e-7f,    -1e-7f,    47999.0f,
    };
    return f;
}

// A frequency per frame that sweeps, jumps across the thresholds, reverses,
// holds still and turns non-finite now and then.
Input modulated_freq(std::size_t total, std::uint32_t seed) {
    const std::vector<float> r = tw_test::uniform_noise(total, seed, -1.0f, 1.0f);
    Input f(total);
    for (std::size_t i = 0; i < total; ++i) {
        const std::size_t segment = (i / 37) % 8;
        switch (segment) {
            case 0:
                f[i] = 200.0f + 100.0f * r[i];
                break;
            case 1:
                f[i] = 12000.0f + 2.0f * r[i];  // around dt 0.25
                break;
            case 2:
                f[i] = 24000.0f + 2.0f * r[i];  // around dt 0.5
                break;
            case 3:
                f[i] = -3000.0f * r[i];
                break;
            case 4:
                f[i] = i % 11 == 0 ? kNaN : 5000.0f;
                break;
            case 5:
                f[i] = 60000.0f * r[i];
                break;
            case 6:
                f[i] = 0.0f;
                break;
            default:
                f[i] = 1e-3f * r[i];
                break;
        }
    }
    return f;
}

TEST(SawReference, HeldFrequenciesMatchBitForBit) {
    for (float freq : held_freqs())
        expect_matches_reference<RefSaw>("Saw", {{freq}}, 9000, "freq " + std::to_string(freq));
}

TEST(SawReference, PerFrameFrequenciesMatchBitForBit) {
    for (std::uint32_t seed : {1u, 2u, 3u})
        expect_matches_reference<RefSaw>("Saw", {modulated_freq(6000, seed)}, 6000,
                                         "seed " + std::to_string(seed));
}

TEST(SawReference, ControlRateAndOddRatesMatchBitForBit) {
    for (float rate : {750.0f, 44100.0f, 1.0f, 0.0f})
        for (float freq : {0.0f, 100.0f, 187.5f, 375.0f, -500.0f})
            expect_matches_reference<RefSaw>("Saw", {{freq}}, 3000,
                                             "rate " + std::to_string(rate) + " freq " + std::to_string(freq),
                                             rate);
}

TEST(SawReference, HeldRunsAfterAnyPhaseMatchBitForBit) {
    // A modulated stretch leaves the phase anywhere before a held frequency
    // takes over. From the start phase 0.5, half a cycle lands on 0 and a
    // tiny step back wraps to exactly 1.0, the one phase outside [0, 1).
    const Input to_one = {24000.0f, -4.8e-16f};
    for (float held : {55.0f, 440.0f, 11999.0f, 23000.0f, -700.0f, 0.0f}) {
        const std::string what = "then held " + std::to_string(held);
        expect_matches_reference<RefSaw>(
            "Saw", {Segment{{modulated_freq(1000, 9)}, 1000}, Segment{{{held}}, 3000}}, what);
        expect_matches_reference<RefSaw>("Saw", {Segment{{to_one}, 2}, Segment{{{held}}, 3000}},
                                         "1.0 " + what);
    }
}

// Widths at and beyond both clamps, just inside them, ordinary, non-finite.
const std::vector<float>& widths() {
    static const std::vector<float> w = {0.0f,    1e-5f,    0.0001f, 0.00010001f, 0.3f,  0.5f, 0.75f,
                                         0.9999f, 0.99995f, 1.0f,    2.0f,        -1.0f, kNaN, kInf};
    return w;
}

TEST(PulseReference, HeldFrequencyAndWidthMatchBitForBit) {
    for (float freq : held_freqs())
        for (float width : widths())
            expect_matches_reference<RefPulse>(
                "Pulse", {{freq}, {width}}, 3000,
                "freq " + std::to_string(freq) + " width " + std::to_string(width));
}

TEST(PulseReference, PerFrameInputsMatchBitForBit) {
    const std::size_t total = 6000;
    const std::vector<float> r = tw_test::uniform_noise(total, 5, 0.0f, 1.0f);
    Input swept(total);
    for (std::size_t i = 0; i < total; ++i)
        swept[i] = (i / 50) % 5 == 4 ? widths()[i % widths().size()] : r[i];
    for (std::uint32_t seed : {1u, 2u}) {
        const Input f = modulated_freq(total, seed);
        expect_matches_reference<RefPulse>("Pulse", {f, swept}, total, "both per frame");
        expect_matches_reference<RefPulse>("Pulse", {f, {0.3f}}, total, "per-frame freq");
        expect_matches_reference<RefPulse>("Pulse", {{440.0f}, swept}, total, "per-frame width");
    }
}

TEST(PulseReference, HeldRunsAfterAnyPhaseMatchBitForBit) {
    // From the start phase 0 a tiny step back wraps to exactly 1.0.
    for (float held : {55.0f, 440.0f, 11999.0f, 23000.0f, -700.0f, 0.0f}) {
        const std::string what = "then held " + std::to_string(held);
        expect_matches_reference<RefPulse>(
            "Pulse", {Segment{{modulated_freq(1000, 4), {0.4f}}, 1000}, Segment{{{held}, {0.4f}}, 3000}},
            what);
        expect_matches_reference<RefPulse>(
            "Pulse", {Segment{{{-4.8e-16f}, {0.4f}}, 1}, Segment{{{held}, {0.4f}}, 3000}}, "1.0 " + what);
    }
}

// ---- the phase chain itself -------------------------------------------------------------

// The serial chain run_phases must reproduce.
double ref_phases(double t, double dt, double* ph, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        ph[i] = t;
        t = ref_wrap(t + dt);
    }
    return t;
}

void expect_same_phases(double t, double dt, std::size_t n) {
    std::vector<double> want(n), got(n);
    const double want_end = ref_phases(t, dt, want.data(), n);
    const double got_end = phase::run_phases(t, dt, got.data(), n);
    ASSERT_EQ(std::memcmp(got.data(), want.data(), n * sizeof(double)), 0)
        << "t " << std::hexfloat << t << " dt " << dt << " n " << n;
    ASSERT_EQ(std::memcmp(&got_end, &want_end, sizeof(double)), 0)
        << "end phase, t " << std::hexfloat << t << " dt " << dt << " n " << n;
}

TEST(RunPhases, MatchesTheSerialChainAtBinadeEdgesTiesAndWraps) {
    // Starts on and next to binade boundaries and the wrap; increments below,
    // at and above half a spacing of the phase's binade (rounding ties that
    // alternate with the last bit), ordinary and beyond a cycle.
    const std::vector<double> starts = {0.0,
                                        0.5,
                                        std::nextafter(0.5, 0.0),
                                        std::nextafter(0.5, 1.0),
                                        0.25,
                                        0x1p-10,
                                        0x1p-30,
                                        0.75,
                                        1.0,
                                        std::nextafter(1.0, 0.0),
                                        0.123456789};
    const std::vector<double> incs = {0.0,     0x1p-54, -0x1p-54,     0x3p-54,       -0x3p-54,
                                      0x1p-53, 0x3p-55, 0x5p-56,      0x1p-1074,     -0x1p-1074,
                                      2e-12,   -2e-12,  55.0 / 48000, 440.0 / 48000, -440.0 / 48000,
                                      0.1,     0.25,    0.2499999,    0.5,           -0.5,
                                      0.7,     1.0,     1.5,          -1.5,          1e10,
                                      7e33};
    for (double t : starts)
        for (double dt : incs)
            for (std::size_t n : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 31u, 63u, 64u, 300u})
                expect_same_phases(t, dt, n);
}

TEST(RunPhases, MatchesTheSerialChainForRandomStartsAndIncrements) {
    std::mt19937_64 gen(2024);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::uniform_real_distribution<double> decades(-16.0, 0.0);
    std::uniform_int_distribution<std::size_t> len(1, 64);
    for (int k = 0; k < 20000; ++k) {
        const double t = unit(gen);
        double dt = std::pow(10.0, decades(gen));
        if (k % 2 == 1) dt = -dt;
        expect_same_phases(t, dt, len(gen));
        if (::testing::Test::HasFatalFailure()) return;
    }
}

}  // namespace
