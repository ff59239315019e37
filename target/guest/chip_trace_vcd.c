/*
 * chip_trace_vcd <gimbal.params>: the test GPIO chip's write trace as a
 * Value Change Dump on stdout, one wire per coil line, named x_a..x_d and
 * y_a..y_d after the lines the parameters give each axis; a summary of each
 * axis's steps on stderr.
 *
 * The motor writes an axis's four lines one after another for each step;
 * such a group of writes is one step and is dumped at the time of its first
 * write, so that a step is one instant as in the simulator's trace and a
 * delay between two of the writes (the emulated CPU stalls) cannot split it.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define TRACE_PATH "/sys/kernel/debug/gpio_test_chip/trace"
#define AXES 2
#define COILS 4
#define WIRES (AXES * COILS)
#define ALL_COILS ((1u << COILS) - 1)
#define MAX_EVENTS 65536
#define MAX_CHIP_LINES 32

static const char *const wire_names[WIRES] = {
	"x_a", "x_b", "x_c", "x_d", "y_a", "y_b", "y_c", "y_d",
};

struct event {
	unsigned long long ns;
	int wire;
	int level;
};

struct frame {
	unsigned long long first_ns;
	unsigned int written;
	int levels[COILS];
};

static int wire_gpio[WIRES];
static int levels[WIRES];
static struct event events[MAX_EVENTS];
static int n_events;

/* Reads CONFIG_<X|Y>_MOTOR_GPIO_<A..D>=N lines. */
static int read_params(const char *path)
{
	FILE *f = fopen(path, "r");
	char line[256];
	int found = 0;

	if (!f)
		return -1;
	while (fgets(line, sizeof line, f)) {
		char axis, coil;
		int gpio;

		if (sscanf(line, "CONFIG_%c_MOTOR_GPIO_%c=%d", &axis, &coil, &gpio) != 3 ||
		    (axis != 'X' && axis != 'Y') || coil < 'A' || coil > 'D')
			continue;
		wire_gpio[(axis - 'X') * COILS + (coil - 'A')] = gpio;
		found++;
	}
	fclose(f);
	return found == WIRES ? 0 : -1;
}

static int wire_of(int gpio)
{
	int w;

	for (w = 0; w < WIRES; w++)
		if (wire_gpio[w] == gpio)
			return w;
	return -1;
}

static void frame_flush(int axis, struct frame *fr)
{
	int c;

	for (c = 0; c < COILS; c++) {
		int w = axis * COILS + c;

		if (!(fr->written & (1u << c)) || fr->levels[c] == levels[w])
			continue;
		levels[w] = fr->levels[c];
		if (n_events < MAX_EVENTS)
			events[n_events++] = (struct event){ fr->first_ns, w, levels[w] };
	}
	fr->written = 0;
}

static void frame_add(int axis, struct frame *fr, unsigned long long ns, int coil,
		      int level)
{
	if (fr->written & (1u << coil))
		frame_flush(axis, fr);
	if (!fr->written)
		fr->first_ns = ns;
	fr->levels[coil] = level;
	fr->written |= 1u << coil;
	if (fr->written == ALL_COILS)
		frame_flush(axis, fr);
}

static int event_order(const void *a, const void *b)
{
	const struct event *x = a, *y = b;

	if (x->ns != y->ns)
		return x->ns < y->ns ? -1 : 1;
	return x->wire - y->wire;
}

static void write_vcd(const int *start_levels, unsigned long long start_ns)
{
	int w, i;

	printf("$timescale 1ns $end\n$scope module gimbal $end\n");
	for (w = 0; w < WIRES; w++)
		printf("$var wire 1 %c %s $end\n", 'a' + w, wire_names[w]);
	printf("$upscope $end\n$enddefinitions $end\n$dumpvars\n");
	for (w = 0; w < WIRES; w++)
		printf("%d%c\n", start_levels[w], 'a' + w);
	printf("$end\n");
	for (i = 0; i < n_events; i++) {
		if (i == 0 || events[i].ns != events[i - 1].ns)
			printf("#%llu\n", events[i].ns - start_ns);
		printf("%d%c\n", events[i].level, 'a' + events[i].wire);
	}
}

/* Steps and their periods per axis, for the guest log. */
static void summarise(void)
{
	int axis, i;

	for (axis = 0; axis < AXES; axis++) {
		unsigned long long prev = 0, lo = ~0ull, hi = 0, sum = 0;
		int steps = 0;

		for (i = 0; i < n_events; i++) {
			if (events[i].wire / COILS != axis ||
			    (i > 0 && events[i - 1].ns == events[i].ns &&
			     events[i - 1].wire / COILS == axis))
				continue;
			if (steps > 0) {
				unsigned long long p = events[i].ns - prev;

				lo = p < lo ? p : lo;
				hi = p > hi ? p : hi;
				sum += p;
			}
			prev = events[i].ns;
			steps++;
		}
		if (steps > 1)
			fprintf(stderr, "trace %c: %d pattern changes, period min %llu mean %llu max %llu us\n",
				'x' + axis, steps, lo / 1000, sum / (steps - 1) / 1000, hi / 1000);
		else
			fprintf(stderr, "trace %c: %d pattern changes\n", 'x' + axis, steps);
	}
}

/* Reads the trace into events; 0, or -1 when it is missing or incomplete. */
static int read_trace(unsigned long long *start_ns, int *start_levels)
{
	int chip_levels[MAX_CHIP_LINES];
	struct frame frames[AXES];
	unsigned long long ns;
	unsigned int dropped;
	int base, n = 0, gpio, level, w, ok;
	char word[16];
	FILE *f = fopen(TRACE_PATH, "r");

	if (!f)
		return -1;
	ok = fscanf(f, "start %llu base %d levels", start_ns, &base) == 2;
	while (ok && n < MAX_CHIP_LINES && fscanf(f, "%d", &chip_levels[n]) == 1)
		n++;
	ok = ok && fscanf(f, "%15s %u", word, &dropped) == 2 &&
	     !strcmp(word, "dropped") && dropped == 0;
	for (w = 0; ok && w < WIRES; w++) {
		ok = wire_gpio[w] >= base && wire_gpio[w] < base + n;
		if (ok)
			start_levels[w] = levels[w] = chip_levels[wire_gpio[w] - base];
	}
	memset(frames, 0, sizeof frames);
	while (ok && fscanf(f, "%llu %d %d", &ns, &gpio, &level) == 3) {
		w = wire_of(gpio);
		if (w >= 0)
			frame_add(w / COILS, &frames[w / COILS], ns, w % COILS, level);
	}
	for (w = 0; ok && w < AXES; w++)
		frame_flush(w, &frames[w]);
	fclose(f);
	return ok && n_events < MAX_EVENTS ? 0 : -1;
}

int main(int argc, char **argv)
{
	unsigned long long start_ns;
	int start_levels[WIRES];

	if (argc != 2 || read_params(argv[1]) != 0) {
		fprintf(stderr, "usage: chip_trace_vcd <gimbal.params naming all eight lines>\n");
		return 2;
	}
	if (read_trace(&start_ns, start_levels) != 0) {
		fprintf(stderr, "chip_trace_vcd: %s is missing, incomplete or lacks a coil line\n",
			TRACE_PATH);
		return 1;
	}
	qsort(events, n_events, sizeof events[0], event_order);
	write_vcd(start_levels, start_ns);
	summarise();
	return 0;
}
