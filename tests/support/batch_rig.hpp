// Checks a kind's batch function against its instances' own calls: two sets
// of instances built alike (synth k from seed 1000 + k), one rendered call by
// call through the batch function (and, where it refuses, instance by
// instance, as the synth does), the other instance by instance; every output
// frame must match bit for bit (a NaN matches any NaN: which payload an
// operation on two NaNs keeps depends on the operand order the compiler picks
// for a commutative operation).
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/denormals.hpp"
#include "src/dsp/registry.hpp"
#include "tests/support/ugen_rig.hpp"

namespace tw_test {

// The inputs of instance k in call c of n frames: one vector per input, of
// one value (held) or n values.
using BatchInputs = std::function<std::vector<std::vector<float>>(std::size_t c, std::size_t k, std::size_t n)>;

struct BatchRun {
    std::size_t taken = 0;    // calls the batch function took
    std::size_t refused = 0;  // calls it left to the instances
};

// Brings instance k to a state of its own before the batch calls (applied
// to both of its copies alike).
using BatchPrepare = std::function<void(std::size_t k, UGen& u)>;

// Runs calls of the given sizes over `count` instances of `name` at output
// rate `rate` (frames per second of the UGen's own rate). With `flush`, both
// renders run with denormals flushed.
inline BatchRun check_batch(std::string_view name, std::size_t count, const std::vector<std::size_t>& calls,
                            const BatchInputs& make_inputs, float rate = 48000.0f, bool flush = false,
                            const BatchPrepare& prepare = {}) {
    BatchRun run;
    const UGenDescriptor* d = tarnweave::dsp::registry::lookup(name);
    if (d == nullptr || d->batch == nullptr) {
        ADD_FAILURE() << name << " has no batch function";
        return run;
    }
    std::vector<std::unique_ptr<UGen>> batched, single;
    std::vector<UGen*> ptrs;
    for (std::size_t k = 0; k < count; ++k) {
        BuildCtx a{1000 + k, 48000.0f}, b{1000 + k, 48000.0f};
        batched.push_back(d->build({}, a));
        single.push_back(d->build({}, b));
        if (prepare) {
            prepare(k, *batched.back());
            prepare(k, *single.back());
        }
        ptrs.push_back(batched.back().get());
    }
    for (std::size_t c = 0; c < calls.size(); ++c) {
        const std::size_t n = calls[c];
        std::vector<std::vector<std::vector<float>>> store(count);
        std::vector<std::vector<InputSlice>> slices(count);
        std::vector<tarnweave::dsp::Inputs> inputs;
        std::vector<std::vector<float>> got(count, std::vector<float>(n, -777.0f)), want = got;
        std::vector<tarnweave::dsp::Output> outs;
        for (std::size_t k = 0; k < count; ++k) {
            store[k] = make_inputs(c, k, n);
            for (const auto& s : store[k]) slices[k].emplace_back(s);
            inputs.emplace_back(slices[k]);
            outs.emplace_back(got[k]);
        }
        const ProcessCtx ctx = process_ctx(rate, n, 48000.0f);
        {
            std::optional<tarnweave::FlushDenormals> guard;
            if (flush) guard.emplace();
            if (d->batch(ptrs.data(), inputs.data(), outs.data(), count, ctx)) {
                ++run.taken;
            } else {
                ++run.refused;
                for (std::size_t k = 0; k < count; ++k) ptrs[k]->process(ctx, inputs[k], outs[k]);
            }
            for (std::size_t k = 0; k < count; ++k) single[k]->process(ctx, inputs[k], want[k]);
        }
        for (std::size_t k = 0; k < count; ++k)
            for (std::size_t i = 0; i < n; ++i)
                if (!same(got[k][i], want[k][i])) {
                    ADD_FAILURE() << name << " x" << count << ": call " << c << " (" << n << " frames) lane " << k
                                  << " frame " << i << ": " << got[k][i] << " vs " << want[k][i];
                    return run;
                }
    }
    return run;
}

// Call sizes that cover whole blocks, a single frame, odd counts (a partial
// group of eight frames) and the state carried between them.
inline const std::vector<std::size_t>& batch_call_sizes() {
    static const std::vector<std::size_t> sizes = {64, 1, 37, 64, 13, 8, 64, 2, 63, 64};
    return sizes;
}

}  // namespace tw_test
