/*
 * Drives the test GPIO chip through the kernel's GPIO character device and
 * checks that the chip recorded what was written: proves the chip works in
 * the guest kernel before any driver is loaded on top of it.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "check.h"
#include "chip_state.h"

#define LINES 4

/* Opens the /dev/gpiochipN whose label is the test chip's. */
static int open_test_chip(void)
{
	DIR *d = opendir("/dev");
	struct dirent *e;
	int fd = -1;

	if (!d)
		return -1;
	while (fd < 0 && (e = readdir(d))) {
		struct gpiochip_info info;
		char path[300];
		int f;

		if (strncmp(e->d_name, "gpiochip", 8) != 0)
			continue;
		snprintf(path, sizeof path, "/dev/%s", e->d_name);
		f = open(path, O_RDWR);
		if (f < 0)
			continue;
		memset(&info, 0, sizeof info);
		if (ioctl(f, GPIO_GET_CHIPINFO_IOCTL, &info) == 0 &&
		    strcmp(info.label, "gpio-test-chip") == 0)
			fd = f;
		else
			close(f);
	}
	closedir(d);
	return fd;
}

int main(void)
{
	struct chip_line before[CHIP_MAX_LINES], after[CHIP_MAX_LINES];
	struct gpiohandle_request req;
	struct gpiohandle_data data;
	int chip, nb, na, i;

	nb = chip_state_read(before, CHIP_MAX_LINES);
	CHECK(nb >= LINES, "chip state has %d lines", nb);
	chip = open_test_chip();
	CHECK(chip >= 0, "no gpiochip labelled gpio-test-chip");
	if (chip < 0 || nb < LINES)
		return 1;

	memset(&req, 0, sizeof req);
	for (i = 0; i < LINES; i++)
		req.lineoffsets[i] = i;
	req.lines = LINES;
	req.flags = GPIOHANDLE_REQUEST_OUTPUT;
	strcpy(req.consumer_label, "chip-check");
	CHECK(ioctl(chip, GPIO_GET_LINEHANDLE_IOCTL, &req) == 0,
	      "line request: %s", strerror(errno));

	/* Two patterns, then all low: every line sees two writes and a rise. */
	memset(&data, 0, sizeof data);
	data.values[0] = 1;
	data.values[2] = 1;
	CHECK(ioctl(req.fd, GPIOHANDLE_SET_LINE_VALUES_IOCTL, &data) == 0, "set 1010");
	memset(&data, 0, sizeof data);
	data.values[1] = 1;
	data.values[3] = 1;
	CHECK(ioctl(req.fd, GPIOHANDLE_SET_LINE_VALUES_IOCTL, &data) == 0, "set 0101");
	memset(&data, 0, sizeof data);
	CHECK(ioctl(req.fd, GPIOHANDLE_SET_LINE_VALUES_IOCTL, &data) == 0, "set 0000");

	na = chip_state_read(after, CHIP_MAX_LINES);
	CHECK(na == nb, "line count changed: %d -> %d", nb, na);
	for (i = 0; i < LINES && i < na; i++) {
		CHECK(after[i].level == 0, "line %d left high", after[i].number);
		CHECK(after[i].rises - before[i].rises == 1, "line %d rose %d times",
		      after[i].number, after[i].rises - before[i].rises);
		/* The request itself writes the initial level once. */
		CHECK(after[i].writes - before[i].writes >= 3, "line %d written %d times",
		      after[i].number, after[i].writes - before[i].writes);
	}
	close(req.fd);
	close(chip);
	printf("gpio_chip_check: %s\n", failures ? "FAILED" : "ok");
	return failures ? 1 : 0;
}
