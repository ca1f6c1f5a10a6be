// WAV files: the sample formats the system writes, a writer and a reader.
//
// Writer: RIFF little-endian, "fmt " in the plain PCM form (16 bytes) for
// int16 with at most two channels and in the extensible form (40 bytes) for
// everything else, then one "data" chunk. Samples go through an 8 KiB buffer;
// the RIFF and data sizes are patched in by finish(). An odd-length data chunk
// gets the pad byte RIFF requires (counted in the RIFF size only).
//
// Reader: the plain PCM (1), IEEE float (3) and extensible (0xFFFE) forms,
// unknown chunks skipped, any chunk order. Integer samples of 1 to 32 valid
// bits in 1- to 8-byte containers (8-bit containers are unsigned, as WAV
// stores them) and 32-bit floats are read; other layouts parse, so callers
// can name them, but are refused by read(). A header that lies never makes
// the reader read outside the file or allocate by its claims: reading stops
// at the end of the data chunk or of the file, whichever comes first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tarnweave::nrt {

enum class SampleKind : std::uint8_t { Int, Float };

// "Int" or "Float".
std::string_view kind_name(SampleKind kind) noexcept;

struct WavFormat {
    std::uint16_t bits = 16;
    SampleKind kind = SampleKind::Int;

    [[nodiscard]] std::uint16_t bytes_per_sample() const noexcept {
        return static_cast<std::uint16_t>((bits + 7) / 8);
    }
    friend bool operator==(const WavFormat&, const WavFormat&) = default;
};

// "int16" (16, Int), "int24" (24, Int), "float" and "float32" (32, Float);
// names are case-sensitive. Else: "unsupported sample format \"name\"".
Result<WavFormat> wav_format(std::string_view name);

// The integer sample for a float: clamp to [-1, 1], multiply by
// 2^(bits-1) - 1 in f32, round half away from zero; NaN gives 0.
// bits is 2..32 (the product for 32 bits rounds up to 2^31 in f32 and is
// saturated to the largest int32).
std::int32_t float_to_int_sample(float value, unsigned bits) noexcept;

struct WavSpec {
    std::size_t channels = 1;  // 1 .. 65535 / bytes per sample
    std::uint32_t sample_rate = 48000;
    WavFormat format;
};

// The most samples a file of this spec holds, in whole frames: its RIFF
// size, header and pad byte included, must fit 32 bits. A spec without
// channels holds none.
std::uint64_t max_samples(const WavSpec& spec) noexcept;

// The text for a destination that is a device other than a terminal, or a
// socket.
inline constexpr const char* kNotWavDestination = "not a regular file, a pipe or a terminal";

class WavWriter {
  public:
    // Where the file may go: a regular file, a pipe (a FIFO, or the pipe a
    // path such as /dev/stdout or /proc/self/fd/N opens) or a terminal
    // (`stream`), or only a regular file, for paths a client names (an open
    // of a FIFO waits for its reader, writes for the reader to read).
    // Neither takes any other device ("/dev/null", "/dev/zero": the sound
    // would go nowhere, or somewhere it is not sound) nor a regular file of
    // a kernel pseudo file system (/proc, /sys, the /dev mount).
    enum class Target { stream, regular_file };
    // Creates or truncates the file and writes a provisional header with
    // the sizes of `expected_samples` (what a pipe or a terminal keeps;
    // finish() patches the sizes of a file). Errors begin with "path: ".
    // Formats written: Int 16, Int 24, Float 32.
    static Result<WavWriter> create(const std::string& path, const WavSpec& spec,
                                    Target target = Target::stream, std::uint64_t expected_samples = 0);

    WavWriter(WavWriter&& other) noexcept;
    WavWriter& operator=(WavWriter&& other) noexcept;
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;
    // Finishes the file when finish() was not called; errors are lost then.
    ~WavWriter();

    // Appends interleaved samples (the caller keeps frames whole). After the
    // first error every further call returns that error.
    Status write(std::span<const float> samples);
    Status write_sample(float sample);

    // Flushes, pads, patches the sizes and closes. Idempotent: a second call
    // returns the first call's outcome.
    Status finish();

    [[nodiscard]] const WavSpec& spec() const noexcept { return spec_; }
    [[nodiscard]] std::uint64_t samples_written() const noexcept { return samples_; }
    [[nodiscard]] std::uint64_t frames_written() const noexcept { return samples_ / spec_.channels; }
    // 44 bytes (plain form) or 68 (extensible form).
    [[nodiscard]] std::size_t header_size() const noexcept { return header_size_; }

    static constexpr std::size_t kBufferBytes = 256 * 1024;

  private:
    WavWriter(std::string path, int fd, const WavSpec& spec, std::size_t header_size);

    Status fail(std::string text);
    Status fail_errno();
    Status flush();
    Status write_all(const std::uint8_t* data, std::size_t n);
    Status write_floats(std::span<const float> samples);
    void close_quietly() noexcept;

    std::string path_;
    int fd_ = -1;
    WavSpec spec_;
    std::size_t header_size_ = 0;
    std::uint64_t samples_ = 0;
    std::uint64_t max_samples_ = 0;  // keeps the RIFF size within 32 bits
    std::unique_ptr<std::uint8_t[]> buf_;
    std::size_t buf_len_ = 0;
    bool finished_ = false;
    std::string error_;  // first error; empty while healthy
};

struct WavHeader {
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    std::uint16_t bits = 0;              // valid bits per sample
    std::uint16_t bytes_per_sample = 0;  // container size: block align / channels
    SampleKind kind = SampleKind::Int;
    std::uint64_t data_offset = 0;  // first byte of the data chunk's body
    std::uint64_t data_bytes = 0;   // the data chunk's declared size
};

class WavReader {
  public:
    // Errors carry no path (callers add it): the system's text for open
    // failures, otherwise a description of what is wrong with the header,
    // e.g. "not a RIFF file", "no fmt chunk", "no channels".
    static Result<WavReader> open(const std::string& path);

    WavReader(WavReader&& other) noexcept;
    WavReader& operator=(WavReader&& other) noexcept;
    WavReader(const WavReader&) = delete;
    WavReader& operator=(const WavReader&) = delete;
    ~WavReader();

    [[nodiscard]] const WavHeader& header() const noexcept { return header_; }
    // Samples the data chunk claims to hold (its size ÷ container size).
    [[nodiscard]] std::uint64_t total_samples() const noexcept;
    // Samples from the current position that the file really holds: at most
    // what the data chunk has left, fewer when the file is cut short.
    [[nodiscard]] std::uint64_t available_samples() const noexcept;
    [[nodiscard]] std::uint64_t frames() const noexcept { return total_samples() / header_.channels; }
    // Int with 1..32 valid bits, or Float with 32 bits.
    [[nodiscard]] bool readable() const noexcept;

    // Positions the reader at a frame (at most frames()); errors are the
    // system's text.
    Status seek(std::uint64_t frame);

    // Reads up to out.size() samples, converted to f32: integers times
    // 2^-(bits-1), floats unchanged. Returns fewer only at the end of the
    // data chunk or of the file. An unreadable layout is an error.
    Result<std::size_t> read(std::span<float> out);

  private:
    WavReader(int fd, const WavHeader& header);

    int fd_ = -1;
    WavHeader header_;
    std::uint64_t position_ = 0;  // in samples from the start of the data chunk
};

}  // namespace tarnweave::nrt
