// The real program against hostile clients on loopback: one table of
// requests meant to wedge the server, hold its threads or fill its memory.
// After each row a second client's "/server_sync" is answered within a
// generous bound, the program is still running, and its peak resident memory
// during the row stays within an allowance of what it held once started.
//
// A row is a name and a function that sends its requests and checks what
// they answer (see `Hostile` for what a row has at hand). Rows run in table
// order on one program, so a row leaves the server as a client would find it.
// clang-format off
#include <utility>  // before the Asio headers (in ws_client.hpp): GCC 12 in C++20 wants std::exchange
// clang-format on

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/osc.hpp"
#include "tests/main/program_run.hpp"
#include "tests/osc/server/fixture.hpp"
#include "tests/support/live_server.hpp"
#include "tests/support/tcp_client.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarnweave;
using namespace tarnweave::oscserver::testing;
using namespace std::chrono_literals;
using tw_test::count_of;
using tw_test::kReplyBound;
using tw_test::ListenerRun;
using tw_test::TcpClient;

// What a row has at hand: the program, a UDP client of its own (the
// attacker), files in a directory of the test's, and the helpers below.
struct Hostile {
    ListenerRun& program;
    UdpClient attacker;
    fs::path files;

    explicit Hostile(ListenerRun& p) : program(p), files(p.dir.path() / "files") {
        attacker.connect_to(oscserver::SockAddr::loopback_v4(57110));
        fs::create_directories(files);
    }

    // A FIFO in the files directory (nobody opens its other end).
    [[nodiscard]] std::string fifo(const std::string& name) const {
        const fs::path p = files / name;
        if (!fs::exists(p)) {
            EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0) << p;
        }
        return p.string();
    }
    // A TCP connection that waits up to the reply bound for each read.
    [[nodiscard]] std::unique_ptr<TcpClient> tcp() const {
        auto c = std::make_unique<TcpClient>(program.tcp_port);
        c->set_wait(std::chrono::duration_cast<std::chrono::milliseconds>(kReplyBound));
        return c;
    }
    // Sends `m` from the attacker and expects "/fail" [address, text].
    void expect_fail(const osc::Message& m, const std::string& text) {
        attacker.send(m);
        const auto r = attacker.recv_until("/fail", kReplyBound);
        ASSERT_TRUE(r.has_value()) << m.address << ": no /fail";
        EXPECT_EQ(r->args, (std::vector<osc::Value>{osc::Value(m.address), osc::Value(text)}));
    }
    // Sends `m` from the attacker and waits for "/done" `address`.
    void expect_done(const osc::Message& m) {
        attacker.send(m);
        const auto r = attacker.recv_until("/done", kReplyBound);
        ASSERT_TRUE(r.has_value()) << m.address << ": no /done";
        EXPECT_EQ(r->args.at(0), osc::Value(m.address));
    }
    // "/server_status" from the attacker: the count at `index` of the reply
    // (1 UGens, 2 synths, 3 groups, 4 definitions); -1 without an answer.
    std::int32_t status(std::size_t index) {
        attacker.send(msg("/server_status"));
        const auto r = attacker.recv_until("/server_status.reply", kReplyBound);
        if (!r || r->args.size() <= index) return -1;
        const auto* v = std::get_if<std::int32_t>(&r->args[index]);
        return v ? *v : -1;
    }
    // The count at `index` once it is `want` (the engine counts what its
    // blocks have applied), or the last answer after twenty seconds of
    // asking, or -1 as soon as the server does not answer.
    std::int32_t await_status(std::size_t index, std::int32_t want) {
        std::int32_t got = -1;
        for (int i = 0; i < 2000; ++i) {
            got = status(index);
            if (got == want || got < 0) break;
            std::this_thread::sleep_for(10ms);
        }
        return got;
    }
};

struct Row {
    const char* what;
    std::function<void(Hostile&)> run;
};

// ---- replies that grow with the request ------------------------------------------------

// "/buffer_getRange" of buffer 0 with `pairs` (start, count) pairs.
osc::Message get_range(const std::vector<std::pair<std::int32_t, std::int32_t>>& pairs) {
    osc::Message m{"/buffer_getRange", {osc::Value(std::int32_t{0})}};
    for (const auto& [start, count] : pairs) {
        m.args.emplace_back(start);
        m.args.emplace_back(count);
    }
    return m;
}

// Reads a "/buffer_getRange.reply" of buffer 0: every pair's start and count
// followed by that many floats, nothing left over. The counts, or nothing
// when the reply is not of that shape.
std::optional<std::vector<std::pair<std::int32_t, std::int32_t>>> range_reply(const osc::Message& m) {
    if (m.address != "/buffer_getRange.reply" || m.args.empty() || m.args[0] != osc::Value(std::int32_t{0}))
        return std::nullopt;
    std::vector<std::pair<std::int32_t, std::int32_t>> pairs;
    std::size_t i = 1;
    while (i < m.args.size()) {
        const auto* start = i + 1 < m.args.size() ? std::get_if<std::int32_t>(&m.args[i]) : nullptr;
        const auto* count = i + 1 < m.args.size() ? std::get_if<std::int32_t>(&m.args[i + 1]) : nullptr;
        if (!start || !count || *count < 0) return std::nullopt;
        i += 2;
        for (std::int32_t k = 0; k < *count; ++k, ++i)
            if (i >= m.args.size() || !std::holds_alternative<float>(m.args[i])) return std::nullopt;
        pairs.emplace_back(*start, *count);
    }
    return pairs;
}

std::int64_t total(const std::vector<std::pair<std::int32_t, std::int32_t>>& pairs) {
    std::int64_t n = 0;
    for (const auto& p : pairs) n += p.second;
    return n;
}

constexpr std::int32_t kFrames = 1048576;
using Pairs = std::vector<std::pair<std::int32_t, std::int32_t>>;

void range_rows(std::vector<Row>& rows) {
    rows.push_back({"a buffer of a million samples to read from",
                    [](Hostile& h) { h.expect_done(msg("/buffer_alloc", 0, kFrames, 1)); }});
    // Ten and two hundred pairs asking for the whole buffer: the counts are
    // shortened so that the reply fits one datagram, the first pairs get
    // the samples, every pair keeps its place.
    for (const int n : {10, 200}) {
        rows.push_back({n == 10 ? "/buffer_getRange: ten whole-buffer pairs over UDP"
                                : "/buffer_getRange: two hundred whole-buffer pairs over UDP",
                        [n](Hostile& h) {
                            h.attacker.send(get_range(Pairs(static_cast<std::size_t>(n), {0, kFrames})));
                            const auto r = h.attacker.recv_until("/buffer_getRange.reply", kReplyBound);
                            ASSERT_TRUE(r.has_value()) << "no reply";
                            EXPECT_LE(osc::encode_message(*r).size(), 65507u);
                            const auto pairs = range_reply(*r);
                            ASSERT_TRUE(pairs.has_value());
                            ASSERT_EQ(pairs->size(), static_cast<std::size_t>(n));
                            EXPECT_GT(pairs->front().second, 10000) << "the first pair gets the room";
                            EXPECT_LT(total(*pairs), 65507 / 5);
                        }});
    }
    // Six thousand pairs that each ask for some samples: every pair is
    // answered, the samples end where the datagram does.
    rows.push_back({"/buffer_getRange: six thousand pairs over UDP", [](Hostile& h) {
                        Pairs asked;
                        for (std::int32_t i = 0; i < 6000; ++i) asked.emplace_back(i * 100, 100);
                        h.attacker.send(get_range(asked));
                        const auto r = h.attacker.recv_until("/buffer_getRange.reply", kReplyBound);
                        ASSERT_TRUE(r.has_value()) << "no reply";
                        const auto pairs = range_reply(*r);
                        ASSERT_TRUE(pairs.has_value());
                        ASSERT_EQ(pairs->size(), asked.size());
                        for (std::size_t i = 0; i < asked.size(); ++i)
                            ASSERT_EQ((*pairs)[i].first, asked[i].first) << i;
                        EXPECT_EQ((*pairs)[0].second, 100);
                        EXPECT_EQ(pairs->back().second, 0);
                        EXPECT_GT(total(*pairs), 0);
                    }});
    // Over TCP the frame ceiling (16 MiB) bounds the reply: a little over
    // three million samples of the ten million asked for.
    rows.push_back({"/buffer_getRange: ten whole-buffer pairs over TCP", [](Hostile& h) {
                        auto c = h.tcp();
                        c->send(get_range(Pairs(10, {0, kFrames})));
                        const auto frame = c->recv_frame();
                        ASSERT_TRUE(frame.has_value()) << "no reply";
                        EXPECT_LE(frame->size(), 16777216u);
                        auto p = osc::decode_packet(*frame);
                        ASSERT_TRUE(p.ok());
                        const auto pairs = range_reply(std::get<osc::Message>(*p));
                        ASSERT_TRUE(pairs.has_value());
                        ASSERT_EQ(pairs->size(), 10u);
                        EXPECT_EQ((*pairs)[0].second, kFrames);
                        EXPECT_EQ((*pairs)[2].second, kFrames);
                        EXPECT_LT((*pairs)[3].second, kFrames);
                        EXPECT_GT(total(*pairs), 3 * kFrames);
                    }});
}

// ---- files that are not files -----------------------------------------------------------

// A synth definition with one disk UGen on `path`.
std::string disk_def(const std::string& name, const std::string& kind, const std::string& path) {
    if (kind == "DiskIn")
        return R"({"name": ")" + name + R"(", "controls": [], "ugens": [
            {"kind": "DiskIn", "inputs": [{"const": 0}], "path": ")" +
               path + R"("}, {"kind": "Out", "inputs": [{"const": 0}, {"ugen": 0}]}]})";
    return R"({"name": ")" + name + R"(", "controls": [], "ugens": [
        {"kind": "WhiteNoise", "inputs": []},
        {"kind": "DiskOut", "inputs": [{"ugen": 0}], "path": ")" +
           path + R"(", "format": "float"}]})";
}

void file_rows(std::vector<Row>& rows) {
    rows.push_back({"/def_load of a device that never ends",
                    [](Hostile& h) { h.expect_fail(msg("/def_load", "/dev/zero"), "/dev/zero: not a regular file"); }});
    rows.push_back({"/def_load of a FIFO", [](Hostile& h) {
                        const std::string p = h.fifo("def.json");
                        h.expect_fail(msg("/def_load", p), p + ": not a regular file");
                    }});
    rows.push_back({"/def_loadDir over a FIFO named like a definition", [](Hostile& h) {
                        fs::create_directories(h.files / "defs");
                        const std::string p = h.fifo("defs/a.json");
                        h.expect_fail(msg("/def_loadDir", (h.files / "defs").string()), p + ": not a regular file");
                    }});
    rows.push_back({"/def_load of a file larger than the frame ceiling", [](Hostile& h) {
                        const std::string p = (h.files / "huge.json").string();
                        const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                        ASSERT_GE(fd, 0);
                        ASSERT_EQ(::ftruncate(fd, 64 << 20), 0);  // sparse: costs no disk
                        ::close(fd);
                        h.expect_fail(msg("/def_load", p), p + ": larger than 16777216 bytes");
                    }});
    // The buffer-job worker: a FIFO would hold it (and every later job and
    // "/server_sync") for ever.
    rows.push_back({"/buffer_allocRead of a FIFO", [](Hostile& h) {
                        const std::string p = h.fifo("in.wav");
                        h.expect_fail(msg("/buffer_allocRead", 1, p), p + ": not a regular file");
                    }});
    rows.push_back({"/buffer_allocRead of a device", [](Hostile& h) {
                        h.expect_fail(msg("/buffer_allocRead", 1, "/dev/zero"), "/dev/zero: not a regular file");
                    }});
    rows.push_back({"/buffer_write to a FIFO", [](Hostile& h) {
                        const std::string p = h.fifo("out.wav");
                        h.expect_fail(msg("/buffer_write", 0, p), p + ": not a regular file");
                    }});
    rows.push_back({"/buffer_export to a FIFO", [](Hostile& h) {
                        const std::string p = h.fifo("out.raw");
                        h.expect_fail(msg("/buffer_export", 0, p), "write " + p + ": not a regular file");
                    }});
    // DiskIn opens its file on the server thread as the synth is built.
    rows.push_back({"DiskIn on a FIFO", [](Hostile& h) {
                        const std::string p = h.fifo("DiskIn.wav");
                        h.attacker.send(msg("/def_send", "synth", disk_def("fifo_DiskIn", "DiskIn", p)));
                        ASSERT_TRUE(h.attacker.recv_until("/done", kReplyBound).has_value());
                        h.attacker.send(msg("/synth_new", "fifo_DiskIn", 7000, 0, 0));
                        // The synth is built and runs (its file is refused and it
                        // plays silence) until it is freed.
                        ASSERT_EQ(h.await_status(2, 1), 1) << "the synth runs";
                        std::this_thread::sleep_for(300ms);
                        h.attacker.send(msg("/node_free", 7000));
                        EXPECT_EQ(h.await_status(2, 0), 0);
                    }});
}

// ---- work without a bound -------------------------------------------------------------

// A generation's work grows with the buffer times the partials: 2000
// harmonics on a 2^20-frame buffer would hold the buffer-job worker (and
// every buffer command and "/server_sync" behind it) for half a minute.
void work_rows(std::vector<Row>& rows) {
    rows.push_back({"/buffer_gen sine1 of 2000 harmonics on 2^20 frames", [](Hostile& h) {
                        constexpr std::int32_t kBig = 1 << 20;
                        h.expect_done(msg("/buffer_alloc", 9, kBig, 1));
                        osc::Message gen{"/buffer_gen", {osc::Value(std::int32_t{9}), osc::Value(std::string("sine1")),
                                                         osc::Value(std::int32_t{0})}};
                        for (int k = 0; k < 2000; ++k) gen.args.emplace_back(1.0f / static_cast<float>(k + 1));
                        h.expect_fail(gen, "sine1 too large: 1048576 samples x 2000 partials (at most 134217728 "
                                           "per generation)");
                        // The buffer is as it was, and an ordinary fill of it goes through.
                        h.attacker.send(msg("/buffer_get", 9, 262144));
                        const auto before = h.attacker.recv_until("/buffer_get.reply", kReplyBound);
                        ASSERT_TRUE(before.has_value());
                        EXPECT_EQ(before->args.at(2), osc::Value(0.0f));
                        h.expect_done(msg("/buffer_gen", 9, "sine1", 0, 1.0f));
                        h.attacker.send(msg("/buffer_get", 9, 262144));
                        const auto after = h.attacker.recv_until("/buffer_get.reply", kReplyBound);
                        ASSERT_TRUE(after.has_value());
                        EXPECT_EQ(after->args.at(2), osc::Value(1.0f)) << "a quarter cycle in: the peak";
                        h.expect_done(msg("/buffer_free", 9));
                    }});
}

// ---- a tree as deep as the table allows ------------------------------------------------

// Node commands per message: well inside the engine's command ring.
constexpr std::int32_t kChunk = 200;

// Sends `m` from the attacker until no "/fail" comes back before the sync
// that follows it: a message the full command ring refuses is refused whole,
// and is sent again once the ring has room.
void send_until_taken(Hostile& h, const osc::Message& m) {
    for (int tries = 0;; ++tries) {
        ASSERT_LT(tries, 1000) << m.address << " never fitted";
        h.attacker.send(m);
        h.attacker.send(msg("/server_sync", tries));
        bool refused = false;
        for (;;) {
            const auto r = h.attacker.recv(kReplyBound);
            ASSERT_TRUE(r.has_value()) << "no sync after " << m.address;
            if (r->address == "/fail") {
                ASSERT_EQ(r->args.at(1), osc::Value(std::string("command FIFO full"))) << m.address;
                refused = true;
            }
            if (r->address == "/server_sync.reply") break;
        }
        if (!refused) return;
        std::this_thread::sleep_for(5ms);
    }
}

// With "--max-nodes 65536": the root and 65,535 groups, each inside the
// last. The audio thread renders the chain every block; the server's mirror
// answers questions about it and frees it.
constexpr std::int32_t kGroups = 65535;

// `address` for every id from 1 to kGroups, kChunk ids a message, with the
// arguments `args` gives each id; every message sent until taken.
template <class Args>
void send_chain(Hostile& h, const char* address, Args args) {
    for (std::int32_t first = 1; first <= kGroups; first += kChunk) {
        osc::Message m{address, {}};
        for (std::int32_t id = first; id < std::min(first + kChunk, kGroups + 1); ++id)
            for (osc::Value& v : args(id)) m.args.push_back(std::move(v));
        send_until_taken(h, m);
    }
}

void tree_rows(std::vector<Row>& rows) {
    rows.push_back({"65,535 nested groups", [](Hostile& h) {
                        send_chain(h, "/group_new", [](std::int32_t id) {
                            return std::vector<osc::Value>{osc::Value(id), osc::Value(std::int32_t{1}),
                                                           osc::Value(id - 1)};
                        });
                        // The engine counts every group once its block has run with it.
                        EXPECT_EQ(h.await_status(3, kGroups + 1), kGroups + 1);
                    }});
    rows.push_back({"/group_queryTree and /group_dumpGraph of 65,535 nested groups", [](Hostile& h) {
                        auto c = h.tcp();
                        c->send(msg("/group_queryTree", 0, 0));
                        const auto tree = c->recv();
                        ASSERT_TRUE(tree.has_value());
                        EXPECT_EQ(tree->address, "/group_queryTree.reply");
                        EXPECT_GT(tree->args.size(), static_cast<std::size_t>(2 * kGroups));
                        c->send(msg("/group_dumpGraph", 0));
                        const auto dump = c->recv();
                        ASSERT_TRUE(dump.has_value());
                        EXPECT_EQ(dump->address, "/group_dumpGraph.reply");
                        h.attacker.send(msg("/node_query", kGroups));
                        const auto q = h.attacker.recv_until("/node_query.reply", kReplyBound);
                        ASSERT_TRUE(q.has_value());
                        EXPECT_EQ(q->args.at(1), osc::Value(kGroups - 1)) << "its parent";
                    }});
    rows.push_back({"parallel groups nested 65,535 deep", [](Hostile& h) {
                        send_chain(h, "/group_parallel", [](std::int32_t id) {
                            return std::vector<osc::Value>{osc::Value(id), osc::Value(std::int32_t{1})};
                        });
                        // Blocks go on rendering the chain, now stage by stage.
                        for (int i = 0; i < 5; ++i) {
                            ASSERT_EQ(h.status(3), kGroups + 1);
                            std::this_thread::sleep_for(20ms);
                        }
                    }});
    rows.push_back({"freeing 65,535 nested groups", [](Hostile& h) {
                        h.attacker.send(msg("/node_free", 1));
                        EXPECT_EQ(h.await_status(3, 1), 1);
                    }});
}

// ---- floods of lines ------------------------------------------------------------------------

// `n` packets from the attacker, then the lines of the log that contain
// `needle` must number at most one a second since the flood began, and one
// more for the first.
void expect_throttled(Hostile& h, int n, const std::vector<std::uint8_t>& packet, const std::string& needle) {
    // Lines of a kind written by earlier rows are over a second old, so the
    // flood's first line is due at once.
    std::this_thread::sleep_for(1100ms);
    const std::size_t before = count_of(h.program.err(), needle);
    const auto t0 = std::chrono::steady_clock::now();
    // From a client of its own, which never reads what comes back.
    UdpClient flood;
    tw_test::to_program(flood);
    for (int i = 0; i < n; ++i) flood.send_raw(packet);
    // The flood may fill the server's receive queue, which then drops the
    // sync too: asked again each second until the flood is worked off.
    bool synced = false;
    for (int i = 0; i < 20 && !synced; ++i) {
        h.attacker.send(msg("/server_sync", 100 + i));
        synced = h.attacker.recv_until("/server_sync.reply", 1s).has_value();
    }
    ASSERT_TRUE(synced) << "the flood was not worked off";
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0);
    const std::size_t lines = count_of(h.program.err(), needle) - before;
    EXPECT_GE(lines, 1u) << "the first is written";
    EXPECT_LE(lines, static_cast<std::size_t>(seconds.count()) + 2);
}

void log_rows(std::vector<Row>& rows) {
    rows.push_back({"20,000 malformed datagrams", [](Hostile& h) {
                        const std::string junk = "no OSC here";
                        expect_throttled(h, 20000, std::vector<std::uint8_t>(junk.begin(), junk.end()),
                                         "malformed OSC packet from 127.0.0.1:");
                    }});
    rows.push_back({"20,000 unknown commands", [](Hostile& h) {
                        expect_throttled(h, 20000, osc::encode_message(msg("/no_such_command")),
                                         "FAILURE /no_such_command: unknown command");
                    }});
}

// ---- delay lines and the timed-bundle queue --------------------------------------------

// A definition of `lines` DelayN, each of `max_delay_s` seconds at most,
// into audio bus 0.
std::string delay_def(const std::string& name, int lines, double max_delay_s) {
    std::ostringstream d;
    d << R"({"name": ")" << name << R"(", "ugens": [)";
    for (int i = 0; i < lines; ++i)
        d << R"({"kind": "DelayN", "rate": "ar", "max_delay": )" << max_delay_s
          << R"(, "inputs": [{"const": 0}, {"const": 0.5}]}, )";
    d << R"({"kind": "Out", "inputs": [{"const": 0}, {"ugen": 0}]}]})";
    return d.str();
}

// "/bus_set" of control bus `bus` in a bundle `ahead_s` seconds from now.
osc::Bundle bus_set_at(double ahead_s, std::int32_t bus, float value) {
    return bundle(tag_at(unix_now() + ahead_s), {P(msg("/bus_set", bus, value))});
}

// The replies before the sync with `id` that are "/fail" ["#bundle", `text`].
std::size_t bundle_fails(const UdpClient& c, std::int32_t id, const std::string& text) {
    std::size_t n = 0;
    for (const osc::Message& m : c.sync(id, kReplyBound))
        if (m.address == "/fail" && m.args == std::vector<osc::Value>{osc::Value("#bundle"), osc::Value(text)}) ++n;
    return n;
}

void memory_and_queue_rows(std::vector<Row>& rows) {
    rows.push_back({"four delay lines of 2^28 samples", [](Hostile& h) {
                        h.attacker.send(msg("/def_send", "synth", delay_def("long_lines", 4, 5500.0)));
                        ASSERT_TRUE(h.attacker.recv_until("/done", kReplyBound).has_value());
                        h.expect_fail(msg("/synth_new", "long_lines", 7100, 0, 0),
                                      "delay lines need more than the 128 MiB a synth may hold");
                        EXPECT_EQ(h.status(2), 0) << "no synth was made";
                    }});
    // A line within the budget is made. It costs resident memory as it is
    // written, not a pass over all of it when the synth is made; a server
    // that locks its memory takes the line's pages whole, at most once.
    rows.push_back({"a delay line of 400 s", [](Hostile& h) {
                        h.attacker.send(msg("/def_send", "synth", delay_def("one_long_line", 1, 400.0)));
                        ASSERT_TRUE(h.attacker.recv_until("/done", kReplyBound).has_value());
                        const std::uint64_t before = h.program.status_kib("VmRSS");
                        h.attacker.send(msg("/synth_new", "one_long_line", 7101, 0, 0));
                        ASSERT_EQ(h.await_status(2, 1), 1) << "the synth runs";
                        const bool locked = h.program.err().find("memory locked") != std::string::npos;
                        // The line is 73 MiB at 48 kHz.
                        EXPECT_LT(h.program.status_kib("VmRSS"), before + (locked ? 100 : 32) * 1024);
                        h.attacker.send(msg("/node_free", 7101));
                        EXPECT_EQ(h.await_status(2, 0), 0);
                    }});
    // One client fills the timed-bundle queue with far-future bundles;
    // another's bundle due soon is then refused with a "/fail", never
    // dropped unrun in silence. Once the queue is cleared it runs.
    rows.push_back({"a full timed-bundle queue", [](Hostile& h) {
                        const std::string full = "timed-bundle queue full";
                        std::size_t refused = 0;
                        for (std::int32_t chunk = 0; chunk < 11; ++chunk) {
                            for (int i = 0; i < 100; ++i) h.attacker.send(bus_set_at(3600.0, 3, 1.0f));
                            refused += bundle_fails(h.attacker, 9000 + chunk, full);
                        }
                        EXPECT_GE(refused, 1u) << "1100 bundles overfill a queue of 1024";
                        UdpClient other;
                        tw_test::to_program(other);
                        other.send(bus_set_at(0.3, 4, 0.25f));
                        EXPECT_EQ(bundle_fails(other, 9100, full), 1u);
                        std::this_thread::sleep_for(600ms);
                        const auto v = other.call(msg("/bus_get", 4), kReplyBound);
                        ASSERT_TRUE(v.has_value());
                        EXPECT_EQ(v->args.at(1), osc::Value(0.0f)) << "the refused bundle did not run";

                        h.expect_done(msg("/sched_clear"));
                        // The queue has room again once the clear's records
                        // have come back, within a few blocks.
                        std::size_t tries = 0;
                        for (; tries < 100; ++tries) {
                            other.send(bus_set_at(0.3, 4, 0.25f));
                            if (bundle_fails(other, 9101 + static_cast<std::int32_t>(tries), full) == 0) break;
                            std::this_thread::sleep_for(50ms);
                        }
                        ASSERT_LT(tries, 100u) << "the cleared queue takes bundles again";
                        std::optional<osc::Message> got;
                        for (int i = 0; i < 200; ++i) {
                            got = other.call(msg("/bus_get", 4), kReplyBound);
                            if (!got || got->args.at(1) == osc::Value(0.25f)) break;
                            std::this_thread::sleep_for(20ms);
                        }
                        ASSERT_TRUE(got.has_value());
                        EXPECT_EQ(got->args.at(1), osc::Value(0.25f)) << "a bundle with room runs";
                    }});
}

std::vector<Row> table() {
    std::vector<Row> rows;
    range_rows(rows);
    file_rows(rows);
    work_rows(rows);
    tree_rows(rows);
    log_rows(rows);
    memory_and_queue_rows(rows);
    return rows;
}

class HostileClients : public tw_test::ProgramLimitsTest {};

TEST_F(HostileClients, NoRequestWedgesTheServerOrFillsItsMemory) {
    ASSERT_NO_FATAL_FAILURE(
        start({"--no-persist", "--tcp", "0", "--ws", "0", "--max-nodes", "65536", "--max-graph-children", "8"}));
    // Every row is held to the allowance over what the program held once
    // started.
    Hostile h(*program);
    for (const Row& row : table()) {
        SCOPED_TRACE(row.what);
        program->reset_peak();
        row.run(h);
        ASSERT_NO_FATAL_FAILURE(expect_answering(row.what, kReplyBound));
        expect_peak_within(row.what);
    }
}

}  // namespace
