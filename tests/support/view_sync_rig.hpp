// A seeded random client of timed bundles against a server and engine driven
// by hand on one thread: immediate node commands, timed bundles (with nested
// bundles due at once, later or in the past), "/sched_at",
// "/sched_atTransport", "/sched_clear", frees, moves and ids used again at
// once, and packets refused for a full command ring or for the client's room
// for timed bundles. Whenever no accepted bundle waits in the engine, the
// server's view of the tree (ids, parents, order, definitions) must be the
// engine's tree read directly.
//
// Used by a test with a fixed set of seeds and by a fuzz target that draws
// the seed from its input.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/osc.hpp"
#include "src/engine/engine.hpp"
#include "src/osc/server/server.hpp"

namespace tarnweave::oscserver::testing {

class ViewSyncRig {
  public:
    static constexpr std::int32_t kTransportGroup = 900;

    // `room_refusals`: how many times a run fills the client's room for
    // timed bundles before a bundle that passes it.
    explicit ViewSyncRig(std::uint64_t seed, int room_refusals = 1) : gen_(seed), room_refusals_(room_refusals) {
        auto [eng, handle] =
            engine::engine_pair_full(1, 0, nullptr, 4, 16, kRate, engine::Limits{48, 8, 16, 32});
        engine_ = std::move(eng);
        auto bound = OscServer::bind("127.0.0.1", 0, std::move(handle), kRate, kRate);
        if (!bound.ok()) throw std::runtime_error("bind failed: " + bound.error());
        server_ = std::move(bound.value());
        // The smallest frame ceiling, so that a client's room for timed
        // bundles (four ceilings) is quickly taken.
        server_->set_max_frame(65536);
        // Two definitions the engine tells apart by their UGen counts.
        for (const char* def : {kOne, kTwo}) {
            auto r = server_->translator().d_recv(std::vector<osc::Value>{osc::Value(std::string(def))});
            if (!r.ok()) throw std::runtime_error("definition refused: " + r.error());
            auto made = server_->translator().make_synth(*r);
            if (!made.ok()) throw std::runtime_error(made.error());
            ugens_[*r] = made.value().first->ugen_count();
        }
        if (ugens_["one"] == ugens_["two"]) throw std::runtime_error("the definitions look alike");
        // Replies go to a socket of ours that nobody reads.
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error("socket failed");
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
        me_ = ClientId::udp(*SockAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len));
        send(msg("/transport_set", osc::Value(std::int64_t{0}), osc::Value(1.0)));
        send(msg("/group_new", I(kTransportGroup), I(1), I(0)));
        send(msg("/transport_group", I(kTransportGroup)));
        send(msg("/transport_play"));
        block();
    }
    ~ViewSyncRig() {
        if (fd_ >= 0) ::close(fd_);
    }
    ViewSyncRig(const ViewSyncRig&) = delete;
    ViewSyncRig& operator=(const ViewSyncRig&) = delete;

    // Runs `steps` random steps; the first difference found, with the
    // steps that led to it, or nothing.
    std::optional<std::string> run(int steps) {
        for (int i = 0; i < steps; ++i) {
            step();
            if (auto diff = check()) return "after step " + std::to_string(i) + ":\n" + *diff + "\n" + log_;
        }
        // Everything still waiting runs or is cleared, and the last word is
        // the engine's.
        send(msg("/sched_clear"));
        note("/sched_clear (end)");
        if (auto diff = check()) return "at the end:\n" + *diff + "\n" + log_;
        return std::nullopt;
    }

    // Compares once no accepted bundle waits in the engine.
    std::optional<std::string> check() {
        if (engine_->scheduled() != 0 || engine_->scheduled_transport() != 0) return std::nullopt;
        // The commands just sent are carried out and the reports taken.
        block();
        block();
        if (engine_->scheduled() != 0 || engine_->scheduled_transport() != 0) return std::nullopt;
        ++checks_;
        const std::string view = view_tree(0);
        const std::string real = engine_tree(0);
        if (view == real) return std::nullopt;
        return "view:   " + view + "\nengine: " + real;
    }

    [[nodiscard]] int checks() const noexcept { return checks_; }
    OscServer& server() { return *server_; }
    engine::Engine& engine() { return *engine_; }
    void send(const osc::Packet& p) { (void)server_->handle_client_packet(p, me_); }
    void block() {
        engine_->process_block(out_);
        server_->collect_garbage();
    }

    // "id:(children)" depth first; a synth as id<UGen count>.
    std::string engine_tree(std::int32_t group) const {
        const node::NodeTree& tree = engine_->tree();
        std::string out = std::to_string(group) + ":(";
        for (std::int32_t id : tree.child_ids(group)) {
            const node::NodeSlot& s = tree.slot(tree.find(id));
            if (std::holds_alternative<node::Group>(s.kind))
                out += engine_tree(id);
            else
                out += std::to_string(id) + "<" +
                       std::to_string(s.kind.index() == 1 ? std::get<1>(s.kind).node->ugen_count() : 0) + ">";
            out += " ";
        }
        return out + ")";
    }
    std::string view_tree(std::int32_t group) const {
        const translate::TreeMirror& m = server_->translator().mirror();
        std::string out = std::to_string(group) + ":(";
        for (std::int32_t id : m.get(group)->body.group()->children) {
            const translate::MirrorNode* n = m.get(id);
            if (n == nullptr) {
                out += std::to_string(id) + "? ";
                continue;
            }
            if (n->body.is_group()) {
                out += view_tree(id);
            } else {
                const auto it = ugens_.find(n->body.synth()->def_name);
                out += std::to_string(id) + "<" + (it == ugens_.end() ? std::string("?") : std::to_string(it->second)) + ">";
            }
            out += " ";
        }
        return out + ")";
    }

  private:
    static constexpr float kRate = 48000.0f;
    static constexpr const char* kOne = R"({"name": "one", "controls": [{"name": "amp", "default": 0}],
        "ugens": [{"kind": "Out", "inputs": [{"const": 0}, {"control": 0}]}]})";
    static constexpr const char* kTwo = R"({"name": "two", "controls": [{"name": "bus", "default": 15}],
        "ugens": [{"kind": "Sweep", "inputs": [{"const": 0}, {"const": 48000}]},
                  {"kind": "OutCtl", "inputs": [{"control": 0}, {"ugen": 0}]}]})";

    static osc::Value I(std::int32_t v) { return osc::Value(v); }
    static osc::Value S(std::string s) { return osc::Value(std::move(s)); }
    template <typename... A>
    static osc::Message msg(std::string address, A... a) {
        return osc::Message{std::move(address), {osc::Value(a)...}};
    }

    std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(gen_); }
    std::int32_t some_id() {
        const std::int32_t id = static_cast<std::int32_t>(1 + below(12));
        recent_.push_back(id);
        if (recent_.size() > 8) recent_.erase(recent_.begin());
        return id;
    }
    std::int32_t some_target() {
        switch (below(6)) {
            case 0:
                return 0;
            case 1:
                return kTransportGroup;
            default:
                return some_id();
        }
    }
    // An id used a moment ago (by a bundle, most likely still waiting).
    std::int32_t recent_id() { return recent_.empty() ? some_id() : recent_[below(recent_.size())]; }

    osc::Message node_message(bool inside_transport = false) {
        const auto target = [&] { return inside_transport ? kTransportGroup : some_target(); };
        const auto id = [&] { return below(3) == 0 ? recent_id() : some_id(); };
        switch (below(13)) {
            case 0:
            case 1:
            case 2:
                return msg("/synth_new", S(below(2) ? "one" : "two"), I(below(8) == 0 ? -1 : id()),
                           I(static_cast<std::int32_t>(below(9) == 0 ? 4 : below(4))), I(target()));
            case 3:
            case 4:
                return msg("/group_new", I(id()), I(static_cast<std::int32_t>(below(4))), I(target()));
            case 5:
                return msg("/node_free", I(id()), I(id()));
            case 6:
                return msg(below(2) ? "/group_freeAll" : "/group_deepFree", I(below(6) == 0 ? 0 : id()));
            case 7:
            case 8:
                return msg(below(2) ? "/group_head" : "/group_tail", I(target()), I(id()));
            case 9:
            case 10:
                return msg(below(2) ? "/node_before" : "/node_after", I(id()), I(id()));
            case 11:
                return msg("/node_order", I(static_cast<std::int32_t>(below(4))), I(target()), I(id()), I(id()));
            default:
                return msg("/node_free", I(id()));
        }
    }

    static double unix_now() {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    }
    static osc::TimeTag tag_in(double seconds) {
        const double ntp = unix_now() + seconds + 2208988800.0;
        const double whole = std::floor(ntp);
        return osc::TimeTag{static_cast<std::uint32_t>(whole),
                            static_cast<std::uint32_t>((ntp - whole) * 4294967296.0)};
    }
    // 1 to 40 blocks ahead, in seconds.
    double some_delay() { return static_cast<double>(64 * (1 + below(40))) / kRate; }

    osc::Bundle timed_bundle(int depth) {
        osc::Bundle b;
        b.time = tag_in(some_delay());
        const std::size_t n = 1 + below(4);
        for (std::size_t i = 0; i < n; ++i) {
            if (depth < 2 && below(4) == 0) {
                osc::Bundle inner = below(2) ? timed_bundle(depth + 1) : osc::Bundle{};
                if (inner.elements.empty()) {
                    // Due at once, or already past.
                    inner.time = below(2) ? osc::TimeTag{0, 1} : tag_in(-1.0);
                    inner.elements.emplace_back(node_message());
                }
                b.elements.emplace_back(std::move(inner));
            } else {
                b.elements.emplace_back(node_message());
            }
        }
        return b;
    }
    osc::Blob blob_of(bool inside_transport) {
        osc::Bundle b;
        b.time = osc::TimeTag{0, 1};
        const std::size_t n = 1 + below(3);
        for (std::size_t i = 0; i < n; ++i) b.elements.emplace_back(node_message(inside_transport && i == 0));
        const auto bytes = osc::encode_packet(osc::Packet(std::move(b)));
        return osc::Blob{std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
    }

    // The client's room for timed bundles nearly taken by one far bundle of
    // bus writes, then a bundle whose nested bundle, due at once, makes the
    // group its own synths go into, which take it past the room.
    void room_refusal() {
        // Once per run, when the run asks for it.
        if (room_refusals_ == 0 || engine_->scheduled() != 0 || engine_->scheduled_transport() != 0) return;
        --room_refusals_;
        engine::CmdList one;
        one.emplace_back(engine::cmd::SetBus{0.5f, 0});
        const std::size_t per_pair = engine::TimedCmds::packed_bytes(one);
        const std::size_t room = server_->bundle_bytes_per_client();
        osc::Message fill{"/bus_set", {}};
        for (std::size_t i = 0; i < (room - 4096) / per_pair; ++i) {
            fill.args.push_back(I(0));
            fill.args.push_back(osc::Value(0.5f));
        }
        osc::Bundle filler{tag_in(30.0), {}};
        filler.elements.emplace_back(std::move(fill));
        send(osc::Packet(std::move(filler)));
        const std::int32_t group = some_id();
        osc::Bundle inner{osc::TimeTag{0, 1}, {}};
        inner.elements.emplace_back(msg("/group_new", I(group), I(0), I(0)));
        osc::Bundle big{tag_in(some_delay()), {}};
        big.elements.emplace_back(std::move(inner));
        for (int i = 0; i < 200; ++i) big.elements.emplace_back(msg("/synth_new", S("one"), I(-1), I(1), I(group)));
        send(osc::Packet(std::move(big)));
        note("room refusal into group " + std::to_string(group));
    }

    // Fills the command ring, sends a packet that finds it full, then lets
    // the engine empty it.
    void full_ring() {
        while (!server_->engine().send(engine::cmd::SetBus{0.0f, std::uint64_t{1} << 40})) {
        }
        if (below(2)) {
            send(osc::Packet(timed_bundle(0)));
            note("timed bundle into a full ring");
        } else {
            send(osc::Packet(msg("/sched_at", osc::Value(static_cast<std::int64_t>(engine_->frames() + 640)),
                                 osc::Value(blob_of(false)))));
            note("/sched_at into a full ring");
        }
        block();
    }

    void step() {
        switch (below(20)) {
            case 0:
            case 1:
            case 2:
            case 3: {
                osc::Message m = node_message();
                note(m.address + " " + args_text(m));
                send(osc::Packet(std::move(m)));
                break;
            }
            case 4:
            case 5:
            case 6:
            case 7:
            case 8: {
                osc::Bundle b = timed_bundle(0);
                note("bundle of " + std::to_string(b.elements.size()) + " " + bundle_text(b));
                send(osc::Packet(std::move(b)));
                break;
            }
            case 9:
            case 10: {
                const auto at = static_cast<std::int64_t>(engine_->frames() + 64 * below(40));
                note("/sched_at " + std::to_string(at));
                send(osc::Packet(msg("/sched_at", osc::Value(at), osc::Value(blob_of(false)))));
                break;
            }
            case 11: {
                const auto at = static_cast<std::int64_t>(
                    server_->engine().clocks().transport_pos.load(std::memory_order_acquire) + 64 * below(40));
                note("/sched_atTransport " + std::to_string(at));
                send(osc::Packet(msg("/sched_atTransport", osc::Value(at), osc::Value(blob_of(true)))));
                break;
            }
            case 12:
            case 13: {
                note("/sched_clear, then the same ids at once");
                send(osc::Packet(msg("/sched_clear")));
                const std::size_t n = below(3);
                for (std::size_t i = 0; i < n; ++i) {
                    osc::Message m = below(2) ? msg("/group_new", I(recent_id()), I(0), I(0))
                                              : msg("/synth_new", S("two"), I(recent_id()), I(0), I(recent_id()));
                    note("  " + m.address + " " + args_text(m));
                    send(osc::Packet(std::move(m)));
                }
                break;
            }
            case 14:
                if (below(4) == 0) {
                    full_ring();
                } else {
                    send(osc::Packet(msg("/group_new", I(kTransportGroup), I(1), I(0))));
                    send(osc::Packet(msg("/transport_group", I(kTransportGroup))));
                }
                break;
            case 15:
                room_refusal();
                break;
            default: {
                const std::size_t n = below(12);
                note("render " + std::to_string(n));
                for (std::size_t i = 0; i < n; ++i) block();
                break;
            }
        }
    }

    static std::string args_text(const osc::Message& m) {
        std::string out;
        for (const osc::Value& v : m.args) {
            if (const auto* i = std::get_if<std::int32_t>(&v)) out += std::to_string(*i) + " ";
            if (const auto* s = std::get_if<std::string>(&v)) out += *s + " ";
        }
        return out;
    }
    static std::string bundle_text(const osc::Bundle& b) {
        std::string out = "[";
        for (const osc::Packet& p : b.elements) {
            if (const auto* m = std::get_if<osc::Message>(&p))
                out += m->address + " " + args_text(*m) + "; ";
            else
                out += bundle_text(std::get<osc::Bundle>(p)) + "; ";
        }
        return out + "]";
    }
    void note(const std::string& line) {
        log_ += "  @" + std::to_string(engine_->frames()) + " " + line + "\n";
        // Keep the tail that explains a difference.
        if (log_.size() > 6000) log_.erase(0, log_.size() - 6000);
    }

    std::mt19937_64 gen_;
    std::unique_ptr<engine::Engine> engine_;
    std::unique_ptr<OscServer> server_;
    ClientId me_ = ClientId::ipc();
    int fd_ = -1;
    std::vector<float> out_ = std::vector<float>(64);
    std::map<std::string, std::size_t> ugens_;
    std::vector<std::int32_t> recent_;
    std::string log_;
    int checks_ = 0;
    int room_refusals_ = 0;
};

}  // namespace tarnweave::oscserver::testing
