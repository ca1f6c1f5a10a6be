/*
 * Checks an OSC codec in both directions: hand-built bytes are compared with what the encoder
 * writes, and decoding those bytes must give the value back. Round trips then cover extremes and
 * nesting, and a table of malformed packets pins the exact error texts. Sample packets are also
 * cut short and corrupted, and the results go through one shared stability check. The last tests
 * hold the bounded check, the message head reader and the argument counter against packets that
 * mostly come from the same encoder. The tests share no changing state, so they can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/osc.hpp"
#include "core/osc_peek.hpp"

using namespace tarnweave::osc;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds byte fixtures from a mix of text (copied without its terminator)
// and raw byte lists, so fixtures read like the wire layout.
struct B {
    Bytes bytes;
    B& s(std::string_view text) {
        bytes.insert(bytes.end(), text.begin(), text.end());
        return *this;
    }
    // Padding is counted by hand at each call, so a fixture does not depend on the encoder's own
    // arithmetic. An OSC string needs at least one NUL and then fills up to a multiple of four:
    // "/a" takes z(2), while "/foo" takes z(4).
    B& z(std::size_t n) {
        bytes.insert(bytes.end(), n, 0);
        return *this;
    }
    B& x(std::initializer_list<int> raw) {
        for (int b : raw) bytes.push_back(static_cast<std::uint8_t>(b));
        return *this;
    }
    // Writes the high byte first, as OSC requires: 1000 becomes 00 00 03 e8. Negative sizes are
    // passed as their two's complement pattern, such as 0xfffffffc for -4.
    B& u32(std::uint32_t v) {
        return x({static_cast<int>(v >> 24), static_cast<int>((v >> 16) & 255),
                  static_cast<int>((v >> 8) & 255), static_cast<int>(v & 255)});
    }
    B& add(const Bytes& more) {
        bytes.insert(bytes.end(), more.begin(), more.end());
        return *this;
    }
};

Message msg(std::string address, std::vector<Value> args = {}) {
    return Message{std::move(address), std::move(args)};
}

tarnweave::Result<Packet> decode(const Bytes& b) {
    return decode_packet(std::span<const std::uint8_t>(b));
}

// A failed decode marks the test as failed but still returns an empty Message, so the caller
// carries on. A packet that decodes as a bundle also comes back empty, and then only the caller's
// comparison shows it.
Message decode_message(const Bytes& b) {
    auto r = decode(b);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    if (!r.ok() || !std::holds_alternative<Message>(*r)) return {};
    return std::get<Message>(*r);
}

Blob blob(std::initializer_list<int> raw) {
    Blob b;
    for (int v : raw) b.bytes.push_back(static_cast<std::uint8_t>(v));
    return b;
}

}  // namespace

// ---- known encodings --------------------------------------------------------

TEST(OscCodec, TheTwoClassicExampleMessagesByteForByte) {
    // The address has 23 characters, so a single NUL both ends it and brings it to 24 bytes. The
    // float 440.0 is 0x43dc0000.
    const Bytes freq = B{}.s("/oscillator/4/frequency").z(1).s(",f").z(2).x({0x43, 0xdc, 0x00, 0x00}).bytes;
    const Message m1 = msg("/oscillator/4/frequency", {440.0f});
    EXPECT_EQ(encode_message(m1), freq);
    EXPECT_EQ(decode_message(freq), m1);

    const Bytes foo = B{}.s("/foo")
                          .z(4)
                          .s(",iisff")
                          .z(2)
                          .x({0x00, 0x00, 0x03, 0xe8, 0xff, 0xff, 0xff, 0xff})
                          .s("hello")
                          .z(3)
                          .x({0x3f, 0x9d, 0xf3, 0xb6, 0x40, 0xb5, 0xb2, 0x2d})
                          .bytes;
    const Message m2 =
        msg("/foo", {std::int32_t{1000}, std::int32_t{-1}, std::string("hello"), 1.234f, 5.678f});
    EXPECT_EQ(encode_message(m2), foo);
    EXPECT_EQ(encode_packet(Packet{m2}), foo);
    EXPECT_EQ(decode_message(foo), m2);
}

TEST(OscCodec, EveryTypeTagHasItsKnownLayout) {
    struct Case {
        const char* name;
        Value value;
        Bytes tags_and_data;  // everything after the address "/t\0\0"
    };
    const Case cases[] = {
        {"i", std::int32_t{-2}, B{}.s(",i").z(2).x({0xff, 0xff, 0xff, 0xfe}).bytes},
        {"f", -0.0f, B{}.s(",f").z(2).x({0x80, 0, 0, 0}).bytes},
        {"s empty", std::string(), B{}.s(",s").z(2).z(4).bytes},
        {"s 3", std::string("abc"), B{}.s(",s").z(2).s("abc").z(1).bytes},
        {"s 4", std::string("abcd"), B{}.s(",s").z(2).s("abcd").z(4).bytes},
        {"b 0", Blob{}, B{}.s(",b").z(2).u32(0).bytes},
        {"b 3", blob({1, 2, 3}), B{}.s(",b").z(2).u32(3).x({1, 2, 3, 0}).bytes},
        {"b 4", blob({9, 8, 7, 6}), B{}.s(",b").z(2).u32(4).x({9, 8, 7, 6}).bytes},
        {"t", TimeTag{0x83aa7e80u, 0x80000000u},
         B{}.s(",t").z(2).x({0x83, 0xaa, 0x7e, 0x80, 0x80, 0, 0, 0}).bytes},
        {"h", std::int64_t{-0x0102030405060708},
         B{}.s(",h").z(2).x({0xfe, 0xfd, 0xfc, 0xfb, 0xfa, 0xf9, 0xf8, 0xf8}).bytes},
        {"d", 1.5, B{}.s(",d").z(2).x({0x3f, 0xf8, 0, 0, 0, 0, 0, 0}).bytes},
        {"c", Char{'A'}, B{}.s(",c").z(2).x({0, 0, 0, 0x41}).bytes},
        {"r", Colour{{0x10, 0x20, 0x30, 0x40}}, B{}.s(",r").z(2).x({0x10, 0x20, 0x30, 0x40}).bytes},
        {"m", MidiMsg{{0, 0x90, 60, 100}}, B{}.s(",m").z(2).x({0, 0x90, 60, 100}).bytes},
        {"T", true, B{}.s(",T").z(2).bytes},
        {"F", false, B{}.s(",F").z(2).bytes},
        {"N", Nil{}, B{}.s(",N").z(2).bytes},
        {"I", Inf{}, B{}.s(",I").z(2).bytes},
        {"[]", Array{}, B{}.s(",[]").z(1).bytes},
        {"[if]", Array{{std::int32_t{7}, 2.0f}}, B{}.s(",[if]").z(3).u32(7).x({0x40, 0, 0, 0}).bytes},
    };
    for (const auto& c : cases) {
        const Message m = msg("/t", {c.value});
        // The same bytes are the expected encoding and the decoder's input, so a mistake made
        // alike in both directions cannot cancel out as it could in a round trip.
        const Bytes want = B{}.s("/t").z(2).add(c.tags_and_data).bytes;
        EXPECT_EQ(encode_message(m), want) << c.name;
        EXPECT_EQ(decode_message(want), m) << c.name;
    }
}

TEST(OscCodec, NestedArraysMixTagsAndDataInOrder) {
    const Message m = msg("/arr", {std::int32_t{1}, Array{{Array{{std::string("x")}}, true, 2.5}}, Nil{}});
    // The tag string has 10 characters and is padded to 12. Only items with data follow, in tag
    // order and with no mark for the arrays: 1 in four bytes, "x" in four, 2.5 in eight.
    const Bytes want =
        B{}.s("/arr").z(4).s(",i[[s]Td]N").z(2).u32(1).s("x").z(3).x({0x40, 0x04, 0, 0, 0, 0, 0, 0}).bytes;
    EXPECT_EQ(encode_message(m), want);
    EXPECT_EQ(decode_message(want), m);
}

TEST(OscCodec, BundleLayoutWithSizePrefixedElements) {
    const Message a = msg("/a", {std::int32_t{5}});
    const Message b = msg("/b");
    const Bundle bundle{TimeTag{1, 2}, {a, b}};
    // The head is 16 bytes: "#bundle" with its NUL, then the two halves of the time tag. An
    // element's size leaves out the size field itself: "/a" is 4 address + 4 tag + 4 data = 12,
    // and "/b" is 4 + 4 = 8, since a message without arguments is still written with a lone ",".
    const Bytes want = B{}.s("#bundle")
                           .z(1)
                           .u32(1)
                           .u32(2)
                           .u32(12)
                           .s("/a")
                           .z(2)
                           .s(",i")
                           .z(2)
                           .u32(5)
                           .u32(8)
                           .s("/b")
                           .z(2)
                           .s(",")
                           .z(3)
                           .bytes;
    EXPECT_EQ(encode_packet(Packet{bundle}), want);
    auto r = decode(want);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(std::get<Bundle>(*r), bundle);

    const Bytes empty = B{}.s("#bundle").z(1).u32(0).u32(1).bytes;
    EXPECT_EQ(encode_packet(Packet{Bundle{}}), empty) << "the default time tag means immediately";
    auto e = decode(empty);
    ASSERT_TRUE(e.ok()) << e.error();
    EXPECT_TRUE(std::get<Bundle>(*e).elements.empty());
    EXPECT_TRUE(std::get<Bundle>(*e).time.immediate());
}

// ---- round trips --------------------------------------------------------------

TEST(OscCodec, RoundTripOfEveryKindAndItsExtremes) {
    // The order matters, because a check below finds -0.0 by its index. The string and blob
    // lengths vary to use different amounts of padding: "12345" needs three zeros, and 1000
    // characters need four.
    std::vector<Value> args{
        std::int32_t{0},
        std::numeric_limits<std::int32_t>::min(),
        std::numeric_limits<std::int32_t>::max(),
        0.0f,
        std::numeric_limits<float>::infinity(),
        -std::numeric_limits<float>::denorm_min(),
        std::numeric_limits<float>::max(),
        std::string("é ünïcödé"),
        std::string("12345"),
        std::string(1000, 'q'),
        Blob{},
        blob({0}),
        blob({1, 2}),
        blob({255, 254, 253, 252, 251}),
        TimeTag{0, 0},
        TimeTag{0xffffffffu, 0xffffffffu},
        std::numeric_limits<std::int64_t>::min(),
        std::numeric_limits<std::int64_t>::max(),
        -0.0,
        std::numeric_limits<double>::lowest(),
        5e-324,
        Char{'\x7f'},
        Char{'\xe9'},
        Colour{{255, 0, 128, 1}},
        MidiMsg{{1, 0xb0, 7, 127}},
        true,
        false,
        Array{},
        Array{{Array{{Array{}}}, std::string("deep"), Array{{Nil{}, Inf{}}}}},
        Nil{},
        Inf{},
    };
    const Message m = msg("/round/trip", args);
    const Bytes enc = encode_message(m);
    EXPECT_EQ(enc.size() % 4, 0u);
    EXPECT_EQ(decode_message(enc), m);
    // -0.0 and signed zero: equality above cannot tell them apart, bits can.
    const auto back = decode_message(enc);
    ASSERT_EQ(back.args.size(), args.size());
    // Index 18 is the double -0.0. Adding or removing an entry before it means changing this
    // number, or std::get throws if it meets another type there.
    EXPECT_TRUE(std::signbit(std::get<double>(back.args[18])));
}

TEST(OscCodec, NaNPayloadSurvivesBitForBit) {
    // A NaN is not equal to itself, so comparing whole messages would fail even after a perfect
    // round trip; the raw bits are compared instead. The nonzero low bits show that no standard
    // NaN is put in their place.
    const float fnan = std::bit_cast<float>(0x7fc01234u);
    const double dnan = std::bit_cast<double>(0xfff8000000abcdefull);
    const auto back = decode_message(encode_message(msg("/n", {fnan, dnan})));
    ASSERT_EQ(back.args.size(), 2u);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(std::get<float>(back.args[0])), 0x7fc01234u);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(std::get<double>(back.args[1])), 0xfff8000000abcdefull);
}

TEST(OscCodec, AddressLengthsAcrossThePaddingBoundary) {
    // Here n is the address length with its slash. n / 4 + 1 rounds up and leaves room for the
    // NUL: n = 3 gives 4 bytes, but n = 4 gives 8. The other two fours are the ",i" tag string and
    // the integer.
    for (std::size_t n = 1; n <= 9; ++n) {
        const Message m = msg("/" + std::string(n - 1, 'a'), {std::int32_t{static_cast<int>(n)}});
        const Bytes enc = encode_message(m);
        EXPECT_EQ(enc.size(), (n / 4 + 1) * 4 + 4 + 4) << n;
        EXPECT_EQ(decode_message(enc), m) << n;
    }
}

TEST(OscCodec, NestedBundlesRoundTrip) {
    const Message leaf = msg("/synth_new", {std::string("default"), std::int32_t{-1}, std::int32_t{0},
                                            std::int32_t{1}, std::string("freq"), 440.0f});
    // An empty bundle ends up four levels down, and each of the three levels above it mixes
    // messages with bundles, so the element sizes must be right at every depth for the next
    // element to be found.
    Bundle inner{TimeTag{3900000000u, 0x40000000u}, {leaf, msg("/x"), Bundle{}}};
    Bundle middle{TimeTag{1, 0}, {inner, leaf}};
    Bundle outer{TimeTag{}, {middle, Bundle{TimeTag{5, 6}, {}}, leaf}};
    const Packet p{outer};
    const Bytes enc = encode_packet(p);
    auto r = decode(enc);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, p);
    EXPECT_EQ(encode_packet(*r), enc);
}

TEST(OscCodec, EmbeddedNulEndsAStringOnTheWire) {
    // The length 5 is passed because a plain literal would stop at the NUL. A string has no length
    // on the wire, so "cd" is dropped when encoding and does not come back.
    const Bytes enc = encode_message(msg("/s", {std::string("ab\0cd", 5)}));
    EXPECT_EQ(enc, B{}.s("/s").z(2).s(",s").z(2).s("ab").z(2).bytes);
    EXPECT_EQ(decode_message(enc), msg("/s", {std::string("ab")}));
}

// ---- tolerated input ------------------------------------------------------------

TEST(OscCodec, StrayBytesAfterACompleteMessageAreIgnored) {
    const Message m = msg("/server_status");
    // The tails are 1, 5 and 13 bytes long, none a multiple of four, so the decoder must not
    // reject a packet for its total length.
    for (const Bytes& tail : {B{}.x({1}).bytes, B{}.s("junk!").bytes, B{}.u32(0xffffffffu).z(9).bytes}) {
        Bytes b = encode_message(m);
        b.insert(b.end(), tail.begin(), tail.end());
        EXPECT_EQ(decode_message(b), m);
    }
    // Inside a bundle the element size bounds the message, and its stray
    // bytes are skipped with it.
    const Bytes inner = B{}.s("/a").z(2).s(",i").z(2).u32(9).s("xyzw").bytes;
    // The first element is 12 bytes of message and 4 stray ones, and its size says 16. Going on
    // from where the message ended would take "xyzw" for the next element's size.
    const Bytes bundle = B{}.s("#bundle")
                             .z(1)
                             .u32(0)
                             .u32(1)
                             .u32(inner.size())
                             .add(inner)
                             .u32(8)
                             .s("/b")
                             .z(2)
                             .s(",")
                             .z(3)
                             .bytes;
    auto r = decode(bundle);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(std::get<Bundle>(*r).elements, (std::vector<Packet>{msg("/a", {std::int32_t{9}}), msg("/b")}));
}

TEST(OscCodec, MessageWithoutTypeTagStringHasNoArguments) {
    // The packet ends right after the padded address, which counts as no arguments. Other bytes in
    // place of the "," are an error, as the table below shows.
    EXPECT_EQ(decode_message(B{}.s("/server_quit").z(4).bytes), msg("/server_quit"));
}

// ---- malformed input -------------------------------------------------------------

TEST(OscCodec, MalformedInputGivesAClearError) {
    const Bytes bundle_head = B{}.s("#bundle").z(1).u32(0).u32(1).bytes;
    // 33 brackets are one more than the decoder allows. The tag strings are 67 and 65 characters
    // long, so 4 - size % 4 adds 1 and 3 zeros; a multiple of four would get 4, which keeps the
    // NUL in any case.
    std::string deep_tags = ",";
    for (int i = 0; i < 33; ++i) deep_tags += '[';
    for (int i = 0; i < 33; ++i) deep_tags += ']';
    std::string ok_tags = ",";
    for (int i = 0; i < 32; ++i) ok_tags += '[';
    for (int i = 0; i < 32; ++i) ok_tags += ']';

    struct Case {
        const char* name;
        Bytes bytes;
        std::string want;
    };
    // The texts are compared in full, so rewording an error in the decoder means changing it here.
    // Byte positions count from the start of the whole packet, also inside a bundle: the first
    // element's size is at byte 16 and its content at byte 20. The blob size 2147483647 pads to
    // 2147483648, which no longer fits a signed 32-bit integer, so the padded size has to be
    // worked out in a type that can hold it.
    const std::vector<Case> cases = {
        {"empty", {}, "empty packet at byte 0"},
        {"not an address", B{}.s("foo").z(1).s(",").z(3).bytes,
         "not an OSC packet at byte 0: starts with 'f', neither '/' (message) nor '#' (bundle)"},
        {"binary first byte", B{}.x({0xff, 0, 0, 0}).bytes,
         "not an OSC packet at byte 0: starts with byte 0xff, neither '/' (message) nor '#' (bundle)"},
        {"unterminated address", B{}.s("/abcdefg").bytes, "address at byte 0 has no terminating NUL"},
        {"second address where the tags belong", B{}.s("/ab").z(1).s("/cd").z(1).bytes,
         "missing type tag string after the address: byte 4 is '/', not ','"},
        {"address cut inside padding", B{}.s("/abcd").z(2).bytes,
         "address at byte 0: its padding runs past the end (8 bytes needed, 7 left)"},
        {"address padding not zero", B{}.s("/a").z(1).x({7}).s(",").z(3).bytes,
         "address at byte 0: padding byte 3 is not zero"},
        {"missing comma", B{}.s("/a").z(2).s("i").z(3).u32(1).bytes,
         "missing type tag string after the address: byte 4 is 'i', not ','"},
        {"unterminated tags", B{}.s("/a").z(2).s(",iii").bytes,
         "type tag string at byte 4 has no terminating NUL"},
        {"tags cut inside padding", B{}.s("/a").z(2).s(",i").z(1).bytes,
         "type tag string at byte 4: its padding runs past the end (4 bytes needed, 3 left)"},
        {"int short", B{}.s("/a").z(2).s(",i").z(2).x({0, 0}).bytes,
         "argument 1 ('i') at byte 8 needs 4 bytes, 2 left"},
        {"second int missing", B{}.s("/a").z(2).s(",ii").z(1).u32(1).bytes,
         "argument 2 ('i') at byte 12 needs 4 bytes, 0 left"},
        {"float short", B{}.s("/a").z(2).s(",f").z(2).x({0x3f}).bytes,
         "argument 1 ('f') at byte 8 needs 4 bytes, 1 left"},
        {"double short", B{}.s("/a").z(2).s(",d").z(2).u32(0).bytes,
         "argument 1 ('d') at byte 8 needs 8 bytes, 4 left"},
        {"int64 short", B{}.s("/a").z(2).s(",h").z(2).x({1, 2, 3, 4, 5, 6, 7}).bytes,
         "argument 1 ('h') at byte 8 needs 8 bytes, 7 left"},
        {"timetag short", B{}.s("/a").z(2).s(",t").z(2).bytes,
         "argument 1 ('t') at byte 8 needs 8 bytes, 0 left"},
        {"char short", B{}.s("/a").z(2).s(",c").z(2).bytes,
         "argument 1 ('c') at byte 8 needs 4 bytes, 0 left"},
        {"colour short", B{}.s("/a").z(2).s(",r").z(2).x({1, 2}).bytes,
         "argument 1 ('r') at byte 8 needs 4 bytes, 2 left"},
        {"midi short", B{}.s("/a").z(2).s(",m").z(2).x({1, 2, 3}).bytes,
         "argument 1 ('m') at byte 8 needs 4 bytes, 3 left"},
        {"string arg unterminated", B{}.s("/a").z(2).s(",s").z(2).s("abcd").bytes,
         "string argument 1 at byte 8 has no terminating NUL"},
        {"string arg missing", B{}.s("/a").z(2).s(",is").z(1).u32(3).bytes,
         "string argument 2 at byte 12 has no terminating NUL"},
        {"string arg cut in padding", B{}.s("/a").z(2).s(",s").z(2).s("ab").z(1).bytes,
         "string argument 1 at byte 8: its padding runs past the end (4 bytes needed, 3 left)"},
        {"string arg padding not zero", B{}.s("/a").z(2).s(",s").z(2).s("a").z(1).x({0, 1}).bytes,
         "string argument 1 at byte 8: padding byte 11 is not zero"},
        {"blob size missing", B{}.s("/a").z(2).s(",b").z(2).x({0, 0}).bytes,
         "argument 1 ('b') at byte 8 needs 4 bytes, 2 left"},
        {"blob negative size", B{}.s("/a").z(2).s(",b").z(2).u32(0xfffffffcu).bytes,
         "blob argument 1 at byte 8 has a negative size -4"},
        {"blob past the end", B{}.s("/a").z(2).s(",b").z(2).u32(100).x({1, 2, 3, 4}).bytes,
         "blob argument 1 at byte 8 of 100 bytes (100 with padding) runs past the end, 4 left"},
        {"blob padding missing", B{}.s("/a").z(2).s(",b").z(2).u32(3).x({1, 2, 3}).bytes,
         "blob argument 1 at byte 8 of 3 bytes (4 with padding) runs past the end, 3 left"},
        {"blob huge size", B{}.s("/a").z(2).s(",b").z(2).u32(0x7fffffffu).bytes,
         "blob argument 1 at byte 8 of 2147483647 bytes (2147483648 with padding) runs past the end, 0 left"},
        {"blob padding not zero", B{}.s("/a").z(2).s(",b").z(2).u32(1).x({1, 0, 9, 0}).bytes,
         "blob argument 1 at byte 8: padding byte 14 is not zero"},
        {"unknown tag", B{}.s("/a").z(2).s(",iS").z(1).u32(1).s("x").z(3).bytes,
         "unknown type tag 'S' for argument 2"},
        {"unknown binary tag", B{}.s("/a").z(2).s(",").x({0x01}).z(2).bytes,
         "unknown type tag byte 0x01 for argument 1"},
        {"unmatched close", B{}.s("/a").z(2).s(",i]").z(1).u32(1).bytes,
         "type tag ']' at position 2 closes no array"},
        {"unclosed array", B{}.s("/a").z(2).s(",[i").z(1).u32(1).bytes,
         "type tag '[' is never closed by ']'"},
        {"array nesting", B{}.s("/a").z(2).s(deep_tags).z(4 - deep_tags.size() % 4).bytes,
         "arrays nested more than 32 deep"},
        {"bad bundle word", B{}.s("#bundlx").z(1).u32(0).u32(1).bytes,
         "packet at byte 0 starts with '#' but not with \"#bundle\""},
        {"short bundle word", B{}.s("#bun").bytes,
         "packet at byte 0 starts with '#' but not with \"#bundle\""},
        {"bundle without time tag", B{}.s("#bundle").z(1).u32(0).bytes,
         "bundle at byte 0 is 12 bytes long, too short for its time tag"},
        {"element size cut", B{}.add(bundle_head).x({0, 0}).bytes,
         "bundle element at byte 16: its size needs 4 bytes, 2 left"},
        {"element size zero", B{}.add(bundle_head).u32(0).bytes,
         "bundle element at byte 16 has size 0, not a positive size"},
        {"element size negative", B{}.add(bundle_head).u32(0xfffffff8u).z(8).bytes,
         "bundle element at byte 16 has size -8, not a positive size"},
        {"element size unaligned", B{}.add(bundle_head).u32(5).s("/a").z(3).bytes,
         "bundle element at byte 16 has size 5, not a multiple of 4"},
        {"element past the end", B{}.add(bundle_head).u32(16).s("/a").z(2).s(",").z(3).bytes,
         "bundle element at byte 16 has size 16, past the end (8 bytes left)"},
        {"element holds garbage", B{}.add(bundle_head).u32(4).s("abc").z(1).bytes,
         "not an OSC packet at byte 20: starts with 'a', neither '/' (message) nor '#' (bundle)"},
        {"element message truncated by its size",
         B{}.add(bundle_head).u32(8).s("/a").z(2).s(",i").z(2).u32(1).bytes,
         "argument 1 ('i') at byte 28 needs 4 bytes, 0 left"},
        {"second element bad", B{}.add(bundle_head).u32(8).s("/a").z(2).s(",").z(3).u32(4).s("/xyz").bytes,
         "address at byte 32 has no terminating NUL"},
    };
    for (const auto& c : cases) {
        auto r = decode(c.bytes);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error(), c.want) << c.name;
    }

    // The nesting limit itself is allowed.
    const Bytes ok = B{}.s("/a").z(2).s(ok_tags).z(4 - ok_tags.size() % 4).bytes;
    EXPECT_TRUE(decode(ok).ok());
}

TEST(OscCodec, BundleNestingIsCapped) {
    // Wraps one message in the given number of bundles, from the inside out. The encoder does not
    // refuse 33 levels, so it can build the packet that the decoder must reject.
    auto nest = [](int levels) {
        Packet p{msg("/leaf")};
        for (int i = 0; i < levels; ++i) p = Bundle{TimeTag{}, {p}};
        return encode_packet(p);
    };
    EXPECT_TRUE(decode(nest(32)).ok());
    auto r = decode(nest(33));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "bundles nested more than 32 deep");

    // A hand-made chain of tens of thousands of bundle headers, each claiming
    // to hold the rest, must fail on depth and not on the stack.
    constexpr int kLevels = 20000;
    Bytes deep;
    for (int i = 0; i < kLevels; ++i) {
        // Each header is 8 + 8 + 4 = 20 bytes and the message at the end is 8, so a size covers
        // the headers after it plus the message: 19999 * 20 + 8 = 399988 for the first, 8 for the
        // last. With every size correct, depth is the only thing left to reject.
        const std::uint32_t rest = static_cast<std::uint32_t>((kLevels - i - 1) * 20 + 8);
        B b;
        b.s("#bundle").z(1).u32(0).u32(1).u32(rest);
        deep.insert(deep.end(), b.bytes.begin(), b.bytes.end());
    }
    const Bytes leaf = encode_message(msg("/x"));
    deep.insert(deep.end(), leaf.begin(), leaf.end());
    auto d = decode(deep);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error(), "bundles nested more than 32 deep");
}

// ---- hostile input: truncations and corruptions -------------------------------

namespace {

// Feeds both the truncation and the corruption test. The "/all" message holds each kind of
// argument, and the bundles put the same messages behind element sizes, so damage also lands in
// sizes and time tags.
std::vector<Packet> sample_packets() {
    const Message synth =
        msg("/synth_new", {std::string("default"), std::int32_t{-1}, std::int32_t{0}, std::int32_t{1},
                           std::string("freq"), 440.0f, std::string("amp"), 0.25f});
    const Message all =
        msg("/all", {std::int32_t{1}, 2.0f, std::string("three"), blob({4, 5, 6, 7, 8}), TimeTag{9, 10},
                     std::int64_t{11}, 12.0, Char{'m'}, Colour{{1, 2, 3, 4}}, MidiMsg{{5, 6, 7, 8}}, true,
                     false, Array{{std::int32_t{13}, Array{{std::string("x")}}}}, Nil{}, Inf{}});
    return {
        synth,
        all,
        msg("/server_status"),
        Bundle{TimeTag{3900000000u, 7}, {synth, all}},
        Bundle{TimeTag{}, {Bundle{TimeTag{1, 2}, {synth, Bundle{}}}, msg("/node_free", {std::int32_t{1000}})}},
    };
}

// A decode that succeeded must describe something the codec can write and
// read back unchanged.
void expect_stable(const Bytes& input, const char* what, std::size_t n) {
    auto r = decode(input);
    if (!r.ok()) {
        EXPECT_FALSE(r.error().empty()) << what << " " << n;
        return;
    }
    // The new encoding is not compared with the input, because the two may rightly differ: stray
    // bytes are dropped, and a missing tag string is written as ",". After this first pass the
    // bytes must stay the same.
    const Bytes once = encode_packet(*r);
    auto again = decode(once);
    // This assertion leaves only the helper, not the calling test, so the caller's loop goes on
    // with the next input.
    ASSERT_TRUE(again.ok()) << what << " " << n << ": " << again.error();
    // Bytes are compared instead of packets because a corrupted float can be a NaN, which would
    // make equal packets look different.
    EXPECT_EQ(encode_packet(*again), once) << what << " " << n;
}

}  // namespace

TEST(OscCodec, EveryTruncatedPrefixFailsCleanly) {
    for (const auto& p : sample_packets()) {
        const Bytes full = encode_packet(p);
        for (std::size_t n = 0; n < full.size(); ++n) {
            // A buffer of exactly n bytes, so that any read past it is caught
            // by the address sanitizer.
            const Bytes prefix(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
            expect_stable(prefix, "prefix", n);
            // Bundles are left out of this rule: one cut right after its head or between two
            // elements is a shorter but well-formed bundle, so its prefixes only have to be
            // stable.
            if (const auto* m = std::get_if<Message>(&p); m != nullptr && !m->args.empty()) {
                // The only shorter message that decodes is the bare address.
                const std::size_t address_len = (m->address.size() / 4 + 1) * 4;
                // For "/synth_new" the address takes 12 bytes. The prefix of 12 decodes as a
                // message without arguments, and from 13 on the tags or the data are incomplete.
                EXPECT_EQ(decode(prefix).ok(), n == address_len) << m->address << " prefix " << n;
            }
        }
    }
}

TEST(OscCodec, RandomCorruptionNeverCrashes) {
    // The fixed seed gives the same sequence on each run, so a failing round can be repeated.
    std::mt19937 rng(20240611);
    std::size_t decoded = 0;
    std::size_t total = 0;
    for (const auto& p : sample_packets()) {
        const Bytes full = encode_packet(p);
        // Every single byte set to a few telling values.
        for (std::size_t i = 0; i < full.size(); ++i) {
            // The values aim at what the decoder branches on: 0 ends strings, 0xff and 0x80 can
            // turn a size negative, 0x7f can make it huge, and the characters mark packets, tag
            // strings and arrays.
            for (int v : {0x00, 0xff, 0x7f, 0x80, int{'['}, int{']'}, int{'#'}, int{'/'}, int{','}}) {
                Bytes b = full;
                b[i] = static_cast<std::uint8_t>(v);
                expect_stable(b, "byte set", i);
                ++total;
            }
        }
        // Random multi-byte corruption, insertion and deletion.
        for (int round = 0; round < 3000; ++round) {
            Bytes b = full;
            const int edits = 1 + static_cast<int>(rng() % 4);
            for (int e = 0; e < edits; ++e) {
                // Two of the four cases overwrite a byte. The others insert or delete one, which
                // shifts all that follows and upsets the alignment to four bytes.
                switch (rng() % 4) {
                    case 0:
                    case 1:
                        if (!b.empty()) b[rng() % b.size()] = static_cast<std::uint8_t>(rng());
                        break;
                    case 2:
                        b.insert(b.begin() + static_cast<std::ptrdiff_t>(rng() % (b.size() + 1)),
                                 static_cast<std::uint8_t>(rng()));
                        break;
                    default:
                        if (!b.empty()) b.erase(b.begin() + static_cast<std::ptrdiff_t>(rng() % b.size()));
                        break;
                }
            }
            // Asks the vector to give up the spare capacity left by the edits, so that a read past
            // the last byte falls outside the allocation, where the address sanitizer can see it.
            b.shrink_to_fit();
            if (decode(b).ok()) ++decoded;
            expect_stable(b, "random round", static_cast<std::size_t>(round));
            ++total;
        }
    }
    // Pure noise, with and without a plausible first byte.
    for (int round = 0; round < 5000; ++round) {
        // The length is 0 to 95 bytes. Odd rounds keep a random first byte, and even ones take
        // turns with '/' and '#', because without one of these two the decoder rejects the packet
        // at once.
        Bytes b(rng() % 96);
        for (auto& x : b) x = static_cast<std::uint8_t>(rng());
        if (!b.empty() && round % 2 == 0) b[0] = round % 4 == 0 ? '/' : '#';
        expect_stable(b, "noise", static_cast<std::size_t>(round));
        ++total;
    }
    EXPECT_GT(decoded, 0u) << "some corruptions (in data bytes) still decode";
    EXPECT_LT(decoded, total);
}

// The check alone agrees with the bounded decoder on every packet, well
// formed or not, and builds nothing; a message's head is read from its
// first bytes whatever follows.
TEST(OscPeek, TheCheckAgreesWithTheBoundedDecoderAndTheHeadReadsOnlyTheFront) {
    Message big{"/node_set", {Value(std::int32_t{1000}), Value(std::string("freq"))}};
    for (int k = 0; k < 1000; ++k) big.args.emplace_back(static_cast<float>(k));
    Bundle bundle{TimeTag{}, {Packet(Message{"/a", {Value(1.0f)}})}};
    // The checks below pick packets by index: 0 is the long message, 1 the bundle, 2 the message
    // that begins with an array, and 3 the cut copy of 0. New packets therefore belong at the end.
    std::vector<Bytes> packets = {encode_message(big), encode_packet(Packet(bundle)),
                                  encode_message(Message{"/x", {Value(Array{{Value(std::int32_t{1})}}), Value(true)}})};
    // Cut short, with a bad padding byte, with a stray tag, all 'T' tags past the bound.
    packets.push_back(Bytes(packets[0].begin(), packets[0].end() - 3));
    Bytes bad_pad = encode_message(Message{"/s", {Value(std::string("ab"))}});
    // The string's four bytes are 'a', 'b', 0, 0, so this spoils the padding but leaves the
    // terminating NUL in place.
    bad_pad[bad_pad.size() - 1] = 1;
    packets.push_back(bad_pad);
    Bytes stray = encode_message(Message{"/s", {Value(std::int32_t{1})}});
    // Bytes 0 to 3 are the address and byte 4 is the ',', so index 5 is the 'i' tag.
    stray[5] = 'q';
    packets.push_back(stray);
    Bytes trues = {'/', 't', 0, 0, ','};
    trues.insert(trues.end(), 400, 'T');
    // There are 405 bytes so far, and (405 + 4) / 4 * 4 = 408 adds three zeros. As 'T' has no
    // data, these 408 bytes announce 400 arguments.
    trues.resize((trues.size() + 4) / 4 * 4, 0);
    packets.push_back(trues);
    for (std::size_t n = 0; n < packets.size(); ++n) {
        const auto decoded = decode_packet_bounded(packets[n]);
        const tarnweave::Status checked = check_packet_bounded(packets[n]);
        EXPECT_EQ(checked.ok(), decoded.ok()) << n;
        // The texts are compared only when both calls failed; a disagreement has already been
        // reported above, and one side would have no error to read.
        if (!decoded.ok() && !checked.ok()) {
            EXPECT_EQ(checked.error(), decoded.error()) << n;
        }
    }
    EXPECT_TRUE(check_packet_bounded(packets[0]).ok());
    EXPECT_FALSE(check_packet_bounded(packets[3]).ok());

    // The head of the cut message still reads: nothing past it is looked at.
    for (const Bytes* p : {&packets[0], &packets[3]}) {
        // The 2 limits how many arguments are returned, not how many are counted. The cut copy
        // lost three bytes of its last float, so its tags are whole and still give 2 + 1000 =
        // 1002.
        const auto head = peek_message(*p, 2);
        ASSERT_TRUE(head.has_value());
        EXPECT_EQ(head->address, "/node_set");
        ASSERT_EQ(head->args.size(), 2u);
        EXPECT_EQ(head->args[0].value, Value(std::int32_t{1000}));
        EXPECT_EQ(head->args[1].tag, 's');
        EXPECT_EQ(head->args[1].text(), "freq");
        // The string is seen where it lies in the packet, not copied.
        EXPECT_GE(head->args[1].bytes.data(), p->data());
        EXPECT_LE(head->args[1].bytes.data() + 4, p->data() + p->size());
        EXPECT_EQ(head->arg_count, 1002u);
    }
    EXPECT_FALSE(peek_message(packets[1], 2).has_value()) << "a bundle has no head";
    // The tags are ",[i]T". The count of 2 stands for the array and the true; the integer inside
    // is left out, unlike in count_arguments, which also counts the items of an array.
    const auto array_first = peek_message(packets[2], 2);
    ASSERT_TRUE(array_first.has_value());
    EXPECT_TRUE(array_first->args.empty()) << "an array ends the head";
    EXPECT_EQ(array_first->arg_count, 2u) << "an array counts one";
    const Bytes bare = {'/', 'q', 0, 0};
    const auto no_tags = peek_message(bare, 2);
    ASSERT_TRUE(no_tags.has_value());
    EXPECT_EQ(no_tags->address, "/q");
    EXPECT_FALSE(peek_message(Bytes{'/', 'q', 0, 0, 'i', 0, 0, 0}, 2).has_value()) << "no ',' after the address";
}

// Arguments counted from the type tags: over nested bundles and the packets
// carriers hold, stopping at the first part that is not well formed, and
// never more than the bytes there are, whatever the bytes hold.
TEST(OscCodec, ArgumentsAreCountedFromTheTypeTags) {
    // Lists the addresses whose blob is itself counted as a packet. "/other" below has the same
    // arguments but is not listed, so its blob counts as one argument and is not opened.
    static constexpr std::string_view kCarriers[] = {"/carry"};
    const auto message = [](std::string address, std::vector<Value> args) {
        return Packet(Message{std::move(address), std::move(args)});
    };
    const auto ints = [](std::size_t n) { return std::vector<Value>(n, Value(std::int32_t{3})); };
    const Bytes five = encode_packet(message("/five", ints(5)));
    // The tags are ",[ff]i": one for the array, two for its floats and one for the integer make 4.
    const Bytes array =
        encode_packet(message("/a", {Value(Array{{Value(1.0f), Value(2.0f)}}), Value(std::int32_t{1})}));
    // 2 from "/x", 7 from "/y" one level down and none from "/z" make 9; the bundles themselves
    // add nothing.
    const Bytes nested = encode_packet(
        Packet(Bundle{TimeTag{0, 1},
                      {message("/x", ints(2)), Packet(Bundle{TimeTag{0, 1}, {message("/y", ints(7))}}),
                       message("/z", {})}}));
    // The carrier's own int64 and blob count 2, and the five arguments of the message inside the
    // blob bring the total to 7.
    const Bytes carried = encode_packet(message("/carry", {Value(std::int64_t{0}), Value(Blob{five})}));
    const Bytes not_carried = encode_packet(message("/other", {Value(std::int64_t{0}), Value(Blob{five})}));
    // A carrier whose blob is no packet counts only its own tags; the
    // elements after it still count.
    const Bytes junk_carried = encode_packet(Packet(Bundle{
        TimeTag{0, 1},
        {message("/carry", {Value(std::int32_t{0}), Value(Blob{{1, 2, 3}})}), message("/five", ints(5))}}));
    // The second element's size runs past the end: the first counts.
    Bytes cut =
        encode_packet(Packet(Bundle{TimeTag{0, 1}, {message("/five", ints(5)), message("/y", ints(7))}}));
    // The second element still claims 44 bytes with only 40 left, so none of its 7 arguments count
    // and the total stays at 5.
    cut.resize(cut.size() - 4);
    Bytes deep = five;
    for (int i = 0; i < 40; ++i) {
        // Each pass puts the packet so far behind a 20-byte bundle header. Forty levels are past
        // the cap of 32, so the five arguments at the core are not reached and the count is 0.
        B wrap;
        wrap.s("#bundle").z(1).u32(0).u32(1).u32(static_cast<std::uint32_t>(deep.size()));
        wrap.bytes.insert(wrap.bytes.end(), deep.begin(), deep.end());
        deep = std::move(wrap.bytes);
    }

    struct Case {
        const char* name;
        const Bytes& bytes;
        std::uint64_t count;
    };
    const Case cases[] = {
        {"message", five, 5},
        {"an array counts one, and each item one", array, 4},
        {"nested bundles", nested, 9},
        {"a carrier's packet", carried, 7},
        {"another message's blob", not_carried, 2},
        {"a carried blob that is no packet", junk_carried, 7},
        {"a cut bundle", cut, 5},
        {"bundles nested past the decoder's cap", deep, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(count_arguments(c.bytes, kCarriers), c.count) << c.name;

    // Every counted tag is a byte of the packet: cut and scribbled-over
    // copies of a carrier inside a bundle never count more, and never read
    // outside their bytes (the sanitizer build checks that).
    const Bytes whole = encode_packet(Packet(Bundle{
        TimeTag{0, 1}, {Packet(decode_packet(carried).value()), Packet(decode_packet(nested).value())}}));
    std::mt19937 rng(5);
    for (int round = 0; round < 4000; ++round) {
        // Keeps 0 to whole.size() bytes, both ends included, so the packet may also stay uncut.
        // The b.empty() test below then keeps the modulo from dividing by zero.
        Bytes b(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(rng() % (whole.size() + 1)));
        for (int k = 0; k < 3 && !b.empty(); ++k) b[rng() % b.size()] = static_cast<std::uint8_t>(rng());
        // The undamaged packet would count 7 + 9 = 16, far below its size. The bound matters when
        // damage changes tags or sizes, since a count must never come from a claimed length alone.
        EXPECT_LE(count_arguments(b, kCarriers), b.size()) << round;
    }
}
