// MIDI input and the MIDI binding table on the server side: the port, the
// drain of its queue in every loop turn, and "midi.json" (stored after every
// binding command, restored at start).
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>

#include "src/logging/logging.hpp"
#include "src/osc/server/server.hpp"

namespace tarnweave::oscserver {

Status OscServer::listen_midi(std::string_view port_name) {
    return listen_midi(port_name, midi::alsa_port_layer());
}

Status OscServer::listen_midi(std::string_view port_name, std::unique_ptr<midi::MidiPortLayer> layer) {
    auto wake = loop_signal();
    if (!wake.ok()) return std::move(wake).take_error();
    auto hub = midi::MidiHub::open(port_name, std::move(wake.value()), std::move(layer));
    if (!hub.ok()) return std::move(hub).take_error();
    midi_hub_ = std::move(hub).value();
    return ok_status();
}

void OscServer::drain_midi() {
    if (!midi_hub_) return;
    bool any = false;
    while (within_share(midi_share_)) {
        auto m = midi_hub_->try_take();
        if (!m) break;
        ++midi_share_.packets;
        any = true;
        midi_cmds_.clear();
        if (Status st = translator_.translate_midi(*m, midi_cmds_); !st.ok()) {
            // The records of a failed message were never made or are
            // rolled back with its commands (a retrigger's release included).
            translator_.midi_rollback();
            TW_LOG_WARN(kServerTarget, "midi: " + st.error());
            continue;
        }
        // All or nothing: a message whose commands do not all fit leaves no
        // voice entry, mirror node or taken id behind.
        if (engine_.cmd_room() < midi_cmds_.size()) {
            translator_.midi_rollback();
            TW_LOG_WARN(kServerTarget, "midi: command FIFO full");
            continue;
        }
        for (engine::Cmd& c : midi_cmds_) (void)send_cmd(std::move(c));
        translator_.midi_commit();
    }
    if (any) collect_garbage();
}

void OscServer::persist_bindings() {
    if (!store_ || bindings_due_) return;
    bindings_due_ = std::chrono::steady_clock::now() + kBindingsWriteInterval;
}

// The whole table as it stands: the changes since the last write coalesce
// into this one.
void OscServer::store_bindings() {
    if (!store_ || !bindings_due_) return;
    bindings_due_.reset();
    const std::filesystem::path& file = store_->bindings_file();
    if (midi_file_bad_) {
        // Keep what could not be read instead of writing over it.
        std::filesystem::path bad = file;
        bad += ".bad";
        std::error_code ec;
        std::filesystem::rename(file, bad, ec);
        if (ec && ec != std::errc::no_such_file_or_directory) {
            TW_LOG_ERROR(kServerTarget, "could not persist MIDI bindings: could not keep unreadable " +
                                            file.string() + " as " + bad.string() + ": " + ec.message());
            return;
        }
        midi_file_bad_ = false;
    }
    if (Status st = store_->save_bindings(translator_.midi().persist()); !st.ok())
        TW_LOG_ERROR(kServerTarget, "could not persist MIDI bindings: " + st.error());
}

void OscServer::reload_midi_bindings(const server::DefStore& store) {
    const std::filesystem::path& file = store.bindings_file();
    std::vector<server::PersistedBinding> list = store.load_bindings();
    // One binding that does not read makes the whole file void, as a syntax
    // error does.
    std::string why;
    for (const server::PersistedBinding& b : list) {
        if (auto parsed = midi::MidiBinding::from_json(b.binding); !parsed.ok()) {
            why = parsed.error();
            list.clear();
            break;
        }
    }
    if (list.empty() && why.empty()) {
        // An empty list from a file that is there: read it again for the reason.
        struct stat st {};
        if (::stat(file.c_str(), &st) == 0) {
            if (FILE* f = std::fopen(file.c_str(), "rb")) {
                std::string text;
                char buf[4096];
                std::size_t n = 0;
                while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
                std::fclose(f);
                if (auto parsed = server::defstore::read_bindings(text); !parsed.ok()) why = parsed.error();
            } else {
                why = std::strerror(errno);
            }
        }
    }
    if (!why.empty()) {
        // The next binding command would write over every binding it holds.
        midi_file_bad_ = true;
        TW_LOG_WARN(kServerTarget, "ignoring unreadable MIDI bindings " + file.string() + " (" + why +
                                       "); it is kept as " + file.string() +
                                       ".bad when the bindings are next stored");
    }
    for (const server::PersistedBinding& b : list) {
        engine::CmdList cmds;
        if (Status st = translator_.restore_binding(b, cmds); !st.ok()) {
            TW_LOG_WARN(kServerTarget, "persisted MIDI binding (channel " + std::to_string(b.channel) +
                                           ") failed: " + st.error());
            continue;
        }
        ship_boot_cmds(std::move(cmds));
    }
}

}  // namespace tarnweave::oscserver
