/*
 * The command line, checked whole before anything starts: a usage error
 * is one line on standard error and exit status 2, with nothing done.
 */
#define _POSIX_C_SOURCE 200809L
#include <arpa/inet.h>
#include <errno.h>
#include <getopt.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "ptzd.h"

/* Unsigned long, so it fits both parse_count's max and the %lu in the messages. One day in
   seconds, which also fits the unsigned field it bounds. */
#define HEARTBEAT_MAX_S 86400ul
#define RESOLV_CONF "/etc/resolv.conf"

/* The arguments must follow the order of the conversions in the text. The --sim line, present only
   in some builds, has no conversion, so one argument list serves both. */
static void print_help(void) {
    printf("usage: ptzd [OPTIONS]\n"
           "The reference pan/tilt service: pan/tilt commands from the message bus,\n"
           "both axes of the gimbal, reports over TLS to a collector.\n"
           "\n"
           "Options:\n"
           "  -i, --id ID              bus endpoint id (1..%lu; default %u)\n"
           "  -c, --collector HOST     the collector's host name (resolved) or address\n"
           "  -p, --port PORT          the collector's TLS port (1..65535; default %u)\n"
           "  -a, --ca FILE            PEM CA the collector's certificate is checked with\n"
           "  -d, --dns ADDR           DNS server, dotted IPv4 (up to %d; default: %s)\n"
           "  -s, --schedule FILE      weekly arming schedule: patrol moves only inside it\n"
           "  -P, --preset N=PAN,TILT  preset N (1..%d) in degrees\n"
           "  -b, --heartbeat S        seconds between heartbeats (1..%lu; default %u)\n"
#ifdef PTZD_SIM
           "  -S, --sim                drive the simulated module, not the devices\n"
#endif
           "  -h, --help               print this help and exit\n"
           "  -V, --version            print the version and exit\n"
           "\n"
           "Bus commands (text payloads; answers with the mid + %d to the sender):\n"
           "  %d move to    PAN TILT [patrol]     degrees, '-' keeps an axis\n"
           "  %d move by    DPAN DTILT [patrol]   degrees from here\n"
           "  %d preset     N [patrol]\n"
           "  %d stop\n"
           "  %d status\n"
           "\n"
           "Exit status: 0 stopped by SIGTERM or SIGINT, 1 failed, 2 a usage error.\n",
           (unsigned long)UINT32_MAX, PTZ_DEFAULT_ID, PTZ_DEFAULT_PORT, PTZ_DNS_SERVERS, RESOLV_CONF,
           PTZ_PRESETS, HEARTBEAT_MAX_S, PTZ_DEFAULT_HEARTBEAT_S, PTZ_ANSWER_OFFSET, PTZ_MID_MOVE_TO,
           PTZ_MID_MOVE_BY, PTZ_MID_PRESET, PTZ_MID_STOP, PTZ_MID_STATUS);
}

/* The format attribute sits on a separate prototype because GCC refuses it on a function
   definition. The result is always PTZ_EXIT_USAGE, so a check can report and fail in one return
   statement, and the non-zero status passes up through take() to main. */
static int usage(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static int usage(const char *fmt, ...) {
    fprintf(stderr, "ptzd: ");
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fprintf(stderr, " (see ptzd --help)\n");
    return PTZ_EXIT_USAGE;
}

/* A whole unsigned number within 1..max. */
static int parse_count(const char *text, unsigned long max, unsigned long *out) {
    char *end = NULL;
    errno = 0;
    /* strtoul accepts a leading minus and negates in unsigned arithmetic: "-1" would become
       ULONG_MAX rather than an error. */
    if (*text == '-' || *text == '+')
        return -1;
    unsigned long v = strtoul(text, &end, 10);
    /* Rejects overflow (errno), text without digits such as "", trailing characters such as the x
       in "70x", and zero. *out is written only on success. */
    if (errno || end == text || *end || v < 1 || v > max)
        return -1;
    *out = v;
    return 0;
}

/* Leaves *end at the first character after the number, so the caller checks the separator. The
   self-comparison is true only for NaN, which strtod accepts as text. The axis's range is not
   checked here. */
static int parse_angle(const char *text, char **end, double *out) {
    errno = 0;
    *out = strtod(text, end);
    return errno || *end == text || *out != *out ? -1 : 0;
}

/* "N=PAN,TILT". */
static int parse_preset(const char *text, struct ptz_config *cfg) {
    char *end = NULL;
    errno = 0;
    long n = strtol(text, &end, 10);
    if (errno || end == text || *end != '=' || n < 1 || n > PTZ_PRESETS)
        return usage("--preset: '%s': not N=PAN,TILT with N in 1..%d", text, PTZ_PRESETS);
    /* The preset number is the index itself, so the array has PTZ_PRESETS + 1 entries and slot 0
       stays unset. */
    struct ptz_preset *p = &cfg->presets[n];
    /* For "3=10.5,-5" the first call starts after '=' and stops at ',', the second starts after
       that ',' and must stop at the end of the text. The || order matters, as each step uses the
       end left by the one before. */
    if (parse_angle(end + 1, &end, &p->pan) != 0 || *end != ',' ||
        parse_angle(end + 1, &end, &p->tilt) != 0 || *end)
        return usage("--preset: '%s': not N=PAN,TILT in degrees", text);
    /* Set only once both angles have parsed. Giving the same N again overwrites the earlier
       preset. */
    p->set = 1;
    return 0;
}

static int add_dns(const char *text, struct ptz_config *cfg, int *count) {
    struct in_addr a;
    if (inet_pton(AF_INET, text, &a) != 1 || a.s_addr == 0)
        return usage("--dns: '%s' is not a dotted IPv4 address", text);
    if (*count == PTZ_DNS_SERVERS)
        return usage("--dns: at most %d servers", PTZ_DNS_SERVERS);
    cfg->dns[(*count)++] = a.s_addr;
    return 0;
}

/* The nameservers of the system's resolver configuration (none is fine:
 * the resolver still asks its two public servers). */
static void dns_from_resolv_conf(struct ptz_config *cfg) {
    FILE *f = fopen(RESOLV_CONF, "r");
    if (!f)
        return;
    char line[256], addr[64];
    int n = 0;
    while (n < PTZ_DNS_SERVERS && fgets(line, sizeof line, f)) {
        struct in_addr a;
        if (sscanf(line, " nameserver %63s", addr) == 1 && inet_pton(AF_INET, addr, &a) == 1 && a.s_addr)
            cfg->dns[n++] = a.s_addr;
    }
    fclose(f);
}

/* Finds a missing or unreadable file while it can still be reported as a usage error. The contents
   are not looked at. */
static int readable(const char *opt, const char *path) {
    if (access(path, R_OK) != 0)
        return usage("%s: cannot read '%s': %s", opt, path, strerror(errno));
    return 0;
}

/* Handles one option: 0 to go on, else the exit status. Text values are kept as pointers into
   argv, not copied. A repeated option replaces the earlier value, except --dns, which adds a
   server each time. */
static int take(int ch, const char *arg, struct ptz_config *cfg, int *dns_count) {
    unsigned long v;
    switch (ch) {
    case 'i':
        if (parse_count(arg, UINT32_MAX, &v) != 0)
            return usage("--id: '%s' is not an endpoint id in 1..%lu", arg, (unsigned long)UINT32_MAX);
        cfg->id = (uint32_t)v;
        return 0;
    case 'p':
        if (parse_count(arg, 65535, &v) != 0)
            return usage("--port: '%s' is not a port in 1..65535", arg);
        cfg->port = (uint32_t)v;
        return 0;
    case 'b':
        if (parse_count(arg, HEARTBEAT_MAX_S, &v) != 0)
            return usage("--heartbeat: '%s' is not a number of seconds in 1..%lu", arg, HEARTBEAT_MAX_S);
        cfg->heartbeat_s = (unsigned)v;
        return 0;
    case 'c':
        /* DNS_HOST_MAX counts the terminating NUL, hence >= here and the - 1 in the message. */
        if (!*arg || strlen(arg) >= DNS_HOST_MAX)
            return usage("--collector: '%s': a host name of 1..%d characters", arg, DNS_HOST_MAX - 1);
        cfg->collector = arg;
        return 0;
    case 'a':
        if (strlen(arg) >= TCP_CONNECTION_TEXT_LEN)
            return usage("--ca: the path is longer than %d characters", TCP_CONNECTION_TEXT_LEN - 1);
        cfg->ca = arg;
        return readable("--ca", arg);
    case 's': cfg->schedule_path = arg; return readable("--schedule", arg);
    case 'd': return add_dns(arg, cfg, dns_count);
    case 'P': return parse_preset(arg, cfg);
    case 'S': cfg->sim = 1; return 0;
    default: return PTZ_EXIT_USAGE;
    }
}

/* Returns -1 to go on because 0 already means a successful exit after help or version. Options are
   taken in order, so an error before --help wins over it, while anything after it is never
   examined. */
int ptz_parse_options(int argc, char **argv, struct ptz_config *cfg) {
    static const struct option kLong[] = {
        {"id", required_argument, NULL, 'i'},       {"collector", required_argument, NULL, 'c'},
        {"port", required_argument, NULL, 'p'},     {"ca", required_argument, NULL, 'a'},
        {"dns", required_argument, NULL, 'd'},      {"schedule", required_argument, NULL, 's'},
        {"preset", required_argument, NULL, 'P'},   {"heartbeat", required_argument, NULL, 'b'},
        {"sim", no_argument, NULL, 'S'},            {"help", no_argument, NULL, 'h'},
        {"version", no_argument, NULL, 'V'},        {NULL, 0, NULL, 0},
    };
    /* Zero is the "not given" state for the pointers, DNS slots, presets and sim that the later
       checks and modules rely on. The defaults must come after it. */
    memset(cfg, 0, sizeof *cfg);
    cfg->id = PTZ_DEFAULT_ID;
    cfg->port = PTZ_DEFAULT_PORT;
    cfg->heartbeat_s = PTZ_DEFAULT_HEARTBEAT_S;
    int dns_count = 0, ch;
    /* Silences getopt's own messages, keeping a usage error to the one line from usage(). */
    opterr = 0;
    /* The leading ':' makes getopt return ':' for a missing value instead of '?', so the two get
       different messages. */
    while ((ch = getopt_long(argc, argv, ":i:c:p:a:d:s:P:b:ShV", kLong, NULL)) != -1) {
        int rc;
        switch (ch) {
        case 'h': print_help(); return PTZ_EXIT_OK;
        case 'V': printf("ptzd %s\n", BASALT_VERSION_STRING); return PTZ_EXIT_OK;
        case ':': return usage("'%s' needs a value", argv[optind - 1]);
        case '?': return usage("'%s': unknown option", argv[optind - 1]);
#ifndef PTZD_SIM
        /* -S stays in both option tables in every build, so this build can say why it is refused
           instead of calling it unknown. */
        case 'S': return usage("--sim: this build has no simulated module");
#endif
        default:
            if ((rc = take(ch, optarg, cfg, &dns_count)) != 0)
                return rc;
        }
    }
    if (optind < argc)
        return usage("'%s': ptzd takes no arguments", argv[optind]);
    /* Checks between options wait until the loop has ended, so --ca may come before or after
       --collector. */
    if (cfg->collector && !cfg->ca)
        return usage("--collector: its certificate is checked: give --ca FILE");
    if (!cfg->collector && (cfg->ca || dns_count))
        return usage("%s: only with --collector", cfg->ca ? "--ca" : "--dns");
    /* Any --dns replaces the system's list entirely. This runs after the check above, which must
       count only servers from the command line. */
    if (dns_count == 0)
        dns_from_resolv_conf(cfg);
    return -1;
}
