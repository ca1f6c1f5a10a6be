// The reply UGens: SendTrig, SendReply and Poll.
//
// Each keeps a fixed queue of 8 ReplyMsg records inside the object, filled by
// `process` on a rising trigger and emptied by `drain_replies`, which stamps
// the owning node's id into each record as it hands it to the engine's sink.
// A firing that finds the queue full is dropped. Records carry no heap data,
// so queueing and handing them over is a plain copy.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "src/dsp/reply_msg.hpp"
#include "src/dsp/ugen.hpp"

namespace tarnweave::dsp::reply {

inline constexpr std::size_t kQueueSlots = 8;
inline constexpr std::size_t kMaxValues = 16;
inline constexpr std::size_t kMaxAddressBytes = 31;

// A float input as a reply id: truncation toward zero, saturating at the i32
// range (+inf gives the maximum), NaN gives 0.
[[nodiscard]] std::int32_t to_reply_id(float x) noexcept;

// The records queued since the last drain, at most kQueueSlots.
class ReplyQueue {
  public:
    // Appends a copy; false (and nothing stored) when the queue is full.
    bool push(const ReplyMsg& msg) noexcept;
    // Hands every record to `sink` in queue order with `node_id` stamped, then empties the queue.
    void drain(std::int32_t node_id, ReplySink sink) noexcept;
    [[nodiscard]] std::size_t size() const noexcept { return count_; }
    [[nodiscard]] bool full() const noexcept { return count_ == kQueueSlots; }

  private:
    std::array<ReplyMsg, kQueueSlots> slots_{};
    std::size_t count_ = 0;
};

// The trigger rule: a value fires when the previous one was at most 0 and it
// is above 0 (NaN on either side never fires). The previous value starts at 0.
class RisingEdge {
  public:
    bool fires(float x) noexcept {
        const bool fire = previous_ <= 0.0f && x > 0.0f;
        previous_ = x;
        return fire;
    }

  private:
    float previous_ = 0.0f;
};

// Inputs: trig, id, value. Queues (value, id) as a trigger record; outputs zeros.
class SendTrig final : public UGen {
  public:
    static std::unique_ptr<UGen> build(const UGenConfig& config, BuildCtx& ctx);

    void process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept override;
    [[nodiscard]] bool is_reply() const noexcept override { return true; }
    void drain_replies(std::int32_t node_id, ReplySink sink) noexcept override;

  private:
    ReplyQueue queue_;
    RisingEdge trig_;
};

// Inputs: trig, reply_id, then any number of values (the first 16 are sent).
// Queues a reply record to its own address; outputs zeros.
class SendReply final : public UGen {
  public:
    // The address is `config.label` when present and not empty, else "/reply".
    explicit SendReply(const UGenConfig& config);
    static std::unique_ptr<UGen> build(const UGenConfig& config, BuildCtx& ctx);

    void process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept override;
    [[nodiscard]] bool is_reply() const noexcept override { return true; }
    void drain_replies(std::int32_t node_id, ReplySink sink) noexcept override;
    [[nodiscard]] const std::string& address() const noexcept { return address_; }

  private:
    std::string address_;
    ReplyMsg prototype_;  // address and kind filled once, at construction
    ReplyQueue queue_;
    RisingEdge trig_;
};

// Inputs: trig, signal, trig_id. Queues a labelled poll record of the signal
// and passes the signal through to its output.
class Poll final : public UGen {
  public:
    // The label is `config.label` when present and not empty, else "poll".
    explicit Poll(const UGenConfig& config);
    static std::unique_ptr<UGen> build(const UGenConfig& config, BuildCtx& ctx);

    void process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept override;
    [[nodiscard]] bool is_reply() const noexcept override { return true; }
    void drain_replies(std::int32_t node_id, ReplySink sink) noexcept override;
    [[nodiscard]] const std::string& label() const noexcept { return label_; }

  private:
    std::string label_;
    ReplyMsg prototype_;
    ReplyQueue queue_;
    RisingEdge trig_;
};

}  // namespace tarnweave::dsp::reply
