#include "src/server/score.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <variant>

namespace tarnweave::render {

namespace {

std::uint32_t load_be32(const std::uint8_t* p) noexcept {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

// Closes a file descriptor on every path out of load().
struct FdGuard {
    int fd;
    ~FdGuard() {
        if (fd >= 0) ::close(fd);
    }
};

// The whole file, or the errno of the failing call.
Result<std::vector<std::uint8_t>> read_whole_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return error(std::strerror(errno));
    FdGuard guard{fd};

    std::vector<std::uint8_t> data;
    struct stat st {};
    // A regular file is read into a buffer of its size and a little more, so
    // that the read that finds its end needs no larger buffer and the bytes
    // are never copied.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        data.resize(static_cast<std::size_t>(st.st_size) + 4096);
    }
    // Read until end of file rather than trusting the size: the file may
    // change under us, and special files report no size at all.
    std::size_t used = 0;
    for (;;) {
        if (data.size() - used < 4096) data.resize(std::max<std::size_t>(data.size() * 2, used + 65536));
        const ssize_t got = ::read(fd, data.data() + used, data.size() - used);
        if (got < 0) {
            if (errno == EINTR) continue;
            return error(std::strerror(errno));
        }
        if (got == 0) break;
        used += static_cast<std::size_t>(got);
    }
    data.resize(used);
    return data;
}

// The number of records whose length prefixes look sound, up to the first
// that does not: a lower bound of the event count (each record gives at least
// one event), so the event list grows once for a plain score. The real
// checks, with their texts, are the reader's.
std::size_t count_records(std::span<const std::uint8_t> bytes) noexcept {
    std::size_t count = 0;
    for (std::size_t o = 0; bytes.size() - o >= 4; ++count) {
        const auto length = static_cast<std::int32_t>(load_be32(bytes.data() + o));
        if (length <= 0 || bytes.size() - o - 4 < static_cast<std::size_t>(length)) break;
        o += 4 + static_cast<std::size_t>(length);
    }
    return count;
}

}  // namespace

double score_time(const osc::TimeTag& tag) noexcept {
    if (tag.immediate()) return 0.0;
    return static_cast<double>(tag.seconds) + static_cast<double>(tag.fraction) * 0x1p-32;
}

void flatten(osc::Packet packet, std::vector<ScoreEvent>& events) {
    if (auto* message = std::get_if<osc::Message>(&packet)) {
        ScoreEvent event;
        event.messages.push_back(std::move(*message));
        events.push_back(std::move(event));
        return;
    }
    auto& bundle = std::get<osc::Bundle>(packet);
    ScoreEvent event;
    event.time = score_time(bundle.time);
    event.messages.reserve(static_cast<std::size_t>(
        std::count_if(bundle.elements.begin(), bundle.elements.end(),
                      [](const osc::Packet& e) { return std::holds_alternative<osc::Message>(e); })));
    // Depth is bounded by the decoder's nesting cap for anything read from a file.
    for (auto& element : bundle.elements) {
        if (auto* message = std::get_if<osc::Message>(&element)) {
            event.messages.push_back(std::move(*message));
        } else {
            flatten(std::move(element), events);
        }
    }
    events.push_back(std::move(event));
}

Score Score::sorted(std::vector<ScoreEvent> events) {
    // Scores are mostly written in time order already; a stable sort leaves
    // such a list as it is, so only the check is paid for.
    const auto earlier = [](const ScoreEvent& a, const ScoreEvent& b) { return a.time < b.time; };
    if (std::is_sorted(events.begin(), events.end(), earlier)) return Score{std::move(events)};
    std::stable_sort(events.begin(), events.end(), earlier);
    return Score{std::move(events)};
}

double Score::duration() const noexcept {
    return events.empty() ? 0.0 : events.back().time;
}

Result<Score> Score::from_bytes(std::span<const std::uint8_t> bytes) {
    const std::size_t n = bytes.size();
    std::size_t offset = 0;
    std::size_t records = 0;
    std::vector<ScoreEvent> events;
    events.reserve(count_records(bytes));
    while (offset < n) {
        if (n - offset < 4) {
            return error("truncated score: " + std::to_string(n - offset) + " stray bytes after packet " +
                         std::to_string(records));
        }
        const std::uint32_t raw = load_be32(bytes.data() + offset);
        const auto length = static_cast<std::int32_t>(raw);
        // length > 0 keeps the sum below 2^31 + 4, so it cannot wrap.
        if (length <= 0 || length % 4 != 0 || offset + 4 + static_cast<std::size_t>(length) > n) {
            return error("packet " + std::to_string(records) + ": bad length " + std::to_string(length));
        }
        const std::size_t size = static_cast<std::size_t>(length);
        auto packet = osc::decode_packet(bytes.subspan(offset + 4, size));
        if (!packet) return error("packet " + std::to_string(records) + ": " + packet.error());
        flatten(std::move(packet).value(), events);
        ++records;
        offset += 4 + size;
    }
    return sorted(std::move(events));
}

Result<Score> Score::load(const std::string& path) {
    auto data = read_whole_file(path);
    if (!data) return error(path + ": " + data.error());
    auto score = from_bytes(data.value());
    if (!score) return error(path + ": " + score.error());
    return score;
}

}  // namespace tarnweave::render
