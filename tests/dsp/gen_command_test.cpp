// Buffer fill commands: sum tables against their formulas bit for bit, the
// wavetable layout, normalisation, copy clipping, partitioned-convolution
// spectra and envelope drawing, and the rule that the result always has the
// destination's shape.
#include "src/dsp/gen_command.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <numeric>
#include <span>
#include <vector>

#include "core/envshape.hpp"
#include "core/fft.hpp"

using namespace tarnweave;
using namespace tarnweave::dsp;

namespace {

constexpr double kTwoPi = 6.283185307179586;

Buffer make_buffer(std::size_t frames, std::size_t channels, float fill = 0.0f, double rate = 44100.0) {
    Buffer b;
    b.samples.assign(frames * channels, fill);
    b.frames = frames;
    b.channels = channels;
    b.sample_rate = rate;
    return b;
}

BufferRef shared(Buffer b) {
    return std::make_shared<const Buffer>(std::move(b));
}

// A buffer whose samples are 0, 1, 2, ... (flat index).
Buffer ramp_buffer(std::size_t frames, std::size_t channels, float offset = 0.0f) {
    Buffer b = make_buffer(frames, channels);
    for (std::size_t i = 0; i < b.samples.size(); ++i) b.samples[i] = static_cast<float>(i) + offset;
    return b;
}

// One partial of a sine sum as the fill commands define it: the angular step
// and the sine in double precision, the sine rounded to float.
float sine_term(std::size_t i, float freq, std::size_t n, float phase = 0.0f) {
    const double w = static_cast<double>(freq) * kTwoPi / static_cast<double>(n);
    return static_cast<float>(std::sin(static_cast<double>(i) * w + static_cast<double>(phase)));
}

// The point values a wavetable encodes: out[2i] + out[2i+1] = (2a − b) + (b − a) = a.
std::vector<float> decode_wavetable(std::span<const float> table) {
    std::vector<float> v(table.size() / 2);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = table[2 * i] + table[2 * i + 1];
    return v;
}

float peak_abs(std::span<const float> v) {
    float m = 0.0f;
    for (float x : v) m = std::max(m, std::fabs(x));
    return m;
}

gen::SumFlags flags_of(int bits) {
    return gen::SumFlags{(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0};
}

void expect_same_shape(const Buffer& out, const Buffer& in) {
    EXPECT_EQ(out.samples.size(), in.samples.size());
    EXPECT_EQ(out.frames, in.frames);
    EXPECT_EQ(out.channels, in.channels);
    EXPECT_EQ(out.sample_rate, in.sample_rate);
}

// ---------------------------------------------------------------- sine sums

TEST(GenSine1, NormalizedPeriodicWavetableOfOneCycle) {
    const Buffer in = make_buffer(1024, 1, 0.25f);
    const auto out = GenCommand(gen::Sine1{flags_of(7), {1.0f}}).apply(in);
    expect_same_shape(*out, in);

    // 512 points of one cycle, scaled by the reciprocal of their peak.
    std::vector<float> expected(512);
    for (std::size_t i = 0; i < 512; ++i) expected[i] = 0.0f + sine_term(i, 1.0f, 512) * 1.0f;
    const float scale = 1.0f / peak_abs(expected);
    for (float& v : expected) v = v * scale;

    for (std::size_t i = 0; i < 512; ++i) {
        const float a = expected[i];
        const float b = expected[(i + 1) % 512];  // periodic: the last point wraps to the first
        ASSERT_EQ(out->samples[2 * i], 2.0f * a - b) << i;
        ASSERT_EQ(out->samples[2 * i + 1], b - a) << i;
    }
    EXPECT_EQ(peak_abs(expected), 1.0f);
    EXPECT_EQ(expected[128], 1.0f);  // a quarter cycle in
    // Reading the pairs back gives the points (up to the rounding of 2a − b).
    const auto points = decode_wavetable(out->samples);
    for (std::size_t i = 0; i < 512; ++i) ASSERT_NEAR(points[i], expected[i], 1e-6) << i;
}

TEST(GenSine1, WithoutClearAddsToTheOldContents) {
    const Buffer in = make_buffer(64, 1, 1.0f);
    const auto out = GenCommand(gen::Sine1{flags_of(0), {0.5f}}).apply(in);
    float lo = 10.0f;
    float hi = -10.0f;
    for (std::size_t i = 0; i < 64; ++i) {
        ASSERT_EQ(out->samples[i], 1.0f + sine_term(i, 1.0f, 64) * 0.5f) << i;
        lo = std::min(lo, out->samples[i]);
        hi = std::max(hi, out->samples[i]);
    }
    EXPECT_EQ(lo, 0.5f);
    EXPECT_EQ(hi, 1.5f);
}

TEST(GenSine1, PartialsAreHarmonicsAddedInOrderOverTheFlatArray) {
    // Two channels: the sum runs over all 2 × 50 samples as one signal.
    const Buffer in = ramp_buffer(50, 2);
    const std::vector<float> amps = {0.5f, -0.25f, 0.0f, 0.125f};
    const auto out = GenCommand(gen::Sine1{flags_of(0), amps}).apply(in);
    expect_same_shape(*out, in);
    const std::size_t n = 100;
    for (std::size_t i = 0; i < n; ++i) {
        float s = in.samples[i];
        for (std::size_t k = 0; k < amps.size(); ++k)
            s = s + sine_term(i, static_cast<float>(k + 1), n) * amps[k];
        ASSERT_EQ(out->samples[i], s) << i;
    }
}

TEST(GenSine1, NoAmplitudesWithClearGivesSilence) {
    const auto out = GenCommand(gen::Sine1{flags_of(4), {}}).apply(ramp_buffer(16, 1, 1.0f));
    EXPECT_EQ(out->samples, std::vector<float>(16, 0.0f));
}

TEST(GenSine2, FrequencyTwoGivesTwoCycles) {
    const Buffer in = make_buffer(256, 1, 3.0f);
    const auto out = GenCommand(gen::Sine2{flags_of(4), {{2.0f, 1.0f}}}).apply(in);
    for (std::size_t i = 0; i < 256; ++i)
        ASSERT_EQ(out->samples[i], 0.0f + sine_term(i, 2.0f, 256) * 1.0f) << i;
    // Peaks at an eighth and five eighths of the table, zero crossings at each quarter.
    EXPECT_NEAR(out->samples[32], 1.0f, 1e-7);
    EXPECT_NEAR(out->samples[160], 1.0f, 1e-7);
    EXPECT_NEAR(out->samples[64], 0.0f, 1e-6);
    EXPECT_NEAR(out->samples[128], 0.0f, 1e-6);
    EXPECT_NEAR(out->samples[192], 0.0f, 1e-6);
    for (std::size_t i = 0; i < 128; ++i) EXPECT_NEAR(out->samples[i], out->samples[i + 128], 1e-6) << i;
}

TEST(GenSine2, FractionalFrequencyJumpsAtTheWrap) {
    const std::size_t n = 200;
    const auto out =
        GenCommand(gen::Sine2{flags_of(4), {{1.5f, 1.0f}, {3.0f, 0.25f}}}).apply(make_buffer(n, 1));
    for (std::size_t i = 0; i < n; ++i) {
        const float s = (0.0f + sine_term(i, 1.5f, n) * 1.0f) + sine_term(i, 3.0f, n) * 0.25f;
        ASSERT_EQ(out->samples[i], s) << i;
    }
    // A quarter cycle too many: the table ends near its peak and the wrap
    // jumps back to 0, while neighbours inside differ by at most 2π·1.25/n.
    const auto jump = GenCommand(gen::Sine2{flags_of(4), {{1.25f, 1.0f}}}).apply(make_buffer(n, 1));
    EXPECT_GT(jump->samples[n - 1] - jump->samples[0], 0.99f);
    for (std::size_t i = 1; i < n; ++i)
        ASSERT_LT(std::fabs(jump->samples[i] - jump->samples[i - 1]), 0.04f) << i;
}

TEST(GenSine3, PhaseShiftsEachPartial) {
    const std::size_t n = 128;
    const float half_pi = static_cast<float>(kTwoPi / 4.0);
    const auto out = GenCommand(gen::Sine3{flags_of(4), {{1.0f, 1.0f, half_pi}, {4.0f, 0.5f, -1.0f}}})
                         .apply(make_buffer(n, 1));
    for (std::size_t i = 0; i < n; ++i) {
        const float s = (0.0f + sine_term(i, 1.0f, n, half_pi) * 1.0f) + sine_term(i, 4.0f, n, -1.0f) * 0.5f;
        ASSERT_EQ(out->samples[i], s) << i;
    }
    // A single partial at phase π/2 starts at its peak.
    const auto single = GenCommand(gen::Sine3{flags_of(4), {{1.0f, 1.0f, half_pi}}}).apply(make_buffer(n, 1));
    EXPECT_EQ(single->samples[0], 1.0f);
    EXPECT_NEAR(single->samples[n / 2], -1.0f, 1e-6);
}

// ---------------------------------------------------------------- Chebyshev

TEST(GenCheby, SecondDegreeAsNonPeriodicWavetable) {
    const std::size_t len = 256;
    const std::size_t n = len / 2;
    const auto out = GenCommand(gen::Cheby{flags_of(6), {0.0f, 1.0f}}).apply(make_buffer(len, 1, 9.0f));
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        const float x = 2.0f * static_cast<float>(i) / static_cast<float>(n - 1) - 1.0f;
        v[i] = 0.0f + (0.0f * x + 1.0f * (2.0f * x * x - 1.0f));
        EXPECT_NEAR(v[i], 2.0 * x * x - 1.0, 1e-6);
    }
    EXPECT_EQ(v.front(), 1.0f);
    EXPECT_EQ(v.back(), 1.0f);
    for (std::size_t i = 0; i < n; ++i) {
        const float a = v[i];
        const float b = i + 1 < n ? v[i + 1] : v[n - 1];  // non-periodic: the last point is its own successor
        ASSERT_EQ(out->samples[2 * i], 2.0f * a - b) << i;
        ASSERT_EQ(out->samples[2 * i + 1], b - a) << i;
    }
    EXPECT_EQ(out->samples[len - 1], 0.0f);
    EXPECT_EQ(out->samples[len - 2], 1.0f);
}

TEST(GenCheby, RecurrenceMatchesTheClosedForms) {
    // Each row weights one polynomial by 1 (the others by 0) and compares
    // with its closed form T_k(x) = cos(k·acos x).
    const std::size_t n = 101;
    for (std::size_t degree = 1; degree <= 6; ++degree) {
        std::vector<float> amps(degree, 0.0f);
        amps[degree - 1] = 1.0f;
        const auto out = GenCommand(gen::Cheby{flags_of(4), amps}).apply(make_buffer(n, 1));
        for (std::size_t i = 0; i < n; ++i) {
            const double x = 2.0 * static_cast<double>(i) / 100.0 - 1.0;
            const double expected = std::cos(static_cast<double>(degree) * std::acos(x));
            ASSERT_NEAR(out->samples[i], expected, 2e-5) << "degree " << degree << " at " << i;
        }
    }
}

TEST(GenCheby, WeightedSumInSinglePrecision) {
    const std::size_t n = 37;
    const std::vector<float> amps = {0.3f, -0.7f, 0.2f, 0.05f};
    const Buffer in = ramp_buffer(n, 1, -0.5f);
    const auto out = GenCommand(gen::Cheby{flags_of(0), amps}).apply(in);
    for (std::size_t i = 0; i < n; ++i) {
        const float x = 2.0f * static_cast<float>(i) / 36.0f - 1.0f;
        const float t2 = 2.0f * x * x - 1.0f;
        const float t3 = 2.0f * x * t2 - x;
        const float t4 = 2.0f * x * t3 - t2;
        const float term = ((amps[0] * x + amps[1] * t2) + amps[2] * t3) + amps[3] * t4;
        ASSERT_EQ(out->samples[i], in.samples[i] + term) << i;
    }
}

TEST(GenCheby, SingleAmplitudeScalesX) {
    const auto out = GenCommand(gen::Cheby{flags_of(4), {0.5f}}).apply(make_buffer(5, 1));
    EXPECT_EQ(out->samples, (std::vector<float>{-0.5f, -0.25f, 0.0f, 0.25f, 0.5f}));
}

TEST(GenCheby, OnePointSitsAtMinusOne) {
    const auto out = GenCommand(gen::Cheby{flags_of(4), {0.0f, 0.0f, 2.0f}}).apply(make_buffer(1, 1));
    EXPECT_EQ(out->samples, (std::vector<float>{-2.0f}));  // T3(−1) = −1
}

TEST(GenCheby, NoAmplitudesLeaveTheSignal) {
    const Buffer in = ramp_buffer(10, 1);
    EXPECT_EQ(GenCommand(gen::Cheby{flags_of(0), {}}).apply(in)->samples, in.samples);
}

// ---------------------------------------------------------------- flags

TEST(GenFlags, NormalizeMultipliesByTheReciprocalOfThePeak) {
    Buffer in = make_buffer(6, 1);
    in.samples = {0.1f, -3.0f, 0.7f, 2.9f, 0.3f, -0.2f};
    const auto out = GenCommand(gen::Sine1{flags_of(1), {}}).apply(in);
    const float scale = 1.0f / 3.0f;
    for (std::size_t i = 0; i < 6; ++i) ASSERT_EQ(out->samples[i], in.samples[i] * scale) << i;
    EXPECT_EQ(out->samples[1], -1.0f);
}

TEST(GenFlags, NormalizeOfSilenceStaysSilent) {
    const auto out = GenCommand(gen::Sine2{flags_of(5), {}}).apply(make_buffer(32, 1, 4.0f));
    EXPECT_EQ(out->samples, std::vector<float>(32, 0.0f));
    for (float v : out->samples) EXPECT_FALSE(std::isnan(v));
}

TEST(GenFlags, NormalizeIgnoresNaN) {
    Buffer in = make_buffer(4, 1);
    in.samples = {std::numeric_limits<float>::quiet_NaN(), 2.0f, -0.5f, 1.0f};
    const auto out = GenCommand(gen::Cheby{flags_of(1), {}}).apply(in);
    EXPECT_TRUE(std::isnan(out->samples[0]));
    EXPECT_EQ(out->samples[1], 1.0f);
    EXPECT_EQ(out->samples[2], -0.25f);
    EXPECT_EQ(out->samples[3], 0.5f);
}

TEST(GenFlags, WavetableWithoutClearStartsFromTheStoredFirstHalf) {
    // The old values are taken as stored, not decoded from their pairs.
    const Buffer in = ramp_buffer(8, 1, 1.0f);  // 1..8
    const auto out = GenCommand(gen::Sine1{flags_of(2), {}}).apply(in);
    // Points 1, 2, 3, 4, periodic.
    EXPECT_EQ(out->samples, (std::vector<float>{0.0f, 1.0f, 1.0f, 1.0f, 2.0f, 1.0f, 7.0f, -3.0f}));
}

TEST(GenFlags, OddLengthWavetableKeepsATrailingZero) {
    struct Case {
        GenCommand command;
        bool periodic;
    };
    const std::vector<Case> cases = {
        {gen::Sine1{flags_of(6), {1.0f}}, true},
        {gen::Sine2{flags_of(2), {{1.0f, 0.5f}}}, true},
        {gen::Sine3{flags_of(3), {{1.0f, 0.5f, 0.25f}}}, true},
        {gen::Cheby{flags_of(2), {0.5f, 0.5f}}, false},
    };
    const Buffer in = ramp_buffer(9, 1, 1.0f);  // last stored sample 9
    for (std::size_t c = 0; c < cases.size(); ++c) {
        const auto out = cases[c].command.apply(in);
        expect_same_shape(*out, in);
        EXPECT_EQ(out->samples[8], 0.0f) << c;
        const auto points = decode_wavetable(std::span<const float>(out->samples).first(8));
        // The last pair points at the first point (periodic) or at itself.
        const float last_slope = out->samples[7];
        EXPECT_EQ(last_slope, (cases[c].periodic ? points[0] : points[3]) - points[3]) << c;
    }
    // A single sample: no point at all, just the zero.
    EXPECT_EQ(GenCommand(gen::Sine1{flags_of(2), {1.0f}}).apply(make_buffer(1, 1, 5.0f))->samples,
              std::vector<float>{0.0f});
}

// ---------------------------------------------------------------- copy

TEST(GenCopy, ClippingRules) {
    struct Case {
        std::uint64_t dst_start;
        std::uint64_t src_start;
        std::int64_t num;
        std::uint64_t copied_from;  // first source index copied
        std::uint64_t copied_to;    // first destination index written
        std::uint64_t count;
    };
    // Destination: 10 samples of −1; source: 6 samples 100..105.
    const std::uint64_t huge = std::uint64_t{1} << 63;
    const std::vector<Case> cases = {
        {0, 0, -1, 0, 0, 6},     // as many as fit: the whole source
        {7, 0, -1, 0, 7, 3},     // room for 3
        {2, 4, -1, 4, 2, 2},     // 2 left in the source
        {1, 1, 3, 1, 1, 3},      // fewer than fit
        {1, 1, 5, 1, 1, 5},      // exactly fit: fit itself
        {1, 1, 50, 1, 1, 5},     // more than fit: fit
        {0, 0, 0, 0, 0, 0},      // zero copies nothing
        {10, 0, -1, 0, 0, 0},    // destination start at the end
        {12, 0, 3, 0, 0, 0},     // beyond the end
        {0, 6, -1, 0, 0, 0},     // source start at the end
        {0, 9, 2, 0, 0, 0},      // source start beyond the end
        {huge, 0, -1, 0, 0, 0},  // no wrap-around from a huge start
        {0, huge, -1, 0, 0, 0}, {0, 0, std::numeric_limits<std::int64_t>::min(), 0, 0, 6},
    };
    Buffer src = make_buffer(3, 2);
    for (std::size_t i = 0; i < 6; ++i) src.samples[i] = 100.0f + static_cast<float>(i);
    const BufferRef source = shared(src);
    const Buffer dst = make_buffer(5, 2, -1.0f);
    for (std::size_t c = 0; c < cases.size(); ++c) {
        const Case& k = cases[c];
        const auto out = GenCommand(gen::Copy{k.dst_start, k.src_start, k.num, source}).apply(dst);
        expect_same_shape(*out, dst);
        std::vector<float> expected(10, -1.0f);
        for (std::uint64_t j = 0; j < k.count; ++j)
            expected[k.copied_to + j] = src.samples[k.copied_from + j];
        EXPECT_EQ(out->samples, expected) << "case " << c;
    }
}

TEST(GenCopy, SelfCopyReadsTheOldSamples) {
    const Buffer in = ramp_buffer(8, 1);
    const BufferRef self = shared(in);
    // Shift right by one over an overlapping range: an in-place forward copy
    // would smear sample 0 across the buffer.
    const auto out = GenCommand(gen::Copy{1, 0, -1, self}).apply(*self);
    EXPECT_EQ(out->samples, (std::vector<float>{0, 0, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(self->samples, in.samples);  // the source is never written
}

// ---------------------------------------------------------------- prepare_partconv

std::vector<float> packed_spectrum(std::vector<float> frame) {
    std::vector<float> spectrum(frame.size());
    EXPECT_TRUE(fft::rfft_into(frame, spectrum));
    return spectrum;
}

TEST(GenPartConv, PartitionCountFollowsTheDestinationLength) {
    struct Case {
        std::size_t len;
        std::size_t parts;
    };
    const std::vector<Case> cases = {{2050, 2}, {2049, 1}, {1026, 1}, {1025, 0}, {1, 0}, {0, 0}, {5000, 2}};
    Buffer src = make_buffer(513, 1);
    for (std::size_t f = 0; f < 513; ++f) src.samples[f] = std::sin(0.05f * static_cast<float>(f)) + 0.01f;
    const BufferRef source = shared(src);
    for (const Case& c : cases) {
        const Buffer dst = make_buffer(c.len, 1, 7.0f);
        const auto out = GenCommand(gen::PreparePartConv{1024, source}).apply(dst);
        expect_same_shape(*out, dst);
        if (c.parts == 0) {
            EXPECT_EQ(out->samples, std::vector<float>(c.len, 0.0f)) << c.len;
            continue;
        }
        EXPECT_EQ(out->samples[0], 512.0f);
        EXPECT_EQ(out->samples[1], static_cast<float>(c.parts));
        for (std::size_t k = 0; k < c.parts; ++k) {
            std::vector<float> frame(1024, 0.0f);
            for (std::size_t j = 0; j < 512 && k * 512 + j < 513; ++j) frame[j] = src.samples[k * 512 + j];
            const auto spectrum = packed_spectrum(frame);
            const std::vector<float> got(out->samples.begin() + 2 + k * 1024,
                                         out->samples.begin() + 2 + (k + 1) * 1024);
            EXPECT_EQ(got, spectrum) << "partition " << k << " of " << c.len;
        }
        for (std::size_t i = 2 + c.parts * 1024; i < c.len; ++i) ASSERT_EQ(out->samples[i], 0.0f) << i;
    }
}

TEST(GenPartConv, ReadsOnlyChannelZeroAndCutsLongSources) {
    // 3 channels, 1000 frames: channel 0 holds f, the others junk.
    Buffer src = make_buffer(1000, 3);
    for (std::size_t f = 0; f < 1000; ++f) {
        src.samples[f * 3] = static_cast<float>(f % 17) - 8.0f;
        src.samples[f * 3 + 1] = 1000.0f;
        src.samples[f * 3 + 2] = -1000.0f;
    }
    const BufferRef source = shared(src);
    // N = 256, H = 128: the source wants 8 partitions, the destination holds 3.
    const auto out = GenCommand(gen::PreparePartConv{256, source}).apply(make_buffer(2 + 3 * 256 + 5, 1));
    EXPECT_EQ(out->samples[0], 128.0f);
    EXPECT_EQ(out->samples[1], 3.0f);
    for (std::size_t k = 0; k < 3; ++k) {
        std::vector<float> frame(256, 0.0f);
        for (std::size_t j = 0; j < 128; ++j) frame[j] = src.samples[(k * 128 + j) * 3];
        const std::vector<float> got(out->samples.begin() + 2 + k * 256,
                                     out->samples.begin() + 2 + (k + 1) * 256);
        EXPECT_EQ(got, packed_spectrum(frame)) << k;
    }
    // A DC partition of 128 ones sums to 128 in bin 0.
    Buffer ones = make_buffer(128, 1, 1.0f);
    const auto dc = GenCommand(gen::PreparePartConv{256, shared(ones)}).apply(make_buffer(300, 1));
    EXPECT_EQ(dc->samples[1], 1.0f);
    EXPECT_EQ(dc->samples[2], 128.0f);
}

TEST(GenPartConv, ZeroChannelSourceCountsAsOneChannel) {
    Buffer src = make_buffer(0, 0);
    src.samples.assign(300, 0.5f);  // a malformed shape still reads as 300 mono frames
    const auto out = GenCommand(gen::PreparePartConv{512, shared(src)}).apply(make_buffer(2 + 3 * 512, 1));
    EXPECT_EQ(out->samples[0], 256.0f);
    EXPECT_EQ(out->samples[1], 2.0f);         // ceil(300 / 256)
    EXPECT_EQ(out->samples[2], 128.0f);       // DC of the first, full partition: 256 frames of 0.5
    EXPECT_EQ(out->samples[2 + 512], 22.0f);  // 44 frames of 0.5 in the second
}

TEST(GenPartConv, EmptySourceOrUnsupportedSizeGivesZeros) {
    const Buffer dst = make_buffer(5000, 1, 3.0f);
    const auto empty = GenCommand(gen::PreparePartConv{1024, shared(make_buffer(0, 1))}).apply(dst);
    EXPECT_EQ(empty->samples, std::vector<float>(5000, 0.0f));
    // Sizes the FFT does not support never size a scratch array; the
    // destination keeps its shape and holds no partition.
    for (std::uint64_t n : {std::uint64_t{0}, std::uint64_t{100}, std::uint64_t{8192}, std::uint64_t{1} << 40,
                            ~std::uint64_t{0}}) {
        const auto out = GenCommand(gen::PreparePartConv{n, shared(make_buffer(4000, 1, 1.0f))}).apply(dst);
        expect_same_shape(*out, dst);
        EXPECT_EQ(out->samples, std::vector<float>(5000, 0.0f)) << n;
    }
}

// ---------------------------------------------------------------- env

std::vector<float> env_frames(const gen::Env& env, std::size_t frames, std::size_t channels = 1) {
    const Buffer in = make_buffer(frames, channels, 9.0f);
    const auto out = GenCommand(env).apply(in);
    EXPECT_EQ(out->samples.size(), frames * channels);
    std::vector<float> values(frames);
    for (std::size_t j = 0; j < frames; ++j) {
        values[j] = out->samples[j * channels];
        for (std::size_t c = 1; c < channels; ++c) EXPECT_EQ(out->samples[j * channels + c], values[j]) << j;
    }
    return values;
}

TEST(GenEnv, LinearRamp) {
    const gen::Env ramp{0.0f, {{1.0f, 1.0f, envshape::Linear, 0.0f}}};
    EXPECT_EQ(env_frames(ramp, 5), (std::vector<float>{0.0f, 0.25f, 0.5f, 0.75f, 1.0f}));
    EXPECT_EQ(env_frames(ramp, 1), (std::vector<float>{0.0f}));
    const gen::Env instant{0.0f, {{1.0f, 0.0f, envshape::Linear, 0.0f}}};
    EXPECT_EQ(env_frames(instant, 4), std::vector<float>(4, 1.0f));
}

TEST(GenEnv, SameValueOnEveryChannel) {
    const gen::Env ramp{1.0f, {{-1.0f, 2.0f, envshape::Linear, 0.0f}}};
    EXPECT_EQ(env_frames(ramp, 5, 3), (std::vector<float>{1.0f, 0.5f, 0.0f, -0.5f, -1.0f}));
}

TEST(GenEnv, SegmentsByTimeShareAndShape) {
    // Times 1, 0, −2 (counts as 0), 3: total 4 over 9 frames, t = j/2.
    const gen::Env env{0.5f,
                       {{1.0f, 1.0f, envshape::Linear, 0.0f},
                        {0.2f, 0.0f, envshape::Linear, 0.0f},
                        {0.4f, -2.0f, envshape::Linear, 0.0f},
                        {0.0f, 3.0f, envshape::Curve, -3.0f}}};
    const auto values = env_frames(env, 9);
    const auto expected = [&](std::size_t j) {
        const float t = (static_cast<float>(j) / 8.0f) * 4.0f;
        if (t < 1.0f) return envshape::shape_value(envshape::Linear, 0.0f, 0.5f, 1.0f, (t - 0.0f) / 1.0f);
        if (t < 4.0f) {
            // The zero-time segments still pass on their levels: the last one starts at 0.4.
            return envshape::shape_value(envshape::Curve, -3.0f, 0.4f, 0.0f, (t - 1.0f) / 3.0f);
        }
        return 0.0f;
    };
    for (std::size_t j = 0; j < 9; ++j) EXPECT_EQ(values[j], expected(j)) << j;
    EXPECT_EQ(values[0], 0.5f);
    EXPECT_EQ(values[2], 0.4f);  // t = 1: the curve segment at position 0 starts from 0.4, not from 1
    EXPECT_EQ(values[8], 0.0f);
}

TEST(GenEnv, ShapesAtTheirFormulas) {
    const std::vector<std::int32_t> shapes = {
        envshape::Step,  envshape::Linear,  envshape::Exponential, envshape::Sine, envshape::Welch,
        envshape::Curve, envshape::Squared, envshape::Cubed,       envshape::Hold, 42};
    for (std::int32_t shape : shapes) {
        const gen::Env env{0.1f, {{0.9f, 2.0f, shape, 4.0f}, {0.3f, 1.0f, shape, 4.0f}}};
        const auto values = env_frames(env, 13);
        for (std::size_t j = 0; j < 13; ++j) {
            const float t = (static_cast<float>(j) / 12.0f) * 3.0f;
            float want = 0.3f;
            if (t < 2.0f) {
                want = envshape::shape_value(shape, 4.0f, 0.1f, 0.9f, (t - 0.0f) / 2.0f);
            } else if (t < 3.0f) {
                want = envshape::shape_value(shape, 4.0f, 0.9f, 0.3f, (t - 2.0f) / 1.0f);
            }
            EXPECT_EQ(values[j], want) << "shape " << shape << " frame " << j;
        }
        EXPECT_EQ(values.back(), 0.3f) << shape;
    }
    // The step shape is at its end level from the first frame on.
    const auto step = env_frames(gen::Env{0.0f, {{0.7f, 1.0f, envshape::Step, 0.0f}}}, 4);
    EXPECT_EQ(step, std::vector<float>(4, 0.7f));
}

TEST(GenEnv, AllTimesZeroOrNegativeGiveTheFinalLevel) {
    const gen::Env env{0.0f, {{0.3f, -1.0f, envshape::Linear, 0.0f}, {0.6f, 0.0f, envshape::Linear, 0.0f}}};
    EXPECT_EQ(env_frames(env, 6, 2), std::vector<float>(6, 0.6f));
}

TEST(GenEnv, NaNTimeCountsAsZero) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const gen::Env env{0.0f, {{5.0f, nan, envshape::Linear, 0.0f}, {1.0f, 1.0f, envshape::Linear, 0.0f}}};
    // The NaN segment only passes on its level.
    EXPECT_EQ(env_frames(env, 3), (std::vector<float>{5.0f, 3.0f, 1.0f}));
}

// ---------------------------------------------------------------- shape

TEST(GenShape, ResultIsANewBufferOfTheSameShape) {
    Buffer in = ramp_buffer(12, 2);
    in.sample_rate = 22050.0;
    const Buffer before = in;
    const std::vector<GenCommand> commands = {
        gen::Sine1{flags_of(7), {1.0f, 0.5f}},
        gen::Sine2{flags_of(0), {{1.0f, 1.0f}}},
        gen::Sine3{flags_of(3), {{2.0f, 1.0f, 0.5f}}},
        gen::Cheby{flags_of(6), {1.0f}},
        gen::Copy{3, 0, 1000000, shared(ramp_buffer(100000, 1))},
        gen::PreparePartConv{256, shared(ramp_buffer(100000, 1))},
        gen::Env{0.0f, {{1.0f, 1.0f, envshape::Linear, 0.0f}}},
    };
    for (const GenCommand& cmd : commands) {
        const auto out = apply_gen(cmd, in);
        ASSERT_NE(out, nullptr);
        expect_same_shape(*out, in);
        EXPECT_NE(out->samples.data(), in.samples.data());
        EXPECT_EQ(in.samples, before.samples) << "tag " << cmd.tag();
    }
}

TEST(GenShape, EmptyBufferStaysEmpty) {
    const Buffer in = make_buffer(0, 2);
    const std::vector<GenCommand> commands = {
        gen::Sine1{flags_of(7), {1.0f}},
        gen::Sine2{flags_of(0), {{1.0f, 1.0f}}},
        gen::Sine3{flags_of(4), {{1.0f, 1.0f, 1.0f}}},
        gen::Cheby{flags_of(1), {1.0f, 2.0f}},
        gen::Copy{0, 0, -1, shared(ramp_buffer(4, 1))},
        gen::PreparePartConv{256, shared(ramp_buffer(4, 1))},
        gen::Env{0.0f, {{1.0f, 1.0f, envshape::Linear, 0.0f}}},
    };
    for (const GenCommand& cmd : commands) {
        const auto out = cmd.apply(in);
        EXPECT_TRUE(out->samples.empty()) << cmd.tag();
        EXPECT_EQ(out->channels, 2u);
    }
}

}  // namespace
