// Conv with kernels prepared by the "prepare_partconv" fill command: latency,
// impulse responses, a long kernel against direct convolution in double
// precision, partition limits, invalid kernels and the crossfade on a kernel
// change.
#include "src/dsp/conv.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/dsp/buffer.hpp"
#include "src/dsp/gen_command.hpp"
#include "src/dsp/registry.hpp"
#include "tests/support/alloc_counter.hpp"
#include "tests/support/ugen_rig.hpp"

using namespace tarnweave;
using namespace tarnweave::dsp;

namespace {

constexpr float kSr = 48000.0f;

// A kernel buffer of `fft_size` spectra holding `kernel`, laid out by the fill
// command into a buffer with room for exactly the partitions it needs.
BufferRef prepared(std::size_t fft_size, const std::vector<float>& kernel,
                   std::optional<std::size_t> room = {}) {
    const std::size_t half = fft_size / 2;
    const std::size_t parts = (kernel.size() + half - 1) / half;
    const std::size_t len = room.value_or(2 + parts * fft_size);
    const BufferRef source = Buffer::make(kernel, 1, kernel.size(), kSr);
    const BufferRef dest = Buffer::make(std::vector<float>(len, 0.0f), 1, len, kSr);
    return apply_gen(GenCommand(gen::PreparePartConv{fft_size, source}), *dest);
}

std::unique_ptr<UGen> make_conv(std::size_t fft_size, std::optional<std::size_t> partitions = {}) {
    UGenConfig c;
    c.fft_size = fft_size;
    c.partitions = partitions;
    BuildCtx b;
    b.sample_rate = kSr;
    auto u = tw_test::build_pure("Conv", b, c);
    if (!u) ADD_FAILURE() << "no constructor for Conv";
    return u;
}

// Runs `in` through Conv in calls of the given sizes (cycled); the kernel
// number per call comes from `kernel_at(first frame of the call)`.
template <class KernelAt>
std::vector<float> run(UGen& conv, const std::vector<BufferRef>& pool, const std::vector<float>& in,
                       KernelAt&& kernel_at, const std::vector<std::size_t>& calls = {64}) {
    std::vector<float> out(in.size(), -999.0f);
    std::size_t c = 0;
    for (std::size_t at = 0; at < in.size(); ++c) {
        const std::size_t n = std::min(calls[c % calls.size()], in.size() - at);
        ProcessCtx ctx = tw_test::process_ctx(kSr, n, kSr);
        ctx.buffers = pool.data();
        ctx.buffer_count = pool.size();
        const float k = kernel_at(at);
        const InputSlice slices[2] = {InputSlice(in.data() + at, n), InputSlice(&k, 1)};
        conv.process(ctx, slices, std::span<float>(out).subspan(at, n));
        at += n;
    }
    return out;
}

std::vector<float> run_with(UGen& conv, const std::vector<BufferRef>& pool, const std::vector<float>& in,
                            float kernel, const std::vector<std::size_t>& calls = {64}) {
    return run(
        conv, pool, in, [kernel](std::size_t) { return kernel; }, calls);
}

std::vector<float> impulse(std::size_t n, std::size_t at = 0) {
    std::vector<float> v(n, 0.0f);
    v[at] = 1.0f;
    return v;
}

// A decaying noise kernel of `n` samples with unit energy.
std::vector<float> decaying_kernel(std::size_t n, std::uint32_t seed) {
    std::vector<float> h = tw_test::uniform_noise(n, seed);
    double energy = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        h[i] *= static_cast<float>(std::exp(-3.0 * static_cast<double>(i) / static_cast<double>(n)));
        energy += static_cast<double>(h[i]) * h[i];
    }
    for (float& x : h) x = static_cast<float>(x / std::sqrt(energy));
    return h;
}

}  // namespace

TEST(Conv, LatencyIsHalfTheTransform) {
    EXPECT_EQ(make_conv(256)->latency(), 128u);
    EXPECT_EQ(make_conv(1024)->latency(), 512u);
    EXPECT_EQ(make_conv(4096)->latency(), 2048u);
    EXPECT_EQ(make_conv(300)->latency(), 512u) << "an unsupported size falls back to 1024";
}

// A one-partition kernel whose first sample is 1 delays the input by L.
TEST(Conv, UnitKernelDelaysByTheLatency) {
    for (std::size_t n : {256u, 512u, 1024u, 2048u, 4096u}) {
        const std::size_t half = n / 2;
        const std::vector<BufferRef> pool{prepared(n, impulse(half))};
        auto conv = make_conv(n);
        const std::vector<float> in = tw_test::uniform_noise(6 * n, 7);
        const std::vector<float> out = run_with(*conv, pool, in, 0.0f);
        for (std::size_t t = 0; t < half; ++t) ASSERT_EQ(out[t], 0.0f) << "N " << n << " t " << t;
        float worst = 0.0f;
        for (std::size_t t = half; t < out.size(); ++t)
            worst = std::max(worst, std::abs(out[t] - in[t - half]));
        EXPECT_LT(worst, 2e-6f) << "N " << n;
    }
}

// An impulse in gives the kernel out, L samples later, for several sizes and
// kernels of several partitions (the last one partial).
TEST(Conv, ImpulseGivesTheKernelAtItsLatency) {
    struct Case {
        std::size_t n, kernel_len;
    } cases[] = {{256, 1000}, {1024, 5000}, {4096, 2048 * 3 + 100}};
    for (const Case& c : cases) {
        const std::size_t half = c.n / 2;
        const std::vector<float> h = decaying_kernel(c.kernel_len, 3);
        const std::vector<BufferRef> pool{nullptr, prepared(c.n, h)};
        auto conv = make_conv(c.n);
        const std::vector<float> out = run_with(*conv, pool, impulse(c.kernel_len + 3 * c.n), 1.0f);
        float worst = 0.0f;
        for (std::size_t t = 0; t < out.size(); ++t) {
            const float want = (t >= half && t - half < h.size()) ? h[t - half] : 0.0f;
            worst = std::max(worst, std::abs(out[t] - want));
        }
        EXPECT_LT(worst, 1e-6f) << "N " << c.n;
    }
}

// A long kernel (64 partitions of 512 at N = 1024, 32768 samples) on a second
// of noise, against direct convolution in double precision. Tolerance: every
// output sample is a sum over 64 partitions of products formed through one
// forward and one inverse single-precision transform; with unit-energy kernel
// and input of amplitude 1 (outputs of RMS about 0.54) the largest error
// measured is 6.2e-7, so 5e-6 leaves room for other transforms' rounding and
// still catches a partition added at the wrong age or twice (errors of the
// size of the signal).
TEST(Conv, LongKernelMatchesDirectConvolution) {
    const std::size_t n = 1024, half = 512;
    const std::vector<float> h = decaying_kernel(64 * half, 11);
    const std::vector<BufferRef> pool{prepared(n, h)};
    const std::vector<float> in = tw_test::uniform_noise(48000, 12);
    auto conv = make_conv(n, 64);
    const std::vector<float> out = run_with(*conv, pool, in, 0.0f);
    double worst = 0.0, sum_sq = 0.0;
    for (std::size_t t = half; t < out.size(); t += 7) {  // every 7th sample keeps the reference quick
        const std::size_t y = t - half;
        double ref = 0.0;
        for (std::size_t k = 0; k < h.size() && k <= y; ++k) ref += static_cast<double>(h[k]) * in[y - k];
        worst = std::max(worst, std::abs(static_cast<double>(out[t]) - ref));
        sum_sq += ref * ref;
    }
    EXPECT_GT(sum_sq, 1000.0) << "the reference is not silent";
    EXPECT_LT(worst, 5e-6);
}

// Partitions 1 .. W - 1 are summed in the same order however the samples
// arrive, so the output does not depend on how calls split the blocks.
TEST(Conv, CallSizesDoNotChangeTheOutput) {
    const std::size_t n = 512;
    const std::vector<BufferRef> pool{prepared(n, decaying_kernel(20 * 256, 5))};
    const std::vector<float> in = tw_test::uniform_noise(30000, 6);
    auto a = make_conv(n, 20);
    auto b = make_conv(n, 20);
    const std::vector<float> whole = run_with(*a, pool, in, 0.0f);
    const std::vector<float> split = run_with(*b, pool, in, 0.0f, {1, 37, 64, 13, 26, 64, 5});
    EXPECT_TRUE(tw_test::same_bits(whole, split));
}

TEST(Conv, PartitionSettingLimitsTheKernel) {
    struct Case {
        std::optional<std::size_t> partitions;
        std::size_t kernel_parts;
        std::size_t used_parts;
    } cases[] = {{4, 10, 4}, {0, 3, 1}, {std::nullopt, 20, 16}, {1000, 300, 256}, {1000, 100, 100}};
    const std::size_t n = 256, half = 128;
    for (const Case& c : cases) {
        std::vector<float> h(c.kernel_parts * half);
        for (std::size_t i = 0; i < h.size(); ++i) h[i] = 1.0f + static_cast<float>(i % 7);
        const std::vector<BufferRef> pool{prepared(n, h)};
        auto conv = make_conv(n, c.partitions);
        const std::vector<float> out = run_with(*conv, pool, impulse(h.size() + 2 * n), 0.0f);
        const std::size_t used = c.used_parts * half;
        for (std::size_t t = half; t < out.size(); ++t) {
            const float want = t - half < used ? h[t - half] : 0.0f;
            ASSERT_NEAR(out[t], want, 2e-5f * 7.0f)
                << "partitions " << c.partitions.value_or(99999) << " t " << t;
        }
    }
}

TEST(Conv, InvalidKernelsGiveSilence) {
    const std::size_t n = 1024;
    std::vector<float> ok = impulse(512);
    const BufferRef good = prepared(n, ok);
    // Prepared for another size: sample 0 is 256, not 512.
    const BufferRef other_size = prepared(512, ok);
    // A header claiming more partitions than the buffer holds.
    std::vector<float> short_samples = good->samples;
    short_samples[1] = 2.0f;
    const BufferRef short_buf = Buffer::make(short_samples, 1, short_samples.size(), kSr);
    std::vector<float> zero_parts = good->samples;
    zero_parts[1] = 0.9f;  // truncates to 0 partitions
    const BufferRef no_parts = Buffer::make(zero_parts, 1, zero_parts.size(), kSr);
    std::vector<float> nan_parts = good->samples;
    nan_parts[1] = std::numeric_limits<float>::quiet_NaN();
    const BufferRef nan_buf = Buffer::make(nan_parts, 1, nan_parts.size(), kSr);
    const BufferRef tiny = Buffer::make({512.0f}, 1, 1, kSr);
    // Too small for any partition: the fill command leaves it all zeros.
    const BufferRef unprepared = prepared(n, ok, 1025);

    const std::vector<BufferRef> pool{good,    other_size, short_buf,  no_parts,
                                      nan_buf, tiny,       unprepared, nullptr};
    const std::vector<float> in = tw_test::uniform_noise(8 * n, 1);
    for (float k : {1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f, 8.0f, 100.0f, -1.0f, -0.6f, 1e12f}) {
        auto conv = make_conv(n);
        const std::vector<float> out = run_with(*conv, pool, in, k);
        EXPECT_EQ(out, std::vector<float>(out.size(), 0.0f)) << "kernel " << k;
    }
    // Numbers round half away from zero: 0.4 and -0.4 name buffer 0, which plays.
    for (float k : {0.4f, -0.4f, std::numeric_limits<float>::quiet_NaN()}) {
        auto conv = make_conv(n);
        const std::vector<float> out = run_with(*conv, pool, in, k);
        EXPECT_NEAR(out[4 * n], in[4 * n - 512], 1e-6f) << "kernel " << k;
    }
}

// Kernel 0 passes the input, kernel 1 doubles it. On DC input, a change from
// 0 to 1 crossfades over one partition: 1 + (j + 0.5) / L, then 2. Ending on
// an invalid kernel fades the old output out over one partition; starting
// from none there is no fade-in.
TEST(Conv, KernelChangesCrossfadeOverOnePartition) {
    const std::size_t n = 256, half = 128;
    std::vector<float> twice = impulse(half);
    twice[0] = 2.0f;
    const std::vector<BufferRef> pool{prepared(n, impulse(half)), prepared(n, twice)};
    const std::vector<float> dc(64 * 40, 1.0f);
    const std::size_t change = 64 * 20;

    struct Case {
        float before, after;
        float level_before, level_after;
        bool fade;
    } cases[] = {{0, 1, 1, 2, true}, {1, 0, 2, 1, true}, {0, 9, 1, 0, true}, {9, 1, 0, 2, false}};
    for (const Case& c : cases) {
        auto conv = make_conv(n);
        const std::vector<float> out =
            run(*conv, pool, dc, [&](std::size_t at) { return at < change ? c.before : c.after; });
        // Find where the output leaves its old level (the first frame after the change).
        std::size_t start = 0;
        for (std::size_t t = 2 * half; t < out.size(); ++t) {
            if (std::abs(out[t] - c.level_before) > 1e-4f) {
                start = t;
                break;
            }
        }
        ASSERT_GE(start, change) << c.before << " -> " << c.after;
        ASSERT_LT(start, change + 2 * half) << c.before << " -> " << c.after;
        const std::size_t fade_len = c.fade ? half : 0;
        for (std::size_t j = 0; j < fade_len; ++j) {
            const float q = (static_cast<float>(j) + 0.5f) / static_cast<float>(half);
            ASSERT_NEAR(out[start + j], q * c.level_after + (1.0f - q) * c.level_before, 1e-5f)
                << c.before << " -> " << c.after << " j " << j;
        }
        for (std::size_t t = start + fade_len; t < out.size(); ++t)
            ASSERT_NEAR(out[t], c.level_after, 1e-5f) << c.before << " -> " << c.after << " t " << t;
    }
}

TEST(Conv, ProcessAllocatesAndLocksNothing) {
    const std::size_t n = 4096;
    const std::vector<BufferRef> pool{prepared(n, decaying_kernel(8 * 2048, 2)), prepared(n, impulse(2048))};
    auto conv = make_conv(n, 8);
    const std::vector<float> in = tw_test::uniform_noise(64 * 300, 3);
    std::vector<float> out(64);
    ProcessCtx ctx = tw_test::process_ctx(kSr, 64, kSr);
    ctx.buffers = pool.data();
    ctx.buffer_count = pool.size();
    const auto used = tw_test::usage_during([&] {
        for (std::size_t c = 0; c < 300; ++c) {
            const float k = c < 150 ? 0.0f : 1.0f;  // a crossfade on the way
            const InputSlice slices[2] = {InputSlice(in.data() + 64 * c, 64), InputSlice(&k, 1)};
            conv->process(ctx, slices, out);
        }
    });
    EXPECT_EQ(used.allocs, 0);
    EXPECT_EQ(used.locks, 0);
    EXPECT_NE(out, std::vector<float>(64, 0.0f));
}
