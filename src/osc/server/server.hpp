// The OSC server: the whole control side of the real-time server.
//
// One thread builds an `OscServer` with `bind`, configures it and then lives
// in `run`: every turn takes input from each transport in a fixed order,
// dispatches it through the sorted command table, and collects what the
// engine (garbage, node events, UGen replies) and the worker threads (buffer
// jobs) hand back. The server thread owns everything here and takes no lock;
// other threads reach it only through the queues and rings it polls. It
// sleeps only in poll() on the UDP socket and the engine's LoopWake, which
// the engine signals after a block with feedback (clients hear of it within
// a block or two, not at the end of the wait), and the TCP, WebSocket and
// MIDI input threads after each event they queue. Every input gets at most
// kTurnShare packets and kTurnShareBytes bytes of them a turn, so none of
// them can hold the loop away from the others.
//
// `OscServer` is one class implemented in several files, one per concern:
//   server.cpp           bind, the socket, the loop, replies
//   server_dispatch.cpp  the command table, dispatch, the translator path
//   server_feedback.cpp  engine feedback (garbage, node events, UGen replies)
//   server_jobs.cpp      buffer-job results, compile results, "/server_sync"
//   server_transports.cpp  TCP, WebSocket and the shared-memory rings
//   server_streams.cpp   bus and tap streams ("/bus_stream", "/bus_tap", "/bus_tapStream")
// and the command families in files of their own (bundles, definitions,
// reload, inspection, buffers, buses, server control, scheduling).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <bit>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <unordered_map>
#include <vector>

#include "core/osc.hpp"
#include "core/result.hpp"
#include "src/dsp/buffer.hpp"
#include "src/engine/engine.hpp"
#include "src/engine/records.hpp"
#include "src/faust/compiler.hpp"
#include "src/jobs/nrt_job.hpp"
#include "src/logging/rate_limit.hpp"
#include "src/midi/hub.hpp"
#include "src/osc/tcp/stream_support.hpp"
#include "src/osc/tcp/tcp_hub.hpp"
#include "src/osc/translate/translator.hpp"
#include "src/osc/ws/ws_hub.hpp"
#include "src/store/defstore.hpp"

namespace tarnweave::oscserver {

// ---------------------------------------------------------------------------
// Client identity
// ---------------------------------------------------------------------------

// An IPv4 or IPv6 socket address as a plain value: comparable, copyable,
// printable. For IPv4 only the first four bytes of `ip` are used and
// `flowinfo` and `scope_id` stay 0.
struct SockAddr {
    bool v6 = false;
    std::array<std::uint8_t, 16> ip{};
    std::uint16_t port = 0;  // host byte order
    std::uint32_t flowinfo = 0;
    std::uint32_t scope_id = 0;

    // 127.0.0.1 at `port`.
    static SockAddr loopback_v4(std::uint16_t port);
    // From a kernel address (AF_INET or AF_INET6); nothing for other families.
    static std::optional<SockAddr> from_sockaddr(const sockaddr* sa, socklen_t len);
    // Parses a numeric host ("127.0.0.1", "::1", "0.0.0.0") and a port.
    static Result<SockAddr> parse(std::string_view host, std::uint16_t port);
    // Fills `out` and returns the length to hand to the kernel.
    socklen_t to_sockaddr(sockaddr_storage& out) const;
    // "127.0.0.1:9000" or "[::1]:9000".
    [[nodiscard]] std::string to_string() const;

    friend bool operator==(const SockAddr&, const SockAddr&) = default;
};

// Who sent a packet and where its replies go. Two values are equal when the
// variant and the payload match: for Udp the whole socket address (the same
// host on another port is another client), all Ipc values are equal.
struct ClientId {
    struct Udp {
        SockAddr peer;
        friend bool operator==(const Udp&, const Udp&) = default;
    };
    struct Tcp {
        std::uint64_t id = 0;
        friend bool operator==(const Tcp&, const Tcp&) = default;
    };
    struct Ws {
        std::uint64_t id = 0;
        friend bool operator==(const Ws&, const Ws&) = default;
    };
    struct Ipc {
        friend bool operator==(const Ipc&, const Ipc&) = default;
    };
    using Variant = std::variant<Udp, Tcp, Ws, Ipc>;

    Variant v;

    static ClientId udp(const SockAddr& peer) { return ClientId{Udp{peer}}; }
    static ClientId tcp(std::uint64_t id) { return ClientId{Tcp{id}}; }
    static ClientId ws(std::uint64_t id) { return ClientId{Ws{id}}; }
    static ClientId ipc() { return ClientId{Ipc{}}; }

    // "127.0.0.1:9000", "tcp 3", "ws 3", "ipc" (for log lines).
    [[nodiscard]] std::string to_string() const;

    friend bool operator==(const ClientId&, const ClientId&) = default;
};

// List membership by equality.
[[nodiscard]] bool contains(std::span<const ClientId> list, const ClientId& id) noexcept;

// ---------------------------------------------------------------------------
// Records kept by the server
// ---------------------------------------------------------------------------

// A "/server_sync" waiting for the jobs submitted before it (buffer jobs
// numbered below nrt_target, the first faust_target compilations).
struct PendingSync {
    ClientId client;
    std::uint64_t nrt_target = 0;
    std::uint64_t faust_target = 0;
    std::int32_t id = 0;
};

// The optional transport record, made by the first "/transport_set".
struct TransportState {
    std::optional<std::int32_t> group;
    // The object of the bound group when it was bound: a late report that
    // a group of that id ended is about an earlier group when it differs.
    const void* group_token = nullptr;
    std::int64_t origin_sample = 0;
    double tempo = 0.0;
    double position = 0.0;
    bool playing = false;
};

// Open TCP and WebSocket connections and their common ceiling; the count is
// shared with the hubs' threads.
using ClientSlots = oscnet::ClientSlots;

// A subscription to control-bus values ("/bus_stream").
struct BusStream {
    std::vector<std::int32_t> buses;  // in the order given, at most 128
    double period_s = 0.0;
    ClientId client;
    double next_due = 0.0;  // seconds since bind
    double heard = 0.0;     // a UDP client: when it last sent anything, seconds since bind
};

// A subscription to the newest samples of audio buses ("/bus_tapStream").
struct TapStream {
    std::vector<std::int32_t> buses;  // at most 8
    double period_s = 0.0;
    ClientId client;
    std::uint64_t frames = 0;  // samples per snapshot, clamped
    double next_due = 0.0;
    double heard = 0.0;  // as for BusStream
};

// A finished buffer job whose answer waits: its set-buffer command did not
// fit the engine's command ring (retried on the next turns, "/done" goes out
// once it is pushed), or an earlier job of the queue still waits (answers
// keep the order in which the jobs finished).
struct PendingInstall {
    ClientId client;
    std::string address;
    std::int32_t bufnum = 0;
    bool set_buffer = true;            // false: a written file, only answered
    dsp::BufferRef buffer;             // null clears the slot
    std::optional<std::string> error;  // a failed job, answered "/fail"
    std::uint64_t seq = 0;             // the job's number (OscServer::submit_nrt)
};

// The UDP front: a bound datagram socket (move-only owner of the descriptor).
class UdpSocket {
  public:
    UdpSocket() = default;
    explicit UdpSocket(int fd) noexcept : fd_(fd) {}
    UdpSocket(UdpSocket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    UdpSocket& operator=(UdpSocket&& o) noexcept;
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;
    ~UdpSocket();

    static Result<UdpSocket> bind(const SockAddr& addr);
    [[nodiscard]] Result<SockAddr> local_addr() const;
    // Asks the kernel for a receive queue of `bytes` (it caps the request at
    // its maximum, net.core.rmem_max) and returns the size it reports back.
    Result<int> set_receive_buffer(int bytes) const;
    // Has the kernel attach its count of dropped datagrams to what `receive`
    // reads (SO_RXQ_OVFL).
    Status count_drops() const;
    // One datagram into `buf`, without waiting: recvmsg's result (errno kept on failure), the
    // sender in `from`/`from_len`, and, when the kernel attached it, its
    // running count of datagrams dropped on this socket in `drops`.
    ssize_t receive(std::span<std::uint8_t> buf, sockaddr_storage& from, socklen_t& from_len,
                    std::uint32_t& drops) const;
    // Sends one datagram; the error text on failure.
    Status send_to(std::span<const std::uint8_t> bytes, const SockAddr& peer) const;
    // Takes the errors the kernel queued for datagrams sent earlier (the
    // socket asks for them at bind): the peers whose port was unreachable,
    // in the order the errors came.
    std::vector<SockAddr> take_unreachable() const;
    [[nodiscard]] int fd() const noexcept { return fd_; }

  private:
    int fd_ = -1;
};

// The buffer-job worker lives behind this box so that the server's header
// does not depend on the worker's (server_jobs.cpp).
struct NrtBox;
struct NrtBoxDeleter {
    void operator()(NrtBox* box) const noexcept;
};
using NrtBoxPtr = std::unique_ptr<NrtBox, NrtBoxDeleter>;
// Starts the "nrt" worker thread.
NrtBoxPtr spawn_nrt();

// The arguments of a message as one line of text, for the TRACE dump of
// incoming traffic: [1, 0.5, "freq", blob(4 bytes), ...].
[[nodiscard]] std::string debug_args(std::span<const osc::Value> args);

// The addresses of the command table, in its sorted order. "/server_quit" is
// not among them: the dispatcher answers it before the lookup.
[[nodiscard]] std::span<const std::string_view> command_addresses() noexcept;

// Log target of the server loop's own lines.
inline constexpr std::string_view kServerTarget = "tarnweave::osc::server";

inline constexpr std::size_t kRecvBufSize = 65536;
// The kernel-side receive queue asked for: room for bursts of tens of
// thousands of small datagrams while the loop is busy.
inline constexpr int kUdpQueueBytes = 8 << 20;
inline constexpr std::uint64_t kDefaultMaxFrame = 16777216;
// The largest frame ceiling that may be set (1 GiB): the byte budgets that
// are multiples of it stay far from wrapping, and a frame length fits the
// TCP prefix.
inline constexpr std::uint64_t kMaxFrameCeiling = std::uint64_t{1} << 30;
inline constexpr std::uint64_t kDefaultMaxClients = 64;
// How long the loop waits for a datagram when nothing else wakes it.
inline constexpr std::chrono::milliseconds kUdpWait{100};
// The wait while the shared-memory rings are attached: how often ring A is
// polled for clients that do not wake the loop.
inline constexpr std::chrono::milliseconds kRingWait{2};
// Packets (frames, messages, datagrams) each input may hand the loop in one
// turn, and the bytes they and the replies they make may come to together
// (the packet that crosses it is the input's last of the turn); an input
// with more left makes the next wait return at once.
inline constexpr std::size_t kTurnShare = 32;
inline constexpr std::uint64_t kTurnShareBytes = 1 << 20;
// Frames longer than 64 KiB that TCP and WebSocket connections are reading
// or have read and the loop has not taken yet hold at most this many frame
// ceilings of bytes, all connections together (32 MiB with the default
// ceiling); past it a connection stops reading until there is room.
inline constexpr std::uint64_t kQueuedFramesPerCeiling = 2;
// "midi.json" is written at most once in this interval: a binding command
// marks the table changed, and the loop writes it this long after the first
// change it has not written yet (and before it returns, whatever ended it).
inline constexpr std::chrono::milliseconds kBindingsWriteInterval{250};
// How long a failed write of the binding table waits before it is tried again.
inline constexpr std::chrono::milliseconds kBindingsRetryInterval{5000};
// Bus streams and tap streams of all clients together.
inline constexpr std::size_t kMaxStreams = 128;
// A UDP client's streams end when it has sent nothing for this long, or at
// once when a datagram to it comes back as port unreachable.
inline constexpr std::chrono::seconds kUdpStreamSilence{30};
// Log target of the transports' packet warnings.
inline constexpr std::string_view kTransportsTarget = "tarnweave::osc::server::transports";
// Largest payload of one UDP datagram over IPv4 (IPv6 carries a little more).
inline constexpr std::uint64_t kUdpMaxPayload = 65507;
// Packets from this size on are looked at before they are decoded
// (OscServer::refuse_early); smaller ones decode in moments.
inline constexpr std::size_t kEarlyRefusalBytes = 65536;
// The queries that answer one message per argument ("/node_query",
// "/group_query", "/def_query", "/ugen_query") take at most this many
// arguments: a frame of millions of them would hold the server thread for
// seconds building replies nobody can read as fast.
inline constexpr std::size_t kMaxRepliesPerMessage = 4096;
// "too many arguments: {n} (at most 4096 per message, one reply each)"
// past kMaxRepliesPerMessage, success otherwise.
[[nodiscard]] Status check_reply_count(std::size_t arguments);

// The argument values one client packet may carry, counted from its type
// tags over every message in it, in its nested bundles and in the packets
// "/sched_at" and "/sched_atTransport" carry (osc::count_arguments), before
// anything of it is decoded (OscServer::refuse_argument_count). Past it the
// packet is answered "/fail" [its address, "#bundle" for a bundle, "too many
// arguments: {n} (at most 65536 per packet)"] and nothing of it happens. The
// dearest shape at the ceiling, a future bundle of bus writes translated and
// packed whole, holds the server thread some 15 ms (at the frame ceiling's
// 3.3 million arguments, 0.7 s). 65536 is also the first power of two that
// no UDP datagram reaches, each argument taking one of its 65,507 bytes for
// its tag: a UDP client never meets the ceiling. Bulk values whose work per
// argument is a copy ("/bus_setRange", the amplitudes of "/buffer_gen") are
// counted like any other: a frame of them still held the server thread
// about 90 ms. Offline scores and the data directory's reload build their
// messages without passing here, and so do MIDI-triggered commands.
inline constexpr std::uint64_t kMaxPacketArguments = 65536;
// The messages and bundles one client packet may hold, nested and carried
// ones included, counted by the same walk. Each costs the server thread
// some microseconds even with no arguments (a lookup, a reply, a "/fail"
// for an unknown address: a bundle of millions of bare messages fits in a
// frame); at this ceiling a bundle of messages that each make a reply
// holds it some 30 ms. Past it: "/fail" [its address or "#bundle", "too
// many messages: {n} messages and bundles (at most 4096 per packet)"].
inline constexpr std::uint64_t kMaxPacketParts = 4096;
// The work over the server's view of the node tree one client packet may
// ask for, in node visits (translate::TreeMirror::visits: each node a walk
// takes, each child a name or path is matched against, each value of a tree
// query's reply, the pairs a group's dependency sort compares). Some
// messages cost work that grows with the tree rather than with their
// arguments: a query of the whole tree, a deep free of a deep chain of
// groups, a move whose cycle check climbs one, an add to an auto-sorted
// group. A bundle of thousands of them, within both ceilings above, held
// the server thread for seconds. A message is refused once the messages
// before it in its packet have used the budget: "/fail" [its address, "too
// much work in one packet: {n} node visits (at most 524288 per packet)"];
// the packet goes on, every later message refused alike. A message of many
// items (moves, ids, control targets, port writes, paths) is checked
// between its items as well and refused whole at the one past the budget;
// a single walk (one tree query, one deep free) always ends. At the budget
// the server thread is held about 0.1 s.
inline constexpr std::uint64_t kMaxPacketVisits = 524288;
// What the definition commands of one client packet ("/def_load",
// "/def_loadDir") read of the disk at most: 4096 files, and the frame
// ceiling in bytes after the first file, and 65536 directory entries
// listed. Each file is read, parsed and stored on the server thread (about
// 0.1 ms for a small one), and the paths cost nothing on the wire: a bundle
// of thousands of them held the server thread for minutes. The file or entry
// past a bound ends its command as a failing file does: "{path}: past what
// one packet reads of definition files (4096 files, 65536 directory entries
// or {max frame} bytes)", with "; the files before it stay loaded" for
// "/def_loadDir". A path looked up counts one entry per component of its
// text. "/def_free" and the storing of "/def_send" look at the
// store's directories within the same entries (a file looked up by name
// counts `defstore::kLookUpEntries`); a "/def_free" past them is refused
// whole with that text, without a path. Outside a client's packet (a score,
// the data directory) each command has these bounds to itself.
//
// Each definition file written to the store or removed from it is flushed
// to disk (about 2 ms on a disk): one packet makes at most 256 such changes
// ("/def_send" and the loads storing a definition, "/def_free" and the
// claims of a name removing one). The change past it is refused: "{path}:
// past what one packet changes in the definition store (256 files written
// or removed)", without a path for "/def_send" and "/def_free". A
// definition stored already with the same bytes is not written again.
inline constexpr std::uint64_t kMaxPacketDefFiles = 4096;
inline constexpr std::uint64_t kMaxPacketDirEntries = 65536;
inline constexpr std::uint64_t kMaxPacketStoreChanges = 256;
struct DefReads {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    std::uint64_t entries = 0;
    std::uint64_t changes = 0;  // files written to the store or removed
    // Whether one more file of `size` bytes (0 when unknown) is within the
    // bounds: the first always is, however large (its read is bounded).
    [[nodiscard]] bool room_for_file(std::uint64_t size, std::uint64_t max_frame) const noexcept {
        return files == 0 || (files < kMaxPacketDefFiles && size <= max_frame - std::min(bytes, max_frame));
    }
    // Whether one more file may be looked up by a path whose look-up walks
    // `walk` entries: the first file of the packet always may.
    [[nodiscard]] bool room_to_look_up(std::uint64_t walk) const noexcept {
        return files == 0 || (files < kMaxPacketDefFiles && walk <= entries_left());
    }
    [[nodiscard]] std::uint64_t entries_left() const noexcept {
        return kMaxPacketDirEntries - std::min(entries, kMaxPacketDirEntries);
    }
    [[nodiscard]] std::uint64_t changes_left() const noexcept {
        return kMaxPacketStoreChanges - std::min(changes, kMaxPacketStoreChanges);
    }
    // What a removal has looked at and taken so far.
    void charge(const server::defstore::Removal& removal) noexcept {
        entries += removal.looked_at();
        changes += removal.taken_count();
    }
};

// Largest message the sender's transport carries as one reply: one UDP
// datagram, one record of the shared-memory reply ring, else the frame
// ceiling of TCP and WebSocket. A reply built past it could never be sent.
[[nodiscard]] std::uint64_t reply_limit(const ClientId& sender, std::uint64_t max_frame) noexcept;
// The failure text of a reply of `size` bytes past reply_limit: "reply of
// {size} bytes does not fit {the transport's unit} ({limit} bytes at most)",
// with ": TCP or WebSocket carry it" for a datagram or ring client when the
// reply is within `max_frame`.
[[nodiscard]] std::string reply_too_large(const ClientId& sender, std::uint64_t size, std::uint64_t max_frame);
// The request a reply answers, from the reply's address alone: the address
// less a ".reply" ending, else the address itself.
[[nodiscard]] std::string_view answered_command(std::string_view reply_address) noexcept;
// Encoded size of a message whose `nargs` arguments are all 4-byte values
// (ints and floats): the padded address, the padded type tags and the data.
[[nodiscard]] constexpr std::uint64_t encoded_size_4byte(std::string_view address, std::uint64_t nargs) noexcept {
    return (address.size() + 1 + 3) / 4 * 4 + (nargs + 2 + 3) / 4 * 4 + 4 * nargs;
}

// A reply of `nargs` int32 and float32 arguments written straight to its
// encoded bytes, the same bytes osc::encode_message makes of it: for replies
// of millions of values, which as a value list would cost several times
// their size. Exactly `nargs` values are to be put.
class FourByteReply {
  public:
    FourByteReply(std::string_view address, std::uint64_t nargs)
        : bytes_(static_cast<std::size_t>(encoded_size_4byte(address, nargs)), 0),
          tag_((address.size() + 4) / 4 * 4),
          data_(tag_ + static_cast<std::size_t>((nargs + 5) / 4 * 4)) {
        std::copy(address.begin(), address.end(), bytes_.begin());
        bytes_[tag_++] = ',';
    }
    void i(std::int32_t v) noexcept { put('i', static_cast<std::uint32_t>(v)); }
    void f(float v) noexcept { put('f', std::bit_cast<std::uint32_t>(v)); }
    [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }

  private:
    void put(char type, std::uint32_t bits) noexcept {
        bytes_[tag_++] = static_cast<std::uint8_t>(type);
        bytes_[data_++] = static_cast<std::uint8_t>(bits >> 24);
        bytes_[data_++] = static_cast<std::uint8_t>(bits >> 16);
        bytes_[data_++] = static_cast<std::uint8_t>(bits >> 8);
        bytes_[data_++] = static_cast<std::uint8_t>(bits);
    }
    std::vector<std::uint8_t> bytes_;
    std::size_t tag_;
    std::size_t data_;
};

// ---------------------------------------------------------------------------
// The server
// ---------------------------------------------------------------------------

class OscServer {
  public:
    // Binds UDP on host:port (wait 100 ms), opens the engine's wake-up,
    // builds the translator from the engine's limits and starts the
    // buffer-job worker.
    static Result<std::unique_ptr<OscServer>> bind(std::string_view host, std::uint16_t port,
                                                   engine::EngineHandle engine, double nominal_rate,
                                                   double device_rate);
    ~OscServer();
    OscServer(const OscServer&) = delete;
    OscServer& operator=(const OscServer&) = delete;

    // Values up to 65536 become 65536.
    void set_max_frame(std::uint64_t n) noexcept;
    // 0 becomes 1.
    void set_max_clients(std::uint64_t n) noexcept;
    // Made on the first call with the current max_clients; the same record afterwards.
    std::shared_ptr<ClientSlots> client_slots();

    // The UDP socket, or "headless server: no UDP front".
    Result<const UdpSocket*> udp() const;
    Result<SockAddr> local_addr() const;
    // Seconds on the monotonic clock since bind.
    [[nodiscard]] double mono_secs() const;
    // Sets the UDP wait from the streams (100 ms without any).
    void retune_timeout();
    // The UDP socket only wakes the loop (the embedding library, whose port
    // nobody is told): every datagram but an empty wake-up is dropped unread.
    void ignore_udp_packets() noexcept { udp_wake_only_ = true; }

    // The loop; returns when a client sent "/server_quit", the UDP receive
    // failed, or `stop_on`'s flag was raised. On its way out it stops the
    // compile thread: the running Faust compile is ended and it and every
    // queued one answered "/fail" with faust::helper::kStoppedText; and the
    // buffer jobs alike (stop_nrt).
    Status run();
    // The loop also returns, as after "/server_quit", once `flag` is not 0
    // (a signal handler raises it, then signals the engine's LoopWake).
    void stop_on(const std::atomic<int>& flag) noexcept { stop_request_ = &flag; }

    // ---- the boundary of outside work (server.cpp) ---------------------------
    // Runs `work`: one piece of what the server thread takes from outside
    // (a packet or frame of any transport, a MIDI message, a buffer job's
    // or a compile's result, what the data directory holds at start, a
    // reply written), so that memory running out anywhere in it ends that
    // piece alone. The translator's undo levels the piece opened and left
    // open are rolled back, and so are the MIDI records of a message not
    // committed; `to`, when given, hears "/fail" [address, text] (a refusal
    // of the ledger of held memory gives its own text), else the log says
    // what was dropped; then the caller goes on. `work` returns true to end
    // the loop, or nothing; a piece cut short returns false.
    template <class Work>
    bool contained(const ClientId* to, std::string_view address, std::string_view text, Work&& work) {
        using W = std::remove_reference_t<Work>;
        return contain(to, address, text, &work, [](void* w) -> bool {
            if constexpr (std::is_void_v<decltype((*static_cast<W*>(w))())>) {
                (*static_cast<W*>(w))();
                return false;
            } else {
                return static_cast<bool>((*static_cast<W*>(w))());
            }
        });
    }
    // The texts of the boundary's "/fail" for a packet and for one request.
    static constexpr std::string_view kPacketOutOfMemory = "out of memory for the packet";
    static constexpr std::string_view kRequestOutOfMemory = "out of memory for the request";
    static constexpr std::string_view kTimedBundleOutOfMemory = "out of memory for the timed bundle";

    // ---- dispatch and replies (server_dispatch.cpp) ------------------------
    // True when the server must stop ("/server_quit" was handled).
    bool handle_packet(const osc::Packet& packet, const ClientId& sender);
    // A packet as a client sent it: handle_packet under the budget of tree
    // work one packet may use (kMaxPacketVisits) and its share of definition
    // work (DefReads).
    bool handle_client_packet(const osc::Packet& packet, const ClientId& sender);
    bool handle_message(const osc::Message& msg, const ClientId& sender);
    // A packet of kEarlyRefusalBytes or more that is one well-formed message
    // which cannot succeed whatever its later arguments hold (an unknown
    // address; "/buffer_gen" or "/node_set" whose target does not exist; a
    // query of one reply per argument past kMaxRepliesPerMessage) is
    // answered "/fail", with the text the full handling would give, from
    // its address and first arguments alone: true then, and the packet is
    // not to be decoded. False for everything else.
    bool refuse_early(std::span<const std::uint8_t> bytes, const ClientId& sender);
    // A packet of more than kMaxPacketArguments arguments, or of more than
    // kMaxPacketParts messages and bundles, is answered "/fail" from its
    // type tags alone: true then, and the packet is not to be decoded.
    // False for everything else.
    bool refuse_argument_count(std::span<const std::uint8_t> bytes, const ClientId& sender);
    void reply(const ClientId& to, std::string_view address, std::vector<osc::Value> args);
    // Sends encoded reply bytes over the sender's transport (server_transports.cpp).
    // Every reply passes here, and here alone its size is checked: one past
    // what its transport ever carries (reply_limit) is not sent, and the
    // client gets "/fail" [command, reply_too_large text] in its place, where
    // `command` is the request the reply answers (empty: `address` less a
    // ".reply" ending). A transport momentarily full is the transport's
    // business, as before.
    void send_reply_bytes(const ClientId& to, std::string_view address, std::span<const std::uint8_t> bytes,
                          std::string_view command = {});
    // Hands reply bytes that fit to the sender's transport as they are.
    void deliver_reply(const ClientId& to, std::string_view address, std::span<const std::uint8_t> bytes);
    // False once a stream client's connection takes no more replies (gone,
    // closed, dropped for not reading them): work whose only product is a
    // reply to it is skipped. True for datagram and ring clients.
    [[nodiscard]] bool reachable(const ClientId& to) const;
    void fail(const ClientId& to, std::string_view address, std::string_view text);
    // The log line of a failure answered to a client (when failures are logged).
    void log_failure(std::string_view address, std::string_view text);
    void handle_via_translate(const osc::Message& msg, const ClientId& sender);
    // Whether `commands` engine commands fit the command ring now: its
    // texts when the ring cannot take them at all or has no room for them.
    [[nodiscard]] Status room_for(std::size_t commands) const;
    // Free slots of the command ring less those held for the future bundles
    // whose messages are being translated (each holds one for its own
    // timed-bundle command, so that what its nested bundles push cannot
    // leave it without room once its messages have changed the tables).
    // Every push but a holding bundle's own is refused past them.
    [[nodiscard]] std::size_t cmd_slots() const noexcept;
    Status handle_node_query(osc::Args& args, const ClientId& sender);
    Status handle_server_error_mode(osc::Args& args);

    // ---- timed bundles (server_bundles.cpp) ---------------------------------
    bool handle_bundle(const osc::Bundle& bundle, const ClientId& sender);
    // A bundle `ahead_s` seconds in the future: one timed-bundle command.
    bool schedule_bundle(const osc::Bundle& bundle, double ahead_s, const ClientId& sender);
    // Whether `more` timed bundles find room in the engine's schedule queue
    // beside the ones in flight; when not, refuse_full_queue answers the
    // sender "/fail" [address, "timed-bundle queue full"] and logs a warning.
    [[nodiscard]] bool queue_has_room(std::uint64_t more) const noexcept;
    void refuse_full_queue(std::string_view address, const ClientId& sender);

    // ---- engine feedback (server_feedback.cpp) ------------------------------
    void collect_garbage();
    // Around every push onto the command ring (send_cmd): names a timed
    // bundle, notes the new nodes the command carries, and once the ring
    // took it records a timed bundle's new nodes until it comes back.
    std::uint64_t before_push(engine::Cmd& cmd);
    void after_push(std::size_t tag, std::uint64_t serial, bool pushed);
    // "/sched_clear" has reached the ring: the nodes of every timed bundle
    // still in flight leave the view now, each while it still holds its id.
    void forget_cleared_bundles();
    // Whether the view waits to be checked against the engine's reports:
    // set by every timed bundle and clear sent, cleared once they agree.
    [[nodiscard]] bool view_unsettled() const noexcept { return view_dirty_; }
    [[nodiscard]] std::uint64_t bundles_in_flight() const noexcept { return bundles_in_flight_; }
    void notify_trigger(std::int32_t node, std::int32_t trigger, float value);
    // Sends one message to every client on the notify list, in list order.
    void notify_all(std::string_view address, const std::vector<osc::Value>& args);

    // ---- buffer-job and compile results, sync (server_jobs.cpp) -------------
    void collect_nrt_results();
    void collect_faust_results();
    // One compile result: "/done" once the definition is stored and in the
    // table, "/fail" with the compiler's or the store's text, a warning for
    // a reload; `to` is the client that sent it (none for a reload).
    void install_faust(faust::CompileResult& result, const ClientId* to);
    void resolve_syncs();
    void handle_server_sync(const osc::Message& msg, const ClientId& sender);
    // Hands a buffer job to the worker; true when accepted (numbered by
    // nrt_submitted and outstanding until answered). False when the worker
    // is gone.
    bool submit_nrt(server::NrtJob job, std::string address, std::uint32_t bufnum, const ClientId& sender);
    // Abandons the running buffer job and answers it and every queued one
    // "/fail" with server::nrt::kStoppedText (jobs finished before are
    // answered as usual). `run` does this on its way out.
    void stop_nrt();

    // ---- reload of persisted state (server_reload.cpp) ----------------------
    void attach_store(server::DefStore store);
    // One family of JSON definitions: `install` takes a file's bytes as the
    // argument of its receiving command; `what` names one in the warnings,
    // `whole` the family.
    template <class Install>
    void reload_json_defs(const std::filesystem::path& dir, std::string_view what, std::string_view whole,
                          Install&& install);
    // The bindings of "midi.json" and then the instances of the boot list,
    // in that order, each translated and pushed whole once the command ring
    // has room for all of its commands (the room check and the undo log of
    // a client's message); the first that does not fit now waits, with
    // those behind it, for a later turn of the loop. One that fails, or
    // needs more commands than the ring holds, is skipped with a warning.
    // Called at start and every turn while any is left.
    void ship_boot_items();
    // The first of them; true when it waits for room.
    bool ship_boot_item();
    [[nodiscard]] std::size_t boot_items_left() const noexcept { return boot_items_.size(); }

    // ---- definition commands (server_defs.cpp) ------------------------------
    Status handle_def_send(osc::Args& args, const ClientId& sender);
    // "/def_send" "faust": classify, claim the name, send to the compile thread.
    Status submit_faust(osc::Args& args, const ClientId& sender);
    Status handle_def_load(osc::Args& args, const ClientId& sender);
    Status handle_def_load_dir(osc::Args& args, const ClientId& sender);
    Status handle_def_query(osc::Args& args, const ClientId& sender);
    void handle_def_free(const osc::Message& msg, const ClientId& sender);
    // Takes `name` out of the other families' tables (their files are the
    // caller's to take first).
    void claim_def_name(std::string_view name, server::DefKind family);
    // A compiled Faust definition about to be installed: takes the name's
    // files from the other families (when `claim`) and places its staged
    // cache files, all or nothing; on failure the reply's text.
    Status store_faust(faust::CompileResult& result, bool claim);
    // Reads, parses and stores one definition file, counting it in `reads`;
    // past their bounds the refusal ends with `after`.
    Status load_synthdef_file(const std::filesystem::path& path, DefReads& reads, std::string_view after = {});
    [[nodiscard]] Status past_def_reads(std::string_view path, std::string_view after) const;
    [[nodiscard]] static Status past_def_changes(std::string_view path, std::string_view after);
    // Finishes a removal charged to `reads`, its listing of bitcode files
    // within the entries left.
    static void finish_within(server::defstore::Removal& removal, DefReads& reads);

    // ---- inspection (server_inspect.cpp) ------------------------------------
    Status handle_synth_get(osc::Args& args, const ClientId& sender, bool range);
    Status handle_node_trace(osc::Args& args);
    Status handle_group_query(osc::Args& args, const ClientId& sender);
    Status handle_group_query_tree(osc::Args& args, const ClientId& sender);
    Status handle_group_dump_graph(osc::Args& args, const ClientId& sender);
    Status handle_synth_forget_id(osc::Args& args, const ClientId& sender);

    // ---- buffer commands (server_buffers.cpp) -------------------------------
    void handle_buffer_cmd(std::string_view address, const osc::Message& msg, const ClientId& sender);
    void handle_buffer_gen(const osc::Message& msg, const ClientId& sender);
    Status handle_buffer_get(osc::Args& args, const ClientId& sender);
    Status handle_buffer_get_range(osc::Args& args, const ClientId& sender);
    Status handle_buffer_query(osc::Args& args, const ClientId& sender);
    Status handle_buffer_close(osc::Args& args, const ClientId& sender);
    Status handle_buffer_export(osc::Args& args, const ClientId& sender);

    // ---- control buses (server_bus.cpp) -------------------------------------
    Status handle_bus_get(osc::Args& args, const ClientId& sender);
    Status handle_bus_get_range(osc::Args& args, const ClientId& sender);
    Status handle_bus_set(osc::Args& args);
    Status handle_bus_fill(osc::Args& args);
    Status handle_bus_set_range(osc::Args& args);

    // ---- server control and queries (server_control.cpp) --------------------
    void handle_server_notify(const osc::Message& msg, const ClientId& sender);
    void send_server_status(const ClientId& sender);
    void send_server_query(const ClientId& sender);
    void handle_clock_query(const ClientId& sender);
    void handle_server_dump_osc(const osc::Message& msg, const ClientId& sender);
    void handle_server_verbosity(const osc::Message& msg, const ClientId& sender);
    Status handle_server_cmd(osc::Args& args, const ClientId& sender);
    Status handle_ugen_query(osc::Args& args, const ClientId& sender);

    // ---- scheduling and transport (server_sched.cpp) ------------------------
    void handle_sched_at(const osc::Message& msg, const ClientId& sender);
    void handle_sched_at_transport(const osc::Message& msg, const ClientId& sender);
    void handle_sched_clear(const ClientId& sender);
    // Whether a scheduled packet from `sender` may be translated now: room
    // for one more timed bundle in the engine's queue, bundle_room for
    // `sender`, and a free command slot. When not, answers `sender` "/fail"
    // for `address` and says no.
    [[nodiscard]] bool sched_room(std::string_view address, const ClientId& sender);
    Status handle_transport(osc::Args& args, const ClientId& sender);  // "/transport_set"
    Status handle_transport_play(osc::Args& args, const ClientId& sender);
    void handle_transport_stop(const ClientId& sender);
    Status handle_transport_group(osc::Args& args, const ClientId& sender);
    Status handle_transport_locate(osc::Args& args, const ClientId& sender);
    void handle_transport_query(const ClientId& sender);
    // Translates the messages of `packet` onto `out`, answering "/fail" for
    // each one that fails; a failing message contributes no commands and is
    // undone on its own, so that it leaves no trace in the translator's
    // tables either. A caller that may still refuse the whole packet holds
    // an undo log around it: the messages' logs nest inside that one.
    void sched_leaves(const osc::Packet& packet, std::uint64_t target, engine::CmdList& out,
                      const ClientId& sender);
    // One message of a scheduled packet, translated onto `out`: a failure
    // answers "/fail", takes its commands back and puts the translator's
    // tables back as they were before it.
    void translate_scheduled(const osc::Message& m, engine::CmdList& out, const ClientId& sender);
    [[nodiscard]] bool packet_targets_group(const engine::CmdList& cmds, std::int32_t group) const;
    void broadcast_transport();

    // ---- engine command ring -----------------------------------------------
    // Every command the server pushes goes through here, so that timed
    // bundles and clears are counted (garbage of kind 5 then tells cleared
    // bundles from refused ones). Hands the command back when the ring is full.
    [[nodiscard]] std::optional<engine::Cmd> send_cmd(engine::Cmd cmd);
    // A whole message's commands, none of them a timed bundle or a clear, for
    // which the ring has room: prepare_send() notes them (it may run out of
    // memory; nothing has left then), push_prepared() pushes them all and
    // allocates nothing, so that a message never reaches the engine in part.
    void prepare_send(const engine::CmdList& cmds);
    void push_prepared(engine::CmdList& cmds);

    // ---- read access for tests and handlers ---------------------------------
    [[nodiscard]] engine::EngineHandle& engine() noexcept { return engine_; }
    [[nodiscard]] translate::CmdTranslator& translator() noexcept { return translator_; }
    [[nodiscard]] const std::vector<ClientId>& notify_list() const noexcept { return notify_; }
    [[nodiscard]] bool error_log() const noexcept { return error_log_; }
    [[nodiscard]] std::uint64_t max_frame() const noexcept { return max_frame_; }
    [[nodiscard]] std::uint64_t max_clients() const noexcept { return max_clients_; }
    [[nodiscard]] std::chrono::microseconds udp_wait() const noexcept { return udp_wait_; }

    // ---- transports (server_transports.cpp) ------------------------------------
    // Links the shared-memory rings: this end reads the ring at offset 64
    // (side 0) or 65664 (side 1) and writes the other. The UDP wait becomes
    // 2 ms for good, so the command ring is polled that often.
    Status attach_ipc(std::shared_ptr<engine::Segment> segment, std::uint8_t side);
    // Takes every record of the command ring; true when one asked to quit.
    bool drain_ring();
    // One packet of a stream or ring client, from its bytes to its replies,
    // inside the boundary (the transport's `kind` and the connection's `id`
    // name the client in the warning of a malformed packet); true when it
    // asked to quit.
    bool take_packet(std::span<const std::uint8_t> bytes, const ClientId& from, std::string_view kind,
                     std::optional<std::uint64_t> id);
    // The listeners; each returns the address it took. A second call replaces the hub.
    Result<SockAddr> listen_tcp(std::string_view host, std::uint16_t port);
    // Whatever the listen address, an upgrade request that carries no Origin
    // (a client that is not a browser) is taken; a browser page is taken
    // only when its origin's host is loopback (localhost, 127.0.0.0/8, [::1])
    // or the same IP literal as the request's Host header (the address the
    // page was served from and connects to). Any other origin, a host name
    // other than localhost, the "null" origin of a file opened from disk and
    // two Origin headers are answered 403.
    Result<SockAddr> listen_ws(std::string_view host, std::uint16_t port);
    // What the input threads signal after each event they queue: the
    // engine's LoopWake, which the loop waits on. One record for all of
    // them, made on the first call.
    Result<std::shared_ptr<const platform::WakeSignal>> loop_signal();
    // The ceiling on queued frame bytes both stream hubs share: made on the
    // first call from the current frame ceiling, the same record afterwards.
    std::shared_ptr<oscnet::QueuedBytes> queued_frames();
    // The total of the reply bytes both stream hubs hold unsent, bounded at
    // oscnet::kUnsentReplyCeilings frame ceilings: made on the first call,
    // the same record afterwards.
    std::shared_ptr<oscnet::UnsentReplyBytes> unsent_replies();
    // What a connection thread of either hub that memory runs out for tells
    // its client (the "/fail" for a packet) and logs: made on the first
    // call, the same record afterwards.
    std::shared_ptr<oscnet::OutOfMemoryNotice> starved_connections();
    // While that total is past its bound, drops the connection of either
    // hub holding the most unsent reply bytes as one that does not read.
    void drop_slowest_readers();
    // The queued frames of the hub, up to what is left of its share of the
    // turn, handled in turn; true when one asked to quit.
    bool drain_tcp();
    bool drain_ws();
    // The queued MIDI messages, up to what is left of their share of the
    // turn, translated and shipped in turn.
    void drain_midi();
    // The three above in turn (TCP, WebSocket, MIDI); true when a frame
    // asked to quit. Called more than once a turn (before each datagram),
    // each input going on with the share it has left.
    bool take_inputs();
    // What one input has handed the loop in the current turn.
    struct TurnShare {
        std::size_t packets = 0;
        std::uint64_t bytes = 0;
    };
    // An input's share of the turn: true while it has handed the loop
    // fewer than kTurnShare packets and kTurnShareBytes bytes (theirs and
    // their replies'); at the share,
    // the next wait is told that the input may have more left.
    bool within_share(const TurnShare& taken) noexcept;
    // drain_tcp and drain_ws: the frames of `hub` up to the share, from
    // clients `client` names, "{kind} client {id}" in the warnings.
    template <class Hub>
    bool drain_frames(const std::unique_ptr<Hub>& hub, std::string_view kind, ClientId (*client)(std::uint64_t),
                      TurnShare& share);
    // An acceptor found the client ceiling reached: closes the stream
    // connection that has been silent longest among those not on the notify
    // list and without bus or tap streams or, when there is none, among
    // those without bus or tap streams, unless one closed before is still
    // going away.
    void make_room();
    // Opens the virtual MIDI input port (ALSA, or the given layer); it
    // signals loop_signal(). A second call replaces the hub.
    Status listen_midi(std::string_view port_name);
    Status listen_midi(std::string_view port_name, std::unique_ptr<midi::MidiPortLayer> layer);
    // Restores the bindings of "midi.json" at start (server_midi.cpp).
    void reload_midi_bindings(const server::DefStore& store);
    // "/midi_bind", "/midi_map", "/midi_unbind" persist the bindings
    // afterwards: the table is marked changed and written within
    // kBindingsWriteInterval. `address` is the command's, for the failure
    // notice.
    void persist_bindings(std::string_view address);
    // Writes the changed table now; nothing when there is no change to write.
    // A write that fails is logged and told to the clients on the notify list
    // ("/fail", the address of the binding command, "could not persist MIDI
    // bindings: " and the reason) once per change, and retried after
    // kBindingsRetryInterval until it succeeds.
    void store_bindings();
    [[nodiscard]] bool bindings_pending() const noexcept { return bindings_due_.has_value(); }

    // ---- client streams (server_streams.cpp) --------------------------------------
    void handle_bus_stream(const osc::Message& msg, const ClientId& sender);
    void handle_bus_tap(const osc::Message& msg, const ClientId& sender);
    void handle_bus_tap_stream(const osc::Message& msg, const ClientId& sender);
    // Drops the streams and tap references of connections that closed.
    void prune_disconnected();
    // Ends the streams of a UDP client (its tap references released).
    void end_udp_streams(const SockAddr& peer);
    // A UDP client sent something: its streams go on.
    void heard_from(const SockAddr& peer);
    // Ends the streams of UDP clients silent for kUdpStreamSilence.
    void expire_udp_streams();
    void pump_streams();
    void pump_tap_streams();
    // Adds a reference to the tap carrying `bus`, routing a free tap to it first.
    Status watch_bus(std::int32_t bus);
    // Removes one reference; the route is cleared when none is left.
    void release_bus(std::int32_t bus);
    [[nodiscard]] std::vector<osc::Value> stream_args(const BusStream& s) const;
    void send_tap_snapshots(const TapStream& s);
    // Removes the tap streams that match and returns their buses, in stream order.
    template <typename Pred>
    std::vector<std::int32_t> drop_tap_streams(Pred pred);
    [[nodiscard]] const std::vector<BusStream>& bus_streams() const noexcept { return bus_streams_; }
    [[nodiscard]] const std::vector<TapStream>& tap_streams() const noexcept { return tap_streams_; }

  private:
    OscServer(UdpSocket udp, engine::EngineHandle engine, translate::CmdTranslator translator, NrtBoxPtr nrt,
              double nominal_rate, double device_rate);

    // The one catch of `contained`, out of line.
    bool contain(const ClientId* to, std::string_view address, std::string_view text, void* work,
                 bool (*run)(void*)) noexcept;
    // Boundaries entered and not yet left.
    int contain_depth_ = 0;
    // Commands pushed to the engine so far: work that pushed any has
    // happened, and memory running out after that fails only its answer.
    std::uint64_t cmds_pushed_ = 0;

    // The three collections that follow every handled packet, every time-out
    // and every wake-up of the engine's LoopWake.
    void collect_all();
    // The turns of `run`, until one ends it.
    Status run_turns();
    // Up to kTurnShare datagrams, each handled in turn; true when one asked
    // to quit.
    Result<bool> take_datagrams();
    // What ended step 7's wait: a datagram to read, the LoopWake (engine
    // feedback, or a command the embedding host wrote), or the wait's end
    // (nothing at all after an interrupted wait).
    struct Ready {
        bool datagram = false;
        bool errors = false;  // the kernel queued errors of datagrams sent
        bool woken = false;
        bool timed_out = false;
    };
    // Waits on the UDP socket and the LoopWake for at most the current wait
    // (not at all while an input has packets left, and no longer than until
    // the bindings are due).
    Result<Ready> wait_for_input() const;
    // Tries the queued buffer installs in order; stops at the first that
    // still does not fit (their order is the order the jobs finished in).
    void retry_installs();
    // Pushes the set-buffer command and answers "/done"; false when the ring
    // is full. `answered`, when given, is set once the job is done (pushed),
    // before its answer is built.
    bool try_install(PendingInstall& job, bool* answered = nullptr);

    // Owned parts. The destructor releases the socket, the "nrt" thread, the
    // client streams, the segment, the TCP and WebSocket hubs, the MIDI port,
    // the definition store and last the "faust-compiler" thread, in that
    // order; everything else goes after them, last member first.
    std::optional<UdpSocket> udp_;
    engine::EngineHandle engine_;
    translate::CmdTranslator translator_;
    NrtBoxPtr nrt_;
    std::vector<ClientId> notify_;
    std::vector<BusStream> bus_streams_;
    std::vector<TapStream> tap_streams_;
    std::vector<std::int32_t> tap_bus_;    // per tap: the audio bus routed into it, -1 for free
    // Per tap: the engine's count of commands taken once it took the route.
    std::vector<std::uint64_t> tap_routed_at_;
    std::vector<std::uint32_t> tap_refs_;  // per tap: references that keep the route
    std::vector<float> tap_scratch_;       // reused for every snapshot
    std::vector<std::uint8_t> recv_buf_;
    std::shared_ptr<engine::Segment> segment_;  // the rings' segment, once attached
    std::optional<std::uint8_t> ring_side_;
    std::unique_ptr<osctcp::TcpHub> tcp_;
    std::unique_ptr<oscws::WsHub> ws_;
    std::unique_ptr<midi::MidiHub> midi_hub_;
    engine::CmdList midi_cmds_;  // reused for every MIDI message
    // An unreadable or malformed "midi.json" found at start: kept aside as
    // "midi.json.bad" before the first rewrite.
    bool midi_file_bad_ = false;
    std::optional<server::DefStore> store_;
    std::unique_ptr<faust::CompilerThread> compiler_;  // null only when it could not start
    std::vector<PendingSync> pending_syncs_;
    // TCP connections whose clients ended their sending side, each waiting
    // for the jobs submitted before the end (the id is unused).
    std::vector<PendingSync> pending_ends_;
    std::shared_ptr<ClientSlots> client_slots_;
    std::optional<TransportState> transport_;
    std::chrono::steady_clock::time_point started_;
    double nominal_rate_ = 0.0;
    double device_rate_ = 0.0;
    std::uint64_t nrt_submitted_ = 0;
    // The numbers of the buffer jobs not answered yet.
    std::set<std::uint64_t> nrt_outstanding_;
    std::uint64_t faust_submitted_ = 0;
    std::uint64_t faust_done_ = 0;
    // Names of persisted Faust definitions the reload at start sent to the
    // compile thread, once per record whose result is not yet collected. A
    // client's change to such a name in between takes it out, and the
    // reload's result is then dropped: the client's change is the newer one.
    std::multiset<std::string, std::less<>> faust_reloads_;
    // What the definition commands have read and changed: over the client
    // packet being handled, else over the message (handle_message).
    DefReads def_reads_;
    bool in_client_packet_ = false;
    std::uint64_t max_frame_ = kDefaultMaxFrame;
    std::uint64_t max_clients_ = kDefaultMaxClients;
    bool error_log_ = true;
    bool udp_wake_only_ = false;
    // An input stopped at its share this turn: the next wait returns at once.
    bool input_left_ = false;
    // The shares the stream inputs and MIDI have taken this turn.
    TurnShare tcp_share_, ws_share_, midi_share_;
    // Bytes of every reply sent so far: what a packet's replies cost.
    std::uint64_t reply_bytes_ = 0;
    std::shared_ptr<oscnet::QueuedBytes> queued_frames_;
    std::shared_ptr<oscnet::UnsentReplyBytes> unsent_replies_;
    std::shared_ptr<oscnet::OutOfMemoryNotice> starved_connections_;
    // The input threads' wake-up, and its count when the inputs were last
    // taken: a datagram that arrives after an input queued something is
    // handled after it.
    std::shared_ptr<const platform::WakeSignal> input_signal_;
    std::uint64_t inputs_seen_ = 0;
    // When the changed binding table is to be written; none while unchanged.
    std::optional<std::chrono::steady_clock::time_point> bindings_due_;
    // The binding command whose change is waiting to be written, and whether
    // the failure to write it has been told.
    std::string bindings_cmd_ = "/midi_bind";
    bool bindings_failure_told_ = false;
    const std::atomic<int>* stop_request_ = nullptr;

    // ---- warnings that repeat (server.cpp) ------------------------------------
    // One kind of repeated warning: at most one line a second, counting the
    // rest; `summary` opens the line that reports what was held back.
    struct LimitedWarning {
        std::string_view summary;
        logging::RateLimit limit;
        std::string_view target = kServerTarget;
    };
    // Logs `line` at WARN when its kind is due, else counts it.
    void warn_limited(LimitedWarning& kind, std::string line);
    // Every turn: lines held back that are now due, datagrams the kernel
    // dropped, engine overruns.
    void report_health();
    // Notes the kernel's running count of dropped datagrams.
    void note_udp_drops(std::uint32_t total);

    // Node events taken from the engine in one `collect_garbage` call, kept
    // for their capacity.
    std::vector<engine::NodeEvent> pending_events_;

    LimitedWarning fifo_full_warning_{"FAILURE: command FIFO full", {}};
    LimitedWarning refused_node_warning_{"engine rejected nodes (duplicate ID, bad target or full table)",
                                         {}};
    LimitedWarning refused_bundle_warning_{"timed bundles refused (schedule queue full)", {}};
    // What any client can provoke with one small packet, as often as it likes.
    LimitedWarning failure_warning_{"FAILURE replies", {}, "tarnweave::osc"};
    LimitedWarning malformed_udp_warning_{"malformed OSC packets from UDP clients", {}};
    LimitedWarning malformed_stream_warning_{"malformed OSC packets from stream and ring clients", {},
                                             kTransportsTarget};
    LimitedWarning send_failed_warning_{"failed sends to clients", {}};
    LimitedWarning reply_ring_warning_{"reply ring full: replies dropped", {}, kTransportsTarget};
    logging::RateLimit udp_drop_log_;
    logging::RateLimit overrun_log_;
    std::uint32_t udp_drops_seen_ = 0;
    std::uint32_t overruns_seen_ = 0;

    // Buffer installs waiting for room in the engine's command ring.
    std::deque<PendingInstall> pending_installs_;
    // Timed bundles pushed whose kind-5 record has not come back yet, and how
    // many of the next kind-5 records belong to bundles a clear discarded.
    std::uint64_t bundles_in_flight_ = 0;
    std::uint64_t cleared_window_ = 0;
    // The new nodes of each timed bundle in flight, by the serial it carries.
    std::unordered_map<std::uint64_t, std::vector<translate::CmdTranslator::SentNode>> bundle_nodes_;
    std::uint64_t bundle_serial_ = 0;
    bool view_dirty_ = false;
    // Node events: takes them off the ring, notes and notifies them.
    void take_events();
    void handle_events();
    // Command-ring slots held by future bundles being translated (cmd_slots).
    std::size_t held_slots_ = 0;
    // Persisted bindings and boot instances waiting for room in the command
    // ring (ship_boot_items), oldest first.
    std::deque<std::variant<server::PersistedBinding, server::BootInstance>> boot_items_;
    std::uint64_t abandoned_bundles_seen_ = 0;  // Counters::abandoned_bundles taken into account
    std::chrono::microseconds udp_wait_ = kUdpWait;

    // Commands the table knows (server_dispatch.cpp) reach the privates.
    friend struct CommandTable;

  public:
    // ---- fields and members added by the command families -------------------
    // (keep additions in blocks naming their concern)

    // ---- held memory (server_held.cpp) -----------------------------------------
    // Whether `sender` may queue another timed bundle at all: its own
    // bundles, those of all clients and the ledger's total below their
    // bounds. The refusal's text otherwise.
    [[nodiscard]] Status bundle_room(const ClientId& sender, std::uint64_t more = 0);
    // The room a timed bundle's own messages would take, tried in a
    // translation that is put back: the first refusal of bundle_room, if any.
    [[nodiscard]] Status weigh_bundle_messages(const osc::Bundle& bundle, const ClientId& sender);
    [[nodiscard]] Status weigh_elements(const osc::Bundle& bundle, const ClientId& sender, bool top,
                                        std::uint64_t& own, std::uint64_t& nested);
    // Packs a timed bundle's commands and counts them in the ledger and in
    // `sender`'s share; the refusal's text when they would pass a bound.
    [[nodiscard]] Status hold_timed(engine::cmd::Bundle& bundle, const ClientId& sender);
    // What one client's waiting timed bundles may hold, and all clients'
    // together, from the frame ceiling.
    [[nodiscard]] std::uint64_t bundle_bytes_per_client() const noexcept {
        return kBundleCeilingsPerClient * max_frame_;
    }
    // Logs where the ledger stands (at most once a second) when `text` is a
    // refusal for want of room in it.
    void note_held_refusal(std::string_view text);
    static constexpr std::uint64_t kBundleCeilingsPerClient = 4;
    static constexpr std::uint64_t kBundleCeilings = 16;

  private:
    // The bytes each client's waiting timed bundles hold; an entry goes once
    // its bundles are all dropped.
    std::vector<std::pair<ClientId, std::shared_ptr<std::atomic<std::uint64_t>>>> bundle_shares_;
    std::shared_ptr<std::atomic<std::uint64_t>> bundle_share(const ClientId& sender);
    LimitedWarning held_memory_warning_{"requests refused for want of memory for clients", {}};

  public:
};

}  // namespace tarnweave::oscserver
