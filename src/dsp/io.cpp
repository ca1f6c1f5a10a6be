// The bus input and output family: audio-bus reads and writes (In, Out,
// ReplaceOut) and control-bus access at audio rate (InCtl, OutCtl).
//
// The loops are straight copies, adds and fills over at most 64 frames; the
// shape of the signal (one value or one per frame) is decided once per call,
// so no loop branches per frame and each vectorises; the bus add of Out has
// AVX2 and AVX-512 forms besides. Audio buses need no
// synchronisation (the engine never runs a writer beside a reader of the same
// bus); control buses are shared with other threads and processes and are
// read and written whole through the relaxed accessors of Buses.
#include "src/dsp/io.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "core/aligned_blocks.hpp"
#include "core/cpu.hpp"
#include "src/dsp/registry_tables.hpp"

namespace tarnweave::dsp::io {

namespace {

// max(value, 0) truncated to an unsigned number; NaN gives 0 and values at or
// above 2^64 saturate.
std::uint64_t bus_number(float value) noexcept {
    if (!(value > 0.0f)) return 0;
    if (value >= 18446744073709551616.0f) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(value);
}

// Input 0's first value, or 0 when the bus input is missing.
float bus_input(Inputs in) noexcept {
    return in.empty() || in[0].empty() ? 0.0f : in[0][0];
}

// The frames of this call, never past the end of the 64-frame bus block.
std::size_t call_frames(const ProcessCtx& ctx, Output out) noexcept {
    const std::size_t offset = std::min(ctx.offset, kBlockFrames);
    return std::min(out.size(), kBlockFrames - offset);
}

// The same for a bus writer, whose output may be left empty (unread).
std::size_t writer_frames(const ProcessCtx& ctx, Output out) noexcept {
    const std::size_t offset = std::min(ctx.offset, kBlockFrames);
    return std::min(out.empty() ? ctx.frames : out.size(), kBlockFrames - offset);
}

// Copies the signal (one value repeated, or one per frame) to the output.
void copy_signal(InputSlice signal, float* out, std::size_t n) noexcept {
    if (signal.empty()) {
        std::fill(out, out + n, 0.0f);
    } else if (signal.size() == 1) {
        std::fill(out, out + n, signal[0]);
    } else {
        std::copy(signal.data(), signal.data() + n, out);
    }
}

InputSlice signal_input(Inputs in) noexcept {
    return in.size() > 1 ? in[1] : InputSlice();
}

// The bus add of Out: dst[k] + src[k] (or + v for a held signal), each frame
// one single-precision add whatever the vector width, so every path gives the
// same bits. The widest path the processor has is picked once at load time.
// 16 lanes pay off here where they do not in the operator kernels: a bus
// block is read back mostly by the next Out on the same bus, with the same
// 64-byte loads, which take their values straight from its pending stores.
// A bus block never overlaps a signal slice (wires and buses are separate
// allocations).
void add_portable(float* __restrict dst, const float* __restrict src, std::size_t n) noexcept {
    for (std::size_t k = 0; k < n; ++k) dst[k] += src[k];
}
void add_held_portable(float* dst, float v, std::size_t n) noexcept {
    for (std::size_t k = 0; k < n; ++k) dst[k] += v;
}

#if defined(__x86_64__)
// 16 frames a vector, the last 1..15 in one masked vector that neither reads
// nor writes past n.
__attribute__((target("avx512f"))) void add_avx512(float* dst, const float* src, std::size_t n) noexcept {
    std::size_t k = 0;
    for (; k + 16 <= n; k += 16)
        _mm512_storeu_ps(dst + k, _mm512_add_ps(_mm512_loadu_ps(dst + k), _mm512_loadu_ps(src + k)));
    if (k < n) {
        const auto m = static_cast<__mmask16>((1u << (n - k)) - 1u);
        const __m512 sum =
            _mm512_add_ps(_mm512_maskz_loadu_ps(m, dst + k), _mm512_maskz_loadu_ps(m, src + k));
        _mm512_mask_storeu_ps(dst + k, m, sum);
    }
}
__attribute__((target("avx512f"))) void add_held_avx512(float* dst, float v, std::size_t n) noexcept {
    const __m512 vv = _mm512_set1_ps(v);
    std::size_t k = 0;
    for (; k + 16 <= n; k += 16) _mm512_storeu_ps(dst + k, _mm512_add_ps(_mm512_loadu_ps(dst + k), vv));
    if (k < n) {
        const auto m = static_cast<__mmask16>((1u << (n - k)) - 1u);
        _mm512_mask_storeu_ps(dst + k, m, _mm512_add_ps(_mm512_maskz_loadu_ps(m, dst + k), vv));
    }
}

// 8 frames a vector, then 4, then one by one.
__attribute__((target("avx2"))) void add_avx2(float* dst, const float* src, std::size_t n) noexcept {
    std::size_t k = 0;
    for (; k + 8 <= n; k += 8)
        _mm256_storeu_ps(dst + k, _mm256_add_ps(_mm256_loadu_ps(dst + k), _mm256_loadu_ps(src + k)));
    if (k + 4 <= n) {
        _mm_storeu_ps(dst + k, _mm_add_ps(_mm_loadu_ps(dst + k), _mm_loadu_ps(src + k)));
        k += 4;
    }
    for (; k < n; ++k) dst[k] += src[k];
}
__attribute__((target("avx2"))) void add_held_avx2(float* dst, float v, std::size_t n) noexcept {
    const __m256 vv = _mm256_set1_ps(v);
    std::size_t k = 0;
    for (; k + 8 <= n; k += 8) _mm256_storeu_ps(dst + k, _mm256_add_ps(_mm256_loadu_ps(dst + k), vv));
    if (k + 4 <= n) {
        _mm_storeu_ps(dst + k, _mm_add_ps(_mm_loadu_ps(dst + k), _mm256_castps256_ps128(vv)));
        k += 4;
    }
    for (; k < n; ++k) dst[k] += v;
}
#endif

// One signal of a bus mix: a frame-per-value signal, or one value held.
struct MixSource {
    const float* p;  // null: the held value v
    float v;
};

// The mix of Out's batch: dst[k] + src[0][k] + src[1][k] + ... in that order,
// each a single-precision add, so every frame takes the same adds in the
// same order as one add_signal or add_held per source would give, and the
// same bits; only the bus is loaded and stored once per chunk, not once per
// source.
void mix_portable(float* dst, const MixSource* src, std::size_t count, std::size_t n) noexcept {
    for (std::size_t s = 0; s < count; ++s) {
        if (src[s].p == nullptr) {
            add_held_portable(dst, src[s].v, n);
        } else {
            add_portable(dst, src[s].p, n);
        }
    }
}

#if defined(__x86_64__)
// The four 16-frame chunks of a block are independent chains of adds, so
// they are carried side by side; masked lanes neither read nor write past n.
__attribute__((target("avx512f"))) void mix_avx512(float* dst, const MixSource* src, std::size_t count,
                                                   std::size_t n) noexcept {
    for (std::size_t f = 0; f < n; f += 64) {
        const std::size_t left = n - f;
        const auto mask = [left](std::size_t c) -> __mmask16 {
            if (left >= 16 * (c + 1)) return 0xFFFF;
            if (left <= 16 * c) return 0;
            return static_cast<__mmask16>((1u << (left - 16 * c)) - 1u);
        };
        const __mmask16 m0 = mask(0), m1 = mask(1), m2 = mask(2), m3 = mask(3);
        float* d = dst + f;
        __m512 a0 = _mm512_maskz_loadu_ps(m0, d);
        __m512 a1 = _mm512_maskz_loadu_ps(m1, d + 16);
        __m512 a2 = _mm512_maskz_loadu_ps(m2, d + 32);
        __m512 a3 = _mm512_maskz_loadu_ps(m3, d + 48);
        for (std::size_t s = 0; s < count; ++s) {
            if (src[s].p == nullptr) {
                const __m512 v = _mm512_set1_ps(src[s].v);
                a0 = _mm512_add_ps(a0, v);
                a1 = _mm512_add_ps(a1, v);
                a2 = _mm512_add_ps(a2, v);
                a3 = _mm512_add_ps(a3, v);
            } else {
                const float* p = src[s].p + f;
                a0 = _mm512_add_ps(a0, _mm512_maskz_loadu_ps(m0, p));
                a1 = _mm512_add_ps(a1, _mm512_maskz_loadu_ps(m1, p + 16));
                a2 = _mm512_add_ps(a2, _mm512_maskz_loadu_ps(m2, p + 32));
                a3 = _mm512_add_ps(a3, _mm512_maskz_loadu_ps(m3, p + 48));
            }
        }
        _mm512_mask_storeu_ps(d, m0, a0);
        _mm512_mask_storeu_ps(d + 16, m1, a1);
        _mm512_mask_storeu_ps(d + 32, m2, a2);
        _mm512_mask_storeu_ps(d + 48, m3, a3);
    }
}

// 8 frames a vector, the last 1..7 one by one.
__attribute__((target("avx2"))) void mix_avx2(float* dst, const MixSource* src, std::size_t count,
                                              std::size_t n) noexcept {
    std::size_t f = 0;
    for (; f + 8 <= n; f += 8) {
        __m256 a = _mm256_loadu_ps(dst + f);
        for (std::size_t s = 0; s < count; ++s)
            a = _mm256_add_ps(a,
                              src[s].p == nullptr ? _mm256_set1_ps(src[s].v) : _mm256_loadu_ps(src[s].p + f));
        _mm256_storeu_ps(dst + f, a);
    }
    for (; f < n; ++f) {
        float a = dst[f];
        for (std::size_t s = 0; s < count; ++s) a += src[s].p == nullptr ? src[s].v : src[s].p[f];
        dst[f] = a;
    }
}
#endif

enum class AddPath { Portable, Avx2, Avx512 };

const AddPath kAddPath = [] {
    if (cpu::avx512f()) return AddPath::Avx512;
    if (cpu::avx2()) return AddPath::Avx2;
    return AddPath::Portable;
}();

void add_signal(float* dst, const float* src, std::size_t n) noexcept {
#if defined(__x86_64__)
    if (kAddPath == AddPath::Avx512) return add_avx512(dst, src, n);
    if (kAddPath == AddPath::Avx2) return add_avx2(dst, src, n);
#endif
    add_portable(dst, src, n);
}

void add_held(float* dst, float v, std::size_t n) noexcept {
#if defined(__x86_64__)
    if (kAddPath == AddPath::Avx512) return add_held_avx512(dst, v, n);
    if (kAddPath == AddPath::Avx2) return add_held_avx2(dst, v, n);
#endif
    add_held_portable(dst, v, n);
}

void mix(float* dst, const MixSource* src, std::size_t count, std::size_t n) noexcept {
#if defined(__x86_64__)
    if (kAddPath == AddPath::Avx512) return mix_avx512(dst, src, count, n);
    if (kAddPath == AddPath::Avx2) return mix_avx2(dst, src, count, n);
#endif
    mix_portable(dst, src, count, n);
}

}  // namespace

namespace {
// The index audio_bus() describes, or nothing without audio buses.
std::optional<std::size_t> audio_index(const ProcessCtx& ctx, float bus) noexcept {
    if (ctx.buses == nullptr || ctx.buses->audio_count() == 0) return std::nullopt;
    const std::uint64_t last = std::min<std::uint64_t>(ctx.buses->audio_count() - 1, kMaxAudioBus);
    return static_cast<std::size_t>(std::min(bus_number(bus), last));
}
}  // namespace

float* audio_bus(const ProcessCtx& ctx, float bus) noexcept {
    const std::optional<std::size_t> i = audio_index(ctx, bus);
    return i ? ctx.buses->audio_bus(*i) : nullptr;
}

const float* audio_bus_in(const ProcessCtx& ctx, float bus) noexcept {
    const std::optional<std::size_t> i = audio_index(ctx, bus);
    return i ? ctx.buses->audio_in(*i) : nullptr;
}

std::optional<std::size_t> control_bus(const ProcessCtx& ctx, float bus) noexcept {
    const auto b = static_cast<std::size_t>(std::min<std::uint64_t>(bus_number(bus), kMaxControlBus));
    if (ctx.buses == nullptr || ctx.buses->control == nullptr || b >= ctx.buses->control_count)
        return std::nullopt;
    return b;
}

void In::process(const ProcessCtx& ctx, Inputs in, Output out) noexcept {
    const std::size_t n = call_frames(ctx, out);
    const float* bus = audio_bus_in(ctx, bus_input(in));
    if (bus == nullptr) {
        std::fill(out.begin(), out.end(), 0.0f);
        return;
    }
    std::copy(bus + ctx.offset, bus + ctx.offset + n, out.begin());
}

void InCtl::process(const ProcessCtx& ctx, Inputs in, Output out) noexcept {
    const std::optional<std::size_t> b = control_bus(ctx, bus_input(in));
    const float v = b ? ctx.buses->control_value(*b) : 0.0f;
    std::fill(out.begin(), out.end(), v);
}

void OutCtl::process(const ProcessCtx& ctx, Inputs in, Output out) noexcept {
    copy_signal(signal_input(in), out.data(), out.size());
    if (out.empty()) return;
    // One store per call: the bus holds the value of the call's last frame.
    if (const std::optional<std::size_t> b = control_bus(ctx, bus_input(in))) {
        ctx.buses->set_control_value(*b, out[out.size() - 1]);
    }
}

void Out::process(const ProcessCtx& ctx, Inputs in, Output out) noexcept {
    const std::size_t n = writer_frames(ctx, out);
    const InputSlice signal = signal_input(in);
    copy_signal(signal, out.data(), out.size());
    float* bus = audio_bus(ctx, bus_input(in));
    if (bus == nullptr || signal.empty()) return;
    if (signal.size() == 1) {
        add_held(bus + ctx.offset, signal[0], n);
    } else {
        add_signal(bus + ctx.offset, signal.data(), n);
    }
}

float* out_bus(const ProcessCtx& ctx, Inputs in) noexcept {
    return audio_bus(ctx, bus_input(in));
}

namespace {

#if defined(__x86_64__)
// The mix of a whole block from signals only: dst[k] + src[0][k] + src[1][k]
// + ... in that order, as mix gives it, with nothing to test per source.
__attribute__((target("avx512f"))) void mix_block_avx512(float* dst, const float* const* src,
                                                         std::size_t count) noexcept {
    static_assert(kBlockFrames == 64);
    __m512 a0 = _mm512_loadu_ps(dst);
    __m512 a1 = _mm512_loadu_ps(dst + 16);
    __m512 a2 = _mm512_loadu_ps(dst + 32);
    __m512 a3 = _mm512_loadu_ps(dst + 48);
    for (std::size_t s = 0; s < count; ++s) {
        const float* p = src[s];
        a0 = _mm512_add_ps(a0, _mm512_loadu_ps(p));
        a1 = _mm512_add_ps(a1, _mm512_loadu_ps(p + 16));
        a2 = _mm512_add_ps(a2, _mm512_loadu_ps(p + 32));
        a3 = _mm512_add_ps(a3, _mm512_loadu_ps(p + 48));
    }
    _mm512_storeu_ps(dst, a0);
    _mm512_storeu_ps(dst + 16, a1);
    _mm512_storeu_ps(dst + 32, a2);
    _mm512_storeu_ps(dst + 48, a3);
}

// The mix of a whole block of products: dst[k] + a0[k] * b0[k] + ... in that
// order, each product rounded to float before its addition. A factor of one
// value holds for the whole block.
__attribute__((target("avx512f"), always_inline)) inline void factor_avx512(InputSlice f,
                                                                            __m512* v) noexcept {
    if (f.size() == 1) {
        v[0] = v[1] = v[2] = v[3] = _mm512_set1_ps(f[0]);
        return;
    }
    for (std::size_t i = 0; i < 4; ++i) v[i] = _mm512_loadu_ps(f.data() + 16 * i);
}

// The mix of the products into `dst` and, for a Pair, into `then` as well:
// one product for both, each bus's adds still in source order, and twice the
// chains of additions in flight.
template <bool Pair>
__attribute__((target("avx512f"))) void mix_products_avx512(float* dst, float* then, const Inputs* muls,
                                                            std::size_t count) noexcept {
    static_assert(kBlockFrames == 64);
    __m512 acc[4], acc2[4];
    for (std::size_t i = 0; i < 4; ++i) {
        acc[i] = _mm512_loadu_ps(dst + 16 * i);
        if constexpr (Pair) acc2[i] = _mm512_loadu_ps(then + 16 * i);
    }
    for (std::size_t s = 0; s < count; ++s) {
        __m512 a[4], b[4];
        factor_avx512(muls[s][0], a);
        factor_avx512(muls[s][1], b);
        for (std::size_t i = 0; i < 4; ++i) {
            const __m512 p = _mm512_mul_ps(a[i], b[i]);
            acc[i] = _mm512_add_ps(acc[i], p);
            if constexpr (Pair) acc2[i] = _mm512_add_ps(acc2[i], p);
        }
    }
    for (std::size_t i = 0; i < 4; ++i) {
        _mm512_storeu_ps(dst + 16 * i, acc[i]);
        if constexpr (Pair) _mm512_storeu_ps(then + 16 * i, acc2[i]);
    }
}
#endif

// The common tail of a batch: whole blocks, every Out unread, all on one bus,
// each with a signal of one value per frame. Mixes them as mix_batch would
// and returns true, or returns false having touched nothing.
bool mix_block_one_bus(float* const* buses, const Inputs* inputs, const Output* outs, std::size_t n,
                       const ProcessCtx& ctx) noexcept {
#if defined(__x86_64__)
    constexpr std::size_t kMost = 32;
    if (kAddPath != AddPath::Avx512 || n > kMost || ctx.offset != 0 || ctx.frames != kBlockFrames ||
        buses[0] == nullptr)
        return false;
    const float* src[kMost];
    bool plain = true;
    for (std::size_t k = 0; k < n; ++k) {
        const Inputs in = inputs[k];
        const InputSlice signal = signal_input(in);
        plain = plain && outs[k].empty() && buses[k] == buses[0] && signal.size() >= kBlockFrames;
        src[k] = signal.data();
    }
    if (!plain) return false;
    mix_block_avx512(buses[0], src, n);
    return true;
#else
    (void)buses, (void)inputs, (void)outs, (void)n, (void)ctx;
    return false;
#endif
}

}  // namespace

bool Out::mix_products(float* const* buses, float* const* then, const Inputs* muls, std::size_t n,
                       const ProcessCtx& ctx) noexcept {
#if defined(__x86_64__)
    if (kAddPath != AddPath::Avx512 || ctx.offset != 0 || ctx.frames != kBlockFrames || buses[0] == nullptr ||
        (then != nullptr && (then[0] == nullptr || then[0] == buses[0])))
        return false;
    for (std::size_t k = 0; k < n; ++k) {
        const Inputs m = muls[k];
        if (buses[k] != buses[0] || (then != nullptr && then[k] != then[0]) || m.size() < 2) return false;
        for (std::size_t f = 0; f < 2; ++f)
            if (m[f].size() != 1 && m[f].size() < kBlockFrames) return false;
    }
    if (then != nullptr) {
        mix_products_avx512<true>(buses[0], then[0], muls, n);
    } else {
        mix_products_avx512<false>(buses[0], nullptr, muls, n);
    }
    return true;
#else
    (void)buses, (void)then, (void)muls, (void)n, (void)ctx;
    return false;
#endif
}

void Out::mix_batch(float* const* buses, const Inputs* inputs, const Output* outs, std::size_t n,
                    const ProcessCtx& ctx) noexcept {
    if (mix_block_one_bus(buses, inputs, outs, n, ctx)) return;
    // Each run of consecutive Outs on one bus is mixed in one pass, sources
    // in their order; an Out that adds nothing (no bus, no signal) ends no run.
    constexpr std::size_t kRun = 32;
    MixSource run[kRun];
    std::size_t count = 0;
    float* run_bus = nullptr;
    std::size_t run_frames = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const Output out = outs[k];
        const std::size_t frames = writer_frames(ctx, out);
        const InputSlice signal = signal_input(inputs[k]);
        if (!out.empty()) copy_signal(signal, out.data(), out.size());
        float* bus = buses[k];
        if (bus == nullptr || signal.empty()) continue;
        if (count != 0 && (bus != run_bus || frames != run_frames || count == kRun)) {
            mix(run_bus + ctx.offset, run, count, run_frames);
            count = 0;
        }
        run_bus = bus;
        run_frames = frames;
        run[count++] = signal.size() == 1 ? MixSource{nullptr, signal[0]} : MixSource{signal.data(), 0.0f};
    }
    if (count != 0) mix(run_bus + ctx.offset, run, count, run_frames);
}

void ReplaceOut::process(const ProcessCtx& ctx, Inputs in, Output out) noexcept {
    const std::size_t n = writer_frames(ctx, out);
    const InputSlice signal = signal_input(in);
    copy_signal(signal, out.data(), out.size());
    float* bus = audio_bus(ctx, bus_input(in));
    if (bus == nullptr) return;
    copy_signal(signal, bus + ctx.offset, n);
}

}  // namespace tarnweave::dsp::io

// ---- registry table ---------------------------------------------------------------

namespace tarnweave::dsp::registry::io {

using namespace rows;

namespace {

// The five bus UGens are stateless: the constructor only makes the object.
template <class T>
std::unique_ptr<UGen> make(const UGenConfig&, BuildCtx&) {
    return std::make_unique<T>();
}

constexpr InputDescriptor kIn[] = {{"bus", 0.0f}};
constexpr InputDescriptor kInCtl[] = {{"bus", 0.0f}};
constexpr InputDescriptor kOutCtl[] = {{"bus", 0.0f}, {"signal", 0.0f}};
constexpr InputDescriptor kOut[] = {{"bus", 0.0f}, {"signal", 0.0f}};
constexpr InputDescriptor kReplaceOut[] = {{"bus", 0.0f}, {"signal", 0.0f}};
}  // namespace

// Only the audio-bus UGens declare bus access: it feeds the bus-usage
// analysis, which is about audio buses alone.
constexpr std::array<UGenDescriptor, 5> UGENS = std::to_array<UGenDescriptor>({
    {.arity = exact(1),
     .name = "In",
     .inputs = kIn,
     .rates = kAr,
     .build = &make<dsp::io::In>,
     .default_rate = UGenRate::Ar,
     .bus_access = BusAccess::Read},
    {.arity = exact(1),
     .name = "InCtl",
     .inputs = kInCtl,
     .rates = kAr,
     .build = &make<dsp::io::InCtl>,
     .default_rate = UGenRate::Ar},
    {.arity = exact(2),
     .name = "OutCtl",
     .inputs = kOutCtl,
     .rates = kAr,
     .build = &make<dsp::io::OutCtl>,
     .default_rate = UGenRate::Ar},
    {.arity = exact(2),
     .name = "Out",
     .inputs = kOut,
     .rates = kAr,
     .build = &make<dsp::io::Out>,
     .default_rate = UGenRate::Ar,
     .bus_access = BusAccess::Write},
    {.arity = exact(2),
     .name = "ReplaceOut",
     .inputs = kReplaceOut,
     .rates = kAr,
     .build = &make<dsp::io::ReplaceOut>,
     .default_rate = UGenRate::Ar,
     .bus_access = BusAccess::ReadWrite},
});
static_assert(well_formed(UGENS));

}  // namespace tarnweave::dsp::registry::io
