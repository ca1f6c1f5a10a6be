// The real program and the files a request names by path: files of the
// kernel's pseudo file systems (/proc, /sys) are neither read nor written,
// while tmpfs stays usable; a definition file's failure texts say where and
// how it fails but not what it holds, while a definition the client sent
// itself is quoted as before; and an existing shared-memory file becomes the
// user's alone.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/osc.hpp"
#include "tests/main/program_run.hpp"
#include "tests/osc/server/fixture.hpp"
#include "tests/support/live_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarnweave;
using namespace tarnweave::oscserver::testing;
using namespace std::chrono_literals;
using tw_test::kReplyBound;
using tw_test::ListenerRun;

const std::string kPseudo = "not a regular file: it is on a kernel pseudo file system";

// The "/fail" text `m` is answered with, or "" when another reply (or none)
// comes first after the "/done" or "/fail" that ends it.
std::string fail_text(UdpClient& c, const osc::Message& m) {
    c.send(m);
    for (;;) {
        const auto r = c.recv(kReplyBound);
        if (!r) return "(no reply)";
        if (r->address == "/done") return "(done)";
        if (r->address != "/fail") continue;
        if (r->args.size() == 2 && r->args[0] == osc::Value(m.address))
            if (const auto* t = std::get_if<std::string>(&r->args[1])) return *t;
        return "(an unexpected /fail)";
    }
}

// Whether "/done" answers `m`.
bool done(UdpClient& c, const osc::Message& m) {
    c.send(m);
    const auto r = c.recv(kReplyBound);
    return r && r->address == "/done";
}

std::string first_line(const fs::path& p) {
    std::ifstream in(p);
    std::string line;
    std::getline(in, line);
    return line;
}

void write_text(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

// White noise recorded by DiskOut into `path`.
std::string recorder_def(const std::string& name, const std::string& path) {
    return R"({"name": ")" + name + R"(", "controls": [], "ugens": [
        {"kind": "WhiteNoise", "inputs": []},
        {"kind": "DiskOut", "inputs": [{"ugen": 0}], "path": ")" +
           path + R"(", "format": "float"}]})";
}

constexpr const char* kPlainDef =
    R"({"name": "plain", "controls": [], "ugens": [{"kind": "Out", "inputs": [{"const": 0}, {"const": 0}]}]})";

class NamedFiles : public tw_test::ListenerTest {};

}  // namespace

// "/buffer_export" and "/buffer_write" to the program's own "comm" file in
// /proc (which names its main thread), and reads of /proc and /sys files by
// "/def_load" and "/buffer_allocRead", are refused with a text that says
// why; the thread keeps its name. A DiskOut recording into that file logs
// the refusal and writes nothing. A file on tmpfs (/dev/shm) is no pseudo
// file and loads.
TEST_F(NamedFiles, PseudoFileSystemsAreNeitherReadNorWritten) {
    ASSERT_NO_FATAL_FAILURE(start({"--no-persist", "--no-tcp"}));
    ListenerRun& p = *program;
    const std::string proc = "/proc/" + std::to_string(p.pid);
    const std::string comm = proc + "/comm";
    const std::string name = first_line(comm);
    ASSERT_FALSE(name.empty());

    UdpClient c;
    tw_test::to_program(c);
    ASSERT_TRUE(done(c, msg("/buffer_alloc", 0, 64, 1)));

    struct Case {
        osc::Message request;
        std::string text;
    };
    std::vector<Case> cases = {
        {msg("/buffer_export", 0, comm), "write " + comm + ": " + kPseudo},
        {msg("/buffer_write", 0, comm, "wav", "float"), comm + ": " + kPseudo},
        {msg("/def_load", proc + "/status"), proc + "/status: " + kPseudo},
        {msg("/buffer_allocRead", 1, proc + "/status"), proc + "/status: " + kPseudo},
    };
    for (const char* sys :
         {"/sys/kernel/mm/transparent_hugepage/enabled", "/sys/devices/system/cpu/online"}) {
        if (fs::is_regular_file(sys)) {
            cases.push_back({msg("/def_load", sys), std::string(sys) + ": " + kPseudo});
            break;
        }
    }
    for (const Case& k : cases) {
        SCOPED_TRACE(k.request.address + " " + k.text);
        EXPECT_EQ(fail_text(c, k.request), k.text);
        EXPECT_EQ(first_line(comm), name);
    }

    // The recorder opens its file on a thread of its own once the first
    // block has given it the rate; the refusal is logged.
    ASSERT_TRUE(done(c, msg("/def_send", "synth", recorder_def("to_comm", comm))));
    c.send(msg("/synth_new", "to_comm", 7000, 0, 0));
    const std::string logged = "DiskOut: " + comm + ": " + kPseudo;
    for (int i = 0; i < 400 && p.err().find(logged) == std::string::npos; ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_NE(p.err().find(logged), std::string::npos) << p.err();
    c.send(msg("/node_free", 7000));
    EXPECT_EQ(first_line(comm), name);

    // tmpfs holds ordinary files.
    struct stat dev {
    }, shm{};
    if (::stat("/dev", &dev) == 0 && ::stat("/dev/shm", &shm) == 0 && S_ISDIR(shm.st_mode) &&
        shm.st_dev != dev.st_dev && ::access("/dev/shm", W_OK) == 0) {
        const fs::path def = "/dev/shm/tarnweave-named-files-" + std::to_string(::getpid()) + ".json";
        write_text(def, kPlainDef);
        EXPECT_TRUE(done(c, msg("/def_load", def.string())));
        fs::remove(def);
    }

    c.send(msg("/server_sync", 1));
    ASSERT_TRUE(c.recv_until("/server_sync.reply", kReplyBound).has_value());
    EXPECT_TRUE(p.alive());
}

// A definition file that fails gives the place and the kind of the fault,
// never the strings or numbers it holds; the same text sent by the client
// itself in "/def_send" is quoted as it always was.
TEST_F(NamedFiles, DefinitionFileFailuresKeepTheFilesContentsOut) {
    ASSERT_NO_FATAL_FAILURE(start({"--no-persist", "--no-tcp"}));
    ListenerRun& p = *program;
    UdpClient c;
    tw_test::to_program(c);

    struct Case {
        const char* what;
        std::string text;  // the file's, and the "/def_send" payload
        std::string file_failure;
    };
    const std::string ugen_out = R"({"kind": "Out", "inputs": [{"const": 0}, {"const": 0}]})";
    const std::vector<Case> cases = {
        {"a JSON string", R"("s3cr3t-token")",
         "invalid JSON: invalid type: string, expected struct SynthDefSpec at line 1 column 14"},
        {"a number for the name", R"({"name": 31337, "ugens": []})",
         "invalid JSON: invalid type: integer, expected a string at line 1 column 14"},
        {"a boolean for a default",
         R"({"name": "x", "controls": [{"name": "c", "default": true}], "ugens": []})",
         "invalid JSON: invalid type: boolean, expected f32 at line 1 column 56"},
        {"an unknown input form", R"({"name": "x", "ugens": [{"kind": "Out", "inputs": [{"s3cr3t": 1}]}]})",
         "invalid JSON: unknown variant, expected one of `const`, `control`, `ugen` at line 1 column 60"},
        {"an unknown UGen kind", R"({"name": "x", "ugens": [{"kind": "S3cr3tKind", "inputs": []}]})",
         "ugens[0]: unknown kind"},
        {"a control's name in a failing control",
         R"({"name": "x", "controls": [{"name": "s3cr3t", "default": 0, "lag_down": 1}], "ugens": [)" +
             ugen_out + "]}",
         "controls[0]: lag_down requires lag (the up time)"},
        {"an unknown control type",
         R"({"name": "x", "controls": [{"name": "c", "default": 0, "rate": "s3cr3t"}], "ugens": [)" +
             ugen_out + "]}",
         "controls[0]: unknown control type"},
        {"an unknown operator",
         R"({"name": "x", "ugens": [{"kind": "BinaryOpUGen", "op": "s3cr3t", "inputs": [{"const": 0}, {"const": 1}]}]})",
         "ugens[0] (BinaryOpUGen): unknown Binary operator"},
        {"an unknown rate",
         R"({"name": "x", "ugens": [{"kind": "Out", "rate": "s3cr3t", "inputs": [{"const": 0}, {"const": 0}]}]})",
         "ugens[0] (Out): unknown rate"},
    };
    tw_test::TempDir files;
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const std::string path = files.file("def" + std::to_string(++n) + ".json");
        write_text(path, k.text);
        const std::string from_file = fail_text(c, msg("/def_load", path));
        EXPECT_EQ(from_file, path + ": " + k.file_failure);
        EXPECT_EQ(from_file.find("s3cr3t"), std::string::npos) << from_file;
        EXPECT_EQ(from_file.find("31337"), std::string::npos) << from_file;
        EXPECT_EQ(from_file.find("true"), std::string::npos) << from_file;

        // Sent by the client, the payload is the client's own to see.
        const std::string sent = fail_text(c, msg("/def_send", "synth", k.text));
        EXPECT_NE(sent, k.file_failure);
        EXPECT_TRUE(sent.find("s3cr3t") != std::string::npos || sent.find("S3cr3t") != std::string::npos ||
                    sent.find("31337") != std::string::npos || sent.find("true") != std::string::npos)
            << sent;
    }
    EXPECT_TRUE(p.alive());
}

// A Faust program that imports a file of /proc (directly, or through a local
// file it imports) is refused before libfaust reads it, which would quote
// the file's contents back in its errors.
TEST_F(NamedFiles, FaustProgramsImportNoPseudoFiles) {
    ASSERT_NO_FATAL_FAILURE(start({"--no-persist", "--no-tcp"}));
    ListenerRun& p = *program;
    UdpClient c;
    tw_test::to_program(c);
    tw_test::TempDir files;
    const std::string local = files.file("outer.lib");
    write_text(local, "import(\"/proc/self/environ\");\nf = 1;\n");
    const std::string refused =
        "a program may not import a file of a kernel pseudo file system: \"/proc/self/environ\"";
    const struct {
        std::string payload;
        std::string text;
    } cases[] = {
        {"import(\"/proc/self/environ\"); process = _;", refused},
        {"import(\"" + local + "\"); process = f;", refused + " (named in " + local + ")"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.payload);
        c.send(msg("/def_send", "faust", "env", k.payload));
        const auto r = c.recv_until("/fail", 60s);
        ASSERT_TRUE(r.has_value()) << p.err();
        EXPECT_EQ(r->args,
                  (std::vector<osc::Value>{osc::Value(std::string("/def_send")), osc::Value(k.text)}));
    }
    EXPECT_TRUE(p.alive());
}

// "--shm" on an existing segment file that others may read and write: the
// program makes it the user's alone before it maps it.
TEST_F(NamedFiles, AnExistingSegmentFileBecomesPrivate) {
    tw_test::TempDir seg_dir;
    const std::string path = seg_dir.file("segment");
    write_text(path, "");
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    ASSERT_NO_FATAL_FAILURE(start({"--no-persist", "--no-tcp", "--shm", path}));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_GT(st.st_size, 0);
    program.reset();  // the program ends before the segment's directory goes
}
