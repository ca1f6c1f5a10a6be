// Flush-to-zero and denormals-are-zero for every thread that runs DSP.
//
// Denormal floats make decaying filters and envelopes hundreds of times slower
// on x86; the audio thread, the DSP workers and the offline renderer all set
// both modes through this guard, which restores the previous state.
#pragma once

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#endif

namespace tarnweave {

class FlushDenormals {
  public:
    FlushDenormals() noexcept {
#if defined(__SSE__) || defined(__x86_64__)
        saved_ = _mm_getcsr();
        _mm_setcsr(saved_ | kFtz | kDaz);
#endif
    }
    ~FlushDenormals() {
#if defined(__SSE__) || defined(__x86_64__)
        _mm_setcsr(saved_);
#endif
    }
    FlushDenormals(const FlushDenormals&) = delete;
    FlushDenormals& operator=(const FlushDenormals&) = delete;

    // Sets both modes for the rest of the calling thread's life.
    static void set_for_thread() noexcept {
#if defined(__SSE__) || defined(__x86_64__)
        _mm_setcsr(_mm_getcsr() | kFtz | kDaz);
#endif
    }

  private:
    static constexpr unsigned kFtz = 0x8000;
    static constexpr unsigned kDaz = 0x0040;
    unsigned saved_ = 0;
};

// Clears flush-to-zero and denormals-are-zero for a scope and restores the
// previous state: the Faust compiler folds constants on the calling thread,
// and a program compiled with flushed denormals could differ from the same
// program compiled anywhere else.
class NormalPrecision {
  public:
    NormalPrecision() noexcept {
#if defined(__SSE__) || defined(__x86_64__)
        saved_ = _mm_getcsr();
        _mm_setcsr(saved_ & ~(kFtz | kDaz));
#endif
    }
    ~NormalPrecision() {
#if defined(__SSE__) || defined(__x86_64__)
        _mm_setcsr(saved_);
#endif
    }
    NormalPrecision(const NormalPrecision&) = delete;
    NormalPrecision& operator=(const NormalPrecision&) = delete;

  private:
    static constexpr unsigned kFtz = 0x8000;
    static constexpr unsigned kDaz = 0x0040;
    unsigned saved_ = 0;
};

}  // namespace tarnweave
