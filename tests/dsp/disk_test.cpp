// Disk streaming with real files in a temporary directory and real streaming
// threads: DiskOut records what a synth plays through the engine and DiskIn
// plays it back, once and looping; channel choice on a stereo file; a FLAC
// file through the decoder; the sample encodings of the recorded file; the
// warnings and the silent or pass-through forms; the streaming threads' life
// (a looping DiskIn on a file without samples ends its thread); offline
// calls, which wait for the streaming threads while those run.
//
// The streaming threads run at their own pace, so a DiskIn called in real
// time may output zeros for frames it has not decoded yet. The recorded signals here never contain
// an exact zero; a played-back stream with its zeros removed must be the
// file's samples in order, exactly, and nothing more.
#include "src/dsp/disk.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "src/dsp/registry.hpp"
#include "src/engine/engine.hpp"
#include "src/logging/logging.hpp"
#include "src/logging/test_hooks.hpp"
#include "src/node/ugen_synth.hpp"
#include "src/soundfile/wav.hpp"
#include "src/synthdef/compiler.hpp"
#include "src/synthdef/synthdef_spec.hpp"
#include "tests/support/alloc_counter.hpp"
#include "tests/support/stderr_capture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/ugen_rig.hpp"

// GCC 12 reports a spurious maybe-uninitialized when a variant is moved out of an optional.
#ifndef __clang__  // a warning of GCC's only
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

using namespace tarnweave;
using namespace std::chrono_literals;
using tw_test::TempDir;

namespace {

constexpr float kRate = 48000.0f;

// ---- files ------------------------------------------------------------------------

// Writes interleaved `samples` as a WAV file of `channels` channels.
void write_wav(const std::string& path, const std::vector<float>& samples, std::size_t channels,
               const char* format = "float") {
    auto w = nrt::WavWriter::create(path, {channels, 48000, *nrt::wav_format(format)});
    ASSERT_TRUE(w.ok()) << w.error();
    ASSERT_TRUE(w->write(samples).ok());
    ASSERT_TRUE(w->finish().ok());
}

struct WavContent {
    nrt::WavHeader header;
    std::vector<float> samples;
};

WavContent read_wav(const std::string& path) {
    auto r = nrt::WavReader::open(path);
    EXPECT_TRUE(r.ok()) << path << ": " << (r.ok() ? "" : r.error());
    if (!r.ok()) return {};
    WavContent c{r->header(), std::vector<float>(r->total_samples())};
    auto got = r->read(c.samples);
    EXPECT_TRUE(got.ok());
    c.samples.resize(got.ok() ? *got : 0);
    return c;
}

// How a recorded sample reads back from a file of `format`.
float through_format(float x, const std::string& format) {
    if (format == "int16") return static_cast<float>(nrt::float_to_int_sample(x, 16)) / 32768.0f;
    if (format == "int24") return static_cast<float>(nrt::float_to_int_sample(x, 24)) / 8388608.0f;
    return x;
}

// ---- threads ----------------------------------------------------------------------

// Threads of this process whose kernel name is `name`.
std::size_t threads_named(const std::string& name) {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) ++n;
    }
    return n;
}

template <class Pred>
bool within(std::chrono::milliseconds limit, Pred pred) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// ---- UGens on their own -----------------------------------------------------------

dsp::UGenConfig config(const std::string& path, bool loop = false, std::optional<std::string> format = {}) {
    dsp::UGenConfig c;
    c.path = path;
    c.loop = loop;
    c.format = std::move(format);
    return c;
}

std::unique_ptr<dsp::UGen> build(const char* kind, const dsp::UGenConfig& c) {
    dsp::BuildCtx ctx;
    auto u = tw_test::build_ugen(kind, ctx, c);
    EXPECT_NE(u, nullptr) << kind << " has a constructor";
    return u;
}

// Calls a DiskIn with channel input `chan` until `want` non-zero samples have
// come out (or 10 s have passed), pausing briefly after a call that found the
// ring short. Returns those samples.
std::vector<float> play_nonzero(dsp::UGen& in, float chan, std::size_t want) {
    std::vector<float> got;
    const std::vector<float> chan_in{chan};
    const dsp::ProcessCtx ctx = tw_test::process_ctx(kRate, 64, kRate);
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (got.size() < want && std::chrono::steady_clock::now() < end) {
        bool short_call = false;
        for (float x : tw_test::run_call(in, {chan_in}, ctx)) {
            if (x != 0.0f) {
                // A call that found the ring short ends off the grid of
                // calls: what follows `want` in the last call is not asked for.
                if (got.size() < want) got.push_back(x);
            } else {
                short_call = true;
            }
        }
        if (short_call) std::this_thread::sleep_for(1ms);
    }
    return got;
}

// Calls that find nothing more to play, with pauses so a wrongly running
// thread would deliver: the number of non-zero samples seen.
std::size_t nonzero_after_end(dsp::UGen& in, float chan = 0.0f) {
    std::size_t n = 0;
    const dsp::ProcessCtx ctx = tw_test::process_ctx(kRate, 64, kRate);
    for (int i = 0; i < 20; ++i) {
        for (float x : tw_test::run_call(in, {{chan}}, ctx)) n += x != 0.0f;
        std::this_thread::sleep_for(2ms);
    }
    return n;
}

// ---- synths through the engine ----------------------------------------------------

struct Rig {
    std::unique_ptr<engine::Engine> engine;
    engine::EngineHandle handle;

    Rig() {
        auto pair = engine::engine_pair_full(1, 0, nullptr, 8, 16, kRate, engine::Limits{64, 4, 16, 32});
        engine = std::move(pair.first);
        handle = std::move(pair.second);
    }
    ~Rig() { drop_garbage(); }

    void add(const std::string& json, std::int32_t id) {
        auto spec = synthdef::read_synthdef_spec(json);
        ASSERT_TRUE(spec.ok()) << spec.error();
        auto def = synthdef::compile(std::move(spec.value()));
        ASSERT_TRUE(def.ok()) << def.error();
        auto shared = std::make_shared<const synthdef::SynthDef>(std::move(def.value()));
        auto synth = std::make_unique<node::UGenSynth>(shared, 99, kRate);
        ASSERT_FALSE(handle.send(engine::cmd::AddSynth{1, id, 0, std::move(synth), {}}));
    }

    // Frees the synth and drops it here, which waits for its streaming threads.
    void free(std::int32_t id) {
        ASSERT_FALSE(handle.send(engine::cmd::Free{id}));
        block();
        drop_garbage();
    }

    std::vector<float> block() {
        std::vector<float> out(64);
        engine->process_block(out);
        while (handle.pop_event()) {
        }
        return out;
    }

    void drop_garbage() {
        while (handle.pop_garbage()) {
        }
    }

    // As play_nonzero, for the synths' output on channel 0.
    std::vector<float> play_nonzero(std::size_t want) {
        std::vector<float> got;
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (got.size() < want && std::chrono::steady_clock::now() < end) {
            bool short_block = false;
            for (float x : block()) {
                if (x != 0.0f) {
                    if (got.size() < want) got.push_back(x);
                } else {
                    short_block = true;
                }
            }
            if (short_block) std::this_thread::sleep_for(1ms);
        }
        return got;
    }
};

// Noise moved away from zero: 0.75 + 0.7 × [-1, 1), so between 0.05 and 1.45
// (the integer formats clamp the part above 1).
std::string recorder(const std::string& path, const std::string& format) {
    return R"({"name": "rec", "controls": [], "ugens": [
        {"kind": "WhiteNoise", "inputs": []},
        {"kind": "Mul", "inputs": [{"ugen": 0}, {"const": 0.7}]},
        {"kind": "Add", "inputs": [{"ugen": 1}, {"const": 0.75}]},
        {"kind": "DiskOut", "inputs": [{"ugen": 2}], "path": ")" +
           path + R"(", "format": ")" + format + R"("},
        {"kind": "Out", "inputs": [{"const": 0}, {"ugen": 3}]}]})";
}

std::string player(const std::string& path, bool loop) {
    return R"({"name": "play", "controls": [], "ugens": [
        {"kind": "DiskIn", "inputs": [{"const": 0}], "path": ")" +
           path + R"(", "loop": )" + (loop ? "true" : "false") + R"(},
        {"kind": "Out", "inputs": [{"const": 0}, {"ugen": 0}]}]})";
}

std::vector<float> repeated(const std::vector<float>& v, std::size_t n) {
    std::vector<float> out;
    while (out.size() < n) out.insert(out.end(), v.begin(), v.end());
    out.resize(n);
    return out;
}

// ---- DiskOut → DiskIn through the engine ------------------------------------------

TEST(DiskStreaming, DiskOutRecordsWhatTheSynthPlaysAndDiskInPlaysItBackOnceAndLooping) {
    for (const std::string format : {"float", "int16", "int24"}) {
        SCOPED_TRACE(format);
        TempDir dir;
        const std::string path = dir.file("take.wav");
        constexpr std::size_t kBlocks = 200;  // 12800 samples: the ring never fills
        std::vector<float> played;
        {
            Rig rig;
            rig.add(recorder(path, format), 1000);
            for (std::size_t b = 0; b < kBlocks; ++b) {
                const auto out = rig.block();
                played.insert(played.end(), out.begin(), out.end());
            }
            rig.free(1000);
        }
        for (float x : played) ASSERT_NE(x, 0.0f) << "the test signal avoids zero";

        const WavContent file = read_wav(path);
        EXPECT_EQ(file.header.channels, 1u);
        EXPECT_EQ(file.header.sample_rate, 48000u);
        std::vector<float> expected;
        for (float x : played) expected.push_back(through_format(x, format));
        tw_test::expect_same(file.samples, expected, "recorded file");

        Rig once;
        once.add(player(path, false), 2000);
        tw_test::expect_same(once.play_nonzero(expected.size()), expected, "played once");
        std::size_t extra = 0;
        for (int i = 0; i < 20; ++i) {
            for (float x : once.block()) extra += x != 0.0f;
            std::this_thread::sleep_for(2ms);
        }
        EXPECT_EQ(extra, 0u) << "nothing after the end without loop";
        once.free(2000);

        Rig looping;
        looping.add(player(path, true), 3000);
        const std::size_t want = expected.size() * 5 / 2;
        tw_test::expect_same(looping.play_nonzero(want), repeated(expected, want), "looping");
        looping.free(3000);
    }
}

// ---- DiskIn -----------------------------------------------------------------------

TEST(DiskIn, ChannelInputPicksOneChannelOfAStereoFile) {
    TempDir dir;
    constexpr std::size_t kFrames = 3000;
    std::vector<float> stereo, left, right;
    for (std::size_t k = 0; k < kFrames; ++k) {
        left.push_back(0.001f * static_cast<float>(k + 1));
        right.push_back(-0.5f - 0.0001f * static_cast<float>(k));
        stereo.push_back(left.back());
        stereo.push_back(right.back());
    }
    const std::string path = dir.file("stereo.wav");
    write_wav(path, stereo, 2);

    struct Case {
        float chan;
        const std::vector<float>* expected;
    };
    const Case cases[] = {{0.0f, &left},  {1.0f, &right}, {5.0f, &right},
                          {1.9f, &right}, {-2.0f, &left}, {std::numeric_limits<float>::quiet_NaN(), &left}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chan);
        auto in = build("DiskIn", config(path));
        ASSERT_NE(in, nullptr);
        tw_test::expect_same(play_nonzero(*in, c.chan, kFrames), *c.expected, "channel");
        EXPECT_EQ(nonzero_after_end(*in, c.chan), 0u);
    }
}

TEST(DiskIn, ReadsFilesOfTheDecoderAsTheWavReaderReadsThem) {
    TempDir dir;
    std::vector<float> tone;
    for (std::size_t k = 0; k < 20000; ++k)
        tone.push_back(0.05f + 0.9f * static_cast<float>(k % 1000) / 1000.0f);  // never quantised to 0
    const std::string wav = dir.file("tone.wav");
    const std::string flac = dir.file("tone.flac");
    write_wav(wav, tone, 1, "int16");
    const std::string convert = "ffmpeg -hide_banner -loglevel error -nostdin -y -i '" + wav +
                                "' -c:a flac '" + flac + "' </dev/null";
    ASSERT_EQ(std::system(convert.c_str()), 0) << convert;

    std::vector<float> expected;
    for (float x : tone) expected.push_back(through_format(x, "int16"));
    for (const std::string& path : {wav, flac}) {
        SCOPED_TRACE(path);
        auto in = build("DiskIn", config(path));
        ASSERT_NE(in, nullptr);
        tw_test::expect_same(play_nonzero(*in, 0.0f, expected.size()), expected, "samples");
        EXPECT_EQ(nonzero_after_end(*in), 0u);
    }
}

TEST(DiskIn, LoopingOnAFileWithoutSamplesEndsItsThreadAndStaysSilent) {
    TempDir dir;
    const std::string empty = dir.file("empty.wav");
    write_wav(empty, {}, 1);
    // A header that claims 1000 frames of a data chunk the file does not hold.
    const std::string cut = dir.file("cut.wav");
    {
        auto bytes = tw_test::file_bytes(empty);
        ASSERT_GE(bytes.size(), 8u);
        const std::uint32_t claimed = 4000;
        std::memcpy(bytes.data() + bytes.size() - 4, &claimed, 4);  // the data chunk's size field
        tw_test::write_bytes(cut, bytes);
    }
    ASSERT_EQ(threads_named("diskin"), 0u);
    for (const std::string& path : {empty, cut}) {
        SCOPED_TRACE(path);
        auto in = build("DiskIn", config(path, /*loop=*/true));
        ASSERT_NE(in, nullptr);
        ASSERT_TRUE(static_cast<dsp::disk::DiskIn&>(*in).active()) << "the file opens";
        EXPECT_TRUE(within(10000ms, [] { return threads_named("diskin") == 0; }))
            << "the thread reopens the file forever";
        EXPECT_EQ(nonzero_after_end(*in), 0u);
    }
}

TEST(DiskIn, MissingFileIsSilentAndWarnsOnce) {
    TempDir dir;
    const std::string path = dir.file("missing.wav");
    ::unsetenv(logging::kFilterEnvVar);
    logging::init(0);
    tw_test::StderrCapture capture;
    auto in = build("DiskIn", config(path));
    const std::string err = capture.finish();
    logging::reset_for_tests();
    ASSERT_NE(in, nullptr);
    EXPECT_FALSE(static_cast<dsp::disk::DiskIn&>(*in).active());
    const std::string text = "DiskIn: " + path + ": No such file or directory; it will be silent";
    const auto at = err.find(text);
    EXPECT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.find(text, at + 1), std::string::npos) << "logged once: " << err;
    EXPECT_EQ(threads_named("diskin"), 0u);
    EXPECT_EQ(nonzero_after_end(*in), 0u);
}

// ---- DiskOut ----------------------------------------------------------------------

TEST(DiskOut, EncodesSamplesInTheChosenFormat) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> input{1.5f, -1.5f, 0.5f, nan, -0.25f, 1.0f};
    struct Case {
        const char* format;
        std::uint16_t bits;
        nrt::SampleKind kind;
        std::vector<std::int32_t> ints;  // the integers in the file (integer formats)
    };
    const Case cases[] = {
        {"int16", 16, nrt::SampleKind::Int, {32767, -32767, 16384, 0, -8192, 32767}},
        {"int24", 24, nrt::SampleKind::Int, {8388607, -8388607, 4194304, 0, -2097152, 8388607}},
        {"float", 32, nrt::SampleKind::Float, {}},
        {"float32", 32, nrt::SampleKind::Float, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        TempDir dir;
        const std::string path = dir.file("out.wav");
        {
            auto out = build("DiskOut", config(path, false, std::string(c.format)));
            ASSERT_NE(out, nullptr);
            const auto passed = tw_test::run_call(*out, {input}, tw_test::process_ctx(44100.0f, 6, 44100.0f));
            EXPECT_TRUE(tw_test::same_bits(passed, input)) << "the input passes through";
        }
        const WavContent file = read_wav(path);
        EXPECT_EQ(file.header.channels, 1u);
        EXPECT_EQ(file.header.sample_rate, 44100u) << "the rate of the first call";
        EXPECT_EQ(file.header.bits, c.bits);
        EXPECT_EQ(file.header.kind, c.kind);
        ASSERT_EQ(file.samples.size(), input.size());
        for (std::size_t i = 0; i < input.size(); ++i) {
            if (c.kind == nrt::SampleKind::Float) {
                EXPECT_TRUE(tw_test::same(file.samples[i], input[i])) << i;
            } else {
                const float scale = std::ldexp(1.0f, c.bits - 1);
                EXPECT_EQ(file.samples[i], static_cast<float>(c.ints[i]) / scale) << i;
            }
        }
    }
}

TEST(DiskOut, UnsupportedFormatWarnsPassesItsInputThroughAndWritesNothing) {
    TempDir dir;
    const std::string path = dir.file("out.wav");
    ::unsetenv(logging::kFilterEnvVar);
    logging::init(0);
    tw_test::StderrCapture capture;
    {
        auto out = build("DiskOut", config(path, false, std::string("pcm16")));
        ASSERT_NE(out, nullptr);
        EXPECT_FALSE(static_cast<dsp::disk::DiskOut&>(*out).active());
        EXPECT_EQ(threads_named("diskout"), 0u);
        const std::vector<float> input{0.25f, -0.5f, 0.75f};
        EXPECT_TRUE(tw_test::same_bits(
            tw_test::run_call(*out, {input}, tw_test::process_ctx(kRate, 3, kRate)), input));
        EXPECT_EQ(tw_test::run_call(*out, {{0.125f}}, tw_test::process_ctx(kRate, 3, kRate)),
                  (std::vector<float>{0.125f, 0.125f, 0.125f}))
            << "a single value holds for the call";
    }
    const std::string err = capture.finish();
    logging::reset_for_tests();
    EXPECT_NE(err.find("DiskOut: unsupported sample format \"pcm16\"; it will discard its input"),
              std::string::npos)
        << err;
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(DiskOut, DroppedBeforeItsFirstCallLeavesNoFile) {
    TempDir dir;
    const std::string path = dir.file("never.wav");
    {
        auto out = build("DiskOut", config(path));
        ASSERT_NE(out, nullptr);
        EXPECT_TRUE(static_cast<dsp::disk::DiskOut&>(*out).active());
        std::this_thread::sleep_for(10ms);  // the thread is polling for the rate
    }
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(DiskOut, FileThatCannotBeCreatedIsReportedAndTheInputStillPasses) {
    TempDir dir;
    const std::string path = dir.file("no-such-dir/out.wav");
    ::unsetenv(logging::kFilterEnvVar);
    logging::init(0);
    tw_test::StderrCapture capture;
    {
        auto out = build("DiskOut", config(path));
        ASSERT_NE(out, nullptr);
        const std::vector<float> input{0.5f, 0.25f};
        EXPECT_TRUE(tw_test::same_bits(
            tw_test::run_call(*out, {input}, tw_test::process_ctx(kRate, 2, kRate)), input));
        EXPECT_TRUE(within(10000ms, [] { return threads_named("diskout") == 0; })) << "the thread ends";
    }
    const std::string err = capture.finish();
    logging::reset_for_tests();
    EXPECT_NE(err.find("DiskOut: " + path + ": No such file or directory"), std::string::npos) << err;
}

// ---- offline ----------------------------------------------------------------------

dsp::ProcessCtx offline_ctx(float rate, std::size_t frames = 64) {
    dsp::ProcessCtx ctx = tw_test::process_ctx(rate, frames, rate);
    ctx.offline = true;
    return ctx;
}

// `n` outputs of a DiskIn on channel 0, called back to back as an offline
// render calls it.
std::vector<float> play_offline(dsp::UGen& in, std::size_t n) {
    std::vector<float> got;
    const dsp::ProcessCtx ctx = offline_ctx(kRate);
    while (got.size() < n) {
        const auto out = tw_test::run_call(in, {{0.0f}}, ctx);
        got.insert(got.end(), out.begin(), out.end());
    }
    got.resize(n);
    return got;
}

// `input` through a DiskOut in offline calls of 64 frames, back to back; the
// UGen is dropped at the end. Whether every call passed its input through.
bool record_offline(dsp::UGen& out, const std::vector<float>& input, float rate = kRate) {
    bool passed = true;
    for (std::size_t i = 0; i < input.size(); i += 64) {
        const std::vector<float> piece(
            input.begin() + static_cast<std::ptrdiff_t>(i),
            input.begin() + static_cast<std::ptrdiff_t>(std::min(i + 64, input.size())));
        passed = passed &&
                 tw_test::same_bits(tw_test::run_call(out, {piece}, offline_ctx(rate, piece.size())), piece);
    }
    return passed;
}

TEST(DiskStreaming, OfflineCallsWaitForTheStreamingThreadsAndLoseNothing) {
    TempDir dir;
    const std::string path = dir.file("take.wav");
    // Three rings' worth and more with no pause between calls: in real time
    // the writer would fall behind and most of it would be dropped.
    const std::vector<float> input = tw_test::uniform_noise(200000, 5);
    {
        auto out = build("DiskOut", config(path, false, std::string("float")));
        ASSERT_NE(out, nullptr);
        EXPECT_TRUE(record_offline(*out, input)) << "the input passes through";
    }
    tw_test::expect_same(read_wav(path).samples, input, "recorded");

    // Without pauses a real-time DiskIn outputs zeros until its reader is ahead.
    auto once = build("DiskIn", config(path));
    ASSERT_NE(once, nullptr);
    std::vector<float> expected = input;
    expected.resize(input.size() + 1000, 0.0f);
    tw_test::expect_same(play_offline(*once, expected.size()), expected, "once, then zeros");

    auto looping = build("DiskIn", config(path, /*loop=*/true));
    ASSERT_NE(looping, nullptr);
    const std::size_t n = input.size() * 5 / 2;
    tw_test::expect_same(play_offline(*looping, n), repeated(input, n), "looping");
}

TEST(DiskStreaming, OfflineCallsDoNotWaitForAThreadThatHasEnded) {
    TempDir dir;
    const std::vector<float> input = tw_test::uniform_noise(200000, 6);
    // Writers that end (or never start) while the ring is full: the calls
    // drop what does not fit instead of waiting for ever.
    {
        SCOPED_TRACE("file that cannot be created");
        auto out = build("DiskOut", config(dir.file("no-such-dir/out.wav")));
        ASSERT_NE(out, nullptr);
        EXPECT_TRUE(record_offline(*out, input));
    }
    {
        SCOPED_TRACE("rate 0: the writer waits for a rate and never writes");
        const std::string path = dir.file("rate0.wav");
        auto out = build("DiskOut", config(path));
        ASSERT_NE(out, nullptr);
        EXPECT_TRUE(record_offline(*out, input, 0.0f));
        out.reset();
        EXPECT_FALSE(std::filesystem::exists(path));
    }
    // Readers that end: zeros from then on.
    const std::string empty = dir.file("empty.wav");
    write_wav(empty, {}, 1);
    for (const bool loop : {false, true}) {
        SCOPED_TRACE(loop ? "looping on a file without samples" : "file without samples");
        auto in = build("DiskIn", config(empty, loop));
        ASSERT_NE(in, nullptr);
        tw_test::expect_same(play_offline(*in, 1000), std::vector<float>(1000, 0.0f), "silence");
    }
}

// ---- both -------------------------------------------------------------------------

TEST(DiskStreaming, EachUGenOwnsANamedThreadUntilItIsDropped) {
    TempDir dir;
    const std::string path = dir.file("a.wav");
    write_wav(path, std::vector<float>(1000, 0.5f), 1);
    ASSERT_EQ(threads_named("diskin"), 0u);
    ASSERT_EQ(threads_named("diskout"), 0u);
    {
        auto a = build("DiskIn", config(path, /*loop=*/true));
        auto b = build("DiskIn", config(path, /*loop=*/true));
        auto c = build("DiskOut", config(dir.file("b.wav")));
        EXPECT_EQ(threads_named("diskin"), 2u);
        EXPECT_EQ(threads_named("diskout"), 1u);
    }
    EXPECT_TRUE(within(10000ms, [] { return threads_named("diskin") + threads_named("diskout") == 0; }));
}

TEST(DiskStreaming, ProcessingNeitherAllocatesNorLocks) {
    TempDir dir;
    const std::string path = dir.file("a.wav");
    write_wav(path, std::vector<float>(48000, 0.5f), 2);
    auto in = build("DiskIn", config(path, /*loop=*/true));
    auto out = build("DiskOut", config(dir.file("b.wav"), false, std::string("float")));
    ASSERT_NE(in, nullptr);
    ASSERT_NE(out, nullptr);
    const float chan = 1.0f;
    std::vector<float> block(64, 0.25f), a(64), b(64);
    const dsp::InputSlice in_inputs[] = {{&chan, 1}};
    const dsp::InputSlice out_inputs[] = {block};
    const dsp::ProcessCtx ctx = tw_test::process_ctx(kRate, 64, kRate);
    std::this_thread::sleep_for(20ms);  // let the reader fill part of its ring
    const long allocs = tw_test::g_allocs.load();
    const long locks = tw_test::g_locks.load();
    {
        tw_test::WatchThisThread watch;
        for (int i = 0; i < 100; ++i) {
            in->process(ctx, in_inputs, a);
            out->process(ctx, out_inputs, b);
        }
    }
    EXPECT_EQ(tw_test::g_allocs.load(), allocs);
    EXPECT_EQ(tw_test::g_locks.load(), locks);
}

}  // namespace
