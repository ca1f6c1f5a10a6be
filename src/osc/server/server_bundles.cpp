// Timed bundles.
//
// A bundle due now runs its elements through the ordinary dispatch. A bundle
// due later is translated here, on the server thread, into one timed-bundle
// engine command carrying the engine commands of all its messages and the
// frame at which the engine applies them: timing is exact to the sample and
// the audio thread never parses OSC. Only what the translator handles can be
// scheduled that way; everything else fails with the translator's own text.
#include <algorithm>
#include <cassert>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/format.hpp"
#include "src/dsp/held_memory.hpp"
#include "src/logging/logging.hpp"
#include "src/osc/server/server.hpp"

namespace tarnweave::oscserver {

namespace {

// Seconds from 1900-01-01 (OSC time) to 1970-01-01 (Unix time).
constexpr double kNtpToUnix = 2208988800.0;

// The system clock as seconds since 1970; 0 when it reads earlier.
double unix_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0.0;
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(since);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - whole);
    return static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9;
}

// How far the tag lies ahead of `now` (negative: in the past).
double seconds_ahead(const osc::TimeTag& tag, double now) {
    const double frac = static_cast<double>(tag.fraction) * 0x1p-32;
    return (frac + (static_cast<double>(tag.seconds) - kNtpToUnix)) - now;
}

// rate × ahead truncated toward zero, saturating: a negative or undefined
// product is 0, one past the largest frame count is that count.
std::uint64_t frames_ahead(float rate, double ahead_s) {
    const double product = static_cast<double>(rate) * ahead_s;
    if (!(product > 0.0)) return 0;
    if (product >= 0x1p64) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(product);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t sum = a + b;
    return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

// The timed-bundle commands a future bundle may push: its own and one for
// each nested bundle that is not due at once (a late one is counted too).
std::uint64_t timed_bundles(const osc::Bundle& bundle) {
    std::uint64_t n = 1;
    for (const osc::Packet& e : bundle.elements)
        if (const auto* nested = std::get_if<osc::Bundle>(&e); nested && !nested->time.immediate())
            n += timed_bundles(*nested);
    return n;
}

}  // namespace

bool OscServer::handle_bundle(const osc::Bundle& bundle, const ClientId& sender) {
    if (!bundle.time.immediate()) {
        const double ahead = seconds_ahead(bundle.time, unix_now());
        if (ahead > 0.0) return schedule_bundle(bundle, ahead, sender);
        TW_LOG_WARN(kServerTarget, "late bundle (" + fmt::fixed(-ahead, 3) + "s): executing immediately");
    }
    for (const osc::Packet& element : bundle.elements) {
        if (handle_packet(element, sender)) return true;
    }
    return false;
}

// Every bundle pushed comes back as a kind-5 record (run, refused or
// cleared), so the bundles in flight bound what the engine's queues hold. A
// bundle is pushed only when it is sure of a place, so that the engine never
// hands one back unrun with nobody told.
bool OscServer::queue_has_room(std::uint64_t more) const noexcept {
    return bundles_in_flight_ + more <= engine::kBundleQueue;
}

void OscServer::refuse_full_queue(std::string_view address, const ClientId& sender) {
    warn_limited(refused_bundle_warning_, "timed bundle refused: " + std::to_string(bundles_in_flight_) +
                                              " bundles already queued (" +
                                              std::to_string(engine::kBundleQueue) + " at most)");
    fail(sender, address, "timed-bundle queue full");
}

// The trial of one bundle's elements in their order: its messages are
// translated into a list that is dropped, its nested bundles' messages in
// their places, so that each message meets the tree the real pass gives it.
// `own` gathers the packed bytes of this bundle's messages, `nested` those
// of the future bundles inside it, which the real pass holds before this one.
Status OscServer::weigh_elements(const osc::Bundle& bundle, const ClientId& sender, bool top, std::uint64_t& own,
                                 std::uint64_t& nested) {
    engine::CmdList trial;
    for (const osc::Packet& element : bundle.elements) {
        // Past the packet's budget the real pass refuses the rest.
        if (!translator_.mirror().within_budget().ok()) break;
        if (const auto* inner = std::get_if<osc::Bundle>(&element)) {
            const bool future = !inner->time.immediate() && seconds_ahead(inner->time, unix_now()) > 0.0;
            std::uint64_t inner_own = 0;
            if (Status room = weigh_elements(*inner, sender, false, inner_own, nested); !room.ok()) return room;
            if (future) nested += inner_own;
            continue;
        }
        const auto& m = std::get<osc::Message>(element);
        const std::size_t mark = trial.size();
        Status st = ok_status();
        try {
            st = translator_.translate(m, trial);
        } catch (const std::bad_alloc&) {
            st = error("out of memory for the request");
        }
        if (!st.ok()) {
            // Failing messages hold nothing; the real pass answers them.
            trial.erase(trial.begin() + static_cast<std::ptrdiff_t>(mark), trial.end());
            continue;
        }
        own += engine::TimedCmds::held_bytes_of(std::span(trial).subspan(mark));
        if (top)
            if (Status room = bundle_room(sender, own + nested); !room.ok()) return room;
    }
    return ok_status();
}

Status OscServer::weigh_bundle_messages(const osc::Bundle& bundle, const ClientId& sender) {
    // The real pass does this work again: it counts once against the
    // packet's budget.
    const std::uint64_t visits = translator_.mirror().visits();
    translator_.open_undo();
    std::uint64_t own = 0;
    std::uint64_t nested = 0;
    Status room = weigh_elements(bundle, sender, true, own, nested);
    translator_.undo();
    translator_.mirror().forgive_since(visits);
    return room;
}

bool OscServer::schedule_bundle(const osc::Bundle& bundle, double ahead_s, const ClientId& sender) {
    // Without room for all it may queue, the bundle's messages are refused
    // before anything is translated; its nested bundles are still handled on
    // their own (a due one runs now, a future one asks for its own room).
    if (!queue_has_room(timed_bundles(bundle))) {
        bool quit = false;
        bool messages = false;
        for (const osc::Packet& element : bundle.elements) {
            if (const auto* nested = std::get_if<osc::Bundle>(&element))
                quit = handle_bundle(*nested, sender) || quit;
            else
                messages = true;
        }
        if (messages) refuse_full_queue("#bundle", sender);
        return quit;
    }
    // Nor is anything translated while the client's waiting bundles, or
    // all clients', or the ledger of held memory have no room left.
    if (Status room = bundle_room(sender); !room.ok()) {
        fail(sender, "#bundle", room.error());
        return false;
    }
    // A bundle holding nested bundles cannot be undone whole once one of
    // them has run or been shipped, so its own messages are weighed first,
    // in a trial translation that is put back at once: a bundle they would
    // take past the room left is refused before anything of it happens.
    const bool has_nested = std::any_of(bundle.elements.begin(), bundle.elements.end(),
                                        [](const osc::Packet& e) { return std::holds_alternative<osc::Bundle>(e); });
    if (has_nested) {
        if (Status room = weigh_bundle_messages(bundle, sender); !room.ok()) {
            fail(sender, "#bundle", room.error());
            return false;
        }
    }
    // One reading of the clock for the whole bundle: every message lands on
    // the same frame, counted from the last block the engine published (no
    // estimate of the frames played since is added).
    const std::uint64_t frame = engine_.clocks().frame_clock.load(std::memory_order_acquire);
    const std::uint64_t target = saturating_add(frame, frames_ahead(engine_.sample_rate, ahead_s));

    // The server thread is the command ring's only writer and the audio
    // thread only adds room: with a free slot now, held for this bundle's
    // own command while its elements are handled, this bundle cannot be
    // refused once translated, so each message stands or falls alone, a
    // failing one leaving the translator's tables as they were (its own undo
    // log). What its nested bundles push (a due one's messages, a future
    // one's command) may use only the slots beyond the held one: a nested
    // message that finds no room is refused on its own, as a message alone
    // would be. A full ring refuses the bundle before anything of it is
    // translated or run.
    if (cmd_slots() == 0) {
        fail(sender, "#bundle", "command FIFO full");
        return false;
    }
    class Hold {
      public:
        explicit Hold(std::size_t& h) noexcept : held_(&h) { ++*held_; }
        ~Hold() { reset(); }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        void reset() noexcept {
            if (held_ != nullptr) --*held_;
            held_ = nullptr;
        }

      private:
        std::size_t* held_;
    } hold(held_slots_);
    engine::CmdList cmds;
    bool quit = false;
    // What the commands so far will hold once packed: translation stops at
    // the message that takes them past the room left, and the bundle is
    // refused whole. One undo level spans its messages, so a refusal puts the
    // translator's tables back as they were. What a nested bundle sent the
    // engine stays there, though the refusal takes it out of the view with
    // the rest: the trial weighing above refuses such a bundle before
    // anything of it happens, and when the real pass refuses one all the
    // same, the engine's reports bring the nested bundles' nodes back.
    std::uint64_t weight = 0;
    bool nested_handled = false;
    translator_.open_undo();
    // The level is closed or rolled back once, by whichever comes first.
    bool level_open = true;
    const auto refuse = [&](std::string_view why) {
        level_open = false;
        if (nested_handled) view_dirty_ = true;
        translator_.undo();
        fail(sender, "#bundle", why);
    };
    const auto keep = [&] {
        level_open = false;
        translator_.close_undo();
    };
    // Memory that runs out anywhere before the ring has this bundle refuses
    // it here, with its own "/fail": past a nested bundle already shipped,
    // the boundary around the packet would only log it. The undo level
    // stays open until the push for that reason.
    std::optional<std::uint64_t> own_push;
    try {
        for (const osc::Packet& element : bundle.elements) {
            if (const auto* nested = std::get_if<osc::Bundle>(&element)) {
                // Its own tag decides: a future nested bundle becomes a
                // command of its own, shipped before this one; a due one
                // runs now. A quit is remembered and honoured once this
                // bundle is complete.
                nested_handled = true;
                if (handle_bundle(*nested, sender)) quit = true;
                continue;
            }
            const auto& m = std::get<osc::Message>(element);
            TW_LOG_TRACE(logging::kOscTarget,
                         m.address + " " + debug_args(m.args) + " (in " + fmt::fixed(ahead_s, 3) + "s)");
            const std::size_t mark = cmds.size();
            translate_scheduled(m, cmds, sender);
            weight += engine::TimedCmds::held_bytes_of(std::span(cmds).subspan(mark));
            if (Status room = bundle_room(sender, weight); !room.ok()) {
                refuse(room.error());
                return quit;
            }
        }
        hold.reset();
        if (cmds.empty()) {
            keep();
            return quit;
        }
        engine::cmd::Bundle timed{target, std::move(cmds)};
        if (Status held = hold_timed(timed, sender); !held.ok()) {
            refuse(held.error());
            return quit;
        }
        own_push = cmds_pushed_;
        if (send_cmd(std::move(timed))) {
            assert(false && "the command ring kept a slot for the bundle");
            refuse("command FIFO full");
            return quit;
        }
        keep();
        return quit;
    } catch (const std::bad_alloc& e) {
        // Its answer, or a nested bundle's, could not be built: the
        // boundary ends the packet.
        if (!level_open) throw;
        // In the ring: the bundle stands, and only its answer is lost.
        if (own_push && cmds_pushed_ != *own_push) {
            keep();
            throw;
        }
        // The ledger of held memory refuses with its own text.
        refuse(dynamic_cast<const dsp::HeldFull*>(&e) != nullptr ? std::string_view(e.what())
                                                                  : kTimedBundleOutOfMemory);
        return quit;
    }
}

}  // namespace tarnweave::oscserver
