// Memory running out on the server thread: for a table of packet shapes,
// the server thread's allocations while a packet is handled fail one at a
// time, the first, the second, ..., until the packet and the sync after it
// are answered without reaching the failing one. After each the server must be alive and answer
// "/server_status", and the state must be what the replies said: a "/fail"
// means nothing of that request exists, a "/done" (or no "/fail") that it
// does.
//
// This program replaces the global operator new: only the thread the server
// runs on is counted and failed, and only while a failure is armed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <initializer_list>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/osc/server/fixture.hpp"
#include "tests/support/tcp_client.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace oom {

// Set on the server's thread only.
thread_local bool t_server = false;
// The server thread's allocations left before the one that fails; -1: none armed.
std::atomic<long> g_left{-1};
std::atomic<bool> g_fired{false};

bool fail_now() {
    if (!t_server) return false;
    long left = g_left.load(std::memory_order_relaxed);
    while (left >= 0 && !g_left.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
    }
    if (left != 0) return false;
    g_fired.store(true, std::memory_order_relaxed);
    return true;
}

void arm(long n) {
    g_fired.store(false);
    g_left.store(n);
}

// True once the armed allocation has been reached.
bool fired() {
    return g_fired.load();
}

// Disarms; true when the armed allocation was reached.
bool disarm() {
    g_left.store(-1);
    return g_fired.load();
}

void* take(std::size_t n) {
    return std::malloc(n ? n : 1);
}
void* take_aligned(std::size_t n, std::align_val_t a) {
    const auto al = static_cast<std::size_t>(a);
    return std::aligned_alloc(al, (n + al - 1) / al * al);
}

}  // namespace oom

void* operator new(std::size_t n) {
    if (oom::fail_now()) throw std::bad_alloc();
    if (void* p = oom::take(n)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
    return operator new(n);
}
void* operator new(std::size_t n, std::align_val_t a) {
    if (oom::fail_now()) throw std::bad_alloc();
    if (void* p = oom::take_aligned(n, a)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) {
    return operator new(n, a);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    return oom::fail_now() ? nullptr : oom::take(n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    return oom::fail_now() ? nullptr : oom::take(n);
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return oom::fail_now() ? nullptr : oom::take_aligned(n, a);
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return oom::fail_now() ? nullptr : oom::take_aligned(n, a);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    std::free(p);
}

namespace {

using namespace tarnweave;
using namespace tarnweave::oscserver;
using namespace tarnweave::oscserver::testing;
using namespace std::chrono_literals;
using Replies = std::vector<osc::Message>;

// A client over UDP or over one TCP connection: packets out, and the
// replies that came before the answer to a "/server_sync" of its own.
class Link {
  public:
    Link(const ServerHarness& h, std::optional<std::uint16_t> tcp_port) : udp_(h.new_client()) {
        if (tcp_port) {
            tcp_.emplace(*tcp_port);
            tcp_->set_wait(200ms);
        }
    }
    void send(const osc::Packet& p) const {
        if (tcp_)
            tcp_->send_raw(tw_test::tcp_frame(osc::encode_packet(p)));
        else
            udp_->send(p);
    }
    void send_sync(std::int32_t id) const { send(osc::Packet(msg("/server_sync", id))); }
    // The first of the syncs `ids` answered before `end`, or nothing; the
    // replies before it are added to `seen`, answers to other syncs passed
    // over.
    std::optional<std::int32_t> await(std::initializer_list<std::int32_t> ids,
                                      std::chrono::steady_clock::time_point end, Replies& seen) const {
        while (std::chrono::steady_clock::now() < end) {
            std::optional<osc::Message> m;
            if (tcp_) {
                m = tcp_->recv();
            } else {
                m = udp_->recv(200ms);
            }
            if (!m) continue;
            if (m->address == "/server_sync.reply") {
                if (m->args.size() != 1) continue;
                for (const std::int32_t id : ids)
                    if (m->args[0] == osc::Value(id)) return id;
                continue;
            }
            seen.push_back(std::move(*m));
        }
        return std::nullopt;
    }
    // The replies before the sync's answer; nothing when it does not come
    // within `wait`.
    std::optional<Replies> sync(std::int32_t id, std::chrono::milliseconds wait, Replies& seen) const {
        send_sync(id);
        if (!await({id}, std::chrono::steady_clock::now() + wait, seen)) return std::nullopt;
        return seen;
    }

  private:
    std::unique_ptr<UdpClient> udp_;
    std::optional<tw_test::TcpClient> tcp_;
};

bool failed(const Replies& r, std::string_view address) {
    for (const osc::Message& m : r)
        if (m.address == "/fail" && !m.args.empty() && m.args[0] == osc::Value(std::string(address))) return true;
    return false;
}

bool answered(const Replies& r, std::string_view reply_address, std::string_view request) {
    for (const osc::Message& m : r)
        if (m.address == reply_address && !m.args.empty() && m.args[0] == osc::Value(std::string(request)))
            return true;
    return false;
}

std::string show(const Replies& r) {
    std::string out;
    for (const osc::Message& m : r) out += m.address + " " + debug_args(m.args) + "; ";
    return out;
}

// Whether node `id` exists, asked until it is `want` or `wait` has passed.
bool node_exists(const UdpClient& c, std::int32_t id, bool want, std::chrono::milliseconds wait = 1000ms) {
    const auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
        auto r = c.call(msg("/node_query", id));
        // An unknown id is answered with no parent (-1).
        const bool exists = r && r->address == "/node_query.reply" && r->args.size() >= 2 &&
                            r->args[1] != osc::Value(std::int32_t{-1});
        if (exists == want || std::chrono::steady_clock::now() >= end) return exists;
        std::this_thread::sleep_for(5ms);
    }
}

// The family "/def_query" gives for `name` ("" when there is no such definition).
std::string def_family(const UdpClient& c, const std::string& name) {
    c.send(msg("/def_query", name));
    for (const osc::Message& m : c.sync())
        if (m.address == "/def_query.reply" && m.args.size() >= 2)
            if (const auto* f = std::get_if<std::string>(&m.args[1])) return *f;
    return "?";
}

// The nodes the engine holds, as the node notifications of a client that
// asked for them tell it: the engine's own account, not the server's view.
class EngineNodes {
  public:
    explicit EngineNodes(std::unique_ptr<UdpClient> c) : c_(std::move(c)) {
        c_->send(msg("/server_notify", 1));
        take();
    }
    // Takes the notifications sent so far.
    void take() {
        for (const osc::Message& m : c_->sync()) {
            if (m.args.empty()) continue;
            const auto* id = std::get_if<std::int32_t>(&m.args[0]);
            if (id == nullptr) continue;
            if (m.address == "/node_start") held_[*id] = true;
            if (m.address == "/node_end") held_[*id] = false;
        }
    }
    [[nodiscard]] bool holds(std::int32_t id) const {
        const auto i = held_.find(id);
        return i != held_.end() && i->second;
    }

  private:
    std::unique_ptr<UdpClient> c_;
    std::map<std::int32_t, bool> held_;
};

// What a check asks: the server, on a client nobody arms, and for the
// shapes that need it the engine's own account.
struct Probe {
    const UdpClient& c;
    EngineNodes* engine;
};

// One shape: the packet, what to check afterwards and what puts the state
// back for the next run.
struct Shape {
    const char* name;
    bool tcp = false;
    std::function<osc::Packet()> packet;
    std::function<void(const UdpClient&)> before;  // disarmed, before each run
    std::function<void(const Probe&, const Replies&)> check;
    std::chrono::milliseconds wait = 20000ms;  // for the packet's answers (waited out only when they fail)
    long stride_after = 0;                    // 0: every N; else every stride-th N past the first 64
    bool nested = false;                      // a bundle that ships a nested bundle first
    bool engine = false;                      // the check reads the engine's account
    bool later = false;                       // its work ends after the packet's sync was taken
};

osc::Packet define_synth(const char* name) {
    return P(msg("/def_send", "synth",
                 std::string(R"({"name": ")") + name +
                     R"(", "controls": [{"name": "amp", "default": 0}],
                     "ugens": [{"kind": "Out", "inputs": [{"const": 0}, {"control": 0}]}]})"));
}

// Node `id` is in the server's view exactly when the engine holds it
// (asked until they agree, or for two seconds).
void expect_view_is_engine(const Probe& p, std::int32_t id, const Replies& r) {
    const auto end = std::chrono::steady_clock::now() + 2000ms;
    for (;;) {
        p.engine->take();
        const bool held = p.engine->holds(id);
        const bool seen = node_exists(p.c, id, held, 0ms);
        if (seen == held) return;
        if (std::chrono::steady_clock::now() >= end) {
            ADD_FAILURE() << "node " << id
                          << (seen ? " is in the server's view but not in the engine: "
                                   : " is in the engine but not in the server's view: ")
                          << show(r);
            return;
        }
        std::this_thread::sleep_for(5ms);
    }
}

// How far ahead the nested shape's outer bundle lies, and its inner one
// beyond that.
constexpr double kNestedAhead = 0.05;

// Definitions exist exactly when their "/def_send" was not failed.
void check_definition(const UdpClient& c, const Replies& r, const std::string& name, const std::string& family) {
    const bool refused = failed(r, "/def_send") || failed(r, "#packet");
    const std::string now = def_family(c, name);
    EXPECT_EQ(now, refused ? "" : family) << show(r);
    EXPECT_FALSE(refused && answered(r, "/done", "/def_send")) << "both answers: " << show(r);
}

std::vector<Shape> shapes() {
    std::vector<Shape> out;
    out.push_back(Shape{
        "a large message refused before it is decoded",
        true,
        [] { return P(msg("/node_set", 424242, std::string(100000, 'x'), 1.0f)); },
        [](const UdpClient&) {},
        [](const Probe&, const Replies& r) {
            std::size_t fails = 0;
            for (const osc::Message& m : r) {
                EXPECT_EQ(m.address, "/fail") << show(r);
                ++fails;
            }
            EXPECT_LE(fails, 1u) << show(r);
        },
    });
    out.push_back(Shape{
        "a future bundle holding a future bundle",
        false,
        // Far enough ahead that both are still to come while the packet is
        // handled on a slow machine.
        [] {
            const double at = unix_now() + kNestedAhead;
            return P(bundle(tag_at(at), {P(msg("/group_new", 2000, 0, 0)),
                                         P(bundle(tag_at(at + kNestedAhead), {P(msg("/synth_new", "default", 2001,
                                                                                    0, 2000))}))}));
        },
        [](const UdpClient& c) {
            c.send(msg("/group_freeAll", 0));
            (void)c.sync();
            (void)node_exists(c, 2000, false);
        },
        [](const Probe& p, const Replies& r) {
            // Both bundles answer to "#bundle": the outer one refused takes
            // its group with it (and the engine refuses the synth it was to
            // hold), the nested one refused takes only the synth.
            const auto bundles = std::count_if(r.begin(), r.end(), [](const osc::Message& m) {
                return m.address == "/fail" && !m.args.empty() && m.args[0] == osc::Value(std::string("#bundle"));
            });
            const bool whole = failed(r, "#packet");
            const bool group_failed = failed(r, "/group_new");
            const bool synth_failed = failed(r, "/synth_new");
            const bool synth = !whole && !group_failed && !synth_failed && bundles == 0;
            // A nested bundle whose message failed has nothing to refuse:
            // a "#bundle" beside that failure is the outer one's.
            std::optional<bool> group;
            if (whole || group_failed || bundles >= 2 || (bundles == 1 && synth_failed))
                group = false;
            else if (bundles == 0)
                group = true;
            EXPECT_LE(bundles, 2) << show(r);
            // Past both bundles' times.
            std::this_thread::sleep_for(std::chrono::duration<double>(3 * kNestedAhead));
            if (group) {
                EXPECT_EQ(node_exists(p.c, 2000, *group), *group) << show(r);
            }
            EXPECT_EQ(node_exists(p.c, 2001, synth), synth) << show(r);
            // Whatever the replies leave open, the server's view is what the
            // engine holds once both bundles have run.
            for (const std::int32_t id : {2000, 2001}) expect_view_is_engine(p, id, r);
        },
        20000ms,
        0,
        true,
        true,
    });
    for (const char* family : {"synth", "graph", "faust"}) {
        Shape s{};
        s.name = family;
        const std::string f = family;
        const std::string name = "oom_" + f;
        s.packet = [f, name] {
            if (f == "synth") return define_synth(name.c_str());
            if (f == "graph") return P(msg("/def_send", "graph", R"({"name": ")" + name + R"(", "members": []})"));
            return P(msg("/def_send", "faust", name, "process = 0.25;"));
        };
        s.before = [name](const UdpClient& c) {
            c.send(msg("/def_free", name));
            (void)c.sync();
        };
        s.check = [f, name](const Probe& p, const Replies& r) { check_definition(p.c, r, name, f); };
        if (f == "faust") {
            // Each run compiles in a helper process.
            s.wait = 60000ms;
            s.stride_after = 7;
            s.later = true;
        }
        out.push_back(std::move(s));
    }
    out.push_back(Shape{
        "a tree query over TCP",
        true,
        [] { return P(msg("/group_queryTree", 0, 2)); },
        [](const UdpClient& c) {
            c.send(msg("/group_freeAll", 0));
            c.send(msg("/group_new", 10, 0, 0, 11, 0, 10, 12, 1, 11));
            c.send(msg("/synth_new", "default", 13, 0, 12));
            (void)c.sync();
            (void)node_exists(c, 13, true);
        },
        [](const Probe&, const Replies& r) {
            // One answer at most: the tree, or a "/fail"; a reply memory
            // did not suffice for is not sent.
            EXPECT_LE(r.size(), 1u) << show(r);
            for (const osc::Message& m : r)
                EXPECT_TRUE(m.address == "/group_queryTree.reply" ||
                            (m.address == "/fail" && (failed(r, "/group_queryTree") || failed(r, "#packet"))))
                    << show(r);
        },
    });
    out.push_back(Shape{
        "a buffer allocation",
        false,
        [] { return P(msg("/buffer_alloc", 5, 1024, 1)); },
        [](const UdpClient& c) {
            c.send(msg("/buffer_free", 5));
            (void)c.sync();
        },
        [](const Probe& p, const Replies& r) {
            const bool refused = failed(r, "/buffer_alloc") || failed(r, "#packet");
            auto q = p.c.call(msg("/buffer_query", 5));
            ASSERT_TRUE(q && q->address == "/buffer_query.reply" && q->args.size() >= 2) << show(r);
            EXPECT_EQ(q->args[1], osc::Value(std::int32_t{refused ? -1 : 1024})) << show(r);
        },
    });
    {
        // The engine's count of groups with only the root left.
        auto base = std::make_shared<std::int32_t>(0);
        const auto groups = [](const UdpClient& c) {
            auto s = c.call(msg("/server_status"));
            if (!s || s->address != "/server_status.reply" || s->args.size() < 4) return std::int32_t{-1};
            const auto* n = std::get_if<std::int32_t>(&s->args[3]);
            return n != nullptr ? *n : std::int32_t{-1};
        };
        out.push_back(Shape{
            "one message that makes several nodes",
            false,
            [] { return P(msg("/group_new", 2100, 0, 0, 2101, 0, 2100, 2102, 1, 2101)); },
            [base, groups](const UdpClient& c) {
                c.send(msg("/group_freeAll", 0));
                (void)c.sync();
                (void)node_exists(c, 2100, false);
                const auto end = std::chrono::steady_clock::now() + 2000ms;
                do *base = groups(c);
                while (*base != 1 && std::chrono::steady_clock::now() < end);
            },
            [base, groups](const Probe& p, const Replies& r) {
                // All of it, in the engine and in the view, or none of it.
                const bool refused = failed(r, "/group_new") || failed(r, "#packet");
                const std::int32_t want = *base + (refused ? 0 : 3);
                const auto end = std::chrono::steady_clock::now() + 2000ms;
                std::int32_t held = groups(p.c);
                while (held != want && std::chrono::steady_clock::now() < end) {
                    std::this_thread::sleep_for(5ms);
                    held = groups(p.c);
                }
                EXPECT_EQ(held, want) << "groups the engine holds; " << show(r);
                for (const std::int32_t id : {2100, 2101, 2102})
                    EXPECT_EQ(node_exists(p.c, id, !refused), !refused) << id << ": " << show(r);
            },
        });
    }
    out.push_back(Shape{
        "a packet scheduled in transport time",
        false,
        [] {
            osc::Blob carried{osc::encode_message(msg("/synth_new", "default", 3000, 0, 1500))};
            return P(msg("/sched_atTransport", std::int64_t{64}, carried));
        },
        [](const UdpClient& c) {
            c.send(msg("/transport_stop"));
            c.send(msg("/group_freeAll", 0));
            c.send(msg("/transport_set", std::int64_t{0}, 120.0));
            c.send(msg("/group_new", 1500, 0, 0));
            c.send(msg("/transport_group", 1500));
            (void)c.sync();
            (void)node_exists(c, 1500, true);
        },
        [](const Probe& p, const Replies& r) {
            // The carried message fails on its own, or the whole packet does.
            const bool refused = failed(r, "/sched_atTransport") || failed(r, "#packet") || failed(r, "/synth_new");
            p.c.send(msg("/transport_play"));
            (void)p.c.sync();
            std::this_thread::sleep_for(20ms);
            EXPECT_EQ(node_exists(p.c, 3000, !refused), !refused) << show(r);
        },
    });
    return out;
}

struct Options {
    static HarnessOptions options() {
        HarnessOptions o;
        o.configure = [](OscServer& s) {
            auto tcp = s.listen_tcp("127.0.0.1", 0);
            if (!tcp.ok()) throw std::runtime_error(tcp.error());
            tcp_port() = tcp->port;
        };
        o.on_server_thread = [] { oom::t_server = true; };
        return o;
    }
    static std::uint16_t& tcp_port() {
        static std::uint16_t port = 0;
        return port;
    }
};
HarnessOptions options() {
    return Options::options();
}
std::uint16_t& tcp_port() {
    return Options::tcp_port();
}

// Every allocation the server thread makes for each shape whose name
// `pick` accepts fails in turn; the server answers, stays up, and keeps
// what it said.
void sweep(const std::function<bool(const Shape&)>& pick) {
    ServerHarness h(options());
    const auto probe = h.new_client();
    std::optional<EngineNodes> engine;
    for (const Shape& shape : shapes())
        if (pick(shape) && shape.engine && !engine) engine.emplace(h.new_client());
    const Probe checks{*probe, engine ? &*engine : nullptr};
    std::int32_t sync_id = 1;
    for (const Shape& shape : shapes()) {
        if (!pick(shape)) continue;
        if (::testing::Test::HasFailure()) break;
        const Link link(h, shape.tcp ? std::optional<std::uint16_t>(tcp_port()) : std::nullopt);
        // The connection is known to the server before anything is armed.
        Replies first;
        ASSERT_TRUE(link.sync(sync_id++, 10000ms, first).has_value()) << shape.name;
        long runs = 0;
        bool reached_end = false;
        for (long n = 0; n < 100000; n += (shape.stride_after != 0 && n >= 64) ? shape.stride_after : 1) {
            shape.before(*probe);
            Replies seen;
            oom::arm(n);
            link.send(shape.packet());
            const std::int32_t first = sync_id++;
            link.send_sync(first);
            // The sync's answer; or, once the failing allocation has been
            // made, none yet: that allocation may have been the sync's own.
            const auto end = std::chrono::steady_clock::now() + shape.wait;
            std::optional<std::int32_t> got;
            while (!got && std::chrono::steady_clock::now() < end && !oom::fired())
                got = link.await({first}, std::min(end, std::chrono::steady_clock::now() + 200ms), seen);
            const bool fired = oom::disarm();
            if (!got && fired) got = link.await({first}, std::chrono::steady_clock::now() + 200ms, seen);
            // With nothing armed, a second sync is answered after the first
            // would be (syncs are answered in their order): when it comes
            // alone, the failing allocation was the first's (one fails at
            // most), the packet had completed, and the "/fail" of the sync's
            // packet is not the shape's.
            bool sync_hit = false;
            if (!got && fired) {
                const std::int32_t second = sync_id++;
                link.send_sync(second);
                got = link.await({first, second}, std::chrono::steady_clock::now() + shape.wait, seen);
                sync_hit = got == second;
                if (got == first) got = link.await({second}, std::chrono::steady_clock::now() + shape.wait, seen);
                if (sync_hit)
                    std::erase_if(seen, [](const osc::Message& m) {
                        return m.address == "/fail" && !m.args.empty() &&
                               (m.args[0] == osc::Value(std::string("#packet")) ||
                                m.args[0] == osc::Value(std::string("/server_sync")));
                    });
            }
            ASSERT_TRUE(got.has_value()) << shape.name << ", allocation " << n << ": no answer to a sync";
            std::optional<Replies> replies = std::move(seen);
            // A sync refused for want of memory answers for itself alone.
            std::erase_if(*replies, [](const osc::Message& m) {
                return m.address == "/fail" && !m.args.empty() && m.args[0] == osc::Value(std::string("/server_sync"));
            });
            auto status = probe->call(msg("/server_status"));
            ASSERT_TRUE(status && status->address == "/server_status.reply")
                << shape.name << ", allocation " << n << ": no status";
            {
                SCOPED_TRACE(std::string(shape.name) + ", allocation " + std::to_string(n));
                shape.check(checks, *replies);
            }
            ++runs;
            // For a shape whose work ends later (a compile's result
            // installed), the sweep goes on past the sync's own allocations:
            // that work is handled before the sync is answered.
            if (!fired || (sync_hit && !shape.later)) {
                reached_end = true;
                break;
            }
            if (::testing::Test::HasFailure()) break;
        }
        EXPECT_TRUE(reached_end) << shape.name;
        std::printf("%s: %ld runs\n", shape.name, runs);
    }
}

class OutOfMemory : public ::testing::Test {};

// Transports, definitions of each family, a tree query, a buffer and a
// packet in transport time.
TEST_F(OutOfMemory, EachAllocationOfAPacketFailsInTurnAndTheServerKeepsItsWord) {
    sweep([](const Shape& s) { return !s.nested; });
}

// A future bundle whose nested future bundle is shipped before the outer
// one is packed.
TEST_F(OutOfMemory, EachAllocationOfANestedTimedBundleFailsInTurnAndTheServerKeepsItsWord) {
    sweep([](const Shape& s) { return s.nested; });
}

}  // namespace
