/*
 * Writes bus datagrams out as pcap records and turns a pcap file back into text. On the writing
 * side the caller sends the file header once, then one record per datagram; the only state between
 * calls is the position in the FILE, so that order matters. On the reading side print_capture
 * settles byte order and time unit from the file's magic, then passes each record's bytes to
 * describe, which builds the text after the time stamp.
 */
#include "capture_file.h"

#include <string.h>

#include <string>
#include <vector>

#include "dms.h"
#include "log_record.h"

namespace dmsctl {

namespace {

// The magic tells the reader the unit of each record's frac field: microseconds or nanoseconds.
// The writer uses only the first.
constexpr uint32_t kMagicUsec = 0xa1b2c3d4u;
constexpr uint32_t kMagicNsec = 0xa1b23c4du;
constexpr uint32_t kSnapLen = 65535;
constexpr uint16_t kPacketOutgoing = 4;  // the monitor device transmits what it records
constexpr size_t kNlHdrLen = 16;
constexpr size_t kPayloadShown = 16;

// Written and read as raw memory in host byte order, so field order and sizes are the file format
// and must not change.
struct FileHeader {
    uint32_t magic;
    uint16_t major, minor;
    int32_t zone;
    uint32_t sigfigs, snaplen, linktype;
};

struct RecordHeader {
    uint32_t sec, frac, caplen, len;
};

void put_be16(uint8_t *p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

uint16_t get_be16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }

// Reverses the four bytes: 0xa1b2c3d4 becomes 0xd4c3b2a1.
uint32_t swap32(uint32_t v) {
    return v >> 24 | (v >> 8 & 0xff00u) | (v << 8 & 0xff0000u) | v << 24;
}

const char *mid_name(uint32_t mid) {
    switch (mid) {
    case DMS_MID_ADVERTISE: return " ADVERTISE";
    case DMS_MID_LEAVE: return " LEAVE";
    case DMS_MID_PROBE: return " PROBE";
    case DMS_MID_DEBUG_LOG: return " DEBUG_LOG";
    case DMS_MID_PUSH_LOG: return " PUSH_LOG";
    default: return "";
    }
}

const char *crc_verdict(int check) {
    switch (check) {
    case 0: return "ok";
    case DMS_ERR_CRC: return "BAD";
    case DMS_ERR_FORMAT: return "- (bad magic or version)";
    default: return "- (length mismatch)";
    }
}

std::string payload_start(const uint8_t *p, size_t len) {
    std::string s;
    // Holds a space, two hex digits and the terminating zero.
    char b[4];
    for (size_t i = 0; i < len && i < kPayloadShown; ++i) {
        snprintf(b, sizeof b, "%s%02x", i ? " " : "", p[i]);
        s += b;
    }
    if (len > kPayloadShown)
        s += " ...";
    return s;
}

// The line after the time stamp for one record's data.
std::string describe(const uint8_t *d, size_t n) {
    char line[kLogLineMax + 160];
    // The length test comes first: an empty record may arrive with a null pointer, and get_be16
    // must not read it.
    if (n < kCookedLen + kNlHdrLen + DMS_HDR_LEN || get_be16(d + 2) != kArphrdNetlink) {
        snprintf(line, sizeof line, "not a bus message (%zu bytes)", n);
        return line;
    }
    const uint8_t *nl = d + kCookedLen;
    uint32_t nl_len;
    // Copied out with memcpy because the bytes at this position are not guaranteed to be aligned
    // for a uint32_t.
    memcpy(&nl_len, nl, sizeof nl_len);
    dms_msg_hdr h;
    memcpy(&h, nl + kNlHdrLen, sizeof h);
    if (h.magic != DMS_MAGIC) {
        snprintf(line, sizeof line, "protocol %u: not a bus message (%zu bytes)", get_be16(d + 14), n);
        return line;
    }
    // The message as far as the record holds it; a cut one fails the check.
    size_t avail = n - kCookedLen - kNlHdrLen;
    size_t msg_len = nl_len < avail ? nl_len : avail;
    std::vector<uint8_t> msg(nl + kNlHdrLen, nl + kNlHdrLen + msg_len);
    int check = dms_msg_sanity_check(msg.data(), uint32_t(msg.size()));
    size_t body = msg_len - DMS_HDR_LEN;
    if (body > h.msg_len)
        body = h.msg_len;
    const uint8_t *payload = msg.data() + DMS_HDR_LEN;
    int k = snprintf(line, sizeof line, "src %u dst %u mid %u%s len %u crc %s", h.src, h.dst, h.mid,
                     mid_name(h.mid), h.msg_len, crc_verdict(check));
    std::string s(line, size_t(k));
    // Log records are shown as formatted text in place of the hex bytes.
    if (h.mid == DMS_MID_DEBUG_LOG || h.mid == DMS_MID_PUSH_LOG) {
        char rec[kLogLineMax];
        format_log_record(payload, uint32_t(body), h.src, rec, sizeof rec);
        return s + " log " + rec;
    }
    if (body)
        s += " payload " + payload_start(payload, body);
    return s;
}

}  // namespace

bool pcap_write_header(FILE *f) {
    FileHeader h = {kMagicUsec, 2, 4, 0, 0, kSnapLen, kLinkTypeNetlink};
    return fwrite(&h, sizeof h, 1, f) == 1 && fflush(f) == 0;
}

bool pcap_write_record(FILE *f, const timespec &when, uint16_t proto, const void *datagram,
                       size_t len) {
    // Zeroed, so the bytes not set below (4 to 13) go out as zeros.
    uint8_t cooked[kCookedLen] = {};
    put_be16(cooked, kPacketOutgoing);
    put_be16(cooked + 2, kArphrdNetlink);
    put_be16(cooked + 14, proto);
    size_t total = kCookedLen + len;
    // A datagram of 65536 bytes gives a total of 65552; 65535 are kept, 65519 of them from the
    // datagram, while the record's len field still says 65552.
    size_t kept = total < kSnapLen ? total : kSnapLen;
    RecordHeader r = {uint32_t(when.tv_sec), uint32_t(when.tv_nsec / 1000), uint32_t(kept),
                      uint32_t(total)};
    // Stops at the first failed write, which can leave a partial record at the end of the file.
    return fwrite(&r, sizeof r, 1, f) == 1 && fwrite(cooked, sizeof cooked, 1, f) == 1 &&
           fwrite(datagram, 1, kept - kCookedLen, f) == kept - kCookedLen && fflush(f) == 0;
}

int print_capture(FILE *f, FILE *out, FILE *err) {
    FileHeader h;
    if (fread(&h, sizeof h, 1, f) != 1) {
        fprintf(err, "dmsctl: not a pcap file (too short)\n");
        return 1;
    }
    // A file from a host of the other byte order shows its magic reversed; its header fields then
    // need swapping before use.
    bool swapped = h.magic == swap32(kMagicUsec) || h.magic == swap32(kMagicNsec);
    uint32_t magic = swapped ? swap32(h.magic) : h.magic;
    uint32_t linktype = swapped ? swap32(h.linktype) : h.linktype;
    if (magic != kMagicUsec && magic != kMagicNsec) {
        fprintf(err, "dmsctl: not a pcap file (magic 0x%08x)\n", h.magic);
        return 1;
    }
    if (linktype != kLinkTypeNetlink) {
        fprintf(err, "dmsctl: link type %u, not netlink (%u)\n", linktype, kLinkTypeNetlink);
        return 1;
    }
    RecordHeader r;
    std::vector<uint8_t> data;
    while (fread(&r, sizeof r, 1, f) == 1) {
        // The len field stays unswapped because nothing below reads it.
        if (swapped) {
            r.sec = swap32(r.sec);
            r.frac = swap32(r.frac);
            r.caplen = swap32(r.caplen);
        }
        // Checked before the resize, so a corrupt length cannot ask for a huge buffer; the limit
        // is 262140 bytes.
        if (r.caplen > kSnapLen * 4) {
            fprintf(err, "dmsctl: record of %u bytes: the file is damaged\n", r.caplen);
            return 1;
        }
        data.resize(r.caplen);
        if (r.caplen && fread(data.data(), 1, r.caplen, f) != r.caplen) {
            fprintf(err, "dmsctl: the last record is cut short\n");
            return 1;
        }
        // Both units end up as microseconds, padded to six digits: 1234567 ns prints as .001234.
        unsigned long usec = magic == kMagicNsec ? r.frac / 1000 : r.frac;
        fprintf(out, "%u.%06lu %s\n", r.sec, usec, describe(data.data(), data.size()).c_str());
    }
    return 0;
}

}  // namespace dmsctl
