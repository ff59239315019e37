// SPDX-License-Identifier: GPL-2.0
/*
 * bus_netlink - netlink protocol 30 for the message bus, in the target test
 * guests only. Test equipment: it is not part of the libraries, and the
 * device registers this protocol with a component of its own.
 *
 * The bus needs three things of the protocol, all of which netlink itself
 * provides once a kernel socket registers it:
 *   - ordinary (unprivileged) processes create sockets, bind them to a port
 *     id of their choice and to any of the bus's 32 groups, and send to a
 *     group (NL_CFG_F_NONROOT_RECV, NL_CFG_F_NONROOT_SEND);
 *   - a datagram to port 0 with a group mask reaches every socket bound to
 *     one of those groups;
 *   - a datagram to a port id reaches the socket bound to it, with the
 *     sender's port id as its source address.
 * A group send is also delivered to port 0, the kernel socket; it has
 * nothing to do with it, and its presence is what makes such a send succeed
 * rather than end in ECONNREFUSED. Each network namespace gets its own
 * kernel socket, because the bus's tests run in namespaces of their own.
 *
 * Built for Linux 4.9 and later (the board's kernel).
 */
#include <linux/module.h>
#include <linux/netlink.h>
#include <linux/skbuff.h>
#include <linux/version.h>
#include <net/net_namespace.h>
#include <net/netns/generic.h>
#include <net/sock.h>

#define BUS_NETLINK_PROTOCOL 30
/* One group per reserved message id, 1 to 32. */
#define BUS_NETLINK_GROUPS 32

/* The per-namespace id became unsigned in 4.10. */
#if LINUX_VERSION_CODE < KERNEL_VERSION(4, 10, 0)
static int bus_net_id;
#else
static unsigned int bus_net_id;
#endif

struct bus_net {
	struct sock *sk;
};

/* Datagrams for port 0 are group sends seen by the kernel socket: dropped. */
static void bus_netlink_input(struct sk_buff *skb)
{
}

static int __net_init bus_netlink_net_init(struct net *net)
{
	struct bus_net *bn = net_generic(net, bus_net_id);
	struct netlink_kernel_cfg cfg = {
		.groups = BUS_NETLINK_GROUPS,
		.input = bus_netlink_input,
		.flags = NL_CFG_F_NONROOT_RECV | NL_CFG_F_NONROOT_SEND,
	};

	bn->sk = netlink_kernel_create(net, BUS_NETLINK_PROTOCOL, &cfg);
	if (!bn->sk) {
		pr_err("bus_netlink: protocol %d is taken\n",
		       BUS_NETLINK_PROTOCOL);
		return -EBUSY;
	}
	return 0;
}

static void __net_exit bus_netlink_net_exit(struct net *net)
{
	struct bus_net *bn = net_generic(net, bus_net_id);

	netlink_kernel_release(bn->sk);
}

static struct pernet_operations bus_netlink_net_ops = {
	.init = bus_netlink_net_init,
	.exit = bus_netlink_net_exit,
	.id = &bus_net_id,
	.size = sizeof(struct bus_net),
};

static int __init bus_netlink_init(void)
{
	int ret = register_pernet_subsys(&bus_netlink_net_ops);

	if (ret)
		return ret;
	pr_info("bus_netlink: protocol %d, %d groups\n", BUS_NETLINK_PROTOCOL,
		BUS_NETLINK_GROUPS);
	return 0;
}

static void __exit bus_netlink_exit(void)
{
	unregister_pernet_subsys(&bus_netlink_net_ops);
}

module_init(bus_netlink_init);
module_exit(bus_netlink_exit);
MODULE_DESCRIPTION("Netlink protocol 30 for the message bus (target tests)");
MODULE_LICENSE("GPL");
