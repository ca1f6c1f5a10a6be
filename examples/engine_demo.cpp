// Renders a few seconds through the engine: a chord of sine voices whose
// notes start at exact frames through timed bundles, then prints what
// happened. No device is needed; the samples are measured, not played.
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "src/server/engine.hpp"

using namespace tarnweave;
using namespace tarnweave::engine;

namespace {

// A sine voice with a short linear fade-in, added onto two output buses.
class SineVoice final : public node::SynthNode {
public:
    // The increment is in cycles per sample, so 440 Hz at 48000 Hz advances the phase by about
    // 0.00917 each frame.
    SineVoice(double freq_hz, float amp, double sample_rate) : inc_(freq_hz / sample_rate), amp_(amp) {}
    void process(const dsp::ProcessCtx& ctx) noexcept override {
        float* l = ctx.buses->audio_bus(0);
        float* r = ctx.buses->audio_bus(1);
        // Indexes count from the start of the bus block, so a voice given a nonzero offset leaves
        // the earlier frames untouched. Samples are added, not stored, because the voices share
        // both buses.
        for (std::size_t i = ctx.offset; i < ctx.offset + ctx.frames; ++i) {
            // The fade is counted in samples: about 480 of them, 10 ms at 48 kHz.
            const float env = fade_ < 1.0f ? (fade_ += 1.0f / 480.0f) : 1.0f;
            const float s = static_cast<float>(std::sin(6.283185307179586 * phase_)) * amp_ * env;
            l[i] += s;
            r[i] += s;
            phase_ += inc_;
            // One subtraction is enough while the increment stays below 1; wrapping keeps the
            // phase small, so its precision does not decay over time.
            if (phase_ >= 1.0) phase_ -= 1.0;
        }
    }
    // Index 0 sets the amplitude, which the next process() call uses at once, without smoothing;
    // other indexes are ignored.
    void set_control(std::uint32_t index, float value) noexcept override {
        if (index == 0) amp_ = value;
    }
    void map_control(std::uint32_t, std::int32_t, std::uint8_t) noexcept override {}
    std::size_t ugen_count() const noexcept override { return 1; }
    std::uint8_t done_action() const noexcept override { return 0; }
    void ugen_command(std::uint32_t, const dsp::UGenCommand&) noexcept override {}
    std::size_t latency() const noexcept override { return 0; }
    void set_node_id(std::int32_t) noexcept override {}
    bool has_replies() const noexcept override { return false; }
    void drain_replies(std::int32_t, dsp::ReplySink) noexcept override {}

private:
    double phase_ = 0.0;
    double inc_;
    float amp_;
    float fade_ = 0.0f;
};

}  // namespace

int main() {
    constexpr float kRate = 48000.0f;
    constexpr double kSeconds = 3.0;
    auto [engine, handle] = engine_pair_full(2, 2, nullptr, 8, 64, kRate, Limits{});

    // One voice now, then one every half second, each at its exact frame.
    const double freqs[] = {220.0, 277.18, 329.63, 440.0, 554.37};
    // The bundles are queued before the first block is rendered. Starts fall at frames 17, 24017,
    // up to 96017; since 24000 is a multiple of 64, each lies 17 frames into a block.
    for (int i = 0; i < 5; ++i) {
        CmdList cmds;
        // The voice is allocated here and its ownership moves into the command; ids run from 1000
        // to 1004.
        cmds.push_back(cmd::AddSynth{1, 1000 + i, 0, std::make_unique<SineVoice>(freqs[i], 0.1f, kRate), {}});
        (void)handle.send(cmd::Bundle{static_cast<std::uint64_t>(i * 24000 + 17), std::move(cmds)});
    }
    CmdList stop;
    // Sent for frame 132000, after the last start and before rendering stops at 144000, which
    // leaves blocks in which the loop can still collect the resulting events and garbage.
    stop.push_back(cmd::FreeAll{0});
    (void)handle.send(cmd::Bundle{static_cast<std::uint64_t>(2.75 * kRate), std::move(stop)});

    // 64 frames of two channels; the frame count added in the loop must stay half this size.
    std::vector<float> block(128);
    double peak = 0.0, sum_sq = 0.0;
    std::size_t frames = 0, started = 0, ended = 0, garbage = 0;
    while (frames < kSeconds * kRate) {
        engine->process_block(block);
        for (float s : block) {
            peak = std::max(peak, static_cast<double>(std::fabs(s)));
            sum_sq += static_cast<double>(s) * s;
        }
        frames += 64;
        while (auto ev = handle.pop_event()) (ev->ended ? ended : started)++;
        while (handle.pop_garbage()) ++garbage;
    }
    std::printf("rendered %zu frames (%.2f s) at %.0f Hz, 2 channels\n", frames, frames / kRate, kRate);
    std::printf("nodes started %zu, ended %zu, garbage records returned %zu\n", started, ended, garbage);
    // The sum covers both channels, hence the division by twice the frame count.
    std::printf("peak %.4f, rms %.4f, smoothed DSP load %.4f\n", peak, std::sqrt(sum_sq / (2.0 * frames)),
                handle.counters().load.load());
    return 0;
}
