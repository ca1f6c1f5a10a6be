// Frame-major blocks for the kernels that run up to sixteen synths' UGens
// side by side, one lane each (the noise, filter and lag families' batch
// functions): a lane's wire is turned into column l of a block before the
// recurrence runs, and the block's columns back into the lanes' outputs
// after it, so the frame loop reads and writes whole rows of lanes.
//
// Moving floats changes no bits; the turns use register transposes where the
// processor has them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tarnweave::dsp::lane_block {

inline constexpr std::size_t kWidth = 16;   // lanes
inline constexpr std::size_t kFrames = 64;  // the longest call

// b[i][l]: frame i of lane l.
using Block = float[kFrames][kWidth];

// One lane's input: its wire, or with step 0 one value for the call.
struct Wire {
    const float* p;
    std::size_t step;
};

// Columns [0, lanes) of frames [0, n) from the wires; the columns up to the
// kernel's width, `width` (8 or 16), are zero. n <= kFrames.
void to_frames(Block& b, const Wire* wires, std::size_t lanes, std::size_t width, std::size_t n) noexcept;

// Frames [0, n) of columns [0, lanes) into out[l].
void from_frames(const Block& b, float* const* out, std::size_t lanes, std::size_t n) noexcept;

// The kernel width for a batch of `lanes`: the narrower one where it holds them.
constexpr std::size_t width_for(std::size_t lanes) noexcept {
    return lanes > 8 ? kWidth : 8;
}

// V lanes as GCC vectors of the target's width (2 doubles for SSE2, 4 for
// AVX2, 8 for AVX-512; a kernel takes the sixteen lanes as several of
// them): each operation rounds every lane on its own, in the order written
// (contraction is off), so a lane computes what the scalar code computes.
//
// The helpers are all inlined into the per-instruction-set kernels, so the
// ABI of passing vectors between functions never applies; GCC warns about it
// at the end of the file that instantiates them, so the warning stays off for
// the files that include this one.
#pragma GCC diagnostic ignored "-Wpsabi"

template <std::size_t V>
struct Vec {
    typedef float F __attribute__((vector_size(4 * V)));
    typedef double D __attribute__((vector_size(8 * V)));
    typedef std::int64_t I __attribute__((vector_size(8 * V)));
    typedef std::uint64_t U __attribute__((vector_size(8 * V)));
    typedef std::int32_t I32 __attribute__((vector_size(4 * V)));
    typedef std::uint32_t U32 __attribute__((vector_size(4 * V)));
};

template <class T>
[[gnu::always_inline]] inline T load(const void* p) noexcept {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class T>
[[gnu::always_inline]] inline void store(void* p, const T& v) noexcept {
    std::memcpy(p, &v, sizeof v);
}

// The C vectors of a kernel's state from consecutive lanes at p, and back.
template <class T, std::size_t C, class E>
[[gnu::always_inline]] inline void load_all(T (&v)[C], const E* p) noexcept {
    for (std::size_t c = 0; c < C; ++c) v[c] = load<T>(p + c * (sizeof(T) / sizeof(E)));
}
template <class T, std::size_t C, class E>
[[gnu::always_inline]] inline void store_all(E* p, const T (&v)[C]) noexcept {
    for (std::size_t c = 0; c < C; ++c) store(p + c * (sizeof(T) / sizeof(E)), v[c]);
}

// Lanes [at, at + V) of row i as doubles, and V doubles rounded to floats
// into them.
template <std::size_t V>
[[gnu::always_inline]] inline typename Vec<V>::D row(const Block& b, std::size_t i, std::size_t at) noexcept {
    return __builtin_convertvector(load<typename Vec<V>::F>(&b[i][at]), typename Vec<V>::D);
}
template <std::size_t V>
[[gnu::always_inline]] inline void put_row(Block& b, std::size_t i, std::size_t at,
                                           const typename Vec<V>::D& v) noexcept {
    store(&b[i][at], __builtin_convertvector(v, typename Vec<V>::F));
}

// |x| as std::fabs gives it: the sign bit cleared, NaNs included.
template <std::size_t V>
[[gnu::always_inline]] inline typename Vec<V>::D abs(const typename Vec<V>::D& x) noexcept {
    using I = typename Vec<V>::I;
    return (typename Vec<V>::D)((I)x & std::int64_t{0x7FFFFFFFFFFFFFFF});
}

// a where the mask is all ones, b where it is zero.
template <class T, class M>
[[gnu::always_inline]] inline T pick(const M& mask, const T& a, const T& b) noexcept {
    return (T)(((M)a & mask) | ((M)b & ~mask));
}

// Runs K::run<L, V>(args...) for `lanes` lanes (L = 8 or 16) with the
// widest vectors the processor has: V = 8 doubles under AVX-512, 4 under
// AVX2, else 2. K::run must be always_inline, so that it is compiled for
// the instruction set of the wrapper it lands in.
template <class K, std::size_t L, class... A>
void run_plain(A&... a) noexcept {
    K::template run<L, 2>(a...);
}
template <class K, std::size_t L, class... A>
__attribute__((target("avx2"))) void run_avx2(A&... a) noexcept {
    K::template run<L, 4>(a...);
}
template <class K, std::size_t L, class... A>
__attribute__((target("avx512f"))) void run_avx512(A&... a) noexcept {
    K::template run<L, 8>(a...);
}

// 2: AVX-512, 1: AVX2, 0: neither.
int isa() noexcept;

template <class K, class... A>
void run_lanes(std::size_t lanes, A&... a) noexcept {
    const int level = isa();
    const bool wide = lanes > 8;
    if (level == 2)
        wide ? run_avx512<K, 16>(a...) : run_avx512<K, 8>(a...);
    else if (level == 1)
        wide ? run_avx2<K, 16>(a...) : run_avx2<K, 8>(a...);
    else
        wide ? run_plain<K, 16>(a...) : run_plain<K, 8>(a...);
}

}  // namespace tarnweave::dsp::lane_block
