/* The embedding library through its C header, compiled as C: the checks of
 * every NULL handle and length, rendering a score into memory sample by
 * sample, decoding a WAV file, and a live server on a private headless
 * PipeWire stack (replies through the rings, control buses, the thread names,
 * datagrams on its UDP socket ignored, closing with a full command ring, a
 * hundred opens and closes, servers closed while they play).
 *
 *   embed_test SOURCE_DIR [ROUNDS]
 *
 * ROUNDS (default 60) is how many servers are opened, played and closed with
 * synths sounding.
 *
 * Prints one line per failed check and a closing "N passed, N failed" line;
 * exits non-zero on any failure. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dirent.h>
#include <math.h>
#include <netinet/in.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <xmmintrin.h>

#include "../support/c_checks.h"
#include "tarnweave_embed.h"

static void sleep_ms(int ms) {
    struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
    nanosleep(&ts, NULL);
}

/* ---- OSC packets, encoded and decoded by hand -------------------------- */

typedef struct {
    uint8_t b[8192];
    size_t n;
} Buf;

static void put_u32(Buf* o, uint32_t v) {
    o->b[o->n++] = (uint8_t)(v >> 24);
    o->b[o->n++] = (uint8_t)(v >> 16);
    o->b[o->n++] = (uint8_t)(v >> 8);
    o->b[o->n++] = (uint8_t)v;
}

static void put_str(Buf* o, const char* s) {
    size_t len = strlen(s);
    memcpy(o->b + o->n, s, len);
    o->n += len;
    do o->b[o->n++] = 0;
    while (o->n % 4 != 0);
}

/* One message; `tags` holds i (int), f (double, sent as float), s (string). */
static void put_msg(Buf* o, const char* address, const char* tags, ...) {
    char tt[64] = ",";
    va_list ap;
    const char* t;
    strcat(tt, tags);
    put_str(o, address);
    put_str(o, tt);
    va_start(ap, tags);
    for (t = tags; *t; ++t) {
        if (*t == 'i') {
            put_u32(o, (uint32_t)va_arg(ap, int));
        } else if (*t == 'f') {
            float f = (float)va_arg(ap, double);
            uint32_t u;
            memcpy(&u, &f, 4);
            put_u32(o, u);
        } else {
            put_str(o, va_arg(ap, const char*));
        }
    }
    va_end(ap);
}

/* A decoded reply: its address and up to 8 int or float arguments. */
typedef struct {
    char address[64];
    char tags[16];
    int32_t ints[8];
    float floats[8];
} Reply;

static uint32_t get_u32(const uint8_t* p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

static int decode(const uint8_t* p, size_t n, Reply* r) {
    size_t at, a_len, t_len, k;
    memset(r, 0, sizeof *r);
    a_len = strnlen((const char*)p, n);
    if (a_len >= sizeof r->address || a_len == n) return 0;
    memcpy(r->address, p, a_len);
    at = (a_len + 4) / 4 * 4;
    if (at >= n || p[at] != ',') return 0;
    t_len = strnlen((const char*)p + at + 1, n - at - 1);
    if (t_len >= sizeof r->tags) return 0;
    memcpy(r->tags, p + at + 1, t_len);
    at += (t_len + 1 + 4) / 4 * 4;
    for (k = 0; k < t_len && k < 8; ++k) {
        uint32_t u;
        if (at + 4 > n) return 0;
        u = get_u32(p + at);
        if (r->tags[k] == 'i') r->ints[k] = (int32_t)u;
        if (r->tags[k] == 'f') memcpy(&r->floats[k], &u, 4);
        at += 4;
    }
    return 1;
}

/* ---- the interface without a server ------------------------------------- */

static void null_handles(void) {
    uint8_t buf[64] = {0};
    CHECK_EQ_I64(tarnweave_abi_version(), 6);
    CHECK_EQ_I64(tarnweave_send(NULL, buf, 8), -1);
    CHECK_EQ_I64(tarnweave_poll(NULL, buf, sizeof buf), -1);
    CHECK(tarnweave_ctl_get(NULL, 0) == 0.0f);
    tarnweave_ctl_set(NULL, 0, 1.0f);
    CHECK(tarnweave_sample_rate(NULL) == 0.0);
    CHECK_EQ_I64(tarnweave_clock(NULL), 0);
    tarnweave_close(NULL);
    tarnweave_free_samples(NULL, 10);
    tarnweave_free_samples(NULL, 0);
}

/* Writes control "v" to the audio bus named by control "bus". */
static const char* kDc =
    "{\"name\": \"dc\", \"controls\": [{\"name\": \"v\", \"default\": 0}, {\"name\": \"bus\", \"default\": "
    "0}],"
    " \"ugens\": [{\"kind\": \"Out\", \"inputs\": [{\"control\": 1}, {\"control\": 0}]}]}";

/* Appends one score record: a bundle at `seconds` holding the message bytes. */
static void put_event(Buf* score, double seconds, const Buf* messages, const size_t* ends, int count) {
    Buf bundle = {{0}, 0};
    size_t from = 0;
    int i;
    put_str(&bundle, "#bundle");
    put_u32(&bundle, (uint32_t)seconds);
    put_u32(&bundle, (uint32_t)((seconds - (uint32_t)seconds) * 4294967296.0));
    for (i = 0; i < count; ++i) {
        put_u32(&bundle, (uint32_t)(ends[i] - from));
        memcpy(bundle.b + bundle.n, messages->b + from, ends[i] - from);
        bundle.n += ends[i] - from;
        from = ends[i];
    }
    put_u32(score, (uint32_t)bundle.n);
    memcpy(score->b + score->n, bundle.b, bundle.n);
    score->n += bundle.n;
}

static void render_errors(void) {
    char err[256];
    uint64_t frames = 77, events = 77, seed_out = 77;
    const uint8_t junk[8] = {0, 0, 0, 4, 'x', 'y', 'z', 0};
    float* s;

    /* A NULL score is empty: the empty-render text, output values untouched. */
    memset(err, 'q', sizeof err);
    s = tarnweave_render(NULL, 0, 48000.0, 2, 0, NULL, &frames, &events, &seed_out, err, sizeof err);
    CHECK(s == NULL);
    CHECK(strncmp(err, "empty render: a score ends at its last bundle's time", 52) == 0);
    CHECK_EQ_I64(frames, 77);
    CHECK_EQ_I64(events, 77);
    /* err_len 1: only the NUL; err_len 0 and a NULL err: nothing. */
    memset(err, 'q', sizeof err);
    CHECK(tarnweave_render(NULL, 0, 48000.0, 2, 0, NULL, &frames, &events, &seed_out, err, 1) == NULL);
    CHECK(err[0] == '\0' && err[1] == 'q');
    CHECK(tarnweave_render(NULL, 0, 48000.0, 2, 0, NULL, &frames, &events, &seed_out, err, 0) == NULL);
    CHECK(err[0] == '\0' && err[1] == 'q');
    CHECK(tarnweave_render(NULL, 0, 48000.0, 2, 0, NULL, &frames, &events, &seed_out, NULL, 100) == NULL);
    /* err_len 6: five bytes of the text and the NUL. */
    CHECK(tarnweave_render(NULL, 0, 48000.0, 2, 0, NULL, &frames, &events, &seed_out, err, 6) == NULL);
    CHECK_STR(err, "empty");
    /* A score that does not parse: the parser's text, without a path. */
    CHECK(tarnweave_render(junk, sizeof junk, 48000.0, 2, 0, NULL, &frames, &events, &seed_out, err,
                           sizeof err) == NULL);
    CHECK(strncmp(err, "packet 0: ", 10) == 0);
    /* A score that parses but does not render. */
    CHECK(tarnweave_render(junk, 0, 48000.0, 0, 0, NULL, &frames, &events, &seed_out, err, sizeof err) ==
          NULL);
    CHECK(err[0] != '\0');
}

/* Rates above 768000 Hz, renders of more than 2^30 values (frames times
 * channels) and more than 256 workers are refused before anything is
 * rendered or allocated: each would otherwise run for hours, take gigabytes
 * or start a thread per worker. 768000 Hz and 256 workers render. */
static void render_ceilings(void) {
    Buf score = {{0}, 0}, none = {{0}, 0};
    char err[256];
    uint64_t frames = 77, events = 77, seed_out = 77, seed = 1;
    float* s;
    struct {
        double seconds, rate;
        uint32_t channels, workers;
        const char* text;
    } refused[] = {
        {0.5, 1e12, 2, 0, "sample rate must be at most 768000 Hz"},
        {0.5, 768000.0625, 1, 0, "sample rate must be at most 768000 Hz"},
        {0.5, 0.5, 1, 0, "sample rate must be at least 1 Hz"},
        {100000.0, 48000.0, 2, 0,
         "render too large for memory: 4800000000 frames of 2 channel(s) pass the ceiling of "
         "1073741824 samples (4 GiB)"},
        /* 2^29 frames and one block more, in two channels: just past the ceiling. */
        {(536870912.0 + 64.0) / 48000.0, 48000.0, 2, 0,
         "render too large for memory: 536870976 frames of 2 channel(s) pass the ceiling of "
         "1073741824 samples (4 GiB)"},
        {(1073741824.0 + 1.0) / 48000.0, 48000.0, 1, 0,
         "render too large for memory: 1073741825 frames of 1 channel(s) pass the ceiling of "
         "1073741824 samples (4 GiB)"},
        {0.5, 48000.0, 2, 257, "workers must be at most 256, got 257"},
        {0.5, 48000.0, 2, 100000, "workers must be at most 256, got 100000"},
        {0.5, 48000.0, 2, 4294967295u, "workers must be at most 256, got 4294967295"},
    };
    size_t i;

    for (i = 0; i < sizeof refused / sizeof refused[0]; ++i) {
        score.n = 0;
        put_event(&score, refused[i].seconds, &none, NULL, 0);
        memset(err, 0, sizeof err);
        s = tarnweave_render(score.b, score.n, refused[i].rate, refused[i].channels, refused[i].workers,
                             &seed, &frames, &events, &seed_out, err, sizeof err);
        CHECK(s == NULL);
        CHECK_STR(err, refused[i].text);
        CHECK_EQ_I64(frames, 77);
        if (s != NULL) tarnweave_free_samples(s, (size_t)(frames * refused[i].channels));
    }

    score.n = 0;
    put_event(&score, 0.01, &none, NULL, 0);
    s = tarnweave_render(score.b, score.n, 768000.0, 2, 0, &seed, &frames, &events, &seed_out, err,
                         sizeof err);
    CHECK(s != NULL);
    CHECK_EQ_I64(frames, 7680);
    tarnweave_free_samples(s, 2 * 7680);
    s = tarnweave_render(score.b, score.n, 48000.0, 1, 256, &seed, &frames, &events, &seed_out, err,
                         sizeof err);
    CHECK(s != NULL);
    CHECK_EQ_I64(frames, 480);
    tarnweave_free_samples(s, 480);
}

#if !defined(__SANITIZE_ADDRESS__)
/* A render whose samples the system cannot give fails with its own text
 * before anything is rendered. A child, its address space capped at what it
 * uses and 1 GiB more (room for the render's engine, not for its samples),
 * renders 11184 s of stereo at 48 kHz: 1,073,664,000 floats, 4 GiB, under
 * the ceiling of 2^30. */
static void render_out_of_memory(void) {
    Buf score = {{0}, 0}, none = {{0}, 0};
    pid_t pid;
    int status = 0;
    put_event(&score, 11184.0, &none, NULL, 0);
    fflush(NULL);
    pid = fork();
    if (pid == 0) {
        char err[256] = "";
        uint64_t frames = 77, events = 77, seed_out = 77, seed = 1;
        struct rlimit cap;
        long pages = 0;
        float* s;
        FILE* statm = fopen("/proc/self/statm", "r");
        if (statm == NULL || fscanf(statm, "%ld", &pages) != 1) _exit(3);
        fclose(statm);
        cap.rlim_cur = cap.rlim_max = (rlim_t)pages * (rlim_t)sysconf(_SC_PAGESIZE) + ((rlim_t)1 << 30);
        if (setrlimit(RLIMIT_AS, &cap) != 0) _exit(3);
        s = tarnweave_render(score.b, score.n, 48000.0, 2, 0, &seed, &frames, &events, &seed_out, err,
                             sizeof err);
        if (s != NULL || frames != 77) _exit(4);
        if (strcmp(err, "out of memory for the render") != 0) {
            fprintf(stderr, "render under an address-space cap: %s\n", err);
            _exit(5);
        }
        _exit(0);
    }
    CHECK(pid > 0);
    if (pid <= 0) return;
    while (waitpid(pid, &status, 0) < 0) {
    }
    CHECK(WIFEXITED(status));
    CHECK_EQ_I64(WEXITSTATUS(status), 0);
}
#endif

/* A server with more workers than the ceiling is refused before any device
 * or thread is opened (so with no sound server either). */
static void open_worker_ceiling(void) {
    const uint32_t counts[] = {257, 100000, 4294967295u};
    size_t i;
    for (i = 0; i < sizeof counts / sizeof counts[0]; ++i) {
        char err[256] = "", want[64];
        Tarnweave* h = tarnweave_open(counts[i], err, sizeof err);
        CHECK(h == NULL);
        snprintf(want, sizeof want, "workers must be at most 256, got %u", counts[i]);
        CHECK_STR(err, want);
        tarnweave_close(h);
    }
}

/* Two DC synths, one changed at 0.25 s, the score closed at 0.5 s: each
 * sample is known exactly, and the caller's floating-point modes survive. */
static void render_samples(void) {
    Buf score = {{0}, 0}, m = {{0}, 0};
    size_t ends[3];
    char err[256] = "";
    uint64_t frames = 0, events = 0, seed_out = 0, seed = 42;
    unsigned csr_before, csr_after;
    float* s;
    size_t f;
    int bad0 = 0, bad1 = 0;

    put_msg(&m, "/def_send", "ss", "synth", kDc);
    ends[0] = m.n;
    put_msg(&m, "/synth_new", "siiisfsf", "dc", 1001, 0, 0, "v", 0.25, "bus", 0.0);
    ends[1] = m.n;
    put_msg(&m, "/synth_new", "siiisfsf", "dc", 1002, 0, 0, "v", -0.5, "bus", 1.0);
    ends[2] = m.n;
    put_event(&score, 0.0, &m, ends, 3);
    m.n = 0;
    put_msg(&m, "/node_set", "isf", 1001, "v", 0.125);
    ends[0] = m.n;
    put_event(&score, 0.25, &m, ends, 1);
    put_event(&score, 0.5, &m, ends, 0);

    /* Flush-to-zero and denormals-are-zero cleared by the host. */
    _mm_setcsr(_mm_getcsr() & ~0x8040u);
    csr_before = _mm_getcsr();
    s = tarnweave_render(score.b, score.n, 48000.0, 2, 0, &seed, &frames, &events, &seed_out, err,
                         sizeof err);
    csr_after = _mm_getcsr();
    CHECK(s != NULL);
    if (s == NULL) {
        fprintf(stderr, "render: %s\n", err);
        return;
    }
    CHECK_EQ_I64(csr_after, csr_before);
    CHECK_EQ_I64(frames, 24000);
    CHECK_EQ_I64(events, 3);
    CHECK_EQ_I64(seed_out, 42);
    for (f = 0; f < 24000; ++f) {
        const float want0 = f < 12000 ? 0.25f : 0.125f;
        if (s[2 * f] != want0 && bad0++ < 3) fprintf(stderr, "frame %zu ch 0: %g\n", f, s[2 * f]);
        if (s[2 * f + 1] != -0.5f && bad1++ < 3) fprintf(stderr, "frame %zu ch 1: %g\n", f, s[2 * f + 1]);
    }
    CHECK_EQ_I64(bad0, 0);
    CHECK_EQ_I64(bad1, 0);
    tarnweave_free_samples(s, 48000);

    /* No seed given: a fresh one is used. Mono at 44100 Hz: bus 1 is no output. */
    s = tarnweave_render(score.b, score.n, 44100.0, 1, 0, NULL, &frames, &events, &seed_out, err, sizeof err);
    CHECK(s != NULL);
    CHECK_EQ_I64(frames, 22050);
    if (s != NULL) {
        CHECK(s[0] == 0.25f);
        CHECK(s[11024] == 0.25f);
        CHECK(s[11025] == 0.125f);
        CHECK(s[22049] == 0.125f);
    }
    tarnweave_free_samples(s, 22050);
}

/* ---- sound files ---------------------------------------------------------- */

static void put_le(FILE* f, uint32_t v, int bytes) {
    int i;
    for (i = 0; i < bytes; ++i) fputc((int)((v >> (8 * i)) & 0xFF), f);
}

/* A 16-bit stereo WAV file at 44100 Hz whose frame i holds i and -i. */
static void write_wav(const char* path, uint32_t frames) {
    FILE* f = fopen(path, "wb");
    uint32_t i;
    fwrite("RIFF", 1, 4, f);
    put_le(f, 36 + frames * 4, 4);
    fwrite("WAVEfmt ", 1, 8, f);
    put_le(f, 16, 4);
    put_le(f, 1, 2);
    put_le(f, 2, 2);
    put_le(f, 44100, 4);
    put_le(f, 44100 * 4, 4);
    put_le(f, 4, 2);
    put_le(f, 16, 2);
    fwrite("data", 1, 4, f);
    put_le(f, frames * 4, 4);
    for (i = 0; i < frames; ++i) {
        put_le(f, (uint32_t)(int16_t)i & 0xFFFF, 2);
        put_le(f, (uint32_t)(int16_t)(-(int32_t)i) & 0xFFFF, 2);
    }
    fclose(f);
}

static void sound_files(const char* dir) {
    char path[512], missing[512], err[512];
    uint64_t frames = 99;
    uint32_t channels = 99;
    double rate = 99.0;
    float* s;
    uint32_t i;
    int bad = 0;

    snprintf(path, sizeof path, "%s/ramp.wav", dir);
    write_wav(path, 1000);
    s = tarnweave_read_soundfile(path, 0, 0, &frames, &channels, &rate, err, sizeof err);
    CHECK(s != NULL);
    CHECK_EQ_I64(frames, 1000);
    CHECK_EQ_I64(channels, 2);
    CHECK(rate == 44100.0);
    if (s != NULL)
        for (i = 0; i < 1000; ++i)
            if (s[2 * i] != (float)i / 32768.0f || s[2 * i + 1] != -(float)i / 32768.0f) ++bad;
    CHECK_EQ_I64(bad, 0);
    tarnweave_free_samples(s, 2000);

    /* A window: 10 frames from frame 990 asked, 10 given; from 995, 5 left. */
    s = tarnweave_read_soundfile(path, 990, 10, &frames, &channels, &rate, err, sizeof err);
    CHECK(s != NULL && frames == 10 && s[0] == 990.0f / 32768.0f && s[19] == -999.0f / 32768.0f);
    tarnweave_free_samples(s, 20);
    s = tarnweave_read_soundfile(path, 995, 10, &frames, &channels, &rate, err, sizeof err);
    CHECK(s != NULL && frames == 5);
    tarnweave_free_samples(s, 10);
    /* Past the end: no frames, a non-NULL pointer released with count 0. */
    s = tarnweave_read_soundfile(path, 5000, -1, &frames, &channels, &rate, err, sizeof err);
    CHECK(s != NULL);
    CHECK_EQ_I64(frames, 0);
    tarnweave_free_samples(s, 0);

    /* Errors: NULL path, a path that is not UTF-8, a missing file. */
    frames = 99;
    CHECK(tarnweave_read_soundfile(NULL, 0, 0, &frames, &channels, &rate, err, sizeof err) == NULL);
    CHECK_STR(err, "null path");
    CHECK_EQ_I64(frames, 99);
    CHECK(tarnweave_read_soundfile("/tmp/\xff\xfe.wav", 0, 0, &frames, &channels, &rate, err, sizeof err) ==
          NULL);
    CHECK(strncmp(err, "path is not UTF-8: ", 19) == 0 && strlen(err) > 19);
    snprintf(missing, sizeof missing, "%s/missing.wav", dir);
    CHECK(tarnweave_read_soundfile(missing, 0, 0, &frames, &channels, &rate, err, sizeof err) == NULL);
    CHECK(strncmp(err, missing, strlen(missing)) == 0 && strncmp(err + strlen(missing), ": ", 2) == 0);
}

/* ---- the live server ------------------------------------------------------- */

/* How many of this process's threads carry `name`. */
static int threads_named(const char* name) {
    DIR* d = opendir("/proc/self/task");
    struct dirent* e;
    int count = 0;
    while (d && (e = readdir(d)) != NULL) {
        char path[300], comm[64] = "";
        FILE* f;
        if (e->d_name[0] == '.') continue;
        snprintf(path, sizeof path, "/proc/self/task/%s/comm", e->d_name);
        f = fopen(path, "r");
        if (f == NULL) continue;
        if (fgets(comm, sizeof comm, f) != NULL) {
            comm[strcspn(comm, "\n")] = 0;
            if (strcmp(comm, name) == 0) ++count;
        }
        fclose(f);
    }
    if (d) closedir(d);
    return count;
}

/* Threads name themselves as they start: waits up to two seconds for `want`. */
static int wait_threads_named(const char* name, int want) {
    int i, n = threads_named(name);
    for (i = 0; i < 200 && n != want; ++i) {
        sleep_ms(10);
        n = threads_named(name);
    }
    return n;
}

static int thread_count(void) {
    DIR* d = opendir("/proc/self/task");
    struct dirent* e;
    int count = 0;
    while (d && (e = readdir(d)) != NULL)
        if (e->d_name[0] != '.') ++count;
    if (d) closedir(d);
    return count;
}

/* The loopback UDP ports this process has bound (found through its socket
 * inodes in /proc/net/udp). */
static int udp_ports(int* ports, int max) {
    unsigned long inodes[64];
    int n_inodes = 0, n = 0;
    DIR* d = opendir("/proc/self/fd");
    struct dirent* e;
    FILE* f;
    char line[512];
    while (d && (e = readdir(d)) != NULL && n_inodes < 64) {
        char path[300], target[128];
        ssize_t len;
        snprintf(path, sizeof path, "/proc/self/fd/%s", e->d_name);
        len = readlink(path, target, sizeof target - 1);
        if (len <= 0) continue;
        target[len] = 0;
        if (sscanf(target, "socket:[%lu]", &inodes[n_inodes]) == 1) ++n_inodes;
    }
    if (d) closedir(d);
    f = fopen("/proc/net/udp", "r");
    while (f && fgets(line, sizeof line, f) != NULL && n < max) {
        unsigned addr, port;
        unsigned long inode;
        int k;
        if (sscanf(line, " %*d: %x:%x %*x:%*x %*x %*x:%*x %*x:%*x %*x %*u %*u %lu", &addr, &port, &inode) !=
            3)
            continue;
        for (k = 0; k < n_inodes; ++k)
            if (inodes[k] == inode && addr == 0x0100007F) ports[n++] = (int)port;
    }
    if (f) fclose(f);
    return n;
}

/* Waits up to two seconds for a reply and decodes it. */
static int wait_reply(Tarnweave* h, Reply* r) {
    uint8_t buf[65532];
    int i;
    for (i = 0; i < 2000; ++i) {
        intptr_t n = tarnweave_poll(h, buf, sizeof buf);
        if (n > 0) return decode(buf, (size_t)n, r);
        sleep_ms(1);
    }
    return 0;
}

/* Sends, retrying for up to two seconds while the command ring is full. */
static int32_t send_retry(Tarnweave* h, const Buf* m) {
    int i;
    for (i = 0; i < 2000; ++i) {
        if (tarnweave_send(h, m->b, m->n) == 0) return 0;
        sleep_ms(1);
    }
    return -1;
}

static void sync_round_trip(Tarnweave* h, int32_t id) {
    Buf m = {{0}, 0};
    Reply r;
    put_msg(&m, "/server_sync", "i", id);
    CHECK_EQ_I64(send_retry(h, &m), 0);
    CHECK(wait_reply(h, &r));
    CHECK_STR(r.address, "/server_sync.reply");
    CHECK_EQ_I64(r.ints[0], id);
}

static void live_server(void) {
    char err[512] = "";
    Tarnweave* h = tarnweave_open(2, err, sizeof err);
    Buf m = {{0}, 0};
    uint8_t buf[256];
    static uint8_t big[65533];
    Reply r;
    uint64_t c0, c1;
    int ports[8], n_ports, i;
    intptr_t pending = 0;

    CHECK(h != NULL);
    if (h == NULL) {
        fprintf(stderr, "open: %s\n", err);
        return;
    }
    CHECK(tarnweave_sample_rate(h) == 48000.0);
    CHECK_EQ_I64(threads_named("tw-embed-server"), 1);
    CHECK_EQ_I64(wait_threads_named("tarnweave-dsp-0", 1) + wait_threads_named("tarnweave-dsp-1", 1), 2);
    CHECK_EQ_I64(wait_threads_named("nrt", 1), 1);

    /* The frame clock runs in whole blocks. A loaded machine can take a
       while to start pulling the new stream: wait up to ten seconds. */
    c0 = tarnweave_clock(h);
    c1 = c0;
    for (int waited = 0; waited < 10000 && c1 == c0; waited += 50) {
        sleep_ms(50);
        c1 = tarnweave_clock(h);
    }
    CHECK(c1 > c0);
    CHECK_EQ_I64(c1 % 64, 0);

    sync_round_trip(h, 7);
    CHECK_EQ_I64(tarnweave_poll(h, buf, sizeof buf), 0);

    /* Lengths: 0 and 65533 refused; 65532 taken (the server drops the junk). */
    CHECK_EQ_I64(tarnweave_send(h, big, 0), -1);
    CHECK_EQ_I64(tarnweave_send(h, big, sizeof big), -1);
    for (i = 0; i < 2000 && tarnweave_send(h, big, sizeof big - 1) != 0; ++i) sleep_ms(1);
    CHECK(i < 2000);

    /* A reply longer than the buffer stays pending, its length negated. */
    put_msg(&m, "/server_sync", "i", 9);
    CHECK_EQ_I64(send_retry(h, &m), 0);
    for (i = 0; i < 2000 && (pending = tarnweave_poll(h, NULL, 0)) == 0; ++i) sleep_ms(1);
    CHECK_EQ_I64(pending, -28);
    CHECK_EQ_I64(tarnweave_poll(h, buf, 16), -28);
    CHECK_EQ_I64(tarnweave_poll(h, buf, 27), -28);
    CHECK_EQ_I64(tarnweave_poll(h, buf, 28), 28);
    CHECK(decode(buf, 28, &r) && strcmp(r.address, "/server_sync.reply") == 0 && r.ints[0] == 9);

    /* Control buses: written here, read by the engine, and back. */
    tarnweave_ctl_set(h, 5, 0.75f);
    CHECK(tarnweave_ctl_get(h, 5) == 0.75f);
    tarnweave_ctl_set(h, 16383, -2.0f);
    CHECK(tarnweave_ctl_get(h, 16383) == -2.0f);
    tarnweave_ctl_set(h, 16384, 3.0f);
    CHECK(tarnweave_ctl_get(h, 16384) == 0.0f);
    CHECK(tarnweave_ctl_get(h, 0xFFFFFFFFu) == 0.0f);
    m.n = 0;
    put_msg(&m, "/bus_get", "i", 5);
    CHECK_EQ_I64(tarnweave_send(h, m.b, m.n), 0);
    CHECK(wait_reply(h, &r));
    CHECK_STR(r.address, "/bus_get.reply");
    CHECK(r.ints[0] == 5 && r.floats[1] == 0.75f);
    m.n = 0;
    put_msg(&m, "/bus_set", "if", 6, 0.5);
    CHECK_EQ_I64(tarnweave_send(h, m.b, m.n), 0);
    for (i = 0; i < 2000 && tarnweave_ctl_get(h, 6) != 0.5f; ++i) sleep_ms(1);
    CHECK(tarnweave_ctl_get(h, 6) == 0.5f);

    /* A note: the server tells ring clients on its notify list. */
    m.n = 0;
    put_msg(&m, "/server_notify", "i", 1);
    CHECK_EQ_I64(tarnweave_send(h, m.b, m.n), 0);
    CHECK(wait_reply(h, &r) && strcmp(r.address, "/done") == 0);
    m.n = 0;
    put_msg(&m, "/synth_new", "siiisf", "default", 1000, 0, 0, "freq", 440.0);
    CHECK_EQ_I64(tarnweave_send(h, m.b, m.n), 0);
    CHECK(wait_reply(h, &r));
    CHECK_STR(r.address, "/node_start");
    CHECK_EQ_I64(r.ints[0], 1000);

    /* Datagrams on the server's UDP socket are not commands: a quit sent
     * there leaves the server running and answers nothing. */
    n_ports = udp_ports(ports, 8);
    CHECK_EQ_I64(n_ports, 1);
    if (n_ports == 1) {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in to;
        struct timeval tv = {0, 300000};
        Buf q = {{0}, 0};
        memset(&to, 0, sizeof to);
        to.sin_family = AF_INET;
        to.sin_port = htons((uint16_t)ports[0]);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        put_msg(&q, "/server_quit", "");
        sendto(fd, q.b, q.n, 0, (struct sockaddr*)&to, sizeof to);
        q.n = 0;
        put_msg(&q, "/server_sync", "i", 3);
        sendto(fd, q.b, q.n, 0, (struct sockaddr*)&to, sizeof to);
        sendto(fd, q.b, 0, 0, (struct sockaddr*)&to, sizeof to);
        CHECK(recv(fd, buf, sizeof buf, 0) < 0);
        close(fd);
        sync_round_trip(h, 11);
        CHECK_EQ_I64(threads_named("tw-embed-server"), 1);
    }

    /* Closing with the command ring full still ends: the quit is retried
     * until the server has made room. */
    m.n = 0;
    memset(big, 0, 1020);
    for (i = 0; i < 10000 && tarnweave_send(h, big, 1020) == 0; ++i) {
    }
    tarnweave_close(h);
    CHECK_EQ_I64(threads_named("tw-embed-server"), 0);
    CHECK_EQ_I64(threads_named("nrt"), 0);
    CHECK_EQ_I64(threads_named("faust-compiler"), 0);
    CHECK_EQ_I64(threads_named("tarnweave-dsp-0"), 0);
}

/* A hundred servers opened and closed: each answers, none leaves a thread. */
static void open_close_many(void) {
    int i, opened = 0, answered = 0, threads_after_first = 0;
    for (i = 0; i < 100; ++i) {
        char err[256] = "";
        Tarnweave* h = tarnweave_open(0, err, sizeof err);
        if (h == NULL) {
            fprintf(stderr, "open %d: %s\n", i, err);
            continue;
        }
        ++opened;
        if (i % 10 == 0) {
            Buf m = {{0}, 0};
            Reply r;
            put_msg(&m, "/server_sync", "i", i);
            if (tarnweave_send(h, m.b, m.n) == 0 && wait_reply(h, &r) && r.ints[0] == i) ++answered;
        }
        tarnweave_close(h);
        if (i == 0) threads_after_first = thread_count();
    }
    CHECK_EQ_I64(opened, 100);
    CHECK_EQ_I64(answered, 10);
    CHECK_EQ_I64(thread_count(), threads_after_first);
}

/* Waits up to twenty seconds for a reply with `address`, skipping others. */
static int wait_for_address(Tarnweave* h, const char* address, Reply* r) {
    uint8_t buf[65532];
    int i;
    for (i = 0; i < 20000; ++i) {
        intptr_t n = tarnweave_poll(h, buf, sizeof buf);
        if (n > 0) {
            if (decode(buf, (size_t)n, r) && strcmp(r->address, address) == 0) return 1;
            continue;
        }
        sleep_ms(1);
    }
    return 0;
}

/* Servers closed while they play: each one opens, starts eight synths, waits
 * until the device has pulled blocks with all of them sounding, and closes
 * at a moment that moves across the device's cycle from one round to the
 * next, so that closes land while the real-time callback runs. Every round
 * opens, every synth starts, no thread stays behind. */
static void play_and_close_many(int rounds) {
    int i, k, opened = 0, started = 0, pulled = 0, threads_after_first = 0;
    for (i = 0; i < rounds; ++i) {
        char err[256] = "";
        Tarnweave* h = tarnweave_open((uint32_t)(i % 3), err, sizeof err);
        Buf m = {{0}, 0};
        Reply r;
        uint64_t c0, c1;
        int waited, ok = 1;
        if (h == NULL) {
            fprintf(stderr, "open %d: %s\n", i, err);
            continue;
        }
        ++opened;
        put_msg(&m, "/server_notify", "i", 1);
        ok = send_retry(h, &m) == 0 && wait_for_address(h, "/done", &r);
        for (k = 0; k < 8 && ok; ++k) {
            m.n = 0;
            put_msg(&m, "/synth_new", "siiisfsf", "default", 2000 + k, 0, 0, "freq", 110.0 * (k + 1), "amp",
                    0.05);
            ok = send_retry(h, &m) == 0 && wait_for_address(h, "/node_start", &r) && r.ints[0] == 2000 + k;
        }
        if (ok) ++started;
        /* Blocks pulled with every synth sounding. */
        c0 = tarnweave_clock(h);
        c1 = c0;
        for (waited = 0; waited < 20000 && c1 < c0 + 4 * 64; ++waited) {
            sleep_ms(1);
            c1 = tarnweave_clock(h);
        }
        if (c1 >= c0 + 4 * 64) ++pulled;
        /* 0 to 1.3 ms more: one device cycle of 64 frames at 48 kHz. */
        {
            struct timespec ts = {0, (long)(i % 14) * 100000L};
            nanosleep(&ts, NULL);
        }
        tarnweave_close(h);
        if (i == 0) threads_after_first = thread_count();
    }
    CHECK_EQ_I64(opened, rounds);
    CHECK_EQ_I64(started, rounds);
    CHECK_EQ_I64(pulled, rounds);
    CHECK_EQ_I64(thread_count(), threads_after_first);
    CHECK_EQ_I64(threads_named("tw-embed-server"), 0);
}

/* Opening without a sound server fails with the backend's text. */
static void no_device(void) {
    char err[256] = "";
    Tarnweave* h = tarnweave_open(0, err, sizeof err);
    CHECK(h == NULL);
    CHECK_STR(err, "no output device available");
    tarnweave_close(h);
}

static int run_script(const char* source_dir, const char* stack_dir, const char* verb) {
    char cmd[2048];
    snprintf(cmd, sizeof cmd, "TW_HEADLESS_DIR='%s' '%s/scripts/headless-audio' %s >/dev/null 2>&1",
             stack_dir, source_dir, verb);
    return system(cmd);
}

int main(int argc, char** argv) {
    char dir[] = "/tmp/tw-embed-test-XXXXXX";
    char stack_dir[600], runtime[700], cmd[700];
    int rounds = 60;
    if (argc < 2) {
        fprintf(stderr, "usage: embed_test SOURCE_DIR [ROUNDS]\n");
        return 2;
    }
    if (argc > 2) rounds = atoi(argv[2]);
    if (mkdtemp(dir) == NULL) return 2;
    snprintf(stack_dir, sizeof stack_dir, "%s/audio", dir);
    snprintf(runtime, sizeof runtime, "%s/run", stack_dir);

    null_handles();
    render_errors();
    render_ceilings();
#if !defined(__SANITIZE_ADDRESS__)
    render_out_of_memory();
#endif
    open_worker_ceiling();
    render_samples();
    sound_files(dir);

    /* The device layer looks for a sound server in XDG_RUNTIME_DIR only. */
    unsetenv("PIPEWIRE_REMOTE");
    unsetenv("TARNWEAVE_AUDIO_HOST");
    setenv("XDG_RUNTIME_DIR", runtime, 1);
    CHECK_EQ_I64(run_script(argv[1], stack_dir, "up"), 0);
    live_server();
    open_close_many();
    play_and_close_many(rounds);
    run_script(argv[1], stack_dir, "down");
    if (access("/dev/snd", F_OK) != 0) no_device();

    snprintf(cmd, sizeof cmd, "rm -rf '%s'", dir);
    if (system(cmd) != 0) fprintf(stderr, "could not remove %s\n", dir);
    return checks_report();
}
