// The bus input and output UGens: In, Out and ReplaceOut on the engine's
// audio buses, InCtl and OutCtl on its control buses.
//
// All five are stateless and render at ar only. The bus number is input 0's
// first value of the call; audio accesses cover frames ctx.offset ..
// ctx.offset + frames - 1 of the bus block and write output elements from 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "src/dsp/ugen.hpp"

namespace tarnweave::dsp::io {

// Highest audio bus a UGen can reach, and highest control bus number before
// the count check.
inline constexpr std::size_t kMaxAudioBus = 127;
inline constexpr std::size_t kMaxControlBus = 16383;

// The audio bus for a bus input value: negative and NaN give 0, anything at
// or beyond the last bus (or 127) gives min(last bus, 127). Null when the
// engine has no audio buses at all.
[[nodiscard]] float* audio_bus(const ProcessCtx& ctx, float bus) noexcept;
// The same bus, for reading only.
[[nodiscard]] const float* audio_bus_in(const ProcessCtx& ctx, float bus) noexcept;

// The control bus for a bus input value: min(bus, 16383), or nothing when that
// is at or beyond the control bus count or the control storage is absent.
[[nodiscard]] std::optional<std::size_t> control_bus(const ProcessCtx& ctx, float bus) noexcept;

// Inputs: bus. Copies the audio bus frames of the call to the output.
class In final : public UGen {
  public:
    void process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept override;
};

// Inputs: bus. Outputs the control bus value on every frame (0 without a bus).
class InCtl final : public UGen {
  public:
    void process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept override;
};

// Inputs: bus, signal. Outputs the signal and stores its last frame in the control bus.
class OutCtl final : public UGen {
  public:
    void process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept override;
};

// Inputs: bus, signal. Mixes the signal into the audio bus and outputs it.
// Out and ReplaceOut take an empty output to mean that nothing reads theirs:
// they then write the call's ctx.frames frames to the bus and copy nothing.
class Out final : public UGen {
  public:
    void process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept override;
    // n Outs of as many synths, as n process calls in order would render
    // them, given the bus of each (buses[k] is out_bus(ctx, inputs[k]));
    // consecutive Outs on one bus mix with one load and store of it.
    static void mix_batch(float* const* buses, const Inputs* inputs, const Output* outs, std::size_t n,
                          const ProcessCtx& ctx) noexcept;
    // n Outs of as many synths whose signal is the product of a Mul that has
    // not run: muls[k] are synth k's two Mul inputs. Adds each product,
    // rounded to float as the Mul rounds it, to the bus as mix_batch would add
    // the Mul's output. With `then` not null, a second Out of each synth reads
    // the same product and adds it to its bus right after: then[k] is synth
    // k's. Takes only whole blocks, each Out's n adds on one bus (the two Outs
    // on two), nothing reading the Outs' own output, and factors of one value
    // or a whole block each; returns false, having touched nothing, for
    // anything else.
    static bool mix_products(float* const* buses, float* const* then, const Inputs* muls, std::size_t n,
                             const ProcessCtx& ctx) noexcept;
};

// The bus an Out (or ReplaceOut) with these inputs writes in this call, as
// audio_bus gives it for input 0's first value (0 when input 0 is missing).
[[nodiscard]] float* out_bus(const ProcessCtx& ctx, Inputs inputs) noexcept;

// Inputs: bus, signal. Overwrites the audio bus with the signal and outputs it.
class ReplaceOut final : public UGen {
  public:
    void process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept override;
};

}  // namespace tarnweave::dsp::io
