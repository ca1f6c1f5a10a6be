// Conv: uniformly partitioned overlap-save convolution (see conv.hpp).
//
// Work per frame of L = N/2 samples: one forward transform of the last N input
// samples into the history, the multiply-accumulate of each kernel partition
// with the history spectrum of matching age, and one inverse transform (two
// while crossfading). Partitions 1 .. W - 1 only need spectra that already
// exist before the frame, so they are added into the accumulator between
// frames, in step with the samples arriving (about (W - 1) / L partitions per
// sample); at the frame only partition 0 and whatever is left remain. This
// spreads the cost of a long kernel evenly over the blocks instead of loading
// every L-th block with W multiply-accumulates.
//
// The multiply-accumulate runs four floats (two bins) at a time through
// core/lanes.hpp with the products and sums of the scalar formula, so the
// vector and scalar paths round identically.
#include "src/dsp/conv.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/fft.hpp"
#include "core/lanes.hpp"

namespace tarnweave::dsp::conv::ugen {

namespace {

using lanes::V4;

// The kernel number: rounded half away from zero, saturating, NaN giving 0.
std::int32_t kernel_number(float v) noexcept {
    if (std::isnan(v)) return 0;
    const float r = std::round(v);
    if (r >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
    if (r <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(r);
}

// A partition count from a float: truncated toward zero, negative or NaN
// giving 0, saturating.
std::size_t count_of(float v) noexcept {
    if (!(v > 0.0f)) return 0;
    if (v >= 18446744073709551616.0f) return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(v);
}

}  // namespace

std::unique_ptr<UGen> Conv::build(const UGenConfig& config, BuildCtx&) {
    const std::size_t n =
        (config.fft_size && fft::supports(*config.fft_size)) ? *config.fft_size : fft::kDefaultSize;
    const std::size_t p =
        std::clamp<std::size_t>(config.partitions.value_or(kDefaultPartitions), 1, kMaxPartitions);
    return std::make_unique<Conv>(n, p);
}

Conv::Conv(std::size_t n, std::size_t partitions)
    : n_(n),
      half_(n / 2),
      partitions_(partitions),
      ring_(n, 0.0f),
      history_(partitions * n, 0.0f),
      acc_(n, 0.0f),
      spare_(n, 0.0f),
      time_(n, 0.0f),
      tail_(n / 2, 0.0f),
      values_(n / 2, 0.0f),
      out_(4 * n, 0.0f),
      mask_(4 * n - 1) {}

void Conv::mac(float* a, const float* x, const float* h, std::size_t n) noexcept {
    a[0] = x[0] * h[0] + a[0];
    a[1] = x[1] * h[1] + a[1];
    if (n < 4) return;
    a[2] = (x[2] * h[2] - x[3] * h[3]) + a[2];
    a[3] = (x[3] * h[2] + x[2] * h[3]) + a[3];
    // Two bins per vector: (re, im, re, im). re = x.re h.re + (-(x.im h.im)),
    // im = x.im h.re + x.re h.im: the same products and sums as above, the
    // subtraction written as the addition of a negated (exact) product.
    const V4 sign = {-1.0f, 1.0f, -1.0f, 1.0f};
    for (std::size_t i = 4; i + 4 <= n; i += 4) {
        const V4 xv = lanes::load(x + i);
        const V4 hv = lanes::load(h + i);
        const V4 h_re = __builtin_shufflevector(hv, hv, 0, 0, 2, 2);
        const V4 h_im = __builtin_shufflevector(hv, hv, 1, 1, 3, 3);
        const V4 x_swapped = __builtin_shufflevector(xv, xv, 1, 0, 3, 2);
        const V4 sum = xv * h_re + (x_swapped * h_im) * sign;
        lanes::store(a + i, sum + lanes::load(a + i));
    }
}

Conv::Kernel Conv::kernel_at(const ProcessCtx& ctx, std::int32_t number) const noexcept {
    if (number < 0) return {};
    const Buffer* b = ctx.buffer(static_cast<std::size_t>(number));
    if (b == nullptr) return {};
    const std::vector<float>& s = b->samples;
    if (s.size() < 2 || s[0] != static_cast<float>(half_)) return {};
    const std::size_t m = count_of(s[1]);
    if (m == 0 || m > (s.size() - 2) / n_) return {};
    return {s.data() + 2, std::min(m, partitions_)};
}

const float* Conv::history(std::size_t age) const noexcept {
    return history_.data() + ((slot_ + age) % partitions_) * n_;
}

void Conv::close_sum(const Kernel& k) noexcept {
    for (std::size_t i = next_; i < k.partitions; ++i) mac(acc_.data(), history(i), k.spectra + i * n_, n_);
    next_ = k.partitions;
    mac(acc_.data(), history(0), k.spectra, n_);
}

void Conv::full_sum_into_spare(const Kernel& k) noexcept {
    lanes::fill(spare_.data(), 0.0f, n_);
    for (std::size_t i = 0; i < k.partitions; ++i) mac(spare_.data(), history(i), k.spectra + i * n_, n_);
    acc_.swap(spare_);
}

void Conv::push(const float* values, std::size_t count) noexcept {
    const std::size_t size = out_.size();
    const std::size_t take = std::min(count, size - fill_);
    std::size_t done = 0;
    while (done < take) {
        const std::size_t w = write_ & mask_;
        const std::size_t run = std::min(take - done, size - w);
        std::memcpy(out_.data() + w, values + done, run * sizeof(float));
        done += run;
        write_ += run;
    }
    fill_ += take;
}

void Conv::frame(const Kernel& old_kernel, const Kernel& new_kernel, std::int32_t number) noexcept {
    // The last N samples, oldest first, become the newest history spectrum.
    slot_ = (slot_ + partitions_ - 1) % partitions_;
    float* spectrum = history_.data() + slot_ * n_;
    const std::size_t older = n_ - ring_write_;
    std::memcpy(spectrum, ring_.data() + ring_write_, older * sizeof(float));
    std::memcpy(spectrum + older, ring_.data(), ring_write_ * sizeof(float));
    fft::rfft_into(std::span<const float>(spectrum, n_), std::span<float>(spectrum, n_));

    const float* upper = time_.data() + half_;
    const float l = static_cast<float>(half_);
    if (old_kernel) {
        close_sum(old_kernel);
        fft::irfft_into(acc_, time_);
        std::memcpy(tail_.data(), upper, half_ * sizeof(float));
        if (new_kernel) {
            full_sum_into_spare(new_kernel);
            fft::irfft_into(acc_, time_);
            for (std::size_t j = 0; j < half_; ++j) {
                const float q = (static_cast<float>(j) + 0.5f) / l;
                values_[j] = q * upper[j] + (1.0f - q) * tail_[j];
            }
        } else {
            for (std::size_t j = 0; j < half_; ++j) {
                const float q = (static_cast<float>(j) + 0.5f) / l;
                values_[j] = (1.0f - q) * tail_[j];
            }
        }
    } else if (new_kernel) {
        if (number == current_) {
            close_sum(new_kernel);
        } else {
            full_sum_into_spare(new_kernel);  // no fade-in from silence
        }
        fft::irfft_into(acc_, time_);
        std::memcpy(values_.data(), upper, half_ * sizeof(float));
    } else {
        lanes::fill(values_.data(), 0.0f, half_);
    }
    push(values_.data(), half_);

    current_ = number;
    lanes::fill(acc_.data(), 0.0f, n_);
    next_ = 1;
    since_ = 0;
}

void Conv::process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept {
    const std::size_t m = out.size();
    const float no_value = 0.0f;
    const std::int32_t number = kernel_number(inputs.size() > 1 && !inputs[1].empty() ? inputs[1][0] : 0.0f);
    const Kernel new_kernel = kernel_at(ctx, number);
    const Kernel old_kernel = (current_ >= 0 && current_ != number) ? kernel_at(ctx, current_) : Kernel{};

    // Spread accumulation of the kernel whose sum is under way.
    const Kernel& summing = old_kernel ? old_kernel : (number == current_ ? new_kernel : old_kernel);
    if (summing && summing.partitions >= 2) {
        const std::size_t arrived = std::min(half_, since_ + m);
        const std::size_t target = ((summing.partitions - 1) * arrived + half_ - 1) / half_;
        for (; next_ <= target; ++next_)
            mac(acc_.data(), history(next_ - 1), summing.spectra + next_ * n_, n_);
    }

    const Lane src = lane(inputs, 0, m, no_value);
    std::size_t j = 0;
    while (j < m) {
        const std::size_t seg = std::min(m - j, half_ - since_);
        // Out first: a frame completed in this segment is heard from the next sample on.
        std::size_t played = 0;
        while (played < std::min(seg, fill_)) {
            const std::size_t r = read_ & mask_;
            const std::size_t run = std::min(std::min(seg, fill_) - played, out_.size() - r);
            std::memcpy(out.data() + j + played, out_.data() + r, run * sizeof(float));
            played += run;
            read_ += run;
        }
        fill_ -= played;
        lanes::fill(out.data() + j + played, 0.0f, seg - played);

        // Then the source into the input ring.
        for (std::size_t done = 0; done < seg;) {
            const std::size_t run = std::min(seg - done, n_ - ring_write_);
            float* dst = ring_.data() + ring_write_;
            if (src.single()) {
                lanes::fill(dst, src[0], run);
            } else {
                std::memcpy(dst, src.p + j + done, run * sizeof(float));
            }
            done += run;
            ring_write_ = (ring_write_ + run) % n_;
        }
        since_ += seg;
        j += seg;
        if (since_ == half_) frame(old_kernel, new_kernel, number);
    }
}

}  // namespace tarnweave::dsp::conv::ugen
