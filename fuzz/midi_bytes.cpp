// Raw MIDI bytes as the port layer hands them over: the input is cut into
// messages of one to four bytes (the first byte of each piece says how long
// it is) and every message is decoded. A decoded message keeps within its
// fields' ranges.
#include "fuzz/harness.hpp"
#include "src/midi/message.hpp"

using namespace tarnweave;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)midi::decode(fuzz::bytes(data, size));
    std::size_t pos = 0;
    while (pos < size) {
        const std::size_t len = std::min<std::size_t>(1 + data[pos] % 4, size - pos - 1);
        ++pos;
        auto m = midi::decode(fuzz::bytes(data + pos, len));
        pos += len;
        if (!m) continue;
        fuzz::require(m->channel < 16, "a decoded channel is 0-15");
        fuzz::require(m->key < 128, "a decoded key is 7-bit");
        fuzz::require(static_cast<std::uint8_t>(m->kind) <= 6, "a decoded kind is known");
    }
    return 0;
}
