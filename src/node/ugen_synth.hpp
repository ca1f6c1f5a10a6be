// The running synth made from a compiled definition.
//
// It owns the control values and their bus maps, one UGen object per entry of
// the definition, the 64-sample wires the UGens write (those that live only
// within a call are borrowed from the rendering thread where it has scratch),
// the local feedback buses and the spectral chains. What every call touches
// (the step table, the input slices, the control values, the UGens and the
// wires) sits in one allocation; what follows from the definition alone is
// worked out once per definition (Plan). `process` is the UGen scheduler: it refreshes mapped
// controls, runs the UGens in definition order at their rates, dispatches
// each by its registry kind, and resets trigger controls.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "core/aligned_blocks.hpp"
#include "src/dsp/env.hpp"
#include "src/dsp/spectral_chain.hpp"
#include "src/dsp/ugen.hpp"
#include "src/node/synth_node.hpp"
#include "src/synthdef/synthdef.hpp"

namespace tarnweave::node {

// Zeroed, 64-byte aligned storage of whole 64-sample blocks for one synth.
// Storage of up to kCachedBlocks blocks goes, when dropped, to a cache of the
// dropping thread, and the next storage of that size made on the thread comes
// from there: synths are built and dropped on the server thread, and a short
// note's storage would otherwise cost the allocator a split and a merge of
// chunks each time. The cache keeps at most kCachedBytes per thread.
class SynthStorage {
  public:
    static constexpr std::size_t kCachedBlocks = 64;
    static constexpr std::size_t kCachedBytes = std::size_t{1} << 20;

    SynthStorage() = default;
    explicit SynthStorage(std::size_t blocks);
    ~SynthStorage() { release(); }
    SynthStorage(SynthStorage&& o) noexcept = default;
    SynthStorage& operator=(SynthStorage&& o) noexcept {
        if (this != &o) {
            release();
            storage_ = std::move(o.storage_);
        }
        return *this;
    }

    [[nodiscard]] float* data() noexcept { return storage_.data(); }
    [[nodiscard]] std::size_t blocks() const noexcept { return storage_.count(); }

  private:
    // To the thread's cache when there is room, else freed.
    void release() noexcept;
    AlignedBlocks storage_;
};

// Owners of a synth's UGens, placed in the synth's storage by the synth: what
// a vector of owners offers (size, index, iteration) without an allocation of
// its own. Drops the UGens when it goes.
class UGenOwners {
  public:
    using Owner = std::unique_ptr<dsp::UGen>;
    UGenOwners() = default;
    ~UGenOwners() { std::destroy(owners_.begin(), owners_.end()); }
    UGenOwners(const UGenOwners&) = delete;
    UGenOwners& operator=(const UGenOwners&) = delete;

    // Takes over `n` constructed owners from `first` (none held before).
    void adopt(Owner* first, std::size_t n) noexcept { owners_ = std::span<Owner>(first, n); }
    [[nodiscard]] std::size_t size() const noexcept { return owners_.size(); }
    [[nodiscard]] const Owner& operator[](std::size_t i) const noexcept { return owners_[i]; }
    [[nodiscard]] const Owner* begin() const noexcept { return owners_.data(); }
    [[nodiscard]] const Owner* end() const noexcept { return owners_.data() + owners_.size(); }

  private:
    std::span<Owner> owners_;
};

class UGenSynth final : public SynthNode {
  public:
    // Built on the server thread; never fails.
    UGenSynth(synthdef::SynthDefRef def, std::uint64_t seed, float sample_rate);
    UGenSynth(const UGenSynth&) = delete;
    UGenSynth& operator=(const UGenSynth&) = delete;

    void process(const dsp::ProcessCtx& ctx) noexcept override;
    void set_control(std::uint32_t index, float value) noexcept override;
    void map_control(std::uint32_t index, std::int32_t bus, std::uint8_t audio) noexcept override;
    [[nodiscard]] std::size_t ugen_count() const noexcept override { return step_count_; }
    [[nodiscard]] std::uint8_t done_action() const noexcept override;
    [[nodiscard]] const std::uint8_t* done_byte() const noexcept override;
    void ugen_command(std::uint32_t index, const dsp::UGenCommand& cmd) noexcept override;
    [[nodiscard]] std::size_t latency() const noexcept override;
    void set_node_id(std::int32_t id) noexcept override;
    [[nodiscard]] bool has_replies() const noexcept override { return has_replies_; }
    void drain_replies(std::int32_t node_id, dsp::ReplySink sink) noexcept override;
    // Synths of one definition render together when the definition starts
    // with UGens that keep to their own state, at least one of which renders
    // faster side by side, or when all it has besides such UGens is Outs.
    // (A batch with a control that reads a bus renders synth by synth: the
    // bus may be written by an earlier synth of it.)
    [[nodiscard]] const void* batch_key() const noexcept override {
        return batch_prefix_ != 0 || out_tail_ ? def_.get() : nullptr;
    }
    void process_batch(SynthNode* const* nodes, std::size_t n, const dsp::ProcessCtx& ctx) noexcept override;
    [[nodiscard]] bool split_free() const noexcept override { return split_free_ && !has_maps_; }
    [[nodiscard]] bool may_finish_or_reply() const noexcept override {
        return has_replies_ || finishing_count_ != 0;
    }

    // Inspection. UGen j's output block, null for a bus writer nothing reads.
    // In a definition of plain UGens only, two UGens whose outputs are never
    // needed at the same time share one block (see the constructor), so a
    // block shows what the last of its UGens to run wrote. A Mul that a batch
    // folds into its Outs' mix writes nothing there (see process_batch).
    [[nodiscard]] float control(std::size_t i) const noexcept { return controls_[i]; }
    // (Wires that live only within a call are in the rendering thread's
    // scratch after a call through the engine; see place_scratch_wires.)
    [[nodiscard]] const float* wire(std::size_t j) const noexcept { return steps_[j].wire; }
    [[nodiscard]] std::size_t wire_blocks() const noexcept { return wire_blocks_; }
    [[nodiscard]] const synthdef::SynthDef& def() const noexcept { return *def_; }

  private:
    friend class Pull;
    struct ControlMap {
        std::int32_t bus = -1;
        bool audio = false;
    };
    struct Plan;

    // What one UGen's call needs, gathered at construction.
    // Two to a cache line.
    struct Step {
        dsp::UGen* ugen;
        const dsp::InputSlice* slices;
        float* wire;
        std::uint32_t count;   // inputs handed over
        bool plain_ar;         // an ar UGen of the normal kind
        bool unread_sink;      // a bus writer nothing reads: called with an empty output
        bool constant_inputs;  // every input a constant of the definition
    };

    // A step's output or an input slice that points into the scratch wires,
    // `offset` floats from the first of them.
    struct ScratchPlace {
        std::uint32_t index;
        std::uint32_t offset;
    };

    void refresh_mapped_controls(const dsp::ProcessCtx& ctx) noexcept;
    // Points every place of the scratch wires at blocks starting at `at`.
    void place_scratch_wires(float* at) noexcept;
    void run_ugen(std::size_t j, const dsp::ProcessCtx& ctx) noexcept;
    // The batch slot whose part of the thread's scratch holds the synth's
    // scratch wires now, or kMax.
    [[nodiscard]] std::size_t scratch_slot(const dsp::ProcessCtx& ctx) const noexcept {
        if (scratch_blocks_ == 0 || ctx.scratch == nullptr) return kMax;
        const std::size_t slot = scratch_slot_;
        return scratch_at_ == ctx.scratch + slot * scratch_blocks_ * kBlockFrames ? slot : kMax;
    }
    // The parts of a process call: before the UGens, UGen j, after them.
    // `slot`: the synth's place in the batch, which picks its part of the
    // thread's scratch.
    void begin_call(const dsp::ProcessCtx& ctx, std::size_t slot) noexcept;
    void run_step(std::size_t j, const dsp::ProcessCtx& ctx) noexcept {
        const Step& st = steps_[j];
        if (st.plain_ar) {
            st.ugen->process(ctx, dsp::Inputs(st.slices, st.count),
                             dsp::Output(st.wire, st.unread_sink ? 0 : ctx.frames));
        } else {
            run_ugen(j, ctx);
        }
    }
    void end_call() noexcept;
    // The tree batches at most this many synths.
    static constexpr std::size_t kMax = kMaxBatch;
    // The longest tail of Outs that runs Out by Out across a batch.
    static constexpr std::size_t kMaxTail = 8;
    using TailBuses = float* [kMaxTail][kMax];
    // The bus of every tail Out of every synth for this call, and whether
    // running the tail Out by Out across the batch adds to every bus in the
    // same order as running it synth by synth.
    [[nodiscard]] bool tail_buses(SynthNode* const* nodes, std::size_t n, const dsp::ProcessCtx& ctx,
                                  TailBuses& buses) const noexcept;

    // What every call reads comes first, in the object's first cache line.
    Step* steps_ = nullptr;                           // one per UGen, in arena_
    dsp::InputSlice* slices_ = nullptr;               // every UGen's inputs in order, in arena_
    std::uint32_t step_count_ = 0;                    // UGens
    std::uint32_t slice_frames_ = ~std::uint32_t{0};  // the frame count slices_ was built for
    // UGens [0, batch_prefix_) keep to their own state and one of them has a
    // batch function; 0 when the definition has no such start.
    std::uint32_t batch_prefix_ = 0;
    // UGens [0, private_end_) keep to their own state.
    std::uint32_t private_end_ = 0;
    bool started_ = false;
    bool has_maps_ = false;      // a control was ever mapped to a bus
    bool has_triggers_ = false;  // some control is a trigger, reset after every call
    bool has_replies_ = false;
    bool split_free_ = false;  // the definition's (Plan::split_free)
    // UGens [private_end_, end) are all Outs whose bus inputs come from
    // before them, and there is at least one.
    bool out_tail_ = false;
    // The scratch wires: the wires that live only within a call (blocks
    // [0, scratch_blocks_) of the definition's wires). A call that brings a
    // thread's scratch has them there, any other one in the synth's own
    // blocks; scratch_at_ is where they are now.
    std::uint8_t scratch_blocks_ = 0;
    std::uint8_t scratch_slot_ = 0;  // the slot of the last call that brought scratch
    float* scratch_at_ = nullptr;
    float* controls_ = nullptr;              // in arena_
    const dsp::UGen** finishing_ = nullptr;  // the UGens that can ask for a done action, in arena_
    std::uint32_t finishing_count_ = 0;
    // The only UGen that can ask for a done action when it is an EnvGen, so
    // the done query after every call needs no virtual call.
    const dsp::envgen::EnvGen* sole_envgen_ = nullptr;

    // One allocation: steps_, slices_, finishing_, controls_, maps_, the
    // UGens' owners and the UGens, and the wire blocks (wires_, 64-byte
    // aligned).
    SynthStorage arena_;
    float* wires_ = nullptr;
    std::size_t wire_blocks_ = 0;
    std::size_t control_count_ = 0;
    std::span<ControlMap> maps_;  // one per control, in arena_
    // One owner per UGen, in arena_, and the UGens built into arena_ (see
    // dsp::ugen_storage): dropped before arena_.
    UGenOwners ugens_;
    AlignedBlocks local_;
    std::vector<dsp::SpectralChain> chains_;
    synthdef::SynthDefRef def_;
    const Plan* plan_ = nullptr;  // the definition's, kept alive by def_
};

}  // namespace tarnweave::node
