// Sound files of many containers and codecs, made at test time with the
// ffmpeg and sox command-line tools from WAV files of our own writer, read
// back through read_audio: lossless ones sample for sample, lossy ones by
// shape and level. Tests skip when a tool is missing.
#include "src/jobs/audio_file.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include "src/soundfile/wav.hpp"
#include "tests/support/sound_files.hpp"

using namespace tarnweave;
using namespace tarnweave::nrt;

namespace {

using tw_test::read_ok;
using tw_test::TempDir;

// Asks the shell whether the tool is on the PATH: `command -v` exits with 0 when it finds the
// name, and system() hands that status back. The tool itself is not started.
bool have_tool(const std::string& tool) {
    return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs a shell command quietly; the command text is the failure message.
::testing::AssertionResult run(const std::string& cmd) {
    // The redirection is appended to the text, so it covers the last command of `cmd`; callers
    // here pass one command at a time.
    if (std::system((cmd + " >/dev/null 2>&1").c_str()) == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "command failed: " << cmd;
}

// Quotes a path for the shell, so that spaces and special characters stay literal. The path must
// not contain a single quote, which would end the quoting early.
std::string q(const std::string& path) {
    return "'" + path + "'";
}

// Builds the command line without running it. `args` stands after the input, so ffmpeg applies it
// to the output; when it is empty, ffmpeg picks the codec from the extension of `out`. -nostdin
// and -y keep it from waiting for an answer at the terminal.
std::string ffmpeg(const std::string& in, const std::string& args, const std::string& out) {
    return "ffmpeg -hide_banner -loglevel error -nostdin -y -i " + q(in) + " " + args + " " + q(out);
}

constexpr std::uint32_t kRate = 44100;
// Half a second at kRate.
constexpr std::size_t kFrames = 22050;

// Channel c: a sine of 330·(c+1) Hz at amplitude 0.5/(c+1), so channels are
// told apart by level, plus a little deterministic noise so that lossless
// codecs have real work to do.
void make_source(const std::string& path, std::uint16_t channels, const char* format,
                 std::size_t frames = kFrames) {
    std::vector<float> s(frames * channels);
    // A fixed seed makes the source the same on each run. One generator runs through all channels
    // in turn, so their noise differs.
    std::uint32_t noise = 12345;
    for (std::size_t f = 0; f < frames; ++f) {
        for (std::size_t c = 0; c < channels; ++c) {
            noise = noise * 1664525u + 1013904223u;
            const double t = static_cast<double>(f) / kRate;
            const double amp = 0.5 / static_cast<double>(c + 1);
            // Samples are interleaved, frame by frame. The top 24 bits of the noise word become a
            // value in [0, 1), shifted to be centred on zero and scaled to ±0.0005. That span is
            // about 33 steps of a 16-bit sample, so it survives the rounding to int16, yet it is
            // tiny next to the sine.
            s[f * channels + c] =
                static_cast<float>(amp * std::sin(2 * std::numbers::pi * 330.0 * (c + 1) * t) +
                                   1e-3 * (static_cast<double>(noise >> 8) / 16777216.0 - 0.5));
        }
    }
    auto fmt = wav_format(format);
    // The fatal assertions need a function returning void, and they leave only this function: the
    // caller goes on after a failure here.
    ASSERT_TRUE(fmt.ok());
    auto w = WavWriter::create(path, WavSpec{channels, kRate, *fmt});
    ASSERT_TRUE(w.ok()) << w.error();
    ASSERT_TRUE(w->write(s).ok());
    ASSERT_TRUE(w->finish().ok());
}

// Root mean square of one channel over the frames [from, to). The range must not be empty, as the
// sum is divided by its length. A sine of amplitude A measured over many periods gives about A/√2,
// which the lossy test relies on.
double rms(const dsp::Buffer& b, std::size_t channel, std::size_t from, std::size_t to) {
    double sum = 0.0;
    for (std::size_t f = from; f < to; ++f) {
        const double x = b.samples[f * b.channels + channel];
        sum += x * x;
    }
    return std::sqrt(sum / static_cast<double>(to - from));
}

// ------------------------------------------------------------ lossless

struct Lossless {
    // Becomes the last part of the test's name, so it may hold only letters, digits and
    // underscores and must be unique in its suite.
    const char* name;
    const char* tool;
    const char* source_format;  // our writer's sample format of the source
    std::uint16_t channels;
    const char* out_name;
    const char* args;  // for ffmpeg; sox needs none
};

class LosslessFile : public ::testing::TestWithParam<Lossless> {};

// Converts a generated WAV file with the row's tool, reads both files with read_ok and compares
// them. The reference is the source as read back from disk, not the floats it was made from, so
// the writer's rounding to 16 or 24 bits is on both sides and the samples can be compared for
// exact equality.
TEST_P(LosslessFile, ReadsBackSampleForSample) {
    const Lossless& p = GetParam();
    if (!have_tool(p.tool)) GTEST_SKIP() << p.tool << " is not installed";
    TempDir dir;
    const std::string src = dir.file("source.wav");
    make_source(src, p.channels, p.source_format);
    const std::string out = dir.file(p.out_name);
    if (std::string(p.tool) == "sox") {
        // sox takes the container and codec from the extension of the output name, which is why
        // these rows leave `args` empty.
        ASSERT_TRUE(run("sox " + q(src) + " " + q(out)));
    } else {
        ASSERT_TRUE(run(ffmpeg(src, p.args, out)));
    }
    auto want = read_ok(src);
    auto got = read_ok(out);
    ASSERT_TRUE(want && got);
    EXPECT_EQ(got->channels, p.channels);
    EXPECT_EQ(got->sample_rate, static_cast<double>(kRate));
    ASSERT_EQ(got->frames, kFrames);
    // Must hold before the loop, which indexes both vectors with the same counter.
    ASSERT_EQ(got->samples.size(), want->samples.size());
    for (std::size_t i = 0; i < want->samples.size(); ++i) {
        // A fatal check stops at the first differing sample instead of printing thousands of
        // failures.
        ASSERT_EQ(got->samples[i], want->samples[i]) << "sample " << i;
    }
}

// Rows with the extension .bak need `-f wav`, because ffmpeg cannot tell the container from such a
// name.
INSTANTIATE_TEST_SUITE_P(
    Containers, LosslessFile,
    ::testing::Values(Lossless{"aiff16_sox", "sox", "int16", 2, "tone.aiff", ""},
                      Lossless{"aiff24", "ffmpeg", "int24", 2, "tone.aif", "-c:a pcm_s24be"},
                      Lossless{"caf16", "ffmpeg", "int16", 2, "tone.caf", "-c:a pcm_s16be"},
                      Lossless{"caf24", "ffmpeg", "int24", 1, "tone.caf", "-c:a pcm_s24le"},
                      Lossless{"flac16", "ffmpeg", "int16", 2, "tone.flac", "-c:a flac"},
                      Lossless{"flac24_sox", "sox", "int24", 2, "tone.flac", ""},
                      Lossless{"flac16_6ch", "ffmpeg", "int16", 6, "tone.flac", "-c:a flac"},
                      Lossless{"alac16_m4a", "ffmpeg", "int16", 2, "tone.m4a", "-c:a alac"},
                      Lossless{"alac24_m4a", "ffmpeg", "int24", 2, "tone.m4a", "-c:a alac -sample_fmt s32p"},
                      // A WAV file under another name goes to the decoder.
                      Lossless{"wav_bak", "ffmpeg", "int16", 2, "song.wav.bak", "-c:a pcm_s16le -f wav"},
                      Lossless{"float_wav_bak", "ffmpeg", "float", 2, "song.wav.bak",
                               "-c:a pcm_f32le -f wav"}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ lossy

struct Lossy {
    const char* name;
    const char* tool;
    const char* out_name;
    const char* args;  // ffmpeg arguments, or sox output options
    // Frames the decoded length may differ from kFrames in either direction. With 1152, lengths
    // from 20898 to 23202 pass.
    std::size_t frame_slack;
    // At 0.05 the left channel, expected at 0.3536, may lie between about 0.336 and 0.371.
    double level_tolerance;  // relative RMS error allowed per channel
};

class LossyFile : public ::testing::TestWithParam<Lossy> {};

// Encodes a stereo source and checks what a lossy codec should keep: channel count, rate, rough
// length and the level of each channel. Swapped channels fail as well, since their expected levels
// differ by a factor of two.
TEST_P(LossyFile, ReadsBackWithTheRightShapeAndLevels) {
    const Lossy& p = GetParam();
    if (!have_tool(p.tool)) GTEST_SKIP() << p.tool << " is not installed";
    TempDir dir;
    const std::string src = dir.file("source.wav");
    make_source(src, 2, "int16");
    const std::string out = dir.file(p.out_name);
    if (std::string(p.tool) == "sox") {
        // Options between the two file names apply to the sox output. The row with `-t wav` needs
        // it because .adpcm does not name the WAV container.
        ASSERT_TRUE(run("sox " + q(src) + " " + p.args + " " + q(out)));
    } else {
        ASSERT_TRUE(run(ffmpeg(src, p.args, out)));
    }
    auto got = read_ok(out);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->channels, 2u);
    EXPECT_EQ(got->sample_rate, static_cast<double>(kRate));
    EXPECT_NEAR(static_cast<double>(got->frames), static_cast<double>(kFrames),
                static_cast<double>(p.frame_slack));
    // Makes sure the window below is long enough to measure and never empty.
    ASSERT_GT(got->frames, kFrames / 2);
    // Levels over the middle, away from codec start-up and ends: the left
    // channel is twice as loud as the right one.
    const std::size_t from = got->frames / 4;
    // For 22050 frames the window is 5512 to 16537, a quarter of a second or about 82 periods of
    // the left channel's sine.
    const std::size_t to = 3 * got->frames / 4;
    const double left = 0.5 / std::sqrt(2.0);
    const double right = 0.25 / std::sqrt(2.0);
    EXPECT_NEAR(rms(*got, 0, from, to), left, left * p.level_tolerance);
    EXPECT_NEAR(rms(*got, 1, from, to), right, right * p.level_tolerance);
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, LossyFile,
    ::testing::Values(Lossy{"ogg_vorbis", "ffmpeg", "tone.ogg", "-c:a libvorbis -q:a 4", 256, 0.05},
                      Lossy{"mp3", "ffmpeg", "tone.mp3", "-c:a libmp3lame -b:a 192k", 1152, 0.05},
                      Lossy{"mp4_aac", "ffmpeg", "tone.mp4", "-c:a aac -b:a 192k", 2048, 0.05},
                      Lossy{"m4a_aac", "ffmpeg", "tone.m4a", "-c:a aac -b:a 128k", 2048, 0.05},
                      Lossy{"ima_adpcm_caf", "ffmpeg", "tone.caf", "-c:a adpcm_ima_qt", 64, 0.05},
                      Lossy{"ima_adpcm_aifc", "ffmpeg", "tone.aifc", "-c:a adpcm_ima_qt", 64, 0.05},
                      // IMA ADPCM in a RIFF file, named so that the decoder reads it.
                      Lossy{"ima_adpcm_riff_sox", "sox", "tone.adpcm", "-t wav -e ima-adpcm", 1024, 0.05}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ windows and names

TEST(DecodedFile, WindowsAreCutFromTheDecodedSamples) {
    if (!have_tool("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    TempDir dir;
    const std::string src = dir.file("source.wav");
    make_source(src, 2, "int16");
    const std::string flac = dir.file("tone.flac");
    ASSERT_TRUE(run(ffmpeg(src, "-c:a flac", flac)));
    // The whole file, decoded once, is the reference for each window below.
    auto all = read_ok(flac);
    ASSERT_TRUE(all);
    struct Row {
        std::uint64_t start;
        std::int64_t count;
        // Frames the window is expected to hold.
        std::size_t frames;
    };
    // A count of -1 or 0 reads to the end: from 1000 that is 21050 frames. A count past the end is
    // cut to what is left, so 100 frames from 22040 give 10. A start at or behind the end is no
    // error and gives an empty buffer that still carries channels and rate.
    for (const Row& r : {Row{1000, 500, 500}, Row{1000, -1, kFrames - 1000}, Row{1000, 0, kFrames - 1000},
                         Row{kFrames - 10, 100, 10}, Row{kFrames, -1, 0}, Row{kFrames + 5000, 3, 0}}) {
        SCOPED_TRACE("start " + std::to_string(r.start) + " count " + std::to_string(r.count));
        auto w = read_ok(flac, r.start, r.count);
        ASSERT_TRUE(w);
        EXPECT_EQ(w->channels, 2u);
        EXPECT_EQ(w->sample_rate, static_cast<double>(kRate));
        ASSERT_EQ(w->frames, r.frames);
        // Clamped so that the row starting behind the end does not form an iterator outside the
        // vector; it compares with an empty range instead.
        const std::size_t start = std::min<std::size_t>(r.start, kFrames);
        // Frame positions are doubled because the samples are interleaved stereo: 500 frames from
        // 1000 are samples 2000 up to 3000.
        const std::vector<float> expect(
            all->samples.begin() + static_cast<std::ptrdiff_t>(2 * start),
            all->samples.begin() + static_cast<std::ptrdiff_t>(2 * (start + r.frames)));
        EXPECT_EQ(w->samples, expect);
    }
}

TEST(DecodedFile, WavNamedOtherwiseGoesToTheDecoder) {
    if (!have_tool("sox")) GTEST_SKIP() << "sox is not installed";
    // An IMA ADPCM WAV file: our WAV reader refuses its format, the decoder
    // plays it; the name alone decides which one runs.
    TempDir dir;
    const std::string src = dir.file("source.wav");
    make_source(src, 1, "int16");
    const std::string adpcm = dir.file("song.wav");
    ASSERT_TRUE(run("sox " + q(src) + " -e ima-adpcm " + q(adpcm)));
    // The extension .wav selects our reader, which reports the format tag in decimal; 17 is 0x11,
    // IMA ADPCM.
    EXPECT_EQ(read_audio(adpcm, 0, -1).error(), adpcm + ": unsupported format tag 17");
    // The same bytes under a longer, a shortened and a missing extension.
    for (const char* name : {"song.wav.bak", "song.wa", "song"}) {
        const std::string other = dir.file(name);
        std::filesystem::copy_file(adpcm, other);
        auto buf = read_ok(other);
        ASSERT_TRUE(buf) << name;
        EXPECT_EQ(buf->channels, 1u);
        EXPECT_NEAR(static_cast<double>(buf->frames), static_cast<double>(kFrames), 1024.0) << name;
    }
}

TEST(DecodedFile, OurWavFilesReadTheSameThroughTheDecoder) {
    // An independent reader of the writer's headers: every format and
    // channel layout gives FFmpeg the very samples our reader sees.
    if (!have_tool("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    TempDir dir;
    struct Row {
        const char* format;
        std::uint16_t channels;
    };
    for (const Row& r : {Row{"int16", 1}, Row{"int16", 6}, Row{"int24", 2}, Row{"int24", 6}, Row{"float", 1},
                         Row{"float32", 6}}) {
        SCOPED_TRACE(std::string(r.format) + " x" + std::to_string(r.channels));
        const std::string wav = dir.file("ours.wav");
        make_source(wav, r.channels, r.format, 1001);
        // The copy has identical bytes; its extension alone sends it to the decoder while ours.wav
        // goes to our reader.
        const std::string bin = dir.file("ours.bin");
        // Both names are reused by each row, so the copy must replace the one before it.
        std::filesystem::copy_file(wav, bin, std::filesystem::copy_options::overwrite_existing);
        auto mine = read_ok(wav);
        auto theirs = read_ok(bin);
        ASSERT_TRUE(mine && theirs);
        EXPECT_EQ(theirs->channels, r.channels);
        EXPECT_EQ(theirs->frames, 1001u);
        EXPECT_EQ(theirs->sample_rate, static_cast<double>(kRate));
        EXPECT_EQ(theirs->samples, mine->samples);
    }
}

// ------------------------------------------------------------ errors

TEST(DecodedFile, FileWithoutAudioTrack) {
    TempDir dir;
    // A subtitle file needs no tool to make.
    const std::string srt = dir.file("words.srt");
    // The unnamed stream is destroyed at the end of the statement, which writes out and closes the
    // file before read_audio opens it.
    std::ofstream(srt)
        << "1\n00:00:00,000 --> 00:00:01,000\nhello\n\n2\n00:00:01,000 --> 00:00:02,000\nworld\n";
    EXPECT_EQ(read_audio(srt, 0, -1).error(), srt + ": no audio track");

    // Placed after the subtitle check, so that part runs even without ffmpeg.
    if (!have_tool("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    const std::string video = dir.file("picture.mkv");
    // ffmpeg generates the picture itself: 0.2 seconds of a plain red frame, stored as the file's
    // one video stream.
    ASSERT_TRUE(
        run("ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i color=c=red:s=16x16:d=0.2 "
            "-c:v ffv1 " +
            q(video)));
    EXPECT_EQ(read_audio(video, 0, -1).error(), video + ": no audio track");
}

// A RIFF WAVE file of 32 16-bit frames with any format tag and channel count.
std::string riff_file(std::uint16_t tag, std::uint16_t channels) {
    std::string b = "RIFF";
    // Appends the low `bytes` bytes of v, least significant first, as RIFF wants them: add(0x1234,
    // 2) appends 0x34, then 0x12.
    auto add = [&b](std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) b.push_back(static_cast<char>(v >> (8 * i)));
    };
    // The RIFF size counts what follows it: "WAVE" (4), the fmt chunk with its header (24), the
    // data header (8) and the data (64). That is 100, in a file of 108 bytes.
    add(4 + 24 + 8 + 64, 4);
    b += "WAVEfmt ";
    add(16, 4);
    add(tag, 2);
    add(channels, 2);
    // Sample rate, byte rate, block size and bit depth stay those of 16-bit mono at 8000 Hz,
    // whatever `channels` says.
    add(8000, 4);
    add(16000, 4);
    add(2, 2);
    add(16, 2);
    b += "data";
    add(64, 4);
    b.append(64, '\x11');
    return b;
}

TEST(DecodedFile, TracksTheDecoderCannotUse) {
    TempDir dir;
    // A format tag nobody knows: the container has an audio track, but no
    // audio codec stands behind it.
    const std::string bin = dir.file("odd.bin");
    std::ofstream(bin, std::ios::binary) << riff_file(0x1234, 1);
    EXPECT_EQ(read_audio(bin, 0, -1).error(), bin + ": default track is not audio");
    const std::string wav = dir.file("odd.wav");
    // The same bytes as odd.bin, now read by our WAV reader: 4660 is 0x1234 in decimal.
    std::ofstream(wav, std::ios::binary) << riff_file(0x1234, 1);
    EXPECT_EQ(read_audio(wav, 0, -1).error(), wav + ": unsupported format tag 4660");

    // An MP3 track that states no channels and whose data decodes to nothing.
    const std::string mute = dir.file("mute.bin");
    // The data is 0x11 throughout. An MP3 frame header starts with a 0xFF byte, so no frame can be
    // found in it.
    std::ofstream(mute, std::ios::binary) << riff_file(0x55, 0);
    EXPECT_EQ(read_audio(mute, 0, -1).error(), mute + ": could not determine channel count");
}

TEST(DecodedFile, OpenAndProbeErrors) {
    TempDir dir;
    const std::string missing = dir.file("missing.flac");
    EXPECT_EQ(read_audio(missing, 0, -1).error(), missing + ": No such file or directory");

    const std::string empty = dir.file("empty.ogg");
    // Opening the stream already creates the file; nothing is written, so it stays at zero bytes.
    std::ofstream(empty).flush();
    auto e = read_audio(empty, 0, -1);
    ASSERT_FALSE(e.ok());
    // rfind with position 0 can match only at the very start, so this tests for a prefix. The next
    // check wants some reason after the path and colon.
    EXPECT_EQ(e.error().rfind(empty + ": ", 0), 0u) << e.error();
    EXPECT_GT(e.error().size(), empty.size() + 2);

    // Bytes that no demuxer claims.
    const std::string junk = dir.file("junk.xyz");
    std::ofstream out(junk, std::ios::binary);
    for (int i = 0; i < 100; ++i) out.put(static_cast<char>(0xFF - i % 3));
    // This stream has a name and lives until the end of the test, so it is closed by hand;
    // otherwise the bytes could still sit in its buffer when the file is read.
    out.close();
    auto j = read_audio(junk, 0, -1);
    ASSERT_FALSE(j.ok());
    EXPECT_EQ(j.error().rfind(junk + ": ", 0), 0u) << j.error();

    const std::string folder = dir.file("folder.flac");
    std::filesystem::create_directory(folder);
    auto f = read_audio(folder, 0, -1);
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().rfind(folder + ": ", 0), 0u) << f.error();
}

// Damages small valid files in 40 ways per format. Either outcome of read_audio is accepted, but a
// buffer must be consistent in itself and an error must begin with the path.
TEST(DecodedFile, CorruptAndTruncatedFilesNeverCrash) {
    if (!have_tool("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    TempDir dir;
    const std::string src = dir.file("source.wav");
    make_source(src, 2, "int16", 8000);
    for (const char* name : {"t.flac", "t.mp3", "t.ogg", "t.m4a"}) {
        const std::string out = dir.file(name);
        const std::string args = std::string(name) == "t.m4a" ? "-c:a alac" : "";
        ASSERT_TRUE(run(ffmpeg(src, args, out)));
        std::ifstream in(out, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        // Seeded anew for each format, so a given encoded file is damaged the same way on each
        // run.
        std::uint32_t rng = 99;
        for (int round = 0; round < 40; ++round) {
            // Each round starts from the intact bytes, so damage does not add up.
            std::string b = bytes;
            if (round % 2 == 0) {
                // Even rounds cut the end off, keeping from 1/41 of the file in round 0 to 39/41
                // in round 38, never the whole.
                b.resize(b.size() * static_cast<std::size_t>(round + 1) / 41);
            } else {
                // Odd rounds keep the length and overwrite up to 20 bytes: the generator's value
                // modulo the size picks the place, its top byte the new content.
                for (int k = 0; k < 20; ++k) {
                    rng = rng * 1664525u + 1013904223u;
                    b[rng % b.size()] = static_cast<char>(rng >> 24);
                }
            }
            // The prefix goes in front so that the extension stays the same as the intact file's.
            const std::string bad = dir.file(std::string("bad-") + name);
            // Truncation matters because the name is reused: a short round must not keep the tail
            // of a longer one.
            std::ofstream(bad, std::ios::binary | std::ios::trunc) << b;
            auto r = read_audio(bad, 0, -1);
            if (r.ok()) {
                ASSERT_EQ((*r)->samples.size(), (*r)->frames * (*r)->channels);
            } else {
                ASSERT_EQ(r.error().rfind(bad + ": ", 0), 0u) << r.error();
            }
        }
    }
}

}  // namespace
