// The real-time half of the program: configuration, device, engine and the
// OSC server, run on the main thread until "/server_quit".
#pragma once

#include <string>
#include <vector>

#include "core/result.hpp"

namespace tarnweave::cli {

// Takes the arguments left after the verbosity pre-pass and runs the server
// from start-up to shutdown; an error carries the text `main` logs.
Status realtime_main(std::vector<std::string> args);

}  // namespace tarnweave::cli
