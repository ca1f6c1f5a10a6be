// What the tests of the stream hubs on their own share: the loopback
// endpoint they bind on, a bounded wait, and the pieces a hub is bound with
// (its wake signal and the client slots and byte totals the hubs share).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include "src/osc/tcp/stream_support.hpp"
#include "src/platform/wake_signal.hpp"

namespace tw_test {

// How long a hub test waits for what it asked for.
inline constexpr std::chrono::seconds kHubBound{20};

inline tarnweave::oscnet::Endpoint loopback() {
    tarnweave::oscnet::Endpoint e;
    auto* in = reinterpret_cast<sockaddr_in*>(&e.ss);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    e.len = sizeof(sockaddr_in);
    return e;
}

// Whether `done` holds within kHubBound, `step` run between looks.
inline bool eventually(const std::function<bool()>& done, const std::function<void()>& step = nullptr) {
    using Clock = std::chrono::steady_clock;
    for (const auto end = Clock::now() + kHubBound; Clock::now() < end;
         std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
        if (step) step();
        if (done()) return true;
    }
    return done();
}

// A hub's shared pieces for frames of at most `ceiling` bytes: room for two
// frames being read, and the usual total of unsent replies. `wake` is null
// when no wake signal could be made.
struct HubRig {
    explicit HubRig(std::uint64_t ceiling)
        : queued(std::make_shared<tarnweave::oscnet::QueuedBytes>(2 * ceiling)),
          unsent(std::make_shared<tarnweave::oscnet::UnsentReplyBytes>(tarnweave::oscnet::kUnsentReplyCeilings *
                                                                        ceiling)) {
        const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        auto signal = tarnweave::platform::WakeSignal::of(fd);
        ::close(fd);
        if (signal.ok()) wake = std::move(signal.value());
    }
    std::shared_ptr<const tarnweave::oscnet::Waker> wake;
    std::shared_ptr<tarnweave::oscnet::ClientSlots> slots = std::make_shared<tarnweave::oscnet::ClientSlots>();
    std::shared_ptr<tarnweave::oscnet::QueuedBytes> queued;
    std::shared_ptr<tarnweave::oscnet::UnsentReplyBytes> unsent;
};

}  // namespace tw_test
