// A synth node that runs one instance of a compiled Faust program.
//
// Controls are the program's parameters in interface order, then "out" and
// "in", the first audio buses written and read. Everything is allocated when
// the synth is made on the server thread; process only copies the needed
// frames in and out of its own 64-byte aligned blocks and adds its outputs
// into the buses, so several synths sum on one bus. With the process's
// memory locked, a large instance's pages come in on a background thread
// after the synth is made (instance_memory.hpp); the synth computes nothing
// until they all have.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/aligned_blocks.hpp"
#include "core/result.hpp"
#include "src/dsp/buffer.hpp"
#include "src/faust/faust_def.hpp"
#include "src/node/synth_node.hpp"
#include "src/platform/resident.hpp"

namespace tarnweave::faust {

// A buffer's samples one array per channel, as generated code reads them:
// frames + 1 samples each, the last repeating the one before it so
// interpolation never reads past the end. Made once per buffer (a buffer
// never changes) and shared by every synth that reads it.
struct PlanarSamples {
    std::vector<std::vector<float>> channels;
    dsp::HeldBytes held;  // their bytes, counted in the ledger of held memory
};

// The memory behind one soundfile widget, laid out for the generated code:
// the record libfaust reads, its channel pointer table and part tables. The
// samples are the buffer's own: a mono buffer is read in place, the
// channels of a wider one from its shared planar copy. There is one part;
// all kParts entries of the part tables describe it, so any part index the
// code uses reads that part. Generated code clamps the frame it reads to the
// part's length itself, but not the part: the bounds guard (bounds.hpp)
// clamps the part index into the kParts entries, the channel index into the
// kMaxChannels entries, and every sample index into `samples`.
struct SoundfileData {
    struct Record {
        float** buffers;
        std::int32_t* length;
        std::int32_t* rate;
        std::int32_t* offset;
        std::int32_t channels;
        std::int32_t parts;
        bool is_double;
        // Past the fields libfaust knows: how many samples every channel
        // array holds (at least 1), read by the bounds guard's code.
        std::int32_t samples;
    };
    static constexpr std::size_t kMaxChannels = 64;
    static constexpr std::size_t kParts = 256;
    static constexpr std::size_t kSamplesOffset = 44;

    // From `buffer` when it holds at least one frame and one channel, else
    // 1024 silent frames of one channel at 44100 Hz. Throws std::bad_alloc
    // when memory runs out.
    explicit SoundfileData(dsp::BufferRef buffer);

    std::unique_ptr<Record> record;
    std::vector<float*> channel_table;  // kMaxChannels entries
    std::vector<std::int32_t> lengths, rates, offsets;
    dsp::BufferRef buffer;                        // a mono buffer, read in place
    std::shared_ptr<const PlanarSamples> planar;  // a wider one's channels
    std::vector<float> silence;                   // no buffer
};
static_assert(offsetof(SoundfileData::Record, samples) == SoundfileData::kSamplesOffset);

// Makes one instance of `def` at 48000 Hz, with the silent default
// soundfiles, computes `blocks` blocks of 64 frames of silence and deletes it:
// the code every synth of the definition runs first, tried where a fault
// costs nothing (the compile helper).
void trial_compute(const FaustDef& def, std::size_t blocks);

class FaustSynth final : public node::SynthNode {
  public:
    // `seed` starts the generator the program's `arc4random` draws from
    // (host_functions.hpp); 0 counts as 1.
    static Result<std::unique_ptr<FaustSynth>> make(FaustDefRef def,
                                                    const std::vector<dsp::BufferRef>& buffers,
                                                    float sample_rate, std::uint64_t seed);
    ~FaustSynth() override;
    FaustSynth(const FaustSynth&) = delete;
    FaustSynth& operator=(const FaustSynth&) = delete;

    void process(const dsp::ProcessCtx& ctx) noexcept override;
    void set_control(std::uint32_t index, float value) noexcept override;
    void map_control(std::uint32_t index, std::int32_t bus, std::uint8_t audio) noexcept override;
    [[nodiscard]] std::size_t ugen_count() const noexcept override { return 1; }
    [[nodiscard]] std::uint8_t done_action() const noexcept override { return 0; }
    void ugen_command(std::uint32_t, const dsp::UGenCommand&) noexcept override {}
    [[nodiscard]] std::size_t latency() const noexcept override { return 0; }
    void set_node_id(std::int32_t) noexcept override {}
    [[nodiscard]] bool has_replies() const noexcept override { return false; }
    void drain_replies(std::int32_t, dsp::ReplySink) noexcept override {}

    [[nodiscard]] std::uint32_t out_bus() const noexcept { return out_; }
    [[nodiscard]] std::uint32_t in_bus() const noexcept { return in_; }
    // The instance's memory, when its pages come in after the synth is made.
    [[nodiscard]] const rt::LateResident* late_memory() const noexcept { return memory_.block(); }

  private:
    struct Map {
        std::int32_t bus = -1;  // negative: not mapped
        std::uint8_t audio = 0;
    };

    // A parameter's value in the instance and its widget's range. Generated
    // code trusts that range (a delay's length, a table's index, a
    // soundfile's part are sized from it), so every value written is
    // clamped into it first, a NaN taking the initial value.
    struct Zone {
        float* value = nullptr;
        float lo = 0.0f;
        float hi = 0.0f;
        float init = 0.0f;

        void write(float v) const noexcept { *value = v != v ? init : std::min(std::max(v, lo), hi); }
    };

    FaustSynth() = default;
    // make() without its catch of std::bad_alloc.
    static Result<std::unique_ptr<FaustSynth>> make_unguarded(FaustDefRef def,
                                                              const std::vector<dsp::BufferRef>& buffers,
                                                              float sample_rate, std::uint64_t seed);

    std::vector<Zone> zones_;
    std::vector<Map> maps_;
    AlignedBlocks in_blocks_;
    AlignedBlocks out_blocks_;
    std::vector<float*> in_ptrs_;
    std::vector<float*> out_ptrs_;
    std::vector<std::unique_ptr<SoundfileData>> soundfiles_;
    FaustDefRef def_;
    void* instance_ = nullptr;    // libfaust's llvm_dsp*
    // The instance's memory when a background thread brings its pages in.
    rt::ResidentGate memory_;
    std::size_t held_bytes_ = 0;  // of the total of synth memory (dsp::RingTotal)
    std::uint64_t random_ = 1;    // the state `arc4random` steps while this synth runs
    std::uint32_t out_ = 0;
    std::uint32_t in_ = 0;
};

}  // namespace tarnweave::faust
