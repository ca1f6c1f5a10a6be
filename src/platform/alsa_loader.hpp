// libasound's functions, looked up in the library the first time an ALSA
// PCM host or sequencer port is opened. Linked at build time, libasound cost
// every run of the program, an offline render too, its loading at start.
//
// The types and macros still come from the ALSA headers, and the library
// loaded is the one of their ABI ("libasound.so.2" for ALSA 1.x). Each
// pointer has the type of the header's own declaration, so every call is
// checked by the compiler as before.
#pragma once

#include <alsa/asoundlib.h>

#include <string>

#include "core/dynlib.hpp"
#include "core/result.hpp"

namespace tarnweave::libasound {

// The functions used: PCM (src/backend/alsa_host.cpp), sequencer and MIDI
// event decoding (src/midi/alsa_port.cpp).
#define TW_ALSA_FUNCTIONS(X)           \
    X(snd_strerror)                    \
    X(snd_pcm_open)                    \
    X(snd_pcm_close)                   \
    X(snd_pcm_get_params)              \
    X(snd_pcm_prepare)                 \
    X(snd_pcm_start)                   \
    X(snd_pcm_wait)                    \
    X(snd_pcm_readi)                   \
    X(snd_pcm_writei)                  \
    X(snd_pcm_recover)                 \
    X(snd_pcm_hw_params)               \
    X(snd_pcm_hw_params_malloc)        \
    X(snd_pcm_hw_params_free)          \
    X(snd_pcm_hw_params_any)           \
    X(snd_pcm_hw_params_set_access)    \
    X(snd_pcm_hw_params_set_format)    \
    X(snd_pcm_hw_params_set_channels)  \
    X(snd_pcm_hw_params_set_rate)      \
    X(snd_pcm_hw_params_test_format)   \
    X(snd_pcm_hw_params_test_channels) \
    X(snd_pcm_hw_params_test_rate)     \
    X(snd_seq_open)                    \
    X(snd_seq_close)                   \
    X(snd_seq_set_client_name)         \
    X(snd_seq_create_simple_port)      \
    X(snd_seq_poll_descriptors_count)  \
    X(snd_seq_poll_descriptors)        \
    X(snd_seq_event_input)             \
    X(snd_seq_event_input_pending)     \
    X(snd_midi_event_new)              \
    X(snd_midi_event_free)             \
    X(snd_midi_event_no_status)        \
    X(snd_midi_event_decode)
// Functions the library also keeps in an older ALSA_0.9 form with other
// parameters. The header declares the ALSA_0.9.0rc4 form, the library's
// default that linking took; it is asked for by version.
#define TW_ALSA_FUNCTIONS_0_9_0RC4(X)         \
    X(snd_pcm_hw_params_get_channels_min)     \
    X(snd_pcm_hw_params_set_rate_near)        \
    X(snd_pcm_hw_params_set_period_size_near) \
    X(snd_pcm_hw_params_set_buffer_size_near)

// One pointer per function, named and typed as the header declares it.
struct Api {
    TW_ALSA_FUNCTIONS(TW_DYNLIB_MEMBER)
    TW_ALSA_FUNCTIONS_0_9_0RC4(TW_DYNLIB_MEMBER)
};

// The soname of the headers' ABI.
[[nodiscard]] std::string soname();

// The table, loaded by the first call that succeeds (from any thread; the
// others wait for it) and kept for the life of the process. A failure is
// tried again by the next call (dynlib::first_outcome).
// When the library or a function is missing: "libasound is
// not available: " and the loader's text, which names the library.
[[nodiscard]] Result<const Api*> api();

// Opens `soname` (RTLD_NOW | RTLD_LOCAL) and resolves every function,
// without the cache of `api()`. The library stays open after success (the
// pointers point into it) and is closed again after a failure.
[[nodiscard]] Result<Api> resolve(const std::string& soname);

// The loaded table, for code that only runs once `api()` has succeeded: with
// a PCM or a sequencer client in hand.
[[nodiscard]] const Api& lib() noexcept;

}  // namespace tarnweave::libasound
