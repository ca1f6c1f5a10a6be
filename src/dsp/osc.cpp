// The oscillator family: sine, impulse, white noise and the phase-driven
// oscillators (Saw, Pulse, the LF shapes, VarSaw, Phasor).
#include "src/dsp/registry_tables.hpp"

// ---- UGen classes and their constructors ----------------------------------------
// (not built yet: the table below carries null constructors until they are)

// ---- registry table ---------------------------------------------------------------

namespace tarnweave::dsp::registry::osc {

using namespace rows;

namespace {
constexpr InputDescriptor kSine[] = {{"freq", 440.0f}};
constexpr InputDescriptor kImpulse[] = {{"freq", 1.0f}};
constexpr InputDescriptor kSaw[] = {{"freq", 440.0f}};
constexpr InputDescriptor kPulse[] = {{"freq", 440.0f}, {"width", 0.5f}};
constexpr InputDescriptor kLfSaw[] = {{"freq", 440.0f}, {"iphase", 0.0f}};
constexpr InputDescriptor kLfPulse[] = {{"freq", 440.0f}, {"iphase", 0.0f}, {"width", 0.5f}};
constexpr InputDescriptor kLfTri[] = {{"freq", 440.0f}, {"iphase", 0.0f}};
constexpr InputDescriptor kVarSaw[] = {{"freq", 440.0f}, {"iphase", 0.0f}, {"width", 0.5f}};
constexpr InputDescriptor kPhasor[] = {
    {"trig", 0.0f}, {"rate", 1.0f}, {"start", 0.0f}, {"end", 1.0f}, {"reset_pos", 0.0f}};
}  // namespace

constexpr std::array<UGenDescriptor, 10> UGENS = std::to_array<UGenDescriptor>({
    {.arity = exact(1), .name = "Sine", .inputs = kSine, .rates = kKrAr, .default_rate = UGenRate::Ar},
    {.arity = exact(1), .name = "Impulse", .inputs = kImpulse, .rates = kKrAr, .default_rate = UGenRate::Ar},
    {.arity = exact(0), .name = "WhiteNoise", .inputs = {}, .rates = kKrAr, .default_rate = UGenRate::Ar},
    {.arity = exact(1), .name = "Saw", .inputs = kSaw, .rates = kKrAr, .default_rate = UGenRate::Ar},
    {.arity = exact(2), .name = "Pulse", .inputs = kPulse, .rates = kKrAr, .default_rate = UGenRate::Ar},
    {.arity = exact(2), .name = "LFSaw", .inputs = kLfSaw, .rates = kKrAr, .default_rate = UGenRate::Ar},
    {.arity = exact(3), .name = "LFPulse", .inputs = kLfPulse, .rates = kKrAr, .default_rate = UGenRate::Ar},
    {.arity = exact(2), .name = "LFTri", .inputs = kLfTri, .rates = kKrAr, .default_rate = UGenRate::Ar},
    {.arity = exact(3), .name = "VarSaw", .inputs = kVarSaw, .rates = kKrAr, .default_rate = UGenRate::Ar},
    {.arity = exact(5), .name = "Phasor", .inputs = kPhasor, .rates = kKrAr, .default_rate = UGenRate::Ar},
});
static_assert(well_formed(UGENS));

}  // namespace tarnweave::dsp::registry::osc
