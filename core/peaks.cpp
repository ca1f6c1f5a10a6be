/*
 * Reduces float samples to levels of minimum and maximum pairs and writes them as a cache.
 * Pyramid::build scans the samples once for level 0, and merge_pairs derives each further level
 * from the one below. The to_bytes methods add up the size, allocate it, then let write_cache fill
 * the buffer through a pointer that put and put_levels advance without a bounds check. The size
 * functions repeat the same halving on counts alone, so they must stay in step with build and the
 * writers.
 */
#include "core/peaks.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace tarnweave::peaks {
namespace {

static_assert(std::endian::native == std::endian::little, "the cache is written in memory order");

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) noexcept {
    // Avoids a + b - 1, which could wrap; b must not be 0. For 10 and 4 this is 2 + 1 = 3.
    return a / b + (a % b != 0 ? 1 : 0);
}

// fmin/fmax return the other operand when one is NaN.
Level merge_pairs(const Level& below) {
    const std::size_t n = below.min.size();
    // Five entries give m = 3: the loop merges (0,1) and (2,3), and entry 4 is copied to slot 2.
    const std::size_t m = (n + 1) / 2;
    Level up;
    up.bucket = below.bucket * 2;
    up.min.resize(m);
    up.max.resize(m);
    for (std::size_t k = 0; k < n / 2; ++k) {
        up.min[k] = std::fmin(below.min[2 * k], below.min[2 * k + 1]);
        up.max[k] = std::fmax(below.max[2 * k], below.max[2 * k + 1]);
    }
    if (n % 2 != 0) {
        up.min[m - 1] = below.min[n - 1];
        up.max[m - 1] = below.max[n - 1];
    }
    return up;
}

template <typename T>
std::uint8_t* put(std::uint8_t* at, T value) noexcept {
    // memcpy because `out` comes with no alignment promise.
    std::memcpy(at, &value, sizeof value);
    return at + sizeof value;
}

std::uint8_t* put_levels(std::uint8_t* at, const Pyramid& p) noexcept {
    for (const Level& l : p.levels) {
        at = put<std::uint64_t>(at, l.bucket);
        at = put<std::uint64_t>(at, l.min.size());
        const std::size_t bytes = l.min.size() * sizeof(float);
        // The data pointer of an empty vector may be null, which memcpy must not get even for zero
        // bytes.
        if (bytes != 0) {
            std::memcpy(at, l.min.data(), bytes);
            std::memcpy(at + bytes, l.max.data(), bytes);
        }
        at += 2 * bytes;
    }
    return at;
}

std::size_t level_bytes(const Pyramid& p) noexcept {
    std::size_t size = 0;
    // 16 bytes for the two u64 fields, 8 for the two floats of an entry.
    for (const Level& l : p.levels) size += 16 + 8 * l.min.size();
    return size;
}

}  // namespace

Pyramid Pyramid::build(const float* data, std::size_t count, std::uint64_t base_bucket, std::size_t stride) {
    Pyramid p;
    p.base_bucket = base_bucket;
    p.samples = count;
    Level l0;
    l0.bucket = base_bucket;
    // With count 10 and base_bucket 4, n is 3 and the buckets are [0,4), [4,8) and [8,10). A count
    // of 0 leaves one empty level.
    const std::uint64_t n = ceil_div(count, base_bucket);
    l0.min.resize(n);
    l0.max.resize(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint64_t begin = i * base_bucket;
        const std::uint64_t end = std::min<std::uint64_t>(begin + base_bucket, count);
        // Starting from +inf / -inf, a comparison that is false for NaN skips
        // NaN samples; a bucket that saw no number ends with lo > hi.
        float lo = std::numeric_limits<float>::infinity();
        float hi = -lo;
        for (std::uint64_t j = begin; j < end; ++j) {
            const float x = data[j * stride];
            lo = x < lo ? x : lo;
            hi = x > hi ? x : hi;
        }
        // Rounding n up gives each bucket at least one sample, so lo > hi means all were NaN.
        // Storing NaN rather than the infinities lets merge_pairs pass over this bucket.
        if (lo > hi) lo = hi = std::numeric_limits<float>::quiet_NaN();
        l0.min[i] = lo;
        l0.max[i] = hi;
    }
    // Level 0 must be in place before the loop reads back(). Five entries lead to levels of 5, 3,
    // 2 and 1.
    p.levels.push_back(std::move(l0));
    while (p.levels.back().min.size() >= 2) p.levels.push_back(merge_pairs(p.levels.back()));
    return p;
}

MultiPyramid MultiPyramid::build_interleaved(std::span<const float> data, std::size_t channels,
                                             std::uint64_t base_bucket) {
    const std::size_t ch = std::max<std::size_t>(channels, 1);
    // Seven values in two channels make 3 frames; channel c then starts at data + c and steps by
    // ch.
    const std::size_t frames = data.size() / ch;
    MultiPyramid m;
    m.channels.reserve(ch);
    for (std::size_t c = 0; c < ch; ++c)
        m.channels.push_back(Pyramid::build(data.data() + c, frames, base_bucket, ch));
    return m;
}

namespace {

// size + per * (16 + 8 * entries), false when it passes 2^64 - 1.
bool add_level(std::uint64_t& size, std::uint64_t per, std::uint64_t entries) noexcept {
    std::uint64_t level = 0;
    // After a failure `size` may hold a wrapped sum, so the caller must drop it.
    return !__builtin_mul_overflow(entries, 8, &level) && !__builtin_add_overflow(level, 16, &level) &&
           !__builtin_mul_overflow(level, per, &level) && !__builtin_add_overflow(size, level, &size);
}

// A header of `header` bytes and `per` copies of each level, the first of
// ceil(count / base_bucket) entries, each next one of half as many (rounded
// up) down to one; 0 when the size passes 2^64 - 1.
std::uint64_t levels_size(std::uint64_t header, std::uint64_t per, std::uint64_t count,
                          std::uint64_t base_bucket) noexcept {
    // Ten samples at bucket 4 give e = 3, 2, 1 and, with a 32-byte header, 32 + 40 + 32 + 24 = 128
    // bytes.
    std::uint64_t e = ceil_div(count, base_bucket);
    std::uint64_t size = header;
    if (!add_level(size, per, e)) return 0;
    while (e > 1) {
        e = ceil_div(e, 2);
        if (!add_level(size, per, e)) return 0;
    }
    return size;
}

}  // namespace

// The header of a version 1 cache is 32 bytes and its level 0 has 16 bytes of
// its own, as every level has: 48 + 8e in all, as the format states.
std::uint64_t cache_size(std::uint64_t samples, std::uint64_t base_bucket) noexcept {
    if (base_bucket == 0) return 0;
    return levels_size(32, 1, samples, base_bucket);
}

std::uint64_t multi_cache_size(std::uint64_t frames, std::uint64_t channels,
                               std::uint64_t base_bucket) noexcept {
    if (base_bucket == 0) return 0;
    // The header has one u64 more than version 1, the channel count. Zero channels count as one
    // here because build_interleaved does the same.
    return levels_size(40, std::max<std::uint64_t>(channels, 1), frames, base_bucket);
}

std::size_t write_cache(const Pyramid& p, std::uint8_t* out) noexcept {
    std::uint8_t* at = out;
    std::memcpy(at, "TWPK", 4);
    at = put<std::uint32_t>(at + 4, 1);
    at = put<std::uint64_t>(at, p.base_bucket);
    at = put<std::uint64_t>(at, p.samples);
    at = put<std::uint64_t>(at, p.levels.size());
    return static_cast<std::size_t>(put_levels(at, p) - out);
}

std::size_t write_cache(const MultiPyramid& m, std::uint8_t* out) noexcept {
    std::uint8_t* at = out;
    std::memcpy(at, "TWPK", 4);
    at = put<std::uint32_t>(at + 4, 2);
    // Needs at least one channel. The header describes all channels by the first, so they must
    // share bucket, sample count and level count, as those from build_interleaved do.
    const Pyramid& first = m.channels.front();
    at = put<std::uint64_t>(at, first.base_bucket);
    at = put<std::uint64_t>(at, first.samples);
    at = put<std::uint64_t>(at, m.channels.size());
    at = put<std::uint64_t>(at, first.levels.size());
    for (const Pyramid& p : m.channels) at = put_levels(at, p);
    return static_cast<std::size_t>(at - out);
}

std::vector<std::uint8_t> Pyramid::to_bytes() const {
    std::vector<std::uint8_t> bytes(32 + level_bytes(*this));
    write_cache(*this, bytes.data());
    return bytes;
}

std::vector<std::uint8_t> MultiPyramid::to_bytes() const {
    std::size_t size = 40;
    for (const Pyramid& p : channels) size += level_bytes(p);
    std::vector<std::uint8_t> bytes(size);
    write_cache(*this, bytes.data());
    return bytes;
}

}  // namespace tarnweave::peaks
