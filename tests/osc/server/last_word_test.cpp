// The end of a connection whose client may still be sending: its last
// replies go out, its sending side is read to the end and thrown away, and
// only then is our side shut, so that the client hears every reply and an
// orderly end rather than a reset. Real TCP sockets on 127.0.0.1.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "src/osc/tcp/stream_support.hpp"
#include "tests/support/hub_rig.hpp"

namespace {

using namespace tarnweave;
using Clock = std::chrono::steady_clock;

// Both ends of one TCP connection on 127.0.0.1.
struct Pair {
    int ours = -1;
    int theirs = -1;
    Pair() {
        auto listening = oscnet::listen_tcp_socket(tw_test::loopback());
        if (!listening) return;
        const auto [listener, local] = *listening;
        theirs = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(theirs, local.sa(), local.len) == 0) ours = ::accept(listener, nullptr, nullptr);
        ::close(listener);
    }
    ~Pair() {
        if (ours >= 0) ::close(ours);
        if (theirs >= 0) ::close(theirs);
    }
    Pair(const Pair&) = delete;
    Pair& operator=(const Pair&) = delete;
};

// Sends `n` zero bytes on `fd`; false when a send fails (the peer reset).
bool send_zeros(int fd, std::size_t n) {
    const std::vector<std::uint8_t> zeros(65536);
    while (n > 0) {
        const ssize_t put = ::send(fd, zeros.data(), std::min(n, zeros.size()), MSG_NOSIGNAL);
        if (put <= 0) return false;
        n -= static_cast<std::size_t>(put);
    }
    return true;
}

// What arrives on `fd` until its end; `ended` false when the connection
// was reset instead.
std::string read_to_end(int fd, bool& ended) {
    std::string got;
    char buf[4096];
    for (;;) {
        const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r > 0) {
            got.append(buf, static_cast<std::size_t>(r));
            continue;
        }
        ended = r == 0;
        return got;
    }
}

// Writes the next byte of "last word" each call, saying whether more wait.
struct Words {
    int fd;
    std::string text = "last word";
    std::size_t at = 0;
    static bool write(void* self) noexcept {
        auto& w = *static_cast<Words*>(self);
        if (w.at < w.text.size() && ::send(w.fd, w.text.data() + w.at, 1, MSG_NOSIGNAL) == 1) ++w.at;
        return w.at < w.text.size();
    }
};

// How the client behaves while the connection ends.
enum class Client {
    ended_its_side_first,  // sent, ended its side, then reads
    sends_on_then_reads,   // goes on sending a lot, ends its side and only then reads
};

TEST(LastWord, EveryReplyGoesOutAndTheClientSeesAnOrderlyEnd) {
    struct Case {
        const char* name;
        Client client;
    };
    for (const Case& k : {Case{"ended its side first", Client::ended_its_side_first},
                          Case{"sends on, then reads", Client::sends_on_then_reads}}) {
        SCOPED_TRACE(k.name);
        Pair p;
        ASSERT_GE(p.ours, 0);
        std::atomic<bool> all_sent{false};
        std::string heard;
        bool ended = false;
        std::thread client;
        if (k.client == Client::ended_its_side_first) {
            ASSERT_TRUE(send_zeros(p.theirs, 100000));
            ASSERT_EQ(::shutdown(p.theirs, SHUT_WR), 0);
            all_sent = true;
            client = std::thread([&] { heard = read_to_end(p.theirs, ended); });
        } else {
            client = std::thread([&] {
                all_sent = send_zeros(p.theirs, 32u << 20);
                (void)::shutdown(p.theirs, SHUT_WR);
                heard = read_to_end(p.theirs, ended);
            });
        }
        Words words{p.ours};
        oscnet::drain_before_close(p.ours, Clock::now() + tw_test::kHubBound, &Words::write, &words);
        ::close(std::exchange(p.ours, -1));
        client.join();
        EXPECT_TRUE(all_sent) << "the client's sending met a reset";
        EXPECT_EQ(heard, "last word");
        EXPECT_TRUE(ended) << "the connection was reset, not ended";
    }
}

// A client that neither ends its side nor stops sending holds the end only
// until the deadline; our side is shut once the replies are out, so it has
// heard them and their end meanwhile.
TEST(LastWord, AClientThatNeverEndsItsSideIsLetGoAtTheDeadline) {
    Pair p;
    ASSERT_GE(p.ours, 0);
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        while (!stop && send_zeros(p.theirs, 1)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });
    Words words{p.ours};
    const auto until = Clock::now() + std::chrono::milliseconds(300);
    oscnet::drain_before_close(p.ours, until, &Words::write, &words);
    EXPECT_GE(Clock::now(), until) << "it ended before the client ended its side";
    bool ended = false;
    EXPECT_EQ(read_to_end(p.theirs, ended), "last word");
    EXPECT_TRUE(ended);
    stop = true;
    trickle.join();
}

}  // namespace
