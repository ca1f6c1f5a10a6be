// What one client of the real program can make it hold or hold back: the
// `tarnweave` binary on a headless PipeWire stack, driven over UDP, TCP and
// the data directory on 127.0.0.1. Frames that decode into many values,
// stream connections that flood, connections that never send, streams to
// clients that went away, and bursts of MIDI binding commands.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/osc.hpp"
#include "tests/main/program_run.hpp"
#include "tests/osc/server/fixture.hpp"
#include "tests/support/live_server.hpp"
#include "tests/support/osc_values.hpp"
#include "tests/support/tcp_client.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarnweave;
using namespace tarnweave::oscserver::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;
using tw_test::kReplyBound;
using tw_test::ListenerRun;
using tw_test::synced;
using tw_test::TcpClient;
using tw_test::to_program;
using tw_test::true_tags;

bool synced(const UdpClient& c, std::int32_t id) {
    c.send(msg("/server_sync", id));
    for (auto end = Clock::now() + kReplyBound; Clock::now() < end;) {
        auto m = c.recv_until("/server_sync.reply", kReplyBound);
        if (!m) return false;
        if (m->args == Values{I(id)}) return true;
    }
    return false;
}

// Writes `bytes` whole on a blocking socket (false when the peer is gone).
bool write_all(int fd, const Bytes& bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

class TransportLimits : public tw_test::ProgramLimitsTest {};

}  // namespace

// A frame of type tags decodes into no more than a bounded number of
// values: one 16 MiB frame, then eight connections sending 2 MiB frames at
// once, each leave the program's peak memory within a few frames of what it
// was, the frames are refused (past the argument ceiling, from their type
// tags), and the program answers after. A frame of tags within the ceiling
// is refused as malformed, for more values than its bytes may decode into.
TEST_F(TransportLimits, FramesOfTypeTagsStayCompact) {
    {
        ASSERT_NO_FATAL_FAILURE(start({"--no-persist"}));
        ListenerRun& p = *program;
        TcpClient c(p.tcp_port);
        ASSERT_TRUE(synced(c, 1));
        mark_memory();
        const Bytes tags = true_tags(16 << 20);
        ASSERT_TRUE(write_all(c.fd, tw_test::tcp_frame(tags)));
        c.set_wait(std::chrono::duration_cast<std::chrono::milliseconds>(kReplyBound));
        const auto refused = c.recv();
        const std::size_t count = tags.size() - 18;  // the padded address, ',' and the NUL
        EXPECT_EQ(refused,
                  with_args("/fail", {S("/server_sync"), S("too many arguments: " + std::to_string(count) +
                                                           " (at most 65536 per packet)")}));
        EXPECT_TRUE(synced(c, 2)) << "the connection goes on after the refused frame";
        expect_peak_within("one 16 MiB frame");
        ASSERT_TRUE(write_all(c.fd, tw_test::tcp_frame(true_tags(oscserver::kMaxPacketArguments))));
        EXPECT_TRUE(synced(c, 3)) << "the connection goes on after the malformed frame";
        const std::string log = p.err();
        EXPECT_NE(log.find("malformed OSC packet from tcp client 1: "), std::string::npos) << log;
    }
    {
        ASSERT_NO_FATAL_FAILURE(start({"--no-persist", "--max-frame", "2097152"}));
        ListenerRun& p = *program;
        std::vector<std::unique_ptr<TcpClient>> conns;
        for (int i = 0; i < 8; ++i) {
            conns.push_back(std::make_unique<TcpClient>(p.tcp_port));
            ASSERT_TRUE(synced(*conns.back(), i));
        }
        mark_memory();
        const Bytes frame = tw_test::tcp_frame(true_tags(2 << 20));
        std::vector<std::thread> senders;
        for (auto& c : conns)
            senders.emplace_back([&frame, fd = c->fd] {
                for (int k = 0; k < 8; ++k)
                    if (!write_all(fd, frame)) return;
            });
        for (auto& t : senders) t.join();
        for (std::size_t i = 0; i < conns.size(); ++i)
            EXPECT_TRUE(synced(*conns[i], 100 + static_cast<std::int32_t>(i)));
        expect_peak_within("eight connections of 2 MiB frames");
    }
}

// Four TCP connections sending as fast as the program takes it, three
// "/bus_set" and one MIDI binding commands (each of which changes the
// stored bindings), do not keep UDP clients from being answered: every
// "/server_sync" a UDP client sends during the flood comes back.
TEST_F(TransportLimits, UdpIsAnsweredWhileTcpConnectionsFlood) {
    tw_test::TempDir data;
    ASSERT_NO_FATAL_FAILURE(start({"--data-dir", data.path().string()}));
    ListenerRun& p = *program;
    Bytes bus_sets;
    Bytes bindings;
    for (int i = 0; i < 512; ++i) {
        const Bytes f = tw_test::tcp_frame(osc::encode_message(msg("/bus_set", i % 64, 0.5f)));
        bus_sets.insert(bus_sets.end(), f.begin(), f.end());
        const Bytes g = tw_test::tcp_frame(
            osc::encode_message(i % 2 == 0 ? msg("/midi_bind", 5, "default") : msg("/midi_unbind", 5)));
        bindings.insert(bindings.end(), g.begin(), g.end());
    }
    std::atomic<bool> stop{false};
    std::atomic<long> batches{0};
    std::vector<std::unique_ptr<TcpClient>> floods;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        floods.push_back(std::make_unique<TcpClient>(p.tcp_port));
        ASSERT_TRUE(synced(*floods.back(), i));
        threads.emplace_back([&, fd = floods.back()->fd, &batch = i == 0 ? bindings : bus_sets] {
            while (!stop.load()) {
                // Never blocked for long: the test ends the flood by the flag.
                pollfd w{fd, POLLOUT, 0};
                if (::poll(&w, 1, 100) <= 0) continue;
                const ssize_t n = ::send(fd, batch.data(), batch.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n < 0 && errno != EAGAIN && errno != EINTR) return;
                // A partial batch leaves the stream mid-frame: write the rest.
                if (n > 0 && static_cast<std::size_t>(n) < batch.size()) {
                    const Bytes rest(batch.begin() + n, batch.end());
                    if (!write_all(fd, rest)) return;
                }
                if (n > 0) batches.fetch_add(1);
            }
        });
    }
    // The flood is on before the UDP client asks.
    for (auto end = Clock::now() + kReplyBound; batches.load() < 40 && Clock::now() < end;)
        std::this_thread::sleep_for(10ms);
    UdpClient udp;
    to_program(udp);
    int answered = 0;
    for (std::int32_t id = 1; id <= 5; ++id) answered += synced(udp, id) ? 1 : 0;
    const long during = batches.load();
    stop = true;
    // A write the program holds back returns once its socket is shut.
    for (auto& f : floods) ::shutdown(f->fd, SHUT_WR);
    for (auto& t : threads) t.join();
    EXPECT_EQ(answered, 5) << "UDP answers while TCP floods";
    EXPECT_GT(during, 40) << "the flood was running";
    floods.clear();
    TcpClient after(p.tcp_port);
    EXPECT_TRUE(synced(after, 10)) << "TCP answers after the flood";
    program.reset();  // before its data directory goes
}

// A TCP connection that has not sent one complete frame ten seconds after it
// connected is closed, a half-sent frame included, and gives its slot back;
// a connection that sent a frame stays. A newcomer to the full table makes
// room at once by closing the connection silent longest.
TEST_F(TransportLimits, TcpConnectionsThatNeverSendAFrameAreClosed) {
    ASSERT_NO_FATAL_FAILURE(start({"--no-persist", "--max-clients", "4"}));
    ListenerRun& p = *program;
    TcpClient first_idle(p.tcp_port);
    TcpClient talking(p.tcp_port);
    ASSERT_TRUE(synced(talking, 1));
    const auto t0 = Clock::now();
    TcpClient idle(p.tcp_port);
    TcpClient partial(p.tcp_port);
    const Bytes sync = tw_test::tcp_frame(osc::encode_message(msg("/server_sync", 2)));
    partial.send_raw(Bytes(sync.begin(), sync.begin() + 6));  // the prefix and two bytes
    {
        TcpClient over(p.tcp_port);  // the ceiling is taken: the first idle one goes
        EXPECT_TRUE(synced(over, 20)) << "a newcomer to the full table";
        first_idle.set_wait(60s);
        EXPECT_TRUE(first_idle.closed_by_peer());
        EXPECT_LT(Clock::now() - t0, 9s) << "closed for the newcomer, not at its ten seconds";
    }
    for (TcpClient* c : {&idle, &partial}) {
        c->set_wait(60s);
        EXPECT_TRUE(c->closed_by_peer());
        EXPECT_GE(Clock::now() - t0, 9s) << "closed before its ten seconds";
    }
    EXPECT_TRUE(synced(talking, 3)) << "a connection that sent a frame stays";
    // Their slots are free again.
    std::unique_ptr<TcpClient> next;
    for (auto end = Clock::now() + kReplyBound; Clock::now() < end;) {
        next = std::make_unique<TcpClient>(p.tcp_port);
        next->set_wait(2s);
        if (synced(*next, 4)) break;
        next.reset();
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(next != nullptr) << "no slot came free";
}

// Bus streams of all clients together stop at the documented ceiling with
// a clear "/fail"; a UDP client whose port has gone loses its stream, and
// its place is free for another.
TEST_F(TransportLimits, StreamCeilingAndStreamsToClosedPorts) {
    ASSERT_NO_FATAL_FAILURE(start({"--no-persist"}));
    std::vector<std::unique_ptr<UdpClient>> clients;
    for (std::size_t i = 0; i < oscserver::kMaxStreams; ++i) {
        clients.push_back(std::make_unique<UdpClient>());
        to_program(*clients.back()).send(msg("/bus_stream", 1000, 0));
        const auto done = clients.back()->recv_until("/done", kReplyBound);
        ASSERT_TRUE(done.has_value()) << "stream " << i;
        ASSERT_EQ(done->args, Values{S("/bus_stream")});
    }
    UdpClient one_more;
    to_program(one_more).send(msg("/bus_stream", 1000, 0));
    const auto refused = one_more.recv_until("/fail", kReplyBound);
    ASSERT_TRUE(refused.has_value()) << "the ceiling holds";
    EXPECT_EQ(refused->args, fail_args("/bus_stream", "stream ceiling reached: at most " +
                                                          std::to_string(oscserver::kMaxStreams) +
                                                          " streams for all clients together"));
    // A client with a stream replaces it, ceiling or not.
    clients.front()->send(msg("/bus_stream", 1000, 1));
    const auto replaced = clients.front()->recv_until("/done", kReplyBound);
    EXPECT_TRUE(replaced.has_value());

    // Four clients go away; the next stream replies to them come back as
    // port unreachable and end their streams.
    clients.resize(clients.size() - 4);
    bool taken = false;
    for (auto end = Clock::now() + kReplyBound; !taken && Clock::now() < end;) {
        one_more.send(msg("/bus_stream", 1000, 0));
        const auto r = one_more.recv(2s);
        taken = r && r->address == "/done";
        if (!taken) std::this_thread::sleep_for(200ms);
    }
    EXPECT_TRUE(taken) << "the streams to closed ports never ended";
    EXPECT_TRUE(clients.back()->recv_until("/bus_stream.reply", kReplyBound).has_value())
        << "the clients still there keep their streams";
}

// A UDP client's stream ends once the client has said nothing for the
// documented time, while one that keeps talking keeps its stream.
TEST_F(TransportLimits, UdpStreamsOfSilentClientsEnd) {
    ASSERT_NO_FATAL_FAILURE(start({"--no-persist"}));
    UdpClient silent;
    UdpClient talking;
    for (UdpClient* c : {&silent, &talking}) {
        to_program(*c).send(msg("/bus_stream", 200, 0));
        ASSERT_TRUE(c->recv_until("/done", kReplyBound).has_value());
    }
    const auto subscribed = Clock::now();
    const auto limit = subscribed + oscserver::kUdpStreamSilence * 3;
    std::optional<Clock::duration> ended;
    auto next_word = Clock::now();
    while (!ended && Clock::now() < limit) {
        if (Clock::now() >= next_word) {
            talking.send(msg("/server_status"));
            next_word = Clock::now() + 3s;
        }
        // Replies come five times a second until the stream ends.
        if (!silent.recv_until("/bus_stream.reply", 3s)) ended = Clock::now() - subscribed;
    }
    ASSERT_TRUE(ended.has_value()) << "the silent client's stream never ended";
    EXPECT_GE(*ended, oscserver::kUdpStreamSilence - 1s) << "ended before its time";
    EXPECT_TRUE(talking.recv_until("/bus_stream.reply", kReplyBound).has_value())
        << "the talking client lost its stream";
}

namespace {

// Counts the times "midi.json" is put in place in `dir` (the store writes
// a sibling file and renames it over the old one). The kernel folds an
// event into the one queued before it when both are alike, so renames
// alone, back to back, would count as one: the sibling's creation is
// watched too and comes between them.
struct RenameWatch {
    int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    explicit RenameWatch(const fs::path& dir) {
        (void)::inotify_add_watch(fd, dir.c_str(), IN_MOVED_TO | IN_CREATE);
    }
    ~RenameWatch() { ::close(fd); }
    RenameWatch(const RenameWatch&) = delete;
    RenameWatch& operator=(const RenameWatch&) = delete;
    // Renames onto "midi.json" seen within `wait`, waiting no longer once
    // one was seen and `quiet` passed without another.
    int count(std::chrono::milliseconds wait, std::chrono::milliseconds quiet) const {
        int n = 0;
        const auto end = Clock::now() + wait;
        for (;;) {
            const auto left =
                n > 0 ? quiet : std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            if (left <= 0ms) return n;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return n;
            alignas(inotify_event) char buf[4096];
            const ssize_t got = ::read(fd, buf, sizeof buf);
            for (ssize_t at = 0; at < got;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                if ((e->mask & IN_MOVED_TO) != 0 && e->len > 0 && std::string(e->name) == "midi.json") ++n;
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
    }
};

std::size_t channels_in(const fs::path& file) {
    const std::string text = tw_test::read_all(file);
    std::size_t n = 0;
    for (auto at = text.find("\"channel\":"); at != std::string::npos; at = text.find("\"channel\":", at + 1))
        ++n;
    return n;
}

osc::Bundle binding_burst(const char* address, std::int32_t from, std::int32_t to) {
    std::vector<osc::Packet> elements;
    for (std::int32_t ch = from; ch < to; ++ch)
        elements.push_back(std::string(address) == "/midi_bind" ? P(msg(address, ch, "default"))
                                                                : P(msg(address, ch)));
    return bundle(osc::TimeTag{0, 1}, std::move(elements));
}

}  // namespace

// A burst of MIDI binding commands writes "midi.json" once, with all of
// them; what is still unwritten when the program is told to quit, or is
// sent SIGTERM, is written before it ends.
TEST_F(TransportLimits, MidiBindingsAreWrittenOnceAfterABurst) {
    tw_test::TempDir data;
    const fs::path file = data.path() / "midi.json";
    {
        ASSERT_NO_FATAL_FAILURE(start({"--data-dir", data.path().string()}));
        ListenerRun& p = *program;
        UdpClient c;
        to_program(c);
        RenameWatch watch(data.path());
        c.send(binding_burst("/midi_bind", 0, 100));
        ASSERT_TRUE(synced(c, 1));
        EXPECT_EQ(watch.count(kReplyBound, 2s), 1) << "one write for the whole burst";
        EXPECT_EQ(channels_in(file), 100u);

        // Unbound one by one, and "/server_quit" right behind them.
        for (std::int32_t ch = 0; ch < 50; ++ch) c.send(msg("/midi_unbind", ch));
        c.send(msg("/server_quit"));
        EXPECT_TRUE(c.recv_until("/done", kReplyBound).has_value());
        const int status = p.wait_status();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(channels_in(file), 50u) << tw_test::read_all(file);
    }
    {
        ASSERT_NO_FATAL_FAILURE(start({"--data-dir", data.path().string()}));
        ListenerRun& p = *program;
        UdpClient c;
        to_program(c);
        c.send(binding_burst("/midi_unbind", 50, 60));
        ASSERT_TRUE(synced(c, 2));
        ::kill(p.pid, SIGTERM);
        const int status = p.wait_status();
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "SIGTERM ends it as before";
        EXPECT_EQ(channels_in(file), 40u) << tw_test::read_all(file);
    }
}

// A block that runs a thousand timed bundles after freeing five hundred
// groups hands back more records than the engine's garbage ring and its
// overflow list take ("--max-nodes" 512: a ring of 1024), so the engine
// abandons some bundles' records. Those bundles have left its queue all the
// same: the queue takes 1024 new bundles afterwards, and refuses the next.
TEST_F(TransportLimits, AbandonedBundleRecordsGiveTheirPlacesBack) {
    ASSERT_NO_FATAL_FAILURE(start({"--no-persist", "--max-nodes", "512"}));
    ListenerRun& p = *program;
    TcpClient c(p.tcp_port);
    ASSERT_TRUE(synced(c, 1));
    c.set_wait(std::chrono::duration_cast<std::chrono::milliseconds>(kReplyBound));
    osc::Message groups = msg("/group_new", 100, 0, 0);
    for (std::int32_t id = 1000; id < 1500; ++id) {
        groups.args.push_back(osc::Value(id));
        groups.args.push_back(osc::Value(std::int32_t{0}));
        groups.args.push_back(osc::Value(std::int32_t{100}));
    }
    c.send(groups);
    ASSERT_TRUE(synced(c, 2));

    // The engine's frame count and rate.
    const auto clock = [&]() -> std::optional<std::pair<std::int64_t, double>> {
        c.send(msg("/clock_query"));
        for (;;) {
            auto m = c.recv();
            if (!m) return std::nullopt;
            if (m->address != "/clock_query.reply" || m->args.size() < 2) continue;
            return std::pair{std::get<std::int64_t>(m->args[0]), std::get<double>(m->args[1])};
        }
    };
    const auto at = [](std::int64_t sample, const osc::Message& m) {
        return msg("/sched_at", sample, osc::Blob{osc::encode_message(m)});
    };
    // Every "/fail" saying the queue is full, up to the sync `id`.
    const auto queue_full = [&](std::int32_t id) {
        c.send(msg("/server_sync", id));
        int n = 0;
        for (;;) {
            auto m = c.recv();
            if (!m || (m->address == "/server_sync.reply" && m->args == Values{I(id)})) return n;
            if (m->address == "/fail" && m->args.size() >= 2 && m->args[1] == osc::Value("timed-bundle queue full"))
                ++n;
        }
    };
    const auto send_all = [&](const std::vector<osc::Message>& ms) {
        Bytes frames;
        for (const osc::Message& m : ms) {
            const Bytes f = tw_test::tcp_frame(osc::encode_message(m));
            frames.insert(frames.end(), f.begin(), f.end());
        }
        ASSERT_TRUE(write_all(c.fd, frames));
    };

    const auto now = clock();
    ASSERT_TRUE(now.has_value());
    const std::int64_t due = now->first + static_cast<std::int64_t>(now->second);  // a second ahead
    std::vector<osc::Message> burst{at(due, msg("/group_freeAll", 100))};
    for (int i = 1; i < 1024; ++i) burst.push_back(at(due, msg("/bus_set", 3, static_cast<float>(i))));
    ASSERT_NO_FATAL_FAILURE(send_all(burst));
    ASSERT_EQ(queue_full(3), 0) << "1024 timed bundles fit the queue";
    for (const auto end = Clock::now() + kReplyBound; Clock::now() < end; std::this_thread::sleep_for(50ms)) {
        const auto t = clock();
        ASSERT_TRUE(t.has_value());
        if (t->first > due + 4096) break;
    }
    ASSERT_TRUE(synced(c, 4));  // the records that came back are collected

    const std::int64_t later = due + static_cast<std::int64_t>(3600 * now->second);
    std::vector<osc::Message> more;
    for (int i = 0; i < 1025; ++i) more.push_back(at(later, msg("/bus_set", 4, 1.0f)));
    ASSERT_NO_FATAL_FAILURE(send_all(more));
    EXPECT_EQ(queue_full(5), 1) << "the queue lost places to abandoned records";
    c.send(msg("/sched_clear"));
    ASSERT_NO_FATAL_FAILURE(expect_answering("abandoned bundle records"));
}
