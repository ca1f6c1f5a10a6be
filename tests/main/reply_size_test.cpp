// Replies larger than their transport carries, against the real program: a
// synth of 6000 controls, its definition, 4096 buffers and a tree of 4000
// synths give replies past a UDP datagram, the shared-memory reply ring and
// a TCP frame or WebSocket message of a small "--max-frame". Each such reply
// is answered "/fail" with its command's address and the size it came to
// (measured from the same reply over a TCP connection that carries it), the
// command's other replies still come, and the server goes on answering.
// clang-format off
#include <utility>  // before the Asio headers (in ws_client.hpp): GCC 12 in C++20 wants std::exchange
// clang-format on

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/osc.hpp"
#include "tests/main/program_run.hpp"
#include "tests/osc/server/fixture.hpp"
#include "tests/support/ring_client.hpp"
#include "tests/support/tcp_client.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/ws_client.hpp"

namespace {

using namespace tarnweave;
using namespace tarnweave::oscserver::testing;
using namespace std::chrono_literals;
using tw_test::kReplyBound;

constexpr const char* kTiny =
    R"({"name": "tiny", "controls": [{"name": "c", "default": 0}], "ugens": [{"kind": "OutCtl", "inputs": [{"const": 200}, {"control": 0}]}]})";

constexpr std::int32_t kWideControls = 6000;
constexpr std::int32_t kWideSynth = 2000;
constexpr std::int32_t kTop = 3000;
constexpr std::int32_t kTreeSynths = 4000;
constexpr std::int32_t kBuffers = 4096;

// A definition of kWideControls controls.
std::string wide_def() {
    std::string def = R"({"name": "wide", "controls": [)";
    for (std::int32_t i = 0; i < kWideControls; ++i)
        def += std::string(i ? "," : "") + R"({"name": "c)" + std::to_string(i) + R"(", "default": 0})";
    return def + R"(], "ugens": [{"kind": "OutCtl", "inputs": [{"const": 200}, {"control": 0}]}]})";
}

// Messages as text, so that a failing comparison shows them.
std::vector<std::string> shown(const std::vector<osc::Message>& messages) {
    std::vector<std::string> out;
    for (const osc::Message& m : messages) {
        std::string text = m.address + " " + oscserver::debug_args(m.args);
        // A reply past a datagram is shown by its start.
        if (text.size() > 300)
            text = text.substr(0, 300) + "... (" + std::to_string(text.size()) + " characters)";
        out.push_back(std::move(text));
    }
    return out;
}

// One client of the program over one transport: send a message, take the
// next message that comes back (nothing within the wait).
struct Link {
    std::string name;
    std::function<void(const osc::Message&)> send;
    std::function<std::optional<osc::Message>()> recv;
};

Link tcp_link(const tw_test::TcpClient& c) {
    c.set_wait(std::chrono::duration_cast<std::chrono::milliseconds>(kReplyBound));
    return {"TCP", [&c](const osc::Message& m) { c.send(m); }, [&c] { return c.recv(); }};
}
Link udp_link(const UdpClient& c) {
    return {"UDP", [&c](const osc::Message& m) { c.send(m); },
            [&c] { return c.recv(std::chrono::duration_cast<std::chrono::milliseconds>(kReplyBound)); }};
}
Link ring_link(const tw_test::RingClient& c) {
    return {"ring", [&c](const osc::Message& m) { c.send(m); },
            [&c] { return c.recv(std::chrono::duration_cast<std::chrono::milliseconds>(kReplyBound)); }};
}
Link ws_link(tw_test::WsClient& c) {
    return {"WebSocket", [&c](const osc::Message& m) { (void)c.send(m); },
            [&c] { return c.recv(kReplyBound); }};
}

// Sends `request` and then "/server_status": everything that came back
// before the status reply. A missing status reply fails the test: the
// server must go on answering.
std::vector<osc::Message> answers_to(const Link& link, const osc::Message& request) {
    link.send(request);
    link.send(msg("/server_status"));
    std::vector<osc::Message> out;
    for (;;) {
        auto m = link.recv();
        if (!m) {
            ADD_FAILURE() << "no /server_status.reply over " << link.name << " after " << request.address;
            return out;
        }
        if (m->address == "/server_status.reply") return out;
        out.push_back(std::move(*m));
    }
}

// Sends "/server_sync" `id` over TCP: the messages before its reply.
std::vector<osc::Message> until_synced(const tw_test::TcpClient& c, std::int32_t id) {
    c.set_wait(std::chrono::duration_cast<std::chrono::milliseconds>(kReplyBound));
    c.send(msg("/server_sync", id));
    std::vector<osc::Message> before;
    for (;;) {
        auto m = c.recv();
        if (!m) {
            ADD_FAILURE() << "no /server_sync.reply " << id;
            return before;
        }
        if (m->address == "/server_sync.reply" && m->args == Values{I(id)}) return before;
        before.push_back(std::move(*m));
    }
}

// The "/fail" replies among `replies`, shown.
std::string failures(const std::vector<osc::Message>& replies) {
    std::string out;
    for (const osc::Message& m : replies)
        if (m.address == "/fail") out += oscserver::debug_args(m.args) + "\n";
    return out;
}

// Synths and groups as the engine counts them, once they reach `synths` or
// the reply bound passed.
std::int32_t engine_synths_once(const tw_test::TcpClient& c, std::int32_t synths) {
    const auto end = std::chrono::steady_clock::now() + kReplyBound;
    for (;;) {
        c.send(msg("/server_status"));
        std::optional<osc::Message> r;
        do r = c.recv();
        while (r && r->address != "/server_status.reply");
        if (!r || r->args.size() < 3) return -1;
        const std::int32_t now = std::get<std::int32_t>(r->args[2]);
        if (now == synths || std::chrono::steady_clock::now() > end) return now;
        std::this_thread::sleep_for(10ms);
    }
}

// The state whose replies grow past the transports: "tiny" and, with
// `wide`, "wide" with synth kWideSynth in the root group; group kTop of
// kTreeSynths "tiny" synths (a group of that many children takes
// "--max-graph-children"); kBuffers buffers of one frame. Built over TCP.
void build_state(const tw_test::TcpClient& c, bool wide) {
    std::int32_t sync = 0;
    c.send(msg("/def_send", "synth", kTiny));
    std::int32_t synths = 0;
    if (wide) {
        c.send(msg("/def_send", "synth", wide_def()));
        c.send(msg("/synth_new", "wide", kWideSynth, 1, 0));
        ++synths;
    }
    c.send(msg("/group_new", kTop, 1, 0));
    ASSERT_EQ(failures(until_synced(c, ++sync)), "");
    // In batches the engine takes before the next, so none meets a full
    // command ring.
    for (std::int32_t made = 0; made < kTreeSynths;) {
        for (std::int32_t i = 0; i < 500; ++i, ++made)
            c.send(msg("/synth_new", "tiny", 10000 + made, 1, kTop));
        ASSERT_EQ(failures(until_synced(c, ++sync)), "");
        ASSERT_EQ(engine_synths_once(c, synths + made), synths + made);
    }
    for (std::int32_t b = 0; b < kBuffers;) {
        for (std::int32_t i = 0; i < 256; ++i, ++b) c.send(msg("/buffer_alloc", b, 1, 1));
        ASSERT_EQ(failures(until_synced(c, ++sync)), "");
    }
}

// "/buffer_get" of buffer 0 at `n` indices: a request of about 5 n bytes
// whose reply takes about 10 n.
osc::Message buffer_get(std::int32_t n) {
    osc::Message m = msg("/buffer_get", 0);
    for (std::int32_t i = 0; i < n; ++i) m.args.push_back(I(i));
    return m;
}

// The requests whose replies outgrow a datagram and the reply ring, with a
// name for the test's messages.
std::vector<std::pair<std::string, osc::Message>> large_requests() {
    return {
        {"synth of 6000 controls", msg("/node_query", kWideSynth)},
        {"definition of 6000 controls", msg("/def_query", "wide")},
        {"4096 buffers", msg("/buffer_query")},
        {"tree of 4000 synths", msg("/group_queryTree", kTop)},
        {"graph of 4000 synths", msg("/group_dumpGraph", kTop)},
        {"tree with controls", msg("/group_queryTree", 0, 1)},
        {"18000 control values", msg("/synth_getRange", kWideSynth, 0, 6000, 0, 6000, 0, 6000)},
        {"13000 samples", buffer_get(13000)},
        {"failure quoting a blob",
         with_args("/synth_get",
                   {I(kWideSynth), osc::Value(osc::Blob{std::vector<std::uint8_t>(30000, 7)})})},
    };
}

// The answers a transport that carries every reply gives to `request`.
std::vector<osc::Message> carried(const Link& tcp, const osc::Message& request) {
    std::vector<osc::Message> r = answers_to(tcp, request);
    EXPECT_FALSE(r.empty()) << request.address;
    return r;
}

// `answers` with the first one replaced by the size failure `unit` gives it.
std::vector<osc::Message> refused(const std::string& command, std::vector<osc::Message> answers,
                                  const std::string& unit) {
    const std::size_t n = osc::encode_message(answers.at(0)).size();
    answers[0] =
        with_args("/fail", {S(command), S("reply of " + std::to_string(n) + " bytes does not fit " + unit)});
    return answers;
}

class ReplySizes : public tw_test::ListenerTest {};

// Over UDP and the shared-memory rings (a TCP frame of 16 MiB carrying each
// reply), then over TCP and WebSocket with frames of 65536 bytes.
TEST_F(ReplySizes, AReplyPastItsTransportIsAnsweredWithItsSize) {
    if (!tw_test::have_pipewire()) GTEST_SKIP() << "no PipeWire";
    tw_test::TempDir seg_dir;
    const std::string segment = seg_dir.file("segment");
    ASSERT_NO_FATAL_FAILURE(
        start({"--no-persist", "--max-graph-children", "4096", "--tcp", "0", "--ws", "0", "--shm", segment}));
    std::map<std::string, std::vector<osc::Message>> whole;  // by case, from TCP
    {
        tw_test::TcpClient tcp(program->tcp_port);
        ASSERT_GE(tcp.fd, 0);
        ASSERT_NO_FATAL_FAILURE(build_state(tcp, true));
        const Link stream = tcp_link(tcp);
        UdpClient udp;
        udp.connect_to(oscserver::SockAddr::loopback_v4(57110));
        tw_test::RingClient ring(segment);
        ASSERT_NE(ring.base, nullptr);
        const struct {
            Link link;
            std::string unit;
        } small[] = {
            {udp_link(udp), "a UDP datagram (65507 bytes at most): TCP or WebSocket carry it"},
            {ring_link(ring), "the reply ring (65532 bytes at most): TCP or WebSocket carry it"},
        };
        for (const auto& [what, request] : large_requests()) {
            SCOPED_TRACE(what);
            const std::vector<osc::Message> full = carried(stream, request);
            ASSERT_FALSE(full.empty());
            ASSERT_GT(osc::encode_message(full[0]).size(), 65532u);
            EXPECT_EQ(full[0].address == "/fail", request.address == "/synth_get") << full[0].address;
            whole[what] = full;
            for (const auto& [link, unit] : small) {
                SCOPED_TRACE(link.name);
                EXPECT_EQ(shown(answers_to(link, request)), shown(refused(request.address, full, unit)));
            }
        }
    }

    // A server of frames of 65536 bytes: the same state but the definition,
    // whose text a frame does not carry.
    ASSERT_NO_FATAL_FAILURE(start(
        {"--no-persist", "--max-graph-children", "4096", "--tcp", "0", "--ws", "0", "--max-frame", "65536"}));
    tw_test::TcpClient tcp(program->tcp_port);
    ASSERT_GE(tcp.fd, 0);
    ASSERT_NO_FATAL_FAILURE(build_state(tcp, false));
    tw_test::WsClient ws(program->ws_port);
    ASSERT_TRUE(ws.open());
    const struct {
        Link link;
        std::string unit;
    } streams[] = {
        {tcp_link(tcp), "a TCP frame (65536 bytes at most)"},
        {ws_link(ws), "a WebSocket message (65536 bytes at most)"},
    };
    for (const char* what :
         {"4096 buffers", "tree of 4000 synths", "graph of 4000 synths", "13000 samples"}) {
        SCOPED_TRACE(what);
        osc::Message request;
        for (const auto& [name, m] : large_requests())
            if (name == what) request = m;
        ASSERT_EQ(whole.count(what), 1u);
        for (const auto& [link, unit] : streams) {
            SCOPED_TRACE(link.name);
            EXPECT_EQ(shown(answers_to(link, request)), shown(refused(request.address, whole[what], unit)));
        }
    }
}

}  // namespace
