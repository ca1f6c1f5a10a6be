// A Faust synth computed outside an engine, as the tests, benchmarks and
// fuzz targets compute one: the synth made as "/synth_new" makes it, and
// buses of its own with the context of one whole 64-frame block over them,
// both at one rate. Header-only; needs no test framework.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include "core/aligned_blocks.hpp"
#include "core/result.hpp"
#include "src/dsp/buses.hpp"
#include "src/dsp/process_ctx.hpp"
#include "src/faust/faust_def.hpp"
#include "src/faust/faust_synth.hpp"

namespace tw_test {

// The rate of the synth and of the block it is computed in.
inline constexpr float kFaustRate = 48000.0f;

// A synth of `def` made as "/synth_new" makes one: no buffers, seed 1.
inline tarnweave::Result<std::unique_ptr<tarnweave::faust::FaustSynth>> faust_synth(
    tarnweave::faust::FaustDefRef def) {
    return tarnweave::faust::FaustSynth::make(std::move(def), {}, kFaustRate, 1);
}

// `audio` audio buses and no control buses, and the context of one whole
// 64-frame block at kFaustRate over them. Neither copied nor moved: the
// context points at the buses.
struct OneBlock {
    explicit OneBlock(std::size_t audio) {
        buses.audio = tarnweave::AlignedBlocks(audio);
        ctx.buses = &buses;
        ctx.frames = 64;
        ctx.rate = ctx.sample_rate = kFaustRate;
    }
    OneBlock(const OneBlock&) = delete;
    OneBlock& operator=(const OneBlock&) = delete;

    tarnweave::dsp::Buses buses;
    tarnweave::dsp::ProcessCtx ctx;
};

}  // namespace tw_test
