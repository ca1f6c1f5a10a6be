// Buffer commands over a real UDP socket: jobs on the buffer-job worker
// (allocate, fill, read and write WAV files, zero, free) answered "/done" once
// they finished, reads answered at once from the buffer table with neutral
// values for what does not exist, and every refusal's text.
//
// The harness's engine holds 16 buffer slots; numbers 0 … 15 are valid.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "src/dsp/held_memory.hpp"
#include "tests/osc/server/fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarnweave::oscserver {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using osc::Value;
namespace fs = std::filesystem;
using tw_test::TempDir;

constexpr std::int32_t kSlots = 16;
constexpr float kRate = 48000.0f;

// sin(i · 2π · k / n) as the fill commands compute it (double, then rounded).
float partial(std::size_t i, double k, std::size_t n) {
    return static_cast<float>(
        std::sin(static_cast<double>(i) * (k * 6.283185307179586 / static_cast<double>(n))));
}

class BufferCommands : public ::testing::Test {
  protected:
    // Sends `m`, then a "/server_sync"; everything answered before the sync
    // reply. A sync waits for every buffer job submitted before it, so the
    // job's own answer is among these.
    std::vector<osc::Message> exchange(const osc::Message& m) {
        client.send(m);
        return client.sync(++sync_id_);
    }

    // One reply expected; returns it.
    osc::Message one(const osc::Message& m) {
        auto got = exchange(m);
        EXPECT_EQ(got.size(), 1u) << m.address;
        if (got.empty()) return osc::Message{"<nothing>", {}};
        return got.front();
    }

    // A command answered "/done" [address, bufnum].
    void done(const osc::Message& m, std::int32_t bufnum) {
        const osc::Message r = one(m);
        EXPECT_EQ(r.address, "/done") << m.address << " " << debug_args(r.args);
        EXPECT_EQ(r.args, (std::vector<Value>{S(m.address), I(bufnum)})) << debug_args(r.args);
    }

    // The text of the "/fail" that answers `m` (checking its address too).
    std::string fail_text(const osc::Message& m) {
        const osc::Message r = one(m);
        EXPECT_EQ(r.address, "/fail") << m.address << " " << debug_args(r.args);
        if (r.args.size() != 2 || r.args[0] != S(m.address)) {
            ADD_FAILURE() << "unexpected reply " << debug_args(r.args);
            return {};
        }
        const auto* text = std::get_if<std::string>(&r.args[1]);
        return text ? *text : std::string();
    }

    // Every sample of a buffer in order, read with "/buffer_getRange".
    std::vector<float> samples(std::int32_t bufnum, std::int32_t count) {
        const osc::Message r = one(msg("/buffer_getRange", bufnum, 0, count));
        EXPECT_EQ(r.address, "/buffer_getRange.reply");
        std::vector<float> out;
        if (r.args.size() < 3) return out;
        for (std::size_t i = 3; i < r.args.size(); ++i) out.push_back(std::get<float>(r.args[i]));
        return out;
    }

    std::vector<Value> query(std::int32_t bufnum) {
        const osc::Message r = one(msg("/buffer_query", bufnum));
        EXPECT_EQ(r.address, "/buffer_query.reply");
        return r.args;
    }

    // Allocates and fills a buffer with one sine period of amplitude `amp`
    // over all its samples (flags 4: start from silence).
    void sine_buffer(std::int32_t bufnum, std::int32_t frames, std::int32_t channels, float amp = 1.0f) {
        done(msg("/buffer_alloc", bufnum, frames, channels), bufnum);
        done(msg("/buffer_gen", bufnum, "sine1", 4, amp), bufnum);
    }

    ServerHarness h;
    UdpClient& client = h.client;
    TempDir dir;
    std::int32_t sync_id_ = 0;
};

// ---- allocation, query, free ---------------------------------------------------------

TEST_F(BufferCommands, AllocQueryAndFree) {
    done(msg("/buffer_alloc", 0, 8, 2), 0);
    // "/done" comes only once the buffer is in the table: the query sees it.
    EXPECT_EQ(query(0), (std::vector<Value>{I(0), I(8), I(2), F(kRate)}));
    EXPECT_EQ(samples(0, 16), std::vector<float>(16, 0.0f));

    // A missing or float channel count gives a mono buffer.
    done(msg("/buffer_alloc", 3, 1024), 3);
    done(msg("/buffer_alloc", 4, 1024, 2.0f), 4);

    // Several numbers in one reply; unknown, empty and invalid numbers answer
    // -1 frames, 0 channels, rate 0.
    const osc::Message r = one(msg("/buffer_query", 4, 5, 3, 99, -1));
    EXPECT_EQ(r.address, "/buffer_query.reply");
    EXPECT_EQ(r.args, (std::vector<Value>{I(4),    I(1024), I(1),    F(kRate), I(5),     I(-1),  I(0),
                                          F(0.0f), I(3),    I(1024), I(1),     F(kRate), I(99),  I(-1),
                                          I(0),    F(0.0f), I(-1),   I(-1),    I(0),     F(0.0f)}));

    // Without arguments: every occupied slot in slot order.
    const osc::Message all = one(msg("/buffer_query"));
    EXPECT_EQ(all.address, "/buffer_query.reply");
    EXPECT_EQ(all.args, (std::vector<Value>{I(0), I(8), I(2), F(kRate), I(3), I(1024), I(1), F(kRate), I(4),
                                            I(1024), I(1), F(kRate)}));

    done(msg("/buffer_free", 0), 0);
    EXPECT_EQ(query(0), (std::vector<Value>{I(0), I(-1), I(0), F(0.0f)}));
    // Freeing an empty slot inside the table is fine.
    done(msg("/buffer_free", 9), 9);
    // The highest slot is valid.
    done(msg("/buffer_alloc", kSlots - 1, 4), kSlots - 1);
    EXPECT_EQ(query(kSlots - 1), (std::vector<Value>{I(kSlots - 1), I(4), I(1), F(kRate)}));
}

TEST_F(BufferCommands, QueryWithABadArgumentSendsOnlyTheFailure) {
    done(msg("/buffer_alloc", 1, 8), 1);
    EXPECT_EQ(fail_text(msg("/buffer_query", 1, "x")), "expected an integer as argument 2, got a string");
    EXPECT_EQ(fail_text(msg("/buffer_query", 1.0f)), "expected an integer as argument 1, got a float");
}

TEST_F(BufferCommands, ZeroKeepsTheShapeAndClearsTheSamples) {
    sine_buffer(1, 5, 3);
    ASSERT_NE(samples(1, 15), std::vector<float>(15, 0.0f));
    done(msg("/buffer_zero", 1), 1);
    EXPECT_EQ(query(1), (std::vector<Value>{I(1), I(5), I(3), F(kRate)}));
    EXPECT_EQ(samples(1, 15), std::vector<float>(15, 0.0f));
}

// ---- filling and reading back ------------------------------------------------------------

TEST_F(BufferCommands, GenFillsAndGetReadsBack) {
    constexpr std::size_t n = 8;
    done(msg("/buffer_alloc", 1, 8), 1);
    done(msg("/buffer_gen", 1, "sine1", 4, 1.0f), 1);
    std::vector<float> want(n);
    for (std::size_t i = 0; i < n; ++i) want[i] = partial(i, 1.0, n);
    EXPECT_EQ(samples(1, 8), want);

    // "/buffer_get": one (index, value) pair per index; indexes outside the
    // samples read 0.0.
    const osc::Message r = one(msg("/buffer_get", 1, 2, 0, 7, -1, 8, 1000));
    EXPECT_EQ(r.address, "/buffer_get.reply");
    EXPECT_EQ(r.args, (std::vector<Value>{I(1), I(2), F(want[2]), I(0), F(want[0]), I(7), F(want[7]), I(-1),
                                          F(0.0f), I(8), F(0.0f), I(1000), F(0.0f)}));
    EXPECT_EQ(one(msg("/buffer_get", 1)).args, (std::vector<Value>{I(1)}));

    // Without the clear flag the partials add to what is there; an int
    // amplitude counts as a number.
    done(msg("/buffer_gen", 1, "sine1", 0, 1), 1);
    std::vector<float> twice(n);
    for (std::size_t i = 0; i < n; ++i) twice[i] = want[i] + want[i];
    EXPECT_EQ(samples(1, 8), twice);

    // Normalize alone scales the peak back to 1.
    done(msg("/buffer_gen", 1, "sine1", 1), 1);
    const std::vector<float> norm = samples(1, 8);
    ASSERT_EQ(norm.size(), n);
    EXPECT_EQ(norm[2], 1.0f);
    EXPECT_EQ(norm[6], -1.0f);

    // Two harmonics, from silence.
    done(msg("/buffer_gen", 1, "sine1", 4, 0.5f, 0.25), 1);
    std::vector<float> two(n);
    for (std::size_t i = 0; i < n; ++i) two[i] = partial(i, 1.0, n) * 0.5f + partial(i, 2.0, n) * 0.25f;
    EXPECT_EQ(samples(1, 8), two);
}

TEST_F(BufferCommands, GenCopyTakesSamplesFromAnotherBuffer) {
    sine_buffer(1, 8, 1);
    const std::vector<float> src = samples(1, 8);
    done(msg("/buffer_alloc", 2, 4), 2);
    // dstStart 1, source 1 from sample 3, every sample that fits.
    done(msg("/buffer_gen", 2, "copy", 1, 1, 3, -1), 2);
    EXPECT_EQ(samples(2, 4), (std::vector<float>{0.0f, src[3], src[4], src[5]}));
}

TEST_F(BufferCommands, GetOnAnEmptyOrInvalidSlotAnswersZeros) {
    EXPECT_EQ(one(msg("/buffer_get", 7, 0, 3)).args,
              (std::vector<Value>{I(7), I(0), F(0.0f), I(3), F(0.0f)}));
    EXPECT_EQ(one(msg("/buffer_get", -4, 0)).args, (std::vector<Value>{I(-4), I(0), F(0.0f)}));
    EXPECT_EQ(one(msg("/buffer_get", 500, 1)).args, (std::vector<Value>{I(500), I(1), F(0.0f)}));
}

TEST_F(BufferCommands, GetRangeIsShortenedNeverRefused) {
    // Two frames of two channels: four samples.
    sine_buffer(4, 2, 2);
    const std::vector<float> s{partial(0, 1, 4), partial(1, 1, 4), partial(2, 1, 4), partial(3, 1, 4)};
    const osc::Message r = one(msg("/buffer_getRange", 4, -5, 10, 10, 3, 2, 1, 1, -3, 4, 1, 3, 5));
    EXPECT_EQ(r.address, "/buffer_getRange.reply");
    EXPECT_EQ(r.args, (std::vector<Value>{I(4),                                            //
                                          I(0), I(4), F(s[0]), F(s[1]), F(s[2]), F(s[3]),  // (-5, 10)
                                          I(10), I(0),                                     // (10, 3)
                                          I(2), I(1), F(s[2]),                             // (2, 1)
                                          I(1), I(0),                                      // (1, -3)
                                          I(4), I(0),              // (4, 1): at the end
                                          I(3), I(1), F(s[3])}));  // (3, 5)

    EXPECT_EQ(one(msg("/buffer_getRange", 9, 0, 4)).args, (std::vector<Value>{I(9), I(0), I(0)}));
    EXPECT_EQ(one(msg("/buffer_getRange", -1, 2, 4)).args, (std::vector<Value>{I(-1), I(2), I(0)}));
}

// ---- reads: refusals ---------------------------------------------------------------------

struct ReadFailCase {
    osc::Message m;
    std::string text;
};

TEST_F(BufferCommands, ReadCommandRefusals) {
    done(msg("/buffer_alloc", 1, 4), 1);
    const std::vector<ReadFailCase> cases{
        {msg("/buffer_get"), "expected an integer as argument 1, message ended"},
        {msg("/buffer_get", "1"), "expected an integer as argument 1, got a string"},
        {msg("/buffer_get", 1, 0, 1.5f), "expected an integer as argument 3, got a float"},
        {msg("/buffer_get", 1, std::int64_t{0}), "expected an integer as argument 2, got a 64-bit integer"},
        {msg("/buffer_getRange"), "expected an integer as argument 1, message ended"},
        {msg("/buffer_getRange", 1), "expected (start, count) pairs, got 0 arguments"},
        {msg("/buffer_getRange", 1, 0), "expected (start, count) pairs, got 1 arguments"},
        {msg("/buffer_getRange", 1, 0, 1, 2), "expected (start, count) pairs, got 3 arguments"},
        {msg("/buffer_getRange", 1, 0, "x"), "expected an integer as argument 3, got a string"},
        {msg("/buffer_getRange", 1, 0.0, 1), "expected an integer as argument 2, got a double"},
        {msg("/buffer_query", 1, true), "expected an integer as argument 2, got a boolean"},
        {msg("/buffer_close"), "expected an integer as argument 1, message ended"},
        {msg("/buffer_close", -3), "argument 1 must be zero or greater, got -3"},
        {msg("/buffer_close", 5), "buffer 5 not allocated"},
        {msg("/buffer_close", kSlots), "buffer 16 not allocated"},
        {msg("/buffer_export", 1), "expected a string as argument 2, message ended"},
        {msg("/buffer_export", "1", "x"), "expected an integer as argument 1, got a string"},
        {msg("/buffer_export", 5, dir.file("a.raw")), "buffer 5 not allocated"},
        {msg("/buffer_export", -1, dir.file("a.raw")), "buffer -1 not allocated"},
        {msg("/buffer_export", 99, dir.file("a.raw")), "buffer 99 not allocated"},
        {msg("/buffer_export", 1, dir.file("no/such/dir/a.raw")),
         "write " + dir.file("no/such/dir/a.raw") + ": No such file or directory"},
    };
    for (const ReadFailCase& c : cases)
        EXPECT_EQ(fail_text(c.m), c.text) << c.m.address << " " << debug_args(c.m.args);
    EXPECT_FALSE(fs::exists(dir.file("a.raw")));
}

// ---- close and export ----------------------------------------------------------------------

TEST_F(BufferCommands, CloseAnswersDoneAndLeavesTheBuffer) {
    sine_buffer(1, 4, 1);
    const std::vector<float> before = samples(1, 4);
    done(msg("/buffer_close", 1), 1);
    EXPECT_EQ(query(1), (std::vector<Value>{I(1), I(4), I(1), F(kRate)}));
    EXPECT_EQ(samples(1, 4), before);
}

TEST_F(BufferCommands, ExportWritesRawLittleEndianFloats) {
    sine_buffer(2, 3, 2, 0.75f);
    const std::vector<float> s = samples(2, 6);
    ASSERT_EQ(s.size(), 6u);
    const std::string path = dir.file("out.raw");
    // An existing file is truncated.
    std::ofstream(path) << std::string(100, 'x');
    done(msg("/buffer_export", 2, path), 2);

    std::ifstream in(path, std::ios::binary);
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                           std::istreambuf_iterator<char>());
    ASSERT_EQ(bytes.size(), 24u);
    for (std::size_t i = 0; i < 6; ++i) {
        const std::uint32_t bits = std::uint32_t{bytes[4 * i]} | std::uint32_t{bytes[4 * i + 1]} << 8 |
                                   std::uint32_t{bytes[4 * i + 2]} << 16 |
                                   std::uint32_t{bytes[4 * i + 3]} << 24;
        EXPECT_EQ(std::bit_cast<float>(bits), s[i]) << i;
    }
}

// ---- sound files --------------------------------------------------------------------------

TEST_F(BufferCommands, WavWrittenAndReadBack) {
    // Six frames of two channels with two harmonics.
    done(msg("/buffer_alloc", 1, 6, 2), 1);
    done(msg("/buffer_gen", 1, "sine1", 4, 0.5f, 0.25f), 1);
    const std::vector<float> src = samples(1, 12);
    ASSERT_EQ(src.size(), 12u);

    // 32-bit float: the round trip is exact. "/done" comes once the file is
    // complete.
    const std::string wav = dir.file("tone.wav");
    done(msg("/buffer_write", 1, wav, "wav", "float"), 1);
    EXPECT_GT(fs::file_size(wav), 48u);
    done(msg("/buffer_allocRead", 2, wav), 2);
    EXPECT_EQ(query(2), (std::vector<Value>{I(2), I(6), I(2), F(kRate)}));
    EXPECT_EQ(samples(2, 12), src);

    // A window of the file: from frame 2, three frames.
    done(msg("/buffer_allocRead", 3, wav, 2, 3), 3);
    EXPECT_EQ(query(3), (std::vector<Value>{I(3), I(3), I(2), F(kRate)}));
    EXPECT_EQ(samples(3, 6), std::vector<float>(src.begin() + 4, src.begin() + 10));
    // A negative start reads from frame 0; numFrames 0 reads to the end.
    done(msg("/buffer_allocRead", 3, wav, -10, 0), 3);
    EXPECT_EQ(samples(3, 12), src);

    // Part of the buffer: 2 frames from frame 3; the header names are
    // accepted in any case.
    const std::string part = dir.file("part.wav");
    done(msg("/buffer_write", 1, part, "WAVE", "float32", 2, 3), 1);
    done(msg("/buffer_allocRead", 4, part), 4);
    EXPECT_EQ(query(4), (std::vector<Value>{I(4), I(2), I(2), F(kRate)}));
    EXPECT_EQ(samples(4, 4), std::vector<float>(src.begin() + 6, src.begin() + 10));

    // The default sample format is 16-bit integer.
    const std::string pcm = dir.file("pcm.wav");
    done(msg("/buffer_write", 1, pcm), 1);
    done(msg("/buffer_allocRead", 5, pcm), 5);
    const std::vector<float> back = samples(5, 12);
    ASSERT_EQ(back.size(), 12u);
    for (std::size_t i = 0; i < 12; ++i) EXPECT_NEAR(back[i], src[i], 1.0 / 16384) << i;
    EXPECT_NE(back, src);  // quantised
}

TEST_F(BufferCommands, ReadIntoAnAllocatedBuffer) {
    sine_buffer(1, 6, 2, 0.5f);
    const std::vector<float> src = samples(1, 12);
    const std::string wav = dir.file("src.wav");
    done(msg("/buffer_write", 1, wav, "wav", "float"), 1);

    // File frames 1 and 2 into frames 4 and 5 of an 8-frame buffer.
    done(msg("/buffer_alloc", 6, 8, 2), 6);
    done(msg("/buffer_read", 6, wav, 1, 2, 4), 6);
    std::vector<float> want(16, 0.0f);
    std::copy(src.begin() + 2, src.begin() + 6, want.begin() + 8);
    EXPECT_EQ(samples(6, 16), want);
    EXPECT_EQ(query(6), (std::vector<Value>{I(6), I(8), I(2), F(kRate)}));

    // Without a count the rest of the file is read, cut to what fits.
    done(msg("/buffer_read", 6, wav, 0), 6);
    std::copy(src.begin(), src.end(), want.begin());
    EXPECT_EQ(samples(6, 16), want);
}

TEST_F(BufferCommands, FailedJobsLeaveTheSlotAsItWas) {
    sine_buffer(1, 4, 1);
    const std::vector<float> before = samples(1, 4);

    const std::string missing = dir.file("missing.wav");
    const std::string text = fail_text(msg("/buffer_allocRead", 1, missing));
    EXPECT_EQ(text.rfind(missing + ": ", 0), 0u) << text;
    EXPECT_EQ(fail_text(msg("/buffer_read", 1, missing)).rfind(missing + ": ", 0), 0u);
    EXPECT_EQ(fail_text(msg("/buffer_write", 1, dir.file("x.wav"), "wav", "int8")),
              "unsupported sample format \"int8\"");
    EXPECT_FALSE(fs::exists(dir.file("x.wav")));

    EXPECT_EQ(query(1), (std::vector<Value>{I(1), I(4), I(1), F(kRate)}));
    EXPECT_EQ(samples(1, 4), before);
}

// Past the ledger's total a buffer is refused before its memory is asked
// for: the slot stays empty and the ledger holds what it held.
TEST_F(BufferCommands, AllocPastTheHeldMemoryTotalIsRefusedWithTheLedgersText) {
    struct TotalRestored {
        ~TotalRestored() { dsp::HeldMemory::set_total_for_tests(0); }
    } restored;
    constexpr std::uint64_t kTotal = 1 << 20;
    dsp::HeldMemory::set_total_for_tests(kTotal);
    const std::uint64_t before = dsp::HeldMemory::total_held();
    ASSERT_LT(before + 8000, kTotal) << dsp::HeldMemory::standing();
    done(msg("/buffer_alloc", 1, 1000, 2), 1);
    EXPECT_EQ(dsp::HeldMemory::held(dsp::Held::buffers), 8000u);

    // One sample more than the rest of the total.
    const auto fits = static_cast<std::int32_t>((kTotal - before - 8000) / sizeof(float));
    EXPECT_EQ(fail_text(msg("/buffer_alloc", 0, fits + 1)), dsp::HeldMemory::full_text());
    EXPECT_EQ(dsp::HeldMemory::full_text().rfind("server memory for clients is full: buffers hold 8000, ", 0), 0u)
        << dsp::HeldMemory::full_text();
    EXPECT_EQ(query(0), (std::vector<Value>{I(0), I(-1), I(0), F(0.0f)}));
    EXPECT_EQ(dsp::HeldMemory::total_held(), before + 8000) << dsp::HeldMemory::standing();

    // The rest of the total exactly is room enough.
    done(msg("/buffer_alloc", 0, fits), 0);
    EXPECT_EQ(query(0), (std::vector<Value>{I(0), I(fits), I(1), F(kRate)}));
}

// ---- jobs: refusals -------------------------------------------------------------------------

TEST_F(BufferCommands, JobCommandRefusals) {
    done(msg("/buffer_alloc", 1, 16), 1);
    const std::vector<ReadFailCase> cases{
        // "/buffer_alloc"
        {msg("/buffer_alloc"), "expected: bufnum, frames [, channels]"},
        {msg("/buffer_alloc", 0), "expected: bufnum, frames [, channels]"},
        {msg("/buffer_alloc", 0, 1.5f), "expected: bufnum, frames [, channels]"},
        {msg("/buffer_alloc", "0", 16), "expected: bufnum, frames [, channels]"},
        {msg("/buffer_alloc", 3, 0, 2), "frames and channels must be positive"},
        {msg("/buffer_alloc", 3, 10, 0), "frames and channels must be positive"},
        {msg("/buffer_alloc", 3, -10), "frames and channels must be positive"},
        {msg("/buffer_alloc", kSlots, 10), "buffer index out of range: 16"},
        {msg("/buffer_alloc", -1, 10), "buffer index out of range: -1"},
        // "/buffer_allocRead"
        {msg("/buffer_allocRead", 0), "expected: bufnum, path [, fileStart, numFrames]"},
        {msg("/buffer_allocRead", 0, 5), "expected: bufnum, path [, fileStart, numFrames]"},
        {msg("/buffer_allocRead", kSlots, "a.wav"), "buffer index out of range: 16"},
        // "/buffer_read"
        {msg("/buffer_read", 1), "expected: bufnum, path [, fileStart, numFrames, bufStart]"},
        {msg("/buffer_read", 0, "a.wav"), "no buffer allocated at 0"},
        {msg("/buffer_read", 99, "a.wav"), "no buffer allocated at 99"},
        // "/buffer_write": the header format is checked before the slot.
        {msg("/buffer_write", 1),
         "expected: bufnum, path [, headerFormat, sampleFormat, numFrames, startFrame]"},
        {msg("/buffer_write", 0, "out.aiff", "AIFF"), "unsupported header format \"AIFF\""},
        {msg("/buffer_write", 1, "out.x", "a\"b"), "unsupported header format \"a\\\"b\""},
        {msg("/buffer_write", 0, "out.wav"), "no buffer allocated at 0"},
        {msg("/buffer_write", -2, "out.wav", "wav"), "no buffer allocated at -2"},
        // "/buffer_zero", "/buffer_free"
        {msg("/buffer_zero"), "expected a buffer index"},
        {msg("/buffer_zero", "1"), "expected a buffer index"},
        {msg("/buffer_zero", 0), "no buffer allocated at 0"},
        {msg("/buffer_free"), "expected a buffer index"},
        {msg("/buffer_free", 1.0f), "expected a buffer index"},
        {msg("/buffer_free", kSlots), "buffer index out of range: 16"},
        // "/buffer_gen"
        {msg("/buffer_gen"), "expected: bufnum, command name, args..."},
        {msg("/buffer_gen", 1), "expected: bufnum, command name, args..."},
        {msg("/buffer_gen", 1, 7), "expected: bufnum, command name, args..."},
        {msg("/buffer_gen", kSlots, "sine1", 0, 1.0f), "buffer index out of range: 16"},
        {msg("/buffer_gen", 0, "sine1", 0, 1.0f), "no buffer allocated at 0"},
        {msg("/buffer_gen", 0, "saw"), "no buffer allocated at 0"},
        {msg("/buffer_gen", 1, "saw"), "unknown /buffer_gen command \"saw\""},
        {msg("/buffer_gen", 1, "Sine1", 0), "unknown /buffer_gen command \"Sine1\""},
        {msg("/buffer_gen", 1, "sine1"), "sine1 expects: flags, then values"},
        {msg("/buffer_gen", 1, "sine2", 1.0f), "sine2 expects: flags, then values"},
        {msg("/buffer_gen", 1, "sine3"), "sine3 expects: flags, then values"},
        {msg("/buffer_gen", 1, "cheby", "1"), "cheby expects: flags, then values"},
        {msg("/buffer_gen", 1, "copy", 0, 1, 0), "copy expects: dstStart, srcBufnum, srcStart, numSamples"},
        {msg("/buffer_gen", 1, "copy", 0, 1, 0, -1, 0),
         "copy expects: dstStart, srcBufnum, srcStart, numSamples"},
        {msg("/buffer_gen", 1, "copy", 0, 1, 0.0f, -1),
         "copy expects: dstStart, srcBufnum, srcStart, numSamples"},
        {msg("/buffer_gen", 1, "copy", 0, 5, 0, -1), "no source buffer allocated at 5"},
        {msg("/buffer_gen", 1, "copy", 0, 99, 0, -1), "no source buffer allocated at 99"},
        {msg("/buffer_gen", 1, "prepare_partconv", 2048), "prepare_partconv expects: fftSize, srcBufnum"},
        {msg("/buffer_gen", 1, "prepare_partconv", 1000, 1),
         "prepare_partconv: unsupported fftSize 1000; use one of [256, 512, 1024, 2048, 4096]"},
        {msg("/buffer_gen", 1, "prepare_partconv", 2048, 5), "no source buffer allocated at 5"},
        {msg("/buffer_gen", 1, "env"), "env expects: level0, then (level, time, shape, curve) groups"},
        {msg("/buffer_gen", 1, "env", 0.0f), "env segments must be (level, time, shape, curve) groups"},
        {msg("/buffer_gen", 1, "env", 0.0f, 1.0f, 1.0f, 1.0f),
         "env segments must be (level, time, shape, curve) groups"},
    };
    // Each is answered with exactly its "/fail": no job ran, so nothing follows.
    for (const ReadFailCase& c : cases)
        EXPECT_EQ(fail_text(c.m), c.text) << c.m.address << " " << debug_args(c.m.args);
    // Buffer 1 is untouched by all of them.
    EXPECT_EQ(samples(1, 16), std::vector<float>(16, 0.0f));
}

TEST_F(BufferCommands, JobsAreAnsweredInSubmissionOrder) {
    // Several jobs queued at once: each "/done" in order, and every one only
    // after its job changed the table, so the last query sees the final state.
    client.send(msg("/buffer_alloc", 1, 8));
    client.send(msg("/buffer_alloc", 2, 8, 2));
    client.send(msg("/buffer_free", 1));
    client.send(msg("/buffer_alloc", 1, 3));
    const std::vector<osc::Message> got = client.sync(77);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].args, (std::vector<Value>{S("/buffer_alloc"), I(1)}));
    EXPECT_EQ(got[1].args, (std::vector<Value>{S("/buffer_alloc"), I(2)}));
    EXPECT_EQ(got[2].args, (std::vector<Value>{S("/buffer_free"), I(1)}));
    EXPECT_EQ(got[3].args, (std::vector<Value>{S("/buffer_alloc"), I(1)}));
    for (const osc::Message& m : got) EXPECT_EQ(m.address, "/done");
    EXPECT_EQ(query(1), (std::vector<Value>{I(1), I(3), I(1), F(kRate)}));
}

TEST_F(BufferCommands, RepliesGoToTheSenderOnly) {
    auto other = h.new_client();
    done(msg("/buffer_alloc", 1, 4), 1);
    EXPECT_EQ(fail_text(msg("/buffer_zero", 2)), "no buffer allocated at 2");
    EXPECT_TRUE(other->silent(100ms));
}

}  // namespace
}  // namespace tarnweave::oscserver
