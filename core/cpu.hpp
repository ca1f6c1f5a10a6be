// What the processor offers, for kernels picked once at load time.
//
// Each query may run from a static initialiser: it sets up the compiler's
// feature table first, which the runtime otherwise does only before main.
// Callers keep the answer in a namespace-scope constant, so the audio thread
// never takes the lock of a function-local static's first initialisation.
// Off x86-64 every query is false and the portable kernels run.
#pragma once

namespace tarnweave::cpu {

#if defined(__x86_64__)
inline bool avx2() noexcept {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}
inline bool avx2_fma() noexcept {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}
inline bool avx512f() noexcept {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") != 0;
}
inline bool avx512f_fma() noexcept {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("fma");
}
// AVX-512 with the 256-bit forms and the double-word instructions.
inline bool avx512_vl_dq() noexcept {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
           __builtin_cpu_supports("avx512dq");
}
#else
inline bool avx2() noexcept {
    return false;
}
inline bool avx2_fma() noexcept {
    return false;
}
inline bool avx512f() noexcept {
    return false;
}
inline bool avx512f_fma() noexcept {
    return false;
}
inline bool avx512_vl_dq() noexcept {
    return false;
}
#endif

}  // namespace tarnweave::cpu
