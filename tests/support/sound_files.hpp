// Helpers of the tests that read and write sound files: the shared file
// helpers, little-endian integer samples, and a read_audio that must succeed.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "src/jobs/audio_file.hpp"
#include "tests/support/temp_dir.hpp"

namespace tw_test {

// Signed integer samples of `bytes` bytes each, little-endian, from raw PCM data.
inline std::vector<std::int32_t> int_samples(const Bytes& data, std::size_t bytes) {
    std::vector<std::int32_t> out;
    for (std::size_t i = 0; i + bytes <= data.size(); i += bytes) {
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < bytes; ++k) v |= std::uint32_t{data[i + k]} << (8 * k);
        const unsigned shift = 32 - 8 * static_cast<unsigned>(bytes);
        out.push_back(static_cast<std::int32_t>(v << shift) >> shift);
    }
    return out;
}

// read_audio of a file that must read; a failure is reported and gives null.
inline tarnweave::dsp::BufferRef read_ok(const std::string& path, std::uint64_t start = 0,
                                         std::int64_t count = -1) {
    auto r = tarnweave::nrt::read_audio(path, start, count);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : nullptr;
}

}  // namespace tw_test
