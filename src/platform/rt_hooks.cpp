/*
 * Passes the device layer's two audio-thread calls on through a pair of atomic function pointers,
 * preset to the real-time care functions.
 */
#include "src/platform/rt_hooks.hpp"

#include <atomic>

#include "src/platform/rt.hpp"

namespace tarnweave::rt {

namespace {
// Real-time care is installed from the start; `set_audio_thread_hooks` replaces it.
std::atomic<AudioThreadHook> start_hook{&audio_thread_started};
std::atomic<AudioThreadHook> settled_hook{&audio_thread_settled};
}  // namespace

void on_audio_thread_start() noexcept {
    // One load into a local, so the pointer tested is the pointer called.
    if (auto f = start_hook.load(std::memory_order_acquire)) f();
}

void on_audio_thread_settled() noexcept {
    if (auto f = settled_hook.load(std::memory_order_acquire)) f();
}

void set_audio_thread_hooks(AudioThreadHook start, AudioThreadHook settled) noexcept {
    start_hook.store(start, std::memory_order_release);
    settled_hook.store(settled, std::memory_order_release);
}

}  // namespace tarnweave::rt
