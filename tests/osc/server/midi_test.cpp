// MIDI input through the real server: raw message bytes delivered the way the
// port's callback delivers them, voices reported to notified clients, channels
// bound to graph definitions, the binding commands stored in "midi.json" and
// restored by the next server, and scheduled control-bus writes.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "src/logging/logging.hpp"
#include "src/logging/test_hooks.hpp"
#include "src/midi/hub.hpp"
#include "tests/osc/server/fixture.hpp"
#include "tests/support/graph_members.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarnweave::oscserver::testing {
namespace {

namespace fs = std::filesystem;

// A port layer of our own: the test thread plays the port's input thread.
struct BytePort {
    midi::RawMidiCallback callback;
    std::string port_name;
    void send(std::vector<std::uint8_t> bytes) const { callback(bytes); }
};

class ByteLayer final : public midi::MidiPortLayer {
  public:
    explicit ByteLayer(std::shared_ptr<BytePort> port) : port_(std::move(port)) {}
    Status open_client(std::string_view) override { return ok_status(); }
    Status create_input_port(std::string_view name, midi::RawMidiCallback cb) override {
        port_->port_name = std::string(name);
        port_->callback = std::move(cb);
        return ok_status();
    }

  private:
    std::shared_ptr<BytePort> port_;
};

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The file's text once `ready` holds for it: the server writes the binding
// table a short while after the command that changed it. The last text read
// when it never does within a generous bound.
template <typename Ready>
std::string file_when(const fs::path& p, Ready ready) {
    std::string text = read_file(p);
    for (auto end = std::chrono::steady_clock::now() + 20s;
         !ready(text) && std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(10ms);
        text = read_file(p);
    }
    return text;
}

std::string file_once(const fs::path& p, const std::string& expected) {
    return file_when(p, [&](const std::string& text) { return text == expected; });
}

void write_file(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

// The NTP time tag `ahead_s` seconds from now.
osc::TimeTag ntp_after(double ahead_s) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const double secs = std::chrono::duration<double>(now).count() + ahead_s + 2208988800.0;
    return osc::TimeTag{static_cast<std::uint32_t>(secs),
                        static_cast<std::uint32_t>((secs - std::floor(secs)) * 4294967296.0)};
}

struct MidiServer {
    explicit MidiServer(const fs::path* data = nullptr) : port(std::make_shared<BytePort>()) {
        ::unsetenv(logging::kFilterEnvVar);
        logging::reset_for_tests();
        logging::init(0);
        HarnessOptions opts;
        opts.configure = [this, data](OscServer& server) {
            if (data) {
                auto store = server::DefStore::open(*data);
                ASSERT_TRUE(store.ok()) << store.error();
                server.attach_store(std::move(store).value());
            }
            ASSERT_TRUE(server.listen_midi("keys", std::make_unique<ByteLayer>(port)).ok());
            first_voice = static_cast<std::int32_t>(server.translator().partition().midi_base);
        };
        h = std::make_unique<ServerHarness>(std::move(opts));
        auto r = h->client.call(msg("/server_notify", 1));
        EXPECT_TRUE(r && r->address == "/done");
    }
    // The id of the next "/node_start" or "/node_end".
    std::int32_t next(const char* address) const {
        auto m = h->client.recv_until(address);
        EXPECT_TRUE(m.has_value()) << address;
        if (!m || m->args.empty()) return -1;
        return std::get<std::int32_t>(m->args[0]);
    }
    std::shared_ptr<BytePort> port;
    std::int32_t first_voice = 0;
    std::unique_ptr<ServerHarness> h;
};

TEST(MidiServer, NotesStartAndEndVoicesWithIdsOfTheMidiRange) {
    MidiServer s;
    EXPECT_EQ(s.port->port_name, "keys");
    // An unbound channel plays nothing.
    s.port->send({0x90, 0x3C, 0x7F});
    EXPECT_TRUE(s.h->client.sync().empty());

    // MIDI input is taken before UDP in each turn: each command is synced
    // before the notes that need it.
    s.h->client.send(msg("/midi_bind", 0, "default"));
    s.h->client.sync();
    s.port->send({0x90, 0x3C, 0x7F});
    EXPECT_EQ(s.next("/node_start"), s.first_voice);
    // Clock, active sensing and a lone data byte are no messages.
    s.port->send({0xF8});
    s.port->send({0xFE});
    s.port->send({0x40});
    s.port->send({0x90, 0x40, 0x40});
    EXPECT_EQ(s.next("/node_start"), s.first_voice + 1);
    // Note-on with velocity 0 and a plain note-off both free their voice.
    s.port->send({0x90, 0x3C, 0x00});
    EXPECT_EQ(s.next("/node_end"), s.first_voice);
    s.port->send({0x80, 0x40, 0x10});
    EXPECT_EQ(s.next("/node_end"), s.first_voice + 1);
    EXPECT_TRUE(s.h->client.sync().empty());

    // A gate binding: note-off sets the gate, and "default" ends itself
    // once its envelope has released; its id comes back then.
    s.h->client.send(msg("/midi_bind", 1, "default", 0, 0, 1));
    s.h->client.sync();
    s.port->send({0x91, 0x30, 0x7F});
    const std::int32_t gated = s.next("/node_start");
    EXPECT_GE(gated, s.first_voice);
    s.port->send({0x81, 0x30, 0x00});
    EXPECT_EQ(s.next("/node_end"), gated);
    // Channel 1 is unbound again: the voice it starts is freed by the unbind.
    s.port->send({0x91, 0x31, 0x7F});
    const std::int32_t held = s.next("/node_start");
    s.h->client.send(msg("/midi_unbind", 1));
    EXPECT_EQ(s.next("/node_end"), held);
}

// ---- channels bound to graph definitions -------------------------------------------

// "keys" has a per-voice member; "flat" has shared members only.
constexpr const char* kKeys = tw_test::kKeysGraphDef;
constexpr const char* kFlat = R"({"name": "flat", "members": [{"def": "tone"}]})";

// What "/node_query" says about a node: the reply's arguments, or none.
Values node_query(const UdpClient& c, std::int32_t id) {
    c.send(msg("/node_query", id));
    for (const osc::Message& m : c.sync())
        if (m.address == "/node_query.reply" && !m.args.empty() && m.args[0] == I(id)) return m.args;
    return {};
}

// The "/node_query" reply for an id the server does not know.
Values unknown_node(std::int32_t id) {
    return {I(id), I(-1), I(-1), I(-1), I(-1)};
}

// The head child of a group (index 5 of a group's "/node_query" reply).
std::int32_t head_of(const UdpClient& c, std::int32_t group) {
    const Values q = node_query(c, group);
    EXPECT_GE(q.size(), 7u) << "group " << group;
    return q.size() >= 7 ? std::get<std::int32_t>(q[5]) : -2;
}

// A synth's control (the value after its name in a "/node_query" reply).
float control_of(const UdpClient& c, std::int32_t synth, const char* name = "freq") {
    const Values q = node_query(c, synth);
    for (std::size_t k = 6; k + 1 < q.size(); ++k)
        if (q[k] == S(name)) return std::get<float>(q[k + 1]);
    ADD_FAILURE() << "no " << name << " in the reply for " << synth;
    return -1.0f;
}

// Sends `m` and checks that nothing but node notifications comes back.
void expect_no_reply(const UdpClient& c, const osc::Message& m) {
    c.send(m);
    for (const osc::Message& r : c.sync())
        EXPECT_TRUE(r.address == "/node_start" || r.address == "/node_end")
            << m.address << " answered " << r.address << " " << debug_args(r.args);
}

// One "/node_start" or "/node_end" notification.
struct NodeNote {
    bool start = false;
    std::int32_t id = 0;
    std::int32_t parent = 0;
};
using Notes = std::vector<NodeNote>;

// The node notifications that arrive until `enough` holds for them, or
// until `wait` has passed. The engine reports a node once it has applied
// its command, so notifications may come after the reply to a later sync.
template <typename Enough>
Notes notes_until(const UdpClient& c, Enough enough, std::chrono::milliseconds wait = 3000ms) {
    Notes out;
    const auto end = std::chrono::steady_clock::now() + wait;
    while (!enough(out)) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left <= 0ms) break;
        auto m = c.recv(left);
        if (!m) break;
        if ((m->address == "/node_start" || m->address == "/node_end") && m->args.size() >= 2)
            out.push_back({m->address == "/node_start", std::get<std::int32_t>(m->args[0]),
                           std::get<std::int32_t>(m->args[1])});
    }
    return out;
}

bool has(const Notes& notes, bool start, std::int32_t id) {
    return std::any_of(notes.begin(), notes.end(),
                       [&](const NodeNote& n) { return n.start == start && n.id == id; });
}

// The id of the first node notified as started in `parent`, or -1.
std::int32_t started_in(const Notes& notes, std::int32_t parent) {
    for (const NodeNote& n : notes)
        if (n.start && n.parent == parent) return n.id;
    return -1;
}

// Notifications of a short while, for what must not happen.
Notes quiet_notes(const UdpClient& c) {
    return notes_until(
        c, [](const Notes&) { return false; }, 300ms);
}

// Waits for the ends of all of `ids`.
bool all_end(const UdpClient& c, std::vector<std::int32_t> ids) {
    const Notes notes = notes_until(c, [&](const Notes& n) {
        return std::all_of(ids.begin(), ids.end(), [&](std::int32_t id) { return has(n, false, id); });
    });
    return std::all_of(ids.begin(), ids.end(), [&](std::int32_t id) { return has(notes, false, id); });
}

// A server that knows tone, fx, keys and flat.
struct GraphMidiServer : MidiServer {
    GraphMidiServer() {
        UdpClient& c = h->client;
        for (const char* def : {tw_test::kToneDef, tw_test::kFxDef}) {
            auto r = c.call(msg("/def_send", "synth", def));
            EXPECT_TRUE(r && r->address == "/done");
        }
        for (const char* def : {kKeys, kFlat}) {
            auto r = c.call(msg("/def_send", "graph", def));
            EXPECT_TRUE(r && r->address == "/done");
        }
    }
    // Binds channel 0 to keys and returns the instance's id (its group
    // start is notified with the root as parent).
    std::int32_t bind_keys() {
        h->client.send(msg("/midi_bind", 0, "keys"));
        const std::int32_t id =
            started_in(notes_until(h->client, [](const Notes& n) { return started_in(n, 0) >= 0; }), 0);
        EXPECT_GE(id, 0) << "no instance started";
        return id;
    }
    // Plays a note on channel 0 and returns its voice group's id (the node
    // started inside the instance).
    std::int32_t note_on(std::uint8_t note, std::int32_t instance) {
        port->send({0x90, note, 0x7F});
        const Notes notes =
            notes_until(h->client, [&](const Notes& n) { return started_in(n, instance) >= 0; });
        const std::int32_t id = started_in(notes, instance);
        EXPECT_GE(id, 0) << "no voice started in " << instance;
        return id;
    }
};

TEST(MidiGraphServer, NotesPlayVoicesOfTheBindingsInstance) {
    GraphMidiServer s;
    const UdpClient& c = s.h->client;
    // A graph without per-voice members cannot be bound; the channel stays unbound.
    auto r = c.call(msg("/midi_bind", 0, "flat"));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->args, fail_args("/midi_bind", "GraphDef \"flat\" has no per-voice members to bind to MIDI"));
    s.port->send({0x90, 0x3C, 0x7F});
    EXPECT_TRUE(quiet_notes(c).empty());

    // Binding starts the instance: a group of the MIDI range at the head
    // of the root, holding the shared effect and no voice yet.
    const std::int32_t instance = s.bind_keys();
    EXPECT_EQ(instance, s.first_voice);
    const std::int32_t fx = head_of(c, instance);
    EXPECT_EQ(node_query(c, fx).at(5), S("fx"));

    // A note-on starts a voice ("/graph_newVoice"): a group of the MIDI
    // range at the head of the instance, its tone at the note's frequency.
    const std::int32_t voice = s.note_on(0x3C, instance);
    EXPECT_EQ(voice, s.first_voice + 1);
    EXPECT_EQ(head_of(c, instance), voice);
    const std::int32_t tone = head_of(c, voice);
    EXPECT_EQ(node_query(c, tone).at(5), S("tone"));
    EXPECT_FLOAT_EQ(control_of(c, tone), 261.62555f);

    // A controller mapped to the port reaches the voice's tone.
    expect_no_reply(c, msg("/midi_map", 0, "cc74", "freq"));
    s.port->send({0xB0, 0x4A, 0x7F});
    EXPECT_EQ(control_of(c, tone), 1.0f);

    // The note-off frees the voice; the instance and its effect stay.
    s.port->send({0x80, 0x3C, 0x00});
    EXPECT_TRUE(all_end(c, {voice, tone}));
    EXPECT_EQ(head_of(c, instance), fx);
    EXPECT_TRUE(quiet_notes(c).empty());

    // Binding the channel again frees the old instance (with the voice that
    // still sounds in it) and starts a new one.
    const std::int32_t held = s.note_on(0x40, instance);
    c.send(msg("/midi_bind", 0, "keys"));
    const Notes rebound = notes_until(c, [&](const Notes& n) {
        return started_in(n, 0) >= 0 && has(n, false, instance) && has(n, false, held) && has(n, false, fx);
    });
    EXPECT_TRUE(has(rebound, false, instance));
    EXPECT_TRUE(has(rebound, false, held));
    EXPECT_TRUE(has(rebound, false, fx));
    const std::int32_t second = started_in(rebound, 0);
    ASSERT_GE(second, s.first_voice);
    EXPECT_NE(second, instance);
    EXPECT_EQ(node_query(c, instance), unknown_node(instance));
    EXPECT_EQ(node_query(c, held), unknown_node(held));
    // The new binding plays into the new instance; the note of the freed voice is free again.
    const std::int32_t again = s.note_on(0x40, second);
    EXPECT_EQ(head_of(c, second), again);

    // Unbinding frees the instance with its voices; notes then play nothing.
    c.send(msg("/midi_unbind", 0));
    EXPECT_TRUE(all_end(c, {second, again}));
    EXPECT_EQ(node_query(c, second), unknown_node(second));
    EXPECT_EQ(node_query(c, again), unknown_node(again));
    s.port->send({0x90, 0x3C, 0x7F});
    EXPECT_TRUE(quiet_notes(c).empty());
}

// A retrigger whose commands do not fit the engine's command ring is dropped
// whole: the voice that sounds keeps its record, so controllers still reach
// it and its note-off still frees it.
TEST(MidiGraphServer, ARetriggerTheRingCannotTakeLeavesTheSoundingVoiceReachable) {
    GraphMidiServer s;
    const UdpClient& c = s.h->client;
    const std::int32_t instance = s.bind_keys();
    expect_no_reply(c, msg("/midi_map", 0, "cc74", "freq"));
    const std::int32_t voice = s.note_on(0x3C, instance);
    const std::int32_t tone = head_of(c, voice);

    ASSERT_TRUE(s.h->wait_blocks(s.h->blocks() + 2));  // the voice's commands are taken
    s.h->pause_clock();
    c.send(overfull_node_run());
    const auto refused = c.sync();
    ASSERT_EQ(refused.size(), 1u);
    ASSERT_EQ(refused[0].args, fail_args("/node_run", "command FIFO full"));
    ::testing::internal::CaptureStderr();
    s.port->send({0x90, 0x3C, 0x7F});  // the retrigger: release and new voice
    (void)c.sync();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("midi: command FIFO full"), std::string::npos) << log;
    s.h->resume_clock();
    // Once the engine has taken the ring's commands, new nodes start again.
    ASSERT_TRUE(s.h->wait_blocks(s.h->blocks() + 3));
    c.send(msg("/synth_new", "tone", 1500, 1, 0));
    EXPECT_TRUE(has(notes_until(c, [](const Notes& n) { return has(n, true, 1500); }), true, 1500));

    EXPECT_EQ(head_of(c, instance), voice);
    s.port->send({0xB0, 0x4A, 0x7F});
    EXPECT_EQ(control_of(c, tone), 1.0f);
    s.port->send({0x80, 0x3C, 0x00});
    EXPECT_TRUE(all_end(c, {voice, tone}));
}

TEST(MidiServer, ATranslationErrorIsLoggedAndTheServerGoesOn) {
    MidiServer s;
    s.h->client.send(msg("/midi_bind", 0, "missing"));
    s.h->client.sync();
    ::testing::internal::CaptureStderr();
    s.port->send({0x90, 0x3C, 0x7F});
    s.h->client.sync();
    s.h->client.send(msg("/midi_bind", 0, "default"));
    s.h->client.sync();
    s.port->send({0x90, 0x3C, 0x7F});
    EXPECT_GE(s.next("/node_start"), s.first_voice);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("midi: SynthDef not found: missing"), std::string::npos) << log;
}

TEST(MidiServer, BindingsAreStoredByteForByteAndRestoredByTheNextServer) {
    tw_test::TempDir data;
    const fs::path file = data.path() / "midi.json";
    const std::string expected = R"([
  {
    "channel": 2,
    "binding": {
      "instrument": "default",
      "target": 0,
      "action": 0,
      "gate": true,
      "freq_control": "freq",
      "amp_control": "amp",
      "gate_control": "gate",
      "bend_control": "freq",
      "pressure_control": null,
      "poly_control": null,
      "cc": {
        "74": "amp"
      },
      "programs": {}
    }
  }
])";
    {
        MidiServer s(&data.path());
        s.h->client.send(msg("/midi_bind", 2, "default", 0, 0, 1));
        s.h->client.send(msg("/midi_map", 2, "cc74", "amp"));
        s.h->client.send(msg("/midi_map", 2, "bend", "freq"));
        s.h->client.sync();
        EXPECT_EQ(file_once(file, expected), expected);
        // A failed command rewrites the file with the unchanged table.
        fs::remove(file);
        auto r = s.h->client.call(msg("/midi_bind", 300, "default"));
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->args, fail_args("/midi_bind", "MIDI channel out of range (0-255)"));
        EXPECT_EQ(file_once(file, expected), expected);
        // Bindings inside a future bundle change the table but not the file:
        // nothing is written in several of the server's write intervals.
        s.h->client.send(bundle(ntp_after(100.0), {P(msg("/midi_unbind", 2))}));
        s.h->client.sync();
        const auto mtime = fs::last_write_time(file);
        std::this_thread::sleep_for(4 * oscserver::kBindingsWriteInterval);
        EXPECT_EQ(read_file(file), expected);
        EXPECT_EQ(fs::last_write_time(file), mtime);
        // Bound again from scratch: the maps go with the old binding.
        s.h->client.send(msg("/midi_bind", 2, "default", 0, 0, 1));
        s.h->client.send(msg("/midi_map", 2, "cc74", "amp"));
        s.h->client.send(msg("/midi_map", 2, "bend", "freq"));
        s.h->client.sync();
    }
    MidiServer again(&data.path());
    again.port->send({0x92, 0x3C, 0x7F});
    const std::int32_t id = again.next("/node_start");
    EXPECT_EQ(id, again.first_voice);
    again.port->send({0x82, 0x3C, 0x00});  // the restored gate binding lets it end by itself
    EXPECT_EQ(again.next("/node_end"), id);
    EXPECT_EQ(read_file(file), expected);  // the reload does not write
}

// A binding may be written as the array of its twelve values, beside one
// written as an object: both channels play after the restart, and the file
// is not set aside as unreadable.
TEST(MidiServer, ABindingWrittenAsAnArrayIsRestored) {
    tw_test::TempDir data;
    const fs::path file = data.path() / "midi.json";
    write_file(file, R"([
  {"channel": 1, "binding": ["default", 0, 0, false, "freq", "amp", "gate", null, null, null, {"7": "amp"}, {}]},
  {"channel": 2, "binding": {"instrument": "default", "target": 0, "action": 0, "gate": false,
    "freq_control": "freq", "amp_control": "amp", "gate_control": "gate", "cc": {}, "programs": {}}}
])");
    ::testing::internal::CaptureStderr();
    MidiServer s(&data.path());
    s.port->send({0x91, 0x3C, 0x7F});
    EXPECT_EQ(s.next("/node_start"), s.first_voice);
    s.port->send({0x92, 0x3C, 0x7F});
    EXPECT_EQ(s.next("/node_start"), s.first_voice + 1);
    // The array's controller map holds.
    s.port->send({0xB1, 0x07, 0x00});
    EXPECT_EQ(control_of(s.h->client, s.first_voice, "amp"), 0.0f);
    EXPECT_EQ(control_of(s.h->client, s.first_voice + 1, "amp"), 1.0f);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("ignoring unreadable MIDI bindings"), std::string::npos) << log;
    EXPECT_EQ(log.find("persisted MIDI binding"), std::string::npos) << log;
    // The next binding command writes both back in object form.
    s.h->client.send(msg("/midi_bind", 3, "default"));
    s.h->client.sync();
    const std::string text =
        file_when(file, [](const std::string& t) { return t.find("\"channel\": 3") != std::string::npos; });
    EXPECT_FALSE(fs::exists(data.path() / "midi.json.bad"));
    EXPECT_NE(text.find("\"channel\": 1,\n    \"binding\": {\n      \"instrument\": \"default\""),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\"7\": \"amp\""), std::string::npos) << text;
}

TEST(MidiServer, AnUnreadableFileIsKeptAsideBeforeTheFirstRewrite) {
    tw_test::TempDir data;
    const fs::path file = data.path() / "midi.json";
    const std::string broken = R"([{"channel": 1, "binding": {"instrument": "default"}}])";
    write_file(file, broken);
    ::testing::internal::CaptureStderr();
    MidiServer s(&data.path());
    s.h->client.send(msg("/midi_bind", 4, "default"));
    s.h->client.sync();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("ignoring unreadable MIDI bindings " + file.string()), std::string::npos) << log;
    EXPECT_NE(
        file_when(file, [](const std::string& t) { return t.find("\"channel\": 4") != std::string::npos; })
            .find("\"channel\": 4"),
        std::string::npos);
    EXPECT_EQ(read_file(data.path() / "midi.json.bad"), broken);
}

TEST(MidiServer, BindingsThatCannotBeWrittenAreToldToNotifiedClientsAndRetried) {
    tw_test::TempDir data;
    const fs::path file = data.path() / "midi.json";
    ::testing::internal::CaptureStderr();
    MidiServer s(&data.path());
    // A directory with something in it cannot be replaced by the file.
    fs::create_directories(file / "inside");
    s.h->client.send(msg("/midi_bind", 4, "default"));
    const Values told{S("/midi_bind"),
                      S(std::string("could not persist MIDI bindings: ") + std::strerror(EISDIR))};
    auto fail = s.h->client.recv_until("/fail", 10s);
    ASSERT_TRUE(fail.has_value());
    EXPECT_EQ(fail->args, told);
    // The next change is told again, under its own address.
    s.h->client.send(msg("/midi_map", 4, "cc1", "amp"));
    fail = s.h->client.recv_until("/fail", 10s);
    ASSERT_TRUE(fail.has_value());
    EXPECT_EQ(fail->args, (Values{S("/midi_map"), told[1]}));
    // Once the way is clear, a retry writes the table without a new command.
    fs::remove_all(file);
    EXPECT_NE(file_when(file,
                        [](const std::string& t) {
                            return t.find("\"cc\": {\n        \"1\": \"amp\"") != std::string::npos;
                        })
                  .find("\"channel\": 4"),
              std::string::npos);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("could not persist MIDI bindings: "), std::string::npos) << log;
}

TEST(MidiServer, TimedBundlesWriteControlBusesAtTheirTime) {
    MidiServer s;
    const osc::TimeTag soon = ntp_after(0.1);
    s.h->client.send(bundle(soon, {P(msg("/bus_set", 3, 0.5f)), P(msg("/bus_fill", 10, 2, 0.25f)),
                                   P(msg("/bus_setRange", 20, 2, 1.0f, 2.0f))}));
    // A failing write in a timed bundle schedules none of its pairs.
    s.h->client.send(bundle(soon, {P(msg("/bus_set", 5, 0.5f, 7))}));
    auto fail = s.h->client.recv_until("/fail");
    ASSERT_TRUE(fail.has_value());
    EXPECT_EQ(fail->args, fail_args("/bus_set", "expected (busIndex, value) pairs"));
    // Both bundles share their time: once the first has written bus 3, the
    // second would have written bus 5.
    std::optional<osc::Message> r;
    auto bus = [&](int i) { return std::get<float>(r->args[static_cast<std::size_t>(2 + i)]); };
    for (const auto give_up = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < give_up;) {
        r = s.h->client.call(msg("/bus_getRange", 0, 24));
        ASSERT_TRUE(r.has_value());
        ASSERT_EQ(r->args.size(), 26u);
        if (bus(3) != 0.0f) break;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(bus(3), 0.5f);
    EXPECT_EQ(bus(5), 0.0f);
    EXPECT_EQ(bus(10), 0.25f);
    EXPECT_EQ(bus(11), 0.25f);
    EXPECT_EQ(bus(12), 0.0f);
    EXPECT_EQ(bus(20), 1.0f);
    EXPECT_EQ(bus(21), 2.0f);
}

}  // namespace
}  // namespace tarnweave::oscserver::testing
