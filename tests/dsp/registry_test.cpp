#include "src/dsp/registry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using namespace tarnweave::dsp;
namespace registry = tarnweave::dsp::registry;

// ---- rendering a row as text, so expectations read like the tables -------------

std::string rates_text(RateSet set) {
    static constexpr std::pair<UGenRate, const char*> kNames[] = {
        {UGenRate::Ir, "ir"}, {UGenRate::Kr, "kr"}, {UGenRate::Ar, "ar"}, {UGenRate::Dr, "dr"}};
    std::string s;
    for (auto [r, name] : kNames) {
        if (!allows(set, r)) continue;
        if (!s.empty()) s += ' ';
        s += name;
    }
    if (set >> 4) s += " <stray bits>";
    return s;
}

std::string rate_text(UGenRate r) {
    switch (r) {
        case UGenRate::Ir:
            return "ir";
        case UGenRate::Kr:
            return "kr";
        case UGenRate::Ar:
            return "ar";
        case UGenRate::Dr:
            return "dr";
    }
    return "?";
}

// Only the flags that differ from the neutral ones, in field order.
std::string flags_text(const UGenDescriptor& d) {
    std::vector<std::string> f;
    if (d.needs_path) f.push_back("needs_path");
    if (d.has_done_flag) f.push_back("has_done_flag");
    if (d.op_family == OpFamily::Unary) f.push_back("op Unary");
    if (d.op_family == OpFamily::Binary) f.push_back("op Binary");
    static constexpr const char* kBus[] = {"", "bus read", "bus write", "bus read_write"};
    if (d.bus_access != BusAccess::None) f.push_back(kBus[static_cast<int>(d.bus_access)]);
    static constexpr const char* kRole[] = {"", "spectral source", "spectral filter", "spectral filter2",
                                            "spectral sink"};
    if (d.spectral_role != SpectralRole::None) f.push_back(kRole[static_cast<int>(d.spectral_role)]);
    static constexpr const char* kKind[] = {
        "", "kind local_in", "kind local_out", "kind demand_driver", "kind done_query", "kind spectral"};
    if (d.kind != UGenKind::Normal) f.push_back(kKind[static_cast<int>(d.kind)]);
    std::string s;
    for (const auto& x : f) s += (s.empty() ? "" : ", ") + x;
    return s.empty() ? "-" : s;
}

std::vector<const UGenDescriptor*> all_entries() {
    std::vector<const UGenDescriptor*> all;
    for (const auto& family : registry::families())
        for (const auto& d : family.ugens) all.push_back(&d);
    return all;
}

// Names of every entry for which `pred` holds, in registry order.
template <class Pred>
std::vector<std::string_view> names_where(Pred pred) {
    std::vector<std::string_view> out;
    for (const auto* d : all_entries())
        if (pred(*d)) out.push_back(d->name);
    return out;
}

using Names = std::vector<std::string_view>;

// ---- families ------------------------------------------------------------------

TEST(Registry, FamiliesInRegistryOrderWithTheirCounts) {
    const std::vector<std::pair<std::string_view, std::size_t>> expected = {
        {"osc", 10}, {"filter", 12}, {"delay", 9},   {"arith", 9}, {"io", 5},
        {"buf", 11}, {"disk", 4},    {"lag", 2},     {"env", 3},   {"noise", 11},
        {"pan", 11}, {"trig", 23},   {"demand", 16}, {"reply", 3}, {"spectral", 18}};
    const auto fams = registry::families();
    ASSERT_EQ(fams.size(), expected.size());
    std::size_t total = 0;
    for (std::size_t i = 0; i < fams.size(); ++i) {
        EXPECT_EQ(fams[i].name, expected[i].first) << "family " << i;
        EXPECT_EQ(fams[i].ugens.size(), expected[i].second) << fams[i].name;
        total += fams[i].ugens.size();
    }
    EXPECT_EQ(total, 147u);
}

TEST(Registry, FirstAndLastEntryOfEveryFamily) {
    const std::vector<std::tuple<std::string_view, std::string_view, std::string_view>> expected = {
        {"osc", "Sine", "Phasor"},         {"filter", "LPF", "Integrator"}, {"delay", "DelayN", "AllpassC"},
        {"arith", "BinaryOpUGen", "Div"},  {"io", "In", "ReplaceOut"},      {"buf", "PlayBuf", "BufDur"},
        {"disk", "DiskIn", "LocalOut"},    {"lag", "Lag", "VarLag"},        {"env", "EnvGen", "XLine"},
        {"noise", "PinkNoise", "Crackle"}, {"pan", "Pan2", "SelectX"},      {"trig", "Trig", "Rand"},
        {"demand", "Demand", "Dbufrd"},    {"reply", "SendTrig", "Poll"},   {"spectral", "FFT", "Conv"}};
    const auto fams = registry::families();
    ASSERT_EQ(fams.size(), expected.size());
    for (std::size_t i = 0; i < fams.size(); ++i) {
        const auto& [family, first, last] = expected[i];
        ASSERT_FALSE(fams[i].ugens.empty()) << family;
        EXPECT_EQ(fams[i].ugens.front().name, first) << family;
        EXPECT_EQ(fams[i].ugens.back().name, last) << family;
    }
}

TEST(Registry, ArithTableInOrder) {
    const auto fams = registry::families();
    const auto it = std::find_if(fams.begin(), fams.end(), [](const auto& f) { return f.name == "arith"; });
    ASSERT_NE(it, fams.end());
    Names names;
    for (const auto& d : it->ugens) names.push_back(d.name);
    EXPECT_EQ(names,
              (Names{"BinaryOpUGen", "UnaryOpUGen", "MulAdd", "Sum3", "Sum4", "Add", "Sub", "Mul", "Div"}));
}

// ---- lookup ---------------------------------------------------------------------

TEST(Registry, NamesAreUniqueAndLookupFindsEachEntryItself) {
    std::set<std::string_view> seen;
    for (const auto* d : all_entries()) {
        EXPECT_TRUE(seen.insert(d->name).second) << "duplicate name " << d->name;
        EXPECT_EQ(registry::lookup(d->name), d) << d->name;
    }
    EXPECT_EQ(seen.size(), 147u);
}

TEST(Registry, LookupIsByteExact) {
    for (std::string_view name : {"resonz", "RESONZ", "sine", "Sine ", " Sine", "Sin", "Sines", "",
                                  "binaryopugen", "PV_kernel", "Pv_Kernel"}) {
        EXPECT_EQ(registry::lookup(name), nullptr) << '"' << name << '"';
    }
    // An embedded NUL is part of the name: the length must match too.
    EXPECT_EQ(registry::lookup(std::string_view("Sine\0", 5)), nullptr);
    EXPECT_EQ(registry::lookup(std::string_view("Sine\0", 4)), registry::lookup("Sine"));
    ASSERT_NE(registry::lookup("Sine"), nullptr);
    EXPECT_EQ(registry::lookup("Sine")->name, "Sine");
}

TEST(Registry, ResonzIsBpfUnderAnotherName) {
    const UGenDescriptor* resonz = registry::lookup("Resonz");
    const UGenDescriptor* bpf = registry::lookup("BPF");
    ASSERT_NE(resonz, nullptr);
    ASSERT_NE(bpf, nullptr);
    EXPECT_NE(resonz, bpf);
    EXPECT_EQ(resonz->arity.variadic, bpf->arity.variadic);
    EXPECT_EQ(resonz->arity.n, bpf->arity.n);
    ASSERT_EQ(resonz->inputs.size(), bpf->inputs.size());
    for (std::size_t i = 0; i < bpf->inputs.size(); ++i) {
        EXPECT_EQ(resonz->inputs[i].name, bpf->inputs[i].name);
        EXPECT_EQ(resonz->inputs[i].default_value, bpf->inputs[i].default_value);
    }
    EXPECT_EQ(resonz->rates, bpf->rates);
    EXPECT_EQ(resonz->default_rate, bpf->default_rate);
    EXPECT_EQ(resonz->build, bpf->build);  // the same constructor
    EXPECT_EQ(flags_text(*resonz), flags_text(*bpf));
}

// ---- arities --------------------------------------------------------------------

TEST(Registry, ExactAritiesCountTheListedInputs) {
    for (const auto* d : all_entries()) {
        if (d->arity.variadic) continue;
        EXPECT_EQ(d->arity.n, d->inputs.size()) << d->name;
    }
}

TEST(Registry, VariadicEntriesAreExactlyTheseAndCarryZero) {
    EXPECT_EQ(names_where([](const UGenDescriptor& d) { return d.arity.variadic; }),
              (Names{"EnvGen", "Select", "SelectX", "Dseq", "Drand", "Dxrand", "Dshuf", "Dswitch1",
                     "SendReply", "PV_Kernel"}));
    for (const auto* d : all_entries()) {
        if (d->arity.variadic) {
            EXPECT_EQ(d->arity.n, 0) << d->name;
        }
    }
}

TEST(Registry, EntriesWithoutInputs) {
    EXPECT_EQ(names_where([](const UGenDescriptor& d) { return d.inputs.empty(); }),
              (Names{"WhiteNoise", "PinkNoise", "BrownNoise", "GrayNoise", "ClipNoise", "SampleRate"}));
}

// ---- flags across the whole registry ----------------------------------------------

TEST(Registry, OperatorFamiliesOnlyOnTheOperatorUGens) {
    EXPECT_EQ(names_where([](const UGenDescriptor& d) { return d.op_family == OpFamily::Binary; }),
              (Names{"BinaryOpUGen"}));
    EXPECT_EQ(names_where([](const UGenDescriptor& d) { return d.op_family == OpFamily::Unary; }),
              (Names{"UnaryOpUGen"}));
}

TEST(Registry, BusAccessPathAndDoneFlags) {
    EXPECT_EQ(names_where([](const UGenDescriptor& d) { return d.bus_access == BusAccess::Read; }),
              (Names{"In"}));
    EXPECT_EQ(names_where([](const UGenDescriptor& d) { return d.bus_access == BusAccess::Write; }),
              (Names{"Out"}));
    EXPECT_EQ(names_where([](const UGenDescriptor& d) { return d.bus_access == BusAccess::ReadWrite; }),
              (Names{"ReplaceOut"}));
    EXPECT_EQ(names_where([](const UGenDescriptor& d) { return d.needs_path; }),
              (Names{"DiskIn", "DiskOut"}));
    EXPECT_EQ(names_where([](const UGenDescriptor& d) { return d.has_done_flag; }),
              (Names{"EnvGen", "Line", "XLine", "DetectSilence", "Duty", "TDuty"}));
}

TEST(Registry, KindsOtherThanNormal) {
    auto kind_is = [](UGenKind k) { return [k](const UGenDescriptor& d) { return d.kind == k; }; };
    EXPECT_EQ(names_where(kind_is(UGenKind::LocalIn)), (Names{"LocalIn"}));
    EXPECT_EQ(names_where(kind_is(UGenKind::LocalOut)), (Names{"LocalOut"}));
    EXPECT_EQ(names_where(kind_is(UGenKind::DemandDriver)), (Names{"Demand", "Duty", "TDuty"}));
    EXPECT_EQ(names_where(kind_is(UGenKind::DoneQuery)), (Names{"Done", "FreeSelfWhenDone"}));
    EXPECT_EQ(names_where(kind_is(UGenKind::Spectral)),
              (Names{"FFT", "IFFT", "PV_MagAbove", "PV_MagBelow", "PV_BrickWall", "PV_MagClip", "PV_Add",
                     "PV_Mul", "PV_Min", "PV_Max", "PV_MagMul", "PV_CopyPhase", "PV_MagFreeze", "PV_MagSmear",
                     "PV_BinShift", "PV_MagShift", "PV_Kernel"}));
}

TEST(Registry, SpectralRoles) {
    auto role_is = [](SpectralRole r) {
        return [r](const UGenDescriptor& d) { return d.spectral_role == r; };
    };
    EXPECT_EQ(names_where(role_is(SpectralRole::Source)), (Names{"FFT"}));
    EXPECT_EQ(names_where(role_is(SpectralRole::Sink)), (Names{"IFFT"}));
    EXPECT_EQ(names_where(role_is(SpectralRole::Filter2)),
              (Names{"PV_Add", "PV_Mul", "PV_Min", "PV_Max", "PV_MagMul", "PV_CopyPhase"}));
    EXPECT_EQ(names_where(role_is(SpectralRole::Filter)),
              (Names{"PV_MagAbove", "PV_MagBelow", "PV_BrickWall", "PV_MagClip", "PV_MagFreeze",
                     "PV_MagSmear", "PV_BinShift", "PV_MagShift", "PV_Kernel"}));
}

TEST(Registry, DefaultRatesOtherThanAr) {
    auto default_is = [](UGenRate r) { return [r](const UGenDescriptor& d) { return d.default_rate == r; }; };
    EXPECT_EQ(names_where(default_is(UGenRate::Ir)), (Names{"SampleRate", "Rand"}));
    EXPECT_EQ(names_where(default_is(UGenRate::Kr)),
              (Names{"SendTrig", "SendReply", "Poll", "FFT", "PV_MagAbove", "PV_MagBelow", "PV_BrickWall",
                     "PV_MagClip", "PV_Add", "PV_Mul", "PV_Min", "PV_Max", "PV_MagMul", "PV_CopyPhase",
                     "PV_MagFreeze", "PV_MagSmear", "PV_BinShift", "PV_MagShift", "PV_Kernel"}));
    EXPECT_EQ(names_where(default_is(UGenRate::Dr)),
              (Names{"Dseq", "Drand", "Dxrand", "Dshuf", "Dseries", "Dgeom", "Dwhite", "Diwhite", "Dbrown",
                     "Dibrown", "Dstutter", "Dswitch1", "Dbufrd"}));
    for (const auto* d : all_entries()) EXPECT_TRUE(allows(d->rates, d->default_rate)) << d->name;
}

TEST(Registry, RateSetsOtherThanKrAr) {
    std::vector<std::pair<std::string_view, std::string>> actual;
    for (const auto* d : all_entries())
        if (rates_text(d->rates) != "kr ar") actual.emplace_back(d->name, rates_text(d->rates));
    const std::vector<std::pair<std::string_view, std::string>> expected = {
        {"In", "ar"},
        {"InCtl", "ar"},
        {"OutCtl", "ar"},
        {"Out", "ar"},
        {"ReplaceOut", "ar"},
        {"PlayBuf", "ar"},
        {"BufRd", "ar"},
        {"Osc", "ar"},
        {"OscN", "ar"},
        {"VOsc", "ar"},
        {"BufSampleRate", "ir kr ar"},
        {"BufRateScale", "ir kr ar"},
        {"BufFrames", "ir kr ar"},
        {"BufChannels", "ir kr ar"},
        {"BufDur", "ir kr ar"},
        {"DiskIn", "ar"},
        {"DiskOut", "ar"},
        {"LocalIn", "ar"},
        {"LocalOut", "ar"},
        {"EnvGen", "ar"},
        {"SampleRate", "ir kr"},
        {"Rand", "ir"},
        {"Dseq", "dr"},
        {"Drand", "dr"},
        {"Dxrand", "dr"},
        {"Dshuf", "dr"},
        {"Dseries", "dr"},
        {"Dgeom", "dr"},
        {"Dwhite", "dr"},
        {"Diwhite", "dr"},
        {"Dbrown", "dr"},
        {"Dibrown", "dr"},
        {"Dstutter", "dr"},
        {"Dswitch1", "dr"},
        {"Dbufrd", "dr"},
        {"FFT", "kr"},
        {"IFFT", "ar"},
        {"PV_MagAbove", "kr"},
        {"PV_MagBelow", "kr"},
        {"PV_BrickWall", "kr"},
        {"PV_MagClip", "kr"},
        {"PV_Add", "kr"},
        {"PV_Mul", "kr"},
        {"PV_Min", "kr"},
        {"PV_Max", "kr"},
        {"PV_MagMul", "kr"},
        {"PV_CopyPhase", "kr"},
        {"PV_MagFreeze", "kr"},
        {"PV_MagSmear", "kr"},
        {"PV_BinShift", "kr"},
        {"PV_MagShift", "kr"},
        {"PV_Kernel", "kr"},
        {"Conv", "ar"},
    };
    EXPECT_EQ(actual, expected);
}

// The compiler accepts every registry kind and the synth builds every entry,
// so an entry without a constructor would leave a synth short of a UGen.
TEST(Registry, EveryEntryHasAConstructor) {
    std::size_t entries = 0;
    for (const registry::Family& f : registry::families())
        for (const UGenDescriptor& d : f.ugens) {
            ++entries;
            EXPECT_NE(d.build, nullptr) << f.name << ": " << d.name;
        }
    EXPECT_EQ(entries, 147u);
}

// ---- rows, spot-checked against the tables --------------------------------------

struct RowCase {
    std::string_view name;
    bool variadic;
    std::vector<std::pair<std::string_view, float>> inputs;
    std::string_view rates;
    std::string_view default_rate;
    std::string_view flags;
};

const std::vector<RowCase>& row_cases() {
    static const std::vector<RowCase> cases = {
        // osc
        {"Sine", false, {{"freq", 440}}, "kr ar", "ar", "-"},
        {"Impulse", false, {{"freq", 1}}, "kr ar", "ar", "-"},
        {"WhiteNoise", false, {}, "kr ar", "ar", "-"},
        {"VarSaw", false, {{"freq", 440}, {"iphase", 0}, {"width", 0.5f}}, "kr ar", "ar", "-"},
        {"Phasor",
         false,
         {{"trig", 0}, {"rate", 1}, {"start", 0}, {"end", 1}, {"reset_pos", 0}},
         "kr ar",
         "ar",
         "-"},
        // filter
        {"RHPF", false, {{"signal", 0}, {"freq", 440}, {"rq", 1}}, "kr ar", "ar", "-"},
        {"Svf",
         false,
         {{"signal", 0}, {"freq", 440}, {"rq", 1}, {"low", 1}, {"band", 0}, {"high", 0}},
         "kr ar",
         "ar",
         "-"},
        {"LeakDC", false, {{"signal", 0}, {"coef", 0.995f}}, "kr ar", "ar", "-"},
        {"Integrator", false, {{"signal", 0}, {"coef", 0.999f}}, "kr ar", "ar", "-"},
        // delay
        {"DelayL", false, {{"signal", 0}, {"delaytime", 0.2f}}, "kr ar", "ar", "-"},
        {"AllpassC", false, {{"signal", 0}, {"delaytime", 0.2f}, {"decaytime", 1}}, "kr ar", "ar", "-"},
        // arith
        {"BinaryOpUGen", false, {{"a", 0}, {"b", 0}}, "kr ar", "ar", "op Binary"},
        {"UnaryOpUGen", false, {{"a", 0}}, "kr ar", "ar", "op Unary"},
        {"MulAdd", false, {{"a", 0}, {"b", 0}, {"c", 0}}, "kr ar", "ar", "-"},
        {"Sum4", false, {{"a", 0}, {"b", 0}, {"c", 0}, {"d", 0}}, "kr ar", "ar", "-"},
        {"Div", false, {{"a", 0}, {"b", 0}}, "kr ar", "ar", "-"},
        // io
        {"In", false, {{"bus", 0}}, "ar", "ar", "bus read"},
        {"InCtl", false, {{"bus", 0}}, "ar", "ar", "-"},
        {"OutCtl", false, {{"bus", 0}, {"signal", 0}}, "ar", "ar", "-"},
        {"ReplaceOut", false, {{"bus", 0}, {"signal", 0}}, "ar", "ar", "bus read_write"},
        // buf
        {"PlayBuf", false, {{"bufnum", 0}, {"chan", 0}, {"rate", 1}, {"loop", 0}}, "ar", "ar", "-"},
        {"VOsc", false, {{"bufpos", 0}, {"freq", 440}, {"phase", 0}}, "ar", "ar", "-"},
        {"Shaper", false, {{"bufnum", 0}, {"signal", 0}}, "kr ar", "ar", "-"},
        {"BufDur", false, {{"bufnum", 0}}, "ir kr ar", "ar", "-"},
        // disk
        {"DiskIn", false, {{"chan", 0}}, "ar", "ar", "needs_path"},
        {"DiskOut", false, {{"signal", 0}}, "ar", "ar", "needs_path"},
        {"LocalIn", false, {{"channel", 0}}, "ar", "ar", "kind local_in"},
        {"LocalOut", false, {{"channel", 0}, {"signal", 0}}, "ar", "ar", "kind local_out"},
        // lag
        {"Lag", false, {{"signal", 0}, {"time", 0.1f}}, "kr ar", "ar", "-"},
        {"VarLag", false, {{"signal", 0}, {"up", 0.1f}, {"down", 0.1f}}, "kr ar", "ar", "-"},
        // env
        {"EnvGen",
         true,
         {{"gate", 1}, {"level_scale", 1}, {"level_bias", 0}, {"time_scale", 1}, {"done_action", 0}},
         "ar",
         "ar",
         "has_done_flag"},
        {"XLine",
         false,
         {{"start", 0.01f}, {"end", 1}, {"dur", 1}, {"done_action", 0}},
         "kr ar",
         "ar",
         "has_done_flag"},
        // noise
        {"GrayNoise", false, {}, "kr ar", "ar", "-"},
        {"LFClipNoise", false, {{"freq", 500}}, "kr ar", "ar", "-"},
        {"Dust2", false, {{"density", 1}}, "kr ar", "ar", "-"},
        {"Crackle", false, {{"chaos", 1.5f}}, "kr ar", "ar", "-"},
        // pan
        {"Balance2",
         false,
         {{"left", 0}, {"right", 0}, {"pos", 0}, {"level", 1}, {"chan", 0}},
         "kr ar",
         "ar",
         "-"},
        {"StereoWidth", false, {{"left", 0}, {"right", 0}, {"width", 1}, {"chan", 0}}, "kr ar", "ar", "-"},
        {"PanAz",
         false,
         {{"signal", 0},
          {"pos", 0},
          {"level", 1},
          {"width", 2},
          {"orientation", 0.5f},
          {"numchans", 2},
          {"chan", 0}},
         "kr ar",
         "ar",
         "-"},
        {"SelectX", true, {{"which", 0}}, "kr ar", "ar", "-"},
        // trig
        {"TDelay", false, {{"signal", 0}, {"dur", 0.1f}}, "kr ar", "ar", "-"},
        {"PulseDivider", false, {{"trig", 0}, {"div", 2}, {"start", 0}}, "kr ar", "ar", "-"},
        {"Stepper",
         false,
         {{"trig", 0}, {"reset", 0}, {"min", 0}, {"max", 7}, {"step", 1}, {"resetval", 0}},
         "kr ar",
         "ar",
         "-"},
        {"Decay2", false, {{"signal", 0}, {"attacktime", 0.01f}, {"decaytime", 1}}, "kr ar", "ar", "-"},
        {"DetectSilence",
         false,
         {{"signal", 0}, {"amp", 0.0001f}, {"time", 0.1f}, {"done_action", 0}},
         "kr ar",
         "ar",
         "has_done_flag"},
        {"FreeSelfWhenDone", false, {{"source", 0}}, "kr ar", "ar", "kind done_query"},
        {"SampleRate", false, {}, "ir kr", "ir", "-"},
        {"Rand", false, {{"lo", 0}, {"hi", 1}}, "ir", "ir", "-"},
        // demand
        {"Demand", false, {{"trig", 0}, {"reset", 0}, {"source", 0}}, "kr ar", "ar", "kind demand_driver"},
        {"TDuty",
         false,
         {{"dur", 1}, {"reset", 0}, {"level", 1}, {"done_action", 0}, {"gap_first", 0}},
         "kr ar",
         "ar",
         "has_done_flag, kind demand_driver"},
        {"Dshuf", true, {{"repeats", 0}}, "dr", "dr", "-"},
        {"Dgeom", false, {{"repeats", 0}, {"start", 1}, {"grow", 2}}, "dr", "dr", "-"},
        {"Dibrown", false, {{"repeats", 0}, {"lo", 0}, {"hi", 1}, {"step", 1}}, "dr", "dr", "-"},
        {"Dbrown", false, {{"repeats", 0}, {"lo", 0}, {"hi", 1}, {"step", 0.01f}}, "dr", "dr", "-"},
        {"Dstutter", false, {{"repeats", 1}, {"value", 0}}, "dr", "dr", "-"},
        {"Dbufrd", false, {{"bufnum", 0}, {"phase", 0}, {"loop", 1}, {"channel", 0}}, "dr", "dr", "-"},
        // reply
        {"SendTrig", false, {{"trig", 0}, {"id", 0}, {"value", 0}}, "kr ar", "kr", "-"},
        {"SendReply", true, {{"trig", 0}, {"reply_id", -1}}, "kr ar", "kr", "-"},
        {"Poll", false, {{"trig", 0}, {"signal", 0}, {"trig_id", -1}}, "kr ar", "kr", "-"},
        // spectral
        {"FFT", false, {{"source", 0}, {"active", 1}}, "kr", "kr", "spectral source, kind spectral"},
        {"IFFT", false, {{"chain", 0}}, "ar", "ar", "spectral sink, kind spectral"},
        {"PV_BrickWall", false, {{"chain", 0}, {"wipe", 0}}, "kr", "kr", "spectral filter, kind spectral"},
        {"PV_CopyPhase",
         false,
         {{"chain_a", 0}, {"chain_b", 0}},
         "kr",
         "kr",
         "spectral filter2, kind spectral"},
        {"PV_MagShift",
         false,
         {{"chain", 0}, {"stretch", 1}, {"shift", 0}},
         "kr",
         "kr",
         "spectral filter, kind spectral"},
        {"PV_Kernel", true, {{"chain", 0}}, "kr", "kr", "spectral filter, kind spectral"},
        {"Conv", false, {{"source", 0}, {"kernel", 0}}, "ar", "ar", "-"},
    };
    return cases;
}

TEST(Registry, RowsMatchTheTables) {
    std::set<std::string_view> families_seen;
    for (const RowCase& c : row_cases()) {
        SCOPED_TRACE(std::string(c.name));
        const UGenDescriptor* d = registry::lookup(c.name);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->arity.variadic, c.variadic);
        EXPECT_EQ(d->arity.n, c.variadic ? 0u : c.inputs.size());
        ASSERT_EQ(d->inputs.size(), c.inputs.size());
        for (std::size_t i = 0; i < c.inputs.size(); ++i) {
            EXPECT_EQ(d->inputs[i].name, c.inputs[i].first) << "input " << i;
            EXPECT_EQ(d->inputs[i].default_value, c.inputs[i].second) << "input " << i;  // bit-exact f32
        }
        EXPECT_EQ(rates_text(d->rates), c.rates);
        EXPECT_EQ(rate_text(d->default_rate), c.default_rate);
        EXPECT_EQ(flags_text(*d), c.flags);
        for (const auto& f : registry::families())
            if (d >= f.ugens.data() && d < f.ugens.data() + f.ugens.size()) families_seen.insert(f.name);
    }
    EXPECT_EQ(families_seen.size(), 15u) << "every family has spot-checked rows";
}

}  // namespace
