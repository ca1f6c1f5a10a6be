// The reply family: UGens that queue messages for clients on a trigger
// (SendTrig, SendReply) and the value printer Poll. Replies wait in a
// fixed-size queue until the engine drains them.
#include "src/dsp/registry_tables.hpp"

// ---- UGen classes and their constructors ----------------------------------------
// (not built yet: the table below carries null constructors until they are)

// ---- registry table ---------------------------------------------------------------

namespace tarnweave::dsp::registry::reply {

using namespace rows;

namespace {
constexpr InputDescriptor kSendTrig[] = {{"trig", 0.0f}, {"id", 0.0f}, {"value", 0.0f}};
constexpr InputDescriptor kSendReply[] = {{"trig", 0.0f}, {"reply_id", -1.0f}};
constexpr InputDescriptor kPoll[] = {{"trig", 0.0f}, {"signal", 0.0f}, {"trig_id", -1.0f}};
}  // namespace

// Replies default to kr: a reply is an event of the call, not of a frame.
constexpr std::array<UGenDescriptor, 3> UGENS = std::to_array<UGenDescriptor>({
    {.arity = exact(3),
     .name = "SendTrig",
     .inputs = kSendTrig,
     .rates = kKrAr,
     .default_rate = UGenRate::Kr},
    {.arity = variadic(),
     .name = "SendReply",
     .inputs = kSendReply,
     .rates = kKrAr,
     .default_rate = UGenRate::Kr},
    {.arity = exact(3), .name = "Poll", .inputs = kPoll, .rates = kKrAr, .default_rate = UGenRate::Kr},
});
static_assert(well_formed(UGENS));

}  // namespace tarnweave::dsp::registry::reply
