// The translator's MIDI commands and the translation of channel-voice
// messages into engine commands.
#include "src/osc/translate/midi/midi.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "src/midi/message.hpp"
#include "src/store/defstore.hpp"
#include "tests/osc/translate/helpers.hpp"
#include "tests/support/alloc_counter.hpp"
#include "tests/support/graph_members.hpp"

namespace tarnweave::translate {
namespace {

using namespace test_support;
using ::tarnweave::midi::ChannelVoiceMessage;
using ::tarnweave::midi::scale_14bit;
using ::tarnweave::midi::scale_7bit;
using ::tarnweave::midi::scale_velocity;

// With max_nodes 100 the MIDI voice range is [1600, 1800).
constexpr std::int32_t kFirstVoice = 1600;

// Sends one command and returns its status. With no list given, the engine commands land in a
// local list that is dropped on return, so such a caller sees just the status and the changes left
// in the translator.
Status run(CmdTranslator& t, const char* address, std::vector<osc::Value> args,
           engine::CmdList* out = nullptr) {
    engine::CmdList local;
    return t.translate(msg(address, std::move(args)), out ? *out : local);
}

const engine::cmd::AddSynth& add_synth(const engine::Cmd& c) {
    return as<engine::cmd::AddSynth>(c);
}

// Control value of a synth in the mirror.
float control(const CmdTranslator& t, std::int32_t id, std::size_t index) {
    // The mirror gives a null pointer for an id it does not hold. EXPECT_NE records the failure
    // but lets the function go on, and ASSERT_NE cannot stand in a function that returns a value,
    // so the next check must guard the dereference. NAN then fails the caller's comparison too,
    // since it equals nothing.
    const MirrorNode* n = t.mirror().get(id);
    EXPECT_NE(n, nullptr);
    if (!n || !n->body.synth()) return NAN;
    // For "default" the tests below rely on index 0 being "freq", 1 "amp" and 2 "gate".
    return n->body.synth()->controls.at(index);
}

TEST(MidiCommands, ErrorTextsOfTheThreeCommands) {
    struct Case {
        const char* address;
        std::vector<osc::Value> args;
        const char* text;
    };
    // Both limits lie one step past the last good value: channel 256 and controller 256 are
    // refused, while 255 is accepted for both in the next test. Selectors are matched by case, so
    // "Note" is unknown, and a quote inside a refused selector comes back escaped in the error
    // text.
    const std::vector<Case> cases = {
        {"/midi_bind", {i(0)}, "expected: channel, instrument [, target, addAction, gate]"},
        {"/midi_bind", {f(0), s("default")}, "expected: channel, instrument [, target, addAction, gate]"},
        {"/midi_bind", {i(0), i(1)}, "expected: channel, instrument [, target, addAction, gate]"},
        {"/midi_bind", {i(256), s("default")}, "MIDI channel out of range (0-255)"},
        {"/midi_bind", {i(-1), s("default")}, "MIDI channel out of range (0-255)"},
        {"/midi_bind", {i(0), s("default"), i(0), i(5)}, "add action must be 0-4"},
        {"/midi_bind", {i(0), s("default"), i(0), i(-1)}, "add action must be 0-4"},
        {"/midi_map", {i(0), s("cc1")}, "expected: channel, selector, name"},
        {"/midi_map", {i(0), s("cc1"), s("x"), s("y")}, "expected: channel, selector, name"},
        {"/midi_map", {i(0), s("cc1"), i(3)}, "expected: channel, selector, name"},
        {"/midi_map", {i(256), s("cc1"), s("x")}, "MIDI channel out of range (0-255)"},
        {"/midi_map", {i(7), s("cc1"), s("x")}, "channel 7 is not bound"},
        {"/midi_map", {i(1), s("cc"), s("x")}, "bad cc selector"},
        {"/midi_map", {i(1), s("cc256"), s("x")}, "bad cc selector"},
        {"/midi_map", {i(1), s("cc300"), s("x")}, "bad cc selector"},
        {"/midi_map", {i(1), s("prog"), s("x")}, "bad prog selector"},
        {"/midi_map", {i(1), s("program5"), s("x")}, "bad prog selector"},
        {"/midi_map", {i(1), s("Note"), s("x")}, "unknown MIDI selector \"Note\""},
        {"/midi_map", {i(1), s("mo\"d"), s("x")}, "unknown MIDI selector \"mo\\\"d\""},
        {"/midi_unbind", {}, "expected: channel"},
        {"/midi_unbind", {s("0")}, "expected: channel"},
        {"/midi_unbind", {i(300)}, "MIDI channel out of range (0-255)"},
    };
    CmdTranslator t = fresh();
    // Channel 1 must be bound, or its selector cases would stop at "channel 1 is not bound" before
    // the selector is read. Channel 7 has to stay unbound for the case that expects that text.
    ASSERT_TRUE(run(t, "/midi_bind", {i(1), s("default")}));
    for (const Case& c : cases) {
        Status st = run(t, c.address, c.args);
        ASSERT_FALSE(st.ok()) << c.address << " " << c.text;
        EXPECT_EQ(st.error(), c.text) << c.address;
    }
    // Failed commands left the table as it was.
    ASSERT_EQ(t.midi().bindings.size(), 1u);
    // A refused "cc256" or "cc300" must not have been cut down to eight bits and stored, as 0 or
    // 44 for instance.
    EXPECT_TRUE(t.midi().bindings.at(1).cc.empty());
    EXPECT_TRUE(t.midi().bindings.at(1).programs.empty());
}

TEST(MidiCommands, BindReadsOptionalArgumentsAndMapSetsEachSlot) {
    CmdTranslator t = fresh();
    // A float target counts as absent; gate is any int but 0.
    ASSERT_TRUE(run(t, "/midi_bind", {i(200), s("lead"), f(3), i(1), i(7), s("extra")}));
    // The reference points into the translator's own table, so the checks after the loop read what
    // the "/midi_map" commands wrote, without a second lookup.
    const auto& b = t.midi().bindings.at(200);
    EXPECT_EQ(b.instrument, "lead");
    // The float 3 is not converted to a target of 3. Its place still counts, so the add action and
    // the gate after it are read from their own positions, and the sixth argument is ignored.
    EXPECT_EQ(b.target, 0);
    EXPECT_EQ(b.action, 1);
    EXPECT_TRUE(b.gate);
    EXPECT_FALSE(b.graph_instance);
    // "vel" and "velocity" name one slot, so both are set here to show that the later one wins.
    // "cc+7" is read as controller 7, with the plus sign accepted, and "cc255" is the highest
    // controller.
    for (auto [sel, name] : std::vector<std::pair<const char*, const char*>>{{"note", "f"},
                                                                             {"vel", "v1"},
                                                                             {"velocity", "v2"},
                                                                             {"gate", "g"},
                                                                             {"bend", "b"},
                                                                             {"pressure", "p"},
                                                                             {"poly", "pp"},
                                                                             {"cc74", "cut"},
                                                                             {"cc+7", "vol"},
                                                                             {"cc255", "hi"},
                                                                             {"prog5", "other"}})
        ASSERT_TRUE(run(t, "/midi_map", {i(200), s(sel), s(name)})) << sel;
    EXPECT_EQ(b.freq_control, "f");
    EXPECT_EQ(b.amp_control, "v2");
    EXPECT_EQ(b.gate_control, "g");
    EXPECT_EQ(b.bend_control, "b");
    EXPECT_EQ(b.pressure_control, "p");
    EXPECT_EQ(b.poly_control, "pp");
    EXPECT_EQ(b.cc.at(74), "cut");
    EXPECT_EQ(b.cc.at(7), "vol");
    EXPECT_EQ(b.cc.at(255), "hi");
    EXPECT_EQ(b.programs.at(5), "other");
}

TEST(MidiTranslation, NoteOnStartsASynthAndNoteOffFreesIt) {
    CmdTranslator t = fresh();
    engine::CmdList out;
    // Unbound channel: nothing, no error.
    ASSERT_TRUE(t.translate_midi(ChannelVoiceMessage::note_on(0, 60, scale_velocity(127)), out));
    EXPECT_TRUE(out.empty());

    ASSERT_TRUE(run(t, "/midi_bind", {i(0), s("default")}));
    ASSERT_TRUE(t.translate_midi(ChannelVoiceMessage::note_on(0, 60, scale_velocity(64)), out));
    ASSERT_EQ(out.size(), 1u);
    // The first id of the range is still free, which shows that the note on the unbound channel
    // took none.
    EXPECT_EQ(add_synth(out[0]).id, kFirstVoice);
    // The pitch is 440 * 2^((60 - 69) / 12) = 261.62555. A tolerance of a few float steps allows
    // for rounding in the power; for note 69 the exponent is 0, so the test can ask for exactly
    // 440 there.
    EXPECT_FLOAT_EQ(control(t, kFirstVoice, 0), 261.62555f);
    // The velocity passes through 16 bits: 64 * 65535 / 127 = 33025.5 becomes 33026, and 33026 /
    // 65535 = 0.503944. That differs slightly from the direct 64 / 127 = 0.503937, so the exact
    // comparison pins down the scaling.
    EXPECT_EQ(control(t, kFirstVoice, 1), 0.50394446f);
    // A voice is keyed by channel << 8 | note, so on channel 0 the key is the note number itself.
    EXPECT_EQ(t.midi().voices.at(60), kFirstVoice);

    // Note 69 at full velocity: exactly 440 Hz and 1.0.
    out.clear();
    ASSERT_TRUE(t.translate_midi(ChannelVoiceMessage::note_on(0, 69, scale_velocity(127)), out));
    EXPECT_EQ(control(t, kFirstVoice + 1, 0), 440.0f);
    EXPECT_EQ(control(t, kFirstVoice + 1, 1), 1.0f);

    // Note-on with velocity 0 releases like a note-off.
    out.clear();
    ASSERT_TRUE(t.translate_midi(ChannelVoiceMessage::note_on(0, 60, 0), out));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(as<engine::cmd::Free>(out[0]).id, kFirstVoice);
    // The mirror drops the node as soon as the release is translated, without waiting for the
    // engine to report its end. The node's id follows a slower path, shown in
    // IdsRunOutAndComeBackWhenNodesEnd.
    EXPECT_FALSE(t.mirror().contains(kFirstVoice));
    EXPECT_EQ(t.midi().voices.count(60), 0u);
    // A second note-off finds nothing.
    out.clear();
    ASSERT_TRUE(t.translate_midi(ChannelVoiceMessage::note_off(0, 60, 0), out));
    EXPECT_TRUE(out.empty());
}

TEST(MidiTranslation, GateBindingSetsTheGateAndRetriggerReleasesFirst) {
    CmdTranslator t = fresh();
    // The arguments after the instrument are target 0, add action 0 and gate 1. The gate flag
    // makes a release write 0 to the gate control, where a binding without it frees the node.
    ASSERT_TRUE(run(t, "/midi_bind", {i(3), s("default"), i(0), i(0), i(1)}));
    engine::CmdList out;
    ASSERT_TRUE(t.translate_midi(ChannelVoiceMessage::note_on(3, 50, scale_velocity(100)), out));
    out.clear();
    ASSERT_TRUE(t.translate_midi(ChannelVoiceMessage::note_on(3, 50, scale_velocity(100)), out));
    // The release of the old voice must come before the new synth. Both belong to the same key,
    // and the table has room for one voice per key, so the old id has to be read before the new
    // one replaces it.
    ASSERT_EQ(out.size(), 2u);
    const auto& gate = as<engine::cmd::SetControl>(out[0]);
    EXPECT_EQ(gate.id, kFirstVoice);
    EXPECT_EQ(gate.index, 2u);
    EXPECT_EQ(gate.value, 0.0f);
    // The released synth may still be sounding in the engine, so its id stays taken and the new
    // voice gets the next one.
    EXPECT_EQ(add_synth(out[1]).id, kFirstVoice + 1);
    EXPECT_EQ(t.midi().voices.size(), 1u);
    // Channel 3 and note 50 give the key 3 * 256 + 50 = 818, which now leads to the new voice.
    EXPECT_EQ(t.midi().voices.at(3u << 8 | 50), kFirstVoice + 1);
}

TEST(MidiTranslation, ControllersPressureAndBendReachEveryVoiceOfTheChannel) {
    CmdTranslator t = fresh();
    ASSERT_TRUE(run(t, "/midi_bind", {i(0), s("default")}));
    // Channel 1 plays the same instrument but has no maps, so a controller that leaked across
    // channels would show up in its voice.
    ASSERT_TRUE(run(t, "/midi_bind", {i(1), s("default")}));
    ASSERT_TRUE(run(t, "/midi_map", {i(0), s("cc74"), s("gate")}));
    ASSERT_TRUE(run(t, "/midi_map", {i(0), s("bend"), s("freq")}));
    ASSERT_TRUE(run(t, "/midi_map", {i(0), s("pressure"), s("amp")}));
    ASSERT_TRUE(run(t, "/midi_map", {i(0), s("poly"), s("gate")}));
    engine::CmdList out;
    for (std::uint8_t note : {60, 64})
        ASSERT_TRUE(t.translate_midi(ChannelVoiceMessage::note_on(0, note, 1), out));
    ASSERT_TRUE(t.translate_midi(ChannelVoiceMessage::note_on(1, 60, 1), out));
    // Ids follow the order of the notes above: a is note 60 and b note 64, both on channel 0,
    // while other is note 60 on channel 1.
    const std::int32_t a = kFirstVoice, b = kFirstVoice + 1, other = kFirstVoice + 2;

    // Clearing first makes the returned size the number of commands from this one message, which
    // here equals the number of voices it reached.
    auto after = [&](ChannelVoiceMessage m) {
        out.clear();
        EXPECT_TRUE(t.translate_midi(m, out));
        return out.size();
    };
    EXPECT_EQ(after(ChannelVoiceMessage::control_change(0, 74, scale_7bit(64))), 2u);
    // This is 64 / 127, a control value spread over 0 to 1. It differs from the velocity result
    // for the same input, 0.503944, because it does not go through the 16-bit step.
    EXPECT_EQ(control(t, a, 2), 0.503937f);
    EXPECT_EQ(control(t, b, 2), 0.503937f);
    EXPECT_EQ(control(t, other, 2), 1.0f);                                            // channel 1 untouched
    EXPECT_EQ(after(ChannelVoiceMessage::control_change(0, 75, scale_7bit(1))), 0u);  // unmapped
    EXPECT_EQ(after(ChannelVoiceMessage::control_change(1, 74, scale_7bit(1))), 0u);  // mapped on 0 only

    EXPECT_EQ(after(ChannelVoiceMessage::pitch_bend(0, scale_14bit(8192))), 2u);
    // The bend range 0 to 16383 is spread evenly over -1 to 1, and it has no exact middle step.
    // The usual rest position 8192 gives 2 * 8192 / 16383 - 1 = 1 / 16383 = 0.000061, so code
    // after this must not expect a plain 0.
    EXPECT_EQ(control(t, a, 0), 0.000061038882f);
    after(ChannelVoiceMessage::pitch_bend(0, scale_14bit(0)));
    EXPECT_EQ(control(t, b, 0), -1.0f);
    after(ChannelVoiceMessage::pitch_bend(0, scale_14bit(16383)));
    EXPECT_EQ(control(t, b, 0), 1.0f);

    EXPECT_EQ(after(ChannelVoiceMessage::channel_pressure(0, scale_7bit(127))), 2u);
    EXPECT_EQ(control(t, a, 1), 1.0f);

    // Poly pressure reaches only the voice of its note.
    EXPECT_EQ(after(ChannelVoiceMessage::poly_pressure(0, 64, scale_7bit(0))), 1u);
    EXPECT_EQ(control(t, b, 2), 0.0f);
    EXPECT_EQ(control(t, a, 2), 0.503937f);  // other notes keep their value
    // Note 61 has no voice on channel 0, so the message is accepted and produces nothing.
    EXPECT_EQ(after(ChannelVoiceMessage::poly_pressure(0, 61, scale_7bit(0))), 0u);
}

TEST(MidiTranslation, ProgramChangeSwapsTheInstrumentForLaterNotesOnly) {
    CmdTranslator t = fresh();
    ASSERT_TRUE(run(t, "/midi_bind", {i(0), s("default")}));
    // The name "writer" is stored without a check that such a definition exists; a missing one
    // comes to light at the next note.
    ASSERT_TRUE(run(t, "/midi_map", {i(0), s("prog5"), s("writer")}));
    engine::CmdList out;
    ASSERT_TRUE(t.translate_midi(ChannelVoiceMessage::note_on(0, 60, 1), out));
    ASSERT_TRUE(t.translate_midi(ChannelVoiceMessage::program_change(0, 4), out));
    // Program 4 has no map, so the message succeeds and the binding keeps its instrument.
    EXPECT_EQ(t.midi().bindings.at(0).instrument, "default");
    ASSERT_TRUE(t.translate_midi(ChannelVoiceMessage::program_change(0, 5), out));
    EXPECT_EQ(t.midi().bindings.at(0).instrument, "writer");
    // A sounding voice keeps the definition it was started with, since the swap changes the
    // binding and not the nodes.
    EXPECT_EQ(t.mirror().get(kFirstVoice)->body.synth()->def_name, "default");
    // No definition "writer" exists: the note fails and its id comes back.
    out.clear();
    Status st = t.translate_midi(ChannelVoiceMessage::note_on(0, 62, 1), out);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "SynthDef not found: writer");
    EXPECT_EQ(t.midi().voices.count(62), 0u);
    // No node was started, so no report from the engine could bring this id back. The failing note
    // has to return it itself, or each such failure would shrink the range.
    EXPECT_FALSE(t.midi().ids.is_allocated(kFirstVoice + 1));
}

TEST(MidiTranslation, UnknownInstrumentBindsAndFailsAtTheNote) {
    CmdTranslator t = fresh();
    // Binding does not look for the definition, so a channel can be bound before its instrument is
    // loaded.
    ASSERT_TRUE(run(t, "/midi_bind", {i(0), s("nothing")}));
    engine::CmdList out;
    Status st = t.translate_midi(ChannelVoiceMessage::note_on(0, 60, 1), out);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "SynthDef not found: nothing");
    EXPECT_TRUE(t.midi().voices.empty());
}

TEST(MidiTranslation, IdsRunOutAndComeBackWhenNodesEnd) {
    // The range scales with max_nodes: 200 ids from 1600 for 100 nodes, and 2 ids from 1006 for
    // one node. The small limit lets the third note run out of ids.
    CmdTranslator t = fresh({1, 8, 16, 32});  // two MIDI voice ids: [1006, 1008)
    ASSERT_TRUE(run(t, "/midi_bind", {i(0), s("default")}));
    engine::CmdList out;
    ASSERT_TRUE(t.translate_midi(ChannelVoiceMessage::note_on(0, 60, 1), out));
    ASSERT_TRUE(t.translate_midi(ChannelVoiceMessage::note_on(0, 61, 1), out));
    Status st = t.translate_midi(ChannelVoiceMessage::note_on(0, 62, 1), out);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "out of MIDI voice ids: ids recycle when their nodes end");
    ASSERT_TRUE(t.translate_midi(ChannelVoiceMessage::note_off(0, 60, 0), out));
    // The note-off alone gives nothing back; the engine's report does.
    EXPECT_FALSE(t.translate_midi(ChannelVoiceMessage::note_on(0, 62, 1), out).ok());
    // The note-off already took node 1006 from the mirror, so this report has just the id left to
    // return. Until it comes the engine may still be running the node, and a new synth under the
    // same id would clash with it.
    t.midi_node_ended(1006);
    ASSERT_TRUE(t.translate_midi(ChannelVoiceMessage::note_on(0, 62, 1), out));
    EXPECT_EQ(t.midi().voices.at(62), 1006);
}

TEST(MidiTranslation, AVoiceThatEndedByItselfLeavesNoEntryForItsRecycledId) {
    CmdTranslator t = fresh({1, 8, 16, 32});
    ASSERT_TRUE(run(t, "/midi_bind", {i(0), s("default")}));
    engine::CmdList out;
    ASSERT_TRUE(t.translate_midi(ChannelVoiceMessage::note_on(0, 60, 1), out));  // 1006
    ASSERT_TRUE(t.translate_midi(ChannelVoiceMessage::note_on(0, 62, 1), out));  // 1007
    // The synth ends by itself (a done action): the engine reports it.
    t.forget_node(1006);
    t.midi_node_ended(1006);
    // If the entry for note 60 stayed, it would still lead to 1006 once that id belongs to another
    // note.
    EXPECT_EQ(t.midi().voices.count(60), 0u);
    // Its id goes to the next note; the late note-off of 60 must not free it.
    ASSERT_TRUE(t.translate_midi(ChannelVoiceMessage::note_on(0, 61, 1), out));
    // Node 1007 is still in use, so 1006 is the one id this note can get. That makes sure the
    // recycled id is the one at risk below.
    ASSERT_EQ(t.midi().voices.at(61), 1006);
    out.clear();
    ASSERT_TRUE(t.translate_midi(ChannelVoiceMessage::note_off(0, 60, 0), out));
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(t.mirror().contains(1006));
}

TEST(MidiTranslation, RollbackLeavesNoRecordOfCommandsThatNeverLeft) {
    CmdTranslator t = fresh();
    ASSERT_TRUE(run(t, "/midi_bind", {i(0), s("default")}));
    engine::CmdList out;
    ASSERT_TRUE(t.translate_midi(ChannelVoiceMessage::note_on(0, 60, 1), out));
    // The commit makes the first note final, so the later rollback goes back to this point and not
    // to the state before the note.
    t.midi_commit();
    const std::size_t mirror_size = t.mirror().size();
    // A retrigger whose commands cannot be shipped: the old voice stays
    // recorded and in the mirror, the new one leaves nothing behind.
    out.clear();
    ASSERT_TRUE(t.translate_midi(ChannelVoiceMessage::note_on(0, 60, 1), out));
    ASSERT_EQ(out.size(), 2u);
    t.midi_rollback();
    EXPECT_EQ(t.midi().voices.at(60), kFirstVoice);
    EXPECT_TRUE(t.mirror().contains(kFirstVoice));
    EXPECT_FALSE(t.mirror().contains(kFirstVoice + 1));
    EXPECT_EQ(t.node_def(kFirstVoice + 1), nullptr);
    // The engine never got the command for this id, so it will not report its end, and the
    // rollback must free the id at once.
    EXPECT_FALSE(t.midi().ids.is_allocated(kFirstVoice + 1));
    // The size catches leftovers under ids that the checks above do not name.
    EXPECT_EQ(t.mirror().size(), mirror_size);
}

constexpr const char* kKeys = tw_test::kKeysGraphDef;

// A translator that knows "keys", with channel 0 bound to it (no gate) and
// controller 74 mapped to the port "freq".
CmdTranslator keys_bound(TranslatorLimits limits) {
    // The checks in this helper use EXPECT because gtest's ASSERT macros return without a value
    // and so do not compile in a function that returns one.
    CmdTranslator t = fresh(limits);
    for (const char* def : {tw_test::kToneDef, tw_test::kFxDef})
        EXPECT_TRUE(t.d_recv(std::vector<osc::Value>{s(def)}).ok());
    EXPECT_TRUE(t.d_graph(std::vector<osc::Value>{s(kKeys)}).ok());
    // Binding a graph starts its instance at once, and the instance takes an id from the MIDI
    // range. The first note on this channel therefore gets a later id than the instance.
    EXPECT_TRUE(run(t, "/midi_bind", {i(0), s("keys")}));
    EXPECT_TRUE(run(t, "/midi_map", {i(0), s("cc74"), s("freq")}));
    return t;
}

// A retrigger that the server cannot ship (ring full: rolled back after a
// successful translation) or that the translator refuses (no id left for the
// new voice) keeps the sounding voice whole: its voice entry, its group and
// member in the mirror, and its graph record, so that a controller still
// reaches it.
TEST(MidiTranslation, ARefusedRetriggerOfAGraphVoiceKeepsTheVoicesRecord) {
    struct Case {
        const char* what;
        TranslatorLimits limits;
        bool translated;  // true: the retrigger translates and is rolled back
    };
    // max_nodes 1: two MIDI ids (1006, 1007), the instance and one voice.
    for (const Case& c :
         {Case{"ring full", {100, 8, 16, 32}, true}, Case{"ids exhausted", {1, 8, 16, 32}, false}}) {
        SCOPED_TRACE(c.what);
        CmdTranslator t = keys_bound(c.limits);
        const std::int32_t instance = *t.midi().bindings.at(0).graph_instance;
        engine::CmdList out;
        ASSERT_TRUE(t.translate_midi(ChannelVoiceMessage::note_on(0, 60, scale_velocity(127)), out));
        t.midi_commit();
        const std::int32_t voice = t.midi().voices.at(60);
        ASSERT_EQ(t.graph_voices().count(voice), 1u);
        const std::vector<std::int32_t> members = t.collect_subtree_synths(voice);
        // A graph voice is a group, not a synth, so its controls have to be read from the member
        // inside it.
        ASSERT_EQ(members.size(), 1u);
        EXPECT_FLOAT_EQ(control(t, members[0], 0), 261.62555f);
        const std::size_t mirror_size = t.mirror().size();

        out.clear();
        // The old voice's id is not back yet when the new voice asks for one. With 100 nodes there
        // are ids to spare and the retrigger translates; with one node the instance and the old
        // voice hold both ids, so it is refused.
        const Status st = t.translate_midi(ChannelVoiceMessage::note_on(0, 60, scale_velocity(127)), out);
        ASSERT_EQ(st.ok(), c.translated) << (st.ok() ? "" : st.error());
        if (!c.translated) {
            EXPECT_EQ(st.error(), "out of MIDI voice ids: ids recycle when their nodes end");
        }
        // The rollback runs in both cases, so it must work after a refused translation as well as
        // after a successful one.
        t.midi_rollback();

        EXPECT_EQ(t.midi().voices.at(60), voice);
        EXPECT_EQ(t.mirror().size(), mirror_size);
        ASSERT_NE(t.mirror().get(voice), nullptr);
        EXPECT_EQ(t.mirror().get(voice)->parent, instance);
        EXPECT_EQ(t.collect_subtree_synths(voice), members);
        ASSERT_EQ(t.graph_voices().count(voice), 1u);
        EXPECT_EQ(t.graph_voices().at(voice).instance, instance);
        // Comparing the whole set also catches a group of the new voice that was left in the
        // instance's record.
        EXPECT_EQ(t.graph_instances().at(instance).voice_groups, std::set<std::int32_t>{voice});

        // The controller reaches the voice's tone through the port.
        out.clear();
        ASSERT_TRUE(t.translate_midi(ChannelVoiceMessage::control_change(0, 74, scale_7bit(127)), out));
        t.midi_commit();
        ASSERT_EQ(out.size(), 1u);
        // The command is addressed to the member synth and not to the voice's group, because the
        // port "freq" leads to a control of that member.
        EXPECT_EQ(as<engine::cmd::SetControl>(out[0]).id, members[0]);
        EXPECT_EQ(control(t, members[0], 0), 1.0f);
        // And its note-off still frees it.
        out.clear();
        ASSERT_TRUE(t.translate_midi(ChannelVoiceMessage::note_off(0, 60, 0), out));
        ASSERT_EQ(out.size(), 1u);
        // One Free of the group covers the members inside it, so the list holds a single command.
        EXPECT_EQ(as<engine::cmd::Free>(out[0]).id, voice);
        EXPECT_EQ(t.graph_voices().count(voice), 0u);
        EXPECT_FALSE(t.mirror().contains(voice));
    }
}

// A binding's instance and its voices take their ids from the MIDI range,
// which is open to explicit ids too: ids that a client's nodes hold there are
// passed over, and those nodes keep them and their children.
TEST(MidiCommands, IdsANodeHoldsInTheMidiRangeArePassedOver) {
    CmdTranslator t = fresh();
    for (const char* def : {tw_test::kToneDef, tw_test::kFxDef})
        ASSERT_TRUE(t.d_recv(std::vector<osc::Value>{s(def)}).ok());
    ASSERT_TRUE(t.d_graph(std::vector<osc::Value>{s(kKeys)}).ok());
    // The two groups take 1600 and 1602 and leave 1601 between them. The instance then has to pass
    // over the first and the voice over the second, so both searches meet a held id.
    ASSERT_TRUE(run(t, "/group_new", {i(kFirstVoice), i(0), i(0)}));
    ASSERT_TRUE(run(t, "/group_new", {i(kFirstVoice + 2), i(0), i(0)}));

    ASSERT_TRUE(run(t, "/midi_bind", {i(0), s("keys")}));
    const std::int32_t instance = kFirstVoice + 1;
    EXPECT_EQ(t.midi().bindings.at(0).graph_instance, std::optional<std::int32_t>(instance));
    EXPECT_EQ(t.graph_instances().count(instance), 1u);
    engine::CmdList out;
    ASSERT_TRUE(t.translate_midi(ChannelVoiceMessage::note_on(0, 60, 1), out));
    const translate::MirrorNode* voice = t.mirror().get(kFirstVoice + 3);
    ASSERT_NE(voice, nullptr) << "the voice passes over the group on the next id";
    EXPECT_EQ(voice->parent, instance);

    for (const std::int32_t held : {kFirstVoice, kFirstVoice + 2}) {
        SCOPED_TRACE(held);
        // Passing over an id does not mark it as taken in the registry. The id belongs to the
        // client's node, and the registry would otherwise wait for the end of a voice it never
        // started.
        EXPECT_FALSE(t.midi().ids.is_allocated(held));
        const translate::MirrorNode* n = t.mirror().get(held);
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->parent, 0);
        // An empty child list shows that the instance or the voice was not hung under the client's
        // group by mistake.
        EXPECT_TRUE(n->body.group()->children.empty());
    }
}

TEST(MidiCommands, UnbindFreesTheChannelsVoices) {
    CmdTranslator t = fresh();
    engine::CmdList out;
    // Without a binding: success, nothing to free.
    ASSERT_TRUE(run(t, "/midi_unbind", {i(0)}, &out));
    EXPECT_TRUE(out.empty());
    ASSERT_TRUE(run(t, "/midi_bind", {i(0), s("default")}));
    ASSERT_TRUE(run(t, "/midi_bind", {i(1), s("default")}));
    ASSERT_TRUE(t.translate_midi(ChannelVoiceMessage::note_on(0, 60, 1), out));
    ASSERT_TRUE(t.translate_midi(ChannelVoiceMessage::note_on(0, 61, 1), out));
    // Note 61 sounds on both channels, so an unbind that picked voices by note instead of by
    // channel would free this one too.
    ASSERT_TRUE(t.translate_midi(ChannelVoiceMessage::note_on(1, 61, 1), out));
    out.clear();
    ASSERT_TRUE(run(t, "/midi_unbind", {i(0), s("ignored")}, &out));
    ASSERT_EQ(out.size(), 2u);
    std::vector<std::int32_t> freed{as<engine::cmd::Free>(out[0]).id, as<engine::cmd::Free>(out[1]).id};
    // The ids are sorted because the order in which the voices are freed is not part of what is
    // promised.
    std::sort(freed.begin(), freed.end());
    EXPECT_EQ(freed, (std::vector<std::int32_t>{kFirstVoice, kFirstVoice + 1}));
    EXPECT_FALSE(t.mirror().contains(kFirstVoice));
    EXPECT_EQ(t.midi().bindings.count(0), 0u);
    // The voice of channel 1 is the one left.
    EXPECT_EQ(t.midi().voices.size(), 1u);
    // Ids wait for the engine's report.
    EXPECT_TRUE(t.midi().ids.is_allocated(kFirstVoice));
}

TEST(MidiCommands, ChannelAndMessageHelpers) {
    // 255 is the last channel accepted. The helper returns either the channel or the error text
    // that the commands pass on.
    EXPECT_EQ(*midi::midi_channel(255), 255);
    EXPECT_EQ(midi::midi_channel(-1).error(), "MIDI channel out of range (0-255)");
    const osc::Message m = midi::midi_message("/x", {i(1)});
    EXPECT_EQ(m.address, "/x");
    EXPECT_EQ(m.args.size(), 1u);
}

TEST(BusCommands, ScheduledBusWritesBecomeSetBus) {
    struct Case {
        const char* address;
        std::vector<osc::Value> args;
        std::vector<std::pair<std::uint64_t, float>> writes;  // of the appended commands
        const char* error;
    };
    // Commands already appended stay in the list when a later part fails: "/bus_set" keeps the
    // write to bus 3 when the next pair lacks its value. "/bus_setRange" counts its values before
    // it writes, so a short group appends nothing, but it checks their types one at a time, so bus
    // 1 is written before "x" is refused.
    const std::vector<Case> cases = {
        {"/bus_set", {i(3), f(0.5f), i(4), i(2)}, {{3, 0.5f}, {4, 2.0f}}, nullptr},
        {"/bus_set", {}, {}, nullptr},
        {"/bus_set", {i(3), f(0.5f), i(7)}, {{3, 0.5f}}, "expected (busIndex, value) pairs"},
        {"/bus_set", {f(3), f(0.5f)}, {}, "expected (busIndex, value) pairs"},
        {"/bus_set", {i(-1), f(0.5f)}, {}, "bus index must be non-negative"},
        {"/bus_fill", {i(0), i(4), d(1.0)}, {{0, 1.0f}, {1, 1.0f}, {2, 1.0f}, {3, 1.0f}}, nullptr},
        {"/bus_fill", {i(0), i(0), f(1.0f)}, {}, nullptr},
        {"/bus_fill", {}, {}, "expected (busIndex, numBuses, value) triples"},
        {"/bus_fill", {i(0), i(1)}, {}, "expected (busIndex, numBuses, value) triples"},
        {"/bus_fill", {i(0), f(1), f(1)}, {}, "expected int busIndex and numBuses"},
        {"/bus_fill", {i(-2), i(1), f(1)}, {}, "bus index must be non-negative"},
        {"/bus_fill", {i(0), i(-1), f(1)}, {}, "numBuses must be >= 0"},
        {"/bus_fill", {i(0), i(1), s("x")}, {}, "expected number value"},
        // A fill far past the last bus stops at the last bus.
        {"/bus_fill", {i(1022), i(2147483647), f(1)}, {{1022, 1.0f}, {1023, 1.0f}}, nullptr},
        {"/bus_setRange",
         {i(10), i(2), f(0.1f), f(0.2f), i(20), i(1), f(0.3f)},
         {{10, 0.1f}, {11, 0.2f}, {20, 0.3f}},
         nullptr},
        {"/bus_setRange", {}, {}, nullptr},
        {"/bus_setRange", {i(10)}, {}, "expected (busIndex, numBuses, values...) groups"},
        {"/bus_setRange", {i(-1), i(1), f(1)}, {}, "bus index must be non-negative"},
        {"/bus_setRange", {i(1), i(-1)}, {}, "numBuses must be >= 0"},
        {"/bus_setRange", {i(1), i(3), f(1), f(2)}, {}, "fewer values than numBuses"},
        {"/bus_setRange", {i(1), i(2), f(1), s("x")}, {{1, 1.0f}}, "expected number values"},
    };
    CmdTranslator t = fresh();
    for (const Case& c : cases) {
        // A new list for each case keeps the commands of an earlier one out of the count.
        engine::CmdList out;
        Status st = t.translate(msg(c.address, c.args), out);
        if (c.error) {
            ASSERT_FALSE(st.ok()) << c.address;
            EXPECT_EQ(st.error(), c.error) << c.address;
        } else {
            EXPECT_TRUE(st.ok()) << c.address << ": " << st.error();
        }
        // This stops the test on a wrong count, since the loop below reads c.writes at every index
        // of out.
        ASSERT_EQ(out.size(), c.writes.size()) << c.address;
        for (std::size_t k = 0; k < out.size(); ++k) {
            const auto& w = as<engine::cmd::SetBus>(out[k]);
            EXPECT_EQ(w.index, c.writes[k].first) << c.address;
            EXPECT_EQ(w.value, c.writes[k].second) << c.address;
        }
    }
}

// ---- undo of the binding commands ----

// The ids a registry has handed out, and where its next search starts.
std::pair<std::vector<std::int64_t>, std::uint64_t> ids_of(const Registry& r) {
    std::vector<std::int64_t> out;
    for (std::uint64_t k = 0; k < r.capacity(); ++k)
        if (r.is_allocated(r.base() + static_cast<std::int64_t>(k)))
            out.push_back(r.base() + static_cast<std::int64_t>(k));
    // The cursor is part of the state because two registries with the same ids taken can still
    // hand out different ids next. An undo that freed the ids but left the cursor moved would go
    // unnoticed without it.
    return {out, r.cursor()};
}

// Everything of the MIDI tables and what they reach: the bindings as
// "midi.json" stores them, the voices, every registry, the graph records and
// the tree.
auto midi_state(CmdTranslator& t) {
    std::vector<std::pair<std::int32_t, std::set<std::int32_t>>> instances;
    // A binding holds just the instance's id, so the record is looked up, and an id without a
    // record is passed over. Records that no binding reaches still count in the sizes compared
    // below.
    for (const auto& [channel, b] : t.midi().bindings)
        if (b.graph_instance && t.graph_instances().count(*b.graph_instance) != 0)
            instances.emplace_back(*b.graph_instance, t.graph_instances().at(*b.graph_instance).voice_groups);
    std::vector<std::pair<std::int32_t, std::int32_t>> voice_records;
    for (const auto& [key, id] : t.midi().voices)
        if (t.graph_voices().count(id) != 0) voice_records.emplace_back(id, t.graph_voices().at(id).instance);
    // The tuple holds copies, so a state taken before a change can be compared with one taken
    // after it.
    return std::tuple(
        server::defstore::write_bindings(t.midi().persist()),
        std::vector<std::pair<std::uint32_t, std::int32_t>>(t.midi().voices.begin(), t.midi().voices.end()),
        ids_of(t.midi().ids), ids_of(t.auto_ids()), ids_of(t.private_audio_buses()),
        ids_of(t.private_control_buses()), instances, voice_records, t.graph_instances().size(),
        t.graph_voices().size(), t.query_tree(0, 2).value());
}

// Channels 0-3 play "default" with maps, channel 5 the graph "keys"; notes
// sound on channels 0 and 5.
CmdTranslator bound_table() {
    CmdTranslator t = keys_bound({100, 8, 16, 32});
    // keys_bound() leaves channel 0 bound to the graph with a map of controller 74. Unbinding
    // first lets the channel start again without either.
    EXPECT_TRUE(run(t, "/midi_unbind", {i(0)}));
    for (std::int32_t ch = 0; ch < 4; ++ch) {
        EXPECT_TRUE(run(t, "/midi_bind", {i(ch), s("default"), i(0), i(0), i(1)}));
        // The controllers are 0, 30, 60 and so on up to 210, all below the limit of 255.
        for (std::int32_t k = 0; k < 8; ++k)
            EXPECT_TRUE(
                run(t, "/midi_map", {i(ch), s("cc" + std::to_string(k * 30)), s("c" + std::to_string(k))}));
        EXPECT_TRUE(run(t, "/midi_map", {i(ch), s("bend"), s("b")}));
    }
    EXPECT_TRUE(run(t, "/midi_bind", {i(5), s("keys")}));
    for (const auto& [ch, note] : {std::pair{0, 60}, std::pair{0, 64}, std::pair{5, 60}}) {
        engine::CmdList out;
        EXPECT_TRUE(t.translate_midi(
            ChannelVoiceMessage::note_on(static_cast<std::uint8_t>(ch), static_cast<std::uint8_t>(note),
                                         scale_velocity(90)),
            out));
        t.midi_commit();
    }
    return t;
}

// A bundle as the server runs it: a level around it, one inside it for each
// message. Maps new and old, fields set and cleared by a new binding,
// channels unbound with their voices, bound again, bound to a graph and
// back: when a message of it fails, or when the whole bundle is refused
// after its last message (no room), the tables are as they were, down to
// the ids' search starts and the stored text.
TEST(MidiUndo, ABundleOfBindingCommandsGoesBackExactly) {
    // On channel 1, cc30 replaces a map made by bound_table() and cc7 adds one. Channel 1 then
    // goes from a synth to the graph, channel 6 from the graph to a synth, channel 5 loses its
    // graph and gets it back with another add action, and channel 9 is unbound without ever having
    // been bound.
    const std::vector<osc::Message> bundle = {
        msg("/midi_map", {i(1), s("cc30"), s("again")}),
        msg("/midi_map", {i(1), s("cc7"), s("new")}),
        msg("/midi_map", {i(2), s("prog3"), s("writer")}),
        msg("/midi_map", {i(2), s("note"), s("pitch")}),
        msg("/midi_map", {i(3), s("poly"), s("p")}),
        msg("/midi_unbind", {i(0)}),
        msg("/midi_bind", {i(0), s("default")}),
        msg("/midi_map", {i(0), s("cc1"), s("one")}),
        msg("/midi_unbind", {i(5)}),
        msg("/midi_bind", {i(6), s("keys")}),
        msg("/midi_bind", {i(1), s("keys")}),
        msg("/midi_bind", {i(6), s("default")}),
        msg("/midi_unbind", {i(9)}),
        msg("/midi_bind", {i(5), s("keys"), i(0), i(1)}),
        msg("/midi_map", {i(5), s("cc2"), s("freq")}),
    };
    for (const bool refused : {false, true}) {
        // fail_at is the number of messages that succeed before the failure. The 15 messages give
        // 16 runs, from 0 to 15, and the refused bundle adds one more, which makes sense just
        // after the last message.
        for (std::size_t fail_at = 0; fail_at <= bundle.size(); ++fail_at) {
            if (refused && fail_at < bundle.size()) continue;
            SCOPED_TRACE((refused ? "refused" : "failing message after ") + std::to_string(fail_at));
            CmdTranslator t = bound_table();
            const auto before = midi_state(t);
            t.open_undo();
            for (std::size_t k = 0; k < fail_at; ++k) {
                engine::CmdList out;
                t.open_undo();
                ASSERT_TRUE(t.translate(bundle[k], out)) << k;
                // Closing the inner level keeps the message's changes but leaves them under the
                // bundle's level, so the outer undo can still take them back.
                t.close_undo();
            }
            if (fail_at == bundle.size()) {
                // Without a visible change after the full bundle, the comparison after the undo
                // would prove nothing.
                EXPECT_NE(midi_state(t), before);
            }
            if (!refused) {
                // The failing message's own level goes first, then the bundle's.
                engine::CmdList out;
                t.open_undo();
                // Neither bound_table() nor the bundle binds channel 7, so this message fails at
                // any point of the bundle.
                EXPECT_FALSE(t.translate(msg("/midi_map", {i(7), s("cc1"), s("x")}), out));
                t.undo();
            }
            // The inner level is already gone here, so this takes back the messages that
            // succeeded. Levels must be ended from the inside out.
            t.undo();
            EXPECT_EQ(midi_state(t), before);
            // The table works on: the same bundle gives the same result again.
            t.open_undo();
            for (const osc::Message& m : bundle) {
                engine::CmdList out;
                EXPECT_TRUE(t.translate(m, out)) << m.address;
            }
            t.close_undo();
        }
    }
}

// What "midi.json" holds depends on the table only: the same maps made in
// another order, or with other maps made and undone in between, are stored
// as the same text.
TEST(MidiUndo, TheStoredTableDoesNotDependOnTheOrderOfChanges) {
    const std::vector<std::pair<std::string, std::string>> maps = {{"cc74", "cut"},   {"cc7", "vol"},
                                                                   {"cc255", "hi"},   {"cc1", "mod"},
                                                                   {"prog5", "lead"}, {"prog0", "pad"}};
    // Builds the table by making the maps in the given order and returns its stored text.
    const auto stored = [&](const std::vector<std::size_t>& order, bool undone_between) {
        CmdTranslator t = fresh();
        EXPECT_TRUE(run(t, "/midi_bind", {i(3), s("default")}));
        for (const std::size_t k : order) {
            if (undone_between) {
                t.open_undo();
                // These 40 controllers, 100 to 139, do not occur in the list of maps. Adding and
                // undoing them before each real map makes the table grow and shrink, so any trace
                // this leaves in its inner order would reach the text.
                for (std::int32_t n = 100; n < 140; ++n)
                    EXPECT_TRUE(run(t, "/midi_map", {i(3), s("cc" + std::to_string(n)), s("x")}));
                t.undo();
            }
            EXPECT_TRUE(run(t, "/midi_map", {i(3), s(maps[k].first), s(maps[k].second)}));
        }
        return server::defstore::write_bindings(t.midi().persist());
    };
    const std::string forward = stored({0, 1, 2, 3, 4, 5}, false);
    // The controllers are made in the order 74, 7, 255, 1. Stored in that order, 1 would come last
    // with no comma after it and 74 would stand before 7; this check and the next one rule out
    // both.
    EXPECT_NE(forward.find(R"("1": "mod",)"), std::string::npos) << forward;
    EXPECT_LT(forward.find(R"("7": "vol")"), forward.find(R"("74": "cut")"));
    EXPECT_EQ(stored({5, 4, 3, 2, 1, 0}, false), forward);
    EXPECT_EQ(stored({2, 0, 4, 1, 5, 3}, true), forward);
}

// One "/midi_map" under an undo level costs what it changes: its
// allocations do not grow with the table (64 channels of 256 maps here),
// and neither undoing it nor undoing an unbind of a mapped channel
// allocates at all.
TEST(MidiUndo, AMessageCostsWhatItChangesNotTheTable) {
    CmdTranslator t = fresh();
    for (std::int32_t ch = 0; ch < 64; ++ch) {
        ASSERT_TRUE(run(t, "/midi_bind", {i(ch), s("default")}));
        for (std::int32_t k = 0; k < 128; ++k) {
            // Names of 100 characters are too long for the small buffer inside a string, so
            // copying one allocates. A copy of the table would show up as at least 16384
            // allocations, 64 channels times 256 names.
            ASSERT_TRUE(run(t, "/midi_map", {i(ch), s("cc" + std::to_string(k)), s(std::string(100, 'c'))}));
            ASSERT_TRUE(
                run(t, "/midi_map", {i(ch), s("prog" + std::to_string(k)), s(std::string(100, 'p'))}));
        }
    }
    const auto before = midi_state(t);
    // Controller 200 is not among the 0 to 127 mapped above, so this adds a new entry to a full
    // channel. The unbind goes the other way and takes out a channel with all its 256 maps.
    const osc::Message map = msg("/midi_map", {i(9), s("cc200"), s(std::string(100, 'n'))});
    const osc::Message unbind = msg("/midi_unbind", {i(10)});
    engine::CmdList out;
    // The room is set aside before counting starts, so growth of the command list is not charged
    // to the message.
    out.reserve(16);
    long translating = 0;
    long undoing = 0;
    for (const osc::Message* m : {&map, &unbind}) {
        tw_test::WatchThisThread watch;
        const long start = tw_test::g_allocs.load();
        t.open_undo();
        EXPECT_TRUE(t.translate(*m, out));
        // Reading the counter between the two calls separates the cost of translating from the
        // cost of undoing.
        const long translated = tw_test::g_allocs.load();
        t.undo();
        // Keeping the larger of the two messages' costs makes the limits below hold for both of
        // them.
        translating = std::max(translating, translated - start);
        undoing = std::max(undoing, tw_test::g_allocs.load() - translated);
    }
    EXPECT_LE(translating, 16);
    // An undo that needs no memory cannot fail for lack of it, so it can still restore the tables
    // when memory is short.
    EXPECT_EQ(undoing, 0);
    EXPECT_EQ(midi_state(t), before);
}

}  // namespace
}  // namespace tarnweave::translate
