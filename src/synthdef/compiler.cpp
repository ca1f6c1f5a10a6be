// The checks run in a fixed order (definition, controls, then each UGen entry
// in document order, then the lag insertion) and the first failure ends the
// compilation, so a document with several faults always reports the same
// one. Each UGen entry is compiled against the entries before it only: wiring,
// chains, rates and demand depths all look backwards, which is what lets the
// whole definition compile in one pass.
//
// Cost: one linear registry scan per entry (147 names at most) plus work
// linear in the number of inputs; nothing is quadratic in the definition size.
#include "src/synthdef/compiler.hpp"

#include <algorithm>
#include <cmath>
#include <concepts>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/builtins.hpp"
#include "core/fft.hpp"
#include "core/format.hpp"

namespace tarnweave::synthdef {

namespace {

using dsp::OpFamily;
using dsp::SpectralRole;
using dsp::UGenDescriptor;
using dsp::UGenKind;
using dsp::UGenRate;

// ---- error text assembly -------------------------------------------------------

void append(std::string& out, std::string_view s) {
    out += s;
}

// Widening first leaves one to_string overload for each signedness. A char would match here too
// and print as its numeric code, so single characters have to be passed as strings.
template <std::integral T>
void append(std::string& out, T v) {
    if constexpr (std::is_signed_v<T>)
        out += std::to_string(static_cast<long long>(v));
    else
        out += std::to_string(static_cast<unsigned long long>(v));
}

// A name or value read from the definition, with the text around it; all of
// it is left out of a failure text when the values are hidden.
struct Shown {
    std::string_view before;
    std::string value;
    std::string_view after;
    Values values;
};

// The surrounding text goes together with the value, so a hidden value leaves no empty quotes or
// brackets behind.
void append(std::string& out, const Shown& s) {
    if (s.values == Values::hidden) return;
    out += s.before;
    out += s.value;
    out += s.after;
}

// The leading space belongs to this piece, so callers write none before it: "unknown kind"
// followed by quoted("Foo") reads "unknown kind 'Foo'" when shown and "unknown kind" when hidden.
Shown quoted(std::string_view value, Values values) {
    return {" '", std::string(value), "'", values};
}
Shown named(std::string_view value, Values values) {
    return {" (", std::string(value), ")", values};
}
// Takes text that is already formatted, so the caller chooses how the number looks and only the
// decision to show it is made here.
Shown number(std::string value, Values values) {
    return {" ", std::move(value), "", values};
}

// Appends the parts from left to right, picking an append overload by the type of each one. There
// is none for floating-point values, so those must be turned into text first, as
// check_local_channel does with fmt::plain.
template <class... Parts>
Error fail(const Parts&... parts) {
    std::string text;
    (append(text, parts), ...);
    return Error{std::move(text)};
}

// Matches the exact lower-case words only. Whether the UGen kind permits the rate is a separate
// question that add_ugen asks afterwards.
std::optional<UGenRate> parse_rate(std::string_view text) {
    if (text == "ir") return UGenRate::Ir;
    if (text == "kr") return UGenRate::Kr;
    if (text == "ar") return UGenRate::Ar;
    if (text == "dr") return UGenRate::Dr;
    return std::nullopt;
}

// An absent rate means a plain control. The result is empty only when a rate was given and not
// recognised, which is why check_controls may dereference c.rate in its error text.
std::optional<ControlType> parse_control_type(const std::optional<std::string>& rate) {
    if (!rate || *rate == "kr" || *rate == "control") return ControlType::Plain;
    if (*rate == "tr" || *rate == "trigger") return ControlType::Trigger;
    if (*rate == "ir" || *rate == "scalar") return ControlType::Scalar;
    return std::nullopt;
}

// "[256, 512, 1024, 2048, 4096]"
std::string supported_fft_sizes() {
    std::string out = "[";
    // Built from the two limits by doubling, so the list in the error text follows them when they
    // change.
    for (std::size_t n = fft::kMinSize; n <= fft::kMaxSize; n *= 2) {
        if (n != fft::kMinSize) out += ", ";
        out += std::to_string(n);
    }
    out += "]";
    return out;
}

// Written by check_controls and turned into one UGen by insert_lags. The control is held by index
// because the request outlives the loop that found it.
struct LagRequest {
    std::size_t control = 0;
    // Never negative or NaN: check_controls stores 0 when the up time is not positive.
    float rise = 0.0f;
    std::optional<float> fall;  // present: VarLag
};

// Holds the state of one compilation and serves for a single run, which moves the results and
// parts of the spec out. The spec is held by reference and must outlive the object. While entries
// are being added, ugens_ and depths_ share the document's numbering; insert_lags shifts ugens_
// alone, so the two no longer match after it.
class Compilation {
  public:
    Compilation(SynthDefSpec& spec, Values values) : spec_(spec), values_(values) {}

    Result<SynthDef> run();

  private:
    Status check_controls();
    Status add_ugen(std::size_t i, UGenSpec& u);
    Status check_local_channel(std::size_t i, const UGenSpec& u, const UGenDescriptor& d);
    Result<std::size_t> chain_of(std::size_t k, const UGenSpec& u, std::string_view place) const;
    Status assign_chain(const UGenSpec& u, const UGenDescriptor& d, std::string_view place, UGenDef& def);
    Status check_input_rates(std::size_t i, const UGenSpec& u, const UGenDescriptor& d,
                             const UGenDef& def) const;
    UGenRate input_rate(const InputRef& in) const;
    Status insert_lags();

    // These two members hide the free functions of the same name, so a plain call inside the class
    // obeys values_. The qualified name in the body is needed, as an unqualified one would find
    // the member itself. The free function number has no such wrapper and is given values_ at each
    // call.
    [[nodiscard]] Shown quoted(std::string_view v) const { return synthdef::quoted(v, values_); }
    [[nodiscard]] Shown named(std::string_view v) const { return synthdef::named(v, values_); }

    SynthDefSpec& spec_;
    const Values values_;
    // One entry per control at the control's own index; input_rate relies on that.
    std::vector<ControlType> control_types_;
    std::vector<LagRequest> lags_;
    // One slot per use, with no sharing of equal values: two inputs of 0.5 take two slots. The
    // times of inserted lags come after all constants of the document.
    std::vector<float> constants_;
    std::vector<UGenDef> ugens_;       // the document's entries, document numbering
    std::vector<std::size_t> depths_;  // demand nesting depth per entry
    // Indexed by chain number, which counts spectral sources and is unrelated to UGen indices.
    std::vector<std::size_t> chain_sizes_;
    std::vector<bool> local_in_seen_;  // per channel, up to kMaxLocalChannel
    // Highest channel used plus one, so a definition that uses only channel 3 gets 4.
    std::size_t local_channels_ = 0;
};

Result<SynthDef> Compilation::run() {
    if (spec_.name.empty()) return fail("empty synthdef name");
    if (spec_.ugens.empty()) return fail("synthdef has no ugens");

    // Must come before the UGen loop: input_rate needs the control types, and the reserve below
    // needs the number of lag requests.
    if (Status s = check_controls(); !s) return std::move(s).take_error();

    // Room for the lag UGens too: they are known once the controls are
    // checked and go in front without another allocation.
    ugens_.reserve(lags_.size() + spec_.ugens.size());
    depths_.reserve(spec_.ugens.size());
    for (std::size_t i = 0; i < spec_.ugens.size(); ++i)
        if (Status s = add_ugen(i, spec_.ugens[i]); !s) return std::move(s).take_error();

    // Has to wait until every entry is compiled, because add_ugen and its helpers look up earlier
    // entries by document index and the insertion shifts those positions.
    if (!lags_.empty())
        if (Status s = insert_lags(); !s) return std::move(s).take_error();

    SynthDef def;
    // The spec is taken apart only now; insert_lags still reads control names for its error texts.
    def.name = std::move(spec_.name);
    def.control_names.reserve(spec_.controls.size());
    def.control_defaults.reserve(spec_.controls.size());
    for (ControlSpec& c : spec_.controls) {
        def.control_names.push_back(std::move(c.name));
        def.control_defaults.push_back(c.default_value);
    }
    // Names, defaults and types are parallel lists with one element per control, so one control
    // index works in all three.
    def.control_types = std::move(control_types_);
    def.constants = std::move(constants_);
    def.ugens = std::move(ugens_);
    def.chain_sizes = std::move(chain_sizes_);
    def.local_channels = local_channels_;
    return def;
}

Status Compilation::check_controls() {
    control_types_.reserve(spec_.controls.size());
    for (std::size_t i = 0; i < spec_.controls.size(); ++i) {
        const ControlSpec& c = spec_.controls[i];
        const std::optional<ControlType> type = parse_control_type(c.rate);
        if (!type) return fail("controls[", i, "]", named(c.name), ": unknown control type", quoted(*c.rate));
        // Goes by presence, not by value: lag_down of 0 without a lag is refused as well.
        if (c.lag_down && !c.lag)
            return fail("controls[", i, "]", named(c.name), ": lag_down requires lag (the up time)");
        // A lag of 0 (or less, or NaN) with no positive fall time asks for
        // nothing, whatever the control's type.
        const bool requested = c.lag && (*c.lag > 0.0f || (c.lag_down && *c.lag_down > 0.0f));
        if (requested) {
            if (*type != ControlType::Plain)
                return fail("controls[", i, "]", named(c.name),
                            ": lag is only valid on a kr (plain) control");
            // A lag of 0 with lag_down 0.5 is stored as rise 0 and fall 0.5 and becomes a VarLag;
            // a lag of 0.1 alone leaves fall empty and becomes a Lag. The comparison also turns a
            // NaN up time into 0.
            lags_.push_back({i, *c.lag > 0.0f ? *c.lag : 0.0f, c.lag_down});
        }
        control_types_.push_back(*type);
    }
    return ok_status();
}

// Compiles document entry i. On entry ugens_ holds exactly the i entries before it, and the new
// one is appended only after its last check, so an input index below i can be looked up in ugens_
// directly. Path, format, label and the input list's checks depend on the order of the steps
// below.
Status Compilation::add_ugen(std::size_t i, UGenSpec& u) {
    const UGenDescriptor* found = dsp::registry::lookup(u.kind);
    if (found == nullptr) return fail("ugens[", i, "]: unknown kind", quoted(u.kind));
    const UGenDescriptor& d = *found;
    // From here on the kind is one the registry knows.
    std::string place = "ugens[" + std::to_string(i) + "] (" + u.kind + ")";

    const std::size_t n = u.inputs.size();
    // Variadic kinds skip the count check, so they can get past here with no inputs at all; later
    // code that reads input 0 has to allow for that. The limit below applies to both sorts, and 32
    // inputs still pass.
    if (!d.arity.variadic && n != d.arity.n) return fail(place, ": expected ", d.arity.n, " inputs, got ", n);
    if (n > MAX_UGEN_INPUTS)
        return fail(place, ": inputs (", n, ") exceed MAX_UGEN_INPUTS (", MAX_UGEN_INPUTS, ")");

    // Works on the raw spec because the wiring below has not run yet, so it makes its own tests
    // for an absent or non-finite input 0.
    if (d.kind == UGenKind::LocalIn || d.kind == UGenKind::LocalOut)
        if (Status s = check_local_channel(i, u, d); !s) return s;

    // An empty path counts the same as an absent one.
    if (d.needs_path && (!u.path || u.path->empty())) return fail(place, ": requires a non-empty path");

    // Stays empty for kinds without an operator family, even if the document gives an op; such an
    // op is ignored.
    std::optional<std::uint32_t> op;
    if (d.op_family != OpFamily::None) {
        if (!u.op || u.op->empty()) return fail(place, ": requires an 'op' operator name");
        const bool binary = d.op_family == OpFamily::Binary;
        const std::int32_t index =
            binary ? builtins::BinaryOp::from_name(*u.op) : builtins::UnaryOp::from_name(*u.op);
        // A negative index is from_name's answer for an unknown name. It must be caught before the
        // cast below, which would turn it into a huge operator number.
        if (index < 0)
            return fail(place, ": unknown ", binary ? "Binary" : "Unary", " operator", quoted(*u.op));
        op = static_cast<std::uint32_t>(index);
    }

    UGenDef def;
    // A plain pointer to the registry's entry, kept in the finished definition, so that entry must
    // live as long as any SynthDef.
    def.descriptor = &d;
    dsp::UGenConfig& config = def.config;
    config.fft_size = u.fft_size;
    config.partitions = u.partitions;
    config.hop = u.hop;
    config.wintype = u.wintype;
    config.max_delay = u.max_delay;
    config.loop = u.loop;
    // The text moves into config here; u.path, u.format and u.label must not be read after this
    // point.
    config.path = std::move(u.path);
    config.format = std::move(u.format);
    config.label = std::move(u.label);
    config.op = op;

    // Tests only a size the document gives, whatever the kind. A spectral source without one
    // receives the default in assign_chain.
    if (config.fft_size && !fft::supports(*config.fft_size))
        return fail(place, ": unsupported fft_size", number(std::to_string(*config.fft_size), values_),
                    "; use one of ", supported_fft_sizes());

    // Input 0 is the spectral chain, so only the others are parameters: 3 inputs give 2. The test
    // for 0 stops the unsigned subtraction from wrapping round to a huge count.
    const std::size_t param_count = n > 0 ? n - 1 : 0;
    if (u.mag_expr) {
        Result<pvprog::PvProgram> p = compile_pv_expr(*u.mag_expr, param_count, place + " mag_expr", values_);
        if (!p) return std::move(p).take_error();
        // Held through a shared pointer to const, so copies of the config share one program.
        config.mag_expr = std::make_shared<const pvprog::PvProgram>(std::move(p).value());
    }
    if (u.phase_expr) {
        Result<pvprog::PvProgram> p =
            compile_pv_expr(*u.phase_expr, param_count, place + " phase_expr", values_);
        if (!p) return std::move(p).take_error();
        config.phase_expr = std::make_shared<const pvprog::PvProgram>(std::move(p).value());
    }

    // Wiring: each input checked before the next, so the first faulty input
    // in input order is the one reported.
    def.inputs.reserve(n);
    for (std::size_t j = 0; j < n; ++j) {
        const InputSpec& in = u.inputs[j];
        switch (in.kind) {
            case InputSpec::Kind::Const:
                if (!std::isfinite(in.value))
                    return fail("ugens[", i, "].inputs[", j, "]: non-finite constant");
                // The reference takes the size before the push, which is the index the new
                // constant is about to get; swapping these two lines would point it one slot too
                // far.
                def.inputs.push_back({InputRef::Tag::Constant, constants_.size()});
                constants_.push_back(in.value);
                break;
            case InputSpec::Kind::Control:
                if (in.index >= spec_.controls.size())
                    return fail("ugens[", i, "].inputs[", j, "]: control ", in.index, " out of range (have ",
                                spec_.controls.size(), ")");
                def.inputs.push_back({InputRef::Tag::Control, in.index});
                break;
            case InputSpec::Kind::UGen:
                // Refuses the entry itself as well as later ones: entry 2 may read 0 and 1 only.
                // This rules out cycles, and the lookups in ugens_ by chain_of, input_rate and the
                // checks below depend on it.
                if (in.index >= i)
                    return fail("ugens[", i, "].inputs[", j, "]: references ugen ", in.index,
                                "; only earlier ugens are allowed");
                def.inputs.push_back({InputRef::Tag::UGen, in.index});
                break;
        }
    }

    // Must follow the wiring loop, because chain_of uses the raw input index without a range check
    // of its own.
    if (Status s = assign_chain(u, d, place, def); !s) return s;

    def.rate = d.default_rate;
    if (u.rate) {
        const std::optional<UGenRate> rate = parse_rate(*u.rate);
        if (!rate) return fail(place, ": unknown rate", quoted(*u.rate));
        // This text prints the rate even when values are hidden, since parse_rate has already
        // matched it to one of four fixed words.
        if (!dsp::allows(d.rates, *rate))
            return fail(place, ": rate '", *u.rate, "' is not allowed for this kind");
        def.rate = *rate;
    }

    // Needs both def.inputs and the final def.rate, so it comes after the document's rate has
    // replaced the default.
    if (Status s = check_input_rates(i, u, d, def); !s) return s;

    if (d.kind == UGenKind::DoneQuery) {
        // The empty test comes first because it guards the access to inputs[0].
        if (def.inputs.empty() || def.inputs[0].tag != InputRef::Tag::UGen)
            return fail(place, ".inputs[0]: must be another UGen (an envelope), not a constant or a control");
        const UGenDescriptor& watched = *ugens_[def.inputs[0].index].descriptor;
        if (!watched.has_done_flag)
            return fail(place, ".inputs[0]: ", watched.name,
                        " has no done flag — only a UGen that finishes (an envelope) can be watched");
    }

    // Demand nesting: a stream pulled through more than kMaxDemandDepth
    // demand-rate UGens is refused, which bounds the recursion of a pull.
    std::size_t depth = 0;
    // Only dr inputs add to the depth. A dr entry without dr inputs has depth 0, one that reads it
    // has depth 1, and so on, so a driver at the end of 16 dr UGens in a row has depth 16 and
    // passes, while 17 in a row is refused. A driver that is not dr itself starts the count afresh
    // for its readers.
    for (const InputRef& in : def.inputs)
        if (in.tag == InputRef::Tag::UGen && ugens_[in.index].rate == UGenRate::Dr)
            depth = std::max(depth, depths_[in.index] + 1);
    if (depth > kMaxDemandDepth)
        return fail(place, ": demand streams nested ", depth, " deep; the limit is ", kMaxDemandDepth);

    // Pushed together with the entry, so that depths_[k] belongs to ugens_[k] for the entries that
    // follow.
    depths_.push_back(depth);
    ugens_.push_back(std::move(def));
    return ok_status();
}

// Checks the channel of a LocalIn or LocalOut and records its use. A LocalOut passes only if a
// LocalIn with the same channel came earlier in the document.
Status Compilation::check_local_channel(std::size_t i, const UGenSpec& u, const UGenDescriptor& d) {
    // -0 passes as channel 0; NaN fails the comparison.
    if (u.inputs.empty() || u.inputs[0].kind != InputSpec::Kind::Const || !std::isfinite(u.inputs[0].value) ||
        !(u.inputs[0].value >= 0.0f))
        return fail("ugens[", i, "] (", u.kind, "): channel index (input 0) must be a non-negative constant");
    // A fraction is dropped, so 2.7 means channel 2. The limit is tested on the double because
    // converting a value too large for the integer type would be undefined behaviour.
    const double channel = std::trunc(static_cast<double>(u.inputs[0].value));
    if (channel > static_cast<double>(kMaxLocalChannel))
        return fail("ugens[", i, "] (", u.kind, "): local channel", number(fmt::plain(channel), values_),
                    " is too large (at most ", kMaxLocalChannel, ")");
    const auto ch = static_cast<std::size_t>(channel);
    local_channels_ = std::max(local_channels_, ch + 1);
    // Allocated at the first local UGen, so definitions without one do not pay for the 1024 flags.
    if (local_in_seen_.empty()) local_in_seen_.assign(kMaxLocalChannel + 1, false);
    if (d.kind == UGenKind::LocalIn) {
        local_in_seen_[ch] = true;
    } else if (!local_in_seen_[ch]) {
        return fail("ugens[", i, "] (LocalOut): local channel", number(std::to_string(ch), values_),
                    " has no earlier LocalIn; LocalIn must precede LocalOut (one block of feedback delay)");
    }
    return ok_status();
}

// Finds the chain that input k of an entry carries. The size test covers entries with too few
// inputs; the index of a UGen input must already have passed the wiring check in add_ugen.
Result<std::size_t> Compilation::chain_of(std::size_t k, const UGenSpec& u, std::string_view place) const {
    if (k >= u.inputs.size()) return fail(place, ": missing input ", k, " (the spectral chain)");
    const InputSpec& in = u.inputs[k];
    if (in.kind != InputSpec::Kind::UGen)
        return fail(place, ": input ", k, " must be the spectral chain from an earlier FFT/PV_* UGen");
    const UGenDef& source = ugens_[in.index];
    if (!source.chain)
        return fail(place, ": input ", k, " (ugen ", in.index, ", ", source.descriptor->name,
                    ") is not a spectral chain");
    // This is the chain number, not the UGen index: an FFT and the filters after it all give the
    // same number.
    return *source.chain;
}

Status Compilation::assign_chain(const UGenSpec& u, const UGenDescriptor& d, std::string_view place,
                                 UGenDef& def) {
    dsp::UGenConfig& config = def.config;
    switch (d.spectral_role) {
        case SpectralRole::None:
            break;
        case SpectralRole::Source: {
            const std::size_t size = config.fft_size.value_or(fft::kDefaultSize);
            // The number is the size before the push, so the first source in the document gets
            // chain 0 and the next one chain 1.
            def.chain = chain_sizes_.size();
            chain_sizes_.push_back(size);
            // Written back so that a source's config holds a definite size even when the document
            // left it out.
            config.fft_size = size;
            break;
        }
        case SpectralRole::Filter:
        case SpectralRole::Sink: {
            Result<std::size_t> chain = chain_of(0, u, place);
            if (!chain) return std::move(chain).take_error();
            def.chain = *chain;
            // The chain decides the size; an fft_size given on this entry is overwritten.
            config.fft_size = chain_sizes_[*chain];
            // hop and window travel down a chain of one-input UGens, so an
            // IFFT matches the FFT it ends unless told otherwise.
            const dsp::UGenConfig& feeder = ugens_[u.inputs[0].index].config;
            // The entry's own setting wins. Because an inherited value is stored in this config,
            // it passes on step by step: a hop of 0.25 on the FFT reaches a filter that sets none,
            // and from there the IFFT.
            if (!config.wintype) config.wintype = feeder.wintype;
            if (!config.hop) config.hop = feeder.hop;
            break;
        }
        case SpectralRole::Filter2: {
            Result<std::size_t> a = chain_of(0, u, place);
            if (!a) return std::move(a).take_error();
            Result<std::size_t> b = chain_of(1, u, place);
            if (!b) return std::move(b).take_error();
            // Compares chain numbers rather than UGen indices, so one FFT that arrives through two
            // different filters is refused too.
            if (*a == *b) return fail(place, ": both inputs read the same spectral chain");
            if (chain_sizes_[*a] != chain_sizes_[*b])
                return fail(place, ": chain window sizes differ (", chain_sizes_[*a], " vs ",
                            chain_sizes_[*b], ")");
            // The output continues the first chain. Hop and window are not inherited here, so a
            // UGen further down sees only what this entry sets itself.
            def.chain = *a;
            def.chain2 = *b;
            config.fft_size = chain_sizes_[*a];
            break;
        }
    }
    return ok_status();
}

// Rate at which an input delivers its values. It reads control_types_ and ugens_ by index, so the
// reference must have passed the wiring checks.
UGenRate Compilation::input_rate(const InputRef& in) const {
    switch (in.tag) {
        case InputRef::Tag::Constant:
            return UGenRate::Ir;
        case InputRef::Tag::Control:
            // Trigger controls count as kr, the same as plain ones; only a scalar control can feed
            // an ir-rate UGen.
            return control_types_[in.index] == ControlType::Scalar ? UGenRate::Ir : UGenRate::Kr;
        case InputRef::Tag::UGen:
            return ugens_[in.index].rate;
    }
    return UGenRate::Ir;
}

// An ir entry accepts constants, scalar controls and ir UGens. Entries at kr or ar accept anything
// except dr, so a kr UGen may read an ar one. A demand driver is the one kind outside dr that may
// take dr inputs.
Status Compilation::check_input_rates(std::size_t i, const UGenSpec& u, const UGenDescriptor& d,
                                      const UGenDef& def) const {
    if (def.rate == UGenRate::Dr) return ok_status();  // a demand UGen takes anything
    const bool driver = d.kind == UGenKind::DemandDriver;
    for (std::size_t j = 0; j < def.inputs.size(); ++j) {
        const UGenRate r = input_rate(def.inputs[j]);
        if (!driver && r == UGenRate::Dr)
            return fail("ugens[", i, "] (", u.kind, ").inputs[", j,
                        "]: a demand-rate (dr) signal can only feed a demand driver or another demand UGen");
        if (def.rate == UGenRate::Ir && (r == UGenRate::Kr || r == UGenRate::Ar))
            return fail("ugens[", i, "] (", u.kind, ").inputs[", j,
                        "]: an ir-rate UGen requires ir inputs, got ", dsp::rate_name(r));
    }
    return ok_status();
}

// Builds the lag UGens in a separate list, redirects the document's entries to them and then puts
// the list in front. They bypass add_ugen, so descriptor, rate and inputs are filled in by hand
// here.
Status Compilation::insert_lags() {
    const UGenDescriptor* lag = dsp::registry::lookup("Lag");
    const UGenDescriptor* var_lag = dsp::registry::lookup("VarLag");

    const std::size_t count = lags_.size();
    // Maps a control to the position of its lag UGen, empty for a control without one. As the list
    // goes to the very front, position n is also the final UGen index.
    std::vector<std::optional<std::size_t>> lag_of_control(spec_.controls.size());
    std::vector<UGenDef> lag_ugens;
    lag_ugens.reserve(count);
    for (std::size_t n = 0; n < count; ++n) {
        const LagRequest& req = lags_[n];
        const UGenDescriptor* d = req.fall ? var_lag : lag;
        const std::string_view kind = req.fall ? "VarLag" : "Lag";
        const std::string& name = spec_.controls[req.control].name;
        // Both entries belong to the registry; their absence is a build fault,
        // reported rather than dereferenced.
        if (d == nullptr)
            return fail("controls[", req.control, "]", named(name), ": the registry has no ", kind, " entry");

        UGenDef def;
        def.descriptor = d;
        def.rate = UGenRate::Ar;
        def.inputs.push_back({InputRef::Tag::Control, req.control});
        def.inputs.push_back({InputRef::Tag::Constant, constants_.size()});
        constants_.push_back(req.rise);
        if (req.fall) {
            def.inputs.push_back({InputRef::Tag::Constant, constants_.size()});
            constants_.push_back(*req.fall);
        }
        lag_of_control[req.control] = n;
        lag_ugens.push_back(std::move(def));
    }

    // The lag UGens read the control itself; everything else that read a
    // lagged control now reads its lag UGen.
    for (UGenDef& def : ugens_) {
        // With 2 lags, a reference to document UGen 3 becomes 5, while a lagged control becomes
        // UGen 0 or 1 with no shift. The else keeps a redirected reference from being shifted as
        // well. Chain numbers are not UGen indices and stay as they are.
        for (InputRef& in : def.inputs) {
            if (in.tag == InputRef::Tag::UGen) {
                in.index += count;
            } else if (in.tag == InputRef::Tag::Control && lag_of_control[in.index]) {
                in = {InputRef::Tag::UGen, *lag_of_control[in.index]};
            }
        }
    }
    // The lag UGens join only after the loop above; had they been in ugens_ already, their control
    // input would have been redirected to themselves.
    ugens_.insert(ugens_.begin(), std::make_move_iterator(lag_ugens.begin()),
                  std::make_move_iterator(lag_ugens.end()));
    return ok_status();
}

UGenSpec ugen_spec(std::string kind, std::vector<InputSpec> inputs) {
    UGenSpec u;
    u.kind = std::move(kind);
    u.inputs = std::move(inputs);
    return u;
}

}  // namespace

// The by-value parameter lives until run returns, which the reference inside Compilation needs.
Result<SynthDef> compile(SynthDefSpec spec, Values values) {
    return Compilation(spec, values).run();
}

Result<SynthDefRef> compile_json(std::string_view json) {
    Result<SynthDefSpec> spec = read_synthdef_spec(json);
    if (!spec) return std::move(spec).take_error();
    // Leaves `values` at its default, so compiler errors on this path quote the document's names
    // and values.
    Result<SynthDef> def = compile(std::move(spec).value());
    if (!def) return std::move(def).take_error();
    return SynthDefRef(std::make_shared<const SynthDef>(std::move(def).value()));
}

// Translates the tokens one to one into operations and leaves the check of the whole program to
// pvprog::compile. add_ugen passes a label such as "ugens[2] (...) mag_expr", so an error there
// reads "ugens[2] (...) mag_expr: unknown word 'foo'".
Result<pvprog::PvProgram> compile_pv_expr(std::span<const PvTokenSpec> tokens, std::size_t param_count,
                                          std::string_view label, Values values) {
    std::vector<pvprog::PvOp> ops;
    ops.reserve(tokens.size());
    for (const PvTokenSpec& t : tokens) {
        if (t.kind == PvTokenSpec::Kind::Number) {
            // A non-finite number is refused here, as for constant inputs in add_ugen, before it
            // can enter the program.
            if (!std::isfinite(t.number)) return fail(label, ": non-finite constant");
            ops.push_back(pvprog::PvOp::constant(t.number));
        } else {
            const pvprog::PvOp op = pvprog::parse_word(t.word);
            if (op.is_unknown()) return fail(label, ": unknown word", quoted(t.word, values));
            ops.push_back(op);
        }
    }
    Result<pvprog::PvProgram> program = pvprog::compile(std::move(ops), param_count);
    if (!program) return fail(label, ": ", program.error());
    return program;
}

SynthDefSpec default_spec() {
    using In = InputSpec;
    SynthDefSpec spec;
    spec.name = "default";
    // The UGens below refer to these by position (0 freq, 1 amp, 2 gate), so the order matters.
    spec.controls = {
        ControlSpec{"freq", 440.0f, {}, {}, {}},
        ControlSpec{"amp", 0.2f, {}, {}, {}},
        ControlSpec{"gate", 1.0f, {}, {}, {}},
    };
    // EnvGen: gate, level scale 1, level bias 0, time scale 1, done action 2
    // (free the synth), then the envelope: start level 0, 2 segments, release
    // node 1, no loop node; rise to 1 in 0.01 s and fall to 0 in 0.3 s, both
    // sine-shaped (shape 3, curve 0).
    std::vector<InputSpec> env = {In::control(2)};
    // With the gate in front this makes 17 inputs. The first eight values are the settings and the
    // envelope header; the other eight are two groups of level, time, shape and curve.
    for (float v :
         {1.0f, 0.0f, 1.0f, 2.0f, 0.0f, 2.0f, 1.0f, -1.0f, 1.0f, 0.01f, 3.0f, 0.0f, 0.0f, 0.3f, 3.0f, 0.0f})
        env.push_back(In::constant(v));
    // Position in the list is the UGen index: 0 is the sine, 1 the envelope, 2 their product and 3
    // that product scaled by amp, which both Out entries read. A new entry in between would
    // require renumbering the In::ugen calls.
    spec.ugens.push_back(ugen_spec("Sine", {In::control(0)}));
    spec.ugens.push_back(ugen_spec("EnvGen", std::move(env)));
    spec.ugens.push_back(ugen_spec("Mul", {In::ugen(0), In::ugen(1)}));
    spec.ugens.push_back(ugen_spec("Mul", {In::ugen(2), In::control(1)}));
    spec.ugens.push_back(ugen_spec("Out", {In::constant(0.0f), In::ugen(3)}));
    spec.ugens.push_back(ugen_spec("Out", {In::constant(1.0f), In::ugen(3)}));
    return spec;
}

}  // namespace tarnweave::synthdef
