// Spectral chains and Conv on the running server: a definition with an FFT,
// an IFFT and a Conv is accepted and played, the FFT's frame flag fires
// SendTrig notifications at the hop's pace, and "/node_ugenCmd" "window"
// reaches the UGens without a failure.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/osc/server/fixture.hpp"

using namespace tarnweave;
using namespace tarnweave::oscserver::testing;
using namespace std::chrono_literals;

namespace {

// The FFT (N 256, hop 128: a frame every second block) reports each frame
// through SendTrig id 7 with its output value.
constexpr const char* kSpectral = R"({"name": "spectral", "ugens": [
  {"kind": "WhiteNoise", "inputs": []},
  {"kind": "FFT", "inputs": [{"ugen": 0}, {"const": 1}], "fft_size": 256},
  {"kind": "PV_MagAbove", "inputs": [{"ugen": 1}, {"const": 0.1}]},
  {"kind": "IFFT", "inputs": [{"ugen": 2}]},
  {"kind": "Out", "inputs": [{"const": 0}, {"ugen": 3}]},
  {"kind": "Conv", "inputs": [{"ugen": 0}, {"const": 0}], "fft_size": 512},
  {"kind": "Out", "inputs": [{"const": 1}, {"ugen": 5}]},
  {"kind": "SendTrig", "inputs": [{"ugen": 1}, {"const": 7}, {"ugen": 1}]}
]})";

class SpectralServer : public ::testing::Test, public ServerHarness {};

}  // namespace

TEST_F(SpectralServer, ChainsPlayAndTakeWindowCommands) {
    client.send(msg("/server_notify", 1));
    (void)client.sync(1);
    const auto defined = client.call(msg("/def_send", "synth", kSpectral));
    ASSERT_TRUE(defined.has_value());
    const std::string* text =
        defined->args.size() > 1 ? std::get_if<std::string>(&defined->args[1]) : nullptr;
    ASSERT_EQ(defined->address, "/done") << (text ? *text : std::string());
    client.send(msg("/synth_new", "spectral", 1000, 0, 0));

    // Frames every second block once the ring is full: several triggers with
    // value 1 within half a second of playing (about 180 blocks).
    int triggers = 0;
    const auto end = std::chrono::steady_clock::now() + 3s;
    while (triggers < 5 && std::chrono::steady_clock::now() < end) {
        auto m = client.recv_until("/node_trigger", 3s);
        ASSERT_TRUE(m.has_value()) << "no frame reported";
        ASSERT_EQ(m->args.size(), 3u);
        EXPECT_EQ(m->args[0], osc::Value(std::int32_t{1000}));
        EXPECT_EQ(m->args[1], osc::Value(std::int32_t{7}));
        EXPECT_EQ(m->args[2], osc::Value(1.0f));
        ++triggers;
    }
    EXPECT_EQ(triggers, 5);

    // The window command to the FFT and the IFFT, and a word no UGen takes:
    // no failure, and the synth keeps reporting frames.
    client.send(msg("/node_ugenCmd", 1000, 1, "window", -1.0f));
    client.send(msg("/node_ugenCmd", 1000, 3, "window", 4));
    client.send(msg("/node_ugenCmd", 1000, 5, "window", 1.0f));
    for (const osc::Message& m : client.sync(2)) EXPECT_NE(m.address, "/fail") << m.args.size();
    EXPECT_TRUE(client.recv_until("/node_trigger", 3s).has_value());
}
