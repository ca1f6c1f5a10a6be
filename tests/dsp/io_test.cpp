/*
 * Runs the bus units In, InCtl, Out, ReplaceOut and OutCtl on bus storage built by hand, and
 * compares their output and what they leave on the buses with values worked out from bus and frame
 * numbers. Many tests fill an Engine, pass it to run, which builds a fresh unit and calls it once,
 * and then read the buses back. What lasts from one such call to the next therefore sits in the
 * Engine. The batch mixes of io::Out are called directly and held against single process calls on
 * a second Engine. A call covers the frames from offset to offset + frames, which must stay inside
 * a 64-frame block.
 */
#include "src/dsp/io.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/aligned_blocks.hpp"
#include "core/cpu.hpp"
#include "src/dsp/registry.hpp"
// The counting operators free with std::free what their operator new got from
// std::malloc; once both are inlined GCC takes the pair for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "tests/support/alloc_counter.hpp"
#pragma GCC diagnostic pop
#include "tests/support/ugen_rig.hpp"

namespace {

using namespace tarnweave::dsp;
namespace registry = tarnweave::dsp::registry;
using tarnweave::AlignedBlocks;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// An engine's bus storage: audio buses whose frames tell bus and frame apart
// (bus b frame f holds b * 1000 + f), and control buses holding 0.5 + index.
struct Engine {
    // With control_storage false the control pointer is left unset while the count is still given,
    // so a test can have a bus number within the count and no memory behind it.
    explicit Engine(std::size_t audio, std::size_t control, bool control_storage = true) {
        buses.audio = AlignedBlocks(audio);
        // The pattern stays exact in a float: the largest table entry has 300 buses, so the
        // highest value is 299063, far below 2^24 where whole numbers start to be skipped. That is
        // why the tests can compare with plain equality.
        for (std::size_t b = 0; b < audio; ++b)
            for (std::size_t f = 0; f < 64; ++f) buses.audio_bus(b)[f] = static_cast<float>(b * 1000 + f);
        if (control_storage) {
            auto storage = std::make_shared<std::vector<float>>(control);
            for (std::size_t i = 0; i < control; ++i) (*storage)[i] = 0.5f + static_cast<float>(i);
            buses.control = storage->data();
            // buses.control is a raw pointer into the vector, so the owner must be kept beside it,
            // or the samples would be freed when this constructor returns. The vector must not be
            // resized afterwards either.
            buses.control_owner = storage;
        }
        buses.control_count = control;
    }
    // Replaces the number pattern with silence, for tests where an added signal should appear on
    // the bus as itself.
    void clear_audio() { buses.audio.zero(); }

    Buses buses;
};

// An unknown name is recorded as a failure but still returns null, since a function with a return
// value cannot use ASSERT. Callers have to check before they use the result.
std::unique_ptr<UGen> make(std::string_view name) {
    auto ugen = tw_test::build_pure(name, BuildCtx{9});
    if (!ugen) ADD_FAILURE() << "no constructor for " << name;
    return ugen;
}

// Builds a new unit for each call, so nothing inside a unit carries over between two runs; only
// the Engine does. The frames argument must match the length of a per-frame signal in inputs. An
// unknown name gives an empty vector, which then also fails the caller's comparison.
std::vector<float> run(Engine& e, std::string_view name, const std::vector<std::vector<float>>& inputs,
                       std::size_t offset = 0, std::size_t frames = 64) {
    auto ugen = make(name);
    if (!ugen) return {};
    ProcessCtx ctx = tw_test::process_ctx(48000.0f, frames, 48000.0f);
    // The context holds a pointer to the Engine's own buses, so writes land in the caller's Engine
    // and can be read there after the call.
    ctx.buses = &e.buses;
    ctx.offset = offset;
    return tw_test::run_call(*ugen, inputs, ctx);
}

// Counts up by one per frame: ramp(64, -100.0f) ends at -37, a value that the OutCtl test looks
// for.
std::vector<float> ramp(std::size_t n, float start) {
    std::vector<float> v(n);
    for (std::size_t k = 0; k < n; ++k) v[k] = start + static_cast<float>(k);
    return v;
}

// ---- bus numbers ------------------------------------------------------------------

struct AudioBusCase {
    float bus;
    // The last usable bus is the lower of 127 and audio_count - 1.
    std::size_t audio_count;
    std::size_t expected;
};

// Fractions are cut off, not rounded: 5.99 gives 5. Negative numbers and NaN give bus 0. Numbers
// too high give the last bus that exists, but never one above 127: 10 of 4 gives 3, and 200 of 300
// gives 127. 3e19 is above 2^64, so the clamp has to come before the conversion to an integer,
// which would be undefined for such a float.
const std::vector<AudioBusCase> kAudioBusCases = {
    {0.0f, 128, 0},     {5.0f, 128, 5},  {5.99f, 128, 5},    {500.0f, 128, 127}, {-3.0f, 128, 0},
    {kNaN, 128, 0},     {-kInf, 128, 0}, {kInf, 128, 127},   {1e30f, 128, 127},  {3e19f, 128, 127},
    {127.0f, 128, 127}, {10.0f, 4, 3},   {200.0f, 300, 127}, {150.0f, 300, 127}, {126.5f, 300, 126},
    {0.0f, 1, 0},       {9.0f, 1, 0},
};

TEST(IoFamily, InReadsTheClampedAudioBus) {
    for (const AudioBusCase& c : kAudioBusCases) {
        Engine e(c.audio_count, 4);
        const std::vector<float> out = run(e, "In", {{c.bus}});
        // The first sample names the bus that was read: bus 10 of 4 must give 3000 to 3063.
        EXPECT_EQ(out, ramp(64, static_cast<float>(c.expected * 1000)))
            << "bus " << c.bus << " of " << c.audio_count;
    }
}

TEST(IoFamily, OutAndReplaceOutWriteTheClampedAudioBus) {
    for (const AudioBusCase& c : kAudioBusCases) {
        for (std::string_view name : {"Out", "ReplaceOut"}) {
            Engine e(c.audio_count, 4);
            // On silent buses adding and overwriting leave the same samples, so one expected value
            // serves both units.
            e.clear_audio();
            const std::vector<float> out = run(e, name, {{c.bus}, ramp(64, 1.0f)});
            EXPECT_EQ(out, ramp(64, 1.0f)) << name;
            // Looks at each block, not just the expected one, so that a stray write to a
            // neighbouring bus also fails.
            for (std::size_t b = 0; b < c.audio_count; ++b) {
                const float* bus = e.buses.audio_bus(b);
                const std::vector<float> got(bus, bus + 64);
                EXPECT_EQ(got, b == c.expected ? ramp(64, 1.0f) : std::vector<float>(64, 0.0f))
                    << name << " bus " << c.bus << " of " << c.audio_count << ": block " << b;
            }
        }
    }
}

struct ControlBusCase {
    float bus;
    std::size_t control_count;
    bool storage;
    std::optional<std::size_t> expected;  // nothing: no bus
};

// Unlike audio buses, a number past the count is not pulled back to the last bus. It is limited to
// 0 to 16383 first and then checked against the count: 20000 of 16384 gives 16383, which exists,
// while 20000 of 100 also becomes 16383 and finds no bus. Bus 100 of 100 is one past the end, and
// a count of 0 leaves no bus even for number 0.
const std::vector<ControlBusCase> kControlBusCases = {
    {0.0f, 16384, true, 0},
    {20.0f, 16384, true, 20},
    {20000.0f, 16384, true, 16383},
    {20000.0f, 100, true, std::nullopt},
    {100.0f, 100, true, std::nullopt},
    {99.9f, 100, true, 99},
    {-7.0f, 100, true, 0},
    {kNaN, 100, true, 0},
    {kInf, 20000, true, 16383},
    {3.0f, 100, false, std::nullopt},
    {0.0f, 0, true, std::nullopt},
};

TEST(IoFamily, InCtlReadsTheControlBusOrZero) {
    for (const ControlBusCase& c : kControlBusCases) {
        Engine e(2, c.control_count, c.storage);
        // The smallest value stored on a control bus is 0.5, so a 0 can only mean that no bus was
        // read; it cannot be mistaken for bus 0.
        const float expected = c.expected ? 0.5f + static_cast<float>(*c.expected) : 0.0f;
        EXPECT_EQ(run(e, "InCtl", {{c.bus}}), std::vector<float>(64, expected))
            << "bus " << c.bus << " of " << c.control_count;
    }
}

TEST(IoFamily, OutCtlWritesTheLastFrameOrNothing) {
    for (const ControlBusCase& c : kControlBusCases) {
        Engine e(2, c.control_count, c.storage);
        const std::vector<float> out = run(e, "OutCtl", {{c.bus}, ramp(64, -100.0f)});
        EXPECT_EQ(out, ramp(64, -100.0f));
        // Without storage there are no values to read back; such a case checks only that the call
        // returns and passes its signal through.
        if (!c.storage) continue;
        for (std::size_t i = 0; i < c.control_count; ++i) {
            // -37 is the last of the 64 frames, -100 + 63. The other controls must keep their
            // starting 0.5 + i, which is never negative, so a misplaced write shows.
            const float expected = c.expected && i == *c.expected ? -37.0f : 0.5f + static_cast<float>(i);
            ASSERT_EQ(e.buses.control_value(i), expected)
                << "bus " << c.bus << " of " << c.control_count << ": control " << i;
        }
    }
}

// ---- mixing and overwriting ------------------------------------------------------------

TEST(IoFamily, OutsMixAndReplaceOutOverwrites) {
    Engine e(4, 4);
    e.clear_audio();
    const std::vector<float> a = ramp(64, 0.25f);
    std::vector<float> b(64);
    // Both signals are multiples of a quarter, so the sums are exact: frame 10 holds 10.25 - 5 =
    // 5.25.
    for (std::size_t k = 0; k < 64; ++k) b[k] = -0.5f * static_cast<float>(k);
    run(e, "Out", {{0.0f}, a});
    run(e, "Out", {{0.0f}, b});
    for (std::size_t k = 0; k < 64; ++k) EXPECT_EQ(e.buses.audio_bus(0)[k], a[k] + b[k]) << k;
    const std::vector<float> c = ramp(64, 7.0f);
    // The bus still holds the sum of the two Outs here, so any trace of it in the result would
    // show that ReplaceOut had added.
    run(e, "ReplaceOut", {{0.0f}, c});
    EXPECT_EQ(std::vector<float>(e.buses.audio_bus(0), e.buses.audio_bus(0) + 64), c);
}

TEST(IoFamily, SingleValueSignalCoversEveryFrame) {
    Engine e(2, 2);
    e.clear_audio();
    // One frame that is not silent tells adding from overwriting: Out must make it 1.25, while
    // ReplaceOut later leaves -2 there as on the other frames.
    e.buses.audio_bus(1)[10] = 1.0f;
    EXPECT_EQ(run(e, "Out", {{1.0f}, {0.25f}}), std::vector<float>(64, 0.25f));
    for (std::size_t k = 0; k < 64; ++k) EXPECT_EQ(e.buses.audio_bus(1)[k], k == 10 ? 1.25f : 0.25f) << k;
    EXPECT_EQ(run(e, "ReplaceOut", {{1.0f}, {-2.0f}}), std::vector<float>(64, -2.0f));
    EXPECT_EQ(std::vector<float>(e.buses.audio_bus(1), e.buses.audio_bus(1) + 64),
              std::vector<float>(64, -2.0f));
    // A one-value signal has no separate last frame, so its single value is what reaches the
    // control bus.
    EXPECT_EQ(run(e, "OutCtl", {{1.0f}, {3.5f}}), std::vector<float>(64, 3.5f));
    EXPECT_EQ(e.buses.control_value(1), 3.5f);
}

// ---- split blocks -----------------------------------------------------------------------

TEST(IoFamily, SplitCallUsesItsOwnFrames) {
    {
        Engine e(3, 2);
        const std::vector<float> out = run(e, "In", {{2.0f}}, 40, 24);
        // The offset applies to the bus but not to the output: output index 0 holds bus frame 40,
        // which is 2040 on bus 2.
        EXPECT_EQ(out, ramp(24, 2040.0f));
    }
    for (std::string_view name : {"Out", "ReplaceOut"}) {
        Engine e(3, 2);
        const std::vector<float> out = run(e, name, {{1.0f}, ramp(24, 0.5f)}, 40, 24);
        EXPECT_EQ(out, ramp(24, 0.5f));
        for (std::size_t f = 0; f < 64; ++f) {
            const float before = static_cast<float>(1000 + f);
            float expected = before;
            if (f >= 40) {
                // The signal is indexed from the start of the call, not of the block. Bus frame 40
                // takes signal sample 0, so Out leaves 1040 + 0.5 and ReplaceOut leaves 0.5.
                const float s = 0.5f + static_cast<float>(f - 40);
                expected = name == "Out" ? before + s : s;
            }
            EXPECT_EQ(e.buses.audio_bus(1)[f], expected) << name << " frame " << f;
        }
    }
    {
        // OutCtl in a block split at frame 40: one write per part, each the part's last frame.
        Engine e(1, 4);
        // The first part ends at block frame 39, worth 139, and the second at frame 63, worth 163.
        // An OutCtl that looked for its last frame by block position would miss both.
        std::vector<float> block = ramp(64, 100.0f);
        run(e, "OutCtl", {{2.0f}, std::vector<float>(block.begin(), block.begin() + 40)}, 0, 40);
        EXPECT_EQ(e.buses.control_value(2), 139.0f);
        run(e, "OutCtl", {{2.0f}, std::vector<float>(block.begin() + 40, block.end())}, 40, 24);
        EXPECT_EQ(e.buses.control_value(2), 163.0f);
    }
}

// Out's bus add runs in vectors with a shorter last part: every start and
// length inside a block adds exactly the call's frames, for a per-frame and a
// one-value signal, with or without an output.
TEST(IoFamily, OutAddsExactlyTheCallsFramesAtEveryOffsetAndLength) {
    // One unit serves all the calls below, so this also checks that a call leaves nothing in it
    // that changes the next one.
    auto out = make("Out");
    ASSERT_TRUE(out);
    for (std::size_t offset = 0; offset < 64; ++offset) {
        // Covers each range that fits in the block, 64 + 63 + ... + 1 = 2080 of them, so vector
        // starts and shorter tails of each length are met.
        for (std::size_t frames = 1; offset + frames <= 64; ++frames) {
            for (bool one_value : {false, true}) {
                // Out adds to what is there, so each call needs fresh buses; otherwise the
                // expected values would have to include the earlier calls.
                Engine e(3, 2);
                ProcessCtx ctx = tw_test::process_ctx(48000.0f, frames, 48000.0f);
                ctx.buses = &e.buses;
                ctx.offset = offset;
                const float bus = 1.0f;
                std::vector<float> signal = one_value ? std::vector<float>{-0.75f} : ramp(frames, 0.5f);
                const InputSlice slices[] = {InputSlice(&bus, 1), InputSlice(signal)};
                // Even offsets get a full output and odd ones an empty one, which covers both
                // without doubling the number of calls.
                std::vector<float> output(offset % 2 == 0 ? frames : 0);
                out->process(ctx, Inputs(slices, 2), output);
                for (std::size_t f = 0; f < 64; ++f) {
                    float expected = static_cast<float>(1000 + f);
                    // Frames outside the range must keep their starting value, which catches a
                    // vector add that runs past the end of the call.
                    if (f >= offset && f < offset + frames)
                        expected += one_value ? -0.75f : 0.5f + static_cast<float>(f - offset);
                    ASSERT_EQ(e.buses.audio_bus(1)[f], expected)
                        << "offset " << offset << " frames " << frames << " frame " << f;
                }
            }
        }
    }
}

// A bus writer whose output nothing reads is called with an empty output: it
// writes the call's frames to the bus exactly as with an output, for a
// per-frame and a one-value signal, and touches nothing else.
TEST(IoFamily, WritersWithAnEmptyOutputStillWriteTheCallsFrames) {
    for (std::string_view name : {"Out", "ReplaceOut"}) {
        for (bool one_value : {false, true}) {
            Engine e(3, 2);
            auto ugen = make(name);
            ASSERT_TRUE(ugen);
            ProcessCtx ctx = tw_test::process_ctx(48000.0f, 24, 48000.0f);
            ctx.buses = &e.buses;
            ctx.offset = 40;
            const float bus = 1.0f;
            const std::vector<float> signal = one_value ? std::vector<float>{0.25f} : ramp(24, 0.5f);
            const InputSlice slices[] = {InputSlice(&bus, 1), InputSlice(signal)};
            ugen->process(ctx, Inputs(slices, 2), Output());
            for (std::size_t f = 0; f < 64; ++f) {
                const float before = static_cast<float>(1000 + f);
                float expected = before;
                if (f >= 40) {
                    const float s = one_value ? 0.25f : 0.5f + static_cast<float>(f - 40);
                    expected = name == "Out" ? before + s : s;
                }
                EXPECT_EQ(e.buses.audio_bus(1)[f], expected) << name << " frame " << f;
                // Bus 0 starts with the bare frame number and must still hold it, as the writers
                // were sent to bus 1.
                EXPECT_EQ(e.buses.audio_bus(0)[f], static_cast<float>(f));
            }
        }
    }
}

// Out's batch mix against the same Outs called one by one, bus by bus and bit
// for bit (signals of wide-ranging magnitudes, so that the order of the adds
// shows): whole blocks of unread Outs on one bus, the case mixed in one pass,
// and each way out of it (a read output, a held or missing signal, a second
// bus, no bus, a split block, more synths than one pass takes).
TEST(IoFamily, OutBatchMixMatchesTheOutsOneByOne) {
    // One row is a batch of n Outs, all on bus 1 unless odd_one says otherwise; the oddity applies
    // to a single synth in the batch.
    struct Case {
        const char* label;
        std::size_t n;
        std::size_t offset;
        std::size_t frames;
        int odd_one;  // 0 none, 1 read output, 2 held signal, 3 no signal, 4 other bus, 5 no bus
    };
    const Case cases[] = {
        {"one bus", 16, 0, 64, 0},      {"one synth", 1, 0, 64, 0},    {"thirty-two", 32, 0, 64, 0},
        {"thirty-three", 33, 0, 64, 0}, {"read output", 16, 0, 64, 1}, {"held signal", 16, 0, 64, 2},
        {"no signal", 16, 0, 64, 3},    {"other bus", 16, 0, 64, 4},   {"no bus", 16, 0, 64, 5},
        {"split block", 16, 24, 40, 0}, {"short call", 16, 0, 40, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::vector<float>> signals(c.n, std::vector<float>(c.frames));
        for (std::size_t k = 0; k < c.n; ++k)
            for (std::size_t f = 0; f < c.frames; ++f)
                signals[k][f] = std::ldexp(1.0f + 0.37f * static_cast<float>((k * 7 + f) % 11),
                                           static_cast<int>((k * 5 + f) % 23) - 11);
        // Puts the odd synth in the middle, 8 of 16, so that ordinary ones come before and after
        // it and a change of order around it would alter the rounding.
        const std::size_t odd = c.n / 2;
        const float held = 0.3f;
        std::vector<float> bus_numbers(c.n, 1.0f);
        if (c.odd_one == 4) bus_numbers[odd] = 2.0f;
        std::vector<std::vector<InputSlice>> slices(c.n);
        for (std::size_t k = 0; k < c.n; ++k) {
            slices[k] = {InputSlice(&bus_numbers[k], 1), InputSlice(signals[k])};
            if (k != odd) continue;
            if (c.odd_one == 2) slices[k][1] = InputSlice(&held, 1);
            if (c.odd_one == 3) slices[k].pop_back();
        }
        // Filled with -5 so that a frame the unit fails to write can be told from a written one.
        std::vector<std::vector<float>> wires(c.n, std::vector<float>(c.frames, -5.0f));
        const auto output = [&](std::size_t k) {
            return c.odd_one == 1 && k == odd ? Output(wires[k]) : Output();
        };
        // Both Engines start with the same pattern, so any difference afterwards comes from the
        // way the Outs were called.
        Engine one_by_one(3, 0), batched(3, 0);
        ProcessCtx ctx = tw_test::process_ctx(48000.0f, c.frames, 48000.0f);
        ctx.offset = c.offset;
        ctx.buses = &one_by_one.buses;
        auto out = make("Out");
        ASSERT_TRUE(out);
        // A synth without a bus adds nowhere.
        for (std::size_t k = 0; k < c.n; ++k)
            if (c.odd_one != 5 || k != odd) out->process(ctx, Inputs(slices[k]), output(k));
        // Keeps the wire from the single calls and then resets it to -5, so the batch cannot pass
        // on samples left from the first run.
        const std::vector<float> wire = c.odd_one == 1 ? wires[odd] : std::vector<float>();
        for (auto& w : wires) std::fill(w.begin(), w.end(), -5.0f);

        // Has to come before the loop below: out_bus looks up the bus through the context, and
        // with the old pointer the batch would write into the reference Engine.
        ctx.buses = &batched.buses;
        std::vector<Inputs> inputs;
        std::vector<Output> outs;
        std::vector<float*> buses;
        for (std::size_t k = 0; k < c.n; ++k) {
            inputs.emplace_back(slices[k]);
            outs.push_back(output(k));
            // A null pointer is how the batch is told that a synth has no bus; the single calls
            // above skip that synth instead.
            buses.push_back(c.odd_one == 5 && k == odd ? nullptr : io::out_bus(ctx, inputs.back()));
        }
        io::Out::mix_batch(buses.data(), inputs.data(), outs.data(), c.n, ctx);
        for (std::size_t b = 0; b < 3; ++b)
            for (std::size_t f = 0; f < 64; ++f)
                ASSERT_TRUE(tw_test::same(batched.buses.audio_bus(b)[f], one_by_one.buses.audio_bus(b)[f]))
                    << "bus " << b << " frame " << f;
        if (c.odd_one == 1) tw_test::expect_same(wires[odd], wire, "read output");
    }
}

// The Outs' mix of a Mul's products against the Mul run into a wire and the
// Outs called one by one, Out by Out, bit for bit: a signal times a gain, a
// gain times a signal, two signals, two gains, for one Out and for two on two
// buses; and the calls the mix turns down, which leave every bus as it was.
TEST(IoFamily, OutProductMixMatchesTheMulThenTheOuts) {
    // Twelve synths, each with its own pair of factors, feed either one Out or two.
    constexpr std::size_t n = 12;
    struct Case {
        const char* label;
        bool signal_a, signal_b;
        bool pair;
        std::size_t offset, frames;
        int odd_one;  // 0 none, 1 a short factor, 2 another bus, 3 both Outs on one bus
    };
    const Case cases[] = {
        {"signal by gain", true, false, false, 0, 64, 0},  {"gain by signal", false, true, true, 0, 64, 0},
        {"two signals", true, true, true, 0, 64, 0},       {"two gains", false, false, false, 0, 64, 0},
        {"two gains, two Outs", false, false, true, 0, 64, 0},
        {"split block", true, false, false, 24, 40, 0},    {"short factor", true, true, true, 0, 64, 1},
        {"another bus", true, false, false, 0, 64, 2},
        {"another bus, two Outs", true, false, true, 0, 64, 2},
        {"one bus twice", true, false, true, 0, 64, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The mix is expected to accept only plain cases of a whole 64-frame block on a processor
        // with AVX-512F. On other processors each row expects a refusal, and the test then checks
        // only that the buses are unchanged.
        const bool taken = c.odd_one == 0 && c.frames == 64 && tarnweave::cpu::avx512f();
        std::vector<std::vector<float>> a(n), b(n);
        for (std::size_t k = 0; k < n; ++k) {
            for (std::size_t f = 0; f < (c.signal_a ? 64u : 1u); ++f)
                a[k].push_back(std::ldexp(1.0f + 0.37f * static_cast<float>((k * 7 + f) % 11),
                                          static_cast<int>((k * 5 + f) % 23) - 11));
            // These gains make products that need rounding. The reference rounds each product when
            // Mul writes it to the wire and again when Out adds it, so a fused multiply-add, which
            // rounds once, could differ in the last bit.
            for (std::size_t f = 0; f < (c.signal_b ? 64u : 1u); ++f)
                b[k].push_back(0.3f + 0.0731f * static_cast<float>((k * 3 + f * 5) % 17));
        }
        // Leaves synth 6 with 40 samples for a 64-frame call: neither a full signal nor a single
        // gain, so the mix must turn the whole batch down.
        if (c.odd_one == 1) a[n / 2].resize(40);
        std::vector<std::array<InputSlice, 2>> factors(n);
        std::vector<Inputs> muls;
        for (std::size_t k = 0; k < n; ++k) {
            factors[k] = {InputSlice(a[k]), InputSlice(b[k])};
            muls.emplace_back(factors[k]);
        }
        Engine want(3, 0), got(3, 0);
        ProcessCtx ctx = tw_test::process_ctx(48000.0f, c.frames, 48000.0f);
        ctx.offset = c.offset;
        // One bus pointer per synth for each Out: the first Outs go to bus 1 and the second to bus
        // 2, matching the bus numbers given to the reference Outs below.
        std::vector<float*> first(n, got.buses.audio_bus(1)), second(n, got.buses.audio_bus(2));
        if (c.odd_one == 2) first[n / 2] = got.buses.audio_bus(0);
        if (c.odd_one == 3) second = first;
        ctx.buses = &got.buses;
        // A null second list means that each product goes to one Out only.
        EXPECT_EQ(io::Out::mix_products(first.data(), c.pair ? second.data() : nullptr, muls.data(), n, ctx),
                  taken);
        // After a refusal the reference Engine is left as built, so the comparison at the end
        // proves that the mix wrote nothing before it gave up.
        if (taken) {
            // The Mul into a wire per synth, then Out by Out.
            ctx.buses = &want.buses;
            auto mul = make("Mul");
            auto out = make("Out");
            ASSERT_TRUE(mul && out);
            std::vector<std::vector<float>> wires(n, std::vector<float>(c.frames));
            for (std::size_t k = 0; k < n; ++k) mul->process(ctx, muls[k], Output(wires[k]));
            const float bus_numbers[] = {1.0f, 2.0f};
            // Runs the first Out for all synths and then the second, with synths in rising order
            // on each bus; that order fixes the rounding the mix has to reproduce.
            for (std::size_t o = 0; o < (c.pair ? 2u : 1u); ++o)
                for (std::size_t k = 0; k < n; ++k) {
                    const InputSlice slices[] = {InputSlice(&bus_numbers[o], 1), InputSlice(wires[k])};
                    out->process(ctx, Inputs(slices), Output());
                }
        }
        for (std::size_t bus = 0; bus < 3; ++bus)
            for (std::size_t f = 0; f < 64; ++f)
                ASSERT_TRUE(tw_test::same(got.buses.audio_bus(bus)[f], want.buses.audio_bus(bus)[f]))
                    << "bus " << bus << " frame " << f;
    }
}

// ---- no engine storage ------------------------------------------------------------------

TEST(IoFamily, MissingBusStorageNeverCrashes) {
    // The context still points at a Buses object, but it has no audio blocks and no control
    // values. Readers must then give silence, and writers must still pass their signal to the
    // output.
    Engine e(0, 0, false);
    EXPECT_EQ(run(e, "In", {{3.0f}}), std::vector<float>(64, 0.0f));
    EXPECT_EQ(run(e, "InCtl", {{3.0f}}), std::vector<float>(64, 0.0f));
    EXPECT_EQ(run(e, "Out", {{3.0f}, {0.5f}}), std::vector<float>(64, 0.5f));
    EXPECT_EQ(run(e, "ReplaceOut", {{3.0f}, {0.5f}}), std::vector<float>(64, 0.5f));
    EXPECT_EQ(run(e, "OutCtl", {{3.0f}, {0.5f}}), std::vector<float>(64, 0.5f));
}

TEST(IoFamily, ProcessAllocatesAndLocksNothing) {
    Engine e(128, 16384);
    for (std::string_view name : {"In", "InCtl", "OutCtl", "Out", "ReplaceOut"}) {
        auto ugen = make(name);
        ASSERT_TRUE(ugen);
        std::vector<std::vector<float>> storage = {{3.0f}, ramp(64, 0.0f)};
        std::vector<InputSlice> slices(storage.begin(), storage.end());
        // The storage holds a bus number and a signal; the arity cuts this to the inputs the unit
        // takes, so In and InCtl see just the bus number.
        const std::size_t arity = registry::lookup(name)->arity.n;
        std::vector<float> out(64);
        ProcessCtx ctx;
        ctx.buses = &e.buses;
        ctx.frames = 64;
        // Only the process call runs inside the counted section. The unit, its inputs and the
        // output vector are made before it, as their allocations would otherwise be counted.
        const auto used =
            tw_test::usage_during([&] { ugen->process(ctx, Inputs(slices.data(), arity), out); });
        EXPECT_EQ(used.allocs, 0) << name;
        EXPECT_EQ(used.locks, 0) << name;
    }
}

}  // namespace
