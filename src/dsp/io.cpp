// The bus input and output family: audio-bus reads and writes (In, Out,
// ReplaceOut) and control-bus access at audio rate (InCtl, OutCtl).
#include "src/dsp/registry_tables.hpp"

// ---- UGen classes and their constructors ----------------------------------------
// (not built yet: the table below carries null constructors until they are)

// ---- registry table ---------------------------------------------------------------

namespace tarnweave::dsp::registry::io {

using namespace rows;

namespace {
constexpr InputDescriptor kIn[] = {{"bus", 0.0f}};
constexpr InputDescriptor kInCtl[] = {{"bus", 0.0f}};
constexpr InputDescriptor kOutCtl[] = {{"bus", 0.0f}, {"signal", 0.0f}};
constexpr InputDescriptor kOut[] = {{"bus", 0.0f}, {"signal", 0.0f}};
constexpr InputDescriptor kReplaceOut[] = {{"bus", 0.0f}, {"signal", 0.0f}};
}  // namespace

// Only the audio-bus UGens declare bus access: it feeds the bus-usage
// analysis, which is about audio buses alone.
constexpr std::array<UGenDescriptor, 5> UGENS = std::to_array<UGenDescriptor>({
    {.arity = exact(1),
     .name = "In",
     .inputs = kIn,
     .rates = kAr,
     .default_rate = UGenRate::Ar,
     .bus_access = BusAccess::Read},
    {.arity = exact(1), .name = "InCtl", .inputs = kInCtl, .rates = kAr, .default_rate = UGenRate::Ar},
    {.arity = exact(2), .name = "OutCtl", .inputs = kOutCtl, .rates = kAr, .default_rate = UGenRate::Ar},
    {.arity = exact(2),
     .name = "Out",
     .inputs = kOut,
     .rates = kAr,
     .default_rate = UGenRate::Ar,
     .bus_access = BusAccess::Write},
    {.arity = exact(2),
     .name = "ReplaceOut",
     .inputs = kReplaceOut,
     .rates = kAr,
     .default_rate = UGenRate::Ar,
     .bus_access = BusAccess::ReadWrite},
});
static_assert(well_formed(UGENS));

}  // namespace tarnweave::dsp::registry::io
