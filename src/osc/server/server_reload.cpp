// Reload of the persisted state at start: `attach_store` replays what the
// data directory holds into the translator and the engine, then keeps the
// store for the definition commands. It runs once, before any client is
// served, and answers nobody: every problem is a warning and the server
// starts anyway.
//
// Order matters: synth definitions first (graph definitions and boot
// instances use them), MIDI bindings before the boot instances.
//
// A "boot.json" that is missing starts nothing and says nothing; one that
// exists but cannot be read or is not a JSON array also starts nothing,
// with one warning naming the file and the reason, so that a mistyped boot
// list does not fail without a word. An entry of the list that is not a boot
// record is skipped with a warning; the others start. The bindings and the
// instances start one at a time, each whole: when the engine's command ring
// has no room for the next one's commands, it and the rest wait for the loop
// to find room on a later turn (ship_boot_items).
//
// Every file is read as files that clients name are read: regular files only
// (a FIFO would hold the server before it ever answers, a link to a device
// would fill its memory) and no larger than the largest message, which is
// the most a client could have sent for it. A file that fails is skipped
// with one warning naming it.
#include <algorithm>
#include <cassert>
#include <limits>
#include <string>
#include <utility>
#include <variant>

#include "src/logging/logging.hpp"
#include "src/osc/server/server.hpp"

namespace tarnweave::oscserver {

namespace {

// The "/graph_new" message of a boot entry: automatic id, head of the root
// group, then one (port, value) pair per stored port value.
osc::Message boot_message(const server::BootInstance& boot) {
    osc::Message msg;
    msg.address = "/graph_new";
    msg.args.reserve(4 + 2 * boot.ports.size());
    msg.args.emplace_back(boot.graph);
    msg.args.emplace_back(std::int32_t{-1});
    msg.args.emplace_back(std::int32_t{0});
    msg.args.emplace_back(std::int32_t{0});
    for (const auto& [port, value] : boot.ports) {
        msg.args.emplace_back(port);
        // A text value goes through as text; the translator refuses it with
        // its own words, which the warning then carries.
        std::visit([&](const auto& v) { msg.args.emplace_back(v); }, value);
    }
    return msg;
}

// A Faust record holds the payload and the name as JSON text, where a
// control character takes six bytes ("\u0001").
std::uint64_t record_limit(std::uint64_t max_frame) {
    constexpr std::uint64_t kEscape = 6;
    constexpr std::uint64_t kRest = 4096;  // keys, version and digest
    if (max_frame > (std::numeric_limits<std::uint64_t>::max() - kRest) / kEscape)
        return std::numeric_limits<std::uint64_t>::max();
    return max_frame * kEscape + kRest;
}

void warn_skipped(std::string_view what, const std::vector<server::defstore::SkippedFile>& skipped) {
    for (const server::defstore::SkippedFile& f : skipped)
        TW_LOG_WARN(kServerTarget,
                    std::string(what) + " failed to load: " + f.path.string() + ": " + f.reason);
}

}  // namespace

// The JSON definitions of one family from their directory ("persisted
// {what}"), each file read and installed inside the boundary: memory running
// out skips that file (or what is left of the directory) with a warning.
template <class Install>
void OscServer::reload_json_defs(const std::filesystem::path& dir, std::string_view what,
                                 std::string_view whole, Install&& install) {
    std::vector<server::defstore::SkippedFile> skipped;
    contained(nullptr, whole, "out of memory while restoring them", [&] {
        const std::string skip = "out of memory: " + std::string(what) + " skipped";
        for (const auto& file : server::defstore::read_json_files(dir, max_frame_, &skipped)) {
            const std::filesystem::path& path = file.first;
            const std::string& text = file.second;
            contained(nullptr, path.string(), skip, [&] {
                std::vector<osc::Value> arg;
                arg.emplace_back(osc::Blob{std::vector<std::uint8_t>(text.begin(), text.end())});
                if (auto name = install(arg); !name.ok())
                    TW_LOG_WARN(kServerTarget,
                                std::string(what) + " failed to load: " + path.string() + ": " + name.error());
            });
        }
        warn_skipped(what, skipped);
    });
}

void OscServer::attach_store(server::DefStore store) {
    store.set_read_limit(max_frame_);

    // 1. Synth definitions: the name written inside each file counts, not
    //    the file name. Nothing is written back.
    reload_json_defs(store.synthdefs_dir(), "persisted SynthDef", "persisted SynthDefs",
                     [&](std::vector<osc::Value>& arg) { return translator_.d_recv(arg); });

    // 2. Faust definitions: each record goes to the compile thread, which
    //    restores it from its bitcode or compiles it again. Nobody is
    //    answered; the results are installed once the loop runs.
    std::vector<server::defstore::SkippedFile> skipped;
    contained(nullptr, "persisted Faust defs", "out of memory while restoring them", [&] {
        for (faust::FaustRecord& record :
             faust::cache::load_records(store.faustdefs_dir(), record_limit(max_frame_), &skipped)) {
            faust::CompilePayload payload{record.kind, record.payload};
            std::string name = record.name;
            faust::CompileRequest request{std::move(payload), name, {},
                                          faust::CacheJob{store.faustdefs_dir(), std::move(record)}};
            // Counted before it goes: memory running out then leaves no
            // result without its record.
            faust_reloads_.insert(name);
            if (!compiler_ || compiler_->submit(std::move(request))) {
                faust_reloads_.erase(faust_reloads_.find(name));
                TW_LOG_WARN(kServerTarget, "compiler thread down: cannot reload persisted Faust defs");
                break;
            }
            ++faust_submitted_;
        }
        warn_skipped("persisted Faust def", skipped);
    });

    // 3. Graph definitions, after the synth definitions their members name.
    reload_json_defs(store.graphdefs_dir(), "persisted GraphDef", "persisted GraphDefs",
                     [&](std::vector<osc::Value>& arg) { return translator_.d_graph(arg); });

    // 4. MIDI bindings.
    contained(nullptr, "persisted MIDI bindings", "out of memory while restoring them",
              [&] { reload_midi_bindings(store); });

    // 5. Boot instances, through the translator like a client's "/graph_new".
    contained(nullptr, "boot list", "out of memory while reading it", [&] {
        std::vector<server::BootInstance> boots;
        std::vector<std::string> left_out;
        if (auto list = store.read_boot_list(&left_out); list.ok())
            boots = std::move(list).value();
        else
            TW_LOG_WARN(kServerTarget, "ignoring boot list " + store.boot_file().string() + ": " + list.error());
        for (const std::string& why : left_out)
            TW_LOG_WARN(kServerTarget, "skipping boot list " + store.boot_file().string() + " " + why);
        for (server::BootInstance& boot : boots) boot_items_.emplace_back(std::move(boot));
    });
    ship_boot_items();

    // 6. Keep the store for the definition commands.
    store_ = std::move(store);
}

void OscServer::ship_boot_items() {
    while (!boot_items_.empty()) {
        // An item that memory does not suffice for is undone and skipped.
        bool wait = false;
        const bool shipped = contained(nullptr, "boot item", "out of memory: skipped", [&] {
            wait = ship_boot_item();
            return true;
        });
        if (!shipped && !boot_items_.empty()) boot_items_.pop_front();
        if (wait) return;
    }
}

bool OscServer::ship_boot_item() {
    {
        auto& item = boot_items_.front();
        const auto* binding = std::get_if<server::PersistedBinding>(&item);
        engine::CmdList cmds;
        translator_.open_undo();
        Status st = binding != nullptr
                        ? translator_.restore_binding(*binding, cmds)
                        : translator_.translate(boot_message(std::get<server::BootInstance>(item)), cmds);
        // Room comes back as the engine takes the commands queued before:
        // an item that fits the ring but not its room now waits.
        bool wait = false;
        if (st.ok()) {
            st = room_for(cmds.size());
            wait = !st.ok() && cmds.size() <= engine_.cmd_capacity();
        }
        if (!st.ok()) {
            translator_.undo();
            if (wait) return true;
            if (binding != nullptr)
                TW_LOG_WARN(kServerTarget, "persisted MIDI binding (channel " +
                                               std::to_string(binding->channel) + ") failed: " + st.error());
            else
                TW_LOG_WARN(kServerTarget, "boot graph '" + std::get<server::BootInstance>(item).graph +
                                               "' failed: " + st.error());
            boot_items_.pop_front();
            return false;
        }
        prepare_send(cmds);
        translator_.close_undo();
        push_prepared(cmds);
        boot_items_.pop_front();
    }
    return false;
}

}  // namespace tarnweave::oscserver
