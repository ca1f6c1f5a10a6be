// The `tarnweave` program: verbosity pre-pass, logging, then one of three
// modes chosen by the first remaining argument: "--nrt" renders a score
// offline, "-h"/"--help" prints the usage text, anything else (or nothing)
// runs the real-time server.
//
// Every error ends the process with status 1 after one ERROR line (target
// "tarnweave") whose message is the error's text; a command-line mistake
// follows its ERROR line with the usage text as plain lines on standard
// error. Help and a successful render log nothing and end with status 0.
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/logging/logging.hpp"
#include "src/main/cli.hpp"
#include "src/main/offline.hpp"
#include "src/main/realtime.hpp"

namespace {

constexpr std::string_view kTarget = "tarnweave";

int fail(const std::string& text) {
    if (auto message = tarnweave::cli::usage_error_message(text)) {
        tarnweave::logging::log_error(kTarget, std::string(*message));
        std::string usage(tarnweave::cli::usage_text());
        usage += '\n';
        std::fwrite(usage.data(), 1, usage.size(), stderr);
        std::fflush(stderr);
        return 1;
    }
    tarnweave::logging::log_error(kTarget, text);
    return 1;
}

// Writes all of `text` to standard output and flushes it, so that a reader of
// a pipe sees the line before the process is gone.
void print(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tarnweave;

    std::vector<std::string> args;
    args.reserve(argc > 1 ? static_cast<std::size_t>(argc - 1) : 0);
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

    cli::Verbosity verbosity = cli::take_verbosity(args);
    logging::init(verbosity.sum);
    std::vector<std::string>& rest = verbosity.rest;

    if (!rest.empty() && rest.front() == "--nrt") {
        auto line = cli::offline_main(std::span<const std::string>(rest).subspan(1));
        if (!line) return fail(line.error());
        print(*line);
        return 0;
    }
    if (!rest.empty() && (rest.front() == "-h" || rest.front() == "--help")) {
        std::string text(cli::usage_text());
        text += '\n';
        print(text);
        return 0;
    }
    auto status = cli::realtime_main(std::move(rest));
    if (!status) return fail(status.error());
    return 0;
}
