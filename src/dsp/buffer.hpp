// A block of sound in memory: interleaved 32-bit samples with their shape.
//
// A Buffer never changes once shared; new content is a new Buffer, installed
// whole in a slot of the engine's pool. The audio thread only reads buffers
// and never drops the last reference to one.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace tarnweave::dsp {

struct Buffer {
    std::vector<float> samples;  // sample of channel c at frame f: samples[f * channels + c]
    std::size_t channels = 0;
    std::size_t frames = 0;
    double sample_rate = 0.0;

    // Callers build `samples` to channels × frames values; a list of another
    // length is a programming error.
    static std::shared_ptr<const Buffer> make(std::vector<float> samples, std::size_t channels,
                                              std::size_t frames, double sample_rate);
};

using BufferRef = std::shared_ptr<const Buffer>;

}  // namespace tarnweave::dsp
