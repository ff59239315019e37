/*
 * consumer <ca.pem> <server.pem> <server.key>: a C program over all three
 * libraries, built and run against musl, the small C library class of the
 * board. The event loop fires a timer on its own thread; a TLS client and
 * server session handshake over a socket pair and carry one record; two bus
 * endpoints find each other and deliver one message by its mid.
 *
 * Only kernel-local sockets are used (a UNIX socket pair, netlink).
 */
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "basalt.h"
#include "dms.h"
#include "tether.h"

#define TIMER_MS 20
#define WAIT_MS 5000
#define HANDSHAKE_STEPS 100
#define TLS_ATTEMPTS 100
#define BUS_SENDER 4301
#define BUS_RECEIVER 4302
#define BUS_MID 4242
#define BUS_ROUNDS 50

static volatile int timer_fired;
static volatile int bus_received;
static char bus_payload[32];

static void on_timer(void *arg)
{
	(void)arg;
	timer_fired = 1;
}

static void *loop_thread(void *arg)
{
	(void)arg;
	inet_start_loop();
	return NULL;
}

static void pause_ms(int ms)
{
	struct timespec ts = { ms / 1000, (ms % 1000) * 1000000L };

	nanosleep(&ts, NULL);
}

static int check_loop(void)
{
	pthread_t t;
	int waited;

	if (inet_init() != 0 ||
	    inet_add_high_precision_timer(on_timer, NULL, TIMER_MS, INET_TIMER_ONESHOT) < 0 ||
	    pthread_create(&t, NULL, loop_thread, NULL) != 0)
		return 0;
	pthread_detach(t);
	for (waited = 0; !timer_fired && waited < WAIT_MS; waited += TIMER_MS)
		pause_ms(TIMER_MS);
	printf("event loop: one-shot timer %s\n", timer_fired ? "fired" : "did not fire");
	return timer_fired;
}

static int check_tls(const char *ca, const char *cert, const char *key)
{
	static const char ping[] = "pan 30 tilt -5";
	char buf[64] = { 0 };
	SSLSession *server, *client;
	SSLCtx *ctx;
	int fds[2], c = 0, s = 0, steps, ok;

	if (SSLInit() != 1)
		return 0;
	if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) != 0)
		return 0;
	server = setSSLAccept(fds[0], key, cert);
	ctx = sslClientCtxInit(ca, 1, 0);
	client = ctx ? sslClientInit(ctx, fds[1]) : NULL;
	if (!server || !client)
		return 0;
	SSLCheckDomainName(client, "camera.local");
	for (steps = 0; (c != 1 || s != 1) && steps < HANDSHAKE_STEPS; steps++) {
		if (c != 1)
			c = SSLConnect(client);
		if (s != 1)
			s = SSLAccept(server);
	}
	ok = c == 1 && s == 1 &&
	     sslSendData(client, ping, sizeof ping, TLS_ATTEMPTS) == (int)sizeof ping &&
	     sslRecvData(server, buf, sizeof buf, TLS_ATTEMPTS) == (int)sizeof ping &&
	     strcmp(buf, ping) == 0;
	printf("tls: handshake %d/%d after %d steps, server read \"%s\"\n", c, s, steps, buf);
	sslClientFree(client);
	freeSrvSSL(server);
	close(fds[0]);
	close(fds[1]);
	return ok;
}

static int on_bus_message(dms_handler *h, void *payload, uint32_t len, uint32_t sender)
{
	(void)h;
	(void)sender;
	if (len < sizeof bus_payload) {
		memcpy(bus_payload, payload, len);
		bus_received = 1;
	}
	return 0;
}

/* Receives on both endpoints for up to ms milliseconds. */
static void bus_pump(dms_handler *a, dms_handler *b, int ms)
{
	struct pollfd p[2] = { { dms_get_sockfd(a), POLLIN, 0 },
			       { dms_get_sockfd(b), POLLIN, 0 } };

	if (poll(p, 2, ms) <= 0)
		return;
	while (dms_receive(a) >= 0 || dms_receive(b) >= 0) {
	}
}

static int check_bus(void)
{
	dms_handler *sender = dms_create_handler(BUS_SENDER);
	dms_handler *receiver = dms_create_handler(BUS_RECEIVER);
	int round;

	if (!sender || !receiver ||
	    dms_attach_event(receiver, BUS_MID, on_bus_message) != 0)
		return 0;
	/* Advertise and probe answers cross first; until then no one has the mid. */
	for (round = 0; round < BUS_ROUNDS && !bus_received; round++) {
		dms_send(sender, BUS_MID, "by mid", sizeof "by mid");
		bus_pump(sender, receiver, WAIT_MS / BUS_ROUNDS);
	}
	printf("bus: endpoint %d got \"%s\" from %d by mid %d\n", BUS_RECEIVER,
	       bus_payload, BUS_SENDER, BUS_MID);
	dms_destroy_handler(sender);
	dms_destroy_handler(receiver);
	return bus_received && strcmp(bus_payload, "by mid") == 0;
}

int main(int argc, char **argv)
{
	int ok;

	if (argc != 4) {
		fprintf(stderr, "usage: consumer <ca.pem> <server.pem> <server.key>\n");
		return 2;
	}
	ok = check_loop();
	ok = check_tls(argv[1], argv[2], argv[3]) && ok;
	ok = check_bus() && ok;
	printf("consumer: %s\n", ok ? "ok" : "FAILED");
	return ok ? 0 : 1;
}
