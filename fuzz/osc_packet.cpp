// OSC packets as the transports hand them to the server: decoded, written
// back and decoded again. What a decode accepts must encode to bytes that
// decode to the same packet, and the argument cursor reads every argument.
#include "core/osc.hpp"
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

void read_all(const osc::Packet& p) {
    if (const auto* m = std::get_if<osc::Message>(&p)) {
        read_args(*m);
        return;
    }
    for (const osc::Packet& e : std::get<osc::Bundle>(p).elements) read_all(e);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto packet = osc::decode_packet(fuzz::bytes(data, size));
    if (!packet) return 0;
    read_all(*packet);
    const std::vector<std::uint8_t> once = osc::encode_packet(*packet);
    auto again = osc::decode_packet(once);
    fuzz::require(again.ok(), "an encoded packet decodes");
    fuzz::require(osc::encode_packet(*again) == once, "encoding a decoded packet is stable");
    return 0;
}
