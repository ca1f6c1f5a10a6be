// The TOML configuration files, user's and project's.
#include "core/config.hpp"
#include "fuzz/harness.hpp"

using namespace tarnweave;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)config::parse_config_text(fuzz::text(data, size), "tarnweave.toml");
    return 0;
}
