// Definition commands: "/def_send", "/def_load", "/def_loadDir", "/def_query"
// and "/def_free".
//
// The translator owns the definition tables; these handlers decide what is
// persisted, which family a name belongs to, and what the sender hears. A name
// lives in one family at a time: installing it in one removes it from the
// others, in the tables and in the data directory. Names beginning "tmp_" are
// installed by "/def_send" but never written to the data directory. A synth
// or graph definition that cannot be written there is refused with the
// store's error and leaves the tables as they were: "/done" means stored.
// The same holds for the files a definition takes from the other families
// and for "/def_free": the files go first, all of them or none, and a file
// that cannot be removed refuses the command, so that what the tables hold
// is what comes back at the next start.
//
// Faust definitions go to the compile thread; the sender hears "/done" or
// "/fail" when the result is collected, and only a definition that compiled
// claims its name. The compile thread only stages the cache files; they are
// placed here, when the definition is installed, so the files on disk
// change in the order the tables do.
#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <system_error>

#include "core/regular_file.hpp"
#include "src/faust/cache.hpp"
#include "src/logging/logging.hpp"
#include "src/osc/server/server.hpp"

namespace tarnweave::oscserver {

namespace fs = std::filesystem;

namespace {

// "tmp_" and longer: installed, never stored by "/def_send".
bool is_temporary(std::string_view name) noexcept {
    return name.size() >= 4 && name.substr(0, 4) == "tmp_";
}

// The bytes of a definition argument exactly as received, when it is a
// string or a blob.
std::optional<std::string_view> raw_bytes(const osc::Value& v) {
    if (const auto* s = std::get_if<std::string>(&v)) return std::string_view(*s);
    if (const auto* b = std::get_if<osc::Blob>(&v))
        return std::string_view(reinterpret_cast<const char*>(b->bytes.data()), b->bytes.size());
    return std::nullopt;
}

// Undoes the install of a definition: the entry it replaced comes back, or
// the name leaves the table when it had none.
template <class Table, class Ref>
void put_back(Table& table, const std::string& name, Ref previous) {
    if (previous) {
        table.insert_or_assign(name, std::move(previous));
    } else if (auto it = table.find(name); it != table.end()) {
        table.erase(it);
    }
}

// "{path}: past what one packet {what}{after}", without the path when it is empty.
Status past_share(std::string_view path, const std::string& what, std::string_view after) {
    return error((path.empty() ? std::string() : std::string(path) + ": ") + "past what one packet " + what +
                 std::string(after));
}

// What looking `path` up costs in directory entries: one per component the
// kernel walks ("/./" counts as well), at most what a path it accepts holds.
// Counted on the text, before a path object splits it into its components.
std::uint64_t path_walk(std::string_view s) {
    const auto slashes = static_cast<std::uint64_t>(std::count(s.begin(), s.end(), '/'));
    return std::min<std::uint64_t>(slashes + 1, PATH_MAX / 2);
}

// The system's text for a filesystem error code ("No such file or directory").
std::string system_text(const std::error_code& ec) {
    return std::strerror(ec.value());
}

}  // namespace

Status OscServer::handle_def_send(osc::Args& args, const ClientId& sender) {
    auto family = args.str();
    if (!family.ok()) return std::move(family).take_error();
    const std::string_view fam = *family;

    if (fam == "synth" || fam == "graph") {
        const bool synth = fam == "synth";
        const std::span<const osc::Value> rest = args.rest();
        // A definition that cannot be stored is not kept in memory either:
        // the table gets its entry from before back, and the reply is the
        // store's failure, so that what answered "/done" is what comes back
        // at the next start.
        // Storing takes the name from the other families, which looks at
        // their directories: within what the packet has left.
        DefReads& reads = def_reads_;
        if (store_ && reads.entries_left() == 0) return past_def_reads({}, "");
        synthdef::SynthDefRef old_synth;
        graphdef::GraphDefRef old_graph;
        std::optional<std::string_view> bytes;
        if (store_ && !rest.empty()) bytes = raw_bytes(rest[0]);
        auto name = synth ? translator_.d_recv(rest, &old_synth) : translator_.d_graph(rest, &old_graph);
        if (!name.ok()) return std::move(name).take_error();
        const server::DefKind kind = synth ? server::DefKind::Synth : server::DefKind::Graph;
        const auto restore = [&] {
            if (synth) {
                put_back(translator_.synth_defs(), *name, std::move(old_synth));
            } else {
                put_back(translator_.graph_defs(), *name, std::move(old_graph));
            }
        };
        const auto refuse = [&](std::string text) -> Status {
            restore();
            TW_LOG_ERROR(kServerTarget, text);
            return error(std::move(text));
        };
        if (store_) {
            // Written beside its place first (a full disk fails here), then
            // the other families' files taken, then the new file put in
            // place; a step that fails undoes the steps before it.
            const std::string persist_text =
                std::string("could not persist ") + (synth ? "SynthDef" : "GraphDef") + " '" + *name + "': ";
            std::optional<server::defstore::StagedFile> staged;
            if (bytes && !is_temporary(*name) && !store_->keep_if_same(*name, kind, *bytes)) {
                if (reads.changes_left() == 0) {
                    restore();
                    return past_def_changes({}, "");
                }
                auto made = store_->stage_def(*name, kind, *bytes);
                if (!made.ok()) return refuse(persist_text + made.error());
                staged = std::move(*made);
            }
            server::defstore::Removal removal;
            if (Status st = store_->take_other_kinds(removal, *name, kind); !st.ok())
                return refuse(st.error());
            // The files taken and the one written count against the changes
            // the packet has left; past them nothing is done (the files
            // taken go back, the staged one is deleted).
            if (removal.taken_count() + (staged ? 1 : 0) > reads.changes_left()) {
                reads.entries += removal.looked_at();
                restore();
                return past_def_changes({}, "");
            }
            if (staged) {
                if (Status st = store_->place_def(*staged, *name, kind); !st.ok())
                    return refuse(persist_text + st.error());
            }
            reads.charge(removal);
            if (staged) ++reads.changes;
            finish_within(removal, reads);
        }
        claim_def_name(*name, kind);
        // Done and kept: an answer memory does not suffice for is not sent.
        contained(nullptr, "/def_send", "out of memory for the reply: not sent", [&] {
            reply(sender, "/done", {osc::Value(std::string("/def_send")), osc::Value(std::string(fam))});
        });
        return ok_status();
    }
    if (fam == "faust") return submit_faust(args, sender);
    return error("unknown def family '" + std::string(fam) + "'");
}

Status OscServer::submit_faust(osc::Args& args, const ClientId& sender) {
    auto parsed = translate::parse_def_send_faust(args.rest());
    if (!parsed.ok()) return std::move(parsed).take_error();
    auto& [name, text] = *parsed;
    if (!compiler_) return error("compiler thread is down");
    // Each waiting request holds its payload; a compilation takes at most the
    // compile helper's time limit.
    if (compiler_->full())
        return error("too many Faust compilations waiting (" +
                     std::to_string(faust::CompilerThread::kMaxWaiting) + "): try again later");
    faust::CompilePayload payload = faust::CompilePayload::classify(std::move(text));
    // The name is claimed from the other families when the compiled
    // definition is installed: a compile that fails changes nothing.
    // "tmp_" definitions are cached apart from the data directory, in a
    // directory of this user's own; without one they are not cached.
    std::optional<faust::CacheJob> cache;
    if (is_temporary(name)) {
        if (auto dir = server::defstore::private_ephemeral_dir(); dir.ok()) cache = faust::CacheJob{*dir, {}};
    } else if (store_) {
        cache = faust::CacheJob{store_->faustdefs_dir(), {}};
    }
    faust::CompileRequest request{std::move(payload), name, std::any(sender), std::move(cache)};
    if (compiler_->submit(std::move(request))) return error("compiler thread is down");
    ++faust_submitted_;
    return ok_status();
}

void OscServer::claim_def_name(std::string_view name, server::DefKind family) {
    // A persisted Faust definition still being restored is older than this.
    const auto reloads = faust_reloads_.equal_range(name);
    faust_reloads_.erase(reloads.first, reloads.second);
    // Releasing the table's reference is enough: running synths hold their own.
    if (family != server::DefKind::Synth) {
        if (auto it = translator_.synth_defs().find(name); it != translator_.synth_defs().end())
            translator_.synth_defs().erase(it);
    }
    if (family != server::DefKind::Faust) {
        if (auto it = translator_.faust_defs().find(name); it != translator_.faust_defs().end())
            translator_.faust_defs().erase(it);
    }
    if (family != server::DefKind::Graph) {
        if (auto it = translator_.graph_defs().find(name); it != translator_.graph_defs().end())
            translator_.graph_defs().erase(it);
    }
}

Status OscServer::store_faust(faust::CompileResult& result, bool claim) {
    server::defstore::Removal removal;
    if (claim && store_) {
        if (Status st = store_->take_other_kinds(removal, result.name, server::DefKind::Faust); !st.ok())
            return st;
    }
    if (result.staged) {
        if (Status st = faust::cache::place(*result.staged); !st.ok())
            return error("could not persist Faust def '" + result.name + "': " + st.error());
    }
    removal.finish();
    return ok_status();
}

void OscServer::finish_within(server::defstore::Removal& removal, DefReads& reads) {
    removal.bound_bitcode_listing(reads.entries_left());
    const std::uint64_t before = removal.looked_at();
    removal.finish();
    reads.entries += removal.looked_at() - before;
}

Status OscServer::past_def_changes(std::string_view path, std::string_view after) {
    return past_share(path,
                      "changes in the definition store (" + std::to_string(kMaxPacketStoreChanges) +
                          " files written or removed)",
                      after);
}

Status OscServer::past_def_reads(std::string_view path, std::string_view after) const {
    return past_share(path,
                      "reads of definition files (" + std::to_string(kMaxPacketDefFiles) + " files, " +
                          std::to_string(kMaxPacketDirEntries) + " directory entries or " +
                          std::to_string(max_frame_) + " bytes)",
                      after);
}

// The path comes from a client: only a regular file is read, and no more of
// it than one message could carry, so that neither a FIFO nor a device
// ("/dev/zero") holds the server thread or fills its memory.
Status OscServer::load_synthdef_file(const fs::path& path, DefReads& reads, std::string_view after) {
    // Each look-up of the file walks its path (its size, then its reading):
    // a long path costs its length, past the first file of the packet
    // within the entries it has left. Nothing is looked up past the share.
    const std::uint64_t walk = path_walk(path.native());
    if (!reads.room_to_look_up(walk)) return past_def_reads(path.native(), after);
    reads.entries += walk;
    std::error_code size_ec;
    const std::uint64_t size = fs::file_size(path, size_ec);  // unknown for what is not a regular file
    if (!reads.room_for_file(size_ec ? 0 : size, max_frame_)) return past_def_reads(path.native(), after);
    const bool first = reads.files++ == 0;
    auto bytes = read_regular_file(path.string(), max_frame_);
    if (!bytes.ok()) return error(path.string() + ": " + bytes.error());
    // A file that grew since its size was looked at is read at most to the
    // frame ceiling, and refused when it no longer fits the packet's share.
    reads.bytes += bytes->size();
    if (!first && reads.bytes > max_frame_) return past_def_reads(path.native(), after);
    const std::string& text = *bytes;
    std::vector<osc::Value> arg;
    arg.emplace_back(osc::Blob{std::vector<std::uint8_t>(text.begin(), text.end())});
    synthdef::SynthDefRef previous;
    // The client may not be allowed to read the file: the failure names
    // where the definition fails and how, never what it holds.
    auto name = translator_.d_recv(arg, &previous, synthdef::Values::hidden);
    if (!name.ok()) return error(path.string() + ": " + name.error());
    // Unlike "/def_send": no name claiming, and "tmp_" names are stored too.
    // A definition that cannot be stored is not kept either.
    if (store_ && !store_->keep_if_same(*name, server::DefKind::Synth, text)) {
        if (reads.changes_left() == 0) {
            put_back(translator_.synth_defs(), *name, std::move(previous));
            return past_def_changes(path.native(), after);
        }
        ++reads.changes;
        if (Status st = store_->save_synthdef(*name, text); !st.ok()) {
            put_back(translator_.synth_defs(), *name, std::move(previous));
            std::string why = "could not persist SynthDef '" + *name + "': " + st.error();
            TW_LOG_ERROR(kServerTarget, why);
            return error(path.string() + ": " + why);
        }
    }
    return ok_status();
}

Status OscServer::handle_def_load(osc::Args& args, const ClientId& sender) {
    auto path = args.str();
    if (!path.ok()) return std::move(path).take_error();
    // Past the packet's share, refused before the text becomes a path (a
    // path object splits it into its components at once).
    if (!def_reads_.room_to_look_up(path_walk(*path))) return past_def_reads(*path, "");
    if (Status st = load_synthdef_file(fs::path(std::string(*path)), def_reads_); !st.ok()) return st;
    reply(sender, "/done", {osc::Value(std::string("/def_load"))});
    return ok_status();
}

Status OscServer::handle_def_load_dir(osc::Args& args, const ClientId& sender) {
    auto dir_arg = args.str();
    if (!dir_arg.ok()) return std::move(dir_arg).take_error();
    constexpr std::string_view kStay = "; the files before it stay loaded";
    DefReads& reads = def_reads_;
    // Opening the directory reads a first chunk of its entries, and walks
    // its path: within what the packet has left, else nothing is opened.
    const std::uint64_t walk = path_walk(*dir_arg);
    if (reads.entries_left() <= walk) return past_def_reads(*dir_arg, kStay);
    reads.entries += walk;
    const fs::path dir{std::string(*dir_arg)};
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return error(dir.string() + ": " + system_text(ec));
    // Listing order, no sorting: the first file that fails ends the command,
    // and what loaded before it stays loaded and stored. So does the file or
    // entry past what one packet reads: the directory may hold any number of
    // files (a client fills the store's own with "/def_send"), each read,
    // parsed and stored on this thread.
    // Each entry's path repeats the directory's, split into its components:
    // a long one costs more than one entry.
    const std::uint64_t per_entry = 1 + walk / 32;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;  // an entry that cannot be read ends the listing quietly
        const fs::path& entry = it->path();
        if (reads.entries_left() < per_entry) return past_def_reads(entry.native(), kStay);
        reads.entries += per_entry;
        if (entry.extension() != ".json") continue;
        if (Status st = load_synthdef_file(entry, reads, kStay); !st.ok()) return st;
    }
    reply(sender, "/done", {osc::Value(std::string("/def_loadDir"))});
    return ok_status();
}

Status OscServer::handle_def_query(osc::Args& args, const ClientId& sender) {
    if (Status st = check_reply_count(args.size()); !st.ok()) return st;
    std::vector<std::string> names;
    while (!args.at_end()) {
        auto name = args.str();
        if (!name.ok()) return std::move(name).take_error();
        names.emplace_back(*name);
    }
    for (auto& payload : translator_.def_info(names)) reply(sender, "/def_query.reply", std::move(payload));
    reply(sender, "/done", {osc::Value(std::string("/def_query"))});
    return ok_status();
}

void OscServer::handle_def_free(const osc::Message& msg, const ClientId& sender) {
    // Every argument is checked before anything changes.
    for (const osc::Value& v : msg.args) {
        if (std::get_if<std::string>(&v) == nullptr) {
            fail(sender, "/def_free", "expected synthdef names");
            return;
        }
    }
    // Then every file goes, or none: a definition whose file stayed would
    // come back at the next start.
    if (store_) {
        std::vector<std::string> names;
        names.reserve(msg.args.size());
        for (const osc::Value& v : msg.args) names.push_back(std::get<std::string>(v));
        // What the packet has left bounds the entries looked at and the
        // files taken (each is moved aside, deleted and its directory
        // flushed).
        DefReads& reads = def_reads_;
        if (reads.entries_left() == 0 || reads.changes_left() == 0) {
            fail(sender, "/def_free", (reads.changes_left() == 0 ? past_def_changes({}, "") : past_def_reads({}, "")).error());
            return;
        }
        server::defstore::Removal removal;
        bool over_budget = false;
        const std::uint64_t changes_left = reads.changes_left();
        Status st = store_->take_defs(removal, names, {reads.entries_left(), changes_left}, over_budget);
        reads.charge(removal);
        if (!st.ok()) {
            if (over_budget) st = removal.taken_count() > changes_left ? past_def_changes({}, "") : past_def_reads({}, "");
            else TW_LOG_ERROR(kServerTarget, st.error());
            fail(sender, "/def_free", st.error());
            return;
        }
        finish_within(removal, reads);
    }
    if (Status st = translator_.d_free(msg.args); !st.ok()) {
        fail(sender, "/def_free", st.error());
        return;
    }
    for (const osc::Value& v : msg.args) faust_reloads_.erase(std::get<std::string>(v));
}

}  // namespace tarnweave::oscserver
