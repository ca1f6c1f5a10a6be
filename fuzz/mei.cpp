// One voice to MEI through the client library: the slots document, the
// meter, the clef and the key, NUL between them.
#include "ffi/tarnweave_ffi.h"
#include "fuzz/harness.hpp"

using namespace tarnweave;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parts = fuzz::split(data, size, 4);
    // A caller's texts are never NULL, empty ones included.
    static const std::uint8_t kEmpty = 0;
    auto p = [&](std::size_t i) {
        return parts[i].empty() ? &kEmpty : reinterpret_cast<const std::uint8_t*>(parts[i].data());
    };
    (void)fuzz::answer_of([&](std::uint8_t* o, std::size_t cap) {
        return tarnweave_core_voice_to_mei(p(0), parts[0].size(), p(1), parts[1].size(), p(2), parts[2].size(),
                                           p(3), parts[3].size(), o, cap);
    });
    return 0;
}
