#include "src/osc/translate/usage.hpp"

#include <algorithm>
#include <limits>

namespace tarnweave::translate {

namespace {

// The value of control i, 0 when the list is shorter.
float control_value(std::span<const float> controls, std::size_t i) noexcept {
    return i < controls.size() ? controls[i] : 0.0f;
}

// Bits first .. first + count - 1, the run kept inside the 128 bits: with
// count buses the first one is at most 128 - count.
BusMask run_bits(std::uint64_t start, std::size_t count) noexcept {
    const std::uint64_t k = std::min<std::uint64_t>(count, kLastUsageBit + 1);
    if (k == 0) return 0;
    const std::uint64_t first = std::min<std::uint64_t>(start, kLastUsageBit + 1 - k);
    BusMask bits = 0;
    for (std::uint64_t b = first; b < first + k; ++b) bits |= BusMask{1} << b;
    return bits;
}

}  // namespace

std::uint64_t bus_index(float value) noexcept {
    if (!(value > 0.0f)) return 0;
    if (value >= 18446744073709551616.0f) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(value);
}

BusMask bus_bit(std::uint64_t bus) noexcept {
    return BusMask{1} << std::min(bus, kLastUsageBit);
}

UsageAnalysis ugen_usage(const synthdef::SynthDef& def, std::span<const float> controls,
                         std::size_t audio_buses) {
    UsageAnalysis out;
    // The bus UGens clamp their index to the last bus that exists, so a bus
    // past the end is the last bus, not a bus nobody uses.
    const bool any_bus = audio_buses > 0;
    const std::uint64_t last_bus = any_bus ? std::min<std::uint64_t>(audio_buses - 1, kLastUsageBit) : 0;

    for (const synthdef::UGenDef& ugen : def.ugens) {
        if (ugen.descriptor == nullptr) continue;
        const auto access = static_cast<unsigned>(ugen.descriptor->bus_access);
        if (access == 0 || ugen.inputs.empty()) continue;

        const synthdef::InputRef& in = ugen.inputs[0];
        float value = 0.0f;
        switch (in.tag) {
            case synthdef::InputRef::Tag::Constant:
                value = in.index < def.constants.size() ? def.constants[in.index] : 0.0f;
                break;
            case synthdef::InputRef::Tag::Control:
                out.bus_controls.push_back(static_cast<std::uint32_t>(in.index));
                value = control_value(controls, in.index);
                break;
            case synthdef::InputRef::Tag::UGen:
                // Known only while the synth runs.
                out.usage.opaque = true;
                continue;
        }
        if (!any_bus) continue;
        const BusMask bit = bus_bit(std::min(bus_index(value), last_bus));
        if (access & 1u) out.usage.reads |= bit;
        if (access & 2u) out.usage.writes |= bit;
    }
    return out;
}

UsageAnalysis faust_usage(const faust::FaustDef& def, std::span<const float> controls) {
    const std::size_t n = def.params.size();
    UsageAnalysis out;
    out.usage.writes = run_bits(bus_index(control_value(controls, n)), def.outputs);
    out.usage.reads = run_bits(bus_index(control_value(controls, n + 1)), def.inputs);
    out.bus_controls = {static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(n + 1)};
    return out;
}

std::vector<std::int32_t> stable_topo_sort(std::span<const SortItem> items) {
    const std::size_t n = items.size();
    std::vector<std::int32_t> order;
    order.reserve(n);
    if (n == 0) return order;

    // edge[i * n + j] != 0: i must run before j. Built fresh per call; the
    // matrix collapses duplicate edges, so an in-degree counts distinct
    // predecessors. The read masks are gathered into dense runs of halves so
    // that the n^2 inner loop streams through them.
    std::vector<std::uint64_t> reads_lo(n), reads_hi(n);
    for (std::size_t j = 0; j < n; ++j) {
        reads_lo[j] = static_cast<std::uint64_t>(items[j].second.reads);
        reads_hi[j] = static_cast<std::uint64_t>(items[j].second.reads >> 64);
    }
    std::vector<std::uint8_t> edge(n * n, 0);
    std::vector<std::uint32_t> in_degree(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const BusMask writes = items[i].second.writes;
        if (writes == 0) continue;
        const auto w_lo = static_cast<std::uint64_t>(writes);
        const auto w_hi = static_cast<std::uint64_t>(writes >> 64);
        std::uint8_t* row = &edge[i * n];
        for (std::size_t j = 0; j < n; ++j) {
            const std::uint8_t e = ((w_lo & reads_lo[j]) | (w_hi & reads_hi[j])) != 0;
            row[j] = e;
            in_degree[j] += e;
        }
        in_degree[i] -= row[i];
        row[i] = 0;
    }
    // An opaque child is pinned: everything before it stays before, everything
    // after stays after.
    const auto add_edge = [&](std::size_t from, std::size_t to) {
        std::uint8_t& e = edge[from * n + to];
        in_degree[to] += e ^ 1u;
        e = 1;
    };
    for (std::size_t k = 0; k < n; ++k) {
        if (!items[k].second.opaque) continue;
        for (std::size_t l = 0; l < k; ++l) add_edge(l, k);
        for (std::size_t m = k + 1; m < n; ++m) add_edge(k, m);
    }

    std::vector<std::uint8_t> placed(n, 0);
    // Lowest index not yet placed: everything below it is placed.
    std::size_t first_open = 0;
    for (std::size_t step = 0; step < n; ++step) {
        while (placed[first_open]) ++first_open;
        std::size_t pick = n;
        for (std::size_t i = first_open; i < n; ++i) {
            if (!placed[i] && in_degree[i] == 0) {
                pick = i;
                break;
            }
        }
        // A cycle among the rest: the earliest remaining child goes as if its
        // dependencies were met.
        if (pick == n) pick = first_open;

        placed[pick] = 1;
        order.push_back(items[pick].first);
        // Every edge is taken away once, when its source is placed, so the
        // in-degree of a child not yet placed never drops below 0. Counters of
        // placed children may wrap; they are never read again.
        const std::uint8_t* row = &edge[pick * n];
        for (std::size_t j = 0; j < n; ++j) in_degree[j] -= row[j];
    }
    return order;
}

}  // namespace tarnweave::translate
