// One spectral frame buffer of a synth, shared by its FFT, PV and IFFT UGens.
#pragma once

#include <cstddef>
#include <vector>

namespace tarnweave::dsp {

struct SpectralChain {
    std::vector<float> data;  // packed spectrum of `size` floats, zero at creation
    std::size_t elapsed = 0;  // source samples between this frame and the previous one
    std::size_t size = 0;
    bool ready = false;  // a new frame arrived in this call

    explicit SpectralChain(std::size_t n) : data(n, 0.0f), size(n) {}
};

}  // namespace tarnweave::dsp
