/* The check of the C client programs: reports the failed condition and ends
 * main() with 1. */
#ifndef TESTS_SUPPORT_CCHECK_H
#define TESTS_SUPPORT_CCHECK_H

#include <stdio.h>

#define CHECK(condition)                                    \
  do {                                                      \
    if (!(condition)) {                                     \
      fprintf(stderr, "check failed: %s\n", #condition);    \
      return 1;                                             \
    }                                                       \
  } while (0)

#endif
