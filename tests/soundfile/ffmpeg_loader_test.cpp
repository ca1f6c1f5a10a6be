// FFmpeg loaded at run time: not by WAV files, by the first file that needs
// the decoder, and a clear error when its libraries or functions are
// missing. What is loaded is read from the process's own memory map.
#include "src/soundfile/ffmpeg_loader.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "src/soundfile/sound_stream.hpp"
#include "src/soundfile/wav.hpp"
#include "tests/support/temp_dir.hpp"

using namespace tarnweave;
using namespace tarnweave::nrt;

namespace {

using tw_test::TempDir;

// The FFmpeg libraries mapped into this process now.
std::vector<std::string> ffmpeg_mapped() {
    std::ifstream in("/proc/self/maps");
    const std::string maps((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(maps.find("libc.so.6"), std::string::npos) << "cannot read /proc/self/maps";
    std::vector<std::string> found;
    for (const char* lib : {"/libavformat.so", "/libavcodec.so", "/libavutil.so", "/libswresample.so"}) {
        if (maps.find(lib) != std::string::npos) found.emplace_back(lib);
    }
    return found;
}

// Every sample of the file through SoundStream.
std::vector<float> read_all(const std::string& path) {
    Result<SoundStream> s = SoundStream::open(path);
    EXPECT_TRUE(s.ok()) << s.error();
    std::vector<float> out;
    if (!s) return out;
    for (;;) {
        Result<bool> more = s->read(out);
        EXPECT_TRUE(more.ok()) << more.error();
        if (!more || !*more) break;
    }
    EXPECT_EQ(s->channels(), 2u);
    EXPECT_EQ(s->sample_rate(), 44100);
    return out;
}

TEST(FFmpegLoading, OnlyAFileForTheDecoderLoadsIt) {
    ASSERT_EQ(ffmpeg_mapped(), std::vector<std::string>{}) << "FFmpeg is linked into the test";
    TempDir dir;
    const std::string wav = dir.file("tone.wav");
    std::vector<float> samples(2 * 1000);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i % 97) / 97.0f - 0.5f;
    {
        Result<WavWriter> w = WavWriter::create(wav, {2, 44100, {32, SampleKind::Float}});
        ASSERT_TRUE(w.ok()) << w.error();
        ASSERT_TRUE(w->write(samples).ok());
        ASSERT_TRUE(w->finish().ok());
    }

    EXPECT_EQ(read_all(wav), samples);
    // A file the decoder would read but that cannot be opened fails before
    // FFmpeg is needed.
    const std::string missing = dir.file("missing.flac");
    Result<SoundStream> absent = SoundStream::open(missing);
    ASSERT_FALSE(absent.ok());
    EXPECT_EQ(absent.error(), missing + ": No such file or directory");
    EXPECT_EQ(ffmpeg_mapped(), std::vector<std::string>{});

    // The same bytes under another extension go through the decoder.
    const std::string renamed = dir.file("tone.snd");
    std::filesystem::copy_file(wav, renamed);
    EXPECT_EQ(read_all(renamed), samples);
    EXPECT_EQ(ffmpeg_mapped(), (std::vector<std::string>{"/libavformat.so", "/libavcodec.so", "/libavutil.so",
                                                         "/libswresample.so"}));
    EXPECT_TRUE(ffmpeg::api().ok());
}

// Failures load nothing: a library that is not there, or one without the
// functions (the C library stands in for each of the four).
TEST(FFmpegLoading, MissingLibrariesAndFunctionsAreErrors) {
    const ffmpeg::Sonames real = ffmpeg::header_sonames();
    struct Case {
        ffmpeg::Sonames names;
        std::string begins;
        std::string holds;
    } cases[] = {
        {{"libavutil.so.0-none", real[1], real[2], real[3]},
         "FFmpeg is not available: libavutil.so.0-none: ",
         "cannot open shared object file"},
        {{"libc.so.6", "libc.so.6", "libc.so.6", "libc.so.6"},
         "FFmpeg is not available: ",
         "undefined symbol: av_strerror"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.names[0]);
        Result<ffmpeg::Api> api = ffmpeg::resolve(c.names);
        ASSERT_FALSE(api.ok());
        EXPECT_EQ(api.error().rfind(c.begins, 0), 0u) << api.error();
        EXPECT_NE(api.error().find(c.holds), std::string::npos) << api.error();
    }
}

}  // namespace
