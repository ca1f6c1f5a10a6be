// OSC packets as the server sees them, and the typed cursor through which
// every command handler reads a message's arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.hpp"

namespace tarnweave::osc {

// Seconds since 1900 in the high half, a 2^-32 fraction in the low half; 0
// and 1 mean "immediately".
struct TimeTag {
    std::uint32_t seconds = 0;
    std::uint32_t fraction = 1;
    [[nodiscard]] bool immediate() const noexcept { return seconds == 0 && (fraction == 0 || fraction == 1); }
    [[nodiscard]] std::uint64_t bits() const noexcept { return (std::uint64_t{seconds} << 32) | fraction; }
    friend bool operator==(const TimeTag&, const TimeTag&) = default;
};

struct Blob {
    std::vector<std::uint8_t> bytes;
    friend bool operator==(const Blob&, const Blob&) = default;
};
struct Char {
    char c = 0;
    friend bool operator==(const Char&, const Char&) = default;
};
struct Colour {
    std::uint8_t rgba[4] = {};
    friend bool operator==(const Colour&, const Colour&) = default;
};
struct MidiMsg {
    std::uint8_t bytes[4] = {};
    friend bool operator==(const MidiMsg&, const MidiMsg&) = default;
};
struct Nil {
    friend bool operator==(const Nil&, const Nil&) = default;
};
struct Inf {
    friend bool operator==(const Inf&, const Inf&) = default;
};
struct Array;

// One argument value; the alternatives follow the OSC type tags
// i f s b t h d c r m T/F [..] N I.
using Value = std::variant<std::int32_t, float, std::string, Blob, TimeTag, std::int64_t, double, Char,
                           Colour, MidiMsg, bool, Array, Nil, Inf>;

struct Array {
    std::vector<Value> items;
    friend bool operator==(const Array&, const Array&) = default;
};

struct Message {
    std::string address;
    std::vector<Value> args;
    friend bool operator==(const Message&, const Message&) = default;
};

struct Bundle;
using Packet = std::variant<Message, Bundle>;

struct Bundle {
    TimeTag time;
    std::vector<Packet> elements;
    friend bool operator==(const Bundle&, const Bundle&) = default;
};

// Decodes one packet from the start of `bytes`; stray bytes after a complete
// message are ignored, a bundle's elements extend to the end.
Result<Packet> decode_packet(std::span<const std::uint8_t> bytes);

// Argument values a packet may hold beyond one per four of its bytes when it
// is decoded with `decode_packet_bounded`.
inline constexpr std::size_t kFreeArgumentValues = 64;

// `decode_packet` for packets from peers: the argument values of all its
// messages together (an array counts one, and so does each of its items)
// must not outnumber a quarter of the packet's bytes plus
// kFreeArgumentValues, or the packet fails to decode before any value is
// built. Each argument a command reads carries four bytes or more, so no
// command is refused; only values that carry no bytes ('T', 'F', 'N', 'I',
// arrays) can reach the bound, which keeps a decoded packet within about
// ten times its size where a byte of 'T' tags would otherwise cost forty.
Result<Packet> decode_packet_bounded(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> encode_packet(const Packet& packet);
std::vector<std::uint8_t> encode_message(const Message& message);

// How an argument's kind reads in error texts ("an integer", "a float", ...).
std::string_view describe(const Value& v) noexcept;

// A cursor over one message's arguments. When an argument is left, an
// accessor advances past it even if its kind does not fit.
class Args {
  public:
    explicit Args(std::span<const Value> args) : args_(args) {}

    Result<std::int32_t> int_();
    Result<std::int64_t> long_();
    Result<float> float_();
    Result<double> double_();
    Result<std::string_view> str();

    [[nodiscard]] std::size_t pos() const noexcept { return pos_; }
    [[nodiscard]] std::size_t size() const noexcept { return args_.size(); }
    [[nodiscard]] bool at_end() const noexcept { return pos_ >= args_.size(); }
    [[nodiscard]] const Value* peek() const noexcept { return at_end() ? nullptr : &args_[pos_]; }
    [[nodiscard]] std::span<const Value> rest() const noexcept {
        return args_.subspan(std::min(pos_, args_.size()));
    }
    [[nodiscard]] std::span<const Value> all() const noexcept { return args_; }
    void skip(std::size_t n = 1) noexcept { pos_ = std::min(pos_ + n, args_.size()); }

  private:
    const Value* take(std::string_view wanted, Error& err);
    std::span<const Value> args_;
    std::size_t pos_ = 0;
};

}  // namespace tarnweave::osc
