-- Wireshark dissector for the VORTANEX smart-card reader's 8-byte packets.
--
-- The reader's interface (vendor class) has an interrupt IN endpoint 0x81 and a
-- bulk OUT endpoint 0x02; every transfer on either is one 8-byte packet:
--   byte 0  kind: 0x01 data, 0x02 control
--   byte 1  data: number of valid bytes (0..6); control: command or status code
--   bytes 2..7  data bytes, or the command's / status's parameters
-- The host sends a payload as data packets, then one command. T=1 blocks are
-- gathered across packets: the host's block from the data packets before
-- CMD_T1_EXCHANGE, the card's block from the data packets that answer it,
-- complete at 3 + LEN + epilogue bytes.
--
-- Install: copy into ~/.local/lib/wireshark/plugins/ (or the system plugin
-- folder), or run tshark -X lua_script:vortanex.lua.

local p = Proto("vortanex", "VORTANEX reader packet")

local kinds = { [0x01] = "data", [0x02] = "control" }

local commands = {
    [0x01] = "CMD_COLD_RESET", [0x02] = "CMD_MEM_SELECT", [0x03] = "CMD_MEM_WRITE", [0x04] = "CMD_MEM_READ",
    [0x09] = "CMD_GET_CARD_STATUS", [0x0B] = "CMD_POWER_OFF", [0x0E] = "CMD_GET_VERSION",
    [0x10] = "CMD_GET_READER_INFO", [0x12] = "CMD_PPS_EXCHANGE", [0x13] = "CMD_T0_EXCHANGE",
    [0x14] = "CMD_T1_EXCHANGE", [0x15] = "CMD_WARM_RESET", [0x16] = "CMD_SET_GUARD_TIME",
    [0x1B] = "CMD_MEM_GET_ATR", [0x1C] = "CMD_MEM_OP_1C", [0x1D] = "CMD_MEM_READ_EX", [0x1E] = "CMD_MEM_OP_1E",
    [0x1F] = "CMD_MEM_QUERY", [0x20] = "CMD_MEM_OP_20",
}

local statuses = {
    [0x81] = "RSP_CARD_EVENT", [0x82] = "reply 0x82", [0x83] = "RSP_VERSION", [0x84] = "RSP_READER_INFO",
    [0x85] = "reply 0x85", [0x86] = "RSP_T1_BLOCK_ERROR", [0x87] = "RSP_T1_TIMEOUT", [0x88] = "RSP_MEM_SELECTED",
    [0x89] = "RSP_MEM_RESULT", [0x8C] = "RSP_MEM_QUERY",
}

local s_kinds = { [0] = "RESYNCH", [1] = "IFS", [2] = "ABORT", [3] = "WTX", [4] = "VPP error" }

local f = p.fields
f.direction = ProtoField.string("vortanex.direction", "Direction")
f.kind = ProtoField.uint8("vortanex.kind", "Kind", base.HEX, kinds)
f.count = ProtoField.uint8("vortanex.count", "Count", base.DEC)
f.command = ProtoField.uint8("vortanex.command", "Command", base.HEX, commands)
f.status = ProtoField.uint8("vortanex.status", "Status", base.HEX, statuses)
f.params = ProtoField.bytes("vortanex.params", "Parameters", base.SPACE)
f.data = ProtoField.bytes("vortanex.data", "Data", base.SPACE)
f.invalid = ProtoField.string("vortanex.invalid", "Invalid")
f.card = ProtoField.string("vortanex.card", "Card")
f.length = ProtoField.uint8("vortanex.length", "Length", base.DEC)
f.edc_length = ProtoField.uint8("vortanex.edc_length", "Epilogue length", base.DEC)
f.payload = ProtoField.bytes("vortanex.payload", "Payload", base.SPACE)
f.t1 = ProtoField.bytes("vortanex.t1", "T=1 block", base.SPACE)
f.t1_from = ProtoField.string("vortanex.t1.from", "From")
f.t1_nad = ProtoField.uint8("vortanex.t1.nad", "NAD", base.HEX)
f.t1_pcb = ProtoField.uint8("vortanex.t1.pcb", "PCB", base.HEX)
f.t1_type = ProtoField.string("vortanex.t1.type", "Block")
f.t1_ns = ProtoField.uint8("vortanex.t1.ns", "N(S)", base.DEC)
f.t1_more = ProtoField.uint8("vortanex.t1.more", "M (more data)", base.DEC)
f.t1_nr = ProtoField.uint8("vortanex.t1.nr", "N(R)", base.DEC)
f.t1_error = ProtoField.string("vortanex.t1.error", "R-block error")
f.t1_s = ProtoField.string("vortanex.t1.s", "S-block")
f.t1_len = ProtoField.uint8("vortanex.t1.len", "LEN", base.DEC)
f.t1_inf = ProtoField.bytes("vortanex.t1.inf", "INF", base.SPACE)
f.t1_edc = ProtoField.bytes("vortanex.t1.edc", "EDC", base.SPACE)
f.t1_edc_ok = ProtoField.bool("vortanex.t1.edc_ok", "EDC correct")

local ep_field = Field.new("usb.endpoint_address")
local dev_field = Field.new("usb.device_address")

-- State of each device's conversation, built on the first pass in frame order;
-- what each frame completes is kept by frame number for later passes.
local states = {}
local results = {}

local function state_of(dev)
    local s = states[dev]
    if not s then
        s = { out = {}, t1_in = nil }
        states[dev] = s
    end
    return s
end

local function lrc(bytes, n)
    local x = 0
    for i = 1, n do x = bit.bxor(x, bytes[i]) end
    return x
end

local function crc16(bytes, n)  -- ISO/IEC 3309, as T=1's CRC epilogue: reflected 0x8408, preset 0xFFFF
    local crc = 0xFFFF
    for i = 1, n do
        crc = bit.bxor(crc, bytes[i])
        for _ = 1, 8 do
            if bit.band(crc, 1) ~= 0 then crc = bit.bxor(bit.rshift(crc, 1), 0x8408) else crc = bit.rshift(crc, 1) end
        end
    end
    return bit.band(bit.bnot(crc), 0xFFFF)
end

local function edc_ok(bytes, edc)
    local n = #bytes - edc
    if edc == 1 then return lrc(bytes, n) == bytes[n + 1] end
    local c = crc16(bytes, n)
    -- Sent least significant byte first.
    return bytes[n + 1] == bit.band(c, 0xFF) and bytes[n + 2] == bit.rshift(c, 8)
end

local function to_bytearray(list)
    local ba = ByteArray.new()
    ba:set_size(#list)
    for i, b in ipairs(list) do ba:set_index(i - 1, b) end
    return ba
end

local function describe_t1(bytes)
    local pcb = bytes[2]
    if bit.band(pcb, 0x80) == 0 then
        return string.format("I-block N(S)=%d M=%d", bit.band(bit.rshift(pcb, 6), 1), bit.band(bit.rshift(pcb, 5), 1))
    elseif bit.band(pcb, 0xC0) == 0x80 then
        local e = bit.band(pcb, 3)
        return string.format("R-block N(R)=%d %s", bit.band(bit.rshift(pcb, 4), 1),
            e == 0 and "ok" or (e == 1 and "EDC/parity error" or "other error"))
    else
        return string.format("S-block %s %s", s_kinds[bit.band(pcb, 0x1F)] or "unknown",
            bit.band(pcb, 0x20) ~= 0 and "response" or "request")
    end
end

-- Adds the gathered block's fields under the tree.
local function add_t1(tree, r)
    local bytes, edc = r.bytes, r.edc
    local ba = to_bytearray(bytes)
    local tvb = ba:tvb("T=1 block")
    local t = tree:add(f.t1, tvb(), "")
    t:set_text(string.format("T=1 block from the %s: %s", r.from, describe_t1(bytes)))
    t:add(f.t1_from, r.from)
    t:add(f.t1_nad, tvb(0, 1))
    local pcb = bytes[2]
    t:add(f.t1_pcb, tvb(1, 1))
    if bit.band(pcb, 0x80) == 0 then
        t:add(f.t1_type, "I")
        t:add(f.t1_ns, bit.band(bit.rshift(pcb, 6), 1))
        t:add(f.t1_more, bit.band(bit.rshift(pcb, 5), 1))
    elseif bit.band(pcb, 0xC0) == 0x80 then
        t:add(f.t1_type, "R")
        t:add(f.t1_nr, bit.band(bit.rshift(pcb, 4), 1))
        local e = bit.band(pcb, 3)
        t:add(f.t1_error, e == 0 and "none" or (e == 1 and "EDC or parity" or "other"))
    else
        t:add(f.t1_type, "S")
        t:add(f.t1_s, string.format("%s %s", s_kinds[bit.band(pcb, 0x1F)] or "unknown",
            bit.band(pcb, 0x20) ~= 0 and "response" or "request"))
    end
    local len = bytes[3]
    t:add(f.t1_len, tvb(2, 1))
    if len > 0 then t:add(f.t1_inf, tvb(3, len)) end
    t:add(f.t1_edc, tvb(3 + len, edc))
    local ok = edc_ok(bytes, edc)
    local item = t:add(f.t1_edc_ok, ok)
    if not ok then item:add_expert_info(PI_CHECKSUM, PI_WARN, "wrong T=1 epilogue") end
    return describe_t1(bytes)
end

local function first_pass(dev, out, kind, code, data)
    local s = state_of(dev)
    local r = {}
    if out then
        if kind == 0x01 then
            for i = 1, math.min(code, 6) do s.out[#s.out + 1] = data[i] end
        elseif kind == 0x02 then
            r.payload = s.out
            s.out = {}
            s.t1_in = nil
            if code == 0x14 then
                local edc = data[2] == 2 and 2 or 1
                if #r.payload >= 3 then
                    r.t1 = { bytes = r.payload, edc = edc, from = "host" }
                end
                s.t1_in = { bytes = {}, edc = edc }
            end
        end
    else
        local g = s.t1_in
        if g then
            if kind == 0x01 then
                for i = 1, math.min(code, 6) do g.bytes[#g.bytes + 1] = data[i] end
                if #g.bytes == 1 and code == 1 then
                    r.failed = true  -- the reader's report that the exchange failed
                    s.t1_in = nil
                elseif #g.bytes >= 3 and #g.bytes >= 3 + g.bytes[3] + g.edc then
                    local block = {}
                    for i = 1, 3 + g.bytes[3] + g.edc do block[i] = g.bytes[i] end
                    r.t1 = { bytes = block, edc = g.edc, from = "card" }
                    s.t1_in = nil
                end
            elseif kind == 0x02 and code ~= 0x81 or (code == 0x81 and data[1] == 0) then
                s.t1_in = nil  -- a status or the card leaving ends the gathering
            end
        end
    end
    return r
end

function p.dissector(tvb, pinfo, tree)
    if tvb:len() ~= 8 then return 0 end
    local ep = ep_field()
    local dev = dev_field()
    if not ep then return 0 end
    local out = bit.band(ep.value, 0x80) == 0
    local devnum = dev and dev.value or 0
    local kind, code = tvb(0, 1):uint(), tvb(1, 1):uint()
    local data = {}
    for i = 0, 5 do data[i + 1] = tvb(2 + i, 1):uint() end

    if not pinfo.visited then results[pinfo.number] = first_pass(devnum, out, kind, code, data) end
    local r = results[pinfo.number] or {}

    pinfo.cols.protocol = "VORTANEX"
    local t = tree:add(p, tvb(), "VORTANEX reader packet")
    t:add(f.direction, out and "host to reader" or "reader to host")
    t:add(f.kind, tvb(0, 1))
    local info
    if kind == 0x01 then
        t:add(f.count, tvb(1, 1))
        if code > 6 then
            t:add(f.invalid, "count above 6")
            info = string.format("data, count %d (invalid)", code)
        else
            if code > 0 then t:add(f.data, tvb(2, code)) end
            info = string.format("data %d", code)
        end
    elseif kind == 0x02 then
        if out then
            t:add(f.command, tvb(1, 1))
            info = commands[code] or string.format("command 0x%02X", code)
            if code == 0x14 then
                t:add(f.length, tvb(2, 1))
                t:add(f.edc_length, tvb(3, 1))
            end
        else
            t:add(f.status, tvb(1, 1))
            info = statuses[code] or string.format("status 0x%02X", code)
            if code == 0x81 then
                local present = data[1] == 1
                t:add(f.card, present and "inserted" or "removed")
                info = info .. (present and " card inserted" or " card removed")
            elseif code == 0x83 then
                info = info .. string.format(" %d.%d build %d", data[3], data[2], data[1])
            end
        end
        t:add(f.params, tvb(2, 6))
        if r.payload and #r.payload > 0 then
            t:add(f.payload, to_bytearray(r.payload):tvb("Payload")())
            info = info .. string.format(" after %d payload bytes", #r.payload)
        end
    else
        t:add(f.invalid, "unknown kind")
        info = string.format("kind 0x%02X (invalid)", kind)
    end
    if r.t1 then info = info .. ", T=1 " .. add_t1(t, r.t1) end
    if r.failed then info = info .. ", exchange failed" end
    pinfo.cols.info = info
    return 8
end

-- The reader's interface is of the vendor class; 0xFFFF is the key the USB
-- dissector uses when it has not seen the interface descriptor.
for _, table_name in ipairs({ "usb.bulk", "usb.interrupt" }) do
    local dt = DissectorTable.get(table_name)
    dt:add(0xFF, p)
    dt:add(0xFFFF, p)
end
