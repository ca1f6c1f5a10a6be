// What the processor offers, for kernels picked once at load time.
//
// Each query may run from a static initialiser: it sets up the compiler's
// feature table first, which the runtime otherwise does only before main.
// Callers keep the answer in a namespace-scope constant, so the audio thread
// never takes the lock of a function-local static's first initialisation.
// Off x86-64 every query is false and the portable kernels run.
#pragma once

#if defined(__x86_64__)
#define TW_CPU_HAS(feature) (__builtin_cpu_init(), __builtin_cpu_supports(feature) != 0)
#else
#define TW_CPU_HAS(feature) false
#endif

namespace tarnweave::cpu {

inline bool avx2() noexcept {
    return TW_CPU_HAS("avx2");
}
inline bool avx2_fma() noexcept {
    return TW_CPU_HAS("avx2") && TW_CPU_HAS("fma");
}
inline bool avx512f() noexcept {
    return TW_CPU_HAS("avx512f");
}
inline bool avx512f_fma() noexcept {
    return TW_CPU_HAS("avx512f") && TW_CPU_HAS("fma");
}
// AVX-512 with the 256-bit forms and the double-word instructions.
inline bool avx512_vl_dq() noexcept {
    return TW_CPU_HAS("avx512f") && TW_CPU_HAS("avx512vl") && TW_CPU_HAS("avx512dq");
}

}  // namespace tarnweave::cpu

#undef TW_CPU_HAS
