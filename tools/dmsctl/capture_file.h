// Bus captures as pcap files of link type LINKTYPE_NETLINK, the form the
// kernel's netlink monitor device gives packet capture: each record is a
// 16-byte cooked header (packet type, ARPHRD_NETLINK, an empty address and
// the netlink protocol, big-endian) followed by the datagram as the socket
// carried it (netlink header, bus message, padding). Tool captures and
// captures of a monitor device therefore read the same way.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

namespace dmsctl {

constexpr uint32_t kLinkTypeNetlink = 253;
constexpr size_t kCookedLen = 16;
constexpr uint16_t kArphrdNetlink = 824;

// Writes the file header; false when the write fails.
bool pcap_write_header(FILE *f);
// One record: the datagram of len bytes received at when on a socket of the
// netlink protocol proto. Flushed, so a capture that is stopped at any
// moment holds every message it received. false when a write fails.
bool pcap_write_record(FILE *f, const timespec &when, uint16_t proto, const void *datagram,
                       size_t len);

// Prints the capture in f to out, one line a record: time, source endpoint,
// destination, mid (with the bus's own named), payload length, the CRC
// verdict and the payload's start, or a log record's text. Returns 0, or 1
// for a file that is not a netlink capture (after printing why to err).
int print_capture(FILE *f, FILE *out, FILE *err);

}  // namespace dmsctl
