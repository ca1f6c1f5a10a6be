// Hooks the audio device layer calls on its audio thread.
//
// The backend knows nothing about scheduling policy, CPU pinning or thread
// ids; whoever owns real-time care installs its functions here before the
// audio backend starts. Both hooks run on the audio thread, so whatever is
// installed must not allocate, lock or block.
#pragma once

namespace tarnweave::rt {

using AudioThreadHook = void (*)() noexcept;

// Called once, from the first output callback, on the audio thread.
void on_audio_thread_start() noexcept;

// Called once, from the 65th output callback, when the device layer has had
// time to promote the thread: the place to sample its scheduling.
void on_audio_thread_settled() noexcept;

// Installs the functions the two calls above forward to; nullptr restores the
// empty default. Call before the audio backend starts.
void set_audio_thread_hooks(AudioThreadHook start, AudioThreadHook settled) noexcept;

}  // namespace tarnweave::rt
