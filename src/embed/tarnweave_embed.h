/* tarnweave_embed: the tarnweave server inside a host process.
 *
 * tarnweave_open starts the whole real-time server on the default output
 * device, with its server loop on a thread of its own ("tw-embed-server").
 * The host talks to it through two in-memory rings: tarnweave_send writes one
 * OSC packet into the command ring, tarnweave_poll takes one reply from the
 * reply ring. Control buses, the sample rate and the frame clock are read and
 * written directly. tarnweave_render and tarnweave_read_soundfile need no
 * server: they render a score file's bytes into memory and decode a sound file
 * into memory.
 *
 * Common rules:
 * - Every handle is checked: a NULL handle makes send and poll return -1, the
 *   getters 0, the setters and tarnweave_close do nothing. Data, buffer and
 *   output pointers are the caller's: `data` must hold `len` bytes, `buf`
 *   `cap` bytes, and the output pointers must be writable.
 * - Errors of open, render and read_soundfile come back as NULL; when `err`
 *   is not NULL and `err_len` is above 0, the UTF-8 message is copied into
 *   it, cut to err_len - 1 bytes, and NUL-terminated. Nothing is written to
 *   `err` on success.
 * - Each ring has one writer and one reader: calls of tarnweave_send on one
 *   handle must not overlap each other, nor calls of tarnweave_poll. A handle
 *   must not be used during or after tarnweave_close.
 * - Sample arrays are interleaved frame by frame and released with
 *   tarnweave_free_samples and their exact float count.
 */
#ifndef TARNWEAVE_EMBED_H
#define TARNWEAVE_EMBED_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#pragma GCC visibility push(default)
#endif

typedef struct Tarnweave Tarnweave;

/* The version of this interface: 6, the version of the ring segment's layout. */
uint32_t tarnweave_abi_version(void);

/* Starts a server with `workers` DSP worker threads (0 runs parallel groups on
 * the audio thread; at most 256). NULL with the error text when no output
 * device opens or the server cannot start, and "workers must be at most 256,
 * got {workers}" for more workers. */
Tarnweave* tarnweave_open(uint32_t workers, char* err, size_t err_len);

/* Asks the server to quit, waits for its thread, stops the audio and frees
 * the handle; every descriptor the handle opened is closed. A handle closed
 * while the audio session is still linking its stream (just after the open)
 * waits for that first, at most 2 seconds. NULL does nothing. */
void tarnweave_close(Tarnweave* h);

/* Writes one OSC packet of 1 to 65532 bytes into the command ring: 0 written,
 * -1 refused (NULL handle, bad length, or no room yet: retry once the server
 * has read). The bytes are not examined. A written packet wakes the server
 * loop at once (one non-blocking write to a descriptor). */
int32_t tarnweave_send(Tarnweave* h, const uint8_t* data, size_t len);

/* Takes the next reply: its length, copied into `buf`; 0 when none is
 * pending; -1 for a NULL handle. A reply longer than `cap` stays in the ring
 * and the call returns minus its length (so cap 0 asks for the size). A ring
 * found out of step with its writer is emptied (0). A 65532-byte buffer holds
 * any reply: a reply longer than the ring carries is never written, and the
 * host gets "/fail" with the command's address and a text that begins
 * "reply of {n} bytes does not fit the reply ring (65532 bytes at most)" in
 * its place. */
intptr_t tarnweave_poll(Tarnweave* h, uint8_t* buf, size_t cap);

/* Control bus `index`; 0 or nothing for an index beyond the server's buses. */
float tarnweave_ctl_get(Tarnweave* h, uint32_t index);
void tarnweave_ctl_set(Tarnweave* h, uint32_t index, float value);

/* The device's sample rate and the frames rendered so far (64 per block). */
double tarnweave_sample_rate(Tarnweave* h);
uint64_t tarnweave_clock(Tarnweave* h);

/* Renders a score (records of a big-endian u32 length and one OSC packet; a
 * NULL score is empty) offline into memory: `channels` × frames floats, the
 * frame, event and seed counts through the output pointers. `seed` NULL takes
 * a fresh seed. `workers` is as for tarnweave_open: at most 256, more are
 * refused before anything is rendered. The samples' array is taken whole
 * before rendering (at most 2^30 floats, 4 GiB) and returned as it is; when
 * the system cannot give the memory the call returns NULL with "out of
 * memory for the render". Release it with tarnweave_free_samples and
 * frames × channels. The caller's floating-point modes are unchanged on
 * return. */
float* tarnweave_render(const uint8_t* score, size_t score_len, double sample_rate, uint32_t channels,
                        uint32_t workers, const uint64_t* seed, uint64_t* out_frames, uint64_t* out_events,
                        uint64_t* out_seed, char* err, size_t err_len);

/* Decodes frames [start, start + count) of a sound file (count <= 0: to the
 * end) into memory, with its frame count, channel count and rate. An empty
 * window gives a non-NULL pointer to no samples. */
float* tarnweave_read_soundfile(const char* path, uint64_t start, int64_t count, uint64_t* out_frames,
                                uint32_t* out_channels, double* out_rate, char* err, size_t err_len);

/* Releases an array of `count` floats from tarnweave_render or
 * tarnweave_read_soundfile. NULL or count 0 does nothing. */
void tarnweave_free_samples(float* samples, size_t count);

#if defined(__GNUC__)
#pragma GCC visibility pop
#endif

#ifdef __cplusplus
}
#endif

#endif /* TARNWEAVE_EMBED_H */
