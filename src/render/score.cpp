#include "src/render/score.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <variant>

#include "core/regular_file.hpp"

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

// The whole file (one large table), or the reason it was refused. Only a
// regular file is opened, without waiting on it, and no more than the
// ceiling is read: a path may name a FIFO, a device that never ends
// ("/dev/zero") or a file that grows while it is read.
Result<std::vector<std::uint8_t, LargeAllocator<std::uint8_t>>> read_whole_file(const std::string& path) {
    auto opened = open_regular_file(path, O_RDONLY);
    if (!opened) return std::move(opened).take_error();
    FdGuard guard{*opened};
    const int fd = guard.fd;
    const auto too_large = [] {
        return error("larger than " + std::to_string(kMaxScoreFileBytes) + " bytes");
    };

    std::vector<std::uint8_t, LargeAllocator<std::uint8_t>> data;
    struct stat st {};
    // The file is read into a buffer of its size and a little more, so that
    // the read that finds its end needs no larger buffer and the bytes are
    // never copied.
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
        if (static_cast<std::uint64_t>(st.st_size) > kMaxScoreFileBytes) return too_large();
        data.resize(static_cast<std::size_t>(st.st_size) + 4096);
    }
    // Read until end of file rather than trusting the size: the file may
    // change under us.
    std::size_t used = 0;
    for (;;) {
        // Growth stops a little past the ceiling, which the count below
        // holds to.
        if (data.size() - used < 4096)
            data.resize(std::min<std::size_t>(std::max<std::size_t>(data.size() * 2, used + 65536),
                                              kMaxScoreFileBytes + 65536));
        const ssize_t got = ::read(fd, data.data() + used, data.size() - used);
        if (got < 0) {
            if (errno == EINTR) continue;
            return error(std::strerror(errno));
        }
        if (got == 0) break;
        used += static_cast<std::size_t>(got);
        if (used > kMaxScoreFileBytes) return too_large();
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

// Whether the `n` bytes at `p` begin a bundle. In checked bytes every packet
// is either this or a message, which starts with '/'.
bool is_bundle(const std::uint8_t* p, std::size_t n) noexcept {
    static constexpr std::uint8_t kHeader[8] = {'#', 'b', 'u', 'n', 'd', 'l', 'e', 0};
    return n >= 8 && std::memcmp(p, kHeader, 8) == 0;
}

// Calls f(begin, length) for the packet of each element of the checked
// bundle at [begin, begin + length) of `bytes`, in order. The elements follow
// the 8-byte header and the 8-byte time tag, each a 32-bit size and a packet
// of that many bytes. The walk stays inside the bundle even if the bytes are
// not what was checked.
template <typename F>
void each_element(std::span<const std::uint8_t> bytes, std::size_t begin, std::size_t length, F&& f) {
    const std::size_t end = begin + length;
    for (std::size_t pos = begin + 16; pos + 4 <= end;) {
        const std::uint32_t size = load_be32(bytes.data() + pos);
        if (size > end - pos - 4) return;
        f(pos + 4, size);
        pos += 4 + std::size_t{size};
    }
}

// Appends the events of the checked packet at [begin, begin + length) of
// `bytes` in flatten()'s order: a message is one event at time 0; a bundle
// first gives the events of its nested bundles in element order, then its
// own. Depth is bounded by the decoder's nesting cap, which the check applied.
void index_packet(std::span<const std::uint8_t> bytes, std::size_t begin, std::uint32_t length,
                  std::vector<PackedScore::Event>& events) {
    const std::uint8_t* p = bytes.data() + begin;
    if (!is_bundle(p, length)) {
        events.push_back(PackedScore::Event{0.0, begin, length});
        return;
    }
    each_element(bytes, begin, length, [&](std::size_t at, std::uint32_t size) {
        if (is_bundle(bytes.data() + at, size)) index_packet(bytes, at, size, events);
    });
    const double time = score_time(osc::TimeTag{load_be32(p + 8), load_be32(p + 12)});
    events.push_back(PackedScore::Event{time, begin, length});
}

// Decodes the message at [begin, begin + length) of `bytes` onto `out`. Not
// being a bundle, a packet that decodes is a message.
Status decode_message(std::span<const std::uint8_t> bytes, std::size_t begin, std::size_t length,
                      std::vector<osc::Message>& out) {
    auto packet = osc::decode_packet(bytes.subspan(begin, length));
    if (!packet) return std::move(packet).take_error();
    out.push_back(std::get<osc::Message>(std::move(packet).value()));
    return ok_status();
}

// Sorts events stably by time. Scores are mostly written in time order
// already; a stable sort leaves such a list as it is, so only the check is
// paid for.
template <typename E>
void sort_by_time(std::vector<E>& events) {
    const auto earlier = [](const E& a, const E& b) { return a.time < b.time; };
    if (!std::is_sorted(events.begin(), events.end(), earlier)) {
        std::stable_sort(events.begin(), events.end(), earlier);
    }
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
    sort_by_time(events);
    return Score{std::move(events)};
}

double Score::duration() const noexcept {
    return events.empty() ? 0.0 : events.back().time;
}

Result<PackedScore> PackedScore::from_bytes(std::span<const std::uint8_t> bytes) {
    return from_owned(Bytes(bytes.begin(), bytes.end()));
}

Result<PackedScore> PackedScore::from_owned(Bytes bytes) {
    PackedScore score;
    score.owned_ = std::move(bytes);
    score.bytes_ = score.owned_;
    return index(std::move(score));
}

Result<PackedScore> PackedScore::view(std::span<const std::uint8_t> bytes) {
    PackedScore score;
    score.bytes_ = bytes;
    return index(std::move(score));
}

Result<PackedScore> PackedScore::load(const std::string& path) {
    auto data = read_whole_file(path);
    if (!data) return error(path + ": " + data.error());
    auto score = from_owned(std::move(data).value());
    if (!score) return error(path + ": " + score.error());
    return score;
}

// Checks each record by decoding it (the decoded packet is dropped at once)
// and indexes the events of the checked bytes; then sorts them stably by
// time, which leaves a score already in time order as it is.
Result<PackedScore> PackedScore::index(PackedScore score) {
    const std::span<const std::uint8_t> bytes = score.bytes_;
    const std::size_t n = bytes.size();
    std::size_t offset = 0;
    std::size_t records = 0;
    std::vector<Event>& events = score.events_;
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
        if (auto packet = osc::decode_packet(bytes.subspan(offset + 4, size)); !packet) {
            return error("packet " + std::to_string(records) + ": " + packet.error());
        }
        index_packet(bytes, offset + 4, raw, events);
        ++records;
        offset += 4 + size;
    }
    sort_by_time(events);
    return score;
}

Status PackedScore::decode(std::size_t i, std::vector<osc::Message>& out) const {
    out.clear();
    const Event& event = events_[i];
    if (!is_bundle(bytes_.data() + event.offset, event.length)) {
        return decode_message(bytes_, event.offset, event.length, out);
    }
    // Nested bundles are skipped: they are events of their own.
    std::size_t messages = 0;
    each_element(bytes_, event.offset, event.length, [&](std::size_t at, std::uint32_t size) {
        if (!is_bundle(bytes_.data() + at, size)) ++messages;
    });
    out.reserve(messages);
    Status status = ok_status();
    each_element(bytes_, event.offset, event.length, [&](std::size_t at, std::uint32_t size) {
        if (status && !is_bundle(bytes_.data() + at, size)) status = decode_message(bytes_, at, size, out);
    });
    return status;
}

Result<std::span<const osc::Message>> PackedScore::event_messages(std::size_t i,
                                                                  std::vector<osc::Message>& scratch) const {
    if (Status s = decode(i, scratch); !s) return std::move(s).take_error();
    return std::span<const osc::Message>(scratch);
}

double PackedScore::duration() const noexcept {
    return events_.empty() ? 0.0 : events_.back().time;
}

Result<Score> Score::decoded(const PackedScore& packed) {
    std::vector<ScoreEvent> events(packed.event_count());
    for (std::size_t i = 0; i < events.size(); ++i) {
        events[i].time = packed.event_time(i);
        if (Status s = packed.decode(i, events[i].messages); !s) return std::move(s).take_error();
    }
    return Score{std::move(events)};
}

Result<Score> Score::from_bytes(std::span<const std::uint8_t> bytes) {
    auto packed = PackedScore::view(bytes);
    if (!packed) return std::move(packed).take_error();
    return decoded(*packed);
}

Result<Score> Score::load(const std::string& path) {
    auto packed = PackedScore::load(path);
    if (!packed) return std::move(packed).take_error();
    return decoded(*packed);
}

}  // namespace tarnweave::render
