/*
 * Checks how OSC buffer messages turn into jobs: parse_buffer_msg handles the alloc, read, write,
 * zero and free commands, and parse_buffer_gen the fills. The fixture owns a small table with two
 * filled and two empty slots, and hands it to the parser on each call. Results go through the
 * render overloads, which flatten a job to one line of text, so a table row can state a whole
 * expected job. Refusals are compared by their exact error text. Reference counts on the filled
 * slots show whether a job shares a slot's buffer and whether a result has let go of it.
 */
#include "src/osc/translate/buffers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "core/format.hpp"

namespace tarnweave::translate {
namespace {

using Values = std::vector<osc::Value>;
using buffers::BufferTable;

// The server rate handed to parse_buffer_msg. It differs from slot 1's 44100 Hz, so the
// "/buffer_zero" case on slot 1 can tell the old buffer's rate from this one; slot 2 has the same
// rate and could not.
constexpr double kRate = 48000.0;

// Slots: 0 empty, 1 stereo 48000 frames at 44100 Hz, 2 mono 16 frames at
// 48000 Hz, 3 empty. The table length is 4.
class BufferParsing : public ::testing::Test {
  protected:
    // The sample vectors hold frames times channels: 48000 * 2 = 96000 for slot 1 and 16 * 1 for
    // slot 2. resize leaves slots 0 and 3 as null references, which is what the "no buffer
    // allocated" cases rely on.
    BufferParsing() {
        table_.resize(4);
        table_[1] = dsp::Buffer::make(std::vector<float>(96000, 0.25f), 2, 48000, 44100.0);
        table_[2] = dsp::Buffer::make(std::vector<float>(16, 1.0f), 1, 16, 48000.0);
    }

    BufferTable table() const { return table_; }

    // A buffer reference named by the slot that holds it.
    std::string name_of(const dsp::BufferRef& b) const {
        // Must come before the search: slot 0 is empty, so a null reference would otherwise match
        // it and be named "buf0".
        if (!b) return "null";
        // The first match wins, so a buffer placed in two slots would go by the lower number. The
        // fixture puts a different buffer in each filled slot to keep the names unambiguous.
        for (std::size_t i = 0; i < table_.size(); ++i) {
            if (table_[i] == b) return "buf" + std::to_string(i);
        }
        // No expected line contains this name, so a job that refers to a buffer outside the table
        // fails its comparison.
        return "other";
    }

    // Whole floats keep a decimal part, as in "1.0", while integers go through std::to_string.
    // This makes the type visible in the text: an envelope segment reads (1.0, 0.1, 3, 0.0), where
    // only the shape is an integer.
    static std::string f(float x) { return fmt::shortest(x); }

    // The letters follow the flag bits from the lowest up: 1 sets n, 2 sets w and 4 sets c. A
    // flags argument of 6 is thus expected as "n0 w1 c1".
    std::string render_flags(const dsp::gen::SumFlags& fl) const {
        return std::string("n") + (fl.normalize ? "1" : "0") + " w" + (fl.wavetable ? "1" : "0") + " c" +
               (fl.clear ? "1" : "0");
    }

    // One canonical line per fill command, so tables state whole results.
    std::string render(const dsp::GenCommand& c) const {
        // Each alternative of the command gets its own instantiation of the lambda, and if
        // constexpr drops the branches whose fields that alternative lacks. A plain if would not
        // compile here.
        return std::visit(
            [&](const auto& g) -> std::string {
                using T = std::decay_t<decltype(g)>;
                std::string out;
                // Both alternatives carry flags and a flat list of amplitudes, so they share a
                // branch and differ only in the name printed.
                if constexpr (std::is_same_v<T, dsp::gen::Sine1> || std::is_same_v<T, dsp::gen::Cheby>) {
                    out = std::is_same_v<T, dsp::gen::Sine1> ? "Sine1(" : "Cheby(";
                    out += render_flags(g.flags) + ";";
                    // The space goes in front of each number, so an empty list renders as
                    // "Sine1(n0 w0 c0;)" with nothing after the semicolon. The partials and
                    // segments below follow the same pattern.
                    for (float a : g.amplitudes) out += " " + f(a);
                    out += ")";
                } else if constexpr (std::is_same_v<T, dsp::gen::Sine2>) {
                    out = "Sine2(" + render_flags(g.flags) + ";";
                    for (const auto& p : g.partials) out += " (" + f(p.freq) + ", " + f(p.amp) + ")";
                    out += ")";
                } else if constexpr (std::is_same_v<T, dsp::gen::Sine3>) {
                    out = "Sine3(" + render_flags(g.flags) + ";";
                    for (const auto& p : g.partials) {
                        out += " (" + f(p.freq) + ", " + f(p.amp) + ", " + f(p.phase) + ")";
                    }
                    out += ")";
                } else if constexpr (std::is_same_v<T, dsp::gen::Copy>) {
                    // The source is printed by slot name inside the parentheses, while the target
                    // is added by the job's render. "Gen(Copy(0, 0, -1, buf2), buf1)" therefore
                    // copies from slot 2 into slot 1.
                    out = "Copy(" + std::to_string(g.dst_start) + ", " + std::to_string(g.src_start) + ", " +
                          std::to_string(g.num_samples) + ", " + name_of(g.source) + ")";
                } else if constexpr (std::is_same_v<T, dsp::gen::PreparePartConv>) {
                    out = "PreparePartConv(" + std::to_string(g.fft_size) + ", " + name_of(g.source) + ")";
                } else {
                    // Env is reached by elimination. A new alternative in the command variant
                    // would also land here, and would be printed as "Env" if it happened to have
                    // the same fields, so give it a branch of its own.
                    out = "Env(" + f(g.initial_level) + ";";
                    for (const auto& s : g.segments) {
                        out += " (" + f(s.level) + ", " + f(s.time) + ", " + std::to_string(s.shape) + ", " +
                               f(s.curve) + ")";
                    }
                    out += ")";
                }
                return out;
            },
            c.v);
    }

    std::string render(const server::NrtJob& job) const {
        // The explicit std::string return type is required: the last branch returns a string
        // literal, and std::visit needs the same return type from each alternative.
        return std::visit(
            [&](const auto& j) -> std::string {
                using T = std::decay_t<decltype(j)>;
                if constexpr (std::is_same_v<T, server::nrt::Alloc>) {
                    // The rate is printed with fmt::plain, which the expected lines show without a
                    // decimal part ("48000"), unlike the floats printed by f.
                    return "Alloc(" + std::to_string(j.frames) + ", " + std::to_string(j.channels) + ", " +
                           fmt::plain(j.sample_rate) + ")";
                } else if constexpr (std::is_same_v<T, server::nrt::AllocRead>) {
                    return "AllocRead(" + j.path + ", " + std::to_string(j.file_start) + ", " +
                           std::to_string(j.num_frames) + ")";
                } else if constexpr (std::is_same_v<T, server::nrt::ReadInto>) {
                    return "ReadInto(" + j.path + ", " + name_of(j.buffer) + ", " +
                           std::to_string(j.file_start) + ", " + std::to_string(j.num_frames) + ", " +
                           std::to_string(j.buf_start) + ")";
                } else if constexpr (std::is_same_v<T, server::nrt::Write>) {
                    // The header format does not appear in this line. Cases that vary it, such as
                    // "WAV" or "Wave", show only that it was accepted; the second field is the
                    // sample format.
                    return "Write(" + j.path + ", " + j.sample_format + ", " + name_of(j.buffer) + ", " +
                           std::to_string(j.num_frames) + ", " + std::to_string(j.start_frame) + ")";
                } else if constexpr (std::is_same_v<T, server::nrt::Gen>) {
                    // Calls the overload for fill commands, then adds the target buffer as the
                    // last field.
                    return "Gen(" + render(j.command) + ", " + name_of(j.buffer) + ")";
                } else {
                    // Free is reached by elimination, so a new job alternative without its own
                    // branch would also render as "Free" and could hide a wrong result.
                    return "Free";
                }
            },
            job.v);
    }

    // A failed parse keeps no reference: the table is again the only owner.
    void expect_no_reference_kept() const {
        // A count of 1 means that only table_ holds the buffer. A live successful result may hold
        // another reference, so call this after such results are destroyed; a failed result may
        // still be in scope. Slots 0 and 3 are empty and have no count to check.
        EXPECT_EQ(table_[1].use_count(), 1);
        EXPECT_EQ(table_[2].use_count(), 1);
    }

    // Owns the buffers that the counts are taken from. GoogleTest builds a new fixture for each
    // test, so a test may reset slots without affecting the others.
    std::vector<dsp::BufferRef> table_;
};

// ---------------------------------------------------------------------------
// Numbers of value lists

TEST(FloatValue, AcceptsInt32FloatAndDoubleOnly) {
    struct Case {
        osc::Value value;
        std::optional<float> expected;
    };
    // 16777217 is 2^24 + 1, halfway between the floats 16777216 and 16777218, and rounds to the
    // one with the even mantissa. 1e300 is beyond the float range and becomes infinity, which
    // still counts as a value and not as a refusal.
    const std::vector<Case> cases = {
        {std::int32_t{7}, 7.0f},
        {std::int32_t{-3}, -3.0f},
        {std::int32_t{16777217}, 16777216.0f},  // rounded to the nearest float
        {0.5f, 0.5f},
        {0.1, 0.1f},  // narrowed to 32 bits
        {1e300, std::numeric_limits<float>::infinity()},
        {std::int64_t{5}, std::nullopt},
        {std::string("1"), std::nullopt},
        {true, std::nullopt},
        {osc::Nil{}, std::nullopt},
        {osc::Inf{}, std::nullopt},
        {osc::Blob{{1, 2}}, std::nullopt},
        {osc::Char{'1'}, std::nullopt},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Compares optionals, so an empty result equals only std::nullopt and is never confused
        // with 0. The floats must match exactly, without a tolerance.
        EXPECT_EQ(float_value(cases[i].value), cases[i].expected) << "case " << i;
    }
}

// ---------------------------------------------------------------------------
// The six job commands

struct MsgCase {
    std::string address;
    Values args;
    // The slot number reported next to the job. It is checked separately because the rendered job
    // does not contain it.
    std::int32_t bufnum;
    // The whole line that render must produce, so changing its format means changing these rows
    // too.
    std::string job;
};

// Runs each message against the same table and compares the slot number and the rendered job. The
// rows cover defaults, clamping and arguments of unexpected types.
TEST_F(BufferParsing, JobCommandsBuildTheirJobs) {
    // An optional argument of the wrong type falls back to its default but keeps its place. In {2,
    // "in.wav", 10, 0.5f, 7} the frame count becomes -1, while 7 is still read as the buffer
    // start. Negative starts become 0, whereas negative frame counts pass through unchanged.
    // Surplus arguments are ignored, as in {0, 1, 8, "extra", 9}.
    const std::vector<MsgCase> cases = {
        // "/buffer_alloc": channels default to 1; a non-int channel count is absent.
        {"/buffer_alloc", {3, 1024}, 3, "Alloc(1024, 1, 48000)"},
        {"/buffer_alloc", {3, 1024, 2.0f}, 3, "Alloc(1024, 1, 48000)"},
        {"/buffer_alloc", {3, 1024, 2}, 3, "Alloc(1024, 2, 48000)"},
        {"/buffer_alloc", {0, 1, 8, "extra", 9}, 0, "Alloc(1, 8, 48000)"},
        {"/buffer_alloc", {1, 2147483647, 2147483647}, 1, "Alloc(2147483647, 2147483647, 48000)"},
        // "/buffer_allocRead": fileStart only when above 0, numFrames as given.
        {"/buffer_allocRead", {2, "a.wav"}, 2, "AllocRead(a.wav, 0, 0)"},
        {"/buffer_allocRead", {0, "a.wav", -10, 0}, 0, "AllocRead(a.wav, 0, 0)"},
        {"/buffer_allocRead", {0, "a.wav", 100, -5}, 0, "AllocRead(a.wav, 100, -5)"},
        {"/buffer_allocRead", {3, "", 1.5f, 3.0f}, 3, "AllocRead(, 0, 0)"},
        {"/buffer_allocRead", {3, "a.wav", "x", 44}, 3, "AllocRead(a.wav, 0, 44)"},
        // "/buffer_read": numFrames defaults to -1; the slot's own buffer.
        {"/buffer_read", {1, "in.wav"}, 1, "ReadInto(in.wav, buf1, 0, -1, 0)"},
        {"/buffer_read", {1, "in.wav", -10, 20, 5}, 1, "ReadInto(in.wav, buf1, 0, 20, 5)"},
        {"/buffer_read", {2, "in.wav", 10, 0, -3}, 2, "ReadInto(in.wav, buf2, 10, 0, 0)"},
        {"/buffer_read", {2, "in.wav", 10, 0.5f, 7}, 2, "ReadInto(in.wav, buf2, 10, -1, 7)"},
        // "/buffer_write": WAV in any case, sample format unchecked, numFrames as given.
        {"/buffer_write", {1, "o.wav"}, 1, "Write(o.wav, int16, buf1, -1, 0)"},
        {"/buffer_write", {1, "o.wav", "WAV", "float", 100, -4}, 1, "Write(o.wav, float, buf1, 100, 0)"},
        {"/buffer_write", {1, "o.wav", "Wave", "bogus", -7, 9}, 1, "Write(o.wav, bogus, buf1, -7, 9)"},
        {"/buffer_write", {2, "o.wav", "wave", "int24"}, 2, "Write(o.wav, int24, buf2, -1, 0)"},
        {"/buffer_write", {2, "o.wav", "wAv", 3}, 2, "Write(o.wav, int16, buf2, -1, 0)"},
        {"/buffer_write", {2, "o.wav", 3, "float32"}, 2, "Write(o.wav, float32, buf2, -1, 0)"},
        // "/buffer_zero": a fresh buffer of the old one's shape and rate, not the server's.
        {"/buffer_zero", {1}, 1, "Alloc(48000, 2, 44100)"},
        {"/buffer_zero", {2, "extra"}, 2, "Alloc(16, 1, 48000)"},
        // "/buffer_free": the slot may be empty.
        {"/buffer_free", {0}, 0, "Free"},
        {"/buffer_free", {1}, 1, "Free"},
        {"/buffer_free", {3, 1.0f}, 3, "Free"},
    };
    for (const MsgCase& c : cases) {
        SCOPED_TRACE(c.address + " case for " + c.job);
        auto parsed = buffers::parse_buffer_msg(c.address, c.args, table(), kRate);
        // Fatal on purpose, because the next lines read the parsed value, which exists only on
        // success.
        ASSERT_TRUE(parsed.ok()) << parsed.error();
        EXPECT_EQ(parsed->bufnum, c.bufnum);
        EXPECT_EQ(render(parsed->job), c.job);
    }
    // Placed after the loop because each successful result has been destroyed by then. Inside it,
    // a read or write job would still hold its buffer and raise the count to 2.
    expect_no_reference_kept();
}

// A message that must be refused, with the complete error text including any escaping.
struct MsgError {
    std::string address;
    Values args;
    std::string text;
};

TEST_F(BufferParsing, JobCommandsRefuseWithTheirTexts) {
    // Commands that can work on an empty slot (alloc, allocRead, free) report "buffer index out of
    // range". Those that need an existing buffer (read, write, zero) give "no buffer allocated at"
    // for an empty slot and for a number outside the table alike. A header format that is not a
    // string is ignored, so {-1, "o.wav", 5} gets as far as the slot check.
    const std::vector<MsgError> cases = {
        {"/buffer_alloc", {}, "expected: bufnum, frames [, channels]"},
        {"/buffer_alloc", {0}, "expected: bufnum, frames [, channels]"},
        {"/buffer_alloc", {0, 1024.0f}, "expected: bufnum, frames [, channels]"},
        {"/buffer_alloc", {std::int64_t{0}, 1024}, "expected: bufnum, frames [, channels]"},
        {"/buffer_alloc", {"0", 1024}, "expected: bufnum, frames [, channels]"},
        {"/buffer_alloc", {3, 0, 2}, "frames and channels must be positive"},
        {"/buffer_alloc", {3, 1024, 0}, "frames and channels must be positive"},
        {"/buffer_alloc", {3, -5}, "frames and channels must be positive"},
        {"/buffer_alloc", {3, 16, -1}, "frames and channels must be positive"},
        // The shape is checked before the range.
        {"/buffer_alloc", {-1, 0}, "frames and channels must be positive"},
        {"/buffer_alloc", {4, 1024}, "buffer index out of range: 4"},
        {"/buffer_alloc", {-1, 1024}, "buffer index out of range: -1"},
        {"/buffer_alloc", {2147483647, 1}, "buffer index out of range: 2147483647"},

        {"/buffer_allocRead", {}, "expected: bufnum, path [, fileStart, numFrames]"},
        {"/buffer_allocRead", {0}, "expected: bufnum, path [, fileStart, numFrames]"},
        {"/buffer_allocRead", {"a.wav", 0}, "expected: bufnum, path [, fileStart, numFrames]"},
        {"/buffer_allocRead", {0, osc::Blob{{97}}}, "expected: bufnum, path [, fileStart, numFrames]"},
        {"/buffer_allocRead", {9, "a.wav"}, "buffer index out of range: 9"},
        {"/buffer_allocRead", {-4, "a.wav"}, "buffer index out of range: -4"},

        {"/buffer_read", {}, "expected: bufnum, path [, fileStart, numFrames, bufStart]"},
        {"/buffer_read", {1}, "expected: bufnum, path [, fileStart, numFrames, bufStart]"},
        {"/buffer_read", {1.0f, "in.wav"}, "expected: bufnum, path [, fileStart, numFrames, bufStart]"},
        {"/buffer_read", {0, "in.wav"}, "no buffer allocated at 0"},
        {"/buffer_read", {3, "in.wav", -10}, "no buffer allocated at 3"},
        {"/buffer_read", {7, "in.wav"}, "no buffer allocated at 7"},
        {"/buffer_read", {-2, "in.wav"}, "no buffer allocated at -2"},

        {"/buffer_write", {}, "expected: bufnum, path [, headerFormat, sampleFormat, numFrames, startFrame]"},
        {"/buffer_write",
         {1},
         "expected: bufnum, path [, headerFormat, sampleFormat, numFrames, startFrame]"},
        {"/buffer_write",
         {1, 2},
         "expected: bufnum, path [, headerFormat, sampleFormat, numFrames, startFrame]"},
        // The header format is checked before the slot.
        {"/buffer_write", {0, "out.aiff", "AIFF"}, "unsupported header format \"AIFF\""},
        {"/buffer_write", {1, "out.aiff", "aiff"}, "unsupported header format \"aiff\""},
        {"/buffer_write", {99, "o", "wav\"\n"}, "unsupported header format \"wav\\\"\\n\""},
        {"/buffer_write", {1, "o", "wavee"}, "unsupported header format \"wavee\""},
        {"/buffer_write", {1, "o", ""}, "unsupported header format \"\""},
        {"/buffer_write", {0, "o.wav"}, "no buffer allocated at 0"},
        {"/buffer_write", {0, "o.wav", "WAV"}, "no buffer allocated at 0"},
        {"/buffer_write", {99, "o.wav"}, "no buffer allocated at 99"},
        {"/buffer_write", {-1, "o.wav", 5}, "no buffer allocated at -1"},

        {"/buffer_zero", {}, "expected a buffer index"},
        {"/buffer_zero", {1.0f}, "expected a buffer index"},
        {"/buffer_zero", {std::int64_t{1}}, "expected a buffer index"},
        {"/buffer_zero", {0}, "no buffer allocated at 0"},
        {"/buffer_zero", {4}, "no buffer allocated at 4"},
        {"/buffer_zero", {-1}, "no buffer allocated at -1"},

        {"/buffer_free", {}, "expected a buffer index"},
        {"/buffer_free", {"1"}, "expected a buffer index"},
        {"/buffer_free", {4}, "buffer index out of range: 4"},
        {"/buffer_free", {-1}, "buffer index out of range: -1"},

        {"/buffer_get", {1}, "/buffer_get is not a buffer command"},
        {"/buffer_gen", {1, "sine1", 0}, "/buffer_gen is not a buffer command"},
        {"/buffer_Alloc", {1, 16}, "/buffer_Alloc is not a buffer command"},
        {"", {}, " is not a buffer command"},
    };
    for (const MsgError& c : cases) {
        SCOPED_TRACE(c.address + " expecting " + c.text);
        auto parsed = buffers::parse_buffer_msg(c.address, c.args, table(), kRate);
        // The streamed text is evaluated only when the assertion fails, that is when the parse
        // succeeded, so the job is read only when there is one.
        ASSERT_FALSE(parsed.ok()) << render(parsed->job);
        EXPECT_EQ(parsed.error(), c.text);
        // Checked while the failed result is still alive, so the error result itself must not hold
        // a buffer.
        expect_no_reference_kept();
    }
}

TEST_F(BufferParsing, AnEmptyTableRefusesEveryNumber) {
    // With length 0 even slot 0 is outside the table, so the commands split by error text just as
    // they do for a number past the end of a filled table.
    const BufferTable none;
    EXPECT_EQ(buffers::parse_buffer_msg("/buffer_alloc", Values{0, 16}, none, kRate).error(),
              "buffer index out of range: 0");
    EXPECT_EQ(buffers::parse_buffer_msg("/buffer_free", Values{0}, none, kRate).error(),
              "buffer index out of range: 0");
    EXPECT_EQ(buffers::parse_buffer_msg("/buffer_zero", Values{0}, none, kRate).error(),
              "no buffer allocated at 0");
    // A fill's target slot must be within range before it is tested for being empty. A source
    // number gets no such distinction: it yields "no source buffer allocated at" in both cases.
    EXPECT_EQ(buffers::parse_buffer_gen(Values{0, "sine1", 0}, none).error(), "buffer index out of range: 0");
}

TEST_F(BufferParsing, JobsShareTheSlotsBuffer) {
    auto read = buffers::parse_buffer_msg("/buffer_read", Values{1, "in.wav"}, table(), kRate);
    ASSERT_TRUE(read.ok());
    // One reference belongs to the slot and one to the job in read, which must still be in scope
    // here.
    EXPECT_EQ(table_[1].use_count(), 2) << "the job holds the slot's buffer, not a copy";
    const auto& job = std::get<server::NrtJob::ReadInto>(read->job.v);
    EXPECT_EQ(job.buffer.get(), table_[1].get());
    EXPECT_EQ(read->job.tag(), 2u);
}

TEST_F(BufferParsing, JobTagsFollowTheJobNumbers) {
    struct Case {
        std::string address;
        Values args;
        std::size_t tag;
    };
    // "/buffer_zero" has the same tag as "/buffer_alloc" because it is carried out by allocating a
    // fresh buffer. Tag 4 does not occur in this list, since fills come from parse_buffer_gen and
    // are checked after the loop.
    const std::vector<Case> cases = {
        {"/buffer_alloc", {0, 1}, 0},   {"/buffer_allocRead", {0, "a"}, 1}, {"/buffer_read", {1, "a"}, 2},
        {"/buffer_write", {1, "a"}, 3}, {"/buffer_free", {0}, 5},           {"/buffer_zero", {1}, 0},
    };
    for (const Case& c : cases) {
        auto parsed = buffers::parse_buffer_msg(c.address, c.args, table(), kRate);
        ASSERT_TRUE(parsed.ok()) << c.address;
        EXPECT_EQ(parsed->job.tag(), c.tag) << c.address;
    }
    auto gen = buffers::parse_buffer_gen(Values{1, "sine1", 0}, table());
    ASSERT_TRUE(gen.ok());
    // parse_buffer_gen returns the bare fill job, so it has to be wrapped in an NrtJob to get a
    // job tag. The move leaves gen->job unusable afterwards.
    EXPECT_EQ(server::NrtJob{std::move(gen->job)}.tag(), 4u);
}

// ---------------------------------------------------------------------------
// "/buffer_gen"

struct GenCase {
    // The first element must hold an int32, because the loop reads the expected slot number from
    // it with std::get.
    Values args;
    std::string job;
};

TEST_F(BufferParsing, GenCommandsBuildTheirFills) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Only the low 8 bits of the flags count: 0x1F9 leaves 0xF9, whose lowest three bits are 001,
    // giving n1 w0 c0. Non-numbers are dropped before grouping, so 1, "skip", 2 still forms the
    // pair (1.0, 2.0). The sum commands discard an incomplete last group: five numbers for sine3
    // give one triple. The smallest int32 is written as -2147483647 - 1 because 2147483648 does
    // not fit an int, and its negation would have a wider type.
    const std::vector<GenCase> cases = {
        // Sum commands: flags from the low 8 bits, numbers after them.
        {{1, "sine1", 7, 1, 0.5f, 0.25}, "Gen(Sine1(n1 w1 c1; 1.0 0.5 0.25), buf1)"},
        {{1, "sine1", 0}, "Gen(Sine1(n0 w0 c0;), buf1)"},
        {{1, "sine1", 1}, "Gen(Sine1(n1 w0 c0;), buf1)"},
        {{1, "sine1", 2}, "Gen(Sine1(n0 w1 c0;), buf1)"},
        {{1, "sine1", 4}, "Gen(Sine1(n0 w0 c1;), buf1)"},
        {{1, "sine1", 0x1F9}, "Gen(Sine1(n1 w0 c0;), buf1)"},
        {{1, "sine1", 0x100}, "Gen(Sine1(n0 w0 c0;), buf1)"},
        {{1, "sine1", -1}, "Gen(Sine1(n1 w1 c1;), buf1)"},
        // Non-numbers are skipped silently; a 64-bit int is not a number here.
        {{2, "sine1", 0, "x", 1.0f, osc::Nil{}, std::int64_t{5}, true, 3.0, 2},
         "Gen(Sine1(n0 w0 c0; 1.0 3.0 2.0), buf2)"},
        {{1, "sine1", 0, 0.1}, "Gen(Sine1(n0 w0 c0; 0.1), buf1)"},
        {{1, "sine2", 0, 1, 2, 3}, "Gen(Sine2(n0 w0 c0; (1.0, 2.0)), buf1)"},
        {{1, "sine2", 4, 1, 2, 3, 0.5f}, "Gen(Sine2(n0 w0 c1; (1.0, 2.0) (3.0, 0.5)), buf1)"},
        {{1, "sine2", 0, 1}, "Gen(Sine2(n0 w0 c0;), buf1)"},
        {{1, "sine2", 0, 1, "skip", 2}, "Gen(Sine2(n0 w0 c0; (1.0, 2.0)), buf1)"},
        {{1, "sine3", 0, 1, 2, 3, 4, 5}, "Gen(Sine3(n0 w0 c0; (1.0, 2.0, 3.0)), buf1)"},
        {{1, "sine3", 3, 1, 2, 3, 4, 5, 6}, "Gen(Sine3(n1 w1 c0; (1.0, 2.0, 3.0) (4.0, 5.0, 6.0)), buf1)"},
        {{1, "sine3", 0, 1, 2}, "Gen(Sine3(n0 w0 c0;), buf1)"},
        {{1, "cheby", 6, 0, 1}, "Gen(Cheby(n0 w1 c1; 0.0 1.0), buf1)"},
        {{2, "cheby", 0}, "Gen(Cheby(n0 w0 c0;), buf2)"},
        // "copy": negative starts become 0, the count is passed on; source may be the target.
        {{1, "copy", 0, 2, 0, -1}, "Gen(Copy(0, 0, -1, buf2), buf1)"},
        {{1, "copy", -5, 2, -3, 10}, "Gen(Copy(0, 0, 10, buf2), buf1)"},
        {{1, "copy", 3, 1, 4, 5}, "Gen(Copy(3, 4, 5, buf1), buf1)"},
        {{2, "copy", 2147483647, 1, 2147483647, -2147483647 - 1},
         "Gen(Copy(2147483647, 2147483647, -2147483648, buf1), buf2)"},
        // "prepare_partconv": the five supported sizes.
        {{1, "prepare_partconv", 256, 2}, "Gen(PreparePartConv(256, buf2), buf1)"},
        {{1, "prepare_partconv", 512, 2}, "Gen(PreparePartConv(512, buf2), buf1)"},
        {{1, "prepare_partconv", 1024, 1}, "Gen(PreparePartConv(1024, buf1), buf1)"},
        {{1, "prepare_partconv", 2048, 2}, "Gen(PreparePartConv(2048, buf2), buf1)"},
        {{2, "prepare_partconv", 4096, 1}, "Gen(PreparePartConv(4096, buf1), buf2)"},
        // "env": the shape rounds half away from zero and saturates; NaN gives 0.
        {{1, "env", 0, 1, 0.1f, 2.5f, 0}, "Gen(Env(0.0; (1.0, 0.1, 3, 0.0)), buf1)"},
        {{1, "env", 0, 1, 0.1f, -2.5f, 0}, "Gen(Env(0.0; (1.0, 0.1, -3, 0.0)), buf1)"},
        {{1, "env", 0, 1, 1, 0.5f, 0}, "Gen(Env(0.0; (1.0, 1.0, 1, 0.0)), buf1)"},
        {{1, "env", 0, 1, 1, -0.5f, 0}, "Gen(Env(0.0; (1.0, 1.0, -1, 0.0)), buf1)"},
        {{1, "env", 0, 1, 1, 1.49f, 0}, "Gen(Env(0.0; (1.0, 1.0, 1, 0.0)), buf1)"},
        {{1, "env", 0, 1, 1, nan, 0}, "Gen(Env(0.0; (1.0, 1.0, 0, 0.0)), buf1)"},
        {{1, "env", 0, 1, 1, 3e9f, 0}, "Gen(Env(0.0; (1.0, 1.0, 2147483647, 0.0)), buf1)"},
        {{1, "env", 0, 1, 1, inf, 0}, "Gen(Env(0.0; (1.0, 1.0, 2147483647, 0.0)), buf1)"},
        {{1, "env", 0, 1, 1, -3e9, 0}, "Gen(Env(0.0; (1.0, 1.0, -2147483648, 0.0)), buf1)"},
        {{1, "env", 0, 1, 1, -inf, 0}, "Gen(Env(0.0; (1.0, 1.0, -2147483648, 0.0)), buf1)"},
        {{1, "env", 0.25, 1, 2, 5, -4.5f, "skip", 0, 3, 8, 0},
         "Gen(Env(0.25; (1.0, 2.0, 5, -4.5) (0.0, 3.0, 8, 0.0)), buf1)"},
    };
    for (const GenCase& c : cases) {
        SCOPED_TRACE("expecting " + c.job);
        auto parsed = buffers::parse_buffer_gen(c.args, table());
        ASSERT_TRUE(parsed.ok()) << parsed.error();
        EXPECT_EQ(parsed->bufnum, std::get<std::int32_t>(c.args[0]));
        // Wrapping the fill job selects the NrtJob overload of render, which also prints the
        // target. The slot number is compared first, and the moved-from job is not read again.
        EXPECT_EQ(render(server::NrtJob{std::move(parsed->job)}), c.job);
    }
    expect_no_reference_kept();
}

TEST_F(BufferParsing, GenCommandTagsFollowTheCommandNumbers) {
    // Each row has just enough arguments to be accepted. The sum commands need only flags, while
    // env needs a start level and one full group of four numbers.
    const std::vector<std::pair<Values, std::size_t>> cases = {
        {{1, "sine1", 0}, 0},           {{1, "sine2", 0}, 1},          {{1, "sine3", 0}, 2},
        {{1, "cheby", 0}, 3},           {{1, "copy", 0, 2, 0, -1}, 4}, {{1, "prepare_partconv", 256, 2}, 5},
        {{1, "env", 0, 1, 1, 1, 0}, 6},
    };
    for (const auto& [args, tag] : cases) {
        auto parsed = buffers::parse_buffer_gen(args, table());
        ASSERT_TRUE(parsed.ok()) << parsed.error();
        // This is the number of the fill command within the job, separate from the job's own tag,
        // which is 4 for a fill.
        EXPECT_EQ(parsed->job.command.tag(), tag);
    }
}

struct GenError {
    Values args;
    std::string text;
};

TEST_F(BufferParsing, GenCommandsRefuseWithTheirTexts) {
    // The tail shared by the unsupported-size errors. It lists the sizes in the order the message
    // prints them.
    const std::string sizes = "[256, 512, 1024, 2048, 4096]";
    // The rows fix the order of checks: argument types, slot range, empty slot, command name, then
    // the command's own arguments. {0, "bogus"} therefore reports the empty slot and {1, "bogus"}
    // the name. copy and prepare_partconv take an exact number of int32 arguments and refuse
    // extras. Unlike the sum commands, env refuses an incomplete group: after level 0, the numbers
    // 1, 1, 1, 0, 2 leave one over. With only "x" and Nil no number remains, so the level itself
    // is reported.
    const std::vector<GenError> cases = {
        {{}, "expected: bufnum, command name, args..."},
        {{1}, "expected: bufnum, command name, args..."},
        {{"sine1", 1}, "expected: bufnum, command name, args..."},
        {{1, 5}, "expected: bufnum, command name, args..."},
        {{1.0f, "sine1", 0}, "expected: bufnum, command name, args..."},
        // The buffer is checked before the name is looked at.
        {{4, "sine1", 0}, "buffer index out of range: 4"},
        {{-1, "bogus"}, "buffer index out of range: -1"},
        {{0, "bogus"}, "no buffer allocated at 0"},
        {{3, "sine1", 0}, "no buffer allocated at 3"},
        {{1, "bogus"}, "unknown /buffer_gen command \"bogus\""},
        {{1, "Sine1", 0}, "unknown /buffer_gen command \"Sine1\""},
        {{1, "sine1 "}, "unknown /buffer_gen command \"sine1 \""},
        {{1, "a\"b"}, "unknown /buffer_gen command \"a\\\"b\""},
        {{1, ""}, "unknown /buffer_gen command \"\""},

        {{1, "sine1"}, "sine1 expects: flags, then values"},
        {{1, "sine2", 1.0f, 1}, "sine2 expects: flags, then values"},
        {{1, "sine3", "7", 1, 2, 3}, "sine3 expects: flags, then values"},
        {{1, "cheby", std::int64_t{0}, 1}, "cheby expects: flags, then values"},

        {{1, "copy"}, "copy expects: dstStart, srcBufnum, srcStart, numSamples"},
        {{1, "copy", 0, 2, 0}, "copy expects: dstStart, srcBufnum, srcStart, numSamples"},
        {{1, "copy", 0, 2, 0, -1, 0}, "copy expects: dstStart, srcBufnum, srcStart, numSamples"},
        {{1, "copy", 0, 2.0f, 0, -1}, "copy expects: dstStart, srcBufnum, srcStart, numSamples"},
        {{1, "copy", 0, 2, 0, -1.0}, "copy expects: dstStart, srcBufnum, srcStart, numSamples"},
        {{1, "copy", "0", 2, 0, -1}, "copy expects: dstStart, srcBufnum, srcStart, numSamples"},
        {{1, "copy", 0, 0, 0, -1}, "no source buffer allocated at 0"},
        {{1, "copy", 0, 9, 0, -1}, "no source buffer allocated at 9"},
        {{1, "copy", 0, -3, 0, -1}, "no source buffer allocated at -3"},

        {{1, "prepare_partconv"}, "prepare_partconv expects: fftSize, srcBufnum"},
        {{1, "prepare_partconv", 2048}, "prepare_partconv expects: fftSize, srcBufnum"},
        {{1, "prepare_partconv", 2048, 2, 0}, "prepare_partconv expects: fftSize, srcBufnum"},
        {{1, "prepare_partconv", 2048.0f, 2}, "prepare_partconv expects: fftSize, srcBufnum"},
        {{1, "prepare_partconv", 2048, "2"}, "prepare_partconv expects: fftSize, srcBufnum"},
        {{1, "prepare_partconv", 1000, 2}, "prepare_partconv: unsupported fftSize 1000; use one of " + sizes},
        {{1, "prepare_partconv", 128, 2}, "prepare_partconv: unsupported fftSize 128; use one of " + sizes},
        {{1, "prepare_partconv", 8192, 2}, "prepare_partconv: unsupported fftSize 8192; use one of " + sizes},
        {{1, "prepare_partconv", 0, 2}, "prepare_partconv: unsupported fftSize 0; use one of " + sizes},
        {{1, "prepare_partconv", -256, 2}, "prepare_partconv: unsupported fftSize -256; use one of " + sizes},
        // The size is checked before the source.
        {{1, "prepare_partconv", 1000, 0}, "prepare_partconv: unsupported fftSize 1000; use one of " + sizes},
        {{1, "prepare_partconv", 2048, 0}, "no source buffer allocated at 0"},
        {{1, "prepare_partconv", 2048, 4}, "no source buffer allocated at 4"},

        {{1, "env"}, "env expects: level0, then (level, time, shape, curve) groups"},
        {{1, "env", "x", osc::Nil{}}, "env expects: level0, then (level, time, shape, curve) groups"},
        {{1, "env", 0}, "env segments must be (level, time, shape, curve) groups"},
        {{1, "env", 0, 1}, "env segments must be (level, time, shape, curve) groups"},
        {{1, "env", 0, 1, 1, 1}, "env segments must be (level, time, shape, curve) groups"},
        {{1, "env", 0, 1, 1, 1, 0, 2}, "env segments must be (level, time, shape, curve) groups"},
        {{1, "env", 0, 1, 1, 1, 0, 1, 1, 1}, "env segments must be (level, time, shape, curve) groups"},
    };
    for (const GenError& c : cases) {
        SCOPED_TRACE("expecting " + c.text);
        auto parsed = buffers::parse_buffer_gen(c.args, table());
        // The job is moved out only if the parse unexpectedly succeeded, and the fatal assertion
        // then ends the test, so nothing reads it afterwards.
        ASSERT_FALSE(parsed.ok()) << render(server::NrtJob{std::move(parsed->job)});
        EXPECT_EQ(parsed.error(), c.text);
        expect_no_reference_kept();
    }
}

// Covers the lifetime of a fill job: it must own both its target and its source, because the slots
// may change before the job is used.
TEST_F(BufferParsing, GenTargetIsTheSlotsCurrentBuffer) {
    auto parsed = buffers::parse_buffer_gen(Values{2, "copy", 0, 1, 0, -1}, table());
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_EQ(parsed->job.buffer.get(), table_[2].get());
    // The job keeps both buffers alive even when the slots are replaced meanwhile.
    const dsp::Buffer* old_source = table_[1].get();
    // Drops the table's references, leaving the job to keep the buffers alive. old_source is a raw
    // pointer and owns nothing, so it cannot prolong the source's life and mask a lost reference.
    table_[1].reset();
    table_[2].reset();
    const auto& copy = std::get<dsp::GenCommand::Copy>(parsed->job.command.v);
    // Fatal because the next line dereferences the source. The comparison uses the address saved
    // before the reset, since the slot is now null.
    ASSERT_EQ(copy.source.get(), old_source);
    // The frame counts identify the two buffers: 48000 is the stereo one from slot 1, used as
    // source, and 16 the mono one from slot 2, used as target.
    EXPECT_EQ(copy.source->frames, 48000u);
    EXPECT_EQ(parsed->job.buffer->frames, 16u);
}

}  // namespace
}  // namespace tarnweave::translate
