/* The checks of the C tests of the two C libraries: each check counts as
 * passed or failed, a failure prints one line with its place and values, and
 * checks_report prints the closing "N passed, N failed" line and gives the
 * exit status. Included by path from the test sources, so the builds against
 * an installed tree need no extra include directory. */
#ifndef TW_TESTS_C_CHECKS_H
#define TW_TESTS_C_CHECKS_H

#include <math.h>
#include <stdio.h>
#include <string.h>

static int g_passed;
static int g_failed;

/* Counts one check; on failure prints "file:line: " and the message. */
#define CHECK_RECORD_(ok, ...)                              \
    do {                                                    \
        if (ok) {                                           \
            ++g_passed;                                     \
        } else {                                            \
            ++g_failed;                                     \
            fprintf(stderr, "%s:%d: ", __FILE__, __LINE__); \
            fprintf(stderr, __VA_ARGS__);                   \
            fputc('\n', stderr);                            \
        }                                                   \
    } while (0)

#define CHECK(cond) CHECK_RECORD_((cond), "check failed: %s", #cond)

#define CHECK_EQ_U64(a, b)                                                               \
    do {                                                                                 \
        unsigned long long va_ = (unsigned long long)(a), vb_ = (unsigned long long)(b); \
        CHECK_RECORD_(va_ == vb_, "%s = %llu, want %llu", #a, va_, vb_);                 \
    } while (0)

#define CHECK_EQ_I64(a, b)                                               \
    do {                                                                 \
        long long va_ = (long long)(a), vb_ = (long long)(b);            \
        CHECK_RECORD_(va_ == vb_, "%s = %lld, want %lld", #a, va_, vb_); \
    } while (0)

/* Equal doubles, NaN equal to NaN. */
#define CHECK_EQ_F(a, b)                                                                                 \
    do {                                                                                                 \
        double va_ = (a), vb_ = (b);                                                                     \
        CHECK_RECORD_(va_ == vb_ || (isnan(va_) && isnan(vb_)), "%s = %.17g, want %.17g", #a, va_, vb_); \
    } while (0)

#define CHECK_NEAR(a, b, tol)                                                            \
    do {                                                                                 \
        double va_ = (a), vb_ = (b);                                                     \
        CHECK_RECORD_(fabs(va_ - vb_) <= (tol), "%s = %.17g, want %.17g", #a, va_, vb_); \
    } while (0)

#define CHECK_STR(a, b)                                                                 \
    do {                                                                                \
        const char *va_ = (a), *vb_ = (b);                                              \
        CHECK_RECORD_(strcmp(va_, vb_) == 0, "%s = \"%s\", want \"%s\"", #a, va_, vb_); \
    } while (0)

static int checks_report(void) {
    printf("%d passed, %d failed\n", g_passed, g_failed);
    return g_failed == 0 ? 0 : 1;
}

#endif
