// The stateless core family: version, conversions, time tags, operator
// kernels, windows, white noise, measures and peak caches.
//
// Only the peak builders allocate; every other function here calls nothing
// but noexcept code, so only those two need the exception barrier.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>

#include "core/builtins.hpp"
#include "core/c_guard.hpp"
#include "core/measure.hpp"
#include "core/peaks.hpp"
#include "core/rng.hpp"
#include "core/tempoclock.hpp"
#include "core/window.hpp"
#include "ffi/tarnweave_ffi.h"

namespace builtins = tarnweave::builtins;
namespace measure = tarnweave::measure;
namespace peaks = tarnweave::peaks;
namespace tc = tarnweave::tempoclock;

namespace {

constexpr std::uint32_t kAbiVersion = 14;

// A NULL pointer is an empty array whatever the count says.
std::span<const float> floats(const float* p, size_t n) noexcept {
    return p == nullptr ? std::span<const float>() : std::span<const float>(p, n);
}

// A cache size as the interface gives it: 0 (no cache can be built) when it
// does not fit in size_t.
size_t fitting_size(std::uint64_t size) noexcept {
    // The comparison runs on the 64-bit value, before the cast. Where size_t has 32 bits, a size
    // of 2^32 + 16 would otherwise become 16, and a 16-byte buffer would pass the capacity checks
    // of the build functions.
    return size > SIZE_MAX ? 0 : static_cast<size_t>(size);
}

}  // namespace

extern "C" {

uint32_t tarnweave_core_abi_version(void) {
    return kAbiVersion;
}

double tarnweave_core_hz_to_mel(double hz) {
    return tc::hz_to_mel(hz);
}
double tarnweave_core_mel_to_hz(double mel) {
    return tc::mel_to_hz(mel);
}
double tarnweave_core_hz_to_bark(double hz) {
    return tc::hz_to_bark(hz);
}
double tarnweave_core_bark_to_hz(double bark) {
    return tc::bark_to_hz(bark);
}

// The scale goes through floats(), so a NULL scale reaches the conversion as an empty one even
// when scale_len is not 0. A non-NULL scale must hold scale_len values.
double tarnweave_core_degree_to_midinote(const float* scale, size_t scale_len, double degree, double octave,
                                         double root) {
    return tc::degree_to_midinote(floats(scale, scale_len), degree, octave, root);
}

double tarnweave_core_samples_to_secs(int64_t samples, double rate) {
    return tc::samples_to_secs(samples, rate);
}
int64_t tarnweave_core_secs_to_samples(double secs, double rate) {
    return tc::secs_to_samples(secs, rate);
}
double tarnweave_core_beats_to_secs(double tempo, double base_beats, double base_secs, double beats) {
    return tc::beats_to_secs(tempo, base_beats, base_secs, beats);
}
double tarnweave_core_secs_to_beats(double tempo, double base_beats, double base_secs, double secs) {
    return tc::secs_to_beats(tempo, base_beats, base_secs, secs);
}
double tarnweave_core_bar(double beats, double beats_per_bar) {
    return tc::bar(beats, beats_per_bar);
}
double tarnweave_core_beat_in_bar(double beats, double beats_per_bar) {
    return tc::beat_in_bar(beats, beats_per_bar);
}
double tarnweave_core_quant_delay(double beats, double quantum) {
    return tc::quant_delay(beats, quantum);
}
uint64_t tarnweave_core_ntp_timetag(double ntp_secs) {
    return tc::ntp_timetag(ntp_secs);
}
uint64_t tarnweave_core_unix_to_ntp(double unix_secs) {
    return tc::unix_to_ntp(unix_secs);
}
int64_t tarnweave_core_unix_to_sample(double unix_secs, double base_unix_secs, double rate,
                                      int64_t base_sample) {
    return tc::unix_to_sample(unix_secs, base_unix_secs, rate, base_sample);
}

// Gives 0 when out was filled, -1 for an operator number that from_number does not know, and -2
// for a NULL pointer or a length that does not fit. On either error out is left as it was.
int32_t tarnweave_core_binary(uint32_t op, const float* a, size_t a_len, const float* b, size_t b_len,
                              float* out, size_t n) {
    const auto code = builtins::BinaryOp::from_number(op);
    // The operator is tested before the pointers, so an unknown number gives -1 even when the
    // buffers are NULL too.
    if (!code) return -1;
    if (a == nullptr || b == nullptr || out == nullptr) return -2;
    // Each operand has either one value or exactly n. With n = 64, lengths 64 and 1 pass, while 64
    // and 32 give -2. The slice call gets no other length check from here, so this test must stay
    // in front of it.
    if ((a_len != 1 && a_len != n) || (b_len != 1 && b_len != n)) return -2;
    builtins::binary_slice(*code, std::span<const float>(a, a_len), std::span<const float>(b, b_len),
                           std::span<float>(out, n));
    return 0;
}

// Uses the same codes and the same length rule as tarnweave_core_binary, with one operand: src_len
// is 1 or n.
int32_t tarnweave_core_unary(uint32_t op, const float* src, size_t src_len, float* out, size_t n) {
    const auto code = builtins::UnaryOp::from_number(op);
    if (!code) return -1;
    if (src == nullptr || out == nullptr) return -2;
    if (src_len != 1 && src_len != n) return -2;
    builtins::unary_slice(*code, std::span<const float>(src, src_len), std::span<float>(out, n));
    return 0;
}

void tarnweave_core_window(int32_t kind, float* out, size_t len) {
    if (out == nullptr) return;
    tarnweave::window::Window::fill(tarnweave::window::Window::from_i32(kind), std::span<float>(out, len));
}

void tarnweave_core_whitenoise(uint64_t seed, float* out, size_t len) {
    if (out == nullptr) return;
    // The seed is mixed by the same function that callers use to start their own generator word,
    // and the generator lives only for this call. Equal seeds therefore give equal noise, with
    // nothing carried over between calls.
    tarnweave::rng::NoiseRng gen(tarnweave_rng_seed(seed));
    for (size_t i = 0; i < len; ++i) out[i] = gen.next_signed();
}

// Writes two floats, the peak to out[0] and the RMS to out[1]. len counts the floats in data over
// all channels, not the frames.
int32_t tarnweave_core_stats(const float* data, size_t len, size_t channels, size_t channel, float* out) {
    // channel >= channels also refuses channels == 0, since no channel number is below 0.
    if (data == nullptr || out == nullptr || channel >= channels) return -1;
    const measure::PeakRms r = measure::stats(std::span<const float>(data, len), channels, channel);
    out[0] = r.peak;
    out[1] = r.rms;
    return 0;
}

int32_t tarnweave_core_correlation(const float* a, const float* b, size_t len, float* out) {
    if (a == nullptr || b == nullptr || out == nullptr) return -1;
    const auto r = measure::correlation(std::span<const float>(a, len), std::span<const float>(b, len));
    // A pair of signals for which no correlation is given answers -1, just like a NULL pointer,
    // and out is not written.
    if (!r) return -1;
    out[0] = *r;
    return 0;
}

// out arrives without a capacity, so the caller must provide room for all that measure::lissajous
// writes for len sample pairs.
int32_t tarnweave_core_lissajous(const float* left, const float* right, size_t len, float* out) {
    if (left == nullptr || right == nullptr || out == nullptr) return -1;
    measure::lissajous(std::span<const float>(left, len), std::span<const float>(right, len), out);
    return 0;
}

// Callers size their buffer with this before tarnweave_core_peaks_build, which computes the same
// size again from the same two arguments. 0 means that no cache can be built.
size_t tarnweave_core_peaks_cache_size(size_t samples, size_t base_bucket) {
    return fitting_size(peaks::cache_size(samples, base_bucket));
}

size_t tarnweave_core_peaks_build(const float* samples, size_t count, size_t base_bucket, uint8_t* out,
                                  size_t out_cap) {
    if (samples == nullptr || out == nullptr || base_bucket == 0) return 0;
    // The size follows from the counts, so a short buffer is refused before
    // any building.
    const size_t size = fitting_size(peaks::cache_size(count, base_bucket));
    // write_cache receives a bare pointer and no capacity, so this test is what keeps it inside
    // the caller's buffer.
    if (size == 0 || out_cap < size) return 0;
    // The pyramid is complete before write_cache starts. If building it runs out of memory, the
    // barrier gives 0 and out has not been touched.
    return tarnweave::c_guard<size_t>(
        0, [&] { return peaks::write_cache(peaks::Pyramid::build(samples, count, base_bucket), out); });
}

// Takes frames, whereas tarnweave_core_peaks_multi_build takes the total number of floats. For
// 96000 interleaved floats in 2 channels, ask here with 48000 frames.
size_t tarnweave_core_peaks_multi_cache_size(size_t frames, size_t channels, size_t base_bucket) {
    return fitting_size(peaks::multi_cache_size(frames, channels, base_bucket));
}

size_t tarnweave_core_peaks_multi_build(const float* interleaved, size_t total, size_t channels,
                                        size_t base_bucket, uint8_t* out, size_t out_cap) {
    // Refusing channels == 0 here also keeps the division on the next line defined.
    if (interleaved == nullptr || out == nullptr || channels == 0 || base_bucket == 0) return 0;
    const size_t size = fitting_size(peaks::multi_cache_size(total / channels, channels, base_bucket));
    if (size == 0 || out_cap < size) return 0;
    // Both the building and the writing run inside the barrier, so an exception from either
    // becomes 0 and does not cross into the C caller.
    return tarnweave::c_guard<size_t>(0, [&] {
        const auto m = peaks::MultiPyramid::build_interleaved(std::span<const float>(interleaved, total),
                                                              channels, base_bucket);
        return peaks::write_cache(m, out);
    });
}

}  // extern "C"
