// The spectral family: the FFT source and IFFT sink of a spectral chain, the
// PV UGens that rework one chain (filters) or combine two (filter2), the
// per-bin program UGen PV_Kernel, and partitioned convolution (Conv), which
// works on plain audio and takes no chain.
#include "src/dsp/registry_tables.hpp"

// ---- UGen classes and their constructors ----------------------------------------
// (not built yet: the table below carries null constructors until they are)

// ---- registry table ---------------------------------------------------------------

namespace tarnweave::dsp::registry::spectral {

using namespace rows;

namespace {
constexpr InputDescriptor kFft[] = {{"source", 0.0f}, {"active", 1.0f}};
constexpr InputDescriptor kIfft[] = {{"chain", 0.0f}};
constexpr InputDescriptor kPvMagAbove[] = {{"chain", 0.0f}, {"threshold", 0.0f}};
constexpr InputDescriptor kPvMagBelow[] = {{"chain", 0.0f}, {"threshold", 0.0f}};
constexpr InputDescriptor kPvBrickWall[] = {{"chain", 0.0f}, {"wipe", 0.0f}};
constexpr InputDescriptor kPvMagClip[] = {{"chain", 0.0f}, {"threshold", 0.0f}};
constexpr InputDescriptor kPvAdd[] = {{"chain_a", 0.0f}, {"chain_b", 0.0f}};
constexpr InputDescriptor kPvMul[] = {{"chain_a", 0.0f}, {"chain_b", 0.0f}};
constexpr InputDescriptor kPvMin[] = {{"chain_a", 0.0f}, {"chain_b", 0.0f}};
constexpr InputDescriptor kPvMax[] = {{"chain_a", 0.0f}, {"chain_b", 0.0f}};
constexpr InputDescriptor kPvMagMul[] = {{"chain_a", 0.0f}, {"chain_b", 0.0f}};
constexpr InputDescriptor kPvCopyPhase[] = {{"chain_a", 0.0f}, {"chain_b", 0.0f}};
constexpr InputDescriptor kPvMagFreeze[] = {{"chain", 0.0f}, {"freeze", 0.0f}};
constexpr InputDescriptor kPvMagSmear[] = {{"chain", 0.0f}, {"bins", 0.0f}};
constexpr InputDescriptor kPvBinShift[] = {{"chain", 0.0f}, {"stretch", 1.0f}, {"shift", 0.0f}};
constexpr InputDescriptor kPvMagShift[] = {{"chain", 0.0f}, {"stretch", 1.0f}, {"shift", 0.0f}};
constexpr InputDescriptor kPvKernel[] = {{"chain", 0.0f}};
constexpr InputDescriptor kConv[] = {{"source", 0.0f}, {"kernel", 0.0f}};

}  // namespace

// FFT and the PV UGens run at kr only; IFFT and Conv produce audio.
constexpr std::array<UGenDescriptor, 18> UGENS = std::to_array<UGenDescriptor>({
    {.arity = exact(2),
     .name = "FFT",
     .inputs = kFft,
     .rates = kKr,
     .default_rate = UGenRate::Kr,
     .spectral_role = SpectralRole::Source,
     .kind = UGenKind::Spectral},
    {.arity = exact(1),
     .name = "IFFT",
     .inputs = kIfft,
     .rates = kAr,
     .default_rate = UGenRate::Ar,
     .spectral_role = SpectralRole::Sink,
     .kind = UGenKind::Spectral},
    {.arity = exact(2),
     .name = "PV_MagAbove",
     .inputs = kPvMagAbove,
     .rates = kKr,
     .default_rate = UGenRate::Kr,
     .spectral_role = SpectralRole::Filter,
     .kind = UGenKind::Spectral},
    {.arity = exact(2),
     .name = "PV_MagBelow",
     .inputs = kPvMagBelow,
     .rates = kKr,
     .default_rate = UGenRate::Kr,
     .spectral_role = SpectralRole::Filter,
     .kind = UGenKind::Spectral},
    {.arity = exact(2),
     .name = "PV_BrickWall",
     .inputs = kPvBrickWall,
     .rates = kKr,
     .default_rate = UGenRate::Kr,
     .spectral_role = SpectralRole::Filter,
     .kind = UGenKind::Spectral},
    {.arity = exact(2),
     .name = "PV_MagClip",
     .inputs = kPvMagClip,
     .rates = kKr,
     .default_rate = UGenRate::Kr,
     .spectral_role = SpectralRole::Filter,
     .kind = UGenKind::Spectral},
    {.arity = exact(2),
     .name = "PV_Add",
     .inputs = kPvAdd,
     .rates = kKr,
     .default_rate = UGenRate::Kr,
     .spectral_role = SpectralRole::Filter2,
     .kind = UGenKind::Spectral},
    {.arity = exact(2),
     .name = "PV_Mul",
     .inputs = kPvMul,
     .rates = kKr,
     .default_rate = UGenRate::Kr,
     .spectral_role = SpectralRole::Filter2,
     .kind = UGenKind::Spectral},
    {.arity = exact(2),
     .name = "PV_Min",
     .inputs = kPvMin,
     .rates = kKr,
     .default_rate = UGenRate::Kr,
     .spectral_role = SpectralRole::Filter2,
     .kind = UGenKind::Spectral},
    {.arity = exact(2),
     .name = "PV_Max",
     .inputs = kPvMax,
     .rates = kKr,
     .default_rate = UGenRate::Kr,
     .spectral_role = SpectralRole::Filter2,
     .kind = UGenKind::Spectral},
    {.arity = exact(2),
     .name = "PV_MagMul",
     .inputs = kPvMagMul,
     .rates = kKr,
     .default_rate = UGenRate::Kr,
     .spectral_role = SpectralRole::Filter2,
     .kind = UGenKind::Spectral},
    {.arity = exact(2),
     .name = "PV_CopyPhase",
     .inputs = kPvCopyPhase,
     .rates = kKr,
     .default_rate = UGenRate::Kr,
     .spectral_role = SpectralRole::Filter2,
     .kind = UGenKind::Spectral},
    {.arity = exact(2),
     .name = "PV_MagFreeze",
     .inputs = kPvMagFreeze,
     .rates = kKr,
     .default_rate = UGenRate::Kr,
     .spectral_role = SpectralRole::Filter,
     .kind = UGenKind::Spectral},
    {.arity = exact(2),
     .name = "PV_MagSmear",
     .inputs = kPvMagSmear,
     .rates = kKr,
     .default_rate = UGenRate::Kr,
     .spectral_role = SpectralRole::Filter,
     .kind = UGenKind::Spectral},
    {.arity = exact(3),
     .name = "PV_BinShift",
     .inputs = kPvBinShift,
     .rates = kKr,
     .default_rate = UGenRate::Kr,
     .spectral_role = SpectralRole::Filter,
     .kind = UGenKind::Spectral},
    {.arity = exact(3),
     .name = "PV_MagShift",
     .inputs = kPvMagShift,
     .rates = kKr,
     .default_rate = UGenRate::Kr,
     .spectral_role = SpectralRole::Filter,
     .kind = UGenKind::Spectral},
    {.arity = variadic(),
     .name = "PV_Kernel",
     .inputs = kPvKernel,
     .rates = kKr,
     .default_rate = UGenRate::Kr,
     .spectral_role = SpectralRole::Filter,
     .kind = UGenKind::Spectral},
    {.arity = exact(2), .name = "Conv", .inputs = kConv, .rates = kAr, .default_rate = UGenRate::Ar},
});
static_assert(well_formed(UGENS));

}  // namespace tarnweave::dsp::registry::spectral
