// DSP worker threads that render the stages of parallel groups.
//
// The audio thread publishes a stage (children that touch disjoint buses),
// renders children itself, and returns once every child is done. The hand-off
// uses only atomics, spinning, yielding and thread parking: workers spin, then
// yield, then park; the audio thread unparks only workers that flagged
// themselves parked and otherwise makes no system call.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "core/aligned_blocks.hpp"
#include "core/spsc_ring.hpp"
#include "src/dsp/process_ctx.hpp"
#include "src/node/node_tree.hpp"

namespace tarnweave::engine {

// One-permit parking on a futex word (a thread's own park token).
class Parker {
  public:
    void park() noexcept;    // returns at once when a permit is pending
    void unpark() noexcept;  // leaves a permit and wakes the parked thread

  private:
    std::atomic<std::uint32_t> state_{0};  // 0 empty, 1 permit
};

// The most DSP worker threads a server or a render may ask for: each is a
// thread of the process, and a stage hands out at most one child per thread,
// so more than there are cores only waits.
inline constexpr std::size_t kMaxWorkers = 256;

class WorkerPool final : public node::StageRunner {
  public:
    explicit WorkerPool(std::size_t workers);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    [[nodiscard]] std::size_t size() const noexcept { return handles_.size(); }

    // Kernel thread ids of the workers, by worker index (for CPU pinning).
    [[nodiscard]] std::vector<std::int32_t> thread_ids() const;

    // What worker `w` has done so far: children it rendered, times it parked
    // and times the audio thread woke it from its park.
    struct Counts {
        std::uint64_t children = 0;
        std::uint64_t parks = 0;
        std::uint64_t wakes = 0;
    };
    [[nodiscard]] Counts counts(std::size_t w) const noexcept;

    // Audio thread only; never from inside a stage.
    void run_stage(node::NodeTree& tree, const std::uint32_t* children, std::size_t count,
                   const dsp::ProcessCtx& ctx) noexcept override;
    // Without workers a stage renders on the audio thread, in order.
    [[nodiscard]] bool renders_inline() const noexcept override { return shared_ == nullptr; }

    struct Shared;

  private:
    std::vector<std::thread> handles_;
    std::unique_ptr<Shared> shared_;
};

struct WorkerPool::Shared {
    explicit Shared(std::size_t n) : parked(n), parkers(n), tids(n), counters(n), shares(n + 1) {}

    // Relaxed counters of one worker, on a line of their own: the worker
    // writes `children` and `parks`, the audio thread `wakes`.
    struct alignas(kCacheLine) Counters {
        std::atomic<std::uint64_t> children{0};
        std::atomic<std::uint64_t> parks{0};
        std::atomic<std::uint64_t> wakes{0};
    };

    std::vector<std::atomic<std::uint8_t>> parked;  // set by worker w before it sleeps
    std::vector<Parker> parkers;
    // Kernel thread id of worker w, stored once by the worker as it starts
    // (release); the constructor waits for all of them (acquire).
    std::vector<std::atomic<std::int32_t>> tids;
    std::vector<Counters> counters;

    // Wire scratch of the first kStageScratches children of a stage, one
    // area per child position: a child renders on whichever thread claims it,
    // but always with the same scratch, so its synths' call wires stay where
    // they are from block to block and only the area (not every synth's own
    // wires) follows the child from core to core. Children further on keep
    // their wires in their synths. (A stage whose children each write an
    // audio bus of their own has at most 128; 64 areas take 4 MiB.)
    static constexpr std::size_t kStageScratches = 64;
    AlignedBlocks stage_scratch{kStageScratches * dsp::kScratchBlocks};
    [[nodiscard]] float* scratch_of(std::size_t child) noexcept {
        return child < kStageScratches ? stage_scratch.block(child * dsp::kScratchBlocks) : nullptr;
    }

    // The stage, written by the audio thread between the odd and even
    // increments of `generation`; read by workers registered in `active`.
    node::NodeTree* stage_tree = nullptr;
    const std::uint32_t* stage_children = nullptr;
    dsp::ProcessCtx stage_ctx{};

    // Odd while the stage is being rewritten, even once published.
    alignas(kCacheLine) std::atomic<std::uint64_t> generation{0};
    alignas(kCacheLine) std::atomic<std::size_t> remaining{0};  // children not yet finished
    alignas(kCacheLine) std::atomic<std::size_t> active{0};     // workers inside a stage
    std::atomic<bool> shutdown{false};

    // The stage's children in one share per thread (0 the audio thread,
    // w + 1 worker w), in order: each thread claims its own share's children
    // first, then what is left of the others'. While the threads keep pace,
    // a child renders on the same thread from block to block, and its synths
    // stay in that core's caches.
    struct alignas(kCacheLine) Share {
        std::atomic<std::size_t> next{0};  // next unclaimed child of the share
        std::size_t end = 0;               // one past its last child
    };
    std::vector<Share> shares;
};

}  // namespace tarnweave::engine
