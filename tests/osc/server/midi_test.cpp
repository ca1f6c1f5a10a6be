// MIDI input through the real server: raw message bytes delivered the way the
// port's callback delivers them, voices reported to notified clients, the
// binding commands stored in "midi.json" and restored by the next server,
// and scheduled control-bus writes.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "src/logging/logging.hpp"
#include "src/logging/test_hooks.hpp"
#include "src/midi/hub.hpp"
#include "tests/osc/server/fixture.hpp"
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
        EXPECT_EQ(read_file(file), expected);
        // A failed command rewrites the file with the unchanged table.
        fs::remove(file);
        auto r = s.h->client.call(msg("/midi_bind", 300, "default"));
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->args, fail_args("/midi_bind", "MIDI channel out of range (0-255)"));
        s.h->client.sync();  // the file is written after the reply
        EXPECT_EQ(read_file(file), expected);
        // Bindings inside a future bundle change the table but not the file.
        s.h->client.send(bundle(ntp_after(100.0), {P(msg("/midi_unbind", 2))}));
        s.h->client.sync();
        EXPECT_EQ(read_file(file), expected);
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
    EXPECT_EQ(read_file(data.path() / "midi.json.bad"), broken);
    EXPECT_NE(read_file(file).find("\"channel\": 4"), std::string::npos);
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
    std::this_thread::sleep_for(300ms);
    auto r = s.h->client.call(msg("/bus_getRange", 0, 24));
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->args.size(), 26u);
    auto bus = [&](int i) { return std::get<float>(r->args[static_cast<std::size_t>(2 + i)]); };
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
