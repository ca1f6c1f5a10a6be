// Small synth nodes for driving the engine without the UGen machinery.
#pragma once

#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>

#include "src/node/synth_node.hpp"

namespace tw_test {

using tarnweave::dsp::ProcessCtx;
using tarnweave::dsp::ReplyMsg;
using tarnweave::dsp::ReplySink;
using tarnweave::dsp::UGenCommand;

// Adds `value` (control 0) to audio bus `bus` on every frame it renders and
// records each call's offset and length. Optionally asks for a done action
// once it has rendered `done_after` calls, and posts one reply per call.
class ProbeSynth : public tarnweave::node::SynthNode {
  public:
    struct Call {
        std::size_t offset, frames;
    };
    ProbeSynth(int bus, float value, std::size_t ugens = 1) : bus_(bus), value_(value), ugens_(ugens) {}

    void process(const ProcessCtx& ctx) noexcept override {
        if (ncalls_ < calls_.size()) calls_[ncalls_] = {ctx.offset, ctx.frames};
        ++ncalls_;
        frames_ += ctx.frames;
        if (bus_ >= 0) {
            float* b = ctx.buses->audio_bus(static_cast<std::size_t>(bus_));
            for (std::size_t i = ctx.offset; i < ctx.offset + ctx.frames; ++i) b[i] += value_;
        }
    }
    void set_control(std::uint32_t index, float value) noexcept override {
        if (index == 0) value_ = value;
    }
    void map_control(std::uint32_t index, std::int32_t bus, std::uint8_t rate) noexcept override {
        mapped_index = index;
        mapped_bus = bus;
        mapped_rate = rate;
    }
    std::size_t ugen_count() const noexcept override { return ugens_; }
    std::uint8_t done_action() const noexcept override {
        return (done_code && ncalls_ >= done_after) ? done_code : 0;
    }
    void ugen_command(std::uint32_t ugen, const UGenCommand& cmd) noexcept override {
        last_ugen = ugen;
        last_cmd = cmd;
    }
    std::size_t latency() const noexcept override { return 0; }
    void set_node_id(std::int32_t id) noexcept override { node_id = id; }
    bool has_replies() const noexcept override { return replies; }
    void drain_replies(std::int32_t id, ReplySink sink) noexcept override {
        ReplyMsg m;
        m.node_id = id;
        m.reply_id = static_cast<std::int32_t>(ncalls_);
        m.kind = 0;
        m.count = 1;
        m.values[0] = value_;
        sink(m);
    }

    // Claims to render the same across call boundaries (until mapped), so
    // that bundles which only add nodes need not split its calls.
    bool split_free() const noexcept override { return free_of_splits && mapped_bus < 0; }

    std::size_t calls() const { return ncalls_; }
    std::size_t frames() const { return frames_; }
    const Call& call(std::size_t i) const { return calls_[i]; }
    float value() const { return value_; }

    bool free_of_splits = false;
    std::uint8_t done_code = 0;
    std::size_t done_after = 1;
    bool replies = false;
    std::int32_t node_id = 0;
    std::uint32_t mapped_index = 0;
    std::int32_t mapped_bus = -1;
    std::uint8_t mapped_rate = 0;
    std::uint32_t last_ugen = 0;
    UGenCommand last_cmd{};

  private:
    int bus_;
    float value_;
    std::size_t ugens_;
    std::array<Call, 64> calls_{};
    std::size_t ncalls_ = 0;
    std::size_t frames_ = 0;
};

// A deterministic oscillator with some work per sample, writing (adding) to
// one bus; used to compare parallel and sequential rendering bit for bit.
class ToneSynth : public tarnweave::node::SynthNode {
  public:
    ToneSynth(int bus, double freq) : bus_(bus), inc_(freq / 48000.0) {}
    void process(const ProcessCtx& ctx) noexcept override {
        float* b = ctx.buses->audio_bus(static_cast<std::size_t>(bus_));
        for (std::size_t i = ctx.offset; i < ctx.offset + ctx.frames; ++i) {
            b[i] += static_cast<float>(std::sin(6.283185307179586 * phase_)) * 0.1f;
            phase_ += inc_;
            if (phase_ >= 1.0) phase_ -= 1.0;
        }
    }
    void set_control(std::uint32_t, float) noexcept override {}
    void map_control(std::uint32_t, std::int32_t, std::uint8_t) noexcept override {}
    std::size_t ugen_count() const noexcept override { return 1; }
    std::uint8_t done_action() const noexcept override { return 0; }
    void ugen_command(std::uint32_t, const UGenCommand&) noexcept override {}
    std::size_t latency() const noexcept override { return 0; }
    void set_node_id(std::int32_t) noexcept override {}
    bool has_replies() const noexcept override { return false; }
    void drain_replies(std::int32_t, ReplySink) noexcept override {}

  private:
    int bus_;
    double inc_;
    double phase_ = 0.0;
};

// Reads a range of buses, multiplies by a gain and adds the sum to `out_bus`.
class MixSynth : public tarnweave::node::SynthNode {
  public:
    MixSynth(int first, int count, int out_bus, float gain)
        : first_(first), count_(count), out_(out_bus), gain_(gain) {}
    void process(const ProcessCtx& ctx) noexcept override {
        float* o = ctx.buses->audio_bus(static_cast<std::size_t>(out_));
        for (int b = first_; b < first_ + count_; ++b) {
            const float* in = ctx.buses->audio_bus(static_cast<std::size_t>(b));
            for (std::size_t i = ctx.offset; i < ctx.offset + ctx.frames; ++i) o[i] += in[i] * gain_;
        }
    }
    void set_control(std::uint32_t, float) noexcept override {}
    void map_control(std::uint32_t, std::int32_t, std::uint8_t) noexcept override {}
    std::size_t ugen_count() const noexcept override { return 1; }
    std::uint8_t done_action() const noexcept override { return 0; }
    void ugen_command(std::uint32_t, const UGenCommand&) noexcept override {}
    std::size_t latency() const noexcept override { return 0; }
    void set_node_id(std::int32_t) noexcept override {}
    bool has_replies() const noexcept override { return false; }
    void drain_replies(std::int32_t, ReplySink) noexcept override {}

  private:
    int first_, count_, out_;
    float gain_;
};

}  // namespace tw_test
