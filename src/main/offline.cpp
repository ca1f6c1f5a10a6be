#include "src/main/offline.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "core/large_alloc.hpp"
#include "src/main/cli.hpp"
#include "src/render/render.hpp"
#include "src/render/score.hpp"

namespace tarnweave::cli {

namespace {

// A count read as a platform-size number and stored in a field that may be
// narrower: values beyond the field saturate, so an absurd count still meets
// the renderer's own range check instead of wrapping into a valid one.
template <typename Field>
void store_count(Field& field, std::uint64_t value) {
    constexpr auto field_max = static_cast<std::uint64_t>(std::numeric_limits<Field>::max());
    field = static_cast<Field>(value > field_max ? field_max : value);
}

// Whether standard output is the regular file just written under `path` (as
// "/dev/stdout" or "/proc/self/fd/1" with standard output sent to a file):
// standard output's own offset is still at the file's start, so a line
// printed there would overwrite the WAV header.
bool stdout_is_the_file(const std::string& path) {
    struct stat out {};
    struct stat file {};
    return ::fstat(STDOUT_FILENO, &out) == 0 && ::stat(path.c_str(), &file) == 0 && S_ISREG(out.st_mode) &&
           out.st_dev == file.st_dev && out.st_ino == file.st_ino;
}

}  // namespace

Result<std::string> offline_main(std::span<const std::string> args) {
    // The render builds its engine, score index and synths on the heap and
    // keeps them to the end.
    reserve_huge_page_heap(std::size_t{30} << 20);
    render::RenderOptions options;
    std::string format = "float";
    bool stats = false;
    std::vector<std::string> positionals;

    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const bool takes_value = arg == "--rate" || arg == "--channels" || arg == "--seed" ||
                                 arg == "--format" || arg == "--workers";
        if (arg == "--stats") {
            stats = true;
            continue;
        }
        if (!takes_value) {
            positionals.push_back(arg);
            continue;
        }
        if (i + 1 >= args.size()) return usage_error(arg + " needs a value");
        const std::string& value = args[++i];
        if (arg == "--rate") {
            auto rate = parse_float(value);
            if (!rate) return error("--rate: " + rate.error());
            options.sample_rate = *rate;
        } else if (arg == "--channels") {
            auto n = parse_unsigned(value, std::numeric_limits<std::size_t>::max());
            if (!n) return error("--channels: " + n.error());
            store_count(options.channels, *n);
        } else if (arg == "--seed") {
            auto seed = parse_unsigned(value);
            if (!seed) return error("--seed: " + seed.error());
            options.seed = *seed;
        } else if (arg == "--format") {
            format = value;
        } else {
            auto workers = parse_workers(value);
            if (!workers) return std::move(workers).take_error();
            store_count(options.workers, *workers);
        }
    }

    if (positionals.size() != 2) return usage_error("expected a score file and an output file");
    const std::string& score_path = positionals[0];
    const std::string& out_path = positionals[1];

    // Only the statistics line prints the levels.
    options.levels = stats;
    // The score stays packed: each event is decoded as it is played.
    auto score = render::PackedScore::load(score_path);
    if (!score) return std::move(score).take_error();
    auto result = render::render_to_wav(*score, options, out_path, format);
    if (!result) return std::move(result).take_error();

    std::string line =
        stats ? render::stats_json_line(*result, options.channels, options.sample_rate)
              : render::summary_line(*result, out_path, options.sample_rate, options.channels, format);
    line += '\n';
    if (stdout_is_the_file(out_path)) {
        // The report goes to standard error instead, the file stays whole.
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
        return std::string();
    }
    return line;
}

}  // namespace tarnweave::cli
