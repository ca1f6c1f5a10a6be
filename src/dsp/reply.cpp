// The reply family: UGens that queue messages for clients on a trigger
// (SendTrig, SendReply) and the value printer Poll. Replies wait in a
// fixed-size queue until the engine drains them.
//
// Every value of the trigger input in a call is examined (each frame of an
// audio-rate trigger, the single value of a control-rate one), and the other
// inputs are read at the firing position under the broadcast rule. The
// previous trigger value lives in the object, so a trigger held high across
// blocks fires once. Texts are fixed at construction and copied into a
// prototype record, so a firing is one struct copy plus the values.
#include "src/dsp/reply.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>

#include "src/dsp/registry_tables.hpp"

namespace tarnweave::dsp::reply {

namespace {

enum Kind : std::uint8_t { kTrigger = 0, kReply = 1, kPoll = 2 };

// Input j at position i, or `fallback` when the UGen was given fewer inputs.
inline float input_or(Inputs in, std::size_t j, std::size_t i, float fallback) noexcept {
    return j < in.size() && !in[j].empty() ? at(in[j], i) : fallback;
}

std::string text_or(const UGenConfig& config, std::string_view fallback) {
    if (config.label && !config.label->empty()) return *config.label;
    return std::string(fallback);
}

// A record of `kind` carrying the first 31 bytes of `text` as its address.
ReplyMsg prototype(std::string_view text, std::uint8_t kind) noexcept {
    ReplyMsg m;
    const std::size_t len = std::min(text.size(), kMaxAddressBytes);
    std::memcpy(m.address, text.data(), len);
    m.address_len = static_cast<std::uint8_t>(len);
    m.kind = kind;
    return m;
}

void fill_zero(Output out) noexcept {
    std::fill(out.begin(), out.end(), 0.0f);
}

}  // namespace

std::int32_t to_reply_id(float x) noexcept {
    if (std::isnan(x)) return 0;
    // 2^31 is the first float past the i32 range; the largest float below it is 2147483520.
    if (x >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
    if (x < -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(x);
}

bool ReplyQueue::push(const ReplyMsg& msg) noexcept {
    if (full()) return false;
    slots_[count_++] = msg;
    return true;
}

void ReplyQueue::drain(std::int32_t node_id, ReplySink sink) noexcept {
    for (std::size_t k = 0; k < count_; ++k) {
        slots_[k].node_id = node_id;
        sink(slots_[k]);
    }
    count_ = 0;
}

// ---- SendTrig ------------------------------------------------------------------

std::unique_ptr<UGen> SendTrig::build(const UGenConfig&, BuildCtx&) {
    return std::make_unique<SendTrig>();
}

void SendTrig::process(const ProcessCtx&, Inputs in, Output out) noexcept {
    fill_zero(out);
    if (in.empty()) return;
    const InputSlice trig = in[0];
    for (std::size_t i = 0; i < trig.size(); ++i) {
        if (!trig_.fires(trig[i]) || queue_.full()) continue;
        ReplyMsg m;
        m.values[0] = input_or(in, 2, i, 0.0f);
        m.count = 1;
        m.reply_id = to_reply_id(input_or(in, 1, i, 0.0f));
        m.kind = kTrigger;
        queue_.push(m);
    }
}

void SendTrig::drain_replies(std::int32_t node_id, ReplySink sink) noexcept {
    queue_.drain(node_id, sink);
}

// ---- SendReply -----------------------------------------------------------------

SendReply::SendReply(const UGenConfig& config)
    : address_(text_or(config, "/reply")), prototype_(prototype(address_, kReply)) {}

std::unique_ptr<UGen> SendReply::build(const UGenConfig& config, BuildCtx&) {
    return std::make_unique<SendReply>(config);
}

void SendReply::process(const ProcessCtx&, Inputs in, Output out) noexcept {
    fill_zero(out);
    if (in.empty()) return;
    const InputSlice trig = in[0];
    const std::size_t values = in.size() > 2 ? std::min(in.size() - 2, kMaxValues) : 0;
    for (std::size_t i = 0; i < trig.size(); ++i) {
        if (!trig_.fires(trig[i]) || queue_.full()) continue;
        ReplyMsg m = prototype_;
        m.reply_id = in.size() > 1 ? to_reply_id(input_or(in, 1, i, -1.0f)) : -1;
        for (std::size_t v = 0; v < values; ++v) m.values[v] = input_or(in, 2 + v, i, 0.0f);
        m.count = static_cast<std::uint8_t>(values);
        queue_.push(m);
    }
}

void SendReply::drain_replies(std::int32_t node_id, ReplySink sink) noexcept {
    queue_.drain(node_id, sink);
}

// ---- Poll ----------------------------------------------------------------------

Poll::Poll(const UGenConfig& config)
    : label_(text_or(config, "poll")), prototype_(prototype(label_, kPoll)) {}

std::unique_ptr<UGen> Poll::build(const UGenConfig& config, BuildCtx&) {
    return std::make_unique<Poll>(config);
}

void Poll::process(const ProcessCtx&, Inputs in, Output out) noexcept {
    // Pass-through first: the output is the signal whether or not anything fires.
    if (in.size() < 2 || in[1].empty()) {
        fill_zero(out);
    } else {
        for (std::size_t k = 0; k < out.size(); ++k) out[k] = at(in[1], k);
    }
    if (in.empty()) return;
    const InputSlice trig = in[0];
    for (std::size_t i = 0; i < trig.size(); ++i) {
        if (!trig_.fires(trig[i]) || queue_.full()) continue;
        ReplyMsg m = prototype_;
        m.values[0] = input_or(in, 1, i, 0.0f);
        m.count = 1;
        m.reply_id = to_reply_id(input_or(in, 2, i, -1.0f));
        queue_.push(m);
    }
}

void Poll::drain_replies(std::int32_t node_id, ReplySink sink) noexcept {
    queue_.drain(node_id, sink);
}

}  // namespace tarnweave::dsp::reply

// ---- registry table ---------------------------------------------------------------

namespace tarnweave::dsp::registry::reply {

using namespace rows;

namespace {
constexpr InputDescriptor kSendTrig[] = {{"trig", 0.0f}, {"id", 0.0f}, {"value", 0.0f}};
constexpr InputDescriptor kSendReply[] = {{"trig", 0.0f}, {"reply_id", -1.0f}};
constexpr InputDescriptor kPoll[] = {{"trig", 0.0f}, {"signal", 0.0f}, {"trig_id", -1.0f}};
}  // namespace

// Replies default to kr: a reply is an event of the call, not of a frame.
constexpr std::array<UGenDescriptor, 3> UGENS = std::to_array<UGenDescriptor>({
    {.arity = exact(3),
     .name = "SendTrig",
     .inputs = kSendTrig,
     .rates = kKrAr,
     .build = &dsp::reply::SendTrig::build,
     .default_rate = UGenRate::Kr},
    {.arity = variadic(),
     .name = "SendReply",
     .inputs = kSendReply,
     .rates = kKrAr,
     .build = &dsp::reply::SendReply::build,
     .default_rate = UGenRate::Kr},
    {.arity = exact(3),
     .name = "Poll",
     .inputs = kPoll,
     .rates = kKrAr,
     .build = &dsp::reply::Poll::build,
     .default_rate = UGenRate::Kr},
});
static_assert(well_formed(UGENS));

}  // namespace tarnweave::dsp::registry::reply
