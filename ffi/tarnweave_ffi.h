/* tarnweave_ffi: the client library's C interface.
 *
 * Functions are grouped in families named after the product word:
 * tarnweave_core_* (conversions, time tags, operator kernels, windows, noise,
 * measures, peaks, bundles, patches, MEI and display lists),
 * tarnweave_clocksync_*, tarnweave_registry_*, tarnweave_rng_*,
 * tarnweave_sched_*, tarnweave_score_* and tarnweave_ws_*.
 *
 * Common rules:
 * - Every pointer and handle is checked. A NULL handle or required pointer
 *   gives the function's neutral result (0, 0.0, false, NULL or -1) and
 *   changes nothing. A NULL data pointer with a non-zero count is never read.
 * - Handles are made and freed only by their own new/connect and free/close
 *   functions; freeing NULL does nothing.
 * - Statuses: 0 success; -1 bad argument or nothing to return; -2 the
 *   operation failed; -3 destination too small.
 * - JSON answers follow the length protocol: the function returns the full
 *   length of its answer and copies it (no NUL terminator) only when `out` is
 *   non-NULL and `cap` is at least that length, so a call with a NULL `out`
 *   gives the size. A NULL request, or one that does not parse as its
 *   document (syntax, a missing or mistyped field, trailing text, invalid
 *   UTF-8), gives 0 and writes nothing; an error found in a request that
 *   parsed is answered {"error":"text"}.
 * - Peak caches are sized by their size functions; the build functions write
 *   the whole cache or nothing (0).
 * - Only the WebSocket functions keep an error text, one per thread.
 * - The library starts no threads but one: tarnweave_ws_connect looks a host
 *   name up (not an address given as digits) on a short-lived thread that
 *   ends with the lookup. Registry handles carry their own lock and
 *   may be shared between threads; every other handle is used by one thread
 *   at a time.
 */
#ifndef TARNWEAVE_FFI_H
#define TARNWEAVE_FFI_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#pragma GCC visibility push(default)
#endif

typedef struct TarnweaveScheduler TarnweaveScheduler;
typedef struct TarnweaveSampleClockModel TarnweaveSampleClockModel;
typedef struct TarnweaveRegistry TarnweaveRegistry;
typedef struct TarnweaveWsClient TarnweaveWsClient;
typedef struct TarnweaveScore TarnweaveScore;

/* ---- version ------------------------------------------------------------ */

/* The version of this interface: 14. */
uint32_t tarnweave_core_abi_version(void);

/* ---- units -------------------------------------------------------------- */

/* Negative and NaN inputs count as 0. */
double tarnweave_core_hz_to_mel(double hz);
double tarnweave_core_mel_to_hz(double mel);
double tarnweave_core_hz_to_bark(double hz);
/* Bark clamped to [-0.53, 26.279999999]; NaN stays NaN. */
double tarnweave_core_bark_to_hz(double bark);
/* Note of scale degree `degree` (truncated) above octave * 12 + root; degrees
 * outside the scale wrap into lower and higher octaves. NULL or empty scale:
 * 60. */
double tarnweave_core_degree_to_midinote(const float* scale, size_t scale_len, double degree, double octave,
                                         double root);

/* ---- time --------------------------------------------------------------- */

double tarnweave_core_samples_to_secs(int64_t samples, double rate);
/* Nearest, ties to even, saturated; NaN gives 0. */
int64_t tarnweave_core_secs_to_samples(double secs, double rate);
/* Tempo in beats per second, anchored at (base_beats, base_secs). */
double tarnweave_core_beats_to_secs(double tempo, double base_beats, double base_secs, double beats);
double tarnweave_core_secs_to_beats(double tempo, double base_beats, double base_secs, double secs);
double tarnweave_core_bar(double beats, double beats_per_bar);
double tarnweave_core_beat_in_bar(double beats, double beats_per_bar);
double tarnweave_core_quant_delay(double beats, double quantum);
/* OSC time tag (32.32 fixed point, seconds since 1900) of NTP seconds. */
uint64_t tarnweave_core_ntp_timetag(double ntp_secs);
uint64_t tarnweave_core_unix_to_ntp(double unix_secs);
/* base_sample + (unix_secs - base_unix_secs) * rate, nearest with ties away
 * from zero, saturated. */
int64_t tarnweave_core_unix_to_sample(double unix_secs, double base_unix_secs, double rate,
                                      int64_t base_sample);

/* ---- buffer kernels ----------------------------------------------------- */

/* out[i] = op(a[i or 0], b[i or 0]) for i < n, the server's two-operand
 * operator `op` (0 add .. 39 hypot_apx). Each input holds 1 or n values.
 * -1 for op > 39, -2 for a NULL buffer or a bad length, else 0. */
int32_t tarnweave_core_binary(uint32_t op, const float* a, size_t a_len, const float* b, size_t b_len,
                              float* out, size_t n);
/* out[i] = op(src[i or 0]), the server's one-operand operator `op` (0 neg ..
 * 36 softclip). -1 for op > 36, -2 for a NULL buffer or a bad length. */
int32_t tarnweave_core_unary(uint32_t op, const float* src, size_t src_len, float* out, size_t n);
/* -1 rectangular, 0 Hann, 1 sine, 2 Welch, 3 Hamming, 4 Blackman; other
 * kinds give Hann. */
void tarnweave_core_window(int32_t kind, float* out, size_t len);
/* Samples in [-1, 1) from the generator of tarnweave_rng_* seeded with `seed`. */
void tarnweave_core_whitenoise(uint64_t seed, float* out, size_t len);
/* out[0] = peak, out[1] = RMS of channel `channel` of interleaved `data`
 * (`len` samples in all); -1 when channel >= channels. */
int32_t tarnweave_core_stats(const float* data, size_t len, size_t channels, size_t channel, float* out);
/* out[0] = correlation of a and b in [-1, 1]; -1 when empty or constant. */
int32_t tarnweave_core_correlation(const float* a, const float* b, size_t len, float* out);
/* out[2i] = side, out[2i+1] = mid of (left[i], right[i]); out holds 2 * len. */
int32_t tarnweave_core_lissajous(const float* left, const float* right, size_t len, float* out);

/* ---- peaks -------------------------------------------------------------- */

/* The size functions never wrap: a cache whose size would pass SIZE_MAX is
 * one no buffer can hold, and its size is given as 0, as for base_bucket 0;
 * the build functions then return 0 and write nothing. */
/* Bytes of a one-channel "TWPK" cache; 0 for base_bucket 0 or a size past
 * SIZE_MAX. */
size_t tarnweave_core_peaks_cache_size(size_t samples, size_t base_bucket);
/* Writes the one-channel cache; returns its size, or 0 when a pointer is
 * NULL, base_bucket is 0, the size is 0 or out_cap is below the size. */
size_t tarnweave_core_peaks_build(const float* samples, size_t count, size_t base_bucket, uint8_t* out,
                                  size_t out_cap);
/* Bytes of a multi-channel cache of `frames` per channel (0 channels count
 * as 1); 0 for base_bucket 0 or a size past SIZE_MAX. */
size_t tarnweave_core_peaks_multi_cache_size(size_t frames, size_t channels, size_t base_bucket);
/* `total` is the length of the interleaved array; frames = total / channels.
 * 0 when a pointer is NULL, channels or base_bucket is 0, or out_cap is
 * below the size. */
size_t tarnweave_core_peaks_multi_build(const float* interleaved, size_t total, size_t channels,
                                        size_t base_bucket, uint8_t* out, size_t out_cap);

/* ---- bundles ------------------------------------------------------------ */

/* {"manifest":..,"template":..,"defs":[..]} -> {"ok":true} or {"error":..}. */
size_t tarnweave_core_bundle_validate(const uint8_t* request, size_t len, uint8_t* out, size_t cap);
/* {"manifest":..,"template":..,"allocation":..,"params":{"attributes":..,
 * "preset":..}} -> {"boot":[..],"def_id":N,"params":{..},"tree":{..}} or
 * {"error":..}. */
size_t tarnweave_core_bundle_resolve(const uint8_t* request, size_t len, uint8_t* out, size_t cap);
/* {"manifest":..,"template":..|null} -> {"widgets":N,"nodes":[..],
 * "buses":[{"name":..,"rate":..,"channels":N}..],"buffers":[..]}. */
size_t tarnweave_core_bundle_requirements(const uint8_t* request, size_t len, uint8_t* out, size_t cap);

/* ---- patches ------------------------------------------------------------ */

/* {"boxes":[{"def":..,"ports":[{"name":..,"dir":"in"|"out",
 * "rate":"audio"|"control"|"init"}]}],"cords":[{"from_box":N,"from_port":N,
 * "to_box":N,"to_port":N}]} -> {"buses":[{"name":"b0","rate":..}],
 * "members":[{"box_index":N,"def":..,"controls":[{"control":..,"bus":..}]}]}
 * or {"error":..} naming the first cord that fails. */
size_t tarnweave_core_patch_compile(const uint8_t* patch_json, size_t len, uint8_t* out, size_t cap);

/* ---- notation ----------------------------------------------------------- */

/* An engraved SVG page -> {"vb":[w,h],"glyphs":{key:path},"prims":[..],
 * "step":n}; primitives {"k":"glyph","cp":..,"xf":[tx,ty,sx,sy]},
 * {"k":"line","pts":[[x,y]..],"w":..}, {"k":"fill","d":..,"xf":[..]},
 * {"k":"text","s":..,"x":..,"y":..,"size":..}, each with "id" last when it
 * belongs to an element. Text that is not XML gives the empty list. */
size_t tarnweave_core_svg_to_display_list(const uint8_t* svg, size_t len, uint8_t* out, size_t cap);
/* Slots [{"midis":[60,64],"ticks":8},{"ticks":4}..] (32 ticks to a whole
 * note), a meter ("3/4"), a clef ("G2") and a key ("Bb") -> an MEI 5.0
 * document; 0 when a text is NULL, the slots do not read, or they span more
 * than 100,000 measures. */
size_t tarnweave_core_voice_to_mei(const uint8_t* slots, size_t slots_len, const uint8_t* meter, size_t meter_len,
                                   const uint8_t* clef, size_t clef_len, const uint8_t* key, size_t key_len,
                                   uint8_t* out, size_t cap);

/* ---- scores ------------------------------------------------------------- */

/* A score engraved from `score` (MEI) at `scale` percent on pages
 * `page_width` wide, with an optional JSON object of further engraving
 * options; NULL when the engine refuses it or cannot be started. */
TarnweaveScore* tarnweave_score_open(const uint8_t* score, size_t len, int32_t scale, int32_t page_width,
                                     const uint8_t* options, size_t options_len);
void tarnweave_score_free(TarnweaveScore* score);
/* The engraver's editor action `action` with its parameters (NULL counts as
 * {}), as one undoable edit; whether it was applied. */
bool tarnweave_score_edit(TarnweaveScore* score, const uint8_t* action, size_t action_len, const uint8_t* params,
                          size_t params_len);
bool tarnweave_score_undo(TarnweaveScore* score);
bool tarnweave_score_redo(TarnweaveScore* score);
bool tarnweave_score_can_undo(const TarnweaveScore* score);
bool tarnweave_score_can_redo(const TarnweaveScore* score);
/* The current MEI text. */
size_t tarnweave_score_mei(TarnweaveScore* score, uint8_t* out, size_t cap);
/* Page `page` (from 1): the display list members, then "cursors":[{"t":..,
 * "x":..,"y0":..,"y1":..}] and "notes":[{"t":..,"dur":..,"pitch":..,
 * "id":..}]. */
size_t tarnweave_score_display_list(TarnweaveScore* score, int32_t page, uint8_t* out, size_t cap);
/* Moves one element `steps` staff positions up (down when negative) as one
 * undoable edit; false for 0 steps. */
bool tarnweave_score_transpose(TarnweaveScore* score, const uint8_t* element, size_t len, int32_t steps);

/* ---- random numbers ----------------------------------------------------- */

/* A state word for `seed` (never 0). */
uint64_t tarnweave_rng_seed(uint64_t seed);
uint64_t tarnweave_rng_next_u64(uint64_t* state);
/* [0, 1) */
double tarnweave_rng_next_f64(uint64_t* state);
/* [0, n); 0 for n = 0. */
uint64_t tarnweave_rng_next_below(uint64_t* state, uint64_t n);

/* ---- scheduler ---------------------------------------------------------- */

TarnweaveScheduler* tarnweave_sched_new(void);
void tarnweave_sched_free(TarnweaveScheduler* sched);
size_t tarnweave_sched_len(const TarnweaveScheduler* sched);
/* A NaN time is refused: nothing is queued. */
void tarnweave_sched_push(TarnweaveScheduler* sched, uint64_t payload, double time);
/* 0 and the earliest time; -1 when empty. */
int32_t tarnweave_sched_peek_time(const TarnweaveScheduler* sched, double* out_time);
/* 0 after taking the earliest entry when now >= its time; -1 otherwise. */
int32_t tarnweave_sched_pop_due(TarnweaveScheduler* sched, double now, double* out_time,
                                uint64_t* out_payload);
/* Number of entries with `payload` removed. */
size_t tarnweave_sched_remove(TarnweaveScheduler* sched, uint64_t payload);
void tarnweave_sched_clear(TarnweaveScheduler* sched);

/* ---- sample-clock model ------------------------------------------------- */

/* Rates (the nominal rate and hints) are sample rates from 1 to 768000 Hz:
 * NULL for any other rate (NaN, infinite, 0, negative). */
TarnweaveSampleClockModel* tarnweave_clocksync_new(size_t capacity, double rate);
void tarnweave_clocksync_free(TarnweaveSampleClockModel* model);
/* A rate_hint in the rate range replaces the nominal rate; pass 0 for none.
 * 0 taken; -1 for a NULL handle or a local time that is not finite or lies
 * more than 1e12 seconds from 0 (the model is left as it was). */
int32_t tarnweave_clocksync_add_anchor(TarnweaveSampleClockModel* model, int64_t sample, double local_time,
                                       double rate_hint);
double tarnweave_clocksync_rate(const TarnweaveSampleClockModel* model);
double tarnweave_clocksync_slope(const TarnweaveSampleClockModel* model);
double tarnweave_clocksync_intercept(const TarnweaveSampleClockModel* model);
double tarnweave_clocksync_drift_ppm(const TarnweaveSampleClockModel* model);
int64_t tarnweave_clocksync_sample_at(const TarnweaveSampleClockModel* model, double local_time);
double tarnweave_clocksync_local_time_of(const TarnweaveSampleClockModel* model, int64_t sample);
double tarnweave_clocksync_span(const TarnweaveSampleClockModel* model);

/* ---- id registries ------------------------------------------------------ */

/* Ids [base, base + capacity), or with capacity 0 a counter from base. Ids
 * are OSC int32 values: NULL when the range reaches outside the signed
 * 32-bit range. */
TarnweaveRegistry* tarnweave_registry_new(int64_t base, size_t capacity);
void tarnweave_registry_free(TarnweaveRegistry* reg);
/* First of n (0 counts as 1) consecutive ids, or -1 when none is free (a
 * counter refuses runs past the signed 32-bit range). */
int64_t tarnweave_registry_alloc(TarnweaveRegistry* reg, size_t n);
/* 0 released; -1 outside the registry; -2 some id not in use (none freed). */
int32_t tarnweave_registry_release(TarnweaveRegistry* reg, int64_t first, size_t n);
bool tarnweave_registry_contains(const TarnweaveRegistry* reg, int64_t id);
size_t tarnweave_registry_in_use(const TarnweaveRegistry* reg);
size_t tarnweave_registry_capacity(const TarnweaveRegistry* reg);
void tarnweave_registry_clear(TarnweaveRegistry* reg);
/* Client base, client count, automatic base, automatic count, MIDI voice
 * base, MIDI voice count of a server with `max_nodes` nodes. */
int32_t tarnweave_registry_node_partition(size_t max_nodes, uint64_t* out6);
uint32_t tarnweave_registry_graph_audio_reserved(void);
uint32_t tarnweave_registry_graph_control_reserved(void);

/* ---- WebSocket client ------------------------------------------------------ */

/* Connects to ws://host:port path; NULL on failure (see last_error). Gives
 * up after 10 seconds in all (host name lookup, TCP connection, opening
 * handshake and redirects); a lookup still running then ("IO error: host
 * name lookup not answered within 10 s") ends on a thread of its own. */
TarnweaveWsClient* tarnweave_ws_connect(const char* host, uint16_t port, const char* path);
/* One binary message; 0, -1 for a NULL handle, -2 on failure. A message the
 * peer has not taken within 10 seconds fails the send and closes the
 * connection. */
int32_t tarnweave_ws_send(TarnweaveWsClient* ws, const uint8_t* data, size_t len);
/* Length of the next binary message, copied to buf; 0 on time-out; -2
 * closed or failed; -3 longer than cap (the message is dropped). With a NULL
 * buf the length is returned and the message stays for the next call. A
 * frame that breaks the protocol (a text frame that is not UTF-8, a length
 * above the message limit) gives -2 with the error text set; the connection
 * is closed with status 1007 or 1009 (waiting at most one more second for
 * the server to end it). A send or receive on a connection that has failed
 * or closed gives -2 with "Trying to work with closed connection: " and the
 * text of the failure that closed it. */
int64_t tarnweave_ws_recv(TarnweaveWsClient* ws, uint8_t* buf, size_t cap, uint32_t timeout_ms);
void tarnweave_ws_close(TarnweaveWsClient* ws);
/* The calling thread's last WebSocket error text ("" before any). The text
 * is the thread's own: calls on other threads never change it. The pointer
 * stays valid, and its text unchanged, until the calling thread's next
 * tarnweave_ws_* call other than this one; so that it may stand in one
 * expression beside such a call (as in one printf), it stays readable, with
 * the same text, through that call too. Copy the text to keep it longer. */
const char* tarnweave_ws_last_error(void);

#if defined(__GNUC__)
#pragma GCC visibility pop
#endif

#ifdef __cplusplus
}
#endif

#endif /* TARNWEAVE_FFI_H */
