/*
 * Drives the test GPIO chip through the kernel's GPIO character device and
 * checks that the chip recorded what was written: proves the chip works in
 * the guest kernel before any driver is loaded on top of it.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "check.h"
#include "chip_state.h"

#define LINES 4
#define TRACE_PATH "/sys/kernel/debug/gpio_test_chip/trace"
/* Every line of the chip as the step loads it, for the trace writer. */
#define TRACE_LINES 8
#define TRACE_READS 10000
#define TRACE_DUMP_MAX 65536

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

static int request_lines(int chip, int n, const char *label)
{
	struct gpiohandle_request req;
	int i;

	memset(&req, 0, sizeof req);
	for (i = 0; i < n; i++)
		req.lineoffsets[i] = i;
	req.lines = n;
	req.flags = GPIOHANDLE_REQUEST_OUTPUT;
	strcpy(req.consumer_label, label);
	if (ioctl(chip, GPIO_GET_LINEHANDLE_IOCTL, &req) != 0)
		return -1;
	return req.fd;
}

static int trace_restart(void)
{
	int fd = open(TRACE_PATH, O_WRONLY);
	int ret = fd >= 0 && write(fd, "1", 1) == 1 ? 0 : -1;

	if (fd >= 0)
		close(fd);
	return ret;
}

/*
 * Starts run after run, each a single write of all lines at one level that
 * alternates from run to run, until killed: a dump of one run holds one
 * level only.
 */
static void trace_writer(int lines)
{
	struct gpiohandle_data data;
	unsigned int run;
	int trace, i;

	trace = open(TRACE_PATH, O_WRONLY);
	if (trace < 0)
		_exit(1);
	memset(&data, 0, sizeof data);
	for (run = 0;; run++) {
		if (write(trace, "1", 1) != 1)
			_exit(1);
		for (i = 0; i < TRACE_LINES; i++)
			data.values[i] = run & 1;
		if (ioctl(lines, GPIOHANDLE_SET_LINE_VALUES_IOCTL, &data) != 0)
			_exit(1);
	}
}

static char dump[TRACE_DUMP_MAX];

/*
 * One read of the whole trace. Returns -1 when it cannot be read, 1 when
 * its entries are not one run (two levels, more entries than a run makes,
 * a time before the run's start or time going back), else 0.
 */
static int trace_read_one_run(void)
{
	unsigned long long start, ns, prev;
	char *line, *save = NULL;
	int fd, gpio, level, first = -1, entries = 0;
	size_t len = 0;
	ssize_t n;

	fd = open(TRACE_PATH, O_RDONLY);
	if (fd < 0)
		return -1;
	while (len < sizeof dump - 1 &&
	       (n = read(fd, dump + len, sizeof dump - 1 - len)) > 0)
		len += (size_t)n;
	close(fd);
	dump[len] = 0;
	line = strtok_r(dump, "\n", &save);
	if (!line || sscanf(line, "start %llu", &start) != 1)
		return -1;
	prev = start;
	while ((line = strtok_r(NULL, "\n", &save))) {
		if (strncmp(line, "dropped ", 8) == 0)
			continue;
		if (sscanf(line, "%llu %d %d", &ns, &gpio, &level) != 3)
			return -1;
		if (first < 0)
			first = level;
		if (level != first || ns < prev || ++entries > TRACE_LINES) {
			printf("entry %d: %llu %d %d after %llu, run started %llu\n",
			       entries, ns, gpio, level, prev, start);
			return 1;
		}
		prev = ns;
	}
	return 0;
}

/*
 * A dump read while another CPU restarts and refills the trace shows one
 * run: its header and every entry from the same run, in time order.
 */
static void test_trace_read_during_restarts(int chip)
{
	unsigned int mixed = 0, unreadable = 0, i;
	struct gpiohandle_data data;
	int lines, status;
	pid_t writer;

	lines = request_lines(chip, TRACE_LINES, "trace-writer");
	CHECK(lines >= 0, "request of %d lines: %s", TRACE_LINES, strerror(errno));
	if (lines < 0)
		return;
	/* Until the writer's first run, an empty one: the writes so far are
	 * of several levels. */
	CHECK(trace_restart() == 0, "restart %s: %s", TRACE_PATH, strerror(errno));
	writer = fork();
	if (writer == 0)
		trace_writer(lines);
	CHECK(writer > 0, "fork: %s", strerror(errno));
	for (i = 0; writer > 0 && i < TRACE_READS; i++) {
		int r = trace_read_one_run();

		mixed += r == 1;
		unreadable += r < 0;
	}
	if (writer > 0) {
		kill(writer, SIGKILL);
		waitpid(writer, &status, 0);
		CHECK(WIFSIGNALED(status), "trace writer stopped on its own");
	}
	/* The lines are left low, as the steps after this one expect. */
	memset(&data, 0, sizeof data);
	CHECK(ioctl(lines, GPIOHANDLE_SET_LINE_VALUES_IOCTL, &data) == 0, "set all low");
	close(lines);
	CHECK(!unreadable, "%u of %u trace reads unreadable", unreadable, TRACE_READS);
	CHECK(!mixed, "%u of %u trace reads mixed two runs", mixed, TRACE_READS);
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
	test_trace_read_during_restarts(chip);
	close(chip);
	printf("gpio_chip_check: %s\n", failures ? "FAILED" : "ok");
	return failures ? 1 : 0;
}
