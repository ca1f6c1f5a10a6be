// The binding table and the "binding" objects of "midi.json".
#include "src/midi/bindings.hpp"

#include <gtest/gtest.h>

#include <string>

#include "src/store/defstore.hpp"

namespace tarnweave::midi {
namespace {

// Puts one binding object into a one-entry list and sends it through the store's list reader
// before `MidiBinding::from_json`. A failed result can therefore come from either stage, and
// callers see only the error text. `at(0)` relies on the list having been read successfully.
Result<MidiBinding> read(const std::string& binding_json) {
    auto list = server::defstore::read_bindings("[{\"channel\": 0, \"binding\": " + binding_json + "}]");
    if (!list) return std::move(list).take_error();
    return MidiBinding::from_json(list->at(0).binding);
}

// The control names differ from the "freq", "amp" and "gate" that `make` fills in, so a reader
// that fell back on those would be noticed. Two optional controls are null and one is set.
constexpr const char* kFull = R"({"instrument": "lead", "target": -3, "action": 2, "gate": true,
  "freq_control": "f", "amp_control": "a", "gate_control": "g", "bend_control": null,
  "pressure_control": "p", "poly_control": null, "cc": {"74": "cut"}, "programs": {"5": "pad"}})";

// Fixes the exact text of the document, so any change of indentation, key order or escaping fails
// here. An empty map stays on one line as `{}`, while a filled one is spread over several.
TEST(MidiBindingJson, DocumentIsWrittenByteForByte) {
    MidiBindings table(1000, 10);
    EXPECT_EQ(server::defstore::write_bindings(table.persist()), "[]");
    MidiBinding b = MidiBinding::make("lead", 1, 2, true);
    b.cc[74] = "cut";
    // Channel 9 goes in before channel 2, yet the expected text lists 2 first: the document
    // follows channel order, not insertion order.
    table.bindings.emplace(9, b);
    table.bindings.emplace(2, MidiBinding::make("pad \"x\"", 0, 0, false));
    const std::string expected = R"([
  {
    "channel": 2,
    "binding": {
      "instrument": "pad \"x\"",
      "target": 0,
      "action": 0,
      "gate": false,
      "freq_control": "freq",
      "amp_control": "amp",
      "gate_control": "gate",
      "bend_control": null,
      "pressure_control": null,
      "poly_control": null,
      "cc": {},
      "programs": {}
    }
  },
  {
    "channel": 9,
    "binding": {
      "instrument": "lead",
      "target": 1,
      "action": 2,
      "gate": true,
      "freq_control": "freq",
      "amp_control": "amp",
      "gate_control": "gate",
      "bend_control": null,
      "pressure_control": null,
      "poly_control": null,
      "cc": {
        "74": "cut"
      },
      "programs": {}
    }
  }
])";
    EXPECT_EQ(server::defstore::write_bindings(table.persist()), expected);
}

TEST(MidiBindingJson, ReadsBackWhatItWrites) {
    auto b = read(kFull);
    ASSERT_TRUE(b.ok()) << b.error();
    EXPECT_EQ(b->instrument, "lead");
    EXPECT_EQ(b->target, -3);
    EXPECT_EQ(b->action, 2);
    EXPECT_TRUE(b->gate);
    EXPECT_FALSE(b->bend_control);
    EXPECT_EQ(b->pressure_control, "p");
    EXPECT_EQ(b->cc.at(74), "cut");
    EXPECT_EQ(b->programs.at(5), "pad");
    // The second trip compares JSON with JSON, which covers all the written fields, including
    // those not checked one by one above.
    auto again = MidiBinding::from_json(b->to_json());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->to_json(), b->to_json());
    // The array form of the twelve values, and missing optional controls.
    using V = json::Value;
    // Values in the array are matched by position, in the order the object form writes its keys.
    // The two nulls are bend and pressure, so "pp" in the tenth place must land in `poly_control`.
    auto arr = MidiBinding::from_json(V::array(
        {V::string("s"), V::unsigned_integer(0), V::unsigned_integer(0), V::boolean(false), V::string("freq"),
         V::string("amp"), V::string("gate"), V(), V(), V::string("pp"), V::object(), V::object()}));
    ASSERT_TRUE(arr.ok()) << arr.error();
    EXPECT_EQ(arr->poly_control, "pp");
    // Leaving out the three optional controls reads the same as null, and a single unknown key is
    // ignored.
    auto lean = read(R"({"instrument": "s", "target": 0, "action": 0, "gate": false, "freq_control": "freq",
        "amp_control": "amp", "gate_control": "gate", "cc": {}, "programs": {}, "extra": [1, 2]})");
    ASSERT_TRUE(lean.ok()) << lean.error();
    EXPECT_FALSE(lean->bend_control || lean->pressure_control || lean->poly_control);
}

TEST(MidiBindingJson, MalformedBindingsAreRefused) {
    // Leaves out "gate" and "cc" so that the cases can omit them or supply their own. The last
    // case is written out in full because its target, 4294967296, is 2^32 and needs more than 32
    // bits. An unknown key is refused only when it appears twice.
    const std::string base = R"("instrument": "s", "target": 0, "action": 0, "freq_control": "freq",
        "amp_control": "amp", "gate_control": "gate", "programs": {})";
    for (const std::string& bad : {
             "{" + base + R"(, "cc": {}})",                               // no gate
             "{" + base + R"(, "gate": false, "cc": {"300": "x"}})",      // key out of range
             "{" + base + R"(, "gate": false, "cc": {"-1": "x"}})",       // negative key
             "{" + base + R"(, "gate": false, "cc": {"mod": "x"}})",      // letters
             "{" + base + R"(, "gate": false, "cc": {"1": 2}})",          // value not a string
             "{" + base + R"(, "gate": 0, "cc": {}})",                    // gate not a boolean
             "{" + base + R"(, "gate": false, "gate": true, "cc": {}})",  // key twice
             "{" + base + R"(, "gate": false, "cc": {}, "x": 1, "x": 2})",
             "{" + base + R"(, "gate": false, "cc": {}, "target": 1.5})",
             "{" + base + R"(, "gate": false, "cc": {}, "bend_control": 3})",
             std::string(R"({"instrument": "s", "target": 4294967296, "action": 0, "gate": false,
               "freq_control": "f", "amp_control": "a", "gate_control": "g", "cc": {}, "programs": {}})"),
         }) {
        EXPECT_FALSE(read(bad).ok()) << bad;
    }
}

TEST(MidiBindingsTable, DrainVoiceIdsAndReleaseStayInTheirChannelAndRange) {
    // Four ids starting at 1000, so the range is 1000 to 1003.
    MidiBindings t(1000, 4);
    // Voices are entered directly, without going through `ids`, so the allocator still counts all
    // its ids as free. Note 60 is used on channels 1 and 2 to show that the key keeps channels
    // apart.
    t.voices[MidiBindings::voice_key(1, 60)] = 1000;
    t.voices[MidiBindings::voice_key(1, 61)] = 1001;
    t.voices[MidiBindings::voice_key(2, 60)] = 1002;
    auto ids = t.voice_ids(1);
    // Sorted before comparing, so the test does not depend on the order in which voices are
    // stored.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::int32_t>{1000, 1001}));
    auto drained = t.drain_channel(1);
    std::sort(drained.begin(), drained.end());
    EXPECT_EQ(drained, ids);
    EXPECT_EQ(t.voices.size(), 1u);
    // The first allocation yields the bottom of the range, since nothing has been taken from `ids`
    // so far.
    EXPECT_EQ(*t.ids.alloc(1), 1000);
    t.release_id(999);   // outside: ignored
    t.release_id(1004);  // outside: ignored
    t.release_id(1000);
    EXPECT_FALSE(t.ids.is_allocated(1000));
    // Takes the id held as the value, not the channel and note key; 1002 is the voice left on
    // channel 2.
    t.forget_voice(1002);
    EXPECT_TRUE(t.voices.empty());
}

}  // namespace
}  // namespace tarnweave::midi
