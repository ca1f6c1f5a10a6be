/* Engraves a short phrase through the client library: MEI for one voice,
 * a score opened on it, page 1 as a display list with its glyphs and timed
 * notes. Prints one line and exits 0 when the page holds the phrase's notes;
 * exits 1 when the score cannot be opened (the reason is the library's line
 * on standard error), 2 for any other fault. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "tarnweave_ffi.h"

static int contains(const uint8_t* buf, size_t n, const char* needle) {
    const size_t k = strlen(needle);
    size_t i;
    for (i = 0; i + k <= n; ++i)
        if (memcmp(buf + i, needle, k) == 0) return 1;
    return 0;
}

int main(void) {
    static const char slots[] =
        "[{\"midis\":[60],\"ticks\":8},{\"midis\":[64,67],\"ticks\":8},{\"ticks\":16}]";
    static uint8_t mei[8192];
    static uint8_t page[1 << 20];
    TarnweaveScore* score;
    size_t n, len;
    int ok;

    n = tarnweave_core_voice_to_mei((const uint8_t*)slots, strlen(slots), (const uint8_t*)"4/4", 3,
                                    (const uint8_t*)"G2", 2, (const uint8_t*)"C", 1, mei, sizeof mei);
    if (n == 0 || n > sizeof mei) {
        fprintf(stderr, "no MEI for the phrase\n");
        return 2;
    }
    score = tarnweave_score_open(mei, n, 40, 2100, NULL, 0);
    if (score == NULL) {
        printf("the score did not open\n");
        return 1;
    }
    len = tarnweave_score_display_list(score, 1, page, sizeof page);
    ok = len > 0 && len <= sizeof page && contains(page, len, "\"k\":\"glyph\"") &&
         contains(page, len, "\"pitch\":60,") && contains(page, len, "\"pitch\":64,") &&
         contains(page, len, "\"pitch\":67,");
    tarnweave_score_free(score);
    if (!ok) {
        fprintf(stderr, "page 1 (%zu bytes) lacks the phrase\n", len);
        return 2;
    }
    printf("engraved page 1 of the phrase: %zu bytes\n", len);
    return 0;
}
