#include "src/dsp/filter.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <numbers>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/denormals.hpp"
#include "src/dsp/registry.hpp"
#include "tests/support/alloc_counter.hpp"
#include "tests/support/batch_rig.hpp"
#include "tests/support/ugen_rig.hpp"

namespace {

using namespace tarnweave::dsp;
using filter::OneFilter;
using filter::Svf;
namespace registry = tarnweave::dsp::registry;

constexpr float kSr = 48000.0f;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

std::unique_ptr<UGen> make(std::string_view name) {
    return tw_test::build_pure(name, BuildCtx{77});
}

ProcessCtx ctx_at(float rate, std::size_t frames) {
    return tw_test::process_ctx(rate, frames, kSr);
}

// One input of a run: a single value for the whole run, or one per frame.
using tw_test::Sig;

// Renders `total` frames at "ar" in calls of `block` frames; per-frame inputs
// are cut into the matching pieces, single values stay single.
std::vector<float> render(UGen& u, const std::vector<Sig>& inputs, std::size_t total, float rate = kSr,
                          std::size_t block = 64) {
    return tw_test::render_blocks(u, inputs, total, block, rate, kSr);
}

std::vector<float> render(std::string_view name, const std::vector<Sig>& inputs, std::size_t total,
                          float rate = kSr, std::size_t block = 64) {
    auto u = make(name);
    if (!u) {
        ADD_FAILURE() << "no constructor for " << name;
        return {};
    }
    return render(*u, inputs, total, rate, block);
}

std::vector<float> sine(double freq_hz, std::size_t n, float rate = kSr) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<float>(std::sin(2.0 * std::numbers::pi * freq_hz * static_cast<double>(i) / rate));
    return v;
}

std::vector<float> noise(std::size_t n, std::uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
    return tw_test::uniform_noise(n, seed, lo, hi);
}

// Amplitude of the component at freq_hz in y[from, from + n), n a whole
// number of periods.
double amplitude(const std::vector<float>& y, std::size_t from, std::size_t n, double freq_hz) {
    double a = 0.0, b = 0.0;
    for (std::size_t i = from; i < from + n; ++i) {
        const double ph = 2.0 * std::numbers::pi * freq_hz * static_cast<double>(i) / kSr;
        a += y[i] * std::sin(ph);
        b += y[i] * std::cos(ph);
    }
    return 2.0 * std::hypot(a, b) / static_cast<double>(n);
}

using tw_test::expect_same;
using tw_test::same;

// ---- an independent, frame-by-frame model of the filters -----------------------

struct RefSvf {
    int mode;  // 0 LPF .. 6 Svf
    double ic1 = 0, ic2 = 0;

    struct C {
        double k, a1, a2, a3;
    };
    C coefs(float freq, float rq, double rate) const {
        const double k = (mode <= 1) ? std::sqrt(2.0) : std::max(static_cast<double>(rq), 0.0);
        const double f = std::min(std::max(static_cast<double>(freq), 10.0), 0.49 * rate);
        const double g = std::tan(3.141592653589793 * f / rate);
        const double a1 = 1.0 / ((k + g) * g + 1.0);
        return {k, a1, g * a1, g * (g * a1)};
    }
    // One call of n frames; inputs given per frame (already broadcast).
    void call(const std::vector<float>& x, const std::vector<float>& freq, const std::vector<float>& rq,
              const std::vector<float>& gl, const std::vector<float>& gb, const std::vector<float>& gh,
              bool glide, double rate, std::vector<float>& out) {
        const std::size_t n = x.size();
        const C s = coefs(freq[0], rq[0], rate);
        const C e = coefs(freq[n - 1], rq[n - 1], rate);
        for (std::size_t i = 0; i < n; ++i) {
            C c = s;
            if (glide && n > 1) {
                const double t = static_cast<double>(i) / static_cast<double>(n - 1);
                c = {s.k + t * (e.k - s.k), s.a1 + t * (e.a1 - s.a1), s.a2 + t * (e.a2 - s.a2),
                     s.a3 + t * (e.a3 - s.a3)};
            }
            const double xi = x[i];
            const double v0 = xi - ic2;
            const double band = c.a1 * ic1 + c.a2 * v0;
            const double low = ic2 + c.a2 * ic1 + c.a3 * v0;
            ic1 = 2 * band - ic1;
            ic2 = 2 * low - ic2;
            const double high = (xi - c.k * band) - low;
            double y = 0;
            switch (mode) {
                case 0:
                case 2:
                    y = low;
                    break;
                case 1:
                case 3:
                    y = high;
                    break;
                case 4:
                    y = c.k * band;
                    break;
                case 5:
                    y = low + high;
                    break;
                default:
                    y = (gb[i] * band + gl[i] * low) + gh[i] * high;
                    break;
            }
            out.push_back(static_cast<float>(y));
        }
    }
};

// ---- registry rows ----------------------------------------------------------------

TEST(Filter, EveryRowBuildsItsTypeAndMode) {
    struct Row {
        std::string_view name;
        bool svf;
        int mode;
    };
    const Row rows[] = {{"LPF", true, 0},      {"HPF", true, 1},     {"RLPF", true, 2},
                        {"RHPF", true, 3},     {"BPF", true, 4},     {"Resonz", true, 4},
                        {"BRF", true, 5},      {"Svf", true, 6},     {"OnePole", false, 0},
                        {"OneZero", false, 1}, {"LeakDC", false, 2}, {"Integrator", false, 3}};
    for (const Row& r : rows) {
        auto u = make(r.name);
        ASSERT_NE(u, nullptr) << r.name;
        if (r.svf) {
            auto* s = dynamic_cast<Svf*>(u.get());
            ASSERT_NE(s, nullptr) << r.name;
            EXPECT_EQ(static_cast<int>(s->mode()), r.mode) << r.name;
        } else {
            auto* o = dynamic_cast<OneFilter*>(u.get());
            ASSERT_NE(o, nullptr) << r.name;
            EXPECT_EQ(static_cast<int>(o->mode()), r.mode) << r.name;
        }
        EXPECT_EQ(u->done(), 0) << r.name;
        EXPECT_FALSE(u->is_done()) << r.name;
        EXPECT_EQ(u->latency(), 0u) << r.name;
    }
    EXPECT_EQ(registry::lookup("resonz"), nullptr);
}

// ---- gain at a frequency ------------------------------------------------------------

std::complex<double> z1(double freq_hz) {
    return std::polar(1.0, -2.0 * std::numbers::pi * freq_hz / kSr);  // e^{-jw}
}

// Gain of the bilinear-transformed second-order sections at tone_hz, from the
// analog prototype: with g = tan(pi f0 / sr) and G = tan(pi tone / sr),
// low g^2/D, band (scaled by k) kgG/D, high G^2/D, notch |g^2 - G^2|/D, where
// D = |g^2 - G^2 + j k g G|.
enum class Resp { Low, Band, High, Notch, BandUnscaled };
double svf_gain(Resp r, double f0, double k, double tone) {
    const double g = std::tan(std::numbers::pi * f0 / kSr);
    const double G = std::tan(std::numbers::pi * tone / kSr);
    const double d = std::hypot(g * g - G * G, k * g * G);
    switch (r) {
        case Resp::Low:
            return g * g / d;
        case Resp::Band:
            return k * g * G / d;
        case Resp::High:
            return G * G / d;
        case Resp::Notch:
            return std::abs(g * g - G * G) / d;
        case Resp::BandUnscaled:
            return g * G / d;
    }
    return 0;
}

TEST(Filter, SteadyStateGainAtAFrequency) {
    struct Case {
        std::string_view name;
        std::vector<float> params;  // inputs after the signal
        double tone_hz;
        double gain;
        double tol;
    };
    const double c = 0.5;
    const Case cases[] = {
        // Butterworth damping: -3 dB exactly at the (prewarped) cutoff.
        {"LPF", {440}, 440, 1 / std::sqrt(2.0), 1e-4},
        {"HPF", {440}, 440, 1 / std::sqrt(2.0), 1e-4},
        {"LPF", {440}, 20, svf_gain(Resp::Low, 440, std::sqrt(2.0), 20), 1e-4},
        {"LPF", {440}, 10000, svf_gain(Resp::Low, 440, std::sqrt(2.0), 10000), 1e-5},
        {"HPF", {440}, 20000, svf_gain(Resp::High, 440, std::sqrt(2.0), 20000), 1e-4},
        {"HPF", {440}, 20, svf_gain(Resp::High, 440, std::sqrt(2.0), 20), 1e-5},
        // A damping of rq gives a peak of 1/rq at the cutoff.
        {"RLPF", {1000, 0.5f}, 1000, 2.0, 1e-3},
        {"RHPF", {1000, 0.25f}, 1000, 4.0, 2e-3},
        {"RLPF", {2000, 0.5f}, 5000, svf_gain(Resp::Low, 2000, 0.5, 5000), 1e-4},
        // Band-pass scaled by the damping: unity at the centre.
        {"BPF", {1000, 0.3f}, 1000, 1.0, 1e-4},
        {"Resonz", {3000, 0.1f}, 3000, 1.0, 1e-4},
        {"BPF", {1000, 0.1f}, 100, svf_gain(Resp::Band, 1000, 0.1f, 100), 1e-4},
        {"BRF", {1000, 1.0f}, 1000, 0.0, 1e-4},
        {"BRF", {1000, 1.0f}, 300, svf_gain(Resp::Notch, 1000, 1.0, 300), 1e-4},
        {"Svf", {1000, 0.5f, 0, 1, 0}, 1000, 2.0, 1e-3},  // band output alone: 1/rq
        {"Svf", {1000, 0.5f, 0, 1, 0}, 4000, svf_gain(Resp::BandUnscaled, 1000, 0.5, 4000), 1e-4},
        {"OnePole", {0.5f}, 1000, std::abs((1 - c) / (1.0 - c * z1(1000))), 1e-4},
        {"OnePole", {-0.5f}, 7000, std::abs((1 - c) / (1.0 + c * z1(7000))), 1e-4},
        {"OneZero", {0.5f}, 1000, std::abs((1 - c) + c * z1(1000)), 1e-4},
        {"OneZero", {-0.5f}, 9000, std::abs((1 - c) - c * z1(9000)), 1e-4},
        {"LeakDC", {0.995f}, 200, std::abs((1.0 - z1(200)) / (1.0 - 0.995 * z1(200))), 1e-4},
        {"Integrator", {0.9f}, 500, std::abs(1.0 / (1.0 - 0.9 * z1(500))), 1e-3},
    };
    const std::size_t n = 48000;  // one second: every integer tone fits whole periods
    for (const Case& cs : cases) {
        std::vector<Sig> in{Sig(sine(cs.tone_hz, 2 * n))};
        for (float p : cs.params) in.emplace_back(p);
        const auto y = render(cs.name, in, 2 * n);
        EXPECT_NEAR(amplitude(y, n, n, cs.tone_hz), cs.gain, cs.tol)
            << cs.name << " at " << cs.tone_hz << " Hz";
    }
}

// ---- exact numerics against the frame-by-frame model ------------------------------

TEST(Filter, SvfMatchesTheFrameModelBitForBit) {
    struct Case {
        std::string_view name;
        int mode;
        bool freq_per_frame;
        bool rq_per_frame;
        bool kr;
    };
    const Case cases[] = {
        {"LPF", 0, false, false, false},  {"LPF", 0, true, false, false},    {"HPF", 1, true, false, false},
        {"RLPF", 2, false, false, false}, {"RLPF", 2, false, true, false},   {"RHPF", 3, true, true, false},
        {"BPF", 4, true, false, false},   {"Resonz", 4, false, true, false}, {"BRF", 5, true, true, false},
        {"Svf", 6, true, true, false},    {"Svf", 6, false, false, false},   {"RLPF", 2, false, false, true},
        {"Svf", 6, false, false, true},
    };
    const std::size_t calls = 6, frames = 64;
    for (const Case& cs : cases) {
        const std::size_t n = cs.kr ? 1 : frames;
        const float rate = cs.kr ? kSr / 64.0f : kSr;
        auto u = make(cs.name);
        RefSvf ref{cs.mode};
        std::vector<float> got, want;
        for (std::size_t call = 0; call < calls; ++call) {
            const auto seed = static_cast<std::uint32_t>(call * 10 + cs.mode);
            const auto x = noise(n, seed);
            const auto freq = cs.freq_per_frame ? noise(n, seed + 1, 50.0f, 30000.0f)
                                                : std::vector<float>{cs.kr ? 200.0f : 2000.0f};
            const auto rq = cs.rq_per_frame ? noise(n, seed + 2, -0.2f, 2.0f) : std::vector<float>{0.3f};
            const auto gl = noise(n, seed + 3), gb = noise(n, seed + 4), gh = noise(n, seed + 5);
            std::vector<InputSlice> slices{x, freq};
            if (cs.mode >= 2) slices.push_back(rq);
            if (cs.mode == 6) slices.insert(slices.end(), {gl, gb, gh});
            std::vector<float> out(n);
            u->process(ctx_at(rate, n), slices, out);
            got.insert(got.end(), out.begin(), out.end());

            const auto per = [n](const std::vector<float>& v) {
                return v.size() == 1 ? std::vector<float>(n, v[0]) : v;
            };
            const std::vector<float> rq_used = cs.mode >= 2 ? per(rq) : std::vector<float>(n, 1.0f);
            ref.call(x, per(freq), rq_used, gl, gb, gh, cs.freq_per_frame || cs.rq_per_frame, rate, want);
        }
        expect_same(got, want,
                    std::string(cs.name) + (cs.freq_per_frame ? " freq/frame" : "") +
                        (cs.rq_per_frame ? " rq/frame" : "") + (cs.kr ? " kr" : ""));
    }
}

// Held cutoff and damping over many calls of every length from 1 to 64: the
// filter keeps the coefficients of a held cutoff from call to call, and
// must still follow every change of freq, rq or rate (and ride the clamps,
// zero and negative damping) exactly as the frame model recomputes them.
TEST(Filter, HeldInputsAcrossCallsMatchTheFrameModelBitForBit) {
    struct Held {
        float freq, rq, rate;
    };
    const float inf = kInf;
    const std::vector<Held> schedule = {
        {2000, 0.5f, kSr}, {2000, 0.5f, kSr},  {2000, 0.5f, kSr},  {440, 0.5f, kSr},   {440, 0.5f, kSr},
        {440, 1.0f, kSr},  {440, 1.0f, 44100}, {440, 1.0f, kSr},   {0, 1.0f, kSr},     {-300, 1.0f, kSr},
        {9.9f, 0.0f, kSr}, {30000, 0.2f, kSr}, {23520, 0.2f, kSr}, {23521, 2.0f, kSr}, {1e30f, -1.0f, kSr},
        {1e30f, inf, kSr}, {-inf, 0.7f, kSr},  {inf, 0.7f, kSr},   {2000, kNaN, kSr},  {2000, kNaN, kSr},
        {2000, 0.5f, 750}, {100, 0.5f, 750},   {2000, 0.5f, kSr},  {-0.0f, 0.5f, kSr}, {0.0f, 0.5f, kSr},
    };
    const char* names[] = {"LPF", "HPF", "RLPF", "RHPF", "BPF", "BRF", "Svf"};
    const int modes[] = {0, 1, 2, 3, 4, 5, 6};
    for (std::size_t m = 0; m < std::size(names); ++m) {
        auto u = make(names[m]);
        ASSERT_TRUE(u) << names[m];
        RefSvf ref{modes[m]};
        std::size_t len = 1;
        for (std::size_t c = 0; c < 4 * schedule.size(); ++c) {
            const Held& h = schedule[c / 4];
            const std::size_t n = len;
            len = len % 64 + 1;
            const auto seed = static_cast<std::uint32_t>(c * 7 + m);
            const auto x = noise(n, seed);
            const std::vector<float> freq{h.freq}, rq{h.rq};
            // Svf's gains: held on some calls, per frame on others.
            const bool gains_per_frame = c % 3 == 0;
            const auto gl = gains_per_frame ? noise(n, seed + 1) : std::vector<float>{0.8f};
            const auto gb = gains_per_frame ? noise(n, seed + 2) : std::vector<float>{0.3f};
            const auto gh = gains_per_frame ? noise(n, seed + 3) : std::vector<float>{-0.4f};
            std::vector<InputSlice> slices{x, freq};
            if (modes[m] >= 2) slices.push_back(rq);
            if (modes[m] == 6) slices.insert(slices.end(), {gl, gb, gh});
            std::vector<float> got(n);
            u->process(ctx_at(h.rate, n), slices, got);

            const auto per = [n](const std::vector<float>& v) {
                return v.size() == 1 ? std::vector<float>(n, v[0]) : v;
            };
            // The damping is max(rq, 0) with NaN giving 0; LPF and HPF have none.
            const float k = modes[m] >= 2 ? (h.rq > 0.0f ? h.rq : 0.0f) : 1.0f;
            std::vector<float> want;
            ref.call(x, per(freq), std::vector<float>(n, k), per(gl), per(gb), per(gh), false, h.rate, want);
            ASSERT_EQ(std::memcmp(got.data(), want.data(), n * sizeof(float)), 0)
                << names[m] << " call " << c << " (" << n << " frames) freq " << h.freq << " rq " << h.rq
                << " rate " << h.rate;
        }
    }
}

TEST(Filter, OneFilterMatchesTheRecurrencesBitForBit) {
    const auto x = noise(256, 5);
    const auto coef = noise(256, 6, -1.5f, 1.5f);  // crosses both clamp edges
    const std::string_view names[] = {"OnePole", "OneZero", "LeakDC", "Integrator"};
    for (int mode = 0; mode < 4; ++mode) {
        const auto got = render(names[mode], {Sig(x), Sig(coef)}, 256);
        std::vector<float> want;
        double y = 0, x1 = 0;
        for (std::size_t i = 0; i < 256; ++i) {
            const double c = std::clamp(static_cast<double>(coef[i]), -0.999999, 0.999999);
            const double xi = x[i];
            switch (mode) {
                case 0:
                    y = y * c + (1 - std::abs(c)) * xi;
                    break;
                case 1:
                    y = (1 - std::abs(c)) * xi + c * x1;
                    break;
                case 2:
                    y = y * c + (xi - x1);
                    break;
                default:
                    y = y * c + xi;
                    break;
            }
            x1 = xi;
            want.push_back(static_cast<float>(y));
        }
        expect_same(got, want, std::string(names[mode]));
    }
}

// ---- edge cases ------------------------------------------------------------------------

TEST(Filter, ConstantInputSettlesToTheDcGain) {
    struct Case {
        std::string_view name;
        std::vector<float> params;
        float dc_gain;
    };
    const Case cases[] = {{"LPF", {440}, 1.0f},      {"HPF", {440}, 0.0f},        {"RLPF", {300, 0.2f}, 1.0f},
                          {"BPF", {440, 1}, 0.0f},   {"BRF", {440, 1}, 1.0f},     {"LeakDC", {0.995f}, 0.0f},
                          {"OnePole", {0.9f}, 1.0f}, {"Integrator", {0.5f}, 2.0f}};
    for (const Case& cs : cases) {
        std::vector<Sig> in{Sig(0.75f)};
        for (float p : cs.params) in.emplace_back(p);
        const auto y = render(cs.name, in, 48000);
        EXPECT_NEAR(y.back(), 0.75f * cs.dc_gain, 1e-5) << cs.name;
    }
}

TEST(Filter, CutoffIsClampedToTenHertzAndFortyNinePercentOfTheRate) {
    const auto x = noise(1024, 11);
    const struct {
        std::string_view name;
        float given, clamped, rate;
    } cases[] = {
        {"LPF", 1.0f, 10.0f, kSr},
        {"HPF", -500.0f, 10.0f, kSr},
        {"RLPF", 30000.0f, 23520.0f, kSr},
        {"BPF", 1e9f, 23520.0f, kSr},
        {"LPF", 1000.0f, 367.5f, kSr / 64.0f},  // at kr the ceiling follows the control rate
    };
    for (const auto& cs : cases) {
        expect_same(render(cs.name, {Sig(x), Sig(cs.given), Sig(0.5f)}, 1024, cs.rate),
                    render(cs.name, {Sig(x), Sig(cs.clamped), Sig(0.5f)}, 1024, cs.rate),
                    std::string(cs.name) + " at " + std::to_string(cs.given));
    }
}

TEST(Filter, BpfAndResonzAgreeAndZeroDampingSilencesTheBand) {
    const auto x = noise(512, 3);
    const auto f = noise(512, 4, 100.0f, 5000.0f);
    const auto rq = noise(512, 9, 0.05f, 1.0f);
    expect_same(render("BPF", {Sig(x), Sig(f), Sig(rq)}, 512),
                render("Resonz", {Sig(x), Sig(f), Sig(rq)}, 512), "BPF vs Resonz");
    for (float rq0 : {0.0f, -1.0f, kNaN}) {
        const auto y = render("BPF", {Sig(x), Sig(1000.0f), Sig(rq0)}, 512);
        for (float v : y) ASSERT_EQ(v, 0.0f) << "rq " << rq0;
    }
}

TEST(Filter, SvfGainsReproduceTheFixedModes) {
    const auto x = noise(512, 21);
    const auto f = noise(512, 22, 100.0f, 8000.0f);
    const std::vector<Sig> base{Sig(x), Sig(f), Sig(0.4f)};
    const struct {
        float low, band, high;
        std::string_view equals;
    } cases[] = {{1, 0, 0, "RLPF"}, {0, 0, 1, "RHPF"}, {1, 0, 1, "BRF"}};
    for (const auto& cs : cases) {
        auto in = base;
        in.insert(in.end(), {Sig(cs.low), Sig(cs.band), Sig(cs.high)});
        const auto mix = render("Svf", in, 512);
        const auto fixed = render(cs.equals, base, 512);
        for (std::size_t i = 0; i < mix.size(); ++i)
            ASSERT_EQ(mix[i], fixed[i]) << cs.equals << " frame " << i;
    }
}

TEST(Filter, OneFilterCoefficientEdges) {
    const auto x = noise(256, 31);
    // coef 0: OnePole and Integrator pass the input; OneZero too.
    for (std::string_view name : {"OnePole", "Integrator", "OneZero"})
        expect_same(render(name, {Sig(x), Sig(0.0f)}, 256), x, std::string(name) + " coef 0");
    // coef 1 and beyond behave as 0.999999.
    expect_same(render("OnePole", {Sig(x), Sig(1.0f)}, 256), render("OnePole", {Sig(x), Sig(3.0f)}, 256),
                "OnePole coef 1");
    expect_same(render("Integrator", {Sig(x), Sig(-7.0f)}, 256),
                render("Integrator", {Sig(x), Sig(-1.0f)}, 256), "Integrator coef -7");
    const auto edge = render("OnePole", {Sig(std::vector<float>{1, 0}), Sig(1.0f)}, 2);
    EXPECT_EQ(edge[0], static_cast<float>(1.0 - 0.999999));
    EXPECT_EQ(edge[1], static_cast<float>((1.0 - 0.999999) * 0.999999));
    // A negative coefficient takes its magnitude in the input gain: y = -0.5 y + 0.5 x.
    const auto y = render("OnePole", {Sig(std::vector<float>{1, 0, 0, 0}), Sig(-0.5f)}, 4);
    EXPECT_EQ(y, (std::vector<float>{0.5f, -0.25f, 0.125f, -0.0625f}));
    // OneZero: y = 0.5 x + 0.5 x1 averages neighbours.
    EXPECT_EQ(render("OneZero", {Sig(std::vector<float>{2, 4, 0, 0}), Sig(0.5f)}, 4),
              (std::vector<float>{1, 3, 2, 0}));
    // LeakDC of a step: 1, c, c^2, ...
    const auto leak = render("LeakDC", {Sig(1.0f), Sig(0.5f)}, 4);
    EXPECT_EQ(leak, (std::vector<float>{1, 0.5f, 0.25f, 0.125f}));
}

TEST(Filter, AudioRateCutoffGlidesWithinTheCall) {
    // A per-frame cutoff holding one value is the same as that value given once.
    const auto x = noise(256, 41);
    expect_same(render("RLPF", {Sig(x), Sig(std::vector<float>(256, 900.0f)), Sig(0.3f)}, 256),
                render("RLPF", {Sig(x), Sig(900.0f), Sig(0.3f)}, 256), "flat glide");
    // Only the first and last frame of a call set the coefficients: a spike in
    // the middle of the call changes nothing.
    std::vector<float> f(64, 500.0f), spiked = f;
    spiked[30] = 15000.0f;
    expect_same(render("LPF", {Sig(x), Sig(spiked)}, 64), render("LPF", {Sig(x), Sig(f)}, 64),
                "mid-call spike");
    // Changing the last frame's cutoff changes the output before the last frame.
    std::vector<float> ramp_end = f;
    ramp_end[63] = 15000.0f;
    const auto a = render("LPF", {Sig(x), Sig(ramp_end)}, 64);
    const auto b = render("LPF", {Sig(x), Sig(f)}, 64);
    EXPECT_EQ(a[0], b[0]);
    EXPECT_NE(a[40], b[40]);
}

TEST(Filter, StatePersistsAcrossCallsOfAnySize) {
    const auto x = noise(300, 51);
    for (std::string_view name : {"LPF", "BRF", "Svf", "OnePole", "LeakDC"}) {
        const std::vector<Sig> in{Sig(x), Sig(1200.0f), Sig(0.7f), Sig(0.2f), Sig(0.5f), Sig(0.9f)};
        const std::size_t arity = registry::lookup(name)->arity.n;
        const std::vector<Sig> used(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(arity));
        expect_same(render(name, used, 300, kSr, 64), render(name, used, 300, kSr, 7), std::string(name));
    }
}

TEST(Filter, NonFiniteInputsPoisonTheStateAndNothingElse) {
    // A NaN cutoff gives NaN out, and the state stays NaN afterwards.
    auto u = make("LPF");
    std::vector<float> out(8);
    const std::vector<float> x(8, 1.0f), nan{kNaN}, ok{440.0f};
    u->process(ctx_at(kSr, 8), std::vector<InputSlice>{x, nan}, out);
    EXPECT_TRUE(std::isnan(out[0]));
    u->process(ctx_at(kSr, 8), std::vector<InputSlice>{x, ok}, out);
    EXPECT_TRUE(std::isnan(out[7]));
    // A NaN coefficient is not clamped away.
    EXPECT_TRUE(std::isnan(render("OnePole", {Sig(1.0f), Sig(kNaN)}, 4)[3]));
    // An infinite input makes the integrator infinite or NaN, never a crash.
    EXPECT_FALSE(std::isfinite(render("Integrator", {Sig(kInf), Sig(0.5f)}, 4)[3]));
}

// The batch kernel against single calls of the same filters, bit for bit,
// on hostile inputs: NaN signals and cutoffs with different payloads and
// signs (a NaN state meeting a NaN coefficient), infinities, the largest
// floats, subnormals, zero damping; held cutoffs that change between calls
// of varying length; a part batch and a full one; with and without flushed
// denormals.
TEST(Filter, BatchMatchesSingleCallsBitForBit) {
    const auto nan_bits = [](std::uint32_t b) { return std::bit_cast<float>(b); };
    const std::vector<float> freqs = {
        1200.0f, nan_bits(0x7fc01234u), 10.0f, 23990.0f, nan_bits(0xffc05678u), 300.0f, kInf, -5.0f};
    const std::vector<float> rqs = {0.5f, 0.0f, 1e-30f, kNaN, 2.0f, 1e-45f};
    const std::vector<float> specials = {
        kNaN, nan_bits(0x7fa00001u), nan_bits(0xffc0abcdu), kInf, -kInf, 3.4e38f, -3.4e38f, 1e-40f, -0.0f};
    const std::size_t calls[] = {64, 13, 8, 1, 64, 37, 64, 64};
    for (const bool flush : {false, true}) {
        for (std::string_view name : {"LPF", "HPF", "RLPF", "RHPF", "BPF", "BRF"}) {
            for (const std::size_t count : {5u, 16u}) {
                SCOPED_TRACE(testing::Message() << name << " x" << count << (flush ? " flushed" : ""));
                std::vector<std::unique_ptr<UGen>> batched, single;
                std::vector<UGen*> ptrs;
                for (std::size_t k = 0; k < count; ++k) {
                    batched.push_back(make(name));
                    single.push_back(make(name));
                    ptrs.push_back(batched.back().get());
                }
                std::mt19937 gen(static_cast<unsigned>(count));
                std::uniform_real_distribution<float> amp(-1.0f, 1.0f);
                for (std::size_t c = 0; c < std::size(calls); ++c) {
                    const std::size_t n = calls[c];
                    // Per lane: a signal (a third of the lanes with specials
                    // in it, one lane huge), a cutoff and a damping.
                    std::vector<std::vector<float>> store;
                    for (std::size_t k = 0; k < count; ++k) {
                        std::vector<float> x(n);
                        for (float& v : x) v = amp(gen) * (k == 1 ? 3e38f : 1.0f);
                        if (k % 3 == 2 && c % 2 == 0) x[n / 2] = specials[(k + c) % specials.size()];
                        store.push_back(std::move(x));
                        store.push_back({freqs[(k + c / 3) % freqs.size()]});
                        store.push_back({rqs[(k + c / 2) % rqs.size()]});
                    }
                    std::vector<std::vector<InputSlice>> slices(count);
                    std::vector<Inputs> inputs;
                    std::vector<std::vector<float>> got(count, std::vector<float>(n)), want = got;
                    std::vector<Output> outs;
                    for (std::size_t k = 0; k < count; ++k) {
                        slices[k] = {store[3 * k], store[3 * k + 1], store[3 * k + 2]};
                        inputs.push_back(slices[k]);
                        outs.push_back(got[k]);
                    }
                    const ProcessCtx ctx = ctx_at(kSr, n);
                    {
                        std::optional<tarnweave::FlushDenormals> guard;
                        if (flush) guard.emplace();
                        ASSERT_TRUE(Svf::process_batch(ptrs.data(), inputs.data(), outs.data(), count, ctx));
                        for (std::size_t k = 0; k < count; ++k) single[k]->process(ctx, inputs[k], want[k]);
                    }
                    // Bits, except that a NaN matches any NaN: which payload an
                    // operation on two NaNs keeps depends on the operand order
                    // the compiler picks for a commutative operation.
                    for (std::size_t k = 0; k < count; ++k)
                        for (std::size_t i = 0; i < n; ++i)
                            if (!(std::isnan(got[k][i]) && std::isnan(want[k][i]))) {
                                ASSERT_EQ(std::bit_cast<std::uint32_t>(got[k][i]),
                                          std::bit_cast<std::uint32_t>(want[k][i]))
                                    << "call " << c << " lane " << k << " frame " << i;
                            }
                }
            }
        }
    }
}

// Every kind of the family through its batch function against its own
// calls, with each input of each lane held or per frame (a mix that changes
// from call to call, so a lane's cutoff starts or stops gliding between
// calls): random signals, cutoffs swept across and beyond the clamp range,
// dampings from 0 up, Mix gains, first-order coefficients beyond the +-0.999999
// clamp, and now and then a NaN, an infinity or a subnormal; batches of 1 to
// 16 lanes, at audio and control rate, with and without flushed denormals.
TEST(Filter, BatchWithAudioRateInputsMatchesSingleCallsBitForBit) {
    const float specials[] = {kNaN, kInf, -kInf, 1e-40f, -0.0f, 3e38f};
    const std::string_view names[] = {"LPF", "HPF", "RLPF",    "RHPF",    "BPF",    "Resonz",
                                      "BRF", "Svf", "OnePole", "OneZero", "LeakDC", "Integrator"};
    for (const std::string_view name : names) {
        const std::size_t arity = registry::lookup(name)->arity.n;
        const bool first_order = arity == 2 && name != "LPF" && name != "HPF";
        for (const std::size_t count : {1u, 2u, 7u, 8u, 9u, 16u}) {
            for (const bool flush : {false, true}) {
                for (const float rate : {kSr, kSr / 64}) {
                    SCOPED_TRACE(testing::Message() << name << " x" << count << " rate " << rate << (flush ? " flushed" : ""));
                    const auto make = [&](std::size_t c, std::size_t k, std::size_t n) {
                        std::mt19937 gen(static_cast<unsigned>(1 + 977 * c + 31 * k + count));
                        std::uniform_real_distribution<float> unit(0.0f, 1.0f);
                        const auto value = [&](std::size_t j) {
                            const float u = unit(gen);
                            if (u < 0.004f) return specials[gen() % std::size(specials)];
                            if (j == 0) return 2.0f * u - 1.0f;
                            if (j == 1) return first_order ? 3.0f * u - 1.5f : -100.0f + 30000.0f * u * u;
                            if (j == 2) return 3.0f * u * u;
                            return 4.0f * u - 2.0f;
                        };
                        std::vector<std::vector<float>> in(arity);
                        for (std::size_t j = 0; j < arity; ++j) {
                            // Svf's gains: per frame in even calls, held by every lane in odd
                            // ones; every lane holds all but its signal in every fourth call.
                            const bool per_frame =
                                j == 0 || (j >= 3 ? c % 2 == 0 : c % 4 != 1 && (k + c + j) % 3 != 0);
                            in[j].resize(per_frame ? n : 1);
                            for (float& v : in[j]) v = value(j);
                            // A slow sweep now and then, as a swept filter sees.
                            if (per_frame && j == 1 && !first_order && (k + c) % 2 == 0)
                                for (std::size_t i = 0; i < n; ++i)
                                    in[j][i] = 200.0f + 50.0f * static_cast<float>(i + c * n);
                        }
                        return in;
                    };
                    const auto run = tw_test::check_batch(name, count, tw_test::batch_call_sizes(), make, rate, flush);
                    EXPECT_EQ(run.refused, 0u);
                }
            }
        }
    }
}

TEST(Filter, ControlRateBelowTheClampRangeStaysFinite) {
    // A control rate of 15 Hz leaves [10, 0.49 * 15] empty; so does a rate of 0.
    for (float rate : {15.0f, 0.0f, -3.0f}) {
        for (std::string_view name : {"LPF", "RHPF", "BPF", "Svf"}) {
            std::vector<Sig> in{Sig(noise(64, 61)), Sig(1000.0f), Sig(1.0f), Sig(1.0f), Sig(1.0f), Sig(1.0f)};
            in.resize(registry::lookup(name)->arity.n, Sig(0.0f));
            const auto y = render(name, in, 64, rate, 1);
            for (float v : y) ASSERT_TRUE(std::isfinite(v)) << name << " at rate " << rate;
        }
    }
}

TEST(Filter, MissingInputsTakeTheRegistryDefaults) {
    const auto x = noise(128, 71);
    expect_same(render("LPF", {Sig(x)}, 128), render("LPF", {Sig(x), Sig(440.0f)}, 128), "LPF");
    expect_same(render("Svf", {Sig(x), Sig(800.0f)}, 128),
                render("Svf", {Sig(x), Sig(800.0f), Sig(1.0f), Sig(1.0f), Sig(0.0f), Sig(0.0f)}, 128), "Svf");
    expect_same(render("LeakDC", {Sig(x)}, 128), render("LeakDC", {Sig(x), Sig(0.995f)}, 128), "LeakDC");
    // No inputs at all: silence, no crash.
    for (const auto& v : render("BRF", {}, 64)) ASSERT_EQ(v, 0.0f);
}

TEST(Filter, WritesExactlyItsOutputFrames) {
    for (std::string_view name : {"LPF", "Svf", "OneZero"}) {
        auto u = make(name);
        std::vector<float> buf(64, 42.0f);
        const std::vector<float> x(64, 0.5f), f{1000.0f};
        const InputSlice in[] = {x, f, f, f, f, f};
        const std::size_t arity = registry::lookup(name)->arity.n;
        u->process(ctx_at(kSr, 10), std::span<const InputSlice>(in, arity), std::span<float>(buf).first(10));
        for (std::size_t i = 10; i < 64; ++i) ASSERT_EQ(buf[i], 42.0f) << name;
        u->process(ctx_at(kSr, 0), std::span<const InputSlice>(in, arity), std::span<float>());
    }
}

TEST(Filter, ProcessAllocatesNothing) {
    const std::string_view names[] = {"LPF", "HPF", "RLPF",    "RHPF",    "BPF",    "Resonz",
                                      "BRF", "Svf", "OnePole", "OneZero", "LeakDC", "Integrator"};
    const auto full = noise(64, 81, 100.0f, 2000.0f);
    const std::vector<float> one{0.5f};
    std::vector<float> out(64);
    for (std::string_view name : names) {
        auto u = make(name);
        const std::size_t arity = registry::lookup(name)->arity.n;
        const InputSlice all_full[] = {full, full, full, full, full, full};
        const InputSlice all_one[] = {one, one, one, one, one, one};
        const auto used = tw_test::usage_during([&] {
            for (const InputSlice* in : {all_full, all_one}) {
                u->process(ctx_at(kSr, 64), std::span<const InputSlice>(in, arity), out);
                u->process(ctx_at(kSr / 64, 64), std::span<const InputSlice>(in, arity),
                           std::span<float>(out).first(1));
            }
        });
        EXPECT_EQ(used.allocs, 0) << name;
    }
}

}  // namespace
