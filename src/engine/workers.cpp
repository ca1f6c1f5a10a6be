#include "src/engine/workers.hpp"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#include "core/denormals.hpp"
#include "src/platform/thread_name.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TW_PAUSE() _mm_pause()
#else
#define TW_PAUSE() ((void)0)
#endif

namespace tarnweave::engine {

namespace {

long futex(std::atomic<std::uint32_t>* word, int op, std::uint32_t val) noexcept {
    return syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), op, val, nullptr, nullptr, 0);
}

// Claims children until none is left, those of the thread's own share
// first; shared by the audio thread (`self` 0) and workers (`self` w + 1).
// A child goes to whichever thread claims it first, so it renders with the
// scratch of its place in the stage (see Shared::scratch_of), never the
// claiming thread's: that would have to be placed again at every change of
// thread.
//
// Where a share goes on with a synth, the claim takes a run of up to a
// batch of the share's children, which render as a sequential group would
// render them (sibling synths of one definition together, in one batch):
// one at a time, every synth would render on its own, at about twice the
// cost of its place in a batch. Groups, whose costs differ far more, go one
// at a time, so that a thread that is done early can take one a slower
// thread has not begun. A run renders with the scratch of its first place,
// whose area holds a whole batch.
//
// Finished children are subtracted from `remaining` once, at the end, which
// halves the traffic on the shared counters.
std::size_t claim_children(WorkerPool::Shared& s, std::size_t self, node::NodeTree& tree,
                           const std::uint32_t* children, const dsp::ProcessCtx& ctx) noexcept {
    std::size_t done = 0;
    dsp::ProcessCtx child_ctx = ctx;
    const std::size_t threads = s.shares.size();
    for (std::size_t k = 0; k < threads; ++k) {
        WorkerPool::Shared::Share& share = s.shares[(self + k) % threads];
        for (;;) {
            // A share seen used up is passed over without a write to its line.
            const std::size_t at = share.next.load(std::memory_order_relaxed);
            if (at >= share.end) break;
            // (Another thread may claim `at` first: the claim then takes a
            // run of whatever follows, which renders right either way.)
            const std::size_t want = tree.slot(children[at]).synth() != nullptr ? node::kMaxBatch : 1;
            const std::size_t i = share.next.fetch_add(want, std::memory_order_acq_rel);
            if (i >= share.end) break;
            const std::size_t m = std::min(want, share.end - i);
            child_ctx.scratch = s.scratch_of(i);
            // Each thread walks on a stack of its own: its lane is its share.
            if (m == 1) {
                tree.process_index_seq(children[i], child_ctx, self);
            } else {
                tree.process_run(children + i, m, child_ctx, nullptr, self);
            }
            done += m;
        }
    }
    if (done) s.remaining.fetch_sub(done, std::memory_order_acq_rel);
    return done;
}

constexpr unsigned kSpinSteps = 4000;  // counts 1..3999 spin
constexpr unsigned kParkStep = 4064;   // counts 4000..4063 yield, then park

void worker_loop(WorkerPool::Shared& s, std::size_t w) noexcept {
    FlushDenormals::set_for_thread();
    s.tids[w].store(static_cast<std::int32_t>(gettid()), std::memory_order_release);
    std::uint64_t seen = 0;
    for (;;) {
        std::uint64_t g;
        unsigned count = 0;
        for (;;) {
            g = s.generation.load(std::memory_order_seq_cst);
            if (g != seen && (g & 1) == 0) break;
            if (s.shutdown.load(std::memory_order_acquire)) return;
            ++count;
            if (count < kSpinSteps) {
                TW_PAUSE();
            } else if (count < kParkStep) {
                std::this_thread::yield();
            } else {
                s.parked[w].store(1, std::memory_order_seq_cst);
                if (s.generation.load(std::memory_order_seq_cst) == seen &&
                    !s.shutdown.load(std::memory_order_seq_cst)) {
                    s.counters[w].parks.fetch_add(1, std::memory_order_relaxed);
                    s.parkers[w].park();
                }
                s.parked[w].store(0, std::memory_order_seq_cst);
                count = 0;
            }
        }
        if (s.shutdown.load(std::memory_order_acquire)) return;
        s.active.fetch_add(1, std::memory_order_seq_cst);
        if (s.generation.load(std::memory_order_seq_cst) != g) {
            s.active.fetch_sub(1, std::memory_order_seq_cst);
            continue;  // the stage changed under us; wait for the next one
        }
        if (s.stage_tree) {
            dsp::ProcessCtx ctx = s.stage_ctx;
            ctx.rate = ctx.sample_rate;
            const std::size_t done = claim_children(s, w + 1, *s.stage_tree, s.stage_children, ctx);
            s.counters[w].children.fetch_add(done, std::memory_order_relaxed);
        }
        s.active.fetch_sub(1, std::memory_order_seq_cst);
        seen = g;
    }
}

}  // namespace

void Parker::park() noexcept {
    // Consume a pending permit, or sleep until one arrives (spurious wake-ups
    // are harmless: the caller re-checks its condition).
    if (state_.exchange(0, std::memory_order_acquire) == 1) return;
    futex(&state_, FUTEX_WAIT_PRIVATE, 0);
    state_.store(0, std::memory_order_release);
}

void Parker::unpark() noexcept {
    if (state_.exchange(1, std::memory_order_release) == 0) futex(&state_, FUTEX_WAKE_PRIVATE, 1);
}

WorkerPool::WorkerPool(std::size_t workers) {
    if (workers == 0) return;
    shared_ = std::make_unique<Shared>(workers);
    handles_.reserve(workers);
    for (std::size_t w = 0; w < workers; ++w) {
        try {
            handles_.emplace_back([s = shared_.get(), w] { worker_loop(*s, w); });
        } catch (const std::system_error& e) {
            std::fprintf(stderr, "failed to spawn DSP worker: %s\n", e.what());
            std::abort();
        }
        name_thread(handles_.back().native_handle(), "tarnweave-dsp-" + std::to_string(w));
    }
    // Every worker has reported its id before the pool is handed out, so
    // `thread_ids` is complete.
    for (const auto& tid : shared_->tids)
        while (tid.load(std::memory_order_acquire) == 0) std::this_thread::yield();
}

WorkerPool::Counts WorkerPool::counts(std::size_t w) const noexcept {
    if (!shared_ || w >= shared_->counters.size()) return {};
    const Shared::Counters& c = shared_->counters[w];
    return {c.children.load(std::memory_order_relaxed), c.parks.load(std::memory_order_relaxed),
            c.wakes.load(std::memory_order_relaxed)};
}

std::vector<std::int32_t> WorkerPool::thread_ids() const {
    std::vector<std::int32_t> ids;
    if (!shared_) return ids;
    ids.reserve(shared_->tids.size());
    for (const auto& tid : shared_->tids) ids.push_back(tid.load(std::memory_order_acquire));
    return ids;
}

WorkerPool::~WorkerPool() {
    if (!shared_) return;
    shared_->shutdown.store(true, std::memory_order_seq_cst);
    shared_->generation.fetch_add(1, std::memory_order_seq_cst);
    for (auto& p : shared_->parkers) p.unpark();
    for (auto& t : handles_)
        if (t.joinable()) t.join();
}

void WorkerPool::run_stage(node::NodeTree& tree, const std::uint32_t* children, std::size_t count,
                           const dsp::ProcessCtx& ctx) noexcept {
    if (!shared_) {
        tree.process_run(children, count, ctx, this);
        return;
    }
    Shared& s = *shared_;
    s.generation.fetch_add(1, std::memory_order_seq_cst);  // odd: rewriting
    while (s.active.load(std::memory_order_seq_cst) != 0) TW_PAUSE();
    s.stage_tree = &tree;
    s.stage_children = children;
    s.stage_ctx = ctx;
    // Rounded up, so that the audio thread, which surely takes part, has
    // the first child even when the stage holds fewer children than threads.
    const std::size_t threads = s.shares.size();
    for (std::size_t t = 0; t < threads; ++t) {
        s.shares[t].next.store((t * count + threads - 1) / threads, std::memory_order_relaxed);
        s.shares[t].end = ((t + 1) * count + threads - 1) / threads;
    }
    s.remaining.store(count, std::memory_order_relaxed);
    s.generation.fetch_add(1, std::memory_order_seq_cst);  // even: published
    for (std::size_t w = 0; w < s.parked.size(); ++w) {
        if (s.parked[w].load(std::memory_order_seq_cst)) {
            s.counters[w].wakes.fetch_add(1, std::memory_order_relaxed);
            s.parkers[w].unpark();
        }
    }

    (void)claim_children(s, 0, tree, children, ctx);
    while (s.remaining.load(std::memory_order_acquire) != 0) TW_PAUSE();
    while (s.active.load(std::memory_order_seq_cst) != 0) TW_PAUSE();
}

}  // namespace tarnweave::engine
