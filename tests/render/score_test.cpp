// Score files: length-prefixed OSC packets read from real files, every error
// text with its record index (the same for the decoded and the packed score),
// bundle flattening (nested bundles, times), the stable ordering by time, and
// the packed score's events against flatten() and Score::sorted.
#include "src/render/score.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/sound_files.hpp"

using namespace tarnweave;
using namespace tarnweave::render;
using Bytes = std::vector<std::uint8_t>;

namespace {

using tw_test::TempDir;

osc::Message msg(const std::string& address, std::vector<osc::Value> args = {}) {
    return osc::Message{address, std::move(args)};
}

// The elements may mix messages and further bundles, since both convert to osc::Packet, so nested
// calls spell out nested input. The time tag is written as given: seconds, then the fraction in
// units of 2^-32 s.
osc::Bundle bundle(std::uint32_t seconds, std::uint32_t fraction, std::vector<osc::Packet> elements) {
    return osc::Bundle{osc::TimeTag{seconds, fraction}, std::move(elements)};
}

// Appends v most significant byte first, whatever the host's byte order: 12 becomes 0, 0, 0, 12.
// The casts keep the low 8 bits of each shifted value.
void put_be32(Bytes& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 24));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

// One score record: the packet's length, then the packet.
void put_record(Bytes& out, const osc::Packet& packet) {
    // The packet is encoded before anything is written because its length has to precede it in the
    // record.
    const Bytes body = osc::encode_packet(packet);
    put_be32(out, static_cast<std::uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
}

// Records stand back to back with no header and no count, so an empty list gives zero bytes, which
// is itself a valid score without events.
Bytes score_of(const std::vector<osc::Packet>& packets) {
    Bytes out;
    for (const auto& p : packets) put_record(out, p);
    return out;
}

// Addresses of an event's messages, for compact comparisons.
std::vector<std::string> addresses(const ScoreEvent& e) {
    std::vector<std::string> out;
    for (const auto& m : e.messages) out.push_back(m.address);
    return out;
}

// A failed read is recorded with EXPECT, which cannot stop the calling test, and the caller gets
// an empty Score. Callers that index into the events therefore assert the size first. The
// conditional in the message keeps error() from being called on a successful result.
Score load_ok(const TempDir& dir, const Bytes& bytes) {
    auto score = Score::load(dir.write("ok.osc", bytes));
    EXPECT_TRUE(score.ok()) << (score.ok() ? "" : score.error());
    return score.ok() ? std::move(score).value() : Score{};
}

// The error text of a failed read, the same through Score::load and
// PackedScore::load.
std::string path_error(const std::string& path) {
    auto score = Score::load(path);
    auto packed = PackedScore::load(path);
    EXPECT_FALSE(score.ok());
    EXPECT_FALSE(packed.ok());
    // If either reader succeeded there is no pair of errors to compare, and error() must not be
    // called on a success. The empty string returned instead also makes the caller's comparison
    // fail, so the mistake shows at the call site too.
    if (score.ok() || packed.ok()) return {};
    EXPECT_EQ(packed.error(), score.error());
    return score.error();
}

// The error text of bytes that do not read, the same through every reader
// of bytes.
std::string bytes_error(const Bytes& bytes) {
    auto score = Score::from_bytes(bytes);
    auto packed = PackedScore::from_bytes(bytes);
    auto viewed = PackedScore::view(bytes);
    EXPECT_FALSE(score.ok());
    EXPECT_FALSE(packed.ok());
    EXPECT_FALSE(viewed.ok());
    if (score.ok() || packed.ok() || viewed.ok()) return {};
    // The three readers must agree to the letter. Score::from_bytes serves as the reference, and
    // its text is what the caller compares with a literal.
    EXPECT_EQ(packed.error(), score.error());
    EXPECT_EQ(viewed.error(), score.error());
    return score.error();
}

// The error text of a file holding `bytes`, without its path prefix; the
// file read and the bytes read agree.
std::string load_error(const TempDir& dir, const std::string& name, const Bytes& bytes) {
    const std::string path = dir.write(name, bytes);
    const std::string text = path_error(path);
    const std::string prefix = path + ": ";
    // rfind with position 0 can match only at the very start, so this is a starts-with test. It is
    // repeated as a plain condition below, because EXPECT goes on after a failure and substr would
    // then cut an unrelated text.
    EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
    if (text.rfind(prefix, 0) != 0) return {};
    // The same bytes go through the in-memory readers here, so a case checked with load_error
    // covers both file loaders and the three byte readers at once. The file error is the byte
    // error with the path and ": " in front.
    EXPECT_EQ(text.substr(prefix.size()), bytes_error(bytes));
    return text.substr(prefix.size());
}

// The events of a packed score, decoded one by one into one reused vector.
std::vector<ScoreEvent> unpacked(const PackedScore& packed) {
    std::vector<ScoreEvent> events;
    // The vector starts with a message that belongs to no score. A decode that appended instead of
    // replacing would leave "/left_over" in the first event and fail the comparison in the calling
    // test.
    std::vector<osc::Message> scratch = {msg("/left_over")};
    for (std::size_t i = 0; i < packed.event_count(); ++i) {
        const Status s = packed.decode(i, scratch);
        EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error());
        // The messages are copied, not moved, because the same vector is handed to the next
        // decode. A failed decode still adds an event, which keeps the indices aligned with the
        // packed score.
        events.push_back(ScoreEvent{scratch, packed.event_time(i)});
    }
    return events;
}

// ---------------------------------------------------------------- reading

TEST(ScoreRead, EmptyFileHasNoEvents) {
    TempDir dir;
    const Score score = load_ok(dir, {});
    EXPECT_TRUE(score.events.empty());
    // With no events there is no largest time to report, and the duration is 0.0.
    EXPECT_EQ(score.duration(), 0.0);
    EXPECT_TRUE(Score::from_bytes({}).ok());
}

TEST(ScoreRead, MessagesAndArgumentsSurviveTheRoundTrip) {
    TempDir dir;
    // The argument types are spelled out because they choose the alternative the value holds. A
    // 32-bit and a 64-bit integer, or a float and a double, are different arguments, and the
    // comparison below would tell them apart.
    const osc::Message synth_new = msg("/synth_new", {std::string("default"), std::int32_t{1000}, std::int32_t{0},
                                              std::int32_t{1}, std::string("freq"), 440.0f});
    const osc::Message group_new = msg("/group_new", {std::int32_t{2}, std::int64_t{-7}, 0.25});
    const Score score = load_ok(dir, score_of({bundle(0, 1, {synth_new, group_new})}));
    ASSERT_EQ(score.events.size(), 1u);
    EXPECT_EQ(score.events[0].time, 0.0);
    EXPECT_EQ(score.events[0].messages, (std::vector<osc::Message>{synth_new, group_new}));
}

TEST(ScoreRead, BareMessageIsAnEventAtTimeZero) {
    TempDir dir;
    // The bare message is the second record but comes out as event 0: it carries no time tag,
    // counts as time 0.0, and sorts before the bundle at 3 s.
    const Score score = load_ok(dir, score_of({bundle(3, 0, {msg("/a")}), msg("/bare", {1.5f})}));
    ASSERT_EQ(score.events.size(), 2u);
    EXPECT_EQ(score.events[0].time, 0.0);
    EXPECT_EQ(score.events[0].messages, (std::vector<osc::Message>{msg("/bare", {1.5f})}));
    EXPECT_EQ(score.events[1].time, 3.0);
    EXPECT_EQ(score.duration(), 3.0);
}

TEST(ScoreRead, TimeTags) {
    struct Case {
        std::uint32_t seconds;
        std::uint32_t fraction;
        double time;
    };
    // The time is seconds + fraction * 2^-32. For {1, 0x80000000} the fraction is 2^31, half of
    // 2^32, which gives 1.5; 0x40000000 is a quarter. The last-but-one sum needs more bits than a
    // double has and rounds up to 4294967296.0, so the expected value is written as the same sum.
    const std::vector<Case> cases = {
        {0, 0, 0.0},            // "immediately"
        {0, 1, 0.0},            // "immediately"
        {0, 2, 2.0 * 0x1p-32},  // the smallest real time
        {1, 0x80000000u, 1.5},
        {2, 0x40000000u, 2.25},
        {0xFFFFFFFFu, 0xFFFFFFFFu, 4294967295.0 + 4294967295.0 * 0x1p-32},  // no wrap, no sign
        {7, 1, 7.0 + 0x1p-32},  // fraction 1 only means "immediately" at second 0
    };
    for (const Case& c : cases) {
        const auto score = Score::from_bytes(score_of({bundle(c.seconds, c.fraction, {msg("/x")})}));
        ASSERT_TRUE(score.ok()) << score.error();
        ASSERT_EQ(score->events.size(), 1u);
        // The comparison is exact on purpose: an off-by-one fraction such as 7 + 2^-32 still fits
        // a double, and a tolerance would hide its loss.
        EXPECT_EQ(score->events[0].time, c.time) << c.seconds << " " << c.fraction;
        EXPECT_EQ(score_time(osc::TimeTag{c.seconds, c.fraction}), c.time);
    }
}

// ---------------------------------------------------------------- errors

TEST(ScoreErrors, StrayBytesAfterTheLastRecord) {
    TempDir dir;
    // Three bytes are too few for a 4-byte length, so no record starts here. The number in the
    // text counts the records read whole before the stray bytes, hence 0 here and 1 and 2 below.
    EXPECT_EQ(load_error(dir, "three.osc", {0, 0, 0}), "truncated score: 3 stray bytes after packet 0");
    Bytes one = score_of({msg("/a")});
    one.push_back(0);
    one.push_back(0);
    EXPECT_EQ(load_error(dir, "one_plus_two.osc", one), "truncated score: 2 stray bytes after packet 1");
    Bytes two = score_of({msg("/a"), bundle(1, 0, {msg("/b")})});
    two.push_back(9);
    EXPECT_EQ(load_error(dir, "two_plus_one.osc", two), "truncated score: 1 stray bytes after packet 2");
}

// A length is refused when it is zero, negative, no multiple of 4, or larger than what is left of
// the data. It is read as a signed 32-bit number, which is why 0xFFFFFFFC is reported as -4 and
// 0x80000000 as -2147483648.
TEST(ScoreErrors, BadLengths) {
    struct Case {
        std::uint32_t length;
        std::string text;
    };
    const std::vector<Case> cases = {
        {0, "bad length 0"},
        {6, "bad length 6"},
        {3, "bad length 3"},
        {0x80000000u, "bad length -2147483648"},
        {0xFFFFFFFCu, "bad length -4"},
        {0x7FFFFFFCu, "bad length 2147483644"},  // a multiple of 4, but far past the end
        {16, "bad length 16"},                   // 12 bytes follow
    };
    TempDir dir;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // As the first record, and after two good records.
        Bytes first;
        put_be32(first, cases[i].length);
        // Twelve bytes follow the length, so 3 and 6 would fit and fail just for not being
        // multiples of 4, while 16 is a multiple of 4 and fails for being 4 bytes too long.
        first.insert(first.end(), 12, 0);
        EXPECT_EQ(load_error(dir, "first" + std::to_string(i), first), "packet 0: " + cases[i].text);

        Bytes third = score_of({msg("/a"), msg("/b")});
        put_be32(third, cases[i].length);
        third.insert(third.end(), 12, 0);
        // The index in the text starts at 0, so the record after two good ones is packet 2.
        EXPECT_EQ(load_error(dir, "third" + std::to_string(i), third), "packet 2: " + cases[i].text);
    }
}

TEST(ScoreErrors, LengthRunningPastTheEndByFewBytes) {
    Bytes data = score_of({msg("/a")});
    // This packet takes 12 bytes: 4 for the padded address, 4 for the type tags and 4 for the
    // integer. With the last word left off, 8 bytes remain for a stated length of 12.
    const Bytes good = osc::encode_packet(msg("/bb", {std::int32_t{1}}));
    put_be32(data, static_cast<std::uint32_t>(good.size()));
    data.insert(data.end(), good.begin(), good.end() - 4);  // one word short
    EXPECT_EQ(bytes_error(data), "packet 1: bad length " + std::to_string(good.size()));
}

TEST(ScoreErrors, UndecodablePacketNamesItsRecord) {
    // A well-sized record whose bytes are no OSC packet: an address without
    // its leading slash and without a terminator.
    const Bytes junk = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
    // The expected text comes from the decoder itself, so this test fixes the "packet N: " prefix
    // and the passing on of the decoder's text, not its wording. The assertions make sure there is
    // a text to pass on.
    const auto expected = osc::decode_packet(junk);
    ASSERT_FALSE(expected.ok());
    ASSERT_FALSE(expected.error().empty());

    Bytes data = score_of({msg("/ok")});
    put_be32(data, static_cast<std::uint32_t>(junk.size()));
    data.insert(data.end(), junk.begin(), junk.end());
    // A good record after the bad one does not rescue the read, and the index reported remains
    // that of the bad one.
    put_record(data, msg("/never_reached"));

    TempDir dir;
    EXPECT_EQ(load_error(dir, "junk.osc", data), "packet 1: " + expected.error());

    // A bundle whose element size overruns it fails the same way.
    Bytes broken = osc::encode_packet(bundle(1, 0, {msg("/x")}));
    // The bundle starts with 8 bytes of "#bundle" and its terminator, then 8 bytes of time tag, so
    // the first element's size sits in bytes 16 to 19, and byte 19 is its low byte. Adding 8
    // claims 8 bytes more than the bundle holds, while the record length stays right.
    broken[19] = static_cast<std::uint8_t>(broken[19] + 8);  // the element's size field
    const auto broken_text = osc::decode_packet(broken);
    ASSERT_FALSE(broken_text.ok());
    Bytes data2;
    put_be32(data2, static_cast<std::uint32_t>(broken.size()));
    data2.insert(data2.end(), broken.begin(), broken.end());
    EXPECT_EQ(load_error(dir, "broken.osc", data2), "packet 0: " + broken_text.error());
}

TEST(ScoreErrors, NoPartialScoreOnFailure) {
    // Both records are whole and would decode, yet one byte after them makes the read fail in each
    // of the byte readers: the result is an error and no events.
    Bytes data = score_of({bundle(1, 0, {msg("/a")}), bundle(2, 0, {msg("/b")})});
    data.push_back(0);
    EXPECT_EQ(bytes_error(data), "truncated score: 1 stray bytes after packet 2");
}

TEST(ScoreErrors, ReadFailuresNameThePathAsGiven) {
    TempDir dir;
    const std::string missing = dir.file("missing.osc");
    // The text after the path is the system's own message for the failed call, without a packet
    // index, since no record was reached.
    EXPECT_EQ(path_error(missing), missing + ": No such file or directory");

    // A directory opens but cannot be read.
    const std::string sub = dir.file("sub");
    std::filesystem::create_directory(sub);
    EXPECT_EQ(path_error(sub), sub + ": Is a directory");

    // The path is reported as passed, not normalised.
    const std::string odd = dir.file("sub") + "/../missing.osc";
    EXPECT_EQ(path_error(odd), odd + ": No such file or directory");
}

TEST(ScoreErrors, UnreadableFile) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
    TempDir dir;
    const std::string path = dir.write("locked.osc", score_of({msg("/a")}));
    // The mode is cleared after the file has been written. The assertion matters because with the
    // old mode left in place the reads would succeed.
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    EXPECT_EQ(path_error(path), path + ": Permission denied");
}

// ---------------------------------------------------------------- flattening

TEST(ScoreFlatten, NestedBundleComesFirstAndSortsByItsOwnTime) {
    // A bundle at 2 s holding a message, a bundle at 1 s and another message.
    const osc::Packet outer = bundle(2, 0, {msg("/outer1"), bundle(1, 0, {msg("/inner")}), msg("/outer2")});
    std::vector<ScoreEvent> flat;
    // flatten appends to the vector. The inner bundle's event is added before that of the bundle
    // around it, and "/outer1" and "/outer2" share one event although a bundle stands between
    // them.
    flatten(outer, flat);
    ASSERT_EQ(flat.size(), 2u);
    EXPECT_EQ(addresses(flat[0]), std::vector<std::string>{"/inner"});
    EXPECT_EQ(flat[0].time, 1.0);
    EXPECT_EQ(addresses(flat[1]), (std::vector<std::string>{"/outer1", "/outer2"}));
    EXPECT_EQ(flat[1].time, 2.0);

    // The same packet now goes through encoding, reading and sorting. The flattened order is
    // already in time order, so nothing moves.
    const auto score = Score::from_bytes(score_of({outer}));
    ASSERT_TRUE(score.ok());
    ASSERT_EQ(score->events.size(), 2u);
    EXPECT_EQ(score->events[0].time, 1.0);
    EXPECT_EQ(score->events[1].time, 2.0);
    EXPECT_EQ(score->duration(), 2.0);
}

TEST(ScoreFlatten, NestedTimeIsNeitherAddedNorLimited) {
    // An inner bundle later than its container keeps its own, later time; an
    // "immediately" inner bundle means time 0, not its container's time.
    const osc::Packet outer =
        bundle(1, 0, {bundle(5, 0, {msg("/late")}), bundle(0, 1, {msg("/now")}), msg("/outer")});
    // Flattening gives "/late", "/now", "/outer" with times 5, 0 and 1, and sorting by time then
    // yields the order checked below. The duration comes from the inner bundle, as it is later
    // than its container.
    const auto score = Score::from_bytes(score_of({outer}));
    ASSERT_TRUE(score.ok());
    ASSERT_EQ(score->events.size(), 3u);
    EXPECT_EQ(addresses(score->events[0]), std::vector<std::string>{"/now"});
    EXPECT_EQ(score->events[0].time, 0.0);
    EXPECT_EQ(addresses(score->events[1]), std::vector<std::string>{"/outer"});
    EXPECT_EQ(score->events[1].time, 1.0);
    EXPECT_EQ(addresses(score->events[2]), std::vector<std::string>{"/late"});
    EXPECT_EQ(score->events[2].time, 5.0);
    EXPECT_EQ(score->duration(), 5.0);
}

TEST(ScoreFlatten, EqualTimesKeepNestedBeforeEnclosing) {
    const osc::Packet outer = bundle(
        3, 0,
        {msg("/o"), bundle(3, 0, {msg("/i1"), bundle(3, 0, {msg("/deep")})}), bundle(3, 0, {msg("/i2")})});
    const auto score = Score::from_bytes(score_of({outer}));
    ASSERT_TRUE(score.ok());
    std::vector<std::vector<std::string>> order;
    for (const auto& e : score->events) order.push_back(addresses(e));
    // All four bundles are at 3 s, so the stable sort leaves the flattened order as it is:
    // innermost first, siblings in their written order, the outermost bundle last, although "/o"
    // is written first.
    EXPECT_EQ(order, (std::vector<std::vector<std::string>>{{"/deep"}, {"/i1"}, {"/i2"}, {"/o"}}));
}

TEST(ScoreFlatten, EmptyBundlesStillCountForTheDuration) {
    const auto score = Score::from_bytes(score_of({
        bundle(1, 0, {msg("/a")}), bundle(9, 0, {}),    // no messages at all
        bundle(4, 0, {bundle(2, 0, {msg("/inner")})}),  // only a nested bundle
    }));
    ASSERT_TRUE(score.ok());
    // A bundle gives an event even when it holds no message of its own. Flattened, the times are
    // 1, 9, 2 and 4, where the 2 is the nested bundle ahead of its container, and sorting makes
    // them 1, 2, 4, 9. An empty bundle can thus hold a score open past its last message.
    ASSERT_EQ(score->events.size(), 4u);
    EXPECT_EQ(score->events[0].time, 1.0);
    EXPECT_EQ(score->events[1].time, 2.0);
    EXPECT_EQ(score->events[2].time, 4.0);
    EXPECT_TRUE(score->events[2].messages.empty());
    EXPECT_EQ(score->events[3].time, 9.0);
    EXPECT_TRUE(score->events[3].messages.empty());
    EXPECT_EQ(score->duration(), 9.0);
}

// ---------------------------------------------------------------- ordering

TEST(ScoreOrder, SortedByTimeStablyAcrossRecords) {
    TempDir dir;
    const Score score = load_ok(dir, score_of({
                                         bundle(2, 0, {msg("/two_a")}),
                                         bundle(1, 0, {msg("/one_a")}),
                                         msg("/zero_a"),
                                         bundle(2, 0, {msg("/two_b")}),
                                         bundle(0, 0, {msg("/zero_b")}),
                                         bundle(1, 0, {msg("/one_b")}),
                                         bundle(1, 0x80000000u, {msg("/one_half")}),
                                         bundle(0, 1, {msg("/zero_c")}),
                                     }));
    std::vector<std::string> order;
    for (const auto& e : score.events) {
        ASSERT_EQ(e.messages.size(), 1u);
        order.push_back(e.messages[0].address);
    }
    // A bare message, the tag {0, 0} and the tag {0, 1} all count as exactly 0.0, so the three
    // "/zero" events tie and keep their file order, as do the pairs at 1 s and 2 s.
    EXPECT_EQ(order, (std::vector<std::string>{"/zero_a", "/zero_b", "/zero_c", "/one_a", "/one_b",
                                               "/one_half", "/two_a", "/two_b"}));
    EXPECT_EQ(score.duration(), 2.0);
}

TEST(ScoreOrder, DurationIsTheLargestTimeWhateverTheFileOrder) {
    const auto score =
        Score::from_bytes(score_of({bundle(7, 0x40000000u, {}), bundle(3, 0, {msg("/a")}), msg("/b")}));
    ASSERT_TRUE(score.ok());
    // The latest bundle is the first record and is empty. Its fraction 0x40000000 is a quarter of
    // a second, so 7.25 must survive sorting and the lack of messages.
    EXPECT_EQ(score->duration(), 7.25);
}

TEST(ScoreOrder, SortedIsStable) {
    std::vector<ScoreEvent> events;
    for (int i = 0; i < 40; ++i) {
        // (i * 7) % 4 runs through 0, 3, 2, 1 again and again, so the input is out of order and
        // ten events share each of the four times.
        events.push_back(ScoreEvent{{msg("/e" + std::to_string(i))}, static_cast<double>((i * 7) % 4)});
    }
    const Score score = Score::sorted(events);
    ASSERT_EQ(score.events.size(), 40u);
    // Comparing neighbours is enough: if times do not fall and numbers rise within equal times,
    // the whole sequence is fixed. substr(2) below skips the "/e" in front of the number.
    for (std::size_t i = 1; i < score.events.size(); ++i) {
        const auto& a = score.events[i - 1];
        const auto& b = score.events[i];
        ASSERT_LE(a.time, b.time);
        if (a.time == b.time) {
            // Same time: original order, read back from the address number.
            ASSERT_LT(std::stoi(a.messages[0].address.substr(2)), std::stoi(b.messages[0].address.substr(2)));
        }
    }
}

TEST(ScoreOrder, LargeScoreReadsWhole) {
    // Enough records to exercise reading a file in several chunks.
    std::vector<osc::Packet> packets;
    // Times fall from 5000 s to 1 s as i rises, so reading has to reverse the whole file: the last
    // record, i = 4999, becomes the first event. A record takes 60 bytes with its length, about
    // 300,000 bytes in total.
    for (std::uint32_t i = 0; i < 5000; ++i) {
        packets.push_back(
            bundle(5000 - i, 0, {msg("/node_set", {std::int32_t(i), std::string("freq"), 1.0f * i})}));
    }
    TempDir dir;
    const Score score = load_ok(dir, score_of(packets));
    ASSERT_EQ(score.events.size(), 5000u);
    EXPECT_EQ(score.events.front().time, 1.0);
    EXPECT_EQ(std::get<std::int32_t>(score.events.front().messages[0].args[0]), 4999);
    EXPECT_EQ(score.duration(), 5000.0);
}

TEST(ScoreOrder, InOrderScoreWithTiesKeepsFileOrder) {
    // Already in time order, with runs of equal times and a nested bundle at
    // the time of the bundle that holds it: nothing moves.
    std::vector<osc::Packet> packets;
    std::vector<std::string> expect;
    for (std::uint32_t i = 0; i < 3000; ++i) {
        const std::string name = "/e" + std::to_string(i);
        // Four neighbouring records share a time through i / 4. At every 500th one, a nested
        // bundle with the same time is added; its event, named with a trailing "n", comes before
        // that of its container, so its name is expected first.
        if (i % 500 == 0) {
            packets.push_back(bundle(i / 4, 0, {msg(name), bundle(i / 4, 0, {msg(name + "n")})}));
            expect.push_back(name + "n");
        } else {
            packets.push_back(bundle(i / 4, 0, {msg(name)}));
        }
        expect.push_back(name);
    }
    TempDir dir;
    const Score score = load_ok(dir, score_of(packets));
    std::vector<std::string> order;
    for (const auto& e : score.events) order.push_back(addresses(e).at(0));
    EXPECT_EQ(order, expect);
    // The last record is i = 2999, and 2999 / 4 is 749 in integer division.
    EXPECT_EQ(score.duration(), 749.0);
}

// ---------------------------------------------------------------- packed

TEST(ScorePacked, SameEventsAsFlatteningEveryPacket) {
    struct Case {
        const char* name;
        std::vector<osc::Packet> packets;
    };
    const osc::Message synth_new = msg("/synth_new", {std::string("default"), std::int32_t{1000}, std::int32_t{0},
                                              std::int32_t{1}, std::string("freq"), 440.0f});
    // Arguments of many kinds, including an array, a blob and values with no data bytes, check
    // that unpacking a message keeps their types and values.
    const osc::Message rich =
        msg("/rich", {std::int64_t{-7}, 0.25, osc::Blob{{1, 2, 3}}, osc::TimeTag{3, 4}, osc::Char{'x'}, true,
                      osc::Array{{std::int32_t{1}, 2.5f}}, osc::Nil{}, osc::Inf{}});
    // The nested cases matter most for the packed form: "/o1", "/o2" and "/o3" belong to one
    // event, but the bytes of other events lie between them, so an event's messages need not be
    // contiguous in the data.
    const std::vector<Case> cases = {
        {"empty", {}},
        {"plain bundles",
         {bundle(0, 1, {synth_new, rich}), bundle(1, 0, {msg("/a")}), bundle(2, 0, {msg("/b")})}},
        {"bare messages", {msg("/first", {1.5f}), bundle(1, 0, {msg("/a")}), msg("/second"), rich}},
        {"nested two deep",
         {bundle(4, 0,
                 {msg("/o1"), bundle(2, 0, {msg("/i1"), bundle(1, 0x80000000u, {msg("/deep")}), msg("/i2")}),
                  msg("/o2"), bundle(3, 0, {msg("/j")}), msg("/o3")}),
          bundle(5, 0, {bundle(0, 1, {msg("/now")})})}},
        {"empty bundles",
         {bundle(1, 0, {}), bundle(2, 0, {bundle(3, 0, {}), bundle(1, 0, {msg("/x")})}), bundle(0, 0, {})}},
        {"out of order with ties",
         {bundle(2, 0, {msg("/two_a")}), bundle(1, 0, {msg("/one_a")}), msg("/zero_a"),
          bundle(2, 0, {msg("/two_b"), bundle(1, 0, {msg("/one_nested")})}), bundle(0, 0, {msg("/zero_b")}),
          bundle(1, 0, {msg("/one_b")}), bundle(1, 0x80000000u, {msg("/one_half")}),
          bundle(0, 1, {msg("/zero_c")})}},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ScoreEvent> flat;
        // The reference is built from the packets themselves, without encoding or reading, so a
        // fault shared by the readers cannot hide in it.
        for (const osc::Packet& p : c.packets) flatten(p, flat);
        const Score expected = Score::sorted(flat);
        const Bytes bytes = score_of(c.packets);

        // bytes is left unchanged until the end of the loop body, after the last use of the view
        // made from it.
        auto owned = PackedScore::from_bytes(bytes);
        auto viewed = PackedScore::view(bytes);
        auto loaded = PackedScore::load(dir.write("packed.osc", bytes));
        const auto score = Score::from_bytes(bytes);
        // A result must hold a value before it is dereferenced, so the four are asserted first.
        ASSERT_TRUE(owned.ok() && viewed.ok() && loaded.ok() && score.ok());
        for (const PackedScore* packed : {&*owned, &*viewed, &*loaded}) {
            EXPECT_EQ(unpacked(*packed), expected.events);
            EXPECT_EQ(packed->duration(), expected.duration());
        }
        EXPECT_EQ(*score, expected);

        std::vector<osc::Message> scratch;
        for (std::size_t i = 0; i < owned->event_count(); ++i) {
            // event_messages fills scratch and returns a range over it, as the check of data()
            // below shows. The range is therefore compared before the next call reuses the vector.
            auto messages = owned->event_messages(i, scratch);
            ASSERT_TRUE(messages.ok());
            EXPECT_EQ(std::vector<osc::Message>(messages->begin(), messages->end()),
                      expected.events[i].messages);
            EXPECT_EQ(messages->data(), scratch.data());
        }
    }
}

TEST(ScorePacked, TheScoreIsMovedWithItsBytes) {
    const Bytes bytes = score_of({bundle(1, 0, {msg("/a"), bundle(0, 1, {msg("/b")})})});
    auto read = PackedScore::from_bytes(bytes);
    ASSERT_TRUE(read.ok());
    PackedScore moved = std::move(read).value();
    // The target already holds a score, one without events, so the next statement tests move
    // assignment over an existing value and not just construction.
    PackedScore assigned = std::move(PackedScore::from_bytes({}).value());
    assigned = std::move(moved);
    std::vector<osc::Message> out;
    // After two moves the events must still decode from the bytes that came along with them. Event
    // 0 is the inner "immediately" bundle at time 0, and event 1 is the enclosing one at 1 s.
    ASSERT_EQ(assigned.event_count(), 2u);
    ASSERT_TRUE(assigned.decode(0, out).ok());
    EXPECT_EQ(out, std::vector<osc::Message>{msg("/b")});
    // The same vector is passed again and must end up holding "/a" alone, so decode replaces
    // earlier contents.
    ASSERT_TRUE(assigned.decode(1, out).ok());
    EXPECT_EQ(out, std::vector<osc::Message>{msg("/a")});
    EXPECT_EQ(assigned.duration(), 1.0);
}

}  // namespace
