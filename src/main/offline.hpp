// The offline branch of the program: "--nrt SCORE OUT [options]".
//
// Reads no configuration file and starts no server: the options go straight
// into the renderer, and the result is one report line for standard output.
#pragma once

#include <span>
#include <string>

#include "core/result.hpp"

namespace tarnweave::cli {

// Runs the offline branch on the arguments after "--nrt" (verbosity flags
// already taken out). Success: the report line to print, line feed included
// (the "--stats" JSON line or the human summary). Failure: the error text,
// with the usage text after a line feed for command-line mistakes.
Result<std::string> offline_main(std::span<const std::string> args);

}  // namespace tarnweave::cli
