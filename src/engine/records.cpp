/*
 * Turns a bundle's command list into a compact byte stream and rebuilds single commands from it.
 * Two tables built at compile time and indexed by variant tag give each command type's byte size
 * and its rebuilding function. The sizing functions and pack() share the size table, so a size
 * predicted before packing agrees with the bytes written.
 */
#include "src/engine/records.hpp"

#include <array>
#include <cstring>
#include <utility>

namespace tarnweave::engine {

namespace {

template <std::size_t I>
using Alternative = std::variant_alternative_t<I, Cmd::Variant>;

// A command packs when it owns nothing: its bytes are the whole of it.
template <std::size_t I>
inline constexpr bool kPlain = std::is_trivially_copyable_v<Alternative<I>>;

using Unpacker = Cmd (*)(const std::uint8_t*) noexcept;

template <std::size_t I>
Cmd unpack_one(const std::uint8_t* bytes) noexcept {
    // Copied out rather than read in place, since a packed record can start at any byte offset.
    Alternative<I> c;
    std::memcpy(static_cast<void*>(&c), bytes, sizeof c);
    return Cmd(std::move(c));
}

template <std::size_t... I>
constexpr std::array<Unpacker, sizeof...(I)> unpackers(std::index_sequence<I...>) {
    return {[] {
        if constexpr (kPlain<I>)
            return Unpacker{&unpack_one<I>};
        else
            return Unpacker{nullptr};
    }()...};
}

template <std::size_t... I>
constexpr std::array<std::size_t, sizeof...(I)> plain_sizes(std::index_sequence<I...>) {
    // Zero is free to mean "not packed", because even the empty ClearSched has a size of 1.
    return {(kPlain<I> ? sizeof(Alternative<I>) : std::size_t{0})...};
}

constexpr std::size_t kAlternatives = std::variant_size_v<Cmd::Variant>;
constexpr auto kUnpackers = unpackers(std::make_index_sequence<kAlternatives>{});
constexpr auto kPlainSizes = plain_sizes(std::make_index_sequence<kAlternatives>{});
static_assert(kAlternatives < 0xFF, "a command's tag must fit below the kept tag");

}  // namespace

std::size_t TimedCmds::plain_size(std::size_t tag) noexcept {
    return tag < kAlternatives ? kPlainSizes[tag] : 0;
}

// The tag must have a non-zero plain_size(); the table entry of any other type is null.
Cmd TimedCmds::unpack(std::uint8_t tag, const std::uint8_t* bytes) noexcept {
    return kUnpackers[tag](bytes);
}

std::size_t TimedCmds::packed_bytes(std::span<const Cmd> cmds) noexcept {
    std::size_t n = 0;
    for (const Cmd& c : cmds) n += 1 + plain_size(c.tag());
    return n;
}

// For SetControl, AddSynth and Free this is (1 + 12) + 1 + (1 + 4) = 19 bytes, plus one
// sizeof(Cmd) for AddSynth.
std::size_t TimedCmds::held_bytes_of(std::span<const Cmd> cmds) noexcept {
    std::size_t n = packed_bytes(cmds);
    for (const Cmd& c : cmds)
        if (plain_size(c.tag()) == 0) n += sizeof(Cmd);
    return n;
}

std::size_t TimedCmds::held_bytes() const noexcept {
    return packed_.capacity() + kept_.capacity() * sizeof(Cmd);
}

void TimedCmds::pack() {
    // Packing twice would lose commands: after the first pass kept_ holds only those that own
    // something.
    if (!packed_.empty() || kept_.empty()) return;
    std::size_t kept = 0;
    for (const Cmd& c : kept_)
        if (plain_size(c.tag()) == 0) ++kept;
    std::vector<std::uint8_t> bytes;
    bytes.reserve(packed_bytes(kept_));
    CmdList rest;
    rest.reserve(kept);
    // Nothing below allocates: the commands are moved only once both lists
    // are certain.
    for (Cmd& c : kept_) {
        const std::size_t size = plain_size(c.tag());
        if (size == 0) {
            bytes.push_back(kKept);
            // Order matters: the nth kKept tag stands for the nth entry of this list.
            rest.push_back(std::move(c));
            continue;
        }
        bytes.push_back(static_cast<std::uint8_t>(c.tag()));
        std::visit(
            [&](const auto& alt) {
                const auto* p = reinterpret_cast<const std::uint8_t*>(&alt);
                bytes.insert(bytes.end(), p, p + size);
            },
            c.v);
    }
    // Taken before kept_ shrinks to the commands kept whole.
    count_ = kept_.size();
    packed_ = std::move(bytes);
    kept_ = std::move(rest);
}

}  // namespace tarnweave::engine
