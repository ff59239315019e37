/*
 * Running a command with ozmo_system, timed with the monotonic clock.
 *
 *   run_command [COMMAND]
 *
 * ozmo_system runs the command through /bin/sh -c and waits for it. Its
 * result only says whether the command could be started, not how it ended:
 * a command whose outcome matters leaves it where the caller can read it.
 * Here the command writes into a temporary file that the program reads
 * back. Exits 0 when the command ran and wrote its output.
 *
 * Build: cc -std=c99 run_command.c $(pkg-config --cflags --libs libbasalt)
 */
/* mkstemp: some C libraries (uClibc-ng) declare it for X/Open only. */
#define _XOPEN_SOURCE 700
#include <basalt.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv) {
    const char *command = argc > 1 ? argv[1] : "uname -s";
    char path[] = "/tmp/run_command_XXXXXX";
    char line[512], output[256] = "";
    int64_t start_us;
    int fd, r;
    FILE *f;

    if (argc > 2) {
        fprintf(stderr, "usage: run_command [COMMAND]\n");
        return 2;
    }
    fd = mkstemp(path);
    if (fd < 0) {
        perror("mkstemp");
        return 1;
    }
    close(fd);
    /* The command line is the shell's: quote what goes into it. */
    snprintf(line, sizeof line, "(%s) >'%s' 2>&1; echo \"exit $?\" >>'%s'", command, path, path);
    printf("running: %s (system up %d s)\n", command, get_sys_uptime());
    start_us = ozmo_get_us();
    r = ozmo_system(line);
    printf("ozmo_system: %d after %lld ms\n", r, (long long)((ozmo_get_us() - start_us) / 1000));

    f = fopen(path, "r");
    if (r == 0 && f) {
        while (fgets(output, sizeof output, f))
            printf("  %s", output); /* the last line is the "exit N" we added */
    }
    if (f)
        fclose(f);
    unlink(path);
    return r == 0 && strncmp(output, "exit ", 5) == 0 ? 0 : 1;
}
