// OSC 1.0 wire codec.
//
// Layout: every item is padded to a multiple of 4 bytes, numbers are
// big-endian. A message is an address string, a type tag string starting
// with ',' and the argument data in tag order; strings end with 1 to 4 NUL
// bytes, blobs are a 32-bit size, the bytes and zero padding. A bundle is
// "#bundle\0", an 8-byte time tag and elements, each a 32-bit size followed
// by a packet of that many bytes, up to the end of the bytes.
//
// The decoder trusts nothing: every read is checked against the end of the
// region it belongs to (the whole packet, or one bundle element), and both
// bundle and array nesting are capped so that a hostile packet cannot
// exhaust the stack. `decode_packet_bounded` also bounds the argument
// values by the packet's size before building any, so that bytes that carry
// no data ('T' tags) cannot each become a 40-byte value. Padding must be zero, as liblo and other strict
// decoders demand; a message with no type tag string at all (an old OSC
// dialect) decodes as a message without arguments.
#include "core/osc.hpp"
#include "core/osc_peek.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <string>

namespace tarnweave::osc {

namespace {

// Deeper nesting than this is treated as hostile input. Each level costs one
// decoder stack frame; real packets nest two or three levels at most.
constexpr int kMaxBundleDepth = 32;
constexpr int kMaxArrayDepth = 32;

// The bytes of an argument whose size its tag alone gives (none for the
// tags that carry no bytes); nothing for strings, blobs and unknown tags.
constexpr std::optional<std::size_t> fixed_size(char tag) noexcept {
    switch (tag) {
        case 'i':
        case 'f':
        case 'c':
        case 'r':
        case 'm':
            return 4;
        case 'h':
        case 'd':
        case 't':
            return 8;
        case 'T':
        case 'F':
        case 'N':
        case 'I':
            return 0;
        default:
            return std::nullopt;
    }
}

constexpr std::size_t pad4(std::size_t n) noexcept {
    return (n + 3) & ~std::size_t{3};
}

std::uint32_t load_u32(const std::uint8_t* p) noexcept {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

std::uint64_t load_u64(const std::uint8_t* p) noexcept {
    return (std::uint64_t{load_u32(p)} << 32) | load_u32(p + 4);
}

// The argument list of a message of millions of arguments is hundreds of
// megabytes, filled once and soon freed: asking for huge pages for it (where
// the system grants them) saves most of its page faults, which would
// otherwise cost more than the decoding. Only advice.
void advise_huge_pages(const void* p, std::size_t bytes) noexcept {
    constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
    if (bytes < 4 * kHuge) return;
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t lo = (at + kHuge - 1) / kHuge * kHuge;
    const std::uintptr_t hi = (at + bytes) / kHuge * kHuge;
    if (hi > lo) (void)::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);
}

std::string tag_text(char tag) {
    const auto u = static_cast<unsigned char>(tag);
    if (u >= 0x20 && u < 0x7f) return std::string("'") + tag + "'";
    static const char* hex = "0123456789abcdef";
    return std::string("byte 0x") + hex[u >> 4] + hex[u & 15];
}

// Reads one packet region [pos, end) of `data`. Offsets in error texts are
// counted from the start of the whole packet. On failure `err` is set and
// the partly built output is discarded by the caller.
class Decoder {
  public:
    // `values_limit`: the argument values all messages together may hold;
    // none, no bound (and no counting).
    Decoder(std::span<const std::uint8_t> data, std::optional<std::size_t> values_limit)
        : data_(data), values_limit_(values_limit), values_left_(values_limit.value_or(0)) {}

    bool packet(std::size_t begin, std::size_t end, int depth, Packet& out);
    // Only the checks of `packet`: nothing is built.
    bool check(std::size_t begin, std::size_t end);
    // One argument of type `tag` at `pos`, appended to `out` (only checked
    // when `out` is null); advances `pos` past it.
    bool arg(char tag, std::size_t& pos, std::size_t end, std::size_t arg_no, std::vector<Value>* out);
    std::string err;

  private:
    bool fail(std::string text) {
        err = std::move(text);
        return false;
    }
    // With `out` null, every check is made and nothing is built.
    bool message(std::size_t begin, std::size_t end, Message* out);
    bool bundle(std::size_t begin, std::size_t end, int depth, Bundle& out);
    // Reads an OSC string at `pos`, checking its terminator and padding;
    // advances `pos` past the padding.
    // `arg_no` is 0 for the address and the type tag string.
    bool read_string(std::size_t& pos, std::size_t end, const char* what, std::size_t arg_no,
                     std::string_view& out);
    bool need(std::size_t pos, std::size_t end, std::size_t n, std::size_t arg, char tag);
    bool args(std::string_view tags, std::size_t& ti, std::size_t& pos, std::size_t end, int depth,
              std::vector<Value>* out, std::size_t& arg_no);

    std::span<const std::uint8_t> data_;
    std::optional<std::size_t> values_limit_;
    std::size_t values_left_;
};

bool Decoder::packet(std::size_t begin, std::size_t end, int depth, Packet& out) {
    if (begin >= end) return fail("empty packet at byte " + std::to_string(begin));
    const auto first = data_[begin];
    if (first == '/') {
        Message m;
        if (!message(begin, end, &m)) return false;
        out = std::move(m);
        return true;
    }
    if (first == '#') {
        if (depth >= kMaxBundleDepth) {
            return fail("bundles nested more than " + std::to_string(kMaxBundleDepth) + " deep");
        }
        Bundle b;
        if (!bundle(begin, end, depth, b)) return false;
        out = std::move(b);
        return true;
    }
    return fail("not an OSC packet at byte " + std::to_string(begin) + ": starts with " +
                tag_text(static_cast<char>(first)) + ", neither '/' (message) nor '#' (bundle)");
}

bool Decoder::check(std::size_t begin, std::size_t end) {
    if (begin < end && data_[begin] == '/') return message(begin, end, nullptr);
    // Bundles are checked the only way there is, by decoding them.
    Packet p;
    return packet(begin, end, 0, p);
}

bool Decoder::read_string(std::size_t& pos, std::size_t end, const char* label, std::size_t arg_no,
                          std::string_view& out) {
    // The label is only built on failure: decoding a valid string allocates nothing here.
    const auto what = [&] {
        return arg_no == 0 ? std::string(label) : std::string(label) + " " + std::to_string(arg_no);
    };
    const auto* base = data_.data();
    const void* nul = std::memchr(base + pos, 0, end - pos);
    if (nul == nullptr) return fail(what() + " at byte " + std::to_string(pos) + " has no terminating NUL");
    const auto len = static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - (base + pos));
    const std::size_t padded = pad4(len + 1);
    if (padded > end - pos) {
        return fail(what() + " at byte " + std::to_string(pos) + ": its padding runs past the end (" +
                    std::to_string(padded) + " bytes needed, " + std::to_string(end - pos) + " left)");
    }
    for (std::size_t i = len + 1; i < padded; ++i) {
        if (base[pos + i] != 0) {
            return fail(what() + " at byte " + std::to_string(pos) + ": padding byte " +
                        std::to_string(pos + i) + " is not zero");
        }
    }
    out = std::string_view(reinterpret_cast<const char*>(base + pos), len);
    pos += padded;
    return true;
}

bool Decoder::message(std::size_t begin, std::size_t end, Message* out) {
    std::size_t pos = begin;
    std::string_view address;
    if (!read_string(pos, end, "address", 0, address)) return false;
    if (out != nullptr) out->address.assign(address);
    // Some old senders omit the type tag string; with nothing left there is
    // nothing to misread, so that is a message without arguments.
    if (pos == end) return true;
    if (data_[pos] != ',') {
        return fail("missing type tag string after the address: byte " + std::to_string(pos) + " is " +
                    tag_text(static_cast<char>(data_[pos])) + ", not ','");
    }
    std::string_view tags;
    if (!read_string(pos, end, "type tag string", 0, tags)) return false;
    tags.remove_prefix(1);
    if (values_limit_) {
        // Every tag but ']' makes one value; counted before any is built.
        const auto values = tags.size() - static_cast<std::size_t>(std::count(tags.begin(), tags.end(), ']'));
        if (values > values_left_) {
            return fail("message at byte " + std::to_string(begin) + " has " + std::to_string(values) +
                        " argument values; a packet of " + std::to_string(data_.size()) + " bytes may hold " +
                        std::to_string(*values_limit_) + " in all");
        }
        values_left_ -= values;
    }
    if (out != nullptr) {
        out->args.reserve(tags.size());
        advise_huge_pages(out->args.data(), out->args.capacity() * sizeof(Value));
    }
    std::size_t ti = 0;
    std::size_t arg_no = 0;
    return args(tags, ti, pos, end, 0, out != nullptr ? &out->args : nullptr, arg_no);
}

// Reads arguments for tags[ti...] until the tags end (depth 0) or the ']'
// closing the current array (depth > 0).
bool Decoder::args(std::string_view tags, std::size_t& ti, std::size_t& pos, std::size_t end, int depth,
                   std::vector<Value>* out, std::size_t& arg_no) {
    while (ti < tags.size()) {
        const char tag = tags[ti++];
        if (tag == ']') {
            if (depth == 0)
                return fail("type tag ']' at position " + std::to_string(ti) + " closes no array");
            return true;
        }
        if (tag == '[') {
            if (depth >= kMaxArrayDepth) {
                return fail("arrays nested more than " + std::to_string(kMaxArrayDepth) + " deep");
            }
            Array a;
            if (!args(tags, ti, pos, end, depth + 1, out != nullptr ? &a.items : nullptr, arg_no)) return false;
            if (out == nullptr) continue;
            // The items grew by doubling; keep only what they use.
            if (a.items.capacity() > a.items.size()) a.items.shrink_to_fit();
            out->emplace_back(std::move(a));
            continue;
        }
        ++arg_no;
        // The common numbers inline: a message of millions of them spends
        // its decoding here. Anything short of its four bytes goes the
        // general way, which reports it.
        if ((tag == 'i' || tag == 'f') && end - pos >= 4) {
            const std::uint32_t bits = load_u32(data_.data() + pos);
            pos += 4;
            if (out == nullptr) continue;
            if (tag == 'i') {
                out->emplace_back(static_cast<std::int32_t>(bits));
            } else {
                out->emplace_back(std::bit_cast<float>(bits));
            }
            continue;
        }
        if (!arg(tag, pos, end, arg_no, out)) return false;
    }
    if (depth > 0) return fail("type tag '[' is never closed by ']'");
    return true;
}

bool Decoder::need(std::size_t pos, std::size_t end, std::size_t n, std::size_t arg_no, char tag) {
    if (n <= end - pos) return true;
    return fail("argument " + std::to_string(arg_no) + " (" + tag_text(tag) + ") at byte " +
                std::to_string(pos) + " needs " + std::to_string(n) + " bytes, " + std::to_string(end - pos) +
                " left");
}

bool Decoder::arg(char tag, std::size_t& pos, std::size_t end, std::size_t arg_no, std::vector<Value>* out) {
    const auto* p = data_.data() + pos;
    // Checking only: the sizes and the padding, no value.
    if (out == nullptr) {
        if (const std::optional<std::size_t> size = fixed_size(tag)) {
            if (*size != 0 && !need(pos, end, *size, arg_no, tag)) return false;
            pos += *size;
            return true;
        }
        // Strings, blobs and unknown tags below, checked in place: a string
        // of hundreds of megabytes is walked, never copied.
    }
    switch (tag) {
        case 'i':
            if (!need(pos, end, 4, arg_no, tag)) return false;
            out->emplace_back(static_cast<std::int32_t>(load_u32(p)));
            pos += 4;
            return true;
        case 'f':
            if (!need(pos, end, 4, arg_no, tag)) return false;
            out->emplace_back(std::bit_cast<float>(load_u32(p)));
            pos += 4;
            return true;
        case 'h':
            if (!need(pos, end, 8, arg_no, tag)) return false;
            out->emplace_back(static_cast<std::int64_t>(load_u64(p)));
            pos += 8;
            return true;
        case 'd':
            if (!need(pos, end, 8, arg_no, tag)) return false;
            out->emplace_back(std::bit_cast<double>(load_u64(p)));
            pos += 8;
            return true;
        case 't':
            if (!need(pos, end, 8, arg_no, tag)) return false;
            out->emplace_back(TimeTag{load_u32(p), load_u32(p + 4)});
            pos += 8;
            return true;
        case 'c':
            // A char travels as a 32-bit integer; the character is its low byte.
            if (!need(pos, end, 4, arg_no, tag)) return false;
            out->emplace_back(Char{static_cast<char>(p[3])});
            pos += 4;
            return true;
        case 'r': {
            if (!need(pos, end, 4, arg_no, tag)) return false;
            Colour c;
            std::memcpy(c.rgba, p, 4);
            out->emplace_back(c);
            pos += 4;
            return true;
        }
        case 'm': {
            if (!need(pos, end, 4, arg_no, tag)) return false;
            MidiMsg m;
            std::memcpy(m.bytes, p, 4);
            out->emplace_back(m);
            pos += 4;
            return true;
        }
        case 's': {
            std::string_view s;
            if (!read_string(pos, end, "string argument", arg_no, s)) return false;
            if (out != nullptr) out->emplace_back(std::in_place_type<std::string>, s);
            return true;
        }
        case 'b': {
            if (!need(pos, end, 4, arg_no, tag)) return false;
            const auto size = static_cast<std::int32_t>(load_u32(p));
            if (size < 0) {
                return fail("blob argument " + std::to_string(arg_no) + " at byte " + std::to_string(pos) +
                            " has a negative size " + std::to_string(size));
            }
            const auto n = static_cast<std::size_t>(size);
            const std::size_t padded = pad4(n);
            const std::size_t left = end - pos - 4;
            if (padded > left) {
                return fail("blob argument " + std::to_string(arg_no) + " at byte " + std::to_string(pos) +
                            " of " + std::to_string(n) + " bytes (" + std::to_string(padded) +
                            " with padding) runs past the end, " + std::to_string(left) + " left");
            }
            const auto* d = p + 4;
            for (std::size_t i = n; i < padded; ++i) {
                if (d[i] != 0) {
                    return fail("blob argument " + std::to_string(arg_no) + " at byte " +
                                std::to_string(pos) + ": padding byte " + std::to_string(pos + 4 + i) +
                                " is not zero");
                }
            }
            if (out != nullptr) out->emplace_back(Blob{std::vector<std::uint8_t>(d, d + n)});
            pos += 4 + padded;
            return true;
        }
        case 'T':
            out->emplace_back(std::in_place_type<bool>, true);
            return true;
        case 'F':
            out->emplace_back(std::in_place_type<bool>, false);
            return true;
        case 'N':
            out->emplace_back(Nil{});
            return true;
        case 'I':
            out->emplace_back(Inf{});
            return true;
        default:
            return fail("unknown type tag " + tag_text(tag) + " for argument " + std::to_string(arg_no));
    }
}

bool Decoder::bundle(std::size_t begin, std::size_t end, int depth, Bundle& out) {
    static constexpr std::uint8_t kHeader[8] = {'#', 'b', 'u', 'n', 'd', 'l', 'e', 0};
    const std::size_t len = end - begin;
    if (len < 8 || std::memcmp(data_.data() + begin, kHeader, 8) != 0) {
        return fail("packet at byte " + std::to_string(begin) + " starts with '#' but not with \"#bundle\"");
    }
    if (len < 16) {
        return fail("bundle at byte " + std::to_string(begin) + " is " + std::to_string(len) +
                    " bytes long, too short for its time tag");
    }
    out.time = TimeTag{load_u32(data_.data() + begin + 8), load_u32(data_.data() + begin + 12)};
    // Room for the elements whose sizes hold up, counted first, so that the
    // list does not grow by doubling; the loop below reports any fault.
    std::size_t count = 0;
    for (std::size_t at = begin + 16; end - at >= 4; ++count) {
        const auto size = static_cast<std::int32_t>(load_u32(data_.data() + at));
        if (size <= 0 || size % 4 != 0 || static_cast<std::size_t>(size) > end - at - 4) break;
        at += 4 + static_cast<std::size_t>(size);
    }
    out.elements.reserve(count);
    std::size_t pos = begin + 16;
    while (pos < end) {
        if (end - pos < 4) {
            return fail("bundle element at byte " + std::to_string(pos) + ": its size needs 4 bytes, " +
                        std::to_string(end - pos) + " left");
        }
        const auto size = static_cast<std::int32_t>(load_u32(data_.data() + pos));
        const auto where = [&] { return "bundle element at byte " + std::to_string(pos); };
        if (size <= 0) return fail(where() + " has size " + std::to_string(size) + ", not a positive size");
        const auto n = static_cast<std::size_t>(size);
        if (n % 4 != 0) return fail(where() + " has size " + std::to_string(n) + ", not a multiple of 4");
        if (n > end - pos - 4) {
            return fail(where() + " has size " + std::to_string(n) + ", past the end (" +
                        std::to_string(end - pos - 4) + " bytes left)");
        }
        Packet element;
        if (!packet(pos + 4, pos + 4 + n, depth + 1, element)) return false;
        out.elements.push_back(std::move(element));
        pos += 4 + n;
    }
    return true;
}

// ---- encoding ---------------------------------------------------------------

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    const std::uint8_t b[4] = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                               static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    out.insert(out.end(), b, b + 4);
}

void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
    put_u32(out, static_cast<std::uint32_t>(v >> 32));
    put_u32(out, static_cast<std::uint32_t>(v));
}

void put_zeros_to_4(std::vector<std::uint8_t>& out) {
    out.resize(pad4(out.size()), 0);
}

// Strings stop at an embedded NUL: the wire cannot carry one, and writing
// past it would produce a packet this decoder rejects.
void put_string(std::vector<std::uint8_t>& out, std::string_view s) {
    s = s.substr(0, s.find('\0'));
    out.insert(out.end(), s.begin(), s.end());
    out.push_back(0);
    put_zeros_to_4(out);
}

void put_tags(std::vector<std::uint8_t>& out, const std::vector<Value>& values) {
    for (const auto& v : values) {
        switch (v.index()) {
            case 0:
                out.push_back('i');
                break;
            case 1:
                out.push_back('f');
                break;
            case 2:
                out.push_back('s');
                break;
            case 3:
                out.push_back('b');
                break;
            case 4:
                out.push_back('t');
                break;
            case 5:
                out.push_back('h');
                break;
            case 6:
                out.push_back('d');
                break;
            case 7:
                out.push_back('c');
                break;
            case 8:
                out.push_back('r');
                break;
            case 9:
                out.push_back('m');
                break;
            case 10:
                out.push_back(std::get<bool>(v) ? 'T' : 'F');
                break;
            case 11:
                out.push_back('[');
                put_tags(out, std::get<Array>(v).items);
                out.push_back(']');
                break;
            case 12:
                out.push_back('N');
                break;
            case 13:
                out.push_back('I');
                break;
            default:
                break;
        }
    }
}

void put_data(std::vector<std::uint8_t>& out, const std::vector<Value>& values) {
    for (const auto& v : values) {
        switch (v.index()) {
            case 0:
                put_u32(out, static_cast<std::uint32_t>(std::get<std::int32_t>(v)));
                break;
            case 1:
                put_u32(out, std::bit_cast<std::uint32_t>(std::get<float>(v)));
                break;
            case 2:
                put_string(out, std::get<std::string>(v));
                break;
            case 3: {
                const auto& bytes = std::get<Blob>(v).bytes;
                put_u32(out, static_cast<std::uint32_t>(bytes.size()));
                out.insert(out.end(), bytes.begin(), bytes.end());
                put_zeros_to_4(out);
                break;
            }
            case 4: {
                const auto& t = std::get<TimeTag>(v);
                put_u32(out, t.seconds);
                put_u32(out, t.fraction);
                break;
            }
            case 5:
                put_u64(out, static_cast<std::uint64_t>(std::get<std::int64_t>(v)));
                break;
            case 6:
                put_u64(out, std::bit_cast<std::uint64_t>(std::get<double>(v)));
                break;
            case 7:
                put_u32(out, static_cast<unsigned char>(std::get<Char>(v).c));
                break;
            case 8:
                out.insert(out.end(), std::get<Colour>(v).rgba, std::get<Colour>(v).rgba + 4);
                break;
            case 9:
                out.insert(out.end(), std::get<MidiMsg>(v).bytes, std::get<MidiMsg>(v).bytes + 4);
                break;
            case 11:
                put_data(out, std::get<Array>(v).items);
                break;
            default:
                break;  // T, F, N, I carry no data
        }
    }
}

void put_message(std::vector<std::uint8_t>& out, const Message& m) {
    put_string(out, m.address);
    out.push_back(',');
    put_tags(out, m.args);
    out.push_back(0);
    put_zeros_to_4(out);
    put_data(out, m.args);
}

void put_packet(std::vector<std::uint8_t>& out, const Packet& p) {
    if (const auto* m = std::get_if<Message>(&p)) {
        put_message(out, *m);
        return;
    }
    const auto& b = std::get<Bundle>(p);
    static constexpr std::uint8_t kHeader[8] = {'#', 'b', 'u', 'n', 'd', 'l', 'e', 0};
    out.insert(out.end(), kHeader, kHeader + 8);
    put_u32(out, b.time.seconds);
    put_u32(out, b.time.fraction);
    for (const auto& e : b.elements) {
        // Write the element in place, then fill in its size: one buffer, no
        // per-element copies.
        const std::size_t at = out.size();
        put_u32(out, 0);
        put_packet(out, e);
        const auto n = static_cast<std::uint32_t>(out.size() - at - 4);
        out[at] = static_cast<std::uint8_t>(n >> 24);
        out[at + 1] = static_cast<std::uint8_t>(n >> 16);
        out[at + 2] = static_cast<std::uint8_t>(n >> 8);
        out[at + 3] = static_cast<std::uint8_t>(n);
    }
}

Result<Packet> decode(std::span<const std::uint8_t> bytes, std::optional<std::size_t> values_limit) {
    Decoder d(bytes, values_limit);
    Packet p;
    if (!d.packet(0, bytes.size(), 0, p)) return error(std::move(d.err));
    return p;
}

}  // namespace

Result<Packet> decode_packet(std::span<const std::uint8_t> bytes) {
    return decode(bytes, std::nullopt);
}

Status check_packet_bounded(std::span<const std::uint8_t> bytes) {
    Decoder d(bytes, bytes.size() / 4 + kFreeArgumentValues);
    if (!d.check(0, bytes.size())) return error(std::move(d.err));
    return ok_status();
}

std::optional<MessageHead> peek_message(std::span<const std::uint8_t> bytes, std::size_t count) {
    if (bytes.empty() || bytes[0] != '/') return std::nullopt;
    const auto* base = bytes.data();
    const auto string_at = [&](std::size_t pos, std::string_view& out) -> std::optional<std::size_t> {
        if (pos >= bytes.size()) return std::nullopt;
        const void* nul = std::memchr(base + pos, 0, bytes.size() - pos);
        if (nul == nullptr) return std::nullopt;
        const auto len = static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - (base + pos));
        if (pad4(len + 1) > bytes.size() - pos) return std::nullopt;
        out = std::string_view(reinterpret_cast<const char*>(base + pos), len);
        return pos + pad4(len + 1);
    };
    MessageHead head;
    std::string_view tags;
    const auto data = string_at(0, head.address);
    if (!data) return std::nullopt;
    if (*data == bytes.size()) return head;
    if (bytes[*data] != ',') return std::nullopt;
    auto pos = string_at(*data, tags);
    if (!pos) return std::nullopt;
    tags.remove_prefix(1);
    int depth = 0;
    for (const char t : tags) {
        if (t == ']') {
            depth = std::max(depth - 1, 0);
        } else {
            if (depth == 0) ++head.arg_count;
            if (t == '[') ++depth;
        }
    }
    // Only plain leading values are read; an array among them ends the head.
    // A string or blob is checked where it lies and seen through a view.
    Decoder d(bytes, std::nullopt);
    std::vector<Value> one;
    for (std::size_t i = 0; i < count && i < tags.size(); ++i) {
        const char tag = tags[i];
        if (tag == '[' || tag == ']') break;
        const std::size_t at = *pos;
        HeadArg arg{tag, Nil{}, {}};
        if (tag == 's' || tag == 'b') {
            if (!d.arg(tag, *pos, bytes.size(), i + 1, nullptr)) return std::nullopt;
            if (tag == 's')
                arg.bytes = bytes.subspan(at, static_cast<std::size_t>(
                                                  static_cast<const std::uint8_t*>(
                                                      std::memchr(base + at, 0, bytes.size() - at)) -
                                                  (base + at)));
            else
                arg.bytes = bytes.subspan(at + 4, load_u32(base + at));
        } else {
            one.clear();
            if (!d.arg(tag, *pos, bytes.size(), i + 1, &one) || one.size() != 1) return std::nullopt;
            arg.value = std::move(one.front());
        }
        head.args.push_back(std::move(arg));
    }
    return head;
}

namespace {

// The walk of count_arguments over one packet region: it stops at the first
// part that is not well formed. A carried packet is walked by a counter of
// its own, whose faults end only that walk: the packet around it decodes
// whatever its blobs hold.
class ArgumentCounter {
  public:
    // Carried packets inside carried packets are walked this deep; a server
    // decodes the packet of a carrier it handles, and the carriers in that
    // packet only if it dispatches them.
    static constexpr int kMaxCarriedDepth = 4;

    ArgumentCounter(std::span<const std::uint8_t> data, std::span<const std::string_view> carriers,
                    int carried)
        : data_(data), carriers_(carriers), carried_(carried) {}

    void packet(std::size_t begin, std::size_t end, int depth) {
        if (faulted_ || begin >= end) return fault();
        // Each message and each bundle is a part, whatever it holds.
        ++parts_;
        if (data_[begin] == '/') return message(begin, end);
        static constexpr std::uint8_t kHeader[8] = {'#', 'b', 'u', 'n', 'd', 'l', 'e', 0};
        if (depth >= kMaxBundleDepth || end - begin < 16 ||
            std::memcmp(data_.data() + begin, kHeader, 8) != 0)
            return fault();
        for (std::size_t pos = begin + 16; pos < end && !faulted_;) {
            if (end - pos < 4) return fault();
            const std::uint32_t size = load_u32(data_.data() + pos);
            if (size == 0 || size > end - pos - 4) return fault();
            packet(pos + 4, pos + 4 + size, depth + 1);
            pos += 4 + std::size_t{size};
        }
    }

    [[nodiscard]] std::uint64_t count() const noexcept { return count_; }
    [[nodiscard]] std::uint64_t parts() const noexcept { return parts_; }

  private:
    void fault() noexcept { faulted_ = true; }

    // The end of the padded string at `pos`, or none.
    std::optional<std::size_t> string_end(std::size_t pos, std::size_t end, std::string_view& out) const {
        if (pos >= end) return std::nullopt;
        const void* nul = std::memchr(data_.data() + pos, 0, end - pos);
        if (nul == nullptr) return std::nullopt;
        const auto len =
            static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - (data_.data() + pos));
        if (pad4(len + 1) > end - pos) return std::nullopt;
        out = std::string_view(reinterpret_cast<const char*>(data_.data() + pos), len);
        return pos + pad4(len + 1);
    }

    void message(std::size_t begin, std::size_t end) {
        std::string_view address;
        const auto tags_at = string_end(begin, end, address);
        if (!tags_at) return fault();
        if (*tags_at == end) return;  // no type tag string: no arguments
        std::string_view tags;
        const auto data_at = data_[*tags_at] == ',' ? string_end(*tags_at, end, tags) : std::nullopt;
        if (!data_at) return fault();
        tags.remove_prefix(1);
        count_ += tags.size() - static_cast<std::size_t>(std::count(tags.begin(), tags.end(), ']'));
        if (carried_ >= kMaxCarriedDepth ||
            std::find(carriers_.begin(), carriers_.end(), address) == carriers_.end())
            return;
        // A carrier's arguments are stepped over to reach its blobs.
        std::size_t pos = *data_at;
        for (const char tag : tags) {
            if (const std::optional<std::size_t> size = fixed_size(tag)) {
                if (*size > end - pos) return fault();
                pos += *size;
                continue;
            }
            switch (tag) {
                case '[':
                case ']':
                    continue;
                case 's': {
                    std::string_view s;
                    const auto next = string_end(pos, end, s);
                    if (!next) return fault();
                    pos = *next;
                    continue;
                }
                case 'b': {
                    if (end - pos < 4) return fault();
                    const std::size_t n = load_u32(data_.data() + pos);
                    if (pad4(n) > end - pos - 4) return fault();
                    ArgumentCounter inner(data_, carriers_, carried_ + 1);
                    inner.packet(pos + 4, pos + 4 + n, 0);
                    count_ += inner.count();
                    parts_ += inner.parts();
                    pos += 4 + pad4(n);
                    continue;
                }
                default:
                    return fault();
            }
        }
    }

    std::span<const std::uint8_t> data_;
    std::span<const std::string_view> carriers_;
    int carried_;
    std::uint64_t count_ = 0;
    std::uint64_t parts_ = 0;
    bool faulted_ = false;
};

}  // namespace

PacketTally tally_packet(std::span<const std::uint8_t> bytes, std::span<const std::string_view> carriers) {
    ArgumentCounter counter(bytes, carriers, 0);
    counter.packet(0, bytes.size(), 0);
    return PacketTally{counter.count(), counter.parts()};
}

std::uint64_t count_arguments(std::span<const std::uint8_t> bytes,
                              std::span<const std::string_view> carriers) {
    return tally_packet(bytes, carriers).arguments;
}

Result<Packet> decode_packet_bounded(std::span<const std::uint8_t> bytes) {
    return decode(bytes, bytes.size() / 4 + kFreeArgumentValues);
}

std::vector<std::uint8_t> encode_packet(const Packet& packet) {
    std::vector<std::uint8_t> out;
    out.reserve(128);
    put_packet(out, packet);
    return out;
}

std::vector<std::uint8_t> encode_message(const Message& message) {
    std::vector<std::uint8_t> out;
    out.reserve(64 + 16 * message.args.size());
    put_message(out, message);
    return out;
}

}  // namespace tarnweave::osc
