// The planar copy Faust synths read a multi-channel buffer through, in the
// ledger of held memory: counted once for every synth reading the buffer,
// given back with the last of them, and refused past the ledger's total with
// its text, leaving nothing held.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "src/dsp/buffer.hpp"
#include "src/dsp/held_memory.hpp"
#include "src/faust/compiler.hpp"
#include "src/faust/faust_synth.hpp"
#include "tests/support/faust_block.hpp"

namespace {

using namespace tarnweave;
using namespace tarnweave::faust;
using dsp::Held;
using dsp::HeldMemory;

constexpr std::size_t kFrames = 1000;
constexpr std::size_t kChannels = 2;
// Every channel of the copy holds the frames and the last one repeated.
constexpr std::uint64_t kCopyBytes = kChannels * (kFrames + 1) * sizeof(float);

FaustDefRef reader_def() {
    Result<FaustFactory> made =
        compiler::compile_source("planar", R"(process = (0, 0) : soundfile("0", 2) : !, !, _, _;)");
    if (!made) throw std::runtime_error(made.error());
    Result<FaustDef> def = FaustDef::probe(std::move(*made));
    if (!def) throw std::runtime_error(def.error());
    return std::make_shared<const FaustDef>(std::move(*def));
}

dsp::BufferRef stereo_buffer() {
    std::vector<float> samples(kFrames * kChannels);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i % 97) / 97.0f;
    return dsp::Buffer::make(std::move(samples), kChannels, kFrames, 48000.0);
}

// Puts the ledger's total back to the default however the test ends.
struct TotalRestored {
    ~TotalRestored() { HeldMemory::set_total_for_tests(0); }
};

TEST(PlanarCopy, CountedOnceForAllSynthsReadingTheBufferAndGivenBackWithTheLast) {
    const FaustDefRef def = reader_def();
    const std::uint64_t total_before = HeldMemory::total_held();
    const std::uint64_t planar_before = HeldMemory::held(Held::planar_copies);
    dsp::BufferRef buffer = stereo_buffer();

    auto first = FaustSynth::make(def, {buffer}, tw_test::kFaustRate, 1);
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_EQ(HeldMemory::held(Held::planar_copies), planar_before + kCopyBytes) << HeldMemory::standing();
    auto second = FaustSynth::make(def, {buffer}, tw_test::kFaustRate, 2);
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_EQ(HeldMemory::held(Held::planar_copies), planar_before + kCopyBytes)
        << "the second synth shares the first one's copy";

    first->reset();
    EXPECT_EQ(HeldMemory::held(Held::planar_copies), planar_before + kCopyBytes) << "the second still reads it";
    second->reset();
    EXPECT_EQ(HeldMemory::held(Held::planar_copies), planar_before) << HeldMemory::standing();
    buffer.reset();
    EXPECT_EQ(HeldMemory::total_held(), total_before) << HeldMemory::standing();
}

TEST(PlanarCopy, RefusedPastTheTotalWithTheLedgersTextHoldingNothing) {
    const TotalRestored restored;
    const FaustDefRef def = reader_def();
    const dsp::BufferRef buffer = stereo_buffer();
    const std::uint64_t held_before = HeldMemory::total_held();
    // Room for the buffer, the instance and the copy, less one byte.
    const std::uint64_t needed = held_before + def->instance_bytes + kCopyBytes;
    HeldMemory::set_total_for_tests(needed - 1);

    // What the ledger says when the copy is refused: the instance is held.
    HeldMemory::add(Held::synth_memory, def->instance_bytes);
    const std::string full = HeldMemory::full_text();
    HeldMemory::give_back(Held::synth_memory, def->instance_bytes);
    ASSERT_EQ(full.rfind("server memory for clients is full: ", 0), 0u) << full;

    auto refused = FaustSynth::make(def, {buffer}, tw_test::kFaustRate, 1);
    ASSERT_FALSE(refused.ok()) << "made with " << HeldMemory::standing();
    EXPECT_EQ(refused.error(), full);
    EXPECT_EQ(HeldMemory::held(Held::planar_copies), 0u);
    EXPECT_EQ(HeldMemory::total_held(), held_before) << HeldMemory::standing();

    // With the byte it lacked the synth is made.
    HeldMemory::set_total_for_tests(needed);
    auto made = FaustSynth::make(def, {buffer}, tw_test::kFaustRate, 1);
    ASSERT_TRUE(made.ok()) << made.error();
    EXPECT_EQ(HeldMemory::held(Held::planar_copies), kCopyBytes);
    EXPECT_EQ(HeldMemory::total_held(), needed);
}

}  // namespace
