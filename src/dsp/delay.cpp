// The delay family: one delay line type with three read interpolations (none,
// linear, cubic) and three forms (plain delay, feedback comb, all-pass).
//
// The line is a ring of L f32 samples with a write index w; tap(j) is the
// sample j positions before w. The usable delay is at most M = L - 4 frames,
// which keeps every tap a read touches (up to j + 2 for the cubic read) inside
// the ring without a bounds check per tap. The cubic read is the four-point
// Catmull-Rom (Hermite) interpolator over tap(j - 1) .. tap(j + 2).
//
// Delay reads and the feedback are double precision, written in the order
// the formulas are defined (contraction is off project-wide); the ring stores
// f32. The frame-by-frame loop is the definition; calls of more than a few
// frames run in chunks whose reads all see the ring as that loop would, as
// straight vector loops over the chunk (see "chunk kernels" below). When the
// delay time is one value for the call, its position in the ring is worked
// out once per call; with a single-valued decay time too, the feedback
// coefficient is kept from call to call while its inputs keep their bits.
#include "src/dsp/delay.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <limits>
#include <new>
#include <string>
#include <type_traits>

#include "core/cpu.hpp"
#include "src/dsp/registry_tables.hpp"

// ---- UGen classes and their constructors ----------------------------------------

namespace tarnweave::dsp::delay {

namespace {

constexpr std::size_t kGuardSamples = 4;  // L - M: room for the interpolators' outer taps
constexpr std::size_t kMinRing = 8;
// Rings from this size on are mapped on their own instead of cleared.
constexpr std::size_t kMappedRingBytes = std::size_t{1} << 20;
constexpr double kLn001 = -6.907755278982137;  // ln(0.001): 60 dB down after decaytime seconds

// Registry defaults, used when a caller hands fewer inputs than the kind
// declares (the compiler never does; a hand-built call might).
constexpr float kZero = 0.0f;
constexpr float kOne = 1.0f;
constexpr float kDelayTimeDefault = 0.2f;

// The ring as one call sees it.
struct Ring {
    float* data;
    std::size_t len;  // L
    std::size_t w;    // write index, < L

    // tap(j), for 0 <= j < L.
    [[nodiscard]] double tap(std::size_t j) const noexcept { return data[w >= j ? w - j : w + len - j]; }
    void advance() noexcept { w = (w + 1 == len) ? 0 : w + 1; }
};

// Where a read of delay d lands: the whole frames j and the fraction f.
struct Pos {
    std::size_t j;
    double f;
};

// None: nearest integer, ties away from zero. Linear and cubic: floor and
// fraction. A NaN delay lands on tap 0 with a NaN fraction (so the
// interpolating reads give NaN); d never exceeds M, so j fits.
template <Delay::Interp I>
Pos locate(double d) noexcept {
    if constexpr (I == Delay::Interp::None) {
        return {d > 0.0 ? static_cast<std::size_t>(std::round(d)) : std::size_t{0}, 0.0};
    } else {
        const double whole = std::floor(d);
        return {whole > 0.0 ? static_cast<std::size_t>(whole) : std::size_t{0}, d - whole};
    }
}

// The interpolators, on doubles or on vectors of them: the per-frame read
// and the chunk kernels below share these lines, so both round alike.
template <class T>
[[gnu::always_inline]] inline T linear(T a, T b, T f) noexcept {
    return a + f * (b - a);
}

template <class T>
[[gnu::always_inline]] inline T cubic(T p, T y0, T y1, T y2, T f) noexcept {
    const T c1 = (y1 - p) * 0.5;
    const T c2 = y1 * 2.0 + (-2.5 * y0 + p) - y2 * 0.5;
    const T c3 = (y2 - p) * 0.5 + (y0 - y1) * 1.5;
    return ((c3 * f + c2) * f + c1) * f + y0;
}

// The cubic read's first tap: tap(j - 1), or tap(L - 1) for tap(-1). j >= 1
// whenever d is a number (the cubic minimum delay is 1); only a NaN delay
// lands on j = 0, and tap(L - 1) is the same ring slot as tap(-1).
std::size_t cubic_first(std::size_t j, std::size_t len) noexcept {
    return j == 0 ? len - 1 : j - 1;
}

template <Delay::Interp I>
double read(const Ring& r, Pos pos) noexcept {
    if constexpr (I == Delay::Interp::None) {
        return r.tap(pos.j);
    } else if constexpr (I == Delay::Interp::Linear) {
        return linear(r.tap(pos.j), r.tap(pos.j + 1), pos.f);
    } else {
        return cubic(r.tap(cubic_first(pos.j, r.len)), r.tap(pos.j), r.tap(pos.j + 1), r.tap(pos.j + 2),
                     pos.f);
    }
}

// Echo gain for a delay of `secs` so that echoes fall by 60 dB in
// |decay_s| seconds; negative decay times alternate the echoes' sign. A zero
// decay time gives no feedback; an infinite one gives +-1.
double feedback(double secs, float decay_s) noexcept {
    if (decay_s == 0.0f) return 0.0;
    const double decay = decay_s;
    const double fb = std::exp(kLn001 * secs / std::fabs(decay));
    return decay < 0.0 ? -fb : fb;
}

// The clamp of a delay time to frames of the line. The plain delay writes
// before it reads, so DelayN and DelayL may read tap 0 (the current input);
// the others need a delay of at least 1 frame.
template <Delay::Interp I, Delay::Kind K>
struct Frames {
    static constexpr double kMin = (K != Delay::Kind::Delay || I == Delay::Interp::Cubic) ? 1.0 : 0.0;
    double rate;
    double max_d;
    double operator()(float t) const noexcept {
        double d = static_cast<double>(t) * rate;  // a NaN delay passes the clamp
        if (d < kMin) d = kMin;
        if (d > max_d) d = max_d;
        return d;
    }
};

// One frame of the line: the write and read in the form's order.
template <Delay::Interp I, Delay::Kind K>
[[gnu::always_inline]] inline float frame(Ring& r, Pos pos, double fb, float x) noexcept {
    float out;
    if constexpr (K == Delay::Kind::Delay) {
        r.data[r.w] = x;
        out = static_cast<float>(read<I>(r, pos));
    } else {
        const double y = read<I>(r, pos);  // before this frame's write
        const double v = fb * y + static_cast<double>(x);
        if constexpr (K == Delay::Kind::Comb)
            out = static_cast<float>(y);
        else
            out = static_cast<float>(y - fb * v);
        r.data[r.w] = static_cast<float>(v);
    }
    r.advance();
    return out;
}

// The gain of a held delay and decay time, kept from call to call while the
// bits it came from stay the same.
double held_gain(FeedbackCache& cache, double d, double rate, float decay_s) noexcept {
    const auto dk = std::bit_cast<std::uint64_t>(d);
    const auto tk = std::bit_cast<std::uint32_t>(decay_s);
    const auto rk = std::bit_cast<std::uint64_t>(rate);
    if (!cache.known || cache.d != dk || cache.decay != tk || cache.rate != rk)
        cache = {dk, rk, tk, feedback(d / rate, decay_s), true};
    return cache.fb;
}

// The frame-by-frame line: the definition the chunk kernels must match.
// With a cache, a held gain comes from it (the same bits).
template <Delay::Interp I, Delay::Kind K>
void run_frames(Ring& r, double rate, Lane x, Lane delay_s, Lane decay_s, float* out, std::size_t n,
                FeedbackCache* cache) noexcept {
    const Frames<I, K> frames_of{rate, static_cast<double>(r.len - kGuardSamples)};
    const bool fixed_d = delay_s.single();
    double d = frames_of(delay_s[0]);
    Pos pos = locate<I>(d);
    const bool fixed_fb = fixed_d && decay_s.single();
    double fb = 0.0;
    if (K != Delay::Kind::Delay && fixed_fb)
        fb = cache != nullptr ? held_gain(*cache, d, rate, decay_s[0]) : feedback(d / rate, decay_s[0]);
    for (std::size_t i = 0; i < n; ++i) {
        if (!fixed_d) {
            d = frames_of(delay_s[i]);
            pos = locate<I>(d);
        }
        if (K != Delay::Kind::Delay && !fixed_fb) fb = feedback(d / rate, decay_s[i]);
        out[i] = frame<I, K>(r, pos, fb, x[i]);
    }
}

// ---- chunk kernels ----------------------------------------------------------------------
//
// A chunk is a run of frames whose reads all see the ring as the frame-by-
// frame loop would, when the reads are done together. For the comb and the
// all-pass (read, then write) that holds when no frame reads a slot an
// earlier frame of the chunk wrote: frame k reading tap m reads slot w + k - m,
// written in the chunk at frame k - m, so the chunks keep every tap at m > k
// (a first frame reads as it would alone, whatever its taps). For the plain
// delay (write, then read) the whole chunk is written first; that holds when
// no frame reads a slot a later frame of the chunk overwrites, slot
// w + k - m + L at frame k - m + L, so m - k <= L - c for a chunk of c frames.
// The reads then gather the taps into arrays and the arithmetic runs over the
// chunk as a straight loop (vectorised), lane by lane the same IEEE
// operations in the same order as one frame's.

constexpr std::size_t kChunk = 64;

// The taps one frame's read touches: at most four; role 0 is tap j for None
// and Linear, the p tap for Cubic.
template <Delay::Interp I>
constexpr std::size_t kTaps = I == Delay::Interp::None     ? 1
                              : I == Delay::Interp::Linear ? 2
                                                           : 4;

// The taps of a read at whole frames j, nearest and farthest in `lo`, `hi`.
template <Delay::Interp I>
struct Taps {
    std::size_t m[kTaps<I>];
    std::size_t lo;
    std::size_t hi;

    [[gnu::always_inline]] Taps(std::size_t j, std::size_t len) noexcept {
        if constexpr (I == Delay::Interp::None) {
            m[0] = j;
        } else if constexpr (I == Delay::Interp::Linear) {
            m[0] = j;
            m[1] = j + 1;
        } else {
            m[0] = cubic_first(j, len);
            m[1] = j;
            m[2] = j + 1;
            m[3] = j + 2;
        }
        lo = hi = m[0];
        for (std::size_t t = 1; t < kTaps<I>; ++t) {
            lo = std::min(lo, m[t]);
            hi = std::max(hi, m[t]);
        }
    }
};

// A chunk's taps: t[role][k] for frame k.
template <Delay::Interp I>
struct Gathered {
    const float* t[kTaps<I>];
};

// One value for every frame of a chunk.
struct Held {
    double v;
    double operator[](std::size_t) const noexcept { return v; }
};

// The arithmetic of c frames: the reads from the gathered taps, then the
// form's output and (comb, all-pass) the values to write, into `v`.
template <Delay::Interp I, Delay::Kind K, class F, class B>
[[gnu::always_inline]] inline void chunk_math(const Gathered<I>& g, F f, B fb, const float* x, float* out,
                                              float* __restrict v, std::size_t c) noexcept {
    for (std::size_t k = 0; k < c; ++k) {
        double y;
        if constexpr (I == Delay::Interp::None)
            y = static_cast<double>(g.t[0][k]);
        else if constexpr (I == Delay::Interp::Linear)
            y = linear(static_cast<double>(g.t[0][k]), static_cast<double>(g.t[1][k]), f[k]);
        else
            y = cubic(static_cast<double>(g.t[0][k]), static_cast<double>(g.t[1][k]),
                      static_cast<double>(g.t[2][k]), static_cast<double>(g.t[3][k]), f[k]);
        if constexpr (K == Delay::Kind::Delay) {
            out[k] = static_cast<float>(y);
        } else {
            const double vv = fb[k] * y + static_cast<double>(x[k]);
            if constexpr (K == Delay::Kind::Comb)
                out[k] = static_cast<float>(y);
            else
                out[k] = static_cast<float>(y - fb[k] * vv);
            v[k] = static_cast<float>(vv);
        }
    }
}

// Copies c values into the ring from slot w on, split at the ring's end.
[[gnu::always_inline]] inline void put(Ring& r, const float* src, std::size_t c) noexcept {
    const std::size_t first = std::min(c, r.len - r.w);
    std::copy_n(src, first, r.data + r.w);
    std::copy_n(src + first, c - first, r.data);
}

// The slot (w + k - m) mod L, for m < L and k <= L.
[[gnu::always_inline]] inline std::size_t slot(const Ring& r, std::size_t k, std::size_t m) noexcept {
    std::size_t s = r.w + k + r.len - m;  // < 3L
    if (s >= r.len) s -= r.len;
    if (s >= r.len) s -= r.len;
    return s;
}

// Per-call scratch for the chunk kernels: under 4 KB of stack.
struct Scratch {
    double f[kChunk];
    double fb[kChunk];
    double d[kChunk];
    std::size_t j[kChunk];
    float x[kChunk];
    float v[kChunk];
    float taps[4][kChunk];
    float span[kChunk + 4];
};

// The lane from frame i on.
[[gnu::always_inline]] inline Lane offset(Lane x, std::size_t i) noexcept {
    return x.single() ? x : Lane{x.p + i, 1};
}

// The input of frames [i, i + c): in place, or copied when held.
[[gnu::always_inline]] inline const float* signal(Lane x, std::size_t i, std::size_t c, Scratch& s) noexcept {
    if (!x.single()) return x.p + i;
    std::fill_n(s.x, c, x[0]);
    return s.x;
}

// Asks for the ring lines the next call will touch, taps between lo and hi
// frames back: a delay line reads samples written long ago, which other
// lines' and synths' work in between has pushed out of the near caches.
// The next call is a block away, time enough for them to arrive.
[[gnu::always_inline]] inline void prefetch_next(const Ring& r, std::size_t lo, std::size_t hi) noexcept {
    constexpr std::size_t kLine = 64 / sizeof(float);
    const std::size_t first = slot(r, 0, hi);
    const std::size_t count = std::min(kChunk + hi - lo, r.len);
    for (std::size_t k = 0; k < count; k += kLine) {
        const std::size_t at = first + k < r.len ? first + k : first + k - r.len;
        __builtin_prefetch(r.data + at, 0, 2);
    }
    const std::size_t end = first + count - 1 < r.len ? first + count - 1 : first + count - 1 - r.len;
    __builtin_prefetch(r.data + end, 0, 2);
    for (std::size_t k = 0; k < std::min(kChunk, r.len); k += kLine) {
        const std::size_t at = r.w + k < r.len ? r.w + k : r.w + k - r.len;
        __builtin_prefetch(r.data + at, 1, 2);
    }
}

// A held delay: every frame reads the same taps, so frame k's tap m is
// slot w + k - m and a chunk's reads are one contiguous span of the ring
// (two pieces across its end), from tap hi of its first frame to tap lo of
// its last.
template <Delay::Interp I, Delay::Kind K, class B>
[[gnu::always_inline]] inline void run_held(Ring& r, Pos pos, B fb, Lane x, float* out, std::size_t n,
                                            Scratch& s) noexcept {
    const Taps<I> taps(pos.j, r.len);
    // The longest chunk the reads allow (see above); at least 1, since a
    // frame alone always reads as the frame-by-frame loop does.
    const std::size_t most =
        std::min(K == Delay::Kind::Delay ? r.len - taps.hi : std::max<std::size_t>(taps.lo, 1), kChunk);
    for (std::size_t i = 0; i < n;) {
        const std::size_t c = std::min(n - i, most);
        const float* xs = signal(x, i, c, s);
        if constexpr (K == Delay::Kind::Delay) put(r, xs, c);
        const std::size_t count = c + taps.hi - taps.lo;
        const std::size_t first = slot(r, 0, taps.hi);
        const float* span = r.data + first;
        if (first + count > r.len) {
            const std::size_t head = r.len - first;
            std::copy_n(r.data + first, head, s.span);
            std::copy_n(r.data, count - head, s.span + head);
            span = s.span;
        }
        Gathered<I> g;
        for (std::size_t t = 0; t < kTaps<I>; ++t) g.t[t] = span + (taps.hi - taps.m[t]);
        // The comb's and all-pass's writes go straight into the ring when
        // they do not wrap: no frame of the chunk reads the slots they fill.
        const bool direct = r.w + c <= r.len;
        float* v = direct ? r.data + r.w : s.v;
        chunk_math<I, K>(g, Held{pos.f}, fb, xs, out + i, v, c);
        if constexpr (K != Delay::Kind::Delay)
            if (!direct) put(r, s.v, c);
        r.w = slot(r, c, 0);
        i += c;
        if constexpr (!std::is_same_v<B, Held>) fb += c;
    }
    prefetch_next(r, taps.lo, taps.hi);
}

// An audio-rate delay time: each frame locates its own read. The chunks are
// cut where a frame would read what the chunk writes (see above); their
// taps are gathered slot by slot.
template <Delay::Interp I, Delay::Kind K>
[[gnu::always_inline]] inline void run_moving(Ring& r, Lane x, float* out, std::size_t n,
                                              Scratch& s) noexcept {
    for (std::size_t k0 = 0; k0 < n;) {
        std::size_t c = 0;
        std::size_t reach = 0;  // plain delay: the largest tap m - k so far
        for (; k0 + c < n; ++c) {
            const Taps<I> taps(s.j[k0 + c], r.len);
            if constexpr (K == Delay::Kind::Delay) {
                const std::size_t next = std::max(reach, taps.hi > c ? taps.hi - c : 0);
                if (c > 0 && next + c + 1 > r.len) break;
                reach = next;
            } else {
                if (c > 0 && taps.lo <= c) break;
            }
        }
        const float* xs = signal(x, k0, c, s);
        if constexpr (K == Delay::Kind::Delay) put(r, xs, c);
        for (std::size_t k = 0; k < c; ++k) {
            const Taps<I> taps(s.j[k0 + k], r.len);
            for (std::size_t t = 0; t < kTaps<I>; ++t) s.taps[t][k] = r.data[slot(r, k, taps.m[t])];
        }
        Gathered<I> g;
        for (std::size_t t = 0; t < kTaps<I>; ++t) g.t[t] = s.taps[t];
        chunk_math<I, K>(g, s.f + k0, s.fb + k0, xs, out + k0, s.v, c);
        if constexpr (K != Delay::Kind::Delay) put(r, s.v, c);
        r.w = slot(r, c, 0);
        k0 += c;
    }
    // The next call's reads start near where this one's last frame read.
    const Taps<I> last(s.j[n - 1], r.len);
    prefetch_next(r, last.lo, last.hi);
}

// Feedback gains of c frames from their delays in frames and decay times,
// through the same libm exp as the frame-by-frame loop; a frame with the
// bits of the frame before it takes its gain.
void gains(const double* d, double rate, Lane decay_s, std::size_t i, double* fb, std::size_t c) noexcept {
    std::uint64_t last_d = 0;
    std::uint32_t last_decay = 0;
    double last = 0.0;
    for (std::size_t k = 0; k < c; ++k) {
        const auto dk = std::bit_cast<std::uint64_t>(d[k]);
        const auto tk = std::bit_cast<std::uint32_t>(decay_s[i + k]);
        if (k == 0 || dk != last_d || tk != last_decay) {
            last = feedback(d[k] / rate, decay_s[i + k]);
            last_d = dk;
            last_decay = tk;
        }
        fb[k] = last;
    }
}

// Where the reads of frames [i, i + c) land, and their gains.
template <Delay::Interp I, Delay::Kind K>
void locate_frames(const Frames<I, K>& frames_of, Lane delay_s, Lane decay_s, std::size_t i, std::size_t c,
                   Scratch& s) noexcept {
    for (std::size_t k = 0; k < c; ++k) {
        s.d[k] = frames_of(delay_s[i + k]);
        const Pos pos = locate<I>(s.d[k]);
        s.j[k] = pos.j;
        s.f[k] = pos.f;
    }
    if constexpr (K != Delay::Kind::Delay) gains(s.d, frames_of.rate, decay_s, i, s.fb, c);
}

// One call in chunks. A held delay that is a number takes the contiguous
// reads (its gain kept from call to call, or worked out per frame for an
// audio-rate decay time); anything else locates every frame.
template <Delay::Interp I, Delay::Kind K>
[[gnu::always_inline]] inline void run_body(Ring& r, double rate, Lane x, Lane delay_s, Lane decay_s,
                                            float* out, std::size_t n, FeedbackCache& cache) noexcept {
    Scratch s;
    const Frames<I, K> frames_of{rate, static_cast<double>(r.len - kGuardSamples)};
    const double d = frames_of(delay_s[0]);
    if (delay_s.single() && !std::isnan(d)) {
        const Pos pos = locate<I>(d);
        if constexpr (K == Delay::Kind::Delay) {
            run_held<I, K>(r, pos, Held{0.0}, x, out, n, s);
        } else if (decay_s.single()) {
            run_held<I, K>(r, pos, Held{held_gain(cache, d, rate, decay_s[0])}, x, out, n, s);
        } else {
            for (std::size_t i = 0; i < n; i += kChunk) {
                const std::size_t c = std::min(n - i, kChunk);
                std::fill_n(s.d, c, d);
                gains(s.d, rate, decay_s, i, s.fb, c);
                run_held<I, K>(r, pos, static_cast<const double*>(s.fb), offset(x, i), out + i, c, s);
            }
        }
        return;
    }
    for (std::size_t i = 0; i < n; i += kChunk) {
        const std::size_t c = std::min(n - i, kChunk);
        locate_frames(frames_of, delay_s, decay_s, i, c, s);
        run_moving<I, K>(r, offset(x, i), out + i, c, s);
    }
}

template <Delay::Interp I, Delay::Kind K>
void run_base(Ring& r, double rate, Lane x, Lane delay_s, Lane decay_s, float* out, std::size_t n,
              FeedbackCache& cache) noexcept {
    run_body<I, K>(r, rate, x, delay_s, decay_s, out, n, cache);
}

#if defined(__x86_64__)
// The same loops in wider vectors: the lanes round each operation as the
// scalar code does (no fused multiply-add is enabled).
template <Delay::Interp I, Delay::Kind K>
__attribute__((target("avx2"))) void run_avx2(Ring& r, double rate, Lane x, Lane delay_s, Lane decay_s,
                                              float* out, std::size_t n, FeedbackCache& cache) noexcept {
    run_body<I, K>(r, rate, x, delay_s, decay_s, out, n, cache);
}

template <Delay::Interp I, Delay::Kind K>
__attribute__((target("avx512f"))) void run_avx512(Ring& r, double rate, Lane x, Lane delay_s, Lane decay_s,
                                                   float* out, std::size_t n, FeedbackCache& cache) noexcept {
    run_body<I, K>(r, rate, x, delay_s, decay_s, out, n, cache);
}

#endif

// What the processor runs, asked once at load time; the widest kernel it
// runs is the one process() takes.
const bool kHasAvx512 = cpu::avx512f();
const bool kHasAvx2 = cpu::avx2();
const Delay::Kernel kBest = kHasAvx512 ? Delay::Kernel::Avx512
                            : kHasAvx2 ? Delay::Kernel::Avx2
                                       : Delay::Kernel::Portable;

// A call of a few frames (control rate), and a plain delay without
// interpolation whose time moves (nothing to compute but the gather), go
// frame by frame; the rest in chunks.
template <Delay::Interp I, Delay::Kind K>
void run(Delay::Kernel kernel, Ring& r, double rate, Lane x, Lane delay_s, Lane decay_s, float* out,
         std::size_t n, FeedbackCache& cache) noexcept {
    constexpr std::size_t kFewFrames = 4;
    if (n < kFewFrames || (I == Delay::Interp::None && K == Delay::Kind::Delay && !delay_s.single()))
        return run_frames<I, K>(r, rate, x, delay_s, decay_s, out, n, &cache);
#if defined(__x86_64__)
    if (kernel == Delay::Kernel::Avx512 && kHasAvx512)
        return run_avx512<I, K>(r, rate, x, delay_s, decay_s, out, n, cache);
    if (kernel != Delay::Kernel::Portable && kHasAvx2)
        return run_avx2<I, K>(r, rate, x, delay_s, decay_s, out, n, cache);
#endif
    run_base<I, K>(r, rate, x, delay_s, decay_s, out, n, cache);
}

// One call through `R`, picked by interpolation and form.
template <template <Delay::Interp, Delay::Kind> class R, class... A>
void dispatch(Delay::Interp interp, Delay::Kind kind, A&&... a) noexcept {
    const auto by_kind = [&]<Delay::Interp I>() {
        switch (kind) {
            case Delay::Kind::Delay:
                return R<I, Delay::Kind::Delay>::go(a...);
            case Delay::Kind::Comb:
                return R<I, Delay::Kind::Comb>::go(a...);
            case Delay::Kind::Allpass:
                return R<I, Delay::Kind::Allpass>::go(a...);
        }
    };
    switch (interp) {
        case Delay::Interp::None:
            return by_kind.template operator()<Delay::Interp::None>();
        case Delay::Interp::Linear:
            return by_kind.template operator()<Delay::Interp::Linear>();
        case Delay::Interp::Cubic:
            return by_kind.template operator()<Delay::Interp::Cubic>();
    }
}

template <Delay::Interp I, Delay::Kind K>
struct Chunked {
    static void go(Delay::Kernel kernel, Ring& r, double rate, Lane x, Lane delay_s, Lane decay_s, float* out,
                   std::size_t n, FeedbackCache& cache) noexcept {
        run<I, K>(kernel, r, rate, x, delay_s, decay_s, out, n, cache);
    }
};

template <Delay::Interp I, Delay::Kind K>
struct PerFrame {
    static void go(Delay::Kernel, Ring& r, double rate, Lane x, Lane delay_s, Lane decay_s, float* out,
                   std::size_t n, FeedbackCache&) noexcept {
        run_frames<I, K>(r, rate, x, delay_s, decay_s, out, n, nullptr);
    }
};

}  // namespace

std::size_t Delay::ring_length(float sample_rate_hz, std::optional<float> max_delay_s) noexcept {
    constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
    double max_s = max_delay_s ? static_cast<double>(*max_delay_s) : static_cast<double>(0.2f);
    if (!(max_s >= 0.0)) max_s = 0.0;  // negative or NaN
    const double e = std::ceil(static_cast<double>(sample_rate_hz) * max_s);
    std::size_t frames = 0;           // negative or NaN products count as 0
    if (e >= 18446744073709551616.0)  // 2^64: saturate
        frames = kMax;
    else if (e > 0.0)
        frames = static_cast<std::size_t>(e);
    const std::size_t guarded = frames > kMax - kGuardSamples ? kMax : frames + kGuardSamples;
    return std::max(guarded, kMinRing);
}

std::size_t Delay::ring_bytes(float sample_rate_hz, std::optional<float> max_delay_s) noexcept {
    const std::size_t len = ring_length(sample_rate_hz, max_delay_s);
    constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
    return len > kMax / sizeof(float) ? kMax : len * sizeof(float);
}

void RingFree::operator()(float* p) const noexcept {
    if (p == nullptr) return;
    if (bytes < kMappedRingBytes)
        delete[] p;
    else if (!late)
        ::munmap(p, bytes);
    RingTotal::give_back(bytes);
}

Delay::Delay(Interp interp, Kind kind, float sample_rate_hz, std::optional<float> max_delay_s)
    : interp_(interp), kind_(kind) {
    const std::size_t len = ring_length(sample_rate_hz, max_delay_s);
    const std::size_t bytes = ring_bytes(sample_rate_hz, max_delay_s);
    if (bytes > kSynthRingBudgetBytes) throw RingBudget::over_budget();
    RingTotal::take(bytes);
    float* data = nullptr;
    if (bytes < kMappedRingBytes) {
        // Through the ordinary (throwing) operator new[], so that whatever
        // replaces the global allocator sees matching allocation and release.
        try {
            data = new float[len]();  // zeroed
        } catch (const std::bad_alloc&) {
        }
    } else if (rt::memory_locked()) {
        // Locked memory would be filled page by page here, on the server
        // thread; a background thread brings the pages in instead.
        if (std::shared_ptr<rt::LateResident> late = rt::LateResident::map(bytes)) {
            data = static_cast<float*>(late->data());
            memory_ = rt::ResidentGate(std::move(late));
        }
    } else {
        // A mapping of its own: its pages read as zeros and are taken, one
        // small page at a time, as the line first writes them. Huge pages
        // are declined, so that no first write clears 2 MiB at once on the
        // rendering thread.
        void* raw = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (raw != MAP_FAILED) {
            ::madvise(raw, bytes, MADV_NOHUGEPAGE);
            data = static_cast<float*>(raw);
        }
    }
    if (data == nullptr) {
        RingTotal::give_back(bytes);
        throw BuildRefused("cannot allocate a delay line of " + std::to_string(len) + " samples");
    }
    ring_ = std::unique_ptr<float[], RingFree>(data, RingFree{bytes, memory_.block() != nullptr});
    length_ = len;
}

template <bool kFrames>
void Delay::render(Kernel kernel, const ProcessCtx& ctx, Inputs inputs, Output out) noexcept {
    const std::size_t n = out.size();
    if (n == 0) return;
    if (!memory_.in()) {
        std::fill(out.begin(), out.end(), 0.0f);
        return;
    }
    const double rate = ctx.rate;
    const Lane x = lane(inputs, 0, n, kZero);
    const Lane delay_s = lane(inputs, 1, n, kDelayTimeDefault);
    const Lane decay_s = kind_ == Kind::Delay ? Lane{&kOne, 0} : lane(inputs, 2, n, kOne);
    Ring r{ring_.get(), length_, write_};
    if constexpr (kFrames)
        dispatch<PerFrame>(interp_, kind_, kernel, r, rate, x, delay_s, decay_s, out.data(), n, feedback_);
    else
        dispatch<Chunked>(interp_, kind_, kernel, r, rate, x, delay_s, decay_s, out.data(), n, feedback_);
    write_ = r.w;
}

void Delay::process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept {
    render<false>(kBest, ctx, inputs, out);
}

void Delay::process_with(Kernel kernel, const ProcessCtx& ctx, Inputs inputs, Output out) noexcept {
    render<false>(kernel, ctx, inputs, out);
}

void Delay::process_frames(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept {
    render<true>(kBest, ctx, inputs, out);
}

}  // namespace tarnweave::dsp::delay

// ---- registry table ---------------------------------------------------------------

namespace tarnweave::dsp::registry::delay {

using namespace rows;

namespace {
constexpr InputDescriptor kDelayN[] = {{"signal", 0.0f}, {"delaytime", 0.2f}};
constexpr InputDescriptor kCombN[] = {{"signal", 0.0f}, {"delaytime", 0.2f}, {"decaytime", 1.0f}};
constexpr InputDescriptor kAllpassN[] = {{"signal", 0.0f}, {"delaytime", 0.2f}, {"decaytime", 1.0f}};
constexpr InputDescriptor kDelayL[] = {{"signal", 0.0f}, {"delaytime", 0.2f}};
constexpr InputDescriptor kCombL[] = {{"signal", 0.0f}, {"delaytime", 0.2f}, {"decaytime", 1.0f}};
constexpr InputDescriptor kAllpassL[] = {{"signal", 0.0f}, {"delaytime", 0.2f}, {"decaytime", 1.0f}};
constexpr InputDescriptor kDelayC[] = {{"signal", 0.0f}, {"delaytime", 0.2f}};
constexpr InputDescriptor kCombC[] = {{"signal", 0.0f}, {"delaytime", 0.2f}, {"decaytime", 1.0f}};
constexpr InputDescriptor kAllpassC[] = {{"signal", 0.0f}, {"delaytime", 0.2f}, {"decaytime", 1.0f}};
}  // namespace

using Interp = dsp::delay::Delay::Interp;
using Kind = dsp::delay::Delay::Kind;

// Every row builds the one delay line type; only interpolation and form differ.
constexpr std::array<UGenDescriptor, 9> UGENS = std::to_array<UGenDescriptor>({
    {.arity = exact(2),
     .name = "DelayN",
     .inputs = kDelayN,
     .rates = kKrAr,
     .build = &dsp::delay::Delay::build<Interp::None, Kind::Delay>,
     .default_rate = UGenRate::Ar},
    {.arity = exact(3),
     .name = "CombN",
     .inputs = kCombN,
     .rates = kKrAr,
     .build = &dsp::delay::Delay::build<Interp::None, Kind::Comb>,
     .default_rate = UGenRate::Ar},
    {.arity = exact(3),
     .name = "AllpassN",
     .inputs = kAllpassN,
     .rates = kKrAr,
     .build = &dsp::delay::Delay::build<Interp::None, Kind::Allpass>,
     .default_rate = UGenRate::Ar},
    {.arity = exact(2),
     .name = "DelayL",
     .inputs = kDelayL,
     .rates = kKrAr,
     .build = &dsp::delay::Delay::build<Interp::Linear, Kind::Delay>,
     .default_rate = UGenRate::Ar},
    {.arity = exact(3),
     .name = "CombL",
     .inputs = kCombL,
     .rates = kKrAr,
     .build = &dsp::delay::Delay::build<Interp::Linear, Kind::Comb>,
     .default_rate = UGenRate::Ar},
    {.arity = exact(3),
     .name = "AllpassL",
     .inputs = kAllpassL,
     .rates = kKrAr,
     .build = &dsp::delay::Delay::build<Interp::Linear, Kind::Allpass>,
     .default_rate = UGenRate::Ar},
    {.arity = exact(2),
     .name = "DelayC",
     .inputs = kDelayC,
     .rates = kKrAr,
     .build = &dsp::delay::Delay::build<Interp::Cubic, Kind::Delay>,
     .default_rate = UGenRate::Ar},
    {.arity = exact(3),
     .name = "CombC",
     .inputs = kCombC,
     .rates = kKrAr,
     .build = &dsp::delay::Delay::build<Interp::Cubic, Kind::Comb>,
     .default_rate = UGenRate::Ar},
    {.arity = exact(3),
     .name = "AllpassC",
     .inputs = kAllpassC,
     .rates = kKrAr,
     .build = &dsp::delay::Delay::build<Interp::Cubic, Kind::Allpass>,
     .default_rate = UGenRate::Ar},
});
static_assert(well_formed(UGENS));

}  // namespace tarnweave::dsp::registry::delay
