// A reply from a UGen to clients: a fixed-size record without heap data, so
// the audio thread can queue and hand it over without allocating.
#pragma once

#include <cstdint>

namespace tarnweave::dsp {

struct ReplyMsg {
    float values[16] = {};
    std::int32_t node_id = 0;  // stamped when the reply is drained
    std::int32_t reply_id = 0;
    char address[31] = {};  // reply address or poll label, left-aligned
    std::uint8_t address_len = 0;
    std::uint8_t count = 0;
    std::uint8_t kind = 0;  // 0 trigger, 1 reply, 2 poll
};

// Where drained replies go: a plain function and its context, so that calling
// it never allocates.
struct ReplySink {
    void* ctx = nullptr;
    void (*fn)(void* ctx, const ReplyMsg& msg) noexcept = nullptr;
    void operator()(const ReplyMsg& msg) const noexcept { fn(ctx, msg); }
};

}  // namespace tarnweave::dsp
