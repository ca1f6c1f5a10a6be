// Random synth definitions (any built UGen kind, odd inputs and rates, wires
// between them) sent to the real server, played and changed while the engine
// renders: whatever the compiler accepts must run without bringing the
// server down. A fixed seed keeps a failure reproducible.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/format.hpp"
#include "src/dsp/registry.hpp"
#include "tests/osc/server/fixture.hpp"

namespace tarnweave::oscserver::testing {
namespace {

class DefGenerator {
  public:
    explicit DefGenerator(std::uint64_t seed) : gen_(seed) {
        for (const auto& family : dsp::registry::families()) {
            for (const auto& d : family.ugens) {
                // Kinds that open files where their arguments point stay out.
                if (d.build != nullptr && !d.needs_path) kinds_.push_back(&d);
            }
        }
    }

    std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(gen_); }

    float number() {
        static const float values[] = {0.0f,  1.0f,   -1.0f,  0.5f,  2.0f,   3.0f,    440.0f, 20000.0f, 1e9f,
                                       -1e9f, 1e-30f, 0.001f, 64.0f, 127.0f, 1000.0f, -0.25f, 7.0f};
        return values[below(std::size(values))];
    }

    std::string json(const std::string& name) {
        std::string out = "{\"name\": " + fmt::quoted(name) +
                          ", \"controls\": [{\"name\": \"a\", \"default\": " + fmt::shortest(number()) +
                          "}, {\"name\": \"b\", \"default\": " + fmt::shortest(number()) + "}], \"ugens\": [";
        const std::size_t count = 1 + below(8);
        for (std::size_t j = 0; j < count; ++j) {
            const dsp::UGenDescriptor& d = *kinds_[below(kinds_.size())];
            if (j > 0) out += ", ";
            out += "{\"kind\": " + fmt::quoted(d.name) + ", \"inputs\": [";
            std::size_t inputs = d.inputs.size();
            if (below(8) == 0) inputs = below(6);  // sometimes the wrong count
            for (std::size_t k = 0; k < inputs; ++k) {
                if (k > 0) out += ", ";
                const std::size_t pick = below(j > 0 ? 3 : 2);
                if (pick == 0)
                    out += "{\"const\": " + fmt::shortest(number()) + "}";
                else if (pick == 1)
                    out += "{\"control\": " + std::to_string(below(2)) + "}";
                else
                    out += "{\"ugen\": " + std::to_string(below(j)) + "}";
            }
            out += "]";
            static const char* const rates[] = {"ir", "kr", "ar"};
            if (below(3) == 0) out += std::string(", \"rate\": \"") + rates[below(3)] + "\"";
            if (d.op_family != dsp::OpFamily::None) {
                static const char* const ops[] = {"add",   "sub",     "mul",     "div", "mod",
                                                  "pow",   "neg",     "sqrt",    "abs", "atan2",
                                                  "fold2", "midicps", "nonsense"};
                out += std::string(", \"op\": \"") + ops[below(std::size(ops))] + "\"";
            }
            if (below(4) == 0) out += ", \"label\": \"/x\"";
            if (below(4) == 0) {
                // Seconds of delay memory, allocated and cleared when the
                // synth is built: a gigabyte of it only makes this test slow.
                static const float delays[] = {0.0f, 0.01f, 0.5f, 2.0f, -1.0f, 1e9f};
                out += ", \"max_delay\": " + fmt::shortest(delays[below(std::size(delays))]);
            }
            out += "}";
        }
        out += "]}";
        return out;
    }

  private:
    std::mt19937_64 gen_;
    std::vector<const dsp::UGenDescriptor*> kinds_;
};

TEST(RandomDefs, WhateverCompilesPlaysWithoutHarm) {
    ServerHarness h;
    UdpClient& c = h.client;
    // A buffer for the UGens that read one.
    c.send(msg("/buffer_alloc", 0, 1024, 1));
    (void)c.sync();
    c.send(msg("/buffer_gen", 0, "sine1", 7, 1.0f, 0.5f));
    (void)c.sync();

    DefGenerator g(1214);
    int compiled = 0;
    for (int i = 0; i < 300; ++i) {
        const std::string name = "r" + std::to_string(i);
        c.send(msg("/def_send", "synth", g.json(name)));
        for (const osc::Message& m : c.sync())
            if (m.address == "/done") ++compiled;
        const std::int32_t id = 5000 + i % 50;
        c.send(msg("/node_free", id));
        c.send(msg("/synth_new", name, id, 0, 0, "a", g.number(), "b", g.number()));
        c.send(msg("/node_set", id, "a", g.number()));
        c.send(msg("/node_set", id, 1, g.number()));
        (void)c.sync();
        std::this_thread::sleep_for(2ms);  // a block or two with it running
    }
    EXPECT_GT(compiled, 30) << "the generator should make many definitions the compiler accepts";

    EXPECT_TRUE(starts_a_fresh_synth(c, 9999));
    h.shutdown();
    EXPECT_TRUE(h.run_ok());
}

}  // namespace
}  // namespace tarnweave::oscserver::testing
