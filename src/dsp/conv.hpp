// Conv: real-time convolution with a long impulse response by uniformly
// partitioned overlap-save in the frequency domain.
//
// The kernel is a buffer prepared by the "prepare_partconv" fill command:
// sample 0 the partition length L = N/2, sample 1 the partition count M, then
// M packed spectra of N floats, each the transform of L kernel samples
// followed by L zeros. Conv keeps the spectra of its last P input frames; per
// frame (every L samples) the output spectrum is the sum over partitions i of
// frame spectrum (now - i) times kernel partition i, and the upper half of its
// inverse transform is the convolution of the L samples that ended the frame.
// So the latency is L samples, reported through `latency`.
//
// A change of kernel number is heard at the next frame, crossfaded linearly
// over one partition from the old kernel's output to the new one's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "src/dsp/ugen.hpp"

namespace tarnweave::dsp::conv::ugen {

class Conv final : public UGen {
  public:
    static constexpr std::size_t kDefaultPartitions = 16;
    static constexpr std::size_t kMaxPartitions = 256;

    static std::unique_ptr<UGen> build(const UGenConfig& config, BuildCtx& ctx);
    // n: a supported transform size; partitions: at most this many used, 1 .. 256.
    Conv(std::size_t n, std::size_t partitions);

    void process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept override;
    [[nodiscard]] std::size_t latency() const noexcept override { return half_; }

    // a += x * h, bin by bin over packed spectra of n floats (complex products
    // for bins 1 .. n/2 - 1, real products for DC and Nyquist), each sum in
    // the order (x.re h.re - x.im h.im) + a.re, (x.im h.re + x.re h.im) + a.im.
    static void mac(float* a, const float* x, const float* h, std::size_t n) noexcept;

  private:
    struct Kernel {
        const float* spectra = nullptr;  // partition i at spectra + i * n
        std::size_t partitions = 0;      // W = min(M, P)
        explicit operator bool() const noexcept { return spectra != nullptr; }
    };

    [[nodiscard]] Kernel kernel_at(const ProcessCtx& ctx, std::int32_t number) const noexcept;
    [[nodiscard]] const float* history(std::size_t age) const noexcept;  // age 0: the newest frame
    void close_sum(const Kernel& k) noexcept;
    void full_sum_into_spare(const Kernel& k) noexcept;
    void frame(const Kernel& old_kernel, const Kernel& new_kernel, std::int32_t number) noexcept;
    void push(const float* values, std::size_t count) noexcept;

    std::size_t n_;
    std::size_t half_;         // L = N/2: partition length, hop and latency
    std::size_t partitions_;   // P
    std::vector<float> ring_;  // the last N input samples
    std::size_t ring_write_ = 0;
    std::vector<float> history_;  // P spectra of N floats
    std::size_t slot_ = 0;        // c: the newest frame's slot
    std::vector<float> acc_, spare_;
    std::vector<float> time_;
    std::vector<float> tail_;
    std::vector<float> values_;  // one frame's L output values
    std::vector<float> out_;     // output queue, 4N floats
    std::size_t mask_;
    std::size_t read_ = 0, write_ = 0, fill_ = 0;
    std::size_t since_ = 0;      // samples since the last frame, 0 .. L - 1
    std::size_t next_ = 1;       // next kernel partition to add into acc_
    std::int32_t current_ = -1;  // J: the kernel number of the last frame
};

}  // namespace tarnweave::dsp::conv::ugen
