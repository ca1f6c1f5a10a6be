// A running synth as the node tree drives it.
//
// Implemented by the synth built from a compiled definition and by the synth
// that runs a compiled Faust program. Every operation but construction and
// destruction runs on the rendering thread (or a DSP worker inside a stage).
#pragma once

#include <cstddef>
#include <cstdint>

#include "src/dsp/process_ctx.hpp"
#include "src/dsp/reply_msg.hpp"

namespace tarnweave::node {

// The most synths the tree renders together in one process_batch call.
inline constexpr std::size_t kMaxBatch = 16;

class SynthNode {
  public:
    virtual ~SynthNode() = default;

    // Renders ctx.frames frames of the current sub-block, starting at ctx.offset.
    virtual void process(const dsp::ProcessCtx& ctx) noexcept = 0;
    virtual void set_control(std::uint32_t index, float value) noexcept = 0;
    virtual void map_control(std::uint32_t index, std::int32_t bus, std::uint8_t rate) noexcept = 0;
    [[nodiscard]] virtual std::size_t ugen_count() const noexcept = 0;
    // Read right after every process call; 0 asks for nothing.
    [[nodiscard]] virtual std::uint8_t done_action() const noexcept = 0;
    virtual void ugen_command(std::uint32_t ugen, const dsp::UGenCommand& cmd) noexcept = 0;
    [[nodiscard]] virtual std::size_t latency() const noexcept = 0;
    // Called once, before the node enters the tree.
    virtual void set_node_id(std::int32_t id) noexcept = 0;
    [[nodiscard]] virtual bool has_replies() const noexcept = 0;
    virtual void drain_replies(std::int32_t node_id, dsp::ReplySink sink) noexcept = 0;

    // Siblings that follow each other in a group and give the same non-null
    // key may render together: the tree hands them to process_batch of the
    // first, which renders each exactly as its own process call would, in an
    // order no bus, buffer or other synth can tell apart. The key is read
    // once, when the node enters the tree.
    [[nodiscard]] virtual const void* batch_key() const noexcept { return nullptr; }
    // False when the node never asks for a done action and never has
    // replies, so the tree need not ask after each call; read once, when
    // the node enters the tree.
    [[nodiscard]] virtual bool may_finish_or_reply() const noexcept { return true; }
    // Where one byte of the node always holds what done_action() would
    // answer, that byte, which the tree then reads instead of asking; null
    // otherwise. Read once, when the node enters the tree.
    [[nodiscard]] virtual const std::uint8_t* done_byte() const noexcept { return nullptr; }
    // True when the node renders the same floats and ends in the same state
    // whether a run of frames comes in one call or split into several, as
    // long as no command reaches it in between. The tree asks again after
    // a control is mapped (which can only turn it false).
    [[nodiscard]] virtual bool split_free() const noexcept { return false; }
    // Renders nodes[0..n) (this node first, all with this node's key).
    virtual void process_batch(SynthNode* const* nodes, std::size_t n, const dsp::ProcessCtx& ctx) noexcept {
        for (std::size_t k = 0; k < n; ++k) nodes[k]->process(ctx);
    }
};

}  // namespace tarnweave::node
