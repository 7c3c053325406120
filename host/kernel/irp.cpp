// IRPs: allocation with real stack locations, sending, the completion walk,
// cancellation, the history that violation reports show, and the rules a
// driver keeps while it holds one: pending marks that match what its dispatch
// routine returns, power IRPs started and passed on as the power manager
// wants, and no IRP touched once it is freed (freed IRPs wait in a poisoned
// quarantine before their memory goes back).
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <utility>

#include "host/kernel/internal.h"
#include "host/kernel/sanitizer.h"

#if defined(VX_ASAN)
#include <sanitizer/asan_interface.h>
#define VX_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define VX_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define VX_POISON(p, n) ((void)(p), (void)(n))
#define VX_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace vx::host::detail {
namespace {

enum class Ev : uint8_t {
    Allocated,
    Sent,
    Returned,
    Completed,
    RoutineStopped,
    ReachedTop,
    CancelRequested,
    StartNextPower,
    Reused,
    Freed
};

struct IrpEvent {
    Ev kind;
    UCHAR major = 0;
    UCHAR minor = 0;
    CHAR location = 0;
    ULONG code = 0;
    NTSTATUS status = 0;
    UCHAR control = 0;     // Sent: when the sender's completion routine runs
    bool routine = false;  // Sent: the sender set a completion routine
    int64_t at = 0;
    const char* device = nullptr;  // interned; "" or nullptr for none
    const char* thread = nullptr;  // interned; the recording thread when nullptr
};

// One driver's hold on an IRP: from the IoCallDriver that gave it the IRP
// until its dispatch routine has returned and the completion walk has left
// its stack location. Held by the IRP's record and by the IoCallDriver that
// made it, each under the IRP's shard lock; the last to let go returns it to
// the shard's spares.
struct CallFrame {
    PIRP irp = nullptr;
    uint64_t serial = 0;
    CHAR location = 0;
    const char* device = "";  // interned
    const char* thread = "";  // interned
    bool power = false;
    bool startNext = false;  // PoStartNextPowerIrp called at this location
    bool startNextReported = false;
    bool returned = false;
    NTSTATUS returnedStatus = 0;
    bool left = false;
    bool marked = false;  // SL_PENDING_RETURNED when the walk left the location
    int holders = 0;
    CallFrame* nextSpare = nullptr;
};

constexpr size_t kHistoryKeep = 48;

// An IRP's history: its records in a store of fixed room, each made of a
// few plain fields (the texts are built only when a report asks).
class History {
public:
    size_t size() const { return count_; }
    const IrpEvent& operator[](size_t i) const { return events_[i]; }
    IrpEvent& operator[](size_t i) { return events_[i]; }
    void clear() { count_ = 0; }
    // The next record's place (the caller makes room first when full).
    IrpEvent& append() { return events_[count_++]; }
    bool full() const { return count_ == kHistoryKeep; }
    // Drops the record at index i (not the last).
    void dropAt(size_t i) {
        std::memmove(&events_[i], &events_[i + 1], (count_ - i - 1) * sizeof(IrpEvent));
        --count_;
    }

private:
    uint32_t count_ = 0;
    IrpEvent events_[kHistoryKeep];
};

// What every IRP's life touches comes first, the history last: a record
// reused from the spares is read from its first line on, and an IRP's few
// events fill the history's first lines only.
struct IrpRec {
    PIRP irp = nullptr;  // the IRP it tracks; nullptr while spare
    bool freed = false;  // in the quarantine
    bool byIoAllocateIrp = false;  // made by IoAllocateIrp: its sender frees it
    IrpRec* prevLive = nullptr;  // in its shard's list of live IRPs
    IrpRec* nextLive = nullptr;
    uint64_t serial = 0;
    const char* by = "";
    size_t bytes = 0;
    size_t dropped = 0;
    std::vector<CallFrame*> frames;  // drivers that hold it, deepest last
    std::function<void(PIRP)> onTop;
    std::shared_ptr<void> onTopKeep;  // what onTop needs alive until it has run
    History history;
};

constexpr size_t kShards = 64;
// Freed IRPs each shard keeps before their memory is used again. A thread's
// IRPs all lie in its home shard, so this is how many of its own freed IRPs
// a thread's use after free is recognised for.
constexpr size_t kQuarantineKeep = 1024;
// Memory of IRPs out of the quarantine each shard keeps for new ones.
constexpr size_t kSpareIrps = 32;

// Every IRP's memory starts with a tracking header, just before the IRP
// itself: a word that says whether the IRP is live or in the quarantine, the
// shard the memory belongs to, and its record. Recognising a live or a freed
// IRP reads the header (under the IRP's shard lock) and checks that the
// record names the IRP back; no table is searched. The header is never
// poisoned, only the IRP behind it. The shard is written once, when the
// memory is taken from the heap (the home shard of the thread that took it),
// and the memory stays in that shard until it goes back to the heap: live,
// in its quarantine, then among its spares.
struct IrpHeader {
    uint32_t state;
    uint32_t shard;
    IrpRec* rec;
};
static_assert(sizeof(IrpHeader) == 16, "the IRP behind the header stays 16-byte aligned");
constexpr uint32_t kIrpLive = 0x56505249u;   // the IRP is live
constexpr uint32_t kIrpFreed = 0x46505249u;  // freed, in the quarantine
// Anything else: memory that left the quarantine, or not an IRP of ours.

IrpHeader* headerOf(PIRP irp) { return reinterpret_cast<IrpHeader*>(irp) - 1; }

// Whether the bytes before irp can be the header of an IRP of ours.
bool mayHaveHeader(PIRP irp) { return mayReadHeaderOf(irp, headerOf(irp), sizeof(IrpHeader)); }

// Under the IRP's shard lock: its record, if irp is an IRP of ours in the
// state asked for (live, or freed and still in the quarantine).
IrpRec* recordOf(PIRP irp, bool freed) {
    if (!irp || !mayHaveHeader(irp)) return nullptr;
    const IrpHeader* h = headerOf(irp);
    if (h->state != (freed ? kIrpFreed : kIrpLive)) return nullptr;
    IrpRec* r = h->rec;
    if (!r || r->irp != irp || r->freed != freed) return nullptr;
    return r;
}

// One freed IRP in a shard's quarantine, with its record and size: the
// IRPs that leave next are known, so their headers, records and memory are
// fetched into the cache ahead of the frees that let them go (they were
// last touched some thousand IRPs before).
struct Quarantined {
    PIRP irp;
    IrpRec* rec;
    size_t bytes;
};

// The IRPs whose addresses fall in one shard, under the shard's lock: the
// records of live ones, the quarantine of freed ones, and spare records and
// frames, so that an IRP's life costs no heap allocation once the shard has
// warmed up. Threads working on different IRPs rarely meet on one lock.
struct Shard {
    ShardLock lock;
    IrpRec* live = nullptr;  // the live IRPs' records, newest first
    size_t liveCount = 0;
    // Freed IRPs, oldest first: their memory is poisoned and not reused
    // until they leave the quarantine.
    Quarantined quarantine[kQuarantineKeep] = {};
    size_t quarantineHead = 0;  // the oldest
    size_t quarantineCount = 0;
    std::vector<IrpRec*> spareRecs;
    CallFrame* spareFrames = nullptr;
    // Memory of IRPs that left the quarantine, with its size: an IRP made
    // from it lies in this shard again. A thread takes its new IRPs from the
    // spares of its own home shard, so that its IRPs stay there.
    std::vector<std::pair<size_t, PIRP>> spareIrps;
};

struct Irps {
    Shard shards[kShards];
};

// Inline: read on every request; the table is made at its first use.
[[gnu::always_inline]] inline Irps& irps() {
    static Irps* i = new Irps;
    return *i;
}

// The shard an IRP's header names (a pointer that cannot have a header:
// the first shard, where it is refused like any other stranger). Inline:
// every routine that takes an IRP starts here.
[[gnu::always_inline]] inline Shard& shardOf(PIRP irp) {
    if (!irp || !mayHaveHeader(irp)) return irps().shards[0];
    return irps().shards[__atomic_load_n(&headerOf(irp)->shard, __ATOMIC_RELAXED) % kShards];
}

size_t homeShardIndex() {
    static std::atomic<size_t> next{0};
    thread_local size_t home = next.fetch_add(1) % kShards;
    return home;
}

void freeIrpMemory(PIRP irp) { std::free(headerOf(irp)); }

// Under sh's lock: the memory of a spare IRP of size bytes, zeroed; nullptr
// when sh has none.
PIRP takeSpare(Shard& sh, size_t size) {
    for (size_t i = sh.spareIrps.size(); i-- > 0;) {
        if (sh.spareIrps[i].first != size) continue;
        PIRP irp = sh.spareIrps[i].second;
        sh.spareIrps[i] = sh.spareIrps.back();
        sh.spareIrps.pop_back();
        VX_UNPOISON(irp, size);
        std::memset(irp, 0, size);
        return irp;
    }
    return nullptr;
}

// Under home's lock: the memory of a new IRP of size bytes, zeroed, behind
// its header, in the thread's home shard: a spare of that shard, else fresh
// memory that joins it. Every IRP a thread allocates lies in its home shard,
// whatever its address, so two readers' threads meet on no IRP shard's lock
// (threads' home shards differ while there are no more than shards), and the
// IRPs a thread frees come back as its spares.
PIRP irpMemory(Shard& home, size_t homeIndex, size_t size) {
    if (PIRP irp = takeSpare(home, size)) return irp;
    auto* h = static_cast<IrpHeader*>(std::calloc(1, sizeof(IrpHeader) + size));
    if (!h) return nullptr;
    __atomic_store_n(&h->shard, (uint32_t)homeIndex, __ATOMIC_RELAXED);
    return reinterpret_cast<PIRP>(h + 1);
}

// Under the shard's lock.
CallFrame* newFrame(Shard& sh) {
    CallFrame* f = sh.spareFrames;
    if (f) {
        sh.spareFrames = f->nextSpare;
        *f = CallFrame{};
    } else {
        f = new CallFrame;
    }
    return f;
}

void releaseFrame(Shard& sh, CallFrame* f) {
    if (--f->holders > 0) return;
    f->nextSpare = sh.spareFrames;
    sh.spareFrames = f;
}

IrpRec* newRec(Shard& sh) {
    if (sh.spareRecs.empty()) {
        IrpRec* r = new IrpRec;
        r->frames.reserve(4);
        return r;
    }
    IrpRec* r = sh.spareRecs.back();
    sh.spareRecs.pop_back();
    return r;
}

// A record back to the spares, its vectors keeping their room.
void spareRec(Shard& sh, IrpRec* r) {
    r->irp = nullptr;
    r->freed = false;
    for (CallFrame* f : r->frames) releaseFrame(sh, f);
    r->frames.clear();
    r->history.clear();
    r->dropped = 0;
    r->onTop = nullptr;
    r->onTopKeep.reset();
    r->serial = 0;
    sh.spareRecs.push_back(r);
}

// Under the shard's lock: irp becomes live with its record r.
void linkLive(Shard& sh, PIRP irp, IrpRec* r) {
    r->irp = irp;
    r->freed = false;
    r->prevLive = nullptr;
    r->nextLive = sh.live;
    if (sh.live) sh.live->prevLive = r;
    sh.live = r;
    ++sh.liveCount;
    IrpHeader* h = headerOf(irp);
    h->state = kIrpLive;
    h->rec = r;
}

void unlinkLive(Shard& sh, IrpRec* r) {
    if (r->prevLive)
        r->prevLive->nextLive = r->nextLive;
    else
        sh.live = r->nextLive;
    if (r->nextLive) r->nextLive->prevLive = r->prevLive;
    r->prevLive = r->nextLive = nullptr;
    --sh.liveCount;
}

// A full history: keep the allocation and the most recent events.
[[gnu::noinline]] void dropOldestEvent(IrpRec* r) {
    r->history.dropAt(1);
    ++r->dropped;
}

// A new record of r's history, of the kind given, with its time and thread
// and every other field zero: the caller fills in the rest in place.
[[gnu::always_inline]] inline IrpEvent& record(IrpRec* r, Ev kind) {
    if (__builtin_expect(r->history.full(), 0)) dropOldestEvent(r);
    const size_t n = r->history.size();
    IrpEvent& e = r->history.append();
    // Events of one IRP come from several threads, each with the time of its
    // own step: the history keeps its order in time too.
    const int64_t at = eventTime();
    const int64_t before = n ? r->history[n - 1].at : at;
    e = IrpEvent{kind};
    e.at = at < before ? before : at;
    e.thread = threadNameInterned();
    return e;
}

const char* evName(Ev k) {
    switch (k) {
    case Ev::Allocated: return "allocated";
    case Ev::Sent: return "sent";
    case Ev::Returned: return "dispatch routine returned";
    case Ev::Completed: return "completed";
    case Ev::RoutineStopped: return "completion routine returned STATUS_MORE_PROCESSING_REQUIRED";
    case Ev::ReachedTop: return "completion reached the top";
    case Ev::CancelRequested: return "IoCancelIrp";
    case Ev::StartNextPower: return "PoStartNextPowerIrp";
    case Ev::Reused: return "reused";
    case Ev::Freed: return "freed";
    }
    return "?";
}

std::string routineCases(UCHAR control) {
    std::string s;
    auto add = [&](UCHAR bit, const char* name) {
        if (!(control & bit)) return;
        if (!s.empty()) s += ", ";
        s += name;
    };
    add(SL_INVOKE_ON_SUCCESS, "success");
    add(SL_INVOKE_ON_ERROR, "error");
    add(SL_INVOKE_ON_CANCEL, "cancel");
    return s.empty() ? "no case" : s;
}

std::string deviceText(const char* name) { return name && *name ? name : "(unnamed device)"; }

std::string historyOf(PIRP irp, IrpRec* r) {
    std::ostringstream s;
    s << "IRP " << (void*)irp << " #" << r->serial << " (" << (r->bytes - sizeof(IRP)) / sizeof(IO_STACK_LOCATION)
      << " stack locations, by " << r->by << "):\n";
    for (size_t i = 0; i < r->history.size(); ++i) {
        const IrpEvent& e = r->history[i];
        if (i == 1 && r->dropped) s << "    ... " << r->dropped << " earlier events dropped\n";
        s << "    t=" << e.at / 10 << " us " << evName(e.kind);
        switch (e.kind) {
        case Ev::Sent:
            s << " to " << deviceText(e.device) << " major " << hex(e.major, 2)
              << " minor " << hex(e.minor, 2);
            if (e.code) s << " code " << hex(e.code);
            s << " at location " << (int)e.location;
            if (e.routine) s << ", sender's completion routine on " << routineCases(e.control);
            break;
        case Ev::Returned:
            s << " " << statusName(e.status) << " at location " << (int)e.location << " ("
              << deviceText(e.device) << ")";
            break;
        case Ev::Completed:
            s << " with " << statusName(e.status) << " at location " << (int)e.location;
            break;
        case Ev::RoutineStopped:
        case Ev::StartNextPower:
            s << " at location " << (int)e.location;
            break;
        case Ev::ReachedTop:
            s << " with " << statusName(e.status);
            break;
        default:
            break;
        }
        s << " [" << e.thread << "]\n";
    }
    return s.str();
}

// Under the IRP's shard lock.
IrpRec* find(PIRP irp) { return recordOf(irp, false); }

IrpRec* findFreed(PIRP irp) { return recordOf(irp, true); }

// Under the IRP's shard lock: the live record of irp, or a report (a freed IRP, or a
// pointer that never was one) and nullptr.
[[gnu::noinline]] IrpRec* notLiveReport(PIRP irp, const char* routine);
IrpRec* liveOrReport(PIRP irp, const char* routine) {
    IrpRec* r = irp ? find(irp) : nullptr;
    if (__builtin_expect(r != nullptr, 1)) return r;
    return notLiveReport(irp, routine);
}
// The report of liveOrReport, out of line.
IrpRec* notLiveReport(PIRP irp, const char* routine) {
    std::ostringstream s;
    IrpRec* gone = irp ? findFreed(irp) : nullptr;
    if (gone) {
        s << routine << " in " << threadName() << " on IRP " << (void*)irp
          << ", which was completed and freed before:\n"
          << historyOf(irp, gone);
        violation("IRP used after free", s.str());
    } else {
        s << routine << " of " << (void*)irp << ", which is not a live IRP (freed long ago or never allocated), in "
          << threadName();
        violation("IRP misuse", s.str());
    }
    return nullptr;
}

std::string frameDevice(const CallFrame& f) { return deviceText(f.device); }

// Under the lock, once the frame's dispatch routine has returned and the walk
// has left its location: the pending mark and the returned status agree.
[[gnu::noinline]] void pendingReport(const CallFrame& f, IrpRec* r);
inline void checkPending(const CallFrame& f, IrpRec* r) {
    const bool unmarked = f.returnedStatus == STATUS_PENDING && !f.marked;
    const bool marked = f.returnedStatus != STATUS_PENDING && f.marked;
    if (__builtin_expect(!unmarked && !marked, 1)) return;
    pendingReport(f, r);
}
// The report of checkPending, out of line.
void pendingReport(const CallFrame& f, IrpRec* r) {
    const bool unmarked = f.returnedStatus == STATUS_PENDING && !f.marked;
    // The report's text is built only for a violation.
    const std::string history = r ? historyOf(f.irp, r) : "    (the IRP's history is gone)\n";
    if (unmarked) {
        violation("pending not marked", "the dispatch routine of " + frameDevice(f) + " returned STATUS_PENDING in " +
                                            f.thread + " without marking the IRP pending (IoMarkIrpPending) at its "
                                            "stack location " + std::to_string((int)f.location) + ":\n" + history);
    } else if (f.returnedStatus != STATUS_PENDING && f.marked) {
        violation("pending marked, another status returned",
                  "the IRP was marked pending at stack location " + std::to_string((int)f.location) + " of " +
                      frameDevice(f) + ", but its dispatch routine returned " + statusName(f.returnedStatus) + " in " +
                      f.thread + ", not STATUS_PENDING:\n" + history);
    }
}

void initIrp(PIRP irp, CHAR stackSize) {
    irp->Type = 6;
    irp->StackCount = stackSize;
    irp->CurrentLocation = (CHAR)(stackSize + 1);
    irp->Tail.Overlay.CurrentStackLocation = reinterpret_cast<PIO_STACK_LOCATION>(irp + 1) + stackSize;
}

bool powerChecks() { return st().options.powerIrpsSerialized; }

// Who allocated an IRP that IoAllocateIrp made (known by this very text).
const char kByIoAllocateIrp[] = "IoAllocateIrp";

}  // namespace

PIRP allocIrp(CHAR stackSize, bool counted, const char* by) {
    st();
    if (stackSize < 0) {
        violation("IRP misuse", std::string(by) + " with a negative stack size");
        return nullptr;
    }
    if (!irqlAllowed(Routine::IoAllocateIrp)) return nullptr;
    uint64_t number = 0;
    if (counted ? allocationShouldFail(0, true, &number) : (number = uncountedAllocationNumber(), false)) return nullptr;
    refreshEventTime();
    size_t size = sizeof(IRP) + (size_t)stackSize * sizeof(IO_STACK_LOCATION);
    const size_t home = homeShardIndex();
    Shard& sh = irps().shards[home];
    std::lock_guard<ShardLock> l(sh.lock);
    PIRP irp = irpMemory(sh, home, size);
    if (!irp) return nullptr;
    irp->Size = (USHORT)size;
    initIrp(irp, stackSize);
    IrpRec* r = newRec(sh);
    r->by = by;
    r->byIoAllocateIrp = by == kByIoAllocateIrp;
    r->bytes = size;
    r->serial = number;
    irp->HostContext = r;
    record(r, Ev::Allocated);
    linkLive(sh, irp, r);
    return irp;
}

void setOnTop(PIRP irp, std::function<void(PIRP)> onTop, std::shared_ptr<void> keep) {
    Shard& sh = shardOf(irp);
    std::lock_guard<ShardLock> l(sh.lock);
    IrpRec* r = find(irp);
    if (!r) return;
    r->onTop = std::move(onTop);
    r->onTopKeep = std::move(keep);
}

namespace {
// What freeing an IRP leaves to do once its shard's lock is let go of: the
// memory that left the quarantine for the heap, and the completion's
// function and what it kept (their destructors may take locks of their own).
struct FreedIrp {
    PIRP evicted = nullptr;
    size_t evictedBytes = 0;
    std::function<void(PIRP)> onTop;
    std::shared_ptr<void> onTopKeep;
    ~FreedIrp() {
        if (!evicted) return;
        VX_UNPOISON(evicted, evictedBytes);
        freeIrpMemory(evicted);
    }
};

// Asks for the cache line at p ahead of its use. (GCC drops a loop whose
// only statement is __builtin_prefetch, as a loop without effect.)
inline void fetchLine(const void* p) {
#if defined(__x86_64__) || defined(__i386__)
    asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(p)));
#else
    __builtin_prefetch(p);
#endif
}

// The IRPs that leave the quarantine at the next frees: at a free, the
// leaving IRP's header and record are read, its record is reused at once
// (its list of holders at the next send) and its memory becomes the next
// new IRP of the shard (the spares are taken newest first). All of it was
// last touched a quarantine ago, so it is fetched two frees ahead, and the
// holders' list (whose place the record holds) one free ahead.
constexpr size_t kLine = 64;
template <size_t... I>
inline void fetchLines(const char* p, std::index_sequence<I...>) {
    (fetchLine(p + I * kLine), ...);
}
inline void prefetchLeaving(const Quarantined& next, const Quarantined& afterNext) {
    if (const void* holders = next.rec->frames.data()) fetchLine(holders);
    const char* m = reinterpret_cast<const char*>(headerOf(afterNext.irp));
    for (size_t at = 0; at < sizeof(IrpHeader) + afterNext.bytes; at += kLine) fetchLine(m + at);
    // The record's fields and the first events of its history: what a
    // record's next IRP writes. (The history is the record's last field.)
    constexpr size_t kRecordBytes = sizeof(IrpRec) - sizeof(History) + sizeof(uint64_t) + 8 * sizeof(IrpEvent);
    fetchLines(reinterpret_cast<const char*>(afterNext.rec),
               std::make_index_sequence<(kRecordBytes + kLine - 1) / kLine>{});
}

// Under sh's lock: the live IRP irp (its record r) freed into the quarantine.
void freeIrpLocked(Shard& sh, PIRP irp, IrpRec* r, FreedIrp& out) {
    unlinkLive(sh, r);
    record(r, Ev::Freed);
    for (CallFrame* f : r->frames) releaseFrame(sh, f);
    r->frames.clear();
    out.onTop.swap(r->onTop);
    out.onTopKeep.swap(r->onTopKeep);
    std::memset(irp, 0xDD, r->bytes);
    VX_POISON(irp, r->bytes);
    r->freed = true;
    headerOf(irp)->state = kIrpFreed;
    if (sh.quarantineCount == kQuarantineKeep) {
        PIRP old = sh.quarantine[sh.quarantineHead].irp;
        IrpRec* gone = findFreed(old);
        const size_t oldBytes = gone->bytes;
        headerOf(old)->state = 0;
        headerOf(old)->rec = nullptr;
        spareRec(sh, gone);
        sh.quarantine[sh.quarantineHead] = Quarantined{irp, r, r->bytes};
        sh.quarantineHead = (sh.quarantineHead + 1) % kQuarantineKeep;
        // Still poisoned: unpoisoned when it becomes an IRP again.
        if (sh.spareIrps.size() < kSpareIrps) {
            sh.spareIrps.push_back({oldBytes, old});
        } else {
            out.evicted = old;
            out.evictedBytes = oldBytes;
        }
        prefetchLeaving(sh.quarantine[sh.quarantineHead], sh.quarantine[(sh.quarantineHead + 1) % kQuarantineKeep]);
    } else {
        sh.quarantine[(sh.quarantineHead + sh.quarantineCount) % kQuarantineKeep] = Quarantined{irp, r, r->bytes};
        ++sh.quarantineCount;
    }
}
}  // namespace

void freeIrpInternal(PIRP irp) {
    Shard& sh = shardOf(irp);
    FreedIrp freed;  // its work done outside the lock
    std::lock_guard<ShardLock> l(sh.lock);
    IrpRec* r = find(irp);
    if (!r) return;
    freeIrpLocked(sh, irp, r, freed);
}

void resetIrps() {
    auto& t = irps();
    for (Shard& sh : t.shards) {
        std::lock_guard<ShardLock> l(sh.lock);
        while (IrpRec* r = sh.live) {
            PIRP irp = r->irp;
            unlinkLive(sh, r);
            spareRec(sh, r);
            freeIrpMemory(irp);
        }
        for (size_t i = 0; i < sh.quarantineCount; ++i) {
            PIRP irp = sh.quarantine[(sh.quarantineHead + i) % kQuarantineKeep].irp;
            IrpRec* r = findFreed(irp);
            VX_UNPOISON(irp, r->bytes);
            spareRec(sh, r);
            freeIrpMemory(irp);
        }
        sh.quarantineHead = 0;
        sh.quarantineCount = 0;
        for (auto& e : sh.spareIrps) {
            VX_UNPOISON(e.second, e.first);
            freeIrpMemory(e.second);
        }
        sh.spareIrps.clear();
    }
}

namespace {
// Every live IRP newer than serial, oldest first, with its history.
std::string liveReport(uint64_t serial) {
    auto& t = irps();
    std::vector<std::pair<uint64_t, std::string>> v;
    for (Shard& sh : t.shards) {
        std::lock_guard<ShardLock> l(sh.lock);
        for (IrpRec* r = sh.live; r; r = r->nextLive)
            if (r->serial > serial) v.push_back({r->serial, historyOf(r->irp, r)});
    }
    if (v.empty()) return "";
    std::sort(v.begin(), v.end());
    std::ostringstream s;
    s << v.size() << " IRP(s) outstanding:\n";
    for (auto& e : v) s << e.second;
    return s.str();
}
}  // namespace

std::string irpReportLocked() { return liveReport(0); }

std::string irpsSinceReport(uint64_t serial) { return liveReport(serial); }

uint64_t irpSerialNow() { return allocationNumberNow(); }

bool irpParked(PIRP irp) {
    Shard& sh = shardOf(irp);
    std::lock_guard<ShardLock> l(sh.lock);
    if (!find(irp)) return false;
    return __atomic_load_n((void**)&irp->CancelRoutine, __ATOMIC_ACQUIRE) != nullptr;
}

NTSTATUS callDriver(PDEVICE_OBJECT device, PIRP irp, bool viaPo, bool forOpenHandle) {
    st();
    preemptionPoint();
    const char* routineName = viaPo ? "PoCallDriver" : "IoCallDriver";
    noteActivity();
    refreshEventTime();
    irqlAllowed(viaPo ? Routine::PoCallDriver : Routine::IoCallDriver);
    // A request on an open handle reaches its device even when the device was
    // deleted after the request was built, as the file object keeps the device
    // object: the driver's dispatch must cope with a removed device.
    const char* target = nullptr;  // the device's name, interned
    bool reachable = device && deviceLookup(device, &target);
    if (!reachable && device && forOpenHandle && deviceHeld(device)) {
        reachable = true;
        target = intern(vx::host::deviceName(device));
    }
    if (!reachable) {
        std::ostringstream s;
        s << routineName << " to " << (void*)device << ", which is not a live device object, in " << threadName();
        violation("IRP sent to a dead device", s.str());
        return STATUS_INVALID_PARAMETER;
    }
    Shard& sh = shardOf(irp);
    UCHAR major;
    CallFrame* frame;
    {
        std::lock_guard<ShardLock> l(sh.lock);
        IrpRec* r = liveOrReport(irp, routineName);
        if (!r) return STATUS_INVALID_PARAMETER;
        if (irp->CurrentLocation <= 1) {
            violation("no more IRP stack locations",
                      std::string(routineName) + " to " + target +
                          " with no stack location left:\n" + historyOf(irp, r));
            return STATUS_INVALID_PARAMETER;
        }
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        CallFrame* caller = r->frames.empty() ? nullptr : r->frames.back();
        if (next->MajorFunction == IRP_MJ_POWER && caller && powerChecks()) {
            if (!viaPo)
                violation("power IRP without PoCallDriver",
                          frameDevice(*caller) + " passes a power IRP on to " + deviceText(target) + " with IoCallDriver in " +
                              threadName() + "; power IRPs are passed on with PoCallDriver:\n" + historyOf(irp, r));
            // Skipped: the lower driver gets the caller's own location, and
            // no routine of the caller's runs on the way back.
            bool skipped = irp->CurrentLocation > caller->location;
            bool routineLater = !skipped && next->CompletionRoutine != nullptr;
            if (!caller->startNext && !routineLater && !caller->startNextReported) {
                caller->startNextReported = true;
                violation("PoStartNextPowerIrp missing",
                          frameDevice(*caller) + " passes a power IRP on to " + deviceText(target) + " in " + threadName() +
                              " without calling PoStartNextPowerIrp first:\n" + historyOf(irp, r));
            }
        }
        if (!caller && r->byIoAllocateIrp) {
            const UCHAR all = SL_INVOKE_ON_SUCCESS | SL_INVOKE_ON_ERROR | SL_INVOKE_ON_CANCEL;
            if (!next->CompletionRoutine || (next->Control & all) != all)
                violation("completion routine not called in every case",
                          "an IRP allocated with IoAllocateIrp is sent to " + deviceText(target) + " in " + threadName() + " with " +
                              (next->CompletionRoutine ? "a completion routine called on " + routineCases(next->Control)
                                                       : std::string("no completion routine")) +
                              "; its sender frees it, so its routine must run on success, error and cancel:\n" +
                              historyOf(irp, r));
        }
        irp->CurrentLocation--;
        irp->Tail.Overlay.CurrentStackLocation--;
        PIO_STACK_LOCATION sl = irp->Tail.Overlay.CurrentStackLocation;
        sl->DeviceObject = device;
        major = sl->MajorFunction;
        frame = newFrame(sh);
        frame->irp = irp;
        frame->serial = r->serial;
        frame->location = irp->CurrentLocation;
        frame->device = target;
        frame->thread = threadNameInterned();
        frame->power = major == IRP_MJ_POWER;
        frame->holders = 2;  // the record and this call
        r->frames.push_back(frame);
        IrpEvent& e = record(r, Ev::Sent);
        e.major = sl->MajorFunction;
        e.minor = sl->MinorFunction;
        e.location = irp->CurrentLocation;
        if (major == IRP_MJ_DEVICE_CONTROL || major == IRP_MJ_INTERNAL_DEVICE_CONTROL)
            e.code = sl->Parameters.DeviceIoControl.IoControlCode;
        e.device = frame->device;
        e.routine = sl->CompletionRoutine != nullptr;
        e.control = sl->Control;
    }
    NTSTATUS status;
    PDRIVER_DISPATCH d = nullptr;
    if (major <= IRP_MJ_MAXIMUM_FUNCTION && device->DriverObject) d = device->DriverObject->MajorFunction[major];
    if (!d) {
        irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
        irp->IoStatus.Information = 0;
        IofCompleteRequest(irp, IO_NO_INCREMENT);
        status = STATUS_INVALID_DEVICE_REQUEST;
    } else {
        status = d(device, irp);
    }
    // The IRP may be freed by now: only the frame is looked at.
    std::lock_guard<ShardLock> l(sh.lock);
    frame->returned = true;
    frame->returnedStatus = status;
    IrpRec* r = find(irp);
    if (!r) r = findFreed(irp);
    if (r && r->serial != frame->serial) r = nullptr;
    if (r) {
        IrpEvent& e = record(r, Ev::Returned);
        e.status = status;
        e.location = frame->location;
        e.device = frame->device;
    }
    if (frame->left) checkPending(*frame, r);
    releaseFrame(sh, frame);
    return status;
}

}  // namespace vx::host::detail

namespace vx::host {
using namespace detail;
size_t outstandingIrps() {
    size_t n = 0;
    for (Shard& sh : irps().shards) {
        std::lock_guard<ShardLock> l(sh.lock);
        n += sh.liveCount;
    }
    return n;
}
std::string irpReport() { return irpReportLocked(); }
std::string irpHistory(PIRP irp) {
    std::lock_guard<ShardLock> l(shardOf(irp).lock);
    IrpRec* r = find(irp);
    if (!r) r = findFreed(irp);
    return r ? historyOf(irp, r) : "";
}
}  // namespace vx::host

// ------------------------------------------------------------------ kernel routines
using namespace vx::host::detail;

PIRP IoAllocateIrp(CHAR stackSize, BOOLEAN) { return allocIrp(stackSize, true, kByIoAllocateIrp); }

void IoFreeIrp(PIRP irp) {
    st();
    irqlAllowed(Routine::IoFreeIrp);
    Shard& sh = shardOf(irp);
    FreedIrp freed;  // its work done once the lock is let go of
    {
        std::lock_guard<ShardLock> l(sh.lock);
        IrpRec* r = liveOrReport(irp, "IoFreeIrp");
        if (!r) return;
        if (!r->frames.empty()) {
            violation("IRP freed while owned below",
                      "IoFreeIrp in " + threadName() + " of an IRP that a lower driver still owns (not completed back):\n" +
                          historyOf(irp, r));
            return;
        }
        if (__atomic_load_n((void**)&irp->CancelRoutine, __ATOMIC_ACQUIRE)) {
            violation("IRP freed with a cancel routine",
                      "IoFreeIrp of an IRP whose cancel routine is still set:\n" + historyOf(irp, r));
            return;
        }
        freeIrpLocked(sh, irp, r, freed);
    }
}

void IoReuseIrp(PIRP irp, NTSTATUS status) {
    st();
    irqlAllowed(Routine::IoReuseIrp);
    Shard& sh = shardOf(irp);
    std::lock_guard<ShardLock> l(sh.lock);
    IrpRec* r = liveOrReport(irp, "IoReuseIrp");
    if (!r) return;
    if (!r->frames.empty()) {
        violation("IRP reused while owned below", "IoReuseIrp of an IRP a lower driver still owns:\n" + historyOf(irp, r));
        return;
    }
    CHAR n = irp->StackCount;
    USHORT size = irp->Size;
    void* ctx = irp->HostContext;
    std::memset(irp, 0, size);
    irp->Size = size;
    irp->HostContext = ctx;
    initIrp(irp, n);
    irp->IoStatus.Status = status;
    record(r, Ev::Reused);
}

NTSTATUS IofCallDriver(PDEVICE_OBJECT device, PIRP irp) { return callDriver(device, irp, false); }

void IofCompleteRequest(PIRP irp, CHAR) {
    st();
    preemptionPoint();
    refreshEventTime();
    irqlAllowed(Routine::IoCompleteRequest);
    Shard& sh = shardOf(irp);
    // Held from the checks through the walk's first step (the record found
    // by the checks serves it), then for each step and the top.
    std::unique_lock<ShardLock> l(sh.lock);
    IrpRec* checked = nullptr;
    {
        IrpRec* r = liveOrReport(irp, "IoCompleteRequest");
        if (!r) return;
        if (r->frames.empty()) {
            violation("double completion", "IoCompleteRequest in " + threadName() +
                                                " of an IRP that no driver below owns (completed twice?):\n" +
                                                historyOf(irp, r));
            return;
        }
        if (irp->IoStatus.Status == STATUS_PENDING) {
            violation("IRP completed with STATUS_PENDING",
                      "IoCompleteRequest with STATUS_PENDING in " + threadName() + ":\n" + historyOf(irp, r));
            return;
        }
        if (__atomic_load_n((void**)&irp->CancelRoutine, __ATOMIC_ACQUIRE)) {
            violation("IRP completed with a cancel routine",
                      "IoCompleteRequest in " + threadName() + " while the IRP's cancel routine is still set:\n" +
                          historyOf(irp, r));
            return;
        }
        IrpEvent& e = record(r, Ev::Completed);
        e.status = irp->IoStatus.Status;
        e.location = irp->CurrentLocation;
        checked = r;
    }
    KIRQL old;
    raiseTo(DISPATCH_LEVEL, &old);
    for (;;) {
        if (irp->CurrentLocation > irp->StackCount) break;
        PIO_STACK_LOCATION sl = irp->Tail.Overlay.CurrentStackLocation;
        PIO_COMPLETION_ROUTINE routine;
        PVOID context;
        UCHAR control;
        {
            if (!l.owns_lock()) l.lock();
            control = sl->Control;
            irp->PendingReturned = (control & SL_PENDING_RETURNED) ? TRUE : FALSE;
            CHAR leaving = irp->CurrentLocation;
            irp->CurrentLocation++;
            irp->Tail.Overlay.CurrentStackLocation++;
            IrpRec* r = checked ? checked : find(irp);
            checked = nullptr;
            while (r && !r->frames.empty() && r->frames.back()->location < irp->CurrentLocation) {
                CallFrame* f = r->frames.back();
                r->frames.pop_back();
                f->left = true;
                f->marked = (control & SL_PENDING_RETURNED) != 0;
                if (f->power && powerChecks() && !f->startNext && !f->startNextReported) {
                    f->startNextReported = true;
                    violation("PoStartNextPowerIrp missing",
                              frameDevice(*f) + " let a power IRP go from its stack location " +
                                  std::to_string((int)leaving) + " (completed in " + threadName() +
                                  ") without calling PoStartNextPowerIrp first:\n" + historyOf(irp, r));
                }
                if (f->returned) checkPending(*f, r);
                releaseFrame(sh, f);
            }
            routine = sl->CompletionRoutine;
            context = sl->Context;
            sl->CompletionRoutine = nullptr;
            sl->Control = 0;
            l.unlock();
        }
        NTSTATUS status = irp->IoStatus.Status;
        bool call = routine && ((NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS)) ||
                                (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR)) ||
                                (__atomic_load_n(&irp->Cancel, __ATOMIC_ACQUIRE) && (control & SL_INVOKE_ON_CANCEL)));
        if (call) {
            PDEVICE_OBJECT dev =
                irp->CurrentLocation <= irp->StackCount ? irp->Tail.Overlay.CurrentStackLocation->DeviceObject : nullptr;
            CHAR location = irp->CurrentLocation;
            NTSTATUS r = routine(dev, irp, context);
            if (irql() != DISPATCH_LEVEL) {
                violation("IRQL not restored", "a completion routine returned at IRQL " + std::to_string(irql()));
                irql() = DISPATCH_LEVEL;
            }
            if (r == STATUS_MORE_PROCESSING_REQUIRED) {
                // The IRP may already be freed or resent.
                std::lock_guard<ShardLock> stopped(sh.lock);
                IrpRec* rec = find(irp);
                if (rec) {
                    IrpEvent& e = record(rec, Ev::RoutineStopped);
                    e.location = location;
                }
                irql() = old;
                return;
            }
        } else if (irp->PendingReturned && irp->CurrentLocation <= irp->StackCount) {
            IoMarkIrpPending(irp);
        }
    }
    std::function<void(PIRP)> onTop;
    std::shared_ptr<void> onTopKeep;  // let go of once onTop has run
    {
        if (!l.owns_lock()) l.lock();
        IrpRec* r = find(irp);
        if (r) {
            IrpEvent& e = record(r, Ev::ReachedTop);
            e.status = irp->IoStatus.Status;
            onTop = std::move(r->onTop);
            r->onTop = nullptr;
            onTopKeep = std::move(r->onTopKeep);
        }
        l.unlock();
    }
    if (onTop) onTop(irp);
    irql() = old;
}

void IoAcquireCancelSpinLock(PKIRQL oldIrql) {
    irqlAllowed(Routine::IoAcquireCancelSpinLock);
    *oldIrql = KfAcquireSpinLock(&st().cancelLock);
}
void IoReleaseCancelSpinLock(KIRQL oldIrql) {
    irqlAllowed(Routine::IoReleaseCancelSpinLock);
    KfReleaseSpinLock(&st().cancelLock, oldIrql);
}

PDRIVER_CANCEL IoSetCancelRoutine(PIRP irp, PDRIVER_CANCEL routine) {
    st();
    irqlAllowed(Routine::IoSetCancelRoutine);
    {
        std::lock_guard<ShardLock> l(shardOf(irp).lock);
        if (!liveOrReport(irp, "IoSetCancelRoutine")) return nullptr;
    }
    return (PDRIVER_CANCEL)__atomic_exchange_n((void**)&irp->CancelRoutine, (void*)routine, __ATOMIC_SEQ_CST);
}

BOOLEAN IoCancelIrp(PIRP irp) {
    st();
    irqlAllowed(Routine::IoCancelIrp);
    Shard& sh = shardOf(irp);
    {
        std::lock_guard<ShardLock> l(sh.lock);
        IrpRec* r = liveOrReport(irp, "IoCancelIrp");
        if (!r) return FALSE;
        record(r, Ev::CancelRequested);
    }
    KIRQL old;
    IoAcquireCancelSpinLock(&old);
    __atomic_store_n(&irp->Cancel, (BOOLEAN)TRUE, __ATOMIC_SEQ_CST);
    PDRIVER_CANCEL routine =
        (PDRIVER_CANCEL)__atomic_exchange_n((void**)&irp->CancelRoutine, (void*)nullptr, __ATOMIC_SEQ_CST);
    if (!routine) {
        IoReleaseCancelSpinLock(old);
        return FALSE;
    }
    irp->CancelIrql = old;
    PDEVICE_OBJECT dev =
        irp->CurrentLocation <= irp->StackCount ? irp->Tail.Overlay.CurrentStackLocation->DeviceObject : nullptr;
    routine(dev, irp);
    if (spinLockHeldByMe(&st().cancelLock)) {
        // The routine must release the cancel spin lock (to CancelIrql).
        violation("cancel spin lock not released",
                  "a cancel routine returned without releasing the cancel spin lock in " + threadName());
        IoReleaseCancelSpinLock(old);
    }
    return TRUE;
}

// ------------------------------------------------------------------ power IRPs
NTSTATUS PoCallDriver(PDEVICE_OBJECT device, PIRP irp) { return callDriver(device, irp, true); }

void PoStartNextPowerIrp(PIRP irp) {
    st();
    irqlAllowed(Routine::PoStartNextPowerIrp);
    Shard& sh = shardOf(irp);
    std::lock_guard<ShardLock> l(sh.lock);
    IrpRec* r = irp ? find(irp) : nullptr;
    if (!r) {
        IrpRec* gone = irp ? findFreed(irp) : nullptr;
        std::ostringstream s;
        s << "PoStartNextPowerIrp in " << threadName() << " on IRP " << (void*)irp;
        if (gone) {
            s << " after it was completed and freed:\n" << historyOf(irp, gone);
            violation("PoStartNextPowerIrp after completion", s.str());
        } else {
            s << ", which is not a live IRP";
            violation("IRP misuse", s.str());
        }
        return;
    }
    if (r->frames.empty()) {
        violation("PoStartNextPowerIrp after completion",
                  "PoStartNextPowerIrp in " + threadName() + " on an IRP that no driver holds any more (completed):\n" +
                      historyOf(irp, r));
        return;
    }
    if (r->frames.front()->power == false) {
        violation("power misuse", "PoStartNextPowerIrp in " + threadName() + " on an IRP that is not a power IRP:\n" +
                                      historyOf(irp, r));
        return;
    }
    // The caller is the deepest holder whose location is the current one:
    // the routine is called before the location is skipped.
    for (size_t i = r->frames.size(); i-- > 0;) {
        CallFrame& f = *r->frames[i];
        if (f.location != irp->CurrentLocation) continue;
        f.startNext = true;
        IrpEvent& e = record(r, Ev::StartNextPower);
        e.location = f.location;
        return;
    }
    violation("power misuse", "PoStartNextPowerIrp in " + threadName() + " while the IRP's current stack location (" +
                                  std::to_string((int)irp->CurrentLocation) +
                                  ") belongs to no driver that holds it (called after IoSkipCurrentIrpStackLocation?):\n" +
                                  historyOf(irp, r));
}

PIRP IoBuildDeviceIoControlRequest(ULONG code, PDEVICE_OBJECT device, PVOID input, ULONG inputLength, PVOID output,
                                   ULONG outputLength, BOOLEAN internal, PKEVENT event, PIO_STATUS_BLOCK iosb) {
    st();
    if (!irqlAllowed(Routine::IoBuildDeviceIoControlRequest)) return nullptr;
    if (!device || !vx::host::deviceAlive(device)) {
        violation("IRP misuse", "IoBuildDeviceIoControlRequest for a device object that is not live");
        return nullptr;
    }
    PIRP irp = allocIrp(device->StackSize, true, "IoBuildDeviceIoControlRequest");
    if (!irp) return nullptr;
    ULONG method = code & 3;
    void* system = nullptr;
    ULONG length = inputLength > outputLength ? inputLength : outputLength;
    if (method != 3 && length) {
        system = std::calloc(1, length);
        if (!system) {
            freeIrpInternal(irp);
            return nullptr;
        }
        if (input && inputLength) std::memcpy(system, input, inputLength);
        irp->AssociatedIrp.SystemBuffer = system;
    } else if (method == 3) {
        irp->UserBuffer = output;
    }
    irp->UserIosb = iosb;
    irp->UserEvent = event;
    irp->RequestorMode = KernelMode;
    PIO_STACK_LOCATION sl = IoGetNextIrpStackLocation(irp);
    sl->MajorFunction = internal ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    sl->Parameters.DeviceIoControl.IoControlCode = code;
    sl->Parameters.DeviceIoControl.InputBufferLength = inputLength;
    sl->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
    if (method == 3) sl->Parameters.DeviceIoControl.Type3InputBuffer = input;
    setOnTop(irp, [system, output, outputLength, method](PIRP done) {
        if (method != 3 && system) {
            if (NT_SUCCESS(done->IoStatus.Status) && output) {
                ULONG_PTR n = done->IoStatus.Information;
                if (n > outputLength) n = outputLength;
                std::memcpy(output, system, n);
            }
            std::free(system);
        }
        if (done->UserIosb) *done->UserIosb = done->IoStatus;
        PKEVENT e = done->UserEvent;
        freeIrpInternal(done);
        if (e) KeSetEvent(e, IO_NO_INCREMENT, FALSE);
    });
    return irp;
}
