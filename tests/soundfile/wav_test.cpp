// WAV sample formats, the writer's bytes, and WAV files read back through
// read_audio: windows, sample scaling, and headers that lie or are broken.
#include "src/soundfile/wav.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "src/jobs/audio_file.hpp"
#include "tests/support/sound_files.hpp"

using namespace tarnweave;
using namespace tarnweave::nrt;
using Bytes = std::vector<std::uint8_t>;

namespace {

using tw_test::file_bytes;
using tw_test::read_ok;
using tw_test::TempDir;
using tw_test::write_bytes;

// Reads two bytes as a little-endian number. The index is not checked, so a test must assert the
// size of the file before it reads a field; bytes 0x44 0xAC give 0xAC44 = 44100.
std::uint16_t u16_at(const Bytes& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
// Each byte is widened to 32 unsigned bits before its shift. Without that a byte would be promoted
// to a signed int, and a top byte of 0x80 or more would be shifted into the sign bit.
std::uint32_t u32_at(const Bytes& b, std::size_t at) {
    return std::uint32_t{b[at]} | (std::uint32_t{b[at + 1]} << 8) | (std::uint32_t{b[at + 2]} << 16) |
           (std::uint32_t{b[at + 3]} << 24);
}

// ---- hand-made files

void add16(Bytes& b, std::uint32_t v) {
    // Low byte first. The casts keep eight bits each, so bits 16 and up of `v` are dropped: 0xFFFE
    // is stored as FE FF.
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void add32(Bytes& b, std::uint32_t v) {
    // The low half goes first, which together with add16 gives full little-endian order: 44100 =
    // 0x0000AC44 becomes 44 AC 00 00.
    add16(b, v & 0xFFFF);
    add16(b, v >> 16);
}

// One chunk of a hand-made file. `id` is copied as it is, without padding, so it must have four
// characters ("fmt " includes its space). `body` holds the content only; riff adds the size field
// and the pad byte.
struct Chunk {
    std::string id;
    Bytes body;
    std::optional<std::uint32_t> declared = std::nullopt;  // a size field that lies
};

// Lays the chunks out in the given order behind a 12-byte RIFF header. Nothing is checked, so a
// test can build files with missing, repeated or misplaced chunks. Four characters of `form` are
// read, so it must have at least that many.
Bytes riff(const std::vector<Chunk>& chunks, const char* form = "WAVE") {
    Bytes b = {'R', 'I', 'F', 'F', 0, 0, 0, 0};
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(form[i]));
    for (const Chunk& c : chunks) {
        for (char ch : c.id) b.push_back(static_cast<std::uint8_t>(ch));
        // A declared size changes only this field. The bytes that follow, and the pad, still go by
        // the real body, so the file ends where its content ends however large the claim is.
        add32(b, c.declared.value_or(static_cast<std::uint32_t>(c.body.size())));
        b.insert(b.end(), c.body.begin(), c.body.end());
        // RIFF chunks start at even offsets. The pad byte is not part of the chunk's own size: a
        // 5-byte body is declared as 5 but takes 6 bytes.
        if (c.body.size() % 2 == 1) b.push_back(0);
    }
    // Filled in last, when the total is known. The RIFF size leaves out the 8 bytes of the id and
    // of the size field itself, and it does count the pad bytes. It stays true even when a chunk's
    // declared size lies.
    const std::uint32_t size = static_cast<std::uint32_t>(b.size() - 8);
    for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<std::uint8_t>(size >> (8 * i));
    return b;
}

// The 16-byte fmt body. The fields are stored as given, with no check that they agree, so that
// tests can combine, say, a block align of 3 with 2 channels.
Chunk fmt_plain(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t block_align,
                std::uint16_t bits) {
    Bytes f;
    add16(f, tag);
    add16(f, channels);
    add32(f, rate);
    // The byte rate is derived and wraps modulo 2^32: a rate of 4294967295 with a block align of 4
    // gives 4294967292. This is unsigned arithmetic, so the wrap is well defined.
    add32(f, rate * block_align);
    add16(f, block_align);
    add16(f, bits);
    return {"fmt ", f, std::nullopt};
}

// The 40-byte extensible fmt body: the plain 16 bytes with tag 0xFFFE, then 24 more.
// `container_bits` is the stored width of a sample and `valid_bits` the part that carries signal,
// such as 20 in 24.
Chunk fmt_ext(std::uint16_t channels, std::uint32_t rate, std::uint16_t block_align,
              std::uint16_t container_bits, std::uint16_t valid_bits, std::uint16_t sub_tag) {
    Chunk c = fmt_plain(0xFFFE, channels, rate, block_align, container_bits);
    // Counts the bytes that follow this field: 2 for the valid bits, 4 for the channel mask and 16
    // for the sub-format GUID.
    add16(c.body, 22);
    add16(c.body, valid_bits);
    // One speaker bit per channel from the lowest up, so 6 channels give 0x3F. The shift needs
    // fewer than 32 channels.
    add32(c.body, (1u << channels) - 1);
    add16(c.body, sub_tag);
    // These 14 bytes complete the sub-format GUID, whose first two bytes are the sub tag: 1 for
    // integer samples, 3 for float. The GUID starts at byte 24 of the body, which matters to a
    // test that damages one byte of it.
    const Bytes tail = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    c.body.insert(c.body.end(), tail.begin(), tail.end());
    return c;
}

Chunk data(Bytes body) {
    return {"data", std::move(body), std::nullopt};
}

// Writes through the writer; the sample format comes from its name.
void write_wav(const std::string& path, const char* format, std::uint16_t channels, std::uint32_t rate,
               const std::vector<float>& samples) {
    // A fatal assertion leaves only this helper, not the test that called it. The test goes on
    // after the reported failure and may then find no file, or a partial one, at the path.
    auto f = wav_format(format);
    ASSERT_TRUE(f.ok()) << f.error();
    // The samples are interleaved, one per channel for each frame, so their number should be a
    // multiple of `channels`.
    auto w = WavWriter::create(path, WavSpec{channels, rate, *f});
    ASSERT_TRUE(w.ok()) << w.error();
    ASSERT_TRUE(w->write(samples).ok());
    // Finishing here, rather than leaving it to the destructor, lets a failure be reported. It
    // also means the sizes in the header are final when the caller reads the file.
    ASSERT_TRUE(w->finish().ok());
}

// The error text of a read. A read that succeeds gives "<ok>", so a test that compares with an
// expected message fails with a readable difference instead of asking a good result for its error.
std::string read_error(const std::string& path, std::uint64_t start = 0, std::int64_t count = -1) {
    auto r = read_audio(path, start, count);
    return r.ok() ? std::string("<ok>") : r.error();
}

// ------------------------------------------------------------ formats

TEST(WavFormat, KnownNames) {
    struct Row {
        const char* name;
        std::uint16_t bits;
        SampleKind kind;
        std::uint16_t bytes;
    };
    // "float" and "float32" are two names for one format. A 24-bit sample takes three bytes, not a
    // padded four, and the block align of the writer depends on that.
    for (const Row& r : {Row{"int16", 16, SampleKind::Int, 2}, Row{"int24", 24, SampleKind::Int, 3},
                         Row{"float", 32, SampleKind::Float, 4}, Row{"float32", 32, SampleKind::Float, 4}}) {
        auto f = wav_format(r.name);
        ASSERT_TRUE(f.ok()) << r.name;
        EXPECT_EQ(f->bits, r.bits) << r.name;
        EXPECT_EQ(f->kind, r.kind) << r.name;
        EXPECT_EQ(f->bytes_per_sample(), r.bytes) << r.name;
    }
}

// Names match exactly, including case, and widths that exist elsewhere, such as "int32" and
// "float64", are refused too. The empty name is an error like the others, not a default.
TEST(WavFormat, OtherNamesAreRefusedWithTheNameQuoted) {
    struct Row {
        std::string name;
        const char* text;
    };
    // The last name holds a quote, a backslash and a newline. Each comes out as a two-character
    // escape, so the message stays on one line and the quotes around the name remain unambiguous.
    for (const Row& r :
         {Row{"Float", "unsupported sample format \"Float\""},
          Row{"int32", "unsupported sample format \"int32\""},
          Row{"INT16", "unsupported sample format \"INT16\""},
          Row{"float64", "unsupported sample format \"float64\""}, Row{"", "unsupported sample format \"\""},
          Row{"a\"b\\c\n", "unsupported sample format \"a\\\"b\\\\c\\n\""}}) {
        auto f = wav_format(r.name);
        ASSERT_FALSE(f.ok()) << r.name;
        EXPECT_EQ(f.error(), r.text);
    }
}

// ------------------------------------------------------------ integer conversion

TEST(FloatToInt, ClampScaleRoundHalfAwayInSinglePrecision) {
    // The rule behind the table: NaN gives 0, other input is clamped to -1 to 1, multiplied by
    // 2^(bits-1) - 1 and rounded to the nearest integer. For 16 bits, 0.75 × 32767 = 24575.25
    // becomes 24575, and infinity clamps to 32767.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Row {
        unsigned bits;
        float in;
        std::int32_t out;
    };
    // The hexadecimal literals fix the exact bits of the input, which puts the f32 product right
    // on a half. At 8200.5, rounding to even would give 8200 and the expected result is 8201, so a
    // change of rounding mode or of precision shows up here.
    const Row rows[] = {
        {16, 0.0f, 0},
        {16, -0.0f, 0},
        {16, 1.0f, 32767},
        {16, -1.0f, -32767},  // symmetric: -32768 is never produced
        {16, 1.5f, 32767},
        {16, -7.0f, -32767},
        {16, inf, 32767},
        {16, -inf, -32767},
        {16, nan, 0},
        {16, -nan, 0},
        {16, 0.5f, 16384},  // 16383.5
        {16, -0.5f, -16384},
        {16, 0.75f, 24575},  // 24575.25
        {16, 1e-5f, 0},      // 0.33
        {16, 2e-5f, 1},      // 0.66
        // Exactly 8200.5 in f32: half away from zero, not to even.
        {16, 0x1.0046p-2f, 8201},
        {16, -0x1.0046p-2f, -8201},
        // 8193.4999 in f64 but 8193.5 in f32: the product is taken in f32.
        {16, 0x1.000ep-2f, 8194},
        {16, -0x1.000ep-2f, -8194},
        {24, 1.0f, 8388607},
        {24, -1.0f, -8388607},
        {24, 3.0f, 8388607},
        {24, nan, 0},
        {24, 0.5f, 4194304},  // 4194303.5
        {24, -0.5f, -4194304},
        // 2097160.5 in f32, 2097160.4999 in f64, even below: all three rules differ.
        {24, 0x1.000046p-2f, 2097161},
        {24, -0x1.000046p-2f, -2097161},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(float_to_int_sample(r.in, r.bits), r.out) << r.bits << " bits, " << r.in;
    }
}

// ------------------------------------------------------------ writer bytes

TEST(WavWriter, StereoInt16HasTheExact44ByteHeader) {
    TempDir dir;
    const std::string path = dir.file("s16.wav");
    // Six samples in two channels are 3 frames of 4 bytes, so the data size is 12 (0x0C) and the
    // RIFF size 36 + 12 = 48 (0x30). The byte rate is 44100 × 4 = 176400 = 0x0002B110.
    write_wav(path, "int16", 2, 44100, {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f});
    const Bytes b = file_bytes(path);
    const Bytes header = {'R',  'I',  'F',  'F',  0x30, 0x00, 0x00, 0x00, 'W',  'A',  'V',
                          'E',  'f',  'm',  't',  ' ',  0x10, 0x00, 0x00, 0x00, 0x01, 0x00,
                          0x02, 0x00, 0x44, 0xAC, 0x00, 0x00, 0x10, 0xB1, 0x02, 0x00, 0x04,
                          0x00, 0x10, 0x00, 'd',  'a',  't',  'a',  0x0C, 0x00, 0x00, 0x00};
    // Must be fatal: the slice below runs 44 bytes into the vector, which would be out of bounds
    // for a shorter file.
    ASSERT_EQ(b.size(), 44u + 12u);
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 44), header);
}

TEST(WavWriter, MonoFloatHasTheExactExtensibleHeader) {
    TempDir dir;
    const std::string path = dir.file("f32.wav");
    write_wav(path, "float", 1, 48000, {0.25f, -0.25f});
    const Bytes b = file_bytes(path);
    // 68 bytes: 12 for RIFF and WAVE, 8 + 40 for the fmt chunk and 8 for the head of the data
    // chunk, with no other chunk between them. The RIFF size is 60 + 8 = 68 (0x44) and the byte
    // rate 48000 × 4 = 192000 = 0x0002EE00.
    const Bytes header = {'R',  'I',  'F',  'F',  0x44, 0x00, 0x00, 0x00, 'W',  'A',  'V',  'E',  'f',  'm',
                          't',  ' ',  0x28, 0x00, 0x00, 0x00, 0xFE, 0xFF, 0x01, 0x00, 0x80, 0xBB, 0x00, 0x00,
                          0x00, 0xEE, 0x02, 0x00, 0x04, 0x00, 0x20, 0x00, 0x16, 0x00, 0x20, 0x00, 0x01, 0x00,
                          0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA,
                          0x00, 0x38, 0x9B, 0x71, 'd',  'a',  't',  'a',  0x08, 0x00, 0x00, 0x00};
    ASSERT_EQ(b.size(), 68u + 8u);
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 68), header);
    // 0.25f = 0x3E800000, -0.25f = 0xBE800000
    EXPECT_EQ(Bytes(b.begin() + 68, b.end()), (Bytes{0x00, 0x00, 0x80, 0x3E, 0x00, 0x00, 0x80, 0xBE}));
}

// Pins the choice between the two headers: 16-bit integers in one or two channels get the plain 44
// bytes, while the rows with more channels, 24-bit samples or float get the extensible 68. Zeros
// in the last three columns of plain rows are not compared.
TEST(WavWriter, HeaderFieldsForEveryFormatAndChannelCount) {
    struct Row {
        const char* format;
        std::uint16_t channels;
        bool extensible;
        std::uint16_t block_align;
        std::uint32_t byte_rate;  // at 44100
        std::uint16_t bits_field;
        std::uint16_t valid_bits;
        std::uint32_t mask;
        std::uint8_t sub_tag;
    };
    const Row rows[] = {
        {"int16", 1, false, 2, 88200, 16, 0, 0, 0},
        {"int16", 2, false, 4, 176400, 16, 0, 0, 0},
        {"int16", 6, true, 12, 529200, 16, 16, 0x3F, 1},
        {"int24", 1, true, 3, 132300, 24, 24, 0x1, 1},
        {"int24", 2, true, 6, 264600, 24, 24, 0x3, 1},
        {"int24", 6, true, 18, 793800, 24, 24, 0x3F, 1},
        {"float", 1, true, 4, 176400, 32, 32, 0x1, 3},
        {"float", 2, true, 8, 352800, 32, 32, 0x3, 3},
        {"float32", 6, true, 24, 1058400, 32, 32, 0x3F, 3},
        {"int16", 20, true, 40, 1764000, 16, 16, 0x3FFFF, 1},  // the mask stops at 18 channels
    };
    TempDir dir;
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.format) + " x" + std::to_string(r.channels));
        // The rows share one path, so each relies on the writer cutting off the file of the row
        // before. A 6-channel row is followed by a shorter mono one, and leftover bytes would
        // break the size check.
        const std::string path = dir.file("h.wav");
        // An odd number of frames, so that the mono int24 row has 5 × 3 = 15 data bytes and needs
        // a pad byte. The other rows have an even block align and get none.
        const std::size_t frames = 5;
        write_wav(path, r.format, r.channels, 44100, std::vector<float>(frames * r.channels, 0.1f));
        const Bytes b = file_bytes(path);
        const std::size_t header = r.extensible ? 68 : 44;
        const std::size_t data = frames * r.block_align;
        const std::size_t pad = data % 2;
        ASSERT_EQ(b.size(), header + data + pad);
        // The pad byte counts here but not in the data size checked at the end of the loop. For
        // mono int24 that is 60 + 15 + 1 = 76 against 15.
        EXPECT_EQ(u32_at(b, 4), header - 8 + data + pad);
        EXPECT_EQ(u32_at(b, 16), r.extensible ? 40u : 16u);
        EXPECT_EQ(u16_at(b, 20), r.extensible ? 0xFFFE : 1);
        EXPECT_EQ(u16_at(b, 22), r.channels);
        EXPECT_EQ(u32_at(b, 24), 44100u);
        EXPECT_EQ(u32_at(b, 28), r.byte_rate);
        EXPECT_EQ(u16_at(b, 32), r.block_align);
        EXPECT_EQ(u16_at(b, 34), r.bits_field);
        if (r.extensible) {
            EXPECT_EQ(u16_at(b, 36), 22);
            EXPECT_EQ(u16_at(b, 38), r.valid_bits);
            EXPECT_EQ(u32_at(b, 40), r.mask);
            const Bytes guid = {r.sub_tag, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                0x80,      0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
            EXPECT_EQ(Bytes(b.begin() + 44, b.begin() + 60), guid);
        }
        // In both layouts the head of the data chunk is the last 8 bytes before the samples, so
        // its id is at 36 or 60 and its size at 40 or 64.
        EXPECT_EQ(std::memcmp(b.data() + header - 8, "data", 4), 0);
        EXPECT_EQ(u32_at(b, header - 4), data);
    }
}

TEST(WavWriter, SampleBytesAreLittleEndianTwosComplement) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> in = {1.0f, -1.0f, 0.5f, -0.5f, nan, 2.0f};
    TempDir dir;
    write_wav(dir.file("a.wav"), "int16", 2, 8000, in);
    const Bytes s16 = file_bytes(dir.file("a.wav"));
    // 1.0 is 32767, stored FF 7F; -1.0 is -32767 = 0x8001, stored 01 80; 0.5 rounds to 16384 =
    // 0x4000. NaN becomes 0 and 2.0 is clamped to the same bytes as 1.0.
    EXPECT_EQ(Bytes(s16.begin() + 44, s16.end()),
              (Bytes{0xFF, 0x7F, 0x01, 0x80, 0x00, 0x40, 0x00, 0xC0, 0x00, 0x00, 0xFF, 0x7F}));
    write_wav(dir.file("b.wav"), "int24", 2, 8000, in);
    const Bytes s24 = file_bytes(dir.file("b.wav"));
    // The samples start at 68 here, since 24-bit files have the long header even in stereo. Six
    // samples of 3 bytes are 18, an even number, so the slice up to the end of the file holds no
    // pad byte.
    EXPECT_EQ(Bytes(s24.begin() + 68, s24.end()),
              (Bytes{0xFF, 0xFF, 0x7F, 0x01, 0x00, 0x80, 0x00, 0x00, 0x40, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00,
                     0xFF, 0xFF, 0x7F}));
}

// Float output gets none of the integer path's clamping or NaN handling: 2.5, infinity, negative
// zero, a subnormal and a NaN with a payload must all arrive as they were.
TEST(WavWriter, FloatSamplesAreWrittenUnchanged) {
    const std::vector<float> in = {2.5f, -0.0f, std::numeric_limits<float>::infinity(), 1e-40f,
                                   std::bit_cast<float>(0x7FC01234u)};
    TempDir dir;
    write_wav(dir.file("f.wav"), "float", 1, 8000, in);
    const Bytes b = file_bytes(dir.file("f.wav"));
    ASSERT_EQ(b.size(), 68 + 4 * in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        // Compares bits, not values. As floats, a NaN would differ from itself and -0.0 would
        // equal 0.0, so a comparison by value would fail on good output and miss a lost sign.
        EXPECT_EQ(u32_at(b, 68 + 4 * i), std::bit_cast<std::uint32_t>(in[i])) << i;
    }
}

TEST(WavWriter, FloatWritesOfAnyLengthAcrossBuffersKeepEveryBit) {
    // Calls of uneven lengths, some larger than the writer's buffer, every
    // bit pattern distinct (NaN payloads and subnormals among them).
    const std::size_t per = WavWriter::kBufferBytes / sizeof(float);
    // Longer than the calls below need: they take 3 × per + 5131 samples, which leaves 14880 for
    // the last write after the loop.
    std::vector<float> in(3 * per + 20011);
    // The multiplier is odd, so different indices give different 32-bit patterns. A sample that is
    // lost, repeated or moved therefore cannot match the one expected in its place.
    for (std::size_t i = 0; i < in.size(); ++i)
        in[i] = std::bit_cast<float>(static_cast<std::uint32_t>(i * 2654435761u));
    TempDir dir;
    const std::string path = dir.file("calls.wav");
    auto f = wav_format("float");
    ASSERT_TRUE(f.ok());
    auto w = WavWriter::create(path, WavSpec{1, 48000, *f});
    ASSERT_TRUE(w.ok()) << w.error();
    std::size_t at = 0;
    // The first two calls add up to exactly one buffer. The next 3 samples leave it partly filled
    // when a call longer than the buffer arrives, and the empty call must change nothing.
    for (std::size_t len : {std::size_t{1}, per - 1, std::size_t{3}, per + 5000, std::size_t{0},
                            std::size_t{128}, per}) {
        ASSERT_TRUE(w->write(std::span<const float>(in).subspan(at, len)).ok());
        at += len;
    }
    ASSERT_TRUE(w->write(std::span<const float>(in).subspan(at)).ok());
    ASSERT_TRUE(w->finish().ok());
    const Bytes b = file_bytes(path);
    ASSERT_EQ(b.size(), 68 + 4 * in.size());
    EXPECT_EQ(u32_at(b, 64), 4 * in.size());
    // Fatal, so a shift in the data stops at the first wrong index instead of printing a failure
    // for each sample after it.
    for (std::size_t i = 0; i < in.size(); ++i)
        ASSERT_EQ(u32_at(b, 68 + 4 * i), std::bit_cast<std::uint32_t>(in[i])) << i;
}

// The whole files are compared, so the header too must not depend on which of the two names was
// used.
TEST(WavWriter, FloatAndFloat32GiveTheSameFile) {
    TempDir dir;
    const std::vector<float> in = {0.1f, -0.7f, 0.3f, 0.9f};
    write_wav(dir.file("a.wav"), "float", 2, 96000, in);
    write_wav(dir.file("b.wav"), "float32", 2, 96000, in);
    EXPECT_EQ(file_bytes(dir.file("a.wav")), file_bytes(dir.file("b.wav")));
}

TEST(WavWriter, OddDataGetsAPadByteOutsideTheDataSize) {
    TempDir dir;
    const std::string path = dir.file("odd.wav");
    // Three mono samples of 3 bytes give 9 data bytes and one pad. The data size says 9, while the
    // RIFF size is 60 + 9 + 1 = 70.
    write_wav(path, "int24", 1, 48000, {0.0f, 0.5f, -0.5f});
    const Bytes b = file_bytes(path);
    ASSERT_EQ(b.size(), 68u + 9u + 1u);
    EXPECT_EQ(u32_at(b, 4), 70u);
    EXPECT_EQ(u32_at(b, 64), 9u);
    EXPECT_EQ(b.back(), 0);
    auto buf = read_ok(path);
    ASSERT_TRUE(buf);
    // The reader goes by the data size, 9 / 3 = 3 frames, and does not take the pad byte for the
    // start of another sample.
    EXPECT_EQ(buf->frames, 3u);
}

TEST(WavWriter, ManyBuffersOfThreeByteSamplesRoundTrip) {
    // Neither the writer's buffer nor the 64 KiB reader chunks are multiples of 3.
    static_assert(WavWriter::kBufferBytes % 3 != 0);
    TempDir dir;
    const std::string path = dir.file("long.wav");
    // The count is in samples, so at 3 bytes each the data fills more than three writer buffers.
    // Samples are then split across buffer ends, which is where a conversion that loses its place
    // would show.
    std::vector<float> in(WavWriter::kBufferBytes + 100003);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (float& x : in) x = dist(rng);
    write_wav(path, "int24", 1, 48000, in);
    auto buf = read_ok(path);
    ASSERT_TRUE(buf);
    ASSERT_EQ(buf->frames, in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        // Not equal to the input: the writer scales by 2^23 - 1 and the reader divides by 2^23, so
        // 1.0 comes back as 8388607 / 8388608. Both steps here are exact in a float, whose 24-bit
        // significand holds the integer.
        const float expect = static_cast<float>(float_to_int_sample(in[i], 24)) * 0x1p-23f;
        ASSERT_EQ(buf->samples[i], expect) << i;
    }
}

TEST(WavWriter, DroppedWriterFinishesTheFile) {
    TempDir dir;
    const std::string path = dir.file("drop.wav");
    {
        auto w = WavWriter::create(path, WavSpec{2, 22050, *wav_format("int16")});
        ASSERT_TRUE(w.ok());
        ASSERT_TRUE(w->write(std::vector<float>(10, 0.25f)).ok());
        EXPECT_EQ(w->frames_written(), 5u);
    }
    // Read only after the scope above has destroyed the writer without a call to finish. The sizes
    // must be right all the same: 5 frames of 4 bytes are 20 data bytes, and the RIFF size is 36 +
    // 20 = 56.
    const Bytes b = file_bytes(path);
    ASSERT_EQ(b.size(), 44u + 20u);
    EXPECT_EQ(u32_at(b, 4), 56u);
    EXPECT_EQ(u32_at(b, 40), 20u);
}

TEST(WavWriter, CreateTruncatesAnExistingFile) {
    TempDir dir;
    const std::string path = dir.file("t.wav");
    // Longer than either file written below, so a writer that overwrote in place without
    // truncating would leave a size of 5000.
    write_bytes(path, Bytes(5000, 0xAB));
    {
        // Cut back to the header as soon as it is created: nothing of the old
        // bytes is left behind it, even before a frame is written.
        auto w = WavWriter::create(path, WavSpec{1, 8000, {16, SampleKind::Int}});
        ASSERT_TRUE(w.ok());
        const Bytes b = file_bytes(path);
        ASSERT_EQ(b.size(), 44u);
        EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
    }
    // Filled again to check a complete write over old content. One 16-bit sample gives 44 + 2 = 46
    // bytes and a RIFF size of 38.
    write_bytes(path, Bytes(5000, 0xAB));
    write_wav(path, "int16", 1, 8000, {0.5f});
    const Bytes b = file_bytes(path);
    ASSERT_EQ(b.size(), 46u);
    EXPECT_EQ(u32_at(b, 4), 38u);
    EXPECT_EQ(u32_at(b, 40), 2u);
    EXPECT_EQ(b[44] | b[45] << 8, 16384);
}

TEST(WavWriter, Errors) {
    TempDir dir;
    const std::string missing = dir.file("no/such/dir.wav");
    auto a = WavWriter::create(missing, WavSpec{1, 48000, {16, SampleKind::Int}});
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error(), missing + ": No such file or directory");

    const std::string path = dir.file("e.wav");
    auto b = WavWriter::create(path, WavSpec{0, 48000, {16, SampleKind::Int}});
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.error(), path + ": no channels");

    auto c = WavWriter::create(path, WavSpec{1, 48000, {64, SampleKind::Float}});
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error(), path + ": cannot write Float/64-bit samples");

    // Block align is a 16-bit field.
    auto wide = WavWriter::create(path, WavSpec{21846, 48000, {24, SampleKind::Int}});
    // Three bytes per sample make 21846 × 3 = 65538, past the largest 16-bit value. One channel
    // less gives exactly 65535, which the last of these cases accepts and finds in the header.
    ASSERT_FALSE(wide.ok());
    EXPECT_EQ(wide.error(), path + ": too many channels for one WAV frame: 21846");
    // 65537 cut to 16 bits would be 1, a valid channel count. The check must therefore run on the
    // full number, before it is narrowed for the header.
    auto wrap = WavWriter::create(path, WavSpec{65537, 48000, {16, SampleKind::Int}});
    ASSERT_FALSE(wrap.ok());
    EXPECT_EQ(wrap.error(), path + ": too many channels for one WAV frame: 65537");
    auto widest = WavWriter::create(path, WavSpec{21845, 48000, {24, SampleKind::Int}});
    ASSERT_TRUE(widest.ok());
    ASSERT_TRUE(widest->finish().ok());
    EXPECT_EQ(u16_at(file_bytes(path), 32), 65535);

    auto d = WavWriter::create(path, WavSpec{1, 48000, {16, SampleKind::Int}});
    ASSERT_TRUE(d.ok());
    ASSERT_TRUE(d->finish().ok());
    // A second finish succeeds and is harmless, but a sample after the first one is an error,
    // because the sizes in the header are already settled.
    EXPECT_TRUE(d->finish().ok());
    auto late = d->write_sample(0.0f);
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error(), path + ": the file is already finished");
}

// Where a stream writer (the offline render, DiskOut) may put a file: a
// regular file, a pipe however it is named, or a terminal; any other device
// and the regular files of /proc are refused by name, before a byte is
// written.
TEST(WavWriter, DestinationsOfAStream) {
    TempDir dir;
    int pipe_fds[2];
    // Non-blocking, so that a read from an empty pipe returns an error at once. If the writer sent
    // nothing, the test would fail instead of hanging.
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK), 0);
    // Names the pipe's write end through the process's own descriptor table, so the writer reaches
    // an unnamed pipe by path, just as it opens a file.
    const std::string pipe_path = "/proc/self/fd/" + std::to_string(pipe_fds[1]);
    const std::string fifo = dir.file("out.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The FIFO's reader end, open first so that the writer's open does not wait.
    const int fifo_reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fifo_reader, 0);
    // A terminal: the other end of a pseudo-terminal, where the machine has them.
    const int pty = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    // The other end can be opened only after grantpt and unlockpt have succeeded, in that order.
    // If a step fails, the terminal case is left out and the remaining cases still run.
    const bool have_pty = pty >= 0 && ::grantpt(pty) == 0 && ::unlockpt(pty) == 0;

    const std::string refused_device = "not a regular file, a pipe or a terminal";
    struct Case {
        std::string path;
        std::string error;  // empty: written
        int reader = -1;    // where the bytes arrive, for a pipe
    };
    // The order does not matter, as each case has its own destination. The two kinds of refusal
    // have different texts: one for devices, one for files that look regular but live on a kernel
    // pseudo file system.
    std::vector<Case> cases = {
        {dir.file("plain.wav"), ""},
        {pipe_path, "", pipe_fds[0]},
        {fifo, "", fifo_reader},
        {"/dev/null", "/dev/null: " + refused_device},
        {"/dev/zero", "/dev/zero: " + refused_device},
        {"/proc/self/comm", "/proc/self/comm: not a regular file: it is on a kernel pseudo file system"},
    };
    // ptsname returns a pointer to storage that a later call may overwrite; the std::string in the
    // case keeps its own copy.
    if (have_pty) cases.push_back({::ptsname(pty), ""});
    // This file holds the name of the process, and writing to it changes that name. Comparing it
    // before and after the loop shows whether the refused destination received any bytes.
    const auto comm = [] {
        std::ifstream in("/proc/self/comm");
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string comm_before = comm();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto w = WavWriter::create(c.path, WavSpec{1, 48000, {16, SampleKind::Int}});
        if (!c.error.empty()) {
            ASSERT_FALSE(w.ok());
            EXPECT_EQ(w.error(), c.error);
            continue;
        }
        ASSERT_TRUE(w.ok()) << w.error();
        const std::vector<float> samples(8, 0.5f);
        ASSERT_TRUE(w->write(samples).ok());
        ASSERT_TRUE(w->finish().ok());
        if (c.reader >= 0) {
            std::uint8_t got[256];
            // One read is enough: the writer has finished, and the 60 bytes wait together in the
            // pipe, whose capacity is far larger. For the same reason the writer could finish
            // before anyone read.
            const ssize_t n = ::read(c.reader, got, sizeof got);
            ASSERT_EQ(n, 44 + 16);  // the header, then eight 16-bit samples
            EXPECT_EQ(std::memcmp(got, "RIFF", 4), 0);
            EXPECT_EQ(u16_at(Bytes(got, got + n), 44), 16384u);  // 0.5 × 32767, rounded
        }
    }
    EXPECT_EQ(read_ok(dir.file("plain.wav"))->frames, 8u);
    EXPECT_EQ(comm(), comm_before);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    ::close(fifo_reader);
    if (pty >= 0) ::close(pty);
}

// ------------------------------------------------------------ reading

TEST(WavRead, WindowsOfAFile) {
    TempDir dir;
    const std::string path = dir.file("w.wav");
    // Ten stereo frames. Frame f is scaled so that the writer stores the integer 100 × f, and the
    // right channel is its negative, so swapped channels or a window off by one frame give wrong
    // values.
    std::vector<float> in;
    for (int f = 0; f < 10; ++f) {
        in.push_back(static_cast<float>(f) / 32767.0f * 100.0f);
        in.push_back(-static_cast<float>(f) / 32767.0f * 100.0f);
    }
    write_wav(path, "int16", 2, 44100, in);
    // What the reader makes of the stored 100 × f: it divides by 32768, not by the writer's 32767.
    auto value = [](int f) { return static_cast<float>(100 * f) * 0x1p-15f; };

    struct Row {
        std::uint64_t start;
        std::int64_t count;
        std::size_t frames;
        int first;
    };
    // A count of -1 or 0 reads to the end, and a count past the end is shortened: start 3, count
    // 100 gives 10 - 3 = 7 frames. A start at or past the end gives an empty buffer, not an error.
    // The largest start would wrap if it were multiplied or added to before being checked.
    for (const Row& r : {Row{0, -1, 10, 0}, Row{0, 0, 10, 0}, Row{3, -1, 7, 3}, Row{3, 4, 4, 3},
                         Row{3, 100, 7, 3}, Row{9, 1, 1, 9}, Row{10, -1, 0, 0}, Row{10, 5, 0, 0},
                         Row{1000, 5, 0, 0}, Row{std::numeric_limits<std::uint64_t>::max(), -1, 0, 0}}) {
        SCOPED_TRACE("start " + std::to_string(r.start) + " count " + std::to_string(r.count));
        auto buf = read_ok(path, r.start, r.count);
        ASSERT_TRUE(buf);
        EXPECT_EQ(buf->channels, 2u);
        EXPECT_EQ(buf->sample_rate, 44100.0);
        ASSERT_EQ(buf->frames, r.frames);
        ASSERT_EQ(buf->samples.size(), 2 * r.frames);
        for (std::size_t i = 0; i < r.frames; ++i) {
            EXPECT_EQ(buf->samples[2 * i], value(r.first + static_cast<int>(i)));
            EXPECT_EQ(buf->samples[2 * i + 1], -value(r.first + static_cast<int>(i)));
        }
    }
}

TEST(WavRead, ExtensionDecidesTheReaderInAnyCase) {
    TempDir dir;
    const Bytes file = riff({fmt_plain(1, 1, 8000, 2, 16), data({0x00, 0x80, 0xFF, 0x7F})});
    for (const char* name : {"song.WAV", "song.Wave", "song.wAv", "song.wave"}) {
        write_bytes(dir.file(name), file);
        auto buf = read_ok(dir.file(name));
        ASSERT_TRUE(buf) << name;
        // The stored values are -32768 and 32767, so these are the two ends of the 16-bit range.
        EXPECT_EQ(buf->samples, (std::vector<float>{-1.0f, 32767.0f / 32768.0f})) << name;
    }
    // Our reader's own error proves which reader ran.
    write_bytes(dir.file("bad.Wav"), riff({fmt_plain(1, 0, 8000, 2, 16), data({})}));
    EXPECT_EQ(read_error(dir.file("bad.Wav")), dir.file("bad.Wav") + ": no channels");
}

TEST(WavRead, IntegerScalingAtTheExtremes) {
    struct Row {
        const char* what;
        Bytes file;
        std::vector<float> expect;
    };
    // Integers are divided by 2^(bits-1), so the lowest value is exactly -1 and the highest falls
    // just short of 1. 8-bit data is unsigned with its zero at 0x80. For 20 valid bits in 24,
    // 0x7FFFF0 loses its low 4 bits and gives 524287 / 2^19.
    const Row rows[] = {
        {"8-bit unsigned",
         riff({fmt_plain(1, 1, 8000, 1, 8), data({0x00, 0x80, 0xFF, 0x81})}),
         {-1.0f, 0.0f, 127.0f / 128.0f, 1.0f / 128.0f}},
        {"16-bit",
         riff({fmt_plain(1, 1, 8000, 2, 16), data({0x00, 0x80, 0xFF, 0x7F, 0x01, 0x00, 0xFF, 0xFF})}),
         {-1.0f, 0.999969482421875f, 0x1p-15f, -0x1p-15f}},
        {"24-bit",
         riff({fmt_plain(1, 1, 8000, 3, 24), data({0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x80, 0xFF, 0xFF, 0xFF})}),
         {8388607.0f * 0x1p-23f, -1.0f, -0x1p-23f}},
        {"32-bit",
         riff({fmt_plain(1, 1, 8000, 4, 32), data({0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x40})}),
         {-1.0f, 0.5f}},
        // 12 valid bits left-justified in 16: the low nibble is not part of the sample.
        {"12-in-16",
         riff({fmt_plain(1, 1, 8000, 2, 12), data({0xF0, 0x7F, 0x00, 0x80, 0x1F, 0x00})}),
         {2047.0f / 2048.0f, -1.0f, 1.0f / 2048.0f}},
        {"20-in-24 extensible",
         riff({fmt_ext(1, 8000, 3, 24, 20, 1), data({0xF0, 0xFF, 0x7F, 0x00, 0x00, 0x80})}),
         {524287.0f * 0x1p-19f, -1.0f}},
        {"24-bit extensible stereo",
         riff({fmt_ext(2, 8000, 6, 24, 24, 1), data({0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x80})}),
         {8388607.0f * 0x1p-23f, -1.0f}},
        {"float plain", riff({fmt_plain(3, 1, 8000, 4, 32), data({0x00, 0x00, 0x20, 0x40})}), {2.5f}},
    };
    TempDir dir;
    for (const Row& r : rows) {
        const std::string path = dir.file("x.wav");
        write_bytes(path, r.file);
        auto buf = read_ok(path);
        ASSERT_TRUE(buf) << r.what;
        // Exact equality is right here: the scales are powers of two, so dividing by them loses
        // nothing.
        EXPECT_EQ(buf->samples, r.expect) << r.what;
        EXPECT_EQ(buf->sample_rate, 8000.0);
    }
    // Spells out the highest 24-bit value, 1 - 2^-23, to show that the product used in the rows is
    // not rounded up to 1.
    EXPECT_EQ(8388607.0f * 0x1p-23f, 0.99999988079071044921875f);
}

TEST(WavRead, SixtyFourBitFloatIsRefused) {
    TempDir dir;
    const std::string plain = dir.file("f64.wav");
    write_bytes(plain, riff({fmt_plain(3, 1, 8000, 8, 64), data(Bytes(16, 0))}));
    EXPECT_EQ(read_error(plain), plain + ": unsupported format Float/64-bit");
    const std::string ext = dir.file("f64x.wav");
    write_bytes(ext, riff({fmt_ext(2, 8000, 16, 64, 64, 3), data(Bytes(32, 0))}));
    EXPECT_EQ(read_error(ext), ext + ": unsupported format Float/64-bit");
    // Also when the window is empty: the format, not the data, is refused.
    EXPECT_EQ(read_error(ext, 99, 1), ext + ": unsupported format Float/64-bit");
    const std::string wide = dir.file("i40.wav");
    // Integers of an unsupported width are refused in the same form, with kind and width named. A
    // 16-byte sample, in the header errors below, is refused by its size instead.
    write_bytes(wide, riff({fmt_ext(1, 8000, 5, 40, 40, 1), data(Bytes(10, 0))}));
    EXPECT_EQ(read_error(wide), wide + ": unsupported format Int/40-bit");
}

TEST(WavRead, ShortDataChunkEndsEarly) {
    TempDir dir;
    const std::string path = dir.file("short.wav");
    write_wav(path, "int16", 2, 48000, std::vector<float>(200, 0.5f));  // 100 frames
    std::filesystem::resize_file(path, 44 + 4 * 60 + 2);                // 60 whole frames and a half
    // The header still promises 100 frames, so a read of everything fails rather than returning
    // the 60 that are left.
    EXPECT_EQ(read_error(path), path + ": file ended early");
    // Frames 50 to 69 are wanted, but the last whole one is 59. The window read next, frames 10 to
    // 59, ends exactly there and succeeds. Only a window past the declared end is shortened
    // without an error.
    EXPECT_EQ(read_error(path, 50, 20), path + ": file ended early");
    // A window inside what is there reads: only the window is read.
    auto buf = read_ok(path, 10, 50);
    ASSERT_TRUE(buf);
    EXPECT_EQ(buf->frames, 50u);

    // A size field far beyond the file: no huge allocation, the same error.
    const std::string liar = dir.file("liar.wav");
    write_bytes(liar, riff({fmt_plain(1, 2, 8000, 4, 16), Chunk{"data", Bytes(8, 0), 0xFFFFFFF0u}}));
    EXPECT_EQ(read_error(liar), liar + ": file ended early");
    // The 8 bytes really present are 2 frames of 4 bytes, so a window that asks for just those
    // reads despite the false size.
    auto head = read_ok(liar, 0, 2);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->frames, 2u);
}

TEST(WavRead, ChunkLayouts) {
    TempDir dir;
    const std::string path = dir.file("c.wav");
    // An odd-sized chunk before fmt, data before fmt, a trailing chunk after data.
    write_bytes(path, riff({Chunk{"LIST", Bytes(5, 'x'), std::nullopt}, data({0x00, 0x40, 0x00, 0xC0}),
                            fmt_plain(1, 1, 22050, 2, 16), Chunk{"junk", Bytes(6, 0x7F), std::nullopt}}));
    auto buf = read_ok(path);
    ASSERT_TRUE(buf);
    // Getting here needs the pad byte after the 5-byte chunk to be skipped, and the place of the
    // data chunk to be remembered until fmt is found behind it. 0x4000 / 32768 is 0.5 and 0xC000
    // is -0.5.
    EXPECT_EQ(buf->samples, (std::vector<float>{0.5f, -0.5f}));
    EXPECT_EQ(buf->sample_rate, 22050.0);

    // Reading stops at the end of the data chunk even when more bytes follow.
    write_bytes(path,
                riff({fmt_plain(1, 1, 22050, 2, 16), data({0x00, 0x40}), Chunk{"LIST", Bytes(64, 0x11)}}));
    buf = read_ok(path);
    ASSERT_TRUE(buf);
    EXPECT_EQ(buf->samples, (std::vector<float>{0.5f}));

    // A data chunk with a partial last frame: whole frames only.
    write_bytes(path, riff({fmt_plain(1, 2, 8000, 4, 16), data({0, 0x40, 0, 0x40, 0, 0x40})}));
    buf = read_ok(path);
    ASSERT_TRUE(buf);
    // 6 bytes hold one frame of 4 and half of another. The declared size is true here, so the rest
    // is ignored, unlike data that is cut short of its declared size.
    EXPECT_EQ(buf->frames, 1u);
}

TEST(WavRead, HeaderErrors) {
    struct Row {
        const char* what;
        Bytes file;
        const char* text;
    };
    // Each text is what follows the path in the message. When both chunks are missing, fmt is the
    // one reported. Most rows have empty data, so the header alone must cause the error. In "fmt
    // beyond the file", the chunk declares 16 bytes but the file ends after 8.
    const Row rows[] = {
        {"empty", {}, "not a RIFF file"},
        {"text", Bytes{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '!', '!'}, "not a RIFF file"},
        {"not WAVE", riff({data({})}, "AVI "), "not a WAVE file"},
        {"no chunks", riff({}), "no fmt chunk"},
        {"no data", riff({fmt_plain(1, 1, 8000, 2, 16)}), "no data chunk"},
        {"no fmt", riff({data({1, 2})}), "no fmt chunk"},
        {"zero channels", riff({fmt_plain(1, 0, 8000, 2, 16), data({})}), "no channels"},
        {"short fmt", riff({Chunk{"fmt ", Bytes(14, 1)}, data({})}), "fmt chunk too short"},
        {"fmt beyond the file", riff({Chunk{"fmt ", Bytes(8, 1), 16u}}), "fmt chunk too short"},
        {"short extensible",
         riff({Chunk{"fmt ", Bytes{0xFE, 0xFF, 1, 0, 0x40, 0x1F, 0, 0, 0, 0, 0, 0, 2, 0, 16, 0, 0, 0}},
               data({})}),
         "fmt chunk too short"},
        {"IMA ADPCM", riff({fmt_plain(0x11, 1, 8000, 256, 4), data({})}), "unsupported format tag 17"},
        {"zero block align", riff({fmt_plain(1, 2, 8000, 0, 16), data({})}),
         "invalid block align 0 for 2 channels"},
        {"uneven block align", riff({fmt_plain(1, 2, 8000, 3, 8), data({})}),
         "invalid block align 3 for 2 channels"},
        {"bits beyond container", riff({fmt_plain(1, 1, 8000, 2, 24), data({})}),
         "invalid bits per sample 24"},
        {"zero bits", riff({fmt_plain(1, 1, 8000, 2, 0), data({})}), "invalid bits per sample 0"},
        {"short float", riff({fmt_plain(3, 1, 8000, 4, 16), data({})}), "invalid bits per sample 16"},
        {"huge sample", riff({fmt_plain(1, 1, 8000, 16, 128), data({})}),
         "unsupported sample size of 16 bytes"},
        {"rate 0", riff({fmt_plain(1, 1, 0, 2, 16), data({0, 0})}), "sample rate 0 Hz outside 1 to 768000 Hz"},
        {"rate just past the top", riff({fmt_plain(1, 1, 768001, 2, 16), data({0, 0})}),
         "sample rate 768001 Hz outside 1 to 768000 Hz"},
        {"rate 2^32 - 1", riff({fmt_plain(3, 1, 4294967295u, 4, 32), data({0, 0, 0, 0})}),
         "sample rate 4294967295 Hz outside 1 to 768000 Hz"},
    };
    TempDir dir;
    for (const Row& r : rows) {
        const std::string path = dir.file("h.wav");
        write_bytes(path, r.file);
        EXPECT_EQ(read_error(path), path + ": " + r.text) << r.what;
    }
    Chunk bad_guid = fmt_ext(1, 8000, 2, 16, 16, 1);
    // Byte 30 is the seventh byte of the GUID that starts at 24. The sub tag still says integer
    // samples, so this fails only if the rest of the GUID is compared as well.
    bad_guid.body[30] = 0x42;
    const std::string path = dir.file("g.wav");
    write_bytes(path, riff({bad_guid, data({})}));
    EXPECT_EQ(read_error(path), path + ": unsupported sub-format");

    const std::string missing = dir.file("missing.wav");
    EXPECT_EQ(read_error(missing), missing + ": No such file or directory");
    std::filesystem::create_directory(dir.file("folder.wav"));
    EXPECT_EQ(read_error(dir.file("folder.wav")), dir.file("folder.wav") + ": Is a directory");
}

// Whatever the bytes, the reader answers with a buffer of a consistent shape
// or with an error that begins with the path.
void expect_sane(const std::string& path) {
    auto r = read_audio(path, 0, -1);
    if (r.ok()) {
        // The assertions here leave only this function when they fail; the loops that call it go
        // on to the next input.
        ASSERT_EQ((*r)->samples.size(), (*r)->frames * (*r)->channels);
        ASSERT_GT((*r)->channels, 0u);
    } else {
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix. The size check after it asks that some text follow the path.
        ASSERT_EQ(r.error().rfind(path + ": ", 0), 0u) << r.error();
        ASSERT_GT(r.error().size(), path.size() + 2);
    }
    // A small window away from the start takes the path with a seek. An error is accepted without
    // comparing it to the first read, since a window can succeed where the whole file ends early.
    auto w = read_audio(path, 3, 2);
    if (w.ok()) {
        ASSERT_LE((*w)->frames, 2u);
    }
}

TEST(WavRead, RatesAtBothEndsOfTheRangeRead) {
    TempDir dir;
    // Both limits belong to the range. The rows for 0 and 768001 above cover the values just
    // outside it.
    for (const std::uint32_t rate : {1u, 768000u}) {
        const std::string path = dir.file("edge.wav");
        write_bytes(path, riff({fmt_plain(1, 1, rate, 2, 16), data({0x00, 0x40})}));
        auto buf = read_ok(path);
        ASSERT_TRUE(buf) << rate;
        EXPECT_EQ(buf->sample_rate, static_cast<double>(rate));
        EXPECT_EQ(buf->frames, 1u);
    }
}

TEST(WavRead, MalformedHeadersNeverCrash) {
    TempDir dir;
    const std::string path = dir.file("m.wav");
    std::vector<Bytes> seeds;
    // Three different layouts: plain 16-bit stereo behind an odd-sized chunk, six-channel
    // extensible float, and 20 valid bits in 24. Each is a well-formed header before it is
    // damaged.
    seeds.push_back(
        riff({Chunk{"LIST", Bytes(3, 'a')}, fmt_plain(1, 2, 44100, 4, 16), data(Bytes(40, 0x55))}));
    seeds.push_back(riff({fmt_ext(6, 48000, 24, 32, 32, 3), data(Bytes(96, 0x3F))}));
    seeds.push_back(riff({fmt_ext(2, 48000, 6, 24, 20, 1), data(Bytes(30, 0x80))}));

    for (const Bytes& seed : seeds) {
        // Cuts the file at each possible length, from empty to complete, so the end falls inside
        // each field of the headers once.
        for (std::size_t len = 0; len <= seed.size(); ++len) {
            write_bytes(path, Bytes(seed.begin(), seed.begin() + static_cast<std::ptrdiff_t>(len)));
            expect_sane(path);
        }
    }
    // A fixed seed, and only the raw output of the generator, whose sequence the C++ standard
    // defines. The same files are tried in each run, so a failure can be repeated.
    std::mt19937 rng(1234);
    for (int round = 0; round < 3000; ++round) {
        // Works on a fresh copy, so damage does not build up over the rounds; the seeds take
        // turns, 1000 rounds each.
        Bytes b = seeds[static_cast<std::size_t>(round) % seeds.size()];
        const int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            // The edits stay within the first 80 bytes, which cover the headers of all three seeds
            // and a little of the data. Spread over the whole file, many would land in samples,
            // where any value is valid.
            const std::size_t at = rng() % std::min<std::size_t>(b.size(), 80);
            // One edit in three writes 0xFF, which turns size and count fields into very large
            // numbers more often than random bytes would.
            b[at] = (rng() % 3 == 0) ? 0xFF : static_cast<std::uint8_t>(rng());
        }
        write_bytes(path, b);
        expect_sane(path);
    }
}

TEST(WavReader, HeaderAndSeek) {
    TempDir dir;
    const std::string path = dir.file("r.wav");
    // 7 frames of 3 channels are 21 samples, or 63 data bytes. Being 24-bit, the file has the long
    // header, which puts the data at offset 68.
    write_wav(path, "int24", 3, 96000, std::vector<float>(3 * 7, 0.5f));
    auto r = WavReader::open(path);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->header().channels, 3);
    EXPECT_EQ(r->header().sample_rate, 96000u);
    EXPECT_EQ(r->header().bits, 24);
    EXPECT_EQ(r->header().bytes_per_sample, 3);
    EXPECT_EQ(r->header().kind, SampleKind::Int);
    EXPECT_EQ(r->header().data_offset, 68u);
    EXPECT_EQ(r->total_samples(), 21u);
    EXPECT_EQ(r->frames(), 7u);
    // Seeking counts in frames while reading counts in samples: from frame 5, two frames are left,
    // which is 2 × 3 = 6 samples.
    ASSERT_TRUE(r->seek(5).ok());
    // Larger than what is left, and filled with a value no sample here can have, so that the check
    // of element 6 shows the read stopped after six.
    std::vector<float> out(100, -9.0f);
    auto got = r->read(out);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, 6u);
    // 0.5 × 8388607 = 4194303.5 was rounded up to 4194304 when written, so it reads back as
    // exactly 0.5.
    EXPECT_EQ(out[0], 4194304.0f * 0x1p-23f);
    EXPECT_EQ(out[6], -9.0f);
    // The position just after the last frame is valid, and a read there gives 0 samples, not an
    // error. One frame further is refused, with a message that does not begin with the path.
    ASSERT_TRUE(r->seek(7).ok());
    EXPECT_EQ(*r->read(out), 0u);
    auto past = r->seek(8);
    ASSERT_FALSE(past.ok());
    EXPECT_EQ(past.error(), "seek past the end of the data");
}

}  // namespace
