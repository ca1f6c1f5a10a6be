// The buffer family: buffer players and readers (PlayBuf, BufRd), the
// wavetable oscillators (Osc, OscN, VOsc), the waveshaper (Shaper) and the
// buffer information UGens (BufSampleRate, BufRateScale, BufFrames,
// BufChannels, BufDur).
//
// Numerics. Buffer positions (PlayBuf, BufRd) are frames in double precision;
// the interpolation fraction is rounded to f32 once and the blend
// b·x + (1 − x)·a is single precision in that order. The oscillators keep
// their phase in cycles in double precision and wrap it with fmod only when it
// leaves [0, 1); a table is read as t[2k] + (f + 1)·t[2k+1] in single
// precision (the wavetable layout of src/dsp/wavetable.hpp), which is the
// linear interpolation between points k and k + 1 at one multiply and one add.
//
// Runs. Each reader works on runs of up to 64 frames in two passes: the
// positions (PlayBuf's phase chain, BufRd's wrapped or clamped phases, the
// oscillators' lookup positions), which depend frame on frame and stay
// scalar unless a shortcut is proved or checked to give the chain's bits,
// then the reads and blends, where frames are independent, in vector lanes
// picked once at load time. Every vector form does the scalar form's
// operations in its order, lane by lane, so the bits do not depend on the
// path taken.
//
// Bad numbers. Buffer numbers and channels are clamped to at least 0 (NaN is
// 0) and truncated with saturation, so -1 reads buffer 0. A non-finite rate or
// frequency holds the phase instead of poisoning it for good, a non-finite
// phase input offsets nothing, and a non-finite buffer position reads frame 0.
// A buffer position wrapped into [0, frames) is folded back to 0 when adding
// the frames to a tiny negative remainder rounds it up to the frames
// themselves (one past the end, which would read silence). With these rules no
// input makes a reader emit NaN except Shaper, whose NaN signal passes through.
#include "src/dsp/buf.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "core/cpu.hpp"
#include "src/dsp/registry_tables.hpp"

namespace tarnweave::dsp {

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr std::size_t kMaxIndex = std::numeric_limits<std::size_t>::max();

void zero(Output out) noexcept {
    std::fill(out.begin(), out.end(), 0.0f);
}

// The compiler guarantees the declared inputs, each of one value or at least
// one per output element; anything else renders silence rather than reading
// out of bounds.
bool usable(Inputs inputs, std::size_t needed, std::size_t n) noexcept {
    if (inputs.size() < needed) return false;
    for (std::size_t i = 0; i < needed; ++i) {
        const std::size_t len = inputs[i].size();
        if (len == 0 || (len != 1 && len < n)) return false;
    }
    return true;
}

// max(v, 0) truncated to an unsigned index, saturating; NaN gives 0.
std::size_t to_index(double v) noexcept {
    if (!(v > 0.0)) return 0;
    if (v >= 18446744073709551616.0) return kMaxIndex;
    return static_cast<std::size_t>(v);
}

// p modulo len into [0, len). A tiny negative p plus len can round to len
// itself, which is the position 0 of the next cycle. A position less than one
// length outside the range (the usual case) skips fmod: its remainder is p
// itself or p − len, both exact.
double wrap(double p, double len) noexcept {
    double r;
    if (p >= len && p < 2.0 * len) {
        r = p - len;
    } else if (p < 0.0 && p > -len) {
        r = p;
    } else {
        r = std::fmod(p, len);
    }
    if (r < 0.0) r += len;
    return r >= len ? 0.0 : r;
}

// ---- buffer frames ------------------------------------------------------------------

// The players work in runs of at most this many frames: first the chain of
// positions, which depends frame on frame and stays scalar, into a stack
// array; then the reads, where frames are independent, in vector lanes.
constexpr std::size_t kRun = 64;

// One channel of one buffer, read at frame positions.
struct ChannelReader {
    const Buffer& b;
    std::size_t chan;

    float sample(std::size_t f) const noexcept {
        return f < b.frames && chan < b.channels ? b.samples[f * b.channels + chan] : 0.0f;
    }

    // Linear interpolation at p >= 0 between frame i = trunc(p) and its
    // successor, which wraps to frame 0 when looping and repeats frame i
    // otherwise.
    float interpolate(double p, bool loop) const noexcept {
        const std::size_t i = to_index(p);
        const std::size_t j = i < b.frames && i + 1 < b.frames ? i + 1 : (loop ? 0 : i);
        const float x = static_cast<float>(p - static_cast<double>(i));
        const float a = sample(i);
        const float c = sample(j);
        return c * x + (1.0f - x) * a;
    }

    // out[k] = interpolate(pos[k], loop) for n positions, each in [0, frames)
    // (or -0).
    void read(const double* pos, std::size_t n, bool loop, float* out) const noexcept;
};

// The reads of a run whose positions all lie in [0, frames): the same
// operations as ChannelReader::interpolate, with the bounds it tests known to
// hold. `s` is the channel's first sample, `step` the channel count.
void read_run_portable(const float* s, std::size_t step, std::size_t frames, const double* pos, std::size_t n,
                       bool loop, float* out) noexcept {
    for (std::size_t k = 0; k < n; ++k) {
        const double p = pos[k];
        const auto i = static_cast<std::size_t>(p);
        const std::size_t j = i + 1 < frames ? i + 1 : (loop ? 0 : i);
        const float x = static_cast<float>(p - static_cast<double>(i));
        const float a = s[i * step];
        const float c = s[j * step];
        out[k] = c * x + (1.0f - x) * a;
    }
}

#if defined(__x86_64__)
// Eight frames a step: truncation, the fraction, the successor and both
// samples in 32-bit lanes (the caller keeps every sample index below 2^31),
// the blend in single precision in the order of the scalar form; the rest as
// the portable form does them.
__attribute__((target("avx2"))) void read_run_avx2(const float* s, std::size_t step, std::size_t frames,
                                                   const double* pos, std::size_t n, bool loop,
                                                   float* out) noexcept {
    const __m256i vstep = _mm256_set1_epi32(static_cast<int>(step));
    const __m256i vlast = _mm256_set1_epi32(static_cast<int>(frames - 1));
    const __m256i one = _mm256_set1_epi32(1);
    const __m256 fone = _mm256_set1_ps(1.0f);
    std::size_t k = 0;
    for (; k + 8 <= n; k += 8) {
        const __m256d p0 = _mm256_loadu_pd(pos + k);
        const __m256d p1 = _mm256_loadu_pd(pos + k + 4);
        const __m128i i0 = _mm256_cvttpd_epi32(p0);
        const __m128i i1 = _mm256_cvttpd_epi32(p1);
        const __m128 x0 = _mm256_cvtpd_ps(_mm256_sub_pd(p0, _mm256_cvtepi32_pd(i0)));
        const __m128 x1 = _mm256_cvtpd_ps(_mm256_sub_pd(p1, _mm256_cvtepi32_pd(i1)));
        const __m256i i = _mm256_set_m128i(i1, i0);
        const __m256 x = _mm256_set_m128(x1, x0);
        const __m256i at_end = _mm256_cmpeq_epi32(i, vlast);
        const __m256i wrap_to = loop ? _mm256_setzero_si256() : i;
        const __m256i j = _mm256_blendv_epi8(_mm256_add_epi32(i, one), wrap_to, at_end);
        const __m256 a = _mm256_i32gather_ps(s, _mm256_mullo_epi32(i, vstep), 4);
        const __m256 c = _mm256_i32gather_ps(s, _mm256_mullo_epi32(j, vstep), 4);
        _mm256_storeu_ps(out + k, _mm256_add_ps(_mm256_mul_ps(c, x), _mm256_mul_ps(_mm256_sub_ps(fone, x), a)));
    }
    read_run_portable(s, step, frames, pos + k, n - k, loop, out + k);
}

// Sixteen frames a step, the last step masked to the frames left (the
// zero-masked conversions compile to the plain ones; the plain intrinsics trip
// a false uninitialised warning in GCC 12). Playback at moderate rates reads
// frames that lie close together: when every sample of the step falls in 32
// (or 64) consecutive floats of the buffer, those are loaded as two (or four)
// vectors and the samples picked out of them by permutation, which costs far
// less than a gather; otherwise (fast rates, a wrap to frame 0, the end of the
// buffer) the samples are gathered. `avail` is the count of floats from `s`
// to the end of the buffer.
__attribute__((target("avx512f"))) void read_run_avx512(const float* s, std::size_t step, std::size_t frames,
                                                        std::size_t avail, const double* pos, std::size_t n,
                                                        bool loop, float* out) noexcept {
    const __m512i vstep = _mm512_set1_epi32(static_cast<int>(step));
    const __m512i vlast = _mm512_set1_epi32(static_cast<int>(frames - 1));
    const __m512i one = _mm512_set1_epi32(1);
    const __m512i w32 = _mm512_set1_epi32(32);
    const __m512i w64 = _mm512_set1_epi32(64);
    const __m512 fone = _mm512_set1_ps(1.0f);
    for (std::size_t k = 0; k < n; k += 16) {
        const std::size_t left = std::min<std::size_t>(n - k, 16);
        const auto live = static_cast<__mmask16>((1u << left) - 1u);
        const __m512d p0 = _mm512_maskz_loadu_pd(static_cast<__mmask8>(live), pos + k);
        const __m512d p1 = _mm512_maskz_loadu_pd(static_cast<__mmask8>(live >> 8), pos + k + 8);
        const __m256i i0 = _mm512_maskz_cvttpd_epi32(0xFF, p0);
        const __m256i i1 = _mm512_maskz_cvttpd_epi32(0xFF, p1);
        const __m256 x0 = _mm512_maskz_cvtpd_ps(0xFF, _mm512_sub_pd(p0, _mm512_maskz_cvtepi32_pd(0xFF, i0)));
        const __m256 x1 = _mm512_maskz_cvtpd_ps(0xFF, _mm512_sub_pd(p1, _mm512_maskz_cvtepi32_pd(0xFF, i1)));
        const __m512i i =
            _mm512_maskz_inserti64x4(0xFF, _mm512_maskz_inserti64x4(0xFF, _mm512_setzero_si512(), i0, 0), i1, 1);
        const __m512 x = _mm512_castpd_ps(_mm512_maskz_insertf64x4(
            0xFF, _mm512_maskz_insertf64x4(0xFF, _mm512_setzero_pd(), _mm256_castps_pd(x0), 0),
            _mm256_castps_pd(x1), 1));
        const __mmask16 at_end = _mm512_cmpeq_epi32_mask(i, vlast);
        const __m512i j =
            _mm512_mask_mov_epi32(_mm512_add_epi32(i, one), at_end, loop ? _mm512_setzero_si512() : i);
        const __m512i ia = step == 1 ? i : _mm512_mullo_epi32(i, vstep);
        const __m512i ja = step == 1 ? j : _mm512_mullo_epi32(j, vstep);
        // The window starts at the lower end of the step's first and last
        // frames, which is its lowest frame when the positions run one way.
        const std::size_t lo =
            std::min(static_cast<std::size_t>(pos[k]), static_cast<std::size_t>(pos[k + left - 1])) * step;
        const __m512i base = _mm512_set1_epi32(static_cast<int>(lo));
        const __m512i ra = _mm512_sub_epi32(ia, base);
        const __m512i rc = _mm512_sub_epi32(ja, base);
        const __mmask16 in32 = _mm512_cmplt_epu32_mask(ra, w32) & _mm512_cmplt_epu32_mask(rc, w32);
        __m512 a;
        __m512 c;
        if ((in32 & live) == live && lo + 32 <= avail) {
            const __m512 v0 = _mm512_loadu_ps(s + lo);
            const __m512 v1 = _mm512_loadu_ps(s + lo + 16);
            a = _mm512_permutex2var_ps(v0, ra, v1);
            c = _mm512_permutex2var_ps(v0, rc, v1);
        } else if (((_mm512_cmplt_epu32_mask(ra, w64) & _mm512_cmplt_epu32_mask(rc, w64)) & live) == live &&
                   lo + 64 <= avail) {
            // Indices 32..63 pick from the upper pair (the permutation reads
            // the low five bits).
            const __m512 v0 = _mm512_loadu_ps(s + lo);
            const __m512 v1 = _mm512_loadu_ps(s + lo + 16);
            const __m512 v2 = _mm512_loadu_ps(s + lo + 32);
            const __m512 v3 = _mm512_loadu_ps(s + lo + 48);
            const __mmask16 upper_a = _mm512_cmpge_epu32_mask(ra, w32);
            const __mmask16 upper_c = _mm512_cmpge_epu32_mask(rc, w32);
            a = _mm512_mask_blend_ps(upper_a, _mm512_permutex2var_ps(v0, ra, v1), _mm512_permutex2var_ps(v2, ra, v3));
            c = _mm512_mask_blend_ps(upper_c, _mm512_permutex2var_ps(v0, rc, v1), _mm512_permutex2var_ps(v2, rc, v3));
        } else {
            a = _mm512_mask_i32gather_ps(_mm512_setzero_ps(), live, ia, s, 4);
            c = _mm512_mask_i32gather_ps(_mm512_setzero_ps(), live, ja, s, 4);
        }
        _mm512_mask_storeu_ps(out + k, live,
                              _mm512_add_ps(_mm512_mul_ps(c, x), _mm512_mul_ps(_mm512_sub_ps(fone, x), a)));
    }
}
#endif

using ReadRunFn = void (*)(const float*, std::size_t, std::size_t, std::size_t, const double*, std::size_t,
                           bool, float*) noexcept;

// The avail argument only matters to the AVX-512 form.
void read_run_base(const float* s, std::size_t step, std::size_t frames, std::size_t, const double* pos,
                   std::size_t n, bool loop, float* out) noexcept {
    read_run_portable(s, step, frames, pos, n, loop, out);
}

#if defined(__x86_64__)
void read_run_avx2_form(const float* s, std::size_t step, std::size_t frames, std::size_t, const double* pos,
                        std::size_t n, bool loop, float* out) noexcept {
    read_run_avx2(s, step, frames, pos, n, loop, out);
}
#endif

const ReadRunFn kReadRun = [] {
#if defined(__x86_64__)
    if (cpu::avx512f()) return &read_run_avx512;
    if (cpu::avx2()) return &read_run_avx2_form;
#endif
    return &read_run_base;
}();

void ChannelReader::read(const double* pos, std::size_t n, bool loop, float* out) const noexcept {
    if (n < 4) {  // too few for the vector forms to pay for their set-up
        for (std::size_t k = 0; k < n; ++k) out[k] = interpolate(pos[k], loop);
        return;
    }
    if (chan >= b.channels) {
        // Every sample reads as 0, and c·x + (1 − x)·a of zeros is +0.
        std::fill(out, out + n, 0.0f);
        return;
    }
    constexpr std::size_t kLaneIndexLimit = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
    if (b.samples.size() <= kLaneIndexLimit) {
        kReadRun(b.samples.data() + chan, b.channels, b.frames, b.samples.size() - chan, pos, n, loop, out);
        return;
    }
    for (std::size_t k = 0; k < n; ++k) out[k] = interpolate(pos[k], loop);
}

// ---- wavetables -----------------------------------------------------------------------

// Reads a table of `points` points (2·points floats) at the unwrapped, finite
// phase x in cycles. points >= 1.
float table_read(const float* t, std::size_t points, double x) noexcept {
    if (!(x >= 0.0 && x < 1.0)) {
        x = std::fmod(x, 1.0);
        if (x < 0.0) x += 1.0;
    }
    const double pos = x * static_cast<double>(points);
    const std::size_t k = std::min(to_index(std::floor(pos)), points - 1);
    const float f = static_cast<float>(pos - static_cast<double>(k));
    return t[2 * k] + (f + 1.0f) * t[2 * k + 1];
}

// The running phase after one increment, wrapped into [0, 1) when it leaves
// it. A non-finite increment (NaN or infinite freq, or a rate of 0) holds it.
// Within one cycle outside [0, 1) (the usual case) the remainder needs no
// fmod: for a phase in [1, 2) it is phase − 1 and for one in (−1, 0) the phase
// itself, both exact, so adding 1 to the latter is the same operation.
double advance(double phase, double inc) noexcept {
    if (!std::isfinite(inc)) return phase;
    phase += inc;
    if (phase >= 1.0 || phase < 0.0) {
        if (phase < 2.0 && phase > -1.0) return phase >= 1.0 ? phase - 1.0 : phase + 1.0;
        phase = std::fmod(phase, 1.0);
        if (phase < 0.0) phase += 1.0;
    }
    return phase;
}

// The per-frame phase increment (freq / rate) and lookup offset (phase input
// in cycles) of the wavetable oscillators. A single-valued input is converted
// once per call; the double operations are the same either way, so the bits
// do not depend on the input's shape.
class PhaseDrive {
  public:
    PhaseDrive(InputSlice freq, InputSlice phase_in, float rate) noexcept
        : freq_(freq),
          phase_in_(phase_in),
          rate_(static_cast<double>(rate)),
          inc0_(increment_of(freq[0])),
          offset0_(offset_of(phase_in[0])) {}

    // Both inputs hold one value for the call.
    bool held() const noexcept { return freq_.size() == 1 && phase_in_.size() == 1; }
    double held_increment() const noexcept { return inc0_; }
    double held_offset() const noexcept { return offset0_; }

    double increment(std::size_t i) const noexcept {
        return freq_.size() == 1 ? inc0_ : increment_of(freq_[i]);
    }

    // The lookup position of frame i at the running phase. A non-finite phase
    // input offsets nothing, so the position is always finite.
    double lookup(std::size_t i, double phase) const noexcept {
        return (phase_in_.size() == 1 ? offset0_ : offset_of(phase_in_[i])) + phase;
    }

  private:
    double increment_of(float freq) const noexcept { return static_cast<double>(freq) / rate_; }
    static double offset_of(float radians) noexcept {
        return std::isfinite(radians) ? static_cast<double>(radians) / kTwoPi : 0.0;
    }

    InputSlice freq_;
    InputSlice phase_in_;
    double rate_;
    double inc0_;
    double offset0_;
};

// ---- wavetable runs ---------------------------------------------------------------------
//
// The oscillators first run their phase chain for a run of frames, keeping
// each frame's lookup position, then read the table at all of them at once.
// The vector forms below do table_read's operations lane by lane. The wrap
// into [0, 1) uses x − trunc(x) with the sign of x, which is fmod(x, 1) bit for
// bit for every finite x (the remainder is exact either way, and fmod's zero
// keeps the sign of x). Table indices travel in 32-bit lanes, so these forms
// take tables of fewer than 2^31 samples.

constexpr std::size_t kLaneLimit = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());

void table_run_portable(const float* t, std::size_t points, const double* x, std::size_t n,
                        float* out) noexcept {
    for (std::size_t k = 0; k < n; ++k) out[k] = table_read(t, points, x[k]);
}

void plain_run_portable(const float* s, std::size_t step, std::size_t frames, const double* x, std::size_t n,
                        float* out) noexcept {
    const double f = static_cast<double>(frames);
    for (std::size_t k = 0; k < n; ++k) {
        double v = x[k];
        if (!(v >= 0.0 && v < 1.0)) {
            v = std::fmod(v, 1.0);
            if (v < 0.0) v += 1.0;
        }
        out[k] = s[std::min(to_index(std::floor(v * f)), frames - 1) * step];
    }
}

#if defined(__x86_64__)
// x wrapped into [0, 1] as table_read wraps it (1 itself only from a tiny
// negative remainder plus 1).
__attribute__((target("avx512f,avx512vl,avx512dq"), always_inline)) inline __m512d unit_wrap_avx512(__m512d x) noexcept {
    const __m512d one = _mm512_set1_pd(1.0);
    const __mmask8 inside = _mm512_cmp_pd_mask(x, _mm512_setzero_pd(), _CMP_GE_OQ) &
                            _mm512_cmp_pd_mask(x, one, _CMP_LT_OQ);
    const __m512i sign = _mm512_set1_epi64(static_cast<long long>(0x8000000000000000ull));
    const __m512d frac = _mm512_sub_pd(x, _mm512_maskz_roundscale_pd(0xFF, x, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC));
    __m512d r = _mm512_castsi512_pd(_mm512_maskz_or_epi64(0xFF, _mm512_maskz_andnot_epi64(0xFF, sign, _mm512_castpd_si512(frac)),
                                                    _mm512_maskz_and_epi64(0xFF, sign, _mm512_castpd_si512(x))));
    r = _mm512_mask_add_pd(r, _mm512_cmp_pd_mask(r, _mm512_setzero_pd(), _CMP_LT_OQ), r, one);
    return _mm512_mask_blend_pd(inside, r, x);
}

// Eight frames a step: each table point's pair t[2k], t[2k+1] is one 64-bit
// element, gathered at once and split into its halves.
__attribute__((target("avx512f,avx512vl,avx512dq"))) void table_run_avx512(const float* t, std::size_t points, const double* x,
                                                         std::size_t n, float* out) noexcept {
    const __m512d pts = _mm512_set1_pd(static_cast<double>(points));
    const __m256i last = _mm256_set1_epi32(static_cast<int>(points - 1));
    const __m256 fone = _mm256_set1_ps(1.0f);
    std::size_t k = 0;
    for (; k + 8 <= n; k += 8) {
        const __m512d pos = _mm512_mul_pd(unit_wrap_avx512(_mm512_loadu_pd(x + k)), pts);
        const __m256i i = _mm256_min_epi32(_mm512_maskz_cvttpd_epi32(0xFF, pos), last);
        const __m256 f = _mm512_maskz_cvtpd_ps(0xFF, _mm512_sub_pd(pos, _mm512_maskz_cvtepi32_pd(0xFF, i)));
        const __m512i pair =
            _mm512_mask_i32gather_epi64(_mm512_setzero_si512(), 0xFF, i, reinterpret_cast<const void*>(t), 8);
        const __m256 t0 = _mm256_castsi256_ps(_mm512_maskz_cvtepi64_epi32(0xFF, pair));
        const __m256 t1 = _mm256_castsi256_ps(_mm512_maskz_cvtepi64_epi32(0xFF, _mm512_maskz_srli_epi64(0xFF, pair, 32)));
        _mm256_storeu_ps(out + k, _mm256_add_ps(t0, _mm256_mul_ps(_mm256_add_ps(f, fone), t1)));
    }
    table_run_portable(t, points, x + k, n - k, out + k);
}

__attribute__((target("avx512f,avx512vl,avx512dq"))) void plain_run_avx512(const float* s, std::size_t step, std::size_t frames,
                                                         const double* x, std::size_t n, float* out) noexcept {
    const __m512d f = _mm512_set1_pd(static_cast<double>(frames));
    const __m256i last = _mm256_set1_epi32(static_cast<int>(frames - 1));
    const __m256i vstep = _mm256_set1_epi32(static_cast<int>(step));
    std::size_t k = 0;
    for (; k + 8 <= n; k += 8) {
        const __m512d pos = _mm512_mul_pd(unit_wrap_avx512(_mm512_loadu_pd(x + k)), f);
        const __m256i i = _mm256_min_epi32(_mm512_maskz_cvttpd_epi32(0xFF, pos), last);
        _mm256_storeu_ps(out + k, _mm256_mmask_i32gather_ps(_mm256_setzero_ps(), 0xFF,
                                                            _mm256_mullo_epi32(i, vstep), s, 4));
    }
    plain_run_portable(s, step, frames, x + k, n - k, out + k);
}
#endif

using TableRunFn = void (*)(const float*, std::size_t, const double*, std::size_t, float*) noexcept;
using PlainRunFn = void (*)(const float*, std::size_t, std::size_t, const double*, std::size_t, float*) noexcept;

struct TableKernels {
    TableRunFn table;
    PlainRunFn plain;
};

const TableKernels kTable = [] {
#if defined(__x86_64__)
    if (cpu::avx512_vl_dq()) return TableKernels{&table_run_avx512, &plain_run_avx512};
#endif
    return TableKernels{&table_run_portable, &plain_run_portable};
}();

// out[k] = table_read(t, points, x[k]) for n finite positions.
void table_run(const float* t, std::size_t points, const double* x, std::size_t n, float* out) noexcept {
    if (n >= 8 && 2 * points <= kLaneLimit) return kTable.table(t, points, x, n, out);
    table_run_portable(t, points, x, n, out);
}

// The wavetable of a slot read at n positions, or zeros when the slot is
// missing or holds fewer than two samples (no whole point).
void slot_run(const ProcessCtx& ctx, std::size_t slot, const double* x, std::size_t n, float* out) noexcept {
    const Buffer* b = ctx.buffer(slot);
    if (b == nullptr || b->samples.size() < 2) return std::fill(out, out + n, 0.0f);
    table_run(b->samples.data(), b->samples.size() / 2, x, n, out);
}

// The lookup positions of a run of frames from `start`, advancing the phase
// frame by frame.
void lookup_chain(const PhaseDrive& drive, double& phase, std::size_t start, double* x, std::size_t m) noexcept {
    double p = phase;
    if (drive.held()) {  // the common case, without a test of the inputs' shape per frame
        const double inc = drive.held_increment();
        const double offset = drive.held_offset();
        for (std::size_t i = 0; i < m; ++i) {
            x[i] = offset + p;
            p = advance(p, inc);
        }
        phase = p;
        return;
    }
    for (std::size_t i = 0; i < m; ++i) {
        x[i] = drive.lookup(start + i, p);
        p = advance(p, drive.increment(start + i));
    }
    phase = p;
}

}  // namespace

// ---- PlayBuf ------------------------------------------------------------------------

namespace buf {

std::unique_ptr<UGen> PlayBuf::build(const UGenConfig&, BuildCtx&) {
    return std::make_unique<PlayBuf>();
}

namespace {

// The positions of up to kRun frames of PlayBuf from `phase` (see
// PlayBuf::process for the rule), stopping at the first frame that finds the
// player finished without looping: that frame and the rest of the call are
// silent. Returns the count of positions written.
template <class Rate>
std::size_t play_positions(double& phase, bool& finished, Rate rate, double frames, bool can_wrap,
                           double* pos, std::size_t m) noexcept {
    double p = phase;
    bool done = finished;
    std::size_t k = 0;
    for (; k < m; ++k) {
        if (done || p >= frames || p < 0.0) {
            if (!can_wrap) {
                done = true;
                break;
            }
            p = wrap(p, frames);
            done = false;
        }
        pos[k] = p;
        const double r = rate(k);
        if (std::isfinite(r)) p += r;
    }
    phase = p;
    finished = done;
    return k;
}

// The exponent of the lowest set bit of a finite, non-zero double.
int low_bit(double d) noexcept {
    const auto bits = std::bit_cast<std::uint64_t>(d);
    const auto exponent = static_cast<int>((bits >> 52) & 0x7FF);
    const std::uint64_t mantissa = bits & ((std::uint64_t{1} << 52) - 1);
    if (exponent == 0) return -1074 + std::countr_zero(mantissa);
    return exponent - 1075 + std::countr_zero(mantissa | (std::uint64_t{1} << 52));
}

// True when every sum of the chain p0 + r + r + ... over a run (at most kRun
// steps), and every product k·r, is exact: p0 and r (a float's value) are
// multiples of 2^e, where e is the lower of their lowest bits, and |p0| and
// kRun·|r| both stay below 2^(52+e), so each sum is a multiple of 2^e below
// 2^(53+e). Then p0 + k·r is bit for bit the chain's k-th position.
bool exact_run(double p0, double r) noexcept {
    int e = low_bit(r);
    if (p0 != 0.0) e = std::min(e, low_bit(p0));
    const int top = 52 + e + 1023;  // the biased exponent of 2^(52+e)
    if (top <= 0 || top >= 2047) return false;
    const double bound = std::bit_cast<double>(static_cast<std::uint64_t>(top) << 52);
    return std::fabs(p0) < bound && static_cast<double>(kRun) * std::fabs(r) < bound;
}

// The positions of a run at a held, finite rate r, found without the
// frame-to-frame chain as the candidates p0 + k·r, eight at a time. They are
// the chain's bit for bit when exact_run says the arithmetic is exact (the
// usual case: a phase made of float rates is a sum of few bits), and
// otherwise are checked to be: each the one before plus r, rounded once.
// Returns false, with the phase unchanged, when they are not, when the run
// leaves [0, frames) (where the chain wraps or finishes), or when the run is
// not whole vectors; the caller then runs the chain. The candidates, like the
// chain, never turn back, so the ends of the run bound all of it.
__attribute__((target("avx512f"))) bool held_positions_avx512(double& phase, double r, double frames,
                                                              double* pos, std::size_t m) noexcept {
    if (m == 0 || r == 0.0) return false;
    const double p0 = phase;
    const double next = p0 + static_cast<double>(m) * r;
    const double end = p0 + static_cast<double>(m - 1) * r;
    if (!(p0 >= 0.0 && p0 < frames && end >= 0.0 && end < frames)) return false;
    const __m512d rr = _mm512_set1_pd(r);
    const __m512d base = _mm512_set1_pd(p0);
    const __m512d eight = _mm512_set1_pd(8.0);
    const auto lanes = [m](std::size_t g) {
        return static_cast<__mmask8>(m - g >= 8 ? 0xFF : (1u << (m - g)) - 1u);
    };
    __m512d k = _mm512_set_pd(7.0, 6.0, 5.0, 4.0, 3.0, 2.0, 1.0, 0.0);
    for (std::size_t g = 0; g < m; g += 8) {
        _mm512_mask_storeu_pd(pos + g, lanes(g), _mm512_add_pd(base, _mm512_mul_pd(k, rr)));
        k = _mm512_add_pd(k, eight);
    }
    // The first position is the phase itself (p0 + 0·r would drop the sign
    // of a zero phase).
    pos[0] = p0;
    if (!exact_run(p0, r)) {
        __mmask8 differ = 0;
        for (std::size_t g = 0; g < m; g += 8) {
            const __mmask8 live = lanes(g);
            const __m512d here = _mm512_maskz_loadu_pd(live, pos + g);
            // The position after each one: the next in the array, or `next`
            // after the last.
            const auto inside = static_cast<__mmask8>(g + 8 < m ? 0xFF : live >> 1);
            const __m512d after = _mm512_mask_loadu_pd(_mm512_set1_pd(next), inside, pos + g + 1);
            differ |= _mm512_mask_cmpneq_epi64_mask(live, _mm512_castpd_si512(_mm512_add_pd(here, rr)),
                                                    _mm512_castpd_si512(after));
        }
        if (differ != 0) return false;
    }
    phase = next;
    return true;
}

// The same for a rate given per frame: the candidates are the phase plus the
// running sums of the rates (a non-finite rate adds nothing), summed in a
// tree of lanes rather than one after another, then checked position by
// position to be the previous one plus its rate, rounded once, exactly as the
// chain forms them. With the first position the phase itself, the check
// makes every position the chain's by induction.
__attribute__((target("avx512f,avx512vl,avx512dq"))) bool audio_positions_avx512(double& phase, const float* rate, double frames,
                                                              double* pos, std::size_t m) noexcept {
    if (m == 0) return false;
    const __m512i back1 = _mm512_set_epi64(6, 5, 4, 3, 2, 1, 0, 0);
    const __m512i back2 = _mm512_set_epi64(5, 4, 3, 2, 1, 0, 0, 0);
    const __m512i back4 = _mm512_set_epi64(3, 2, 1, 0, 0, 0, 0, 0);
    const __m512d inf = _mm512_set1_pd(std::numeric_limits<double>::infinity());
    const __m512d hi = _mm512_set1_pd(frames);
    const __m512d zero = _mm512_setzero_pd();
    __m512d carry = _mm512_set1_pd(phase);
    __mmask8 bad = 0;
    for (std::size_t g = 0; g < m; g += 8) {
        const std::size_t count = std::min<std::size_t>(m - g, 8);
        const auto live = static_cast<__mmask8>((1u << count) - 1u);
        const __m512d r = _mm512_maskz_cvtps_pd(0xFF, _mm256_maskz_loadu_ps(live, rate + g));
        const __mmask8 finite = _mm512_cmp_pd_mask(_mm512_abs_pd(r), inf, _CMP_LT_OQ);
        const __m512d rz = _mm512_maskz_mov_pd(finite, r);
        __m512d sum = rz;  // inclusive running sums of the group
        sum = _mm512_add_pd(sum, _mm512_maskz_permutexvar_pd(0xFE, back1, sum));
        sum = _mm512_add_pd(sum, _mm512_maskz_permutexvar_pd(0xFC, back2, sum));
        sum = _mm512_add_pd(sum, _mm512_maskz_permutexvar_pd(0xF0, back4, sum));
        // Position j is the carry plus the sum before it; the first is the
        // carry itself, exactly (adding 0 would drop the sign of a zero).
        const __m512d here =
            _mm512_mask_add_pd(carry, 0xFE, carry, _mm512_maskz_permutexvar_pd(0xFE, back1, sum));
        const __m512d next = _mm512_add_pd(carry, sum);
        const __m512d chained = _mm512_mask_add_pd(here, finite, here, r);
        bad |= _mm512_mask_cmpneq_epi64_mask(live, _mm512_castpd_si512(chained), _mm512_castpd_si512(next));
        bad |= live & ~(_mm512_cmp_pd_mask(here, zero, _CMP_GE_OQ) & _mm512_cmp_pd_mask(here, hi, _CMP_LT_OQ));
        _mm512_mask_storeu_pd(pos + g, live, here);
        carry = _mm512_maskz_permutexvar_pd(0xFF, _mm512_set1_epi64(static_cast<long long>(count - 1)), next);
    }
    if (bad != 0) return false;
    phase = _mm512_cvtsd_f64(carry);
    return true;
}

bool held_positions_none(double&, double, double, double*, std::size_t) noexcept {
    return false;
}

bool audio_positions_none(double&, const float*, double, double*, std::size_t) noexcept {
    return false;
}

using HeldFn = bool (*)(double&, double, double, double*, std::size_t) noexcept;
using AudioFn = bool (*)(double&, const float*, double, double*, std::size_t) noexcept;

const HeldFn kHeldPositions = cpu::avx512f() ? &held_positions_avx512 : &held_positions_none;
const AudioFn kAudioPositions = cpu::avx512_vl_dq() ? &audio_positions_avx512 : &audio_positions_none;

}  // namespace

// Per frame: a player that is finished or whose phase lies outside [0,
// frames) wraps the phase when looping (and a buffer has frames) or else
// finishes and is silent; otherwise it reads at the phase and then advances
// it by the frame's rate when that is finite.
std::size_t play_run(double& phase, bool& finished, const float* rate, bool held, double frames, bool can_wrap,
                     double* pos, std::size_t m) noexcept {
    // Below a vector's worth of frames the chain costs less than the set-up
    // of the shortcuts.
    const bool short_run = m < 8;
    if (held) {
        const double r = static_cast<double>(rate[0]);
        if (!short_run && !finished && std::isfinite(r) && kHeldPositions(phase, r, frames, pos, m)) return m;
        return play_positions(phase, finished, [r](std::size_t) { return r; }, frames, can_wrap, pos, m);
    }
    if (!short_run && !finished && kAudioPositions(phase, rate, frames, pos, m)) return m;
    return play_positions(
        phase, finished, [rate](std::size_t i) { return static_cast<double>(rate[i]); }, frames, can_wrap, pos, m);
}

void PlayBuf::process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept {
    if (!usable(inputs, 4, out.size())) return zero(out);
    const Buffer* b = ctx.buffer(to_index(inputs[0][0]));
    if (b == nullptr) return zero(out);  // phase and flag wait for a buffer
    const ChannelReader reader{*b, to_index(inputs[1][0])};
    const InputSlice rate = inputs[2];
    const bool held = rate.size() == 1;
    const bool loop = inputs[3][0] != 0.0f;  // NaN counts as on
    const double frames = static_cast<double>(b->frames);
    const bool can_wrap = loop && b->frames != 0;

    const std::size_t n = out.size();
    for (std::size_t k = 0; k < n;) {
        const std::size_t m = std::min(n - k, kRun);
        double pos[kRun];
        const std::size_t live =
            play_run(phase_, finished_, held ? rate.data() : rate.data() + k, held, frames, can_wrap, pos, m);
        reader.read(pos, live, loop, out.data() + k);
        std::fill(out.data() + k + live, out.data() + k + m, 0.0f);
        k += m;
    }
}

// ---- BufRd -------------------------------------------------------------------------

std::unique_ptr<UGen> BufRd::build(const UGenConfig&, BuildCtx&) {
    return std::make_unique<BufRd>();
}

namespace {

// BufRd's position for a phase input value: wrapped into [0, frames) when
// looping, else clamped to [0, last]; NaN reads frame 0.
double read_position(float phase, bool loop, double frames, double last) noexcept {
    double p = static_cast<double>(phase);
    // A position already in [0, frames) is its own remainder.
    if (loop) {
        if (!(p >= 0.0 && p < frames)) p = wrap(p, frames);
    } else {
        p = std::clamp(p, 0.0, last);
    }
    return std::isnan(p) ? 0.0 : p;
}

void read_positions_portable(const float* phase, std::size_t m, bool loop, double frames, double last,
                             double* pos) noexcept {
    for (std::size_t i = 0; i < m; ++i) pos[i] = read_position(phase[i], loop, frames, last);
}

#if defined(__x86_64__)
// Eight positions a step: a clamp as two masked moves (NaN, which compares
// false with both bounds, is sent to 0 like std::clamp's NaN then isnan), a
// wrap only for the lanes that leave [0, frames), one by one.
__attribute__((target("avx512f,avx512vl,avx512dq"))) void read_positions_avx512(const float* phase, std::size_t m, bool loop,
                                                              double frames, double last, double* pos) noexcept {
    const __m512d zero = _mm512_setzero_pd();
    const __m512d hi = _mm512_set1_pd(frames);
    const __m512d top = _mm512_set1_pd(last);
    for (std::size_t g = 0; g < m; g += 8) {
        const std::size_t count = std::min<std::size_t>(m - g, 8);
        const auto live = static_cast<__mmask8>((1u << count) - 1u);
        __m512d p = _mm512_maskz_cvtps_pd(0xFF, _mm256_maskz_loadu_ps(live, phase + g));
        if (loop) {
            const __mmask8 inside = _mm512_cmp_pd_mask(p, zero, _CMP_GE_OQ) & _mm512_cmp_pd_mask(p, hi, _CMP_LT_OQ);
            _mm512_mask_storeu_pd(pos + g, live, p);
            for (__mmask8 out_of = live & ~inside; out_of != 0; out_of &= out_of - 1) {
                const auto i = static_cast<std::size_t>(__builtin_ctz(out_of));
                pos[g + i] = read_position(phase[g + i], true, frames, last);
            }
        } else {
            p = _mm512_mask_mov_pd(p, _mm512_cmp_pd_mask(p, zero, _CMP_LT_OQ) | _mm512_cmp_pd_mask(p, p, _CMP_UNORD_Q),
                                   zero);
            p = _mm512_mask_mov_pd(p, _mm512_cmp_pd_mask(p, top, _CMP_GT_OQ), top);
            _mm512_mask_storeu_pd(pos + g, live, p);
        }
    }
}
#endif

using ReadPositionsFn = void (*)(const float*, std::size_t, bool, double, double, double*) noexcept;

const ReadPositionsFn kReadPositions = [] {
#if defined(__x86_64__)
    if (cpu::avx512_vl_dq()) return &read_positions_avx512;
#endif
    return &read_positions_portable;
}();

}  // namespace

void BufRd::process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept {
    if (!usable(inputs, 4, out.size())) return zero(out);
    const Buffer* b = ctx.buffer(to_index(inputs[0][0]));
    if (b == nullptr || b->frames == 0) return zero(out);
    const ChannelReader reader{*b, to_index(inputs[1][0])};
    const InputSlice phase = inputs[2];
    const bool loop = inputs[3][0] != 0.0f;
    const double frames = static_cast<double>(b->frames);
    const double last = frames - 1.0;

    if (phase.size() == 1) {  // every frame reads the same place
        const float v = reader.interpolate(read_position(phase[0], loop, frames, last), loop);
        return std::fill(out.begin(), out.end(), v);
    }
    const std::size_t n = out.size();
    for (std::size_t k = 0; k < n;) {
        const std::size_t m = std::min(n - k, kRun);
        double pos[kRun];
        kReadPositions(phase.data() + k, m, loop, frames, last, pos);
        reader.read(pos, m, loop, out.data() + k);
        k += m;
    }
}

// ---- BufInfo ------------------------------------------------------------------------

void BufInfo::process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept {
    if (inputs.empty() || inputs[0].empty()) return zero(out);
    const Buffer* b = ctx.buffer(to_index(inputs[0][0]));
    float v = 0.0f;
    if (b != nullptr) {
        const float buffer_rate = static_cast<float>(b->sample_rate);
        switch (mode_) {
            case Mode::SampleRate:
                v = buffer_rate;
                break;
            case Mode::RateScale:
                v = ctx.sample_rate > 0.0f ? buffer_rate / ctx.sample_rate : 0.0f;
                break;
            case Mode::Frames:
                v = static_cast<float>(b->frames);
                break;
            case Mode::Channels:
                v = static_cast<float>(b->channels);
                break;
            case Mode::Dur:
                v = buffer_rate > 0.0f ? static_cast<float>(b->frames) / buffer_rate : 0.0f;
                break;
        }
    }
    std::fill(out.begin(), out.end(), v);
}

namespace {
template <BufInfo::Mode M>
std::unique_ptr<UGen> make_info(const UGenConfig&, BuildCtx&) {
    return std::make_unique<BufInfo>(M);
}
}  // namespace

}  // namespace buf

// ---- wavetable oscillators -------------------------------------------------------------

namespace osc {

std::unique_ptr<UGen> Osc::build(const UGenConfig&, BuildCtx&) {
    return std::make_unique<Osc>();
}

void Osc::process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept {
    if (!usable(inputs, 3, out.size())) return zero(out);
    const Buffer* b = ctx.buffer(to_index(inputs[0][0]));
    if (b == nullptr) return zero(out);  // the phase waits for a table
    const PhaseDrive drive(inputs[1], inputs[2], ctx.rate);
    const std::size_t len = b->samples.size();

    if (len < 2) {  // no whole point: silent, but time runs on
        zero(out);
        for (std::size_t i = 0; i < out.size(); ++i) phase_ = advance(phase_, drive.increment(i));
        return;
    }
    const float* t = b->samples.data();
    const std::size_t points = len / 2;
    for (std::size_t k = 0; k < out.size();) {
        const std::size_t m = std::min(out.size() - k, kRun);
        double x[kRun];
        lookup_chain(drive, phase_, k, x, m);
        table_run(t, points, x, m, out.data() + k);
        k += m;
    }
}

std::unique_ptr<UGen> OscN::build(const UGenConfig&, BuildCtx&) {
    return std::make_unique<OscN>();
}

void OscN::process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept {
    if (!usable(inputs, 3, out.size())) return zero(out);
    const Buffer* b = ctx.buffer(to_index(inputs[0][0]));
    if (b == nullptr || b->frames == 0 || b->channels == 0) return zero(out);
    const PhaseDrive drive(inputs[1], inputs[2], ctx.rate);
    const PlainRunFn read =
        out.size() >= 8 && b->samples.size() <= kLaneLimit ? kTable.plain : &plain_run_portable;

    for (std::size_t k = 0; k < out.size();) {
        const std::size_t m = std::min(out.size() - k, kRun);
        double x[kRun];
        lookup_chain(drive, phase_, k, x, m);
        read(b->samples.data(), b->channels, b->frames, x, m, out.data() + k);
        k += m;
    }
}

std::unique_ptr<UGen> VOsc::build(const UGenConfig&, BuildCtx&) {
    return std::make_unique<VOsc>();
}

void VOsc::process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept {
    if (!usable(inputs, 3, out.size())) return zero(out);
    const InputSlice bufpos = inputs[0];
    const PhaseDrive drive(inputs[1], inputs[2], ctx.rate);

    for (std::size_t k = 0; k < out.size();) {
        const std::size_t m = std::min(out.size() - k, kRun);
        double x[kRun];
        lookup_chain(drive, phase_, k, x, m);
        // Frames that read the same pair of slots are read together.
        for (std::size_t s = 0; s < m;) {
            const auto slot_of = [&](std::size_t i) {
                float p = at(bufpos, k + i);
                if (!(p > 0.0f)) p = 0.0f;
                return p;
            };
            const std::size_t g = to_index(slot_of(s));
            std::size_t e = s + 1;
            while (e < m && to_index(slot_of(e)) == g) ++e;
            float* o = out.data() + k;
            if (g >= ctx.buffer_count) {
                // Both slots are beyond the pool. Answering here also keeps
                // an infinite bufpos from turning 0·w into NaN.
                std::fill(o + s, o + e, 0.0f);
            } else {
                float a[kRun];
                float c[kRun];
                slot_run(ctx, g, x + s, e - s, a);
                slot_run(ctx, g + 1, x + s, e - s, c);
                const float gf = static_cast<float>(g);
                for (std::size_t i = s; i < e; ++i) {
                    const float w = slot_of(i) - gf;
                    o[i] = (c[i - s] - a[i - s]) * w + a[i - s];
                }
            }
            s = e;
        }
        k += m;
    }
}

std::unique_ptr<UGen> Shaper::build(const UGenConfig&, BuildCtx&) {
    return std::make_unique<Shaper>();
}

namespace {

// Maps s through a table whose last point index is `last`: -1 reads the first
// point, +1 the last. NaN passes through.
float shape(const float* t, std::size_t last, float s) noexcept {
    if (s < -1.0f) s = -1.0f;
    if (s > 1.0f) s = 1.0f;
    const float f = (0.5f * s + 0.5f) * static_cast<float>(last);
    const std::size_t k = std::min(to_index(std::floor(f)), last);
    return t[2 * k] + (f - static_cast<float>(k) + 1.0f) * t[2 * k + 1];
}

void shape_run_portable(const float* t, std::size_t last, const float* s, std::size_t n, float* out) noexcept {
    for (std::size_t i = 0; i < n; ++i) out[i] = shape(t, last, s[i]);
}

#if defined(__x86_64__)
// Sixteen frames a step, shape's operations lane by lane: the clamps as
// masked moves (a NaN signal compares false and passes through them), the
// floor of the non-negative position as a truncation (NaN truncates to index
// 0 as to_index gives it), the point pairs gathered as 64-bit elements.
__attribute__((target("avx512f"))) void shape_run_avx512(const float* t, std::size_t last, const float* s,
                                                         std::size_t n, float* out) noexcept {
    const __m512 lo = _mm512_set1_ps(-1.0f);
    const __m512 hi = _mm512_set1_ps(1.0f);
    const __m512 half = _mm512_set1_ps(0.5f);
    const __m512 lastf = _mm512_set1_ps(static_cast<float>(last));
    const __m512i lasti = _mm512_set1_epi32(static_cast<int>(last));
    std::size_t k = 0;
    for (; k + 16 <= n; k += 16) {
        __m512 v = _mm512_loadu_ps(s + k);
        v = _mm512_mask_mov_ps(v, _mm512_cmp_ps_mask(v, lo, _CMP_LT_OQ), lo);
        v = _mm512_mask_mov_ps(v, _mm512_cmp_ps_mask(v, hi, _CMP_GT_OQ), hi);
        const __m512 f = _mm512_mul_ps(_mm512_add_ps(_mm512_mul_ps(half, v), half), lastf);
        const __mmask16 positive = _mm512_cmp_ps_mask(f, _mm512_setzero_ps(), _CMP_GT_OQ);
        const __m512i i = _mm512_maskz_min_epi32(0xFFFF, _mm512_maskz_cvttps_epi32(positive, f), lasti);
        const __m512 x = _mm512_add_ps(_mm512_sub_ps(f, _mm512_maskz_cvtepi32_ps(0xFFFF, i)), hi);
        const __m512i p0 = _mm512_mask_i32gather_epi64(_mm512_setzero_si512(), 0xFF, _mm512_maskz_extracti64x4_epi64(0xF, i, 0),
                                                       reinterpret_cast<const void*>(t), 8);
        const __m512i p1 =
            _mm512_mask_i32gather_epi64(_mm512_setzero_si512(), 0xFF, _mm512_maskz_extracti64x4_epi64(0xF, i, 1),
                                        reinterpret_cast<const void*>(t), 8);
        // Lanes 0..7 from p0, 8..15 from p1: low halves are t[2k], high t[2k+1].
        const __m512i even = _mm512_set_epi32(30, 28, 26, 24, 22, 20, 18, 16, 14, 12, 10, 8, 6, 4, 2, 0);
        const __m512i odd = _mm512_set_epi32(31, 29, 27, 25, 23, 21, 19, 17, 15, 13, 11, 9, 7, 5, 3, 1);
        const __m512 t0 = _mm512_castsi512_ps(_mm512_permutex2var_epi32(p0, even, p1));
        const __m512 t1 = _mm512_castsi512_ps(_mm512_permutex2var_epi32(p0, odd, p1));
        _mm512_storeu_ps(out + k, _mm512_add_ps(t0, _mm512_mul_ps(x, t1)));
    }
    shape_run_portable(t, last, s + k, n - k, out + k);
}
#endif

using ShapeFn = void (*)(const float*, std::size_t, const float*, std::size_t, float*) noexcept;

const ShapeFn kShape = [] {
#if defined(__x86_64__)
    if (cpu::avx512f()) return &shape_run_avx512;
#endif
    return &shape_run_portable;
}();

}  // namespace

void Shaper::process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept {
    if (!usable(inputs, 2, out.size())) return zero(out);
    const Buffer* b = ctx.buffer(to_index(inputs[0][0]));
    if (b == nullptr || b->samples.size() <= 1) return zero(out);
    const float* t = b->samples.data();
    const std::size_t last = b->samples.size() / 2 - 1;
    const InputSlice signal = inputs[1];
    if (signal.size() == 1) {
        std::fill(out.begin(), out.end(), shape(t, last, signal[0]));
        return;
    }
    if (b->samples.size() <= kLaneLimit) return kShape(t, last, signal.data(), out.size(), out.data());
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = shape(t, last, signal[i]);
}

}  // namespace osc

}  // namespace tarnweave::dsp

// ---- registry table ---------------------------------------------------------------

namespace tarnweave::dsp::registry::buf {

using namespace rows;

namespace {
constexpr InputDescriptor kPlayBuf[] = {{"bufnum", 0.0f}, {"chan", 0.0f}, {"rate", 1.0f}, {"loop", 0.0f}};
constexpr InputDescriptor kBufRd[] = {{"bufnum", 0.0f}, {"chan", 0.0f}, {"phase", 0.0f}, {"loop", 0.0f}};
constexpr InputDescriptor kOsc[] = {{"bufnum", 0.0f}, {"freq", 440.0f}, {"phase", 0.0f}};
constexpr InputDescriptor kOscN[] = {{"bufnum", 0.0f}, {"freq", 440.0f}, {"phase", 0.0f}};
constexpr InputDescriptor kVOsc[] = {{"bufpos", 0.0f}, {"freq", 440.0f}, {"phase", 0.0f}};
constexpr InputDescriptor kShaper[] = {{"bufnum", 0.0f}, {"signal", 0.0f}};
constexpr InputDescriptor kBufSampleRate[] = {{"bufnum", 0.0f}};
constexpr InputDescriptor kBufRateScale[] = {{"bufnum", 0.0f}};
constexpr InputDescriptor kBufFrames[] = {{"bufnum", 0.0f}};
constexpr InputDescriptor kBufChannels[] = {{"bufnum", 0.0f}};
constexpr InputDescriptor kBufDur[] = {{"bufnum", 0.0f}};
}  // namespace

constexpr std::array<UGenDescriptor, 11> UGENS = std::to_array<UGenDescriptor>({
    {.arity = exact(4),
     .name = "PlayBuf",
     .inputs = kPlayBuf,
     .rates = kAr,
     .build = &dsp::buf::PlayBuf::build,
     .default_rate = UGenRate::Ar},
    {.arity = exact(4),
     .name = "BufRd",
     .inputs = kBufRd,
     .rates = kAr,
     .build = &dsp::buf::BufRd::build,
     .default_rate = UGenRate::Ar},
    {.arity = exact(3),
     .name = "Osc",
     .inputs = kOsc,
     .rates = kAr,
     .build = &dsp::osc::Osc::build,
     .default_rate = UGenRate::Ar},
    {.arity = exact(3),
     .name = "OscN",
     .inputs = kOscN,
     .rates = kAr,
     .build = &dsp::osc::OscN::build,
     .default_rate = UGenRate::Ar},
    {.arity = exact(3),
     .name = "VOsc",
     .inputs = kVOsc,
     .rates = kAr,
     .build = &dsp::osc::VOsc::build,
     .default_rate = UGenRate::Ar},
    {.arity = exact(2),
     .name = "Shaper",
     .inputs = kShaper,
     .rates = kKrAr,
     .build = &dsp::osc::Shaper::build,
     .default_rate = UGenRate::Ar},
    {.arity = exact(1),
     .name = "BufSampleRate",
     .inputs = kBufSampleRate,
     .rates = kIrKrAr,
     .build = &dsp::buf::make_info<dsp::buf::BufInfo::Mode::SampleRate>,
     .default_rate = UGenRate::Ar},
    {.arity = exact(1),
     .name = "BufRateScale",
     .inputs = kBufRateScale,
     .rates = kIrKrAr,
     .build = &dsp::buf::make_info<dsp::buf::BufInfo::Mode::RateScale>,
     .default_rate = UGenRate::Ar},
    {.arity = exact(1),
     .name = "BufFrames",
     .inputs = kBufFrames,
     .rates = kIrKrAr,
     .build = &dsp::buf::make_info<dsp::buf::BufInfo::Mode::Frames>,
     .default_rate = UGenRate::Ar},
    {.arity = exact(1),
     .name = "BufChannels",
     .inputs = kBufChannels,
     .rates = kIrKrAr,
     .build = &dsp::buf::make_info<dsp::buf::BufInfo::Mode::Channels>,
     .default_rate = UGenRate::Ar},
    {.arity = exact(1),
     .name = "BufDur",
     .inputs = kBufDur,
     .rates = kIrKrAr,
     .build = &dsp::buf::make_info<dsp::buf::BufInfo::Mode::Dur>,
     .default_rate = UGenRate::Ar},
});
static_assert(well_formed(UGENS));

}  // namespace tarnweave::dsp::registry::buf
