#include "src/dsp/buffer.hpp"

#include <cassert>

namespace tarnweave::dsp {

std::shared_ptr<const Buffer> Buffer::make(std::vector<float> samples, std::size_t channels,
                                           std::size_t frames, double sample_rate) {
    assert(samples.size() == channels * frames && "buffer samples must be channels x frames");
    auto b = std::make_shared<Buffer>();
    b->samples = std::move(samples);
    b->channels = channels;
    b->frames = frames;
    b->sample_rate = sample_rate;
    return b;
}

}  // namespace tarnweave::dsp
