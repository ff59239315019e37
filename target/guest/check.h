/* The checks of the small guest test programs: a failed one prints where
 * and what, and counts; main ends with the count. */
#ifndef TARGET_CHECK_H
#define TARGET_CHECK_H

#include <stdio.h>

static int failures;

#define CHECK(cond, ...)                                             \
	do {                                                         \
		if (!(cond)) {                                       \
			printf("FAIL %s:%d: ", __FILE__, __LINE__);  \
			printf(__VA_ARGS__);                         \
			printf("\n");                                \
			failures++;                                  \
		}                                                    \
	} while (0)

#endif
