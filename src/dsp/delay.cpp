// The delay family: one delay line type with three read interpolations (none,
// linear, cubic) and three forms (plain delay, feedback comb, all-pass).
#include "src/dsp/registry_tables.hpp"

// ---- UGen classes and their constructors ----------------------------------------
// (not built yet: the table below carries null constructors until they are)

// ---- registry table ---------------------------------------------------------------

namespace tarnweave::dsp::registry::delay {

using namespace rows;

namespace {
constexpr InputDescriptor kDelayN[] = {{"signal", 0.0f}, {"delaytime", 0.2f}};
constexpr InputDescriptor kCombN[] = {{"signal", 0.0f}, {"delaytime", 0.2f}, {"decaytime", 1.0f}};
constexpr InputDescriptor kAllpassN[] = {{"signal", 0.0f}, {"delaytime", 0.2f}, {"decaytime", 1.0f}};
constexpr InputDescriptor kDelayL[] = {{"signal", 0.0f}, {"delaytime", 0.2f}};
constexpr InputDescriptor kCombL[] = {{"signal", 0.0f}, {"delaytime", 0.2f}, {"decaytime", 1.0f}};
constexpr InputDescriptor kAllpassL[] = {{"signal", 0.0f}, {"delaytime", 0.2f}, {"decaytime", 1.0f}};
constexpr InputDescriptor kDelayC[] = {{"signal", 0.0f}, {"delaytime", 0.2f}};
constexpr InputDescriptor kCombC[] = {{"signal", 0.0f}, {"delaytime", 0.2f}, {"decaytime", 1.0f}};
constexpr InputDescriptor kAllpassC[] = {{"signal", 0.0f}, {"delaytime", 0.2f}, {"decaytime", 1.0f}};
}  // namespace

constexpr std::array<UGenDescriptor, 9> UGENS = std::to_array<UGenDescriptor>({
    {.arity = exact(2), .name = "DelayN", .inputs = kDelayN, .rates = kKrAr, .default_rate = UGenRate::Ar},
    {.arity = exact(3), .name = "CombN", .inputs = kCombN, .rates = kKrAr, .default_rate = UGenRate::Ar},
    {.arity = exact(3),
     .name = "AllpassN",
     .inputs = kAllpassN,
     .rates = kKrAr,
     .default_rate = UGenRate::Ar},
    {.arity = exact(2), .name = "DelayL", .inputs = kDelayL, .rates = kKrAr, .default_rate = UGenRate::Ar},
    {.arity = exact(3), .name = "CombL", .inputs = kCombL, .rates = kKrAr, .default_rate = UGenRate::Ar},
    {.arity = exact(3),
     .name = "AllpassL",
     .inputs = kAllpassL,
     .rates = kKrAr,
     .default_rate = UGenRate::Ar},
    {.arity = exact(2), .name = "DelayC", .inputs = kDelayC, .rates = kKrAr, .default_rate = UGenRate::Ar},
    {.arity = exact(3), .name = "CombC", .inputs = kCombC, .rates = kKrAr, .default_rate = UGenRate::Ar},
    {.arity = exact(3),
     .name = "AllpassC",
     .inputs = kAllpassC,
     .rates = kKrAr,
     .default_rate = UGenRate::Ar},
});
static_assert(well_formed(UGENS));

}  // namespace tarnweave::dsp::registry::delay
