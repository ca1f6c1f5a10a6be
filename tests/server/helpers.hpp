// File helpers shared by the tests that read and write real files: a private
// temporary directory per test, whole-file reads and writes, little-endian
// integer samples, and a read_audio that must succeed.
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

#include "src/server/audio_file.hpp"

namespace tw_test {

using Bytes = std::vector<std::uint8_t>;

// Writes `bytes` to `path`, replacing what was there.
inline void write_bytes(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

// The whole content of `path` (empty when it cannot be read).
inline Bytes file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A fresh directory under the system's temporary directory, removed with
// everything in it when the test ends.
class TempDir {
  public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "tw-test-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

    // The path of `name` inside this directory.
    [[nodiscard]] std::string file(const std::string& name) const { return (path_ / name).string(); }

    // Writes `bytes` to a new file of this directory and returns its path.
    std::string write(const std::string& name, const Bytes& bytes) const {
        const std::string path = file(name);
        write_bytes(path, bytes);
        return path;
    }

  private:
    std::filesystem::path path_;
};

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
