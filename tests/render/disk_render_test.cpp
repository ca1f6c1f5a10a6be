// Offline renders that stream from and to disk, through the real
// `tarnweave --nrt` program (and once through the in-memory render of the
// embedding library): DiskOut records every frame it was given, DiskIn plays
// every frame of its file, once and looping, a recording freed in one bundle
// plays back in a later one, recorders on the DSP workers lose nothing, and a
// score renders to the same bytes every time. Files are compared sample by
// sample; the recorders write float samples, so they must equal the render.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/osc.hpp"
#include "src/render/render.hpp"
#include "tests/support/run_to_end.hpp"
#include "tests/support/score_builder.hpp"
#include "tests/support/sound_files.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/ugen_rig.hpp"

using namespace tarnweave;
using osc::Value;
using tw_test::at;
using tw_test::TempDir;

namespace {

constexpr double kRate = 48000.0;
constexpr std::uint64_t kSeed = 7;

std::size_t frames(double seconds) {
    return static_cast<std::size_t>(std::llround(seconds * kRate));
}

osc::Message msg(std::string address, std::vector<Value> args = {}) {
    return osc::Message{std::move(address), std::move(args)};
}

osc::Message def(const std::string& json) {
    return msg("/def_send", {std::string("synth"), json});
}

// Synth `name` as node `id` at the head of group `group`.
osc::Message synth(const std::string& name, std::int32_t id, std::int32_t group = 0) {
    return msg("/synth_new", {name, id, 0, group});
}

// White noise recorded as float samples into `path` and played on `bus`.
std::string recorder(const std::string& name, const std::string& path, int bus = 0) {
    return R"({"name": ")" + name + R"(", "controls": [], "ugens": [
        {"kind": "WhiteNoise", "inputs": []},
        {"kind": "DiskOut", "inputs": [{"ugen": 0}], "path": ")" +
           path + R"(", "format": "float"},
        {"kind": "Out", "inputs": [{"const": )" +
           std::to_string(bus) + R"(}, {"ugen": 1}]}]})";
}

// `path` played on `bus`.
std::string player(const std::string& name, const std::string& path, bool loop, int bus = 0) {
    return R"({"name": ")" + name + R"(", "controls": [], "ugens": [
        {"kind": "DiskIn", "inputs": [{"const": 0}], "path": ")" +
           path + R"(", "loop": )" + (loop ? "true" : "false") + R"(},
        {"kind": "Out", "inputs": [{"const": )" +
           std::to_string(bus) + R"(}, {"ugen": 0}]}]})";
}

// The samples of a mono file, checked to be mono at the render's rate.
std::vector<float> mono_file(const std::string& path) {
    const dsp::BufferRef b = tw_test::read_ok(path);
    if (!b) return {};
    EXPECT_EQ(b->channels, 1u) << path;
    EXPECT_EQ(b->sample_rate, kRate) << path;
    return b->samples;
}

// Renders `score` with the real program into "{name}.wav" of `dir` (float
// samples, seed kSeed, `channels` channels, then `extra` options); the
// file's interleaved samples.
std::vector<float> render_program(const TempDir& dir, const std::string& name,
                                  const std::vector<osc::Packet>& score, std::uint32_t channels = 1,
                                  const std::vector<std::string>& extra = {}) {
    const std::string score_path = dir.write(name + ".score", tw_test::score_bytes(score));
    const std::string wav = dir.file(name + ".wav");
    std::vector<std::string> args{
        TW_TARNWEAVE_BIN,      "--nrt",    score_path, wav,          "--seed",
        std::to_string(kSeed), "--format", "float",    "--channels", std::to_string(channels)};
    args.insert(args.end(), extra.begin(), extra.end());
    EXPECT_EQ(tw_test::run_to_end(args, dir), 0) << tw_test::run_stderr(dir);
    const dsp::BufferRef b = tw_test::read_ok(wav);
    return b ? b->samples : std::vector<float>{};
}

std::vector<float> zeros(std::size_t n) {
    return std::vector<float>(n, 0.0f);
}

std::vector<float> repeated(const std::vector<float>& v, std::size_t n) {
    std::vector<float> out;
    while (out.size() < n) out.insert(out.end(), v.begin(), v.end());
    out.resize(n);
    return out;
}

std::vector<float> joined(std::initializer_list<std::vector<float>> parts) {
    std::vector<float> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Channel `c` of interleaved `channels`-channel samples.
std::vector<float> channel(const std::vector<float>& v, std::size_t channels, std::size_t c) {
    std::vector<float> out;
    for (std::size_t i = c; i < v.size(); i += channels) out.push_back(v[i]);
    return out;
}

float peak(const std::vector<float>& v) {
    float p = 0.0f;
    for (float x : v) p = std::max(p, std::fabs(x));
    return p;
}

// Records `seconds` of noise into `path`; what the render played. The
// recorder is still running when the render ends, so its file is completed
// as the render drops it.
std::vector<float> record(const TempDir& dir, const std::string& path, double seconds) {
    const std::vector<float> played = render_program(
        dir, "record", {at(0.0, {def(recorder("rec", path)), synth("rec", 1000)}), at(seconds, {})});
    EXPECT_EQ(played.size(), frames(seconds));
    EXPECT_GT(peak(played), 0.5f) << "the recorder plays noise";
    return played;
}

TEST(DiskRender, DiskOutRecordsEveryFrameOfATenSecondRender) {
    TempDir dir;
    const std::string take = dir.file("take.wav");
    const std::vector<float> played = record(dir, take, 10.0);
    ASSERT_EQ(played.size(), 480000u);
    tw_test::expect_same(mono_file(take), played, "recorded file");
}

TEST(DiskRender, DiskInPlaysEveryFrameOfItsFileOnceAndLoopingAcrossItsEnd) {
    struct Case {
        double file_seconds;
        bool loop;
        double render_seconds;
    };
    const Case cases[] = {{10.0, false, 12.0}, {10.0, true, 25.0}, {0.1, false, 5.0}, {0.1, true, 5.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.file_seconds << " s file, loop " << c.loop);
        TempDir dir;
        const std::string take = dir.file("take.wav");
        const std::vector<float> file = record(dir, take, c.file_seconds);
        ASSERT_EQ(mono_file(take).size(), file.size());
        const std::size_t n = frames(c.render_seconds);
        const std::vector<float> expected =
            c.loop ? repeated(file, n) : joined({file, zeros(n - file.size())});
        const std::vector<float> got = render_program(
            dir, "play",
            {at(0.0, {def(player("play", take, c.loop)), synth("play", 1001)}), at(c.render_seconds, {})});
        tw_test::expect_same(got, expected, "played");
    }
}

// Noise recorded for `seconds` and freed; the recording played back from
// half a second later, and half a second of silence after it.
std::vector<osc::Packet> record_then_play(const std::string& take, double seconds) {
    return {at(0.0, {def(recorder("rec", take)), def(player("play", take, false)), synth("rec", 1000)}),
            at(seconds, {msg("/node_free", {1000})}), at(seconds + 0.5, {synth("play", 1001)}),
            at(2.0 * seconds + 1.0, {msg("/node_free", {1001})})};
}

TEST(DiskRender, RecordingFreedInOneBundlePlaysBackInALaterOne) {
    TempDir dir;
    const std::string take = dir.file("take.wav");
    const std::vector<float> out = render_program(dir, "both", record_then_play(take, 2.0));
    ASSERT_EQ(out.size(), frames(5.0));
    const std::vector<float> recorded(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(frames(2.0)));
    EXPECT_GT(peak(recorded), 0.5f);
    tw_test::expect_same(mono_file(take), recorded, "recorded until the free");
    tw_test::expect_same(out, joined({recorded, zeros(frames(0.5)), recorded, zeros(frames(0.5))}),
                         "render: recording, silence, playback, silence");

    // The embedding library's in-memory render waits for the disk threads too.
    const tw_test::Bytes first_take = tw_test::file_bytes(take);
    render::RenderOptions options;
    options.seed = kSeed;
    options.channels = 1;
    options.sample_rate = kRate;
    auto in_memory = render::render_to_vec(tw_test::packed_of(record_then_play(take, 2.0)), options);
    ASSERT_TRUE(in_memory.ok()) << in_memory.error();
    tw_test::expect_same(tw_test::values(in_memory->samples), out, "in-memory render");
    EXPECT_TRUE(tw_test::file_bytes(take) == first_take) << "the in-memory render records the same file";
}

TEST(DiskRender, TheSameScoreRendersToTheSameBytesEveryTime) {
    TempDir dir;
    const std::string take = dir.file("take.wav");
    const std::vector<osc::Packet> score = record_then_play(take, 10.0);
    (void)render_program(dir, "first", score);
    const tw_test::Bytes first_take = tw_test::file_bytes(take);
    (void)render_program(dir, "second", score);
    ASSERT_FALSE(first_take.empty());
    EXPECT_TRUE(tw_test::file_bytes(take) == first_take) << "recorded file";
    const tw_test::Bytes first = tw_test::file_bytes(dir.file("first.wav"));
    ASSERT_FALSE(first.empty());
    EXPECT_TRUE(tw_test::file_bytes(dir.file("second.wav")) == first) << "rendered file";
}

TEST(DiskRender, DiskInAndDiskOutInAParallelGroupOnTheDspWorkersLoseNothing) {
    TempDir dir;
    const std::string take = dir.file("take.wav");
    const std::vector<float> file = record(dir, take, 3.0);
    const std::string again = dir.file("again.wav");
    const std::vector<osc::Packet> score = {
        at(0.0,
           {def(player("play", take, false, 0)), def(recorder("rec", again, 1)), msg("/group_new", {2, 0, 0}),
            msg("/group_parallel", {2, 1}), synth("play", 1000, 2), synth("rec", 1001, 2)}),
        at(3.0, {})};
    const std::vector<float> out = render_program(dir, "parallel", score, 2, {"--workers", "2"});
    ASSERT_EQ(out.size(), 2 * frames(3.0));
    tw_test::expect_same(channel(out, 2, 0), file, "played on channel 0");
    tw_test::expect_same(mono_file(again), channel(out, 2, 1), "recorded from channel 1");
}

// A recorder whose file is a FIFO that nobody reads: its thread waits in
// the file's open for ever. The render waits for room in the recorder's
// ring until the thread has moved nothing for 30 s, then fails with a text
// naming the file, and the program ends (the stuck thread is left behind).
// The test takes those 30 s; its ctest limit (300 s) leaves room for a slow
// machine, and a render that hangs is killed after 240 s.
TEST(DiskRender, ARecorderStuckOnItsFileFailsTheRenderNamingTheFile) {
    TempDir dir;
    const std::string fifo = dir.file("nobody_reads.wav");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    const std::string score_path = dir.write(
        "stuck.score",
        tw_test::score_bytes({at(0.0, {def(recorder("rec", fifo)), synth("rec", 1000)}), at(5.0, {})}));
    const int rc = tw_test::run_to_end(
        {TW_TARNWEAVE_BIN, "--nrt", score_path, dir.file("out.wav"), "--format", "float"}, dir, 240);
    EXPECT_GT(rc, 0) << "the render fails and the program exits";
    const std::string err = tw_test::run_stderr(dir);
    EXPECT_NE(err.find("DiskOut: " + fifo + ": its streaming thread made no progress for 30 s"), std::string::npos)
        << err;
}

}  // namespace
