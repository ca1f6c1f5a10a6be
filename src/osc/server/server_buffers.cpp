// Buffer commands.
//
// Seven addresses change buffers: they are parsed here against the
// translator's buffer table and handed to the buffer-job worker; the results
// come back through `collect_nrt_results` (server_jobs.cpp), which installs
// them and answers "/done" or "/fail". The other five read the table directly
// on the server thread and answer at once.
//
// The table holds the same shared, read-only buffers as the engine's pool.
// A handler copies the slot's reference before reading samples, so a buffer
// replaced while the reply is being built stays valid for it. Reads of
// missing buffers or samples answer neutral values, never "/fail".
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>

#include "core/regular_file.hpp"
#include "src/osc/server/server.hpp"
#include "src/osc/translate/buffers.hpp"

namespace tarnweave::oscserver {

namespace {

// The slot's buffer when the number names a slot that holds one, else null.
dsp::BufferRef slot_buffer(const std::vector<dsp::BufferRef>& table, std::int32_t bufnum) {
    if (bufnum < 0 || static_cast<std::uint64_t>(bufnum) >= table.size()) return nullptr;
    return table[static_cast<std::size_t>(bufnum)];
}

// Samples the buffer holds (frames × channels). The sample list is built to
// that length; the smaller of the two keeps a malformed record from being
// read past its end.
std::size_t sample_count(const dsp::Buffer& b) noexcept {
    const std::size_t shape =
        b.channels != 0 && b.frames > std::numeric_limits<std::size_t>::max() / b.channels
            ? std::numeric_limits<std::size_t>::max()
            : b.frames * b.channels;
    return std::min(shape, b.samples.size());
}

// Counts as OSC ints; beyond the int32 range they saturate instead of
// wrapping to a negative number.
std::int32_t count_int(std::uint64_t n) noexcept {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
    return static_cast<std::int32_t>(std::min(n, kMax));
}

std::string system_error_text(int err) {
    return std::system_category().message(err);
}

// Writes the samples as raw little-endian 32-bit floats, no header, straight
// to the path (created or truncated). Only a regular file is written: the
// open of a FIFO would wait for a reader, and its writes for the reader to
// read, on the server thread. The system's error text on failure.
Status write_raw_samples(const std::string& path, const dsp::Buffer& b) {
    auto opened = open_regular_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!opened.ok()) return std::move(opened).take_error();
    const int fd = *opened;

    // Encoded in chunks so that a large buffer is not copied whole.
    constexpr std::size_t kChunkSamples = 16384;
    std::array<std::uint8_t, kChunkSamples * 4> chunk{};
    const std::size_t total = sample_count(b);
    int err = 0;
    for (std::size_t done = 0; done < total && err == 0;) {
        const std::size_t n = std::min(kChunkSamples, total - done);
        for (std::size_t i = 0; i < n; ++i) {
            const auto bits = std::bit_cast<std::uint32_t>(b.samples[done + i]);
            chunk[4 * i + 0] = static_cast<std::uint8_t>(bits);
            chunk[4 * i + 1] = static_cast<std::uint8_t>(bits >> 8);
            chunk[4 * i + 2] = static_cast<std::uint8_t>(bits >> 16);
            chunk[4 * i + 3] = static_cast<std::uint8_t>(bits >> 24);
        }
        const std::uint8_t* p = chunk.data();
        std::size_t left = n * 4;
        while (left > 0) {
            const ssize_t w = ::write(fd, p, left);
            if (w < 0) {
                if (errno == EINTR) continue;
                err = errno;
                break;
            }
            p += w;
            left -= static_cast<std::size_t>(w);
        }
        done += n;
    }
    // A delayed write error (a full disk on a network file system) may only
    // show at close.
    if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
    if (err != 0) return error(system_error_text(err));
    return ok_status();
}

}  // namespace

// ---- jobs on the buffer-job worker ---------------------------------------------------

void OscServer::handle_buffer_cmd(std::string_view address, const osc::Message& msg, const ClientId& sender) {
    auto parsed =
        translate::buffers::parse_buffer_msg(address, msg.args, translator_.buffers(), nominal_rate_);
    if (!parsed.ok()) {
        fail(sender, address, parsed.error());
        return;
    }
    translate::buffers::BufferJob& job = parsed.value();
    if (!submit_nrt(std::move(job.job), std::string(address), static_cast<std::uint32_t>(job.bufnum), sender))
        fail(sender, address, "NRT thread is down");
}

void OscServer::handle_buffer_gen(const osc::Message& msg, const ClientId& sender) {
    constexpr std::string_view kAddress = "/buffer_gen";
    auto parsed = translate::buffers::parse_buffer_gen(msg.args, translator_.buffers());
    if (!parsed.ok()) {
        fail(sender, kAddress, parsed.error());
        return;
    }
    translate::buffers::GenJob& job = parsed.value();
    if (!submit_nrt(server::NrtJob(std::move(job.job)), std::string(kAddress),
                    static_cast<std::uint32_t>(job.bufnum), sender))
        fail(sender, kAddress, "NRT thread is down");
}

// ---- reads answered at once -----------------------------------------------------------

// The reply is written straight to its encoded bytes, as "/buffer_getRange"
// writes its own: a request at the frame ceiling asks for millions of
// samples, and a value list would cost several times the reply's bytes.
Status OscServer::handle_buffer_get(osc::Args& args, const ClientId& sender) {
    static constexpr std::string_view kAddress = "/buffer_get.reply";
    auto bufnum = args.int_();
    if (!bufnum.ok()) return std::move(bufnum).take_error();
    const dsp::BufferRef buffer = slot_buffer(translator_.buffers(), *bufnum);
    const std::size_t n = buffer ? sample_count(*buffer) : 0;

    // Every index is checked before anything is written.
    const osc::Args from = args;
    while (!args.at_end()) {
        auto index = args.int_();
        if (!index.ok()) return std::move(index).take_error();
    }
    FourByteReply out(kAddress, 1 + 2 * std::uint64_t{from.size() - from.pos()});
    out.i(*bufnum);
    for (osc::Args a = from; !a.at_end();) {
        const std::int32_t index = a.int_().value();
        float value = 0.0f;
        if (index >= 0 && static_cast<std::size_t>(index) < n) value = buffer->samples[static_cast<std::size_t>(index)];
        out.i(index);
        out.f(value);
    }
    send_reply_bytes(sender, kAddress, out.bytes());
    return ok_status();
}

// The reply is written straight to its encoded bytes, sized once: a
// shortened reply can still hold millions of samples on a stream transport,
// and a value list would cost several times its bytes on the way.
Status OscServer::handle_buffer_get_range(osc::Args& args, const ClientId& sender) {
    static constexpr std::string_view kAddress = "/buffer_getRange.reply";
    auto bufnum = args.int_();
    if (!bufnum.ok()) return std::move(bufnum).take_error();
    const std::size_t remaining = args.size() - args.pos();
    if (remaining == 0 || remaining % 2 != 0)
        return error("expected (start, count) pairs, got " + std::to_string(remaining) + " arguments");
    const dsp::BufferRef buffer = slot_buffer(translator_.buffers(), *bufnum);
    const std::size_t n = buffer ? sample_count(*buffer) : 0;

    // Counts are shortened, never refused, so that the reply fits one message
    // of the sender's transport: every pair keeps its start and count, the
    // samples go to the pairs in order until the room is used up. Only a
    // request that is itself about as large as that message can have more
    // pairs than the room holds; the pairs past it are left out.
    const std::uint64_t limit = reply_limit(sender, max_frame_);
    const std::uint64_t fixed = encoded_size_4byte(kAddress, 0);
    // Each value costs 4 bytes and one type tag; 3 more cover the tag padding.
    const std::uint64_t room = limit > fixed + 3 ? (limit - fixed - 3) / 5 : 0;
    const std::uint64_t pairs = std::min<std::uint64_t>(remaining / 2, room > 0 ? (room - 1) / 2 : 0);

    // Both passes read the pairs alike: the first checks them and counts the
    // values, the second writes them.
    const osc::Args from = args;
    const auto each_pair = [&](auto&& emit) -> Status {
        osc::Args a = from;
        std::uint64_t budget = room > 2 * pairs ? room - 1 - 2 * pairs : 0;
        for (std::uint64_t p = 0; p < remaining / 2; ++p) {
            auto start = a.int_();
            if (!start.ok()) return std::move(start).take_error();
            auto count = a.int_();
            if (!count.ok()) return std::move(count).take_error();
            if (p >= pairs) continue;
            const auto first = static_cast<std::size_t>(std::max<std::int32_t>(*start, 0));
            const auto wanted = static_cast<std::size_t>(std::max<std::int32_t>(*count, 0));
            const std::size_t available = first < n ? n - first : 0;
            const auto sent = static_cast<std::size_t>(std::min<std::uint64_t>(std::min(wanted, available), budget));
            budget -= sent;
            emit(first, sent);
        }
        return ok_status();
    };
    std::uint64_t nargs = 1;
    if (Status st = each_pair([&](std::size_t, std::size_t sent) { nargs += 2 + sent; }); !st.ok()) return st;

    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(encoded_size_4byte(kAddress, nargs)), 0);
    std::memcpy(bytes.data(), kAddress.data(), kAddress.size());
    std::size_t tag = (kAddress.size() + 4) / 4 * 4;
    std::size_t data = tag + static_cast<std::size_t>((nargs + 5) / 4 * 4);
    const auto put = [&](char type, std::uint32_t bits) {
        bytes[tag++] = static_cast<std::uint8_t>(type);
        bytes[data++] = static_cast<std::uint8_t>(bits >> 24);
        bytes[data++] = static_cast<std::uint8_t>(bits >> 16);
        bytes[data++] = static_cast<std::uint8_t>(bits >> 8);
        bytes[data++] = static_cast<std::uint8_t>(bits);
    };
    bytes[tag++] = ',';
    put('i', static_cast<std::uint32_t>(*bufnum));
    (void)each_pair([&](std::size_t first, std::size_t sent) {
        put('i', static_cast<std::uint32_t>(first));
        put('i', static_cast<std::uint32_t>(sent));
        for (std::size_t i = 0; i < sent; ++i) put('f', std::bit_cast<std::uint32_t>(buffer->samples[first + i]));
    });
    send_reply_bytes(sender, kAddress, bytes);
    return ok_status();
}

// Four values per buffer, written straight to the reply's bytes.
Status OscServer::handle_buffer_query(osc::Args& args, const ClientId& sender) {
    static constexpr std::string_view kAddress = "/buffer_query.reply";
    if (args.at_end()) {
        reply(sender, kAddress, translator_.buffer_list());
        return ok_status();
    }
    // Every number is checked before anything is written.
    const osc::Args from = args;
    while (!args.at_end()) {
        auto bufnum = args.int_();
        if (!bufnum.ok()) return std::move(bufnum).take_error();
    }
    FourByteReply out(kAddress, 4 * std::uint64_t{from.size() - from.pos()});
    for (osc::Args a = from; !a.at_end();) {
        const std::int32_t bufnum = a.int_().value();
        const dsp::BufferRef buffer = slot_buffer(translator_.buffers(), bufnum);
        out.i(bufnum);
        if (buffer) {
            out.i(count_int(buffer->frames));
            out.i(count_int(buffer->channels));
            out.f(static_cast<float>(buffer->sample_rate));
        } else {
            out.i(-1);
            out.i(0);
            out.f(0.0f);
        }
    }
    send_reply_bytes(sender, kAddress, out.bytes());
    return ok_status();
}

Status OscServer::handle_buffer_close(osc::Args& args, const ClientId& sender) {
    auto bufnum = args.int_();
    if (!bufnum.ok()) return std::move(bufnum).take_error();
    if (*bufnum < 0)
        return error("argument " + std::to_string(args.pos()) + " must be zero or greater, got " +
                     std::to_string(*bufnum));
    if (!slot_buffer(translator_.buffers(), *bufnum))
        return error("buffer " + std::to_string(*bufnum) + " not allocated");
    // Nothing to close: files are read and written whole by their jobs.
    reply(sender, "/done", {osc::Value(std::string("/buffer_close")), osc::Value(*bufnum)});
    return ok_status();
}

Status OscServer::handle_buffer_export(osc::Args& args, const ClientId& sender) {
    auto bufnum = args.int_();
    if (!bufnum.ok()) return std::move(bufnum).take_error();
    auto path = args.str();
    if (!path.ok()) return std::move(path).take_error();
    const dsp::BufferRef buffer = slot_buffer(translator_.buffers(), *bufnum);
    if (!buffer) return error("buffer " + std::to_string(*bufnum) + " not allocated");
    const std::string file(*path);
    if (Status st = write_raw_samples(file, *buffer); !st.ok())
        return error("write " + file + ": " + st.error());
    reply(sender, "/done", {osc::Value(std::string("/buffer_export")), osc::Value(*bufnum)});
    return ok_status();
}

}  // namespace tarnweave::oscserver
