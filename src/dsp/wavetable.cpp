/*
 * Turns a signal into pair-per-point table form; the allocating function only sizes the vector and
 * delegates.
 */
#include "src/dsp/wavetable.hpp"

#include <cassert>
#include <cstddef>

namespace tarnweave::dsp::wavetable {

void signal_to_wavetable_into(std::span<const float> signal, bool periodic, std::span<float> out) noexcept {
    const std::size_t n = signal.size();
    assert(out.size() >= 2 * n && "wavetable output needs two floats per point");
    if (n == 0) return;
    for (std::size_t i = 0; i < n; ++i) {
        const float a = signal[i];
        // For {1, 3} the last point takes b = 1 when periodic, giving the pair (5, -2), and b = 3
        // otherwise, giving (3, 0).
        const float b = i + 1 < n ? signal[i + 1] : (periodic ? signal[0] : signal[n - 1]);
        out[2 * i] = 2.0f * a - b;
        out[2 * i + 1] = b - a;
    }
}

std::vector<float> signal_to_wavetable(std::span<const float> signal, bool periodic) {
    std::vector<float> out(2 * signal.size());
    signal_to_wavetable_into(signal, periodic, out);
    return out;
}

}  // namespace tarnweave::dsp::wavetable
