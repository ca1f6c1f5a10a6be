/* Plays one note through the embedded server: opens tarnweave_embed on the
 * default output device, starts the built-in "default" synth at 440 Hz,
 * releases it after a second, waits for the server to report its end, and
 * closes.
 *
 *   embed_note [FREQ_HZ]
 *
 * Outside this tree, build it against the library installed in PREFIX:
 *   export PKG_CONFIG_PATH=PREFIX/lib/pkgconfig
 *   cc embed_note.c $(pkg-config --cflags --libs tarnweave_embed) -Wl,-rpath,PREFIX/lib -o embed_note */
#define _POSIX_C_SOURCE 200809L
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "tarnweave_embed.h"

typedef struct {
    uint8_t b[256];
    size_t n;
} Packet;

static void put_u32(Packet* p, uint32_t v) {
    p->b[p->n++] = (uint8_t)(v >> 24);
    p->b[p->n++] = (uint8_t)(v >> 16);
    p->b[p->n++] = (uint8_t)(v >> 8);
    p->b[p->n++] = (uint8_t)v;
}

static void put_str(Packet* p, const char* s) {
    size_t len = strlen(s);
    memcpy(p->b + p->n, s, len);
    p->n += len;
    do p->b[p->n++] = 0;
    while (p->n % 4 != 0);
}

static void put_float(Packet* p, float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    put_u32(p, u);
}

static void sleep_ms(long ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, NULL);
}

/* Sends a packet, waiting while the command ring is full. */
static void send_packet(Tarnweave* tw, const Packet* p) {
    while (tarnweave_send(tw, p->b, p->n) != 0) sleep_ms(1);
}

/* Waits up to `ms` for a reply whose address is `address`. */
static int wait_for(Tarnweave* tw, const char* address, long ms) {
    uint8_t reply[65532];
    for (; ms > 0; --ms) {
        intptr_t n = tarnweave_poll(tw, reply, sizeof reply);
        if (n > 0 && strncmp((const char*)reply, address, (size_t)n) == 0) return 1;
        if (n == 0) sleep_ms(1);
    }
    return 0;
}

int main(int argc, char** argv) {
    const float freq = argc > 1 ? (float)atof(argv[1]) : 440.0f;
    char err[256];
    Packet p = {{0}, 0};
    Tarnweave* tw = tarnweave_open(0, err, sizeof err);
    if (tw == NULL) {
        fprintf(stderr, "embed_note: %s\n", err);
        return 1;
    }
    printf("embedded server at %.0f Hz\n", tarnweave_sample_rate(tw));

    /* Node notifications come back through the reply ring. */
    put_str(&p, "/server_notify");
    put_str(&p, ",i");
    put_u32(&p, 1);
    send_packet(tw, &p);

    p.n = 0;
    put_str(&p, "/synth_new");
    put_str(&p, ",siiisfsf");
    put_str(&p, "default");
    put_u32(&p, 1000); /* node id */
    put_u32(&p, 0);    /* add to the head */
    put_u32(&p, 0);    /* of the root group */
    put_str(&p, "freq");
    put_float(&p, freq);
    put_str(&p, "amp");
    put_float(&p, 0.2f);
    send_packet(tw, &p);
    if (wait_for(tw, "/node_start", 2000)) printf("note on at %g Hz\n", freq);
    sleep_ms(1000);

    /* Gate off: the synth releases and frees itself. */
    p.n = 0;
    put_str(&p, "/node_set");
    put_str(&p, ",isf");
    put_u32(&p, 1000);
    put_str(&p, "gate");
    put_float(&p, 0.0f);
    send_packet(tw, &p);
    if (wait_for(tw, "/node_end", 5000)) printf("note off\n");

    printf("%llu frames played\n", (unsigned long long)tarnweave_clock(tw));
    tarnweave_close(tw);
    return 0;
}
