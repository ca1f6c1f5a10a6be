// Time on the server and buffer-job threads that one client can take from
// the others: the real `tarnweave` binary on a headless PipeWire stack, driven
// over UDP and TCP on 127.0.0.1. Long buffer jobs of one client against
// another client's buffer command, "/server_quit" during a long zeroing, and
// messages at the frame ceiling that the server refuses.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/osc.hpp"
#include "tests/main/program_run.hpp"
#include "tests/osc/server/fixture.hpp"
#include "tests/support/tcp_client.hpp"

namespace {

using namespace tarnweave;
using namespace tarnweave::oscserver::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tw_test::kReplyBound;
using tw_test::TcpClient;

const std::string kStopped = "the server is stopping: the buffer job was abandoned";

// The "/done" replies for `address` that reach `c` within `wait` of each other.
int count_done(const UdpClient& c, const std::string& address, std::chrono::milliseconds wait) {
    int n = 0;
    while (auto m = c.recv(wait))
        if (m->address == "/done" && !m->args.empty() && m->args[0] == osc::Value(address)) ++n;
    return n;
}

// The arguments a message of `address` and `head` holds when `fill` (four
// bytes and one tag each) takes it to the frame ceiling (16 MiB).
std::size_t ceiling_args(const std::string& address, const std::vector<osc::Value>& head) {
    const std::size_t fixed = osc::encode_message(osc::Message{address, head}).size();
    return head.size() + (oscserver::kDefaultMaxFrame - fixed) / 5 - 4;
}

// That message as one TCP frame.
std::vector<std::uint8_t> ceiling_frame(const std::string& address, std::vector<osc::Value> head,
                                        osc::Value fill) {
    const std::size_t n = ceiling_args(address, head);
    osc::Message m{address, std::move(head)};
    m.args.resize(n, fill);
    auto bytes = osc::encode_message(m);
    EXPECT_LE(bytes.size(), oscserver::kDefaultMaxFrame);
    EXPECT_GT(bytes.size(), oscserver::kDefaultMaxFrame - 64);
    return tw_test::tcp_frame(bytes);
}

class ServerTime : public tw_test::ProgramLimitsTest {};

}  // namespace

// One client queues twenty generations at the cap (2^20 samples x 128
// partials, about a second of one core each); another client's
// "/buffer_alloc" behind them waits for at most one or two of them, not the
// twenty. Measured by the generations answered before it, not by time.
TEST_F(ServerTime, AnotherClientsBufferJobIsTakenInTurnBehindCappedGenerations) {
    ASSERT_NO_FATAL_FAILURE(start({"--no-persist", "--tcp", "0"}));
    UdpClient greedy;
    greedy.connect_to(oscserver::SockAddr::loopback_v4(57110));
    greedy.send(msg("/buffer_alloc", 1, 1 << 20, 1));
    ASSERT_TRUE(greedy.recv_until("/done", kReplyBound).has_value());

    osc::Message gen{"/buffer_gen", {osc::Value(std::int32_t{1}), osc::Value(std::string("sine1")),
                                     osc::Value(std::int32_t{0})}};
    for (int k = 0; k < 128; ++k) gen.args.emplace_back(1.0f / static_cast<float>(k + 1));
    for (int i = 0; i < 20; ++i) greedy.send(gen);

    auto other = std::make_unique<TcpClient>(program->tcp_port);
    other->set_wait(std::chrono::duration_cast<std::chrono::milliseconds>(kReplyBound * 3));
    other->send(msg("/buffer_alloc", 2, 64, 1));
    std::optional<osc::Message> answer;
    while ((answer = other->recv()) && answer->address != "/done" && answer->address != "/fail") {
    }
    ASSERT_TRUE(answer.has_value()) << "no answer to the other client's /buffer_alloc";
    EXPECT_EQ(answer->args, (std::vector<osc::Value>{osc::Value(std::string("/buffer_alloc")), osc::Value(2)}));
    // The generations answered by now (their replies went out before the
    // other client's): the running one, and one whose turn came first.
    const int before = count_done(greedy, "/buffer_gen", 100ms);
    EXPECT_LE(before, 3) << "the other client's job waited behind " << before << " generations";

    // Quit abandons the rest instead of working through them.
    const auto t0 = Clock::now();
    greedy.send(msg("/server_quit"));
    ASSERT_TRUE(greedy.recv_until("/done", kReplyBound).has_value());
    for (int i = 0; i < 2000 && program->alive(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(program->alive()) << "still running " << std::chrono::duration<double>(Clock::now() - t0).count()
                                   << " s after /server_quit";
}

// "/server_quit" while an 8 GiB buffer is being zeroed: the zeroing is
// abandoned (its client told so, no buffer installed) and the program ends
// long before the zeroing could have finished.
TEST_F(ServerTime, QuitDuringALongZeroingEndsTheProgramPromptly) {
    ASSERT_NO_FATAL_FAILURE(start({"--no-persist", "--no-tcp"}));
    UdpClient owner;
    owner.connect_to(oscserver::SockAddr::loopback_v4(57110));
    owner.send(msg("/buffer_alloc", 3, 1 << 30, 2));
    // The zeroing is under way once the program's resident memory has grown
    // by 64 MiB (or the allocation failed on a machine that will not lend
    // 8 GiB).
    const std::uint64_t base = program->status_kib("VmRSS");
    bool growing = false;
    for (auto end = Clock::now() + kReplyBound; Clock::now() < end && !growing;) {
        growing = program->status_kib("VmRSS") > base + 64 * 1024;
        if (!growing) std::this_thread::sleep_for(2ms);
    }
    if (!growing) {
        const auto r = owner.recv(100ms);
        if (r && r->address == "/fail") GTEST_SKIP() << "no 8 GiB to zero here";
        FAIL() << "the zeroing never started";
    }

    const auto t0 = Clock::now();
    UdpClient quitter;
    quitter.connect_to(oscserver::SockAddr::loopback_v4(57110));
    quitter.send(msg("/server_quit"));
    const int status = program->wait_status();
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    // A quit takes a few hundred milliseconds even on a loaded machine; the
    // rest of a zeroing of 8 GiB takes over ten seconds on a loaded one. In
    // a sanitizer build beside busy loops the job took 11 to 16 s to stop
    // after the quit, and its exit scans what the process holds: the
    // release build's bound is the one that tells a prompt quit apart.
#if defined(__SANITIZE_ADDRESS__)
    constexpr double kQuitBound = 30.0;
#else
    constexpr double kQuitBound = 4.0;
#endif
    EXPECT_LT(took, kQuitBound) << "the program ended " << took << " s after /server_quit\n" << program->err();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const auto r = owner.recv_until("/fail", 1000ms);
    ASSERT_TRUE(r.has_value()) << "the abandoned zeroing was not answered";
    EXPECT_EQ(r->args, (std::vector<osc::Value>{osc::Value(std::string("/buffer_alloc")), osc::Value(kStopped)}));
}

// Messages at the frame ceiling (about 3.3 million arguments) that cannot
// succeed are refused without their arguments being worked through: an
// unknown address, commands whose target does not exist and a query of one
// reply per argument are answered "/fail" within a bound a loaded machine
// meets easily, and another client is served right after.
TEST_F(ServerTime, CeilingMessagesWithoutATargetAreRefusedPromptly) {
    ASSERT_NO_FATAL_FAILURE(start({"--no-persist", "--tcp", "0"}));
    struct Case {
        std::string address;
        std::vector<osc::Value> head;
        std::string text;
        osc::Value fill = osc::Value(0.5f);
    };
    // Node commands that make one engine command per id, far more than the
    // command ring holds, refused before they are translated.
    const auto too_large = [](const std::string& address) {
        return "command too large: at least " + std::to_string(ceiling_args(address, {})) +
               " engine commands, the command FIFO holds 1024";
    };
    const std::vector<Case> cases = {
        {"/zq_no_such_command", {}, "unknown command"},
        {"/buffer_gen", {osc::Value(7), osc::Value(std::string("sine1")), osc::Value(0)}, "no buffer allocated at 7"},
        {"/node_set", {osc::Value(4242)}, "node 4242 not found"},
        {"/node_query", {}, "too many arguments: " + std::to_string(ceiling_args("/node_query", {})) +
                                " (at most 4096 per message, one reply each)"},
        {"/node_free", {}, too_large("/node_free"), osc::Value(99999)},
        {"/group_freeAll", {}, too_large("/group_freeAll"), osc::Value(99999)},
    };
    auto sender = std::make_unique<TcpClient>(program->tcp_port);
    sender->set_wait(std::chrono::duration_cast<std::chrono::milliseconds>(kReplyBound));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        const auto frame = ceiling_frame(c.address, c.head, c.fill);
        sender->send_raw(frame);
        // Timed from the frame being written whole: the rest is the server's.
        const auto t0 = Clock::now();
        const auto r = sender->recv();
        const double took = std::chrono::duration<double>(Clock::now() - t0).count();
        ASSERT_TRUE(r.has_value()) << "no answer";
        EXPECT_EQ(*r, with_args("/fail", {osc::Value(c.address), osc::Value(c.text)}));
        EXPECT_LT(took, 2.0) << "answered after " << took << " s";
        ASSERT_NO_FATAL_FAILURE(expect_answering(c.address, 5s));
    }
}

namespace {

// A message of `address`, `head`, then `pairs` repetitions of (key, value).
osc::Message paired(const std::string& address, std::vector<osc::Value> head, std::size_t pairs,
                    osc::Value key, osc::Value value) {
    osc::Message m{address, std::move(head)};
    m.args.reserve(m.args.size() + 2 * pairs);
    for (std::size_t i = 0; i < pairs; ++i) {
        m.args.push_back(key);
        m.args.push_back(value);
    }
    return m;
}

// The one reply to `ask` on `c` at `address`, or none within the bound.
std::optional<osc::Message> ask(const UdpClient& c, const osc::Message& question,
                                const std::string& address) {
    c.send(question);
    return c.recv_until(address, kReplyBound);
}

}  // namespace

// Packets of more arguments than the server takes from one packet, counted
// over the messages of bundles and of "/sched_at" packets, are refused from
// their type tags with nothing of them done; the same shapes at the ceiling
// are taken and done. Each shape writes one place past the ceiling and
// another at it: once the second shows its value, the first must still show
// its old one.
TEST_F(ServerTime, PacketsPastTheArgumentCeilingAreRefusedWhole) {
    ASSERT_NO_FATAL_FAILURE(start({"--no-persist", "--tcp", "0"}));
    constexpr std::size_t kCeiling = oscserver::kMaxPacketArguments;
    UdpClient owner;
    owner.connect_to(oscserver::SockAddr::loopback_v4(57110));
    owner.send(msg("/synth_new", "default", 1000, 0, 0));
    ASSERT_TRUE(owner.sync(1).empty()) << "the synth was refused";

    const auto bus_value = [&](std::int32_t bus) -> std::optional<float> {
        const auto r = ask(owner, msg("/bus_get", bus), "/bus_get.reply");
        if (!r || r->args.size() != 2) return std::nullopt;
        return std::get<float>(r->args[1]);
    };
    const auto control_value = [&](std::int32_t control) -> std::optional<float> {
        const auto r = ask(owner, msg("/synth_get", 1000, control), "/node_set");
        if (!r || r->args.size() != 3) return std::nullopt;
        return std::get<float>(r->args[2]);
    };
    // A bundle's writes land at its time; the future bundle is due shortly.
    const auto soon = [] { return tag_at(unix_now() + 0.2); };

    struct Case {
        std::string name;
        std::string address;  // what the refusal names
        // The packet of `args` arguments in all (past the ceiling: the
        // refused place's value; at it: the taken place's).
        std::function<osc::Packet(std::size_t args, bool past)> packet;
        std::function<std::optional<float>(bool past)> read;
        float before_past;  // what the refused place holds throughout
        float taken;        // what the taken place holds once done
        std::size_t at;     // arguments of the packet at the ceiling
    };
    const std::vector<Case> cases = {
        {"bus_set", "/bus_set",
         [](std::size_t args, bool past) {
             return P(paired("/bus_set", {}, args / 2, osc::Value(past ? 11 : 12),
                             osc::Value(past ? 0.75f : 0.5f)));
         },
         [&](bool past) { return bus_value(past ? 11 : 12); }, 0.0f, 0.5f, kCeiling},
        {"node_set", "/node_set",
         [](std::size_t args, bool past) {
             return P(paired("/node_set", {osc::Value(1000)}, (args - 1) / 2, osc::Value(past ? 0 : 1),
                             osc::Value(past ? 330.0f : 0.5f)));
         },
         [&](bool past) { return control_value(past ? 0 : 1); }, 440.0f, 0.5f, kCeiling - 1},
        {"future bundle", "#bundle",
         [&](std::size_t args, bool past) {
             return P(bundle(soon(), {P(paired("/bus_set", {}, args / 2, osc::Value(past ? 13 : 14),
                                               osc::Value(past ? 0.75f : 0.5f)))}));
         },
         [&](bool past) { return bus_value(past ? 13 : 14); }, 0.0f, 0.5f, kCeiling},
        {"sched_at", "/sched_at",
         [](std::size_t args, bool past) {
             const osc::Message inner = paired("/bus_set", {}, (args - 2) / 2, osc::Value(past ? 15 : 16),
                                               osc::Value(past ? 0.75f : 0.5f));
             return P(msg("/sched_at", std::int64_t{0}, osc::Blob{osc::encode_message(inner)}));
         },
         [&](bool past) { return bus_value(past ? 15 : 16); }, 0.0f, 0.5f, kCeiling},
    };
    auto sender = std::make_unique<TcpClient>(program->tcp_port);
    sender->set_wait(std::chrono::duration_cast<std::chrono::milliseconds>(kReplyBound));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t past = c.at + 2;
        sender->send_raw(tw_test::tcp_frame(osc::encode_packet(c.packet(past, true))));
        const auto r = sender->recv();
        EXPECT_EQ(
            r, with_args("/fail", {osc::Value(c.address),
                                   osc::Value("too many arguments: " + std::to_string(past) + " (at most " +
                                              std::to_string(kCeiling) + " per packet)")}));
        ASSERT_NO_FATAL_FAILURE(expect_answering(c.name));

        sender->send_raw(tw_test::tcp_frame(osc::encode_packet(c.packet(c.at, false))));
        ASSERT_TRUE(tw_test::synced(*sender, 7)) << "no sync after the packet at the ceiling";
        std::optional<float> taken;
        for (const auto end = Clock::now() + kReplyBound; Clock::now() < end;) {
            taken = c.read(false);
            if (taken == c.taken) break;
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(taken, c.taken) << "the packet at the ceiling was not done";
        EXPECT_EQ(c.read(true), c.before_past) << "the refused packet was done";
    }
}

// Packets of more messages and bundles than the server takes from one
// packet are refused from their structure, however few arguments each
// message has: a frame of millions of bare messages would hold the server
// thread for seconds. Over TCP a bundle of bus writes past the ceiling
// writes nothing and one at it writes everything; over UDP, where the
// packets are small, a bundle of bare messages past it is refused too.
TEST_F(ServerTime, PacketsPastTheMessageCeilingAreRefusedWhole) {
    ASSERT_NO_FATAL_FAILURE(start({"--no-persist", "--tcp", "0"}));
    constexpr std::size_t kCeiling = oscserver::kMaxPacketParts;
    const auto text = [](std::size_t parts) {
        return "too many messages: " + std::to_string(parts) + " messages and bundles (at most " +
               std::to_string(kCeiling) + " per packet)";
    };
    // A bundle of `messages` one-pair bus writes, all to `bus`.
    const auto writes = [](std::size_t messages, std::int32_t bus, float value) {
        std::vector<osc::Packet> parts;
        for (std::size_t i = 0; i < messages; ++i) parts.push_back(P(msg("/bus_set", bus, value)));
        return osc::encode_packet(P(bundle(osc::TimeTag{0, 1}, std::move(parts))));
    };
    UdpClient owner;
    owner.connect_to(oscserver::SockAddr::loopback_v4(57110));
    const auto bus_value = [&](std::int32_t bus) -> std::optional<float> {
        const auto r = ask(owner, msg("/bus_get", bus), "/bus_get.reply");
        if (!r || r->args.size() != 2) return std::nullopt;
        return std::get<float>(r->args[1]);
    };

    TcpClient sender(program->tcp_port);
    sender.set_wait(std::chrono::duration_cast<std::chrono::milliseconds>(kReplyBound));
    // The bundle is a part of its own.
    sender.send_raw(tw_test::tcp_frame(writes(kCeiling, 21, 0.75f)));
    EXPECT_EQ(sender.recv(), with_args("/fail", {osc::Value("#bundle"), osc::Value(text(kCeiling + 1))}));
    sender.send_raw(tw_test::tcp_frame(writes(kCeiling - 1, 22, 0.5f)));
    ASSERT_TRUE(tw_test::synced(sender, 7)) << "no sync after the packet at the ceiling";
    std::optional<float> taken;
    for (const auto end = Clock::now() + kReplyBound; Clock::now() < end && taken != 0.5f;) {
        taken = bus_value(22);
        if (taken != 0.5f) std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(taken, 0.5f) << "the packet at the ceiling was not done";
    EXPECT_EQ(bus_value(21), 0.0f) << "the refused packet was done";

    // Bare messages ("/zz", no type tags): 8 bytes each in a bundle.
    std::vector<std::uint8_t> bare{'#', 'b', 'u', 'n', 'd', 'l', 'e', 0, 0, 0, 0, 0, 0, 0, 0, 1};
    for (std::size_t i = 0; i < kCeiling + 10; ++i) bare.insert(bare.end(), {0, 0, 0, 4, '/', 'z', 'z', 0});
    owner.send_raw(bare);
    const auto r = owner.recv_until("/fail", kReplyBound);
    EXPECT_EQ(r, with_args("/fail", {osc::Value("#bundle"), osc::Value(text(kCeiling + 11))}));
    ASSERT_NO_FATAL_FAILURE(expect_answering("bare messages"));
}

namespace {

// Sends `packet` until nothing of it fails for want of room in the command
// ring (which empties one block at a time), then checks nothing else failed.
void build(const TcpClient& c, const std::vector<std::uint8_t>& packet) {
    static std::int32_t sync_id = 5000;
    for (const auto end = Clock::now() + kReplyBound;;) {
        c.send_raw(tw_test::tcp_frame(packet));
        const std::int32_t id = ++sync_id;
        c.send(msg("/server_sync", id));
        std::vector<std::string> fails;
        bool synced = false;
        while (auto m = c.recv()) {
            if (m->address == "/fail" && m->args.size() == 2) fails.push_back(std::get<std::string>(m->args[1]));
            if (m->address == "/server_sync.reply" && m->args == std::vector<osc::Value>{osc::Value(id)}) {
                synced = true;
                break;
            }
        }
        ASSERT_TRUE(synced) << "no sync";
        const bool full = !fails.empty() && std::all_of(fails.begin(), fails.end(), [](const std::string& f) {
            return f == "command FIFO full";
        });
        if (!full) {
            ASSERT_TRUE(fails.empty()) << fails.front();
            return;
        }
        ASSERT_LT(Clock::now(), end) << "the command ring stayed full";
        std::this_thread::sleep_for(20ms);
    }
}

}  // namespace

// Messages whose work grows with the tree rather than with their arguments:
// a bundle of tree queries, of deep frees, a future bundle of deep frees and
// one query of many paths, each down a chain of groups. The messages run
// until the packet has used its budget of tree work; every later one is
// refused with the count, and the next packet has a budget of its own. The
// counts follow from the chain: a query of it is 4 values and 3 per group,
// a deep free visits each group and each group's child.
TEST_F(ServerTime, TreeWorkStopsAtThePacketsBudgetAndTheNextPacketHasItsOwn) {
    ASSERT_NO_FATAL_FAILURE(start({"--no-persist", "--tcp", "0"}));
    constexpr std::int32_t kChain = 2000;
    constexpr std::int32_t kTop = 10000;
    constexpr std::size_t kRepeats = 400;
    constexpr std::uint64_t kBudget = oscserver::kMaxPacketVisits;
    TcpClient c(program->tcp_port);
    c.set_wait(std::chrono::duration_cast<std::chrono::milliseconds>(kReplyBound));
    // Named groups: a path to the last one names each group on the way.
    const auto name = [](std::int32_t i) { return i % 7 == 0 ? "g" + std::to_string(i) : std::string("a"); };
    for (std::int32_t first = 0; first < kChain; first += 500) {
        osc::Message m{"/group_new", {}};
        for (std::int32_t i = first; i < first + 500; ++i) {
            m.args.insert(m.args.end(), {osc::Value(kTop + i), osc::Value(std::int32_t{0}),
                                         osc::Value(i == 0 ? std::int32_t{0} : kTop + i - 1)});
            m.args.emplace_back(name(i));
        }
        ASSERT_NO_FATAL_FAILURE(build(c, osc::encode_message(m)));
    }

    const auto refusal = [&](std::uint64_t used) {
        return "too much work in one packet: " + std::to_string(used) + " node visits (at most " +
               std::to_string(kBudget) + " per packet)";
    };
    // Replies up to the sync behind the packet: how many had `address`, and
    // the "/fail" texts for `failed` by count.
    struct Seen {
        std::size_t replies = 0;
        std::map<std::string, std::size_t> fails;
    };
    std::int32_t sync_id = 100;
    const auto send_and_count = [&](const std::vector<std::uint8_t>& packet, const std::string& address,
                                    const std::string& failed) {
        Seen seen;
        c.send_raw(tw_test::tcp_frame(packet));
        const std::int32_t id = ++sync_id;
        c.send(msg("/server_sync", id));
        while (auto m = c.recv()) {
            if (m->address == "/server_sync.reply") {
                if (m->args == std::vector<osc::Value>{osc::Value(id)}) return seen;
                continue;
            }
            if (m->address == address) ++seen.replies;
            if (m->address == "/fail" && m->args.size() == 2 && m->args[0] == osc::Value(failed))
                ++seen.fails[std::get<std::string>(m->args[1])];
        }
        ADD_FAILURE() << "no sync after " << address;
        return seen;
    };
    const auto repeated = [&](const osc::Message& m, osc::TimeTag when) {
        osc::Bundle b{when, {}};
        for (std::size_t i = 0; i < kRepeats; ++i) b.elements.push_back(osc::Packet(m));
        return osc::encode_packet(osc::Packet(std::move(b)));
    };
    // How many of kRepeats messages of `cost` run, and the count the rest name.
    const auto expect_budget = [&](const Seen& seen, std::uint64_t cost, std::size_t ran) {
        const std::uint64_t runs = kBudget / cost + 1;
        ASSERT_LT(runs, kRepeats);
        EXPECT_EQ(ran, runs);
        EXPECT_EQ(seen.fails, (std::map<std::string, std::size_t>{{refusal(runs * cost), kRepeats - runs}}));
    };

    const std::uint64_t query = 4 + 3 * std::uint64_t{kChain};
    const Seen queries = send_and_count(repeated(msg("/group_queryTree", 0, 0), osc::TimeTag{0, 1}),
                                        "/group_queryTree.reply", "/group_queryTree");
    expect_budget(queries, query, queries.replies);
    const Seen alone = send_and_count(osc::encode_message(msg("/group_queryTree", 0, 0)),
                                      "/group_queryTree.reply", "/group_queryTree");
    EXPECT_EQ(alone.replies, 1u) << "a new packet has its own budget";
    EXPECT_TRUE(alone.fails.empty());

    // Deep frees end silently: the refused ones are those not run.
    const std::uint64_t deep = 2 * std::uint64_t{kChain} - 1;
    const Seen frees = send_and_count(repeated(msg("/group_deepFree", kTop), osc::TimeTag{0, 1}), "",
                                      "/group_deepFree");
    std::size_t refused = 0;
    for (const auto& [text, n] : frees.fails) refused += n;
    expect_budget(frees, deep, kRepeats - refused);

    // In a future bundle each refused message falls alone; the bundle is
    // still taken.
    const auto hour = osc::TimeTag{static_cast<std::uint32_t>(
                                       std::chrono::duration_cast<std::chrono::seconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count() +
                                       2208988800LL + 3600),
                                   0};
    const Seen future = send_and_count(repeated(msg("/group_deepFree", kTop), hour), "", "/group_deepFree");
    refused = 0;
    for (const auto& [text, n] : future.fails) refused += n;
    expect_budget(future, deep, kRepeats - refused);
    c.send(msg("/sched_clear"));

    // One query of paths down the chain: each path is walked a group at a
    // time, and the message stops with the refusal once the budget is used.
    std::string path;
    for (std::int32_t i = 0; i < kChain; ++i) path += "/" + name(i);
    osc::Message paths{"/group_query", {}};
    paths.args.assign(kRepeats, osc::Value(path));
    const Seen found = send_and_count(osc::encode_message(paths), "/group_query.reply", "/group_query");
    const std::uint64_t walked = kBudget / kChain + 1;
    EXPECT_EQ(found.replies, walked);
    EXPECT_EQ(found.fails, (std::map<std::string, std::size_t>{{refusal(walked * kChain), 1}}));
    ASSERT_NO_FATAL_FAILURE(expect_answering("tree work"));
}

// The budget binds inside one message too: a move message of many pairs, or
// a control write to a group whose synths sit at the foot of a chain (each
// write makes the synth's bus usage change, which sorts upwards through
// every group above it), stops at the item that passes the budget and
// changes nothing. A move message whose pairs alone pass the command ring
// is refused before any of its work.
TEST_F(ServerTime, OneMessageOfManyItemsStopsAtTheBudgetAndChangesNothing) {
    ASSERT_NO_FATAL_FAILURE(start({"--no-persist", "--tcp", "0"}));
    constexpr std::int32_t kChain = 2000;
    constexpr std::int32_t kTop = 10000;
    constexpr std::int32_t kFoot = kTop + kChain - 1;
    constexpr std::int32_t kSynths = 100;
    TcpClient c(program->tcp_port);
    c.set_wait(std::chrono::duration_cast<std::chrono::milliseconds>(kReplyBound));
    for (std::int32_t first = 0; first < kChain; first += 500) {
        osc::Message m{"/group_new", {}};
        for (std::int32_t i = first; i < first + 500; ++i)
            m.args.insert(m.args.end(), {osc::Value(kTop + i), osc::Value(std::int32_t{0}),
                                         osc::Value(i == 0 ? std::int32_t{0} : kTop + i - 1)});
        ASSERT_NO_FATAL_FAILURE(build(c, osc::encode_message(m)));
    }
    c.send(msg("/def_send", "synth",
               R"({"name": "tone", "controls": [{"name": "freq", "default": 100}, {"name": "out", "default": 0}],)"
               R"( "ugens": [{"kind": "Sine", "inputs": [{"control": 0}]},)"
               R"( {"kind": "Out", "inputs": [{"control": 1}, {"ugen": 0}]}]})"));
    osc::Bundle made{osc::TimeTag{0, 1}, {}};
    for (std::int32_t i = 0; i < kSynths; ++i)
        made.elements.push_back(osc::Packet(msg("/synth_new", "tone", 20000 + i, 1, kFoot)));
    ASSERT_NO_FATAL_FAILURE(build(c, osc::encode_packet(osc::Packet(std::move(made)))));

    // The order of the foot's synths and every synth's "out", from the tree.
    const auto state = [&] {
        c.send(msg("/group_queryTree", kFoot, 1));
        std::vector<osc::Value> args;
        while (auto m = c.recv()) {
            if (m->address == "/group_queryTree.reply") {
                args = m->args;
                break;
            }
        }
        return args;
    };
    const auto failure = [&](const osc::Message& m) -> std::string {
        c.send(m);
        c.send(msg("/server_sync", 77));
        std::string text;
        while (auto r = c.recv()) {
            if (r->address == "/fail" && r->args.size() == 2) text = std::get<std::string>(r->args[1]);
            if (r->address == "/server_sync.reply") break;
        }
        return text;
    };
    const std::string kPrefix = "too much work in one packet: ";
    const std::vector<osc::Value> before = state();
    ASSERT_FALSE(before.empty());

    // Each write of "out" on the top group reaches every synth, and each
    // synth's change sorts upwards through the whole chain.
    osc::Bundle writes{osc::TimeTag{0, 1}, {}};
    for (int i = 1; i <= 8; ++i) writes.elements.push_back(osc::Packet(msg("/node_set", kTop, "out", float(i))));
    c.send_raw(tw_test::tcp_frame(osc::encode_packet(osc::Packet(std::move(writes)))));
    c.send(msg("/server_sync", 78));
    std::size_t refused = 0;
    while (auto r = c.recv()) {
        if (r->address == "/fail" && r->args.size() == 2 &&
            std::get<std::string>(r->args[1]).rfind(kPrefix, 0) == 0)
            ++refused;
        if (r->address == "/server_sync.reply") break;
    }
    EXPECT_GT(refused, 0u) << "every write ran";
    EXPECT_LT(refused, 8u) << "no write ran";
    // Whole messages only: every synth holds the value of the last write
    // that ran.
    const std::vector<osc::Value> after = state();
    std::set<float> outs;
    for (std::size_t i = 0; i + 1 < after.size(); ++i)
        if (after[i] == osc::Value(std::string("out"))) outs.insert(std::get<float>(after[i + 1]));
    EXPECT_EQ(outs, (std::set<float>{static_cast<float>(8 - refused)}));

    // Moves: each climbs the chain above its target.
    const std::vector<osc::Value> settled = state();
    osc::Message moves{"/node_before", {}};
    for (int i = 0; i < 1000; ++i) moves.args.insert(moves.args.end(), {osc::Value(20000 + i % 2), osc::Value(20001 - i % 2)});
    EXPECT_EQ(failure(moves).rfind(kPrefix, 0), 0u);
    EXPECT_EQ(state(), settled) << "a refused move message moved something";
    for (int i = 0; i < 1000; ++i) moves.args.insert(moves.args.end(), {osc::Value(20000), osc::Value(20001)});
    EXPECT_EQ(failure(moves), "command too large: at least 2000 engine commands, the command FIFO holds 1024");
    EXPECT_EQ(state(), settled);
    ASSERT_NO_FATAL_FAILURE(expect_answering("messages of many items"));
}
