// The envelope family: the breakpoint envelope generator (EnvGen, its
// segments given as trailing inputs) and the linear and exponential ramps
// (Line, XLine). All three finish and can be watched.
#include "src/dsp/registry_tables.hpp"

// ---- UGen classes and their constructors ----------------------------------------
// (not built yet: the table below carries null constructors until they are)

// ---- registry table ---------------------------------------------------------------

namespace tarnweave::dsp::registry::env {

using namespace rows;

namespace {
constexpr InputDescriptor kEnvGen[] = {
    {"gate", 1.0f}, {"level_scale", 1.0f}, {"level_bias", 0.0f}, {"time_scale", 1.0f}, {"done_action", 0.0f}};
constexpr InputDescriptor kLine[] = {{"start", 0.0f}, {"end", 1.0f}, {"dur", 1.0f}, {"done_action", 0.0f}};
constexpr InputDescriptor kXLine[] = {{"start", 0.01f}, {"end", 1.0f}, {"dur", 1.0f}, {"done_action", 0.0f}};
}  // namespace

constexpr std::array<UGenDescriptor, 3> UGENS = std::to_array<UGenDescriptor>({
    {.arity = variadic(),
     .name = "EnvGen",
     .inputs = kEnvGen,
     .rates = kAr,
     .has_done_flag = true,
     .default_rate = UGenRate::Ar},
    {.arity = exact(4),
     .name = "Line",
     .inputs = kLine,
     .rates = kKrAr,
     .has_done_flag = true,
     .default_rate = UGenRate::Ar},
    {.arity = exact(4),
     .name = "XLine",
     .inputs = kXLine,
     .rates = kKrAr,
     .has_done_flag = true,
     .default_rate = UGenRate::Ar},
});
static_assert(well_formed(UGENS));

}  // namespace tarnweave::dsp::registry::env
