/*
 * Plays a parsed scenario, step by step, against a driver hosted in an emulated kernel with
 * scripted USB readers, and reports pass or fail with the line at fault. The script runs on the
 * caller's thread, while each request it issues gets a host thread of its own; the two meet in a
 * mutex-guarded record and an event that wakes the script when something happens. A step fails by
 * throwing, which ends the script, but the teardown that cancels, unplugs, unloads and joins
 * follows in either case and can add a fault itself. Time is virtual, so long waits are waits in
 * the emulated clock. The command-line entry at the end parses options and repeats each file over
 * a range of seeds.
 */
#include "tools/scenario/scenario_runner.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>

#include "emu/script/scripted_reader.h"
#include "tools/stack/stack.h"

namespace vx::scenario {
namespace {

// How long (virtual) a step waits for the driver before it counts as idle
// with nothing left to happen: far beyond every limit the driver keeps.
constexpr int64_t kQuietMs = 10 * 60 * 1000;
// A request thread looks up this often (virtual) whether it was let go.
constexpr int64_t kCallPollMs = 60 * 1000;

// Carries a failed expectation from any depth of a step up to run(), which adds the line number.
// It is thrown on the script's thread, where run() catches it; request threads and timer callbacks
// report through shared state instead.
struct StepFailed {
    std::string message;
};

// Kept behind a unique_ptr in handles_, so its address stays the same while that vector grows;
// request threads hold a pointer to the handle member. A closed entry stays in the list and is
// skipped by its valid() test.
struct OpenHandle {
    std::string name;  // "" for the default handle (one per reader)
    std::string reader;  // the reader it was opened on
    PDEVICE_OBJECT pdo = nullptr;
    host::Handle handle;
};

// One reader of a file (`reader NAME`).
struct ReaderSlot {
    // Not owned here: the object belongs to readers_. Null until the reader is first plugged, and
    // still set after an unplug, so plugged has to be asked separately.
    emu::ScriptedReader* reader = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    bool plugged = false;
    std::vector<emu::ScriptedReader::AutoReply> rules;
};

// State shared by the script and the one thread that issues the request. mu guards request, done,
// doneUs and result; id, line and startUs are written before the thread is spawned and need no
// lock.
struct Call {
    std::string id;
    int line = 0;
    uint64_t startUs = 0;
    std::mutex mu;
    std::optional<host::Request> request;  // once the dispatch returned
    bool done = false;
    uint64_t doneUs = 0;
    host::IoResult result;
    // Set by teardown to release a thread whose request does not complete. The thread looks at it
    // between two waits of kCallPollMs.
    std::atomic<bool> abandoned{false};
    host::Thread thread;
};

// Microseconds as milliseconds with three decimals: 1234567 gives "1234.567", and 5 gives "0.005".
std::string Ms(uint64_t us) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%llu.%03llu", static_cast<unsigned long long>(us / 1000),
                  static_cast<unsigned long long>(us % 1000));
    return buf;
}

// Compares a prefix: bytes may be longer than the pattern, and an empty pattern matches
// everything. So {0x02, -1} accepts 02 09 00 but not 02 alone. A caller that needs an exact length
// has to test it separately, as expectPacket does.
bool Matches(const Pattern& p, const std::vector<uint8_t>& bytes) {
    if (bytes.size() < p.size()) return false;
    for (size_t i = 0; i < p.size(); ++i)
        if (p[i] >= 0 && bytes[i] != p[i]) return false;
    return true;
}

// One object serves one run. reader_, pdo_, plugged_ and rules_ describe the selected reader, and
// selectReader swaps them with slots_. A step either returns or throws StepFailed, and the members
// must be fit for teardown in both cases.
class Runner {
public:
    // The scenario is held by reference and must outlive the runner; the options are copied.
    Runner(const Scenario& sc, const RunnerOptions& opt) : sc_(sc), opt_(opt) {}

    Outcome run() {
        stack::StackOptions so;
        // Violations are collected rather than fatal, so that checkViolations can tie one to the
        // step it followed. The checks at the end are likewise left to teardown, which decides
        // whether leaks count.
        so.violationsFatal = false;
        so.checkAtEnd = false;
        so.seed = opt_.seed;
        if (opt_.stopOut) {
            // A hang stops the process: the file's FAIL line goes first.
            std::ostream* out = opt_.stopOut;
            const Scenario* sc = &sc_;
            // A pointer, not the value: the hook has to print the line that is current when it is
            // called, not the one at the time it was set up.
            const int* line = &currentLine_;
            so.onStop = [out, sc, line](const std::string& kind, const std::string& report) {
                // Keeps the first line of the report and drops a closing colon, so a report that
                // starts with "blocked threads:" is printed as "blocked threads".
                std::string first = report.substr(0, report.find('\n'));
                if (!first.empty() && first.back() == ':') first.pop_back();
                *out << "FAIL " << sc->file << ":" << *line << ": kernel reports " << kind << ": " << first
                     << " (seed " << host::runSeed() << ")\n";
                // _Exit runs no destructors and need not flush any stream, so both outputs are
                // flushed by hand first.
                out->flush();
                std::fflush(stdout);
                std::_Exit(1);
            };
        }
        // The flag is needed to construct the stack, so it is collected from the whole script
        // before any step runs, wherever the step stands. With several such steps the last one
        // counts.
        for (const Step& s : sc_.steps)
            if (s.kind == StepKind::Wdm) so.wdm110 = s.code != 0;
        stack_ = std::make_unique<stack::Stack>(so);
        if (!opt_.pcap.empty()) {
            std::string error;
            if (!stack_->capture(opt_.pcap, &error)) {
                Outcome o;
                o.message = error;
                return o;
            }
        }
        // A synchronization event resets itself when a wait is satisfied and stays set until then.
        // A signal that arrives between the test and the wait in waitFor is therefore not lost.
        KeInitializeEvent(&activity_, SynchronizationEvent, FALSE);
        if (opt_.trace) {
            stack_->bus().setTrace([this](const std::string& line) { trace(line); });
        }
        // Baseline for the count that teardown returns, so allocations made while the stack was
        // being created are left out.
        allocBase_ = host::allocationCount();
        if (opt_.failAlloc) host::failNthAllocation(opt_.failAlloc);

        const uint64_t seed = host::runSeed();
        Outcome outcome{true, 0, ""};
        for (const Step& step : sc_.steps) {
            currentLine_ = step.line;
            // What other threads of the run are ready to do may happen
            // before this step or during it.
            host::yieldPoint();
            if (opt_.trace) trace("STEP " + std::to_string(step.line) + ": " + step.text);
            try {
                runStep(step);
                // Runs after a step that succeeded. If the step itself threw, its own message
                // stands and this check is skipped.
                checkViolations();
            } catch (const StepFailed& f) {
                outcome = {false, step.line, f.message};
                break;
            }
        }
        // Leftover packets say something only after a script that ran to its end; after a failed
        // step they would be a consequence of stopping early.
        if (outcome.passed) {
            try {
                endChecks();
            } catch (const StepFailed& f) {
                outcome = {false, sc_.lastLine, f.message};
            }
        }
        currentLine_ = sc_.lastLine;
        uint64_t allocations = 0;
        bool allUnplugged = true;
        // allReaders() also stores the selected reader's current state in slots_. This must come
        // before teardown, which clears the slots.
        for (const ReaderSlot& slot : allReaders()) allUnplugged = allUnplugged && !slot.plugged;
        // Leaks are judged after a run that passed, plugged at least one reader and unplugged them
        // all. A script that stops halfway may rightly leave objects behind.
        std::string teardownFault = teardown(outcome.passed && allUnplugged && everPlugged_, &allocations);
        if (opt_.failAlloc) {
            // Only a clean end counts: no crash, hang, leak or double completion.
            if (!teardownFault.empty()) outcome = {false, sc_.lastLine, teardownFault};
            else outcome = {true, 0, ""};
        } else if (outcome.passed && !teardownFault.empty()) {
            // The first failure wins; a teardown fault is reported here only if steps and end
            // checks had passed.
            outcome = {false, sc_.lastLine, teardownFault};
        }
        outcome.seed = seed;
        outcome.allocations = allocations;
        return outcome;
    }

private:
    [[noreturn]] void failStep(const std::string& why) { throw StepFailed{why}; }

    // Request threads trace as well as the script, so the lock keeps lines whole. Without a
    // traceOut the lines go to std::cout.
    void trace(const std::string& line) {
        std::lock_guard<std::mutex> g(traceMu_);
        std::ostream& o = opt_.traceOut ? *opt_.traceOut : std::cout;
        o << "[" << Ms(host::nowUs()) << " ms] " << line << "\n";
    }

    // Called by the reader's activity hook and by request threads. It says only that something
    // changed; waitFor then tests its predicate again.
    void signal() { KeSetEvent(&activity_, 0, FALSE); }

    // Waits (virtual time passes) until pred holds; false when the driver
    // stayed quiet for kQuietMs.
    bool waitFor(const std::function<bool()>& pred) {
        // The deadline is fixed once, so wakeups that do not satisfy the predicate do not extend
        // the wait.
        uint64_t until = host::nowUs() + kQuietMs * 1000;
        for (;;) {
            if (pred()) return true;
            uint64_t now = host::nowUs();
            if (now >= until) return pred();
            LARGE_INTEGER timeout;
            // A negative timeout is relative and counts units of 100 ns, hence the factor 10: with
            // 1000 us left the value is -10000.
            timeout.QuadPart = -static_cast<LONGLONG>((until - now) * 10);
            // The result is not needed: after a signal or a timeout the loop tests the predicate
            // again, with one last test once the deadline has passed.
            KeWaitForSingleObject(&activity_, Executive, KernelMode, FALSE, &timeout);
        }
    }

    // host::violations() gives the whole list, and seenViolations_ is how much of it was handled
    // before. With 2 seen and 4 present, v[2] is reported and all 4 count as seen.
    void checkViolations() {
        auto v = host::violations();
        if (v.size() > seenViolations_) {
            const host::Violation& x = v[seenViolations_];
            seenViolations_ = v.size();
            failStep("kernel reports " + x.kind + ": " + x.report.substr(0, x.report.find('\n')));
        }
    }

    // Looks at the selected reader only; another reader being plugged does not help.
    void needPlugged(const char* what) {
        if (!plugged_) failStep(std::string(what) + " with no reader plugged");
    }

    // The ID must belong to an earlier call step, since at() throws std::out_of_range for an
    // unknown one and not StepFailed.
    Call& call(const std::string& id) { return *calls_.at(id); }

    // A named handle, or the default handle of the reader selected now.
    OpenHandle* findHandle(const std::string& name) {
        // A name is found whichever reader is selected, but the default handle must also belong to
        // the selected reader, as each reader has its own with the same empty name. Closed entries
        // are passed over, so a name can be opened again.
        for (auto& h : handles_)
            if (h->name == name && h->handle.valid() && (!name.empty() || h->reader == current_)) return h.get();
        return nullptr;
    }

    // The handle a request or cleanup goes through; the default one is
    // opened by the first step that needs it.
    host::Handle& handleFor(const std::string& name) {
        // A named handle must have been opened by the script; only the default one is created on
        // demand. The reference returned stays good when handles_ grows, because the vector holds
        // pointers.
        if (OpenHandle* h = findHandle(name)) return h->handle;
        if (!name.empty()) failStep("handle " + name + " is not open");
        needPlugged("a request");
        auto h = std::make_unique<OpenHandle>();
        h->reader = current_;
        h->pdo = pdo_;
        NTSTATUS st = stack_->open(pdo_, &h->handle);
        if (!NT_SUCCESS(st)) failStep("opening the reader's device failed with " + StatusName(st));
        handles_.push_back(std::move(h));
        return handles_.back()->handle;
    }

    // The handles open on one reader's device.
    std::vector<host::Handle*> openHandles(PDEVICE_OBJECT pdo) {
        std::vector<host::Handle*> v;
        for (auto& h : handles_)
            if (h->handle.valid() && h->pdo == pdo) v.push_back(&h->handle);
        return v;
    }

    // `reader NAME`: the steps that follow act on reader NAME. One named for
    // the first time starts unplugged, with the automatic replies of the
    // reader selected before it.
    void selectReader(const std::string& name) {
        if (name == current_) return;
        ReaderSlot& was = slots_[current_];
        // Saves the selected reader before loading the other. Inserting into a std::map leaves
        // references to its entries valid, so the order of this and the lookup below is free of
        // that concern.
        was = {reader_, pdo_, plugged_, rules_};
        auto it = slots_.find(name);
        // rules_ still holds the previous reader's rules here, which is how a new reader inherits
        // them. Going from "main" to a new "b" leaves two slots with equal rules, which then
        // change independently.
        if (it == slots_.end()) it = slots_.emplace(name, ReaderSlot{nullptr, nullptr, false, rules_}).first;
        reader_ = it->second.reader;
        pdo_ = it->second.pdo;
        plugged_ = it->second.plugged;
        rules_ = it->second.rules;
        current_ = name;
    }

    // Every reader of the file, the selected one included, as it is now.
    std::vector<ReaderSlot> allReaders() {
        // The slot of the selected reader is out of date, or absent before the first switch, while
        // its state lives in the members. It is refreshed before the copies are made.
        slots_[current_] = {reader_, pdo_, plugged_, rules_};
        std::vector<ReaderSlot> v;
        for (auto& [name, slot] : slots_) v.push_back(slot);
        return v;
    }

    // Unlike the default handle, a named open can be expected to fail: the status must equal
    // status= exactly, or STATUS_SUCCESS when none is given. After an expected failure there is no
    // valid handle, and nothing is stored.
    void openNamed(const Step& s) {
        needPlugged("open");
        if (findHandle(s.handle)) failStep("handle " + s.handle + " is open already");
        auto h = std::make_unique<OpenHandle>();
        h->name = s.handle;
        h->reader = current_;
        h->pdo = pdo_;
        NTSTATUS st = stack_->open(pdo_, &h->handle);
        NTSTATUS want = s.status ? *s.status : STATUS_SUCCESS;
        if (st != want) failStep("create ended with " + StatusName(st) + ", expected " + StatusName(want));
        if (h->handle.valid()) handles_.push_back(std::move(h));
    }

    // The entry is left in handles_, which is emptied only in teardown, so a pointer a request
    // thread took to it does not dangle.
    void closeHandle(const Step& s) {
        OpenHandle* h = findHandle(s.handle);
        if (!h) failStep(s.handle.empty() ? std::string("no default handle is open") : "handle " + s.handle + " is not open");
        NTSTATUS st = h->handle.close();
        if (!NT_SUCCESS(st)) failStep("close ended with " + StatusName(st));
    }

    // The rule goes into rules_ for readers plugged later and, if one is plugged now, to that
    // reader as well.
    void addRule(const Step& s) {
        emu::ScriptedReader::AutoReply rule;
        rule.written.assign(s.pattern.begin(), s.pattern.end());
        rule.replies = s.replies;
        rule.once = s.once;
        // Presence decides, not the value: after=0 is still a delayed reply with a delay of 0,
        // while no after= is an immediate one. after=5 becomes 5000 us.
        rule.later = s.afterMs.has_value();
        rule.delayUs = uint64_t{s.afterMs.value_or(0)} * 1000;
        rules_.push_back(rule);
        if (reader_ && plugged_) reader_->addAutoReply(rule);
    }

    // Carries out one step on the selected reader. Returning means the step passed; every mismatch
    // leaves through failStep.
    void runStep(const Step& s) {
        switch (s.kind) {
            case StepKind::Registry:
                if (s.binary)
                    stack_->setRegistryBinary(s.id, s.bytes);
                else
                    stack_->setRegistryDword(s.id, s.number);
                return;
            // Used by each later plug, of whichever reader, until another step replaces it. An
            // empty one selects the default descriptor.
            case StepKind::ConfigDescriptor: config_ = s.bytes; return;
            case StepKind::Wdm: return;  // applied when the run was created
            case StepKind::Plug: return plug(s);
            case StepKind::Unplug: return unplug();
            case StepKind::Disconnect:
                needPlugged("disconnect");
                // plugged_ stays true after this, surprise removal and remove, so the script can
                // still unplug the reader and teardown does so if it does not.
                stack_->disconnect(pdo_);
                return;
            case StepKind::SurpriseRemoval: {
                needPlugged("surprise-removal");
                NTSTATUS st = stack_->surpriseRemove(pdo_);
                if (!NT_SUCCESS(st)) failStep("surprise removal ended with " + StatusName(st));
                return;
            }
            case StepKind::Remove: {
                needPlugged("remove");
                NTSTATUS st = stack_->remove(pdo_);
                // Without status= any result is accepted here and for pnp, whereas plug and open
                // then insist on success.
                if (s.status && st != *s.status)
                    failStep("removal ended with " + StatusName(st) + ", expected " + StatusName(*s.status));
                return;
            }
            case StepKind::DeletePdo:
                needPlugged("delete-pdo");
                stack_->deletePdo(pdo_);
                // Cleared before the check below, which can throw: teardown would otherwise unplug
                // a device that is already gone.
                plugged_ = false;
                checkUnusedReader(reader_);
                return;
            case StepKind::Reader: return selectReader(s.handle);
            case StepKind::Open: return openNamed(s);
            case StepKind::Close: return closeHandle(s);
            case StepKind::On: return addRule(s);
            case StepKind::OnClear:
                // Also affects later plugs and readers named for the first time from here on, as
                // both take their rules from rules_.
                rules_.clear();
                if (reader_) reader_->clearAutoReplies();
                return;
            case StepKind::Sleep:
            case StepKind::Wake: {
                needPlugged(s.kind == StepKind::Sleep ? "sleep" : "wake");
                // Plugged means there is a PDO, which can be so even when the start failed, so the
                // driver's device is tested separately.
                if (!stack_->functionDevice(pdo_)) failStep("the reader has no driver device");
                NTSTATUS st = s.kind == StepKind::Sleep ? stack_->sleep(pdo_) : stack_->wake(pdo_);
                if (!NT_SUCCESS(st)) failStep("system set-power ended with " + StatusName(st));
                return;
            }
            case StepKind::Pnp: {
                needPlugged("pnp");
                NTSTATUS st = stack_->pnp(pdo_, static_cast<UCHAR>(s.code));
                if (s.status && st != *s.status)
                    failStep("PnP request ended with " + StatusName(st) + ", expected " + StatusName(*s.status));
                return;
            }
            case StepKind::Call: return startCall(s);
            case StepKind::Wait: return waitCall(s);
            case StepKind::Pending: {
                // Lets everything that is ready run first. A request about to complete is then
                // seen as done instead of passing by luck of timing.
                host::waitIdle();
                Call& c = call(s.id);
                std::lock_guard<std::mutex> g(c.mu);
                if (c.done)
                    failStep("request " + s.id + " completed with " + StatusName(c.result.status) +
                             ", expected it pending");
                return;
            }
            case StepKind::Cancel: return cancelCall(s);
            case StepKind::Cleanup: {
                // Goes through handleFor, so a cleanup without a name opens the default handle if
                // none is open.
                NTSTATUS st = stack_->cleanup(handleFor(s.handle));
                if (!NT_SUCCESS(st)) failStep("cleanup ended with " + StatusName(st));
                return;
            }
            case StepKind::Expect: return expectPacket(s);
            case StepKind::Reply:
            case StepKind::ReplyShort:
            case StepKind::ReplyFail: {
                needPlugged("a reply");
                emu::ScriptedReader* r = reader_;
                if (s.afterMs) {
                    // The reader sends it by itself later, from the host's
                    // timer thread: it races whatever the script does then.
                    usb::UsbBus* bus = &stack_->bus();
                    PDEVICE_OBJECT pdo = pdo_;
                    // The callback may run after this step has returned and another reader was
                    // selected, so it gets copies and not the members. The reader object itself
                    // lives until bus_reset().
                    std::vector<uint8_t> bytes = s.bytes;
                    host::schedule(uint64_t{*s.afterMs} * 1000, [bus, pdo, r, bytes] {
                        bus->callDevice(pdo, [&] { r->reply(bytes); });
                    });
                    return;
                }
                stack_->bus().callDevice(pdo_, [&] {
                    // reply-fail reads s.status without a test, so that step must carry one.
                    if (s.kind == StepKind::Reply)
                        r->reply(s.bytes);
                    else if (s.kind == StepKind::ReplyShort)
                        r->replyShort(s.number);
                    else
                        r->replyFail(*s.status);
                });
                return;
            }
            case StepKind::ExpectVendor: return expectVendor(s);
            case StepKind::Advance: host::advance(s.number); return;
            case StepKind::Idle: host::waitIdle(); return;
            case StepKind::State: {
                needPlugged("state");
                host::waitIdle();
                if (!stack_->deviceExtension(pdo_)) failStep("the reader has no driver device");
                ULONG st = stack_->currentState(pdo_);
                if (st != s.code)
                    failStep("card state is " + std::to_string(st) + ", expected " + std::to_string(s.code));
                return;
            }
            case StepKind::Event:
            case StepKind::NoEvent: {
                host::waitIdle();
                bool found = false;
                std::string statuses;
                // Searches the whole log of the run so far, not just what came since the last
                // step. statuses collects each entry with this code, found needs the status to fit
                // as well.
                for (const auto& e : stack_->eventLog()) {
                    if (static_cast<uint32_t>(e.errorCode) != s.code) continue;
                    statuses += (statuses.empty() ? "" : ", ") + StatusName(e.finalStatus);
                    if (!s.status || e.finalStatus == *s.status) found = true;
                }
                char id[16];
                std::snprintf(id, sizeof id, "0x%08X", s.code);
                // The status can be dereferenced when statuses is not empty: without status= any
                // entry with the code would have set found.
                if (s.kind == StepKind::Event && !found)
                    failStep(std::string("no event ") + id +
                             (statuses.empty() ? " in the log" : " with " + StatusName(*s.status) +
                                                                       " (logged with " + statuses + ")"));
                // status= plays no part here; one entry with the code is enough to fail.
                if (s.kind == StepKind::NoEvent && !statuses.empty())
                    failStep(std::string("event ") + id + " was logged (" + statuses + ")");
                return;
            }
        }
    }

    void plug(const Step& s) {
        if (plugged_) failStep("the reader is plugged already");
        // The driver is loaded at the first plug, so registry steps placed before it have taken
        // effect when DriverEntry runs.
        if (!stack_->loaded()) {
            if (!opt_.entry) failStep("no driver to load");
            NTSTATUS st = stack_->load(opt_.entry);
            if (!NT_SUCCESS(st)) failStep("DriverEntry failed with " + StatusName(st));
        }
        // Each plug makes a new reader. Earlier ones are kept until the end, because slots and
        // delayed replies may still point to them.
        readers_.push_back(std::make_unique<emu::ScriptedReader>(
            config_.empty() ? emu::ScriptedReader::DefaultConfigurationDescriptor() : config_));
        reader_ = readers_.back().get();
        // Hook and rules are in place before the plug, so that what the driver sends while
        // starting already wakes the script and gets its automatic replies.
        reader_->setActivityHook([this] { signal(); });
        for (const auto& rule : rules_) reader_->addAutoReply(rule);
        NTSTATUS st = stack_->plug(reader_, &pdo_);
        // Follows the PDO and not the status: a start that fails, expected or not, can leave a
        // device that has to be unplugged later.
        if (pdo_) plugged_ = everPlugged_ = true;
        NTSTATUS want = s.status ? *s.status : STATUS_SUCCESS;
        if (st != want) failStep("start ended with " + StatusName(st) + ", expected " + StatusName(want));
    }

    void unplug() {
        needPlugged("unplug");
        // Requests whose dispatch has not returned keep their thread; the
        // removal ends their transfers.
        stack_->unplug(pdo_, openHandles(pdo_));
        // Cleared before the check, which can throw; teardown would otherwise unplug the same
        // device a second time.
        plugged_ = false;
        checkUnusedReader(reader_);
    }

    // Issues the request on a thread of its own, so that the script can go on to feed the reader,
    // cancel or unplug while it is pending. waitCall, cancelCall and teardown pick it up again
    // through calls_.
    void startCall(const Step& s) {
        host::Handle* h = &handleFor(s.handle);
        auto c = std::make_shared<Call>();
        c->id = s.id;
        c->line = s.line;
        // Taken before the thread starts, so elapsed= covers the dispatch as well.
        c->startUs = host::nowUs();
        // This entry keeps the record alive for the raw pointer the thread uses, until teardown
        // has joined it. An ID must therefore not be started twice in a run.
        calls_[s.id] = c;
        if (opt_.trace) trace("CALL " + s.id + " " + ControlCodeName(s.code) + " in " +
                              std::to_string(s.bytes.size()) + " out " + std::to_string(s.number));
        ULONG code = s.code, outLen = s.number;
        std::vector<uint8_t> in = s.bytes;
        Call* raw = c.get();
        c->thread = host::spawn("call " + s.id, [this, raw, h, code, in, outLen] {
            host::Request r = h->deviceControl(code, in, outLen);
            {
                std::lock_guard<std::mutex> g(raw->mu);
                // From here on the request can be cancelled; until then it is still inside the
                // driver's dispatch routine.
                raw->request = r;
            }
            signal();
            // Waits in slices instead of without limit, so a request that does not complete cannot
            // hold the thread once teardown has set abandoned.
            while (!r.wait(kCallPollMs)) {
                if (raw->abandoned) return;
            }
            host::IoResult res = r.result();
            {
                std::lock_guard<std::mutex> g(raw->mu);
                // Set in one locked section with the time and the result, so whoever sees done
                // also sees the values that go with it.
                raw->done = true;
                raw->doneUs = host::nowUs();
                raw->result = res;
            }
            if (opt_.trace)
                trace("DONE " + raw->id + " " + StatusName(res.status) + " info " + std::to_string(res.information));
            // Sent with the lock released, since the predicate in waitCall takes the same mutex
            // when it wakes.
            signal();
        });
        // The request goes as far as it can before the next step, unless the
        // script lets it race the next steps.
        if (!s.noWait) host::waitIdle();
    }

    // Waits for completion, then checks just what the step names: a field without a value accepts
    // anything. The checks run in the order status, information, output, time, and the first
    // mismatch is reported.
    void waitCall(const Step& s) {
        Call& c = call(s.id);
        auto isDone = [&] {
            std::lock_guard<std::mutex> g(c.mu);
            return c.done;
        };
        if (!waitFor(isDone)) failStep("request " + s.id + " did not complete (the driver went idle)");
        std::lock_guard<std::mutex> g(c.mu);
        const host::IoResult& r = c.result;
        // The first status is in s.status and further alternatives in orStatus; either one
        // satisfies the step.
        if (s.status && r.status != *s.status &&
            std::find(s.orStatus.begin(), s.orStatus.end(), r.status) == s.orStatus.end()) {
            std::string expected = StatusName(*s.status);
            for (int32_t o : s.orStatus) expected += " or " + StatusName(o);
            failStep("request " + s.id + " ended with " + StatusName(r.status) + ", expected " + expected);
        }
        if (s.info && r.information != *s.info)
            failStep("request " + s.id + " information " + std::to_string(r.information) + ", expected " +
                     std::to_string(*s.info));
        if (!s.pattern.empty()) {
            // Tested before Matches so that a short buffer gets a message of its own, and so that
            // copying the head below stays within the output.
            if (r.output.size() < s.pattern.size())
                failStep("request " + s.id + " has an output buffer of " + std::to_string(r.output.size()) +
                         " bytes, fewer than the " + std::to_string(s.pattern.size()) + " expected");
            if (!Matches(s.pattern, r.output)) {
                // The pattern covers a prefix, so just that much is shown: with a 2-byte pattern
                // and 10 bytes of output, the message has the first 2.
                std::vector<uint8_t> head(r.output.begin(), r.output.begin() + s.pattern.size());
                failStep("request " + s.id + " output " + HexString(head) + ", expected " + PatternString(s.pattern));
            }
        }
        if (s.elapsedMs) {
            // Whole milliseconds, rounded down: elapsed=1 accepts 1000 to 1999 us.
            uint64_t ms = (c.doneUs - c.startUs) / 1000;
            bool ok = s.elapsedAtLeast ? ms >= *s.elapsedMs : ms == *s.elapsedMs;
            if (!ok)
                failStep("request " + s.id + " took " + std::to_string(ms) + " ms, expected " +
                         (s.elapsedAtLeast ? "at least " : "") + std::to_string(*s.elapsedMs) + " ms");
        }
    }

    void cancelCall(const Step& s) {
        Call& c = call(s.id);
        auto dispatched = [&] {
            std::lock_guard<std::mutex> g(c.mu);
            return c.request.has_value();
        };
        // A nowait call may not have got through its dispatch yet. This gives it the chance to,
        // before the cancel is given up as impossible.
        if (!dispatched()) host::waitIdle();
        std::optional<host::Request> r;
        {
            std::lock_guard<std::mutex> g(c.mu);
            if (c.done) {
                if (s.ifPending) return;  // a race ended it first
                failStep("request " + s.id + " had completed already (" + StatusName(c.result.status) + ")");
            }
            // Copied so that cancel() runs without the lock, which the request thread needs to
            // record its result.
            r = c.request;
        }
        if (!r) failStep("request " + s.id + " is still in its dispatch routine and cannot be cancelled");
        if (opt_.trace) trace("CANCEL " + s.id);
        r->cancel();
    }

    void expectPacket(const Step& s) {
        emu::ScriptedReader* r = reader_;
        if (!r) failStep("expect with no reader plugged");
        std::optional<emu::ScriptedReader::Written> w;
        // The predicate consumes what it finds. waitFor returns the first time it holds, so a step
        // takes exactly one packet and leaves the next for a later step.
        bool got = waitFor([&] {
            w = r->takeWritten();
            return w.has_value();
        });
        if (!got) failStep("the driver wrote nothing (it went idle); expected " + PatternString(s.pattern));
        // Matches allows extra bytes, so the packet length of 8 is tested here. A pattern shorter
        // than that leaves the remaining bytes unchecked.
        if (!Matches(s.pattern, w->data) || w->data.size() != 8)
            failStep("the driver wrote " + HexString(w->data) + ", expected " + PatternString(s.pattern));
    }

    void expectVendor(const Step& s) {
        emu::ScriptedReader* r = reader_;
        if (!r) failStep("expect-vendor with no reader plugged");
        std::optional<emu::ScriptedReader::Control> c;
        bool got = waitFor([&] {
            c = r->takeControl();
            return c.has_value();
        });
        char want[96], have[96];
        std::snprintf(want, sizeof want, "vendor request %02X value %04X index %04X", s.code, s.value, s.index);
        if (!got) failStep(std::string("no control request came (the driver went idle); expected ") + want);
        std::snprintf(have, sizeof have, "request type %02X request %02X value %04X index %04X",
                      c->setup.requestType, c->setup.request, c->setup.value, c->setup.index);
        // 0x40 is the USB request type of a vendor request to the device whose data stage, if any,
        // goes from host to device.
        if (c->setup.requestType != 0x40 || c->setup.request != s.code || c->setup.value != s.value ||
            c->setup.index != s.index)
            failStep(std::string("control request ") + have + ", expected " + want);
        // The data must be equal in length and content, with no wildcards. The message shows at
        // most the first 16 bytes of what came.
        if (c->dataOut != s.bytes) {
            std::string got = c->dataOut.empty() ? "no data" : std::to_string(c->dataOut.size()) + " bytes " +
                                                                   HexString(std::vector<uint8_t>(
                                                                       c->dataOut.begin(),
                                                                       c->dataOut.begin() + std::min<size_t>(16, c->dataOut.size())));
            std::string exp = s.bytes.empty() ? "no data" : std::to_string(s.bytes.size()) + " bytes";
            failStep("vendor request data stage: " + got + ", expected " + exp);
        }
        // The request is taken but left unanswered, so ending it is up to the driver.
        if (s.vendorTimeout) return;
        usb::Status st = s.status ? *s.status : 0;
        // Copied out because the request is completed by its serial; without a status the
        // completion carries 0.
        uint64_t serial = c->serial;
        stack_->bus().callDevice(pdo_, [&] { r->completeControl(serial, st); });
    }

    // What a reader still holds when it goes away or the file ends.
    void checkUnusedReader(emu::ScriptedReader* r) {
        // A reader that was named but not plugged has no object. For others, one leftover write or
        // control request is enough to fail, and the write is reported first.
        if (!r) return;
        if (auto w = r->takeWritten()) failStep("the driver wrote " + HexString(w->data) + ", which was not expected");
        if (auto c = r->takeControl()) {
            char buf[96];
            std::snprintf(buf, sizeof buf, "control request %02X %02X value %04X index %04X was not expected",
                          c->setup.requestType, c->setup.request, c->setup.value, c->setup.index);
            failStep(buf);
        }
    }

    void endChecks() {
        // Lets the driver finish what it has started, so a late write is caught as unexpected and
        // not missed.
        host::waitIdle();
        checkViolations();
        for (const ReaderSlot& slot : allReaders()) {
            checkUnusedReader(slot.reader);
            if (slot.plugged) {
                // Replies the script queued but the driver did not collect. This is asked of
                // plugged readers only, as it needs their device.
                size_t left = stack_->bus().queuedIn(slot.pdo, slot.reader->inEndpoint());
                if (left) failStep(std::to_string(left) + " reply packet(s) were not read by the driver");
            }
        }
    }

    // Cancels what is pending, unplugs, unloads, lets the request threads go.
    // Returns a fault of the run ("" when clean); leaks count when checkLeaks.
    std::string teardown(bool checkLeaks, uint64_t* allocations) {
        // Injected failures end here, so that the teardown itself is not hit by one.
        host::clearAllocationFaults();
        std::string fault;
        for (auto& [id, c] : calls_) {
            std::optional<host::Request> r;
            {
                std::lock_guard<std::mutex> g(c->mu);
                // r stays empty for a request that is done or still in its dispatch. The cancel
                // comes after the lock is released, as in cancelCall.
                if (!c->done) r = c->request;
            }
            if (r) r->cancel();
        }
        for (const ReaderSlot& slot : allReaders())
            if (slot.plugged) stack_->unplug(slot.pdo, openHandles(slot.pdo));
        plugged_ = false;
        slots_.clear();
        handles_.clear();
        stack_->unload();
        // Gives the request threads time to record completions caused by the cancel, unplug and
        // unload, before done is read below.
        host::waitIdle();
        bool leakCheck = checkLeaks || opt_.failAlloc;
        for (auto& [id, c] : calls_) {
            bool done;
            {
                std::lock_guard<std::mutex> g(c->mu);
                done = c->done;
            }
            if (!done && leakCheck && fault.empty()) fault = "request " + id + " never completed";
            // Set on every call before the first join: a thread whose request does not complete
            // ends only after it has seen this flag.
            c->abandoned = true;
        }
        for (auto& [id, c] : calls_)
            if (c->thread.joinable()) c->thread.join();
        // Goes through the whole list, including what checkViolations has reported: with failAlloc
        // set, run() discards the step's failure, and this is where the violation counts again.
        // Kinds with "leak" in the name are passed over unless leaks are checked.
        for (const auto& v : host::violations()) {
            if (fault.empty() && (leakCheck || (v.kind.find("leak") == std::string::npos)))
                fault = "kernel reports " + v.kind + ": " + v.report.substr(0, v.report.find('\n'));
        }
        // Asked last, after the threads are joined, and only if nothing else was found, since an
        // earlier fault may be what left the objects behind.
        if (leakCheck && fault.empty()) {
            std::string report = stack_->leakReport();
            if (!report.empty()) fault = "left behind at the end: " + report.substr(0, report.find('\n'));
        }
        *allocations = host::allocationCount() - allocBase_;
        bus_reset();
        return fault;
    }

    // The stack goes first because it was given raw pointers to the readers. Members are destroyed
    // in reverse order of declaration, which alone would free the readers before it.
    void bus_reset() {
        stack_.reset();
        readers_.clear();
    }

    const Scenario& sc_;
    RunnerOptions opt_;
    std::unique_ptr<stack::Stack> stack_;
    // Initialised in run(), after the stack exists, and waited on by the script's thread alone.
    KEVENT activity_;
    std::mutex traceMu_;
    std::vector<std::unique_ptr<emu::ScriptedReader>> readers_;
    emu::ScriptedReader* reader_ = nullptr;
    std::vector<uint8_t> config_;
    PDEVICE_OBJECT pdo_ = nullptr;
    // everPlugged_ is not reset by an unplug; it tells a script that exercised a device from one
    // that had nothing to leak.
    bool plugged_ = false, everPlugged_ = false;
    std::vector<std::unique_ptr<OpenHandle>> handles_;
    std::vector<emu::ScriptedReader::AutoReply> rules_;
    // The readers not selected now (`reader NAME`); the selected one lives in
    // reader_, pdo_, plugged_ and rules_. The first is named "main".
    std::string current_ = "main";
    std::map<std::string, ReaderSlot> slots_;
    // Read through a pointer by the stop hook, so it must be up to date before a step runs.
    int currentLine_ = 0;
    uint64_t allocBase_ = 0;
    std::map<std::string, std::shared_ptr<Call>> calls_;
    size_t seenViolations_ = 0;
};

}  // namespace

Outcome RunScenario(const Scenario& scenario, const RunnerOptions& options) {
    Runner runner(scenario, options);
    return runner.run();
}

// A file that cannot be read or parsed becomes a failed outcome like any other, without a run.
// Binary mode hands the parser the line ends as they are in the file.
Outcome RunScenarioFile(const std::string& path, const RunnerOptions& options) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {false, 0, "cannot read the file"};
    std::stringstream ss;
    ss << in.rdbuf();
    Scenario sc;
    ParseError e;
    if (!ParseScenario(ss.str(), path, &sc, &e)) return {false, e.line, e.message};
    return RunScenario(sc, options);
}

namespace {

bool ParseSeed(const std::string& s, uint64_t* out) {
    // strtoull accepts a sign and wraps a negative number to a large positive one, so signs are
    // turned away first.
    if (s.empty() || s[0] == '-' || s[0] == '+') return false;
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so an old value would look
    // like an error.
    errno = 0;
    unsigned long long v = std::strtoull(s.c_str(), &end, 10);
    // Rejects trailing text ("12x" stops at the x), overflow and 0, which stands for no --seed in
    // RunScenarioMain.
    if (*end || errno || v == 0) return false;
    *out = v;
    return true;
}

}  // namespace

// Returns 0 when every file passed, 1 when one failed and 2 for bad usage. All arguments are
// parsed before the first file runs, so an option applies to files named before it too.
int RunScenarioMain(int argc, char** argv, PDRIVER_INITIALIZE entry, std::ostream& out, std::ostream& err) {
    RunnerOptions opt;
    opt.entry = entry;
    opt.traceOut = &out;
    opt.stopOut = &out;
    std::vector<std::string> files;
    // Both stay 0 without --seed, which gives a single run with seed 0.
    uint64_t firstSeed = 0, lastSeed = 0;
    bool countAlloc = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--count-alloc") {
            countAlloc = true;
        } else if (a == "--seed") {
            if (i + 1 >= argc) {
                err << "vortanex scenario: --seed needs a number or a range A..B\n";
                return 2;
            }
            std::string v = argv[++i];
            size_t dots = v.find("..");
            // A single number fills both ends: "7" is the range 7..7. "3..5" is split at position
            // 1 into "3" and "5".
            bool ok = dots == std::string::npos ? ParseSeed(v, &firstSeed) && ParseSeed(v, &lastSeed)
                                                : ParseSeed(v.substr(0, dots), &firstSeed) &&
                                                      ParseSeed(v.substr(dots + 2), &lastSeed) && firstSeed <= lastSeed;
            if (!ok) {
                err << "vortanex scenario: --seed takes a number from 1 or a range A..B (A <= B), not '" << v << "'\n";
                return 2;
            }
        } else if (a == "--trace") {
            opt.trace = true;
        } else if (a == "--fail-alloc") {
            if (i + 1 >= argc) {
                err << "vortanex scenario: --fail-alloc needs a number\n";
                return 2;
            }
            std::string n = argv[++i];
            char* end = nullptr;
            unsigned long long v = std::strtoull(n.c_str(), &end, 10);
            if (n.empty() || *end || v == 0 || n[0] == '-') {
                err << "vortanex scenario: --fail-alloc takes a number from 1, not '" << n << "'\n";
                return 2;
            }
            opt.failAlloc = v;
        } else if (a.size() > 1 && a[0] == '-') {
            err << "vortanex scenario: unknown option '" << a << "'\n";
            return 2;
        } else {
            // A lone "-" also ends up here, as a file name.
            files.push_back(a);
        }
    }
    if (files.empty()) {
        err << "usage: vortanex scenario [--trace] [--fail-alloc N] [--seed N|A..B] [--count-alloc] FILE...\n";
        return 2;
    }
    bool all = true;
    for (const auto& f : files) {
        // Each seed of a range is a run of its own; the file fails at the
        // first seed that fails it.
        Outcome o;
        uint64_t seed = firstSeed;
        do {
            opt.seed = seed;
            o = RunScenarioFile(f, opt);
        } while (o.passed && seed++ < lastSeed);
        if (o.passed) {
            out << "PASS " << f;
            if (firstSeed != lastSeed) out << " (seeds " << firstSeed << ".." << lastSeed << ")";
            out << "\n";
        } else {
            all = false;
            out << "FAIL " << f << ":" << o.line << ": " << o.message;
            if (o.seed) out << " (seed " << o.seed << ")";
            out << "\n";
        }
        if (countAlloc && o.allocations) out << "ALLOCATIONS " << o.allocations << " " << f << "\n";
        // Brings out each result before the next run starts, which may end the process from the
        // stop hook.
        out.flush();
    }
    return all ? 0 : 1;
}

}  // namespace vx::scenario
