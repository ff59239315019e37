// The simulator's coil lines as a Value Change Dump (IEEE 1364 VCD), for
// GTKWave or PulseView: one 1-bit wire per line, x_a..x_d and y_a..y_d, on
// a 1 ns timescale, times from the stand-in's virtual clock.
#pragma once

#include <stdio.h>

// Writes the GPIO trace recorded since host_gpio_trace(1), mapping lines to
// wires by the loaded module's line parameters (an axis the module does not
// support keeps its wires low). Returns 0 or -errno of the stream.
int vcd_write_trace(FILE *out, const char *tool, const char *version);
