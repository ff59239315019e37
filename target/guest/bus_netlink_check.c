/*
 * Checks that netlink protocol 30 (bus_netlink.ko) has what the message bus
 * relies on, as an unprivileged process in a network namespace of its own
 * (the bus's tests run in such namespaces): binding a chosen port id and
 * group mask, a group send that reaches exactly the sockets of that group
 * and succeeds, a unicast carrying the sender's port as its source, and a
 * port id that only one socket may hold.
 *
 * Netlink delivers within the sender's sendto, so whether a socket got a
 * datagram is known, without waiting, once sendto has returned.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <linux/netlink.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "check.h"

#define BUS_PROTOCOL 30
#define NOBODY 65534
#define PORT_A 7001
#define PORT_B 7002
#define PORT_C 7003
/*
 * The first and the last of the bus's 32 groups, and one in between. A
 * send names one group (netlink takes the lowest bit of the mask), as the
 * bus's do.
 */
#define GROUP_FIRST (1u << 0)
#define GROUP_OTHER (1u << 1)
#define GROUP_LAST (1u << 31)

static struct sockaddr_nl nl_addr(unsigned int port, unsigned int groups)
{
	struct sockaddr_nl a;

	memset(&a, 0, sizeof a);
	a.nl_family = AF_NETLINK;
	a.nl_pid = port;
	a.nl_groups = groups;
	return a;
}

/* A protocol 30 socket bound to port and groups; -1 when binding fails. */
static int bus_socket(unsigned int port, unsigned int groups)
{
	struct sockaddr_nl a = nl_addr(port, groups);
	int s = socket(AF_NETLINK, SOCK_DGRAM, BUS_PROTOCOL);

	if (s < 0)
		return -1;
	if (bind(s, (struct sockaddr *)&a, sizeof a) != 0) {
		close(s);
		return -1;
	}
	return s;
}

static ssize_t send_to(int s, const char *text, unsigned int port,
		       unsigned int groups)
{
	struct sockaddr_nl a = nl_addr(port, groups);

	return sendto(s, text, strlen(text) + 1, 0, (struct sockaddr *)&a,
		      sizeof a);
}

/* The pending datagram's text and source port; 0 when none is pending. */
static int take(int s, char *buf, size_t size, unsigned int *from)
{
	struct sockaddr_nl a;
	socklen_t alen = sizeof a;
	ssize_t n = recvfrom(s, buf, size - 1, MSG_DONTWAIT,
			     (struct sockaddr *)&a, &alen);

	if (n < 0)
		return 0;
	buf[n] = '\0';
	*from = a.nl_pid;
	return 1;
}

static void check_delivery(int a, int b, int c)
{
	char buf[64];
	unsigned int from = 0;

	CHECK(send_to(b, "to-last", 0, GROUP_LAST) == (ssize_t)sizeof "to-last",
	      "group send to the last group");
	CHECK(take(a, buf, sizeof buf, &from) && !strcmp(buf, "to-last") &&
	      from == PORT_B, "last group member got '%s' from %u", buf, from);
	CHECK(!take(c, buf, sizeof buf, &from), "non-member got '%s'", buf);

	CHECK(send_to(b, "to-other", 0, GROUP_OTHER) ==
	      (ssize_t)sizeof "to-other", "group send to another group");
	CHECK(take(c, buf, sizeof buf, &from) && !strcmp(buf, "to-other") &&
	      from == PORT_B, "other group member got '%s' from %u", buf, from);
	CHECK(!take(a, buf, sizeof buf, &from), "non-member got '%s'", buf);
	CHECK(!take(b, buf, sizeof buf, &from), "sender got its own '%s'", buf);

	CHECK(send_to(b, "direct", PORT_C, 0) == (ssize_t)sizeof "direct",
	      "unicast");
	CHECK(take(c, buf, sizeof buf, &from) && !strcmp(buf, "direct") &&
	      from == PORT_B, "unicast got '%s' from %u", buf, from);
	CHECK(!take(a, buf, sizeof buf, &from), "bystander got '%s'", buf);
}

int main(void)
{
	int a, b, c;

	CHECK(unshare(CLONE_NEWNET) == 0, "own network namespace: %s", strerror(errno));
	CHECK(setgid(NOBODY) == 0 && setuid(NOBODY) == 0, "dropping root: %s", strerror(errno));
	if (failures)
		return 1;
	a = bus_socket(PORT_A, GROUP_FIRST | GROUP_LAST);
	b = bus_socket(PORT_B, 0);
	c = bus_socket(PORT_C, GROUP_OTHER);
	CHECK(a >= 0 && b >= 0 && c >= 0, "unprivileged sockets bound: %s", strerror(errno));
	if (a >= 0 && b >= 0 && c >= 0) {
		check_delivery(a, b, c);
		errno = 0;
		CHECK(bus_socket(PORT_A, 0) < 0 && errno == EADDRINUSE,
		      "a second socket on port %d", PORT_A);
	}
	printf("bus_netlink_check: %s\n", failures ? "FAILED" : "ok");
	return failures ? 1 : 0;
}
