#include "src/main/realtime.hpp"

namespace tarnweave::cli {

// The audio device backend and the OSC server are not part of the program
// yet; until they are, the real-time mode says so instead of pretending to
// start.
Status realtime_main(std::vector<std::string> /*args*/) {
    return error("the real-time server is not available yet");
}

}  // namespace tarnweave::cli
