// Looks into an OSC packet without decoding all of it, so that a server can
// refuse a message from its address and first arguments before it builds
// millions of argument values (the codec is in osc.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/osc.hpp"
#include "core/result.hpp"

namespace tarnweave::osc {

// The checks of `decode_packet_bounded` without building anything: the
// same error for a packet it fails to decode, success otherwise. A message
// costs a walk over its bytes; a bundle is decoded.
Status check_packet_bounded(std::span<const std::uint8_t> bytes);

// One leading argument of a message as peeked: its type tag and, for a
// string ('s') or blob ('b'), a view of its text or data in the packet
// (`value` then holds Nil); every other kind decoded into `value`. Looking
// at a message copies nothing of what it carries, however large.
struct HeadArg {
    char tag = 0;
    Value value;
    std::span<const std::uint8_t> bytes;

    [[nodiscard]] std::string_view text() const noexcept {
        return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
    }
    // The argument's kind with its value: a string or blob stands empty.
    [[nodiscard]] Value shape() const {
        if (tag == 's') return Value(std::string());
        if (tag == 'b') return Value(Blob{});
        return value;
    }
};

// The address and up to `count` leading arguments of a message (fewer when
// it has fewer, or when an array comes first), read without the rest of its
// arguments; nothing for a bundle or when those parts are malformed. The
// address and the strings and blobs among the arguments point into `bytes`.
// Nothing of the rest is checked.
struct MessageHead {
    std::string_view address;
    std::vector<HeadArg> args;
    // The arguments its type tags announce (an array counts one).
    std::size_t arg_count = 0;
};
std::optional<MessageHead> peek_message(std::span<const std::uint8_t> bytes, std::size_t count);

// The argument values a packet announces in its type tag strings, before
// any is decoded: every tag but ']' counts one (an array one, and each of
// its items one), over every message of the packet and of its nested
// bundles; the blob arguments of a message whose address is among
// `carriers` count as the packets they hold (carried packets inside carried
// packets four deep). Sizes are checked against the region they belong to
// and bundles nest no deeper than the decoder lets them, so the walk reads
// each byte once and its depth is bounded whatever the bytes hold. It stops
// at the first part of the packet that is not a well-formed OSC structure
// and gives what it counted before it, the decoder then reporting that
// part; a carried blob that is no packet ends only its own walk. Each
// counted tag is a byte of the packet: the count never exceeds its size.
std::uint64_t count_arguments(std::span<const std::uint8_t> bytes,
                              std::span<const std::string_view> carriers);

// count_arguments, and with it the parts of the packet: every message and
// every bundle (nested and carried ones included), each a part whatever it
// holds. A part takes at least 4 bytes of the packet, and 8 inside a bundle.
struct PacketTally {
    std::uint64_t arguments = 0;
    std::uint64_t parts = 0;
};
PacketTally tally_packet(std::span<const std::uint8_t> bytes, std::span<const std::string_view> carriers);

}  // namespace tarnweave::osc
