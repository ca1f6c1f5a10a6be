// Server control and queries: the notify list ("/server_notify"), the status
// and configuration reports ("/server_status", "/server_query",
// "/clock_query"), the logging switches ("/server_dumpOsc",
// "/server_verbosity"), "/server_cmd" and "/ugen_query".
//
// The counters and clocks are written by the audio thread and read here with
// single atomic loads; the peak load is taken and cleared in one exchange,
// so a peak written between two reports is never lost.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/format.hpp"
#include "src/dsp/registry.hpp"
#include "src/logging/logging.hpp"
#include "src/osc/server/server.hpp"

namespace tarnweave::oscserver {

namespace {

// Seconds from 1900 (the OSC epoch) to 1970 (the Unix epoch).
constexpr double kNtpUnixOffset = 2208988800.0;
// The engine renders blocks of this many frames.
constexpr std::int32_t kBlockFrames = 64;

// The text is copied into a std::string, so the value owns it and may outlive the view it was
// built from.
osc::Value str(std::string_view s) {
    return osc::Value(std::string(s));
}

// A count or size as an OSC int: wider values keep their low 32 bits.
osc::Value int32_of(std::uint64_t v) {
    // The cast goes through uint32 to cut the value to its low half, and the same bits are then
    // read as signed: 2147483647 stays as it is, 2147483648 becomes -2147483648 and 4294967296
    // becomes 0.
    return osc::Value(static_cast<std::int32_t>(static_cast<std::uint32_t>(v)));
}

std::string_view kind_name(dsp::UGenKind k) {
    switch (k) {
        case dsp::UGenKind::Normal:
            return "normal";
        case dsp::UGenKind::LocalIn:
            return "local_in";
        case dsp::UGenKind::LocalOut:
            return "local_out";
        case dsp::UGenKind::DemandDriver:
            return "demand_driver";
        case dsp::UGenKind::DoneQuery:
            return "done_query";
        case dsp::UGenKind::Spectral:
            return "spectral";
    }
    // Reached only by a value that matches no enumerator above. Without a return here control
    // would run off the end of a non-void function, which is undefined behaviour.
    return "";
}

std::string_view bus_access_name(dsp::BusAccess a) {
    switch (a) {
        case dsp::BusAccess::None:
            return "";
        case dsp::BusAccess::Read:
            return "read";
        case dsp::BusAccess::Write:
            return "write";
        case dsp::BusAccess::ReadWrite:
            return "read_write";
    }
    return "";
}

std::string_view op_family_name(dsp::OpFamily f) {
    switch (f) {
        case dsp::OpFamily::Unary:
            return "unary";
        case dsp::OpFamily::Binary:
            return "binary";
        case dsp::OpFamily::None:
            // An empty string is how the reply says "none": the field is still sent, so the fields
            // after it keep their positions.
            return "";
    }
    return "";
}

std::string_view spectral_role_name(dsp::SpectralRole r) {
    switch (r) {
        case dsp::SpectralRole::None:
            return "";
        case dsp::SpectralRole::Source:
            return "source";
        case dsp::SpectralRole::Filter:
            return "filter";
        case dsp::SpectralRole::Filter2:
            return "filter2";
        case dsp::SpectralRole::Sink:
            return "sink";
    }
    return "";
}

// One kind's "/ugen_query.reply" payload. A name the registry does not know
// (null descriptor) is described as the name followed by empty fields: int 0,
// four empty strings, int 0, two empty strings, int 0.
std::vector<osc::Value> ugen_info(std::string_view name, const dsp::UGenDescriptor* d) {
    std::vector<osc::Value> out;
    if (d == nullptr) {
        // These ten values match the fixed part of a known kind's payload in number and type. The
        // last is the input count, so 0 there tells a client that no input pairs follow.
        out = {str(name), osc::Value(0), str(""), str(""), str(""),
               str(""),   osc::Value(0), str(""), str(""), osc::Value(0)};
        return out;
    }
    std::string allowed;
    // The order of this list fixes the order of the names in the field. The comma is added before
    // each name but the first, so two allowed rates give one comma and no rate gives an empty
    // string.
    for (dsp::UGenRate r : {dsp::UGenRate::Ir, dsp::UGenRate::Kr, dsp::UGenRate::Ar, dsp::UGenRate::Dr}) {
        if (!dsp::allows(d->rates, r)) continue;
        if (!allowed.empty()) allowed += ",";
        allowed += dsp::rate_name(r);
    }
    // Ten fixed fields, then a name and a default for each input: a kind with 3 inputs takes 16
    // values.
    out.reserve(10 + 2 * d->inputs.size());
    out.push_back(str(d->name));
    // -1 marks a variable number of inputs, which no fixed arity of zero or more can be mistaken
    // for.
    out.emplace_back(d->arity.variadic ? std::int32_t{-1} : std::int32_t{d->arity.n});
    out.push_back(str(dsp::rate_name(d->default_rate)));
    out.push_back(str(allowed));
    out.push_back(str(kind_name(d->kind)));
    out.push_back(str(bus_access_name(d->bus_access)));
    out.emplace_back(std::int32_t{d->needs_path ? 1 : 0});
    out.push_back(str(op_family_name(d->op_family)));
    out.push_back(str(spectral_role_name(d->spectral_role)));
    // The count goes before the pairs because a client needs it to know how many (name, default)
    // pairs to read.
    out.push_back(int32_of(d->inputs.size()));
    for (const dsp::InputDescriptor& in : d->inputs) {
        out.push_back(str(in.name));
        out.emplace_back(in.default_value);
    }
    return out;
}

// A non-negative number of seconds to an unsigned 32-bit field, saturating.
std::uint32_t clamp_u32(double v) {
    // Written as a negated test so that NaN, which fails every comparison, also gives 0;
    // converting NaN to an integer is undefined.
    if (!(v > 0.0)) return 0;
    // Must come before the cast: converting a double that is too large for the target type is
    // undefined, not wrapped.
    if (v >= 4294967295.0) return 4294967295u;
    return static_cast<std::uint32_t>(v);
}

}  // namespace

void OscServer::handle_server_notify(const osc::Message& msg, const ClientId& sender) {
    static constexpr std::string_view kAddress = "/server_notify";
    // The emptiness test guards the access to the first argument. The pointer is also null when
    // that argument has another type, so a float 1.0 is refused like a missing argument.
    const std::int32_t* on = msg.args.empty() ? nullptr : std::get_if<std::int32_t>(&msg.args[0]);
    if (on == nullptr || (*on != 0 && *on != 1)) {
        fail(sender, kAddress, "expected int argument 0 or 1");
        return;
    }
    if (*on == 0) {
        // Removing a client that is not on the list changes nothing and is still answered with
        // "/done". Clients behind a removed one move up, so a position they were told earlier no
        // longer matches.
        std::erase(notify_, sender);
        reply(sender, "/done", {str(kAddress)});
        return;
    }
    // A client that is already listed is not added again; it is told its present position, so
    // repeating the command is harmless.
    auto it = std::find(notify_.begin(), notify_.end(), sender);
    if (it == notify_.end()) {
        notify_.push_back(sender);
        // push_back may move the list's storage and invalidate earlier iterators, so the position
        // is taken afresh.
        it = notify_.end() - 1;
    }
    // Positions count from 1: the third entry has offset 2 and is reported as 3.
    const auto position = static_cast<std::uint64_t>(it - notify_.begin()) + 1;
    reply(sender, "/done", {str(kAddress), int32_of(position)});
}

// The counters are loaded one by one, so the fields need not belong to the same instant. The peak
// is shared by all clients: a report to one clears it for the others too.
void OscServer::send_server_status(const ClientId& sender) {
    engine::Counters& c = engine_.counters();
    const float load = c.load.load(std::memory_order_relaxed);
    // Taken and cleared at once: each report shows the peak since the last.
    const float peak = c.peak_load.exchange(0.0f, std::memory_order_relaxed);
    // Synth and Faust definitions; graph definitions are not counted.
    const std::uint64_t defs = translator_.synth_defs().size() + translator_.faust_defs().size();
    // The loads are fractions and are sent as percentages: 0.25 is reported as 25.0.
    reply(sender, "/server_status.reply",
          {osc::Value(std::int32_t{1}), int32_of(c.ugens.load(std::memory_order_relaxed)),
           int32_of(c.synths.load(std::memory_order_relaxed)),
           int32_of(c.groups.load(std::memory_order_relaxed)), int32_of(defs), osc::Value(load * 100.0f),
           osc::Value(peak * 100.0f), osc::Value(nominal_rate_), osc::Value(device_rate_),
           int32_of(c.overruns.load(std::memory_order_relaxed))});
}

void OscServer::send_server_query(const ClientId& sender) {
    std::uint64_t taps = 0;
    std::uint64_t tap_frames = 0;
    // Without a segment both tap fields stay 0, and the reply keeps its 14 values.
    if (const auto& seg = engine_.segment()) {
        taps = seg->tap_count();
        tap_frames = seg->tap_frames();
    }
    // Capped at the largest signed 32-bit value, since int32_of would turn a larger limit into a
    // wrapped, possibly negative number.
    const std::uint64_t max_frame = std::min<std::uint64_t>(max_frame_, 2147483647);
    reply(sender, "/server_query.reply",
          {int32_of(engine_.audio_buses), int32_of(engine_.control_bus_count()), int32_of(engine_.outputs),
           osc::Value(kBlockFrames), osc::Value(nominal_rate_), osc::Value(device_rate_),
           int32_of(engine_.inputs), int32_of(engine_.max_nodes), int32_of(engine_.max_buffers),
           int32_of(engine_.max_graph_children), int32_of(engine_.max_ugen_inputs), int32_of(taps),
           int32_of(tap_frames), int32_of(max_frame)});
}

void OscServer::handle_clock_query(const ClientId& sender) {
    // The frame clock and the system clock are read back to back, so that the two values in the
    // reply describe nearly the same moment.
    const std::uint64_t frames = engine_.clocks().frame_clock.load(std::memory_order_acquire);
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    double now = std::chrono::duration<double>(since_epoch).count();
    if (now < 0.0) now = 0.0;  // a clock before 1970 reads as 1970
    const double ntp = now + kNtpUnixOffset;
    const double whole = std::floor(ntp);
    osc::TimeTag tag;
    tag.seconds = clamp_u32(whole);
    // The fraction counts units of 1/2^32 second: half a second gives 2147483648. The difference
    // is below 1, so the product stays below 2^32.
    tag.fraction = clamp_u32((ntp - whole) * 4294967296.0);
    // The frame count is sent as a 64-bit int, not through int32_of, which would wrap it after
    // 2^31 frames.
    reply(sender, "/clock_query.reply",
          {osc::Value(static_cast<std::int64_t>(frames)), osc::Value(device_rate_), osc::Value(tag)});
}

void OscServer::handle_server_dump_osc(const osc::Message& msg, const ClientId& sender) {
    static constexpr std::string_view kAddress = "/server_dumpOsc";
    const std::int32_t* v = msg.args.empty() ? nullptr : std::get_if<std::int32_t>(&msg.args[0]);
    // A missing or non-int argument switches the dump off instead of failing; any int but 0
    // switches it on.
    const bool on = v != nullptr && *v != 0;
    if (Status st = logging::set_osc_dump(on); !st.ok()) {
        fail(sender, kAddress, st.error());
        return;
    }
    reply(sender, "/done", {str(kAddress)});
}

void OscServer::handle_server_verbosity(const osc::Message& msg, const ClientId& sender) {
    static constexpr std::string_view kAddress = "/server_verbosity";
    const osc::Value* first = msg.args.empty() ? nullptr : &msg.args[0];
    Status st = ok_status();
    // The argument's type picks the setter: an int 2 is a level, while the string "2" is passed on
    // as a filter directive. Both leave their result in st and share the failure path below.
    if (const auto* level = first ? std::get_if<std::int32_t>(first) : nullptr) {
        st = logging::set_verbosity(*level);
    } else if (const auto* directive = first ? std::get_if<std::string>(first) : nullptr) {
        st = logging::set_base(*directive);
    } else {
        fail(sender, kAddress, "expected an int level or a string filter directive");
        return;
    }
    if (!st.ok()) {
        fail(sender, kAddress, st.error());
        return;
    }
    reply(sender, "/done", {str(kAddress)});
}

Status OscServer::handle_server_cmd(osc::Args& args, const ClientId& sender) {
    auto word = args.str();
    if (!word.ok()) return std::move(word).take_error();
    // The comparison is exact and case-sensitive, so "Ping" is refused.
    if (*word != "ping") return error("unknown server command " + fmt::quoted(*word));
    reply(sender, "/done", {str("/server_cmd"), str("ping")});
    return ok_status();
}

Status OscServer::handle_ugen_query(osc::Args& args, const ClientId& sender) {
    // Checked before the names are reserved and read, so a refused count costs no further work.
    if (Status st = check_reply_count(args.size()); !st.ok()) return st;
    // All names are read first: a bad argument sends nothing at all.
    std::vector<std::string_view> names;
    // The views do not own their text: what they point to must stay alive until the last reply is
    // built.
    names.reserve(args.size());
    while (!args.at_end()) {
        auto name = args.str();
        if (!name.ok()) return std::move(name).take_error();
        names.push_back(*name);
    }
    if (names.empty()) {
        // With no names, the whole registry is listed, one reply for each kind in family order.
        for (const dsp::registry::Family& family : dsp::registry::families())
            for (const dsp::UGenDescriptor& d : family.ugens)
                reply(sender, "/ugen_query.reply", ugen_info(d.name, &d));
    } else {
        // Each name gets one reply in the order asked, repeated names included. An unknown name
        // does not stop the rest: its null descriptor yields the empty description.
        for (std::string_view name : names)
            reply(sender, "/ugen_query.reply", ugen_info(name, dsp::registry::lookup(name)));
    }
    // Sent last, so that a client can take it as the end of the list, whose length it cannot know
    // beforehand when it asked for everything.
    reply(sender, "/done", {str("/ugen_query")});
    return ok_status();
}

}  // namespace tarnweave::oscserver
