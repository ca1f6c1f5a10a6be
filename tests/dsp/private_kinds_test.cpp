// Which UGen kinds may run in lanes across synths (registry::is_private):
// only kinds that keep to their inputs, their output and their own state.
// No kind that reads or writes a bus, a buffer or a file is private, by what
// the registry says of each kind; and every private kind renders the same
// floats whatever the buses and the buffer pool hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/rng.hpp"
#include "src/dsp/buffer.hpp"
#include "src/dsp/registry.hpp"
#include "tests/support/ugen_rig.hpp"

namespace {

using namespace tarnweave::dsp;
namespace registry = tarnweave::dsp::registry;

// The families whose kinds work on buffers (tables, sound files, spectral
// frames and kernels), on buses or on files.
constexpr std::string_view kSharedFamilies[] = {"buf", "io", "disk", "spectral"};

// Why the registry says `d` reaches what other synths share, or "".
std::string shared_reach(std::string_view family, const UGenDescriptor& d) {
    if (d.bus_access != BusAccess::None) return "bus access";
    if (d.needs_path) return "a file";
    if (d.spectral_role != SpectralRole::None || d.kind == UGenKind::Spectral) return "a spectral chain";
    for (const InputDescriptor& in : d.inputs)
        if (in.name.starts_with("buf") || in.name.starts_with("chain")) return "input " + std::string(in.name);
    if (std::find(std::begin(kSharedFamilies), std::end(kSharedFamilies), family) != std::end(kSharedFamilies))
        return "family " + std::string(family);
    return "";
}

TEST(PrivateKinds, NoKindThatReachesABusABufferOrAFileIsPrivate) {
    std::vector<std::string_view> reaching;
    std::size_t private_kinds = 0;
    for (const registry::Family& family : registry::families())
        for (const UGenDescriptor& d : family.ugens) {
            const std::string why = shared_reach(family.name, d);
            if (registry::is_private(d)) ++private_kinds;
            if (why.empty()) continue;
            reaching.push_back(d.name);
            EXPECT_FALSE(registry::is_private(d)) << d.name << " (" << why << ") is private";
        }
    // The rule finds the kinds of every way in: bus flags, paths, buffer
    // inputs outside the buffer family, spectral chains and kernels.
    for (const std::string_view name : {"In", "Out", "ReplaceOut", "DiskIn", "DiskOut", "PlayBuf", "Osc", "VOsc",
                                        "BufFrames", "Dbufrd", "FFT", "PV_Add", "Conv"})
        EXPECT_NE(std::find(reaching.begin(), reaching.end(), name), reaching.end()) << name;
    // And the lanes still have kinds to run.
    EXPECT_GT(private_kinds, 50u);
}

// Four buses and four buffer slots filled with values that no input names,
// or none of either.
struct World {
    Buses buses = tw_test::audio_buses(4);
    std::vector<float> control = std::vector<float>(16, 0.0f);
    std::vector<BufferRef> buffers;

    explicit World(bool filled) {
        buses.control = control.data();
        buses.control_count = control.size();
        if (!filled) return;
        std::fill(control.begin(), control.end(), 0.625f);
        std::vector<float> samples(2 * 512);
        for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.25f + static_cast<float>(i % 7) * 0.0625f;
        for (int b = 0; b < 4; ++b) buffers.push_back(Buffer::make(samples, 2, 512, 44100.0));
    }

    // Each call sees the buses as the world left them.
    ProcessCtx ctx(std::size_t frames, float rate) {
        const float bus_value = buffers.empty() ? 0.0f : 0.375f;
        for (std::size_t i = 0; i < buses.audio_count(); ++i) std::fill_n(buses.audio_bus(i), 64, bus_value);
        ProcessCtx c = tw_test::process_ctx(rate, frames, 48000.0f);
        c.buses = &buses;
        c.buffers = buffers.data();
        c.buffer_count = buffers.size();
        return c;
    }
};

// Eight calls of `d` at its default rate with its default inputs (and two
// more for a variadic kind), built with one synth seed and one process-wide
// seed (which Rand draws from).
std::vector<float> render(const UGenDescriptor& d, World& world) {
    BuildCtx build;
    build.seed = 11;
    tarnweave::rng::SEED.store(0x2545F4914F6CDD1Dull);
    std::unique_ptr<UGen> ugen = d.build(UGenConfig{}, build);
    if (!ugen) {
        ADD_FAILURE() << "no UGen for " << d.name;
        return {};
    }
    std::vector<std::vector<float>> values;
    for (const InputDescriptor& in : d.inputs) values.push_back({in.default_value});
    if (d.arity.variadic) values.insert(values.end(), {{0.5f}, {0.75f}});
    const std::vector<InputSlice> slices(values.begin(), values.end());
    const bool kr = d.default_rate == UGenRate::Kr || d.default_rate == UGenRate::Ir;
    std::vector<float> all;
    for (int call = 0; call < 8; ++call) {
        std::vector<float> out(kr ? 1 : 64, -12345.0f);
        ugen->process(world.ctx(64, kr ? 48000.0f / 64.0f : 48000.0f), slices, out);
        all.insert(all.end(), out.begin(), out.end());
    }
    return all;
}

TEST(PrivateKinds, APrivateKindRendersTheSameWhateverTheBusesAndBuffersHold) {
    std::size_t checked = 0;
    for (const registry::Family& family : registry::families())
        for (const UGenDescriptor& d : family.ugens) {
            // Demand-rate kinds are pulled by their drivers, never called.
            if (!registry::is_private(d) || d.default_rate == UGenRate::Dr) continue;
            SCOPED_TRACE(std::string(d.name));
            World empty(false), filled(true);
            tw_test::expect_same(render(d, filled), render(d, empty), std::string(d.name));
            ++checked;
        }
    EXPECT_GT(checked, 50u);
}

}  // namespace
