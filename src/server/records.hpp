// The records that travel between the server thread and the engine.
//
// Commands go from the server to the engine; garbage, node events and UGen
// replies come back. Everything a command carries was built on the server
// thread, and everything the engine removes goes back as Garbage to be dropped
// there: the audio thread neither allocates nor frees.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <variant>
#include <vector>

#include "src/dsp/buffer.hpp"
#include "src/dsp/process_ctx.hpp"
#include "src/node/node_tree.hpp"

namespace tarnweave::engine {

struct Cmd;
using CmdList = std::vector<Cmd>;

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
    CmdList cmds;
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
    CmdList cmds;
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
};

// Engine statistics, written by the engine after every block.
struct Counters {
    std::atomic<std::uint32_t> synths{0};
    std::atomic<std::uint32_t> ugens{0};
    std::atomic<std::uint32_t> groups{1};  // counts the root group
    std::atomic<float> load{0.0f};
    std::atomic<float> peak_load{0.0f};  // only raised by the engine; the reader may reset it
    std::atomic<std::uint32_t> overruns{0};
};

}  // namespace tarnweave::engine
