// The functions of the server's own that generated Faust code may call by a
// name the C library also has.
//
// The LLVM back end binds every outside name of a program when it makes the
// factory (compiling or reading bitcode), explicit bindings before the
// process's own symbols. Two families are bound here:
//   - `arc4random`, which Faust's noise library calls for a random seed (its
//     `no.rnoise` and kin). The C library's makes a system call and takes a
//     lock; generated code may call it every sample on the audio thread. The
//     server's draws from a 64-bit xorshift generator instead: the state of the
//     synth being run (`RandomScope`), seeded by the command translator, so an
//     offline render with a fixed seed stays reproducible; outside a synth's
//     run, a state of the calling thread.
//   - the Bessel functions of integer order `jn`, `jnf`, `yn`, `ynf`, whose
//     cost grows with the order (seconds for an order of 2^31): the order is
//     clamped to +-kMaxBesselOrder, keeping its parity, and below that the
//     results are the C library's. A program compiled in single precision
//     declares `jn` and `yn` with float arguments and result: the bound
//     functions take and give floats and compute in double precision.
#pragma once

#include <cstdint>

namespace tarnweave::faust {

// Binds the functions above in the LLVM that libfaust uses, once per process;
// every later call returns the first outcome. Called by `load_libfaust` on
// success, so every process that makes a factory has them before its first
// factory. False when this libfaust's LLVM offers no way to bind a name
// (then none of these names may be called: `host_functions_bound`).
bool bind_host_functions() noexcept;

// Whether `bind_host_functions` has succeeded.
[[nodiscard]] bool host_functions_bound() noexcept;

// The highest order the Bessel functions compute; a higher one is clamped.
inline constexpr int kMaxBesselOrder = 256;

// The order actually computed for `n`: n itself within +-kMaxBesselOrder,
// else the bound of n's sign and parity (256 or 255, negated for n < 0).
[[nodiscard]] constexpr int bessel_order(int n) noexcept {
    if (n >= -kMaxBesselOrder && n <= kMaxBesselOrder) return n;
    const int odd = n & 1;
    return n > 0 ? kMaxBesselOrder - odd : -(kMaxBesselOrder - odd);
}

namespace host_detail {

// What `arc4random` draws from on the calling thread: `state` while a
// synth's scope is open, else `own`. One variable, so that a draw finds both
// with one look-up of the thread's storage. Constant initialised (constinit):
// no access runs or checks for an initialiser. The default model, as the
// engine's other per-thread state: an initial-exec variable would mark the
// embedding library as needing static space for it, which a host that opens
// the library late may not have.
struct ThreadRandom {
    std::uint64_t* state = nullptr;
    std::uint64_t own = 0x9E3779B97F4A7C15ull;
};
extern constinit thread_local ThreadRandom t_random;

}  // namespace host_detail

// The random generator the calling thread's Faust code draws from for the
// life of the scope: `state` is stepped in place and must not be 0 (the
// fixed point of the generator, which never reaches it from another state).
// Taken around every call into a synth's instance: inline, one look-up of
// the thread's storage, a load and two stores; no allocation, no lock.
class RandomScope {
  public:
    explicit RandomScope(std::uint64_t& state) noexcept
        : slot_(&host_detail::t_random.state), previous_(*slot_) {
        *slot_ = &state;
    }
    ~RandomScope() { *slot_ = previous_; }
    RandomScope(const RandomScope&) = delete;
    RandomScope& operator=(const RandomScope&) = delete;

  private:
    std::uint64_t** slot_;  // this thread's pointer; the scope never changes threads
    std::uint64_t* previous_;
};

// The bound functions, callable directly (tests compare them with the C
// library's).
extern "C" std::uint32_t tw_faust_arc4random() noexcept;
extern "C" float tw_faust_jn(int n, float x) noexcept;
extern "C" float tw_faust_jnf(int n, float x) noexcept;
extern "C" float tw_faust_yn(int n, float x) noexcept;
extern "C" float tw_faust_ynf(int n, float x) noexcept;

}  // namespace tarnweave::faust
