-- Wireshark/tshark dissector for the device's message bus, in netlink
-- captures (link type LINKTYPE_NETLINK): what `dmsctl capture -w` writes and
-- what a netlink monitor device (nlmon) gives tcpdump.
--
--   tshark -X lua_script:dms.lua -r bus.pcap
--   wireshark -X lua_script:dms.lua bus.pcap   (or copy it to the personal
--                                               plugins folder)
--
-- A record is the 16-byte cooked header (its last field the netlink
-- protocol), the 16-byte netlink header, then the bus message: a 20-byte
-- header, the payload and a CRC-32/BZIP2 over header and payload with the
-- CRC field zero. The bus never leaves its host and the board is
-- little-endian: multi-byte fields are read little-endian. Records that are
-- not bus messages go to Wireshark's own netlink dissector.

local MAGIC = 0x20180921
local COOKED_LEN = 16
local NL_LEN = 16
local HDR_LEN = 20
local CRC_LEN = 4
local BUS_PROTOCOLS = { [30] = true, [2] = true } -- its own, NETLINK_USERSOCK

-- Bit operations: Lua 5.2 has the bit32 library, later versions operators.
local band, bxor, lshift, rshift
if bit32 then
    band, bxor, lshift, rshift = bit32.band, bit32.bxor, bit32.lshift, bit32.rshift
else
    band, bxor, lshift, rshift = load([[
        return function(a, b) return a & b end, function(a, b) return a ~ b end,
               function(a, n) return (a << n) & 0xffffffff end,
               function(a, n) return (a & 0xffffffff) >> n end]])()
end

local crc_table = {}
for i = 0, 255 do
    local c = lshift(i, 24)
    for _ = 1, 8 do
        if band(c, 0x80000000) ~= 0 then
            c = bxor(lshift(c, 1), 0x04C11DB7)
        else
            c = lshift(c, 1)
        end
    end
    crc_table[i] = band(c, 0xffffffff)
end

-- CRC-32/BZIP2 of the message in tvb at off, len bytes of which the last
-- four (its CRC field) count as zero.
local function message_crc(tvb, off, len)
    local crc = 0xffffffff
    local bytes = tvb:bytes(off, len - CRC_LEN)
    for i = 0, bytes:len() - 1 do
        crc = bxor(lshift(crc, 8), crc_table[bxor(rshift(crc, 24), bytes:get_index(i))])
    end
    for _ = 1, CRC_LEN do
        crc = bxor(lshift(crc, 8), crc_table[rshift(crc, 24)])
    end
    return band(bxor(crc, 0xffffffff), 0xffffffff)
end

local mid_names = {
    [1] = "ADVERTISE", [2] = "LEAVE", [3] = "PROBE",
    [33] = "DEBUG_LOG", [34] = "PUSH_LOG",
}

local dms = Proto("dms", "Device message bus")
local f = {
    nl_len = ProtoField.uint32("dms.nl.len", "Netlink length", base.DEC),
    nl_port = ProtoField.uint32("dms.nl.port", "Netlink source port", base.DEC),
    protocol = ProtoField.uint16("dms.protocol", "Netlink protocol", base.DEC),
    magic = ProtoField.uint32("dms.magic", "Magic", base.HEX),
    version = ProtoField.uint16("dms.version", "Version", base.DEC),
    reserved = ProtoField.uint16("dms.reserved", "Reserved", base.HEX),
    src = ProtoField.uint32("dms.src", "Source endpoint", base.DEC),
    dst = ProtoField.uint32("dms.dst", "Destination endpoint", base.DEC),
    mid = ProtoField.uint16("dms.mid", "Message id", base.DEC, mid_names),
    len = ProtoField.uint16("dms.len", "Payload length", base.DEC),
    payload = ProtoField.bytes("dms.payload", "Payload"),
    crc = ProtoField.uint32("dms.crc", "CRC", base.HEX),
    crc_computed = ProtoField.uint32("dms.crc.computed", "Computed CRC", base.HEX),
    crc_status = ProtoField.string("dms.crc.status", "CRC status"),
    adv_mid = ProtoField.uint32("dms.advertise.mid", "Subscribed mid", base.DEC),
    log_level = ProtoField.uint32("dms.log.level", "Level", base.DEC),
    log_code = ProtoField.uint32("dms.log.code", "Code", base.HEX),
    log_time = ProtoField.absolute_time("dms.log.time", "Time", base.UTC),
    log_module = ProtoField.stringz("dms.log.module", "Module"),
    log_text = ProtoField.stringz("dms.log.text", "Text"),
}
dms.fields = {}
for _, field in pairs(f) do
    table.insert(dms.fields, field)
end

local ef_crc_bad = ProtoExpert.new("dms.crc.bad", "Bad CRC", expert.group.CHECKSUM, expert.severity.ERROR)
local ef_length = ProtoExpert.new("dms.length.bad", "Length fields disagree with the datagram",
    expert.group.MALFORMED, expert.severity.ERROR)
dms.experts = { ef_crc_bad, ef_length }

local encap_table = DissectorTable.get("wtap_encap")
local netlink = encap_table:get_dissector(wtap_encaps.NETLINK)

-- The payloads of the bus's own messages and of log records.
local function dissect_payload(mid, tvb, tree)
    local n = tvb:len()
    if mid == 1 then
        for off = 0, n - 4, 4 do
            tree:add_le(f.adv_mid, tvb(off, 4))
        end
    elseif (mid == 33 or mid == 34) and n >= 44 then
        local rec = tree:add(dms, tvb, "Log record")
        rec:add_le(f.log_level, tvb(0, 4))
        rec:add_le(f.log_code, tvb(4, 4))
        rec:add(f.log_time, tvb(8, 4), NSTime.new(tvb(8, 4):le_uint(), 0))
        rec:add(f.log_module, tvb(12, 32))
        if n > 44 then
            rec:add(f.log_text, tvb(44, n - 44))
        end
    end
end

local function is_bus_message(tvb)
    return tvb:len() >= COOKED_LEN + NL_LEN + HDR_LEN and BUS_PROTOCOLS[tvb(14, 2):uint()] and
        tvb(COOKED_LEN + NL_LEN, 4):le_uint() == MAGIC
end

function dms.dissector(tvb, pinfo, tree)
    if not is_bus_message(tvb) then
        if netlink then
            return netlink:call(tvb, pinfo, tree)
        end
        return 0
    end
    pinfo.cols.protocol = "DMS"
    local m = COOKED_LEN + NL_LEN
    local t = tree:add(dms, tvb(), "Device message bus")
    t:add(f.protocol, tvb(14, 2))
    local nl_len = tvb(COOKED_LEN, 4):le_uint()
    t:add_le(f.nl_len, tvb(COOKED_LEN, 4))
    t:add_le(f.nl_port, tvb(COOKED_LEN + 12, 4))
    t:add_le(f.magic, tvb(m, 4))
    t:add_le(f.version, tvb(m + 4, 2))
    t:add_le(f.reserved, tvb(m + 6, 2))
    local src = tvb(m + 8, 4):le_uint()
    local dst = tvb(m + 12, 4):le_uint()
    local mid = tvb(m + 16, 2):le_uint()
    local len = tvb(m + 18, 2):le_uint()
    t:add_le(f.src, tvb(m + 8, 4))
    t:add_le(f.dst, tvb(m + 12, 4))
    t:add_le(f.mid, tvb(m + 16, 2))
    t:add_le(f.len, tvb(m + 18, 2))
    local name = mid_names[mid] or ("mid " .. mid)
    pinfo.cols.src = tostring(src)
    pinfo.cols.dst = dst == 0 and "broadcast" or tostring(dst)
    local info = string.format("%s %u > %s len %u", name, src, tostring(pinfo.cols.dst), len)
    local msg_len = HDR_LEN + len + CRC_LEN
    if nl_len ~= msg_len or tvb:len() < m + msg_len then
        t:add_proto_expert_info(ef_length)
        pinfo.cols.info = info .. " [malformed]"
        return tvb:len()
    end
    local body = tvb(m + HDR_LEN, len)
    if len > 0 then
        t:add(f.payload, body)
        dissect_payload(mid, body:tvb(), t)
    end
    local crc_range = tvb(m + HDR_LEN + len, CRC_LEN)
    local crc = crc_range:le_uint()
    local computed = message_crc(tvb, m, msg_len)
    local crc_item = t:add_le(f.crc, crc_range)
    t:add(f.crc_computed, crc_range, computed):set_generated()
    if crc == computed then
        t:add(f.crc_status, crc_range, "good"):set_generated()
    else
        t:add(f.crc_status, crc_range, "bad"):set_generated()
        crc_item:add_proto_expert_info(ef_crc_bad)
        info = info .. " [bad CRC]"
    end
    pinfo.cols.info = info
    return tvb:len()
end

encap_table:add(wtap_encaps.NETLINK, dms)
