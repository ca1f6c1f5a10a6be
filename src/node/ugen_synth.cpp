#include "src/node/ugen_synth.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>

#include "src/dsp/io.hpp"
#include "src/dsp/registry.hpp"
#include "src/dsp/ring_budget.hpp"

namespace tarnweave::node {

namespace ugen_storage = dsp::ugen_storage;
using synthdef::InputRef;
using Tag = synthdef::InputRef::Tag;

namespace {

constexpr std::size_t kMaxInputs = 32;

// Stands in for a kind whose processing is not available; renders silence.
class SilentUGen final : public dsp::UGen {
  public:
    void process(const dsp::ProcessCtx&, dsp::Inputs, dsp::Output out) noexcept override {
        std::fill(out.begin(), out.end(), 0.0f);
    }
};

std::size_t channel_index(float v) noexcept {
    if (!(v > 0.0f)) return 0;  // negative and NaN give 0
    return static_cast<std::size_t>(v);
}

// Stream calls (demand and reset_demand on dr UGens) one driver call may make
// in all, nested ones included. Streams may share inputs, so without a bound
// one pull through a few levels of lists of the same ended stream would cost
// (inputs per level) ^ (levels) calls and stall the block. Past the budget a
// stream reads as ended (NaN) and a reset does nothing until the next call.
constexpr std::uint32_t kStreamCallBudget = 4096;

}  // namespace

// The inputs of a demand-rate or driver UGen; lives on the stack for one call.
class Pull final : public dsp::DemandInputs {
  public:
    Pull(UGenSynth& synth, std::size_t ugen_limit, const std::vector<InputRef>& inputs,
         const dsp::ProcessCtx& ctx, std::size_t position, std::uint32_t& budget) noexcept
        : s_(synth), limit_(ugen_limit), inputs_(inputs), ctx_(ctx), position_(position), budget_(budget) {}

    std::size_t len() const noexcept override { return inputs_.size(); }
    bool is_demand(std::size_t i) const noexcept override {
        return i < inputs_.size() && inputs_[i].tag == Tag::UGen && inputs_[i].index < limit_ &&
               s_.def_->ugens[inputs_[i].index].rate == dsp::UGenRate::Dr;
    }
    float pull(std::size_t i) noexcept override {
        if (i >= inputs_.size()) return std::numeric_limits<float>::quiet_NaN();
        if (is_demand(i)) {
            if (budget_ == 0) return std::numeric_limits<float>::quiet_NaN();
            --budget_;
            const std::size_t u = inputs_[i].index;
            Pull nested(s_, u, s_.def_->ugens[u].inputs, ctx_, position_, budget_);
            return s_.ugens_[u]->demand(ctx_, nested);
        }
        return value(i);
    }
    void reset(std::size_t i) noexcept override {
        if (!is_demand(i) || budget_ == 0) return;
        --budget_;
        const std::size_t u = inputs_[i].index;
        Pull nested(s_, u, s_.def_->ugens[u].inputs, ctx_, position_, budget_);
        s_.ugens_[u]->reset_demand(nested);
    }
    float at(std::size_t i) const noexcept override {
        if (i >= inputs_.size() || is_demand(i)) return 0.0f;
        return value(i);
    }
    void seek(std::size_t position) noexcept override { position_ = position; }
    bool is_held(std::size_t i) const noexcept override {
        return i >= inputs_.size() || inputs_[i].tag != Tag::UGen || inputs_[i].index >= limit_ ||
               s_.def_->ugens[inputs_[i].index].rate != dsp::UGenRate::Ar;
    }
    const float* frames(std::size_t i) const noexcept override {
        return is_held(i) ? nullptr : s_.steps_[inputs_[i].index].wire;
    }

  private:
    float value(std::size_t i) const noexcept {
        const InputRef& r = inputs_[i];
        switch (r.tag) {
            case Tag::Constant:
                return s_.def_->constants[r.index];
            case Tag::Control:
                return s_.controls_[r.index];
            case Tag::UGen:
                break;
        }
        if (r.index >= limit_) return 0.0f;
        const float* w = s_.steps_[r.index].wire;
        return s_.def_->ugens[r.index].rate == dsp::UGenRate::Ar ? w[std::min<std::size_t>(position_, 63)]
                                                                 : w[0];
    }

    UGenSynth& s_;
    std::size_t limit_;
    const std::vector<InputRef>& inputs_;
    dsp::ProcessCtx ctx_;
    std::size_t position_;
    std::uint32_t& budget_;  // shared by the driver's Pull and all nested ones
};

namespace {

constexpr std::uint32_t kNoBlock = ~std::uint32_t{0};

// The wire block of every UGen: kNoBlock for a bus writer nothing reads,
// else 0, 1, ...; sets `blocks` to their number and `scratch` to the number
// of blocks, numbered first, that hold shared wires only.
//
// A UGen's output is live from its call until its last reader's call in the
// same pass. In a definition of plain UGens (the normal kind, at ar or kr)
// the wires read only by UGens after their writer take a block that is free
// at the writer's call and is freed after the last reader's: a UGen never
// writes a block one of its own inputs is read from, and no block holds two
// live outputs. Every other wire keeps a block of its own for good: an ir
// UGen's output (written in the first call only), a wire read by its writer
// or an earlier UGen (the previous call's values), one read by an ir UGen,
// and every wire of a definition with any other kind or rate, whose readers
// (demand streams, drivers, spectral and local bus UGens, done queries) may
// read out of order.
//
// A block of shared wires is dead between calls: each of its wires is
// written before it is read within the call. Such blocks may live anywhere
// for the length of a call, so the synth borrows them from the rendering
// thread (see UGenSynth::place_scratch_wires).
std::vector<std::uint32_t> wire_layout(const synthdef::SynthDef& d,
                                       const std::vector<std::uint8_t>& unread_sink, std::size_t& blocks,
                                       std::size_t& scratch) {
    const std::size_t n = d.ugens.size();
    const auto plain = [&](std::size_t j) {
        const synthdef::UGenDef& u = d.ugens[j];
        return u.descriptor != nullptr && u.descriptor->kind == dsp::UGenKind::Normal &&
               (u.rate == dsp::UGenRate::Ar || u.rate == dsp::UGenRate::Kr);
    };
    bool plain_def = true;
    for (std::size_t j = 0; j < n; ++j) {
        const synthdef::UGenDef& u = d.ugens[j];
        plain_def = plain_def && u.descriptor != nullptr && u.descriptor->kind == dsp::UGenKind::Normal &&
                    u.rate != dsp::UGenRate::Dr;
    }
    // last_read[i]: the last UGen reading wire i (i itself when none does).
    std::vector<std::size_t> last_read(n);
    std::vector<bool> shared(n, false);
    for (std::size_t i = 0; i < n; ++i) {
        last_read[i] = i;
        shared[i] = plain_def && plain(i);
    }
    for (std::size_t r = 0; r < n; ++r) {
        for (const InputRef& in : d.ugens[r].inputs) {
            if (in.tag != Tag::UGen || in.index >= n) continue;
            if (r <= in.index || !plain(r)) shared[in.index] = false;
            last_read[in.index] = std::max(last_read[in.index], r);
        }
    }
    std::vector<std::uint32_t> block(n, kNoBlock);
    std::vector<std::uint32_t> free_blocks;  // the most recently freed last
    std::vector<bool> shared_block;          // per block: made for a shared wire
    blocks = 0;
    for (std::size_t j = 0; j < n; ++j) {
        const auto reads = [&](std::uint32_t b) {
            for (const InputRef& in : d.ugens[j].inputs)
                if (in.tag == Tag::UGen && in.index < n && block[in.index] == b) return true;
            return false;
        };
        if (!unread_sink[j]) {
            std::size_t f = free_blocks.size();
            while (shared[j] && f > 0 && reads(free_blocks[f - 1])) --f;
            if (shared[j] && f > 0) {
                block[j] = free_blocks[f - 1];
                free_blocks.erase(free_blocks.begin() + static_cast<std::ptrdiff_t>(f - 1));
            } else {
                block[j] = static_cast<std::uint32_t>(blocks++);
                shared_block.push_back(shared[j]);
            }
        }
        // After UGen j's call: the shared wires it was the last to read, and
        // its own when nothing reads it.
        for (const InputRef& in : d.ugens[j].inputs) {
            const std::size_t i = in.tag == Tag::UGen ? in.index : n;
            if (i < n && shared[i] && last_read[i] == j && block[i] != kNoBlock) {
                free_blocks.push_back(block[i]);
                shared[i] = false;  // freed once, however often j reads it
            }
        }
        if (shared[j] && last_read[j] == j && block[j] != kNoBlock) free_blocks.push_back(block[j]);
    }
    // Renumber: the shared blocks first, each group in order of first use.
    std::vector<std::uint32_t> order(blocks);
    scratch = 0;
    for (std::size_t b = 0; b < blocks; ++b)
        if (shared_block[b]) order[b] = static_cast<std::uint32_t>(scratch++);
    std::size_t kept = scratch;
    for (std::size_t b = 0; b < blocks; ++b)
        if (!shared_block[b]) order[b] = static_cast<std::uint32_t>(kept++);
    for (std::uint32_t& b : block)
        if (b != kNoBlock) b = order[b];
    return block;
}

// Whether every UGen of `d` renders the same across a call boundary: an "ar"
// UGen whose registry entry says so, its UGen inputs all among those that
// may change frame by frame (controls hold still within a call), and a done
// input, where it has one, that is a constant other than a pause (done codes
// truncate toward zero: 1 is [1, 2)), which would take effect from the next
// call. (A trigger control, reset after every call, rules the definition out
// as well; the plan checks that.)
bool ugens_split_free(const synthdef::SynthDef& d) {
    return std::all_of(d.ugens.begin(), d.ugens.end(), [&d](const synthdef::UGenDef& u) {
        if (!u.descriptor || u.rate != dsp::UGenRate::Ar) return false;
        const std::optional<dsp::registry::SplitFree> rule = dsp::registry::split_free(*u.descriptor);
        if (!rule) return false;
        for (std::size_t i = 0; i < u.inputs.size(); ++i)
            if (u.inputs[i].tag == Tag::UGen &&
                ((rule->frame_inputs >> std::min<std::size_t>(i, 31)) & 1u) == 0)
                return false;
        if (rule->done_input >= 0 && static_cast<std::size_t>(rule->done_input) < u.inputs.size()) {
            const InputRef& r = u.inputs[static_cast<std::size_t>(rule->done_input)];
            if (r.tag != Tag::Constant || r.index >= d.constants.size()) return false;
            const float code = d.constants[r.index];
            if (code >= 1.0f && code < 2.0f) return false;
        }
        return true;
    });
}

// Rounds a byte count up to a whole number of `align`.
constexpr std::size_t round_up(std::size_t bytes, std::size_t align) noexcept {
    return (bytes + align - 1) / align * align;
}

}  // namespace

// Everything about a synth's layout that follows from its definition alone,
// worked out once per definition.
struct UGenSynth::Plan {
    // Where one input of one UGen reads from: a constant, a control or UGen
    // `index`'s wire block; `per_frame` for an ar UGen's wire.
    struct Src {
        Tag tag;
        std::size_t index;
        bool per_frame;
    };
    bool has_triggers = false;
    // Every synth renders the same floats and ends in the same state whether
    // a run of frames comes in one call or in several (no trigger control,
    // and ugens_split_free).
    bool split_free = false;
    std::vector<std::uint32_t> block;  // the wire block of every UGen (wire_layout)
    std::size_t wire_blocks = 0;
    std::size_t scratch = 0;  // blocks [0, scratch) live only within a call
    std::vector<std::uint8_t> unread_sink;
    std::vector<std::uint8_t> plain_ar;         // an ar UGen of the normal kind
    std::vector<std::uint8_t> constant_inputs;  // every input a constant of the definition
    std::vector<Src> srcs;                      // all inputs of all UGens, flat
    std::vector<std::size_t> src_offset;        // first entry of UGen j in srcs
    std::vector<std::uint32_t> per_frame_srcs;  // the entries of srcs read per frame
    std::vector<dsp::BatchFn> batch;            // UGen j's batch function, for a plain ar UGen
    std::vector<ScratchPlace> places;  // the steps writing scratch wires, then the slices reading them
    std::uint16_t place_writes = 0;
    std::uint32_t batch_prefix = 0;
    std::uint32_t private_end = 0;
    bool out_tail = false;
    std::array<bool, kMaxTail> const_bus{};
    // A Mul that ends the private start and whose output only tail Outs read,
    // as their signal: a whole-block batch folds it into their mix (see
    // Out::mix_products) instead of writing its wire. kNoFold when there is
    // none; from_mul[t]: tail Out t reads it.
    static constexpr std::uint32_t kNoFold = ~std::uint32_t{0};
    std::uint32_t folded_mul = kNoFold;
    std::array<bool, kMaxTail> from_mul{};
    // The storage the UGens take (see ugen_storage), counted while the first
    // synth of the definition builds them; kUnknown until then.
    static constexpr std::size_t kUnknown = ~std::size_t{0};
    mutable std::atomic<std::size_t> ugen_bytes{kUnknown};

    explicit Plan(const synthdef::SynthDef& d);
};

namespace {

// The UGens of a definition, built in order into the owners at `owners` (a
// stand-in where a kind has no build function). A failing build drops the
// ones built before it.
void build_ugens(const synthdef::SynthDef& d, dsp::BuildCtx& bctx, std::unique_ptr<dsp::UGen>* owners) {
    std::size_t built = 0;
    try {
        for (const auto& u : d.ugens) {
            if (u.descriptor && u.descriptor->build)
                std::construct_at(owners + built, u.descriptor->build(u.config, bctx));
            else
                std::construct_at(owners + built, std::make_unique<SilentUGen>());
            ++built;
        }
    } catch (...) {
        std::destroy(owners, owners + built);
        throw;
    }
}

// The thread's kept synth storage: bin b holds the raw allocations of
// storages of b blocks. Made on first use; a thread that has already
// destroyed its cache (at its exit) frees storage straight away.
struct StorageCache {
    std::array<std::vector<void*>, SynthStorage::kCachedBlocks + 1> bins;
    std::size_t bytes = 0;
    ~StorageCache();
};

thread_local bool t_storage_cache_gone = false;

StorageCache* storage_cache() noexcept {
    if (t_storage_cache_gone) return nullptr;
    thread_local StorageCache cache;
    return &cache;
}

StorageCache::~StorageCache() {
    t_storage_cache_gone = true;
    for (auto& bin : bins)
        for (void* raw : bin) ::operator delete[](raw);
}

constexpr std::size_t storage_bytes(std::size_t blocks) noexcept {
    return blocks * kBlockFrames * sizeof(float);
}

}  // namespace

SynthStorage::SynthStorage(std::size_t blocks) {
    StorageCache* cache = blocks != 0 && blocks <= kCachedBlocks ? storage_cache() : nullptr;
    if (cache == nullptr || cache->bins[blocks].empty()) {
        storage_ = AlignedBlocks(blocks);
        return;
    }
    storage_ = AlignedBlocks(blocks, cache->bins[blocks].back());
    cache->bins[blocks].pop_back();
    cache->bytes -= storage_bytes(blocks);
}

void SynthStorage::release() noexcept {
    const std::size_t blocks = storage_.count();
    StorageCache* cache = blocks != 0 && blocks <= kCachedBlocks ? storage_cache() : nullptr;
    if (cache == nullptr || cache->bytes + storage_bytes(blocks) > kCachedBytes) {
        storage_ = AlignedBlocks();
        return;
    }
    // The bin grows first: if it cannot, the storage is freed instead of lost.
    try {
        cache->bins[blocks].push_back(nullptr);
    } catch (const std::bad_alloc&) {
        storage_ = AlignedBlocks();
        return;
    }
    cache->bins[blocks].back() = storage_.take_raw();
    cache->bytes += storage_bytes(blocks);
}

UGenSynth::Plan::Plan(const synthdef::SynthDef& d) {
    const std::size_t n = d.ugens.size();
    for (const synthdef::ControlType t : d.control_types)
        has_triggers = has_triggers || t == synthdef::ControlType::Trigger;
    split_free = !has_triggers && ugens_split_free(d);
    // The bus writers, whose output is only a copy of their signal, get no
    // wire when nothing reads it: they are handed an empty output and copy
    // nothing.
    std::vector<bool> read(n, false);
    for (const auto& u : d.ugens)
        for (const InputRef& r : u.inputs)
            if (r.tag == Tag::UGen && r.index < n) read[r.index] = true;
    unread_sink.assign(n, 0);
    plain_ar.assign(n, 0);
    constant_inputs.assign(n, 0);
    for (std::size_t j = 0; j < n; ++j) {
        const synthdef::UGenDef& u = d.ugens[j];
        const dsp::UGenDescriptor* desc = u.descriptor;
        const bool normal = desc && desc->kind == dsp::UGenKind::Normal;
        const bool sink =
            normal && u.rate == dsp::UGenRate::Ar &&
            (desc->bus_access == dsp::BusAccess::Write || desc->bus_access == dsp::BusAccess::ReadWrite);
        unread_sink[j] = sink && !read[j] ? 1 : 0;
        plain_ar[j] = normal && u.rate == dsp::UGenRate::Ar ? 1 : 0;
        constant_inputs[j] = std::all_of(u.inputs.begin(), u.inputs.end(),
                                         [](const InputRef& r) { return r.tag == Tag::Constant; });
    }
    block = wire_layout(d, unread_sink, wire_blocks, scratch);
    // More such blocks than a scratch slot holds stay in the synth's own
    // storage, and so do wires with more places than the counts hold.
    if (scratch > dsp::kScratchSlotBlocks) scratch = 0;
    const auto in_scratch = [&](std::uint32_t b) { return b < scratch; };
    for (std::size_t j = 0; j < n; ++j)
        if (in_scratch(block[j]))
            places.push_back(ScratchPlace{static_cast<std::uint32_t>(j),
                                          block[j] * static_cast<std::uint32_t>(kBlockFrames)});
    place_writes = static_cast<std::uint16_t>(places.size());
    src_offset.reserve(n + 1);
    for (const auto& u : d.ugens) {
        src_offset.push_back(srcs.size());
        for (const InputRef& r : u.inputs) {
            const bool wire = r.tag == Tag::UGen;
            const bool per_frame = wire && d.ugens[r.index].rate == dsp::UGenRate::Ar;
            if (wire && r.index < n && in_scratch(block[r.index]))
                places.push_back(ScratchPlace{static_cast<std::uint32_t>(srcs.size()),
                                              block[r.index] * static_cast<std::uint32_t>(kBlockFrames)});
            if (per_frame) per_frame_srcs.push_back(static_cast<std::uint32_t>(srcs.size()));
            srcs.push_back(Src{r.tag, r.index, per_frame});
        }
    }
    src_offset.push_back(srcs.size());
    if (places.size() > std::numeric_limits<std::uint16_t>::max()) {
        scratch = 0;
        places.clear();
        place_writes = 0;
    }
    batch.assign(n, nullptr);
    for (std::size_t j = 0; j < n; ++j)
        if (plain_ar[j]) batch[j] = d.ugens[j].descriptor->batch;
    // The longest start of UGens that keep to their own state; it is worth
    // batching only up to the last one with a batch function.
    for (std::size_t j = 0; j < n; ++j) {
        const synthdef::UGenDef& u = d.ugens[j];
        if (!u.descriptor || !dsp::registry::is_private(*u.descriptor)) break;
        if (batch[j] != nullptr) batch_prefix = static_cast<std::uint32_t>(j + 1);
        private_end = static_cast<std::uint32_t>(j + 1);
    }
    // A tail of Outs can run Out by Out across a batch when their buses are
    // known before the first of them runs (see tail_buses).
    out_tail = private_end < n && n - private_end <= kMaxTail;
    for (std::size_t j = private_end; j < n && out_tail; ++j) {
        const synthdef::UGenDef& u = d.ugens[j];
        const bool bus_known =
            !u.inputs.empty() && (u.inputs[0].tag != Tag::UGen || u.inputs[0].index < private_end);
        out_tail = plain_ar[j] && u.descriptor->name == "Out" && bus_known;
        const_bus[j - private_end] = !u.inputs.empty() && u.inputs[0].tag == Tag::Constant;
    }
    // The Mul's inputs stay as they are until the tail: nothing runs between
    // them, and the tail Outs, which write no wire of their own, cannot take
    // the blocks the Mul was the last to read.
    if (out_tail && private_end > 0) {
        const std::size_t m = private_end - 1;
        const synthdef::UGenDef& mul = d.ugens[m];
        bool fold = plain_ar[m] && mul.descriptor->name == "Mul" && mul.inputs.size() == 2;
        bool read = false;
        for (std::size_t j = 0; j < n && fold; ++j) {
            for (std::size_t i = 0; i < d.ugens[j].inputs.size(); ++i) {
                const InputRef& r = d.ugens[j].inputs[i];
                if (r.tag != Tag::UGen || r.index != m) continue;
                fold = fold && j >= private_end && i == 1 && unread_sink[j];
                read = true;
                if (fold) from_mul[j - private_end] = true;
            }
        }
        for (std::size_t j = private_end; j < n; ++j) fold = fold && unread_sink[j];
        if (fold && read) {
            folded_mul = static_cast<std::uint32_t>(m);
        } else {
            from_mul = {};
        }
    }
}

UGenSynth::UGenSynth(synthdef::SynthDefRef def, std::uint64_t seed, float sample_rate)
    : def_(std::move(def)) {
    const synthdef::SynthDef& d = *def_;
    const Plan& plan = d.synth_plan.get<Plan>(d);
    plan_ = &plan;
    const std::size_t n = d.ugens.size();
    has_triggers_ = plan.has_triggers;
    control_count_ = d.control_defaults.size();
    wire_blocks_ = plan.wire_blocks;
    const std::size_t input_count = plan.srcs.size();

    // The arena: steps, slices, finishing UGens (at most one per UGen),
    // controls, control maps, the UGens' owners, the UGens, then the wires
    // (those that may go to scratch first), and one spare block. What the
    // calls write (the UGens' state and the wires) comes last, behind what they only read, and the spare
    // block keeps it apart from the next allocations: the synths built one
    // after another often belong to groups that different threads render at
    // the same time, and the processor's reading ahead past one synth's
    // lines must not take lines another thread is writing (with 8 workers,
    // a fifth more synths fit a block than without the spacing).
    constexpr std::size_t kBlockBytes = kBlockFrames * sizeof(float);
    const std::size_t slices_at = n * sizeof(Step);
    const std::size_t finishing_at = slices_at + input_count * sizeof(dsp::InputSlice);
    const std::size_t controls_at = finishing_at + n * sizeof(const dsp::UGen*);
    const std::size_t maps_at = round_up(controls_at + control_count_ * sizeof(float), alignof(ControlMap));
    const std::size_t owners_at =
        round_up(maps_at + control_count_ * sizeof(ControlMap), alignof(std::unique_ptr<dsp::UGen>));
    const std::size_t ugens_at =
        round_up(owners_at + n * sizeof(std::unique_ptr<dsp::UGen>), __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    // The first synth of a definition builds its UGens on the heap and
    // counts their storage for the ones after it.
    const std::size_t known = plan.ugen_bytes.load(std::memory_order_relaxed);
    const std::size_t ugen_room = known == Plan::kUnknown ? 0 : known;
    const std::size_t wires_at = round_up(ugens_at + ugen_room, 64);
    const std::size_t bytes = wires_at + wire_blocks_ * kBlockBytes;
    static_assert(alignof(Step) <= 8 && alignof(dsp::InputSlice) <= 8 && sizeof(Step) % 8 == 0 &&
                  sizeof(dsp::InputSlice) % 8 == 0);
    arena_ = SynthStorage(round_up(bytes, kBlockBytes) / kBlockBytes + 1);
    auto* base = reinterpret_cast<unsigned char*>(arena_.data());
    // Nothing destroys the maps: they go with the storage.
    static_assert(std::is_trivially_destructible_v<ControlMap>);
    maps_ = std::span<ControlMap>(reinterpret_cast<ControlMap*>(base + maps_at), control_count_);
    std::uninitialized_fill(maps_.begin(), maps_.end(), ControlMap{});
    {
        ugen_storage::Run run{known == Plan::kUnknown ? nullptr : base + ugens_at, ugen_room, 0};
        const ugen_storage::Scope scope(run);
        const dsp::RingBudget rings;  // the delay lines of all the UGens together
        dsp::BuildCtx bctx{seed, sample_rate};
        auto* owners = reinterpret_cast<std::unique_ptr<dsp::UGen>*>(base + owners_at);
        build_ugens(d, bctx, owners);
        ugens_.adopt(owners, n);
        if (known == Plan::kUnknown) plan.ugen_bytes.store(run.used, std::memory_order_relaxed);
    }
    steps_ = reinterpret_cast<Step*>(base);
    slices_ = reinterpret_cast<dsp::InputSlice*>(base + slices_at);
    finishing_ = reinterpret_cast<const dsp::UGen**>(base + finishing_at);
    controls_ = reinterpret_cast<float*>(base + controls_at);
    wires_ = reinterpret_cast<float*>(base + wires_at);
    std::copy(d.control_defaults.begin(), d.control_defaults.end(), controls_);
    step_count_ = static_cast<std::uint32_t>(n);
    scratch_blocks_ = static_cast<std::uint8_t>(plan.scratch);
    scratch_at_ = wires_;

    local_ = AlignedBlocks(d.local_channels);
    chains_.reserve(d.chain_sizes.size());
    for (std::size_t c : d.chain_sizes) chains_.emplace_back(c);
    for (const auto& u : ugens_) {
        has_replies_ = has_replies_ || u->is_reply();
        if (u->can_finish()) finishing_[finishing_count_++] = u.get();
    }
    if (finishing_count_ == 1) sole_envgen_ = dynamic_cast<const dsp::envgen::EnvGen*>(finishing_[0]);
    split_free_ = plan.split_free;
    // Resolve every input to a stable pointer once; process only builds
    // views. One-value inputs keep their one-value slices; only the
    // per-frame ones follow the call's frame count.
    const auto wire_at = [&](std::size_t j) -> float* {
        return plan.block[j] == kNoBlock ? nullptr : wires_ + plan.block[j] * kBlockFrames;
    };
    for (std::size_t k = 0; k < input_count; ++k) {
        const Plan::Src& src = plan.srcs[k];
        const float* ptr = src.tag == Tag::Constant  ? &d.constants[src.index]
                           : src.tag == Tag::Control ? &controls_[src.index]
                                                     : wire_at(src.index);
        std::construct_at(slices_ + k, ptr, 1);
    }
    for (std::size_t j = 0; j < n; ++j) {
        const std::size_t first = plan.src_offset[j];
        std::construct_at(
            steps_ + j, Step{ugens_[j].get(), slices_ + first, wire_at(j),
                             static_cast<std::uint32_t>(std::min(plan.src_offset[j + 1] - first, kMaxInputs)),
                             plan.plain_ar[j] != 0, plan.unread_sink[j] != 0, plan.constant_inputs[j] != 0});
    }
    batch_prefix_ = plan.batch_prefix;
    private_end_ = plan.private_end;
    out_tail_ = plan.out_tail;
}

void UGenSynth::refresh_mapped_controls(const dsp::ProcessCtx& ctx) noexcept {
    const dsp::Buses& buses = *ctx.buses;
    for (std::size_t i = 0; i < maps_.size(); ++i) {
        const ControlMap m = maps_[i];
        if (m.bus < 0) continue;
        const auto b = static_cast<std::size_t>(m.bus);
        if (m.audio) {
            const std::size_t last = buses.audio_count() - 1;
            const std::size_t bb = std::min({b, std::size_t{127}, last});
            controls_[i] = buses.audio_in(bb)[ctx.offset];
        } else {
            controls_[i] = (buses.control && b < buses.control_count) ? buses.control_value(b) : 0.0f;
        }
    }
}

void UGenSynth::run_ugen(std::size_t j, const dsp::ProcessCtx& call_ctx) noexcept {
    const synthdef::UGenDef& u = def_->ugens[j];
    dsp::ProcessCtx ctx = call_ctx;
    std::size_t n = 1;
    switch (u.rate) {
        case dsp::UGenRate::Ir:
            if (started_) return;
            break;
        case dsp::UGenRate::Kr:
            ctx.rate = ctx.sample_rate / static_cast<float>(std::max<std::size_t>(ctx.frames, 1));
            break;
        case dsp::UGenRate::Ar:
            n = ctx.frames;
            break;
        case dsp::UGenRate::Dr:
            return;
    }

    const std::size_t first = plan_->src_offset[j];
    const std::size_t count = std::min(plan_->src_offset[j + 1] - first, kMaxInputs);
    const dsp::InputSlice* slices = slices_ + first;
    const dsp::Inputs inputs(slices, count);
    const dsp::Output out(steps_[j].wire, n);
    dsp::UGen& g = *ugens_[j];

    switch (u.descriptor->kind) {
        case dsp::UGenKind::Normal:
            g.process(ctx, inputs, out);
            break;
        case dsp::UGenKind::LocalIn: {
            const std::size_t ch = std::min(channel_index(count ? slices[0][0] : 0.0f), local_.count() - 1);
            const float* src = local_.block(ch) + ctx.offset;
            std::copy(src, src + n, out.begin());
            break;
        }
        case dsp::UGenKind::LocalOut: {
            const std::size_t ch = std::min(channel_index(count ? slices[0][0] : 0.0f), local_.count() - 1);
            float* dst = local_.block(ch) + ctx.offset;
            const dsp::InputSlice sig = count > 1 ? slices[1] : dsp::InputSlice();
            for (std::size_t k = 0; k < n; ++k) {
                const float v = sig.empty() ? 0.0f : dsp::at(sig, k);
                dst[k] = v;
                out[k] = v;
            }
            break;
        }
        case dsp::UGenKind::DemandDriver: {
            std::uint32_t budget = kStreamCallBudget;
            Pull pull(*this, j, u.inputs, ctx, 0, budget);
            g.drive(ctx, pull, out);
            break;
        }
        case dsp::UGenKind::DoneQuery: {
            bool flag = false;
            if (!u.inputs.empty() && u.inputs[0].tag == Tag::UGen)
                flag = ugens_[u.inputs[0].index]->is_done();
            g.set_done_flag(flag);
            g.process(ctx, inputs, out);
            break;
        }
        case dsp::UGenKind::Spectral:
            if (!u.chain) {
                std::fill(out.begin(), out.end(), 0.0f);
            } else if (u.chain2) {
                g.process_spectral_pair(ctx, inputs, out, chains_[*u.chain], chains_[*u.chain2]);
            } else {
                g.process_spectral(ctx, inputs, out, chains_[*u.chain]);
            }
            break;
    }
}

void UGenSynth::place_scratch_wires(float* at) noexcept {
    const ScratchPlace* places = plan_->places.data();
    const std::size_t writes = plan_->place_writes;
    const std::size_t count = plan_->places.size();
    for (std::size_t i = 0; i < writes; ++i) steps_[places[i].index].wire = at + places[i].offset;
    for (std::size_t i = writes; i < count; ++i) {
        dsp::InputSlice& slice = slices_[places[i].index];
        slice = dsp::InputSlice(at + places[i].offset, slice.size());
    }
    scratch_at_ = at;
}

[[gnu::always_inline]] inline void UGenSynth::begin_call(const dsp::ProcessCtx& ctx,
                                                         std::size_t slot) noexcept {
    static_assert(kMax <= dsp::kScratchSlots);
    if (scratch_blocks_ != 0) {
        // The scratch wires of the synths of a batch lie side by side; a
        // call without scratch uses the synth's own blocks.
        float* at = ctx.scratch != nullptr ? ctx.scratch + slot * scratch_blocks_ * kBlockFrames : wires_;
        if (at != scratch_at_) {
            place_scratch_wires(at);
            scratch_slot_ = static_cast<std::uint8_t>(slot);
        }
    }
    if (has_maps_) refresh_mapped_controls(ctx);
    // The slices' lengths follow the call's frame count, which only changes
    // when a timed bundle splits a block.
    if (ctx.frames != slice_frames_) {
        for (const std::uint32_t k : plan_->per_frame_srcs)
            slices_[k] = dsp::InputSlice(slices_[k].data(), ctx.frames);
        slice_frames_ = static_cast<std::uint32_t>(ctx.frames);
    }
}

[[gnu::always_inline]] inline void UGenSynth::end_call() noexcept {
    if (has_triggers_) {
        const auto& types = def_->control_types;
        for (std::size_t i = 0; i < types.size(); ++i)
            if (types[i] == synthdef::ControlType::Trigger) controls_[i] = 0.0f;
    }
    // (Stored only once: a line no call writes stays shared between the
    // threads that render the synth in turn.)
    if (!started_) started_ = true;
}

void UGenSynth::process(const dsp::ProcessCtx& ctx) noexcept {
    begin_call(ctx, 0);
    for (std::size_t j = 0; j < step_count_; ++j) run_step(j, ctx);
    end_call();
}

bool UGenSynth::tail_buses(SynthNode* const* nodes, std::size_t n, const dsp::ProcessCtx& ctx,
                           TailBuses& buses) const noexcept {
    // Synth by synth, each bus takes its adds sorted by synth, then by Out;
    // Out by Out, by Out, then by synth. The two agree exactly when, taken Out
    // by Out, the synths adding to any one bus never go back: then each bus's
    // adds come sorted by synth, and within one synth by Out. Out inputs are
    // final before the tail starts (no tail Out's bus reads a tail wire).
    struct Last {
        const float* bus;
        std::size_t synth;
    };
    constexpr std::size_t kBuses = 16;
    Last last[kBuses];
    std::size_t used = 0;
    // Records that synths [first, end) add to `bus` next; false when that goes back.
    const auto visit = [&](const float* bus, std::size_t first, std::size_t end) {
        std::size_t i = 0;
        while (i < used && last[i].bus != bus) ++i;
        if (i == used) {
            if (used == kBuses) return false;
            ++used;
        } else if (last[i].synth > first) {
            return false;
        }
        last[i] = Last{bus, end - 1};
        return true;
    };
    for (std::size_t j = private_end_, t = 0; j < step_count_; ++j, ++t) {
        if (plan_->const_bus[t]) {
            // The same constant for every synth of the definition: one bus.
            const Step& st = steps_[j];
            float* bus = dsp::io::out_bus(ctx, dsp::Inputs(st.slices, st.count));
            float** row = buses[t];
            for (std::size_t k = 0; k < n; ++k) row[k] = bus;
            if (!visit(bus, 0, n)) return false;
            continue;
        }
        for (std::size_t k = 0; k < n; ++k) {
            const Step& st = static_cast<const UGenSynth*>(nodes[k])->steps_[j];
            float* bus = dsp::io::out_bus(ctx, dsp::Inputs(st.slices, st.count));
            buses[t][k] = bus;
            if (!visit(bus, k, k + 1)) return false;
        }
    }
    return true;
}

void UGenSynth::process_batch(SynthNode* const* nodes, std::size_t n, const dsp::ProcessCtx& ctx) noexcept {
    n = std::min(n, kMax);
    // Same key, same definition: every node is a UGenSynth.
    const auto synth = [nodes](std::size_t k) { return static_cast<UGenSynth*>(nodes[k]); };
    // One pass: whether a control reads a bus, and each synth's step table,
    // on its way to the cache.
    //
    // Each synth keeps the scratch slot its wires are in where no other synth
    // of the batch took it first; the rest take the lowest free slots. So a
    // batch whose members only moved up or down (a synth before them ended,
    // or one was added ahead) places no wires again.
    bool mapped = false;
    std::uint32_t taken = 0;
    std::size_t slot[kMax];
    const Step* steps[kMax];
    for (std::size_t k = 0; k < n; ++k) {
        UGenSynth& sk = *synth(k);
        mapped |= sk.has_maps_;
        steps[k] = sk.steps_;
        const char* table = reinterpret_cast<const char*>(steps[k]);
        const std::size_t bytes = sk.step_count_ * sizeof(Step);
        for (std::size_t b = 0; b < bytes; b += 64) __builtin_prefetch(table + b);
        slot[k] = sk.scratch_slot(ctx);
        if (slot[k] < kMax && (taken >> slot[k] & 1u) == 0) {
            taken |= 1u << slot[k];
        } else {
            slot[k] = kMax;
        }
    }
    if (mapped) {
        // Synth by synth: a mapped control may read what an earlier synth of
        // the batch wrote.
        for (std::size_t k = 0; k < n; ++k) synth(k)->process(ctx);
        return;
    }
    // Each call begun: the scratch wires placed and the slices fitted to the call.
    for (std::size_t k = 0; k < n; ++k) {
        if (slot[k] == kMax) {
            slot[k] = static_cast<std::size_t>(std::countr_one(taken));
            taken |= 1u << slot[k];
        }
        synth(k)->begin_call(ctx, slot[k]);
    }
    // UGens j in [from, to) one by one across the batch, each through its
    // batch function where it has one and takes the call.
    // Filled for the UGen at hand before each use (arrays of spans would be
    // zeroed first on every call).
    alignas(dsp::Inputs) unsigned char inputs_raw[sizeof(dsp::Inputs) * kMax];
    alignas(dsp::Output) unsigned char outs_raw[sizeof(dsp::Output) * kMax];
    auto* const inputs = reinterpret_cast<dsp::Inputs*>(inputs_raw);
    auto* const outs = reinterpret_cast<dsp::Output*>(outs_raw);
    dsp::UGen* ugens[kMax];
    const auto gather = [&](std::size_t j) {
        for (std::size_t k = 0; k < n; ++k) {
            const Step& sk = steps[k][j];
            ugens[k] = sk.ugen;
            std::construct_at(inputs + k, sk.slices, sk.count);
            std::construct_at(outs + k, sk.wire, sk.unread_sink ? 0 : ctx.frames);
        }
    };
    // A whole-block call leaves the Mul that the plan folds into the tail
    // Outs for their mix; `folded` while it has not run.
    bool folded = plan_->folded_mul != Plan::kNoFold && ctx.offset == 0 && ctx.frames == kBlockFrames;
    const std::size_t skip = folded ? plan_->folded_mul : step_count_;
    dsp::ProcessCtx constant_ctx = ctx;
    constant_ctx.constant_inputs = true;
    const auto lock_step = [&](std::size_t from, std::size_t to) {
        for (std::size_t j = from; j < to; ++j) {
            if (j == skip) continue;
            const dsp::BatchFn batch = plan_->batch[j];
            if (batch != nullptr) {
                gather(j);
                if (batch(ugens, inputs, outs, n, steps[0][j].constant_inputs ? constant_ctx : ctx)) continue;
            }
            for (std::size_t k = 0; k < n; ++k) synth(k)->run_step(j, ctx);
        }
    };
    // The private start in lock step, UGen by UGen: nothing in it reads what
    // another synth writes, so the order across synths cannot show.
    lock_step(0, batch_prefix_);
    if (out_tail_) {
        // The rest of the private start synth by synth (each synth's wires
        // are still in the cache for its next UGen), then the Outs Out by Out
        // when that leaves every bus's adds in their order.
        for (std::size_t k = 0; batch_prefix_ < private_end_ && k < n; ++k) {
            UGenSynth& sk = *synth(k);
            for (std::size_t j = batch_prefix_; j < private_end_; ++j)
                if (j != skip) sk.run_step(j, ctx);
        }
        TailBuses buses;
        const bool by_out = tail_buses(nodes, n, ctx, buses);
        for (std::size_t j = private_end_, t = 0; by_out && j < step_count_; ++j, ++t) {
            if (folded && plan_->from_mul[t]) {
                for (std::size_t k = 0; k < n; ++k) std::construct_at(inputs + k, steps[k][skip].slices, 2);
                // Two such Outs in a row mix together when they add to two buses.
                if (j + 1 < step_count_ && plan_->from_mul[t + 1] &&
                    dsp::io::Out::mix_products(buses[t], buses[t + 1], inputs, n, ctx)) {
                    ++j, ++t;
                    continue;
                }
                if (dsp::io::Out::mix_products(buses[t], nullptr, inputs, n, ctx)) continue;
                // Its inputs are still there: nothing has run since.
                for (std::size_t k = 0; k < n; ++k) synth(k)->run_step(skip, ctx);
                folded = false;
            }
            gather(j);
            dsp::io::Out::mix_batch(buses[t], inputs, outs, n, ctx);
        }
        for (std::size_t k = 0; k < n; ++k) {
            UGenSynth& sk = *synth(k);
            if (folded && !by_out) sk.run_step(skip, ctx);
            for (std::size_t j = private_end_; !by_out && j < sk.step_count_; ++j) sk.run_step(j, ctx);
            sk.end_call();
        }
        return;
    }
    // The rest synth by synth, in order.
    for (std::size_t k = 0; k < n; ++k) {
        UGenSynth& sk = *synth(k);
        for (std::size_t j = batch_prefix_; j < sk.step_count_; ++j) sk.run_step(j, ctx);
        sk.end_call();
    }
}

void UGenSynth::set_control(std::uint32_t index, float value) noexcept {
    if (index >= control_count_) return;
    if (started_ && def_->control_types[index] == synthdef::ControlType::Scalar) return;
    maps_[index].bus = -1;
    controls_[index] = value;
}

void UGenSynth::map_control(std::uint32_t index, std::int32_t bus, std::uint8_t audio) noexcept {
    if (index >= maps_.size()) return;
    maps_[index] = ControlMap{bus, audio != 0};
    if (bus >= 0) has_maps_ = true;
}

std::uint8_t UGenSynth::done_action() const noexcept {
    if (sole_envgen_ != nullptr) return sole_envgen_->done();
    std::uint8_t code = 0;
    for (std::uint32_t k = 0; k < finishing_count_; ++k) code = std::max(code, finishing_[k]->done());
    return code;
}

const std::uint8_t* UGenSynth::done_byte() const noexcept {
    return sole_envgen_ != nullptr ? sole_envgen_->done_byte() : nullptr;
}

void UGenSynth::ugen_command(std::uint32_t index, const dsp::UGenCommand& cmd) noexcept {
    if (index < ugens_.size()) ugens_[index]->command(cmd);
}

std::size_t UGenSynth::latency() const noexcept {
    std::size_t total = 0;
    for (const auto& u : ugens_) total += u->latency();
    return total;
}

void UGenSynth::set_node_id(std::int32_t id) noexcept {
    for (auto& u : ugens_) u->set_node_id(id);
}

void UGenSynth::drain_replies(std::int32_t node_id, dsp::ReplySink sink) noexcept {
    for (auto& u : ugens_) u->drain_replies(node_id, sink);
}

}  // namespace tarnweave::node
