// The demand-rate family: the drivers that pull streams once per trigger or
// duration (Demand, Duty, TDuty) and the demand-rate streams themselves
// (lists, series, random values, stutter, switch, buffer reads), which run
// only when a consumer pulls them.
#include "src/dsp/registry_tables.hpp"

// ---- UGen classes and their constructors ----------------------------------------
// (not built yet: the table below carries null constructors until they are)

// ---- registry table ---------------------------------------------------------------

namespace tarnweave::dsp::registry::demand {

using namespace rows;

namespace {
constexpr InputDescriptor kDemand[] = {{"trig", 0.0f}, {"reset", 0.0f}, {"source", 0.0f}};
constexpr InputDescriptor kDuty[] = {{"dur", 1.0f}, {"reset", 0.0f}, {"level", 1.0f}, {"done_action", 0.0f}};
constexpr InputDescriptor kTDuty[] = {
    {"dur", 1.0f}, {"reset", 0.0f}, {"level", 1.0f}, {"done_action", 0.0f}, {"gap_first", 0.0f}};
constexpr InputDescriptor kDseq[] = {{"repeats", 0.0f}};
constexpr InputDescriptor kDrand[] = {{"repeats", 0.0f}};
constexpr InputDescriptor kDxrand[] = {{"repeats", 0.0f}};
constexpr InputDescriptor kDshuf[] = {{"repeats", 0.0f}};
constexpr InputDescriptor kDseries[] = {{"repeats", 0.0f}, {"start", 0.0f}, {"step", 1.0f}};
constexpr InputDescriptor kDgeom[] = {{"repeats", 0.0f}, {"start", 1.0f}, {"grow", 2.0f}};
constexpr InputDescriptor kDwhite[] = {{"repeats", 0.0f}, {"lo", 0.0f}, {"hi", 1.0f}};
constexpr InputDescriptor kDiwhite[] = {{"repeats", 0.0f}, {"lo", 0.0f}, {"hi", 1.0f}};
constexpr InputDescriptor kDbrown[] = {{"repeats", 0.0f}, {"lo", 0.0f}, {"hi", 1.0f}, {"step", 0.01f}};
constexpr InputDescriptor kDibrown[] = {{"repeats", 0.0f}, {"lo", 0.0f}, {"hi", 1.0f}, {"step", 1.0f}};
constexpr InputDescriptor kDstutter[] = {{"repeats", 1.0f}, {"value", 0.0f}};
constexpr InputDescriptor kDswitch1[] = {{"which", 0.0f}};
constexpr InputDescriptor kDbufrd[] = {{"bufnum", 0.0f}, {"phase", 0.0f}, {"loop", 1.0f}, {"channel", 0.0f}};
}  // namespace

constexpr std::array<UGenDescriptor, 16> UGENS = std::to_array<UGenDescriptor>({
    {.arity = exact(3),
     .name = "Demand",
     .inputs = kDemand,
     .rates = kKrAr,
     .default_rate = UGenRate::Ar,
     .kind = UGenKind::DemandDriver},
    {.arity = exact(4),
     .name = "Duty",
     .inputs = kDuty,
     .rates = kKrAr,
     .has_done_flag = true,
     .default_rate = UGenRate::Ar,
     .kind = UGenKind::DemandDriver},
    {.arity = exact(5),
     .name = "TDuty",
     .inputs = kTDuty,
     .rates = kKrAr,
     .has_done_flag = true,
     .default_rate = UGenRate::Ar,
     .kind = UGenKind::DemandDriver},
    {.arity = variadic(), .name = "Dseq", .inputs = kDseq, .rates = kDr, .default_rate = UGenRate::Dr},
    {.arity = variadic(), .name = "Drand", .inputs = kDrand, .rates = kDr, .default_rate = UGenRate::Dr},
    {.arity = variadic(), .name = "Dxrand", .inputs = kDxrand, .rates = kDr, .default_rate = UGenRate::Dr},
    {.arity = variadic(), .name = "Dshuf", .inputs = kDshuf, .rates = kDr, .default_rate = UGenRate::Dr},
    {.arity = exact(3), .name = "Dseries", .inputs = kDseries, .rates = kDr, .default_rate = UGenRate::Dr},
    {.arity = exact(3), .name = "Dgeom", .inputs = kDgeom, .rates = kDr, .default_rate = UGenRate::Dr},
    {.arity = exact(3), .name = "Dwhite", .inputs = kDwhite, .rates = kDr, .default_rate = UGenRate::Dr},
    {.arity = exact(3), .name = "Diwhite", .inputs = kDiwhite, .rates = kDr, .default_rate = UGenRate::Dr},
    {.arity = exact(4), .name = "Dbrown", .inputs = kDbrown, .rates = kDr, .default_rate = UGenRate::Dr},
    {.arity = exact(4), .name = "Dibrown", .inputs = kDibrown, .rates = kDr, .default_rate = UGenRate::Dr},
    {.arity = exact(2), .name = "Dstutter", .inputs = kDstutter, .rates = kDr, .default_rate = UGenRate::Dr},
    {.arity = variadic(),
     .name = "Dswitch1",
     .inputs = kDswitch1,
     .rates = kDr,
     .default_rate = UGenRate::Dr},
    {.arity = exact(4), .name = "Dbufrd", .inputs = kDbufrd, .rates = kDr, .default_rate = UGenRate::Dr},
});
static_assert(well_formed(UGENS));

}  // namespace tarnweave::dsp::registry::demand
