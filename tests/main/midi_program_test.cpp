// "--midi" and "midi.json" through the real program: the `tarnweave` binary
// on a headless PipeWire stack with a data directory, driven over UDP on
// 127.0.0.1:57110. A machine without a MIDI sequencer logs the port's error
// and serves OSC all the same.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/main/program_run.hpp"
#include "tests/osc/server/fixture.hpp"
#include "tests/support/live_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarnweave;
using namespace tarnweave::oscserver::testing;

TEST(MidiProgram, PortErrorIsLoggedAndBindingsSurviveARestart) {
    tw_test::PortLock lock;
    tw_test::TempDir dir;
    tw_test::HeadlessStack stack(dir.path() / "audio", TW_SOURCE_DIR);
    ASSERT_TRUE(stack.up) << "the headless audio stack did not come up";
    const fs::path data = dir.path() / "data";
    const std::string expected = R"([
  {
    "channel": 0,
    "binding": {
      "instrument": "default",
      "target": 0,
      "action": 0,
      "gate": false,
      "freq_control": "freq",
      "amp_control": "amp",
      "gate_control": "gate",
      "bend_control": null,
      "pressure_control": null,
      "poly_control": null,
      "cc": {
        "1": "amp"
      },
      "programs": {}
    }
  }
])";
    {
        tw_test::ProgramRun first(stack, {"--midi", "keys"}, data, dir.path());
        ASSERT_TRUE(first.started()) << first.log();
        const std::string log = first.log();
        const bool opened =
            log.find("MIDI input on virtual ALSA port \"keys\" (connect with aconnect)") != std::string::npos;
        if (!opened) {
            EXPECT_NE(log.find("MIDI support could not be initialized"), std::string::npos) << log;
        }
        first.client.send(msg("/midi_bind", 0, "default"));
        auto r = first.client.call(msg("/midi_map", 0, "cc1", "amp"));
        EXPECT_FALSE(r.has_value()) << "success answers nothing";
        EXPECT_EQ(first.quit(), 0);
    }
    EXPECT_EQ(tw_test::read_all(data / "midi.json"), expected);

    tw_test::ProgramRun second(stack, {"--midi", "keys"}, data, dir.path());
    ASSERT_TRUE(second.started()) << second.log();
    // The binding is back: mapping its channel needs no new "/midi_bind".
    EXPECT_TRUE(second.client.sync().empty());
    second.client.send(msg("/midi_map", 0, "cc1", "amp"));
    auto before = second.client.sync();
    EXPECT_TRUE(before.empty()) << before.front().address;
    EXPECT_EQ(second.quit(), 0);
    EXPECT_EQ(tw_test::read_all(data / "midi.json"), expected);
}

}  // namespace
