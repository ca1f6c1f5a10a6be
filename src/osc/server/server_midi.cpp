// MIDI input and the MIDI binding table on the server side: the port, the
// drain of its queue in every loop turn, and "midi.json" (stored after every
// binding command, restored at start).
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
        contained(nullptr, "midi", kRequestOutOfMemory, [&] {
            if (Status st = translator_.translate_midi(*m, midi_cmds_); !st.ok()) {
                // The records of a failed message were never made or are
                // rolled back with its commands (a retrigger's release included).
                translator_.midi_rollback();
                TW_LOG_WARN(kServerTarget, "midi: " + st.error());
                return;
            }
            // All or nothing: a message whose commands do not all fit leaves no
            // voice entry, mirror node or taken id behind.
            if (engine_.cmd_room() < midi_cmds_.size()) {
                translator_.midi_rollback();
                TW_LOG_WARN(kServerTarget, "midi: command FIFO full");
                return;
            }
            prepare_send(midi_cmds_);
            push_prepared(midi_cmds_);
            translator_.midi_commit();
        });
        midi_cmds_.clear();
    }
    if (any) collect_garbage();
}

void OscServer::persist_bindings(std::string_view address) {
    if (!store_) return;
    bindings_cmd_ = address;
    bindings_failure_told_ = false;  // a change of its own: its failure is told again
    // A write waiting for its retry takes this change along.
    if (bindings_due_) return;
    bindings_due_ = std::chrono::steady_clock::now() + kBindingsWriteInterval;
}

// The whole table as it stands: the changes since the last write coalesce
// into this one. A write that fails is tried again later: the table in
// memory is what the clients were told, and the file has to follow it.
void OscServer::store_bindings() {
    if (!store_ || !bindings_due_) return;
    bindings_due_.reset();
    const std::filesystem::path& file = store_->bindings_file();
    std::string why;
    if (midi_file_bad_) {
        // Keep what could not be read instead of writing over it.
        std::filesystem::path bad = file;
        bad += ".bad";
        std::error_code ec;
        std::filesystem::rename(file, bad, ec);
        if (ec && ec != std::errc::no_such_file_or_directory) {
            why = "could not keep unreadable " + file.string() + " as " + bad.string() + ": " + ec.message();
        } else {
            midi_file_bad_ = false;
        }
    }
    if (why.empty()) {
        Status st = store_->save_bindings(translator_.midi().persist());
        if (st.ok()) {
            if (bindings_failure_told_)
                TW_LOG_INFO(kServerTarget, "MIDI bindings stored in " + file.string());
            bindings_failure_told_ = false;
            return;
        }
        why = st.error();
    }
    bindings_due_ = std::chrono::steady_clock::now() + kBindingsRetryInterval;
    if (bindings_failure_told_) return;
    bindings_failure_told_ = true;
    const std::string text = "could not persist MIDI bindings: " + why;
    TW_LOG_ERROR(kServerTarget, text);
    notify_all("/fail", {osc::Value(bindings_cmd_), osc::Value(text)});
}

void OscServer::reload_midi_bindings(const server::DefStore& store) {
    const std::filesystem::path& file = store.bindings_file();
    std::vector<server::PersistedBinding> list;
    std::string why;
    if (auto read = store.read_bindings_file(); read.ok()) {
        list = std::move(read).value();
    } else {
        why = read.error();
    }
    // One binding that does not read makes the whole file void, as a syntax
    // error does.
    for (const server::PersistedBinding& b : list) {
        if (auto parsed = midi::MidiBinding::from_json(b.binding); !parsed.ok()) {
            why = parsed.error();
            list.clear();
            break;
        }
    }
    if (!why.empty()) {
        // The next binding command would write over every binding it holds.
        midi_file_bad_ = true;
        TW_LOG_WARN(kServerTarget, "ignoring unreadable MIDI bindings " + file.string() + " (" + why +
                                       "); it is kept as " + file.string() +
                                       ".bad when the bindings are next stored");
    }
    // Installed whole, one at a time, ahead of the boot instances (ship_boot_items).
    for (server::PersistedBinding& b : list) boot_items_.emplace_back(std::move(b));
}

}  // namespace tarnweave::oscserver
