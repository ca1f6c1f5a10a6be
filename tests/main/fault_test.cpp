// The real program killed while it writes definitions: every definition file
// it leaves is whole, one of the versions it was sent, and a restart loads
// them all.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/osc/server/fixture.hpp"
#include "tests/support/live_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarnweave;
using namespace tarnweave::oscserver::testing;
using namespace std::chrono_literals;

// Version `v` of definition `name`; the padding makes each write more than
// one small block, so a torn write would show.
std::string definition(const std::string& name, int v) {
    std::string controls = R"({"name": "freq", "default": )" + std::to_string(v) + "}";
    for (int k = 0; k < 40; ++k)
        controls += R"(, {"name": "pad)" + std::to_string(k) + R"(", "default": )" + std::to_string(v + k) + "}";
    return R"({"name": ")" + name + R"(", "controls": [)" + controls +
           R"(], "ugens": [{"kind": "Sine", "inputs": [{"control": 0}]}, {"kind": "Out", "inputs": [{"control": 1}, {"ugen": 0}]}]})";
}

TEST(Faults, AKillDuringDefinitionWritesLeavesEveryFileWhole) {
    tw_test::PortLock lock;
    tw_test::TempDir dir;
    tw_test::HeadlessStack stack(dir.path() / "audio", TW_SOURCE_DIR);
    ASSERT_TRUE(stack.up) << "the headless audio stack did not come up";
    const fs::path data = dir.path() / "data";
    const std::vector<std::string> argv{TW_TARNWEAVE_BIN, "--no-tcp", "--data-dir", data.string()};

    const pid_t pid = tw_test::spawn_with_stack(argv, stack.runtime_dir(), dir.path() / "out1.txt",
                                                dir.path() / "err1.txt");
    ASSERT_GT(pid, 0);
    ASSERT_NE(tw_test::wait_for_banner(dir.path() / "out1.txt").find("OSC on"), std::string::npos)
        << tw_test::read_all(dir.path() / "err1.txt");
    UdpClient client;
    client.connect_to(oscserver::SockAddr::loopback_v4(57110));

    // A thousand writes over 50 names, each name rewritten 20 times.
    constexpr int kWrites = 1000;
    constexpr int kNames = 50;
    std::map<std::string, std::set<std::string>> sent;
    for (int i = 0; i < kWrites; ++i) {
        const std::string name = "d" + std::to_string(i % kNames);
        const std::string text = definition(name, i);
        sent[name].insert(text);
        client.send(msg("/def_send", "synth", text));
    }
    // Killed once about half of them are answered: others are in flight.
    int done = 0;
    while (done < kWrites / 2) {
        auto r = client.recv(5000ms);
        ASSERT_TRUE(r.has_value()) << "after " << done << " answers";
        ASSERT_EQ(r->address, "/done") << oscserver::debug_args(r->args);
        ++done;
    }
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status));

    int whole = 0;
    for (const auto& entry : fs::directory_iterator(data / "defs" / "synthdefs")) {
        const fs::path p = entry.path();
        if (p.extension() != ".json") continue;  // a staging file the kill cut short
        const std::string name = p.stem().string();
        ASSERT_TRUE(sent.contains(name)) << p;
        EXPECT_TRUE(sent[name].contains(tw_test::read_all(p))) << p << " is not a version that was sent";
        ++whole;
    }
    EXPECT_GE(whole, 1);

    // A restart reads every stored file without complaint and plays them.
    const pid_t again = tw_test::spawn_with_stack(argv, stack.runtime_dir(), dir.path() / "out2.txt",
                                                  dir.path() / "err2.txt");
    ASSERT_GT(again, 0);
    ASSERT_NE(tw_test::wait_for_banner(dir.path() / "out2.txt").find("OSC on"), std::string::npos)
        << tw_test::read_all(dir.path() / "err2.txt");
    client.send(msg("/synth_new", "d0", 2000, 0, 0));
    client.send(msg("/node_query", 2000));
    auto q = client.recv_until("/node_query.reply", 5000ms);
    ASSERT_TRUE(q.has_value());
    EXPECT_EQ(q->args.at(0), I(2000));
    EXPECT_NE(q->args.at(1), I(-1)) << "the stored d0 is loaded";
    client.send(msg("/server_quit"));
    EXPECT_EQ(tw_test::wait_exit(again), 0);
    const std::string log = tw_test::read_all(dir.path() / "err2.txt");
    EXPECT_EQ(log.find("failed to load"), std::string::npos) << log;
}

}  // namespace
