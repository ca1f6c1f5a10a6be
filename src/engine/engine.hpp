// The two ends of the synthesis engine.
//
// `Engine` is owned by the rendering thread (the audio device callback or the
// offline renderer): it holds the node tree, the buses, the buffer pool and
// the timed-bundle queues, and renders one 64-frame block per call.
// `EngineHandle` is owned by the server thread. Four preallocated lock-free
// rings join them: commands one way; garbage, node events and UGen replies
// the other. A block that pushed onto the last three signals the server
// loop's LoopWake once it is open. The engine also publishes Counters and
// three 64-bit clocks.
//
// The audio path starts at Engine::process_block: commands, sub-blocks split
// at due bundles, NodeTree::process_index (and the WorkerPool for parallel
// groups), output interleaving, clocks, taps and meters, done actions,
// replies, load.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/aligned_blocks.hpp"
#include "core/fixed_list.hpp"
#include "core/spsc_ring.hpp"
#include "src/dsp/buses.hpp"
#include "src/dsp/offline_fault.hpp"
#include "src/dsp/reply_msg.hpp"
#include "src/engine/loop_wake.hpp"
#include "src/engine/records.hpp"
#include "src/engine/segment.hpp"
#include "src/engine/workers.hpp"
#include "src/node/node_tree.hpp"

namespace tarnweave::engine {

struct Limits {
    std::size_t max_nodes = 8192;
    std::size_t max_buffers = 4096;
    std::size_t max_graph_children = 512;
    std::size_t max_ugen_inputs = 32;
    // Share of the block period a block may spend applying commands before it
    // leaves the rest queued for the next block; 0 applies every command
    // queued when the block began (the offline renderer relies on that).
    float command_budget = 0.0f;
};

// The command budget the real-time server runs with: a flood of commands
// takes at most a quarter of each period, the rest stays for rendering.
inline constexpr float kRealtimeCommandBudget = 0.25f;

// The three clocks the engine publishes once per block.
struct SharedClocks {
    std::atomic<std::uint64_t> transport_pos{0};
    std::atomic<std::uint64_t> transport_origin{0};
    std::atomic<std::uint64_t> frame_clock{0};
};

struct ScheduledBundle {
    TimedCmds cmds;
    std::uint64_t time = 0;  // engine frames (sched) or transport frames (sched_transport)
};

inline constexpr std::size_t kCmdRing = 1024;
inline constexpr std::size_t kReplyRing = 2048;
inline constexpr std::size_t kBundleQueue = 1024;
inline constexpr std::size_t kGarbageOverflow = 64;

// The audio side's writer of garbage and node events. While the garbage ring
// is full records wait in the overflow list; a record that finds both full is
// abandoned in `grave`: its memory is never reclaimed, and the audio thread
// still frees nothing.
//
// A freed node's end event never reaches the server ahead of its remains
// (the server names a group's end from them): while the remains wait in the
// overflow list the event waits in `held`, and every later event waits
// behind it so that the server hears them in order. The engine lets them go
// once the overflow list has drained.
class GarbageSink final : public node::FreeSink {
  public:
    struct Grave {
        alignas(Garbage) unsigned char bytes[sizeof(Garbage)];
        std::size_t abandoned = 0;
        // Counts the abandoned records of timed bundles (Counters::abandoned_bundles).
        std::atomic<std::uint64_t>* bundles = nullptr;
        // Counts the node events lost to a full event ring (Counters::dropped_events).
        std::atomic<std::uint64_t>* dropped_events = nullptr;
    };
    GarbageSink(RingSender<Garbage>& tx, FixedList<Garbage>& overflow, RingSender<NodeEvent>& events,
                FixedList<NodeEvent>& held, Grave& grave)
        : tx_(tx), overflow_(overflow), events_(events), held_(held), grave_(grave) {}

    enum class Went { ring, overflow, grave };
    Went push(Garbage&& g) noexcept;
    // Dropped when the event ring is full.
    void event(NodeEvent ev) noexcept;
    void consume(node::FreedNode&& freed) noexcept override;

  private:
    RingSender<Garbage>& tx_;
    FixedList<Garbage>& overflow_;
    RingSender<NodeEvent>& events_;
    FixedList<NodeEvent>& held_;
    Grave& grave_;
};

class Engine {
  public:
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Renders one block into `out` (interleaved frames of `outputs` channels, at
    // most 64 frames). Never allocates, frees, locks or logs.
    void process_block(std::span<float> out) noexcept;

    // Carries out one command on the rendering thread.
    void apply(Cmd cmd) noexcept;

    // The device layer's hardware-input ring (inputs × 512 samples).
    void attach_input(RingReceiver<float> input, std::size_t inputs) noexcept;

    [[nodiscard]] node::NodeTree& tree() noexcept { return tree_; }
    [[nodiscard]] dsp::Buses& buses() noexcept { return buses_; }
    [[nodiscard]] std::uint64_t frames() const noexcept { return frames_; }
    [[nodiscard]] std::uint64_t origin() const noexcept { return origin_; }
    [[nodiscard]] bool transport_running() const noexcept { return transport_running_; }
    [[nodiscard]] std::size_t outputs() const noexcept { return outputs_; }
    [[nodiscard]] float sample_rate() const noexcept { return sample_rate_; }
    [[nodiscard]] std::size_t scheduled() const noexcept { return sched_.size(); }
    [[nodiscard]] std::size_t scheduled_transport() const noexcept { return sched_transport_.size(); }
    [[nodiscard]] std::size_t overflow_len() const noexcept { return overflow_.size(); }
    [[nodiscard]] std::size_t held_events() const noexcept { return held_events_.size(); }
    [[nodiscard]] std::size_t abandoned() const noexcept { return grave_.abandoned; }
    [[nodiscard]] const dsp::BufferRef& buffer_slot(std::size_t i) const noexcept { return buffers_[i]; }
    [[nodiscard]] std::int32_t tap_route(std::size_t t) const noexcept { return tap_routes_[t]; }
    [[nodiscard]] WorkerPool& workers() noexcept { return workers_; }

    // Whether blocks time themselves for the load counters (on by default).
    // An offline render, which no clock paces and nobody asks for its load,
    // turns it off and saves the clock reads of every block.
    void set_load_clock(bool on) noexcept { load_clock_ = on; }

    // Whether the synths render offline (off by default): handed to every
    // call as ProcessCtx::offline, so disk-streaming UGens wait for their
    // threads. Only the offline renderer turns it on; the audio thread of
    // the real-time program must never wait. Offline, a node's start event
    // does not name the sibling it stands after (nothing reads it there).
    void set_offline(bool on) noexcept { offline_ = on; }
    // Offline: what a UGen that gave up on its thread raised, if one did.
    [[nodiscard]] const dsp::OfflineFault& offline_fault() const noexcept { return offline_fault_; }

  private:
    friend std::pair<std::unique_ptr<Engine>, class EngineHandle> engine_pair_full(std::size_t, std::size_t,
                                                                                   std::shared_ptr<Segment>,
                                                                                   std::size_t, std::size_t,
                                                                                   float, Limits);
    Engine(std::size_t max_nodes, std::size_t workers);

    GarbageSink sink() noexcept { return GarbageSink(garbage_tx_, overflow_, events_tx_, held_events_, grave_); }
    void queue_bundle(cmd::Bundle&& b) noexcept;
    bool refers_to_transport(const TimedCmds& cmds) const noexcept;
    bool inside_transport_group(std::int32_t id, std::uint32_t group_slot) const noexcept;
    void run_front_bundle(FixedList<ScheduledBundle>& queue) noexcept;
    // Whether the front bundle of `queue`, due inside the block, can run
    // before the frames ahead of its own render: it only adds nodes (no
    // replace), every synth already in the tree renders the same whether or
    // not its call stops at the bundle's frame, and the tree has room to mark
    // the synths it adds, which then start at that frame.
    bool may_defer_front(const FixedList<ScheduledBundle>& queue) const noexcept;
    void render(std::size_t from, std::size_t to) noexcept;
    void read_input() noexcept;
    void publish_segment() noexcept;
    void drain_overflow() noexcept;
    void set_transport_paused() noexcept;
    // The event of a node that entered the tree or moved in it: its parent
    // and the sibling before it.
    [[nodiscard]] NodeEvent placed_event(std::int32_t id, std::int32_t parent, bool is_group) const noexcept;
    // Records pushed so far onto the three rings back to the server; only
    // ever grows, so a change means the block handed something over.
    [[nodiscard]] std::size_t handed_over() const noexcept {
        return garbage_tx_.pushed() + events_tx_.pushed() + replies_tx_.pushed();
    }

    node::NodeTree tree_;
    WorkerPool workers_;
    dsp::Buses buses_;
    AlignedBlocks scratch_{dsp::kScratchBlocks};  // the audio thread's wire scratch (ProcessCtx::scratch)
    std::vector<dsp::BufferRef> buffers_;
    RingReceiver<float> input_;
    std::size_t inputs_ = 0;

    std::shared_ptr<SharedClocks> clocks_;
    FixedList<ScheduledBundle> sched_;
    FixedList<ScheduledBundle> sched_transport_;
    std::shared_ptr<Segment> segment_;
    std::vector<std::int32_t> tap_routes_;
    // What the engine publishes in the segment and never reads back from it:
    // other processes map the segment and may write anything there.
    std::vector<std::uint64_t> tap_positions_;
    std::array<float, Segment::kBusSlots> meters_{};

    RingReceiver<Cmd> cmd_rx_;
    RingSender<Garbage> garbage_tx_;
    FixedList<Garbage> overflow_;
    FixedList<NodeEvent> held_events_;
    GarbageSink::Grave grave_;
    RingSender<NodeEvent> events_tx_;
    RingSender<dsp::ReplyMsg> replies_tx_;
    std::shared_ptr<LoopWake> wake_;
    std::shared_ptr<Counters> counters_;

    std::size_t outputs_ = 1;
    std::uint64_t frames_ = 0;
    std::uint64_t commands_applied_ = 0;
    std::uint64_t origin_ = 0;
    std::optional<std::int32_t> transport_group_;
    bool transport_running_ = false;
    float sample_rate_ = 48000.0f;
    float meter_decay_ = 1.0f;
    float load_avg_ = 0.0f;
    bool load_clock_ = true;
    bool offline_ = false;
    std::size_t defer_at_ = 0;  // while a deferred bundle runs: the frame its synths start at
    std::chrono::steady_clock::duration command_budget_{0};  // zero: no time limit
    dsp::OfflineFault offline_fault_;  // last: read only offline, between blocks
};

class EngineHandle {
  public:
    EngineHandle() = default;

    // Queues a command for the engine; hands it back unchanged when the
    // command ring is full. Never blocks.
    [[nodiscard]] std::optional<Cmd> send(Cmd cmd) noexcept;
    // Commands the ring took so far (Counters::commands_applied catches up).
    [[nodiscard]] std::uint64_t sent() const noexcept { return sent_; }
    // How many commands the ring takes now at least (the engine only ever
    // makes more room).
    [[nodiscard]] std::size_t cmd_room() const noexcept { return cmd_tx_.capacity() - cmd_tx_.size(); }
    [[nodiscard]] std::size_t cmd_capacity() const noexcept { return cmd_tx_.capacity(); }

    [[nodiscard]] std::optional<Garbage> pop_garbage() noexcept { return garbage_rx_.try_pop(); }
    [[nodiscard]] std::optional<NodeEvent> pop_event() noexcept { return events_rx_.try_pop(); }
    [[nodiscard]] std::optional<dsp::ReplyMsg> pop_reply() noexcept { return replies_rx_.try_pop(); }
    // Hand every queued record to `f` in place (it may move out of it); the
    // record is dropped on this thread afterwards.
    template <typename F>
    std::size_t drain_garbage(F&& f) {
        return garbage_rx_.drain(std::forward<F>(f));
    }
    template <typename F>
    std::size_t drain_events(F&& f) {
        return events_rx_.drain(std::forward<F>(f));
    }

    // Control buses, read and written directly without a lock.
    [[nodiscard]] std::size_t control_bus_count() const noexcept { return control_count_; }
    [[nodiscard]] float control_bus(std::size_t i) const noexcept {
        return std::atomic_ref<float>(control_[i]).load(std::memory_order_relaxed);
    }
    void set_control_bus(std::size_t i, float v) noexcept {
        std::atomic_ref<float>(control_[i]).store(v, std::memory_order_relaxed);
    }

    [[nodiscard]] const SharedClocks& clocks() const noexcept { return *clocks_; }
    [[nodiscard]] Counters& counters() noexcept { return *counters_; }
    [[nodiscard]] const std::shared_ptr<Segment>& segment() const noexcept { return segment_; }
    // The server loop's wake-up, which the engine signals after every block
    // that pushed garbage, node events or replies once a loop opened it.
    [[nodiscard]] const std::shared_ptr<LoopWake>& loop_wake() const noexcept { return wake_; }

    std::size_t outputs = 0;
    // Hardware input channels in use: set by the audio backend once the
    // input stream runs (0 without one).
    std::size_t inputs = 0;
    std::size_t audio_buses = 0;
    std::size_t max_nodes = 1;
    std::size_t max_buffers = 0;
    std::size_t max_graph_children = 1;
    std::size_t max_ugen_inputs = 1;
    float sample_rate = 0.0f;

    // Ring capacities (for reports and tests).
    [[nodiscard]] std::size_t garbage_capacity() const noexcept { return garbage_rx_.capacity(); }
    [[nodiscard]] std::size_t events_capacity() const noexcept { return events_rx_.capacity(); }

  private:
    friend std::pair<std::unique_ptr<Engine>, EngineHandle> engine_pair_full(std::size_t, std::size_t,
                                                                             std::shared_ptr<Segment>,
                                                                             std::size_t, std::size_t, float,
                                                                             Limits);

    RingSender<Cmd> cmd_tx_;
    std::uint64_t sent_ = 0;
    RingReceiver<Garbage> garbage_rx_;
    RingReceiver<NodeEvent> events_rx_;
    RingReceiver<dsp::ReplyMsg> replies_rx_;
    std::shared_ptr<void> control_owner_;
    float* control_ = nullptr;
    std::size_t control_count_ = 0;
    std::shared_ptr<SharedClocks> clocks_;
    std::shared_ptr<Counters> counters_;
    std::shared_ptr<Segment> segment_;
    std::shared_ptr<LoopWake> wake_;
};

// Builds both ends. 1 <= outputs <= 128; the audio bus count is clamped to
// [max(outputs, 1), 128]; with a segment the control buses live in it.
std::pair<std::unique_ptr<Engine>, EngineHandle> engine_pair_full(std::size_t outputs, std::size_t workers,
                                                                  std::shared_ptr<Segment> segment,
                                                                  std::size_t audio_buses,
                                                                  std::size_t control_buses,
                                                                  float sample_rate, Limits limits);

}  // namespace tarnweave::engine
