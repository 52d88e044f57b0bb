/* SPDX-License-Identifier: GPL-2.0-or-later */
/* Prints the version of the installed headers after checking, at compile time, that
 * WSANALYTICS_CHECK_VERSION orders versions as a program's #if expects. */
#include <stdio.h>
#include <wsanalytics-version.h>

#define MAJOR WSANALYTICS_VERSION_MAJOR
#define MINOR WSANALYTICS_VERSION_MINOR
#define MICRO WSANALYTICS_VERSION_MICRO

/* The headers' own version and every older one pass; any newer one fails. */
#if !WSANALYTICS_CHECK_VERSION(MAJOR, MINOR, MICRO) || !WSANALYTICS_CHECK_VERSION(1, 0, 0) ||      \
    !WSANALYTICS_CHECK_VERSION(MAJOR, MINOR, 0) ||                                                 \
    !WSANALYTICS_CHECK_VERSION(MAJOR - 1, MINOR + 1, MICRO + 1) ||                                 \
    !WSANALYTICS_CHECK_VERSION(0, 99, 99)
#error "WSANALYTICS_CHECK_VERSION refuses a version that is not newer than the headers"
#endif
#if WSANALYTICS_CHECK_VERSION(MAJOR, MINOR, MICRO + 1) ||                                          \
    WSANALYTICS_CHECK_VERSION(MAJOR, MINOR + 1, 0) || WSANALYTICS_CHECK_VERSION(MAJOR + 1, 0, 0)
#error "WSANALYTICS_CHECK_VERSION accepts a version newer than the headers"
#endif

int main(void) {
    printf("%s %d.%d.%d\n", WSANALYTICS_VERSION, MAJOR, MINOR, MICRO);
    return 0;
}
