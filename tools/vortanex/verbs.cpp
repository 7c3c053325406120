/*
 * Runs the command's verbs, from listing USB readers and decoding ATRs to talking to a card, and
 * turns each outcome into an exit code. Arguments are checked first, so a wrong one ends in
 * kExitUsage before a session opens. Verbs that open a session pass a body to WithSession, which
 * starts it, runs the body, tears everything down and checks for leftovers. Exchanges with a
 * processor card go from cold reset to protocol selection to APDUs. Failure texts draw on what the
 * session holds about its latest request, so they must be built before another request is sent.
 */
#include "tools/vortanex/verbs.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <sstream>

#include <csignal>

#include "driver/vendor/vendor_codes.h"
#include "emu/cards/card.h"
#include "tools/scenario/scenario_runner.h"
#include "driver/device/driver_entry.h"
#include "tools/vortanex/atr_verdict.h"
#include "tools/vortanex/card_setup.h"
#include "emu/reader/protocol.h"
#include "host/smclib/atr.h"
#include "emu/cards/vicc_card.h"
#include "tools/vortanex/atr_decode.h"
#include "tools/vortanex/hex.h"
#include "tools/vortanex/script.h"
#include "tools/vortanex/session.h"
#include "tools/vortanex/status_text.h"

namespace vx::cli {

namespace {

// Writes v little-endian, so 0x123456 becomes 56 34 12 00. The offset isn't checked: b must
// already hold at + 4 bytes, which is why callers size the request before filling it.
void PutUlong(Bytes& b, size_t at, ULONG v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Reads the layout that PutUlong writes. A buffer that is too short gives 0, which looks like a
// real zero, so callers that must tell them apart test the size first. The top byte is widened
// before its shift because a value of 0x80 or more, moved 24 places, doesn't fit a signed int.
uint32_t GetUlong(const Bytes& b, size_t at = 0) {
    if (b.size() < at + 4) return 0;
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// Bits other than T=0 and T=1 are ignored, so a mask holding neither of them reads "none".
std::string ProtocolNames(uint32_t mask) {
    std::string s;
    if (mask & SCARD_PROTOCOL_T0) s += "T=0";
    if (mask & SCARD_PROTOCOL_T1) s += s.empty() ? "T=1" : ", T=1";
    return s.empty() ? "none" : s;
}

// The card is a separate parameter rather than g.card because the mem verb puts a memory card in
// the slot by default. "none" becomes the empty name, which is how SessionOptions asks for an
// empty slot.
SessionOptions ToSession(const GlobalOptions& g, const std::string& card) {
    SessionOptions o;
    o.virtualTime = g.virtualTime;
    o.seed = g.seed;
    o.card = card == "none" ? "" : card;
    o.emv = g.emv;
    o.trace = g.trace;
    o.pcap = g.pcap;
    o.verbosity = g.verbosity;
    o.device = g.device;
    return o;
}

// Runs body in a session; prints the event log with --log (or when asked),
// and turns anything left behind into a failure.
int WithSession(const GlobalOptions& g, const std::string& card, Printer& p, std::ostream& err,
                const std::function<int(Session&)>& body, bool showEnd = false) {
    Session s(ToSession(g, card), p);
    std::string error;
    // Declared ahead of saveImage, which captures it by reference. Each path below assigns it
    // before it is read.
    int rc;
    // A memory card kept in a file goes back to it whatever the session did:
    // a wrong PIN costs a try on the next run too.
    const std::string image = MemoryImageFile(card);
    // A failed save replaces rc, so this has to run after the body's result is stored; called
    // earlier, its failure would be overwritten by that result.
    auto saveImage = [&] {
        if (image.empty()) return;
        const std::string e = SaveMemoryImage(image, s.reader().card());
        if (!e.empty()) {
            err << "vortanex: " << e << "\n";
            rc = kExitFailed;
        }
    };
    // finish() is called even after a failed start, to take down whatever had been set up by then.
    // Its report is dropped because the start error is the one that explains the exit code.
    if (!s.start(&error)) {
        err << "vortanex: " << error << "\n";
        rc = kExitFailed;
        s.finish();
        return rc;
    }
    rc = body(s);
    // Overrides the body's own result. A body may simply leave its loop and return kExitOk when a
    // real reader is pulled out, as the monitor does, and this is where that becomes a failure.
    if (s.readerGone()) {
        err << "vortanex: the reader at " << s.devicePath() << " was unplugged\n";
        rc = kExitFailed;
    }
    // Teardown comes before the image is saved and the log is printed, so that both reflect
    // whatever the unplug and the unload did.
    const std::string report = s.finish();
    saveImage();
    if (g.log || showEnd) {
        const std::vector<std::string> lines = RenderEventLog(s.eventLog());
        p.info(lines.empty() ? "Event log: empty" : "Event log:");
        for (const std::string& l : lines) p.info("  " + l);
    }
    // Comes after the log, so a run that left something behind still shows its events. Leftovers
    // outrank rc: a verb that did its job still ends in kExitFailed, and no end record is written.
    if (!report.empty()) {
        err << "vortanex: the session left something behind:\n" << report;
        return kExitFailed;
    }
    // An empty report is certain from here on, which is what lets this line and left_allocated =
    // false be written as constants. They speak of the teardown alone: rc may still carry a
    // failure of the body.
    if (showEnd) p.line("Nothing left allocated: no pool block, no request, no device object, no registry handle.");
    nlohmann::ordered_json end;
    end["verb"] = "end";
    end["time_ms"] = static_cast<double>(host::nowUs()) / 1000.0;
    end["left_allocated"] = false;
    if (showEnd) p.record(end);
    return rc;
}


// The card states are ordered numbers with SCARD_UNKNOWN below SCARD_ABSENT, so this one
// comparison also refuses a state that couldn't be read.
bool RequireCard(Session& s, std::ostream& err) {
    if (s.cardState() > SCARD_ABSENT) return true;
    err << "vortanex: no card in the reader (insert one with --card PROFILE; vortanex --list-cards shows them)\n";
    return false;
}

// Puts prefix before each line and ends each with a newline, whether or not the text had a final
// one: "a\nb" gives two complete lines. A final newline in the text adds no empty line, and empty
// text stays empty.
std::string Indent(const std::string& text, const std::string& prefix) {
    std::string s;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        s += prefix + text.substr(at, nl - at) + "\n";
        at = nl + 1;
    }
    return s;
}

// Formats 16 bytes a line, with the printable ASCII beside them and a dot for other values. The
// hex column is padded to 47 characters, which is 16 digit pairs and the 15 separators between
// them, so the text column of a short last line stays aligned.
std::string HexLines(const Bytes& data, const std::string& prefix) {
    std::string s;
    for (size_t i = 0; i < data.size(); i += 16) {
        const size_t n = std::min<size_t>(16, data.size() - i);
        std::string ascii;
        for (size_t k = 0; k < n; ++k) ascii += (data[i + k] >= 0x20 && data[i + k] < 0x7F) ? static_cast<char>(data[i + k]) : '.';
        s += fmt::format("{}{:<47}  {}\n", prefix, Hex(data.data() + i, n), ascii);
    }
    return s;
}

// The list is used only when the whole ATR could be parsed. From an incomplete one the protocols
// found so far are discarded, since what is cut off might name others.
std::string ProtocolsOfAtr(const Bytes& atr) {
    const smclib::AtrInfo a = smclib::ParseAtr(atr);
    std::string s;
    for (int p : a.protocols) s += (s.empty() ? "T=" : ", T=") + std::to_string(p);
    return a.complete() ? s : "none known";
}

bool MemoryCardInSlot(Session& s) {
    emu::Card* c = s.reader().card();
    return c && c->asMemoryCard();
}

// What the driver did in a reset that failed, from the answers the reader
// delivered and the driver's own acceptance check.
std::string ResetFailure(Session& s, const GlobalOptions& g, NTSTATUS status) {
    // resets() covers the session's last request alone, so this function must run before anything
    // else is sent after the failed reset.
    const std::vector<ResetAttempt> resets = s.resets();
    std::string why;
    if (status == STATUS_NO_MEDIA) {
        why = "there is no card in the reader (or it was pulled out during the reset)";
    } else if (resets.empty()) {
        // An empty list with STATUS_UNRECOGNIZED_MEDIA in EMV mode means that the request failed
        // without an answer being delivered, so the advice is about powering down and not about
        // the ATR.
        why = status == STATUS_UNRECOGNIZED_MEDIA && g.emv
                  ? "in EMV mode the driver makes one cold reset per card: power the card down (or insert it again) first"
                  : NtStatusMeaning(status);
    } else {
        std::string parts;
        // Describes the attempts in the order they were made, joined by "; then ", because the
        // driver can answer a refused cold reset with a warm one of its own and the reason may lie
        // in either.
        for (const ResetAttempt& a : resets) {
            const char* kind = a.warm ? "warm" : "cold";
            std::string what;
            // The length of the answer tells the cases apart: nothing means a silent card, a
            // single byte is the reader's report that the reset failed, and anything longer is an
            // ATR to be judged.
            if (a.atr.empty()) {
                what = fmt::format("the card did not answer the {} reset", kind);
            } else if (a.atr.size() == 1) {
                what = fmt::format("the reader reported the {} reset as failed", kind);
            } else {
                const DriverVerdict d = DriverVerdictFor(a.atr);
                const AtrJudgement j = DriverJudgesAtr(a.atr, g.emv, a.warm);
                // Usability is checked before acceptance, and ResetRecord follows the same order,
                // so the text and the JSON record name the same cause.
                if (!d.usable)
                    what = fmt::format("the answer to the {} reset, {}, is not usable: {}", kind, Hex(a.atr), d.notUsable);
                else if (!j.accepted)
                    what = fmt::format("the driver refused the answer to the {} reset, {}{}: {}", kind, Hex(a.atr),
                                       g.emv ? " (EMV mode)" : "", j.why);
                else
                    what = fmt::format("the answer to the {} reset was {}", kind, Hex(a.atr));
            }
            parts += (parts.empty() ? "" : "; then ") + what;
        }
        why = parts;
    }
    if (MemoryCardInSlot(s))
        why += "; the card in the slot is a memory card, which answers no reset: use 'vortanex mem select' (or mem read, "
               "write, verify)";
    return why;
}

// Has the layout of NtStatusText, but with a reason worked out by the caller in place of the
// general meaning.
std::string StatusWithReason(NTSTATUS status, const std::string& why) {
    return fmt::format("{} (0x{:08X}): {}", NtStatusName(status), static_cast<uint32_t>(status), why);
}

// Prints the message and returns the exit code together, so that a session body can fail with a
// single return statement.
int FailedWith(std::ostream& err, const std::string& what, NTSTATUS status, const std::string& why) {
    err << "vortanex: " << what << " failed: " << StatusWithReason(status, why) << "\n";
    return kExitFailed;
}

// JSON record of a reset, with the answers the reader delivered.
nlohmann::ordered_json ResetRecord(const std::string& verb, Session& s, const GlobalOptions& g, const Reply& r) {
    // Must be built right after the reset, while resets() still describes it. The list holds every
    // attempt that was delivered, so a cold reset followed by the driver's warm retry gives two
    // entries in one record.
    nlohmann::ordered_json j = RequestRecord(verb, r);
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const ResetAttempt& a : s.resets()) {
        nlohmann::ordered_json o;
        o["reset"] = a.warm ? "warm" : "cold";
        o["atr"] = HexCompact(a.atr);
        const AtrJudgement jd = DriverJudgesAtr(a.atr, g.emv, a.warm);
        const DriverVerdict d = DriverVerdictFor(a.atr);
        // An answer counts as accepted only when it passes both checks. "why" is null in that case
        // and otherwise holds the reason of the check that failed, with usability taking
        // precedence.
        o["accepted"] = d.usable && jd.accepted;
        o["why"] = d.usable && jd.accepted ? nlohmann::ordered_json(nullptr)
                                           : nlohmann::ordered_json(d.usable ? jd.why : d.notUsable);
        list.push_back(o);
    }
    j["resets"] = list;
    if (!r.ok()) j["explanation"] = ResetFailure(s, g, r.status);
    return j;
}

// A reset (cold or warm); prints nothing but the JSON record.
Reply Reset(Session& s, const GlobalOptions& g, ULONG minor, const std::string& verb) {
    // Recording here, straight after power(), guarantees that the attempts in the record belong to
    // this reset. The status is left to the caller, who may still call ResetFailure as long as no
    // other request comes between.
    Reply r = s.power(minor);
    s.printer().record(ResetRecord(verb, s, g, r));
    return r;
}

// asked and atr serve the case where the two sides have no protocol in common: the text then sets
// the request against the card's offer, such as T=0 asked for and T=1 offered.
std::string ProtocolFailure(NTSTATUS status, ULONG asked, const Bytes& atr) {
    switch (status) {
        case STATUS_INVALID_DEVICE_REQUEST:
            return fmt::format("the card offers none of the protocols asked for (asked for {}; the card's ATR offers {})",
                               ProtocolNames(asked), ProtocolsOfAtr(atr));
        case STATUS_DEVICE_PROTOCOL_ERROR:
            return "the card did not confirm the protocol and rates the driver proposed (PPS), also after the driver "
                   "reset it and tried again with fewer parameters";
        case STATUS_NO_MEDIA: return "the card was pulled out during the protocol selection";
        default: return NtStatusMeaning(status);
    }
}

// Cold reset, then the protocol. *protocol is the one selected.
int Connect(Session& s, const GlobalOptions& g, const std::string& verb, ULONG* protocol, bool showAtr, std::ostream& err,
            Bytes* atrOut = nullptr) {
    Printer& p = s.printer();
    // Success returns kExitOk, which is zero, so callers write "if (int rc = Connect(...)) return
    // rc;". *protocol is set only on success. Both requests leave their JSON record even when they
    // fail.
    Reply atr = Reset(s, g, SCARD_COLD_RESET, verb);
    if (!atr.ok()) return FailedWith(err, "cold reset", atr.status, ResetFailure(s, g, atr.status));
    // Copied before the protocol is selected, so a caller that passed atrOut has the answer even
    // if the selection then fails.
    if (atrOut) *atrOut = atr.data;
    if (showAtr) p.info("ATR: " + Hex(atr.data));
    const ULONG asked = ProtocolMask(g.protocol);
    Reply sel = s.setProtocol(asked);
    nlohmann::ordered_json j = RequestRecord(verb, sel);
    // The protocol comes from the driver's reply, not from the mask asked for, because the mask
    // may name both and the driver picks one.
    if (sel.ok()) j["protocol"] = ProtocolNames(GetUlong(sel.data));
    else j["explanation"] = ProtocolFailure(sel.status, asked, atr.data);
    p.record(j);
    if (!sel.ok())
        return FailedWith(err, fmt::format("selecting the protocol ({})", ProtocolNames(asked)), sel.status,
                          ProtocolFailure(sel.status, asked, atr.data));
    *protocol = GetUlong(sel.data);
    return kExitOk;
}

// A protocol error or a timeout leaves the card powered off, so another APDU would need a new
// reset and protocol selection first. Callers end the verb on these failures instead of going on
// to the next command.
std::string TransmitFailure(NTSTATUS status) {
    switch (status) {
        case STATUS_DEVICE_PROTOCOL_ERROR:
            return "the exchange with the card failed: no valid answer, or the card broke the protocol; the driver "
                   "powered the card off";
        case STATUS_IO_TIMEOUT: return "the card did not answer within its waiting time; the driver powered it off";
        case STATUS_INVALID_DEVICE_STATE: return "the card is not powered or has no protocol selected";
        default: return NtStatusMeaning(status);
    }
}

// Sends one APDU and prints it the way the tools do.
struct ApduOutcome {
    // True when the card answered with at least a status word, whatever that word says: 6A82
    // counts as sent. Callers must look at sw1 and sw2 to learn whether the command itself was
    // accepted.
    bool sent = false;
    // Gives the reason when sent is false. It can differ from the driver's status, as SendApdu
    // replaces a success that brought no status word.
    NTSTATUS status = STATUS_SUCCESS;
    uint8_t sw1 = 0, sw2 = 0;
    Bytes response;  // data then SW1 SW2
};
// Dump prints the data as hex lines with the status word below them; Scriptor prints the whole
// response and its meaning on one line.
enum class ApduStyle { Dump, Scriptor };
// With extra null, the JSON record is written here. With extra given, its fields are merged in,
// and after an answered command the finished record is handed back through it for the caller to
// complete and write. A failed command is recorded here in both cases, so the caller must not
// record that one again.
ApduOutcome SendApdu(Session& s, const std::string& verb, ULONG protocol, const Bytes& apdu, const std::string& indent = "",
                     ApduStyle style = ApduStyle::Dump, nlohmann::ordered_json* extra = nullptr) {
    Printer& p = s.printer();
    p.line(indent + "> " + Hex(apdu));
    Reply r = s.transmit(protocol, apdu);
    ApduOutcome o;
    o.status = r.status;
    nlohmann::ordered_json j = RequestRecord(verb, r);
    j["command"] = HexCompact(apdu);
    // The last two bytes are the status word, so anything shorter is no valid answer even if the
    // request succeeded. An answer of exactly two bytes is a status word without data.
    if (r.ok() && r.data.size() >= 2) {
        o.sent = true;
        o.response = r.data;
        o.sw1 = r.data[r.data.size() - 2];
        o.sw2 = r.data[r.data.size() - 1];
        j["sw"] = fmt::format("{:02X}{:02X}", o.sw1, o.sw2);
        j["meaning"] = StatusWordMeaning(o.sw1, o.sw2);
    } else {
        // The request succeeded but the answer is too short to hold SW1 SW2. Passing on the
        // success status would make the caller print a failure with a success code.
        if (r.ok()) o.status = STATUS_DEVICE_PROTOCOL_ERROR;
        j["explanation"] = r.ok() ? "the card's answer has no status word" : TransmitFailure(r.status);
    }
    if (extra)
        for (auto it = extra->begin(); it != extra->end(); ++it) j[it.key()] = it.value();
    // Written before returning even when extra is set: the caller leaves on !sent and wouldn't
    // write it.
    if (!o.sent) {
        p.record(j);
        return o;
    }
    const Bytes data(r.data.begin(), r.data.end() - 2);
    if (style == ApduStyle::Scriptor) {
        p.line(indent + "< " + Hex(r.data) + " : " + StatusWordMeaning(o.sw1, o.sw2));
    } else {
        if (!data.empty()) p.raw(HexLines(data, indent + "< "));
        p.line(indent + fmt::format("< {:02X} {:02X}  {}", o.sw1, o.sw2, StatusWordText(o.sw1, o.sw2)));
    }
    // The caller now owns the record and has to write it; recording here as well would give two
    // lines for one command.
    if (extra) {
        *extra = j;
        return o;
    }
    p.record(j);
    return o;
}

nlohmann::ordered_json AttributeRecord(const Reply& r, const char* name, const nlohmann::ordered_json& value) {
    nlohmann::ordered_json j = RequestRecord("info", r);
    j["attribute"] = name;
    j["value"] = value;
    return j;
}

// essential: the reader's main facts are results (info), or only detail
// around the main job's session.
void ShowReader(Session& s, Printer& p, bool essential = true) {
    auto show = [&](const std::string& t) {
        if (essential) p.line(t);
        else p.info(t);
    };
    // An attribute that is missing or shorter than four bytes gives nullopt and a null in the
    // record. That keeps it apart from a real value of 0, which GetUlong alone could not do.
    auto number = [&](ULONG id, const char* name) -> std::optional<uint32_t> {
        Reply r = s.attribute(id);
        std::optional<uint32_t> v;
        if (r.ok() && r.data.size() >= 4) v = GetUlong(r.data);
        p.record(AttributeRecord(r, name, v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr)));
        return v;
    };
    auto text = [&](ULONG id, const char* name) {
        Reply r = s.attribute(id);
        // A failed request leaves the string empty, which is shown as "(not given)". Trailing NULs
        // are stripped because the driver may count the terminator in the length, and it would
        // otherwise end up in the output and the JSON.
        std::string v;
        if (r.ok()) v.assign(r.data.begin(), r.data.end());
        while (!v.empty() && v.back() == '\0') v.pop_back();
        p.record(AttributeRecord(r, name, v));
        return v;
    };
    const std::string vendor = text(SCARD_ATTR_VENDOR_NAME, "SCARD_ATTR_VENDOR_NAME");
    const std::string type = text(SCARD_ATTR_VENDOR_IFD_TYPE, "SCARD_ATTR_VENDOR_IFD_TYPE");
    const auto unit = number(SCARD_ATTR_DEVICE_UNIT, "SCARD_ATTR_DEVICE_UNIT");
    const auto version = number(SCARD_ATTR_VENDOR_IFD_VERSION, "SCARD_ATTR_VENDOR_IFD_VERSION");
    // Each of these facts has been written as a JSON record by the lambdas above, whatever
    // essential says; show() decides on the text alone.
    show(fmt::format("  vendor:      {}", vendor.empty() ? "(not given)" : vendor));
    show(fmt::format("  type:        {}", type.empty() ? "(not given)" : type));
    show(fmt::format("  unit:        {}", unit ? std::to_string(*unit) : "(not given)"));
    if (version)
        show(fmt::format("  firmware:    {}.{} build {}", *version >> 24, (*version >> 16) & 0xFF, *version & 0xFFFF));
    show(fmt::format("  device:      {}", s.deviceName()));
    show(fmt::format("  interface:   {}", s.interfaceName().empty() ? "(none)" : s.interfaceName()));
    if (auto protocols = number(SCARD_ATTR_PROTOCOL_TYPES, "SCARD_ATTR_PROTOCOL_TYPES"))
        show(fmt::format("  protocols:   {}", ProtocolNames(*protocols)));
    auto clk = number(SCARD_ATTR_DEFAULT_CLK, "SCARD_ATTR_DEFAULT_CLK");
    auto maxClk = number(SCARD_ATTR_MAX_CLK, "SCARD_ATTR_MAX_CLK");
    if (clk && maxClk) p.info(fmt::format("  card clock:  {} kHz, at most {} kHz", *clk, *maxClk));
    auto rate = number(SCARD_ATTR_DEFAULT_DATA_RATE, "SCARD_ATTR_DEFAULT_DATA_RATE");
    auto maxRate = number(SCARD_ATTR_MAX_DATA_RATE, "SCARD_ATTR_MAX_DATA_RATE");
    if (rate && maxRate) p.info(fmt::format("  data rate:   {} bps, at most {} bps", *rate, *maxRate));
    if (auto ifsd = number(SCARD_ATTR_MAX_IFSD, "SCARD_ATTR_MAX_IFSD")) p.info(fmt::format("  max IFSD:    {}", *ifsd));
    // Asks through the driver for what the reader says of itself, which is separate from the
    // attributes above. The size is checked before the numbers at offsets 4, 8 and 12 are read,
    // because GetUlong would turn a short reply into plausible zeros.
    Reply info = s.control(IOCTL_RDR_GET_INFO, {}, READER_INFO_REPLY_SIZE);
    nlohmann::ordered_json j = RequestRecord("info", info);
    if (info.ok() && info.data.size() >= READER_INFO_REPLY_SIZE) {
        const uint32_t state = GetUlong(info.data, 12);
        // The clock and features mean something only in this state. In any other the request
        // worked but the reader gave no information, so the state number is shown instead.
        if (state == READER_INFO_STATE_ANSWERED) {
            const uint32_t features = GetUlong(info.data, 8);
            std::string f;
            // The position of a name is its bit number in features, so new names go at the end and
            // the loop limit grows with them. For example, features 0x0005 reads "T=0, memory
            // cards".
            const char* const names[] = {"T=0", "T=1", "memory cards", "PPS", "maintenance mode"};
            for (int b = 0; b < 5; ++b)
                if (features & (1u << b)) f += (f.empty() ? "" : ", ") + std::string(names[b]);
            p.info(fmt::format("  reader says: card clock {} kHz; features 0x{:04X} ({})", GetUlong(info.data, 4), features,
                               f.empty() ? "none" : f));
            j["card_clock_khz"] = GetUlong(info.data, 4);
            j["features"] = features;
        } else {
            p.info(fmt::format("  reader says: nothing (information state {})", state));
        }
    } else {
        p.info("  reader says: " + NtStatusText(info.status));
    }
    p.record(j);
}

// GET_STATE, with its record.
ULONG CardState(Session& s, const std::string& verb) {
    // A failed or short reply becomes SCARD_UNKNOWN, which ranks below SCARD_ABSENT, so callers
    // comparing with SCARD_ABSENT treat it as no card. The record keeps the request's real status.
    Reply r = s.control(IOCTL_SMARTCARD_GET_STATE, {}, 4);
    const ULONG state = r.ok() && r.data.size() >= 4 ? GetUlong(r.data) : SCARD_UNKNOWN;
    nlohmann::ordered_json j = RequestRecord(verb, r);
    j["state"] = CardStateText(state);
    s.printer().record(j);
    return state;
}

}  // namespace

// Any text other than t0 or t1 asks for both protocols and leaves the choice to the driver.
ULONG ProtocolMask(const std::string& protocol) {
    if (protocol == "t0") return SCARD_PROTOCOL_T0;
    if (protocol == "t1") return SCARD_PROTOCOL_T1;
    return SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;
}

std::string CheckProfile(const std::string& profile) { return CheckCardProfile(profile); }

int ListCards(std::ostream& out) {
    size_t width = 4;  // "none"
    for (const emu::CardProfileInfo& c : emu::CardProfiles()) width = std::max(width, c.name.size());
    // The column must fit the profile names and the forms added by hand below. "memory:FILE", with
    // 11 characters, is the longest of those, so it is enough to measure that one.
    const size_t ownWidth = std::string("memory:FILE").size();
    width = std::max(width, ownWidth);
    out << "Card profiles (--card PROFILE; those with :N take the block or command number):\n";
    for (const emu::CardProfileInfo& c : emu::CardProfiles()) out << fmt::format("  {:<{}}  {}\n", c.name, width, c.description);
    out << fmt::format("  {:<{}}  {}\n", "atr:HEX", width, "a processor card that answers with this ATR (T=0/T=1 as it says)");
    out << fmt::format("  {:<{}}  {}\n", "memory:FILE", width,
                       "the memory card kept in FILE (516 bytes; made from 'memory' when missing, written back at the end)");
    out << fmt::format("  {:<{}}  {}\n", "none", width, "no card in the slot");
    return kExitOk;
}

// ------------------------------------------------------------------ list
std::string CheckDevice(const GlobalOptions& g) {
    // Returns an empty string when the options go together, otherwise the message to print.
    // Without --device there is nothing to check, as the limits below concern a real reader.
    if (g.device.empty()) return "";
    usb::DeviceSelector sel;
    std::string why;
    if (!usb::ParseDeviceSelector(g.device, &sel, &why)) return "--device: " + why;
    if (g.virtualTime) return "--virtual-time cannot be used with --device: a real reader runs in real time";
    if (g.cardGiven) return "--card chooses the emulated reader's card; with --device, the card is the one in the reader";
    return "";
}

int RunList(const std::vector<std::string>& idTexts, std::ostream& out, std::ostream& err) {
    // The built-in reader's identity is always searched for; --id adds to the list and does not
    // replace it.
    std::vector<std::pair<uint16_t, uint16_t>> ids = {{usb::kReaderVendorId, usb::kReaderProductId}};
    for (const std::string& t : idTexts) {
        usb::DeviceSelector sel;
        std::string why;
        // The text is parsed as a device selector, a syntax that also has a bus and address form.
        // Checking the kind keeps such a selector from being taken for a vendor and product id.
        if (!usb::ParseDeviceSelector("usb:" + t, &sel, &why) || sel.kind != usb::DeviceSelector::Kind::Identity) {
            err << "vortanex list: --id " << t << " is not VVVV:PPPP (vendor and product id, four hex digits each)\n";
            return kExitUsage;
        }
        ids.emplace_back(sel.vendorId, sel.productId);
    }
    std::vector<usb::UsbDeviceEntry> found;
    std::string error;
    if (!usb::ListUsbDevices(ids, &found, &error)) {
        err << "vortanex list: " << error << "\n";
        return kExitFailed;
    }
    // Finding nothing is a valid result, so it goes to out with kExitOk, along with the ids that
    // were searched for. A search that could not be made failed above.
    if (found.empty()) {
        out << "No reader found (looked for";
        for (auto& [v, pid] : ids) out << fmt::format(" {:04x}:{:04x}", v, pid);
        out << ")\n";
        return kExitOk;
    }
    for (const usb::UsbDeviceEntry& e : found) {
        std::string names;
        // A device that can't be opened is still listed, with the reason in place of its names, so
        // a permission problem doesn't look like a missing reader.
        if (e.openError) names = "cannot be opened: " + usb::LibusbErrorText(e.openError);
        else if (!e.manufacturer.empty() || !e.product.empty())
            names = fmt::format("\"{}\" \"{}\"{}", e.manufacturer, e.product, e.serial.empty() ? "" : " serial " + e.serial);
        out << fmt::format("usb:{}:{}  {:04x}:{:04x}  {}{}{}\n", e.bus, e.address, e.vendorId, e.productId, e.path,
                           names.empty() ? "" : "  ", names);
    }
    return kExitOk;
}

// ------------------------------------------------------------------ decode
int RunDecode(const std::vector<std::string>& atrs, bool json, std::ostream& out, std::ostream& err) {
    // All arguments are parsed before anything is printed, so a typo in the last ATR doesn't leave
    // half the output behind.
    std::vector<Bytes> parsed;
    for (size_t i = 0; i < atrs.size(); ++i) {
        std::string why;
        std::optional<Bytes> b = ParseHex(atrs[i], &why);
        if (!b) {
            err << fmt::format("vortanex decode: ATR {} ('{}') is not hex: {}\n", i + 1, atrs[i], why);
            return kExitUsage;
        }
        parsed.push_back(*b);
    }
    int rc = kExitOk;
    for (size_t i = 0; i < parsed.size(); ++i) {
        // An invalid ATR makes the exit code a failure, but it is still described and so are those
        // after it, as the description is what shows where it goes wrong.
        if (!JudgeAtr(parsed[i]).valid) rc = kExitFailed;
        if (json) {
            out << AtrJson(parsed[i]).dump() << "\n";
        } else {
            if (i) out << "\n";
            out << DescribeAtr(parsed[i]);
        }
    }
    return rc;
}

// ------------------------------------------------------------------ info
int RunInfo(const GlobalOptions& g, std::ostream& out, std::ostream& err) {
    // Without a trace stream of its own the trace goes to err, which keeps out free for results
    // and, with --json, parseable line by line. The other verbs set up their Printer the same way.
    Printer p(out, g.verbosity, g.json, g.traceOut ? g.traceOut : &err);
    return WithSession(g, g.card, p, err, [&](Session& s) {
        p.info("Reader");
        ShowReader(s, p);
        p.info("Card");
        // An empty slot is not an error here, unlike in the verbs that call RequireCard: the state
        // is simply part of the answer.
        const ULONG state = CardState(s, "info");
        p.line(fmt::format("  state:       {}", CardStateText(state)));
        // g.card names the emulated reader's profile and says nothing about the card in a real
        // reader, so it is left out there.
        if (state > SCARD_ABSENT && !s.realDevice()) p.info(fmt::format("  in the slot: virtual card '{}'", g.card));
        return kExitOk;
    });
}

// ------------------------------------------------------------------ atr
int RunAtr(const GlobalOptions& g, bool warm, std::ostream& out, std::ostream& err) {
    Printer p(out, g.verbosity, g.json, g.traceOut ? g.traceOut : &err);
    return WithSession(g, g.card, p, err, [&](Session& s) {
        if (!RequireCard(s, err)) return kExitFailed;
        // Every answer the reader delivered, labelled with the reset that
        // brought it and what the driver made of it.
        auto show = [&](const Reply& r) {
            const std::vector<ResetAttempt> resets = s.resets();
            // A real reader's packets are not seen one by one: the answer
            // the driver returned is all there is to show.
            if (resets.empty() && r.ok()) {
                // A successful cold reset isn't shown when a warm one was asked for, so when warm
                // is set the reply that gets here is the warm one.
                p.line(r.code == IOCTL_SMARTCARD_POWER && warm ? "Warm reset" : "Cold reset");
                if (p.verbosity() == 0) p.line(Hex(r.data));
                else p.raw(DescribeAtr(r.data));
            }
            for (size_t i = 0; i < resets.size(); ++i) {
                const ResetAttempt& a = resets[i];
                const bool last = i + 1 == resets.size();
                // A warm attempt after the first, in a request that asked for a cold reset, is one
                // the driver made by itself. With --warm the user asked for it, so it gets no such
                // label.
                const std::string label = fmt::format("{} reset{}", a.warm ? "Warm" : "Cold",
                                                      a.warm && !warm && i > 0 ? " (the driver's retry)" : "");
                // When the request succeeded, its last attempt is the one the driver took. An
                // earlier attempt falls through to the branches below, where it is shown as
                // refused or unanswered.
                if (last && r.ok()) {
                    p.line(label);
                    if (p.verbosity() == 0) p.line(Hex(r.data));
                    else p.raw(DescribeAtr(r.data));
                } else if (a.atr.size() > 1) {
                    const AtrJudgement j = DriverJudgesAtr(a.atr, g.emv, a.warm);
                    p.line(fmt::format("{}: {}", label, Hex(a.atr)));
                    // The driver's judgement can accept an ATR that is still not usable, so the
                    // reason comes from the verdict in that case and from the judgement otherwise.
                    p.info(fmt::format("  refused by the driver{}: {}", g.emv ? " (EMV mode)" : "",
                                       j.accepted ? DriverVerdictFor(a.atr).notUsable : j.why));
                } else {
                    // Covers both an empty answer and the single byte with which the reader
                    // reports a failed reset.
                    p.line(fmt::format("{}: no answer", label));
                }
            }
        };
        Reply r = Reset(s, g, SCARD_COLD_RESET, "atr");
        // The cold reset is needed before a warm one, as a warm reset works on a powered card.
        // With --warm it is only preparation, so it is shown when it fails and otherwise left out.
        if (!warm || !r.ok()) show(r);
        if (!r.ok()) return FailedWith(err, "cold reset", r.status, ResetFailure(s, g, r.status));
        if (warm) {
            r = Reset(s, g, SCARD_WARM_RESET, "atr");
            if (p.verbosity() > 0) p.line("");
            show(r);
            if (!r.ok()) return FailedWith(err, "warm reset", r.status, ResetFailure(s, g, r.status));
        }
        // Leaves the card unpowered before teardown. The result is ignored because the ATR has
        // already been shown.
        s.power(SCARD_POWER_DOWN);
        return kExitOk;
    });
}

// ------------------------------------------------------------------ apdu
int RunApdu(const GlobalOptions& g, const std::vector<std::string>& apdus, std::ostream& out, std::ostream& err) {
    std::vector<Bytes> list;
    for (size_t i = 0; i < apdus.size(); ++i) {
        std::string why;
        std::optional<Bytes> b = ParseHex(apdus[i], &why);
        // Both checks fill why, and the second is skipped when the text isn't hex, so the message
        // names the check that failed. The whole list is checked before the session opens, so no
        // command reaches the card if a later one is malformed.
        if (!b || !WellFormedApdu(*b, &why)) {
            err << fmt::format("vortanex apdu: APDU {} ('{}') is not usable: {}\n", i + 1, apdus[i], why);
            return kExitUsage;
        }
        list.push_back(*b);
    }
    Printer p(out, g.verbosity, g.json, g.traceOut ? g.traceOut : &err);
    return WithSession(g, g.card, p, err, [&](Session& s) {
        if (!RequireCard(s, err)) return kExitFailed;
        ULONG protocol = 0;
        if (int rc = Connect(s, g, "apdu", &protocol, true, err)) return rc;
        p.info("Protocol: " + ProtocolNames(protocol));
        for (const Bytes& apdu : list) {
            ApduOutcome o = SendApdu(s, "apdu", protocol, apdu);
            // Stops at a transport failure and not at a refusal by the card: a status word such as
            // 6A82 is printed and the next APDU follows.
            if (!o.sent) return FailedWith(err, "transmit", o.status, TransmitFailure(o.status));
        }
        s.power(SCARD_POWER_DOWN);
        return kExitOk;
    });
}

// ------------------------------------------------------------------ script
int RunScript(const GlobalOptions& g, const std::string& file, std::istream& stdinStream, std::ostream& out,
              std::ostream& err) {
    const bool fromStdin = file.empty() || file == "-";
    const std::string name = fromStdin ? "standard input" : file;
    std::string text;
    if (fromStdin) {
        text.assign(std::istreambuf_iterator<char>(stdinStream), std::istreambuf_iterator<char>());
        if (stdinStream.bad()) {
            err << "vortanex script: cannot read standard input\n";
            return kExitUsage;
        }
    } else {
        std::error_code ec;
        // On POSIX systems a directory can be opened for reading and fails only at the read, so it
        // is tested for first to give a clear message.
        if (std::filesystem::is_directory(file, ec)) {
            err << "vortanex script: cannot read '" << file << "': it is a directory\n";
            return kExitUsage;
        }
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            err << "vortanex script: cannot read '" << file << "': " << std::strerror(errno) << "\n";
            return kExitUsage;
        }
        std::stringstream ss;
        // An empty file sets the failbit on ss here, because nothing was inserted, and leaves the
        // text empty. That isn't a read error; the script is turned down below for holding no
        // command.
        ss << in.rdbuf();
        if (in.bad()) {
            err << "vortanex script: cannot read '" << file << "'\n";
            return kExitUsage;
        }
        text = ss.str();
    }
    std::vector<ScriptLine> lines;
    std::string error;
    if (!ParseScript(text, &lines, &error)) {
        err << "vortanex script: " << name << ":" << error << "\n";
        return kExitUsage;
    }
    // A script of comments or resets alone is refused as wrong input before a card is powered for
    // it.
    if (CommandCount(lines) == 0) {
        err << "vortanex script: " << name << " holds no command\n";
        return kExitUsage;
    }
    Printer p(out, g.verbosity, g.json, g.traceOut ? g.traceOut : &err);
    return WithSession(g, g.card, p, err, [&](Session& s) {
        if (!RequireCard(s, err)) return kExitFailed;
        ULONG protocol = 0;
        if (int rc = Connect(s, g, "script", &protocol, false, err)) return rc;
        p.info("Using " + ProtocolNames(protocol) + " protocol");
        size_t commands = 0, checks = 0, mismatches = 0;
        for (const ScriptLine& l : lines) {
            // As scriptor does with a file: each line as read, then what was
            // sent and what came back.
            if (!fromStdin) {
                std::istringstream src(l.source);
                for (std::string sl; std::getline(src, sl);) p.info(sl);
            }
            if (l.kind == ScriptLine::Kind::Text) continue;
            // Leaves the loop and not the function, so the power-down, the summary and the
            // mismatch check below still run.
            if (l.kind == ScriptLine::Kind::Exit) break;
            if (l.kind == ScriptLine::Kind::Reset || l.kind == ScriptLine::Kind::ResetCold) {
                const bool cold = l.kind == ScriptLine::Kind::ResetCold;
                p.line(cold ? "> RESET COLD" : "> RESET");
                // Connect has already made a cold reset, and in EMV mode the driver makes only one
                // per card until the card is powered down. Without this step the second one would
                // be refused.
                if (cold) s.power(SCARD_POWER_DOWN);
                Reply r = Reset(s, g, cold ? SCARD_COLD_RESET : SCARD_WARM_RESET, "script");
                if (!r.ok())
                    return FailedWith(err, fmt::format("{}:{}: {} reset", name, l.line, cold ? "cold" : "warm"), r.status,
                                      ResetFailure(s, g, r.status));
                p.line("< OK: " + Hex(r.data));
                const ULONG asked = ProtocolMask(g.protocol);
                // A reset ends the protocol selected before it, so it has to be chosen again
                // before the next APDU. The result replaces protocol, because the card may settle
                // on another one this time.
                Reply sel = s.setProtocol(asked);
                nlohmann::ordered_json j = RequestRecord("script", sel);
                j["line"] = l.line;
                if (sel.ok()) j["protocol"] = ProtocolNames(GetUlong(sel.data));
                p.record(j);
                if (!sel.ok())
                    return FailedWith(err, fmt::format("{}:{}: selecting the protocol", name, l.line), sel.status,
                                      ProtocolFailure(sel.status, asked, r.data));
                protocol = GetUlong(sel.data);
                continue;
            }
            ++commands;
            nlohmann::ordered_json extra;
            // Serves both ways: SendApdu merges the line number into its record and returns the
            // full record in extra, which then gets the outcome of the check before it is written
            // at the end of the loop.
            extra["line"] = l.line;
            ApduOutcome o = SendApdu(s, "script", protocol, l.apdu, "", ApduStyle::Scriptor, &extra);
            if (!o.sent) return FailedWith(err, fmt::format("{}:{}: transmit", name, l.line), o.status, TransmitFailure(o.status));
            // A failed check is counted and the script goes on, so one run shows all mismatches;
            // the exit code is decided after the loop.
            if (l.expect) {
                ++checks;
                // An expectation of length four is compared with SW1 SW2 alone, so any data is
                // ignored. Any other length is compared with the whole response, data and status
                // word together.
                const bool swOnly = l.expect->size() == 4;
                const bool match = swOnly ? StatusMatches(*l.expect, o.sw1, o.sw2) : ResponseMatches(*l.expect, o.response);
                extra["expected"] = l.expectText;
                extra["match"] = match;
                if (match) {
                    p.info(fmt::format("  expected {}: ok", l.expectText));
                } else {
                    ++mismatches;
                    p.line(fmt::format("  MISMATCH at line {}: expected {}, the card answered {}", l.line, l.expectText,
                                       swOnly ? fmt::format("{:02X}{:02X}", o.sw1, o.sw2) : HexCompact(o.response)));
                }
            }
            p.record(extra);
        }
        s.power(SCARD_POWER_DOWN);
        p.info(fmt::format("{}, {}, {}", Plural(commands, "command"), Plural(checks, "check"), Plural(mismatches, "mismatch")));
        if (mismatches) {
            err << fmt::format("vortanex script: {} of {} did not hold\n", mismatches, Plural(checks, "check"));
            return kExitFailed;
        }
        return kExitOk;
    });
}

// ------------------------------------------------------------------ monitor
bool ParseCardMove(const std::string& text, const std::string& defaultProfile, CardMove* move, std::string* error) {
    // Splits at the first colon for the time and at the next for the action, and takes the rest as
    // the profile. "1500:insert:atr:3B00" therefore gives 1500 ms and the profile "atr:3B00", with
    // its own colon kept.
    const size_t c1 = text.find(':');
    if (c1 == std::string::npos) {
        *error = "card move '" + text + "' must be MS:insert[:PROFILE] or MS:remove";
        return false;
    }
    std::string why;
    // The limit is one day, 86400000 ms.
    auto ms = ParseNumber(text.substr(0, c1), 24u * 3600 * 1000, &why);
    if (!ms) {
        *error = "card move '" + text + "': the time " + why + " (milliseconds from the start)";
        return false;
    }
    const std::string rest = text.substr(c1 + 1);
    const size_t c2 = rest.find(':');
    const std::string what = rest.substr(0, c2);
    move->atMs = *ms;
    // A remove takes no profile, so "remove:t1" isn't matched here and ends in the error at the
    // bottom.
    if (what == "remove" && c2 == std::string::npos) {
        move->insert = false;
        return true;
    }
    if (what == "insert") {
        move->insert = true;
        move->profile = c2 == std::string::npos ? defaultProfile : rest.substr(c2 + 1);
        // An insert must name a card that can be put in, so "none" is refused. File-backed memory
        // cards are refused too, because WithSession writes back only the image named by --card.
        // The default profile goes through the same check.
        if (move->profile == "none" || !MemoryImageFile(move->profile).empty() || !CheckCardProfile(move->profile).empty()) {
            *error = "card move '" + text + "': unknown card profile '" + move->profile + "' (vortanex --list-cards shows them" +
                     (MemoryImageFile(move->profile).empty() ? ")" : "; memory:FILE goes with --card only)");
            return false;
        }
        return true;
    }
    *error = "card move '" + text + "': '" + rest + "' is neither insert[:PROFILE] nor remove";
    return false;
}

namespace {

// A signal handler may portably write only a volatile sig_atomic_t or a lock-free atomic. The
// handler therefore does nothing but set this flag, and the monitor's loop polls it.
volatile std::sig_atomic_t gStopRequested = 0;
extern "C" void OnStopSignal(int) { gStopRequested = 1; }

// SIGINT and SIGTERM set a flag for the duration of a watch.
class StopSignals {
public:
    StopSignals() {
        // Cleared before the handlers are installed; the other way round, a signal that arrived in
        // between would be lost.
        gStopRequested = 0;
        struct sigaction sa {};
        sa.sa_handler = OnStopSignal;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGINT, &sa, &oldInt_);
        sigaction(SIGTERM, &sa, &oldTerm_);
    }
    // Puts back the handlers found at construction, so Ctrl-C regains its former effect once the
    // watch is over. The flag is shared by the process, so one object at a time is the rule.
    ~StopSignals() {
        sigaction(SIGINT, &oldInt_, nullptr);
        sigaction(SIGTERM, &oldTerm_, nullptr);
    }
    bool requested() const { return gStopRequested != 0; }

private:
    struct sigaction oldInt_ {}, oldTerm_ {};
};

}  // namespace

int RunMonitor(const GlobalOptions& g, const std::vector<std::string>& moveTexts, const std::optional<std::string>& forText, std::ostream& out,
               std::ostream& err) {
    // The profile used for inserts that name none. An empty slot or a memory card file can't serve
    // as one, so "t1" stands in for them.
    const std::string profile = g.card == "none" || !MemoryImageFile(g.card).empty() ? "t1" : g.card;
    uint64_t forMs = 0;
    const bool forever = !forText;
    if (!forever) {
        std::string why;
        auto v = ParseNumber(*forText, 0xFFFFFFFFu, &why);
        // Zero is refused because the watch would be over before it began. The upper limit keeps
        // the later conversion to microseconds well within 64 bits.
        if (!v || *v == 0) {
            err << "vortanex monitor: --for takes milliseconds, 1 to 4294967295: " << (v ? "'0' is none" : why) << "\n";
            return kExitUsage;
        }
        forMs = *v;
    }
    std::vector<CardMove> moves;
    for (const std::string& t : moveTexts) {
        CardMove m;
        std::string error;
        if (!ParseCardMove(t, profile, &m, &error)) {
            err << "vortanex monitor: " << error << "\n";
            return kExitUsage;
        }
        moves.push_back(m);
    }
    // The session's insertCard and removeCard do nothing with a real reader, so accepting moves
    // would announce events that could not happen.
    if (!g.device.empty() && !moveTexts.empty()) {
        err << "vortanex monitor: --move needs the emulated reader; with a real one, move the card by hand\n";
        return kExitUsage;
    }
    // A vicc card comes and goes with vicc itself, a real reader's card by hand: no moves of our own.
    if (moveTexts.empty() && g.device.empty() && !emu::ViccProfilePort(g.card))
        moves = {{1000, false, ""}, {2000, true, profile}, {3000, false, ""}};
    // Stable, so moves given for the same millisecond keep their order on the command line: a
    // remove followed by an insert at 500 stays a swap of cards.
    std::stable_sort(moves.begin(), moves.end(), [](const CardMove& a, const CardMove& b) { return a.atMs < b.atMs; });

    Printer p(out, g.verbosity, g.json, g.traceOut ? g.traceOut : &err);
    // Installed before the session and destroyed after it, so a Ctrl-C during start or teardown
    // also sets the flag and does not kill the process with the reader still open.
    StopSignals signals;
    return WithSession(
        g, g.card, p, err,
        [&](Session& s) {
            // The moves carry absolute host times, so they are offset from this moment: a move at
            // 2000 ms is due at t0 + 2000000 us. Taking t0 after the start keeps the loading time
            // out of the schedule.
            const uint64_t t0 = host::nowUs();
            for (const CardMove& m : moves) {
                if (m.insert) s.insertCard(m.profile, t0 + m.atMs * 1000);
                else s.removeCard(t0 + m.atMs * 1000);
            }
            auto stamp = [&] { return fmt::format("{:>10} ms", Ms(host::nowUs() - t0)); };
            p.info(fmt::format("Watching {} {}; {} scheduled", s.deviceName(),
                               forever ? std::string("until Ctrl-C") : fmt::format("for {} ms", forMs),
                               Plural(moves.size(), "card move")));
            ULONG state = CardState(s, "monitor");
            // Shows the ATR and powers the card down again, so that each showing starts from an
            // unpowered card. A card that doesn't answer is reported and the watch goes on.
            auto showCard = [&] {
                Reply atr = Reset(s, g, SCARD_COLD_RESET, "monitor");
                if (atr.ok()) {
                    p.info(std::string(15, ' ') + "ATR: " + Hex(atr.data));
                    s.power(SCARD_POWER_DOWN);
                } else {
                    p.info(std::string(15, ' ') + "no answer to reset: " + StatusWithReason(atr.status, ResetFailure(s, g, atr.status)));
                }
            };
            p.line(fmt::format("{}  {}", stamp(), state > SCARD_ABSENT ? "card present" : "no card"));
            if (state > SCARD_ABSENT) showCard();
            // Without --for this equals t0 and means nothing, so every use of it is guarded by
            // !forever.
            const uint64_t endUs = t0 + forMs * 1000;
            bool stopped = false;
            while (!stopped) {
                const bool present = state > SCARD_ABSENT;
                if (!forever && host::nowUs() >= endUs) break;
                // Waits for the opposite of the present state, so the request stays pending until
                // the card moves.
                const ULONG code = present ? IOCTL_SMARTCARD_IS_ABSENT : IOCTL_SMARTCARD_IS_PRESENT;
                host::Request req = s.controlAsync(code, {}, 0);
                // Waits in slices, so that a signal or the end of the watch is
                // seen while the card stays where it is.
                while (!req.done()) {
                    if (signals.requested() || s.readerGone() || (!forever && host::nowUs() >= endUs)) break;
                    int64_t slice = 100;
                    // Rounds the time left up to whole milliseconds, so 1500 us becomes 2 ms.
                    // Rounding down would end with waits of zero that spin until the end; the
                    // lower bound of 1 in the wait guards against the same.
                    if (!forever) slice = std::min<int64_t>(slice, static_cast<int64_t>((endUs - host::nowUs() + 999) / 1000));
                    req.wait(std::max<int64_t>(slice, 1));
                }
                if (!req.done()) {
                    // Cancelling only asks for the request to end, so the second wait lets it
                    // complete. A request still pending at teardown could be counted among the
                    // things left behind.
                    req.cancel();
                    req.wait();
                    if (s.readerGone()) p.line(fmt::format("{}  reader unplugged", stamp()));
                    stopped = true;
                    break;
                }
                Reply done;
                done.code = code;
                done.atUs = host::nowUs();
                done.status = req.status();
                // Pulling a real reader out makes the pending request fail, so that is checked
                // before the failure is treated as an error. Returning kExitOk is fine here
                // because WithSession turns readerGone() into a failure.
                if (!NT_SUCCESS(req.status()) && s.readerGone()) {
                    p.line(fmt::format("{}  reader unplugged", stamp()));
                    break;
                }
                if (!NT_SUCCESS(req.status())) {
                    p.record(RequestRecord("monitor", done));
                    err << "vortanex monitor: waiting for the card failed: " << NtStatusText(req.status()) << "\n";
                    return kExitFailed;
                }
                // Either kind of tracking request completes on any card event:
                // the state after it is what counts.
                const ULONG now = CardState(s, "monitor");
                const bool isPresent = now > SCARD_ABSENT;
                std::string event;
                // The state before and after are compared because the card can move twice before
                // it is read. If it was present and still is, although the request completed, it
                // must have gone and come back.
                if (present) event = isPresent ? "card removed and inserted again" : "card removed";
                else event = isPresent ? "card inserted" : "card inserted and removed again";
                nlohmann::ordered_json j = RequestRecord("monitor", done);
                j["event"] = event;
                j["state"] = CardStateText(now);
                p.record(j);
                p.line(fmt::format("{}  {}", stamp(), event));
                // Chooses the next request's direction. It was read before showCard(), which
                // changes the power state but not whether the card is there.
                state = now;
                if (isPresent) showCard();
            }
            p.info(fmt::format("{}  {}", stamp(), signals.requested() ? "stopped" : "done"));
            (void)stopped;
            return kExitOk;
        },
        true);
}

// ------------------------------------------------------------------ mem
namespace {

// What the driver did in a memory-card request that failed: its status byte
// and, when the reader answered with a status of its own, that result.
std::string MemoryFailure(Session& s, NTSTATUS status) {
    // Copied before the request on the next line, because the session keeps the reader's status
    // for its last request only and asking for the driver's status byte is a request too.
    const std::optional<Bytes> readerStatus = s.lastReaderStatus();
    Reply last = s.control(IOCTL_MEM_GET_LAST_STATUS, {}, 1);
    // The driver's status byte, or -1 when it couldn't be read, so that the comparisons below fail
    // and the text leaves the byte out.
    const int byte = last.ok() && !last.data.empty() ? last.data[0] : -1;
    std::string why;
    // The request's own status decides first, as a pulled card or a short answer explains more
    // than the status byte does. Byte 1 counts only together with STATUS_INVALID_DEVICE_REQUEST.
    if (status == STATUS_NO_MEDIA) why = "the card was pulled out during the request";
    else if (status == STATUS_TIMEOUT) why = "the reader sent fewer bytes than asked for";
    else if (byte == 1 && status == STATUS_INVALID_DEVICE_REQUEST) why = "no memory card is selected (no card, or it was pulled out)";
    else if (byte == 2) why = "the reader sent something other than data in the middle of the answer";
    else if (byte == 3 || byte == 4) {
        why = "the reader did not answer with what the driver expected";
        // Byte 3 or 4 says only that the answer was unexpected. If the reader's last packet was a
        // memory result, its code gives the real cause, such as 05, "PIN required".
        if (readerStatus && (*readerStatus)[1] == emu::kRspMemResult)
            why = fmt::format("the reader answered with its result {:02X} ({}) instead of data", (*readerStatus)[2],
                              MemoryResultMeaning((*readerStatus)[2]));
    } else {
        why = NtStatusMeaning(status);
    }
    if (byte >= 0) why += fmt::format(" (last memory status {})", byte);
    return why;
}

}  // namespace

int RunMem(const GlobalOptions& g, const MemArgs& a, std::ostream& out, std::ostream& err) {
    std::string why;
    uint32_t address = 0, length = 0, pin = 0;
    Bytes data;
    if (a.zone > 2) {
        err << "vortanex mem " << a.op << ": --zone is 0 (main memory), 1 (protection) or 2 (security), not " << a.zone << "\n";
        return kExitUsage;
    }
    if (a.op == "read" || a.op == "write") {
        // Only the 32-bit range is checked here; whether the address exists depends on the card
        // and the zone, and comes back as a result such as 03, "address out of range".
        auto v = ParseNumber(a.address, 0xFFFFFFFFu, &why);
        if (!v) {
            err << "vortanex mem " << a.op << ": address " << why << "\n";
            return kExitUsage;
        }
        address = *v;
    }
    if (a.op == "read") {
        auto v = ParseNumber(a.length, 256, &why);
        if (!v || *v == 0) {
            err << "vortanex mem read: the length must be 1 to 256 bytes" << (v ? "" : ": " + why) << "\n";
            return kExitUsage;
        }
        length = *v;
    }
    if (a.op == "write") {
        auto b = ParseHex(a.data, &why);
        if (!b) {
            err << "vortanex mem write: the data is not hex: " << why << "\n";
            return kExitUsage;
        }
        // The limit is enforced before the session opens because the data is later copied into a
        // request of fixed size.
        if (b->size() > MEM_WRITE_MAX_DATA) {
            err << "vortanex mem write: at most 256 bytes in one write, " << b->size() << " given\n";
            return kExitUsage;
        }
        data = *b;
    }
    // An empty PIN would still be sent, and on a real card a wrong PIN burns a
    // try: refuse it here.
    if (a.op == "verify" || a.pinGiven) {
        auto b = ParseHex(a.pin, &why);
        if (!b || b->size() > 4) {
            err << "vortanex mem: the PIN must be 1 to 4 bytes of hex (e.g. 123456)" << (b ? "" : ": " + why) << "\n";
            return kExitUsage;
        }
        // Packs the bytes with the first one highest, so 123456 becomes 0x123456. Four bytes fill
        // the 32-bit operand, and one more would push the first out.
        for (uint8_t x : *b) pin = pin << 8 | x;
    }

    // Without --card the slot gets a memory card and not the general default, as the requests
    // below work on nothing else.
    const std::string card = g.cardGiven ? g.card : "memory";
    Printer p(out, g.verbosity, g.json, g.traceOut ? g.traceOut : &err);
    return WithSession(g, card, p, err, [&](Session& s) {
        if (!RequireCard(s, err)) return kExitFailed;
        // Explains a failure, records it as JSON and prints it. MemoryFailure sends a request of
        // its own, so this has to be called before any other request follows the failed one.
        auto failed = [&](const std::string& what, const Reply& r) {
            // A request can succeed and still bring no answer: the driver then
            // stored nothing because the reader's reply was not the one expected.
            const std::string explanation =
                r.ok() ? "the request succeeded but the driver returned no answer: the reader replied with something "
                         "other than the status or data expected"
                       : MemoryFailure(s, r.status);
            nlohmann::ordered_json j = RequestRecord("mem", r);
            j["explanation"] = explanation;
            p.record(j);
            if (r.ok()) {
                err << "vortanex: " << what << " brought no answer: " << explanation << "\n";
                return kExitFailed;
            }
            return FailedWith(err, what, r.status, explanation);
        };
        // Selecting comes before every other operation, because the driver refuses memory requests
        // while no memory card is selected. Two things can go wrong: the request may fail, or it
        // may succeed and bring a nonzero result from the reader.
        Reply sel = s.control(IOCTL_MEM_SELECT, {0x00}, 1);
        if (!sel.ok()) return failed("selecting the memory card", sel);
        const uint8_t selResult = sel.data.empty() ? 0xFF : sel.data[0];
        nlohmann::ordered_json sj = RequestRecord("mem", sel);
        sj["result"] = fmt::format("{:02X}", selResult);
        sj["meaning"] = MemoryResultMeaning(selResult);
        p.record(sj);
        if (selResult != 0) {
            err << fmt::format("vortanex mem: the reader refused the memory card: result {:02X}, {}\n", selResult,
                               MemoryResultMeaning(selResult));
            return kExitFailed;
        }
        p.info("Memory card selected");
        if (a.op == "select") {
            Reply atr = s.control(IOCTL_MEM_GET_ATR, {}, MEM_ATR_REPLY_SIZE);
            // The reply starts with one byte that isn't part of the answer, so the four answer
            // bytes are at offsets 1 to 4 and at least five bytes are needed.
            if (!atr.ok() || atr.data.size() < 5) return failed("reading the memory card's answer", atr);
            const Bytes answer(atr.data.begin() + 1, atr.data.begin() + 5);
            nlohmann::ordered_json aj = RequestRecord("mem", atr);
            aj["atr"] = HexCompact(answer);
            p.record(aj);
            p.line("ATR: " + Hex(answer));
            Reply q = s.control(IOCTL_MEM_QUERY, {}, 1);
            // The query is extra information: its outcome is recorded, but a failure doesn't
            // change the exit code.
            p.record(RequestRecord("mem", q));
            if (q.ok() && !q.data.empty()) p.line(fmt::format("Query: {:02X}", q.data[0]));
            return kExitOk;
        }
        // Shared by the verify operation and by a write with a PIN. It prints the result itself
        // and returns kExitFailed both for a failed request and for a refused PIN. Each call
        // presents the PIN once, so it must not be repeated as a retry: a wrong one costs a try.
        auto verify = [&]() -> int {
            Bytes req(MEM_OP_REQUEST_MIN, 0);
            // The number goes out lowest byte first, so the PIN 123456 is sent as 56 34 12 00.
            PutUlong(req, MEM_OP_OPERAND_OFFSET, pin);
            Reply r = s.control(IOCTL_MEM_OP_1C, req, 1);
            if (!r.ok() || r.data.empty()) return failed("PIN verification", r);
            nlohmann::ordered_json j = RequestRecord("mem", r);
            j["result"] = fmt::format("{:02X}", r.data[0]);
            j["meaning"] = MemoryResultMeaning(r.data[0]);
            p.record(j);
            p.line(fmt::format("PIN: {:02X}, {}", r.data[0], MemoryResultMeaning(r.data[0])));
            return r.data[0] == 0 ? kExitOk : kExitFailed;
        };
        if (a.op == "verify") {
            const int rc = verify();
            if (rc) err << "vortanex mem verify: the card did not accept the PIN\n";
            return rc;
        }
        if (a.op == "read") {
            // Zeroed at full size first, so bytes that aren't set below go out as 0. The length
            // stands both in the request, for the reader, and in the call, as the size of the
            // output buffer.
            Bytes req(MEM_READ_REQUEST_MIN, 0);
            req[0] = static_cast<uint8_t>(a.zone);
            PutUlong(req, MEM_READ_LENGTH_OFFSET, length);
            PutUlong(req, MEM_READ_OPERAND_OFFSET, address);
            Reply r = s.control(IOCTL_MEM_READ, req, length);
            // A read returns the bytes themselves without a result byte. When the reader refuses
            // it, the request fails, and failed() finds the reader's result through MemoryFailure.
            if (!r.ok()) return failed(fmt::format("reading {} from address {} of zone {}", Plural(length, "byte"), address, a.zone), r);
            nlohmann::ordered_json j = RequestRecord("mem", r);
            j["zone"] = a.zone;
            j["address"] = address;
            p.record(j);
            p.info(fmt::format("Zone {}, {} from address {}:", a.zone, Plural(r.data.size(), "byte"), address));
            p.raw(HexLines(r.data, "  "));
            return kExitOk;
        }
        // write
        if (a.pinGiven)
            if (int rc = verify()) return rc;
        // Reached only if the PIN was accepted or none was given, so a refused PIN means that
        // nothing is written. The request has one size whatever the amount of data; the length
        // field says how much of it counts.
        Bytes req(MEM_WRITE_REQUEST_MIN, 0);
        req[0] = static_cast<uint8_t>(a.zone);
        std::copy(data.begin(), data.end(), req.begin() + MEM_WRITE_DATA_OFFSET);
        PutUlong(req, MEM_WRITE_LENGTH_OFFSET, static_cast<ULONG>(data.size()));
        PutUlong(req, MEM_WRITE_OPERAND_OFFSET, address);
        Reply r = s.control(IOCTL_MEM_WRITE, req, 1);
        if (!r.ok() || r.data.empty()) return failed("the write", r);
        nlohmann::ordered_json j = RequestRecord("mem", r);
        j["result"] = fmt::format("{:02X}", r.data[0]);
        j["meaning"] = MemoryResultMeaning(r.data[0]);
        p.record(j);
        p.line(fmt::format("Write of {} at {} of zone {}: {:02X}, {}", Plural(data.size(), "byte"), address, a.zone, r.data[0],
                           MemoryResultMeaning(r.data[0])));
        // The request can succeed while the card refuses the bytes, so the result byte decides the
        // exit code: 04, for example, means write-protected.
        if (r.data[0] != 0) {
            err << "vortanex mem write: the card refused the write: " << MemoryResultMeaning(r.data[0]) << "\n";
            return kExitFailed;
        }
        return kExitOk;
    });
}

// ------------------------------------------------------------------ scenario
int RunScenarios(const GlobalOptions& g, const std::vector<std::string>& files, const ScenarioArgs& a,
                 std::ostream& out, std::ostream& err) {
    // Every file is read and parsed first: a file that cannot be read, does not
    // parse or holds no step is a wrong input, and nothing runs.
    std::vector<scenario::Scenario> parsed;
    for (const std::string& f : files) {
        std::error_code ec;
        if (std::filesystem::is_directory(f, ec)) {
            err << "vortanex scenario: cannot read '" << f << "': it is a directory\n";
            return kExitUsage;
        }
        std::ifstream in(f, std::ios::binary);
        if (!in) {
            err << "vortanex scenario: cannot read '" << f << "': " << std::strerror(errno) << "\n";
            return kExitUsage;
        }
        std::stringstream ss;
        ss << in.rdbuf();
        scenario::Scenario sc;
        scenario::ParseError e;
        if (!scenario::ParseScenario(ss.str(), f, &sc, &e)) {
            err << "vortanex scenario: " << f << ":" << e.line << ": " << e.message << "\n";
            return kExitUsage;
        }
        if (sc.steps.empty()) {
            // A file without steps would pass without testing anything, so it counts as wrong
            // input.
            err << "vortanex scenario: " << f << " holds no step\n";
            return kExitUsage;
        }
        parsed.push_back(std::move(sc));
    }
    scenario::RunnerOptions opt;
    opt.entry = DriverEntry;
    opt.trace = g.trace;
    opt.traceOut = g.traceOut ? g.traceOut : &err;
    opt.failAlloc = a.failAlloc;
    opt.pcap = g.pcap;
    // A hang stops the process: the file's FAIL line is printed first.
    opt.stopOut = &out;
    bool all = true;
    for (size_t i = 0; i < files.size(); ++i) {
        // Each seed of a range is a run of its own; the file fails at the
        // first seed that fails it.
        scenario::Outcome o;
        // Starts again at the first seed for each file. With seeds 3 to 5 the runs use 3, 4 and 5,
        // and the loop ends when 5 is no longer below lastSeed. It runs at least once, and a
        // failure leaves o describing the seed that failed.
        uint64_t seed = a.firstSeed;
        do {
            opt.seed = seed;
            o = scenario::RunScenario(parsed[i], opt);
        } while (o.passed && seed++ < a.lastSeed);
        if (g.json) {
            nlohmann::ordered_json j;
            j["verb"] = "scenario";
            j["file"] = files[i];
            j["passed"] = o.passed;
            if (!o.passed) {
                j["line"] = o.line;
                j["message"] = o.message;
            }
            // A seed of 0 stands for the host's default and is left out, so the field appears only
            // when there is a number to reproduce the run with.
            if (o.seed) j["seed"] = o.seed;
            if (a.countAlloc) j["allocations"] = o.allocations;
            out << j.dump() << "\n";
        } else {
            if (o.passed) {
                out << "PASS " << files[i];
                if (a.firstSeed != a.lastSeed) out << " (seeds " << a.firstSeed << ".." << a.lastSeed << ")";
                out << "\n";
            } else {
                out << "FAIL " << files[i] << ":" << o.line << ": " << o.message;
                if (o.seed) out << " (seed " << o.seed << ")";
                out << "\n";
            }
            if (a.countAlloc) out << "ALLOCATIONS " << o.allocations << " " << files[i] << "\n";
        }
        // Flushed after each file, so the results so far are visible while the next one runs and
        // survive if it stops the process.
        out.flush();
        // Keeps a failure without stopping the loop: the files after a failed one still run and
        // get their own result.
        all = all && o.passed;
    }
    return all ? kExitOk : kExitFailed;
}

// ------------------------------------------------------------------ the main job
int RunMainJob(const GlobalOptions& g, std::ostream& out, std::ostream& err) {
    Printer p(out, g.verbosity, g.json, g.traceOut ? g.traceOut : &err);
    if (g.device.empty())
        p.info(fmt::format("vortanex: the VORTANEX driver in the host kernel, an emulated reader, virtual card '{}' ({} time)",
                           g.card, g.virtualTime ? "virtual" : "real"));
    else
        p.info(fmt::format("vortanex: the VORTANEX driver in the host kernel, the reader {} through libusb (real time)",
                           g.device));
    return WithSession(
        g, g.card, p, err,
        [&](Session& s) {
            auto stamp = [] { return fmt::format("[{:>9} ms]", Ms(host::nowUs())); };
            p.info("");
            p.info(stamp() + " Reader plugged in and started");
            // The session itself is the result here, so the reader's facts are printed as detail
            // that a quiet run leaves out.
            ShowReader(s, p, false);

            p.info("");
            const ULONG state = CardState(s, "main");
            p.info(fmt::format("{} Card: {}", stamp(), CardStateText(state)));
            if (state <= SCARD_ABSENT) {
                err << "vortanex: no card in the reader, nothing to talk to\n";
                return kExitFailed;
            }
            ULONG protocol = 0;
            Bytes atr;
            {
                Reply r = Reset(s, g, SCARD_COLD_RESET, "main");
                if (!r.ok()) return FailedWith(err, "cold reset", r.status, ResetFailure(s, g, r.status));
                atr = r.data;
                // A quiet run gets the bare ATR on one line, and the others get the decoded
                // description.
                if (p.verbosity() == 0) p.line("ATR: " + Hex(atr));
                else p.raw(Indent(DescribeAtr(atr), "  "));
            }
            p.info("");
            const ULONG asked = ProtocolMask(g.protocol);
            Reply sel = s.setProtocol(asked);
            {
                nlohmann::ordered_json j = RequestRecord("main", sel);
                if (sel.ok()) j["protocol"] = ProtocolNames(GetUlong(sel.data));
                else j["explanation"] = ProtocolFailure(sel.status, asked, atr);
                p.record(j);
            }
            if (!sel.ok()) return FailedWith(err, "protocol selection", sel.status, ProtocolFailure(sel.status, asked, atr));
            protocol = GetUlong(sel.data);
            p.line(fmt::format("{} Protocol {} selected ({})", stamp(), ProtocolNames(protocol), CardStateText(s.cardState())));
            auto f = s.attributeNumber(SCARD_ATTR_CURRENT_F), d = s.attributeNumber(SCARD_ATTR_CURRENT_D);
            auto clk = s.attributeNumber(SCARD_ATTR_CURRENT_CLK);
            if (f && d) p.info(fmt::format("  F = {}, D = {}{}", *f, *d, clk ? fmt::format(", card clock {} kHz", *clk) : ""));
            // Taken before the first APDU because the first block exchange can change the value;
            // the comparison in the loop needs the old one. It stays empty under T=0, which has no
            // IFSD, and that also switches the comparison off.
            std::optional<uint32_t> ifsdBefore;
            if (protocol == SCARD_PROTOCOL_T1) {
                auto ifsc = s.attributeNumber(SCARD_ATTR_CURRENT_IFSC);
                ifsdBefore = s.attributeNumber(SCARD_ATTR_CURRENT_IFSD);
                auto bwt = s.attributeNumber(SCARD_ATTR_CURRENT_BWT), cwt = s.attributeNumber(SCARD_ATTR_CURRENT_CWT);
                if (ifsc) p.info(fmt::format("  IFSC = {}", *ifsc));
                if (bwt && cwt) p.info(fmt::format("  BWT = {} us, CWT = {} us", *bwt, *cwt));
            }

            p.info("");
            p.info(stamp() + " APDU session");
            struct Step {
                const char* what;
                Bytes apdu;
            };
            // The order matters: the application is selected before its files, and the file before
            // the read. The last step asks for a missing file on purpose, to show a refusal by the
            // card.
            const Step steps[] = {
                {"SELECT the application by name", {0x00, 0xA4, 0x04, 0x0C, 0x08, 0xA0, 0x00, 0x00, 0x05, 0x99, 0x56, 0x58, 0x01}},
                {"SELECT file 5001", {0x00, 0xA4, 0x02, 0x0C, 0x02, 0x50, 0x01}},
                {"READ BINARY, 32 bytes from offset 0", {0x00, 0xB0, 0x00, 0x00, 0x20}},
                {"SELECT file 6F00, which the card does not have", {0x00, 0xA4, 0x02, 0x0C, 0x02, 0x6F, 0x00}},
            };
            bool first = true;
            for (const Step& st : steps) {
                p.info(std::string("  ") + st.what);
                ApduOutcome o = SendApdu(s, "main", protocol, st.apdu, "    ");
                // Only a failed exchange ends the job. The last step's error status still counts
                // as sent, so the run goes on to the power-down.
                if (!o.sent) return FailedWith(err, "transmit", o.status, TransmitFailure(o.status));
                if (first && ifsdBefore) {
                    // The driver offers the card its own IFSD with the first
                    // block exchange: show the value in force from then on.
                    auto ifsd = s.attributeNumber(SCARD_ATTR_CURRENT_IFSD);
                    if (ifsd && *ifsd != *ifsdBefore)
                        p.info(fmt::format("    IFSD = {} (agreed with the card by S(IFS) before this command; {} until then)",
                                           *ifsd, *ifsdBefore));
                    else if (ifsd)
                        p.info(fmt::format("    IFSD = {}", *ifsd));
                }
                first = false;
            }
            Reply down = s.power(SCARD_POWER_DOWN);
            p.info("");
            // Read after the power-down, so the line shows the state the driver now reports and
            // not the one hoped for.
            p.info(fmt::format("{} Card powered down: {}", stamp(), down.ok() ? CardStateText(s.cardState()) : NtStatusText(down.status)));

            // Pull the card out and wait for the driver to see it go.
            host::Request gone = s.controlAsync(IOCTL_SMARTCARD_IS_ABSENT, {}, 0);
            // A person has to take the card out of a real reader and gets 30 s; the emulated one
            // needs no more than the driver's own reaction.
            const int64_t limitMs = s.realDevice() ? 30000 : 10000;
            if (s.realDevice()) p.line(fmt::format("{} Take the card out of the reader (waiting up to 30 s)", stamp()));
            // Called after the tracking request was sent, so the driver is already watching when
            // the card goes. With a real reader it does nothing, and the wait below is for the
            // user.
            s.removeCard();
            // With a real reader the wait is cut into 50 ms slices, up to 600 of them, so that an
            // unplugged reader is noticed early. With the emulated one the step equals the limit,
            // which makes it a single wait.
            bool seen = false;
            for (int64_t waited = 0; waited < limitMs && !seen && !s.readerGone(); waited += s.realDevice() ? 50 : limitMs)
                seen = gone.wait(s.realDevice() ? 50 : limitMs);
            if (!seen) {
                // As in the monitor, the request is cancelled and then waited for, so that it
                // isn't still pending when the session is torn down.
                gone.cancel();
                gone.wait();
                // No message here, because WithSession prints that the reader was unplugged.
                if (s.readerGone()) return kExitFailed;
                err << fmt::format("vortanex: the driver did not report the card's removal within {} s\n", limitMs / 1000);
                return kExitFailed;
            }
            // The request was sent without waiting and so brought no Reply; one is put together
            // here so that the record has the same fields as the others.
            Reply removed;
            removed.code = IOCTL_SMARTCARD_IS_ABSENT;
            removed.atUs = host::nowUs();
            removed.status = gone.status();
            const ULONG after = CardState(s, "main");
            nlohmann::ordered_json j = RequestRecord("main", removed);
            j["state"] = CardStateText(after);
            p.record(j);
            p.line(fmt::format("{} Card removed: tracking request {}, card {}", stamp(), NtStatusName(gone.status()),
                               CardStateText(after)));
            p.info("");
            p.info(stamp() + " Unplugging the reader and unloading the driver");
            return kExitOk;
        },
        true);
}

}  // namespace vx::cli
