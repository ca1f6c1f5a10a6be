// The real program holding what clients ask it to hold, under an address-space
// cap: far-future timed bundles are weighed and bounded per client and in
// total, and a request whose memory cannot be had is answered "/fail" while
// the server goes on.
#include <utility>  // before the Asio headers (in ws_client.hpp): GCC 12 in C++20 wants std::exchange

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/osc.hpp"
#include "tests/main/program_run.hpp"
#include "tests/osc/server/fixture.hpp"
#include "tests/support/tcp_client.hpp"
#include "tests/support/ws_client.hpp"

namespace {

using namespace tarnweave;
using namespace tarnweave::oscserver::testing;
using tw_test::kReplyBound;
using tw_test::TcpClient;

constexpr std::uint64_t kMiB = 1024 * 1024;
// "/bus_set" pairs that make a bundle of the most arguments a packet may
// carry.
constexpr std::int32_t kPairs = static_cast<std::int32_t>(oscserver::kMaxPacketArguments / 2);

// Seconds from 1900 (OSC time) to 1970.
constexpr std::uint64_t kNtpToUnix = 2208988800u;

// A bundle one hour ahead holding one "/bus_set" of kPairs pairs, as a TCP frame.
std::vector<std::uint8_t> far_future_bus_set() {
    osc::Message m{"/bus_set", {}};
    m.args.reserve(2 * kPairs);
    for (std::int32_t i = 0; i < kPairs; ++i) {
        m.args.emplace_back(i % 4096);
        m.args.emplace_back(0.5f);
    }
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
    osc::Bundle b{osc::TimeTag{static_cast<std::uint32_t>(secs + kNtpToUnix + 3600), 0}, {std::move(m)}};
    return tw_test::tcp_frame(osc::encode_packet(b));
}

class HeldMemoryProgram : public tw_test::ProgramLimitsTest {
  protected:
    // Starts the program with `args` under an address-space limit of
    // `cap_kib`, set before it runs as `ulimit -v` or a container sets it.
    void start_under_address_limit(std::uint64_t cap_kib, const std::vector<std::string>& args) {
        const std::string ulimit = "ulimit -v " + std::to_string(cap_kib) + " && exec \"$0\" \"$@\"";
        ASSERT_NO_FATAL_FAILURE(start(args, {"/bin/sh", "-c", ulimit}));
    }

    // The ledger's total and the room it is half of, as the start-up log
    // gives them for an address-space limit; call through
    // ASSERT_NO_FATAL_FAILURE.
    void logged_total(std::uint64_t& total, std::uint64_t& room) const {
        const std::string log = program->err();
        std::smatch m;
        ASSERT_TRUE(std::regex_search(log, m,
                                      std::regex("memory clients may make the server hold: ([0-9]+) bytes, half of "
                                                 "the ([0-9]+) bytes of the address-space limit \\(RLIMIT_AS\\) "
                                                 "less what was mapped")))
            << log;
        total = std::stoull(m[1]);
        room = std::stoull(m[2]);
    }

    // Caps the program's address space at what it maps now plus `more`.
    void cap_address_space(std::uint64_t more) const {
        const std::uint64_t mapped = program->status_kib("VmSize") * 1024;
        ASSERT_GT(mapped, 0u);
        const rlimit cap{mapped + more, RLIM_INFINITY};
        ASSERT_EQ(::prlimit(program->pid, RLIMIT_AS, &cap, nullptr), 0);
    }

    // The replies on `c` up to the answer of "/server_sync" `id`: the
    // "/fail" replies among them; nothing when the sync is not answered.
    static std::optional<std::vector<osc::Message>> fails_until_synced(const TcpClient& c, std::int32_t id) {
        c.set_wait(std::chrono::duration_cast<std::chrono::milliseconds>(kReplyBound));
        c.send(msg("/server_sync", id));
        std::vector<osc::Message> fails;
        for (;;) {
            auto m = c.recv();
            if (!m) return std::nullopt;
            if (m->address == "/server_sync.reply") return fails;
            if (m->address == "/fail") fails.push_back(*m);
        }
    }
};

// Each bundle would have held 16 times its size before (a whole command
// record for each pair). Packed, each holds about 1.7 times its size; a
// client's waiting bundles hold at most four frame ceilings (64 MiB) and all
// clients' sixteen (256 MiB): four clients fill them, and the fifth and
// sixth find room for no more than the first four left of their shares.
TEST_F(HeldMemoryProgram, FarFutureBundlesAreHeldCompactlyAndBoundedPerClientAndInTotal) {
#if defined(__SANITIZE_ADDRESS__)
    // Its shadow memory and quarantine change both the address space and the
    // resident memory this measures, and its allocator ends the process on
    // an allocation past the cap by design.
    GTEST_SKIP() << "measures memory the sanitizer's allocator changes";
#endif
    ASSERT_NO_FATAL_FAILURE(start({}));
    ASSERT_NO_FATAL_FAILURE(cap_address_space(std::uint64_t{3} << 30));
    const std::vector<std::uint8_t> frame = far_future_bus_set();
    // 64 MiB of bundles held at 1.7 times their size, and some to spare.
    const int each = static_cast<int>(64 * kMiB / (frame.size() * 3 / 2)) + 8;

    constexpr int kClients = 6;
    std::vector<std::unique_ptr<TcpClient>> clients;
    std::vector<int> taken;
    for (int k = 0; k < kClients; ++k) {
        clients.push_back(std::make_unique<TcpClient>(program->tcp_port));
        for (int i = 0; i < each; ++i) clients.back()->send_raw(frame);
        const auto fails = fails_until_synced(*clients.back(), k + 1);
        ASSERT_TRUE(fails.has_value()) << "client " << k << " not answered\n" << program->err();
        for (const osc::Message& f : *fails) {
            ASSERT_EQ(f.args.size(), 2u);
            EXPECT_EQ(f.args[0], osc::Value(std::string("#bundle")));
            const std::string text = std::get<std::string>(f.args[1]);
            EXPECT_TRUE(text.find("timed bundles") != std::string::npos) << text;
        }
        taken.push_back(each - static_cast<int>(fails->size()));
    }
    // Every client passes its 64 MiB, at 1.5 to 1.8 times the bundle's size.
    const auto bound = [&](double ratio) { return static_cast<int>(64.0 * kMiB / (ratio * frame.size())); };
    for (int k = 0; k < 4; ++k) {
        EXPECT_LT(taken[k], each) << "client " << k;
        EXPECT_GE(taken[k], bound(1.8)) << "client " << k;
        EXPECT_LE(taken[k], bound(1.5)) << "client " << k;
        EXPECT_EQ(taken[k], taken[0]) << "client " << k;
    }
    // The first four fill the 256 MiB of all clients but for what each left
    // of its own share, less than a bundle.
    EXPECT_LE(taken[4] + taken[5], 3);
    ASSERT_NO_FATAL_FAILURE(expect_answering("far-future bundles filling 256 MiB"));
    // What the bundles hold, and what one frame at a time costs while it is
    // decoded and translated.
    expect_peak_within("far-future bundles", 256 * 1024 + 1024 * 1024);
    EXPECT_LT(program->status_kib("VmRSS"), base_kib + (256 + 512) * 1024);
}

// Started under an address-space limit (set before the program runs, as
// `ulimit -v` or a container sets it), the ledger's total is half of what the
// limit leaves beyond what the program mapped at start, and the start-up log
// says so. A buffer that half the physical memory would hold but the limit
// would not is refused with the ledger's text before its memory is asked
// for; a small one is served.
TEST_F(HeldMemoryProgram, TheTotalFollowsAnAddressSpaceLimitSetBeforeTheStart) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer reserves more address space than any limit of this size allows";
#endif
    constexpr std::uint64_t kCapKib = 3 * 1024 * 1024;
    ASSERT_NO_FATAL_FAILURE(start_under_address_limit(kCapKib, {}));
    std::uint64_t total = 0;
    std::uint64_t room = 0;
    ASSERT_NO_FATAL_FAILURE(logged_total(total, room));
    EXPECT_EQ(total, room / 2);
    // The program maps far less than 1 GiB before its first use of the ledger.
    EXPECT_LT(room, kCapKib * 1024);
    EXPECT_GT(room, kCapKib * 1024 - 1024 * kMiB);

    const std::uint64_t physical = static_cast<std::uint64_t>(::sysconf(_SC_PHYS_PAGES)) *
                                   static_cast<std::uint64_t>(::sysconf(_SC_PAGE_SIZE));
    const std::uint64_t asked = total + 64 * kMiB;
    ASSERT_LT(asked, physical / 2) << "the machine's own half would refuse it as well";
    oscserver::testing::UdpClient c;
    tw_test::to_program(c);
    const auto frames = static_cast<std::int32_t>(asked / sizeof(float));
    const auto refused = c.call(msg("/buffer_alloc", 0, frames, 1), kReplyBound);
    EXPECT_TRUE(tw_test::fails_with(refused, "/buffer_alloc", "server memory for clients is full: buffers hold 0, "));
    if (refused && refused->args.size() == 2) {
        EXPECT_TRUE(std::get<std::string>(refused->args[1]).ends_with(" of the " + std::to_string(total) +
                                                                       " bytes allowed"))
            << oscserver::debug_args(refused->args);
    }

    const auto served = c.call(msg("/buffer_alloc", 1, static_cast<std::int32_t>(16 * kMiB / sizeof(float)), 1),
                               kReplyBound);
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(*served, with_args("/done", {S("/buffer_alloc"), I(1)}));
    ASSERT_NO_FATAL_FAILURE(expect_answering("a buffer past the total"));
}

// Connection threads allocate, and the allocator would give each its own
// arena, reserving 64 MiB of address space that the limit counts and the
// ledger does not: with the client ceiling's connections open, the
// reservations took all that a 1.5 GiB limit left, and a buffer the ledger
// admitted failed at the allocator. Bounded arenas leave the connections a
// small fixed cost, and a buffer just under the logged total is made.
TEST_F(HeldMemoryProgram, ConnectionsAtTheCeilingLeaveTheTotalToBeHad) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer reserves more address space than any limit of this size allows";
#endif
    constexpr int kClients = 64;
    ASSERT_NO_FATAL_FAILURE(start_under_address_limit(1536 * 1024, {"--max-clients", std::to_string(kClients)}));
    std::uint64_t total = 0;
    std::uint64_t room = 0;
    ASSERT_NO_FATAL_FAILURE(logged_total(total, room));

    const std::uint64_t before_kib = program->status_kib("VmSize");
    std::vector<std::unique_ptr<TcpClient>> clients;
    for (int k = 0; k < kClients; ++k) {
        clients.push_back(std::make_unique<TcpClient>(program->tcp_port));
        ASSERT_GE(clients.back()->fd, 0) << "client " << k;
        ASSERT_TRUE(tw_test::synced(*clients.back(), k + 1)) << "client " << k << "\n" << program->err();
    }
    // Each connection's stack (256 KiB, and its guard page), and at most
    // the three arenas still to be made: an arena for each connection would
    // be 4 GiB.
    constexpr std::uint64_t kArenaKib = 64 * 1024;
    constexpr std::uint64_t kStackKib = 512;
    const std::uint64_t grown_kib = program->status_kib("VmSize") - before_kib;
    EXPECT_LT(grown_kib, 3 * kArenaKib + kClients * kStackKib) << "address space taken by the connections";

    oscserver::testing::UdpClient c;
    tw_test::to_program(c);
    const auto frames = static_cast<std::int32_t>((total - kMiB) / sizeof(float));
    const auto made = c.call(msg("/buffer_alloc", 0, frames, 1), kReplyBound);
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ(*made, with_args("/done", {S("/buffer_alloc"), I(0)})) << oscserver::debug_args(made->args);
    const auto freed = c.call(msg("/buffer_free", 0), kReplyBound);
    ASSERT_TRUE(freed.has_value());
    EXPECT_EQ(*freed, with_args("/done", {S("/buffer_free"), I(0)}));
    for (int k = 0; k < kClients; k += 16)
        EXPECT_TRUE(tw_test::synced(*clients[static_cast<std::size_t>(k)], 100 + k)) << "client " << k;
    ASSERT_NO_FATAL_FAILURE(expect_answering("a buffer just under the total beside the connections"));
}

// Under a cap a little above what the program maps, the frame is read, but
// decoding and translating it needs more than is left (a bundle at the
// argument ceiling takes some 10 to 16 MiB of fresh address space on the
// way, the cap leaves 4): whichever allocation fails, the client hears
// "/fail" and the server goes on.
TEST_F(HeldMemoryProgram, AnAllocationThatFailsFailsTheRequestAndTheServerGoesOn) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator ends the process on an allocation that fails, by design";
#endif
    ASSERT_NO_FATAL_FAILURE(start({}));
    ASSERT_NO_FATAL_FAILURE(cap_address_space(4 * kMiB));
    TcpClient c(program->tcp_port);
    // Memory the process had already mapped and freed may hold the first
    // packet whole: it is then served, and held, and the next one meets
    // the cap.
    std::optional<std::vector<osc::Message>> fails;
    for (std::int32_t k = 0; k < 8; ++k) {
        c.send_raw(far_future_bus_set());
        fails = fails_until_synced(c, 100 + k);
        ASSERT_TRUE(fails.has_value()) << "not answered\n" << program->err();
        if (!fails->empty()) break;
    }
    ASSERT_EQ(fails->size(), 1u);
    const std::string text = std::get<std::string>(fails->front().args.at(1));
    EXPECT_TRUE(text.find("out of memory") != std::string::npos) << text;
    ASSERT_NO_FATAL_FAILURE(expect_answering("an allocation that failed"));
    // The memory is there again: the same client's requests are served.
    const rlimit none{RLIM_INFINITY, RLIM_INFINITY};
    ASSERT_EQ(::prlimit(program->pid, RLIMIT_AS, &none, nullptr), 0);
    c.send(msg("/bus_set", 1, 0.25f));
    const auto more = fails_until_synced(c, 2);
    ASSERT_TRUE(more.has_value());
    EXPECT_TRUE(more->empty());
}

// A frame's head and then `payload` zero bytes sent on the socket `fd` from
// a thread of its own, for as long as the peer takes them; ended once the
// payload is out or a send fails (the peer closed the connection). The
// socket is shut down before the thread is joined.
class Flood {
  public:
    Flood(int fd, std::vector<std::uint8_t> head, std::uint64_t payload) : fd_(fd) {
        thread_ = std::thread([this, head = std::move(head), payload] {
            const std::vector<std::uint8_t> zeros(kMiB);
            const auto put = [this](const std::uint8_t* p, std::size_t n) {
                for (std::size_t at = 0; at < n;) {
                    const ssize_t sent = ::send(fd_, p + at, n - at, MSG_NOSIGNAL);
                    if (sent <= 0) return false;
                    at += static_cast<std::size_t>(sent);
                }
                return true;
            };
            if (put(head.data(), head.size()))
                for (std::uint64_t left = payload; left > 0;) {
                    const std::size_t n = std::min<std::uint64_t>(left, zeros.size());
                    if (!put(zeros.data(), n)) break;
                    left -= n;
                    if (left == 0) all_sent_ = true;
                }
            ended_ = true;
        });
    }
    ~Flood() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
    }
    Flood(const Flood&) = delete;
    Flood& operator=(const Flood&) = delete;

    // Whether the sending ends within `wait`.
    [[nodiscard]] bool ends_within(std::chrono::seconds wait) const {
        const auto until = std::chrono::steady_clock::now() + wait;
        while (!ended_ && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return ended_;
    }
    // Whether the peer took every byte (rather than closing the connection).
    [[nodiscard]] bool all_sent() const noexcept { return all_sent_; }

  private:
    int fd_;
    std::atomic<bool> ended_{false};
    std::atomic<bool> all_sent_{false};
    std::thread thread_;
};

// Whether bytes arrive on `fd` within `wait` (they are left unread).
bool readable_within(int fd, std::chrono::seconds wait) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(wait).count())) == 1;
}

// `n` as `bytes` big-endian bytes.
std::vector<std::uint8_t> big_endian(std::uint64_t n, int bytes) {
    std::vector<std::uint8_t> out;
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    return out;
}

// A frame a connection thread cannot get memory for: longer than a heap
// arena can grow (64 MiB), so that its buffer needs fresh address space,
// which the cap leaves too little of. The client first asks for a reply
// larger than the socket holds, then sends the frame to its end, and only
// then reads: the rest of the frame is taken and thrown away while the
// reply goes out, so the connection is not reset under the replies, and
// the client hears the whole reply and then the "/fail" of a packet that
// could not be taken before its connection ends; the log says why, and the
// server goes on, for new clients of the same transport as well. The same
// for TCP and WebSocket.
TEST_F(HeldMemoryProgram, AClientWhoseFrameMemoryRunsOutForHearsWhyAndIsDropped) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator ends the process on an allocation that fails, by design";
#endif
    constexpr std::uint64_t kFrame = 80 * kMiB;
    // A reply of 15 MB: more than the sockets hold, less than the test's
    // WebSocket client takes in one message.
    constexpr std::int32_t kReplyFrames = 3'000'000;
    struct Case {
        const char* transport;
        // Connects, sends `ask`, runs `meanwhile` once its reply begins to
        // arrive, starts the flood of the frame, and once the flood has
        // ended gives the replies up to the end of the connection.
        std::function<std::vector<osc::Message>(std::uint16_t port, const osc::Message& ask,
                                                const std::function<void()>& meanwhile,
                                                std::unique_ptr<Flood>& flood)>
            flood_and_hear;
        // A new client of the transport is served.
        std::function<bool(std::uint16_t port)> served;
    };
    std::unique_ptr<TcpClient> tcp;
    std::unique_ptr<tw_test::WsClient> ws;
    const std::vector<Case> cases{
        {"tcp",
         [&](std::uint16_t port, const osc::Message& ask, const std::function<void()>& meanwhile,
             std::unique_ptr<Flood>& flood) {
             std::vector<osc::Message> heard;
             tcp = std::make_unique<TcpClient>(port);
             if (tcp->fd < 0) return heard;
             tcp->set_wait(std::chrono::duration_cast<std::chrono::milliseconds>(kReplyBound));
             tcp->send(ask);
             if (!readable_within(tcp->fd, kReplyBound)) return heard;
             meanwhile();
             flood = std::make_unique<Flood>(tcp->fd, big_endian(kFrame, 4), kFrame);
             if (!flood->ends_within(kReplyBound)) return heard;
             while (auto m = tcp->recv()) heard.push_back(std::move(*m));
             return heard;
         },
         [](std::uint16_t port) {
             TcpClient c(port);
             return tw_test::synced(c, 7);
         }},
        {"ws",
         [&](std::uint16_t port, const osc::Message& ask, const std::function<void()>& meanwhile,
             std::unique_ptr<Flood>& flood) {
             std::vector<osc::Message> heard;
             ws = std::make_unique<tw_test::WsClient>(port);
             if (!ws->open() || !ws->send(ask)) return heard;
             if (!readable_within(ws->ws.next_layer().native_handle(), kReplyBound)) return heard;
             meanwhile();
             // One binary frame, masked with a key of zeros: its payload
             // goes as it is.
             std::vector<std::uint8_t> head{0x82, 0x80 | 127};
             const auto length = big_endian(kFrame, 8);
             head.insert(head.end(), length.begin(), length.end());
             head.insert(head.end(), 4, 0);
             flood = std::make_unique<Flood>(ws->ws.next_layer().native_handle(), std::move(head), kFrame);
             if (!flood->ends_within(kReplyBound)) return heard;
             while (auto m = ws->recv(std::chrono::duration_cast<std::chrono::seconds>(kReplyBound)))
                 heard.push_back(std::move(*m));
             return heard;
         },
         [](std::uint16_t port) {
             tw_test::WsClient c(port);
             if (!c.open() || !c.send(msg("/server_sync", 7))) return false;
             const auto r = c.recv(std::chrono::duration_cast<std::chrono::seconds>(kReplyBound));
             return r && *r == with_args("/server_sync.reply", {I(7)});
         }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.transport);
        tcp.reset();
        ws.reset();
        ASSERT_NO_FATAL_FAILURE(start({"--ws", "--max-frame", std::to_string(2 * kFrame)}));
        const std::uint16_t port = std::string(k.transport) == "tcp" ? program->tcp_port : program->ws_port;
        {
            // Over UDP, so that the flooding client is the transport's first.
            oscserver::testing::UdpClient c;
            c.connect_to(oscserver::SockAddr::loopback_v4(57110));
            c.send(msg("/buffer_alloc", 0, kReplyFrames, 1));
            const auto done = c.recv_until("/done", kReplyBound);
            ASSERT_TRUE(done.has_value()) << program->err();
        }
        // The cap comes once the reply is made and on its way.
        const auto cap = [&] { cap_address_space(16 * kMiB); };
        std::unique_ptr<Flood> flood;
        const auto heard = k.flood_and_hear(port, msg("/buffer_getRange", 0, 0, kReplyFrames), cap, flood);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(flood) << "not connected";
        ASSERT_EQ(heard.size(), 2u) << "the reply and the \"/fail\", then the end\n" << program->err();
        EXPECT_EQ(heard[0].address, "/buffer_getRange.reply");
        EXPECT_EQ(heard[0].args.size(), 3u + kReplyFrames) << "the whole reply";
        EXPECT_EQ(heard[1], with_args("/fail", {S("#packet"), S("out of memory for the packet")}))
            << heard[1].address << " " << oscserver::debug_args(heard[1].args);
        EXPECT_TRUE(flood->all_sent()) << "the connection was reset under the client's sending";
        const std::string line =
            std::string("dropping ") + k.transport + " client 1: out of memory for the packet it sent";
        EXPECT_EQ(tw_test::count_of(program->err(), line), 1u) << program->err();

        const rlimit none{RLIM_INFINITY, RLIM_INFINITY};
        ASSERT_EQ(::prlimit(program->pid, RLIMIT_AS, &none, nullptr), 0);
        ASSERT_NO_FATAL_FAILURE(expect_answering("a frame memory ran out for"));
        EXPECT_TRUE(k.served(port));
        flood.reset();
    }
}

}  // namespace
