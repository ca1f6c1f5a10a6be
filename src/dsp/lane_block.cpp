#include "src/dsp/lane_block.hpp"

#include <immintrin.h>

#include "core/cpu.hpp"
#include "core/transpose.hpp"

namespace tarnweave::dsp::lane_block {

namespace {

void to_frames_plain(Block& b, const Wire* wires, std::size_t lanes, std::size_t width, std::size_t n) noexcept {
    for (std::size_t l = 0; l < lanes; ++l) {
        const Wire w = wires[l];
        if (w.step == 0) {
            const float v = w.p[0];
            for (std::size_t i = 0; i < n; ++i) b[i][l] = v;
        } else {
            for (std::size_t i = 0; i < n; ++i) b[i][l] = w.p[i];
        }
    }
    for (std::size_t l = lanes; l < width; ++l)
        for (std::size_t i = 0; i < n; ++i) b[i][l] = 0.0f;
}

void from_frames_plain(const Block& b, float* const* out, std::size_t from_frame, std::size_t lanes,
                       std::size_t n) noexcept {
    for (std::size_t l = 0; l < lanes; ++l) {
        float* o = out[l];
        for (std::size_t i = from_frame; i < n; ++i) o[i] = b[i][l];
    }
}

// Eight frames of one lane from `base`: its wire, its value repeated, or zeros.
__attribute__((target("avx2"), always_inline)) inline __m256 frames8(const Wire* wires, std::size_t lanes,
                                                                     std::size_t l, std::size_t base) noexcept {
    if (l >= lanes) return _mm256_setzero_ps();
    return wires[l].step ? _mm256_loadu_ps(wires[l].p + base) : _mm256_set1_ps(wires[l].p[0]);
}

__attribute__((target("avx2"))) void to_frames_avx2(Block& b, const Wire* wires, std::size_t lanes,
                                                    std::size_t width, std::size_t n) noexcept {
    // A group of eight lanes that all hold one value (a constant or a
    // control, the common case for everything but a signal) is the same
    // row in every frame.
    bool held[kWidth / 8];
    for (std::size_t g = 0; g < width; g += 8) {
        alignas(32) float row[8] = {};
        held[g / 8] = true;
        for (std::size_t l = g; l < g + 8 && l < lanes; ++l) {
            held[g / 8] = held[g / 8] && wires[l].step == 0;
            row[l - g] = wires[l].p[0];
        }
        if (!held[g / 8]) continue;
        const __m256 r = _mm256_load_ps(row);
        for (std::size_t i = 0; i < n; ++i) _mm256_storeu_ps(&b[i][g], r);
    }
    std::size_t base = 0;
    for (; base + 8 <= n; base += 8) {
        for (std::size_t g = 0; g < width; g += 8) {
            if (held[g / 8]) continue;
            __m256 r[8];
            for (std::size_t l = 0; l < 8; ++l) r[l] = frames8(wires, lanes, g + l, base);
            lanes::transpose8_ps(r);  // r[j]: frame base + j of lanes g..g+7
            for (std::size_t j = 0; j < 8; ++j) _mm256_storeu_ps(&b[base + j][g], r[j]);
        }
    }
    if (base == n) return;
    for (std::size_t l = 0; l < width; ++l) {
        if (held[l / 8]) continue;
        const Wire w = l < lanes ? wires[l] : Wire{nullptr, 0};
        for (std::size_t i = base; i < n; ++i) b[i][l] = w.p == nullptr ? 0.0f : w.p[i * w.step];
    }
}

__attribute__((target("avx2"))) void from_frames_avx2(const Block& b, float* const* out, std::size_t lanes,
                                                      std::size_t n) noexcept {
    std::size_t base = 0;
    for (; base + 8 <= n; base += 8) {
        for (std::size_t g = 0; g < lanes; g += 8) {
            __m256 r[8];
            for (std::size_t j = 0; j < 8; ++j) r[j] = _mm256_loadu_ps(&b[base + j][g]);
            lanes::transpose8_ps(r);  // r[l]: lane g + l's eight frames
            const std::size_t m = lanes - g < 8 ? lanes - g : 8;
            for (std::size_t l = 0; l < m; ++l) _mm256_storeu_ps(out[g + l] + base, r[l]);
        }
    }
    from_frames_plain(b, out, base, lanes, n);
}

// Sixteen lanes at once: lanes l and l + 8 share a 512-bit row, so one
// transpose turns eight frames of all sixteen into eight rows of the block.
// (The zero-masked inserts and extracts with full masks are the plain ones;
// the plain intrinsics trip a false uninitialised warning in GCC 12.)
__attribute__((target("avx512f"), always_inline)) inline __m512 join(__m256 lo, __m256 hi) noexcept {
    const __m512d wide = _mm512_maskz_insertf64x4(0xFF, _mm512_setzero_pd(), _mm256_castps_pd(lo), 0);
    return _mm512_castpd_ps(_mm512_maskz_insertf64x4(0xFF, wide, _mm256_castps_pd(hi), 1));
}

__attribute__((target("avx512f"))) void to_frames_avx512(Block& b, const Wire* wires, std::size_t lanes,
                                                         std::size_t n) noexcept {
    std::size_t base = 0;
    for (; base + 8 <= n; base += 8) {
        __m512 r[8];
        for (std::size_t l = 0; l < 8; ++l) r[l] = join(frames8(wires, lanes, l, base), frames8(wires, lanes, l + 8, base));
        lanes::transpose8_halves_ps(r);  // r[j]: frame base + j of lanes 0-7, then 8-15
        for (std::size_t j = 0; j < 8; ++j) _mm512_storeu_ps(&b[base + j][0], r[j]);
    }
    for (std::size_t l = 0; l < kWidth; ++l) {
        const Wire w = l < lanes ? wires[l] : Wire{nullptr, 0};
        for (std::size_t i = base; i < n; ++i) b[i][l] = w.p == nullptr ? 0.0f : w.p[i * w.step];
    }
}

__attribute__((target("avx512f"))) void from_frames_avx512(const Block& b, float* const* out, std::size_t lanes,
                                                           std::size_t n) noexcept {
    std::size_t base = 0;
    for (; base + 8 <= n; base += 8) {
        __m512 r[8];
        for (std::size_t j = 0; j < 8; ++j) r[j] = _mm512_loadu_ps(&b[base + j][0]);
        lanes::transpose8_halves_ps(r);  // r[l]: lane l's eight frames, then lane l + 8's
        for (std::size_t l = 0; l < 8; ++l) {
            const __m512d row = _mm512_castps_pd(r[l]);
            if (l < lanes)
                _mm256_storeu_pd(reinterpret_cast<double*>(out[l] + base), _mm512_maskz_extractf64x4_pd(0xFF, row, 0));
            if (l + 8 < lanes)
                _mm256_storeu_pd(reinterpret_cast<double*>(out[l + 8] + base),
                                 _mm512_maskz_extractf64x4_pd(0xFF, row, 1));
        }
    }
    from_frames_plain(b, out, base, lanes, n);
}

bool all_held(const Wire* wires, std::size_t lanes) noexcept {
    for (std::size_t l = 0; l < lanes; ++l)
        if (wires[l].step != 0) return false;
    return true;
}

const bool kAvx2 = cpu::avx2();
const int kIsa = cpu::avx512f() ? 2 : kAvx2 ? 1 : 0;
const bool kAvx512 = kIsa == 2;

}  // namespace

int isa() noexcept {
    return kIsa;
}

void to_frames(Block& b, const Wire* wires, std::size_t lanes, std::size_t width, std::size_t n) noexcept {
    // (All sixteen held: the narrower path fills rows without transposing.)
    if (kAvx512 && width == kWidth && !all_held(wires, lanes))
        to_frames_avx512(b, wires, lanes, n);
    else if (kAvx2)
        to_frames_avx2(b, wires, lanes, width, n);
    else
        to_frames_plain(b, wires, lanes, width, n);
}

void from_frames(const Block& b, float* const* out, std::size_t lanes, std::size_t n) noexcept {
    if (kAvx512 && lanes > 8)
        from_frames_avx512(b, out, lanes, n);
    else if (kAvx2)
        from_frames_avx2(b, out, lanes, n);
    else
        from_frames_plain(b, out, 0, lanes, n);
}

}  // namespace tarnweave::dsp::lane_block
