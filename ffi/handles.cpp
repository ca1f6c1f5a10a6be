// The stateful families: scheduler, sample-clock model and id registries,
// and the random generator whose only state is the caller's word.
//
// Functions that allocate or take a registry's lock run through the
// exception barrier and give their neutral result when anything is thrown;
// the others call only noexcept code.
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>

#include "core/c_guard.hpp"
#include "core/clocksync.hpp"
#include "core/registry.hpp"
#include "core/rng.hpp"
#include "core/tempoclock.hpp"
#include "ffi/tarnweave_ffi.h"

// Unlike TarnweaveRegistry, this handle carries no mutex and its functions take none, so the
// callers must keep a push, pop or clear from overlapping other calls on the same handle.
struct TarnweaveScheduler {
    tarnweave::tempoclock::Scheduler queue;
};

struct TarnweaveSampleClockModel {
    tarnweave::clocksync::SampleClockModel model;
};

// Node ids travel as OSC int32 values, so every id a registry hands out must
// fit one: a wider id would be truncated on the wire and collide with
// another.
struct TarnweaveRegistry {
    // Mutable so that the queries on a const registry (contains, in_use, capacity) can lock it
    // too.
    mutable std::mutex lock;
    tarnweave::Registry ids;
};

namespace {

// The limits are int32 values held in 64 bits, because the room calculations need the width: from
// kIdMin, kIdMax - base + 1 is 2^32.
constexpr std::int64_t kIdMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kIdMax = std::numeric_limits<std::int32_t>::max();

// One generator step of the caller's word (0 counts as 1).
std::uint64_t step(std::uint64_t* state) noexcept {
    tarnweave::rng::NoiseRng gen(*state);
    // The number drawn is also the next state. Storing it back is what moves the sequence on, and
    // the caller's word is all that has to be kept to resume it.
    const std::uint64_t x = gen.next_u64();
    *state = x;
    return x;
}

}  // namespace

extern "C" {

// ---- random numbers ----------------------------------------------------------------

uint64_t tarnweave_rng_seed(uint64_t seed) {
    // The addition wraps modulo 2^64. Setting the low bit keeps the word from being 0, which the
    // generator would count as 1.
    return tarnweave::rng::splitmix_finalise(seed + tarnweave::rng::kGoldenGamma) | 1u;
}

uint64_t tarnweave_rng_next_u64(uint64_t* state) {
    return state == nullptr ? 0 : step(state);
}

double tarnweave_rng_next_f64(uint64_t* state) {
    // The top 53 bits fit a double exactly, so the result runs from 0 to 1 - 2^-53 and never
    // reaches 1. A draw of 2^63 gives 2^52 after the shift and 0.5 after scaling.
    return state == nullptr ? 0.0 : static_cast<double>(step(state) >> 11) * 0x1p-53;
}

uint64_t tarnweave_rng_next_below(uint64_t* state, uint64_t n) {
    if (state == nullptr) return 0;
    // With n == 0 there is nothing to choose from, so no step is taken. A zero word is still
    // stored as 1, the value it counts as.
    if (n == 0) {
        if (*state == 0) *state = 1;
        return 0;
    }
    // Takes exactly one step whatever n is, so the position in the sequence depends only on the
    // number of calls with a non-zero n. For n = 6 and f = 0.5, v is 3.0 and the result is 3.
    const double f = static_cast<double>(step(state) >> 11) * 0x1p-53;
    const double v = static_cast<double>(n) * f;
    // v < 2^64 since f < 1; the product may round up to n itself.
    const auto r = v >= 18446744073709551616.0 ? UINT64_MAX : static_cast<std::uint64_t>(v);
    // n is at least 1 here, so n - 1 cannot wrap, and the result stays below n.
    return r < n - 1 ? r : n - 1;
}

// ---- scheduler -----------------------------------------------------------------------

TarnweaveScheduler* tarnweave_sched_new(void) {
    return tarnweave::c_guard<TarnweaveScheduler*>(
        nullptr, [&]() -> TarnweaveScheduler* { return new TarnweaveScheduler(); });
}

// NULL is accepted, as delete ignores it. The handle must not be used or freed again afterwards.
void tarnweave_sched_free(TarnweaveScheduler* sched) {
    delete sched;
}

size_t tarnweave_sched_len(const TarnweaveScheduler* sched) {
    return sched == nullptr ? 0 : sched->queue.size();
}

void tarnweave_sched_push(TarnweaveScheduler* sched, uint64_t payload, double time) {
    // Storing an entry may need memory, hence the barrier. A NULL scheduler is ignored.
    tarnweave::c_guard([&] {
        if (sched != nullptr) sched->queue.push(payload, time);
    });
}

// Reads the time of the top entry and leaves it queued. An empty queue and a NULL argument both
// give -1, with out_time unwritten.
int32_t tarnweave_sched_peek_time(const TarnweaveScheduler* sched, double* out_time) {
    if (sched == nullptr || out_time == nullptr) return -1;
    const auto top = sched->queue.peek();
    if (!top) return -1;
    *out_time = top->time;
    return 0;
}

// Takes at most one entry per call, so a caller drains what is due by repeating the call with the
// same now until it gives -1.
int32_t tarnweave_sched_pop_due(TarnweaveScheduler* sched, double now, double* out_time,
                                uint64_t* out_payload) {
    // The output pointers are checked before popping; otherwise an entry could leave the queue
    // with nowhere to put its time and payload.
    if (sched == nullptr || out_time == nullptr || out_payload == nullptr) return -1;
    tarnweave::tempoclock::Entry e;
    if (!sched->queue.pop_due(now, e)) return -1;
    *out_time = e.time;
    *out_payload = e.payload;
    return 0;
}

size_t tarnweave_sched_remove(TarnweaveScheduler* sched, uint64_t payload) {
    return sched == nullptr ? 0 : sched->queue.remove(payload);
}

void tarnweave_sched_clear(TarnweaveScheduler* sched) {
    if (sched != nullptr) sched->queue.clear();
}

// ---- sample-clock model ------------------------------------------------------------

TarnweaveSampleClockModel* tarnweave_clocksync_new(size_t capacity, double rate) {
    return tarnweave::c_guard<TarnweaveSampleClockModel*>(nullptr, [&]() -> TarnweaveSampleClockModel* {
        // The rate is tested before the model is constructed. A refused rate and a failed
        // allocation both come back as NULL.
        if (!tarnweave::clocksync::SampleClockModel::valid_rate(rate)) return nullptr;
        return new TarnweaveSampleClockModel{tarnweave::clocksync::SampleClockModel(capacity, rate)};
    });
}

void tarnweave_clocksync_free(TarnweaveSampleClockModel* model) {
    delete model;
}

// Gives 0 when the anchor was taken, -1 for a NULL model or a refused anchor, and -2 when
// something was thrown.
int32_t tarnweave_clocksync_add_anchor(TarnweaveSampleClockModel* model, int64_t sample, double local_time,
                                       double rate_hint) {
    return tarnweave::c_guard<int32_t>(-2, [&]() -> int32_t {
        if (model == nullptr) return -1;
        return model->model.add_anchor(sample, local_time, rate_hint) ? 0 : -1;
    });
}

// Like the queries below it, this answers 0 for a NULL model, which the result alone does not tell
// apart from a computed 0.
double tarnweave_clocksync_rate(const TarnweaveSampleClockModel* model) {
    return model == nullptr ? 0.0 : model->model.rate();
}
double tarnweave_clocksync_slope(const TarnweaveSampleClockModel* model) {
    return model == nullptr ? 0.0 : model->model.slope();
}
double tarnweave_clocksync_intercept(const TarnweaveSampleClockModel* model) {
    return model == nullptr ? 0.0 : model->model.intercept();
}
double tarnweave_clocksync_drift_ppm(const TarnweaveSampleClockModel* model) {
    return model == nullptr ? 0.0 : model->model.drift_ppm();
}
int64_t tarnweave_clocksync_sample_at(const TarnweaveSampleClockModel* model, double local_time) {
    return model == nullptr ? 0 : model->model.sample_at(local_time);
}
double tarnweave_clocksync_local_time_of(const TarnweaveSampleClockModel* model, int64_t sample) {
    return model == nullptr ? 0.0 : model->model.local_time_of(sample);
}
double tarnweave_clocksync_span(const TarnweaveSampleClockModel* model) {
    return model == nullptr ? 0.0 : model->model.span();
}

// ---- id registries -------------------------------------------------------------------

TarnweaveRegistry* tarnweave_registry_new(int64_t base, size_t capacity) {
    return tarnweave::c_guard<TarnweaveRegistry*>(nullptr, [&]() -> TarnweaveRegistry* {
        // The base must itself be a possible id. This also bounds kIdMax - base + 1 to between 1
        // and 2^32, so the cast below never sees a negative number.
        if (base < kIdMin || base > kIdMax) return nullptr;
        // Capacity 0 selects a counter, which has no size to check here; tarnweave_registry_alloc
        // enforces its upper limit on each call.
        if (capacity == 0) return new TarnweaveRegistry{{}, tarnweave::Registry::counter(base)};
        // The last id is base + capacity - 1 and may equal kIdMax. From base 2147483640 there is
        // room for 8 ids, so a capacity of 9 is refused.
        if (capacity > static_cast<std::uint64_t>(kIdMax - base + 1)) return nullptr;
        return new TarnweaveRegistry{{}, tarnweave::Registry(base, capacity)};
    });
}

// Takes no lock, because the mutex dies with the registry. No other thread may still be using the
// handle.
void tarnweave_registry_free(TarnweaveRegistry* reg) {
    delete reg;
}

int64_t tarnweave_registry_alloc(TarnweaveRegistry* reg, size_t n) {
    return tarnweave::c_guard<int64_t>(-1, [&]() -> int64_t {
        if (reg == nullptr) return -1;
        const std::lock_guard guard(reg->lock);
        // Only counters need this check, since a registry with a capacity had its whole range
        // checked when it was made.
        if (reg->ids.is_counter()) {
            // The counter's next id is base + cursor; its run must end at kIdMax.
            const std::uint64_t k = n == 0 ? 1 : n;
            const std::uint64_t room = static_cast<std::uint64_t>(kIdMax - reg->ids.base() + 1);
            // Testing the cursor first keeps the subtraction from wrapping, and subtracting avoids
            // a sum that could overflow. With base 2147483640 and cursor 6, room is 8: a run of 2
            // ends at kIdMax and passes, a run of 3 gives -1.
            if (reg->ids.cursor() > room || k > room - reg->ids.cursor()) return -1;
        }
        return reg->ids.alloc(n).value_or(-1);
    });
}

// Gives 0 when the run was released, -2 when it was not in use, and -1 for a run out of range, a
// NULL registry or an exception.
int32_t tarnweave_registry_release(TarnweaveRegistry* reg, int64_t first, size_t n) {
    return tarnweave::c_guard<int32_t>(-1, [&]() -> int32_t {
        if (reg == nullptr) return -1;
        const std::lock_guard guard(reg->lock);
        switch (reg->ids.release(first, n)) {
            case tarnweave::ReleaseOutcome::Released:
                return 0;
            case tarnweave::ReleaseOutcome::NotInUse:
                return -2;
            case tarnweave::ReleaseOutcome::OutOfRange:
                break;
        }
        return -1;
    });
}

// Tells whether the id belongs to the registry's range, not whether it is in use at the moment.
bool tarnweave_registry_contains(const TarnweaveRegistry* reg, int64_t id) {
    return tarnweave::c_guard<bool>(false, [&]() -> bool {
        if (reg == nullptr) return false;
        const std::lock_guard guard(reg->lock);
        // Must come before the cast below, where a negative difference would turn into a huge
        // unsigned number.
        if (id < reg->ids.base()) return false;
        // A counter has no upper bound to compare with, so every id from its base up counts as
        // contained, even one not handed out yet.
        if (reg->ids.is_counter()) return true;
        // With base 1000 and capacity 8, id 1007 gives 7 and is inside; 1008 gives 8 and is not.
        return static_cast<std::uint64_t>(id - reg->ids.base()) < reg->ids.capacity();
    });
}

size_t tarnweave_registry_in_use(const TarnweaveRegistry* reg) {
    return tarnweave::c_guard<size_t>(0, [&]() -> size_t {
        if (reg == nullptr) return 0;
        const std::lock_guard guard(reg->lock);
        return reg->ids.in_use();
    });
}

size_t tarnweave_registry_capacity(const TarnweaveRegistry* reg) {
    return tarnweave::c_guard<size_t>(0, [&]() -> size_t {
        if (reg == nullptr) return 0;
        const std::lock_guard guard(reg->lock);
        return reg->ids.capacity();
    });
}

void tarnweave_registry_clear(TarnweaveRegistry* reg) {
    tarnweave::c_guard([&] {
        if (reg == nullptr) return;
        const std::lock_guard guard(reg->lock);
        reg->ids.clear();
    });
}

// Needs no registry, only the node limit. out6 must have room for six values: base and count for
// the client range, then the auto range, then the midi range.
int32_t tarnweave_registry_node_partition(size_t max_nodes, uint64_t* out6) {
    if (out6 == nullptr) return -1;
    const auto p = tarnweave::NodeIdPartition::from_max_nodes(max_nodes);
    const std::uint64_t values[6] = {p.client_base, p.client_count, p.auto_base,
                                     p.auto_count,  p.midi_base,    p.midi_count};
    for (int i = 0; i < 6; ++i) out6[i] = values[i];
    return 0;
}

uint32_t tarnweave_registry_graph_audio_reserved(void) {
    return 32;
}
uint32_t tarnweave_registry_graph_control_reserved(void) {
    return 128;
}

}  // extern "C"
