/* The client library through its C header, compiled as C: every family's
 * values, the neutral results for NULL arguments, short buffers, and the
 * byte layout of the peak caches. Prints one line per failed check and a
 * closing "N passed, N failed" line; exits non-zero on any failure. */
#include <math.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "../support/c_checks.h"
#include "tarnweave_ffi.h"

/* Calls the client library family by family and compares what comes back with values worked out by
   hand or recomputed from the formula on the spot. Each test builds its own inputs and frees the
   objects it creates, so the tests share little beyond the tallies kept by the check macros and
   the library's last WebSocket error text. Floats are compared by their bits where the sign of
   zero or the last digit matters. The process's thread count is taken before the first test and
   compared again just before the WebSocket test, so that test has to stay last. The exit status
   comes from the closing report. */
static uint32_t bits_f(float x) {
    uint32_t u;
    memcpy(&u, &x, 4);
    return u;
}

/* Compares bit patterns, so 0.0 and -0.0 differ and a NaN equals only a NaN of the same bits.
   Callers that accept any NaN add an isnan test of their own. With == the row that negates 0.0 and
   wants -0.0 would pass on 0.0 as well. */
static int same_f(float a, float b) {
    return bits_f(a) == bits_f(b);
}

/* Reads the number from Linux's process status file. The result is -1 when the file cannot be
   opened or has no such line, which is why main also checks that the count is above 0: two failed
   readings would otherwise compare equal. */
static long thread_count(void) {
    FILE* f = fopen("/proc/self/status", "r");
    char line[256];
    long n = -1;
    if (f == NULL) return -1;
    while (fgets(line, sizeof line, f) != NULL)
        if (strncmp(line, "Threads:", 8) == 0) n = strtol(line + 8, NULL, 10);
    fclose(f);
    return n;
}

/* ---- version and units ------------------------------------------------------ */

static void test_version_and_units(void) {
    /* Semitones of the seven steps above the root. Degree 7 is step 0 one octave up, 60 + 12 = 72,
       and degree -1 is step 6 one octave down, 60 - 12 + 11 = 59. */
    static const float major[] = {0, 2, 4, 5, 7, 9, 11};
    /* Pins the interface number: a change of it in the library has to be made here too. */
    CHECK_EQ_U64(tarnweave_core_abi_version(), 14);

    CHECK_EQ_F(tarnweave_core_hz_to_mel(-5.0), 0.0);
    CHECK_EQ_F(tarnweave_core_hz_to_mel(NAN), 0.0);
    /* The formula is 2595 * log10(1 + hz / 700), so 700 Hz leaves log10(2) exactly. Negative and
       NaN frequencies count as 0 Hz. */
    CHECK_EQ_F(tarnweave_core_hz_to_mel(700.0), 2595.0 * log10(2.0));
    CHECK_NEAR(tarnweave_core_mel_to_hz(tarnweave_core_hz_to_mel(440.0)), 440.0, 1e-9);
    CHECK_EQ_F(tarnweave_core_mel_to_hz(-1.0), 0.0);
    CHECK_EQ_F(tarnweave_core_hz_to_bark(0.0), -0.53);
    CHECK_EQ_F(tarnweave_core_hz_to_bark(NAN), -0.53);
    /* The scale is 26.81 * hz / (1960 + hz) - 0.53; 2960 is 1960 + 1000. At 0 Hz only the -0.53 is
       left, and NaN is treated as 0 Hz. */
    CHECK_EQ_F(tarnweave_core_hz_to_bark(1000.0), 26.81 * 1000.0 / 2960.0 - 0.53);
    /* The inverse divides by 26.28 - bark, which is zero at 26.28. An input of 30 is therefore
       held at 26.279999999 just below the pole, and the answer is huge, about 5e13, but finite and
       positive. */
    CHECK_EQ_F(tarnweave_core_bark_to_hz(30.0), 1960.0 * (26.279999999 + 0.53) / (26.28 - 26.279999999));
    CHECK(isfinite(tarnweave_core_bark_to_hz(30.0)) && tarnweave_core_bark_to_hz(30.0) > 1e10);
    CHECK_EQ_F(tarnweave_core_bark_to_hz(-1.0), 0.0);
    /* NaN passes through in this direction, whereas hz_to_bark turns it into the value for 0 Hz. */
    CHECK(isnan(tarnweave_core_bark_to_hz(NAN)));

    /* Without a scale, by NULL or by length 0, the answer is 60 whatever the degree, octave and
       root are. */
    CHECK_EQ_F(tarnweave_core_degree_to_midinote(NULL, 7, 3.0, 2.0, 5.0), 60.0);
    CHECK_EQ_F(tarnweave_core_degree_to_midinote(major, 0, 3.0, 2.0, 5.0), 60.0);
    CHECK_EQ_F(tarnweave_core_degree_to_midinote(major, 7, 7.0, 0.0, 60.0), 72.0);
    CHECK_EQ_F(tarnweave_core_degree_to_midinote(major, 7, -1.0, 0.0, 60.0), 59.0);
    /* Degree -8 is two octaves down and step 6 up: 60 - 24 + 11 = 47. Plain C division and
       remainder, which round towards zero, would give one octave down and a negative step. */
    CHECK_EQ_F(tarnweave_core_degree_to_midinote(major, 7, -8.0, 0.0, 60.0), 47.0);
    CHECK_EQ_F(tarnweave_core_degree_to_midinote(major, 7, 2.9, 1.0, 0.0), 16.0);   /* truncated to 2 */
    CHECK_EQ_F(tarnweave_core_degree_to_midinote(major, 7, -2.9, 0.0, 60.0), 57.0); /* -2: step 5 down */
    /* A NaN degree counts as 0, while octave and root still apply: 0 + 12 * 1 + 2 = 14. */
    CHECK_EQ_F(tarnweave_core_degree_to_midinote(major, 7, NAN, 1.0, 2.0), 14.0);
}

/* ---- time ---------------------------------------------------------------------- */

static void test_time(void) {
    uint64_t tag;
    CHECK_EQ_F(tarnweave_core_samples_to_secs(96000, 48000.0), 2.0);
    /* Halves go to the even sample here: 1.5 and 2.5 both give 2. unix_to_sample below rounds
       halves away from zero instead, so 2.5 gives 3; the two must not be swapped for one another. */
    CHECK_EQ_I64(tarnweave_core_secs_to_samples(1.5, 1.0), 2);
    CHECK_EQ_I64(tarnweave_core_secs_to_samples(2.5, 1.0), 2);
    CHECK_EQ_I64(tarnweave_core_secs_to_samples(-2.5, 1.0), -2);
    CHECK_EQ_I64(tarnweave_core_secs_to_samples(NAN, 48000.0), 0);
    CHECK_EQ_I64(tarnweave_core_secs_to_samples(1e300, 48000.0), INT64_MAX);
    /* 2^63 is one more than the largest int64, and casting it would be undefined in C. The result
       saturates at either end, and NaN gives 0. */
    CHECK_EQ_I64(tarnweave_core_secs_to_samples(9223372036854775808.0, 1.0), INT64_MAX);
    CHECK_EQ_I64(tarnweave_core_secs_to_samples(-9223372036854775808.0, 1.0), INT64_MIN);
    CHECK_EQ_I64(tarnweave_core_secs_to_samples(-INFINITY, 1.0), INT64_MIN);
    CHECK_EQ_I64(tarnweave_core_unix_to_sample(2.5, 0.0, 1.0, 0), 3);
    CHECK_EQ_I64(tarnweave_core_unix_to_sample(-2.5, 0.0, 1.0, 0), -3);
    /* One second past the anchor time of 1000, at 48000 samples a second, on top of the anchor
       sample 100. */
    CHECK_EQ_I64(tarnweave_core_unix_to_sample(1001.0, 1000.0, 48000.0, 100), 48100);
    /* A NaN time falls back to the anchor sample itself, not to 0. */
    CHECK_EQ_I64(tarnweave_core_unix_to_sample(NAN, 0.0, 1.0, 7), 7);
    CHECK_EQ_I64(tarnweave_core_unix_to_sample(1e300, 0.0, 1.0, 0), INT64_MAX);

    /* The arguments are the tempo in beats per second, the base beat, the base time and the beat
       asked for: 10 + (8 - 4) / 2 = 12. The next call runs the same line backwards: 4 + (12 - 10)
       * 2 = 8. */
    CHECK_EQ_F(tarnweave_core_beats_to_secs(2.0, 4.0, 10.0, 8.0), 12.0);
    CHECK_EQ_F(tarnweave_core_secs_to_beats(2.0, 4.0, 10.0, 12.0), 8.0);
    CHECK_EQ_F(tarnweave_core_bar(7.0, 4.0), 1.0);
    CHECK_EQ_F(tarnweave_core_beat_in_bar(7.0, 4.0), 3.0);
    /* Bars are floored, so beat -1 lies in bar -1 at beat 3 and not in bar 0 at a negative beat. */
    CHECK_EQ_F(tarnweave_core_bar(-1.0, 4.0), -1.0);
    CHECK_EQ_F(tarnweave_core_beat_in_bar(-1.0, 4.0), 3.0);
    /* A bar length of 0 puts everything into bar 0, and the beat inside the bar is then the beat
       itself. */
    CHECK_EQ_F(tarnweave_core_bar(7.0, 0.0), 0.0);
    CHECK_EQ_F(tarnweave_core_beat_in_bar(7.0, 0.0), 7.0);
    CHECK(isnan(tarnweave_core_bar(7.0, NAN)));
    CHECK_EQ_F(tarnweave_core_quant_delay(4.0, 4.0), 0.0);
    /* The wait until the next multiple of the grid: from 4.5 to 8 is 3.5. A beat already on the
       grid waits 0, and from -1 the next multiple is 0, so the wait is 1. */
    CHECK_EQ_F(tarnweave_core_quant_delay(4.5, 4.0), 3.5);
    CHECK_EQ_F(tarnweave_core_quant_delay(4.5, 0.0), 0.0);
    CHECK_EQ_F(tarnweave_core_quant_delay(-1.0, 4.0), 1.0);
    CHECK_EQ_F(tarnweave_core_quant_delay(NAN, 4.0), 0.0);

    /* The upper 32 bits hold whole seconds, the lower ones the fraction in units of 2^-32, so half
       a second is 2^31 = 2147483648. */
    tag = tarnweave_core_ntp_timetag(1.5);
    CHECK_EQ_U64(tag >> 32, 1);
    CHECK_EQ_U64(tag & 0xFFFFFFFFu, 2147483648u);
    CHECK_EQ_U64(tarnweave_core_ntp_timetag(-3.0), 0);
    tag = tarnweave_core_ntp_timetag(0.99999999999); /* fraction rounds to 2^32 */
    /* The fraction that rounds up to 2^32 is held at 2^32 - 1 and not carried, so the seconds stay
       0. */
    CHECK_EQ_U64(tag >> 32, 0);
    CHECK_EQ_U64(tag & 0xFFFFFFFFu, 4294967295u);
    CHECK_EQ_U64(tarnweave_core_ntp_timetag(INFINITY), 0xFFFFFFFFFFFFFFFFull);
    /* Negative infinity and NaN give 0 seconds with a full fraction, unlike a finite negative time
       such as -3, which gives 0 in both halves. */
    CHECK_EQ_U64(tarnweave_core_ntp_timetag(-INFINITY), 0xFFFFFFFFull);
    CHECK_EQ_U64(tarnweave_core_ntp_timetag(NAN), 0xFFFFFFFFull);
    /* 5e9 seconds do not fit in 32 bits; the seconds saturate and do not wrap. */
    CHECK_EQ_U64(tarnweave_core_ntp_timetag(5e9) >> 32, 4294967295u);
    CHECK_EQ_U64(tarnweave_core_ntp_timetag(7.25), (7ull << 32) | 1073741824u);
    /* 2208988800 is the number of seconds from 1900, where NTP time starts, to 1970, where Unix
       time starts. */
    CHECK_EQ_U64(tarnweave_core_unix_to_ntp(0.0), 2208988800ull << 32);
    /* 1/1024 of 2^32 is 2^22 = 4194304. The power of two keeps the double exact, so the whole tag
       can be compared. */
    CHECK_EQ_U64(tarnweave_core_unix_to_ntp(1.0 / 1024.0), (2208988800ull << 32) | 4194304u);
}

/* ---- operator kernels ------------------------------------------------------ */

static void test_kernels(void) {
    /* Negative, fractional and mixed-sign values, each exact in binary, so the expected results
       can be recomputed with the same float expression. */
    float a[4] = {1.0f, -2.0f, 3.5f, 0.25f};
    float b[4] = {2.0f, 8.0f, -0.5f, 3.0f};
    float one = 10.0f;
    float out[8];
    int i;

    /* The operator number is checked first, whatever the pointers are. */
    CHECK_EQ_I64(tarnweave_core_binary(40, NULL, 0, NULL, 0, NULL, 0), -1);
    /* The largest uint32 is refused like 40, the first number past the last binary operator used
       below, 39. */
    CHECK_EQ_I64(tarnweave_core_binary(0xFFFFFFFFu, a, 4, b, 4, out, 4), -1);
    CHECK_EQ_I64(tarnweave_core_unary(37, NULL, 0, NULL, 0), -1);
    /* Status -2 covers missing pointers and wrong lengths; -1 is kept for an unknown operator. */
    CHECK_EQ_I64(tarnweave_core_binary(0, NULL, 4, b, 4, out, 4), -2);
    CHECK_EQ_I64(tarnweave_core_binary(0, a, 4, NULL, 4, out, 4), -2);
    CHECK_EQ_I64(tarnweave_core_binary(0, a, 4, b, 4, NULL, 4), -2);
    CHECK_EQ_I64(tarnweave_core_unary(0, NULL, 4, out, 4), -2);
    CHECK_EQ_I64(tarnweave_core_unary(0, a, 4, NULL, 4), -2);

    /* Length rules: 1 or n; nothing written on refusal. */
    for (i = 0; i < 8; ++i) out[i] = -7.0f;
    CHECK_EQ_I64(tarnweave_core_binary(0, a, 3, b, 4, out, 4), -2);
    CHECK_EQ_I64(tarnweave_core_binary(0, a, 4, b, 5, out, 4), -2);
    CHECK_EQ_I64(tarnweave_core_unary(0, a, 3, out, 4), -2);
    /* The sentinel -7 in every element proves that the refusals above wrote nothing, not even the
       part that would have fitted. */
    for (i = 0; i < 8; ++i) CHECK(out[i] == -7.0f);
    /* With n = 0 an empty source is in order and so is a single one, and the output is left alone. */
    CHECK_EQ_I64(tarnweave_core_binary(0, a, 0, b, 1, out, 0), 0);
    CHECK_EQ_I64(tarnweave_core_unary(0, a, 0, out, 0), 0);
    CHECK(out[0] == -7.0f);

    /* Broadcasting, element by element against the written formulas. */
    CHECK_EQ_I64(tarnweave_core_binary(1, &one, 1, b, 4, out, 4), 0); /* sub */
    for (i = 0; i < 4; ++i) CHECK(same_f(out[i], 10.0f - b[i]));
    /* Only n elements may be written; the element behind them still holds the sentinel. */
    CHECK(out[4] == -7.0f);
    CHECK_EQ_I64(tarnweave_core_binary(3, a, 4, &one, 1, out, 4), 0); /* div */
    for (i = 0; i < 4; ++i) CHECK(same_f(out[i], a[i] / 10.0f));
    CHECK_EQ_I64(tarnweave_core_binary(5, a, 4, b, 4, out, 4), 0); /* pow */
    for (i = 0; i < 4; ++i) CHECK(same_f(out[i], powf(a[i], b[i])));
    /* Two single values still fill all six outputs with 10 * 10 = 100; n comes from the output,
       not from the sources. */
    CHECK_EQ_I64(tarnweave_core_binary(2, &one, 1, &one, 1, out, 6), 0); /* mul, both single */
    for (i = 0; i < 6; ++i) CHECK(out[i] == 100.0f);
    CHECK(out[6] == -7.0f);

    {
        /* A few operators whose rules are easy to get wrong. */
        static const struct {
            /* Some rows worked out: wrap2 takes 5 into the range from -4 to 4 by subtracting its
               width, 5 - 8 = -3, while fold2 reflects it at the edge, 4 - 1 = 3. Shifting left by
               33 is a shift by 33 - 32 = 1, so 1 becomes 2. Operator 39 adds the magnitudes and
               takes off 0.41421357 times the smaller one: 3 + 4 - 1.2426. */
            uint32_t op;
            float a, b, want;
        } cases[] = {
            {4, -7.0f, 3.0f, -1.0f},                              /* mod keeps the sign of a */
            {6, NAN, 1.0f, 1.0f},                                 /* min: NaN gives b */
            {7, 2.0f, NAN, NAN},                                  /* max: NaN gives b */
            {14, NAN, NAN, 1.0f},                                 /* ne */
            {13, NAN, NAN, 0.0f},                                 /* eq */
            {15, 6.9f, 3.2f, 2.0f},                               /* bitand of 6 and 3 */
            {18, 1.0f, 33.0f, 2.0f},                              /* lshift by 33 mod 32 */
            {19, -8.0f, 1.0f, -4.0f},                             /* rshift is arithmetic */
            {17, NAN, 5.0f, 5.0f},                                /* NaN counts as 0 */
            {30, 0.2f, 0.5f, 0.0f},                               /* thresh */
            {31, 5.0f, 2.0f, 2.0f},                               /* clip2 */
            {32, 5.0f, 2.0f, 3.0f},                               /* excess */
            {33, 7.0f, 5.0f, 5.0f},                               /* round */
            {34, 7.0f, 0.0f, 7.0f},                               /* trunc by 0 */
            {35, 5.0f, 4.0f, 3.0f},                               /* fold2 */
            {36, 5.0f, 4.0f, -3.0f},                              /* wrap2 */
            {37, -12.0f, -18.0f, -6.0f},                          /* gcd of two negatives */
            {37, 0.0f, 9.0f, 9.0f},      {38, 4.0f, 6.0f, 12.0f}, /* lcm */
            {38, 0.0f, 6.0f, 0.0f},      {39, 3.0f, -4.0f, 7.0f - 0.41421357f * 3.0f},
        };
        size_t k;
        for (k = 0; k < sizeof cases / sizeof cases[0]; ++k) {
            /* A start value that no row expects, so a call that reports success without writing
               still fails. */
            float r = -1234.0f;
            int32_t st = tarnweave_core_binary(cases[k].op, &cases[k].a, 1, &cases[k].b, 1, &r, 1);
            CHECK_EQ_I64(st, 0);
            /* All rows share one check line, so a mismatch is printed with its operator, operands
               and values to tell which row it was. The isnan part accepts a NaN of any bits, since
               same_f alone would ask for one particular pattern. */
            if (!(same_f(r, cases[k].want) || (isnan(r) && isnan(cases[k].want))))
                fprintf(stderr, "binary op %u (%g, %g) = %.9g, want %.9g\n", cases[k].op, cases[k].a,
                        cases[k].b, r, cases[k].want);
            CHECK(same_f(r, cases[k].want) || (isnan(r) && isnan(cases[k].want)));
        }
    }
    {
        /* Rows that pin an edge: operator 15 rounds halves to even, 2.5 to 2 and 3.5 to 4; 16
           saturates 3e9 at the int32 limit and makes 0 of NaN; 21 gives the fraction above the
           floor, so -0.25 gives 0.75; 22 must give a positive zero for -0.0, which only a
           comparison of bits can tell; 27 and 28 undo each other at note 69 and 440 Hz. */
        static const struct {
            uint32_t op;
            float x, want;
        } cases[] = {
            {0, 0.0f, -0.0f},    {1, -3.0f, 3.0f},          {12, -1.0f, NAN},  {15, 2.5f, 2.0f},
            {15, 3.5f, 4.0f},    {16, 3e9f, 2147483647.0f}, {16, NAN, 0.0f},   {19, -2.0f, -8.0f},
            {21, -0.25f, 0.75f}, {22, NAN, 0.0f},           {22, -0.0f, 0.0f}, {27, 69.0f, 440.0f},
            {28, 440.0f, 69.0f}, {31, 20.0f, 10.0f},        {35, 1.0f, 0.5f},  {36, 0.25f, 0.25f},
            {36, 1.0f, 0.75f},   {13, -0.5f, -1.0f},        {20, 4.0f, 0.25f},
        };
        size_t k;
        for (k = 0; k < sizeof cases / sizeof cases[0]; ++k) {
            float r = -1234.0f;
            CHECK_EQ_I64(tarnweave_core_unary(cases[k].op, &cases[k].x, 1, &r, 1), 0);
            if (!(same_f(r, cases[k].want) || (isnan(r) && isnan(cases[k].want))))
                fprintf(stderr, "unary op %u (%g) = %.9g, want %.9g\n", cases[k].op, cases[k].x, r,
                        cases[k].want);
            CHECK(same_f(r, cases[k].want) || (isnan(r) && isnan(cases[k].want)));
        }
    }
    /* A single source is written n times; a full one element by element. */
    for (i = 0; i < 8; ++i) out[i] = -7.0f;
    CHECK_EQ_I64(tarnweave_core_unary(2, &one, 1, out, 8), 0);
    for (i = 0; i < 8; ++i) CHECK(same_f(out[i], sinf(10.0f)));
    CHECK_EQ_I64(tarnweave_core_unary(26, a, 4, out, 4), 0);
    for (i = 0; i < 4; ++i) CHECK(same_f(out[i], tanhf(a[i])));
}

/* ---- windows, noise, measures ---------------------------------------------------- */

static void test_windows_noise_measures(void) {
    float w[16], h[16], n1[64], n2[64], s[2];
    int i;
    uint64_t st;

    tarnweave_core_window(0, h, 16);
    /* The divisor is the length, 16, and not 15, so the window is periodic: its last value is not
       0 again. The expression repeats the order of the float operations, because the comparison is
       by bits. */
    for (i = 0; i < 16; ++i) CHECK(same_f(h[i], 0.5f - 0.5f * cosf(((float)i * 6.2831855f) / 16.0f)));
    /* Numbers without a window of their own, such as 7 and -9, give the Hann window of number 0. */
    tarnweave_core_window(7, w, 16);
    CHECK(memcmp(w, h, sizeof w) == 0);
    tarnweave_core_window(-9, w, 16);
    CHECK(memcmp(w, h, sizeof w) == 0);
    /* -1 is the rectangular window and not one of the unknown numbers, though it is negative too. */
    tarnweave_core_window(-1, w, 16);
    for (i = 0; i < 16; ++i) CHECK(w[i] == 1.0f);
    tarnweave_core_window(1, w, 16);
    for (i = 0; i < 16; ++i) CHECK(same_f(w[i], sinf(((float)i * 3.1415927f) / 16.0f)));
    tarnweave_core_window(3, w, 16);
    for (i = 0; i < 16; ++i) CHECK(same_f(w[i], 0.54f - 0.46f * cosf(((float)i * 6.2831855f) / 16.0f)));
    /* Here the ends are symmetric, unlike the windows above: with 5 points the middle is index 2
       and both index 0 and index 4 are 0. */
    tarnweave_core_window(2, w, 5); /* Welch: 0 at both ends, 1 in the middle */
    CHECK(w[0] == 0.0f && w[2] == 1.0f && w[4] == 0.0f);
    w[0] = 42.0f;
    /* Length 0 must write nothing: the 42 stays. The NULL call after it must simply return. */
    tarnweave_core_window(0, w, 0);
    CHECK(w[0] == 42.0f);
    tarnweave_core_window(0, NULL, 16);

    tarnweave_core_whitenoise(99, n1, 64);
    tarnweave_core_whitenoise(99, n2, 64);
    CHECK(memcmp(n1, n2, sizeof n1) == 0);
    /* The noise is the library's own generator replayed: the same seed and one step per sample. */
    st = tarnweave_rng_seed(99);
    for (i = 0; i < 64; ++i) {
        uint64_t x = tarnweave_rng_next_u64(&st);
        /* The low 32 bits of a step are read as a signed number and scaled by 2^-31: 0x40000000
           gives 0.5 and 0x80000000 gives -1. */
        CHECK(same_f(n1[i], (float)(int32_t)(uint32_t)x * 0x1p-31f));
        CHECK(n1[i] >= -1.0f && n1[i] < 1.0f);
    }
    /* Seed 0 is a seed like others and gives a different sequence. */
    tarnweave_core_whitenoise(0, n2, 64);
    CHECK(memcmp(n1, n2, sizeof n1) != 0);
    tarnweave_core_whitenoise(0, NULL, 64);

    {
        /* Three interleaved frames: channel 0 is 0.5, -0.75, 0.25 and channel 1 is -1, 0.5, 0. The
           call takes the number of floats, the channel count, then the channel, and answers with
           the peak magnitude and the root mean square. */
        float stereo[6] = {0.5f, -1.0f, -0.75f, 0.5f, 0.25f, 0.0f};
        float nans[3] = {NAN, NAN, NAN};
        CHECK_EQ_I64(tarnweave_core_stats(stereo, 6, 2, 0, s), 0);
        CHECK(s[0] == 0.75f);
        CHECK(s[1] == (float)sqrt((0.25 + 0.5625 + 0.0625) / 3.0));
        CHECK_EQ_I64(tarnweave_core_stats(stereo, 6, 2, 1, s), 0);
        CHECK(s[0] == 1.0f);
        CHECK(s[1] == (float)sqrt(1.25 / 3.0));
        CHECK_EQ_I64(tarnweave_core_stats(stereo, 5, 2, 1, s), 0); /* data[5] lies past the length */
        /* Only data[1] and data[3] belong to channel 1 within five floats: the squares sum to 1.25
           over 2 samples, not 3. */
        CHECK(s[1] == (float)sqrt(1.25 / 2.0));
        s[0] = s[1] = 9.0f;
        /* Channel 2 of 2, a channel count of 0 and missing pointers are errors; the two 9s show
           that the result stays as it was. */
        CHECK_EQ_I64(tarnweave_core_stats(stereo, 6, 2, 2, s), -1);
        CHECK_EQ_I64(tarnweave_core_stats(stereo, 6, 0, 0, s), -1);
        CHECK_EQ_I64(tarnweave_core_stats(NULL, 6, 2, 0, s), -1);
        CHECK_EQ_I64(tarnweave_core_stats(stereo, 6, 2, 0, NULL), -1);
        CHECK(s[0] == 9.0f && s[1] == 9.0f);
        /* No samples is not an error: both measures are 0, so a caller never meets a division by
           zero. */
        CHECK_EQ_I64(tarnweave_core_stats(stereo, 0, 2, 0, s), 0);
        CHECK(s[0] == 0.0f && s[1] == 0.0f);
        CHECK_EQ_I64(tarnweave_core_stats(stereo, 1, 2, 1, s), 0); /* channel beyond the length */
        CHECK(s[0] == 0.0f && s[1] == 0.0f);
        CHECK_EQ_I64(tarnweave_core_stats(nans, 3, 1, 0, s), 0);
        /* NaN samples never win the peak comparison, so the peak stays 0, but they do enter the
           sum of squares and make the second value NaN. */
        CHECK(s[0] == 0.0f && isnan(s[1]));
    }
    {
        float sig[5] = {0.1f, -0.4f, 0.9f, 0.3f, -0.2f}, neg[5], flat[5] = {2, 2, 2, 2, 2}, r = 5.0f;
        for (i = 0; i < 5; ++i) neg[i] = -sig[i];
        CHECK_EQ_I64(tarnweave_core_correlation(sig, sig, 5, &r), 0);
        CHECK(r == 1.0f);
        CHECK_EQ_I64(tarnweave_core_correlation(sig, neg, 5, &r), 0);
        CHECK(r == -1.0f);
        r = 5.0f;
        /* A constant signal has no variation around its mean, so there is no coefficient to
           compute. It is refused like length 0 and NULL, and r keeps its 5. */
        CHECK_EQ_I64(tarnweave_core_correlation(sig, flat, 5, &r), -1);
        CHECK_EQ_I64(tarnweave_core_correlation(sig, sig, 0, &r), -1);
        CHECK_EQ_I64(tarnweave_core_correlation(NULL, sig, 5, &r), -1);
        CHECK_EQ_I64(tarnweave_core_correlation(sig, sig, 5, NULL), -1);
        CHECK(r == 5.0f);
    }
    {
        float l[3] = {0.5f, -1.0f, 0.25f}, r[3] = {0.5f, -1.0f, 0.25f}, pts[6];
        CHECK_EQ_I64(tarnweave_core_lissajous(l, r, 3, pts), 0);
        for (i = 0; i < 3; ++i) {
            /* Each point is the pair ((l - r) * 0.7071, (l + r) * 0.7071), so equal channels lie
               on the vertical axis. */
            CHECK(pts[2 * i] == 0.0f);
            CHECK(same_f(pts[2 * i + 1], (l[i] + r[i]) * 0.70710677f));
        }
        r[0] = -0.5f;
        CHECK_EQ_I64(tarnweave_core_lissajous(l, r, 1, pts), 0);
        /* Opposite channels lie on the horizontal axis: 0.5 - (-0.5) = 1 gives 0.7071 across and 0
           up. */
        CHECK(same_f(pts[0], 1.0f * 0.70710677f) && pts[1] == 0.0f);
        CHECK_EQ_I64(tarnweave_core_lissajous(l, r, 0, pts), 0);
        CHECK_EQ_I64(tarnweave_core_lissajous(NULL, r, 3, pts), -1);
        CHECK_EQ_I64(tarnweave_core_lissajous(l, r, 3, NULL), -1);
    }
}

/* ---- peaks ----------------------------------------------------------------------- */

static uint64_t rd64(const uint8_t* p) {
    uint64_t v = 0;
    int i;
    /* Goes from the last byte to the first, so p[0] ends up lowest: the file is little-endian, and
       reading it by bytes depends neither on the host's byte order nor on alignment. */
    for (i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

/* Each byte is widened to uint32_t before its shift; as an int, a top byte of 0x80 or more shifted
   by 24 would overflow. */
static uint32_t rd32(const uint8_t* p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

/* Copies the bits over, so a NaN stored in the cache arrives here as a NaN. */
static float rdf(const uint8_t* p) {
    uint32_t u = rd32(p);
    float f;
    memcpy(&f, &u, 4);
    return f;
}

/* Checks one level record at `p` and returns the position after it. */
static const uint8_t* check_level(const uint8_t* p, uint64_t bucket, uint64_t n, const float* mins,
                                  const float* maxs) {
    /* A level is the bucket size and the bucket count, 8 bytes each, then all the minima, then all
       the maxima as 4-byte floats. */
    uint64_t i;
    CHECK_EQ_U64(rd64(p), bucket);
    CHECK_EQ_U64(rd64(p + 8), n);
    for (i = 0; i < n; ++i) {
        /* With n = 3 the minima start at byte 16, the maxima at 16 + 12 = 28, and the next record
           at 16 + 24 = 40. */
        float mn = rdf(p + 16 + 4 * i), mx = rdf(p + 16 + 4 * n + 4 * i);
        CHECK(same_f(mn, mins[i]) || (isnan(mn) && isnan(mins[i])));
        CHECK(same_f(mx, maxs[i]) || (isnan(mx) && isnan(maxs[i])));
    }
    /* The returned position lets the caller walk the levels in order and compare the end with the
       size the library reported. */
    return p + 16 + 8 * n;
}

static void test_peaks(void) {
    static const float ten[10] = {0.5f, -1.0f, 0.25f, 2.0f, -3.0f, NAN, 1.0f, 0.0f, NAN, NAN};
    uint8_t buf[256];
    const uint8_t* p;

    /* A header of 32 bytes and levels of 3, 2 and 1 buckets: 32 + (16 + 24) + (16 + 16) + (16 + 8)
       = 128. */
    CHECK_EQ_U64(tarnweave_core_peaks_cache_size(10, 4), 128);
    memset(buf, 0xAB, sizeof buf);
    /* One byte too few: the answer is 0, not the size needed as in the JSON functions, and the
       buffer stays untouched. The size has to be asked for separately. */
    CHECK_EQ_U64(tarnweave_core_peaks_build(ten, 10, 4, buf, 127), 0);
    CHECK(buf[0] == 0xAB);
    CHECK_EQ_U64(tarnweave_core_peaks_build(ten, 10, 4, buf, sizeof buf), 128);
    CHECK(memcmp(buf, "TWPK", 4) == 0);
    /* The header after the mark: at 4 a number that is 1 for this layout and 2 for the
       multi-channel one, at 8 the first bucket size, at 16 the sample count, at 24 the number of
       levels. */
    CHECK_EQ_U64(rd32(buf + 4), 1);
    CHECK_EQ_U64(rd64(buf + 8), 4);
    CHECK_EQ_U64(rd64(buf + 16), 10);
    CHECK_EQ_U64(rd64(buf + 24), 3);
    {
        /* Buckets [0.5 -1 0.25 2], [-3 NaN 1 0], [NaN NaN]. */
        const float min0[3] = {-1.0f, -3.0f, NAN}, max0[3] = {2.0f, 1.0f, NAN};
        /* Each level joins two neighbours of the one before: the minima -1 and -3 give -3, the
           maxima 2 and 1 give 2. The odd last bucket goes up alone and stays NaN; joined with
           numbers one level later, its NaN is ignored. */
        const float min1[2] = {-3.0f, NAN}, max1[2] = {2.0f, NAN};
        const float min2[1] = {-3.0f}, max2[1] = {2.0f};
        p = check_level(buf + 32, 4, 3, min0, max0);
        p = check_level(p, 8, 2, min1, max1);
        p = check_level(p, 16, 1, min2, max2);
        /* The walk ends exactly at the reported 128 bytes, and the byte behind them was not
           written. */
        CHECK(p == buf + 128);
        CHECK(buf[128] == 0xAB);
    }
    {
        /* A bucket of [NaN, 1, -2]. */
        const float three[3] = {NAN, 1.0f, -2.0f}, mn[1] = {-2.0f}, mx[1] = {1.0f};
        CHECK_EQ_U64(tarnweave_core_peaks_build(three, 3, 4, buf, sizeof buf), 56);
        check_level(buf + 32, 4, 1, mn, mx);
    }
    /* No samples still make a cache: the header and one level record of 16 bytes with a bucket
       count of 0. */
    CHECK_EQ_U64(tarnweave_core_peaks_cache_size(0, 4), 48);
    CHECK_EQ_U64(tarnweave_core_peaks_build(ten, 0, 4, buf, sizeof buf), 48);
    CHECK_EQ_U64(rd64(buf + 24), 1);
    CHECK_EQ_U64(rd64(buf + 32), 4);
    CHECK_EQ_U64(rd64(buf + 40), 0);
    /* A bucket size of 0 has no cache, so 0 is returned for the size as well as for the build. */
    CHECK_EQ_U64(tarnweave_core_peaks_cache_size(10, 0), 0);
    CHECK_EQ_U64(tarnweave_core_peaks_build(ten, 10, 0, buf, sizeof buf), 0);
    CHECK_EQ_U64(tarnweave_core_peaks_build(NULL, 10, 4, buf, sizeof buf), 0);
    CHECK_EQ_U64(tarnweave_core_peaks_build(ten, 10, 4, NULL, sizeof buf), 0);
    /* 1000 entries, then 500, 250, 125, 63, 32, 16, 8, 4, 2, 1. */
    CHECK_EQ_U64(tarnweave_core_peaks_cache_size(1000, 1), 48 + 8 * 1000 + 16 * 10 + 8 * 1001);

    {
        /* Stereo of 9 floats: 4 frames, the last float ignored. */
        const float st[9] = {1, -1, 2, -2, -3, 3, 0.5f, 0.5f, 99};
        /* The left channel is 1, 2, -3, 0.5 and the right one -1, -2, 3, 0.5. The names ending in
           1 belong to the level of two-frame buckets, those ending in 0 to the joined level above
           it. */
        const float l_min0[1] = {-3}, l_max0[1] = {2}, r_min0[1] = {-2}, r_max0[1] = {3};
        const float l_min1[2] = {1, -3}, l_max1[2] = {2, 0.5f}, r_min1[2] = {-2, 0.5f}, r_max1[2] = {-1, 3};
        size_t size4 = tarnweave_core_peaks_multi_cache_size(4, 2, 2);
        /* The header is 40 bytes here, 8 more for the channel count. Each channel has a level of
           two buckets and one of a single bucket: 40 + 64 + 48 = 152. */
        CHECK_EQ_U64(size4, 40 + 2 * (16 + 16) + 2 * (16 + 8));
        /* The size function counts frames while the build function counts floats, so passing 9 to
           both would ask for too large a buffer. */
        CHECK(tarnweave_core_peaks_multi_cache_size(9, 2, 2) > size4);
        CHECK_EQ_U64(tarnweave_core_peaks_multi_build(st, 9, 2, 2, buf, size4 - 1), 0);
        memset(buf, 0xAB, sizeof buf);
        CHECK_EQ_U64(tarnweave_core_peaks_multi_build(st, 9, 2, 2, buf, sizeof buf), size4);
        CHECK(memcmp(buf, "TWPK", 4) == 0);
        CHECK_EQ_U64(rd32(buf + 4), 2);
        CHECK_EQ_U64(rd64(buf + 8), 2);
        CHECK_EQ_U64(rd64(buf + 16), 4);
        CHECK_EQ_U64(rd64(buf + 24), 2);
        CHECK_EQ_U64(rd64(buf + 32), 2);
        /* The records go channel by channel, each with its full set of levels; the bucket size
           drops back to 2 where the right channel begins. */
        p = check_level(buf + 40, 2, 2, l_min1, l_max1);
        p = check_level(p, 4, 1, l_min0, l_max0);
        p = check_level(p, 2, 2, r_min1, r_max1);
        p = check_level(p, 4, 1, r_min0, r_max0);
        CHECK(p == buf + size4);
        CHECK(buf[size4] == 0xAB);
        /* Zero channels cannot be built, though the size function counts them as one channel. */
        CHECK_EQ_U64(tarnweave_core_peaks_multi_build(st, 9, 0, 2, buf, sizeof buf), 0);
        CHECK_EQ_U64(tarnweave_core_peaks_multi_cache_size(4, 0, 2),
                     tarnweave_core_peaks_multi_cache_size(4, 1, 2));
        CHECK_EQ_U64(tarnweave_core_peaks_multi_cache_size(4, 2, 0), 0);
        CHECK_EQ_U64(tarnweave_core_peaks_multi_build(st, 9, 2, 0, buf, sizeof buf), 0);
        CHECK_EQ_U64(tarnweave_core_peaks_multi_build(NULL, 9, 2, 2, buf, sizeof buf), 0);
        CHECK_EQ_U64(tarnweave_core_peaks_multi_build(st, 9, 2, 2, NULL, sizeof buf), 0);
    }
}

/* ---- random numbers ------------------------------------------------------------ */

static void test_rng(void) {
    uint64_t s0 = tarnweave_rng_seed(0), a, b, zero = 0, one = 1;
    int i;
    CHECK_EQ_U64(s0, 0xE220A8397B1DCDAFull); /* SplitMix64's first output for 0, already odd */
    /* The seed's result is made odd, which keeps the state from being 0, the one state a xorshift
       generator cannot leave. */
    CHECK_EQ_U64(tarnweave_rng_seed(1) & 1u, 1);
    a = tarnweave_rng_seed(123);
    b = tarnweave_rng_seed(123);
    for (i = 0; i < 100; ++i) CHECK_EQ_U64(tarnweave_rng_next_u64(&a), tarnweave_rng_next_u64(&b));
    /* From 1: shifting left by 13 and xoring gives 0x2001, the right shift by 17 adds nothing, and
       the left shift by 5 gives 0x2001 ^ 0x40020 = 0x42021. */
    CHECK_EQ_U64(tarnweave_rng_next_u64(&one), 0x42021u); /* one xorshift 13/17/5 step from 1 */
    /* A caller's state of 0 is taken as 1, so the step gives the same 0x42021, and the new state
       is written back. */
    CHECK_EQ_U64(tarnweave_rng_next_u64(&zero), 0x42021u);
    CHECK_EQ_U64(zero, 0x42021u);
    CHECK_EQ_U64(tarnweave_rng_next_u64(NULL), 0);
    CHECK_EQ_F(tarnweave_rng_next_f64(NULL), 0.0);
    CHECK_EQ_U64(tarnweave_rng_next_below(NULL, 10), 0);
    one = 1;
    /* The top 53 bits of the step over 2^53: 0x42021 >> 11 is 132, so the value is 132 * 2^-53. 53
       bits fit a double exactly, which keeps the result below 1. */
    CHECK_EQ_F(tarnweave_rng_next_f64(&one), (double)(0x42021u >> 11) * 0x1p-53);
    a = tarnweave_rng_seed(5);
    for (i = 0; i < 1000; ++i) {
        double f = tarnweave_rng_next_f64(&a);
        CHECK(f >= 0.0 && f < 1.0);
        CHECK(tarnweave_rng_next_below(&a, 1) == 0);
        CHECK(tarnweave_rng_next_below(&a, 7) < 7);
    }
    /* Asking for a number below 0 gives 0 and takes no step: the copy shows that the state has not
       moved. */
    b = a;
    CHECK_EQ_U64(tarnweave_rng_next_below(&a, 0), 0);
    CHECK_EQ_U64(a, b);
    zero = 0;
    CHECK_EQ_U64(tarnweave_rng_next_below(&zero, 0), 0);
    /* Even without a step a state of 0 is replaced by 1. */
    CHECK_EQ_U64(zero, 1);
    /* next_below is n * f truncated, from the same step as next_f64. */
    a = tarnweave_rng_seed(77);
    b = a;
    CHECK_EQ_U64(tarnweave_rng_next_below(&a, 1000000), (uint64_t)(1000000.0 * tarnweave_rng_next_f64(&b)));
    /* UINT64_MAX becomes 2^64 as a double; times the largest fraction, 1 - 2^-53, it is 2^64 -
       2048, which still fits and stays below the limit. */
    CHECK(tarnweave_rng_next_below(&a, UINT64_MAX) <= UINT64_MAX - 1);
}

/* ---- scheduler ---------------------------------------------------------------------- */

static void test_sched(void) {
    TarnweaveScheduler* s = tarnweave_sched_new();
    double t = -99.0;
    uint64_t p = 0;
    CHECK(s != NULL);
    /* An empty queue answers -1 and leaves the caller's variable as it was. */
    CHECK_EQ_I64(tarnweave_sched_peek_time(s, &t), -1);
    CHECK(t == -99.0);
    /* Three entries for the same time: they have to come out in the order they went in, 7, 8, 9,
       while the later push for 1.5 overtakes them. */
    tarnweave_sched_push(s, 7, 2.0);
    tarnweave_sched_push(s, 8, 2.0);
    tarnweave_sched_push(s, 9, 2.0);
    tarnweave_sched_push(s, 1, 1.5);
    CHECK_EQ_U64(tarnweave_sched_len(s), 4);
    CHECK_EQ_I64(tarnweave_sched_peek_time(s, &t), 0);
    CHECK(t == 1.5);
    /* The largest double below 1.5 is still too early, and the entry stays queued; at exactly 1.5
       it is due. */
    CHECK_EQ_I64(tarnweave_sched_pop_due(s, nextafter(1.5, 0.0), &t, &p), -1);
    CHECK_EQ_U64(tarnweave_sched_len(s), 4);
    CHECK_EQ_I64(tarnweave_sched_pop_due(s, 1.5, &t, &p), 0);
    CHECK(t == 1.5 && p == 1);
    /* With either result pointer missing the call is refused before anything is taken out, so no
       entry is lost: the length is still 3. */
    CHECK_EQ_I64(tarnweave_sched_pop_due(s, 100.0, NULL, &p), -1);
    CHECK_EQ_I64(tarnweave_sched_pop_due(s, 100.0, &t, NULL), -1);
    CHECK_EQ_U64(tarnweave_sched_len(s), 3);
    /* No time compares as reached by NaN, so nothing is due. */
    CHECK_EQ_I64(tarnweave_sched_pop_due(s, NAN, &t, &p), -1);
    CHECK_EQ_I64(tarnweave_sched_pop_due(s, 2.0, &t, &p), 0);
    CHECK_EQ_U64(p, 7);
    CHECK_EQ_I64(tarnweave_sched_pop_due(s, 2.0, &t, &p), 0);
    CHECK_EQ_U64(p, 8);
    CHECK_EQ_I64(tarnweave_sched_pop_due(s, 2.0, &t, &p), 0);
    CHECK_EQ_U64(p, 9);
    CHECK_EQ_I64(tarnweave_sched_pop_due(s, 2.0, &t, &p), -1);

    /* NaN times, of either sign, are refused: they would never be due and a
     * negative NaN would hold back everything behind it. */
    tarnweave_sched_push(s, 50, -NAN);
    tarnweave_sched_push(s, 51, NAN);
    CHECK_EQ_U64(tarnweave_sched_len(s), 0);
    tarnweave_sched_push(s, 52, 3.0);
    tarnweave_sched_push(s, 53, -INFINITY);
    /* Pushed before -0.0 but popped after it: the order comes from the sign of zero here and not
       from the order of pushes. */
    tarnweave_sched_push(s, 54, 0.0);
    tarnweave_sched_push(s, 55, -0.0); /* -0 sorts before +0 */
    tarnweave_sched_push(s, 56, INFINITY);
    CHECK_EQ_I64(tarnweave_sched_pop_due(s, 3.0, &t, &p), 0);
    CHECK_EQ_U64(p, 53);
    CHECK_EQ_I64(tarnweave_sched_pop_due(s, 3.0, &t, &p), 0);
    CHECK_EQ_U64(p, 55);
    CHECK_EQ_I64(tarnweave_sched_pop_due(s, 3.0, &t, &p), 0);
    CHECK_EQ_U64(p, 54);
    CHECK_EQ_I64(tarnweave_sched_pop_due(s, 3.0, &t, &p), 0);
    CHECK_EQ_U64(p, 52);
    /* The entry at infinity stays behind at every finite time and comes out only when the time
       asked for is infinite itself. */
    CHECK_EQ_I64(tarnweave_sched_pop_due(s, 3.0, &t, &p), -1);
    CHECK_EQ_I64(tarnweave_sched_pop_due(s, INFINITY, &t, &p), 0);
    CHECK_EQ_U64(p, 56);

    tarnweave_sched_push(s, 5, 1.0);
    tarnweave_sched_push(s, 6, 0.5);
    tarnweave_sched_push(s, 5, 3.0);
    tarnweave_sched_push(s, 5, 0.1);
    tarnweave_sched_push(s, 6, 0.7);
    /* Takes out all three entries with the payload 5, wherever they stand in the queue, and
       answers how many they were; a payload that is not queued gives 0. */
    CHECK_EQ_U64(tarnweave_sched_remove(s, 5), 3);
    CHECK_EQ_U64(tarnweave_sched_remove(s, 42), 0);
    CHECK_EQ_U64(tarnweave_sched_len(s), 2);
    /* The entries that were not removed keep their order: 0.5 comes before 0.7. */
    CHECK_EQ_I64(tarnweave_sched_pop_due(s, 10.0, &t, &p), 0);
    CHECK(p == 6 && t == 0.5);
    tarnweave_sched_clear(s);
    CHECK_EQ_U64(tarnweave_sched_len(s), 0);
    /* Insertion numbers keep counting after a clear. */
    tarnweave_sched_push(s, 100, 1.0);
    tarnweave_sched_push(s, 101, 1.0);
    CHECK_EQ_I64(tarnweave_sched_pop_due(s, 1.0, &t, &p), 0);
    CHECK_EQ_U64(p, 100);
    tarnweave_sched_free(s);

    /* On NULL the queries give an empty queue's answer and the other calls do nothing, so a caller
       whose scheduler was not made needs no branch. */
    CHECK_EQ_U64(tarnweave_sched_len(NULL), 0);
    CHECK_EQ_I64(tarnweave_sched_peek_time(NULL, &t), -1);
    CHECK_EQ_I64(tarnweave_sched_pop_due(NULL, 1.0, &t, &p), -1);
    CHECK_EQ_U64(tarnweave_sched_remove(NULL, 1), 0);
    tarnweave_sched_push(NULL, 1, 1.0);
    tarnweave_sched_clear(NULL);
    tarnweave_sched_free(NULL);
    {
        TarnweaveScheduler* e = tarnweave_sched_new();
        CHECK_EQ_I64(tarnweave_sched_peek_time(e, NULL), -1);
        tarnweave_sched_free(e);
    }
}

/* ---- clock model ------------------------------------------------------------------- */

static void test_clocksync(void) {
    TarnweaveSampleClockModel* m = tarnweave_clocksync_new(8, 48000.0);
    /* Without anchors the model is the nominal rate through 0. */
    CHECK_EQ_F(tarnweave_clocksync_slope(m), 48000.0);
    CHECK_EQ_F(tarnweave_clocksync_intercept(m), 0.0);
    CHECK_EQ_F(tarnweave_clocksync_span(m), 0.0);
    tarnweave_clocksync_add_anchor(m, 0, 0.0, 0.0);
    tarnweave_clocksync_add_anchor(m, 48010, 1.0, 0.0);
    /* Two anchors define the line: 48010 samples in one second. The drift is 10 / 48000 in
       millionths, 208.33, and half a second is sample 24005. */
    CHECK_EQ_F(tarnweave_clocksync_slope(m), 48010.0);
    CHECK_EQ_F(tarnweave_clocksync_intercept(m), 0.0);
    CHECK_NEAR(tarnweave_clocksync_drift_ppm(m), 208.3333333, 1e-6);
    CHECK_EQ_I64(tarnweave_clocksync_sample_at(m, 0.5), 24005);
    CHECK_EQ_F(tarnweave_clocksync_local_time_of(m, 48010), 1.0);
    CHECK_EQ_F(tarnweave_clocksync_span(m), 1.0);
    CHECK_EQ_I64(tarnweave_clocksync_sample_at(m, NAN), 0);
    CHECK_EQ_I64(tarnweave_clocksync_sample_at(m, 1e300), INT64_MAX);
    CHECK_EQ_I64(tarnweave_clocksync_sample_at(m, -1e300), INT64_MIN);
    /* Halfway positions round to the even sample. */
    tarnweave_clocksync_free(m);
    m = tarnweave_clocksync_new(4, 1.0);
    tarnweave_clocksync_add_anchor(m, 0, 0.0, 0.0);
    /* One anchor leaves the slope at the nominal 1, so positions equal times: 2.5 goes to 2 and
       3.5 to 4. */
    CHECK_EQ_I64(tarnweave_clocksync_sample_at(m, 2.5), 2);
    CHECK_EQ_I64(tarnweave_clocksync_sample_at(m, 3.5), 4);
    /* A fit through noisy anchors: the least-squares line. */
    tarnweave_clocksync_add_anchor(m, 10, 1.0, 0.0);
    tarnweave_clocksync_add_anchor(m, 22, 2.0, 0.0);
    tarnweave_clocksync_add_anchor(m, 29, 3.0, 0.0);
    /* Mean time 1.5 and mean sample 15.25; the products of the deviations sum to 49.5 and the
       squared time deviations to 5, so the slope is 9.9 and the intercept 15.25 - 1.5 * 9.9 = 0.4. */
    CHECK_NEAR(tarnweave_clocksync_slope(m), 9.9, 1e-12);
    CHECK_NEAR(tarnweave_clocksync_intercept(m), 0.4, 1e-12);
    /* A fifth anchor pushes out the first (capacity 4). */
    tarnweave_clocksync_add_anchor(m, 40, 4.0, 0.0);
    /* The anchors left are at 1 to 4 seconds, with a mean time of 2.5 and a mean sample of 25.25:
       the slope is 48.5 / 5 = 9.7 and the intercept 25.25 - 24.25 = 1. Had the first anchor
       stayed, the span would be 4. */
    CHECK_EQ_F(tarnweave_clocksync_span(m), 3.0);
    CHECK_NEAR(tarnweave_clocksync_slope(m), 9.7, 1e-12);
    CHECK_NEAR(tarnweave_clocksync_intercept(m), 1.0, 1e-12);
    tarnweave_clocksync_free(m);

    /* Capacity 0 keeps one anchor: slope stays nominal. */
    m = tarnweave_clocksync_new(0, 48000.0);
    tarnweave_clocksync_add_anchor(m, 1000, 1.0, 0.0);
    tarnweave_clocksync_add_anchor(m, 200000, 2.0, 0.0);
    CHECK_EQ_F(tarnweave_clocksync_slope(m), 48000.0);
    /* The line goes through the one anchor kept, the newest: 200000 samples at 2 s, less 2 *
       48000. */
    CHECK_EQ_F(tarnweave_clocksync_intercept(m), 200000.0 - 96000.0);
    CHECK_EQ_F(tarnweave_clocksync_span(m), 0.0);
    CHECK_EQ_F(tarnweave_clocksync_drift_ppm(m), 0.0);
    tarnweave_clocksync_free(m);

    /* Equal times keep the nominal slope; hints: 0 and NaN ignored, 44100 taken. */
    m = tarnweave_clocksync_new(8, 48000.0);
    tarnweave_clocksync_add_anchor(m, 100, 5.0, NAN);
    tarnweave_clocksync_add_anchor(m, 300, 5.0, 0.0);
    CHECK_EQ_F(tarnweave_clocksync_rate(m), 48000.0);
    CHECK_EQ_F(tarnweave_clocksync_slope(m), 48000.0);
    /* Anchors at the same time have no spread to fit a slope through. The line passes through
       their mean instead, sample (100 + 300) / 2 = 200 at 5 s. */
    CHECK_EQ_F(tarnweave_clocksync_intercept(m), 200.0 - 5.0 * 48000.0);
    tarnweave_clocksync_add_anchor(m, 500, 5.0, 44100.0);
    /* A usable hint replaces the nominal rate, and the slope follows it because the anchors still
       share one time. The negative and infinite hints after it leave 44100 in place. */
    CHECK_EQ_F(tarnweave_clocksync_rate(m), 44100.0);
    CHECK_EQ_F(tarnweave_clocksync_slope(m), 44100.0);
    tarnweave_clocksync_add_anchor(m, 500, 5.0, -1.0);
    tarnweave_clocksync_add_anchor(m, 500, 5.0, INFINITY);
    CHECK_EQ_F(tarnweave_clocksync_rate(m), 44100.0);
    /* Anchors out of time order give a negative span. */
    tarnweave_clocksync_add_anchor(m, 0, 1.0, 0.0);
    /* The span is the newest anchor's time less the oldest one's in order of arrival, 1 - 5 = -4,
       not the largest less the smallest. */
    CHECK_EQ_F(tarnweave_clocksync_span(m), -4.0);
    tarnweave_clocksync_free(m);

    /* Rates outside 1 to 768000 Hz make no model. */
    {
        const double bad_rates[] = {NAN, INFINITY, -INFINITY, 0.0, -1.0, -3.0, 0.5, 768001.0, 1e300};
        for (size_t i = 0; i < sizeof bad_rates / sizeof bad_rates[0]; ++i) {
            m = tarnweave_clocksync_new(2, bad_rates[i]);
            CHECK(m == NULL);
            /* Freeing the NULL of a refused model must do nothing. */
            tarnweave_clocksync_free(m);
        }
        /* The upper limit itself is allowed. */
        m = tarnweave_clocksync_new(2, 768000.0);
        CHECK_EQ_F(tarnweave_clocksync_rate(m), 768000.0);
        tarnweave_clocksync_free(m);
    }
    /* Anchors at times that are not finite or lie past 1e12 s are refused
     * and leave the model as it was; a hint past the range is no hint. */
    {
        const double bad_times[] = {NAN, INFINITY, -INFINITY, 1e300, -1e300, 1.000001e12};
        m = tarnweave_clocksync_new(8, 48000.0);
        CHECK_EQ_I64(tarnweave_clocksync_add_anchor(m, 0, 0.0, 0.0), 0);
        CHECK_EQ_I64(tarnweave_clocksync_add_anchor(m, 48010, 1.0, 0.0), 0);
        for (size_t i = 0; i < sizeof bad_times / sizeof bad_times[0]; ++i)
            CHECK_EQ_I64(tarnweave_clocksync_add_anchor(m, 96000, bad_times[i], 44100.0), -1);
        /* The refused anchors carried a valid hint of 44100; the rate is still 48000, so a refused
           anchor's hint is dropped with it. */
        CHECK_EQ_F(tarnweave_clocksync_rate(m), 48000.0);
        CHECK_EQ_F(tarnweave_clocksync_slope(m), 48010.0);
        CHECK_EQ_F(tarnweave_clocksync_span(m), 1.0);
        CHECK_EQ_I64(tarnweave_clocksync_sample_at(m, 0.5), 24005);
        /* A bad hint does not spoil its anchor: the anchor is taken and only the rate stays. */
        CHECK_EQ_I64(tarnweave_clocksync_add_anchor(m, 96020, 2.0, 1e9), 0);
        CHECK_EQ_F(tarnweave_clocksync_rate(m), 48000.0);
        /* Exactly 1e12 s is still accepted, and 48000 * 1e12 samples fit an int64. */
        CHECK_EQ_I64(tarnweave_clocksync_add_anchor(m, 48000000000000000, 1e12, 0.0), 0);
        CHECK_EQ_F(tarnweave_clocksync_span(m), 1e12);
        tarnweave_clocksync_free(m);
    }

    CHECK_EQ_I64(tarnweave_clocksync_add_anchor(NULL, 1, 1.0, 1.0), -1);
    CHECK_EQ_F(tarnweave_clocksync_rate(NULL), 0.0);
    CHECK_EQ_F(tarnweave_clocksync_slope(NULL), 0.0);
    CHECK_EQ_F(tarnweave_clocksync_intercept(NULL), 0.0);
    CHECK_EQ_F(tarnweave_clocksync_drift_ppm(NULL), 0.0);
    CHECK_EQ_I64(tarnweave_clocksync_sample_at(NULL, 1.0), 0);
    CHECK_EQ_F(tarnweave_clocksync_local_time_of(NULL, 1), 0.0);
    CHECK_EQ_F(tarnweave_clocksync_span(NULL), 0.0);
    tarnweave_clocksync_free(NULL);
}

/* ---- registries ------------------------------------------------------------------ */

static void test_registry(void) {
    TarnweaveRegistry* r = tarnweave_registry_new(1000, 4);
    uint64_t part[6] = {0};
    CHECK(r != NULL);
    /* Takes the lowest run of free ids, 1000 to 1002. One id is then left, so a request for two
       fails without using it up. */
    CHECK_EQ_I64(tarnweave_registry_alloc(r, 3), 1000);
    CHECK_EQ_I64(tarnweave_registry_alloc(r, 2), -1);
    CHECK_EQ_I64(tarnweave_registry_alloc(r, 1), 1003);
    CHECK_EQ_I64(tarnweave_registry_release(r, 1001, 1), 0);
    /* Ids inside the range that are already free give -2, so a double release can be told from a
       range that leaves the registry, which gives -1. */
    CHECK_EQ_I64(tarnweave_registry_release(r, 1001, 1), -2);
    CHECK_EQ_I64(tarnweave_registry_release(r, 999, 1), -1);
    /* 1003 is in use, but the run of two would end past the last id, so the whole call is refused
       and 1003 stays taken. */
    CHECK_EQ_I64(tarnweave_registry_release(r, 1003, 2), -1);
    /* A count of 0 stands for 1: this frees 1002, and together with 1001 it serves the next
       request for two. Treated as nothing to do, the allocation after it would fail. */
    CHECK_EQ_I64(tarnweave_registry_release(r, 1002, 0), 0);
    CHECK_EQ_I64(tarnweave_registry_alloc(r, 2), 1001);
    CHECK_EQ_U64(tarnweave_registry_in_use(r), 4);
    CHECK_EQ_U64(tarnweave_registry_capacity(r), 4);
    /* Tells whether an id lies in the registry's range, not whether it is taken. */
    CHECK(tarnweave_registry_contains(r, 1000));
    CHECK(tarnweave_registry_contains(r, 1003));
    CHECK(!tarnweave_registry_contains(r, 1004));
    CHECK(!tarnweave_registry_contains(r, 999));
    tarnweave_registry_clear(r);
    CHECK_EQ_U64(tarnweave_registry_in_use(r), 0);
    CHECK(tarnweave_registry_contains(r, 1002)); /* free, inside the range */
    CHECK_EQ_I64(tarnweave_registry_alloc(r, 4), 1000);
    tarnweave_registry_free(r);

    /* Capacity 0 means no fixed size: ids come from a counter that starts at the base. */
    r = tarnweave_registry_new(5000, 0);
    /* A count of 0 takes one id here too, so the following run starts at 5001 and 11 ids are in
       use. */
    CHECK_EQ_I64(tarnweave_registry_alloc(r, 0), 5000);
    CHECK_EQ_I64(tarnweave_registry_alloc(r, 10), 5001);
    CHECK_EQ_U64(tarnweave_registry_in_use(r), 11);
    CHECK_EQ_U64(tarnweave_registry_capacity(r), 0);
    CHECK(tarnweave_registry_contains(r, 1000000000));
    CHECK(!tarnweave_registry_contains(r, 4999));
    CHECK_EQ_I64(tarnweave_registry_release(r, 5005, 2), 0);
    /* Ids up to 5010 have been handed out; 5011 has not, so the run cannot be released. */
    CHECK_EQ_I64(tarnweave_registry_release(r, 5010, 2), -1); /* past the counter */
    CHECK_EQ_U64(tarnweave_registry_in_use(r), 9);
    tarnweave_registry_clear(r);
    CHECK_EQ_U64(tarnweave_registry_in_use(r), 0);
    /* Clearing forgets the ids in use but does not turn the counter back, so ids from before the
       clear are not handed out a second time. */
    CHECK_EQ_I64(tarnweave_registry_alloc(r, 1), 5011);
    tarnweave_registry_free(r);

    /* Ids travel as OSC int32: ranges beyond it are refused, so two ids can
     * never collide after truncation. */
    CHECK(tarnweave_registry_new(2147483648LL, 0) == NULL);
    CHECK(tarnweave_registry_new(-2147483649LL, 4) == NULL);
    /* 4294967298 is 2^32 + 2 and would be 2 after truncation. */
    CHECK(tarnweave_registry_new(4294967298LL, 10) == NULL);
    /* Five ids from 2147483644 would end at 2147483648, one past the int32 limit; four end exactly
       on it and are accepted next. */
    CHECK(tarnweave_registry_new(2147483647LL - 3, 5) == NULL);
    r = tarnweave_registry_new(2147483647LL - 3, 4);
    CHECK(r != NULL);
    CHECK_EQ_I64(tarnweave_registry_alloc(r, 4), 2147483644LL);
    CHECK(!tarnweave_registry_contains(r, 2147483648LL));
    tarnweave_registry_free(r);
    r = tarnweave_registry_new(2147483647LL - 2, 0);
    CHECK_EQ_I64(tarnweave_registry_alloc(r, 2), 2147483645LL);
    /* Only 2147483647 is left. The refused request for two does not use it up, so the request for
       one still gets it; after that the counter is exhausted and does not wrap. */
    CHECK_EQ_I64(tarnweave_registry_alloc(r, 2), -1);
    CHECK_EQ_I64(tarnweave_registry_alloc(r, 1), 2147483647LL);
    CHECK_EQ_I64(tarnweave_registry_alloc(r, 1), -1);
    CHECK_EQ_U64(tarnweave_registry_in_use(r), 3);
    tarnweave_registry_free(r);

    CHECK_EQ_I64(tarnweave_registry_node_partition(8192, part), 0);
    /* Three pairs of first id and count, each starting where the one before ends: 1000 + 4 * 8192
       = 33768, and 33768 + 2 * 8192 = 50152. A size of 0 is counted as 1, which gives the counts
       4, 2 and 2. */
    CHECK(part[0] == 1000 && part[1] == 32768 && part[2] == 33768 && part[3] == 16384 && part[4] == 50152 &&
          part[5] == 16384);
    CHECK_EQ_I64(tarnweave_registry_node_partition(0, part), 0);
    CHECK(part[0] == 1000 && part[1] == 4 && part[2] == 1004 && part[3] == 2 && part[4] == 1006 &&
          part[5] == 2);
    CHECK_EQ_I64(tarnweave_registry_node_partition(8, NULL), -1);
    CHECK_EQ_U64(tarnweave_registry_graph_audio_reserved(), 32);
    CHECK_EQ_U64(tarnweave_registry_graph_control_reserved(), 128);

    CHECK_EQ_I64(tarnweave_registry_alloc(NULL, 1), -1);
    CHECK_EQ_I64(tarnweave_registry_release(NULL, 1000, 1), -1);
    CHECK(!tarnweave_registry_contains(NULL, 1000));
    CHECK_EQ_U64(tarnweave_registry_in_use(NULL), 0);
    CHECK_EQ_U64(tarnweave_registry_capacity(NULL), 0);
    tarnweave_registry_clear(NULL);
    tarnweave_registry_free(NULL);
}

/* ---- WebSocket client without a server ---------------------------------------------- */

static void* fail_on_other_thread(void* arg) {
    (void)arg;
    /* The NULL path makes this fail before any connection is tried, so the address and port do not
       matter. */
    CHECK(tarnweave_ws_connect("127.0.0.1", 9, NULL) == NULL);
    /* The verdict goes back as a pointer through pthread_join: 1 when this thread sees the text of
       its own failure. */
    return (void*)(strcmp(tarnweave_ws_last_error(), "null host or path") == 0 ? (void*)1 : (void*)0);
}

static void test_ws_without_server(void) {
    uint8_t buf[8];
    pthread_t th;
    void* ok = NULL;

    /* Before any failure the text is an empty string and not NULL. This has to be read before the
       first connect on this thread, because a failure leaves its text standing. */
    CHECK(tarnweave_ws_last_error() != NULL);
    CHECK(strcmp(tarnweave_ws_last_error(), "") == 0);
    CHECK(tarnweave_ws_connect("127.0.0.1", 57120, NULL) == NULL);
    CHECK(strcmp(tarnweave_ws_last_error(), "null host or path") == 0);
    CHECK(tarnweave_ws_connect(NULL, 57120, "/") == NULL);
    /* A host that is not valid UTF-8 is refused in the same way and with the same text as a
       missing one. */
    CHECK(tarnweave_ws_connect("\xff\xfe", 57120, "/") == NULL);
    CHECK(strcmp(tarnweave_ws_last_error(), "null host or path") == 0);
    CHECK(tarnweave_ws_connect("", 57120, "/") == NULL);
    CHECK(strcmp(tarnweave_ws_last_error(), "URL error: URL contains empty host name") == 0);
    /* Port 1 on the loopback address: nothing listens there. */
    CHECK(tarnweave_ws_connect("127.0.0.1", 1, "/osc") == NULL);
    CHECK(strcmp(tarnweave_ws_last_error(), "URL error: Unable to connect to ws://127.0.0.1:1/osc") == 0);

    /* Another thread's failure leaves this thread's text alone. */
    CHECK(pthread_create(&th, NULL, fail_on_other_thread, NULL) == 0);
    /* Joined before the text is read again, so the other thread's failure has certainly happened
       by then. */
    pthread_join(th, &ok);
    CHECK(ok == (void*)1);
    CHECK(strcmp(tarnweave_ws_last_error(), "URL error: Unable to connect to ws://127.0.0.1:1/osc") == 0);

    CHECK_EQ_I64(tarnweave_ws_send(NULL, buf, sizeof buf), -1);
    CHECK_EQ_I64(tarnweave_ws_recv(NULL, buf, sizeof buf, 1), -1);
    tarnweave_ws_close(NULL);
    /* The calls on a NULL connection fail or do nothing, and the last connection error stays
       readable. */
    CHECK(strcmp(tarnweave_ws_last_error(), "URL error: Unable to connect to ws://127.0.0.1:1/osc") == 0);
}

/* ---- JSON documents ----------------------------------------------------- */

typedef size_t (*json_fn)(const uint8_t*, size_t, uint8_t*, size_t);

/* The library takes bytes and a length; the cast only spares the literals a conversion at each
   call. */
static const uint8_t* u8(const char* s) {
    return (const uint8_t*)s;
}

/* The answer to `request`, asked for its size first and then copied into a
 * buffer of exactly that size; bytes past it must stay untouched. */
static int answers(json_fn fn, const char* request, const char* want, int line) {
    /* The expected text has to be shorter than this buffer, since the byte just behind it is read
       as the guard. */
    static uint8_t buf[4096];
    size_t want_len = strlen(want);
    size_t len = fn(u8(request), strlen(request), NULL, 0);
    size_t again;
    memset(buf, 0xA5, sizeof buf);
    /* Offers exactly the expected size. A longer answer would not fit and would not be written, so
       the comparison fails even if its beginning were right. */
    again = fn(u8(request), strlen(request), buf, want_len);
    if (len == want_len && again == want_len && memcmp(buf, want, want_len) == 0 && buf[want_len] == 0xA5)
        return 1;
    /* Shows both returned sizes next to the wanted one. The text is printed only when the size
       lies within the buffer, since the size is the one needed and may be larger than what was
       written. */
    fprintf(stderr, "line %d: %s\n  gave (%zu, %zu) %.*s\n  want (%zu) %s\n", line, request, len, again,
            (int)(again < sizeof buf ? again : 0), (const char*)buf, want_len, want);
    return 0;
}

/* A macro, so that the line passed on is the line of the failing call and not one inside the
   helper. */
#define CHECK_ANSWER(fn, request, want) CHECK(answers(fn, request, want, __LINE__))

static void test_bundles(void) {
    static const char valid[] = "{\"manifest\":{\"gui\":\"g\"},\"template\":{\"id\":1,\"gui\":{}}}";
    /* One request with every kind of reference: $gain is a parameter, @osc a node, @out a bus and
       @tab a buffer, while @@x stands for a literal @x. The value for gain is a string with spaces
       around it and has to arrive as the number 0.25. */
    static const char resolve_req[] =
        "{\"manifest\":{\"gui\":\"g\",\"symbols\":{\"nodes\":[\"osc\"],"
        "\"buses\":[{\"name\":\"out\",\"rate\":\"audio\",\"channels\":2}],\"buffers\":[\"tab\"]},"
        "\"params\":{\"gain\":{\"type\":\"float\",\"default\":0.5,\"min\":0,\"max\":1}}},"
        "\"template\":{\"id\":1,\"gui\":{\"title\":\"Synth "
        "\\\"A\\\"\",\"boot\":[[\"$gain\",\"@osc\",\"@@x\"]],"
        "\"children\":[{\"label\":\"$gain\",\"id\":2,\"bus\":\"@out\",\"table\":\"@tab\"}]}},"
        "\"allocation\":{\"widget_base\":100,\"nodes\":{\"osc\":1042},\"buses\":{\"out\":16},"
        "\"buffers\":{\"tab\":7}},\"params\":{\"attributes\":{\"gain\":\" 0.25 \"}}}";
    static const char* unreadable[] = {
        "",
        "not json",
        "{",
        "{\"manifest\":{\"gui\":\"g\"},\"template\":{\"id\":1,\"gui\":{}}} x",
        "{\"manifest\":{\"gui\":\"\xff\"},\"template\":{\"id\":1,\"gui\":{}}}",
        "[]",
        "null",
        /* Invalid UTF-8 in strings that are skipped as unknown keys' values. */
        "{\"manifest\":{\"gui\":\"g\",\"extra\":\"\xc0\xaf\"},\"template\":{\"id\":1,\"gui\":{}}}",
        "{\"manifest\":{\"gui\":\"g\"},\"template\":{\"id\":1,\"gui\":{}},\"x\":[\"\xed\xa0\x80\"]}",
    };
    json_fn fns[3];
    uint8_t buf[16];
    size_t i, k;
    /* The three functions share one signature and must treat unreadable requests alike, so the
       loop below runs every bad text through each. */
    fns[0] = tarnweave_core_bundle_validate;
    fns[1] = tarnweave_core_bundle_resolve;
    fns[2] = tarnweave_core_bundle_requirements;

    /* The length protocol on the 11-byte success object. */
    CHECK_EQ_U64(tarnweave_core_bundle_validate(u8(valid), strlen(valid), NULL, 0), 11);
    /* A capacity given with a NULL buffer is ignored: only the size is answered. */
    CHECK_EQ_U64(tarnweave_core_bundle_validate(u8(valid), strlen(valid), NULL, 64), 11);
    memset(buf, 'x', sizeof buf);
    /* One byte short: the full size is returned and nothing is written, so a caller sees from a
       result above its capacity that it must try again. */
    CHECK_EQ_U64(tarnweave_core_bundle_validate(u8(valid), strlen(valid), buf, 10), 11);
    CHECK(buf[0] == 'x' && buf[9] == 'x');
    CHECK_EQ_U64(tarnweave_core_bundle_validate(u8(valid), strlen(valid), buf, 11), 11);
    CHECK(memcmp(buf, "{\"ok\":true}", 11) == 0 && buf[11] == 'x');

    /* NULL and unreadable requests: 0 and nothing written. */
    for (k = 0; k < 3; ++k) {
        memset(buf, 'x', sizeof buf);
        CHECK_EQ_U64(fns[k](NULL, 10, buf, sizeof buf), 0);
        for (i = 0; i < sizeof unreadable / sizeof unreadable[0]; ++i)
            CHECK_EQ_U64(fns[k](u8(unreadable[i]), strlen(unreadable[i]), buf, sizeof buf), 0);
        CHECK(buf[0] == 'x');
    }
    /* The length counts, not a NUL: the valid request cut short does not read. */
    CHECK_EQ_U64(tarnweave_core_bundle_validate(u8(valid), strlen(valid) - 1, NULL, 0), 0);

    /* Widget ids move to the base: template id 1 becomes 100 and id 2 becomes 101. The node, bus
       and buffer names become 1042, 16 and 7, and the given 0.25 wins over the default 0.5. */
    CHECK_ANSWER(tarnweave_core_bundle_resolve, resolve_req,
                 "{\"boot\":[[0.25,1042,\"@x\"]],\"def_id\":100,\"params\":{\"gain\":0.25},"
                 "\"tree\":{\"children\":[{\"bus\":16,\"id\":101,\"label\":0.25,\"table\":7}],"
                 "\"title\":\"Synth \\\"A\\\"\"}}");
    /* The two widgets are the template's root and its one child. The next request has no template,
       and there the manifest's own count of 3 is used. */
    CHECK_ANSWER(
        tarnweave_core_bundle_requirements, resolve_req,
        "{\"widgets\":2,\"nodes\":[\"osc\"],\"buses\":[{\"name\":\"out\",\"rate\":\"audio\",\"channels\":2}],"
        "\"buffers\":[\"tab\"]}");
    CHECK_ANSWER(tarnweave_core_bundle_requirements,
                 "{\"manifest\":{\"gui\":\"g\",\"widgets\":3},\"template\":null}",
                 "{\"widgets\":3,\"nodes\":[],\"buses\":[],\"buffers\":[]}");

    /* Errors found in requests that read. */
    CHECK_ANSWER(
        tarnweave_core_bundle_validate,
        "{\"manifest\":{\"gui\":\"g\",\"symbols\":{\"nodes\":[\"a\"],\"buffers\":[\"a\"]}},"
        "\"template\":{\"id\":1,\"gui\":{}}}",
        "{\"error\":\"symbol \\\"a\\\" is declared in two namespaces, so \\\"@a\\\" is ambiguous\"}");
    CHECK_ANSWER(
        tarnweave_core_bundle_validate,
        "{\"manifest\":{\"gui\":\"g\"},\"template\":{\"id\":1,\"gui\":{}},\"defs\":[{\"rate\":\"$rate\"}]}",
        "{\"error\":\"the def payload holds the placeholder \\\"$rate\\\"; a bus, a node or a buffer "
        "reaches a def as a control, never as a baked constant\"}");
    /* The request's \t is a tab in the string. The message shows it escaped, and the backslash is
       escaped once more because the message is JSON itself. */
    CHECK_ANSWER(tarnweave_core_bundle_resolve,
                 "{\"manifest\":{\"gui\":\"g\",\"params\":{\"n\":{\"type\":\"int\",\"default\":\"a\\tb\"}}},"
                 "\"template\":{\"id\":1,\"gui\":{}},\"allocation\":{\"widget_base\":1}}",
                 "{\"error\":\"parameter \\\"n\\\" wants a int, got the string \\\"a\\\\tb\\\"\"}");
    /* 4294967298 is 2^32 + 2: cut to 32 bits it would become 2 and collide with its sibling. It is
       refused before any id is assigned from it. */
    CHECK_ANSWER(tarnweave_core_bundle_resolve,
                 "{\"manifest\":{\"gui\":\"g\"},\"template\":{\"id\":1,\"gui\":{\"children\":[{\"id\":2},"
                 "{\"id\":4294967298}]}},\"allocation\":{\"widget_base\":1}}",
                 "{\"error\":\"malformed GuiDef template: widget id 4294967298 is outside the signed 32-bit "
                 "range\"}");
}

static void test_patches(void) {
    static const char osc_dac[] =
        "{\"boxes\":[{\"def\":\"osc\",\"x\":40,\"ports\":[{\"name\":\"out\",\"dir\":\"out\",\"rate\":"
        "\"audio\"}]},"
        "{\"def\":\"dac\",\"ports\":[{\"name\":\"in\",\"dir\":\"in\",\"rate\":\"audio\"}]}],"
        "\"cords\":[{\"from_box\":0,\"from_port\":0,\"to_box\":1,\"to_port\":0}]}";
    /* The cord becomes one bus, b0, and both of its ends name that bus as a control. */
    static const char want[] =
        "{\"buses\":[{\"name\":\"b0\",\"rate\":\"audio\"}],\"members\":[{\"box_index\":0,\"def\":\"osc\","
        "\"controls\":[{\"control\":\"out\",\"bus\":\"b0\"}]},{\"box_index\":1,\"def\":\"dac\","
        "\"controls\":[{\"control\":\"in\",\"bus\":\"b0\"}]}]}";
    /* Among these are a missing cords list, a stray bracket behind the document, a rate spelt with
       a capital, a negative box index and a byte sequence beyond the last Unicode character. */
    static const char* unreadable[] = {
        "",
        "{\"boxes\":[]}",
        "{\"boxes\":[],\"cords\":[]}]",
        "{\"boxes\":[[\"a\",[[\"x\",\"in\",\"Audio\"]]]],\"cords\":[]}",
        "{\"boxes\":[],\"cords\":[[-1,0,0,0]]}",
        "{\"boxes\":[],\"cords\":[],\"note\":\"\xf4\x90\x80\x80\"}",
    };
    uint8_t buf[8];
    size_t i;

    CHECK_ANSWER(tarnweave_core_patch_compile, "{\"boxes\": [], \"cords\": []}",
                 "{\"buses\":[],\"members\":[]}");
    CHECK_ANSWER(tarnweave_core_patch_compile, osc_dac, want);
    memset(buf, 'x', sizeof buf);
    CHECK_EQ_U64(tarnweave_core_patch_compile(u8(osc_dac), strlen(osc_dac), buf, sizeof buf), strlen(want));
    CHECK(buf[0] == 'x' && buf[7] == 'x');
    CHECK_EQ_U64(tarnweave_core_patch_compile(NULL, 4, buf, sizeof buf), 0);
    for (i = 0; i < sizeof unreadable / sizeof unreadable[0]; ++i)
        CHECK_EQ_U64(tarnweave_core_patch_compile(u8(unreadable[i]), strlen(unreadable[i]), buf, sizeof buf),
                     0);
    CHECK(buf[0] == 'x');
    /* Boxes, ports and cords may also be written as bare arrays. The patch can be read, so the
       wrong connection is answered with an error text and not with 0. */
    CHECK_ANSWER(
        tarnweave_core_patch_compile,
        "[[[\"osc\",[[\"out\",\"out\",\"audio\"]]],[\"lfo\",[[\"rate's\",\"in\",\"control\"]]]],[[0,0,1,0]]]",
        "{\"error\":\"cord 0: rate mismatch, outlet 'out' is Audio but inlet 'rate's' is Control\"}");
    /* Unknown keys are passed over as long as their text is valid UTF-8, the counterpart of the
       invalid note in the list above. */
    CHECK_ANSWER(tarnweave_core_patch_compile,
                 "{\"boxes\":[],\"cords\":[],\"note\":\"\xc3\xa9\xf0\x9f\x8e\xb5\"}",
                 "{\"buses\":[],\"members\":[]}");
    CHECK_ANSWER(tarnweave_core_patch_compile, "{\"boxes\":[],\"cords\":[[0,0,0,0]]}",
                 "{\"error\":\"cord 0: source port (0, 0) out of range\"}");
}

/* Notation: MEI and display lists by the length protocol, and a score opened,
 * edited, undone, redone, transposed and rendered through the engraving
 * engine. */
static int contains(const uint8_t* buf, size_t len, const char* needle) {
    /* Works by lengths and not by NUL, and a needle longer than the buffer is simply not found. */
    size_t n = strlen(needle), i;
    for (i = 0; i + n <= len; ++i)
        if (memcmp(buf + i, needle, n) == 0) return 1;
    return 0;
}

static void test_notation(void) {
    /* A quarter note is 8 ticks, so the note C, the chord E and G and the half rest of 16 fill one
       4/4 measure of 32. */
    static const char slots[] =
        "[{\"midis\":[60],\"ticks\":8},{\"midis\":[64,67],\"ticks\":8},{\"ticks\":16}]";
    static const char rest_only[] =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<mei xmlns=\"http://www.music-encoding.org/ns/mei\" meiversion=\"5.0\">\n"
        " <meiHead><fileDesc><titleStmt><title/></titleStmt><pubStmt/></fileDesc></meiHead>\n"
        " <music><body><mdiv><score>\n"
        "  <scoreDef meter.count=\"3\" meter.unit=\"4\" key.sig=\"2f\">\n"
        "   <staffGrp><staffDef n=\"1\" lines=\"5\" clef.shape=\"F\" clef.line=\"4\"/></staffGrp>\n"
        "  </scoreDef>\n"
        "  <section>\n"
        "   <measure n=\"1\" right=\"end\"><staff n=\"1\"><layer n=\"1\"><rest dur=\"2\" dots=\"1\"/></layer>"
        "</staff></measure>\n"
        "  </section>\n"
        " </score></mdiv></body></music>\n"
        "</mei>\n";
    /* Static because a megabyte is a lot for a stack; it also carries the exported MEI from one
       call into the next. */
    static uint8_t buf[1 << 20];
    size_t n, mei_len, len;
    TarnweaveScore* score;
    char id[64];
    const uint8_t* p;

    /* MEI: size first, then the text; a short buffer stays untouched. */
    n = tarnweave_core_voice_to_mei(u8("[]"), 2, u8("3/4"), 3, u8("F4"), 2, u8("Bb"), 2, NULL, 0);
    CHECK_EQ_U64(n, strlen(rest_only));
    memset(buf, 0x55, 16);
    CHECK_EQ_U64(tarnweave_core_voice_to_mei(u8("[]"), 2, u8("3/4"), 3, u8("F4"), 2, u8("Bb"), 2, buf, n - 1),
                 n);
    CHECK(buf[0] == 0x55);
    CHECK_EQ_U64(tarnweave_core_voice_to_mei(u8("[]"), 2, u8("3/4"), 3, u8("F4"), 2, u8("Bb"), 2, buf, n), n);
    CHECK(memcmp(buf, rest_only, n) == 0);
    /* A missing clef is refused, although an empty or odd clef text is not the same as NULL. */
    CHECK_EQ_U64(
        tarnweave_core_voice_to_mei(u8("[]"), 2, u8("3/4"), 3, NULL, 0, u8("Bb"), 2, buf, sizeof buf), 0);
    /* A slot has to be an object; a bare number makes the whole voice unreadable. */
    CHECK_EQ_U64(
        tarnweave_core_voice_to_mei(u8("[1]"), 3, u8("3/4"), 3, u8("F4"), 2, u8("Bb"), 2, buf, sizeof buf),
        0);
    /* Two billion measures of 1/32 would never fit in memory: refused. */
    CHECK_EQ_U64(tarnweave_core_voice_to_mei(u8("[{\"ticks\":2147483647}]"), 22, u8("1/32"), 4, u8("F4"), 2,
                                             u8("Bb"), 2, buf, sizeof buf),
                 0);
    /* So would one measure of rests in a meter of millions of whole notes. */
    CHECK_EQ_U64(
        tarnweave_core_voice_to_mei(u8("[]"), 2, u8("35353853/4"), 10, u8("F4"), 2, u8("Bb"), 2, NULL, 0), 0);
    CHECK_EQ_U64(
        tarnweave_core_voice_to_mei(u8("[]"), 2, u8("67108863/1"), 10, u8("F4"), 2, u8("Bb"), 2, NULL, 0), 0);
    CHECK_EQ_U64(tarnweave_core_voice_to_mei(u8("[] x"), 4, u8(""), 0, u8(""), 0, u8(""), 0, buf, sizeof buf),
                 0);
    /* An invalid byte in the clef becomes U+FFFD: not ASCII, so shape G. */
    n = tarnweave_core_voice_to_mei(u8("[]"), 2, u8("4/4"), 3, u8("\xff"), 1, u8("C"), 1, buf, sizeof buf);
    CHECK(contains(buf, n, "clef.shape=\"G\" clef.line=\"2\""));

    /* Display lists. */
    {
        static const char svg[] =
            "<svg viewBox=\"0 0 8 4\"><defs><symbol id=\"E0A4-x\"><path d=\"M0 0\"/></symbol></defs>"
            "<g id=\"n\xff\" class=\"note\"><use href=\"#E0A4-x\" transform=\"translate(5, 6)\"/></g></svg>";
        /* The glyph's code is the part of the symbol id before the dash. The offset 5, 6 is kept
           with a scale of 1 and -1, and the invalid byte in the id comes out as U+FFFD. */
        static const char want[] =
            "{\"vb\":[8.0,4.0],\"glyphs\":{\"E0A4\":\"M0 0\"},\"prims\":[{\"k\":\"glyph\",\"cp\":\"E0A4\","
            "\"xf\":[5.0,6.0,1.0,-1.0],\"id\":\"n\xef\xbf\xbd\"}],\"step\":90.0}";
        n = tarnweave_core_svg_to_display_list(u8(svg), strlen(svg), buf, sizeof buf);
        CHECK_EQ_U64(n, strlen(want));
        CHECK(memcmp(buf, want, strlen(want)) == 0);
        CHECK_EQ_U64(tarnweave_core_svg_to_display_list(NULL, 5, buf, sizeof buf), 0);
        /* Text that is not SVG gives an empty but complete display list, not 0, so a caller can
           still parse the answer. */
        n = tarnweave_core_svg_to_display_list(u8("nope"), 4, buf, sizeof buf);
        CHECK(n == strlen("{\"vb\":[0.0,0.0],\"glyphs\":{},\"prims\":[],\"step\":0.0}") &&
              memcmp(buf, "{\"vb\":[0.0,0.0],\"glyphs\":{},\"prims\":[],\"step\":0.0}", n) == 0);
    }

    /* Neutral results for NULL. */
    CHECK(tarnweave_score_open(NULL, 0, 40, 2100, NULL, 0) == NULL);
    tarnweave_score_free(NULL);
    CHECK(!tarnweave_score_edit(NULL, u8("set"), 3, NULL, 0));
    CHECK(!tarnweave_score_undo(NULL) && !tarnweave_score_redo(NULL));
    CHECK(!tarnweave_score_can_undo(NULL) && !tarnweave_score_can_redo(NULL));
    CHECK_EQ_U64(tarnweave_score_mei(NULL, buf, sizeof buf), 0);
    CHECK_EQ_U64(tarnweave_score_display_list(NULL, 1, buf, sizeof buf), 0);
    CHECK(!tarnweave_score_transpose(NULL, u8("x"), 1, 1));

    /* A score of C, E+G and a half rest. */
    mei_len = tarnweave_core_voice_to_mei(u8(slots), strlen(slots), u8("4/4"), 3, u8("G2"), 2, u8("C"), 1,
                                          buf, sizeof buf);
    CHECK(mei_len > 0);
    /* 12 is the length of the options text in bytes. */
    score = tarnweave_score_open(buf, mei_len, 40, 2100, u8("{\"scale\":35}"), 12);
    CHECK(score != NULL);
    /* The rest of the test needs a score; the failure is already counted, so it stops here. */
    if (score == NULL) return;
    CHECK(!tarnweave_score_can_undo(score) && !tarnweave_score_can_redo(score));
    CHECK(!tarnweave_score_transpose(score, NULL, 0, 1));
    CHECK(!tarnweave_score_edit(score, NULL, 0, NULL, 0));

    /* The size is asked for first and must be the same when the page is written: the answer
       depends on the page, not on the buffer. */
    len = tarnweave_score_display_list(score, 1, NULL, 0);
    CHECK(len > 0 && len <= sizeof buf);
    CHECK_EQ_U64(tarnweave_score_display_list(score, 1, buf, sizeof buf), len);
    CHECK(contains(buf, len, "\"cursors\":[{\"t\":0.0,"));
    CHECK(contains(buf, len, "\"pitch\":60,") && contains(buf, len, "\"pitch\":64,") &&
          contains(buf, len, "\"pitch\":67,"));
    CHECK(contains(buf, len, "{\"k\":\"glyph\",\"cp\":\"E0A4\""));

    /* The first note's id from the exported MEI. */
    len = tarnweave_score_mei(score, buf, sizeof buf);
    /* Looks for the opening of the first note element in the text, which is the C of the phrase,
       so the id belongs to the note of pitch 60. */
    p = (const uint8_t*)strstr((const char*)buf, "<note xml:id=\"");
    CHECK(len > 0 && p != NULL);
    if (p == NULL) {
        tarnweave_score_free(score);
        return;
    }
    p += strlen("<note xml:id=\"");
    n = 0;
    /* Stops at the closing quote or after 63 characters, which leaves room for the final zero. */
    while (p[n] != '"' && n + 1 < sizeof id) {
        id[n] = (char)p[n];
        ++n;
    }
    id[n] = 0;

    /* NULL parameters count as {}: "commit" takes none and is applied. */
    CHECK(tarnweave_score_edit(score, u8("commit"), 6, NULL, 0));
    /* The commit made an undo step, although it changed no note. */
    CHECK(tarnweave_score_can_undo(score));
    CHECK(tarnweave_score_transpose(score, u8(id), strlen(id), 2));
    len = tarnweave_score_display_list(score, 1, buf, sizeof buf);
    /* The distance counts steps of the scale and not semitones: two steps up from C is E, 64,
       where two semitones would give 62. The chord already holds a 64, so the missing 60 is what
       proves the move. */
    CHECK(contains(buf, len, "\"pitch\":64,\"id\":") && !contains(buf, len, "\"pitch\":60,"));
    /* A move by 0 steps changes nothing and is answered with false. It must not become an undo
       step either: the undo that follows brings the C back at once. */
    CHECK(!tarnweave_score_transpose(score, u8(id), strlen(id), 0));
    CHECK(tarnweave_score_undo(score));
    CHECK(tarnweave_score_can_redo(score));
    len = tarnweave_score_display_list(score, 1, buf, sizeof buf);
    CHECK(contains(buf, len, "\"pitch\":60,"));
    CHECK(tarnweave_score_redo(score));
    /* Only one edit had been undone, so a second redo finds nothing. */
    CHECK(!tarnweave_score_redo(score));
    len = tarnweave_score_display_list(score, 1, buf, sizeof buf);
    CHECK(!contains(buf, len, "\"pitch\":60,"));
    /* An unknown edit name is refused even with valid parameters. */
    CHECK(!tarnweave_score_edit(score, u8("nonsense"), 8, u8("{}"), 2));
    tarnweave_score_free(score);
}

int main(void) {
    /* Taken before the first library call, so a thread started by any of the tests up to the
       comparison would show. */
    long threads = thread_count();
    test_version_and_units();
    test_time();
    test_kernels();
    test_windows_noise_measures();
    test_peaks();
    test_rng();
    test_sched();
    test_clocksync();
    test_registry();
    test_bundles();
    test_patches();
    test_notation();
    /* The library itself starts no thread (the WebSocket test below starts one). */
    CHECK(threads > 0 && thread_count() == threads);
    /* Stays behind the thread comparison, since it creates a thread itself. */
    test_ws_without_server();
    return checks_report();
}
