// The spectral family: the FFT source and IFFT sink of a spectral chain, the
// PV UGens that rework one chain (filters) or combine two (filter2), the
// per-bin program UGen PV_Kernel, and partitioned convolution (Conv, in
// src/dsp/conv.cpp), which works on plain audio and takes no chain.
//
// Analysis and resynthesis. The FFT keeps the last N source samples in a ring
// and takes a frame when at least `hop` samples arrived since the previous
// one: the ring, oldest sample first, times the analysis window, through the
// real FFT of core/fft into the chain (packed spectrum: DC at 0, Nyquist at 1,
// then re/im pairs). The IFFT inverse transforms each frame, multiplies it by
// the synthesis window and adds it into an accumulator of N samples; the first
// `elapsed` samples of the accumulator are then complete and leave it, each
// divided by the sum of the squared window over the frames that overlapped it
// (the table `norm_`, indexed by hop phase), which makes windowed overlap-add
// exact for any window and hop. Frames are taken in whole calls, so with
// 64-frame calls and a hop that is a multiple of 64 the output is the input
// delayed by 2N - hop - 64 samples.
//
// Costs: the FFT copies its source into the ring every call (a memcpy) and
// transforms only on frame calls; the IFFT's every call is a copy out of its
// queue, and per frame one inverse transform and O(N) vector work.
#include "src/dsp/spectral.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "core/builtins.hpp"
#include "core/fft.hpp"
#include "core/lanes.hpp"
#include "src/dsp/conv.hpp"
#include "src/dsp/registry_tables.hpp"

namespace tarnweave::dsp::spectral {

namespace {

constexpr std::uint32_t kWindowKey = UGenCommand::hash("window", 6);
static_assert(kWindowKey == 0xA172B7DDu);

constexpr float kDefaultHop = 0.5f;

void zero(Output out) noexcept {
    lanes::fill(out.data(), 0.0f, out.size());
}

// Input k's first value, or `fallback` (its registry default) when absent.
float first(Inputs inputs, std::size_t k, float fallback) noexcept {
    return (k < inputs.size() && !inputs[k].empty()) ? inputs[k][0] : fallback;
}

void put(Output out, float v) noexcept {
    if (!out.empty()) out[0] = v;
}

// dst[i] = a[i] * b[i], four lanes at a time.
void multiply(float* dst, const float* a, const float* b, std::size_t n) noexcept {
    std::size_t i = 0;
    for (; i + lanes::kLanes <= n; i += lanes::kLanes)
        lanes::store(dst + i, lanes::load(a + i) * lanes::load(b + i));
    for (; i < n; ++i) dst[i] = a[i] * b[i];
}

// acc[i] += a[i] * b[i], each product rounded before the sum.
void multiply_add(float* acc, const float* a, const float* b, std::size_t n) noexcept {
    std::size_t i = 0;
    for (; i + lanes::kLanes <= n; i += lanes::kLanes)
        lanes::store(acc + i, lanes::load(acc + i) + lanes::load(a + i) * lanes::load(b + i));
    for (; i < n; ++i) acc[i] = acc[i] + a[i] * b[i];
}

// Sum of the squared window over m = phase, phase + hop, ... below n, in
// rising m; 1 where the sum is too small to divide by.
void fill_norm(const std::vector<float>& window, std::size_t hop, std::vector<float>& norm) noexcept {
    const std::size_t n = window.size();
    for (std::size_t p = 0; p < hop; ++p) {
        float s = 0.0f;
        for (std::size_t m = p; m < n; m += hop) s += window[m] * window[m];
        norm[p] = s > 1e-9f ? s : 1.0f;
    }
}

}  // namespace

std::size_t chain_size(const UGenConfig& config) noexcept {
    return (config.fft_size && fft::supports(*config.fft_size)) ? *config.fft_size : fft::kDefaultSize;
}

std::size_t hop_of(std::size_t n, float fraction) noexcept {
    const double r = std::round(static_cast<double>(n) * static_cast<double>(fraction));
    std::size_t hop = 0;
    if (r >= static_cast<double>(n)) {
        hop = n;  // also +inf
    } else if (r > 0.0) {
        hop = static_cast<std::size_t>(r);
    }  // negative and NaN give 0
    return hop == 0 ? 1 : hop;
}

// ---- FFT ----------------------------------------------------------------------------

std::unique_ptr<UGen> Fft::build(const UGenConfig& config, BuildCtx&) {
    const std::size_t n = chain_size(config);
    return std::make_unique<Fft>(n, hop_of(n, config.hop.value_or(kDefaultHop)),
                                 window::Window::from_i32(config.wintype.value_or(0)));
}

Fft::Fft(std::size_t n, std::size_t hop, window::Window kind)
    : n_(n), hop_(hop), kind_(kind), window_(n), ring_(n, 0.0f) {
    window::Window::fill(kind_, window_);
}

void Fft::process(const ProcessCtx&, Inputs, Output out) noexcept {
    zero(out);
}

void Fft::process_spectral(const ProcessCtx& ctx, Inputs inputs, Output out, SpectralChain& chain) noexcept {
    chain.ready = false;
    const bool active = first(inputs, 1, 1.0f) > 0.0f;

    // The source's values of this call: one per frame at audio rate, else one.
    const float zero_value = 0.0f;
    const float* src = &zero_value;
    std::size_t count = 1;
    if (!inputs.empty() && !inputs[0].empty()) {
        src = inputs[0].data();
        if (ctx.frames > 1 && inputs[0].size() >= ctx.frames) count = ctx.frames;
    }
    count = std::min(count, n_);
    const std::size_t head = std::min(count, n_ - position_);
    if (active) {
        std::memcpy(ring_.data() + position_, src, head * sizeof(float));
        std::memcpy(ring_.data(), src + head, (count - head) * sizeof(float));
    } else {
        lanes::fill(ring_.data() + position_, 0.0f, head);
        lanes::fill(ring_.data(), 0.0f, count - head);
    }
    position_ = (position_ + count) % n_;
    filled_ = std::min(n_, filled_ + count);
    since_ += count;

    if (active && countdown_ == 0 && filled_ == n_ && since_ >= hop_ && chain.data.size() == n_) {
        // Windowed ring, oldest first, straight into the chain; the transform
        // then runs in place.
        float* frame = chain.data.data();
        const std::size_t older = n_ - position_;
        multiply(frame, ring_.data() + position_, window_.data(), older);
        multiply(frame + older, ring_.data(), window_.data() + older, position_);
        fft::rfft_into(chain.data, chain.data);
        chain.elapsed = since_;
        chain.ready = true;
        since_ = 0;
        put(out, 1.0f);
        return;
    }
    put(out, 0.0f);
    if (filled_ == n_) countdown_ = countdown_ > count ? countdown_ - count : 0;
}

void Fft::command(const UGenCommand& cmd) noexcept {
    if (cmd.key != kWindowKey || cmd.count == 0) return;
    const window::Window kind = window::Window::from_f32(cmd.values[0]);
    if (kind == kind_) return;
    kind_ = kind;
    window::Window::fill(kind_, window_);
}

void Fft::set_node_id(std::int32_t id) noexcept {
    if (hop_ < 128) return;
    const std::uint32_t magnitude =
        id < 0 ? 0u - static_cast<std::uint32_t>(id) : static_cast<std::uint32_t>(id);
    countdown_ = (magnitude % (hop_ / 64)) * 64;
}

// ---- IFFT ---------------------------------------------------------------------------

std::unique_ptr<UGen> Ifft::build(const UGenConfig& config, BuildCtx&) {
    const std::size_t n = chain_size(config);
    return std::make_unique<Ifft>(n, hop_of(n, config.hop.value_or(kDefaultHop)),
                                  window::Window::from_i32(config.wintype.value_or(0)));
}

Ifft::Ifft(std::size_t n, std::size_t hop, window::Window kind)
    : n_(n),
      hop_(hop),
      kind_(kind),
      window_(n),
      norm_(hop),
      acc_(n, 0.0f),
      time_(n, 0.0f),
      ring_(4 * n, 0.0f),
      mask_(4 * n - 1) {
    rebuild_window();
}

void Ifft::rebuild_window() noexcept {
    window::Window::fill(kind_, window_);
    fill_norm(window_, hop_, norm_);
}

void Ifft::process(const ProcessCtx&, Inputs, Output out) noexcept {
    zero(out);
}

// Moves the first `count` accumulator samples, normalised, into the queue
// (what does not fit is dropped) and shifts the accumulator down.
void Ifft::queue(std::size_t count) noexcept {
    const std::size_t size = ring_.size();
    const std::size_t take = std::min(count, size - fill_);
    std::size_t j = 0;
    std::size_t p = phase_;
    while (j < take) {
        // One run over contiguous queue slots and norm entries.
        const std::size_t w = write_ & mask_;
        const std::size_t run = std::min({take - j, size - w, hop_ - p});
        float* dst = ring_.data() + w;
        const float* a = acc_.data() + j;
        const float* d = norm_.data() + p;
        for (std::size_t i = 0; i < run; ++i) dst[i] = a[i] / d[i];
        j += run;
        write_ += run;
        p += run;
        if (p == hop_) p = 0;
    }
    fill_ += take;
    phase_ = (phase_ + count) % hop_;
    std::memmove(acc_.data(), acc_.data() + count, (n_ - count) * sizeof(float));
    lanes::fill(acc_.data() + (n_ - count), 0.0f, count);
}

void Ifft::process_spectral(const ProcessCtx&, Inputs, Output out, SpectralChain& chain) noexcept {
    if (chain.ready && chain.data.size() == n_) {
        fft::irfft_into(chain.data, time_);
        multiply_add(acc_.data(), time_.data(), window_.data(), n_);
        queue(std::min(n_, chain.elapsed));
    }
    // Play the queue, then silence once it runs dry.
    const std::size_t n = out.size();
    const std::size_t take = std::min(n, fill_);
    std::size_t done = 0;
    while (done < take) {
        const std::size_t r = read_ & mask_;
        const std::size_t run = std::min(take - done, ring_.size() - r);
        std::memcpy(out.data() + done, ring_.data() + r, run * sizeof(float));
        done += run;
        read_ += run;
    }
    fill_ -= take;
    lanes::fill(out.data() + take, 0.0f, n - take);
}

void Ifft::command(const UGenCommand& cmd) noexcept {
    if (cmd.key != kWindowKey || cmd.count == 0) return;
    const window::Window kind = window::Window::from_f32(cmd.values[0]);
    if (kind == kind_) return;
    kind_ = kind;
    rebuild_window();
}

// ---- PV UGens -------------------------------------------------------------------------
//
// Bin k of a chain of N points, k = 0 .. N/2: (data[0], 0) at k = 0,
// (data[1], 0) at k = N/2, (data[2k], data[2k+1]) otherwise. Every loop visits
// the bins in rising order; the two real bins are handled by the same rules
// with an imaginary part of 0, storing only their real part.

namespace {

// Round half away from zero, then an unsigned count (negative or NaN: 0).
std::size_t round_count(float v) noexcept {
    const float r = std::round(v);
    if (!(r > 0.0f)) return 0;
    if (r >= 18446744073709551616.0f) return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(r);
}

// One bin of a chain, read and written through the packed layout.
struct Bins {
    float* d;
    std::size_t half;  // N/2

    [[nodiscard]] bool real(std::size_t k) const noexcept { return k == 0 || k == half; }
    [[nodiscard]] float& re(std::size_t k) const noexcept {
        return k == 0 ? d[0] : k == half ? d[1] : d[2 * k];
    }
    [[nodiscard]] float im(std::size_t k) const noexcept { return real(k) ? 0.0f : d[2 * k + 1]; }

    [[nodiscard]] float magnitude(std::size_t k) const noexcept {
        if (real(k)) return std::abs(re(k));
        const float r = d[2 * k], i = d[2 * k + 1];
        return std::sqrt(i * i + r * r);
    }
    void set(std::size_t k, float r, float i) const noexcept {
        if (real(k)) {
            re(k) = r;
        } else {
            d[2 * k] = r;
            d[2 * k + 1] = i;
        }
    }
    void zero(std::size_t k) const noexcept { set(k, 0.0f, 0.0f); }
    void scale(std::size_t k, float g) const noexcept {
        if (real(k)) {
            re(k) *= g;
        } else {
            d[2 * k] *= g;
            d[2 * k + 1] *= g;
        }
    }
    // Whether the bin has a phase to keep: a non-zero real value, or a
    // positive power.
    [[nodiscard]] bool has_phase(std::size_t k) const noexcept {
        if (real(k)) return re(k) != 0.0f;
        const float r = d[2 * k], i = d[2 * k + 1];
        return i * i + r * r > 0.0f;
    }
    // Magnitude m, phase kept; a bin without a phase becomes (m, 0).
    void set_magnitude(std::size_t k, float m) const noexcept {
        if (has_phase(k)) {
            scale(k, m / magnitude(k));
        } else {
            set(k, m, 0.0f);
        }
    }
};

Bins bins_of(SpectralChain& chain) noexcept {
    return {chain.data.data(), chain.data.size() / 2};
}

// A chain the UGen can work on: ready, and laid out for its size.
bool usable(const SpectralChain& chain) noexcept {
    return chain.ready && chain.data.size() == chain.size && fft::supports(chain.size);
}

// The complex bins 1 .. N/2 - 1 go four at a time through vector lanes; the
// two real bins keep the scalar rules above. Each bin's arithmetic is the
// same in both forms (IEEE add, multiply, divide and square root round the
// same in a lane as alone), so a bin's result does not depend on which form
// ran it. T is float or V4 in everything below.
using lanes::V4;
using V4i = std::int32_t __attribute__((vector_size(16)));

inline float root(float x) noexcept {
    return std::sqrt(x);
}
inline V4 root(V4 x) noexcept {
#if defined(__SSE2__)
    return _mm_sqrt_ps(x);
#else
    return V4{std::sqrt(x[0]), std::sqrt(x[1]), std::sqrt(x[2]), std::sqrt(x[3])};
#endif
}

inline float pick(bool m, float a, float b) noexcept {
    return m ? a : b;
}
inline V4 pick(V4i m, V4 a, V4 b) noexcept {
    return m ? a : b;
}
inline bool both(bool a, bool b) noexcept {
    return a && b;
}
inline V4i both(V4i a, V4i b) noexcept {
    return a & b;
}

template <class T>
T broadcast(float x) noexcept {
    if constexpr (std::is_same_v<T, float>) {
        return x;
    } else {
        return lanes::splat(x);
    }
}

// Values k (.. k+3) of a plain array.
template <class T>
T take(const float* p, std::size_t k) noexcept {
    if constexpr (std::is_same_v<T, float>) {
        return p[k];
    } else {
        return lanes::load(p + k);
    }
}
template <class T>
void give(float* p, std::size_t k, T v) noexcept {
    if constexpr (std::is_same_v<T, float>) {
        p[k] = v;
    } else {
        lanes::store(p + k, v);
    }
}

// Complex bin k (.. k+3) of a packed spectrum.
template <class T>
void read_bin(const float* d, std::size_t k, T& re, T& im) noexcept {
    if constexpr (std::is_same_v<T, float>) {
        re = d[2 * k];
        im = d[2 * k + 1];
    } else {
        const V4 lo = lanes::load(d + 2 * k);
        const V4 hi = lanes::load(d + 2 * k + 4);
        re = __builtin_shufflevector(lo, hi, 0, 2, 4, 6);
        im = __builtin_shufflevector(lo, hi, 1, 3, 5, 7);
    }
}
template <class T>
void write_bin(float* d, std::size_t k, T re, T im) noexcept {
    if constexpr (std::is_same_v<T, float>) {
        d[2 * k] = re;
        d[2 * k + 1] = im;
    } else {
        lanes::store(d + 2 * k, __builtin_shufflevector(re, im, 0, 4, 1, 5));
        lanes::store(d + 2 * k + 4, __builtin_shufflevector(re, im, 2, 6, 3, 7));
    }
}

// f(k, tag) over the complex bins of a spectrum of 2 half points, where the
// type of `tag` (float or V4) says how many bins from k on it covers.
template <class F>
void each_complex(std::size_t half, F&& f) noexcept {
    std::size_t k = 1;
    for (; k + lanes::kLanes <= half; k += lanes::kLanes) f(k, V4{});
    for (; k < half; ++k) f(k, 0.0f);
}

// Replaces each complex bin (re, im) by f(re, im) -> {re, im}.
template <class F>
void map_complex(const Bins& b, F&& f) noexcept {
    each_complex(b.half, [&](std::size_t k, auto tag) {
        using T = decltype(tag);
        T re, im;
        read_bin(b.d, k, re, im);
        f(re, im, k);
        write_bin(b.d, k, re, im);
    });
}

// The magnitude of every bin into mags[0 .. N/2].
void magnitudes(const Bins& b, float* mags) noexcept {
    mags[0] = b.magnitude(0);
    each_complex(b.half, [&](std::size_t k, auto tag) {
        using T = decltype(tag);
        T re, im;
        read_bin(b.d, k, re, im);
        give(mags, k, root(im * im + re * re));
    });
    mags[b.half] = b.magnitude(b.half);
}

// Bins::set_magnitude for every bin, the magnitudes taken from target.
void set_magnitudes(const Bins& b, const float* target) noexcept {
    b.set_magnitude(0, target[0]);
    map_complex(b, [&](auto& re, auto& im, std::size_t k) {
        using T = std::remove_reference_t<decltype(re)>;
        const T m = take<T>(target, k);
        const T power = im * im + re * re;
        const T g = m / root(power);
        const auto has = power > T{};
        re = pick(has, re * g, m);
        im = pick(has, im * g, T{});
    });
    b.set_magnitude(b.half, target[b.half]);
}

// Bins from..to-1 set to 0.
void zero_bins(const Bins& b, std::size_t from, std::size_t to) noexcept {
    if (from >= to) return;
    if (from == 0) b.zero(0);
    const std::size_t lo = std::max<std::size_t>(from, 1);
    const std::size_t hi = std::min(to, b.half);
    if (lo < hi) lanes::fill(b.d + 2 * lo, 0.0f, 2 * (hi - lo));
    if (to > b.half) b.zero(b.half);
}

}  // namespace

void PvUGen::process(const ProcessCtx&, Inputs, Output out) noexcept {
    zero(out);
}

void PvMag::process_spectral(const ProcessCtx&, Inputs inputs, Output out, SpectralChain& chain) noexcept {
    if (!usable(chain)) return put(out, 0.0f);
    const float threshold = first(inputs, 1, 0.0f);
    const Bins b = bins_of(chain);
    // The two real bins by the scalar rule, the complex ones in lanes.
    const auto gate = [&](auto above) {
        const auto cut = [&](float m) { return above ? threshold > m : threshold < m; };
        if (cut(b.magnitude(0))) b.zero(0);
        map_complex(b, [&](auto& re, auto& im, std::size_t) {
            using T = std::remove_reference_t<decltype(re)>;
            const T th = broadcast<T>(threshold);
            const T m = root(im * im + re * re);
            const auto z = above ? th > m : th < m;
            re = pick(z, T{}, re);
            im = pick(z, T{}, im);
        });
        if (cut(b.magnitude(b.half))) b.zero(b.half);
    };
    switch (mode_) {
        case Mode::Above:
            gate(true);
            break;
        case Mode::Below:
            gate(false);
            break;
        case Mode::Clip: {
            const float ceiling = std::max(threshold, 0.0f);
            const auto clip_real = [&](std::size_t k) {
                const float m = b.magnitude(k);
                if (threshold < m && m > 0.0f) b.scale(k, ceiling / m);
            };
            clip_real(0);
            map_complex(b, [&](auto& re, auto& im, std::size_t) {
                using T = std::remove_reference_t<decltype(re)>;
                const T m = root(im * im + re * re);
                const T g = broadcast<T>(ceiling) / m;
                const auto c = both(broadcast<T>(threshold) < m, m > T{});
                re = pick(c, re * g, re);
                im = pick(c, im * g, im);
            });
            clip_real(b.half);
            break;
        }
    }
    put(out, 1.0f);
}

void PvBrickWall::process_spectral(const ProcessCtx&, Inputs inputs, Output out,
                                   SpectralChain& chain) noexcept {
    if (!usable(chain)) return put(out, 0.0f);
    const float wipe = first(inputs, 1, 0.0f);
    const Bins b = bins_of(chain);
    const float w = std::min(std::max(wipe, -1.0f), 1.0f);  // NaN stays NaN: nothing wiped
    const std::size_t count = b.half + 1;
    const float fcount = static_cast<float>(count);
    if (w > 0.0f) {
        zero_bins(b, round_count((1.0f - w) * fcount), count);
    } else if (w < 0.0f) {
        zero_bins(b, 0, std::min(round_count(-w * fcount), count));
    }
    put(out, 1.0f);
}

namespace {

// Runs `f(ar, ai, br, bi, real) -> pair` over every bin pair and writes the
// result into a: the real bins one by one, the complex ones in lanes (where
// `real` is false).
template <class F>
void combine(const Bins& a, const Bins& b, F&& f) noexcept {
    const auto one = [&](std::size_t k) {
        const auto [r, i] = f(a.re(k), a.im(k), b.re(k), b.im(k), true);
        a.set(k, r, i);
    };
    one(0);
    map_complex(a, [&](auto& ar, auto& ai, std::size_t k) {
        using T = std::remove_reference_t<decltype(ar)>;
        T br, bi;
        read_bin(b.d, k, br, bi);
        const auto [r, i] = f(ar, ai, br, bi, false);
        ar = r;
        ai = i;
    });
    one(a.half);
}

float magnitude_of(float r, float i, bool real) noexcept {
    return real ? std::abs(r) : std::sqrt(i * i + r * r);
}
V4 magnitude_of(V4 r, V4 i, bool) noexcept {
    return root(i * i + r * r);
}

template <class T>
struct Pair {
    T r, i;
};
template <class T>
Pair<T> pair_of(T r, T i) noexcept {
    return {r, i};
}

}  // namespace

void PvCombine::process_spectral_pair(const ProcessCtx&, Inputs, Output out, SpectralChain& chain_a,
                                      SpectralChain& chain_b) noexcept {
    if (!usable(chain_a) || chain_b.size != chain_a.size || chain_b.data.size() != chain_a.data.size())
        return put(out, 0.0f);
    const Bins a = bins_of(chain_a);
    const Bins b = bins_of(chain_b);
    switch (mode_) {
        case Mode::Add:
            combine(a, b, [](auto ar, auto ai, auto br, auto bi, bool) { return pair_of(ar + br, ai + bi); });
            break;
        case Mode::Mul:
            combine(a, b, [](auto ar, auto ai, auto br, auto bi, bool) {
                return pair_of(ar * br - ai * bi, ai * br + ar * bi);
            });
            break;
        case Mode::Min:
            combine(a, b, [](auto ar, auto ai, auto br, auto bi, bool) {
                const auto take_b = (bi * bi + br * br) < (ai * ai + ar * ar);
                return pair_of(pick(take_b, br, ar), pick(take_b, bi, ai));
            });
            break;
        case Mode::Max:
            combine(a, b, [](auto ar, auto ai, auto br, auto bi, bool) {
                const auto take_b = (ai * ai + ar * ar) < (bi * bi + br * br);
                return pair_of(pick(take_b, br, ar), pick(take_b, bi, ai));
            });
            break;
        case Mode::MagMul:
            combine(a, b, [](auto ar, auto ai, auto br, auto bi, bool real) {
                const auto g = magnitude_of(br, bi, real);
                return pair_of(ar * g, ai * g);
            });
            break;
        case Mode::CopyPhase:
            combine(a, b, [](auto ar, auto ai, auto br, auto bi, bool real) {
                using T = decltype(ar);
                const T ma = magnitude_of(ar, ai, real);
                const auto has = bi * bi + br * br > T{};
                const T mb = magnitude_of(br, bi, real);
                return pair_of(pick(has, (ma * br) / mb, ma), pick(has, (ma * bi) / mb, T{}));
            });
            break;
    }
    put(out, 1.0f);
}

PvMagFreeze::PvMagFreeze(std::size_t n) : n_(n), frozen_(n / 2 + 1, 0.0f) {}

void PvMagFreeze::process_spectral(const ProcessCtx&, Inputs inputs, Output out,
                                   SpectralChain& chain) noexcept {
    if (!usable(chain) || chain.size != n_) return put(out, 0.0f);
    const Bins b = bins_of(chain);
    if (first(inputs, 1, 0.0f) > 0.0f) {
        const auto hold_real = [&](std::size_t k) {
            if (b.has_phase(k)) b.scale(k, frozen_[k] / b.magnitude(k));
        };
        hold_real(0);
        map_complex(b, [&](auto& re, auto& im, std::size_t k) {
            using T = std::remove_reference_t<decltype(re)>;
            const T power = im * im + re * re;
            const T g = take<T>(frozen_.data(), k) / root(power);
            const auto has = power > T{};
            re = pick(has, re * g, re);
            im = pick(has, im * g, im);
        });
        hold_real(b.half);
    } else {
        magnitudes(b, frozen_.data());
    }
    put(out, 1.0f);
}

PvMagSmear::PvMagSmear(std::size_t n) : n_(n), sums_(n / 2 + 2, 0.0f), means_(n / 2 + 1, 0.0f) {}

void PvMagSmear::process_spectral(const ProcessCtx&, Inputs inputs, Output out,
                                  SpectralChain& chain) noexcept {
    if (!usable(chain) || chain.size != n_) return put(out, 0.0f);
    const float bins = first(inputs, 1, 0.0f);
    std::size_t c = 0;
    if (bins >= 18446744073709551616.0f) {
        c = std::numeric_limits<std::size_t>::max();
    } else if (bins > 0.0f) {
        c = static_cast<std::size_t>(bins);
    }
    if (c > 0) {
        const Bins b = bins_of(chain);
        float* sums = sums_.data();
        float* means = means_.data();
        // The magnitudes in place, then their running sums in bin order.
        sums[0] = 0.0f;
        magnitudes(b, sums + 1);
        for (std::size_t k = 0; k <= b.half; ++k) sums[k + 1] = sums[k] + sums[k + 1];
        const auto mean = [&](std::size_t k) {
            const std::size_t lo = k > c ? k - c : 0;
            const std::size_t hi = c >= b.half - k ? b.half : k + c;
            means[k] = (sums[hi + 1] - sums[lo]) / static_cast<float>(hi - lo + 1);
        };
        std::size_t k = 0;
        if (c <= b.half / 2) {
            // Bins c .. N/2 - c see all 2c + 1 neighbours: the same divisor
            // throughout, four bins at a time.
            for (; k < c; ++k) mean(k);
            const V4 count = lanes::splat(static_cast<float>(2 * c + 1));
            for (; k + lanes::kLanes - 1 <= b.half - c; k += lanes::kLanes)
                lanes::store(means + k, (lanes::load(sums + k + c + 1) - lanes::load(sums + k - c)) / count);
        }
        for (; k <= b.half; ++k) mean(k);
        set_magnitudes(b, means);
    }
    put(out, 1.0f);
}

PvBinShift::PvBinShift(std::size_t n, Mode mode) : n_(n), mode_(mode), work_(n, 0.0f) {}

void PvBinShift::process_spectral(const ProcessCtx&, Inputs inputs, Output out,
                                  SpectralChain& chain) noexcept {
    if (!usable(chain) || chain.size != n_) return put(out, 0.0f);
    const float stretch = first(inputs, 1, 1.0f);
    const float shift = first(inputs, 2, 0.0f);
    const Bins b = bins_of(chain);
    const Bins w{work_.data(), b.half};
    lanes::fill(work_.data(), 0.0f, n_);
    const float top = static_cast<float>(b.half);
    for (std::size_t k = 0; k <= b.half; ++k) {
        const float t = std::round(static_cast<float>(k) * stretch + shift);
        if (t < 0.0f || t > top) continue;
        const std::size_t target = round_count(t);
        if (mode_ == Mode::Bins) {
            w.re(target) += b.re(k);
            if (!w.real(target)) work_[2 * target + 1] += b.im(k);
        } else {
            work_[target] += b.magnitude(k);
        }
    }
    if (mode_ == Mode::Bins) {
        std::memcpy(chain.data.data(), work_.data(), n_ * sizeof(float));
    } else {
        set_magnitudes(b, work_.data());
    }
    put(out, 1.0f);
}

namespace {

std::shared_ptr<const pvprog::PvProgram> identity_program(pvprog::PvTag word) {
    return std::make_shared<const pvprog::PvProgram>(pvprog::PvProgram::identity(pvprog::PvOp::word(word)));
}

}  // namespace

std::unique_ptr<UGen> PvKernel::build(const UGenConfig& config, BuildCtx&) {
    return std::make_unique<PvKernel>(
        chain_size(config), config.mag_expr ? config.mag_expr : identity_program(pvprog::PvTag::mag),
        config.phase_expr ? config.phase_expr : identity_program(pvprog::PvTag::phase));
}

PvKernel::PvKernel(std::size_t n, std::shared_ptr<const pvprog::PvProgram> mag,
                   std::shared_ptr<const pvprog::PvProgram> phase)
    : n_(n),
      mag_(std::move(mag)),
      phase_(std::move(phase)),
      identity_phase_(phase_->is_identity(pvprog::PvOp::word(pvprog::PvTag::phase))),
      needs_angles_(mag_->uses_phase() || !identity_phase_) {
    const std::size_t bins = n / 2 + 1;
    const std::size_t depth = std::max<std::size_t>({mag_->max_depth(), phase_->max_depth(), 1});
    mag_in_.assign(bins, 0.0f);
    phase_in_.assign(bins, 0.0f);
    bin_in_.resize(bins);
    for (std::size_t k = 0; k < bins; ++k) bin_in_[k] = static_cast<float>(k);
    freq_in_.assign(bins, 0.0f);
    power_.assign(bins, 0.0f);
    mag_out_.assign(bins, 0.0f);
    // A program holds at most `depth` arrays at once, plus the one an
    // operator writes before it releases its operands.
    arrays_.assign((depth + 1) * bins, 0.0f);
    free_.resize(depth + 1);
    stack_.resize(depth);
}

float* PvKernel::take_array() noexcept {
    return free_[--free_count_];
}

void PvKernel::give_back(const float* values) noexcept {
    const float* first = arrays_.data();
    if (values >= first && values < first + arrays_.size()) free_[free_count_++] = const_cast<float*>(values);
}

PvKernel::Column PvKernel::run(const pvprog::PvProgram& program, std::span<const float> params,
                               std::size_t bins, float nbins) noexcept {
    using pvprog::PvTag;
    free_count_ = free_.size();
    for (std::size_t i = 0; i < free_.size(); ++i) free_[i] = arrays_.data() + i * bins;
    Column* sp = stack_.data();  // one past the top entry
    for (const pvprog::PvOp& op : program.ops()) {
        switch (op.tag) {
            case PvTag::constant:
                *sp++ = {nullptr, op.constant_value()};
                break;
            case PvTag::mag:
                *sp++ = {mag_in_.data(), 0.0f};
                break;
            case PvTag::phase:
                *sp++ = {phase_in_.data(), 0.0f};
                break;
            case PvTag::bin:
                *sp++ = {bin_in_.data(), 0.0f};
                break;
            case PvTag::nbins:
                *sp++ = {nullptr, nbins};
                break;
            case PvTag::binfreq:
                *sp++ = {freq_in_.data(), 0.0f};
                break;
            case PvTag::param:
                *sp++ = {nullptr, op.index < params.size() ? params[op.index] : 0.0f};
                break;
            case PvTag::unary: {
                const builtins::UnaryOp f(static_cast<builtins::UnaryOp::Code>(op.value));
                Column& x = sp[-1];
                if (x.values == nullptr) {
                    x.value = builtins::apply_unary(f, x.value);
                } else {
                    float* out = take_array();
                    builtins::unary_array(f, x.values, out, bins);
                    give_back(x.values);
                    x.values = out;
                }
                break;
            }
            case PvTag::binary: {
                const builtins::BinaryOp f(static_cast<builtins::BinaryOp::Code>(op.value));
                const Column b = *--sp;
                Column& a = sp[-1];
                if (a.values == nullptr && b.values == nullptr) {
                    a.value = builtins::apply_binary(f, a.value, b.value);
                    break;
                }
                float* out = take_array();
                if (b.values == nullptr) {
                    builtins::binary_array_scalar(f, a.values, b.value, out, bins);
                } else if (a.values == nullptr) {
                    builtins::binary_scalar_array(f, a.value, b.values, out, bins);
                } else {
                    builtins::binary_array_array(f, a.values, b.values, out, bins);
                }
                give_back(a.values);
                give_back(b.values);
                a.values = out;
                break;
            }
            case PvTag::unknown:
                break;  // refused by compile
        }
    }
    return sp[-1];
}

void PvKernel::process_spectral(const ProcessCtx& ctx, Inputs inputs, Output out,
                                SpectralChain& chain) noexcept {
    if (!usable(chain) || chain.size != n_) return put(out, 0.0f);
    // Parameters: the first values of the inputs after the chain.
    float params[31];
    std::size_t count = 0;
    for (std::size_t k = 1; k < inputs.size() && count < 31; ++k) params[count++] = first(inputs, k, 0.0f);
    const std::span<const float> p(params, count);

    const Bins b = bins_of(chain);
    const std::size_t bins = b.half + 1;
    if (ctx.sample_rate != freq_rate_) {
        const float bin_hz = ctx.sample_rate / static_cast<float>(chain.size);
        for (std::size_t k = 0; k < bins; ++k) freq_in_[k] = bin_hz * static_cast<float>(k);
        freq_rate_ = ctx.sample_rate;
    }
    for (std::size_t k = 0; k < bins; ++k) {
        const float re = b.re(k);
        const float im = b.im(k);
        power_[k] = re * re + im * im;
        mag_in_[k] = std::sqrt(power_[k]);
        if (needs_angles_) phase_in_[k] = std::atan2(im, re);
    }

    const float nbins = static_cast<float>(bins);
    const Column m = run(*mag_, p, bins, nbins);
    const float* mags = m.values;
    if (mags == nullptr) {
        lanes::fill(mag_out_.data(), m.value, bins);
        mags = mag_out_.data();
    }
    if (identity_phase_) {
        for (std::size_t k = 0; k < bins; ++k) {
            if (power_[k] > 0.0f) {
                b.scale(k, mags[k] / mag_in_[k]);
            } else {
                b.set(k, mags[k], 0.0f);
            }
        }
    } else {
        // The phase program may reuse the working arrays: keep the magnitudes.
        if (mags != mag_out_.data()) std::memcpy(mag_out_.data(), mags, bins * sizeof(float));
        const Column ph = run(*phase_, p, bins, nbins);
        for (std::size_t k = 0; k < bins; ++k) {
            const float angle = ph.values == nullptr ? ph.value : ph.values[k];
            b.set(k, mag_out_[k] * std::cos(angle), mag_out_[k] * std::sin(angle));
        }
    }
    put(out, 1.0f);
}

// ---- constructors of the registry rows ---------------------------------------------------

namespace {

template <PvMag::Mode M>
std::unique_ptr<UGen> build_mag(const UGenConfig&, BuildCtx&) {
    return std::make_unique<PvMag>(M);
}

template <PvCombine::Mode M>
std::unique_ptr<UGen> build_combine(const UGenConfig&, BuildCtx&) {
    return std::make_unique<PvCombine>(M);
}

template <PvBinShift::Mode M>
std::unique_ptr<UGen> build_shift(const UGenConfig& config, BuildCtx&) {
    return std::make_unique<PvBinShift>(chain_size(config), M);
}

}  // namespace

std::unique_ptr<UGen> build_brick_wall(const UGenConfig&, BuildCtx&) {
    return std::make_unique<PvBrickWall>();
}
std::unique_ptr<UGen> build_freeze(const UGenConfig& config, BuildCtx&) {
    return std::make_unique<PvMagFreeze>(chain_size(config));
}
std::unique_ptr<UGen> build_smear(const UGenConfig& config, BuildCtx&) {
    return std::make_unique<PvMagSmear>(chain_size(config));
}

}  // namespace tarnweave::dsp::spectral

// ---- registry table ---------------------------------------------------------------

namespace tarnweave::dsp::registry::spectral {

using namespace rows;

namespace {
constexpr InputDescriptor kFft[] = {{"source", 0.0f}, {"active", 1.0f}};
constexpr InputDescriptor kIfft[] = {{"chain", 0.0f}};
constexpr InputDescriptor kPvMagAbove[] = {{"chain", 0.0f}, {"threshold", 0.0f}};
constexpr InputDescriptor kPvMagBelow[] = {{"chain", 0.0f}, {"threshold", 0.0f}};
constexpr InputDescriptor kPvBrickWall[] = {{"chain", 0.0f}, {"wipe", 0.0f}};
constexpr InputDescriptor kPvMagClip[] = {{"chain", 0.0f}, {"threshold", 0.0f}};
constexpr InputDescriptor kPvAdd[] = {{"chain_a", 0.0f}, {"chain_b", 0.0f}};
constexpr InputDescriptor kPvMul[] = {{"chain_a", 0.0f}, {"chain_b", 0.0f}};
constexpr InputDescriptor kPvMin[] = {{"chain_a", 0.0f}, {"chain_b", 0.0f}};
constexpr InputDescriptor kPvMax[] = {{"chain_a", 0.0f}, {"chain_b", 0.0f}};
constexpr InputDescriptor kPvMagMul[] = {{"chain_a", 0.0f}, {"chain_b", 0.0f}};
constexpr InputDescriptor kPvCopyPhase[] = {{"chain_a", 0.0f}, {"chain_b", 0.0f}};
constexpr InputDescriptor kPvMagFreeze[] = {{"chain", 0.0f}, {"freeze", 0.0f}};
constexpr InputDescriptor kPvMagSmear[] = {{"chain", 0.0f}, {"bins", 0.0f}};
constexpr InputDescriptor kPvBinShift[] = {{"chain", 0.0f}, {"stretch", 1.0f}, {"shift", 0.0f}};
constexpr InputDescriptor kPvMagShift[] = {{"chain", 0.0f}, {"stretch", 1.0f}, {"shift", 0.0f}};
constexpr InputDescriptor kPvKernel[] = {{"chain", 0.0f}};
constexpr InputDescriptor kConv[] = {{"source", 0.0f}, {"kernel", 0.0f}};

}  // namespace

// FFT and the PV UGens run at kr only; IFFT and Conv produce audio.
constexpr std::array<UGenDescriptor, 18> UGENS = std::to_array<UGenDescriptor>({
    {.arity = exact(2),
     .name = "FFT",
     .inputs = kFft,
     .rates = kKr,
     .build = &dsp::spectral::Fft::build,
     .default_rate = UGenRate::Kr,
     .spectral_role = SpectralRole::Source,
     .kind = UGenKind::Spectral},
    {.arity = exact(1),
     .name = "IFFT",
     .inputs = kIfft,
     .rates = kAr,
     .build = &dsp::spectral::Ifft::build,
     .default_rate = UGenRate::Ar,
     .spectral_role = SpectralRole::Sink,
     .kind = UGenKind::Spectral},
    {.arity = exact(2),
     .name = "PV_MagAbove",
     .inputs = kPvMagAbove,
     .rates = kKr,
     .build = &dsp::spectral::build_mag<dsp::spectral::PvMag::Mode::Above>,
     .default_rate = UGenRate::Kr,
     .spectral_role = SpectralRole::Filter,
     .kind = UGenKind::Spectral},
    {.arity = exact(2),
     .name = "PV_MagBelow",
     .inputs = kPvMagBelow,
     .rates = kKr,
     .build = &dsp::spectral::build_mag<dsp::spectral::PvMag::Mode::Below>,
     .default_rate = UGenRate::Kr,
     .spectral_role = SpectralRole::Filter,
     .kind = UGenKind::Spectral},
    {.arity = exact(2),
     .name = "PV_BrickWall",
     .inputs = kPvBrickWall,
     .rates = kKr,
     .build = &dsp::spectral::build_brick_wall,
     .default_rate = UGenRate::Kr,
     .spectral_role = SpectralRole::Filter,
     .kind = UGenKind::Spectral},
    {.arity = exact(2),
     .name = "PV_MagClip",
     .inputs = kPvMagClip,
     .rates = kKr,
     .build = &dsp::spectral::build_mag<dsp::spectral::PvMag::Mode::Clip>,
     .default_rate = UGenRate::Kr,
     .spectral_role = SpectralRole::Filter,
     .kind = UGenKind::Spectral},
    {.arity = exact(2),
     .name = "PV_Add",
     .inputs = kPvAdd,
     .rates = kKr,
     .build = &dsp::spectral::build_combine<dsp::spectral::PvCombine::Mode::Add>,
     .default_rate = UGenRate::Kr,
     .spectral_role = SpectralRole::Filter2,
     .kind = UGenKind::Spectral},
    {.arity = exact(2),
     .name = "PV_Mul",
     .inputs = kPvMul,
     .rates = kKr,
     .build = &dsp::spectral::build_combine<dsp::spectral::PvCombine::Mode::Mul>,
     .default_rate = UGenRate::Kr,
     .spectral_role = SpectralRole::Filter2,
     .kind = UGenKind::Spectral},
    {.arity = exact(2),
     .name = "PV_Min",
     .inputs = kPvMin,
     .rates = kKr,
     .build = &dsp::spectral::build_combine<dsp::spectral::PvCombine::Mode::Min>,
     .default_rate = UGenRate::Kr,
     .spectral_role = SpectralRole::Filter2,
     .kind = UGenKind::Spectral},
    {.arity = exact(2),
     .name = "PV_Max",
     .inputs = kPvMax,
     .rates = kKr,
     .build = &dsp::spectral::build_combine<dsp::spectral::PvCombine::Mode::Max>,
     .default_rate = UGenRate::Kr,
     .spectral_role = SpectralRole::Filter2,
     .kind = UGenKind::Spectral},
    {.arity = exact(2),
     .name = "PV_MagMul",
     .inputs = kPvMagMul,
     .rates = kKr,
     .build = &dsp::spectral::build_combine<dsp::spectral::PvCombine::Mode::MagMul>,
     .default_rate = UGenRate::Kr,
     .spectral_role = SpectralRole::Filter2,
     .kind = UGenKind::Spectral},
    {.arity = exact(2),
     .name = "PV_CopyPhase",
     .inputs = kPvCopyPhase,
     .rates = kKr,
     .build = &dsp::spectral::build_combine<dsp::spectral::PvCombine::Mode::CopyPhase>,
     .default_rate = UGenRate::Kr,
     .spectral_role = SpectralRole::Filter2,
     .kind = UGenKind::Spectral},
    {.arity = exact(2),
     .name = "PV_MagFreeze",
     .inputs = kPvMagFreeze,
     .rates = kKr,
     .build = &dsp::spectral::build_freeze,
     .default_rate = UGenRate::Kr,
     .spectral_role = SpectralRole::Filter,
     .kind = UGenKind::Spectral},
    {.arity = exact(2),
     .name = "PV_MagSmear",
     .inputs = kPvMagSmear,
     .rates = kKr,
     .build = &dsp::spectral::build_smear,
     .default_rate = UGenRate::Kr,
     .spectral_role = SpectralRole::Filter,
     .kind = UGenKind::Spectral},
    {.arity = exact(3),
     .name = "PV_BinShift",
     .inputs = kPvBinShift,
     .rates = kKr,
     .build = &dsp::spectral::build_shift<dsp::spectral::PvBinShift::Mode::Bins>,
     .default_rate = UGenRate::Kr,
     .spectral_role = SpectralRole::Filter,
     .kind = UGenKind::Spectral},
    {.arity = exact(3),
     .name = "PV_MagShift",
     .inputs = kPvMagShift,
     .rates = kKr,
     .build = &dsp::spectral::build_shift<dsp::spectral::PvBinShift::Mode::Mags>,
     .default_rate = UGenRate::Kr,
     .spectral_role = SpectralRole::Filter,
     .kind = UGenKind::Spectral},
    {.arity = variadic(),
     .name = "PV_Kernel",
     .inputs = kPvKernel,
     .rates = kKr,
     .build = &dsp::spectral::PvKernel::build,
     .default_rate = UGenRate::Kr,
     .spectral_role = SpectralRole::Filter,
     .kind = UGenKind::Spectral},
    {.arity = exact(2),
     .name = "Conv",
     .inputs = kConv,
     .rates = kAr,
     .build = &dsp::conv::ugen::Conv::build,
     .default_rate = UGenRate::Ar},
});
static_assert(well_formed(UGENS));

}  // namespace tarnweave::dsp::registry::spectral
