// A Faust synth computed outside an engine, as the tests, benchmarks and
// fuzz targets compute one: the synth made as "/synth_new" makes it, and
// buses of its own with the context of one whole 64-frame block over them,
// both at one rate. Header-only; needs no test framework.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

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

// The bits of `blocks` blocks of the synth's first `outputs` outputs at
// kFaustRate, each block's buses cleared first.
inline std::vector<std::uint32_t> output_bits(tarnweave::faust::FaustSynth& synth, std::size_t outputs,
                                              int blocks) {
    OneBlock block(outputs);
    std::vector<std::uint32_t> bits;
    for (int b = 0; b < blocks; ++b) {
        for (std::size_t o = 0; o < outputs; ++o) std::memset(block.buses.audio_bus(o), 0, 64 * sizeof(float));
        synth.process(block.ctx);
        for (std::size_t o = 0; o < outputs; ++o) {
            const float* bus = block.buses.audio_bus(o);
            for (std::size_t k = 0; k < 64; ++k) {
                std::uint32_t u = 0;
                std::memcpy(&u, &bus[k], sizeof u);
                bits.push_back(u);
            }
        }
    }
    return bits;
}

}  // namespace tw_test
