// What stream clients of the real program can make it hold, counted in
// bytes: replies a client never reads, frames many connections are reading
// at once, and the loop's turns shared between the inputs; and what a full
// client table does for a newcomer. The `tarnweave` binary on a headless
// PipeWire stack, over UDP, TCP and WebSocket on 127.0.0.1, with a small
// "--max-frame" so that the byte bounds bite at moderate sizes.
// clang-format off
#include <utility>  // before the Asio headers (in ws_client.hpp): GCC 12 in C++20 wants std::exchange
// clang-format on

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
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
#include "tests/support/ws_client.hpp"

namespace {

using namespace tarnweave;
using namespace tarnweave::oscserver::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;
using tw_test::kReplyBound;
using tw_test::ListenerRun;
using tw_test::synced;
using tw_test::TcpClient;
using tw_test::true_tags;
using tw_test::WsClient;
namespace asio = boost::asio;
namespace beast = boost::beast;

bool synced(WsClient& c, std::int32_t id) {
    if (!c.send(msg("/server_sync", id))) return false;
    for (;;) {
        auto m = c.recv(kReplyBound);
        if (!m) return false;
        if (m->address == "/server_sync.reply" && m->args == Values{I(id)}) return true;
    }
}

// Reads and drops what `fd` receives until the peer ends the stream (true)
// or `bound` passes without the end (false).
bool drained_to_end(int fd, std::chrono::seconds bound) {
    std::vector<std::uint8_t> buf(1 << 16);
    for (const auto end = Clock::now() + bound; Clock::now() < end;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n == 0) return true;
        if (n < 0 && errno != EAGAIN && errno != EINTR) return true;  // reset: ended as well
    }
    return false;
}

osc::Message get_range(std::int32_t count) {
    return msg("/buffer_getRange", 0, 0, count);
}

// Polls the program's log until `needle` stands in it, for at most `bound`.
bool logged(const ListenerRun& p, const std::string& needle, std::chrono::seconds bound = kReplyBound) {
    for (const auto end = Clock::now() + bound; Clock::now() < end; std::this_thread::sleep_for(50ms))
        if (p.err().find(needle) != std::string::npos) return true;
    return false;
}

// How long a frame holding room may go without a byte before its
// connection ends.
constexpr std::chrono::seconds kFrameStallBound{10};

class StreamLimits : public tw_test::ProgramLimitsTest {};

}  // namespace

// Two TCP clients and one WebSocket client, one after the other, each ask
// for three hundred replies of a frame ceiling (2 MiB) and read none: each
// is dropped once its unread replies pass a few ceilings, with a warning,
// the program's memory stays within the allowance (256 unread replies of
// 2 MiB are 512 MiB), and a client that reads gets its big reply and the
// others their sync.
TEST_F(StreamLimits, UnreadRepliesAreBoundedInBytes) {
    constexpr std::int32_t kFrames = 1 << 20;  // 4 MiB of samples: a reply cut to the ceiling
    ASSERT_NO_FATAL_FAILURE(start({"--no-persist", "--tcp", "0", "--ws", "0", "--max-frame", "2097152"}));
    ListenerRun& p = *program;
    UdpClient udp;
    tw_test::to_program(udp).send(msg("/buffer_alloc", 0, kFrames, 1));
    ASSERT_TRUE(udp.recv_until("/done", kReplyBound).has_value());
    mark_memory();

    Bytes requests;
    for (int i = 0; i < 300; ++i) {
        const Bytes f = tw_test::tcp_frame(osc::encode_message(get_range(kFrames)));
        requests.insert(requests.end(), f.begin(), f.end());
    }
    // One after the other, each until the program gives up on it (a second
    // apart: the warning is written at most once a second).
    std::vector<std::unique_ptr<TcpClient>> deaf;
    for (int i = 0; i < 2; ++i) {
        deaf.push_back(std::make_unique<TcpClient>(p.tcp_port));
        ASSERT_TRUE(synced(*deaf.back(), i));
        deaf.back()->send_raw(requests);
        EXPECT_TRUE(logged(p, "dropping tcp client " + std::to_string(i + 1) + ": not draining its replies", 60s))
            << "TCP client " << i + 1;
        std::this_thread::sleep_for(1100ms);
    }
    WsClient deaf_ws(p.ws_port);
    ASSERT_TRUE(deaf_ws.open());
    ASSERT_TRUE(synced(deaf_ws, 7));
    for (int i = 0; i < 300 && deaf_ws.send(get_range(kFrames)); ++i) {
    }
    EXPECT_TRUE(logged(p, "dropping ws client 1: not draining its replies", 60s));
    expect_peak_within("three clients that never read 2 MiB replies");

    // Each of them sees its stream end once the kernel's buffers are read.
    for (auto& c : deaf) EXPECT_TRUE(drained_to_end(c->fd, kReplyBound)) << "a TCP client that never reads stays";
    EXPECT_TRUE(drained_to_end(deaf_ws.ws.next_layer().native_handle(), kReplyBound))
        << "a WebSocket client that never reads stays";
    ASSERT_NO_FATAL_FAILURE(expect_answering("three clients that never read"));

    // A client that reads gets a reply of the whole ceiling.
    TcpClient reader(p.tcp_port);
    reader.set_wait(std::chrono::duration_cast<std::chrono::milliseconds>(kReplyBound));
    reader.send(get_range(kFrames));
    const auto reply = reader.recv_frame();
    ASSERT_TRUE(reply.has_value());
    EXPECT_GT(reply->size(), 2000000u);
    EXPECT_LE(reply->size(), 2097152u);
}

// Twenty-four TCP and twelve WebSocket connections each ask for four replies
// of nine tenths of a frame ceiling (4 MiB) and read none: each stays within
// its own bound (four ceilings), but together they would make the program
// hold some 500 MiB. The total of all connections is bounded (eight
// ceilings): the connections holding the most are dropped with the usual
// warning, the program's memory stays within the allowance, and a client
// that reads gets its large replies throughout and afterwards.
TEST_F(StreamLimits, UnreadRepliesAreBoundedInTotal) {
    constexpr std::int32_t kCeiling = 4 << 20;
    constexpr std::int32_t kCount = kCeiling / 4 * 9 / 10;  // samples of one reply
    constexpr int kTcp = 24;
    constexpr int kWs = 12;
    ASSERT_NO_FATAL_FAILURE(start({"--no-persist", "--tcp", "0", "--ws", "0", "--max-frame",
                                   std::to_string(kCeiling), "--max-clients", "128"}));
    ListenerRun& p = *program;
    UdpClient udp;
    tw_test::to_program(udp).send(msg("/buffer_alloc", 0, kCount, 1));
    ASSERT_TRUE(udp.recv_until("/done", kReplyBound).has_value());

    TcpClient reader(p.tcp_port);
    ASSERT_TRUE(synced(reader, 0));
    int read_replies = 0;
    const auto read_large = [&] {
        reader.send(get_range(kCount));
        const auto reply = reader.recv_frame();
        if (reply && reply->size() > static_cast<std::size_t>(kCount) * 4) ++read_replies;
    };
    mark_memory();

    Bytes requests;
    for (int i = 0; i < 4; ++i) {
        const Bytes f = tw_test::tcp_frame(osc::encode_message(get_range(kCount)));
        requests.insert(requests.end(), f.begin(), f.end());
    }
    std::vector<std::unique_ptr<TcpClient>> deaf;
    for (int i = 0; i < kTcp; ++i) {
        deaf.push_back(std::make_unique<TcpClient>(p.tcp_port));
        ASSERT_TRUE(synced(*deaf.back(), 100 + i)) << "TCP connection " << i;
        deaf.back()->send_raw(requests);
        if (i % 6 == 5) read_large();
    }
    std::vector<std::unique_ptr<WsClient>> deaf_ws;
    for (int i = 0; i < kWs; ++i) {
        deaf_ws.push_back(std::make_unique<WsClient>(p.ws_port));
        ASSERT_TRUE(deaf_ws.back()->open()) << "WebSocket connection " << i;
        ASSERT_TRUE(synced(*deaf_ws.back(), 200 + i));
        for (int r = 0; r < 4; ++r)
            EXPECT_TRUE(deaf_ws.back()->send(get_range(kCount))) << "WebSocket connection " << i;
        if (i % 6 == 5) read_large();
    }
    EXPECT_TRUE(logged(p, ": not draining its replies", 60s));
    const auto err = p.err();
    EXPECT_NE(err.find("dropping tcp client "), std::string::npos) << "no TCP client dropped";
    EXPECT_NE(err.find("dropping ws client "), std::string::npos) << "no WebSocket client dropped";
    ASSERT_NO_FATAL_FAILURE(expect_answering("many connections that never read"));
    read_large();
    expect_peak_within("36 connections that never read replies of 4 MiB");
    EXPECT_EQ(read_replies, 7) << "the reading client missed a large reply";

    // Most of them see their stream end once the kernel's buffers are read;
    // the few the total leaves room for get all their replies, and then
    // nothing more comes for a second.
    std::vector<int> fds;
    for (auto& c : deaf) fds.push_back(c->fd);
    for (auto& c : deaf_ws) fds.push_back(c->ws.next_layer().native_handle());
    std::vector<bool> ended(fds.size(), false);
    std::vector<std::uint8_t> buf(1 << 16);
    for (const auto end = Clock::now() + kReplyBound; Clock::now() < end;) {
        std::vector<pollfd> polled;
        for (std::size_t i = 0; i < fds.size(); ++i)
            if (!ended[i]) polled.push_back({fds[i], POLLIN, 0});
        if (polled.empty() || ::poll(polled.data(), polled.size(), 1000) <= 0) break;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (ended[i]) continue;
            const ssize_t n = ::recv(fds[i], buf.data(), buf.size(), MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) ended[i] = true;
        }
    }
    const auto dropped = std::count(ended.begin(), ended.end(), true);
    EXPECT_GE(dropped, (kTcp + kWs) / 2) << "connections that never read were left holding their replies";
    ASSERT_NO_FATAL_FAILURE(expect_answering("the dropped connections ending"));

    read_large();
    EXPECT_EQ(read_replies, 8) << "the reading client gets no large reply after the drops";
}

// Sixty TCP connections each send all but the last bytes of a frame of the
// ceiling (8 MiB), and forty WebSocket connections the first fragment of
// such a message: what the program holds while they read stays within the
// allowance (each holding its frame would be 800 MiB), it answers meanwhile,
// and once they are gone a frame of the ceiling gets through again.
TEST_F(StreamLimits, FramesBeingReadShareOneBound) {
    constexpr std::size_t kCeiling = 8 << 20;
    ASSERT_NO_FATAL_FAILURE(start({"--no-persist", "--tcp", "0", "--ws", "0", "--max-frame",
                                   std::to_string(kCeiling), "--max-clients", "128"}));
    ListenerRun& p = *program;
    const Bytes frame = tw_test::tcp_frame(true_tags(kCeiling));
    const std::size_t partial = frame.size() - 4;

    std::vector<std::unique_ptr<TcpClient>> tcp;
    for (int i = 0; i < 60; ++i) {
        tcp.push_back(std::make_unique<TcpClient>(p.tcp_port));
        ASSERT_TRUE(synced(*tcp.back(), i)) << "connection " << i;
        ASSERT_EQ(::fcntl(tcp.back()->fd, F_SETFL, O_NONBLOCK), 0);
    }
    std::vector<std::unique_ptr<WsClient>> ws;
    for (int i = 0; i < 40; ++i) {
        ws.push_back(std::make_unique<WsClient>(p.ws_port));
        ASSERT_TRUE(ws.back()->open()) << "connection " << i;
        ASSERT_TRUE(synced(*ws.back(), 100 + i));
    }
    mark_memory();

    // The WebSocket fragments go out on threads of their own (a write the
    // program holds back returns once its socket is shut); the TCP bytes
    // from here, as far as the program takes them.
    std::atomic<int> ws_written{0};
    std::vector<std::thread> writers;
    const Bytes message = true_tags(kCeiling);
    for (auto& c : ws)
        writers.emplace_back([&, client = c.get()] {
            beast::error_code ec;
            client->ws.write_some(false, asio::buffer(message.data(), message.size() - 4), ec);
            if (!ec) ws_written.fetch_add(1);
        });
    std::vector<std::size_t> sent(tcp.size(), 0);
    auto last_progress = Clock::now();
    int last_ws = 0;
    // Until every byte is out, or nothing has moved for two seconds.
    for (const auto end = Clock::now() + 60s; Clock::now() < end && Clock::now() - last_progress < 2s;) {
        bool moved = false;
        bool left = false;
        for (std::size_t i = 0; i < tcp.size(); ++i) {
            if (sent[i] == partial) continue;
            const ssize_t n = ::send(tcp[i]->fd, frame.data() + sent[i], partial - sent[i], MSG_NOSIGNAL);
            if (n > 0) {
                sent[i] += static_cast<std::size_t>(n);
                moved = true;
            }
            left = left || sent[i] < partial;
        }
        if (const int w = ws_written.load(); w != last_ws) {
            last_ws = w;
            moved = true;
        }
        if (moved) last_progress = Clock::now();
        if (!left && last_ws == static_cast<int>(ws.size())) break;
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_NO_FATAL_FAILURE(expect_answering("a hundred connections reading 8 MiB frames"));
    expect_peak_within("a hundred connections reading 8 MiB frames");

    for (auto& c : tcp) ::shutdown(c->fd, SHUT_RDWR);
    for (auto& c : ws) ::shutdown(c->ws.next_layer().native_handle(), SHUT_RDWR);
    for (auto& t : writers) t.join();
    tcp.clear();
    ws.clear();

    // The room they held is free again: a whole frame of the ceiling is
    // taken (and refused as malformed), and the connection goes on.
    TcpClient after(p.tcp_port);
    ASSERT_TRUE(synced(after, 1000));
    after.send_raw(frame);
    EXPECT_TRUE(synced(after, 1001)) << "a frame of the ceiling after the others went";
}

// While TCP connections keep the program busy, a UDP client that keeps its
// queue full gets its share of every turn: the TCP frames handled between
// the first and the last of its answers are within a few times its own
// count. (Taking a fresh share of TCP frames before every datagram gave
// TCP thirty-two frames for each.)
TEST_F(StreamLimits, StreamInputsShareOneTurnWithDatagrams) {
    ASSERT_NO_FATAL_FAILURE(start({"--no-persist"}));
    ListenerRun& p = *program;

    // Two TCP connections define synths of fresh names as fast as the
    // program takes them (the frames made beforehand, so that the program's
    // queue of them never runs dry); their "/done" replies are read and
    // dropped.
    std::atomic<bool> stop{false};
    std::vector<std::unique_ptr<TcpClient>> floods;
    std::vector<std::thread> threads;
    std::vector<Bytes> streams(2);
    for (int c = 0; c < 2; ++c)
        for (int k = 0; k < 25600; ++k) {
            const std::string def = R"({"name": "d)" + std::to_string(c) + "_" + std::to_string(k) +
                                    R"(", "controls": [], "ugens": [{"kind": "Out", "inputs": [{"const": 0}, {"const": 0}]}]})";
            const Bytes f = tw_test::tcp_frame(osc::encode_message(msg("/def_send", "synth", def)));
            streams[c].insert(streams[c].end(), f.begin(), f.end());
        }
    for (int c = 0; c < 2; ++c) {
        floods.push_back(std::make_unique<TcpClient>(p.tcp_port));
        ASSERT_TRUE(synced(*floods.back(), c));
        const int fd = floods.back()->fd;
        threads.emplace_back([&stop, fd, &frames = streams[c]] {
            for (std::size_t at = 0; at < frames.size() && !stop.load();) {
                pollfd w{fd, POLLOUT, 0};
                if (::poll(&w, 1, 100) <= 0) continue;
                const ssize_t n = ::send(fd, frames.data() + at, frames.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n < 0 && errno != EAGAIN && errno != EINTR) return;
                if (n > 0) at += static_cast<std::size_t>(n);
            }
        });
        threads.emplace_back([&stop, fd] {
            std::vector<std::uint8_t> buf(1 << 16);
            while (!stop.load()) {
                pollfd r{fd, POLLIN, 0};
                if (::poll(&r, 1, 100) <= 0) continue;
                if (::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT) == 0) return;
            }
        });
    }

    // The definitions count of each "/server_status" answer.
    UdpClient udp;
    tw_test::to_program(udp);
    const auto definitions = [&udp]() -> std::int32_t {
        udp.send(msg("/server_status"));
        const auto r = udp.recv_until("/server_status.reply", kReplyBound);
        if (!r || r->args.size() < 5 || !std::holds_alternative<std::int32_t>(r->args[4])) return -1;
        return std::get<std::int32_t>(r->args[4]);
    };
    // The flood is running.
    std::int32_t seen = 0;
    for (const auto end = Clock::now() + kReplyBound; Clock::now() < end && seen < 2000;
         std::this_thread::sleep_for(20ms))
        seen = definitions();
    ASSERT_GE(seen, 2000) << "the flood never got going";

    // A second UDP socket sends three thousand "/server_status" in batches,
    // faster than the program takes them; a thread reads the answers.
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    const int big = 8 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(57110);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    std::vector<std::int32_t> answers;
    std::thread reader([&] {
        std::vector<std::uint8_t> buf(65536);
        for (auto quiet_until = Clock::now() + kReplyBound; Clock::now() < quiet_until;) {
            pollfd r{fd, POLLIN, 0};
            if (::poll(&r, 1, 100) <= 0) continue;
            const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
            if (n <= 0) continue;
            auto packet = osc::decode_packet(std::span(buf.data(), static_cast<std::size_t>(n)));
            if (!packet || !std::holds_alternative<osc::Message>(*packet)) continue;
            const auto& m = std::get<osc::Message>(*packet);
            if (m.address != "/server_status.reply" || m.args.size() < 5) continue;
            answers.push_back(std::get<std::int32_t>(m.args[4]));
            quiet_until = Clock::now() + 2s;
        }
    });
    const Bytes status = osc::encode_message(msg("/server_status"));
    std::vector<iovec> iov(50, iovec{const_cast<std::uint8_t*>(status.data()), status.size()});
    std::vector<mmsghdr> batch(50);
    for (std::size_t i = 0; i < batch.size(); ++i) {
        batch[i].msg_hdr = msghdr{};
        batch[i].msg_hdr.msg_iov = &iov[i];
        batch[i].msg_hdr.msg_iovlen = 1;
    }
    for (int k = 0; k < 60; ++k) (void)::sendmmsg(fd, batch.data(), static_cast<unsigned>(batch.size()), 0);
    reader.join();
    ::close(fd);
    stop = true;
    for (auto& f : floods) ::shutdown(f->fd, SHUT_RDWR);
    for (auto& t : threads) t.join();

    ASSERT_GE(answers.size(), 100u) << "too few answers to count";
    const auto tcp_frames = static_cast<std::size_t>(answers.back() - answers.front());
    const std::size_t udp_packets = answers.size() - 1;
    EXPECT_LE(tcp_frames, 4 * udp_packets + 64)
        << tcp_frames << " TCP frames handled beside " << udp_packets << " datagrams";
    ASSERT_NO_FATAL_FAILURE(expect_answering("TCP floods beside a UDP flood"));
}

// A WebSocket client whose long message waits for room in the shared bound
// (two TCP connections hold it with frames of the ceiling they sent all but
// the last bytes of) still gets its notifications meanwhile; the sync
// behind its message is answered once their stalled frames have ended their
// connections.
TEST_F(StreamLimits, WebSocketRepliesFlowWhileItsFrameWaitsForRoom) {
    ASSERT_NO_FATAL_FAILURE(start({"--no-persist", "--tcp", "0", "--ws", "0", "--max-frame", "1048576"}));
    ListenerRun& p = *program;
    WsClient listener(p.ws_port);
    ASSERT_TRUE(listener.open());
    ASSERT_TRUE(listener.send(msg("/server_notify", 1)));
    const auto joined = listener.recv();
    ASSERT_TRUE(joined.has_value());
    ASSERT_EQ(joined->address, "/done");

    // Each sends all but the last bytes of a frame of the ceiling.
    std::vector<std::unique_ptr<TcpClient>> holders;
    for (int i = 0; i < 2; ++i) {
        holders.push_back(std::make_unique<TcpClient>(p.tcp_port));
        ASSERT_TRUE(synced(*holders.back(), i));
        const Bytes frame = tw_test::tcp_frame(true_tags(1 << 20));
        holders.back()->send_raw(Bytes(frame.begin(), frame.end() - 4));
    }
    std::this_thread::sleep_for(300ms);  // their bytes are read
    // A message past the 64 KiB read without room (refused as malformed
    // once taken), and a sync behind it.
    const Bytes large = true_tags(256 << 10);
    beast::error_code ec;
    listener.ws.write(asio::buffer(large), ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_TRUE(listener.send(msg("/server_sync", 42)));
    std::this_thread::sleep_for(300ms);  // its message is read and waits
    UdpClient udp;
    tw_test::to_program(udp).send(msg("/group_new", 500, 0, 0));

    std::vector<std::string> order;
    for (int i = 0; i < 4 && (order.empty() || order.back() != "/server_sync.reply"); ++i) {
        auto m = listener.recv(kReplyBound + 10s);  // the holders stall for ten seconds first
        if (!m) break;
        order.push_back(m->address);
    }
    ASSERT_FALSE(order.empty()) << "nothing came";
    EXPECT_EQ(order.front(), "/node_start") << "the notification waits for the frame";
    EXPECT_EQ(order.back(), "/server_sync.reply") << "the frame is answered once there is room";
    for (auto& h : holders) EXPECT_TRUE(drained_to_end(h->fd, kReplyBound)) << "a stalled frame stays";
    ASSERT_NO_FATAL_FAILURE(expect_answering("two stalled frames of the ceiling"));
}

// With the client table full, a newcomer makes room by closing the
// connection silent longest that neither listens to notifications nor has
// a stream; a notification listener keeps working; once every connection
// listens, the listener silent longest makes room (subscribers that go
// silent cannot keep newcomers out for good).
TEST_F(StreamLimits, AFullClientTableMakesRoomForNewcomers) {
    ASSERT_NO_FATAL_FAILURE(start({"--no-persist", "--tcp", "0", "--ws", "0", "--max-clients", "4"}));
    ListenerRun& p = *program;
    TcpClient listening(p.tcp_port);
    listening.set_wait(std::chrono::duration_cast<std::chrono::milliseconds>(kReplyBound));
    listening.send(msg("/server_notify", 1));
    const auto joined = listening.recv();
    ASSERT_TRUE(joined.has_value());
    ASSERT_EQ(joined->address, "/done");
    // Three that said one word each and went silent, oldest first.
    std::vector<std::unique_ptr<TcpClient>> silent;
    for (int i = 0; i < 3; ++i) {
        silent.push_back(std::make_unique<TcpClient>(p.tcp_port));
        ASSERT_TRUE(synced(*silent.back(), i));
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(synced(listening, 3)) << "the listener talks after them";

    TcpClient first(p.tcp_port);
    EXPECT_TRUE(synced(first, 10)) << "a TCP newcomer to a full table";
    silent[0]->set_wait(std::chrono::duration_cast<std::chrono::milliseconds>(kReplyBound));
    EXPECT_TRUE(silent[0]->closed_by_peer()) << "the one silent longest makes room";
    EXPECT_TRUE(logged(p, "closing tcp client 2 to make room for a new connection")) << p.err();

    WsClient second(p.ws_port);
    ASSERT_TRUE(second.open()) << "a WebSocket newcomer to a full table";
    EXPECT_TRUE(synced(second, 11));
    silent[1]->set_wait(std::chrono::duration_cast<std::chrono::milliseconds>(kReplyBound));
    EXPECT_TRUE(silent[1]->closed_by_peer());
    EXPECT_TRUE(synced(listening, 12)) << "the notification listener keeps its place";

    // Every connection listens, then all go silent, `listening` first.
    for (TcpClient* c : {&first, silent[2].get()}) {
        c->send(msg("/server_notify", 1));
        ASSERT_TRUE(synced(*c, 13));
    }
    ASSERT_TRUE(second.send(msg("/server_notify", 1)));
    ASSERT_TRUE(synced(second, 14));
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(synced(first, 15));
    ASSERT_TRUE(synced(*silent[2], 16));
    TcpClient third(p.tcp_port);
    EXPECT_TRUE(synced(third, 17)) << "a newcomer when every connection listens";
    EXPECT_TRUE(listening.closed_by_peer()) << "the listener silent longest makes room";
    EXPECT_TRUE(logged(p, "closing tcp client 1 to make room for a new connection")) << p.err();
    EXPECT_EQ(p.err().find("refusing tcp connection: --max-clients ceiling reached"), std::string::npos);
    EXPECT_TRUE(synced(first, 18));
    EXPECT_TRUE(synced(*silent[2], 19));
    EXPECT_TRUE(synced(second, 20));
    ASSERT_NO_FATAL_FAILURE(expect_answering("a full client table"));
}

// Two TCP connections take the whole shared bound with frames of the
// ceiling, sending all but their last 64 bytes, and then send one byte of
// them every two seconds, never stalling for long: each frame must still be
// complete by its deadline from taking its first room (ten seconds plus its
// length at 1 MiB a second), so another client's long frame, waiting for
// room behind them, is read and the sync behind it answered while they
// still trickle.
TEST_F(StreamLimits, TricklingLongFramesEndByTheirDeadline) {
    constexpr std::size_t kCeiling = 128 << 10;
    ASSERT_NO_FATAL_FAILURE(
        start({"--no-persist", "--tcp", "0", "--ws", "0", "--max-frame", std::to_string(kCeiling)}));
    ListenerRun& p = *program;
    const Bytes frame = tw_test::tcp_frame(true_tags(kCeiling));
    std::vector<std::unique_ptr<TcpClient>> holders;
    for (int i = 0; i < 2; ++i) {
        holders.push_back(std::make_unique<TcpClient>(p.tcp_port));
        ASSERT_TRUE(synced(*holders.back(), i));
        holders.back()->send_raw(Bytes(frame.begin(), frame.end() - 64));
    }
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        for (std::size_t at = frame.size() - 64; at < frame.size() - 4 && !stop.load(); ++at) {
            for (auto& h : holders) (void)::send(h->fd, frame.data() + at, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            for (int k = 0; k < 20 && !stop.load(); ++k) std::this_thread::sleep_for(100ms);
        }
    });
    std::this_thread::sleep_for(300ms);  // their bytes are read and hold the room

    TcpClient late(p.tcp_port);
    ASSERT_TRUE(synced(late, 100));
    late.send_raw(tw_test::tcp_frame(true_tags(100 << 10)));
    late.send(msg("/server_sync", 101));
    late.set_wait(std::chrono::duration_cast<std::chrono::milliseconds>(kReplyBound + 10s));
    bool answered = false;
    while (!answered) {
        auto m = late.recv();
        if (!m) break;
        answered = m->address == "/server_sync.reply" && m->args == Values{I(101)};
    }
    const bool ended = drained_to_end(holders[0]->fd, kReplyBound) && drained_to_end(holders[1]->fd, kReplyBound);
    stop = true;
    trickle.join();
    EXPECT_TRUE(answered) << "a long frame waits behind trickling ones";
    EXPECT_TRUE(ended) << "a trickling frame outlives its deadline";
    ASSERT_NO_FATAL_FAILURE(expect_answering("two trickling frames of the ceiling"));
}

// Four connections, two TCP and two WebSocket, each start a frame of the
// ceiling (16 MiB), send 100 KiB of it and then a byte every half second:
// they hold room by what has arrived, so a TCP and a WebSocket client's
// frames of the whole ceiling are read at once beside them, each with the
// sync behind it answered well before the stall time. (Holding room by the
// announced length, or a whole ceiling for a WebSocket message past 64 KiB,
// let two of them take all of it until their deadlines, 26 seconds.)
TEST_F(StreamLimits, SlowSendersHoldOnlyTheBytesTheySent) {
    constexpr std::size_t kCeiling = 16 << 20;
    constexpr std::size_t kStart = 100 << 10;
    ASSERT_NO_FATAL_FAILURE(
        start({"--no-persist", "--tcp", "0", "--ws", "0", "--max-frame", std::to_string(kCeiling)}));
    ListenerRun& p = *program;
    const Bytes frame = tw_test::tcp_frame(true_tags(kCeiling));
    const Bytes message = true_tags(kCeiling);

    std::vector<std::unique_ptr<TcpClient>> tcp;
    std::vector<std::unique_ptr<WsClient>> ws;
    for (int i = 0; i < 2; ++i) {
        tcp.push_back(std::make_unique<TcpClient>(p.tcp_port));
        ASSERT_TRUE(synced(*tcp.back(), i));
        tcp.back()->send_raw(Bytes(frame.begin(), frame.begin() + kStart));
        ws.push_back(std::make_unique<WsClient>(p.ws_port));
        ASSERT_TRUE(ws.back()->open());
        ASSERT_TRUE(synced(*ws.back(), 10 + i));
        beast::error_code ec;
        ws.back()->ws.write_some(false, asio::buffer(message.data(), kStart), ec);
        ASSERT_FALSE(ec) << ec.message();
    }
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        for (std::size_t at = kStart; at < kStart + 100 && !stop.load(); ++at) {
            for (auto& c : tcp) (void)::send(c->fd, frame.data() + at, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            for (auto& c : ws) {
                beast::error_code ec;
                c->ws.write_some(false, asio::buffer(message.data() + at, 1), ec);
            }
            for (int k = 0; k < 5 && !stop.load(); ++k) std::this_thread::sleep_for(100ms);
        }
    });
    std::this_thread::sleep_for(500ms);  // all four are being read

    // Far below the ten seconds a frame may stall, and the 26 it was held.
    constexpr auto kPrompt = std::chrono::duration_cast<std::chrono::milliseconds>(kFrameStallBound);
    TcpClient late(p.tcp_port);
    ASSERT_TRUE(synced(late, 100));
    late.set_wait(kPrompt);
    const auto tcp_sent = Clock::now();
    late.send_raw(frame);
    late.send(msg("/server_sync", 101));
    bool tcp_answered = false;
    while (!tcp_answered) {
        auto m = late.recv();
        if (!m) break;
        tcp_answered = m->address == "/server_sync.reply" && m->args == Values{I(101)};
    }
    const auto tcp_took = Clock::now() - tcp_sent;

    WsClient late_ws(p.ws_port);
    ASSERT_TRUE(late_ws.open());
    ASSERT_TRUE(synced(late_ws, 200));
    const auto ws_sent = Clock::now();
    beast::error_code ec;
    late_ws.ws.write(asio::buffer(message), ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_TRUE(late_ws.send(msg("/server_sync", 201)));
    bool ws_answered = false;
    while (!ws_answered && Clock::now() - ws_sent < kPrompt) {
        auto m = late_ws.recv(std::chrono::duration_cast<std::chrono::seconds>(kFrameStallBound));
        if (!m) break;
        ws_answered = m->address == "/server_sync.reply" && m->args == Values{I(201)};
    }
    const auto ws_took = Clock::now() - ws_sent;

    stop = true;
    trickle.join();
    EXPECT_TRUE(tcp_answered && tcp_took < kPrompt) << "a TCP frame of the ceiling waits behind slow senders for "
                              << std::chrono::duration_cast<std::chrono::milliseconds>(tcp_took).count() << " ms";
    EXPECT_TRUE(ws_answered) << "a WebSocket message of the ceiling waits behind slow senders for "
                             << std::chrono::duration_cast<std::chrono::milliseconds>(ws_took).count() << " ms";
    for (auto& c : tcp) ::shutdown(c->fd, SHUT_RDWR);
    for (auto& c : ws) ::shutdown(c->ws.next_layer().native_handle(), SHUT_RDWR);
    ASSERT_NO_FATAL_FAILURE(expect_answering("four slow senders of frames of the ceiling"));
}

// Bytes of a frame still arriving count as hearing from its client: with
// the client table full, a newcomer makes room by closing the connection
// that has sent nothing for longest, not a TCP or WebSocket client half-way
// through a long frame that completed its last one before it; both finish
// their frames afterwards and go on.
TEST_F(StreamLimits, BytesOfALongFrameCountAsHearing) {
    constexpr std::size_t kLong = 1 << 20;
    ASSERT_NO_FATAL_FAILURE(start({"--no-persist", "--tcp", "0", "--ws", "0", "--max-clients", "3"}));
    ListenerRun& p = *program;
    const Bytes frame = tw_test::tcp_frame(true_tags(kLong));
    const Bytes message = true_tags(kLong);

    TcpClient long_tcp(p.tcp_port);
    ASSERT_TRUE(synced(long_tcp, 1));
    WsClient long_ws(p.ws_port);
    ASSERT_TRUE(long_ws.open());
    ASSERT_TRUE(synced(long_ws, 2));
    std::this_thread::sleep_for(50ms);
    TcpClient quiet(p.tcp_port);
    ASSERT_TRUE(synced(quiet, 3)) << "the last to complete a frame";

    // The two begin their long frames and go on sending them slowly.
    constexpr std::size_t kStart = 100 << 10;
    long_tcp.send_raw(Bytes(frame.begin(), frame.begin() + kStart));
    beast::error_code ec;
    long_ws.ws.write_some(false, asio::buffer(message.data(), kStart), ec);
    ASSERT_FALSE(ec) << ec.message();
    std::atomic<bool> stop{false};
    std::size_t tcp_at = kStart;
    std::size_t ws_at = kStart;
    std::thread trickle([&] {
        while (!stop.load()) {
            if (::send(long_tcp.fd, frame.data() + tcp_at, 1, MSG_NOSIGNAL) == 1) ++tcp_at;
            beast::error_code wec;
            long_ws.ws.write_some(false, asio::buffer(message.data() + ws_at, 1), wec);
            if (!wec) ++ws_at;
            std::this_thread::sleep_for(100ms);
        }
    });
    std::this_thread::sleep_for(600ms);

    TcpClient first(p.tcp_port);
    EXPECT_TRUE(synced(first, 10)) << "a newcomer to a full table";
    quiet.set_wait(std::chrono::duration_cast<std::chrono::milliseconds>(kReplyBound));
    EXPECT_TRUE(quiet.closed_by_peer()) << "the connection silent longest makes room";
    std::this_thread::sleep_for(600ms);
    TcpClient second(p.tcp_port);
    EXPECT_TRUE(synced(second, 11)) << "a second newcomer";
    first.set_wait(std::chrono::duration_cast<std::chrono::milliseconds>(kReplyBound));
    EXPECT_TRUE(first.closed_by_peer()) << "the first newcomer, silent since its sync, makes room";
    stop = true;
    trickle.join();

    long_tcp.send_raw(Bytes(frame.begin() + static_cast<std::ptrdiff_t>(tcp_at), frame.end()));
    EXPECT_TRUE(synced(long_tcp, 20)) << "the TCP client half-way through a long frame was closed";
    long_ws.ws.write_some(true, asio::buffer(message.data() + ws_at, message.size() - ws_at), ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_TRUE(synced(long_ws, 21)) << "the WebSocket client half-way through a long message was closed";
    const auto err = p.err();
    EXPECT_EQ(err.find("closing tcp client 1 "), std::string::npos) << err;
    EXPECT_EQ(err.find("closing ws client 1 "), std::string::npos) << err;
    ASSERT_NO_FATAL_FAILURE(expect_answering("clients half-way through long frames"));
}

// A TCP client that sends its requests and then ends its sending side
// (shutdown for writing) still gets every reply, the late ones of a buffer
// job and a Faust compile included, and then the end of the stream; one
// with nothing left to answer sees the end at once.
TEST_F(StreamLimits, AHalfClosedTcpConnectionGetsItsReplies) {
    ASSERT_NO_FATAL_FAILURE(start({"--no-persist", "--tcp", "0"}));
    ListenerRun& p = *program;
    struct Case {
        const char* what;
        std::vector<osc::Message> sent;
        std::vector<osc::Message> replies;
    };
    const std::vector<Case> cases = {
        {"a large buffer allocation",
         {msg("/buffer_alloc", 3, 1 << 24, 2), msg("/server_sync", 7)},
         {with_args("/done", {S("/buffer_alloc"), I(3)}), with_args("/server_sync.reply", {I(7)})}},
        {"a Faust compile",
         {msg("/def_send", "faust", "halfway", "process = _ * 0.5;")},
         {with_args("/done", {S("/def_send"), S("faust"), S("halfway")})}},
        {"an answer at once", {msg("/server_status")}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TcpClient client(p.tcp_port);
        ASSERT_GE(client.fd, 0);
        for (const osc::Message& m : c.sent) client.send(m);
        ASSERT_EQ(::shutdown(client.fd, SHUT_WR), 0);
        client.set_wait(tw_test::kCompileBound);
        std::vector<osc::Message> got;
        while (auto m = client.recv()) got.push_back(std::move(*m));
        if (c.replies.empty()) {
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].address, "/server_status.reply");
        } else {
            EXPECT_EQ(got, c.replies);
        }
        EXPECT_TRUE(client.closed_by_peer()) << "the stream ends after the replies";
    }
    // The Faust definition and the buffer are there.
    TcpClient check(p.tcp_port);
    check.set_wait(std::chrono::duration_cast<std::chrono::milliseconds>(kReplyBound));
    check.send(msg("/buffer_query", 3));
    const auto q = check.recv();
    ASSERT_TRUE(q.has_value());
    EXPECT_EQ(q->address, "/buffer_query.reply");
    ASSERT_GE(q->args.size(), 3u);
    EXPECT_EQ(q->args[1], osc::Value(std::int32_t{1 << 24}));
    ASSERT_NO_FATAL_FAILURE(expect_answering("half-closed connections"));
}

// Eight connections each leave one reply of nearly a frame ceiling (16 MiB)
// unread, taking nearly all of the total of unsent replies between them;
// then a client that reads asks for three such replies at once. The
// connections that have written nothing for longest are dropped, the
// reader (whose replies go out as it reads) gets all three, and it is the
// hoarders that see their streams end.
TEST_F(StreamLimits, TheUnsentTotalDropsThoseThatMakeNoProgress) {
    constexpr std::int32_t kCount = 3900000;  // samples of one reply, 15.6 MB
    ASSERT_NO_FATAL_FAILURE(start({"--no-persist", "--tcp", "0", "--ws", "0"}));
    ListenerRun& p = *program;
    UdpClient udp;
    tw_test::to_program(udp).send(msg("/buffer_alloc", 0, kCount, 1));
    ASSERT_TRUE(udp.recv_until("/done", kReplyBound).has_value());

    // Hoarders with a small receive queue, so that their replies stay with
    // the program rather than in the kernel.
    std::vector<int> hoarders;
    for (int i = 0; i < 8; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        const int small = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(p.tcp_port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
        hoarders.push_back(fd);
        const Bytes f = tw_test::tcp_frame(osc::encode_message(get_range(kCount)));
        ASSERT_EQ(::send(fd, f.data(), f.size(), MSG_NOSIGNAL), static_cast<ssize_t>(f.size()));
    }
    ASSERT_NO_FATAL_FAILURE(expect_answering("eight connections holding a large reply each"));
    std::this_thread::sleep_for(500ms);

    // The reader asks for three at once and reads them after a moment.
    TcpClient reader(p.tcp_port);
    ASSERT_TRUE(synced(reader, 1));
    Bytes requests;
    for (int i = 0; i < 3; ++i) {
        const Bytes f = tw_test::tcp_frame(osc::encode_message(get_range(kCount)));
        requests.insert(requests.end(), f.begin(), f.end());
    }
    reader.send_raw(requests);
    // It reads once the total has been passed (a hoarder dropped), so that
    // its replies cannot go out as they are made on a slow machine and keep
    // the total from being passed at all; the bound is for the old order,
    // which drops the reader instead.
    for (const auto until = std::chrono::steady_clock::now() + kReplyBound;
         !logged(p, "dropping tcp client ") && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(20ms);
    int large = 0;
    for (int i = 0; i < 3; ++i) {
        const auto reply = reader.recv_frame();
        if (!reply) break;
        if (reply->size() > static_cast<std::size_t>(kCount) * 4) ++large;
    }
    EXPECT_EQ(large, 3) << "the reader lost its replies";
    EXPECT_TRUE(synced(reader, 2)) << "the reader was dropped";
    EXPECT_TRUE(logged(p, "dropping tcp client ")) << "no hoarder was dropped";
    int ended = 0;
    for (const int fd : hoarders) ended += drained_to_end(fd, 2s) ? 1 : 0;
    EXPECT_GE(ended, 1) << "every hoarder kept its reply";
    for (const int fd : hoarders) ::close(fd);
    ASSERT_NO_FATAL_FAILURE(expect_answering("hoarders of large replies"));
}
