// Faust definitions across a restart of the real program: the `tarnweave`
// binary on a headless PipeWire stack with a data directory, driven over UDP
// on 127.0.0.1:57110. A source definition sent to the first run plays in the
// second, restored from the cache the first one wrote.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/main/program_run.hpp"
#include "tests/osc/server/fixture.hpp"
#include "tests/support/live_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarnweave;
using namespace tarnweave::oscserver::testing;
using namespace std::chrono_literals;

constexpr const char* kGain = R"(process = 0.5 * hslider("gain", 1, 0, 4, 0.01);)";
// in (0), bus (1): audio bus `in` stored in control bus `bus` every block.
constexpr const char* kProbe = R"({"name": "probe",
    "controls": [{"name": "in", "default": 0}, {"name": "bus", "default": 0}],
    "ugens": [{"kind": "In", "inputs": [{"control": 0}]}, {"kind": "OutCtl", "inputs": [{"control": 1}, {"ugen": 0}]}]})";
constexpr std::int32_t kPrivateBus = 100;

TEST(FaustPersistence, ASourceDefinitionPlaysAfterARestart) {
    tw_test::PortLock lock;
    tw_test::TempDir dir;
    tw_test::HeadlessStack stack(dir.path() / "audio", TW_SOURCE_DIR);
    ASSERT_TRUE(stack.up) << "the headless audio stack did not come up";
    const fs::path data = dir.path() / "data";
    {
        tw_test::ProgramRun first(stack, {}, data, dir.path());
        ASSERT_TRUE(first.started()) << first.log();
        auto r = first.client.call(msg("/def_send", "faust", "halver", kGain), 15000ms);
        ASSERT_TRUE(r.has_value()) << first.log();
        EXPECT_EQ(*r, with_args("/done", {S("/def_send"), S("faust"), S("halver")}));
        r = first.client.call(msg("/def_send", "synth", kProbe));
        ASSERT_TRUE(r && r->address == "/done") << first.log();
        EXPECT_EQ(first.quit(), 0);
    }
    ASSERT_TRUE(fs::exists(data / "defs" / "faustdefs" / "halver.json"));

    tw_test::ProgramRun second(stack, {}, data, dir.path());
    ASSERT_TRUE(second.started()) << second.log();
    (void)second.client.sync(1, 15000ms);  // waits for the reloaded definitions
    second.client.send(msg("/synth_new", "halver", 2000, 0, 0, "out", kPrivateBus, "gain", 3.0f));
    second.client.send(msg("/synth_new", "probe", 2001, 3, 2000, "in", kPrivateBus, "bus", 7));
    EXPECT_TRUE(second.client.sync(2).empty()) << second.log();
    auto node = second.client.call(msg("/node_query", 2000));
    ASSERT_TRUE(node.has_value());
    EXPECT_EQ(node->address, "/node_query.reply");
    ASSERT_GE(node->args.size(), 6u);
    EXPECT_EQ(node->args[5], S("halver")) << oscserver::debug_args(node->args);
    auto got = second.client.call(msg("/synth_get", 2000, "gain"));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->args, (Values{I(2000), I(0), F(3.0f)}));
    // Once the device runs the probe has written the bus (a loaded machine
    // may take a while to start pulling blocks).
    std::optional<osc::Message> bus;
    for (const auto give_up = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < give_up;) {
        bus = second.client.call(msg("/bus_get", 7));
        ASSERT_TRUE(bus.has_value());
        if (bus->args.size() == 2 && bus->args[1] != F(0.0f)) break;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(bus->args, (Values{I(7), F(1.5f)}));  // 0.5 * 3 through the probe
    EXPECT_EQ(second.quit(), 0);
}

}  // namespace
