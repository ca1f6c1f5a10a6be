// Scheduling at engine samples ("/sched_at", "/sched_atTransport",
// "/sched_clear") and the transport commands: exact frames on a hand-driven
// engine, every reply and "/fail" text, the transport reports the notify list
// hears, and what a full command ring leaves behind.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "tests/osc/server/fixture.hpp"

namespace tarnweave::oscserver {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using osc::Value;

// The arguments of a "/done" reply are just the address of the command. Being a single element
// also lets a test tell an expected success from an expected failure by size.
std::vector<Value> done(const char* address) {
    return {S(address)};
}

// Encodes a packet into the form "/sched_at" and "/sched_atTransport" take as their second
// argument, so a whole bundle can travel inside one message.
osc::Blob blob(const osc::Packet& p) {
    return osc::Blob{osc::encode_packet(p)};
}

// The transport report: origin, tempo, defined, playing, position, group, clock.
std::vector<Value> report(std::int64_t origin, double tempo, bool defined, bool playing, double position,
                          std::int32_t group, std::int64_t clock) {
    // Tests also read single fields by index: 4 is the position, 5 the group (-1 when none is
    // bound) and 6 the clock. The two flags are sent as the integers 0 and 1, not as booleans.
    return {H(origin), D(tempo), I(defined ? 1 : 0), I(playing ? 1 : 0), D(position), I(group), H(clock)};
}

// ---- a hand-driven server: exact frames --------------------------------------------

class Sched : public ::testing::Test {
  protected:
    // Dispatches one message as if it came from the test's client.
    void send(const osc::Message& m) { EXPECT_FALSE(d.server().handle_message(m, d.me)); }
    // Dispatches and returns the one reply it produced.
    osc::Message call(const osc::Message& m) {
        // The first packet waiting is taken as the reply, so nothing unread may be left in the
        // client when this is called. That is why tests that use send() for a command that answers
        // follow it with a recv().
        send(m);
        auto r = d.client.recv();
        // There is no message to return here, so it throws; GoogleTest reports the exception as a
        // failure of the running test.
        if (!r) throw std::runtime_error("no reply to " + m.address);
        return *r;
    }
    std::vector<Value> query() { return call(msg("/transport_query")).args; }

    // GoogleTest builds a new fixture for each test, so each starts with its own server at frame
    // 0. Time moves in blocks of 64 frames, and only when the test renders.
    DirectServer d;
};

TEST_F(Sched, SchedAtLandsOnTheExactSample) {
    // A target as the client sends it, and the frame on which the first sound must then appear.
    struct Case {
        osc::Value target;
        std::int64_t frame;
    };
    // Targets inside a block, on a block edge, as a 64-bit int, and in the
    // past (run at the start of the next block).
    const Case cases[] = {{I(1000), 1000}, {I(4096), 4096}, {H(2000), 2000}, {I(130), 192}};
    // Every case needs its own server, because first_sound() looks at the whole output from frame
    // 0. The fixture's server is not used here.
    for (const Case& c : cases) {
        DirectServer fresh;
        // Three blocks bring the clock to 192, which puts the target 130 in the past: it is
        // expected at 192, the start of the next block. The other targets are still ahead.
        fresh.render(3);
        EXPECT_FALSE(fresh.server().handle_message(
            msg("/sched_at", c.target, blob(P(msg("/synth_new", "dc", 1000, 0, 0)))), fresh.me));
        fresh.render_to(static_cast<std::uint64_t>(c.frame) + 128);
        EXPECT_EQ(fresh.first_sound(), c.frame);
        EXPECT_TRUE(fresh.client.silent(30ms));  // success answers nothing
    }
}

TEST_F(Sched, SchedAtPutsEveryMessageOfABundleOnTheOneTargetWhateverItsTag) {
    // Each "dc" synth puts out 1.0 until its "amp" is set, so the two together give 2.0, and a
    // change to either one shows in the sum.
    send(msg("/synth_new", "dc", 1000, 0, 0));
    send(msg("/synth_new", "dc", 1001, 0, 0));
    d.render(2);
    // The two tags disagree on purpose, the outer a thousand seconds ahead and the inner
    // immediate. If either were obeyed, the changes would not both land on sample 48000.
    const osc::Bundle inner{tag_at(unix_now() + 1000.0),
                            {P(msg("/node_set", 1000, "amp", 0.25f)),
                             P(osc::Bundle{osc::TimeTag{0, 1}, {P(msg("/node_set", 1001, "amp", 0.5f))}})}};
    send(msg("/sched_at", 48000, blob(P(inner))));
    d.render(1);
    // One blob counts as one scheduled entry, however many messages it holds and however they are
    // nested.
    EXPECT_EQ(d.engine().scheduled(), 1u);
    d.render_to(48000 + 64);
    // The last sample before the target still has both synths at 1.0. On the target it is 0.25 +
    // 0.5 = 0.75, so both changes took effect on the same sample.
    EXPECT_EQ(d.sample(47999), 2.0f);
    EXPECT_EQ(d.sample(48000), 0.75f);
    EXPECT_TRUE(d.client.silent(30ms));
}

TEST_F(Sched, SchedAtArgumentsAndRefusedMessages) {
    // Three bytes with no terminating null cannot be an OSC string. The expected text is taken
    // from the decoder itself, so this test does not depend on its wording.
    const std::vector<std::uint8_t> garbage{'/', 'a', 'b'};
    const std::string decode_text = osc::decode_packet(garbage).error();
    // A well-formed packet, so that in the cases using it the sample target is the only thing to
    // refuse.
    const osc::Blob ok = blob(P(msg("/synth_new", "dc", 1000, 0, 0)));
    struct Case {
        osc::Message m;
        std::vector<Value> reply;
    };
    const char* kArgs = "expected (int64 sampleTarget, blob packet)";
    // The cases pin the order of the checks. A target of -1 without a blob is refused for its
    // range, not for the missing blob. In the last two the blob decodes but its message is
    // refused, and the failure then names the inner command instead of "/sched_at".
    const Case cases[] = {
        {msg("/sched_at"), fail_args("/sched_at", kArgs)},
        {msg("/sched_at", "x", ok), fail_args("/sched_at", kArgs)},
        {msg("/sched_at", 1.5f, ok), fail_args("/sched_at", kArgs)},
        {msg("/sched_at", 1.5, ok), fail_args("/sched_at", kArgs)},
        {msg("/sched_at", -1), fail_args("/sched_at", "sample target must be >= 0")},
        {msg("/sched_at", std::int64_t{-5}, ok), fail_args("/sched_at", "sample target must be >= 0")},
        {msg("/sched_at", 10), fail_args("/sched_at", kArgs)},
        {msg("/sched_at", 10, "blob"), fail_args("/sched_at", kArgs)},
        {msg("/sched_at", 10, osc::Blob{garbage}), fail_args("/sched_at", "bad packet blob: " + decode_text)},
        {msg("/sched_at", 10, blob(P(msg("/server_status")))),
         fail_args("/server_status", "/server_status cannot be scheduled in a timed bundle")},
        {msg("/sched_at", 10, blob(P(msg("/node_set", 77, "amp", 1.0f)))),
         fail_args("/node_set", "node 77 not found")},
    };
    // The call takes one reply and the silence check shows there is no second, so each refusal is
    // answered exactly once.
    for (const Case& c : cases) {
        const osc::Message r = call(c.m);
        EXPECT_EQ(r.address, "/fail");
        EXPECT_EQ(r.args, c.reply);
        EXPECT_TRUE(d.client.silent(20ms));
    }
    // A block has to run before the count means anything, since the engine picks up its commands
    // while rendering.
    d.render(1);
    EXPECT_EQ(d.engine().scheduled(), 0u);
    EXPECT_FALSE(osc::decode_packet(garbage).ok());
}

TEST_F(Sched, SchedAtSchedulesTheMessagesThatPass) {
    // Two of the three messages must be refused. The fill has a valid first triple, amp to 0.25,
    // and a bad count of -1 in the second, so it shows whether a message is dropped whole or
    // applied up to the error.
    send(msg("/sched_at", 640,
             blob(P(osc::Bundle{osc::TimeTag{0, 1},
                                {P(msg("/server_status")), P(msg("/synth_new", "dc", 1000, 0, 0)),
                                 P(msg("/node_fill", 1000, "amp", 1, 0.25f, "amp", -1, 0.5f))}}))));
    // Failures come back in the order of the messages in the bundle.
    auto a = d.client.recv();
    auto b = d.client.recv();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->args, fail_args("/server_status", "/server_status cannot be scheduled in a timed bundle"));
    EXPECT_EQ(b->args, fail_args("/node_fill", "numControls must be >= 0"));
    EXPECT_TRUE(d.client.silent(20ms));
    d.render_to(640 + 64);
    // With the first triple of the fill applied, sample 640 would read 0.25 instead of the synth's
    // untouched 1.0.
    EXPECT_EQ(d.first_sound(), 640);
    EXPECT_EQ(d.sample(640), 1.0f);  // the refused fill contributed nothing
}

TEST_F(Sched, SchedClearDiscardsBothQueues) {
    send(msg("/transport_set", 0, 120.0));
    // Reads and drops the "/done" so that the later call() gets its own reply. "/group_new" needs
    // no such read because it answers nothing on success here.
    d.client.recv();
    send(msg("/group_new", 1500, 0, 0));
    send(msg("/transport_group", 1500));
    d.client.recv();
    send(msg("/sched_at", 3000, blob(P(msg("/synth_new", "dc", 1000, 0, 0)))));
    EXPECT_EQ(call(msg("/sched_atTransport", 100, blob(P(msg("/synth_new", "dc", 1001, 0, 1500))))).args,
              done("/sched_atTransport"));
    d.render(1);
    // One entry waits in each queue before the clear; without this the zeros below would prove
    // nothing.
    EXPECT_EQ(d.engine().scheduled(), 1u);
    EXPECT_EQ(d.engine().scheduled_transport(), 1u);

    const osc::Message r = call(msg("/sched_clear"));
    EXPECT_EQ(r.address, "/done");
    EXPECT_EQ(r.args, done("/sched_clear"));
    d.render(1);
    EXPECT_EQ(d.engine().scheduled(), 0u);
    EXPECT_EQ(d.engine().scheduled_transport(), 0u);
    // The transport starts at frame 128, so a surviving transport entry would sound at 228 and a
    // surviving sample entry at 3000. Rendering to 4000 passes both, and -1 means nothing has
    // sounded.
    send(msg("/transport_play"));
    d.client.recv();
    d.render_to(4000);
    EXPECT_EQ(d.first_sound(), -1);
}

// ---- transport time -------------------------------------------------------------------

TEST_F(Sched, SchedAtTransportWaitsForPlayAndCountsFromTheOrigin) {
    EXPECT_EQ(call(msg("/transport_set", 0, 120.0)).args, done("/transport_set"));
    // The packet below puts its synth in this group. It has to exist and be bound first, or the
    // packet would be refused as not governed by the transport.
    send(msg("/group_new", 1500, 0, 0));
    EXPECT_EQ(call(msg("/transport_group", 1500)).args, done("/transport_group"));
    d.render(2);
    EXPECT_EQ(call(msg("/sched_atTransport", 100, blob(P(msg("/synth_new", "dc", 1000, 0, 1500))))).args,
              done("/sched_atTransport"));
    // Stopped: transport time stands still, nothing runs.
    d.render(20);
    EXPECT_EQ(d.first_sound(), -1);
    // After 22 blocks this is frame 1408, so the synth is due at 1508. The twenty stopped blocks
    // count for nothing.
    const std::uint64_t play_at = d.frames();
    EXPECT_EQ(call(msg("/transport_play")).args, done("/transport_play"));
    d.render(4);
    EXPECT_EQ(d.first_sound(), static_cast<std::int64_t>(play_at + 100));
}

TEST_F(Sched, SchedAtTransportTargetsAddToThePublishedOrigin) {
    EXPECT_EQ(call(msg("/transport_set", 0, 120.0)).args, done("/transport_set"));
    send(msg("/group_new", 1500, 0, 0));
    EXPECT_EQ(call(msg("/transport_group", 1500)).args, done("/transport_group"));
    // Play begins at frame 192. Five more blocks bring the engine to 512 and the transport clock
    // to 5 * 64 = 320, so a transport target of 400 is still ahead when it is sent.
    d.render(3);
    EXPECT_EQ(call(msg("/transport_play")).args, done("/transport_play"));
    d.render(5);  // playing from frame 192: the origin stays there
    EXPECT_EQ(query().at(6), H(320));
    EXPECT_EQ(
        call(msg("/sched_atTransport", std::int64_t{400}, blob(P(msg("/synth_new", "dc", 1000, 0, 1500)))))
            .args,
        done("/sched_atTransport"));
    // Transport sample 400 falls on engine frame 192 + 400 = 592, which is inside a block; the
    // extra 64 frames make sure that block is rendered.
    d.render_to(192 + 400 + 64);
    EXPECT_EQ(d.first_sound(), 192 + 400);
}

TEST_F(Sched, SchedAtTransportRefusals) {
    // Group 1500 does not exist yet, but the first two refusals speak of the transport and the
    // binding, so those are checked before the packet's own group.
    const osc::Blob ok = blob(P(msg("/synth_new", "dc", 1000, 0, 1500)));
    EXPECT_EQ(call(msg("/sched_atTransport", 10, ok)).args,
              fail_args("/sched_atTransport", "no transport defined"));
    EXPECT_EQ(call(msg("/transport_set", 0, 120.0)).args, done("/transport_set"));
    EXPECT_EQ(call(msg("/sched_atTransport", 10, ok)).args,
              fail_args("/sched_atTransport", "no group bound"));

    // group 1500 > group 1600 > synth 1001; synth 1002 sits in the root.
    send(msg("/group_new", 1500, 0, 0));
    send(msg("/group_new", 1600, 0, 1500));
    send(msg("/synth_new", "dc", 1001, 0, 1600));
    send(msg("/synth_new", "dc", 1002, 0, 0));
    send(msg("/synth_new", "dc", 1004, 0, 0));
    EXPECT_EQ(call(msg("/transport_group", 1500)).args, done("/transport_group"));

    // Four bytes that begin like a bundle header but stop short of "#bundle".
    const std::vector<std::uint8_t> garbage{'#', 'b', 'u', 'n'};
    const std::string decode_text = osc::decode_packet(garbage).error();
    const char* kArgs = "expected (int64 sampleTarget, blob packet)";
    struct Case {
        osc::Message m;
        std::vector<Value> reply;
    };
    // The cases run in order on one server whose nodes are not rebuilt in between, so a case added
    // or moved has to fit what the accepted ones before it did.
    const Case cases[] = {
        {msg("/sched_atTransport"), fail_args("/sched_atTransport", kArgs)},
        {msg("/sched_atTransport", "x", ok), fail_args("/sched_atTransport", kArgs)},
        {msg("/sched_atTransport", -1), fail_args("/sched_atTransport", "sample target must be >= 0")},
        {msg("/sched_atTransport", 10, 5), fail_args("/sched_atTransport", kArgs)},
        {msg("/sched_atTransport", 10, osc::Blob{garbage}),
         fail_args("/sched_atTransport", "bad packet blob: " + decode_text)},
        {msg("/sched_atTransport", 10, blob(P(msg("/node_free", 1002)))),
         fail_args("/sched_atTransport", "packet is not governed by the transport")},
        {msg("/sched_atTransport", 10, blob(P(msg("/synth_new", "dc", 1003, 0, 0)))),
         fail_args("/sched_atTransport", "packet is not governed by the transport")},
        {msg("/sched_atTransport", 10, blob(P(msg("/server_status")))),
         fail_args("/server_status", "/server_status cannot be scheduled in a timed bundle")},
        // A grandchild of the governed group (freeing it takes it out of the
        // translator's mirror before the check), the group itself, a move into it.
        {msg("/sched_atTransport", 10, blob(P(msg("/node_free", 1001)))), done("/sched_atTransport")},
        {msg("/sched_atTransport", 10, blob(P(msg("/group_freeAll", 1600)))), done("/sched_atTransport")},
        {msg("/sched_atTransport", 10, blob(P(msg("/node_run", 1500, 0)))), done("/sched_atTransport")},
        {msg("/sched_atTransport", 10, blob(P(msg("/node_before", 1004, 1600)))), done("/sched_atTransport")},
        // Nodes found outside first do not hide a later one inside.
        {msg("/sched_atTransport", 10,
             blob(P(osc::Bundle{osc::TimeTag{0, 1},
                                {P(msg("/node_run", 1002, 1, 1004, 1, 1002, 0)),
                                 P(msg("/synth_new", "dc", 1005, 0, 1600))}}))),
         done("/sched_atTransport")},
    };
    for (const Case& c : cases) {
        const osc::Message r = call(c.m);
        EXPECT_EQ(r.args, c.reply) << r.address;
        // Only done() gives a single element, so the size of the expected arguments also tells
        // which address the reply must have.
        EXPECT_EQ(r.address, c.reply.size() == 1 ? "/done" : "/fail");
        EXPECT_TRUE(d.client.silent(20ms));
    }
    // A packet whose every message is refused stops without any reply of its own.
    EXPECT_EQ(call(msg("/sched_atTransport", 10, blob(P(msg("/nope"))))).args,
              fail_args("/nope", "/nope cannot be scheduled in a timed bundle"));
    EXPECT_TRUE(d.client.silent(20ms));
}

// ---- the transport record ---------------------------------------------------------------

TEST_F(Sched, TransportCommandsBeforeAnyTransportFail) {
    // A query is answered even with no transport: zeros, both flags off and -1 for the group.
    EXPECT_EQ(query(), report(0, 0.0, false, false, 0.0, -1, 0));
    // All of these have well-formed arguments, which leaves the absent transport as the only
    // ground for refusal.
    for (const osc::Message& m : {msg("/transport_play"), msg("/transport_play", 1.0), msg("/transport_stop"),
                                  msg("/transport_group", 0), msg("/transport_locate", 1.0)}) {
        const osc::Message r = call(m);
        EXPECT_EQ(r.address, "/fail");
        EXPECT_EQ(r.args, fail_args(m.address.c_str(), "no transport defined"));
    }
}

TEST_F(Sched, TransportArgumentErrors) {
    struct Case {
        osc::Message m;
        const char* text;
    };
    const char* kBad = "originSample must be >= 0 and tempo > 0";
    // A 32-bit integer is accepted where 64 bits are expected, and a float where a double is, but
    // an integer is not accepted as a tempo. NaN belongs here because it is neither above nor
    // below zero: a test for "tempo <= 0" would let it through, one for "tempo > 0" does not.
    const Case before_set[] = {
        {msg("/transport_set"), "expected a 64-bit integer as argument 1, message ended"},
        {msg("/transport_set", "x", 120.0), "expected a 64-bit integer as argument 1, got a string"},
        {msg("/transport_set", 1.0f, 120.0), "expected a 64-bit integer as argument 1, got a float"},
        {msg("/transport_set", 0), "expected a double as argument 2, message ended"},
        {msg("/transport_set", 0, 120), "expected a double as argument 2, got an integer"},
        {msg("/transport_set", 0, 0.0), kBad},
        {msg("/transport_set", 0, -1.0), kBad},
        {msg("/transport_set", 0, std::nan("")), kBad},
        {msg("/transport_set", -1, 120.0), kBad},
        {msg("/transport_set", std::int64_t{-1}, 120.0f), kBad},
    };
    for (const Case& c : before_set) EXPECT_EQ(call(c.m).args, fail_args(c.m.address.c_str(), c.text));
    EXPECT_EQ(query(), report(0, 0.0, false, false, 0.0, -1, 0));  // nothing was made

    EXPECT_EQ(call(msg("/transport_set", 0, 120.0)).args, done("/transport_set"));
    // Gives the last case an id that exists but is not a group, so that it differs from the
    // unknown id 77.
    send(msg("/synth_new", "dc", 1000, 0, 0));
    // With a transport defined, these failures can only come from the arguments.
    const Case after_set[] = {
        {msg("/transport_play", "x"), "expected a double as argument 1, got a string"},
        {msg("/transport_play", 3), "expected a double as argument 1, got an integer"},
        {msg("/transport_locate"), "expected a double as argument 1, message ended"},
        {msg("/transport_locate", 2), "expected a double as argument 1, got an integer"},
        {msg("/transport_group"), "expected an integer as argument 1, message ended"},
        {msg("/transport_group", 1.0f), "expected an integer as argument 1, got a float"},
        {msg("/transport_group", 77), "unknown group 77"},
        {msg("/transport_group", 1000), "unknown group 1000"},  // a synth
    };
    for (const Case& c : after_set) EXPECT_EQ(call(c.m).args, fail_args(c.m.address.c_str(), c.text));
    // None of the refused calls may have started playback, moved the position or bound a group.
    EXPECT_EQ(query(), report(0, 120.0, true, false, 0.0, -1, 0));  // unchanged
}

TEST_F(Sched, TransportRecordFollowsEachCommand) {
    send(msg("/group_new", 1500, 0, 0));
    // A command and the full report expected right after it, so side effects on other fields show
    // as well.
    struct Step {
        osc::Message m;
        std::vector<Value> after;  // the report once the command is done
    };
    // The steps build on each other and their order matters. Play with an argument moves the
    // position, play without one keeps it, and stop keeps it too. A group of 0 binds the root,
    // while -1 and -7 both unbind and read back as -1. The clock stays 0 because no block is
    // rendered.
    const Step steps[] = {
        {msg("/transport_set", std::int64_t{96000}, 90.0), report(96000, 90.0, true, false, 0.0, -1, 0)},
        {msg("/transport_play", 2.5), report(96000, 90.0, true, true, 2.5, -1, 0)},
        {msg("/transport_play"), report(96000, 90.0, true, true, 2.5, -1, 0)},
        {msg("/transport_play", 1.5f), report(96000, 90.0, true, true, 1.5, -1, 0)},
        {msg("/transport_locate", 8.0), report(96000, 90.0, true, true, 8.0, -1, 0)},
        {msg("/transport_stop"), report(96000, 90.0, true, false, 8.0, -1, 0)},
        {msg("/transport_group", 1500), report(96000, 90.0, true, false, 8.0, 1500, 0)},
        {msg("/transport_play"), report(96000, 90.0, true, true, 8.0, 1500, 0)},
        // Setting again stops, resets the position and keeps the group.
        {msg("/transport_set", 48000, 120.0f), report(48000, 120.0, true, false, 0.0, 1500, 0)},
        {msg("/transport_group", -1), report(48000, 120.0, true, false, 0.0, -1, 0)},
        {msg("/transport_group", 0), report(48000, 120.0, true, false, 0.0, 0, 0)},
        {msg("/transport_group", -7), report(48000, 120.0, true, false, 0.0, -1, 0)},
    };
    for (const Step& s : steps) {
        const osc::Message r = call(s.m);
        EXPECT_EQ(r.address, "/done") << s.m.address;
        EXPECT_EQ(r.args, done(s.m.address.c_str()));
        EXPECT_EQ(query(), s.after) << s.m.address;
    }
}

TEST_F(Sched, TransportTellsTheEngineWhichGroupItGovernsAndWhetherItRuns) {
    send(msg("/group_new", 1500, 0, 0));
    // The synth sits inside the group, so its output of 1.0 or 0.0 shows whether the group is
    // running in each block. The sample indices 0, 64, 128 and so on are the first frames of
    // successive blocks.
    send(msg("/synth_new", "dc", 1000, 0, 1500));
    call(msg("/transport_set", 0, 120.0));
    d.render(1);
    EXPECT_EQ(d.sample(0), 1.0f);  // not governed yet: it runs
    call(msg("/transport_group", 1500));
    d.render(1);
    EXPECT_EQ(d.sample(64), 0.0f);  // governed while stopped: paused
    EXPECT_FALSE(d.engine().transport_running());
    call(msg("/transport_play"));
    d.render(1);
    EXPECT_EQ(d.sample(128), 1.0f);
    EXPECT_TRUE(d.engine().transport_running());
    EXPECT_EQ(query().at(6), H(64));  // the position clock: one block played
    call(msg("/transport_stop"));
    d.render(1);
    EXPECT_EQ(d.sample(192), 0.0f);
    // Play and set are sent with no block between them, so the engine sees both before it renders
    // again. The later one must win, which leaves the group paused at frame 256.
    call(msg("/transport_play"));
    call(msg("/transport_set", 0, 60.0));  // stops
    d.render(1);
    EXPECT_EQ(d.sample(256), 0.0f);
    EXPECT_FALSE(d.engine().transport_running());
    // The transport is still stopped at this point; the synth sounds again only because its group
    // is no longer governed.
    call(msg("/transport_group", -1));  // released: runs again
    d.render(1);
    EXPECT_EQ(d.sample(320), 1.0f);
}

// The report that the governed group ended comes back after a new group
// took its id and was bound: the new binding stays, in the record and in
// the engine, and packets in transport time go on being taken.
TEST_F(Sched, ALateReportOfTheGovernedGroupsEndLeavesALaterGroupOfItsIdBound) {
    call(msg("/transport_set", 0, 120.0));
    send(msg("/group_new", 1500, 0, 0));
    EXPECT_EQ(call(msg("/transport_group", 1500)).args, done("/transport_group"));
    d.render(1);
    // No block is rendered between the free, the new group and the new binding, so the engine's
    // report on the old group can only arrive after all three. Handling that report by id alone
    // would unbind the new group.
    send(msg("/node_free", 1500));
    send(msg("/group_new", 1500, 0, 0));
    EXPECT_EQ(call(msg("/transport_group", 1500)).args, done("/transport_group"));
    d.render(2);  // the old group's end comes back now
    EXPECT_EQ(query().at(5), I(1500));
    EXPECT_EQ(call(msg("/sched_atTransport", 100, blob(P(msg("/synth_new", "dc", 1000, 0, 1500))))).args,
              done("/sched_atTransport"));
    // These four blocks are 256 frames, well past the target of 100, yet nothing may sound because
    // the transport is stopped. Play then starts at frame 448 and the synth is due at 548.
    d.render(4);
    EXPECT_EQ(d.first_sound(), -1);  // governed and stopped
    const std::uint64_t play_at = d.frames();
    EXPECT_EQ(call(msg("/transport_play")).args, done("/transport_play"));
    d.render(4);
    EXPECT_EQ(d.first_sound(), static_cast<std::int64_t>(play_at + 100));

    // Freeing the group bound now unbinds it.
    send(msg("/node_free", 1500));
    // The same free without a rebinding: once the engine reports the end of the group, the record
    // must go back to -1.
    d.render(2);
    EXPECT_EQ(query().at(5), I(-1));
}

// ---- a full command ring -----------------------------------------------------------------

TEST_F(Sched, FullCommandRingChangesNoRecord) {
    send(msg("/group_new", 1500, 0, 0));
    send(msg("/group_new", 1600, 0, 0));
    call(msg("/transport_set", 100, 120.0));
    call(msg("/transport_group", 1500));
    call(msg("/transport_play", 3.0));
    // One block lets the engine take the setup commands and brings the clock to 64. From here
    // until the end of the loop nothing is rendered, so a full ring stays full.
    d.render(1);
    const std::vector<Value> held = report(100, 120.0, true, true, 3.0, 1500, 64);
    // Every later comparison is against this report, so the test stops if the starting point is
    // wrong.
    ASSERT_EQ(query(), held);

    d.fill_ring();
    const char* kFull = "command FIFO full";
    // Each of these would succeed with room in the ring. Group 1600, for one, exists, so the full
    // ring is the only possible cause of the failure.
    const osc::Message refused[] = {
        msg("/transport_set", 0, 60.0),
        msg("/transport_play", 9.0),
        msg("/transport_stop"),
        msg("/transport_group", 1600),
        msg("/transport_group", -1),
        msg("/sched_clear"),
        msg("/sched_at", 5000, blob(P(msg("/synth_new", "dc", 1000, 0, 1500)))),
        msg("/sched_atTransport", 5000, blob(P(msg("/synth_new", "dc", 1001, 0, 1500)))),
    };
    for (const osc::Message& m : refused) {
        const osc::Message r = call(m);
        EXPECT_EQ(r.address, "/fail") << m.address;
        EXPECT_EQ(r.args, fail_args(m.address.c_str(), kFull));
        // Reading the record works with a full ring. It must be identical after each refusal, so a
        // command may not update the record before it knows that the engine will get the change.
        EXPECT_EQ(query(), held) << m.address;
    }
    // Locating sends the engine nothing, so it still works.
    EXPECT_EQ(call(msg("/transport_locate", 4.0)).args, done("/transport_locate"));
    EXPECT_EQ(query().at(4), D(4.0));

    // The engine kept what it had: governed group 1500, running.
    d.render(1);
    // Rendering lets the engine consume what was queued. Had a refused stop or rebinding slipped
    // in, it would show here, as would a scheduled entry.
    EXPECT_TRUE(d.engine().transport_running());
    EXPECT_EQ(d.engine().scheduled() + d.engine().scheduled_transport(), 0u);
}

// ---- refusals leave no trace ---------------------------------------------------------

// A transport governing group 5000 (inside it synth 5100; beside it group
// 5001 "drums" with 5101 and 5105, and 5106 in the root), playing.
const std::vector<osc::Message> kRefusalSetup = {
    msg("/transport_set", 0, 120.0),
    msg("/group_new", 5000, 0, 0, 5001, 1, 0, "drums"),
    msg("/synth_new", "dc", 5100, 0, 5000),
    msg("/synth_new", "dc", 5101, 0, 5001),
    msg("/synth_new", "dc", 5105, 1, 5001),
    msg("/synth_new", "dc", 5106, 1, 0),
    msg("/transport_group", 5000),
    msg("/transport_play"),
};

// Everything `s` answered before the reply to a "/server_sync" sent now.
std::vector<std::string> answered(DirectServer& s) {
    // The sync works as an end marker: whatever is read before its reply belongs to earlier
    // messages. This avoids waiting for a timeout to learn that there is nothing more.
    EXPECT_FALSE(s.server().handle_message(msg("/server_sync", 77), s.me));
    std::vector<std::string> out;
    while (auto r = s.client.recv()) {
        if (r->address == "/server_sync.reply" && r->args == std::vector<Value>{I(77)}) return out;
        // Replies become strings, so two servers can be compared with one equality and a mismatch
        // prints readably.
        out.push_back(r->address + " " + debug_args(r->args));
    }
    // Reached when the client runs dry before the marker. The failure is recorded without stopping
    // the test, and what was read is still returned.
    ADD_FAILURE() << "no /server_sync.reply";
    return out;
}

// `s` after kRefusalSetup and two blocks, its answers read, and its command
// ring then filled when `full_ring`.
void set_up(DirectServer& s, bool full_ring) {
    // Both servers of a comparison go through exactly these steps, so any later difference comes
    // from the refused packet.
    for (const osc::Message& m : kRefusalSetup) EXPECT_FALSE(s.server().handle_message(m, s.me));
    s.render(2);
    (void)answered(s);
    // Filling comes last because the setup needs room in the ring and rendering would empty it
    // again.
    if (full_ring) s.fill_ring();
}

// What `s` answers from here on: the tree with controls, every node in
// `ids`, then a synth with an automatic id, a synth on 5103, and the tree
// again.
std::vector<std::string> answers(DirectServer& s, std::initializer_list<std::int32_t> ids) {
    std::vector<std::string> out;
    const auto ask = [&](const osc::Message& m) {
        EXPECT_FALSE(s.server().handle_message(m, s.me));
        for (std::string& r : answered(s)) out.push_back(std::move(r));
    };
    ask(msg("/group_queryTree", 0, 1));
    for (std::int32_t id : ids) ask(msg("/node_query", id));
    // An automatic id used up by a refused packet would give this synth a different id than on the
    // other server, which the second tree then shows.
    ask(msg("/synth_new", "dc", -1, 1, 0));
    // The refused packets also try to create 5103. If it were still recorded as taken, this
    // message would fail on one server only.
    ask(msg("/synth_new", "dc", 5103, 1, 0));
    s.render(2);
    ask(msg("/group_queryTree", 0, 1));
    return out;
}

// A scheduled packet or timed bundle refused after its messages were
// translated leaves the tree, the node ids and the definitions as they were:
// a server that was sent the refused packet answers every later command and
// query exactly as one that never saw it.
TEST(SchedRefusal, LeavesTheTreeTheIdsAndTheDefinitionsAsTheyWere) {
    // Outside the governed group 5000: a new synth (the lost node of old),
    // one with an automatic id, a replacement, a named group, a move, a
    // rename, a control value and a free.
    const std::vector<osc::Packet> outside = {
        P(msg("/synth_new", "dc", 5103, 0, 0)),
        P(msg("/synth_new", "dc", -1, 1, 5001)),
        P(msg("/synth_new", "counter", 5104, 4, 5101)),
        P(msg("/group_new", 5200, 0, 5001, "fills")),
        P(msg("/node_before", 5105, 5200)),
        P(msg("/group_name", 5001, "renamed")),
        P(msg("/node_set", 5105, "amp", 0.5f)),
        P(msg("/node_free", 5106)),
    };
    // The two additions touch group 5000, so this packet gets past the check for being governed
    // and is refused only later, at the full ring. By then all of its messages have been
    // translated.
    std::vector<osc::Packet> governed = outside;
    governed.push_back(P(msg("/synth_new", "dc", 5107, 1, 5000)));
    governed.push_back(P(msg("/node_free", 5100)));
    const osc::Blob outside_blob = blob(P(osc::Bundle{osc::TimeTag{0, 1}, outside}));
    const osc::Blob governed_blob = blob(P(osc::Bundle{osc::TimeTag{0, 1}, governed}));

    // full_ring selects the ring's state during setup, and reply holds the arguments of the single
    // "/fail" expected.
    struct Case {
        const char* name;
        bool full_ring;
        osc::Packet refused;
        std::vector<Value> reply;
    };
    // A packet sent through a scheduling command fails under that command's address. A timed
    // bundle has no address of its own and fails as "#bundle".
    const Case cases[] = {
        {"not governed", false, P(msg("/sched_atTransport", 48000, outside_blob)),
         fail_args("/sched_atTransport", "packet is not governed by the transport")},
        {"transport, full ring", true, P(msg("/sched_atTransport", 48000, governed_blob)),
         fail_args("/sched_atTransport", "command FIFO full")},
        {"sample, full ring", true, P(msg("/sched_at", 48000, governed_blob)),
         fail_args("/sched_at", "command FIFO full")},
        {"timed bundle, full ring", true, P(osc::Bundle{tag_at(unix_now() + 1000.0), governed}),
         fail_args("#bundle", "command FIFO full")},
    };
    // Covers the nodes from the setup as well as those the refused packets would have made, so
    // both lost nodes and leftover ones are noticed.
    const auto kIds = {5000, 5001, 5100, 5101, 5103, 5104, 5105, 5106, 5107, 5200};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DirectServer refused;
        DirectServer untouched;
        for (DirectServer* s : {&refused, &untouched}) set_up(*s, c.full_ring);
        // Goes through handle_packet because one of the cases is a bundle rather than a message.
        EXPECT_FALSE(refused.server().handle_packet(c.refused, refused.me));
        const std::vector<std::string> reply = answered(refused);
        // Exactly one reply: the messages inside must not fail on their own, or the refusal would
        // not have come after their translation.
        ASSERT_EQ(reply, std::vector<std::string>{"/fail " + debug_args(c.reply)});
        // Both servers advance by the same amount to keep their clocks equal, and the full rings
        // are emptied so that answers() can create its synths.
        for (DirectServer* s : {&refused, &untouched}) s->render(2);

        const std::vector<std::string> got = answers(refused, kIds);
        const std::vector<std::string> want = answers(untouched, kIds);
        // Ten node queries and two trees make at least 12 answers. Without this, two empty lists
        // would compare equal and prove nothing.
        ASSERT_GT(want.size(), 11u);
        EXPECT_EQ(got, want);
    }
}

// A message that fails part way through, inside a scheduled packet or a
// timed bundle (a second triple with a bad add action after a first group,
// a free whose second id is not one), is answered "/fail" and leaves no
// trace; the messages around it are scheduled. A server sent the packet
// answers everything after as one sent only the messages that pass.
TEST(SchedRefusal, AMessageThatFailsPartWayLeavesNoTraceAndTheOthersRun) {
    const osc::Message first = msg("/synth_new", "dc", 6000, 0, 0);
    const osc::Message last = msg("/node_set", 5105, "amp", 0.25f);
    // Each message does something valid before its error: 6100 is a proper group ahead of 6101
    // with add action 9, and 5106 can be freed ahead of "x". Undoing has to remove 6100 and keep
    // 5106.
    const std::vector<osc::Message> failing = {
        msg("/group_new", 6100, 0, 0, 6101, 9, 0),
        msg("/node_free", 5106, "x"),
    };
    // The failing messages stand between the passing ones, so undoing them must neither disturb
    // what came before nor prevent what follows.
    std::vector<osc::Packet> whole{P(first)};
    for (const osc::Message& m : failing) whole.push_back(P(m));
    whole.push_back(P(last));
    const std::vector<osc::Packet> passing{P(first), P(last)};

    struct Case {
        const char* name;
        // Wraps a list of messages in the kind of packet under test, so both servers get the same
        // wrapping and differ only in the failing messages.
        std::function<osc::Packet(const std::vector<osc::Packet>&)> packet;
    };
    const Case cases[] = {
        {"sample",
         [](const std::vector<osc::Packet>& ms) {
             // Setup and the blocks below bring the engine to frame 256 when the queue is counted,
             // so a target of 480 is still ahead.
             return P(msg("/sched_at", 480, blob(P(osc::Bundle{osc::TimeTag{0, 1}, ms}))));
         }},
        {"timed bundle", [](const std::vector<osc::Packet>& ms) { return P(osc::Bundle{tag_at(unix_now() + 1000.0), ms}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DirectServer refused;
        DirectServer untouched;
        for (DirectServer* s : {&refused, &untouched}) set_up(*s, false);
        EXPECT_FALSE(refused.server().handle_packet(c.packet(whole), refused.me));
        const std::vector<std::string> reply = answered(refused);
        // Checked first because the loop below indexes the replies by the failing messages.
        ASSERT_EQ(reply.size(), failing.size());
        // rfind with position 0 matches only at the start of the string, so this compares the
        // command named in the failure and leaves its wording open.
        for (std::size_t i = 0; i < failing.size(); ++i)
            EXPECT_EQ(reply[i].rfind("/fail [\"" + failing[i].address + "\"", 0), 0u) << reply[i];
        EXPECT_FALSE(untouched.server().handle_packet(c.packet(passing), untouched.me));
        // Shows that the passing messages succeed by themselves, so every reply above came from
        // the failing ones.
        EXPECT_TRUE(answered(untouched).empty());
        for (DirectServer* s : {&refused, &untouched}) {
            s->render(2);
            EXPECT_EQ(s->engine().scheduled(), 1u);
        }

        // 6100 and 6101 must be equally unknown to both servers, and 5106 equally present.
        const auto ids = {5001, 5105, 5106, 6000, 6100, 6101};
        const std::vector<std::string> got = answers(refused, ids);
        const std::vector<std::string> want = answers(untouched, ids);
        // Six node queries and two trees give 8. The two synths answers() creates must add
        // nothing, since success is silent.
        ASSERT_EQ(want.size(), ids.size() + 2) << "two trees and an answer per node";
        EXPECT_EQ(got, want);
    }
}

// The counterpart of the test with a full ring and a bound group: with no group bound there is
// nothing to pause or resume in the engine, so play, stop and set only change the record and must
// succeed.
TEST_F(Sched, WithoutAGovernedGroupPlayAndStopNeedNoRoomInTheRing) {
    call(msg("/transport_set", 0, 120.0));
    d.fill_ring();
    EXPECT_EQ(call(msg("/transport_play", 1.0)).args, done("/transport_play"));
    EXPECT_EQ(call(msg("/transport_stop")).args, done("/transport_stop"));
    EXPECT_EQ(call(msg("/transport_set", 5, 60.0)).args, done("/transport_set"));
    EXPECT_EQ(query(), report(5, 60.0, true, false, 0.0, -1, 0));
}

// ---- over UDP: notifications -------------------------------------------------------------

class TransportNotify : public ::testing::Test {
  protected:
    // The client and the watcher join the notify list and the bystander does not, so tests can
    // compare who hears a report. A failed ASSERT here keeps the test body from running.
    void SetUp() override {
        watcher = h.new_client();
        for (UdpClient* c : {&client, watcher.get()}) {
            c->send(msg("/server_notify", 1));
            auto r = c->recv();
            ASSERT_TRUE(r.has_value());
            ASSERT_EQ(r->address, "/done");
        }
        bystander = h.new_client();
    }

    // Declared first because the reference below binds to a member of it, and because members are
    // destroyed in reverse order, which lets the extra clients go before the server.
    ServerHarness h{timing_options()};
    UdpClient& client = h.client;
    std::unique_ptr<UdpClient> watcher;
    std::unique_ptr<UdpClient> bystander;
};

TEST_F(TransportNotify, ChangesAreAnsweredThenBroadcastInOrder) {
    client.send(msg("/group_new", 1500, 0, 0));
    // Both listeners read up to the report of the new group, so the first packets read in the loop
    // belong to the step itself.
    ASSERT_TRUE(client.recv_until("/node_start").has_value());
    ASSERT_TRUE(watcher->recv_until("/node_start").has_value());
    // What is expected of the report, without the defined flag, which is 1 in every step, and
    // without the clock.
    struct Step {
        osc::Message m;
        std::int64_t origin;
        double tempo;
        bool playing;
        double position;
        std::int32_t group;
    };
    const Step steps[] = {
        {msg("/transport_set", 0, 120.0), 0, 120.0, false, 0.0, -1},
        {msg("/transport_play"), 0, 120.0, true, 0.0, -1},
        {msg("/transport_locate", 2.0), 0, 120.0, true, 2.0, -1},
        {msg("/transport_group", 1500), 0, 120.0, true, 2.0, 1500},
        {msg("/transport_stop"), 0, 120.0, false, 2.0, 1500},
        {msg("/transport_set", 480, 100.0), 480, 100.0, false, 0.0, 1500},
    };
    for (const Step& s : steps) {
        client.send(s.m);
        // The sender, on the notify list itself, hears "/done" first.
        auto first = client.recv();
        auto second = client.recv();
        ASSERT_TRUE(first && second) << s.m.address;
        EXPECT_EQ(first->address, "/done");
        EXPECT_EQ(first->args, done(s.m.address.c_str()));
        EXPECT_EQ(second->address, "/transport_query.reply");
        auto seen = watcher->recv();
        ASSERT_TRUE(seen.has_value());
        EXPECT_EQ(seen->address, "/transport_query.reply");
        for (const osc::Message* r : {&*second, &*seen}) {
            ASSERT_EQ(r->args.size(), 7u);
            // Only the first six fields have predictable values. The seventh is the clock of a
            // running engine, so its type is all that is checked.
            const std::vector<Value> head(r->args.begin(), r->args.begin() + 6);
            EXPECT_EQ(head, (std::vector<Value>{H(s.origin), D(s.tempo), I(1), I(s.playing ? 1 : 0),
                                                D(s.position), I(s.group)}))
                << s.m.address;
            EXPECT_TRUE(std::holds_alternative<std::int64_t>(r->args[6]));
        }
    }
    // Failures and queries are not broadcast.
    client.send(msg("/transport_group", 99));
    client.send(msg("/transport_query"));
    // Everything received before the sync's reply. Exactly two packets means that neither the
    // failure nor the query also produced a broadcast to this listed client.
    auto before = client.sync();
    ASSERT_EQ(before.size(), 2u);
    EXPECT_EQ(before[0].args, fail_args("/transport_group", "unknown group 99"));
    EXPECT_EQ(before[1].address, "/transport_query.reply");
    // The longer wait comes first; by the time the bystander is checked, a stray packet has had
    // that time to arrive too.
    EXPECT_TRUE(watcher->silent(100ms));
    EXPECT_TRUE(bystander->silent(10ms));
}

TEST_F(TransportNotify, FreeingTheGovernedGroupUnbindsTheTransport) {
    client.send(msg("/group_new", 1500, 0, 0));
    client.send(msg("/transport_set", 0, 120.0));
    client.send(msg("/transport_group", 1500));
    // The order matters: the client's sync confirms that the server has handled the three
    // commands, so their reports are already sent when the watcher's sync clears them away.
    client.sync();
    watcher->sync();  // drops the reports so far
    client.send(msg("/node_free", 1500));
    auto r = watcher->recv_until("/transport_query.reply");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->args.at(5), I(-1));
    // The client is on the notify list too, so the next report may be the broadcast or the answer
    // to this query. Either must show a transport that is still defined but has no group.
    client.send(msg("/transport_query"));
    auto q = client.recv_until("/transport_query.reply");
    ASSERT_TRUE(q.has_value());
    EXPECT_EQ(q->args.at(2), I(1));
    EXPECT_EQ(q->args.at(5), I(-1));
}

TEST_F(TransportNotify, SchedAtOverUdpRunsOnItsSampleAndAnswersOnlyFailures) {
    // The counter synth reports how many frames it has run: with the clock
    // held at G it shows G - 1 - start.
    h.pause_clock();
    client.send(msg("/clock_query"));
    auto c = client.recv_until("/clock_query.reply");
    ASSERT_TRUE(c.has_value());
    const std::int64_t held = std::get<std::int64_t>(c->args.at(0));
    // The clock is held, so the target is certain to be ahead when the message arrives, however
    // long the network takes.
    const std::int64_t target = held + 777;
    client.send(
        msg("/sched_at", std::int64_t{target}, blob(P(msg("/synth_new", "counter", 1000, 0, 0, "bus", 5)))));
    // The sync also confirms that the packet was handled before the clock moves on, and the empty
    // list shows that success is not answered.
    EXPECT_TRUE(client.sync().empty());
    h.resume_clock();
    auto start = watcher->recv_until("/node_start");
    ASSERT_TRUE(start.has_value());
    EXPECT_EQ(start->args.at(0), I(1000));
    // Lets the counter run on for a while, so the result does not depend on catching the very
    // first block.
    std::this_thread::sleep_for(20ms);
    h.pause_clock();
    client.send(msg("/clock_query"));
    c = client.recv_until("/clock_query.reply");
    ASSERT_TRUE(c.has_value());
    const std::int64_t now = std::get<std::int64_t>(c->args.at(0));
    client.send(msg("/bus_get", 5));
    auto b = client.recv_until("/bus_get.reply");
    ASSERT_TRUE(b.has_value());
    const float count = std::get<float>(b->args.at(1));
    // With a start at frame 777 and the clock held at 1000, the counter shows 1000 - 1 - 777 =
    // 222, and 1000 - 1 - 222 gives back 777. A start one sample off would miss the target by
    // exactly one.
    EXPECT_EQ(now - 1 - static_cast<std::int64_t>(count), target);
    h.resume_clock();
}

}  // namespace
}  // namespace tarnweave::oscserver
