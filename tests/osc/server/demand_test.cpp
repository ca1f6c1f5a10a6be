// Demand-rate definitions on the server over real UDP: a Duty stepping
// through its level stream writes each level to a control bus and, when its
// duration stream ends, frees its synth with its done action.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/osc/server/fixture.hpp"

namespace tarnweave::oscserver {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Levels 3, 5, 7 for 50 ms each on control bus 2, then done action 2. A
// second Duty over the same levels repeating for ever (bus 3) keeps going.
constexpr const char* kPattern = R"({"name": "pattern", "controls": [], "ugens": [
    {"kind": "Dseq", "inputs": [{"const": 1}, {"const": 0.05}, {"const": 0.05}, {"const": 0.05}]},
    {"kind": "Dseq", "inputs": [{"const": 1}, {"const": 3}, {"const": 5}, {"const": 7}]},
    {"kind": "Duty", "inputs": [{"ugen": 0}, {"const": 0}, {"ugen": 1}, {"const": 2}]},
    {"kind": "OutCtl", "inputs": [{"const": 2}, {"ugen": 2}]}]})";
constexpr const char* kForever = R"({"name": "forever", "controls": [], "ugens": [
    {"kind": "Dseq", "inputs": [{"const": 0}, {"const": 3}, {"const": 5}, {"const": 7}]},
    {"kind": "Duty", "inputs": [{"const": 0.01}, {"const": 0}, {"ugen": 0}, {"const": 2}], "rate": "kr"},
    {"kind": "OutCtl", "inputs": [{"const": 3}, {"ugen": 1}]}]})";

}  // namespace

TEST(DemandOnServer, DutyPlaysItsLevelsAndItsDoneActionFreesTheSynth) {
    ServerHarness h;
    UdpClient& client = h.client;
    for (const char* def : {kPattern, kForever}) {
        auto r = client.call(msg("/def_send", "synth", std::string(def)));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->address, "/done");
    }
    ASSERT_EQ(client.call(msg("/server_notify", 1))->address, "/done");
    client.send(msg("/synth_new", "forever", 1001, 0, 0));
    client.send(msg("/synth_new", "pattern", 1000, 0, 0));

    // Bus 2 read until the pattern's synth ends: only its levels appear there.
    bool ended = false;
    std::vector<float> seen;
    for (const auto give_up = std::chrono::steady_clock::now() + 20s;
         !ended && std::chrono::steady_clock::now() < give_up;) {
        client.send(msg("/bus_get", 2));
        for (const osc::Message& m : client.sync()) {
            if (m.address == "/node_end" && m.args.at(0) == I(1000)) ended = true;
            if (m.address == "/bus_get.reply") seen.push_back(std::get<float>(m.args.at(1)));
        }
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(ended) << "the pattern's synth never ended";
    ASSERT_FALSE(seen.empty());
    for (float v : seen) EXPECT_TRUE(v == 0.0f || v == 3.0f || v == 5.0f || v == 7.0f) << v;
    // Its last level stays on the bus; the endless one still plays.
    client.send(msg("/bus_get", 2));
    auto last = client.recv_until("/bus_get.reply");
    ASSERT_TRUE(last);
    EXPECT_EQ(last->args.at(1), F(7.0f));
    client.send(msg("/node_query", 1001));
    auto q = client.recv_until("/node_query.reply");
    ASSERT_TRUE(q) << "the endless synth is gone";
    EXPECT_EQ(q->args.at(0), osc::Value(std::int32_t{1001}));
}

}  // namespace tarnweave::oscserver
