// Register transposes for code that works on several signals side by side:
// eight lanes of eight frames turned into eight frames of each lane, and
// back.
#pragma once

#include <immintrin.h>

namespace tarnweave::lanes {

// Eight rows of eight floats, row j in the low half of r[j] (the high halves
// are not read), turned into columns two to a vector: c[i] holds column 2i in
// its low half and column 2i + 1 in its high half. Twelve two-source permutes
// (interleave pairs of rows, then pairs of pairs, then halves), where the
// in-lane form below takes 24 shuffles.
__attribute__((target("avx512f"), always_inline)) inline void transpose8_pairs_ps(const __m512* r,
                                                                                  __m512* c) noexcept {
    // Element e of a result takes element idx[e] of the pair (16 on: the second).
    const __m512i rows2 = _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
    const __m512i rows4_lo = _mm512_setr_epi32(0, 1, 16, 17, 2, 3, 18, 19, 4, 5, 20, 21, 6, 7, 22, 23);
    const __m512i rows4_hi = _mm512_setr_epi32(8, 9, 24, 25, 10, 11, 26, 27, 12, 13, 28, 29, 14, 15, 30, 31);
    const __m512i rows8_lo = _mm512_setr_epi32(0, 1, 2, 3, 16, 17, 18, 19, 4, 5, 6, 7, 20, 21, 22, 23);
    const __m512i rows8_hi = _mm512_setr_epi32(8, 9, 10, 11, 24, 25, 26, 27, 12, 13, 14, 15, 28, 29, 30, 31);
    // a[i]: rows 2i and 2i + 1 interleaved, column by column.
    const __m512 a0 = _mm512_permutex2var_ps(r[0], rows2, r[1]);
    const __m512 a1 = _mm512_permutex2var_ps(r[2], rows2, r[3]);
    const __m512 a2 = _mm512_permutex2var_ps(r[4], rows2, r[5]);
    const __m512 a3 = _mm512_permutex2var_ps(r[6], rows2, r[7]);
    // Rows 0..3 (b) and 4..7 (d) of columns 0..3 (lo) and 4..7 (hi), four
    // floats a column.
    const __m512 b_lo = _mm512_permutex2var_ps(a0, rows4_lo, a1);
    const __m512 b_hi = _mm512_permutex2var_ps(a0, rows4_hi, a1);
    const __m512 d_lo = _mm512_permutex2var_ps(a2, rows4_lo, a3);
    const __m512 d_hi = _mm512_permutex2var_ps(a2, rows4_hi, a3);
    c[0] = _mm512_permutex2var_ps(b_lo, rows8_lo, d_lo);
    c[1] = _mm512_permutex2var_ps(b_lo, rows8_hi, d_lo);
    c[2] = _mm512_permutex2var_ps(b_hi, rows8_lo, d_hi);
    c[3] = _mm512_permutex2var_ps(b_hi, rows8_hi, d_hi);
}

// Two 8 x 8 blocks of floats transposed at once, one in each 256-bit half of
// eight rows: in each half, r[i] element j becomes the old r[j] element i;
// transpose8_ps below in 512-bit rows. (Zero-masked unpacks with full masks:
// the plain ones trip a false uninitialised warning in GCC 12.)
__attribute__((target("avx512f"), always_inline)) inline void transpose8_halves_ps(__m512* r) noexcept {
    const __m512 t0 = _mm512_maskz_unpacklo_ps(0xFFFF, r[0], r[1]),
                 t1 = _mm512_maskz_unpackhi_ps(0xFFFF, r[0], r[1]);
    const __m512 t2 = _mm512_maskz_unpacklo_ps(0xFFFF, r[2], r[3]),
                 t3 = _mm512_maskz_unpackhi_ps(0xFFFF, r[2], r[3]);
    const __m512 t4 = _mm512_maskz_unpacklo_ps(0xFFFF, r[4], r[5]),
                 t5 = _mm512_maskz_unpackhi_ps(0xFFFF, r[4], r[5]);
    const __m512 t6 = _mm512_maskz_unpacklo_ps(0xFFFF, r[6], r[7]),
                 t7 = _mm512_maskz_unpackhi_ps(0xFFFF, r[6], r[7]);
    const __m512 s0 = _mm512_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
    const __m512 s1 = _mm512_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
    const __m512 s2 = _mm512_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
    const __m512 s3 = _mm512_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
    const __m512 s4 = _mm512_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
    const __m512 s5 = _mm512_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
    const __m512 s6 = _mm512_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
    const __m512 s7 = _mm512_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
    // Per half: the low 128 bits of s_i and s_(i+4), then their high 128 bits.
    const __m512i lo = _mm512_setr_epi32(0, 1, 2, 3, 16, 17, 18, 19, 8, 9, 10, 11, 24, 25, 26, 27);
    const __m512i hi = _mm512_setr_epi32(4, 5, 6, 7, 20, 21, 22, 23, 12, 13, 14, 15, 28, 29, 30, 31);
    r[0] = _mm512_permutex2var_ps(s0, lo, s4);
    r[1] = _mm512_permutex2var_ps(s1, lo, s5);
    r[2] = _mm512_permutex2var_ps(s2, lo, s6);
    r[3] = _mm512_permutex2var_ps(s3, lo, s7);
    r[4] = _mm512_permutex2var_ps(s0, hi, s4);
    r[5] = _mm512_permutex2var_ps(s1, hi, s5);
    r[6] = _mm512_permutex2var_ps(s2, hi, s6);
    r[7] = _mm512_permutex2var_ps(s3, hi, s7);
}

// An 8 x 8 block of floats in place: r[l][j] becomes the old r[j][l].
__attribute__((target("avx"), always_inline)) inline void transpose8_ps(__m256* r) noexcept {
    const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
    const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
    const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
    const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
    const __m256 s0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 s1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 s2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 s3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 s4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 s5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 s6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 s7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
    r[0] = _mm256_permute2f128_ps(s0, s4, 0x20);
    r[1] = _mm256_permute2f128_ps(s1, s5, 0x20);
    r[2] = _mm256_permute2f128_ps(s2, s6, 0x20);
    r[3] = _mm256_permute2f128_ps(s3, s7, 0x20);
    r[4] = _mm256_permute2f128_ps(s0, s4, 0x31);
    r[5] = _mm256_permute2f128_ps(s1, s5, 0x31);
    r[6] = _mm256_permute2f128_ps(s2, s6, 0x31);
    r[7] = _mm256_permute2f128_ps(s3, s7, 0x31);
}

// A 4 x 4 block of doubles in place: r[l][j] becomes the old r[j][l].
__attribute__((target("avx"), always_inline)) inline void transpose4_pd(__m256d* r) noexcept {
    const __m256d t0 = _mm256_unpacklo_pd(r[0], r[1]), t1 = _mm256_unpackhi_pd(r[0], r[1]);
    const __m256d t2 = _mm256_unpacklo_pd(r[2], r[3]), t3 = _mm256_unpackhi_pd(r[2], r[3]);
    r[0] = _mm256_permute2f128_pd(t0, t2, 0x20);
    r[1] = _mm256_permute2f128_pd(t1, t3, 0x20);
    r[2] = _mm256_permute2f128_pd(t0, t2, 0x31);
    r[3] = _mm256_permute2f128_pd(t1, t3, 0x31);
}

}  // namespace tarnweave::lanes
