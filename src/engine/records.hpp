// The records that travel between the server thread and the engine.
//
// Commands go from the server to the engine; garbage, node events and UGen
// replies come back. Everything a command carries was built on the server
// thread, and everything the engine removes goes back as Garbage to be dropped
// there: the audio thread neither allocates nor frees.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <variant>
#include <vector>

#include "src/dsp/buffer.hpp"
#include "src/dsp/held_memory.hpp"
#include "src/dsp/process_ctx.hpp"
#include "src/node/node_tree.hpp"

namespace tarnweave::engine {

struct Cmd;
using CmdList = std::vector<Cmd>;
class TimedCmds;

// The commands of a timed bundle. As the server builds them they are a
// plain list; pack() then keeps every command that owns nothing (node ids,
// indices, values) as its bytes behind a one-byte tag, and only the others
// (new nodes, buffers, nested bundles) as commands, so that a bundle waiting
// for its frame holds about the bytes it came in rather than a whole command
// record for each value. The engine reads both forms in order without
// allocating; `held` counts the bundle in the ledger of held memory until
// its storage is dropped on the server thread.
class TimedCmds {
  public:
    TimedCmds() = default;
    TimedCmds(CmdList cmds) noexcept;  // NOLINT: a list converts implicitly
    TimedCmds(TimedCmds&&) noexcept;
    TimedCmds& operator=(TimedCmds&&) noexcept;
    ~TimedCmds();

    // Packs the list (server thread); throws std::bad_alloc when memory
    // runs out, the commands unchanged.
    void pack();
    // The bytes pack() makes of `cmds`, without making them.
    [[nodiscard]] static std::size_t packed_bytes(std::span<const Cmd> cmds) noexcept;
    // The bytes the commands hold: the packed bytes and the kept list's records.
    [[nodiscard]] std::size_t held_bytes() const noexcept;
    // What held_bytes() comes to once `cmds` are packed: commands that are
    // kept whole weigh a record each besides their byte in the packing.
    [[nodiscard]] static std::size_t held_bytes_of(std::span<const Cmd> cmds) noexcept;

    [[nodiscard]] bool empty() const noexcept;
    [[nodiscard]] std::size_t size() const noexcept;
    [[nodiscard]] std::size_t capacity() const noexcept;
    // Empties both forms, keeping their storage.
    void clear() noexcept;
    // The kept list with its storage, for reuse; the rest stays.
    [[nodiscard]] CmdList take_list() noexcept;

    // Calls `fn(Cmd&)` for each command in order: a packed one is rebuilt on
    // the stack (it owns nothing), a kept one is passed where it lies.
    template <typename Fn>
    void for_each(Fn&& fn);
    // Whether `pred(const Cmd&)` holds for every command, stopping at the
    // first that fails it.
    template <typename Pred>
    [[nodiscard]] bool all_of(Pred&& pred) const;

    dsp::HeldBytes held;
    // The server's name for the bundle, carried back with its record.
    std::uint64_t serial = 0;

  private:
    // The tag of a kept command in the packed bytes.
    static constexpr std::uint8_t kKept = 0xFF;
    [[nodiscard]] static Cmd unpack(std::uint8_t tag, const std::uint8_t* bytes) noexcept;
    [[nodiscard]] static std::size_t plain_size(std::size_t tag) noexcept;  // 0: not packed

    std::vector<std::uint8_t> packed_;  // per command: its tag, then its bytes (none for kKept)
    CmdList kept_;
    std::size_t count_ = 0;  // commands in packed_, kept ones included
};

namespace cmd {

// Add actions: 0 head, 1 tail, 2 before, 3 after, 4 or more replace.
struct AddSynth {
    std::uint8_t add_action = 0;
    std::int32_t id = 0;
    std::int32_t target = 0;
    std::unique_ptr<node::SynthNode> node;
    node::BusUsage usage;
};
struct AddGroup {
    std::uint8_t add_action = 0;
    std::int32_t id = 0;
    std::int32_t target = 0;
    node::Group group;
};
struct Free {
    std::int32_t id = 0;
};
struct FreeAll {
    std::int32_t id = 0;
};
struct DeepFree {
    std::int32_t id = 0;
};
struct Run {
    std::uint8_t run = 1;
    std::int32_t id = 0;
};
struct TransportRun {
    std::uint8_t running = 0;
};
struct TransportGroup {
    std::int32_t id = -1;  // negative: no transport group
};
// Move actions: 0 before, 1 after, 2 head, 3 tail.
struct Move {
    std::uint8_t move_action = 0;
    std::int32_t id = 0;
    std::int32_t target = 0;
};
struct SetControl {
    std::int32_t id = 0;
    std::uint32_t index = 0;
    float value = 0.0f;
};
struct MapControl {
    std::uint8_t rate = 0;
    std::int32_t id = 0;
    std::uint32_t index = 0;
    std::int32_t bus = -1;
};
struct SetBuffer {
    std::uint64_t slot = 0;
    dsp::BufferRef buffer;  // null clears the slot
};
struct SetBus {
    float value = 0.0f;
    std::uint64_t index = 0;
};
struct SetTap {
    std::int32_t bus = -1;  // negative: tap off
    std::uint64_t tap = 0;
};
struct SetUsage {
    std::int32_t id = 0;
    node::BusUsage usage;
};
struct SetParallel {
    std::uint8_t parallel = 0;
    std::int32_t id = 0;
};
struct Bundle {
    std::uint64_t time = 0;  // engine frame at which the bundle runs
    TimedCmds cmds;
};
struct ClearSched {};
struct UGenCmd {
    std::int32_t id = 0;
    std::uint32_t ugen = 0;
    dsp::UGenCommand args;
};

}  // namespace cmd

// One engine command; the variant index is the command's tag.
struct Cmd {
    using Variant = std::variant<cmd::AddSynth, cmd::AddGroup, cmd::Free, cmd::FreeAll, cmd::DeepFree,
                                 cmd::Run, cmd::TransportRun, cmd::TransportGroup, cmd::Move, cmd::SetControl,
                                 cmd::MapControl, cmd::SetBuffer, cmd::SetBus, cmd::SetTap, cmd::SetUsage,
                                 cmd::SetParallel, cmd::Bundle, cmd::ClearSched, cmd::UGenCmd>;
    Variant v;

    template <typename T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, Cmd>) Cmd(T&& alt)
        : v(std::forward<T>(alt)) {}  // NOLINT: records convert implicitly
    Cmd(Cmd&&) noexcept = default;
    Cmd& operator=(Cmd&&) noexcept = default;

    [[nodiscard]] std::size_t tag() const noexcept { return v.index(); }
};

inline TimedCmds::TimedCmds(CmdList cmds) noexcept : kept_(std::move(cmds)) {}
inline TimedCmds::TimedCmds(TimedCmds&&) noexcept = default;
inline TimedCmds& TimedCmds::operator=(TimedCmds&&) noexcept = default;
inline TimedCmds::~TimedCmds() = default;
inline bool TimedCmds::empty() const noexcept {
    return packed_.empty() && kept_.empty();
}
inline std::size_t TimedCmds::size() const noexcept {
    return packed_.empty() ? kept_.size() : count_;
}
inline std::size_t TimedCmds::capacity() const noexcept {
    return kept_.capacity();
}
inline void TimedCmds::clear() noexcept {
    packed_.clear();
    kept_.clear();
    count_ = 0;
}
inline CmdList TimedCmds::take_list() noexcept {
    return std::move(kept_);
}

template <typename Fn>
void TimedCmds::for_each(Fn&& fn) {
    if (packed_.empty()) {
        for (Cmd& c : kept_) fn(c);
        return;
    }
    std::size_t next_kept = 0;
    for (std::size_t at = 0; at < packed_.size();) {
        const std::uint8_t tag = packed_[at++];
        if (tag == kKept) {
            fn(kept_[next_kept++]);
            continue;
        }
        Cmd c = unpack(tag, packed_.data() + at);
        at += plain_size(tag);
        fn(c);
    }
}

template <typename Pred>
bool TimedCmds::all_of(Pred&& pred) const {
    if (packed_.empty()) {
        for (const Cmd& c : kept_)
            if (!pred(c)) return false;
        return true;
    }
    std::size_t next_kept = 0;
    for (std::size_t at = 0; at < packed_.size();) {
        const std::uint8_t tag = packed_[at++];
        if (tag == kKept) {
            if (!pred(kept_[next_kept++])) return false;
            continue;
        }
        const Cmd c = unpack(tag, packed_.data() + at);
        at += plain_size(tag);
        if (!pred(c)) return false;
    }
    return true;
}

namespace garbage {

struct FreedSynth {
    std::int32_t id = 0;
    std::unique_ptr<node::SynthNode> node;
};
struct FreedGroup {
    std::int32_t id = 0;
    node::Group group;
};
struct RefusedSynth {
    std::int32_t id = 0;
    std::unique_ptr<node::SynthNode> node;
};
struct RefusedGroup {
    std::int32_t id = 0;
    node::Group group;
};
struct ReleasedBuffer {
    dsp::BufferRef buffer;
};
// A refused or cleared bundle's full list, or an applied bundle's emptied list.
struct BundleCmds {
    TimedCmds cmds;
};

}  // namespace garbage

// Memory handed back to the server thread for dropping; the index is the kind.
struct Garbage {
    using Variant = std::variant<garbage::FreedSynth, garbage::FreedGroup, garbage::RefusedSynth,
                                 garbage::RefusedGroup, garbage::ReleasedBuffer, garbage::BundleCmds>;
    Variant v;

    template <typename T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, Garbage>) Garbage(T&& alt)
        : v(std::forward<T>(alt)) {}  // NOLINT
    Garbage(Garbage&&) noexcept = default;
    Garbage& operator=(Garbage&&) noexcept = default;

    [[nodiscard]] std::uint32_t kind() const noexcept { return static_cast<std::uint32_t>(v.index()); }
};

struct NodeEvent {
    std::int32_t id = 0;
    std::int32_t parent = -1;  // group the node was in or entered; -1 when that slot was empty
    std::uint8_t ended = 0;
    std::uint8_t is_group = 0;
    // A node that changed place (a move the engine carried out) rather than
    // one that started; nobody is notified of it.
    std::uint8_t moved = 0;
    // Started or moved: whether a sibling stands before the node in its
    // group, and which; with the parent this places the node exactly.
    std::uint8_t after_sibling = 0;
    std::int32_t prev = 0;
    // Started: the object that entered the tree (the synth, or the group's
    // child list storage), as the server's records name it.
    std::uintptr_t token = 0;
};

// Upper edges of the block-time histogram's buckets, as shares of the block
// period (1.0 = one whole period). Bucket i counts the blocks whose load is
// above edge i - 1 (0 for the first) and at most edge i; the last bucket
// counts the blocks above the last edge. The buckets past 1.0 are exactly the
// overruns.
inline constexpr std::array<float, 15> kBlockLoadEdges{0.1f, 0.2f, 0.3f,  0.4f, 0.5f, 0.6f, 0.7f, 0.8f,
                                                       0.9f, 1.0f, 1.25f, 1.5f, 2.0f, 4.0f, 8.0f};
inline constexpr std::size_t kBlockLoadBuckets = kBlockLoadEdges.size() + 1;

// The histogram bucket of one block's load.
[[nodiscard]] constexpr std::size_t block_load_bucket(float load) noexcept {
    std::size_t i = 0;
    while (i < kBlockLoadEdges.size() && load > kBlockLoadEdges[i]) ++i;
    return i;
}

// Engine statistics, written by the engine after every block. Every field is
// written by the rendering thread only (relaxed stores, adds and
// compare-and-swap raises) and read by others (relaxed loads; nothing else is
// published through them); the readers named below may reset a field.
struct Counters {
    std::atomic<std::uint32_t> synths{0};
    std::atomic<std::uint32_t> ugens{0};
    std::atomic<std::uint32_t> groups{1};  // counts the root group
    std::atomic<float> load{0.0f};
    std::atomic<float> peak_load{0.0f};  // only raised by the engine; "/server_status" resets it
    std::atomic<std::uint32_t> overruns{0};

    // Blocks by load (see kBlockLoadEdges), for reports and benchmarks.
    std::array<std::atomic<std::uint64_t>, kBlockLoadBuckets> block_loads{};
    // The longest block, and the longest parts of a block the engine spends
    // on its own work rather than on rendering: applying commands (node
    // insertion, frees, garbage hand-back) and done actions with UGen replies.
    // Raised by the engine; the overrun report takes each and resets it to 0.
    std::atomic<float> worst_load{0.0f};
    std::atomic<float> worst_command_load{0.0f};
    std::atomic<float> worst_done_load{0.0f};
    // Timed bundles' records abandoned because the garbage ring and its
    // overflow list were full: they never reach the server, which counts
    // them back from its bundles in flight with this.
    std::atomic<std::uint64_t> abandoned_bundles{0};
    // Commands taken off the command ring and carried out, published with
    // release order at the end of each block together with what the engine
    // still holds back (garbage in its overflow list, node events behind
    // it): once the count equals the commands sent and nothing is held
    // back, every node event and garbage record those commands made is in
    // the rings. Node events lost to a full event ring are counted.
    std::atomic<std::uint64_t> commands_applied{0};
    std::atomic<std::uint64_t> held_back{0};
    std::atomic<std::uint64_t> dropped_events{0};

    // The histogram's counts as plain numbers, bucket by bucket.
    [[nodiscard]] std::array<std::uint64_t, kBlockLoadBuckets> block_load_counts() const noexcept {
        std::array<std::uint64_t, kBlockLoadBuckets> out{};
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = block_loads[i].load(std::memory_order_relaxed);
        return out;
    }
};

}  // namespace tarnweave::engine
