// OSC packets as the transports hand them to the server: decoded, written
// back and decoded again. What a decode accepts must encode to bytes that
// decode to the same packet, and the argument cursor reads every argument.
// The bounded decode the server uses must give the same packet exactly when
// its argument values stay within the bound, and fail otherwise.
#include "core/osc.hpp"
#include "core/osc_peek.hpp"
#include "fuzz/harness.hpp"

namespace {

using namespace tarnweave;

void read_args(const osc::Message& m) {
    osc::Args args(m.args);
    while (!args.at_end()) {
        const osc::Value* v = args.peek();
        (void)osc::describe(*v);
        switch (v->index()) {
            case 0:
                fuzz::require(args.int_().ok(), "an int argument reads as int");
                break;
            case 1:
                fuzz::require(args.float_().ok(), "a float argument reads as float");
                break;
            case 2:
                fuzz::require(args.str().ok(), "a string argument reads as string");
                break;
            default:
                (void)args.double_();
                break;
        }
    }
}

// Argument values as the bound counts them: an array one, and each item.
std::size_t values_in(const std::vector<osc::Value>& args) {
    std::size_t n = args.size();
    for (const osc::Value& v : args)
        if (const auto* a = std::get_if<osc::Array>(&v)) n += values_in(a->items);
    return n;
}

std::size_t values_in(const osc::Packet& p) {
    if (const auto* m = std::get_if<osc::Message>(&p)) return values_in(m->args);
    std::size_t n = 0;
    for (const osc::Packet& e : std::get<osc::Bundle>(p).elements) n += values_in(e);
    return n;
}

// Messages and bundles, the packet itself included.
std::size_t parts_in(const osc::Packet& p) {
    if (std::holds_alternative<osc::Message>(p)) return 1;
    std::size_t n = 1;
    for (const osc::Packet& e : std::get<osc::Bundle>(p).elements) n += parts_in(e);
    return n;
}

void read_all(const osc::Packet& p) {
    if (const auto* m = std::get_if<osc::Message>(&p)) {
        read_args(*m);
        return;
    }
    for (const osc::Packet& e : std::get<osc::Bundle>(p).elements) read_all(e);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The tally the server refuses large packets by: never more than the
    // bytes, and never less than what a decode builds (no carriers here).
    const osc::PacketTally tally = osc::tally_packet(fuzz::bytes(data, size), {});
    fuzz::require(tally.arguments <= size && tally.parts <= size, "the tally stays within the bytes");
    auto packet = osc::decode_packet(fuzz::bytes(data, size));
    auto bounded = osc::decode_packet_bounded(fuzz::bytes(data, size));
    if (!packet) {
        fuzz::require(!bounded, "the bounded decode refuses what the plain one refuses");
        return 0;
    }
    const bool within = values_in(*packet) <= size / 4 + osc::kFreeArgumentValues;
    fuzz::require(bounded.ok() == within, "the bounded decode refuses exactly the packets over its bound");
    // Compared as encoded bytes: a NaN argument is never == itself.
    const std::vector<std::uint8_t> once = osc::encode_packet(*packet);
    fuzz::require(!within || osc::encode_packet(*bounded) == once, "the bounded decode gives the same packet");
    fuzz::require(tally.arguments >= values_in(*packet), "the tally counts every argument decoded");
    fuzz::require(tally.parts >= parts_in(*packet), "the tally counts every message and bundle decoded");
    read_all(*packet);
    auto again = osc::decode_packet(once);
    fuzz::require(again.ok(), "an encoded packet decodes");
    fuzz::require(osc::encode_packet(*again) == once, "encoding a decoded packet is stable");
    return 0;
}
