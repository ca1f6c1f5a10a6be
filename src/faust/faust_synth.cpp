#include "src/faust/faust_synth.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "src/dsp/buses.hpp"
#include "src/dsp/ring_budget.hpp"
#include "src/faust/host_functions.hpp"
#include "src/faust/instance_memory.hpp"
#include "src/faust/libfaust.hpp"

namespace tarnweave::faust {

namespace {

constexpr int kProbeRate = 48000;
// Instances from this size on have their pages brought in after the synth
// is made, when memory is locked: filling them would take the server thread
// a fraction of a millisecond and more per MiB.
constexpr std::size_t kLateResidentBytes = std::size_t{1} << 20;

// The state of one interface walk.
struct CollectedUi {
    std::vector<synth::ParamSpec> params;
    std::vector<float*> zones;
    std::vector<std::unique_ptr<SoundfileData>> soundfiles;
    const std::vector<dsp::BufferRef>* buffers = nullptr;  // absent while probing
    // Set when memory ran out in a callback: nothing may be thrown through
    // the generated code that calls them.
    bool out_of_memory = false;
    // The ledger's refusal when that was why (a planar copy past it).
    std::string refusal;
};

CollectedUi& ui_of(void* p) {
    return *static_cast<CollectedUi*>(p);
}

void add_param(void* ui, const char* label, float* zone, float init, float min, float max, float step) {
    CollectedUi& c = ui_of(ui);
    try {
        c.params.push_back(synth::ParamSpec{utf8_lossy(label != nullptr ? label : ""), init, min, max, step});
        c.zones.push_back(zone);
    } catch (const std::bad_alloc&) {
        c.out_of_memory = true;
    }
}

void add_button(void* ui, const char* label, float* zone) {
    add_param(ui, label, zone, 0.0f, 0.0f, 1.0f, 1.0f);
}

void add_slider(void* ui, const char* label, float* zone, float init, float min, float max, float step) {
    add_param(ui, label, zone, init, min, max, step);
}

void add_bargraph(void*, const char*, float*, float, float) {}
void open_box(void*, const char*) {}
void close_box(void*) {}
void declare(void*, float*, const char*, const char*) {}

// An unsigned decimal number: optional "+", digits only, within 64 bits,
// white space trimmed; invalid UTF-8 gives none.
std::optional<std::uint64_t> buffer_number(const char* text) {
    if (text == nullptr) return std::nullopt;
    std::string_view s(text);
    if (utf8_lossy(s) != s) return std::nullopt;
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

void add_soundfile(void* ui, const char* label, const char* url, Soundfile** zone) {
    CollectedUi& c = ui_of(ui);
    std::optional<std::uint64_t> n = buffer_number(label);
    if (!n) n = buffer_number(url);
    dsp::BufferRef buffer;
    if (n && c.buffers != nullptr && *n < c.buffers->size()) {
        buffer = (*c.buffers)[*n];
        if (buffer && (buffer->frames < 1 || buffer->channels < 1)) buffer.reset();
    }
    try {
        auto data = std::make_unique<SoundfileData>(std::move(buffer));
        c.soundfiles.push_back(std::move(data));
        // Generated code may lay the pointer out on a 4-byte boundary.
        Soundfile* const record = reinterpret_cast<Soundfile*>(c.soundfiles.back()->record.get());
        std::memcpy(static_cast<void*>(zone), &record, sizeof record);
    } catch (const dsp::HeldFull& full) {
        c.out_of_memory = true;
        c.refusal = full.what();
    } catch (const std::bad_alloc&) {
        c.out_of_memory = true;
    }
}

void walk(llvm_dsp* instance, CollectedUi& collected) {
    UIGlue glue{};
    glue.uiInterface = &collected;
    glue.openTabBox = open_box;
    glue.openHorizontalBox = open_box;
    glue.openVerticalBox = open_box;
    glue.closeBox = close_box;
    glue.addButton = add_button;
    glue.addCheckButton = add_button;
    glue.addVerticalSlider = add_slider;
    glue.addHorizontalSlider = add_slider;
    glue.addNumEntry = add_slider;
    glue.addHorizontalBargraph = add_bargraph;
    glue.addVerticalBargraph = add_bargraph;
    glue.addSoundfile = add_soundfile;
    glue.declare = declare;
    lib().buildUserInterfaceCDSPInstance(instance, &glue);
}

// Truncated toward zero, saturating, not-a-number giving 0.
std::int32_t saturate_i32(double v) {
    if (std::isnan(v)) return 0;
    if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(v);
}

// Clamped below at 0 (not-a-number is 0), truncated, saturating.
std::uint32_t to_bus(float v) noexcept {
    if (!(v > 0.0f)) return 0;
    if (v >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(v);
}

// The planar copies of the buffers synths read now, by buffer: an entry
// whose buffer or copy is gone is dropped when next passed.
struct PlanarCache {
    struct Entry {
        std::weak_ptr<const dsp::Buffer> buffer;
        std::weak_ptr<const PlanarSamples> planar;
    };
    std::mutex mutex;
    std::vector<Entry> entries;
};

PlanarCache& planar_cache() {
    static PlanarCache* cache = new PlanarCache();  // never destroyed: synths may outlive statics
    return *cache;
}

std::shared_ptr<const PlanarSamples> planar_samples(const dsp::BufferRef& buffer) {
    PlanarCache& cache = planar_cache();
    std::lock_guard lock(cache.mutex);
    std::erase_if(cache.entries,
                  [](const PlanarCache::Entry& e) { return e.buffer.expired() || e.planar.expired(); });
    for (const PlanarCache::Entry& e : cache.entries) {
        if (e.buffer.lock() != buffer) continue;
        if (auto shared = e.planar.lock()) return shared;
    }
    const std::size_t frames = buffer->frames;
    const std::size_t channels = buffer->channels;
    const std::size_t real = std::min(channels, SoundfileData::kMaxChannels);
    // Counted in the ledger before its memory is asked for: frames and the
    // repeated last frame of each channel copied.
    dsp::HeldBytes held = dsp::HeldBytes::take(dsp::Held::planar_copies,
                                               std::uint64_t{real} * (std::uint64_t{frames} + 1) * sizeof(float));
    auto planar = std::make_shared<PlanarSamples>();
    planar->held = std::move(held);
    planar->channels.resize(real);
    for (std::size_t c = 0; c < real; ++c) {
        std::vector<float>& ch = planar->channels[c];
        ch.resize(frames + 1);
        for (std::size_t k = 0; k < frames; ++k) ch[k] = buffer->samples[k * channels + c];
        ch[frames] = ch[frames - 1];
    }
    cache.entries.push_back(PlanarCache::Entry{buffer, planar});
    return planar;
}

}  // namespace

SoundfileData::SoundfileData(dsp::BufferRef from) : record(std::make_unique<Record>()) {
    const std::size_t frames = from ? from->frames : 1024;
    const std::int32_t rate = from ? saturate_i32(from->sample_rate) : 44100;
    std::vector<float*> channels;
    if (!from) {
        silence.assign(frames + 1, 0.0f);
        channels.push_back(silence.data());
    } else if (from->channels == 1) {
        // Interleaved mono is already one array; generated code never reads
        // past its last frame.
        buffer = std::move(from);
        channels.push_back(const_cast<float*>(buffer->samples.data()));
    } else {
        planar = planar_samples(from);
        for (const std::vector<float>& ch : planar->channels)
            channels.push_back(const_cast<float*>(ch.data()));
    }
    const std::size_t real = channels.size();
    channel_table.resize(kMaxChannels);
    for (std::size_t i = 0; i < kMaxChannels; ++i) channel_table[i] = channels[i % real];
    const auto length = static_cast<std::int32_t>(std::min<std::size_t>(frames, INT32_MAX));
    lengths.assign(kParts, length);
    rates.assign(kParts, rate);
    offsets.assign(kParts, 0);
    // Every channel array holds at least `frames` samples.
    *record = Record{channel_table.data(),
                     lengths.data(),
                     rates.data(),
                     offsets.data(),
                     static_cast<std::int32_t>(real),
                     1,
                     false,
                     length};
}

Result<FaustDef> FaustDef::probe(FaustFactory factory) {
    auto* f = static_cast<llvm_dsp_factory*>(factory.get());
    llvm_dsp* instance = f != nullptr ? lib().createCDSPInstance(f) : nullptr;
    if (instance == nullptr) return error("probe instance creation failed");
    // An initialisation computes the class tables and then the instance's
    // constants. Computed again from the same generator state, the
    // constants alone draw the same numbers: the generator ends elsewhere
    // only when the tables drew too.
    constexpr std::uint64_t kProbeSeed = 1;
    std::uint64_t whole = kProbeSeed;
    std::uint64_t constants = kProbeSeed;
    {
        RandomScope random(whole);
        lib().initCDSPInstance(instance, kProbeRate);
    }
    {
        RandomScope random(constants);
        lib().instanceConstantsCDSPInstance(instance, kProbeRate);
    }
    CollectedUi collected;
    walk(instance, collected);
    const int ins = lib().getNumInputsCDSPInstance(instance);
    const int outs = lib().getNumOutputsCDSPInstance(instance);
    lib().deleteCDSPInstance(instance);
    if (collected.out_of_memory) return error("not enough memory to read the program's parameters");
    // A negative count read as unsigned is above the limit too.
    if (static_cast<std::uint32_t>(ins) > kMaxBuses || static_cast<std::uint32_t>(outs) > kMaxBuses) {
        return error("def has " + std::to_string(ins) + " inputs / " + std::to_string(outs) +
                     " outputs, more than the " + std::to_string(kMaxBuses) + " audio buses");
    }
    FaustDef def;
    def.params = std::move(collected.params);
    def.inputs = static_cast<std::size_t>(ins);
    def.outputs = static_cast<std::size_t>(outs);
    def.factory = std::move(factory);
    def.class_draws = whole != constants;
    if (!def.class_draws) def.class_rate.set(kProbeRate);
    return def;
}

void trial_compute(const FaustDef& def, std::size_t blocks) {
    auto* f = static_cast<llvm_dsp_factory*>(def.factory.get());
    llvm_dsp* instance = f != nullptr ? lib().createCDSPInstance(f) : nullptr;
    if (instance == nullptr) return;
    lib().initCDSPInstance(instance, kProbeRate);
    CollectedUi collected;  // its soundfiles stay until the instance is gone
    walk(instance, collected);
    if (collected.out_of_memory) {
        lib().deleteCDSPInstance(instance);
        throw std::bad_alloc();  // the helper reports its memory limit
    }
    constexpr int kFrames = 64;
    std::vector<float> in(def.inputs * kFrames, 0.0f);
    std::vector<float> out(def.outputs * kFrames, 0.0f);
    std::vector<float*> in_ptrs(def.inputs);
    std::vector<float*> out_ptrs(def.outputs);
    for (std::size_t i = 0; i < def.inputs; ++i) in_ptrs[i] = in.data() + i * kFrames;
    for (std::size_t i = 0; i < def.outputs; ++i) out_ptrs[i] = out.data() + i * kFrames;
    for (std::size_t b = 0; b < blocks; ++b)
        lib().computeCDSPInstance(instance, kFrames, in_ptrs.data(), out_ptrs.data());
    lib().deleteCDSPInstance(instance);
}

Result<std::unique_ptr<FaustSynth>> FaustSynth::make(FaustDefRef def,
                                                     const std::vector<dsp::BufferRef>& buffers,
                                                     float sample_rate, std::uint64_t seed) {
    try {
        return make_unguarded(std::move(def), buffers, sample_rate, seed);
    } catch (const std::bad_alloc&) {
        return error("out of memory for the synth");
    }
}

Result<std::unique_ptr<FaustSynth>> FaustSynth::make_unguarded(FaustDefRef def,
                                                               const std::vector<dsp::BufferRef>& buffers,
                                                               float sample_rate, std::uint64_t seed) {
    auto* f = def ? static_cast<llvm_dsp_factory*>(def->factory.get()) : nullptr;
    if (f == nullptr) return error("Faust instance creation failed");
    std::unique_ptr<FaustSynth> s(new FaustSynth());
    // The instance's memory counts with the delay lines of all synths from
    // before it is made until the synth is gone (the destructor).
    try {
        dsp::RingTotal::take(def->instance_bytes);
    } catch (const dsp::BuildRefused& refused) {
        // Past the ledger's total rather than the synths' own bound: its
        // text names what is full.
        if (std::string_view(refused.what()).rfind("delay lines of all synths", 0) != 0)
            return error(refused.what());
        return error("Faust instances and delay lines of all synths together would pass the " +
                     std::to_string(dsp::kTotalRingBudgetBytes >> 20) +
                     " MiB the server holds for them (an instance of '" + def->name + "' takes " +
                     std::to_string(def->instance_bytes) + " bytes)");
    }
    s->held_bytes_ = def->instance_bytes;
    llvm_dsp* instance = nullptr;
    {
        // A large instance is not filled page by page here, with every other
        // client waiting: its pages come in behind the synth's back.
        // (Allocations are routed only where memory is locked.)
        std::optional<InstanceMemoryScope> late;
        if (def->instance_bytes >= kLateResidentBytes && instance_allocations_routed())
            late.emplace(kLateResidentBytes);
        instance = lib().createCDSPInstance(f);
        if (late) s->memory_ = rt::ResidentGate(late->block());
    }
    // libfaust gives no instance only when its memory could not be had.
    if (instance == nullptr) return error("out of memory for the synth");
    s->instance_ = instance;
    s->random_ = seed == 0 ? 1 : seed;
    const int rate = saturate_i32(static_cast<double>(sample_rate));
    {
        RandomScope random(s->random_);  // the constants may draw
        if (rate != 0 && def->class_rate.get() == rate) {
            // The class tables hold this rate, and computing them draws
            // nothing: they would come out the same, the generator as it is.
            // Clearing the state would write zeros over an instance that
            // libfaust has allocated zeroed (calloc): a large one stays
            // untouched fresh pages until the synth writes them, instead of
            // being written whole here.
            lib().instanceConstantsCDSPInstance(instance, rate);
            lib().instanceResetUserInterfaceCDSPInstance(instance);
        } else {
            lib().initCDSPInstance(instance, rate);
            def->class_rate.set(def->class_draws ? 0 : rate);
        }
    }
    CollectedUi collected;
    collected.buffers = &buffers;
    walk(instance, collected);
    // A soundfile left out would leave its zone without a record.
    if (!collected.refusal.empty()) return error(collected.refusal);
    if (collected.out_of_memory) return error("out of memory for the synth");
    s->zones_.reserve(collected.zones.size());
    for (std::size_t i = 0; i < collected.zones.size(); ++i) {
        const synth::ParamSpec& p = collected.params[i];
        // A widget whose bounds are given the wrong way round still has a
        // range; its initial value is kept inside it too.
        const float lo = std::min(p.min, p.max);
        const float hi = std::max(p.min, p.max);
        s->zones_.push_back(Zone{collected.zones[i], lo, hi, std::min(std::max(p.init, lo), hi)});
    }
    s->soundfiles_ = std::move(collected.soundfiles);
    s->maps_.assign(s->zones_.size(), Map{});
    s->in_blocks_ = AlignedBlocks(def->inputs);
    s->out_blocks_ = AlignedBlocks(def->outputs);
    s->in_ptrs_.assign(def->inputs, nullptr);
    s->out_ptrs_.assign(def->outputs, nullptr);
    s->def_ = std::move(def);
    return s;
}

FaustSynth::~FaustSynth() {
    if (instance_ != nullptr) lib().deleteCDSPInstance(static_cast<llvm_dsp*>(instance_));
    dsp::RingTotal::give_back(held_bytes_);
    def_.reset();
}

void FaustSynth::set_control(std::uint32_t index, float value) noexcept {
    if (index < maps_.size()) maps_[index].bus = -1;
    const std::size_t n = zones_.size();
    if (index < n) {
        zones_[index].write(value);
    } else if (index == n) {
        out_ = std::min<std::uint32_t>(to_bus(value), kMaxBuses - std::max<std::size_t>(def_->outputs, 1));
    } else if (index == n + 1) {
        in_ = std::min<std::uint32_t>(to_bus(value), kMaxBuses - std::max<std::size_t>(def_->inputs, 1));
    }
}

void FaustSynth::map_control(std::uint32_t index, std::int32_t bus, std::uint8_t audio) noexcept {
    if (index < maps_.size()) maps_[index] = Map{bus, audio};
}

void FaustSynth::process(const dsp::ProcessCtx& ctx) noexcept {
    // Until every page of the instance is in, the program's state is not
    // touched here (a fault could wait on the system): no sound.
    if (!memory_.in()) return;
    dsp::Buses& buses = *ctx.buses;
    const std::size_t bus_count = buses.audio_count();
    const std::size_t last = bus_count == 0 ? 0 : std::min(bus_count - 1, kMaxBuses - 1);
    auto clamp = [last](std::size_t x) { return std::min(x, last); };
    const std::size_t offset = ctx.offset;
    const std::size_t frames = ctx.frames;

    for (std::size_t i = 0; i < maps_.size(); ++i) {
        const Map m = maps_[i];
        if (m.bus < 0) continue;
        const auto bus = static_cast<std::size_t>(m.bus);
        float v = 0.0f;
        if (m.audio != 0) {
            if (bus_count != 0) v = buses.audio_in(clamp(bus))[offset];
        } else if (bus < buses.control_count) {
            v = buses.control_value(bus);
        }
        zones_[i].write(v);
    }
    for (std::size_t i = 0; i < in_ptrs_.size(); ++i) {
        float* block = in_blocks_.block(i);
        if (bus_count != 0)
            std::memcpy(block, buses.audio_in(clamp(in_ + i)) + offset, frames * sizeof(float));
        in_ptrs_[i] = block;
    }
    for (std::size_t i = 0; i < out_ptrs_.size(); ++i) out_ptrs_[i] = out_blocks_.block(i);
    {
        RandomScope random(random_);
        lib().computeCDSPInstance(static_cast<llvm_dsp*>(instance_), static_cast<int>(frames),
                                  in_ptrs_.data(), out_ptrs_.data());
    }
    if (bus_count == 0) return;
    for (std::size_t i = 0; i < out_ptrs_.size(); ++i) {
        float* dst = buses.audio_bus(clamp(out_ + i)) + offset;
        const float* src = out_ptrs_[i];
        for (std::size_t k = 0; k < frames; ++k) dst[k] += src[k];
    }
}

}  // namespace tarnweave::faust
