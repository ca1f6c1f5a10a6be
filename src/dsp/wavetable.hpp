// The wavetable layout read by the wavetable oscillators and the waveshaper.
//
// A table of n points v(0) .. v(n-1) is stored as 2n floats, one pair per
// point: t[2i] = 2·v(i) − v(i+1) and t[2i+1] = v(i+1) − v(i). Reading point k
// at a fraction f in [0, 1) as t[2k] + (1 + f)·t[2k+1] then gives the linear
// interpolation v(k) + f·(v(k+1) − v(k)) with one multiply and one add.
//
// The successor of the last point is v(0) in the periodic form (one cycle of
// an oscillator waveform) and v(n−1) itself in the non-periodic form (a
// transfer function, which must not bend back to its first point).
#pragma once

#include <span>
#include <vector>

namespace tarnweave::dsp::wavetable {

// The 2n floats of the wavetable form of `signal` (n values); empty in, empty out.
[[nodiscard]] std::vector<float> signal_to_wavetable(std::span<const float> signal, bool periodic);

// The same conversion into caller storage: writes the first 2n values of `out`
// and leaves the rest untouched. `out` must hold at least 2n floats (asserted).
// Allocates nothing.
void signal_to_wavetable_into(std::span<const float> signal, bool periodic, std::span<float> out) noexcept;

}  // namespace tarnweave::dsp::wavetable
