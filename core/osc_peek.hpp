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

// The address and up to `count` leading arguments of a message (fewer when
// it has fewer, or when an array comes first), read without the rest of its
// arguments; nothing for a bundle or when those parts are malformed. The
// address points into `bytes`. Nothing of the rest is checked.
struct MessageHead {
    std::string_view address;
    std::vector<Value> args;
    // The arguments its type tags announce (an array counts one).
    std::size_t arg_count = 0;
};
std::optional<MessageHead> peek_message(std::span<const std::uint8_t> bytes, std::size_t count);

}  // namespace tarnweave::osc
