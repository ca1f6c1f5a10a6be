// Offline renders of scores built in memory: the checks and their texts in
// order, exact frame counts and bundle placement, the WAV sinks checked
// sample by sample, the statistics and the report lines, buffer jobs and
// definitions inside a score, id bookkeeping, and determinism.
#include "src/render/render.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "src/jobs/audio_file.hpp"
#include "src/logging/logging.hpp"
#include "src/logging/test_hooks.hpp"
#include "src/soundfile/wav.hpp"
#include "tests/support/score_builder.hpp"
#include "tests/support/sound_files.hpp"

using namespace tarnweave;
using namespace tarnweave::render;
namespace files = tarnweave::nrt;
using osc::Value;

namespace {

using tw_test::at;
using tw_test::packed_of;
using tw_test::score_of;
using tw_test::values;

using tw_test::file_bytes;
using tw_test::int_samples;
using tw_test::TempDir;

// Wraps an address and its arguments in the plain message that scores and Renderer::event_cmds
// take; with no arguments it serves the cases that expect a complaint about a bare address.
osc::Message msg(std::string address, std::vector<Value> args = {}) {
    return osc::Message{std::move(address), std::move(args)};
}


// Writes control "v" to the audio bus named by control "bus".
constexpr const char* kDc =
    R"({"name": "dc", "controls": [{"name": "v", "default": 0}, {"name": "bus", "default": 0}],
    "ugens": [{"kind": "Out", "inputs": [{"control": 1}, {"control": 0}]}]})";
// Inputs name other units by position, so WhiteNoise has to stay at index 0 for Out to read it as
// "ugen": 0. The one control picks the bus, which lets several instances be spread over the
// channels.
constexpr const char* kNoise = R"({"name": "noise", "controls": [{"name": "bus", "default": 0}],
    "ugens": [{"kind": "WhiteNoise", "inputs": []}, {"kind": "Out", "inputs": [{"control": 0}, {"ugen": 0}]}]})";

// Sends one of the JSON texts above under the "synth" family. It has to come before the first
// /synth_new that uses the name, either earlier in the same event or in an earlier event.
osc::Message def(const char* json) {
    return msg("/def_send", {std::string("synth"), std::string(json)});
}

// Starts a constant signal: after the name and the id, the fourth argument is the target group,
// here 0, followed by control name and value pairs. An id of -1 asks for an automatic one. Synths
// on the same bus add up, so 0.3 and 0.11 on bus 0 give their sum.
osc::Message dc(std::int32_t id, float v, float bus = 0.0f) {
    return msg("/synth_new", {std::string("dc"), id, 0, 0, std::string("v"), v, std::string("bus"), bus});
}

// The fixed seed makes renders repeat unless a case sets its own. Expected texts depend on the
// limits: 256 has to match the value given to NodeIdPartition::from_max_nodes further down, and
// buffer index 64 has to stay out of range.
RenderOptions opts(std::uint32_t channels = 1, double rate = 48000.0) {
    RenderOptions o;
    o.seed = 1;
    o.channels = channels;
    o.sample_rate = rate;
    o.limits = engine::Limits{256, 64, 64, 32};
    return o;
}

// What read_wav returns: the parsed header and the samples as floats, interleaved by channel, so
// frame f of channel c is at f * channels + c.
struct WavContents {
    files::WavHeader header;
    std::vector<float> samples;
};

// Throws on an error because gtest's ASSERT macros can only be used in functions that return void;
// gtest reports the exception as a failure of the running test.
WavContents read_wav(const std::string& path) {
    auto r = files::WavReader::open(path);
    if (!r) throw std::runtime_error(r.error());
    WavContents w{r->header(), std::vector<float>(r->total_samples())};
    auto n = r->read(w.samples);
    if (!n) throw std::runtime_error(n.error());
    // Cuts the vector to the count really read, so a short read shows up as a wrong size and not
    // as trailing zeros that look like silence.
    w.samples.resize(*n);
    return w;
}

// The raw body of the "data" chunk.
std::vector<std::uint8_t> data_chunk(const std::string& path) {
    // The reader is opened only to find where the "data" chunk starts and how long it claims to
    // be; the bytes themselves come from the whole file, untouched by any sample conversion.
    auto r = files::WavReader::open(path);
    if (!r) throw std::runtime_error(r.error());
    const auto bytes = file_bytes(path);
    const auto from = static_cast<std::ptrdiff_t>(r->header().data_offset);
    // The end is limited to the file size, so a header that promises more bytes than the file has
    // cannot push the iterator past the end of the vector.
    const auto to = static_cast<std::ptrdiff_t>(
        std::min<std::uint64_t>(r->header().data_offset + r->header().data_bytes, bytes.size()));
    return {bytes.begin() + from, bytes.begin() + to};
}

// Turns a render into one comparable string. A render that succeeds gives "<rendered>", so an
// unexpected success fails an EXPECT_EQ with a readable difference and never reaches error() on a
// good result.
std::string render_error(const Score& score, const RenderOptions& o) {
    auto r = render_to_vec(score, o);
    return r.ok() ? "<rendered>" : r.error();
}

// Compared as a whole, dash included, so any change of wording in the renderer has to be repeated
// here.
const std::string kEmptyText =
    "empty render: a score ends at its last bundle's time — close it with a final bundle (e.g. an "
    "/node_free) at "
    "the total duration";

}  // namespace

// ---- Checks, in their order ----

TEST(RenderChecks, WavChecksComeInOrderAndLeaveNoFile) {
    TempDir dir;
    const Score good = score_of({at(0.0, {def(kDc), dc(1001, 0.25f)}), at(0.01, {})});
    const Score empty = score_of({});
    // NaN and plus infinity are separate rows because a check written as rate <= 0 would let both
    // of them through.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const Score* score;
        std::uint32_t channels;
        double rate;
        const char* format;
        std::string text;
    };
    // Rows with several faults pin the order of the checks. "int32" with 0 channels and rate 0
    // reports the format, "int16" with the same numbers reports the channels, and the empty score
    // with rate 0 reports the rate, so emptiness comes last. Format names are case sensitive, as
    // "Float" shows.
    const Case cases[] = {
        {&good, 0, 0.0, "int32", R"(unsupported sample format "int32")"},
        {&good, 2, 48000.0, "Float", R"(unsupported sample format "Float")"},
        {&good, 0, 0.0, "int16", "channels must be 1-128"},
        {&good, 129, 48000.0, "float", "channels must be 1-128"},
        {&good, 2, 0.0, "float", "sample rate must be positive"},
        {&good, 2, -48000.0, "float", "sample rate must be positive"},
        {&good, 2, nan, "float", "sample rate must be positive"},
        {&good, 2, inf, "float", "sample rate must be positive"},
        {&good, 2, -inf, "float", "sample rate must be positive"},
        {&empty, 2, 0.0, "float", "sample rate must be positive"},
        {&empty, 2, 48000.0, "float", kEmptyText},
    };
    for (const Case& c : cases) {
        // One path serves all rows, so a file left behind by one row would also fail the rows
        // after it.
        const std::string path = dir.file("never.wav");
        auto r = render_to_wav(*c.score, opts(c.channels, c.rate), path, c.format);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.text) << c.channels << " " << c.rate << " " << c.format;
        EXPECT_FALSE(std::filesystem::exists(path));
    }
}

// A score lasts until the time of its last bundle, so what counts as empty depends on that time in
// frames and not on how many events there are.
TEST(RenderChecks, EmptyRenders) {
    // No events; a last time that rounds to no frame; events only at time 0.
    EXPECT_EQ(render_error(score_of({}), opts()), kEmptyText);
    EXPECT_EQ(render_error(score_of({at(0.00001, {})}), opts()), kEmptyText);  // 0.48 frames
    // Even a sounding synth gives nothing here: the last bundle is at time 0, which makes the
    // total zero frames.
    EXPECT_EQ(render_error(score_of({at(0.0, {def(kDc), dc(1001, 0.5f)})}), opts()), kEmptyText);
    // A one-frame score is not empty.
    auto one =
        render_to_vec(score_of({at(0.0, {def(kDc), dc(1001, 0.5f)}), at(0.5 / 48000 + 1e-7, {})}), opts());
    // The closing time is 0.5 + 0.0000001 * 48000 = 0.5048 frames, just over the half, so it
    // rounds up to a single frame.
    ASSERT_TRUE(one.ok()) << one.error();
    EXPECT_EQ(one->stats.frames, 1u);
    EXPECT_EQ(values(one->samples), std::vector<float>{0.5f});
}

// The memory sink has no format to check, so the channel check comes first. Both ends of the
// range, 1 and 128, must render: 0.001 s at 48000 Hz is 48 frames, times the channel count, with
// one peak for each channel.
TEST(RenderChecks, ChannelBoundsAndMemorySinkTexts) {
    const Score s = score_of({at(0.0, {def(kDc), dc(1001, 0.25f)}), at(0.001, {})});
    EXPECT_EQ(render_error(s, opts(0)), "channels must be 1-128");
    EXPECT_EQ(render_error(s, opts(129)), "channels must be 1-128");
    EXPECT_EQ(render_error(s, opts(2, 0.0)), "sample rate must be positive");
    for (std::uint32_t ch : {1u, 128u}) {
        auto r = render_to_vec(s, opts(ch));
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->samples.size(), 48u * ch);
        EXPECT_EQ(r->stats.peak.size(), ch);
    }
}

// The score itself is valid, so the failure comes from creating the file. Parent directories are
// not made, and the text is the path followed by the system's message.
TEST(RenderChecks, FileThatCannotBeCreated) {
    TempDir dir;
    const std::string path = dir.file("missing/dir/out.wav");
    const Score s = score_of({at(0.0, {def(kDc), dc(1001, 0.25f)}), at(0.01, {})});
    auto r = render_to_wav(s, opts(), path, "float");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), path + ": No such file or directory");
}

// ---- Frames and placement ----

TEST(RenderFrames, FramesAtRoundsHalfAwayAndSaturates) {
    struct Case {
        double seconds, rate;
        std::uint64_t frames;
    };
    // 2.5 has to give 3, where rounding half to even would give 2. Negative and NaN times give 0,
    // and huge ones give the largest 64-bit value, because converting an out-of-range double to an
    // integer is undefined in C++.
    const Case cases[] = {
        {0.5, 48000.0, 24000},
        {0.5001, 48000.0, 24005},
        {1.0, 44100.0, 44100},
        {0.5, 5.0, 3},
        {2.5, 1.0, 3},
        {1.5, 1.0, 2},
        {0.4999, 1.0, 0},
        {-1.0, 48000.0, 0},
        {std::numeric_limits<double>::quiet_NaN(), 48000.0, 0},
        {1e300, 48000.0, std::numeric_limits<std::uint64_t>::max()},
        {std::numeric_limits<double>::infinity(), 1.0, std::numeric_limits<std::uint64_t>::max()},
    };
    for (const Case& c : cases)
        EXPECT_EQ(frames_at(c.seconds, c.rate), c.frames) << c.seconds << " " << c.rate;
}

// With blocks of 64 frames, 48000 is exactly 750 blocks, but 44100 is 689 blocks and 4 more
// frames. The second rate therefore needs a last block of which only 4 frames are kept.
TEST(RenderFrames, OneSecondIsExactlyRateFramesAndTheLastBlockIsCut) {
    TempDir dir;
    for (double rate : {48000.0, 44100.0}) {
        const std::string path = dir.file("one.wav");
        const Score s = score_of({at(0.0, {def(kDc), dc(1001, 0.25f)}), at(1.0, {})});
        auto r = render_to_wav(s, opts(1, rate), path, "float");
        ASSERT_TRUE(r.ok()) << r.error();
        const auto frames = static_cast<std::uint64_t>(rate);
        EXPECT_EQ(r->frames, frames);
        EXPECT_EQ(r->events, 2u);
        const WavContents w = read_wav(path);
        // The score lasts one second, so the frame count and the sample rate are the same number.
        EXPECT_EQ(w.header.sample_rate, frames);
        EXPECT_EQ(w.header.data_bytes, frames * 4);
        ASSERT_EQ(w.samples.size(), frames);
        for (float x : w.samples) ASSERT_EQ(x, 0.25f);
    }
}

TEST(RenderFrames, BundlesStartAtRoundedFramesInsideBlocks) {
    struct Case {
        double time, rate;
        std::size_t frame;
    };
    // The times cover both edges of a block and both sides of the half-frame limit. For example,
    // 0.5001 * 48000 = 24004.8 rounds to 24005, which is 375 blocks of 64 plus 5.
    const Case cases[] = {
        {0.5, 48000.0, 24000},        // offset 0 of the block that starts there
        {0.5001, 48000.0, 24005},     // offset 5
        {63.0 / 48000, 48000.0, 63},  // the last frame of the first block
        {64.0 / 48000, 48000.0, 64},  // the first frame of the second block
        {0.5, 44100.0, 22050},        // offset 34 of block 344
        {0.0000104, 48000.0, 0},      // 0.4992 frames rounds down
        {0.0000105, 48000.0, 1},      // 0.504 frames rounds up
    };
    for (const Case& c : cases) {
        // The definition goes in at time 0 on its own, so the measured onset belongs to the synth
        // alone. The end at 0.6 s lies beyond each onset in the table.
        const Score s = score_of({at(0.0, {def(kDc)}), at(c.time, {dc(1001, 0.75f)}), at(0.6, {})});
        auto r = render_to_vec(s, opts(1, c.rate));
        ASSERT_TRUE(r.ok()) << r.error();
        const std::vector<float> x = values(r->samples);
        ASSERT_EQ(x.size(), frames_at(0.6, c.rate));
        // If the value never appears, find returns the end and first becomes the total size, which
        // cannot equal the expected frame. A hit also proves that no earlier frame held 0.75.
        const auto first = static_cast<std::size_t>(std::find(x.begin(), x.end(), 0.75f) - x.begin());
        EXPECT_EQ(first, c.frame) << c.time;
        EXPECT_TRUE(std::all_of(x.begin() + static_cast<std::ptrdiff_t>(c.frame), x.end(),
                                [](float v) { return v == 0.75f; }));
    }
}

// The closing bundle sets the length, and its own frame is the first one past the output. The
// change to 0.9 would therefore act at frame 48000 of a render whose last frame is 47999, and the
// peak stays at 0.25.
TEST(RenderFrames, ABundleAtTheTotalNeverChangesTheOutput) {
    for (double rate : {48000.0, 44100.0}) {
        const Score s = score_of({at(0.0, {def(kDc), dc(1001, 0.25f)}),
                                  at(1.0, {msg("/node_set", {1001, std::string("v"), 0.9f})})});
        auto r = render_to_vec(s, opts(1, rate));
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->samples.size(), static_cast<std::size_t>(rate));
        EXPECT_EQ(r->stats.peak[0], 0.25f);
    }
}

// The changes fall on frames 48 and 96, offset 48 of the first 64-frame block and offset 32 of the
// second, so each block has to be split at the right sample. After the free, the bus falls silent
// at once.
TEST(RenderFrames, LaterEventsChangeTheSoundAtTheirFrames) {
    const Score s = score_of({at(0.0, {def(kDc), dc(1001, 0.25f)}),
                              at(0.001, {msg("/node_set", {1001, std::string("v"), -0.5f})}),
                              at(0.002, {msg("/node_free", {1001})}), at(0.003, {})});
    auto r = render_to_vec(s, opts());
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(r->samples.size(), 144u);
    for (std::size_t i = 0; i < 144; ++i) {
        const float want = i < 48 ? 0.25f : (i < 96 ? -0.5f : 0.0f);
        ASSERT_EQ(r->samples[i], want) << i;
    }
}

TEST(RenderFrames, ManyBundlesInOneBlockUpToTheCommandRing) {
    // Event i at i µs: 1024 targets inside the first block (frames 0 .. 49).
    std::vector<osc::Packet> packets;
    // /node_run on group 0 yields a command without altering the sound, so each event takes one
    // place in the ring. The last of them, at 1023 µs, is frame 49.1 and still lies in the first
    // block.
    for (int i = 0; i < 1024; ++i) packets.push_back(at(i * 1e-6, {msg("/node_run", {0, 1})}));
    packets.push_back(at(0.01, {}));
    auto ok = render_to_vec(score_of(packets), opts());
    ASSERT_TRUE(ok.ok()) << ok.error();
    EXPECT_EQ(ok->stats.events, 1025u);

    // Inserted before the closing bundle so that the end stays at 0.01 s. At 1024 µs it rounds to
    // frame 49, in the same block, and is the first bundle that no longer fits after the 1024
    // before it.
    packets.insert(packets.end() - 1, at(1024 * 1e-6, {msg("/node_run", {0, 1})}));
    EXPECT_EQ(render_error(score_of(packets), opts()),
              "score event at 0.001024s: command FIFO full (too many bundles inside one block)");
}

// Nearly twice the 1024 bundles that fit into one block, yet the render succeeds: a definition
// changes the translator's table and gives no engine command, and an event without commands takes
// no place in the ring. Such events still count in the statistics.
TEST(RenderFrames, EventsWithoutCommandsSendNoBundle) {
    // 2000 definition-only and empty events in one block never fill the ring.
    std::vector<osc::Packet> packets;
    for (int i = 0; i < 1000; ++i) packets.push_back(at(0.0, {def(kDc)}));
    for (int i = 0; i < 1000; ++i) packets.push_back(at(0.0, {}));
    packets.push_back(at(0.0, {dc(1001, 0.5f)}));  // the definition is usable afterwards
    packets.push_back(at(0.001, {}));
    auto r = render_to_vec(score_of(packets), opts());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->stats.events, 2002u);
    EXPECT_EQ(values(r->samples), std::vector<float>(48, 0.5f));
}

// ---- Sinks ----

TEST(RenderSinks, IntegerFormatsClampAndZeroNaNFloatKeepsValues) {
    TempDir dir;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Each synth has a channel to itself, so one frame holds a value that is too high, one that is
    // too low, a NaN and an ordinary one. The render is 0.002 * 48000 = 96 frames long.
    const Score s = score_of(
        {at(0.0, {def(kDc), dc(1001, 1.5f, 0), dc(1002, -1.5f, 1), dc(1003, nan, 2), dc(1004, 0.5f, 3)}),
         at(0.002, {})});
    struct Case {
        const char* format;
        std::size_t bytes;
        std::vector<std::int32_t> frame;
    };
    // Values are limited to the range -1 to 1 and then scaled by the largest positive integer, so
    // the low end is -32767 and not -32768. 0.5 * 32767 = 16383.5 is rounded to 16384, and 0.5 *
    // 8388607 = 4194303.5 to 4194304.
    const Case cases[] = {
        {"int16", 2, {32767, -32767, 0, 16384}},
        {"int24", 3, {8388607, -8388607, 0, 4194304}},
    };
    for (const Case& c : cases) {
        const std::string path = dir.file(std::string(c.format) + ".wav");
        auto r = render_to_wav(s, opts(4), path, c.format);
        ASSERT_TRUE(r.ok()) << r.error();
        // This local name hides the values() helper for the rest of the loop body.
        const std::vector<std::int32_t> values = int_samples(data_chunk(path), c.bytes);
        ASSERT_EQ(values.size(), 96u * 4);
        for (std::size_t i = 0; i < values.size(); ++i)
            ASSERT_EQ(values[i], c.frame[i % 4]) << c.format << " " << i;
    }
    for (const char* format : {"float", "float32"}) {
        const std::string path = dir.file(std::string(format) + ".wav");
        auto r = render_to_wav(s, opts(4), path, format);
        ASSERT_TRUE(r.ok()) << r.error();
        const WavContents w = read_wav(path);
        EXPECT_EQ(w.header.kind, files::SampleKind::Float);
        EXPECT_EQ(w.header.channels, 4u);
        ASSERT_EQ(w.samples.size(), 96u * 4);
        for (std::size_t f = 0; f < 96; ++f) {
            ASSERT_EQ(w.samples[f * 4 + 0], 1.5f);
            ASSERT_EQ(w.samples[f * 4 + 1], -1.5f);
            // A NaN never compares equal, not even to itself, so it needs isnan where the
            // neighbours use an exact comparison.
            ASSERT_TRUE(std::isnan(w.samples[f * 4 + 2]));
            ASSERT_EQ(w.samples[f * 4 + 3], 0.5f);
        }
    }
    // The two names stand for one format, so the files must agree in the header as well as in the
    // samples.
    EXPECT_EQ(file_bytes(dir.file("float.wav")), file_bytes(dir.file("float32.wav")));
}

TEST(RenderSinks, StereoStatisticsMatchEachChannelsOwnSamples) {
    // Two channels with different values and onsets, the second later holding
    // a NaN: each channel's peak and sum of squares come from its own
    // samples, added frame by frame in order.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Channel 0 goes from 0.3 to the sum 0.3 + 0.11 at frame 48. Channel 1 holds -0.7 and turns to
    // NaN from frame 96 to the end at 144.
    const Score s = score_of({at(0.0, {def(kDc), dc(1001, 0.3f, 0), dc(1002, -0.7f, 1)}),
                              at(0.001, {dc(1003, 0.11f, 0)}), at(0.002, {dc(1004, nan, 1)}), at(0.003, {})});
    auto r = render_to_vec(s, opts(2));
    ASSERT_TRUE(r.ok()) << r.error();
    const RenderStats& st = r->stats;
    ASSERT_EQ(r->samples.size(), 2 * st.frames);
    for (std::size_t c = 0; c < 2; ++c) {
        float peak = 0.0f;
        double sum_sq = 0.0;
        for (std::size_t f = 0; f < st.frames; ++f) {
            const float x = r->samples[2 * f + c];
            // The comparison is false for a NaN, so the peak passes over it, while the sum of
            // squares below takes it in and stays NaN from then on.
            if (std::fabs(x) > peak) peak = std::fabs(x);
            // The squares are summed as doubles in frame order, because floating-point addition
            // gives slightly different results in another order and the RMS is compared exactly.
            sum_sq += static_cast<double>(x) * static_cast<double>(x);
        }
        EXPECT_EQ(st.peak[c], peak) << c;
        const float rms = static_cast<float>(std::sqrt(sum_sq / static_cast<double>(st.frames)));
        if (c == 1) {
            EXPECT_TRUE(std::isnan(st.rms[c]));
        } else {
            EXPECT_EQ(st.rms[c], rms);
        }
    }
    // The sum is formed from the same two floats that meet on the bus, so the comparison can be
    // exact; a typed-in 0.41f might differ in the last bit.
    EXPECT_EQ(st.peak[0], 0.3f + 0.11f);
    EXPECT_EQ(st.peak[1], 0.7f);
}

// Switching the levels off must affect only the peak and RMS lists, which become empty and not
// filled with zeros. Samples, frame count and event count have to match the render with levels.
TEST(RenderSinks, ARenderWithoutLevelsGivesTheSameSamplesAndNoLevels) {
    const Score s = score_of({at(0.0, {def(kDc), dc(1001, 0.3f, 0), dc(1002, -0.7f, 1)}), at(0.003, {})});
    RenderOptions quiet = opts(2);
    quiet.levels = false;
    auto with = render_to_vec(s, opts(2));
    auto without = render_to_vec(s, quiet);
    ASSERT_TRUE(with.ok() && without.ok());
    EXPECT_EQ(values(without->samples), values(with->samples));
    EXPECT_EQ(without->stats.frames, with->stats.frames);
    EXPECT_EQ(without->stats.events, with->stats.events);
    EXPECT_TRUE(without->stats.peak.empty());
    EXPECT_TRUE(without->stats.rms.empty());
    EXPECT_EQ(with->stats.peak, (std::vector<float>{0.3f, 0.7f}));
}

// The levels are taken before any integer sink limits the range, so peaks above 1 survive. The NaN
// channel keeps a peak of 0, since no ordinary sample ever raised it.
TEST(RenderSinks, StatisticsComeFromTheFloatSamplesBeforeClamping) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Score s = score_of({at(0.0, {def(kDc), dc(1001, 1.5f, 0), dc(1002, -1.5f, 1), dc(1003, nan, 2)}),
                              at(0.001, {dc(1004, 0.5f, 3)}), at(0.002, {})});
    auto r = render_to_vec(s, opts(4));
    ASSERT_TRUE(r.ok()) << r.error();
    const RenderStats& st = r->stats;
    EXPECT_EQ(st.frames, 96u);
    EXPECT_EQ(st.events, 3u);
    EXPECT_EQ(st.peak, (std::vector<float>{1.5f, 1.5f, 0.0f, 0.5f}));
    ASSERT_EQ(st.rms.size(), 4u);
    EXPECT_EQ(st.rms[0], 1.5f);
    EXPECT_EQ(st.rms[1], 1.5f);
    EXPECT_TRUE(std::isnan(st.rms[2]));  // a NaN sample makes the channel's RMS NaN
    // Channel 3 is silent for 48 frames and holds 0.5 for the other 48: 48 * 0.25 = 12, divided by
    // all 96 frames is 0.125, whose root is about 0.354.
    EXPECT_EQ(st.rms[3], static_cast<float>(std::sqrt(48.0 * 0.25 / 96.0)));
    // The memory sink holds frames × channels values, interleaved.
    ASSERT_EQ(r->samples.size(), 96u * 4);
    // The index is frame * 4 + channel: channel 3 is still 0 at frame 47 and starts at frame 48,
    // which is 0.001 s.
    EXPECT_EQ(r->samples[4 * 47 + 3], 0.0f);
    EXPECT_EQ(r->samples[4 * 48 + 3], 0.5f);
    EXPECT_EQ(r->samples[4 * 95 + 1], -1.5f);
}

TEST(RenderSinks, HeaderOfAStereoFloatRenderAndTruncatedRate) {
    TempDir dir;
    const std::string path = dir.file("stereo.wav");
    const Score s = score_of({at(0.0, {def(kDc), dc(1001, 0.25f, 0), dc(1002, -0.25f, 1)}), at(0.01, {})});
    auto r = render_to_wav(s, opts(2, 44100.7), path, "float");
    ASSERT_TRUE(r.ok()) << r.error();
    // The frame count uses the full fractional rate, 441.007 frames here, although the header can
    // only hold a whole number.
    EXPECT_EQ(r->frames, 441u);  // round(0.01 × 44100.7)
    const WavContents w = read_wav(path);
    // The rate is cut and not rounded, as rounding 44100.7 would give 44101.
    EXPECT_EQ(w.header.sample_rate, 44100u);
    EXPECT_EQ(w.header.channels, 2u);
    EXPECT_EQ(w.header.bits, 32u);
    // 12 bytes of RIFF header, 8 + 40 for the extensible "fmt " chunk and 8 for the "data" chunk
    // header make 68.
    EXPECT_EQ(w.header.data_offset, 68u);  // the extensible "fmt " form
    ASSERT_EQ(w.samples.size(), 882u);
    EXPECT_EQ(w.samples[880], 0.25f);
    EXPECT_EQ(w.samples[881], -0.25f);
}

// Messages are translated only when the render reaches their event, so the bad one at 0.5 s stops
// the work after 24000 frames have gone to the sink. The file must stay readable, with a header
// that counts just those frames.
TEST(RenderSinks, AFailedRenderLeavesTheFramesWrittenSoFar) {
    TempDir dir;
    const std::string path = dir.file("partial.wav");
    const Score s =
        score_of({at(0.0, {def(kDc), dc(1001, 0.25f)}), at(0.5, {msg("/server_sync", {1})}), at(1.0, {})});
    auto r = render_to_wav(s, opts(), path, "float");
    ASSERT_FALSE(r.ok());
    // The address appears twice because the renderer puts it in front of each message's error, and
    // this error text begins with it as well.
    EXPECT_EQ(r.error(),
              "score event at 0.500000s: /server_sync: /server_sync cannot be scheduled in a timed bundle");
    const WavContents w = read_wav(path);
    ASSERT_EQ(w.samples.size(), 24000u);
    EXPECT_EQ(w.header.data_bytes, 24000u * 4);
    EXPECT_EQ(w.samples.back(), 0.25f);
}

// ---- Report lines ----

TEST(RenderReport, SummaryLineOfARealRender) {
    TempDir dir;
    const std::string path = dir.file("out.wav");
    const Score s = score_of({at(0.0, {def(kDc), dc(1001, 0.25f)}), at(2.0, {})});
    // Only bus 0 is written, so the second channel reports a peak and an RMS of 0 in the line
    // below.
    RenderOptions o = opts(2);
    o.seed = 7;
    auto r = render_to_wav(s, o, path, "float");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(summary_line(*r, path, 48000.0, 2, "float"),
              "rendered 2 events into " + path +
                  ": 96000 frames (2.000 s) at 48000 Hz, 2 channel(s), float, seed 7");
    // Whole numbers are written without a decimal point, and the closing empty bundle counts as
    // the second event.
    EXPECT_EQ(
        stats_json_line(*r, 2, 48000.0),
        R"({"frames":96000,"events":2,"channels":2,"sampleRate":48000,"seed":7,"peak":[0.25,0],"rms":[0.25,0]})");
}

// Filled in by hand, with no render behind it, to reach values that a score would hardly produce.
// The seed is the largest 64-bit number, which would change if it passed through a double on its
// way to the text.
TEST(RenderReport, NumbersInTheReportLines) {
    RenderStats st;
    st.peak = {0.1f, 1.0f, std::numeric_limits<float>::infinity()};
    st.rms = {0.5f, std::numeric_limits<float>::quiet_NaN(), 1e-7f};
    st.frames = 44101;
    st.events = 12;
    st.seed = 18446744073709551615ull;
    // Floats are widened to double before printing, so 0.1f shows as 0.10000000149011612. Small
    // values are spelled out without an exponent.
    EXPECT_EQ(stats_json_line(st, 3, 44100.5),
              R"({"frames":44101,"events":12,"channels":3,"sampleRate":44100.5,"seed":18446744073709551615,)"
              R"("peak":[0.10000000149011612,1,inf],"rms":[0.5,NaN,0.00000010000000116860974]})");
    EXPECT_EQ(
        summary_line(st, "a b.wav", 44100.5, 3, "int24"),
        "rendered 12 events into a b.wav: 44101 frames (1.000 s) at 44100.5 Hz, 3 channel(s), int24, seed "
        "18446744073709551615");
    st.frames = 1000;
    // 1000 / 3000 is a third of a second and is shown with three decimals.
    EXPECT_EQ(summary_line(st, "x.wav", 3000.0, 1, "float"),
              "rendered 12 events into x.wav: 1000 frames (0.333 s) at 3000 Hz, 1 channel(s), float, seed "
              "18446744073709551615");
}

// ---- Messages inside a score ----

TEST(RenderMessages, FailingMessagesCarryTheEventTimeAndAddress) {
    TempDir dir;
    const std::string missing = dir.file("missing.wav");
    struct Case {
        osc::Message message;
        std::string text;
    };
    // Each text starts with the time of the event at six decimals, then the address of the message
    // that failed.
    const std::string pre = "score event at 0.125000s: ";
    // The texts are compared in full, so they also pin which check answers first. The 129 Faust
    // outputs are one more than the 128 audio buses, and the two largest 32-bit sizes multiply to
    // about 4.6e18 samples, far beyond 32-bit arithmetic, which must be refused before anything is
    // allocated.
    const Case cases[] = {
        {msg("/def_send"), pre + R"(/def_send: expected a family string ("synth", "faust" or "graph"))"},
        {msg("/def_send", {1, std::string(kDc)}),
         pre + R"(/def_send: expected a family string ("synth", "faust" or "graph"))"},
        {msg("/def_send", {std::string("faust"), std::string("x"), std::string("process = par(i, 129, 0);")}),
         pre + "/def_send: def has 0 inputs / 129 outputs, more than the 128 audio buses"},
        {msg("/def_send", {std::string("graph"), std::string("{}")}),
         pre + "/def_send: invalid JSON: missing field `name` at line 1 column 2"},
        {msg("/def_send", {std::string("Synth"), std::string(kDc)}),
         pre + "/def_send: unknown def family 'Synth'"},
        {msg("/def_free", {3}), pre + "/def_free: expected synthdef names"},
        {msg("/server_sync", {1}), pre + "/server_sync: /server_sync cannot be scheduled in a timed bundle"},
        {msg("/synth_new", {std::string("nope"), 1001, 0, 0}), pre + "/synth_new: SynthDef not found: nope"},
        {msg("/buffer_alloc"), pre + "/buffer_alloc: expected: bufnum, frames [, channels]"},
        {msg("/buffer_alloc", {0, 0, 1}), pre + "/buffer_alloc: frames and channels must be positive"},
        {msg("/buffer_alloc", {64, 10, 1}), pre + "/buffer_alloc: buffer index out of range: 64"},
        {msg("/buffer_alloc", {0, 2147483647, 2147483647}),
         pre + "/buffer_alloc: buffer too large: 2147483647 frames x 2147483647 channels"},
        {msg("/buffer_allocRead", {0, missing}),
         pre + "/buffer_allocRead: " + missing + ": No such file or directory"},
        {msg("/buffer_zero", {5}), pre + "/buffer_zero: no buffer allocated at 5"},
        {msg("/buffer_gen", {5, std::string("sine1"), 0, 1.0f}),
         pre + "/buffer_gen: no buffer allocated at 5"},
    };
    for (const Case& c : cases) {
        // A good definition stands first in the same event, so the error must name the failing
        // message and not simply the first one in the bundle.
        const Score s = score_of({at(0.125, {def(kDc), c.message}), at(0.25, {})});
        EXPECT_EQ(render_error(s, opts()), c.text);
    }
}

// Two events share the time 0.001 and must keep their order: the synth is created before /def_free
// removes its definition. If they were swapped, the error would carry 0.001 and not 0.002.
TEST(RenderMessages, DefinitionsChangeAtOnceAndDefFreeRemovesThem) {
    const Score s = score_of({at(0.0, {def(kDc)}), at(0.001, {dc(1001, 0.5f)}),
                              at(0.001, {msg("/def_free", {std::string("dc")})}), at(0.002, {dc(1002, 0.5f)}),
                              at(0.003, {})});
    EXPECT_EQ(render_error(s, opts()), "score event at 0.002000s: /synth_new: SynthDef not found: dc");
}

TEST(RenderMessages, BufferJobsFillTheTableAndSendSetBuffer) {
    TempDir dir;
    // A rate other than the usual 48000 shows that a new buffer takes its sample rate from the
    // options.
    Renderer r(opts(1, 32000.0), 5);
    // Held by reference, so the later checks see the table as each event leaves it.
    auto& table = r.translator().buffers();

    // event_cmds carries out the messages and hands back the engine commands without sending them,
    // which allows the commands and the table to be compared directly.
    auto alloc = r.event_cmds(std::vector<osc::Message>{msg("/buffer_alloc", {3, 1000, 2})});
    ASSERT_TRUE(alloc.ok()) << alloc.error();
    ASSERT_EQ(alloc->size(), 1u);
    const auto* set = std::get_if<engine::cmd::SetBuffer>(&(*alloc)[0].v);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->slot, 3u);
    ASSERT_TRUE(table[3]);
    // The command and the table hold the same buffer object, not two equal copies.
    EXPECT_EQ(set->buffer, table[3]);
    EXPECT_EQ(table[3]->frames, 1000u);
    EXPECT_EQ(table[3]->channels, 2u);
    EXPECT_EQ(table[3]->sample_rate, 32000.0);  // the render's rate

    // Generate, write, zero and free in one event: commands in message order.
    const std::string path = dir.file("gen.wav");
    // The order matters: the file is written after the sine is generated and before the zeroing,
    // and slot 4 is allocated and freed within the same event. The four commands come from
    // generate, allocate, zero and free, at positions 0 to 3.
    auto many = r.event_cmds(std::vector<osc::Message>{
        msg("/buffer_gen", {3, std::string("sine1"), 4, 1.0f}),
        msg("/buffer_write", {3, path, std::string("wav"), std::string("float")}),
        msg("/buffer_alloc", {4, 10}),
        msg("/buffer_zero", {3}),
        msg("/buffer_free", {4}),
    });
    ASSERT_TRUE(many.ok()) << many.error();
    ASSERT_EQ(many->size(), 4u);  // the write appends nothing
    for (const auto& c : *many) EXPECT_EQ(c.tag(), 11u);
    const auto& generated = std::get<engine::cmd::SetBuffer>((*many)[0].v).buffer;
    ASSERT_TRUE(generated);
    // Index 500 of 2000 values is a quarter of the way in; the first sample would prove nothing,
    // since a sine starts at zero.
    EXPECT_NE(generated->samples[250 * 2], 0.0f);
    // The file holds the generated contents, written before the zeroing.
    auto written = files::read_audio(path, 0, -1);
    ASSERT_TRUE(written.ok()) << written.error();
    // The generated buffer still holds its sine although the slot has been zeroed since, so
    // /buffer_zero puts a new buffer in the slot and leaves alone one that an earlier command
    // refers to.
    EXPECT_EQ((*written)->samples, generated->samples);
    const auto& zeroed = std::get<engine::cmd::SetBuffer>((*many)[2].v);
    EXPECT_EQ(zeroed.slot, 3u);
    // 1000 frames of 2 channels make 2000 zeros, so zeroing keeps the size.
    EXPECT_EQ(zeroed.buffer->samples, std::vector<float>(2000, 0.0f));
    EXPECT_EQ(zeroed.buffer, table[3]);
    const auto& freed = std::get<engine::cmd::SetBuffer>((*many)[3].v);
    EXPECT_EQ(freed.slot, 4u);
    // A null buffer in the command is how a slot is emptied, and the table entry is cleared along
    // with it.
    EXPECT_FALSE(freed.buffer);
    EXPECT_FALSE(table[4]);
}

// The write happens while the render runs and before render_to_vec returns, so the file can be
// read straight away. The argument 50 limits it to 50 of the buffer's 100 frames.
TEST(RenderMessages, BufferWriteInsideAScoreWritesTheFile) {
    TempDir dir;
    const std::string path = dir.file("buf.wav");
    const Score s = score_of(
        {at(0.0, {msg("/buffer_alloc", {0, 100, 1}), msg("/buffer_gen", {0, std::string("sine1"), 4, 1.0f})}),
         at(0.001, {msg("/buffer_write", {0, path, std::string("wav"), std::string("int16"), 50, 10})}),
         at(0.002, {})});
    auto r = render_to_vec(s, opts());
    ASSERT_TRUE(r.ok()) << r.error();
    auto w = files::read_audio(path, 0, -1);
    ASSERT_TRUE(w.ok()) << w.error();
    EXPECT_EQ((*w)->frames, 50u);
    EXPECT_EQ((*w)->sample_rate, 48000.0);
}

// An event is translated as a whole or not at all: the synth before the bad message is valid, but
// the caller gets an error in place of a command list. The definition is sent in an event of its
// own so that it is already known.
TEST(RenderMessages, AFailingMessageDropsTheEventsEarlierCommands) {
    Renderer r(opts(), 1);
    ASSERT_TRUE(r.event_cmds(std::vector<osc::Message>{def(kDc)}).ok());
    auto cmds = r.event_cmds(std::vector<osc::Message>{dc(1001, 0.5f), msg("/nope")});
    ASSERT_FALSE(cmds.ok());
    EXPECT_EQ(cmds.error(), "/nope: /nope cannot be scheduled in a timed bundle");
}

// ---- Node bookkeeping ----

TEST(RenderNodes, EndedAutomaticIdsAreGivenBackAndFreedSynthsForgotten) {
    Renderer r(opts(), 1);
    VecSink sink;
    // The sink is told the channels, the rate and the length before the first block is handed to
    // it.
    ASSERT_TRUE(sink.begin(1, 48000.0, 1000).ok());
    // The first id of the automatic range, which is the one the -1 below is expected to receive.
    const auto auto_id = static_cast<std::int32_t>(r.translator().partition().auto_base);

    // One synth with an automatic id and one with an id chosen by the client, both starting at
    // frame 0. Only the first may count as in use in the automatic pool.
    ASSERT_TRUE(r.schedule(ScoreEvent{{def(kDc), dc(-1, 0.5f), dc(1001, 0.25f)}, 0.0}, 0).ok());
    ASSERT_TRUE(r.process_block(1000, sink).ok());
    EXPECT_EQ(r.translator().auto_ids().in_use(), 1u);
    EXPECT_NE(r.translator().node_def(auto_id), nullptr);

    // Frame 70 lies in the second block, so both synths live through the first one and end partway
    // through the next.
    ASSERT_TRUE(
        r.schedule(ScoreEvent{{msg("/node_free", {auto_id}), msg("/node_free", {1001})}, 0.0}, 70).ok());
    ASSERT_TRUE(r.process_block(1000, sink).ok());
    // Two calls advance 2 * 64 frames, however large the total passed to them is.
    EXPECT_EQ(r.frames_done(), 128u);
    // After the block in which the nodes ended, the automatic id can be handed out again and the
    // translator has forgotten the definitions of both synths.
    EXPECT_EQ(r.translator().auto_ids().in_use(), 0u);
    EXPECT_EQ(r.translator().node_def(auto_id), nullptr);
    EXPECT_EQ(r.translator().node_def(1001), nullptr);
    EXPECT_FALSE(r.dropped());
}

TEST(RenderNodes, RejectedNodesAreLoggedAndTheirIdsGivenBack) {
    ::unsetenv(logging::kFilterEnvVar);
    logging::init(0);
    testing::internal::CaptureStderr();
    // Both results are kept outside the inner block, and no ASSERT is used inside it, because an
    // early return would leave stderr captured and the logging set up for later tests. The 99 can
    // only pass if it is overwritten.
    std::size_t in_use = 99;
    Status status = ok_status();
    {
        Renderer r(opts(), 1);
        VecSink sink;
        (void)sink.begin(1, 48000.0, 1000);
        // A synth aimed at a group that does not exist, and a duplicate client id.
        status = r.schedule(
            ScoreEvent{{def(kDc), dc(1001, 0.25f), msg("/synth_new", {std::string("dc"), -1, 0, 4242})}, 0.0},
            0);
        // Each step runs only if the one before succeeded, so status holds the first error. A
        // rejection by the engine is not an error here; it only shows in the log.
        if (status) status = r.process_block(1000, sink);
        if (status) status = r.schedule(ScoreEvent{{dc(1001, 0.5f)}, 0.0}, 64);
        if (status) status = r.process_block(1000, sink);
        // Read while the renderer still exists. The id taken for the synth with the unknown target
        // must be back in the pool even though the synth never ran.
        in_use = r.translator().auto_ids().in_use();
    }
    const std::string err = testing::internal::GetCapturedStderr();
    logging::reset_for_tests();
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_EQ(in_use, 0u);
    // Worked out from the same 256 nodes that opts() sets, so the expected id follows the
    // partition rule and is not written in by hand.
    const std::string auto_id = std::to_string(NodeIdPartition::from_max_nodes(256).auto_base);
    EXPECT_NE(
        err.find("nrt render: engine rejected node " + auto_id + " (duplicate ID, bad target or full table)"),
        std::string::npos)
        << err;
    EXPECT_NE(err.find("nrt render: engine rejected node 1001 (duplicate ID, bad target or full table)"),
              std::string::npos)
        << err;
}

// The second synth with id 1001 is refused and the first plays on unchanged, so all 96 frames hold
// 0.25 and neither 0.5 nor the sum 0.75.
TEST(RenderNodes, ARejectedNodeDoesNotEndTheRender) {
    const Score s =
        score_of({at(0.0, {def(kDc), dc(1001, 0.25f)}), at(0.001, {dc(1001, 0.5f)}), at(0.002, {})});
    auto r = render_to_vec(s, opts());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(values(r->samples), std::vector<float>(96, 0.25f));
}

// ---- Packed scores ----

TEST(RenderPacked, SameSamplesAsTheDecodedScore) {
    // Nested bundles with times of their own, a bare message, an empty bundle
    // and ties, out of file order.
    const std::vector<osc::Packet> packets = {
        at(0.0, {def(kDc), dc(1001, 0.25f)}),
        msg("/synth_new", {std::string("dc"), 1003, 0, 0, std::string("v"), 0.125f}),
        osc::Bundle{osc::TimeTag{0, 0}, {}},
    };
    // Built from the inside out, since each bundle is moved into the one around it. The times run
    // against the nesting: 0.003 s outside, 0.001 s in the middle and 0.002 s inside.
    osc::Bundle inner = std::get<osc::Bundle>(at(0.002, {msg("/node_set", {1002, std::string("v"), -0.5f})}));
    osc::Bundle middle = std::get<osc::Bundle>(at(0.001, {dc(1002, 0.5f, 1.0f)}));
    middle.elements.emplace_back(std::move(inner));
    // Comes after the nested bundle but belongs to the middle one, so it acts at 0.001 s.
    middle.elements.push_back(msg("/node_set", {1003, std::string("v"), 0.0625f}));
    osc::Bundle outer = std::get<osc::Bundle>(at(0.003, {msg("/node_set", {1001, std::string("v"), 0.75f})}));
    outer.elements.emplace_back(std::move(middle));
    std::vector<osc::Packet> all = packets;
    // The end of the score is placed before the bundles at 0.003 s, so both score forms have to
    // sort by time and cannot rely on file order.
    all.push_back(at(0.005, {}));
    all.push_back(std::move(outer));
    all.push_back(at(0.003, {msg("/node_set", {1003, std::string("v"), 0.0f})}));

    const Score decoded = score_of(all);
    const PackedScore packed = packed_of(all);
    auto a = render_to_vec(decoded, opts(2));
    auto b = render_to_vec(packed, opts(2));
    ASSERT_TRUE(a.ok()) << a.error();
    ASSERT_TRUE(b.ok()) << b.error();
    ASSERT_EQ(b->samples.size(), 480u);
    EXPECT_EQ(values(b->samples), values(a->samples));
    EXPECT_EQ(b->stats.events, a->stats.events);
    EXPECT_EQ(b->stats.peak, a->stats.peak);
    EXPECT_EQ(b->stats.rms, a->stats.rms);
    // Each nested bundle acted at its own time.
    for (std::size_t f = 0; f < 240; ++f) {
        // The left channel adds nodes 1001 and 1003: 0.25 + 0.125 = 0.375, then 0.25 + 0.0625 =
        // 0.3125 from frame 48, then 0.75 + 0 from frame 144.
        const float left = f < 48 ? 0.375f : (f < 144 ? 0.3125f : 0.75f);
        // The right channel is node 1002 alone: it starts at frame 48 with 0.5 and is set to -0.5
        // at frame 96 by the innermost bundle.
        const float right = f < 48 ? 0.0f : (f < 96 ? 0.5f : -0.5f);
        ASSERT_EQ(b->samples[2 * f], left) << f;
        ASSERT_EQ(b->samples[2 * f + 1], right) << f;
    }

    // A failing message inside a nested bundle reads the same either way.
    osc::Bundle bad = std::get<osc::Bundle>(at(0.002, {dc(1004, 0.5f)}));
    // The failing bundle sits inside one at 0.002 s but has its own time of 0.001 s, and that is
    // the time the error must show.
    bad.elements.push_back(at(0.001, {msg("/synth_new", {std::string("nope"), 1005, 0, 0})}));
    all.push_back(std::move(bad));
    const std::string text = "score event at 0.001000s: /synth_new: SynthDef not found: nope";
    EXPECT_EQ(render_error(score_of(all), opts(2)), text);
    auto failed = render_to_vec(packed_of(all), opts(2));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), text);
}

TEST(RenderPacked, WavFileOfAPackedScore) {
    TempDir dir;
    const std::vector<osc::Packet> packets = {at(0.0, {def(kDc), dc(1001, 0.25f)}),
                                              at(0.001, {msg("/node_set", {1001, std::string("v"), -0.5f})}),
                                              at(0.002, {})};
    auto a = render_to_wav(score_of(packets), opts(), dir.file("a.wav"), "int24");
    auto b = render_to_wav(packed_of(packets), opts(), dir.file("b.wav"), "int24");
    ASSERT_TRUE(a.ok()) << a.error();
    ASSERT_TRUE(b.ok()) << b.error();
    EXPECT_EQ(b->frames, 96u);
    EXPECT_EQ(file_bytes(dir.file("b.wav")), file_bytes(dir.file("a.wav")));
    // checked_total gives the length in frames without rendering: 0.002 * 48000 = 96, the same as
    // the finished file.
    EXPECT_EQ(checked_total(packed_of(packets), opts()).value(), 96u);
}

// ---- Determinism and the thread's state ----

TEST(RenderDeterminism, SameSeedSameNoiseOtherSeedOtherNoise) {
    // Two synths of the same definition, one on each channel, so the streams of two nodes can be
    // compared within one render.
    const Score s =
        score_of({at(0.0, {def(kNoise), msg("/synth_new", {std::string("noise"), -1, 0, 0}),
                           msg("/synth_new", {std::string("noise"), -1, 0, 0, std::string("bus"), 1.0f})}),
                  at(0.05, {})});
    RenderOptions o = opts(2);
    o.seed = 42;
    auto a = render_to_vec(s, o);
    auto b = render_to_vec(s, o);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a->stats.seed, 42u);
    EXPECT_EQ(values(a->samples), values(b->samples));
    // Rules out silence, for which the equality above would hold trivially.
    EXPECT_GT(a->stats.rms[0], 0.1f);
    // The first two interleaved values are the left and right samples of frame 0. They differ, so
    // two synths under one seed do not share a noise stream.
    EXPECT_NE(std::vector<float>(a->samples.begin(), a->samples.begin() + 1),
              std::vector<float>(a->samples.begin() + 1, a->samples.begin() + 2));  // two synths, two streams

    o.seed = 43;
    auto c = render_to_vec(s, o);
    ASSERT_TRUE(c.ok());
    EXPECT_NE(values(a->samples), values(c->samples));

    // Without a seed one is drawn and reported; rendering with it repeats the sound.
    o.seed.reset();
    auto d = render_to_vec(s, o);
    ASSERT_TRUE(d.ok());
    // The reported seed has to be the one really used, or the second render would sound different.
    o.seed = d->stats.seed;
    auto e = render_to_vec(s, o);
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(values(d->samples), values(e->samples));
}

TEST(RenderDeterminism, WorkersGiveTheSameFile) {
    TempDir dir;
    std::vector<osc::Message> setup = {def(kNoise), msg("/group_new", {1, 0, 0}),
                                       msg("/group_parallel", {1, 1})};
    // Eight noises in the parallel group, two on each of the four buses. Synths that share a bus
    // may run on different workers, so their sum and their random streams must not depend on which
    // one finishes first.
    for (int i = 0; i < 8; ++i) {
        setup.push_back(msg("/synth_new", {std::string("noise"), 2000 + i, 1, 1, std::string("bus"),
                                           static_cast<float>(i % 4)}));
    }
    // Node 2003 is freed halfway, at frame 2400, so the group also changes while the workers are
    // in use. Node 2007 keeps bus 3 sounding.
    const Score s = score_of({at(0.0, setup), at(0.05, {msg("/node_free", {2003})}), at(0.1, {})});
    std::vector<std::vector<std::uint8_t>> files_out;
    for (std::uint32_t workers : {0u, 4u}) {
        RenderOptions o = opts(4);
        o.seed = 9;
        o.workers = workers;
        const std::string path = dir.file("w" + std::to_string(workers) + ".wav");
        auto r = render_to_wav(s, o, path, "float");
        ASSERT_TRUE(r.ok()) << r.error();
        for (float rms : r->rms) EXPECT_GT(rms, 0.1f);
        files_out.push_back(file_bytes(path));
    }
    // 68 bytes of header and 4800 frames of 4 channels at 4 bytes each, 76868 bytes in all.
    EXPECT_EQ(files_out[0].size(), 68u + 4800u * 4 * 4);
    EXPECT_EQ(files_out[0], files_out[1]);
}

#if defined(__SSE__) || defined(__x86_64__)
TEST(RenderThread, FlushToZeroStaysSetAfterTheRender) {
    const unsigned saved = _mm_getcsr();
    // Clears the flush-to-zero bit 0x8000 and the denormals-are-zero bit 0x0040, so finding them
    // set afterwards can only be the work of the render. The register belongs to the thread, so
    // the check covers the calling thread.
    _mm_setcsr(saved & ~0x8040u);
    auto r = render_to_vec(score_of({at(0.0, {}), at(0.001, {})}), opts());
    const unsigned after = _mm_getcsr();
    // The old state is put back before the first ASSERT, which could return early and leave the
    // changed floating-point mode to the tests that follow.
    _mm_setcsr(saved);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(after & 0x8040u, 0x8040u);
}
#endif
