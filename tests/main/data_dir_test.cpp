// The data directory of the real program as a user's or a full disk leaves
// it: files that are no regular files, a small file system that fills up,
// names too long for a file name, folders whose files cannot be removed,
// staging files a crash left; and a free refused for a bad argument. The `tarnweave` binary on a headless
// PipeWire stack, driven over UDP on 127.0.0.1:57110.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/main/program_run.hpp"
#include "tests/osc/server/fixture.hpp"
#include "tests/support/live_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tarnweave;
using namespace tarnweave::oscserver::testing;

// A synth definition of about `bytes` bytes (spaces pad it) whose control
// default tells its version apart.
std::string def_json(const std::string& name, float freq, std::size_t bytes = 0) {
    std::string json = R"({"name": ")" + name + R"(", "controls": [{"name": "freq", "default": )" +
                       std::to_string(freq) +
                       R"(}], "ugens": [{"kind": "Sine", "inputs": [{"control": 0}]}]})";
    if (json.size() < bytes) json.append(bytes - json.size(), ' ');
    return json;
}

Values synth_info(const std::string& name, float freq) {
    return {S(name), S("synth"), I(1), S("freq"), F(freq), S("kr")};
}

// The "/def_query.reply" of one name.
std::optional<osc::Message> query(UdpClient& c, const std::string& name) {
    c.send(msg("/def_query", name));
    auto r = c.recv_until("/def_query.reply", 10s);
    (void)c.recv_until("/done", 10s);
    return r;
}

// The program with "--no-tcp" and its data directory, on a stack of its own.
struct DataRun : tw_test::ListenerRun {
    explicit DataRun(const fs::path& data) : ListenerRun({"--no-tcp", "--data-dir", data.string()}) {
        tw_test::to_program(client);
    }
    UdpClient client;
};

// A tmpfs of `size` mounted on `dir` for the test's length; unmounted at the
// end. Not mounted when the test may not mount (not root, no namespace).
struct SmallDisk {
    fs::path dir;
    bool mounted = false;
    SmallDisk(const fs::path& where, const char* size) : dir(where) {
        fs::create_directories(dir);
        const std::string opts = std::string("size=") + size + ",mode=0755";
        mounted = ::mount("tarnweave-test", dir.c_str(), "tmpfs", 0, opts.c_str()) == 0;
    }
    ~SmallDisk() {
        if (mounted) ::umount2(dir.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
};

// `dir` read-only for the test's length, through a read-only bind mount of
// itself (which stops root as well); unmounted at the end. Not mounted when
// the test may not mount.
struct ReadOnlyFolder {
    fs::path dir;
    bool mounted = false;
    explicit ReadOnlyFolder(fs::path where) : dir(std::move(where)) {
        if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) return;
        mounted = true;
        if (::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
            ::umount2(dir.c_str(), MNT_DETACH);
            mounted = false;
        }
    }
    ~ReadOnlyFolder() {
        if (mounted) ::umount2(dir.c_str(), MNT_DETACH);
    }
    ReadOnlyFolder(const ReadOnlyFolder&) = delete;
    ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;
};

// Whether a "/synth_new" of `def` as node `id` makes a node.
bool plays(UdpClient& c, const std::string& def, std::int32_t id) {
    c.send(msg("/synth_new", def, id, 0, 0));
    auto r = c.call(msg("/node_query", id), 10s);
    return r.has_value() && r->address == "/node_query.reply";
}

// Every file under `dir` whose name ends in ".tmp".
std::vector<fs::path> staging_files(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.path().extension() == ".tmp") out.push_back(e.path());
    return out;
}

TEST(DataDirectory, AFreeWithAnArgumentThatIsNoNameChangesNothing) {
    tw_test::PortLock lock;
    tw_test::TempDir dir;
    const fs::path data = dir.path() / "data";
    {
        DataRun run(data);
        ASSERT_TRUE(run.stack->up) << "the headless audio stack did not come up";
        ASSERT_TRUE(run.started) << run.err();
        auto r = run.client.call(msg("/def_send", "synth", def_json("keepme", 123.0f)), 10s);
        ASSERT_EQ(r, with_args("/done", {S("/def_send"), S("synth")})) << run.err();
        r = run.client.call(msg("/def_free", "keepme", 5), 10s);
        EXPECT_TRUE(tw_test::fails_with(r, "/def_free", "expected synthdef names"));
        auto q = query(run.client, "keepme");
        ASSERT_TRUE(q.has_value());
        EXPECT_EQ(q->args, synth_info("keepme", 123.0f));
        EXPECT_TRUE(plays(run.client, "keepme", 1000)) << run.err();
    }
    DataRun again(data);
    ASSERT_TRUE(again.started) << again.err();
    auto q = query(again.client, "keepme");
    ASSERT_TRUE(q.has_value());
    EXPECT_EQ(q->args, synth_info("keepme", 123.0f));
}

TEST(DataDirectory, AFileThatCannotBeRemovedRefusesTheFreeAndTheClaimAndChangesNothing) {
    tw_test::PortLock lock;
    tw_test::TempDir dir;
    const fs::path data = dir.path() / "data";
    const fs::path defs = data / "defs";
    const std::string graph_json = R"({"name": "keepg", "members": []})";
    const std::string read_only = std::strerror(EROFS);
    // One definition of each family; its folder is made read-only, then the
    // name is freed and claimed by other families.
    struct Case {
        std::string name;
        const char* folder;
        const char* kind;  // as the failure names it
        std::vector<osc::Message> claims;
    };
    const std::vector<Case> cases = {
        {"keepme", "synthdefs", "SynthDef",
         {msg("/def_send", "graph", R"({"name": "keepme", "members": []})"),
          msg("/def_send", "faust", "keepme", "process = 0.5;")}},
        {"keepg", "graphdefs", "GraphDef", {msg("/def_send", "synth", def_json("keepg", 1.0f))}},
        {"keepf", "faustdefs", "Faust def",
         {msg("/def_send", "synth", def_json("keepf", 1.0f)),
          msg("/def_send", "graph", R"({"name": "keepf", "members": []})")}},
    };
    std::vector<Values> infos;
    {
        DataRun run(data);
        ASSERT_TRUE(run.stack->up) << "the headless audio stack did not come up";
        ASSERT_TRUE(run.started) << run.err();
        for (const osc::Message& m : {msg("/def_send", "synth", def_json("keepme", 123.0f)),
                                      msg("/def_send", "graph", graph_json),
                                      msg("/def_send", "faust", "keepf", "process = 0.25;")}) {
            auto r = run.client.call(m, tw_test::kCompileBound);
            ASSERT_TRUE(r && r->address == "/done") << tw_test::fails_with(r, "/def_send", "") << run.err();
        }
        for (const Case& k : cases) {
            auto q = query(run.client, k.name);
            ASSERT_TRUE(q.has_value());
            infos.push_back(q->args);
        }
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const Case& k = cases[i];
            ReadOnlyFolder locked(defs / k.folder);
            if (!locked.mounted) GTEST_SKIP() << "cannot make a read-only bind mount here: " << std::strerror(errno);
            const std::string refusal = "could not remove " + std::string(k.kind) + " '" + k.name + "': " + read_only;
            auto r = run.client.call(msg("/def_free", k.name), 10s);
            EXPECT_TRUE(tw_test::fails_with(r, "/def_free", refusal)) << k.name;
            if (r && r->args.size() == 2) {
                EXPECT_EQ(r->args[1], S(refusal));
            }
            for (const osc::Message& claim : k.claims) {
                r = run.client.call(claim, tw_test::kCompileBound);
                EXPECT_TRUE(tw_test::fails_with(r, "/def_send", refusal)) << k.name << " " << oscserver::debug_args(claim.args);
                if (r && r->args.size() == 2) {
                    EXPECT_EQ(r->args[1], S(refusal));
                }
            }
            auto q = query(run.client, k.name);
            ASSERT_TRUE(q.has_value());
            EXPECT_EQ(q->args, infos[i]) << k.name;
        }
        EXPECT_TRUE(plays(run.client, "keepme", 1000)) << run.err();
        EXPECT_TRUE(plays(run.client, "keepf", 1001)) << run.err();
        EXPECT_EQ(tw_test::count_of(run.err(), "ERROR could not remove "), 8u) << run.err();
    }
    // Nothing of the refused claims reached the other folders.
    EXPECT_EQ(staging_files(data), std::vector<fs::path>{});
    for (const auto& [folder, stem] : {std::pair{"graphdefs", "keepme"}, std::pair{"faustdefs", "keepme"},
                                       std::pair{"synthdefs", "keepg"}, std::pair{"synthdefs", "keepf"},
                                       std::pair{"graphdefs", "keepf"}})
        EXPECT_FALSE(fs::exists(defs / folder / (std::string(stem) + ".json"))) << folder << " " << stem;

    // A staging file a crash left is deleted at the next start.
    const fs::path stale = defs / "synthdefs" / "keepme.json.AbCdEfGhIjKl.tmp";
    tw_test::write_text(stale, "half");
    DataRun again(data);
    ASSERT_TRUE(again.started) << again.err();
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_EQ(tw_test::count_of(again.err(), "deleted stale staging file " + stale.string()), 1u) << again.err();
    (void)again.client.call(msg("/server_sync", 1), tw_test::kCompileBound);  // the Faust reload
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto q = query(again.client, cases[i].name);
        ASSERT_TRUE(q.has_value());
        EXPECT_EQ(q->args, infos[i]) << cases[i].name;
    }
    EXPECT_TRUE(plays(again.client, "keepf", 1001)) << again.err();
}

TEST(DataDirectory, FifosAndLinksToDevicesAreSkippedAndTheServerAnswers) {
    tw_test::PortLock lock;
    tw_test::TempDir dir;
    const fs::path data = dir.path() / "data";
    const fs::path defs = data / "defs";
    for (const char* d : {"synthdefs", "graphdefs", "faustdefs"}) fs::create_directories(defs / d);
    tw_test::write_text(defs / "synthdefs" / "good.json", def_json("good", 123.0f));
    // A FIFO would hold the server before it answers anybody; a link to
    // /dev/zero would fill its memory.
    const std::vector<fs::path> fifos = {data / "midi.json", defs / "synthdefs" / "fifo.json",
                                         defs / "graphdefs" / "fifo.json", defs / "faustdefs" / "fifo.json"};
    const std::vector<fs::path> zeros = {data / "boot.json", defs / "synthdefs" / "zero.json",
                                         defs / "graphdefs" / "zero.json", defs / "faustdefs" / "zero.json"};
    for (const fs::path& f : fifos)
        ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0) << f << ": " << std::strerror(errno);
    for (const fs::path& z : zeros) fs::create_symlink("/dev/zero", z);

    DataRun run(data);
    ASSERT_TRUE(run.stack->up) << "the headless audio stack did not come up";
    ASSERT_TRUE(run.started) << run.err();
    auto good = query(run.client, "good");
    ASSERT_TRUE(good.has_value()) << run.err();
    EXPECT_EQ(good->args, synth_info("good", 123.0f));
    // Bounded: nowhere near what reading /dev/zero reaches (gigabytes within
    // seconds).
    EXPECT_LT(run.status_kib("VmHWM"), 1024u * 1024u) << "KiB";

    const std::string log = run.err();
    std::vector<std::string> lines = {
        "ignoring unreadable MIDI bindings " + (data / "midi.json").string() + " (not a regular file)",
        "ignoring boot list " + (data / "boot.json").string() + ": not a regular file",
    };
    for (const auto& [folder, kind] : {std::pair{"synthdefs", "SynthDef"}, std::pair{"graphdefs", "GraphDef"},
                                       std::pair{"faustdefs", "Faust def"}})
        for (const char* file : {"fifo.json", "zero.json"})
            lines.push_back("persisted " + std::string(kind) +
                            " failed to load: " + (defs / folder / file).string() + ": not a regular file");
    for (const std::string& line : lines) EXPECT_EQ(tw_test::count_of(log, line), 1u) << line << "\n" << log;
}

TEST(DataDirectory, AFullDiskRefusesDefinitionsAndARestartShowsExactlyWhatWasDone) {
    tw_test::PortLock lock;
    tw_test::TempDir dir;
    SmallDisk disk(dir.path() / "disk", "1m");
    if (!disk.mounted) GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
    const fs::path data = disk.dir / "data";
    std::vector<std::string> done;
    std::string first_refused;
    {
        DataRun run(data);
        ASSERT_TRUE(run.stack->up) << "the headless audio stack did not come up";
        ASSERT_TRUE(run.started) << run.err();
        // 16 KiB definitions until the disk refuses them; a few more after
        // the first refusal must be refused as well.
        int refused = 0;
        for (int i = 0; i < 200 && refused < 5; ++i) {
            const std::string name = "d" + std::to_string(i);
            auto r = run.client.call(msg("/def_send", "synth", def_json(name, 100.0f + i, 16384)), 10s);
            ASSERT_TRUE(r.has_value()) << name;
            if (r->address == "/done") {
                EXPECT_EQ(refused, 0) << name << " stored after a refusal";
                done.push_back(name);
                continue;
            }
            if (refused++ == 0) first_refused = name;
            EXPECT_EQ(r->args, (Values{S("/def_send"), S("could not persist SynthDef '" + name +
                                                         "': " + std::strerror(ENOSPC))}));
            auto q = query(run.client, name);
            ASSERT_TRUE(q.has_value());
            EXPECT_EQ(q->args, (Values{S(name), S(""), I(0)})) << "refused, so not kept";
        }
        ASSERT_EQ(refused, 5) << "the disk never filled";
        ASSERT_FALSE(done.empty());
        // Replacing a stored definition on the full disk keeps the old one.
        auto r = run.client.call(msg("/def_send", "synth", def_json(done[0], 999.0f, 16384)), 10s);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->address, "/fail");
        auto q = query(run.client, done[0]);
        ASSERT_TRUE(q.has_value());
        EXPECT_EQ(q->args, synth_info(done[0], 100.0f));

        // A Faust definition that cannot be stored is refused too. The last
        // bytes the definitions left are taken first, so that neither its
        // bitcode nor its record fits.
        const fs::path filler = disk.dir / "filler";
        {
            std::ofstream f(filler, std::ios::binary);
            const std::string block(4096, 'x');
            while (f.write(block.data(), static_cast<std::streamsize>(block.size()))) {
            }
        }
        auto compiled = run.client.call(msg("/def_send", "faust", "fz", "process = 0.25;"), tw_test::kCompileBound);
        EXPECT_TRUE(tw_test::fails_with(compiled, "/def_send", "could not persist Faust def 'fz': ")) << run.err();
        fs::remove(filler);

        // A MIDI binding that cannot be written reaches the notified client.
        run.client.call(msg("/server_notify", 1));
        run.client.send(msg("/midi_bind", 3, done[0]));
        auto told = run.client.recv_until("/fail", 20s);
        ASSERT_TRUE(told.has_value()) << run.err();
        EXPECT_EQ(told->args, (Values{S("/midi_bind"), S(std::string("could not persist MIDI bindings: ") +
                                                         std::strerror(ENOSPC))}));
        // Room again: the write is retried and lands.
        fs::remove(fs::path(data / "defs" / "synthdefs" / (done.back() + ".json")));
        done.pop_back();
        bool written = false;
        for (int i = 0; i < 300 && !written; ++i) {
            std::this_thread::sleep_for(100ms);
            written = fs::is_regular_file(data / "midi.json");
        }
        EXPECT_TRUE(written) << run.err();
    }
    // Exactly what answered "/done" (less the file removed by hand) comes back.
    DataRun again(data);
    ASSERT_TRUE(again.started) << again.err();
    for (std::size_t i = 0; i < done.size(); ++i) {
        auto q = query(again.client, done[i]);
        ASSERT_TRUE(q.has_value());
        EXPECT_EQ(q->args, synth_info(done[i], 100.0f + static_cast<float>(i))) << done[i];
    }
    auto q = query(again.client, first_refused);
    ASSERT_TRUE(q.has_value());
    EXPECT_EQ(q->args, (Values{S(first_refused), S(""), I(0)}));
}

TEST(DataDirectory, ANameTooLongForAFileNameIsStoredAndComesBack) {
    tw_test::PortLock lock;
    tw_test::TempDir dir;
    const fs::path data = dir.path() / "data";
    std::string name;
    for (int i = 0; i < 30; ++i) name += "\xE9\x9F\xB3";  // 30 characters, 270 bytes percent-encoded
    {
        DataRun run(data);
        ASSERT_TRUE(run.stack->up) << "the headless audio stack did not come up";
        ASSERT_TRUE(run.started) << run.err();
        auto r = run.client.call(msg("/def_send", "synth", def_json(name, 321.0f)), 10s);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, with_args("/done", {S("/def_send"), S("synth")})) << run.err();
    }
    DataRun again(data);
    ASSERT_TRUE(again.started) << again.err();
    auto q = query(again.client, name);
    ASSERT_TRUE(q.has_value());
    EXPECT_EQ(q->args, synth_info(name, 321.0f));
}

}  // namespace
