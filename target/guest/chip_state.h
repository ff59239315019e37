/* The record of the test GPIO chip, as its "state" parameter shows it. */
#ifndef TARGET_CHIP_STATE_H
#define TARGET_CHIP_STATE_H

#include <stdio.h>

#define CHIP_STATE_PATH "/sys/module/gpio_test_chip/parameters/state"
#define CHIP_MAX_LINES 32

struct chip_line {
	int number;
	int level;
	int writes;
	int rises;
};

/* Reads every line's record; returns the number of lines, -1 on error. */
static inline int chip_state_read(struct chip_line *lines, int max)
{
	FILE *f = fopen(CHIP_STATE_PATH, "r");
	int n = 0;

	if (!f)
		return -1;
	while (n < max && fscanf(f, "%d %d %d %d", &lines[n].number, &lines[n].level,
				 &lines[n].writes, &lines[n].rises) == 4)
		n++;
	fclose(f);
	return n;
}

/* The record of GPIO number gpio, or NULL. */
static inline const struct chip_line *chip_line_find(const struct chip_line *lines, int n,
					      int gpio)
{
	int i;

	for (i = 0; i < n; i++)
		if (lines[i].number == gpio)
			return &lines[i];
	return NULL;
}

#endif
