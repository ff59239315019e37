/*
 * gimbal in a real kernel: drives "x-motor" and "y-motor" through their
 * ioctls, with the test GPIO chip standing in for the coil lines.
 *
 * The module is loaded by the guest step (60-gimbal.sh) with the parameters
 * of target/gimbal.params, which give the geometry below; the chip (gpio_test_chip, base 100) records every level written.
 * Time is real here and the guest is emulated, so moves are short and fast,
 * and no check depends on how long anything took: the exact timing of steps
 * is tested against the host stand-in.
 *
 * The program unloads the module in the middle of a move, then tries to load
 * it again over a line held by someone else.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/klog.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include GIMBAL_UAPI_HEADER
#include "chip_state.h"

/* The records and command values user space is built against. */
_Static_assert(sizeof(struct motor_info) == 16, "motor_info is 16 bytes");
_Static_assert(sizeof(struct motor_status) == 16, "motor_status is 16 bytes");
_Static_assert(sizeof(struct motor_limit) == 16, "motor_limit is 16 bytes");
_Static_assert(sizeof(struct motor_action) == 16, "motor_action is 16 bytes");
_Static_assert(MOTOR_IOC_GET_INFO == 0x8010de00u, "GET_INFO value");
_Static_assert(MOTOR_IOC_GET_STATUS == 0x8010de01u, "GET_STATUS value");
_Static_assert(MOTOR_IOC_SET_LIMIT == 0x4010de02u, "SET_LIMIT value");
_Static_assert(MOTOR_IOC_ACTION == 0x4010de03u, "ACTION value");
_Static_assert(MOTOR_IOC_DUMP == 0x0000de04u, "DUMP value");

/*
 * target/gimbal.params, as numbers:
 *   x: "35BYJ46_22P3", gears 36:12, user 0..90, physical -5..95, forward 1,
 *      lines 100..103, MAX_SPEED 3000
 *   y: "24BYJ48_64", gears 36:12, user -30..30, physical -35..35, forward -1,
 *      DIRECTION -1, lines 104..107, MAX_SPEED 3000
 */
struct axis {
	const char *dev;
	int first_gpio;
	struct motor_info want;
	int margin;		/* steps of 10 degrees */
};

static const struct axis axes[2] = {
	{ "/dev/x-motor", 100,
	  { .angle_range = 90, .max_speed = 3000, .max_steps = 178,
	    .phy_min_steps = -9, .phy_max_steps = 188, .step0_angle = 0,
	    .forward_direction = 1 }, 19 },
	{ "/dev/y-motor", 104,
	  { .angle_range = 60, .max_speed = 3000, .max_steps = 227,
	    .phy_min_steps = -18, .phy_max_steps = 246, .step0_angle = 30,
	    .forward_direction = -1 }, 37 },
};

/* A speed of 0 runs at the model's highest frequency (1200 or 1000 Hz). */
#define FAST 0
/* 50 degrees/s on x: 99 Hz, slow enough to watch a move from user space. */
#define SLOW 500
/* 20 degrees/s on x: 39 Hz, for a move that must outlast the unload. */
#define SLOWER 200
#define POLL_BOUND_MS 20000

static int failures;
static const char *section = "";

static void fail(int line, const char *fmt, ...)
{
	va_list ap;

	printf("FAIL [%s] line %d: ", section, line);
	va_start(ap, fmt);
	vprintf(fmt, ap);
	va_end(ap);
	printf("\n");
	failures++;
}

#define CHECK(cond, ...)                                 \
	do {                                             \
		if (!(cond))                             \
			fail(__LINE__, __VA_ARGS__);     \
	} while (0)

/* ioctl result: 0, or the negated errno. */
static int ioc(int fd, unsigned long cmd, void *arg)
{
	return ioctl(fd, cmd, arg) == 0 ? 0 : -errno;
}

static int action(int fd, uint32_t type, uint32_t flags, uint16_t speed,
		  int16_t steps_pos)
{
	struct motor_action a;

	memset(&a, 0, sizeof a);
	a.type = type;
	a.flags = flags;
	a.speed = speed;
	a.steps_pos = steps_pos;
	return ioc(fd, MOTOR_IOC_ACTION, &a);
}

static int set_limit(int fd, int16_t lo, int16_t hi)
{
	struct motor_limit l;

	memset(&l, 0, sizeof l);
	l.limit_min = lo;
	l.limit_max = hi;
	return ioc(fd, MOTOR_IOC_SET_LIMIT, &l);
}

static struct motor_status status(int fd)
{
	struct motor_status s;

	memset(&s, 0xa5, sizeof s);
	CHECK(ioc(fd, MOTOR_IOC_GET_STATUS, &s) == 0, "GET_STATUS failed");
	return s;
}

static long now_ms(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

static void sleep_ms(int ms)
{
	struct timespec ts = { ms / 1000, (ms % 1000) * 1000000L };

	nanosleep(&ts, NULL);
}

/* Waits, with a generous bound, until the axis neither moves nor calibrates. */
static int wait_idle(int fd)
{
	long end = now_ms() + POLL_BOUND_MS;

	for (;;) {
		struct motor_status s = status(fd);

		if (!s.is_rotating && !s.is_calibrating)
			return 1;
		if (now_ms() > end)
			return 0;
		sleep_ms(5);
	}
}

/* The coil lines of an axis are all low, and were driven at all. */
static void check_lines_low(const struct axis *ax, const char *when)
{
	struct chip_line lines[CHIP_MAX_LINES];
	int n = chip_state_read(lines, CHIP_MAX_LINES);
	int i;

	CHECK(n > 0, "cannot read %s", CHIP_STATE_PATH);
	for (i = 0; i < 4; i++) {
		const struct chip_line *l = chip_line_find(lines, n, ax->first_gpio + i);

		CHECK(l != NULL, "no chip line %d", ax->first_gpio + i);
		if (l)
			CHECK(l->level == 0, "%s: line %d high %s", ax->dev, l->number, when);
	}
}

/* Sum of rising edges on the four lines of an axis. */
static int coil_rises(const struct axis *ax)
{
	struct chip_line lines[CHIP_MAX_LINES];
	int n = chip_state_read(lines, CHIP_MAX_LINES);
	int i, sum = 0;

	for (i = 0; i < 4; i++) {
		const struct chip_line *l = chip_line_find(lines, n, ax->first_gpio + i);

		if (l)
			sum += l->rises;
	}
	return sum;
}

/* Whether the kernel log holds text (the whole ring, read as root). */
static int klog_contains(const char *text)
{
	static char log[1 << 17];
	int n = klogctl(3 /* SYSLOG_ACTION_READ_ALL */, log, sizeof log - 1);

	if (n <= 0)
		return 0;
	log[n] = 0;
	return strstr(log, text) != NULL;
}

static void test_open_modes(const struct axis *ax)
{
	int fd;

	section = "open";
	fd = open(ax->dev, O_WRONLY);
	CHECK(fd < 0 && errno == EACCES, "%s write-only: fd %d errno %d", ax->dev, fd, errno);
	if (fd >= 0)
		close(fd);
	fd = open(ax->dev, O_RDWR);
	CHECK(fd < 0 && errno == EACCES, "%s read-write: fd %d errno %d", ax->dev, fd, errno);
	if (fd >= 0)
		close(fd);
	CHECK(klog_contains("You can't open the RO devices RW!"), "no message for a RW open");
}

static void test_info(int fd, const struct axis *ax)
{
	unsigned char raw[16];
	struct motor_info info;
	int i;

	section = "info";
	memset(&info, 0xa5, sizeof info);
	CHECK(ioc(fd, MOTOR_IOC_GET_INFO, &info) == 0, "GET_INFO failed");
	CHECK(info.angle_range == ax->want.angle_range, "angle_range %d", info.angle_range);
	CHECK(info.max_speed == ax->want.max_speed, "max_speed %d", info.max_speed);
	CHECK(info.max_steps == ax->want.max_steps, "max_steps %d", info.max_steps);
	CHECK(info.phy_min_steps == ax->want.phy_min_steps, "phy_min_steps %d", info.phy_min_steps);
	CHECK(info.phy_max_steps == ax->want.phy_max_steps, "phy_max_steps %d", info.phy_max_steps);
	CHECK(info.step0_angle == ax->want.step0_angle, "step0_angle %d", info.step0_angle);
	CHECK(info.forward_direction == ax->want.forward_direction, "forward_direction %d",
	      info.forward_direction);
	memcpy(raw, &info, sizeof raw);
	for (i = 13; i < 16; i++)
		CHECK(raw[i] == 0, "info byte %d is %#x", i, raw[i]);

	{
		struct motor_status s = status(fd);

		memcpy(raw, &s, sizeof raw);
		CHECK(s.steps == 0 && !s.is_rotating && !s.is_calibrating && s.direction == 1,
		      "fresh status steps %d rot %d cal %d dir %d", s.steps, s.is_rotating,
		      s.is_calibrating, s.direction);
		CHECK(s.speed == ax->want.max_speed, "fresh speed %d", s.speed);
		for (i = 7; i < 16; i++)
			CHECK(raw[i] == 0, "status byte %d is %#x", i, raw[i]);
	}
}

static void test_dispatch_errors(int fd)
{
	unsigned char buf[16] = { 0 };

	section = "dispatch";
	CHECK(ioc(fd, _IOR(0xdf, 0, struct motor_info), buf) == -ENOTTY, "type 0xdf");
	CHECK(ioc(fd, _IOR(0xde, 5, struct motor_info), buf) == -ENOTTY, "number 5");
	/* Right number, wrong size: the kernel turns ENOIOCTLCMD into ENOTTY. */
	CHECK(ioc(fd, 0x4008de03u, buf) == -ENOTTY, "0x4008de03");
	CHECK(ioc(fd, MOTOR_IOC_GET_INFO, NULL) == -EFAULT, "GET_INFO to NULL");
	CHECK(ioc(fd, MOTOR_IOC_ACTION, NULL) == -EFAULT, "ACTION from NULL");
	CHECK(action(fd, 6, 0, FAST, 0) == -EINVAL, "action type 6");
	CHECK(action(fd, MOTOR_ACT_CALIB, 0, FAST, 0) == -EINVAL, "calibration direction 0");
	CHECK(action(fd, MOTOR_ACT_CALIB_SWEEP, 0, FAST, 0x100) == -EINVAL,
	      "calibration direction in the high byte only");
	CHECK(klog_contains("gpio motors cmd type error!"), "no type error message");
	CHECK(klog_contains("gpio motors cmd NR error!"), "no NR error message");
	CHECK(klog_contains("unsupported gpio motors cmd"), "no unsupported message");
	CHECK(klog_contains("motor_action unknown type:6!"), "no unknown type message");
}

static void test_moves(int fd, const struct axis *ax)
{
	int16_t max = ax->want.max_steps;
	struct motor_status s;
	int rises;

	section = "moves";
	rises = coil_rises(ax);
	CHECK(action(fd, MOTOR_ACT_ABS_MOVE, MOTOR_ACT_F_WAIT, FAST, 40) == 0, "abs 40");
	s = status(fd);
	CHECK(s.steps == 40 && !s.is_rotating && s.direction == 1,
	      "after abs 40: steps %d rot %d dir %d", s.steps, s.is_rotating, s.direction);
	CHECK(coil_rises(ax) - rises >= 40 / 4, "coils barely moved: %d rises",
	      coil_rises(ax) - rises);
	check_lines_low(ax, "after an absolute move");

	CHECK(action(fd, MOTOR_ACT_REL_MOVE, MOTOR_ACT_F_WAIT, FAST, -25) == 0, "rel -25");
	s = status(fd);
	CHECK(s.steps == 15 && s.direction == -1, "after rel -25: steps %d dir %d", s.steps,
	      s.direction);

	/* A relative move past the bound stops at the bound. */
	CHECK(action(fd, MOTOR_ACT_REL_MOVE, MOTOR_ACT_F_WAIT, FAST, 30000) == 0, "rel +30000");
	CHECK(status(fd).steps == max, "rel +30000 ended at %d", status(fd).steps);
	CHECK(action(fd, MOTOR_ACT_GOTO_END, MOTOR_ACT_F_WAIT, FAST, -1) == 0, "goto lower end");
	CHECK(status(fd).steps == 0, "lower end is %d", status(fd).steps);
	CHECK(action(fd, MOTOR_ACT_GOTO_END, MOTOR_ACT_F_WAIT, FAST, 1) == 0, "goto upper end");
	CHECK(status(fd).steps == max, "upper end is %d", status(fd).steps);
	/* Only the low byte counts: 0x0100 reads as 0, the lower end. */
	CHECK(action(fd, MOTOR_ACT_GOTO_END, MOTOR_ACT_F_WAIT, FAST, 0x100) == 0, "goto 0x100");
	CHECK(status(fd).steps == 0, "goto 0x100 ended at %d", status(fd).steps);

	CHECK(action(fd, MOTOR_ACT_ABS_MOVE, MOTOR_ACT_F_WAIT, FAST, max + 1) == -EINVAL,
	      "abs past max_steps");
	CHECK(action(fd, MOTOR_ACT_ABS_MOVE, MOTOR_ACT_F_WAIT, FAST, -1) == -EINVAL,
	      "abs below 0");
	CHECK(status(fd).steps == 0, "refused moves moved the axis");
	check_lines_low(ax, "after the end moves");
}

/* A slow move watched through GET_STATUS, then a stop in its middle. */
static void test_status_polling(int fd, const struct axis *ax)
{
	struct motor_status s;
	int seen_moving = 0, seen_between = 0;
	long end;

	section = "polling";
	CHECK(action(fd, MOTOR_ACT_ABS_MOVE, 0, SLOW, 60) == 0, "abs 60 without wait");
	/* is_rotating is set by the request itself, before the first step. */
	s = status(fd);
	CHECK(s.is_rotating == 1, "is_rotating %d right after the request", s.is_rotating);
	end = now_ms() + POLL_BOUND_MS;
	do {
		s = status(fd);
		seen_moving |= s.is_rotating;
		seen_between |= s.is_rotating && s.steps > 0 && s.steps < 60;
		sleep_ms(2);
	} while (s.is_rotating && now_ms() < end);
	CHECK(!s.is_rotating, "move did not end");
	CHECK(seen_moving && seen_between, "never saw the move in progress");
	CHECK(s.steps == 60 && s.speed == SLOW, "ended at %d speed %d", s.steps, s.speed);

	/*
	 * Stop returns once the axis stands still, short of the target: the
	 * move has about a second to go when the stop is issued.
	 */
	CHECK(action(fd, MOTOR_ACT_ABS_MOVE, 0, SLOW, ax->want.max_steps) == 0,
	      "abs max without wait");
	end = now_ms() + POLL_BOUND_MS;
	while (status(fd).steps < 70 && now_ms() < end)
		sleep_ms(2);
	CHECK(action(fd, MOTOR_ACT_STOP, 0, 0, 0) == 0, "stop");
	s = status(fd);
	CHECK(!s.is_rotating, "still rotating after stop returned");
	CHECK(s.steps >= 70 && s.steps < ax->want.max_steps, "stopped at %d", s.steps);
	sleep_ms(50);
	CHECK(status(fd).steps == s.steps, "moved after stop: %d -> %d", s.steps,
	      status(fd).steps);
	check_lines_low(ax, "after a stop");
}

static void test_limits(int fd, const struct axis *ax)
{
	int16_t max = ax->want.max_steps;

	section = "limits";
	CHECK(set_limit(fd, 100, 50) == -EINVAL, "limits 100..50");
	CHECK(set_limit(fd, 20, 60) == 0, "limits 20..60");
	CHECK(action(fd, MOTOR_ACT_ABS_MOVE, MOTOR_ACT_F_WAIT, FAST, 70) == -EINVAL,
	      "abs 70 outside 20..60");
	CHECK(action(fd, MOTOR_ACT_ABS_MOVE, MOTOR_ACT_F_WAIT, FAST, 10) == -EINVAL,
	      "abs 10 outside 20..60");
	CHECK(action(fd, MOTOR_ACT_GOTO_END, MOTOR_ACT_F_WAIT, FAST, 1) == 0, "goto upper limit");
	CHECK(status(fd).steps == 60, "upper limit end at %d", status(fd).steps);
	CHECK(action(fd, MOTOR_ACT_REL_MOVE, MOTOR_ACT_F_WAIT, FAST, -100) == 0, "rel -100");
	CHECK(status(fd).steps == 20, "rel -100 ended at %d", status(fd).steps);
	/* The physical range bounds a move flagged so, past the soft limits. */
	CHECK(action(fd, MOTOR_ACT_ABS_MOVE, MOTOR_ACT_F_WAIT | MOTOR_ACT_F_PHY, FAST,
		      ax->want.phy_max_steps) == 0, "abs to the physical end");
	CHECK(status(fd).steps == ax->want.phy_max_steps, "physical end at %d",
	      status(fd).steps);
	CHECK(action(fd, MOTOR_ACT_ABS_MOVE, MOTOR_ACT_F_WAIT | MOTOR_ACT_F_PHY, FAST,
		      ax->want.phy_max_steps + 1) == -EINVAL, "abs past the physical end");
	/* Equal limits restore 0..max_steps. */
	CHECK(set_limit(fd, 0, 0) == 0, "limits 0..0");
	CHECK(action(fd, MOTOR_ACT_ABS_MOVE, MOTOR_ACT_F_WAIT, FAST, max) == 0,
	      "abs max after restore");
	CHECK(status(fd).steps == max, "at %d after restore", status(fd).steps);
}

/* Calibration at the upper end, then a sweep that ends at the lower end. */
static void test_calibration(int fd, const struct axis *ax)
{
	int16_t lo = ax->want.phy_min_steps, hi = ax->want.phy_max_steps;
	int8_t fwd = ax->want.forward_direction;
	struct motor_status s;

	section = "calibration";
	/* Direction equal to forward_direction calibrates at phy_max_steps. */
	CHECK(action(fd, MOTOR_ACT_CALIB, MOTOR_ACT_F_WAIT, 0, fwd) == 0, "calib");
	s = status(fd);
	CHECK(s.steps == hi && !s.is_calibrating && !s.is_rotating,
	      "calib ended at %d cal %d rot %d", s.steps, s.is_calibrating, s.is_rotating);
	check_lines_low(ax, "after a calibration");

	/* The sweep calibrates at the same end and travels to the other. */
	CHECK(action(fd, MOTOR_ACT_CALIB_SWEEP, 0, 0, fwd) == 0, "sweep without wait");
	s = status(fd);
	CHECK(s.is_calibrating == 1 && s.is_rotating == 1, "sweep: cal %d rot %d",
	      s.is_calibrating, s.is_rotating);
	CHECK(action(fd, MOTOR_ACT_ABS_MOVE, 0, FAST, 0) == -EBUSY, "move while calibrating");
	CHECK(action(fd, 6, 0, FAST, 0) == -EBUSY, "unknown type while calibrating");
	CHECK(action(fd, MOTOR_ACT_CALIB, 0, 0, fwd) == -EBUSY, "calib while calibrating");
	CHECK(set_limit(fd, 0, 0) == 0, "limits are accepted while calibrating");
	CHECK(wait_idle(fd), "sweep did not end");
	CHECK(status(fd).steps == lo, "sweep ended at %d", status(fd).steps);
	check_lines_low(ax, "after a sweep");
	CHECK(action(fd, MOTOR_ACT_ABS_MOVE, MOTOR_ACT_F_WAIT, FAST, 0) == 0, "back to 0");
}

static void test_dump(int fd, const struct axis *ax)
{
	char want[160];
	struct motor_status s = status(fd);

	section = "dump";
	CHECK(ioc(fd, MOTOR_IOC_DUMP, NULL) == 0, "DUMP");
	snprintf(want, sizeof want, "name:%s, steps:%d speed:%d ", ax->dev + 5, s.steps,
		 s.speed);
	CHECK(klog_contains(want), "no \"%s\" in the kernel log", want);
	snprintf(want, sizeof want, "construct: phy_min_steps:%d phy_max_steps:%d ",
		 ax->want.phy_min_steps, ax->want.phy_max_steps);
	CHECK(klog_contains(want), "no \"%s\" in the kernel log", want);
	CHECK(klog_contains("-------------------------------------------"), "no rule");
}

/* Unloading while a move runs: the kernel survives and the coils end low. */
static void test_unload_during_move(void)
{
	const struct axis *ax = &axes[0];
	long end;
	int fd, ret;

	section = "unload";
	fd = open(ax->dev, O_RDONLY);
	CHECK(fd >= 0, "open %s", ax->dev);
	if (fd < 0)
		return;
	/* From wherever the axis is, a move of at least half the range. */
	CHECK(action(fd, MOTOR_ACT_ABS_MOVE, 0, SLOWER,
		     status(fd).steps < ax->want.max_steps / 2 ? ax->want.max_steps : 0) == 0,
	      "long move");
	sleep_ms(100);
	CHECK(status(fd).is_rotating == 1, "move not running before the unload");
	close(fd);
	/* The module may wait for the move or refuse while it runs. */
	end = now_ms() + POLL_BOUND_MS;
	do {
		ret = syscall(SYS_delete_module, "gimbal", O_NONBLOCK);
		if (ret == 0 || (errno != EBUSY && errno != EAGAIN))
			break;
		sleep_ms(20);
	} while (now_ms() < end);
	CHECK(ret == 0, "delete_module: %s", strerror(errno));
	CHECK(access(ax->dev, F_OK) != 0, "%s still exists after unload", ax->dev);
	sleep_ms(100);
	check_lines_low(&axes[0], "after unload");
	check_lines_low(&axes[1], "after unload");
}

#define MODULE_PATH "/modules/gimbal.ko"
#define PARAMS_PATH "/modules/gimbal.params"
#define HELD_LINE "102"		/* x's line C */

static int write_text(const char *path, const char *text)
{
	FILE *f = fopen(path, "w");
	int ok;

	if (!f)
		return -1;
	ok = fputs(text, f) >= 0;
	return fclose(f) == 0 && ok ? 0 : -1;
}

/* The load parameters as one line: the file less its comment lines. */
static void read_params(char *out, size_t size)
{
	char line[256];
	FILE *f = fopen(PARAMS_PATH, "r");
	size_t len = 0;

	out[0] = 0;
	if (!f)
		return;
	while (fgets(line, sizeof line, f)) {
		line[strcspn(line, "\n")] = 0;
		if (line[0] == '#' || !line[0])
			continue;
		len += snprintf(out + len, size - len, "%s ", line);
		if (len >= size)
			break;
	}
	fclose(f);
}

static int line_writes(int gpio)
{
	struct chip_line lines[CHIP_MAX_LINES];
	int n = chip_state_read(lines, CHIP_MAX_LINES);
	const struct chip_line *l = chip_line_find(lines, n, gpio);

	return l ? l->writes : -1;
}

/*
 * One of x's lines held by another user (the GPIO sysfs interface) when
 * gimbal loads: the load fails with EBUSY, the kernel log names the line,
 * and that line is never written.
 */
static void test_load_refused_over_held_line(void)
{
	static char params[4096];
	int writes, fd, ret;

	section = "held line";
	writes = line_writes(atoi(HELD_LINE));
	CHECK(writes >= 0, "no chip line %s", HELD_LINE);
	CHECK(write_text("/sys/class/gpio/export", HELD_LINE) == 0, "export %s: %s",
	      HELD_LINE, strerror(errno));
	read_params(params, sizeof params);
	fd = open(MODULE_PATH, O_RDONLY | O_CLOEXEC);
	CHECK(fd >= 0, "open %s: %s", MODULE_PATH, strerror(errno));
	if (fd >= 0) {
		ret = syscall(SYS_finit_module, fd, params, 0);
		CHECK(ret != 0, "gimbal loaded over a held line");
		CHECK(ret != 0 && errno == EBUSY, "load over a held line: %s, not EBUSY",
		      strerror(errno));
		if (ret == 0)
			syscall(SYS_delete_module, "gimbal", O_NONBLOCK);
		close(fd);
	}
	CHECK(klog_contains("x-motor failed to request motor gpios errno -16: line x_C (gpio "
			    HELD_LINE ")"), "no message naming the held line");
	CHECK(access(axes[0].dev, F_OK) != 0, "%s exists", axes[0].dev);
	CHECK(line_writes(atoi(HELD_LINE)) == writes, "line %s written: %d -> %d", HELD_LINE,
	      writes, line_writes(atoi(HELD_LINE)));
	write_text("/sys/class/gpio/unexport", HELD_LINE);
}

int main(void)
{
	int i;

	for (i = 0; i < 2; i++) {
		const struct axis *ax = &axes[i];
		int fd;

		printf("gimbal_guest_test: %s\n", ax->dev);
		test_open_modes(ax);
		fd = open(ax->dev, O_RDONLY);
		CHECK(fd >= 0, "open %s read-only: %s", ax->dev, strerror(errno));
		if (fd < 0)
			continue;
		test_info(fd, ax);
		test_dispatch_errors(fd);
		test_moves(fd, ax);
		test_limits(fd, ax);
		test_calibration(fd, ax);
		test_dump(fd, ax);
		if (i == 0)
			test_status_polling(fd, ax);
		close(fd);
		check_lines_low(ax, "after close");
	}
	test_unload_during_move();
	test_load_refused_over_held_line();
	printf("gimbal_guest_test: %s\n", failures ? "FAILED" : "ok");
	return failures ? 1 : 0;
}
