// The buffer family: buffer players and readers (PlayBuf, BufRd), the
// wavetable oscillators (Osc, OscN, VOsc), the waveshaper (Shaper) and the
// buffer information UGens (BufSampleRate, BufRateScale, BufFrames,
// BufChannels, BufDur).
#include "src/dsp/registry_tables.hpp"

// ---- UGen classes and their constructors ----------------------------------------
// (not built yet: the table below carries null constructors until they are)

// ---- registry table ---------------------------------------------------------------

namespace tarnweave::dsp::registry::buf {

using namespace rows;

namespace {
constexpr InputDescriptor kPlayBuf[] = {{"bufnum", 0.0f}, {"chan", 0.0f}, {"rate", 1.0f}, {"loop", 0.0f}};
constexpr InputDescriptor kBufRd[] = {{"bufnum", 0.0f}, {"chan", 0.0f}, {"phase", 0.0f}, {"loop", 0.0f}};
constexpr InputDescriptor kOsc[] = {{"bufnum", 0.0f}, {"freq", 440.0f}, {"phase", 0.0f}};
constexpr InputDescriptor kOscN[] = {{"bufnum", 0.0f}, {"freq", 440.0f}, {"phase", 0.0f}};
constexpr InputDescriptor kVOsc[] = {{"bufpos", 0.0f}, {"freq", 440.0f}, {"phase", 0.0f}};
constexpr InputDescriptor kShaper[] = {{"bufnum", 0.0f}, {"signal", 0.0f}};
constexpr InputDescriptor kBufSampleRate[] = {{"bufnum", 0.0f}};
constexpr InputDescriptor kBufRateScale[] = {{"bufnum", 0.0f}};
constexpr InputDescriptor kBufFrames[] = {{"bufnum", 0.0f}};
constexpr InputDescriptor kBufChannels[] = {{"bufnum", 0.0f}};
constexpr InputDescriptor kBufDur[] = {{"bufnum", 0.0f}};
}  // namespace

constexpr std::array<UGenDescriptor, 11> UGENS = std::to_array<UGenDescriptor>({
    {.arity = exact(4), .name = "PlayBuf", .inputs = kPlayBuf, .rates = kAr, .default_rate = UGenRate::Ar},
    {.arity = exact(4), .name = "BufRd", .inputs = kBufRd, .rates = kAr, .default_rate = UGenRate::Ar},
    {.arity = exact(3), .name = "Osc", .inputs = kOsc, .rates = kAr, .default_rate = UGenRate::Ar},
    {.arity = exact(3), .name = "OscN", .inputs = kOscN, .rates = kAr, .default_rate = UGenRate::Ar},
    {.arity = exact(3), .name = "VOsc", .inputs = kVOsc, .rates = kAr, .default_rate = UGenRate::Ar},
    {.arity = exact(2), .name = "Shaper", .inputs = kShaper, .rates = kKrAr, .default_rate = UGenRate::Ar},
    {.arity = exact(1),
     .name = "BufSampleRate",
     .inputs = kBufSampleRate,
     .rates = kIrKrAr,
     .default_rate = UGenRate::Ar},
    {.arity = exact(1),
     .name = "BufRateScale",
     .inputs = kBufRateScale,
     .rates = kIrKrAr,
     .default_rate = UGenRate::Ar},
    {.arity = exact(1),
     .name = "BufFrames",
     .inputs = kBufFrames,
     .rates = kIrKrAr,
     .default_rate = UGenRate::Ar},
    {.arity = exact(1),
     .name = "BufChannels",
     .inputs = kBufChannels,
     .rates = kIrKrAr,
     .default_rate = UGenRate::Ar},
    {.arity = exact(1), .name = "BufDur", .inputs = kBufDur, .rates = kIrKrAr, .default_rate = UGenRate::Ar},
});
static_assert(well_formed(UGENS));

}  // namespace tarnweave::dsp::registry::buf
