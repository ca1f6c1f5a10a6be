// A client of a shared segment's rings, written from the layout alone: it
// maps the segment file, writes packets into ring A (offset 64, to the
// server) and reads replies from ring B (offset 65664).
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/osc.hpp"

namespace tw_test {

// Maps a segment file read-write and exchanges OSC messages through it as length-prefixed records
// in two 65536-byte rings. Sending writes a record at ring A's head and then advances that head;
// receiving polls ring B until its head and tail differ, copies one record out and advances the
// tail. Heads and tails count bytes without being reduced, and only the data index is taken modulo
// 65536. The mapping lasts as long as the object, which cannot be copied because its destructor
// unmaps it.
struct RingClient {
    using Bytes = std::vector<std::uint8_t>;
    // Stays null when the file cannot be opened or mapped; callers must check it before using the
    // methods below, which dereference it directly.
    std::uint8_t* base = nullptr;
    std::size_t size = 0;

    explicit RingClient(const std::string& path) {
        const int fd = ::open(path.c_str(), O_RDWR);
        if (fd < 0) return;
        struct stat st {};
        ::fstat(fd, &st);
        size = static_cast<std::size_t>(st.st_size);
        void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        if (p != MAP_FAILED) base = static_cast<std::uint8_t*>(p);
    }
    ~RingClient() {
        if (base) ::munmap(base, size);
    }
    RingClient(const RingClient&) = delete;
    RingClient& operator=(const RingClient&) = delete;

    // `off` must be aligned for T, as std::atomic_ref requires.
    template <typename T>
    T at(std::size_t off) const {
        return std::atomic_ref<T>(*reinterpret_cast<T*>(base + off)).load(std::memory_order_acquire);
    }
    std::atomic_ref<std::uint32_t> word(std::size_t off) const {
        return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(base + off));
    }
    void send(const tarnweave::osc::Message& m) const {
        const Bytes p = tarnweave::osc::encode_message(m);
        const std::uint32_t head = word(64).load(std::memory_order_relaxed);
        // Length word plus the packet padded to four bytes: a 20-byte packet makes a 24-byte
        // record.
        Bytes rec(4 + (p.size() + 3) / 4 * 4, 0);
        const auto n = static_cast<std::uint32_t>(p.size());
        std::memcpy(rec.data(), &n, 4);
        std::memcpy(rec.data() + 4, p.data(), p.size());
        for (std::size_t i = 0; i < rec.size(); ++i) base[128 + (head + i) % 65536] = rec[i];
        // Released only after the bytes are in place, so a reader that acquires the new head also
        // sees the whole record.
        word(64).store(head + static_cast<std::uint32_t>(rec.size()), std::memory_order_release);
    }
    // The next reply from ring B, polling for up to `wait`.
    std::optional<tarnweave::osc::Message> recv(
        std::chrono::milliseconds wait = std::chrono::milliseconds(2000)) const {
        const auto end = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < end) {
            const std::uint32_t head = word(65664).load(std::memory_order_acquire);
            const std::uint32_t tail = word(65668).load(std::memory_order_relaxed);
            if (head == tail) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            std::uint8_t len[4];
            for (std::size_t i = 0; i < 4; ++i) len[i] = base[65728 + (tail + i) % 65536];
            std::uint32_t n;
            std::memcpy(&n, len, 4);
            Bytes p(n);
            for (std::size_t i = 0; i < n; ++i) p[i] = base[65728 + (tail + 4 + i) % 65536];
            // Advancing the tail gives the space back, so it follows the copy; for n = 20 it moves
            // by 24.
            word(65668).store(tail + 4 + (n + 3) / 4 * 4, std::memory_order_release);
            auto packet = tarnweave::osc::decode_packet(p);
            // A bundle or undecodable packet is already consumed here and gives nullopt, just as a
            // timeout does.
            if (!packet || !std::holds_alternative<tarnweave::osc::Message>(*packet)) return std::nullopt;
            return std::get<tarnweave::osc::Message>(std::move(*packet));
        }
        return std::nullopt;
    }
};

}  // namespace tw_test
