// "boot.json": written by users only, read at every start.
#include "fuzz/harness.hpp"
#include "src/store/defstore.hpp"

using namespace tarnweave;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)server::defstore::read_boot(fuzz::text(data, size));
    return 0;
}
