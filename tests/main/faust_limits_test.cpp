// Faust programs that reached the network or took the server down, sent to
// the real `tarnweave` program over UDP on 127.0.0.1:57110: each answered
// with "/fail" and its text, no connection made, another client served
// afterwards, and the server still compiling and quitting normally.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "tests/main/program_run.hpp"
#include "tests/osc/server/fixture.hpp"
#include "tests/support/live_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace tarnweave;
using namespace tarnweave::oscserver::testing;
using namespace std::chrono_literals;

// A TCP socket listening on 127.0.0.1 at a port of the system's choice,
// never accepting: a connection made to it waits in its queue.
class Listener {
  public:
    // The port is left at zero in the bind, so the system picks a free one and getsockname reads
    // it back. Any of the three calls failing throws, since a test without a listener could not
    // tell a refusal from a failed connection.
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0)
            throw std::runtime_error("cannot listen on 127.0.0.1");
        // In and out: the buffer size going in, the size of the address written coming back.
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    }
    ~Listener() { ::close(fd_); }
    // A copy would hold the same descriptor, and both destructors would close it.
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    [[nodiscard]] int port() const { return port_; }
    // Whether a connection is waiting (accepted and closed here).
    [[nodiscard]] bool connected() const {
        // The socket is non-blocking, so an empty queue returns -1 at once instead of hanging the
        // test. Each call takes one connection off the queue.
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return false;
        ::close(c);
        return true;
    }

  private:
    int fd_ = -1;
    int port_ = 0;
};

class FaustLimitsProgram : public tw_test::StackTest {};

TEST_F(FaustLimitsProgram, UrlImportsAreRefusedWithoutAConnection) {
    tw_test::ProgramRun run(*stack, {}, dir.path() / "data", dir.path());
    ASSERT_TRUE(run.started()) << run.log();
    // Already listening before the first request, so an attempted connection would complete and
    // stay queued for the check after the loop.
    Listener listener;
    const std::string url = "http://127.0.0.1:" + std::to_string(listener.port()) + "/x.lib";
    // The plain listener serves here too: the TCP connection comes before any TLS handshake, so an
    // https attempt would be seen as well.
    const std::string https = "https://127.0.0.1:" + std::to_string(listener.port()) + "/x.dsp";
    // A local file that names the URL.
    const std::string local = (dir.path() / "outer.lib").string();
    // The program that imports this file names only a local path, so the refusal has to come from
    // what the file itself imports.
    tw_test::write_text(local, "import(\"" + url + "\");\nf = 1;\n");

    const std::string refused = "a program may not import from the network: ";
    // The URL is reached by a direct import, a component, a library call with a comment before its
    // parenthesis, a local file, and source text inside a JSON graph, whose error starts with its
    // place, "$".
    const struct {
        std::string payload;
        std::string text;
    } cases[] = {
        {"import(\"" + url + "\"); process = _;", refused + "\"" + url + "\""},
        {"process = component(\"" + https + "\");", refused + "\"" + https + "\""},
        {"l = library /* x */ (\"" + url + "\"); process = l.f;", refused + "\"" + url + "\""},
        {"import(\"" + local + "\"); process = f;", refused + "\"" + url + "\" (named in " + local + ")"},
        {R"({"op": "faust", "src": "import(\")" + url + R"(\"); process = _;"})",
         "at $: " + refused + "\"" + url + "\""},
    };
    for (const auto& c : cases) {
        auto r = run.client.call(msg("/def_send", "faust", "net", c.payload), tw_test::kCompileBound);
        ASSERT_TRUE(r.has_value()) << c.payload << "\n" << run.log();
        EXPECT_EQ(*r, with_args("/fail", fail_args("/def_send", c.text))) << c.payload;
    }
    // One check covers all the cases, as a connection from any of them would still be queued.
    EXPECT_FALSE(listener.connected()) << "the server connected to the listener";
    EXPECT_TRUE(tw_test::another_client_synced(77, tw_test::kServedBound)) << run.log();

    // An import from the installed libraries must still compile, which shows that the refusal is
    // for network addresses and not for imports as such.
    auto r = run.client.call(msg("/def_send", "faust", "osc",
                                 R"(import("stdfaust.lib"); process = os.osc(440) : fi.lowpass(2, 1000);)"),
                             tw_test::kCompileBound);
    ASSERT_TRUE(r.has_value()) << run.log();
    EXPECT_EQ(*r, with_args("/done", {S("/def_send"), S("faust"), S("osc")}));
    EXPECT_FALSE(listener.connected());
    EXPECT_EQ(run.quit(), 0) << run.log();
}

TEST_F(FaustLimitsProgram, DeepGraphsAndHugeDelaysAreRefusedAndTheServerLivesOn) {
    tw_test::ProgramRun run(*stack, {}, dir.path() / "data", dir.path());
    ASSERT_TRUE(run.started()) << run.log();

    // 15000 wires in one "seq": one 60 KB datagram.
    std::string wires = R"({"op": "seq", "in": ["_")";
    // Starts at 1 because the opening text already holds the first wire. Each pass adds 4 bytes:
    // 14999 * 4 + 24 + 2 = 60022, which still fits in one UDP datagram.
    for (int i = 1; i < 15000; ++i) wires += R"(,"_")";
    wires += "]}";
    const std::string ceiling = ": the delays and tables of a graph hold at most 16777216 entries in all";
    // 1073741800 is 24 below 2^30 and about 64 times the ceiling of 2^24 entries. The delay is
    // sent both as a box and as a signal, and the place named in the error differs: "$" against
    // "$.signals[0]".
    const struct {
        std::string payload;
        std::string text;
    } cases[] = {
        // Overflowed libfaust's stack.
        {wires, "at $: `seq` composes 15000 levels deep: a box graph composes at most 1024 levels deep"},
        // Crashed the server while its probe instance was made.
        {R"({"op": "delay", "in": ["_", 1073741800]})", "at $: `delay` of 1073741800 samples" + ceiling},
        {R"({"signals": [{"op": "delay", "in": [{"op": "input", "index": 0}, 1073741800]}]})",
         "at $.signals[0]: `delay` of 1073741800 samples" + ceiling},
    };
    // The other client is asked after each payload, so a server that dies is tied to the payload
    // that did it.
    for (const auto& c : cases) {
        auto r = run.client.call(msg("/def_send", "faust", "big", c.payload), tw_test::kCompileBound);
        // Cut to 80 characters because the first payload is about 60 KB.
        ASSERT_TRUE(r.has_value()) << c.payload.substr(0, 80) << "\n" << run.log();
        EXPECT_EQ(*r, with_args("/fail", fail_args("/def_send", c.text))) << c.payload.substr(0, 80);
        EXPECT_TRUE(tw_test::another_client_synced(77, tw_test::kServedBound)) << run.log();
    }
    auto r = run.client.call(
        msg("/def_send", "faust", "noise", R"(import("stdfaust.lib"); process = no.rnoise;)"), tw_test::kCompileBound);
    ASSERT_TRUE(r.has_value()) << run.log();
    EXPECT_EQ(*r, with_args("/done", {S("/def_send"), S("faust"), S("noise")}));
    EXPECT_EQ(run.quit(), 0) << run.log();
}

}  // namespace
