// Waveform peak pyramids and their cache format "TWPK".
//
// Level 0 holds the minimum and maximum of every `base_bucket` samples (the
// last bucket may be shorter); each further level merges neighbouring pairs
// of the level below (an odd last entry is carried over alone) until a level
// has fewer than two entries. Minima and maxima skip NaN, so a bucket is NaN
// only when all its samples are.
//
// The cache is little endian without padding: "TWPK", version (u32), then
// version 1 (one channel): base_bucket, samples, levels (u64 each);
// version 2 (several channels): base_bucket, frames, channels, levels.
// Then per channel and per level from 0: bucket (u64), n (u64), n minima,
// n maxima (f32). Its size follows from the counts alone (`cache_size`,
// `multi_cache_size`), so a caller can size the buffer before building.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tarnweave::peaks {

struct Level {
    std::vector<float> min;
    std::vector<float> max;
    std::uint64_t bucket = 0;
};

struct Pyramid {
    std::vector<Level> levels;
    std::uint64_t base_bucket = 1;
    std::uint64_t samples = 0;

    // `base_bucket` must be at least 1. Samples are read every `stride`
    // values from data[0] (stride 1: a plain channel), `count` of them.
    static Pyramid build(const float* data, std::size_t count, std::uint64_t base_bucket,
                         std::size_t stride = 1);
    static Pyramid build(std::span<const float> samples, std::uint64_t base_bucket) {
        return build(samples.data(), samples.size(), base_bucket);
    }

    [[nodiscard]] std::vector<std::uint8_t> to_bytes() const;
};

struct MultiPyramid {
    std::vector<Pyramid> channels;

    // Channels 0 counts as 1; a trailing partial frame is ignored.
    static MultiPyramid build_interleaved(std::span<const float> data, std::size_t channels,
                                          std::uint64_t base_bucket);

    [[nodiscard]] std::vector<std::uint8_t> to_bytes() const;
};

// Byte sizes of the caches; 0 for a base bucket of 0 and for a size past
// 2^64 - 1, which no buffer could hold.
std::uint64_t cache_size(std::uint64_t samples, std::uint64_t base_bucket) noexcept;
std::uint64_t multi_cache_size(std::uint64_t frames, std::uint64_t channels,
                               std::uint64_t base_bucket) noexcept;

// Writes the cache of `p` (version 1) or `m` (version 2) to `out`, which
// holds at least its size; returns the bytes written.
std::size_t write_cache(const Pyramid& p, std::uint8_t* out) noexcept;
std::size_t write_cache(const MultiPyramid& m, std::uint8_t* out) noexcept;

}  // namespace tarnweave::peaks
