// The disk-streaming family (DiskIn, DiskOut, each with its own streaming
// thread) and the synth-local feedback pair LocalIn / LocalOut, which the
// synth carries out itself.
#include "src/dsp/registry_tables.hpp"

// ---- UGen classes and their constructors ----------------------------------------
// DiskIn and DiskOut are not built yet: their rows carry null constructors.

#include <algorithm>
#include <memory>

namespace tarnweave::dsp::local {

// Stateless: the synth reads and writes its local buses itself and never
// calls this object; it only has to exist. LocalOut uses the same type.
class LocalIn final : public UGen {
  public:
    void process(const ProcessCtx&, Inputs, Output out) noexcept override {
        std::fill(out.begin(), out.end(), 0.0f);
    }
    static std::unique_ptr<UGen> build(const UGenConfig&, BuildCtx&) { return std::make_unique<LocalIn>(); }
};

}  // namespace tarnweave::dsp::local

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
     .build = &dsp::local::LocalIn::build,
     .default_rate = UGenRate::Ar,
     .kind = UGenKind::LocalIn},
    {.arity = exact(2),
     .name = "LocalOut",
     .inputs = kLocalOut,
     .rates = kAr,
     .build = &dsp::local::LocalIn::build,
     .default_rate = UGenRate::Ar,
     .kind = UGenKind::LocalOut},
});
static_assert(well_formed(UGENS));

}  // namespace tarnweave::dsp::registry::disk
