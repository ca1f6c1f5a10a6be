/*
 * Renders a tree of synths and groups block by block and exchanges commands, events, replies and
 * discarded objects with a handle over rings. engine_pair_full builds both ends, which share the
 * counters, clocks, wake-up and control buses. Each process_block applies queued commands, renders
 * in pieces split where timed bundles fall due, writes the outputs, publishes clocks and meters,
 * and then carries out done actions and replies. Objects removed on the way go through GarbageSink
 * to the handle instead of being freed in the block. frames_ counts rendered frames, and origin_
 * is what is subtracted from it to get the transport position.
 */
#include "src/engine/engine.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tarnweave::engine {

namespace {

// The meter decay and the command budget below spell the block length out as 64, so a different
// length has to reach them too.
constexpr std::size_t kBlock = kBlockFrames;

// An unsigned sum that wraps comes out smaller than a. Clamping it keeps a transport bundle with a
// huge time in the far future instead of making it due at once.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
    const std::uint64_t s = a + b;
    return s < a ? std::numeric_limits<std::uint64_t>::max() : s;
}

// Joins several lambdas into one visitor: the using declaration puts their call operators in one
// overload set, from which std::visit picks by the alternative held.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Raises a shared maximum; only the engine raises it, a reader may reset it.
void raise(std::atomic<float>& max, float value) noexcept {
    // A failed exchange reloads seen, so the loop compares against the newest maximum and stops
    // once that is at least value. A NaN value fails the comparison and changes nothing.
    float seen = max.load(std::memory_order_relaxed);
    while (value > seen && !max.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}

// out[2i] = left[i], out[2i + 1] = right[i] for i < n: the stereo output,
// four frames at a time.
void interleave_pair(const float* left, const float* right, float* out, std::size_t n) noexcept {
    std::size_t i = 0;
#if defined(__x86_64__)
    // unpacklo yields l0 r0 l1 r1 and unpackhi l2 r2 l3 r3. The unaligned loads and stores put no
    // alignment demand on the caller's buffer. With n = 50 the vector loop covers frames 0 to 47
    // and the scalar loop the last two.
    for (; i + 4 <= n; i += 4) {
        const __m128 l = _mm_loadu_ps(left + i);
        const __m128 r = _mm_loadu_ps(right + i);
        _mm_storeu_ps(out + 2 * i, _mm_unpacklo_ps(l, r));
        _mm_storeu_ps(out + 2 * i + 4, _mm_unpackhi_ps(l, r));
    }
#endif
    for (; i < n; ++i) {
        out[2 * i] = left[i];
        out[2 * i + 1] = right[i];
    }
}

// The callback given to synths through ReplySink; ctx is the sending end of the reply ring. The
// copy is there because msg is const while the ring wants an object it may take over.
void push_reply(void* ctx, const dsp::ReplyMsg& msg) noexcept {
    dsp::ReplyMsg copy = msg;
    (void)static_cast<RingSender<dsp::ReplyMsg>*>(ctx)->try_push(copy);  // dropped when full
}

}  // namespace

// ---------------------------------------------------------------------------
// GarbageSink

GarbageSink::Went GarbageSink::push(Garbage&& g) noexcept {
    // The fallbacks reuse g, so this chain depends on a refused push leaving the record unmoved.
    if (tx_.try_push(g)) return Went::ring;
    if (overflow_.push_back(std::move(g))) return Went::overflow;
    // Both full: abandon the record without running its destructor. Whatever
    // it owns is never reclaimed, which is the price of never freeing here.
    // A bundle's record is counted, so that the server still learns that
    // the bundle has left the engine's queues.
    if (grave_.bundles != nullptr && std::holds_alternative<garbage::BundleCmds>(g.v))
        grave_.bundles->fetch_add(1, std::memory_order_relaxed);
    // Moving into raw storage leaves g emptied for its owner to destroy. The same bytes serve each
    // abandoned record, and the previous occupant is overwritten without a destructor call.
    new (grave_.bytes) Garbage(std::move(g));
    ++grave_.abandoned;
    return Went::grave;
}

// Sends a node event without letting it overtake events already waiting in held_. When it cannot
// be held and the ring refuses it as well, the event is lost and counted if a counter is attached.
void GarbageSink::event(NodeEvent ev) noexcept {
    // Behind held events while there are any (and room to hold it).
    if (!held_.empty() && held_.push_back(ev)) return;
    if (!events_.try_push(ev) && grave_.dropped_events != nullptr)
        grave_.dropped_events->fetch_add(1, std::memory_order_relaxed);
}

void GarbageSink::consume(node::FreedNode&& freed) noexcept {
    // The 1 in the third field marks an end; placed_event puts 0 there for a node that was placed
    // or moved.
    NodeEvent ev{freed.id, freed.parent, 1, static_cast<std::uint8_t>(freed.is_group() ? 1 : 0)};
    // The remains go first: a reader that sees the end event finds them in
    // the garbage ring already, and the server relies on that to name a
    // group in its end notification.
    Went went;
    if (auto* s = std::get_if<node::SynthEntry>(&freed.kind))
        went = push(garbage::FreedSynth{freed.id, std::move(s->node)});
    else
        went = push(garbage::FreedGroup{freed.id, std::move(std::get<node::Group>(freed.kind))});
    // Remains in the overflow list have not reached the reader, so their event waits in held_
    // until drain_overflow has passed them on. Remains that went to the grave will not arrive at
    // all, so their event has nothing to wait for.
    if (went == Went::overflow && held_.push_back(ev)) return;
    event(ev);
}

// ---------------------------------------------------------------------------
// Construction

// The tree walks on one stack per thread that renders: the audio thread and
// each worker.
Engine::Engine(std::size_t max_nodes, std::size_t workers) : tree_(max_nodes, workers + 1), workers_(workers) {}

Engine::~Engine() = default;

// Builds the engine and its handle together, giving each one end of the four rings. The block's
// queues and tables get their sizes here, before any rendering. Both sides hold shared ownership
// of the control buses, counters, clocks and wake-up, so either may be destroyed first.
std::pair<std::unique_ptr<Engine>, EngineHandle> engine_pair_full(std::size_t outputs, std::size_t workers,
                                                                  std::shared_ptr<Segment> segment,
                                                                  std::size_t audio_buses,
                                                                  std::size_t control_buses,
                                                                  float sample_rate, Limits limits) {
    audio_buses = std::clamp<std::size_t>(audio_buses, std::max<std::size_t>(outputs, 1), 128);
    if (outputs < 1 || outputs > audio_buses) {
        std::fprintf(stderr, "engine: output count %zu outside 1..%zu\n", outputs, audio_buses);
        std::abort();
    }
    const std::size_t max_nodes = std::max<std::size_t>(limits.max_nodes, 1);

    // The garbage and event rings scale with the tree: for 8192 nodes each is asked for 16384
    // records. The floors apply to small trees, up to 512 nodes for garbage and 1024 for events.
    auto [cmd_tx, cmd_rx] = make_ring<Cmd>(kCmdRing);
    auto [garbage_tx, garbage_rx] = make_ring<Garbage>(std::max<std::size_t>(1024, 2 * max_nodes));
    auto [events_tx, events_rx] = make_ring<NodeEvent>(std::max<std::size_t>(2048, 2 * max_nodes));
    auto [replies_tx, replies_rx] = make_ring<dsp::ReplyMsg>(kReplyRing);
    auto counters = std::make_shared<Counters>();
    auto wake = std::make_shared<LoopWake>();

    std::unique_ptr<Engine> e(new Engine(max_nodes, workers));
    EngineHandle h;

    // With a segment the control buses are the segment's own floats, so whoever maps it sees the
    // same values, and the control_buses argument goes unused. Tap routes exist only in this case;
    // -1 means that no bus is routed to the tap.
    if (segment) {
        segment->set_sample_rate(static_cast<double>(sample_rate));
        e->buses_.control_owner = segment;
        e->buses_.control = segment->control_buses();
        e->buses_.control_count = segment->control_bus_count();
        e->tap_routes_.assign(segment->tap_count(), -1);
        e->tap_positions_.assign(segment->tap_count(), 0);
    } else {
        // The trailing parentheses zero the floats. A request for 0 buses still allocates one
        // float, while control_count stays 0 and refuses every index.
        auto mem = std::shared_ptr<float[]>(new float[std::max<std::size_t>(control_buses, 1)]());
        // The pointer has to be read before mem is moved into control_owner on the next line,
        // which leaves mem null.
        e->buses_.control = mem.get();
        e->buses_.control_owner = std::move(mem);
        e->buses_.control_count = control_buses;
    }
    auto clocks = std::make_shared<SharedClocks>();

    e->buses_.audio = AlignedBlocks(audio_buses);
    e->buffers_.resize(limits.max_buffers);
    // These lists have a fixed capacity: a push beyond it is refused instead of growing the list,
    // which is why GarbageSink and queue_bundle handle a full one.
    e->overflow_ = FixedList<Garbage>(kGarbageOverflow);
    e->held_events_ = FixedList<NodeEvent>(kGarbageOverflow);
    e->sched_ = FixedList<ScheduledBundle>(kBundleQueue);
    e->sched_transport_ = FixedList<ScheduledBundle>(kBundleQueue);
    e->clocks_ = clocks;
    e->segment_ = segment;
    e->cmd_rx_ = std::move(cmd_rx);
    e->garbage_tx_ = std::move(garbage_tx);
    e->events_tx_ = std::move(events_tx);
    e->replies_tx_ = std::move(replies_tx);
    e->wake_ = wake;
    e->counters_ = counters;
    // Raw pointers into the shared counters. They stay valid because the engine keeps its own
    // reference in counters_.
    e->grave_.bundles = &counters->abandoned_bundles;
    e->grave_.dropped_events = &counters->dropped_events;
    e->outputs_ = outputs;
    e->sample_rate_ = sample_rate;
    // The factor applied per block makes a meter fall to a tenth, 20 dB, in one second. At 48000
    // Hz it is about 0.99693, applied 750 times a second.
    e->meter_decay_ = std::pow(10.0f, -64.0f / std::max(sample_rate, 1.0f));
    if (limits.command_budget > 0.0f) {
        using Tick = std::chrono::steady_clock::duration;
        // The budget is a share of one block's duration: 0.25 at 48000 Hz gives 0.25 * 64 / 48000
        // s, about 333 microseconds.
        const auto budget = std::chrono::duration_cast<Tick>(
            std::chrono::duration<double>(static_cast<double>(limits.command_budget) * 64.0 /
                                          static_cast<double>(std::max(sample_rate, 1.0f))));
        // At least one tick, because process_block reads a zero budget as no budget, and a tiny
        // share could round down to that.
        e->command_budget_ = std::max(budget, Tick(1));
    }

    h.cmd_tx_ = std::move(cmd_tx);
    h.garbage_rx_ = std::move(garbage_rx);
    h.events_rx_ = std::move(events_rx);
    h.replies_rx_ = std::move(replies_rx);
    // Copied from the engine, so this must come after the branch above has set up its buses.
    h.control_owner_ = e->buses_.control_owner;
    h.control_ = e->buses_.control;
    h.control_count_ = e->buses_.control_count;
    h.clocks_ = clocks;
    h.counters_ = counters;
    h.segment_ = std::move(segment);
    h.wake_ = std::move(wake);
    h.outputs = outputs;
    h.audio_buses = audio_buses;
    h.max_nodes = max_nodes;
    h.max_buffers = limits.max_buffers;
    h.max_graph_children = std::max<std::size_t>(limits.max_graph_children, 1);
    // Brought into 1 to 32: a limit of 0 becomes 1 and one of 100 becomes 32.
    h.max_ugen_inputs = limits.max_ugen_inputs == 0 ? 1 : std::min<std::size_t>(limits.max_ugen_inputs, 32);
    h.sample_rate = sample_rate;
    return {std::move(e), std::move(h)};
}

// Hands the command back when the ring is full, so the caller still owns it and can retry. sent_
// counts only accepted commands, as commands_applied_ counts those taken out; a bundle counts once
// in both, whatever it contains.
std::optional<Cmd> EngineHandle::send(Cmd cmd) noexcept {
    if (cmd_tx_.try_push(cmd)) {
        ++sent_;
        return std::nullopt;
    }
    return std::optional<Cmd>(std::move(cmd));
}

// The ring must carry samples interleaved by frame with exactly `inputs` per frame. read_input
// pops them in that order, so another count would shift samples between channels.
void Engine::attach_input(RingReceiver<float> input, std::size_t inputs) noexcept {
    input_ = std::move(input);
    inputs_ = inputs;
}

// ---------------------------------------------------------------------------
// The block cycle

void Engine::process_block(std::span<float> out) noexcept {
    using Clock = std::chrono::steady_clock;
    // Without load_clock_ no clock is read and every time point is the same default one. The
    // budget needs a real start time even then, hence the separate choice for start.
    const auto now = [this] { return load_clock_ ? Clock::now() : Clock::time_point{}; };
    const bool budgeted = command_budget_.count() != 0;
    const auto start = budgeted ? Clock::now() : now();
    // Without a loop to wake the block skips the bookkeeping altogether.
    const bool wakes = wake_->is_open();
    // Compared again near the end of the block, so the loop is woken only if this block handed
    // something over.
    const std::size_t handed_before = wakes ? handed_over() : 0;

    // Only the commands already queued when the block began (at most the
    // ring's capacity), and with a budget only while it lasts (at least one
    // command per block): a sender that refills the ring as fast as it
    // empties slows its own commands, never the block.
    for (std::size_t queued = cmd_rx_.size(); queued > 0; --queued) {
        auto c = cmd_rx_.try_pop();
        if (!c) break;
        apply(std::move(*c));
        ++commands_applied_;
        if (budgeted && Clock::now() - start >= command_budget_) break;
    }
    // Retries what earlier blocks and the commands just applied could not fit in the rings.
    drain_overflow();
    const auto commands_done = now();
    // Clearing has to precede read_input, which writes the input samples into these same buses.
    buses_.clear_audio();
    read_input();

    // Sub-blocks: render up to each due bundle, run it, go on.
    const std::uint64_t block_start = frames_;
    // offset is how many frames of this block are already rendered. stopped_since is where in the
    // block the transport last stopped, 0 if it was stopped when rendering began.
    std::size_t offset = 0;
    std::size_t stopped_since = 0;
    bool was_stopped = !transport_running_;
    for (;;) {
        const bool have_s = !sched_.empty();
        // A stopped transport holds its own bundles back however late they are; those in sched_
        // keep running.
        const bool have_t = transport_running_ && !sched_transport_.empty();
        const std::uint64_t s_due = have_s ? sched_.front().time : 0;
        // Transport bundles are stored relative to origin_, so adding it gives the engine frame at
        // which they fall due under the present origin.
        const std::uint64_t t_due = have_t ? saturating_add(sched_transport_.front().time, origin_) : 0;
        // At equal times the sched_ bundle goes first.
        const bool take_t = have_t && (!have_s || t_due < s_due);
        if (!take_t && !have_s) break;
        const std::uint64_t due = take_t ? t_due : s_due;
        if (due >= block_start + kBlock) break;
        // With block_start 640, a bundle due at 700 gets at = 60: frames 0 to 59 render first,
        // then the bundle runs, then the rest follows. An overdue bundle gets 0 and runs at the
        // current offset, since rendered frames cannot be revisited.
        const std::size_t at = due < block_start ? 0 : static_cast<std::size_t>(due - block_start);
        FixedList<ScheduledBundle>& queue = take_t ? sched_transport_ : sched_;
        if (at > offset && may_defer_front(queue)) {
            // Nothing already rendering notices the bundle: its synths
            // start at `at` within the one pass, which then need not stop.
            defer_at_ = at;
            // apply passes defer_at_ to the tree for each synth the bundle adds. offset stays put
            // because nothing has been rendered, and the reset to 0 keeps later adds from
            // inheriting the delay.
            run_front_bundle(queue);
            defer_at_ = 0;
            continue;
        }
        if (at > offset) {
            render(offset, at);
            offset = at;
        }
        run_front_bundle(queue);
        const bool now_stopped = !transport_running_;
        // The origin moves by the frames spent stopped, so the position resumes where it stood. It
        // is corrected here and not at the block's end because t_due for later bundles in this
        // block depends on it.
        if (was_stopped && !now_stopped) origin_ += offset - stopped_since;
        if (!was_stopped && now_stopped) stopped_since = offset;
        was_stopped = now_stopped;
    }
    if (offset != kBlock) render(offset, kBlock);
    tree_.end_deferred();
    // Covers a stop lasting to the end of the block. A stop at frame 20 adds 44 to the origin
    // while frames_ grows by 64, so the position advances by the 20 frames that were played.
    if (!transport_running_) origin_ += kBlock - stopped_since;

    // Interleave the output buses into the caller's buffer.
    const std::size_t out_frames = std::min(out.size() / outputs_, kBlock);
    // Only whole frames are written: a buffer of 100 floats with 2 outputs receives 50 frames, and
    // space beyond one block stays untouched.
    if (outputs_ == 2) {
        interleave_pair(buses_.audio_in(0), buses_.audio_in(1), out.data(), out_frames);
    } else {
        for (std::size_t c = 0; c < outputs_; ++c) {
            const float* bus = buses_.audio_in(c);
            for (std::size_t i = 0; i < out_frames; ++i) out[i * outputs_ + c] = bus[i];
        }
    }

    // Advanced only now, so the positions published below are those at the end of the block.
    frames_ += kBlock;
    const std::uint64_t transport_pos = frames_ > origin_ ? frames_ - origin_ : 0;
    clocks_->transport_pos.store(transport_pos, std::memory_order_release);
    clocks_->transport_origin.store(origin_, std::memory_order_release);
    // Stored last with release order: a reader that acquires this frame count also sees transport
    // values at least as new.
    clocks_->frame_clock.store(frames_, std::memory_order_release);
    if (segment_) publish_segment();

    // Counted before the done actions below, so nodes freed by those leave the published totals
    // one block later.
    counters_->synths.store(static_cast<std::uint32_t>(tree_.synths()), std::memory_order_relaxed);
    counters_->ugens.store(static_cast<std::uint32_t>(tree_.ugens()), std::memory_order_relaxed);
    counters_->groups.store(static_cast<std::uint32_t>(tree_.groups()), std::memory_order_relaxed);
    counters_->held_back.store(overflow_.size() + held_events_.size(), std::memory_order_relaxed);
    counters_->commands_applied.store(commands_applied_, std::memory_order_release);

    const auto done_start = now();
    {
        // Done actions change the tree, so they wait until rendering is over and no walk is under
        // way.
        GarbageSink gs = sink();
        const std::size_t n = tree_.take_done_count();
        for (std::size_t i = 0; i < n; ++i) {
            auto [id, code] = tree_.done_entry(i);
            tree_.apply_done_action(id, code, gs);
        }
    }
    {
        const std::size_t n = tree_.take_reply_count();
        const dsp::ReplySink reply_sink{&replies_tx_, &push_reply};
        for (std::size_t i = 0; i < n; ++i) {
            node::NodeSlot& s = tree_.slot(tree_.reply_slot(i));
            // A listed slot may no longer hold a synth after the done actions just applied, hence
            // the test.
            if (auto* e = s.synth()) e->node->drain_replies(s.id, reply_sink);
        }
    }
    // The block's one system call, and only when the server has something
    // to collect: the loop then hears of it now, not at its time-out.
    if (wakes && handed_over() != handed_before) wake_->signal();

    // Load: the share of the block's duration spent rendering it, averaged
    // with a one-second time constant.
    if (!load_clock_) return;
    const auto end = Clock::now();
    const float block_time = static_cast<float>(kBlock) / sample_rate_;
    // Turns a duration into a share of the block's time: 0.4 ms of a 1.333 ms block at 48000 Hz is
    // 0.3. Above 1 the block took longer than the audio it produced.
    const auto share = [block_time](Clock::duration d) {
        return static_cast<float>(std::chrono::duration<double>(d).count()) / block_time;
    };
    const float load = share(end - start);
    // A one-pole average whose coefficient is the block's length in seconds, so its settling time
    // does not depend on the sample rate.
    load_avg_ += block_time * (load - load_avg_);
    counters_->load.store(load_avg_, std::memory_order_relaxed);
    raise(counters_->peak_load, load);
    if (load > 1.0f) counters_->overruns.fetch_add(1, std::memory_order_relaxed);
    counters_->block_loads[block_load_bucket(load)].fetch_add(1, std::memory_order_relaxed);
    raise(counters_->worst_load, load);
    raise(counters_->worst_command_load, share(commands_done - start));
    raise(counters_->worst_done_load, share(end - done_start));
}

// Renders frames [from, to) of the current block through the whole tree, starting at the root in
// slot 0. Successive calls must cover the block in order without gaps. The fault pointer is set
// only offline; live it is null.
void Engine::render(std::size_t from, std::size_t to) noexcept {
    dsp::ProcessCtx ctx;
    ctx.buses = &buses_;
    ctx.buffers = buffers_.data();
    ctx.buffer_count = buffers_.size();
    ctx.offset = from;
    ctx.frames = to - from;
    ctx.rate = sample_rate_;
    ctx.sample_rate = sample_rate_;
    ctx.scratch = scratch_.data();
    ctx.offline = offline_;
    ctx.fault = offline_ ? &offline_fault_ : nullptr;
    tree_.process_index(0, ctx, &workers_);
}

// Puts the inputs on the buses after the outputs: with 2 outputs, input 0 goes to bus 2 and input
// 1 to bus 3.
void Engine::read_input() noexcept {
    if (!input_ || inputs_ == 0) return;
    const std::size_t last = buses_.audio_count() - 1;
    for (std::size_t i = 0; i < kBlock; ++i) {
        for (std::size_t c = 0; c < inputs_; ++c) {
            const auto sample = input_.try_pop();
            // Channels beyond the last bus all land on it, and the highest one remains. They are
            // popped all the same, because skipping them would misalign the frames that follow. A
            // missing sample becomes silence.
            buses_.audio_bus(std::min(outputs_ + c, last))[i] = sample ? *sample : 0.0f;
        }
    }
}

// Copies the routed buses into their tap rings and updates meters and clocks in the segment. The
// audio buses must still hold the finished block, and frames_ must already be advanced.
void Engine::publish_segment() noexcept {
    Segment& seg = *segment_;
    const std::size_t audio = buses_.audio_count();
    const std::size_t tap_frames = seg.tap_frames();
    for (std::size_t t = 0; t < tap_routes_.size(); ++t) {
        const std::int32_t b = tap_routes_[t];
        if (b < 0 || static_cast<std::size_t>(b) >= audio) continue;
        // The position is the engine's own count: the one in the segment
        // may have been written by anyone, and off the 64-sample grid it
        // would put the block past the end of the ring.
        const std::uint64_t w = tap_positions_[t];
        // With tap_frames 16384 and w = 16448 the block lands at frame 64. The copy below does not
        // wrap, so the ring length must be a multiple of the block.
        float* dst = seg.tap_samples(t) + (w % tap_frames);
        const float* src = buses_.audio_in(static_cast<std::size_t>(b));
        for (std::size_t i = 0; i < kBlock; ++i)
            std::atomic_ref<float>(dst[i]).store(src[i], std::memory_order_relaxed);
        tap_positions_[t] = w + kBlock;
        // Release order after the samples: a reader that acquires the new position also sees the
        // block it covers.
        seg.tap_write_pos(t).store(w + kBlock, std::memory_order_release);
    }
    float* meters = seg.meters();
    const std::size_t metered = std::min(audio, Segment::kBusSlots);
    for (std::size_t i = 0; i < metered; ++i) {
        const float* bus = buses_.audio_in(i);
        float peak = 0.0f;
        for (std::size_t k = 0; k < kBlock; ++k) {
            const float a = std::fabs(bus[k]);
            if (a > peak) peak = a;  // NaN never compares greater
        }
        // A meter rises at once and falls by the decay factor. The decay works from the engine's
        // own meters_, so a value written into the segment by others does not feed back.
        meters_[i] = std::max(peak, meters_[i] * meter_decay_);
        std::atomic_ref<float>(meters[i]).store(meters_[i], std::memory_order_relaxed);
    }
    seg.set_transport_pos(frames_ > origin_ ? frames_ - origin_ : 0);
    seg.set_frame_clock(frames_);
}

// Moves held-back remains and then events into their rings, as far as there is room. Remains leave
// from the back of the list, so their order is not kept.
void Engine::drain_overflow() noexcept {
    while (!overflow_.empty()) {
        if (!garbage_tx_.try_push(overflow_.back())) return;  // stays at the end of the list
        overflow_.pop_back();
    }
    // Every held event's remains are in the ring now: the events go in order,
    // as far as their ring takes them.
    std::size_t sent = 0;
    while (sent < held_events_.size() && events_tx_.try_push(held_events_[sent])) ++sent;
    // Only the events that were sent are removed; the rest keep their order for the next block.
    for (; sent > 0; --sent) held_events_.erase(0);
}

// ---------------------------------------------------------------------------
// Commands

void Engine::set_transport_paused() noexcept {
    // The group follows the transport: paused while it is stopped, running otherwise. Without a
    // group a stop affects only the transport queue.
    if (transport_group_) tree_.set_paused(*transport_group_, !transport_running_);
}

// Carries out one command, whether straight from the ring or out of a timed bundle. Commands for
// unknown ids have no effect. Objects a command brought but could not place go to the sink, since
// letting cmd destroy them would free memory on the audio thread.
void Engine::apply(Cmd cmd) noexcept {
    GarbageSink gs = sink();
    auto with_synth = [&](std::int32_t id, auto&& fn) {
        const std::uint32_t s = tree_.find(id);
        if (s == node::NodeTree::kNoSlot) return;
        if (auto* e = tree_.slot(s).synth()) fn(*e);
    };
    std::visit(
        Overloaded{
            [&](cmd::AddSynth& c) {
                c.node->set_node_id(c.id);
                node::NodeKind kind{node::SynthEntry{std::move(c.node), c.usage}};
                // The token is the synth's address, read before insert can take the node out of
                // kind. On refusal the node must still be in kind, because the else branch sends
                // it back from there.
                const auto token = reinterpret_cast<std::uintptr_t>(std::get<node::SynthEntry>(kind).node.get());
                if (auto parent = tree_.insert(c.id, kind, c.target, c.add_action, gs, defer_at_)) {
                    NodeEvent ev = placed_event(c.id, *parent, false);
                    ev.token = token;
                    gs.event(ev);
                } else {
                    gs.push(garbage::RefusedSynth{c.id, std::move(std::get<node::SynthEntry>(kind).node)});
                }
            },
            [&](cmd::AddGroup& c) {
                // A group's token is the address of its child array, read before the group is
                // moved.
                const auto token = reinterpret_cast<std::uintptr_t>(c.group.children.data());
                node::NodeKind kind{std::move(c.group)};
                if (auto parent = tree_.insert(c.id, kind, c.target, c.add_action, gs)) {
                    NodeEvent ev = placed_event(c.id, *parent, true);
                    ev.token = token;
                    gs.event(ev);
                } else {
                    gs.push(garbage::RefusedGroup{c.id, std::move(std::get<node::Group>(kind))});
                }
            },
            [&](cmd::Free& c) { tree_.free(c.id, gs); },
            [&](cmd::FreeAll& c) { tree_.free_all(c.id, gs); },
            [&](cmd::DeepFree& c) { tree_.deep_free(c.id, gs); },
            [&](cmd::Run& c) { tree_.set_paused(c.id, c.run == 0); },
            [&](cmd::TransportRun& c) {
                transport_running_ = c.running != 0;
                set_transport_paused();
            },
            [&](cmd::TransportGroup& c) {
                // The former group is resumed before it is forgotten; otherwise a stopped
                // transport would leave it paused with nothing to restart it. A negative id only
                // detaches it.
                if (transport_group_) tree_.set_paused(*transport_group_, false);
                transport_group_.reset();
                if (c.id >= 0) {
                    transport_group_ = c.id;
                    set_transport_paused();
                }
            },
            [&](cmd::Move& c) {
                if (!tree_.move_node(c.id, c.target, c.move_action)) return;
                const std::uint32_t s = tree_.find(c.id);
                if (s == node::NodeTree::kNoSlot || s == 0) return;
                // The parent is looked up after the move, so the event names the new one. moved =
                // 1 tells it from the event of a new node.
                NodeEvent ev = placed_event(c.id, tree_.slot(tree_.slot(s).parent).id,
                                            tree_.slot(s).group() != nullptr);
                ev.moved = 1;
                gs.event(ev);
            },
            [&](cmd::SetControl& c) {
                with_synth(c.id, [&](node::SynthEntry& e) { e.node->set_control(c.index, c.value); });
            },
            [&](cmd::MapControl& c) {
                const std::uint32_t s = tree_.find(c.id);
                if (s == node::NodeTree::kNoSlot) return;
                if (auto* e = tree_.slot(s).synth()) {
                    e->node->map_control(c.index, c.bus, c.rate);
                    tree_.recheck_split_free(s);
                }
            },
            [&](cmd::SetBuffer& c) {
                if (c.slot < buffers_.size()) {
                    std::swap(buffers_[c.slot], c.buffer);  // the old buffer is now in c.buffer
                    if (c.buffer) gs.push(garbage::ReleasedBuffer{std::move(c.buffer)});
                } else if (c.buffer) {
                    // A slot out of range changes nothing, but the buffer still travels back
                    // through the sink.
                    gs.push(garbage::ReleasedBuffer{std::move(c.buffer)});
                }
            },
            [&](cmd::SetBus& c) {
                if (c.index < buses_.control_count) buses_.set_control_value(c.index, c.value);
            },
            [&](cmd::SetTap& c) {
                if (c.tap >= tap_routes_.size()) return;
                const std::int32_t old = tap_routes_[c.tap];
                // The route changes before the search below, so the tap cannot find itself as the
                // bus's remaining user.
                tap_routes_[c.tap] = c.bus;
                if (segment_) {
                    std::int32_t* table = segment_->bus_tap_table();
                    const auto set = [table](std::int32_t bus, std::int32_t tap) {
                        std::atomic_ref<std::int32_t>(table[bus]).store(tap, std::memory_order_relaxed);
                    };
                    // The old bus keeps an entry while another tap still
                    // routes it (bounded by the tap count).
                    if (old >= 0 && old < 128 && old != c.bus) {
                        // If taps 0 and 1 both follow bus 5 and tap 0 moves to bus 7, the entry of
                        // bus 5 becomes 1 and that of bus 7 becomes 0. With no other tap on the
                        // old bus its entry becomes -1.
                        std::int32_t other = -1;
                        for (std::size_t t = 0; t < tap_routes_.size() && other < 0; ++t)
                            if (tap_routes_[t] == old) other = static_cast<std::int32_t>(t);
                        set(old, other);
                    }
                    if (c.bus >= 0 && c.bus < 128) set(c.bus, static_cast<std::int32_t>(c.tap));
                }
            },
            [&](cmd::SetUsage& c) { tree_.set_usage(c.id, c.usage); },
            [&](cmd::SetParallel& c) {
                const std::uint32_t s = tree_.find(c.id);
                if (s == node::NodeTree::kNoSlot) return;
                if (auto* g = tree_.slot(s).group()) g->parallel = c.parallel != 0;
            },
            [&](cmd::Bundle& c) { queue_bundle(std::move(c)); },
            [&](cmd::ClearSched&) {
                for (auto* q : {&sched_, &sched_transport_}) {
                    // The dropped bundles are not run; their command storage goes to the sink
                    // before the queue is emptied.
                    for (auto& b : *q) gs.push(garbage::BundleCmds{std::move(b.cmds)});
                    q->clear();
                }
            },
            [&](cmd::UGenCmd& c) {
                with_synth(c.id, [&](node::SynthEntry& e) { e.node->ugen_command(c.ugen, c.args); });
            },
        },
        cmd.v);
}

// Describes where a node stands now, so it must be called after the tree has placed it.
// after_sibling stays 0 when no preceding sibling is found.
NodeEvent Engine::placed_event(std::int32_t id, std::int32_t parent, bool is_group) const noexcept {
    NodeEvent ev{id, parent, 0, static_cast<std::uint8_t>(is_group ? 1 : 0)};
    // The offline renderer keeps no account of where nodes stand: the
    // sibling is only looked for live.
    if (offline_) return ev;
    if (const auto prev = tree_.sibling_id(id, -1)) {
        ev.after_sibling = 1;
        ev.prev = *prev;
    }
    return ev;
}

// Follows parent links up from the node. The group itself counts as inside, and testing it before
// the root lets the root serve as the transport group.
bool Engine::inside_transport_group(std::int32_t id, std::uint32_t group_slot) const noexcept {
    std::uint32_t s = tree_.find(id);
    if (s == node::NodeTree::kNoSlot) return false;
    // The bound ends the walk after as many steps as the tree has slots, even if the links did not
    // lead to the root.
    for (std::size_t steps = 0; steps <= tree_.capacity(); ++steps) {
        if (s == group_slot) return true;
        if (s == 0) return false;
        s = tree_.slot(s).parent;
    }
    return false;
}

// Whether any command in the bundle touches the transport group, tested against the tree as it is
// when the bundle is queued. A node the bundle itself will create is not found yet; its add
// command counts through its target.
bool Engine::refers_to_transport(const TimedCmds& cmds) const noexcept {
    if (!transport_group_) return false;
    const std::uint32_t g = tree_.find(*transport_group_);
    if (g == node::NodeTree::kNoSlot) return false;
    auto inside = [&](std::int32_t id) { return inside_transport_group(id, g); };
    // all_of asks whether every command lies outside the group, so its negation means that at
    // least one lies inside.
    return !cmds.all_of([&](const Cmd& c) {
        return ! std::visit(Overloaded{
                                        [&](const cmd::AddSynth& x) { return inside(x.target); },
                                        [&](const cmd::AddGroup& x) { return inside(x.target); },
                                        [&](const cmd::Free& x) { return inside(x.id); },
                                        [&](const cmd::FreeAll& x) { return inside(x.id); },
                                        [&](const cmd::DeepFree& x) { return inside(x.id); },
                                        [&](const cmd::Run& x) { return inside(x.id); },
                                        [&](const cmd::SetControl& x) { return inside(x.id); },
                                        [&](const cmd::MapControl& x) { return inside(x.id); },
                                        [&](const cmd::SetUsage& x) { return inside(x.id); },
                                        [&](const cmd::SetParallel& x) { return inside(x.id); },
                                        [&](const cmd::UGenCmd& x) { return inside(x.id); },
                                        [&](const cmd::Move& x) { return inside(x.id) || inside(x.target); },
                                        [&](const auto&) { return false; },
                                    },
                                    c.v);
    });
}

// Files a bundle by due time in the transport's queue or the ordinary one. A full queue refuses
// it, and its commands go to the sink without being run.
void Engine::queue_bundle(cmd::Bundle&& b) noexcept {
    GarbageSink gs = sink();
    const bool transport = refers_to_transport(b.cmds);
    auto& queue = transport ? sched_transport_ : sched_;
    if (queue.full()) {
        gs.push(garbage::BundleCmds{std::move(b.cmds)});
        return;
    }
    // Stored as a transport position: time 1000 with origin 300 becomes 700, and if the transport
    // then stops for 200 frames the bundle falls due at 1200. A time before the origin becomes 0.
    const std::uint64_t time = transport ? (b.time > origin_ ? b.time - origin_ : 0) : b.time;
    // Passing over equal times keeps arrival order: a new 20 in 10, 20, 20, 30 goes in at index 3.
    std::size_t at = 0;
    while (at < queue.size() && queue[at].time <= time) ++at;
    (void)queue.insert(at, ScheduledBundle{std::move(b.cmds), time});
}

// Tells whether the front bundle can take effect inside one render pass instead of splitting it.
// Anything but plain adds rules this out, since it could change nodes already sounding. The queue
// must not be empty.
bool Engine::may_defer_front(const FixedList<ScheduledBundle>& queue) const noexcept {
    if (!tree_.calls_split_free()) return false;
    std::size_t synths = 0;
    // synths is counted as a side effect of the test, so it is complete only when every command
    // passed, and the return reads it only then.
    const bool adds_only = queue[0].cmds.all_of([&](const Cmd& c) {
        if (const auto* a = std::get_if<cmd::AddSynth>(&c.v)) {
            ++synths;
            return a->add_action <= 3;  // a replace ends a node mid-block
        }
        if (const auto* g = std::get_if<cmd::AddGroup>(&c.v)) return g->add_action <= 3;
        return false;
    });
    return adds_only && tree_.can_defer(synths);
}

// Takes the front bundle out of its queue before applying it, because a command inside may itself
// queue a bundle or clear the queues. The emptied command list then goes to the sink.
void Engine::run_front_bundle(FixedList<ScheduledBundle>& queue) noexcept {
    TimedCmds cmds = std::move(queue.front().cmds);
    queue.erase(0);
    cmds.for_each([&](Cmd& c) { apply(std::move(c)); });
    cmds.clear();  // keeps the storage, which goes back to be freed
    sink().push(garbage::BundleCmds{std::move(cmds)});
}

}  // namespace tarnweave::engine
