// Random commands with random arguments, random bundles and random bytes
// against the real server over UDP: whatever arrives, the server answers a
// sync afterwards, still plays, and quits cleanly. A fixed seed keeps a
// failure reproducible.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tests/osc/server/fixture.hpp"

namespace tarnweave::oscserver::testing {
namespace {

// Every command except those that end the server, write files where the
// arguments point, or print every packet.
const char* const kAddresses[] = {
    "/buffer_alloc",       "/buffer_allocRead",
    "/buffer_close",       "/buffer_free",
    "/buffer_gen",         "/buffer_get",
    "/buffer_getRange",    "/buffer_query",
    "/buffer_read",        "/buffer_zero",
    "/bus_fill",           "/bus_get",
    "/bus_getRange",       "/bus_set",
    "/bus_setRange",       "/clock_query",
    "/def_free",           "/def_load",
    "/def_loadDir",        "/def_query",
    "/def_send",           "/group_deepFree",
    "/group_dumpGraph",    "/group_freeAll",
    "/group_head",         "/group_name",
    "/group_new",          "/group_parallel",
    "/group_query",        "/group_queryTree",
    "/group_sortMode",     "/group_tail",
    "/node_after",         "/node_before",
    "/node_fill",          "/node_free",
    "/node_map",           "/node_mapAudio",
    "/node_mapAudioRange", "/node_mapRange",
    "/node_order",         "/node_query",
    "/node_run",           "/node_set",
    "/node_setRange",      "/node_trace",
    "/node_ugenCmd",       "/sched_at",
    "/sched_atTransport",  "/sched_clear",
    "/server_cmd",         "/server_errorMode",
    "/server_notify",      "/server_query",
    "/server_status",      "/server_sync",
    "/server_verbosity",   "/synth_forgetId",
    "/synth_get",          "/synth_getRange",
    "/synth_new",          "/transport_group",
    "/transport_locate",   "/transport_play",
    "/transport_query",    "/transport_set",
    "/transport_stop",     "/ugen_query",
    "/no_such_command",    "",
};

// All randomness comes from the one engine seeded here, so the traffic depends on the seed and on
// the order of the draws. An extra draw, a longer table or a reordered call changes everything
// generated after it, and an earlier failure no longer comes back from the same seed.
class Generator {
  public:
    explicit Generator(std::uint64_t seed) : gen_(seed) {}

    // A uniform index from 0 to n - 1. n must be at least 1: with 0 the unsigned subtraction wraps
    // and the result could be any size_t.
    std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(gen_); }

    // The ten-way draw sets the weights: three in ten for a 32-bit integer, two in ten each for a
    // float and a string, and one in ten each for a blob, a wide number, and a bool or nil.
    osc::Value value() {
        switch (below(10)) {
            case 0:
            case 1:
            case 2: {
                // A small table makes the same numbers recur, so one message can name a node or
                // buffer that an earlier one made. Uniform 32-bit integers would hardly ever meet.
                // The two limits probe arithmetic that could overflow.
                static const std::int32_t ints[] = {0,
                                                    1,
                                                    2,
                                                    3,
                                                    4,
                                                    -1,
                                                    -2,
                                                    7,
                                                    15,
                                                    16,
                                                    63,
                                                    64,
                                                    1000,
                                                    1001,
                                                    1002,
                                                    1003,
                                                    2000,
                                                    2001,
                                                    65535,
                                                    std::numeric_limits<std::int32_t>::max(),
                                                    std::numeric_limits<std::int32_t>::min()};
                return osc::Value(ints[below(std::size(ints))]);
            }
            case 3:
            case 4: {
                // The infinities and NaN have no integer equivalent, and NaN fails every ordered
                // comparison, so a range check written the wrong way round lets it pass. 1e-40f is
                // subnormal.
                static const float floats[] = {0.0f,
                                               1.0f,
                                               -1.0f,
                                               0.5f,
                                               440.0f,
                                               1e9f,
                                               -1e9f,
                                               1e-40f,
                                               std::numeric_limits<float>::infinity(),
                                               -std::numeric_limits<float>::infinity(),
                                               std::numeric_limits<float>::quiet_NaN(),
                                               3.0f,
                                               64.0f};
                return osc::Value(floats[below(std::size(floats))]);
            }
            case 5:
            case 6: {
                // Names that may fit sit beside input that breaks parsers: an empty string, bytes
                // that are not UTF-8, an unclosed brace, and JSON that is valid but an array where
                // an object may be wanted.
                static const char* const strings[] = {
                    "default",
                    "freq",
                    "amp",
                    "gate",
                    "",
                    "x",
                    "synth",
                    "faust",
                    "graph",
                    "sine1",
                    "cheby",
                    "copy",
                    "normalize",
                    "nonexistent.wav",
                    "..",
                    "\xff\xfe",
                    "{",
                    "[]",
                    R"({"name":"r","ugens":[{"kind":"Sine","inputs":[{"const":1}]}]})"};
                return osc::Value(std::string(strings[below(std::size(strings))]));
            }
            case 7: {
                // The length is 0 to 63, so empty blobs occur too.
                osc::Blob b;
                b.bytes.resize(below(64));
                for (auto& byte : b.bytes) byte = static_cast<std::uint8_t>(below(256));
                return osc::Value(std::move(b));
            }
            case 8:
                // The cast to a signed type comes before the subtraction, otherwise a small draw
                // would wrap. Integers run from -1000 to 1047575, doubles from -50 to about
                // 14235.6.
                return below(2) ? osc::Value(static_cast<std::int64_t>(below(1u << 20)) - 1000)
                                : osc::Value(static_cast<double>(below(100000)) / 7.0 - 50.0);
            default:
                return below(2) ? osc::Value(below(2) == 1) : osc::Value(osc::Nil{});
        }
    }

    // The arguments are drawn without regard to the address, so wrong counts and wrong types are
    // as much a part of the traffic as calls that fit.
    osc::Message message() {
        osc::Message m;
        m.address = kAddresses[below(std::size(kAddresses))];
        const std::size_t n = below(10);
        for (std::size_t i = 0; i < n; ++i) m.args.push_back(value());
        // Buffers as large as asked are the point of "/buffer_alloc"; gigabytes
        // of them only make this test slow, so sizes stay small here.
        if (m.address == "/buffer_alloc") {
            // Position does not matter: each 32-bit integer above 65536 is lowered, so the largest
            // int becomes 4096 while 65535 and the negatives stay. The 64-bit values are left
            // alone, being at most 1047575 by construction.
            for (osc::Value& v : m.args) {
                if (auto* i = std::get_if<std::int32_t>(&v); i != nullptr && *i > 65536) *i = 4096;
            }
        }
        return m;
    }

    // Up to 95 bytes with no OSC framing, possibly none at all, to exercise the decoder rather
    // than the commands.
    std::vector<std::uint8_t> bytes() {
        std::vector<std::uint8_t> out(below(96));
        for (auto& byte : out) byte = static_cast<std::uint8_t>(below(256));
        // Sometimes a plausible start: an address, a bundle header.
        if (!out.empty() && below(2) == 0) out[0] = below(2) ? '/' : '#';
        return out;
    }

  private:
    std::mt19937_64 gen_;
};

TEST(RandomInput, TheServerAnswersAndPlaysWhateverArrives) {
    ServerHarness h;
    UdpClient& c = h.client;
    Generator g(20261214);
    for (int round = 0; round < 40; ++round) {
        for (int i = 0; i < 150; ++i) {
            // One packet in eight is raw bytes, one is a bundle and the other six are single
            // messages.
            switch (g.below(8)) {
                case 0:
                    c.send_raw(g.bytes());
                    break;
                case 1: {
                    osc::Bundle b;
                    // Zero seconds with a fraction of 1 is the OSC tag for "immediately"; a
                    // fraction of 0 is the neighbouring value without that meaning.
                    b.time = osc::TimeTag{0, static_cast<std::uint32_t>(g.below(2))};
                    // The count is drawn once, in the initialiser, and ranges from 0 to 3, so
                    // empty bundles are sent as well.
                    for (std::size_t k = g.below(4); k > 0; --k) b.elements.emplace_back(g.message());
                    c.send(b);
                    break;
                }
                default:
                    c.send(g.message());
                    break;
            }
        }
        // Alive after every round: a sync is answered (replies to the random
        // commands may come first; a flood of them can overflow this
        // client's receive buffer and lose the reply, so a few fresh syncs
        // are sent before giving up).
        bool answered = false;
        // Each attempt has its own id, 4242 to 4246, so a late reply to an earlier attempt is not
        // taken for the current one.
        for (std::int32_t attempt = 0; attempt < 5 && !answered; ++attempt) {
            const std::int32_t id = 4242 + attempt;
            c.send(msg("/server_sync", id));
            // A second without any packet ends the attempt and leads to a new sync. The cap ends
            // the loop even if replies keep streaming in.
            for (int k = 0; k < 100000 && !answered; ++k) {
                auto m = c.recv(1000ms);
                if (!m) break;
                // The address alone proves nothing, because the random commands include
                // "/server_sync" too. The id decides, and none of these ids is in the table of
                // 32-bit integers above.
                answered =
                    m->address == "/server_sync.reply" && m->args == std::vector<osc::Value>{osc::Value(id)};
            }
        }
        ASSERT_TRUE(answered) << "no answer after round " << round;
    }

    // The id 9999 is not in that table either, so the random messages are unlikely to have taken
    // it.
    EXPECT_TRUE(starts_a_fresh_synth(c, 9999));
    h.shutdown();
    EXPECT_TRUE(h.run_ok());
}

}  // namespace
}  // namespace tarnweave::oscserver::testing
