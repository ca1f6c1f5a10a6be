// Buffer jobs performed by run_job (every job kind and error text, real WAV
// files in a temporary directory), the allocation guard, and the "nrt"
// worker: submission order, the drop that finishes queued work, and requests
// handed back once the worker is gone.
#include "src/jobs/nrt.hpp"
#include "src/dsp/held_memory.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "src/jobs/audio_file.hpp"
#include "src/soundfile/wav.hpp"
#include "tests/support/sound_files.hpp"

using namespace tarnweave;
using namespace tarnweave::server;
namespace files = tarnweave::nrt;
namespace jobs = tarnweave::server::nrt;
using dsp::Buffer;
using dsp::BufferRef;

namespace {

using tw_test::file_bytes;
using tw_test::int_samples;
using tw_test::TempDir;

// A float WAV file of `frames` frames whose sample (f, c) is f + c / 10.
std::string write_ramp(const std::string& path, std::size_t channels, std::size_t frames,
                       std::uint32_t rate = 44100) {
    // The ASSERT_ macros of gtest only compile in functions that return void, so this helper
    // throws instead; gtest reports an exception that leaves a test body as a failure of that
    // test.
    auto w = files::WavWriter::create(
        path, files::WavSpec{channels, rate, files::WavFormat{32, files::SampleKind::Float}});
    if (!w) throw std::runtime_error(w.error());
    // Samples are interleaved: frame f, channel c lands at index f * channels + c. With two
    // channels, frame 99 of channel 1 is index 199 and holds 99.1.
    std::vector<float> s;
    for (std::size_t f = 0; f < frames; ++f)
        for (std::size_t c = 0; c < channels; ++c)
            s.push_back(static_cast<float>(f) + static_cast<float>(c) / 10.0f);
    if (!w->write(s)) throw std::runtime_error("write failed");
    if (!w->finish()) throw std::runtime_error("finish failed");
    return path;
}

// The value follows the interleaved index, not the frame, so no two samples are alike in the small
// buffers used here. filled(2, 300, 48000, -0.5f) holds -0.5, 0.5, 1.5 and so on up to 598.5.
BufferRef filled(std::size_t channels, std::size_t frames, double rate, float base) {
    std::vector<float> s(channels * frames);
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = base + static_cast<float>(i);
    return Buffer::make(std::move(s), channels, frames, rate);
}

// Records a failed job with its text but does not end the test, and returns null for any outcome
// other than NewBuffer. Callers therefore need ASSERT_TRUE on the result before they dereference
// it.
BufferRef new_buffer(const NrtOutcome& o) {
    if (const auto* f = std::get_if<jobs::Failed>(&o)) ADD_FAILURE() << "job failed: " << f->text;
    const auto* nb = std::get_if<jobs::NewBuffer>(&o);
    return nb ? nb->buffer : nullptr;
}

// Gives a fixed placeholder for outcomes that did not fail, so a comparison with the expected text
// shows a readable mismatch instead of throwing.
std::string failure(const NrtOutcome& o) {
    const auto* f = std::get_if<jobs::Failed>(&o);
    return f ? f->text : "<no failure>";
}

// The body of the "data" chunk of a WAV file.
std::vector<std::uint8_t> data_chunk(const std::string& path) {
    const auto b = file_bytes(path);
    // The chunks start after the 12-byte RIFF header: "RIFF", a 32-bit size and "WAVE".
    std::size_t p = 12;
    // A chunk needs its 8 bytes of name and length to be readable, so a shorter tail ends the
    // walk.
    while (p + 8 <= b.size()) {
        // The length is little-endian. The top byte is widened to 32 unsigned bits first, because
        // a byte promotes to int and shifting it by 24 could reach the sign bit.
        const std::uint32_t len =
            b[p + 4] | (b[p + 5] << 8) | (b[p + 6] << 16) | (std::uint32_t{b[p + 7]} << 24);
        // The end of the body is clamped to the file size, so a length that claims more bytes than
        // the file has does not run past the vector.
        if (std::string(b.begin() + static_cast<std::ptrdiff_t>(p),
                        b.begin() + static_cast<std::ptrdiff_t>(p + 4)) == "data")
            return {b.begin() + static_cast<std::ptrdiff_t>(p + 8),
                    b.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(p + 8 + len, b.size()))};
        // RIFF pads each chunk to an even size without counting the pad in its length: a body of 3
        // bytes moves p by 8 + 3 + 1 = 12.
        p += 8 + len + (len & 1);
    }
    ADD_FAILURE() << "no data chunk in " << path;
    return {};
}

Buffer read_back(const std::string& path) {
    // Start frame 0 and count -1 ask for the whole file. Of the two dereferences in the return,
    // the first unwraps the result and the second the buffer, which is copied out.
    auto b = files::read_audio(path, 0, -1);
    if (!b) throw std::runtime_error(b.error());
    return **b;
}

}  // namespace

// ---- Alloc ----

TEST(RunJob, AllocGivesZeroedBufferOfTheAskedShapeAndRate) {
    // Alloc takes frames, then channels, then rate; 48000 frames of 2 channels make the 96000
    // samples checked below.
    BufferRef b = new_buffer(jobs::run_job(NrtJob::Alloc{48000, 2, 44100.0}));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->samples.size(), 96000u);
    EXPECT_EQ(b->channels, 2u);
    EXPECT_EQ(b->frames, 48000u);
    EXPECT_EQ(b->sample_rate, 44100.0);
    // ASSERT rather than EXPECT, so one wrong sample ends the test instead of printing up to 96000
    // failures.
    for (float x : b->samples) ASSERT_EQ(x, 0.0f);
}

// "/buffer_zero" is an Alloc of the slot's own shape: a new zeroed buffer, the
// old one left as it was.
TEST(RunJob, ZeroingReplacesBySameShapeAndKeepsTheOldBuffer) {
    BufferRef old = filled(3, 10, 22050.0, 1.0f);
    BufferRef b = new_buffer(jobs::run_job(NrtJob::Alloc{old->frames, old->channels, old->sample_rate}));
    ASSERT_TRUE(b);
    // Comparing the pointers shows that a second object was made; equal shapes alone would also
    // hold for a buffer zeroed in place.
    EXPECT_NE(b.get(), old.get());
    EXPECT_EQ(b->frames, 10u);
    EXPECT_EQ(b->channels, 3u);
    EXPECT_EQ(b->sample_rate, 22050.0);
    EXPECT_EQ(b->samples, std::vector<float>(30, 0.0f));
    EXPECT_EQ(old->samples[0], 1.0f);
}

// ---- The allocation guard ----

TEST(RunJob, AllocTooLargeFailsWithItsShapeInsteadOfAborting) {
    struct Case {
        std::uint64_t frames, channels;
        const char* text;
    };
    // The rows fail for different reasons. The maximum times 2 wraps to a value that is still
    // huge, 2147483647 squared fits in 64 bits but is far too big, and the last two rows give only
    // 2^31 + 1 and 2^31 + 2 samples, so the limit applies to frames times channels and not to
    // frames alone.
    const Case cases[] = {
        // 2^32 × 2^32 wraps to 0 in 64 bits: a naive product would pass.
        {std::uint64_t{1} << 32, std::uint64_t{1} << 32,
         "buffer too large: 4294967296 frames x 4294967296 channels"},
        {std::numeric_limits<std::uint64_t>::max(), 2,
         "buffer too large: 18446744073709551615 frames x 2 channels"},
        {2147483647, 2147483647, "buffer too large: 2147483647 frames x 2147483647 channels"},
        {(std::uint64_t{1} << 31) + 1, 1, "buffer too large: 2147483649 frames x 1 channels"},
        {(std::uint64_t{1} << 30) + 1, 2, "buffer too large: 1073741825 frames x 2 channels"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(failure(jobs::run_job(NrtJob::Alloc{c.frames, c.channels, 48000.0})), c.text);
    }
}

TEST(RunJob, ZeroedSamplesAcceptsEmptyAndSmallShapes) {
    // Zero frames make the product 0 whatever the channel count, so a large channel count alone is
    // not refused.
    auto empty = jobs::zeroed_samples(0, 1u << 20);
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());
    auto small = jobs::zeroed_samples(7, 3);
    ASSERT_TRUE(small.ok());
    EXPECT_EQ(small->size(), 21u);
}

#if !defined(__SANITIZE_ADDRESS__)
// With the address space capped, an allocation the machine cannot give fails
// the job with a text; the process goes on.
TEST(RunJobDeathTest, AllocThatCannotBeObtainedFailsTheJob) {
    // The "threadsafe" style runs the test binary again for the child rather than going on from a
    // bare fork, so threads of the parent process cannot disturb it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto child = [] {
        // The ledger of held memory reads its total before the cap, as the
        // program does at start: what fails here is the allocation itself.
        (void)tarnweave::dsp::HeldMemory::default_total();
        // The cap is 1 GiB of address space, while the job below needs 2^29 frames x 2 channels x
        // 4 bytes = 4 GiB.
        rlimit limit{std::uint64_t{1} << 30, std::uint64_t{1} << 30};
        // Exit code 3 keeps a cap that could not be set apart from code 1, a wrong outcome.
        // std::_Exit leaves without running static destructors or exit handlers under the tight
        // limit.
        if (::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(3);
        const NrtOutcome o = jobs::run_job(NrtJob::Alloc{std::uint64_t{1} << 29, 2, 48000.0});
        // This text differs from "buffer too large": 2^30 samples pass the size guard, and it is
        // the allocation that fails.
        const bool ok = failure(o) == "out of memory for a buffer of 536870912 frames x 2 channels";
        std::_Exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}
#endif

// ---- Read ----

TEST(RunJob, ReadDecodesTheFileWindow) {
    TempDir dir;
    const std::string path = write_ramp(dir.file("in.wav"), 2, 100, 32000);
    // The two numbers are the first file frame and the frame count; a count of -1 reads to the end
    // of the file.
    BufferRef all = new_buffer(jobs::run_job(NrtJob::AllocRead{path, 0, -1}));
    ASSERT_TRUE(all);
    EXPECT_EQ(all->channels, 2u);
    EXPECT_EQ(all->frames, 100u);
    EXPECT_EQ(all->sample_rate, 32000.0);
    EXPECT_EQ(all->samples[2 * 99 + 1], 99.1f);

    // Frames 10 to 14 come back. Index 9 of the stereo result is its frame 4, channel 1, which is
    // file frame 14, hence 14.1.
    BufferRef window = new_buffer(jobs::run_job(NrtJob::AllocRead{path, 10, 5}));
    ASSERT_TRUE(window);
    EXPECT_EQ(window->frames, 5u);
    EXPECT_EQ(window->samples[0], 10.0f);
    EXPECT_EQ(window->samples[9], 14.1f);

    // A start past the last frame is not an error: the result is an empty buffer that still
    // carries the file's channel count.
    BufferRef beyond = new_buffer(jobs::run_job(NrtJob::AllocRead{path, 1000, -1}));
    ASSERT_TRUE(beyond);
    EXPECT_EQ(beyond->frames, 0u);
    EXPECT_EQ(beyond->channels, 2u);
}

TEST(RunJob, ReadOfMissingFileFailsWithThePathFirst) {
    TempDir dir;
    const std::string path = dir.file("missing.wav");
    // The path comes first and the system's own text for a missing file follows it, so the client
    // can tell which request failed.
    EXPECT_EQ(failure(jobs::run_job(NrtJob::AllocRead{path, 0, -1})), path + ": No such file or directory");
}

// ---- ReadInto ----

TEST(RunJob, ReadIntoRefusesAnotherChannelCount) {
    TempDir dir;
    const std::string path = write_ramp(dir.file("stereo.wav"), 2, 10);
    BufferRef slot = filled(1, 10, 48000.0, 0.0f);
    // ReadInto takes the path, the slot's buffer, the first file frame, the frame count and the
    // first buffer frame. Mono and stereo are not converted into each other; the job fails and
    // names both counts.
    EXPECT_EQ(failure(jobs::run_job(NrtJob::ReadInto{path, slot, 0, -1, 0})),
              "channel count mismatch: buffer has 1, " + path + " has 2");
}

TEST(RunJob, ReadIntoOverwritesTheFramesThatFitFromBufferStart) {
    TempDir dir;
    const std::string path = write_ramp(dir.file("long.wav"), 1, 1000, 96000);
    // Starting at -1000 keeps the old samples, -1000 to -501, apart from the file's values, which
    // are zero or more, so each result frame shows where it came from.
    BufferRef slot = filled(1, 500, 48000.0, -1000.0f);
    // From buffer frame 100 there is room for 400 of the file's 1000 frames. The rest is dropped
    // and the buffer keeps its 500 frames.
    BufferRef b = new_buffer(jobs::run_job(NrtJob::ReadInto{path, slot, 0, -1, 100}));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->frames, 500u);
    EXPECT_EQ(b->channels, 1u);
    EXPECT_EQ(b->sample_rate, 96000.0);  // the file's rate
    for (std::size_t f = 0; f < 100; ++f) ASSERT_EQ(b->samples[f], slot->samples[f]) << f;
    for (std::size_t f = 100; f < 500; ++f) ASSERT_EQ(b->samples[f], static_cast<float>(f - 100)) << f;
    // The slot's buffer itself is never written.
    EXPECT_EQ(slot->samples[100], -900.0f);
}

TEST(RunJob, ReadIntoWindowOfFileAndShortFile) {
    TempDir dir;
    const std::string path = write_ramp(dir.file("short.wav"), 2, 20);
    // The old samples run from 500 to 599 and the file's values stay below 20, so a frame copied
    // to the wrong place cannot match by chance.
    BufferRef slot = filled(2, 50, 48000.0, 500.0f);
    // File frames 5 .. 8 (4 frames) land at buffer frames 10 .. 13.
    BufferRef b = new_buffer(jobs::run_job(NrtJob::ReadInto{path, slot, 5, 4, 10}));
    ASSERT_TRUE(b);
    for (std::size_t f = 0; f < 50; ++f) {
        for (std::size_t c = 0; c < 2; ++c) {
            // Buffer frame f takes file frame f - 10 + 5, which is f - 5: frame 10 expects 5.0 and
            // 5.1. Frames outside 10 to 13 keep the slot's samples.
            const float want = (f >= 10 && f < 14) ? static_cast<float>(f - 5) + static_cast<float>(c) / 10.0f
                                                   : slot->samples[f * 2 + c];
            ASSERT_EQ(b->samples[f * 2 + c], want) << f << "," << c;
        }
    }
}

TEST(RunJob, ReadIntoBeyondTheBufferEndCopiesNothingButTakesTheFileRate) {
    TempDir dir;
    const std::string path = write_ramp(dir.file("any.wav"), 1, 30, 8000);
    BufferRef slot = filled(1, 20, 48000.0, 3.0f);
    // 20 is the first start at which nothing fits, since the buffer has frames 0 to 19; 1000 lies
    // far beyond it.
    for (std::uint64_t start : {std::uint64_t{20}, std::uint64_t{1000}}) {
        BufferRef b = new_buffer(jobs::run_job(NrtJob::ReadInto{path, slot, 0, -1, start}));
        ASSERT_TRUE(b);
        // A new buffer is made even though no sample changes, because the sample rate still
        // becomes the file's.
        EXPECT_NE(b.get(), slot.get());
        EXPECT_EQ(b->samples, slot->samples);
        EXPECT_EQ(b->sample_rate, 8000.0);
    }
}

TEST(RunJob, ReadIntoOfMissingFileFails) {
    TempDir dir;
    const std::string path = dir.file("nope.aiff");
    const std::string text =
        failure(jobs::run_job(NrtJob::ReadInto{path, filled(1, 4, 48000.0, 0.0f), 0, -1, 0}));
    // rfind with position 0 can only match at the start, so this is a prefix test; the reason
    // after the path is left open.
    EXPECT_EQ(text.rfind(path + ": ", 0), 0u) << text;
}

// ---- Write ----

TEST(RunJob, WriteWholeBufferAsFloatReadsBackUnchanged) {
    TempDir dir;
    const std::string path = dir.file("out.wav");
    // The values reach 598.5, far outside -1 to 1, so equality after the round trip shows that the
    // float format neither clamps nor scales.
    BufferRef b = filled(2, 300, 48000.0, -0.5f);
    // Write takes the path, the format name, the buffer, the frame count and the first frame; -1
    // and 0 write everything.
    const NrtOutcome o = jobs::run_job(NrtJob::Write{path, "float", b, -1, 0});
    ASSERT_TRUE(std::holds_alternative<jobs::Written>(o)) << failure(o);
    const Buffer back = read_back(path);
    EXPECT_EQ(back.channels, 2u);
    EXPECT_EQ(back.frames, 300u);
    EXPECT_EQ(back.sample_rate, 48000.0);
    EXPECT_EQ(back.samples, b->samples);
}

TEST(RunJob, WriteWindowAndCount) {
    TempDir dir;
    BufferRef b = filled(1, 10, 48000.0, 0.0f);
    struct Case {
        std::int64_t count;
        std::uint64_t start;
        std::vector<float> want;
    };
    // A count of zero or less means up to the end, so {0, 7} writes frames 7 to 9. A count that is
    // too long is cut, and a start at or past the end still writes a valid file with no frames.
    const Case cases[] = {
        {-1, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {0, 7, {7, 8, 9}},
        {2, 3, {3, 4}},
        {50, 8, {8, 9}},
        {-1, 10, {}},
        {3, 1000, {}},
    };
    int k = 0;
    for (const Case& c : cases) {
        // Each case gets its own file, so a job that wrote nothing cannot pass on what an earlier
        // case left behind.
        const std::string path = dir.file("w" + std::to_string(k++) + ".wav");
        const NrtOutcome o = jobs::run_job(NrtJob::Write{path, "float32", b, c.count, c.start});
        ASSERT_TRUE(std::holds_alternative<jobs::Written>(o)) << failure(o);
        EXPECT_EQ(read_back(path).samples, c.want) << "count " << c.count << " start " << c.start;
    }
}

TEST(RunJob, WriteIntegerFormatsClampRoundAndZeroNaN) {
    TempDir dir;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // 1.5 and -1.5 are clamped to full scale, which is symmetric: -32767, not -32768. For int16,
    // 0.5 x 32767 = 16383.5 rounds to 16384; for int24, 0.5 x 8388607 = 4194303.5 rounds to
    // 4194304.
    BufferRef b = Buffer::make({1.5f, -1.5f, nan, 0.5f, -1.0f, 1.0f}, 1, 6, 48000.0);

    const std::string p16 = dir.file("i16.wav");
    ASSERT_TRUE(std::holds_alternative<jobs::Written>(jobs::run_job(NrtJob::Write{p16, "int16", b, -1, 0})));
    EXPECT_EQ(int_samples(data_chunk(p16), 2),
              (std::vector<std::int32_t>{32767, -32767, 0, 16384, -32767, 32767}));
    EXPECT_EQ(file_bytes(p16).size(), 44u + 12u);  // mono int16: the plain 44-byte header

    const std::string p24 = dir.file("i24.wav");
    ASSERT_TRUE(std::holds_alternative<jobs::Written>(jobs::run_job(NrtJob::Write{p24, "int24", b, -1, 0})));
    EXPECT_EQ(int_samples(data_chunk(p24), 3),
              (std::vector<std::int32_t>{8388607, -8388607, 0, 4194304, -8388607, 8388607}));
}

TEST(RunJob, WriteHeaderRateIsTruncated) {
    TempDir dir;
    const std::string path = dir.file("rate.wav");
    BufferRef b = filled(1, 4, 44100.7, 0.0f);
    ASSERT_TRUE(std::holds_alternative<jobs::Written>(jobs::run_job(NrtJob::Write{path, "int16", b, -1, 0})));
    auto r = files::WavReader::open(path);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->header().sample_rate, 44100u);
}

TEST(RunJob, HeaderRateTruncatesAndSaturates) {
    struct Case {
        double rate;
        std::uint32_t header;
    };
    // Converting a double outside the range of the target integer, or a NaN, is undefined in C++,
    // so those values must be settled before the cast: NaN and negative rates become 0, and rates
    // above 2^32 - 1 become 4294967295.
    const Case cases[] = {
        {44100.7, 44100},
        {48000.0, 48000},
        {0.9, 0},
        {0.0, 0},
        {-44100.0, 0},
        {std::numeric_limits<double>::quiet_NaN(), 0},
        {4294967295.0, 4294967295u},
        {1e12, 4294967295u},
        {std::numeric_limits<double>::infinity(), 4294967295u},
    };
    for (const Case& c : cases) EXPECT_EQ(jobs::header_rate(c.rate), c.header) << c.rate;
}

TEST(RunJob, WriteRefusesUnknownSampleFormatsBeforeCreatingAFile) {
    TempDir dir;
    BufferRef b = filled(1, 4, 48000.0, 0.0f);
    // Format names match exactly, including case, and an empty name does not fall back to a
    // default.
    for (const char* name : {"Float", "int32", "", "INT16"}) {
        const std::string path = dir.file("never.wav");
        EXPECT_EQ(failure(jobs::run_job(NrtJob::Write{path, name, b, -1, 0})),
                  std::string("unsupported sample format \"") + name + "\"");
        // All names share one path, so a file created for any of them would show up here.
        EXPECT_FALSE(std::filesystem::exists(path));
    }
}

TEST(RunJob, WriteFailureOfTheWriterNamesThePath) {
    TempDir dir;
    // The writer does not create missing directories, which makes this a dependable way to have
    // the creation fail.
    const std::string path = dir.file("no/such/dir/out.wav");
    EXPECT_EQ(failure(jobs::run_job(NrtJob::Write{path, "int16", filled(1, 4, 48000.0, 0.0f), -1, 0})),
              path + ": No such file or directory");
}

// ---- Gen and Free ----

TEST(RunJob, GenAppliesTheFillCommandToANewBuffer) {
    BufferRef slot = filled(1, 64, 48000.0, 0.0f);
    dsp::GenCommand cmd = dsp::GenCommand::Sine1{{false, false, true}, {1.0f}};
    // Applying the command directly gives the reference, so the test covers how run_job passes the
    // command and its buffer on, not the shape of the sine itself.
    const std::shared_ptr<Buffer> expected = cmd.apply(*slot);
    BufferRef b = new_buffer(jobs::run_job(NrtJob::Gen{cmd, slot}));
    ASSERT_TRUE(b);
    EXPECT_NE(b.get(), slot.get());
    EXPECT_EQ(b->samples, expected->samples);
    EXPECT_EQ(b->frames, 64u);
    EXPECT_EQ(slot->samples[1], 1.0f);  // the slot's buffer is untouched
    EXPECT_NE(b->samples[16], 0.0f);    // a quarter period of one sine cycle
}

TEST(RunJob, FreeClearsTheSlot) {
    EXPECT_TRUE(std::holds_alternative<jobs::Cleared>(jobs::run_job(NrtJob::Free{})));
}

// ---- The worker ----

namespace {

std::string thread_name() {
    // Linux limits thread names to 16 bytes with the terminator, so 32 are enough; the zeroed
    // buffer yields an empty name if nothing is written to it.
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    return buf;
}

// A sender identity that notes the name of every thread that moved it and,
// when poisoned, throws as soon as the worker thread moves it.
struct Probe {
    int id = 0;
    bool poison = false;
    std::vector<std::string> trail;

    explicit Probe(int i, bool p = false) : id(i), poison(p) {}
    // Only the id decides equality, so a Probe stays the same client while its trail grows with
    // each move.
    friend bool operator==(const Probe& a, const Probe& b) noexcept { return a.id == b.id; }
    Probe(const Probe&) = default;
    Probe& operator=(const Probe&) = default;
    // The thread name is recorded before the poison check, so trail.back() is the thread doing
    // this move. Moves on the test's own thread therefore pass, and only the worker triggers the
    // exception.
    Probe(Probe&& o) : id(o.id), poison(o.poison), trail(std::move(o.trail)) {
        trail.push_back(thread_name());
        if (poison && trail.back() == "nrt") throw std::runtime_error("poisoned client");
    }
    // Move assignment extends the trail like the constructor but does not look at poison.
    Probe& operator=(Probe&& o) {
        id = o.id;
        poison = o.poison;
        trail = std::move(o.trail);
        trail.push_back(thread_name());
        return *this;
    }
};

template <typename Runner>
auto take_one(Runner& runner) {
    // Waits for the worker, however slow the machine; not a timing check.
    for (int i = 0; i < 60000; ++i) {
        // Gives up after 60000 rounds of at least 1 ms each, so a worker that never answers fails
        // the test after a minute or more instead of hanging it.
        if (auto r = runner.try_take()) return r;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The return type is deduced, so this empty optional must have exactly the type that try_take
    // gives.
    return decltype(runner.try_take()){};
}

}  // namespace

TEST(NrtRunner, ResultsComeBackInSubmissionOrderWithTheirRouting) {
    auto runner = NrtRunner<int>::spawn();
    EXPECT_FALSE(runner.try_take().has_value());  // nothing submitted: does not block

    // Long and short jobs alternate, so a short one that could overtake a long one, such as 3
    // frames after 700000, would show up in the order.
    const std::vector<std::uint64_t> frames = {5000, 1, 700000, 3, 90000, 2, 400000, 7};
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // The request holds the job, address, buffer number, client and sequence number. submit
        // returns an empty optional when it accepts and the request itself when it refuses. Each
        // request here has a different client, so taking turns among clients does not alter the
        // submission order.
        auto refused =
            runner.submit(NrtRequest<int>{NrtJob::Alloc{frames[i], 1, 48000.0}, "/buffer_alloc",
                                          static_cast<std::uint32_t>(i + 10), static_cast<int>(100 + i), i});
        ASSERT_FALSE(refused.has_value());
    }
    auto refused = runner.submit(NrtRequest<int>{NrtJob::Free{}, "/buffer_free", 3, 999, 8});
    ASSERT_FALSE(refused.has_value());

    for (std::size_t i = 0; i < frames.size(); ++i) {
        auto r = take_one(runner);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->client, static_cast<int>(100 + i));
        EXPECT_EQ(r->address, "/buffer_alloc");
        EXPECT_EQ(r->bufnum, static_cast<std::int32_t>(i + 10));
        const auto* nb = std::get_if<jobs::NewBuffer>(&r->outcome);
        ASSERT_NE(nb, nullptr);
        EXPECT_EQ(nb->buffer->frames, frames[i]);
    }
    auto last = take_one(runner);
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->client, 999);
    EXPECT_EQ(last->address, "/buffer_free");
    EXPECT_TRUE(std::holds_alternative<jobs::Cleared>(last->outcome));
    EXPECT_FALSE(runner.try_take().has_value());
}

TEST(NrtRunner, JobErrorsComeBackAsFailedResults) {
    TempDir dir;
    auto runner = NrtRunner<int>::spawn();
    const std::string path = dir.file("missing.wav");
    ASSERT_FALSE(runner.submit(NrtRequest<int>{NrtJob::AllocRead{path, 0, -1}, "/buffer_allocRead", 4, 1, 0}));
    auto r = take_one(runner);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(failure(r->outcome), path + ": No such file or directory");
    EXPECT_EQ(r->bufnum, 4);
}

TEST(NrtRunner, JobsRunOnAThreadNamedNrt) {
    auto runner = NrtRunner<Probe>::spawn();
    ASSERT_FALSE(runner.submit(NrtRequest<Probe>{NrtJob::Free{}, "/buffer_free", 0, Probe(1), 0}));
    auto r = take_one(runner);
    ASSERT_TRUE(r.has_value());
    // The trail also holds moves made on the test's thread before and after the job, so the name
    // is searched for anywhere in it.
    EXPECT_NE(std::find(r->client.trail.begin(), r->client.trail.end(), "nrt"), r->client.trail.end());
}

// A generation of about a quarter of the cap: long enough that requests
// submitted right after it find it running or queued.
NrtJob long_generation() {
    std::vector<float> amps(32, 0.5f);
    return NrtJob::Gen{dsp::GenCommand(dsp::gen::Sine1{dsp::gen::SumFlags{false, false, true}, amps}),
                       filled(1, 1 << 20, 48000.0, 0.0f)};
}

TEST(NrtRunner, ClientsTakeTurnsAndEachClientKeepsItsOrder) {
    auto runner = NrtRunner<int>::spawn();
    // Client 1 queues six long jobs as buffers 0 to 5 with matching sequence numbers. Client 2
    // follows with buffers 10 and 11 and sequence numbers 6 and 7, hence the bufnum - 4 below.
    for (std::uint32_t i = 0; i < 6; ++i)
        ASSERT_FALSE(runner.submit(NrtRequest<int>{long_generation(), "/buffer_gen", i, 1, i}));
    for (std::uint32_t i = 0; i < 2; ++i)
        ASSERT_FALSE(runner.submit(NrtRequest<int>{NrtJob::Alloc{8, 1, 48000.0}, "/buffer_alloc", 10 + i, 2, 6 + i}));

    std::vector<std::pair<int, std::int32_t>> order;  // (client, bufnum) as the results came
    for (int i = 0; i < 8; ++i) {
        auto r = take_one(runner);
        ASSERT_TRUE(r.has_value());
        EXPECT_TRUE(std::holds_alternative<jobs::NewBuffer>(r->outcome)) << r->address;
        EXPECT_EQ(r->seq, static_cast<std::uint64_t>(r->client == 1 ? r->bufnum : r->bufnum - 4));
        order.emplace_back(r->client, r->bufnum);
    }
    // Client 2's two jobs each waited for at most one job of client 1 (the
    // running one, or the one whose turn came first).
    const auto at = [&](std::int32_t bufnum) {
        // A missing result gives the size of the whole list, 8, which fails both bounds below.
        return std::find(order.begin(), order.end(), std::pair<int, std::int32_t>{2, bufnum}) - order.begin();
    };
    // In the slowest allowed order the clients alternate 1, 2, 1, 2, which puts client 2 at
    // positions 1 and 3. Plain submission order would put it at 6 and 7.
    EXPECT_LE(at(10), 1);
    EXPECT_LE(at(11), 3);
    std::vector<std::int32_t> first;
    for (const auto& [client, bufnum] : order)
        if (client == 1) first.push_back(bufnum);
    EXPECT_EQ(first, (std::vector<std::int32_t>{0, 1, 2, 3, 4, 5}));
}

TEST(NrtRunner, StopAbandonsTheRunningJobAndAnswersTheQueuedOnes) {
    TempDir dir;
    auto runner = NrtRunner<int>::spawn();
    // Two clients' long jobs and a write of client 3 that must never start.
    const std::string path = dir.file("never.wav");
    // Requests alternate between clients 1 and 2. The first job has to be still running when stop
    // is called, which is why it is a long one.
    for (std::uint32_t i = 0; i < 4; ++i)
        ASSERT_FALSE(runner.submit(NrtRequest<int>{long_generation(), "/buffer_gen", i, 1 + int(i % 2), i}));
    ASSERT_FALSE(runner.submit(
        NrtRequest<int>{NrtJob::Write{path, "float", filled(1, 64, 48000.0, 0.0f), -1, 0}, "/buffer_write", 9, 3, 4}));
    runner.stop();
    std::vector<std::uint64_t> seqs;
    // The loop ends at the first empty take, so it relies on every answer being ready once stop
    // has returned.
    while (auto r = runner.try_take()) {
        EXPECT_EQ(failure(r->outcome), std::string(jobs::kStoppedText)) << r->seq;
        seqs.push_back(r->seq);
    }
    // Only completeness matters here: the order in which abandoned requests are answered is not
    // checked.
    std::sort(seqs.begin(), seqs.end());
    EXPECT_EQ(seqs, (std::vector<std::uint64_t>{0, 1, 2, 3, 4})) << "every request answered once";
    EXPECT_FALSE(std::filesystem::exists(path));
    // After a stop, submit hands the request back instead of queueing work that nobody would run.
    EXPECT_TRUE(runner.submit(NrtRequest<int>{NrtJob::Free{}, "/buffer_free", 0, 1, 5}).has_value());
}

TEST(NrtJobs, AStopRaisedEndsZeroingsAndGenerationsWithoutABuffer) {
    std::atomic<bool> stop{true};
    // The flag is already raised, so the work must notice it on its own; otherwise 2^25 samples
    // would be zeroed and returned.
    auto zeroed = jobs::zeroed_samples(std::uint64_t{1} << 24, 2, &stop);
    ASSERT_FALSE(zeroed.ok());
    EXPECT_EQ(zeroed.error(), jobs::kStoppedText);
    const NrtJob gen = long_generation();
    // g refers into gen, which therefore has to outlive both calls to apply.
    const auto& g = std::get<NrtJob::Gen>(gen.v);
    // apply reports a stop as a null buffer, and run_job turns that into a Failed outcome with the
    // stop text, as the next check shows.
    EXPECT_EQ(g.command.apply(*g.buffer, &stop), nullptr);
    EXPECT_EQ(failure(jobs::run_job(long_generation(), &stop)), std::string(jobs::kStoppedText));
    EXPECT_EQ(failure(jobs::run_job(NrtJob::Alloc{1 << 20, 1, 48000.0}, &stop)), std::string(jobs::kStoppedText));
    // Unraised, the same work goes through.
    stop = false;
    EXPECT_TRUE(jobs::zeroed_samples(1 << 20, 2, &stop).ok());
    EXPECT_NE(g.command.apply(*g.buffer, &stop), nullptr);
}

TEST(NrtRunner, SubmitHandsTheRequestBackOnceTheWorkerIsGone) {
    auto runner = NrtRunner<Probe>::spawn();
    // The worker's first move of this client throws, which ends the worker thread. The submission
    // itself succeeds because it only moves the client on the test's thread.
    ASSERT_FALSE(runner.submit(NrtRequest<Probe>{NrtJob::Free{}, "/buffer_free", 1, Probe(1, true), 0}));
    std::optional<NrtRequest<Probe>> back;
    // The worker ends at some later moment, so submissions made before that may still be accepted.
    // The loop goes on until one comes back; the accepted ones never produce a result.
    for (int i = 0; i < 60000 && !back; ++i) {
        back = runner.submit(NrtRequest<Probe>{NrtJob::Alloc{8, 1, 48000.0}, "/buffer_alloc", 77, Probe(2), 1});
        if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->address, "/buffer_alloc");
    EXPECT_EQ(back->bufnum, 77u);
    EXPECT_EQ(back->client.id, 2);
    // Tag 0 belongs to the Alloc submitted above, so the job comes back along with its address,
    // buffer number and client.
    EXPECT_EQ(back->job.tag(), 0u);
    EXPECT_FALSE(runner.try_take().has_value());  // the poisoned request produced nothing
}
