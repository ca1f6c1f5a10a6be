// The disk-streaming family (DiskIn, DiskOut, each with its own streaming
// thread) and the synth-local feedback pair LocalIn / LocalOut, which the
// synth carries out itself.
#include "src/dsp/registry_tables.hpp"

// ---- UGen classes and their constructors ----------------------------------------
// (not built yet: the table below carries null constructors until they are)

// ---- registry table ---------------------------------------------------------------

namespace tarnweave::dsp::registry::disk {

using namespace rows;

namespace {
constexpr InputDescriptor kDiskIn[] = {{"chan", 0.0f}};
constexpr InputDescriptor kDiskOut[] = {{"signal", 0.0f}};
constexpr InputDescriptor kLocalIn[] = {{"channel", 0.0f}};
constexpr InputDescriptor kLocalOut[] = {{"channel", 0.0f}, {"signal", 0.0f}};
}  // namespace

constexpr std::array<UGenDescriptor, 4> UGENS = std::to_array<UGenDescriptor>({
    {.arity = exact(1),
     .name = "DiskIn",
     .inputs = kDiskIn,
     .rates = kAr,
     .needs_path = true,
     .default_rate = UGenRate::Ar},
    {.arity = exact(1),
     .name = "DiskOut",
     .inputs = kDiskOut,
     .rates = kAr,
     .needs_path = true,
     .default_rate = UGenRate::Ar},
    {.arity = exact(1),
     .name = "LocalIn",
     .inputs = kLocalIn,
     .rates = kAr,
     .default_rate = UGenRate::Ar,
     .kind = UGenKind::LocalIn},
    {.arity = exact(2),
     .name = "LocalOut",
     .inputs = kLocalOut,
     .rates = kAr,
     .default_rate = UGenRate::Ar,
     .kind = UGenKind::LocalOut},
});
static_assert(well_formed(UGENS));

}  // namespace tarnweave::dsp::registry::disk
