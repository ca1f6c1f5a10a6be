// The noise family: coloured noises (pink, brown, gray, clip), low-frequency
// held and interpolated noises (LFNoise0/1/2, LFClipNoise), random impulses
// (Dust, Dust2) and the chaotic Crackle. Every one but Crackle draws its
// generator state from the synth's seed when built.
#include "src/dsp/registry_tables.hpp"

// ---- UGen classes and their constructors ----------------------------------------
// (not built yet: the table below carries null constructors until they are)

// ---- registry table ---------------------------------------------------------------

namespace tarnweave::dsp::registry::noise {

using namespace rows;

namespace {
constexpr InputDescriptor kLfNoise0[] = {{"freq", 500.0f}};
constexpr InputDescriptor kLfNoise1[] = {{"freq", 500.0f}};
constexpr InputDescriptor kLfNoise2[] = {{"freq", 500.0f}};
constexpr InputDescriptor kLfClipNoise[] = {{"freq", 500.0f}};
constexpr InputDescriptor kDust[] = {{"density", 1.0f}};
constexpr InputDescriptor kDust2[] = {{"density", 1.0f}};
constexpr InputDescriptor kCrackle[] = {{"chaos", 1.5f}};
}  // namespace

constexpr std::array<UGenDescriptor, 11> UGENS = std::to_array<UGenDescriptor>({
    {.arity = exact(0), .name = "PinkNoise", .inputs = {}, .rates = kKrAr, .default_rate = UGenRate::Ar},
    {.arity = exact(0), .name = "BrownNoise", .inputs = {}, .rates = kKrAr, .default_rate = UGenRate::Ar},
    {.arity = exact(0), .name = "GrayNoise", .inputs = {}, .rates = kKrAr, .default_rate = UGenRate::Ar},
    {.arity = exact(0), .name = "ClipNoise", .inputs = {}, .rates = kKrAr, .default_rate = UGenRate::Ar},
    {.arity = exact(1),
     .name = "LFNoise0",
     .inputs = kLfNoise0,
     .rates = kKrAr,
     .default_rate = UGenRate::Ar},
    {.arity = exact(1),
     .name = "LFNoise1",
     .inputs = kLfNoise1,
     .rates = kKrAr,
     .default_rate = UGenRate::Ar},
    {.arity = exact(1),
     .name = "LFNoise2",
     .inputs = kLfNoise2,
     .rates = kKrAr,
     .default_rate = UGenRate::Ar},
    {.arity = exact(1),
     .name = "LFClipNoise",
     .inputs = kLfClipNoise,
     .rates = kKrAr,
     .default_rate = UGenRate::Ar},
    {.arity = exact(1), .name = "Dust", .inputs = kDust, .rates = kKrAr, .default_rate = UGenRate::Ar},
    {.arity = exact(1), .name = "Dust2", .inputs = kDust2, .rates = kKrAr, .default_rate = UGenRate::Ar},
    {.arity = exact(1), .name = "Crackle", .inputs = kCrackle, .rates = kKrAr, .default_rate = UGenRate::Ar},
});
static_assert(well_formed(UGENS));

}  // namespace tarnweave::dsp::registry::noise
