// Held memory: what clients' timed bundles hold, and the log line that shows
// where the ledger of held memory (src/dsp/held_memory.hpp) stands when it
// refuses a request.
//
// A waiting timed bundle is weighed by the bytes its packed commands hold.
// One client's bundles hold at most kBundleCeilingsPerClient frame
// ceilings, all clients' kBundleCeilings, and all of it counts in the
// ledger's total. A bundle past any of these is answered "/fail" "#bundle"
// with the text that names what is full.
#include <algorithm>
#include <string>

#include "src/dsp/held_memory.hpp"
#include "src/osc/server/server.hpp"

namespace tarnweave::oscserver {

std::shared_ptr<std::atomic<std::uint64_t>> OscServer::bundle_share(const ClientId& sender) {
    // Entries nobody else refers to hold nothing any more.
    std::erase_if(bundle_shares_, [&](const auto& e) { return e.second.use_count() == 1 && !(e.first == sender); });
    for (const auto& [client, share] : bundle_shares_)
        if (client == sender) return share;
    bundle_shares_.emplace_back(sender, std::make_shared<std::atomic<std::uint64_t>>(0));
    return bundle_shares_.back().second;
}

Status OscServer::bundle_room(const ClientId& sender, std::uint64_t more) {
    dsp::HeldMemory::set_bound(dsp::Held::bundles, kBundleCeilings * max_frame_);
    std::uint64_t own = 0;
    for (const auto& [client, share] : bundle_shares_)
        if (client == sender) own = share->load(std::memory_order_relaxed);
    const std::uint64_t per_client = bundle_bytes_per_client();
    if (own >= per_client || more > per_client - own) {
        return error("timed bundles of this client hold " + std::to_string(own) + " of the " +
                     std::to_string(per_client) + " bytes one client's waiting bundles may hold");
    }
    const std::uint64_t all = dsp::HeldMemory::held(dsp::Held::bundles);
    const std::uint64_t bound = dsp::HeldMemory::bound(dsp::Held::bundles);
    if (all >= bound || more > bound - all) return error(dsp::HeldMemory::refusal(dsp::Held::bundles, more));
    const std::uint64_t total = dsp::HeldMemory::total_held();
    const std::uint64_t total_bound = dsp::HeldMemory::total_bound();
    if (total >= total_bound || more > total_bound - total) return error(dsp::HeldMemory::full_text());
    return ok_status();
}

Status OscServer::hold_timed(engine::cmd::Bundle& bundle, const ClientId& sender) {
    try {
        bundle.cmds.pack();
    } catch (const std::bad_alloc&) {
        return error(std::string(kTimedBundleOutOfMemory));
    }
    const std::uint64_t bytes = bundle.cmds.held_bytes();
    if (Status room = bundle_room(sender, bytes); !room.ok()) return room;
    dsp::HeldBytes held = dsp::HeldBytes::try_take(dsp::Held::bundles, bytes);
    if (!held.holds() && bytes != 0) return error(dsp::HeldMemory::refusal(dsp::Held::bundles, bytes));
    held.share_with(bundle_share(sender));
    bundle.cmds.held = std::move(held);
    return ok_status();
}

void OscServer::note_held_refusal(std::string_view text) {
    static constexpr std::string_view kFull = "server memory for clients is full";
    const bool ledger = text.starts_with(kFull) || text.find(" bytes one client's waiting bundles may hold") !=
                                                       std::string_view::npos ||
                        text.find(" bytes they may hold; ") != std::string_view::npos;
    if (!ledger) return;
    warn_limited(held_memory_warning_, "memory clients make the server hold: " + dsp::HeldMemory::standing());
}

}  // namespace tarnweave::oscserver
