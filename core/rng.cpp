// Seed sources: the process-wide Rand counter and the entropy seed.
//
// entropy_seed hashes the wall clock with SipHash-1-3 under a per-thread key
// taken once from the kernel (getrandom). The key's first half is bumped on
// every call, so calls within one clock tick still hash differently; the hash
// is then whitened with the SplitMix64 finaliser. No lock is taken: the key
// lives in thread-local storage.
#include "core/rng.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <chrono>

namespace tarnweave::rng {

std::atomic<std::uint64_t> SEED{kSeedCounterStart};

std::uint64_t draw_process_seed() noexcept {
    const std::uint64_t v = SEED.fetch_add(kGoldenGamma, std::memory_order_seq_cst);
    return splitmix_finalise(v + kGoldenGamma) | 1u;
}

namespace {

constexpr std::uint64_t rotl(std::uint64_t x, int b) noexcept {
    return (x << b) | (x >> (64 - b));
}

struct SipState {
    std::uint64_t v0, v1, v2, v3;

    void round() noexcept {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
    void absorb(std::uint64_t m, int c) noexcept {
        v3 ^= m;
        for (int i = 0; i < c; ++i) round();
        v0 ^= m;
    }
};

std::uint64_t load_le(const std::uint8_t* p, std::size_t n) noexcept {
    std::uint64_t m = 0;
    for (std::size_t i = 0; i < n; ++i) m |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    return m;
}

// Nanoseconds since the Unix epoch, wrapping; 0 before the epoch.
std::uint64_t clock_nanoseconds() noexcept {
    using namespace std::chrono;
    const auto since = system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    const auto secs = duration_cast<seconds>(since);
    const auto sub = duration_cast<nanoseconds>(since - secs);
    return static_cast<std::uint64_t>(secs.count()) * 1'000'000'000u +
           static_cast<std::uint64_t>(sub.count());
}

// Fills `out` from the kernel's random source; false if it cannot.
bool os_random(void* out, std::size_t len) noexcept {
    auto* p = static_cast<unsigned char*>(out);
    while (len > 0) {
        const ssize_t got = ::getrandom(p, len, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += got;
        len -= static_cast<std::size_t>(got);
    }
    return true;
}

struct ThreadKey {
    bool ready = false;
    std::uint64_t k0 = 0;
    std::uint64_t k1 = 0;

    void init() noexcept {
        std::array<std::uint64_t, 2> k{};
        if (!os_random(k.data(), sizeof k)) {
            // No kernel randomness (very old kernel or seccomp): fall back on
            // the clocks and this thread's address, which still differ
            // between threads and runs.
            const auto steady =
                static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
            const auto here = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(this));
            k[0] = splitmix_finalise(clock_nanoseconds() + kGoldenGamma);
            k[1] = splitmix_finalise((steady ^ here) + kGoldenGamma);
        }
        k0 = k[0];
        k1 = k[1];
        ready = true;
    }
};

thread_local ThreadKey t_key;

}  // namespace

std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> bytes, int c,
                      int d) noexcept {
    SipState s{k0 ^ 0x736f6d6570736575ull, k1 ^ 0x646f72616e646f6dull, k0 ^ 0x6c7967656e657261ull,
               k1 ^ 0x7465646279746573ull};
    const std::size_t whole = bytes.size() / 8 * 8;
    for (std::size_t i = 0; i < whole; i += 8) s.absorb(load_le(bytes.data() + i, 8), c);
    const std::uint64_t last = (static_cast<std::uint64_t>(bytes.size()) << 56) |
                               load_le(bytes.data() + whole, bytes.size() - whole);
    s.absorb(last, c);
    s.v2 ^= 0xff;
    for (int i = 0; i < d; ++i) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t entropy_seed() noexcept {
    const std::uint64_t t = clock_nanoseconds();
    if (!t_key.ready) t_key.init();
    const std::uint64_t k0 = t_key.k0;
    t_key.k0 = k0 + 1;  // wrapping: every call hashes under a new key

    std::array<std::uint8_t, 8> le{};
    for (std::size_t i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(t >> (8 * i));
    const std::uint64_t h = siphash(k0, t_key.k1, le, 1, 3);
    return splitmix_finalise((t ^ h) + kGoldenGamma);
}

}  // namespace tarnweave::rng
