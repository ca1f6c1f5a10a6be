// Results of the worker threads (buffer jobs, Faust compilations) and
// "/server_sync".
//
// A finished buffer job changes the translator's buffer table at once (so
// later commands and queries see it) and reaches the engine through a
// set-buffer command. When the engine's command ring is full that command
// waits in `pending_installs_` and is retried on the next turns; its "/done"
// goes out once it is pushed. Installs leave the queue strictly in the order
// the jobs finished, so two jobs on one slot reach the engine in order too.
//
// A job counts as done (for "/server_sync") when its answer went out: a sync
// sent after a job is answered after that job's "/done" or "/fail". Jobs of
// different clients finish out of their submission order (the worker takes
// clients in turns), so a sync waits until no job numbered before it is
// still outstanding. A TCP connection whose client ended its sending side
// waits the same way: it is finished (it ends once its replies are written)
// when every job submitted before the end has been answered.
#include <algorithm>
#include <string>
#include <vector>

#include "src/jobs/nrt.hpp"
#include "src/logging/logging.hpp"
#include "src/osc/server/server.hpp"

namespace tarnweave::oscserver {

struct NrtBox {
    server::NrtRunner<ClientId> runner = server::NrtRunner<ClientId>::spawn();
};

void NrtBoxDeleter::operator()(NrtBox* box) const noexcept {
    delete box;
}

NrtBoxPtr spawn_nrt() {
    return NrtBoxPtr(new NrtBox());
}

bool OscServer::submit_nrt(server::NrtJob job, std::string address, std::uint32_t bufnum,
                           const ClientId& sender) {
    if (!nrt_) return false;
    const std::uint64_t seq = nrt_submitted_;
    // Counted before it goes: once the worker has it, nothing here may fail.
    nrt_outstanding_.insert(seq);
    std::optional<server::NrtRequest<ClientId>> back;
    try {
        back = nrt_->runner.submit(
            server::NrtRequest<ClientId>{std::move(job), std::move(address), bufnum, sender, seq});
    } catch (...) {
        nrt_outstanding_.erase(seq);
        throw;
    }
    if (back) {
        nrt_outstanding_.erase(seq);
        return false;
    }
    ++nrt_submitted_;
    return true;
}

void OscServer::stop_nrt() {
    if (!nrt_) return;
    nrt_->runner.stop();
    collect_nrt_results();
}

bool OscServer::try_install(PendingInstall& job, bool* answered) {
    if (job.error) {
        fail(job.client, job.address, *job.error);
    } else {
        if (job.set_buffer &&
            send_cmd(engine::cmd::SetBuffer{static_cast<std::uint64_t>(job.bufnum), job.buffer}))
            return false;
        // From here the job is done, whatever becomes of its answer.
        if (answered != nullptr) *answered = true;
        nrt_outstanding_.erase(job.seq);
        reply(job.client, "/done", {osc::Value(job.address), osc::Value(job.bufnum)});
        return true;
    }
    nrt_outstanding_.erase(job.seq);
    return true;
}

void OscServer::retry_installs() {
    bool any = false;
    while (!pending_installs_.empty()) {
        if (!try_install(pending_installs_.front())) break;
        pending_installs_.pop_front();
        any = true;
    }
    if (any) resolve_syncs();
}

void OscServer::collect_nrt_results() {
    retry_installs();
    if (!nrt_) return;
    while (auto r = nrt_->runner.try_take()) {
        // A result that memory does not suffice to install fails as its
        // request: the table slot it had taken is given its old buffer back
        // (the engine never got the new one), and its answer is that "/fail".
        auto& table = translator_.buffers();
        const auto slot = static_cast<std::size_t>(r->bufnum);
        std::optional<dsp::BufferRef> before;
        bool answered = false;  // "/done" or "/fail" written, or queued to be
        PendingInstall job{r->client, std::move(r->address), r->bufnum, true, nullptr, std::nullopt, r->seq};
        const bool cut = !contained(nullptr, "buffer job result", kRequestOutOfMemory, [&] {
            std::visit(
                [&](auto& outcome) {
                    using T = std::decay_t<decltype(outcome)>;
                    if constexpr (std::is_same_v<T, server::nrt::Failed>) {
                        job.error = std::move(outcome.text);
                    } else if constexpr (std::is_same_v<T, server::nrt::Written>) {
                        job.set_buffer = false;
                    } else {
                        if constexpr (std::is_same_v<T, server::nrt::NewBuffer>)
                            job.buffer = std::move(outcome.buffer);
                        // The table takes the new state at once; the number was
                        // checked against the table when the job was parsed.
                        if (slot < table.size()) {
                            before = table[slot];
                            table[slot] = job.buffer;
                        }
                    }
                },
                r->outcome);
            // Behind earlier answers that still wait, never ahead of them.
            if (!pending_installs_.empty() || !try_install(job, &answered)) {
                pending_installs_.push_back(std::move(job));
            }
            answered = true;
            return true;
        });
        if (cut && !answered) {
            if (before && slot < table.size()) table[slot] = std::move(*before);
            fail(job.client, job.address, kRequestOutOfMemory);
            nrt_outstanding_.erase(job.seq);
        }
    }
    resolve_syncs();
}

void OscServer::collect_faust_results() {
    while (compiler_) {
        std::optional<faust::CompileResult> r = compiler_->try_collect();
        if (!r) break;
        ++faust_done_;
        const ClientId* to = std::any_cast<ClientId>(&r->reply);
        contained(to, "/def_send", kRequestOutOfMemory, [&] { install_faust(*r, to); });
    }
    resolve_syncs();
}

void OscServer::install_faust(faust::CompileResult& r, const ClientId* to) {
    if (!r.result) {
        if (to != nullptr)
            fail(*to, "/def_send", r.result.error());
        else if (store_)
            TW_LOG_WARN(kServerTarget, "persisted Faust def '" + r.name + "' failed: " +
                                           faust::cache::record_path(store_->faustdefs_dir(), r.name).string() +
                                           ": " + r.result.error());
        else
            TW_LOG_WARN(kServerTarget, "persisted Faust def '" + r.name + "' failed: " + r.result.error());
        return;
    }
    if (to == nullptr) {
        // A reload whose name a client changed since (a definition sent,
        // the name freed) is older than that change: it is dropped, and
        // its staged files with it.
        auto it = faust_reloads_.find(r.name);
        if (it == faust_reloads_.end()) {
            TW_LOG_INFO(kServerTarget, "persisted Faust def '" + r.name + "' was replaced while it was restored");
            return;
        }
        faust_reloads_.erase(it);
    }
    // What the table and the answer need is had before anything changes, so
    // that memory running out leaves the files and the tables as they were,
    // and a definition installed is not answered "/fail".
    std::vector<osc::Value> done;
    if (to != nullptr)
        done = {osc::Value(std::string("/def_send")), osc::Value(std::string("faust")), osc::Value(r.name)};
    auto def = std::make_shared<const faust::FaustDef>(std::move(*r.result));
    auto& defs = translator_.faust_defs();
    const auto emplaced = defs.try_emplace(r.name);
    const auto entry = emplaced.first;
    const bool made = emplaced.second;
    struct Unmade {
        decltype(defs)& table;
        decltype(entry) at;
        bool keep = false;
        ~Unmade() {
            if (!keep) table.erase(at);
        }
    } unmade{defs, entry, !made};
    // A client's definition takes its name from the other families now,
    // including one sent while it compiled; a failed compile took nothing.
    // Reloaded records claim nothing, as the other families' reloads do.
    // The files change first, here, in the order the tables do.
    if (Status st = store_faust(r, to != nullptr); !st.ok()) {
        TW_LOG_ERROR(kServerTarget, st.error());
        if (to != nullptr) fail(*to, "/def_send", st.error());
        return;
    }
    // Replacing drops the table's reference; running synths keep theirs.
    entry->second = std::move(def);
    unmade.keep = true;
    if (to != nullptr) {
        claim_def_name(r.name, server::DefKind::Faust);
        reply(*to, "/done", std::move(done));
    }
}

void OscServer::handle_server_sync(const osc::Message& msg, const ClientId& sender) {
    const auto* id = msg.args.empty() ? nullptr : std::get_if<std::int32_t>(&msg.args[0]);
    if (id == nullptr) {
        fail(sender, "/server_sync", "expected an int id");
        return;
    }
    pending_syncs_.push_back(PendingSync{sender, nrt_submitted_, faust_submitted_, *id});
    resolve_syncs();
}

void OscServer::resolve_syncs() {
    const auto waiting = [&](const PendingSync& p) {
        const bool jobs_done = nrt_outstanding_.empty() || *nrt_outstanding_.begin() >= p.nrt_target;
        return !(jobs_done && p.faust_target <= faust_done_);
    };
    if (!pending_syncs_.empty()) {
        std::vector<PendingSync> due;
        auto keep = std::stable_partition(pending_syncs_.begin(), pending_syncs_.end(), waiting);
        due.assign(std::make_move_iterator(keep), std::make_move_iterator(pending_syncs_.end()));
        pending_syncs_.erase(keep, pending_syncs_.end());
        for (const PendingSync& p : due) reply(p.client, "/server_sync.reply", {osc::Value(p.id)});
    }
    // After the syncs: a sync sent before the end is answered before it.
    if (!pending_ends_.empty()) {
        auto keep = std::stable_partition(pending_ends_.begin(), pending_ends_.end(), waiting);
        for (auto it = keep; it != pending_ends_.end(); ++it)
            if (const auto* t = std::get_if<ClientId::Tcp>(&it->client.v); t && tcp_) tcp_->finish(t->id);
        pending_ends_.erase(keep, pending_ends_.end());
    }
}

}  // namespace tarnweave::oscserver
