// The host kernel's checks that span routines: the IRQL rules of every
// kernel routine, dispatcher objects and spin locks that were never
// initialised, the order in which threads take spin locks, spins that last
// too long, and hangs on the real clock.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <sstream>

#include "host/kernel/internal.h"

namespace vx::host::detail {
namespace {

struct IrqlRule {
    Routine routine;
    const char* name;
    KIRQL highest;
};

// Each routine with the highest IRQL at which the platform lets a driver
// call it. KeWaitForSingleObject may be called at DISPATCH_LEVEL only with a
// zero time-out (a test of the state); that case is checked at the call.
// ExAllocatePoolWithTag and ExFreePool allow DISPATCH_LEVEL for non-paged
// pool and APC_LEVEL for paged pool; the paged case is checked at the call.
constexpr IrqlRule kIrqlRules[] = {
    {Routine::IoCreateDevice, "IoCreateDevice", PASSIVE_LEVEL},
    {Routine::IoDeleteDevice, "IoDeleteDevice", PASSIVE_LEVEL},
    {Routine::IoAttachDeviceToDeviceStack, "IoAttachDeviceToDeviceStack", PASSIVE_LEVEL},
    {Routine::IoDetachDevice, "IoDetachDevice", PASSIVE_LEVEL},
    {Routine::IoCreateSymbolicLink, "IoCreateSymbolicLink", PASSIVE_LEVEL},
    {Routine::IoDeleteSymbolicLink, "IoDeleteSymbolicLink", PASSIVE_LEVEL},
    {Routine::IoRegisterDeviceInterface, "IoRegisterDeviceInterface", PASSIVE_LEVEL},
    {Routine::IoSetDeviceInterfaceState, "IoSetDeviceInterfaceState", PASSIVE_LEVEL},
    {Routine::IoIsWdmVersionAvailable, "IoIsWdmVersionAvailable", DISPATCH_LEVEL},
    {Routine::RtlFreeUnicodeString, "RtlFreeUnicodeString", PASSIVE_LEVEL},
    {Routine::IoAllocateIrp, "IoAllocateIrp", DISPATCH_LEVEL},
    {Routine::IoFreeIrp, "IoFreeIrp", DISPATCH_LEVEL},
    {Routine::IoReuseIrp, "IoReuseIrp", DISPATCH_LEVEL},
    {Routine::IoBuildDeviceIoControlRequest, "IoBuildDeviceIoControlRequest", PASSIVE_LEVEL},
    {Routine::IoCallDriver, "IoCallDriver", DISPATCH_LEVEL},
    {Routine::IoCompleteRequest, "IoCompleteRequest", DISPATCH_LEVEL},
    {Routine::IoCancelIrp, "IoCancelIrp", DISPATCH_LEVEL},
    {Routine::IoAcquireCancelSpinLock, "IoAcquireCancelSpinLock", DISPATCH_LEVEL},
    {Routine::IoReleaseCancelSpinLock, "IoReleaseCancelSpinLock", DISPATCH_LEVEL},
    {Routine::IoSetCancelRoutine, "IoSetCancelRoutine", DISPATCH_LEVEL},
    {Routine::IoAllocateWorkItem, "IoAllocateWorkItem", DISPATCH_LEVEL},
    {Routine::IoFreeWorkItem, "IoFreeWorkItem", DISPATCH_LEVEL},
    {Routine::IoQueueWorkItem, "IoQueueWorkItem", DISPATCH_LEVEL},
    {Routine::IoAllocateErrorLogEntry, "IoAllocateErrorLogEntry", DISPATCH_LEVEL},
    {Routine::IoWriteErrorLogEntry, "IoWriteErrorLogEntry", DISPATCH_LEVEL},
    {Routine::PoRequestPowerIrp, "PoRequestPowerIrp", DISPATCH_LEVEL},
    {Routine::PoCallDriver, "PoCallDriver", DISPATCH_LEVEL},
    {Routine::PoStartNextPowerIrp, "PoStartNextPowerIrp", DISPATCH_LEVEL},
    {Routine::PoSetPowerState, "PoSetPowerState", DISPATCH_LEVEL},
    {Routine::ZwCreateKey, "ZwCreateKey", PASSIVE_LEVEL},
    {Routine::ZwOpenKey, "ZwOpenKey", PASSIVE_LEVEL},
    {Routine::ZwQueryValueKey, "ZwQueryValueKey", PASSIVE_LEVEL},
    {Routine::ZwClose, "ZwClose", PASSIVE_LEVEL},
    {Routine::ExAllocatePoolWithTag, "ExAllocatePoolWithTag", DISPATCH_LEVEL},
    {Routine::ExFreePool, "ExFreePool", DISPATCH_LEVEL},
    {Routine::KeInitializeEvent, "KeInitializeEvent", DISPATCH_LEVEL},
    {Routine::KeSetEvent, "KeSetEvent", DISPATCH_LEVEL},
    {Routine::KeClearEvent, "KeClearEvent", DISPATCH_LEVEL},
    {Routine::KeResetEvent, "KeResetEvent", DISPATCH_LEVEL},
    {Routine::KeReadStateEvent, "KeReadStateEvent", DISPATCH_LEVEL},
    {Routine::KeWaitForSingleObject, "KeWaitForSingleObject", DISPATCH_LEVEL},
    {Routine::KeDelayExecutionThread, "KeDelayExecutionThread", APC_LEVEL},
    {Routine::KeInitializeSpinLock, "KeInitializeSpinLock", DISPATCH_LEVEL},
    {Routine::KfAcquireSpinLock, "KfAcquireSpinLock", DISPATCH_LEVEL},
    {Routine::KfReleaseSpinLock, "KfReleaseSpinLock", DISPATCH_LEVEL},
    {Routine::USBD_ParseConfigurationDescriptorEx, "USBD_ParseConfigurationDescriptorEx", PASSIVE_LEVEL},
    {Routine::USBD_CreateConfigurationRequestEx, "USBD_CreateConfigurationRequestEx", PASSIVE_LEVEL},
};
static_assert(sizeof kIrqlRules / sizeof kIrqlRules[0] == (size_t)Routine::Count, "one IRQL rule per routine");

constexpr bool rulesInOrder() {
    for (size_t i = 0; i < (size_t)Routine::Count; ++i)
        if ((size_t)kIrqlRules[i].routine != i) return false;
    return true;
}
static_assert(rulesInOrder(), "IRQL rules in the order of Routine");

// ---------------------------------------------------------------- objects
// Known objects by address, in shards by the page they lie on, each under
// its own lock: threads that work on objects of their own (their events,
// their device's spin locks, the pool blocks they allocate) rarely meet.
struct Objects {
    static constexpr size_t kShards = kAddressShards;
    struct Shard {
        ShardLock lock;
        std::map<uintptr_t, ObjectKind> known;
        // Nodes of forgotten objects, kept for the next ones (an event in
        // each request's memory costs no heap allocation once warmed up).
        std::vector<std::map<uintptr_t, ObjectKind>::node_type> spare;
    };
    Shard shards[kShards];
    // Generations by a hash of the object's address: a slot moves on
    // whenever an object of the slot is forgotten or changes kind, so that
    // what a thread has seen known holds while its slot has not moved (the
    // pool blocks freed beside an object do not move it).
    // One cache line per slot: a slot moved by one thread is not read by
    // the others for their own objects.
    GenerationSlot slots[kGenerationSlots];
    // Known objects by the stretch of 256 bytes they lie in (stretches
    // counted together by a hash): renewing memory none of whose stretches
    // has a count forgets nothing, and needs no shard's lock. A count goes
    // back down as its objects are forgotten, so memory that once held an
    // object (a freed request's event, say) is not looked up for ever after.
    static constexpr size_t kLineShift = kObjectLineShift;
    static constexpr size_t kLineBits = kObjectLineBits;
    std::atomic<uint32_t> lines[kLineBits] = {};
    static size_t lineBit(uintptr_t line) { return objectLineBit(line); }
    std::atomic<uint32_t>& countOf(uintptr_t a) { return lines[lineBit(a >> kLineShift)]; }
    // Whether [lo, hi) may hold a known object (true for long stretches).
    bool mayHold(uintptr_t lo, uintptr_t hi) const {
        const uintptr_t first = lo >> kLineShift, last = (hi - 1) >> kLineShift;
        if (last - first >= 64) return true;
        for (uintptr_t line = first; line <= last; ++line)
            if (lines[lineBit(line)].load(std::memory_order_acquire) != 0) return true;
        return false;
    }
    static size_t shardOfPage(uintptr_t page) { return addressShard(page, 0); }
    Shard& of(uintptr_t a) { return shards[shardOfPage(a >> 12)]; }
    std::atomic<uint64_t>& slotOf(uintptr_t a) { return generationOf(slots, a); }
};
Objects* makeObjects() {
    auto* o = new Objects;
    g_objectSlots = o->slots;
    g_objectLines.store(o->lines, std::memory_order_release);
    return o;
}
// Inline: read on every request; the table is made at its first use.
[[gnu::always_inline]] inline Objects& objects() {
    static Objects* o = makeObjects();
    return *o;
}

const char* kindName(ObjectKind k) { return k == ObjectKind::Event ? "event" : "spin lock"; }
const char* initName(ObjectKind k) { return k == ObjectKind::Event ? "KeInitializeEvent" : "KeInitializeSpinLock"; }

// ---------------------------------------------------------------- lock order
struct Order {
    std::mutex lock;
    // (taken first, taken second) -> where the order was first seen
    std::map<std::pair<uintptr_t, uintptr_t>, std::string> edges;
    std::set<std::pair<uintptr_t, uintptr_t>> reported;
    std::set<uintptr_t> ordered;  // locks that appear in an edge
    // Moves on whenever an edge is forgotten: the edges a thread has seen
    // recorded (t_edgesSeen) hold only while it has not moved.
    std::atomic<uint64_t> generation{0};
};
// Inline: read on every request; the table is made at its first use.
[[gnu::always_inline]] inline Order& order() {
    static Order* o = new Order;
    return *o;
}
// The spin locks this thread holds, in the order taken (the first ones in
// an array that needs no construction; a thread holding more has the rest
// in t_heldMore).
thread_local std::vector<uintptr_t> t_heldMore;
// Edges this thread has recorded (or found recorded) and checked against
// their reverse, in the generation noted: once an edge is in the table, any
// later acquisition in the opposite order finds it there, so the thread need
// not look at the table again for it.
thread_local std::vector<std::pair<uintptr_t, uintptr_t>> t_edgesSeen;
thread_local uint64_t t_edgesGeneration = 0;

// Under order().lock.
void forgetLock(Order& o, uintptr_t lock) {
    if (!o.ordered.erase(lock)) return;
    o.generation.fetch_add(1);
    for (auto it = o.edges.begin(); it != o.edges.end();)
        it = (it->first.first == lock || it->first.second == lock) ? o.edges.erase(it) : std::next(it);
    for (auto it = o.reported.begin(); it != o.reported.end();)
        it = (it->first == lock || it->second == lock) ? o.reported.erase(it) : std::next(it);
}

std::string lockText(uintptr_t lock) { return "spin lock " + hex(lock, 1); }

// ---------------------------------------------------------------- watchdog
struct Watch {
    std::thread thread;
    std::mutex lock;
    std::condition_variable cv;
    bool stop = false;
    int64_t allWaitSince = -1;
    bool allWaitReported = false;
};
Watch* w = nullptr;
// Set by every IRP sent, taken back by the watchdog: the line is written
// only when the flag changes, so threads sending requests side by side do
// not pass it between their processors on every call.
std::atomic<bool> g_activity{false};

void watchOnce() {
    State& s = *g;
    if (s.options.clock != ClockMode::Real || s.options.hangLimitMs == 0) return;
    int64_t n = now();
    int64_t limit = (int64_t)s.options.hangLimitMs * 10000;
    bool anyParked = false;
    std::string overdue = overdueRequests(n, limit, &anyParked);
    if (!overdue.empty())
        violation("hang", "requests open longer than " + std::to_string(s.options.hangLimitMs) +
                              " ms on the real clock (t=" + std::to_string(n / 10) + " us):\n" + overdue);
    std::string all;
    {
        std::lock_guard<std::mutex> l(s.lock);
        bool waiting = !s.threads.empty() && s.timers.empty();
        bool someone = false;
        for (ThreadRec* t : s.threads) {
            if (!t->blocked || t->deadline != kNoDeadline) waiting = false;
            if (t->blocked && !t->service) someone = true;
        }
        bool quiet = !g_activity.exchange(false, std::memory_order_relaxed);
        if (waiting && someone && !anyParked && quiet) {
            if (w->allWaitSince < 0) w->allWaitSince = n;
            if (n - w->allWaitSince >= limit && !w->allWaitReported) {
                w->allWaitReported = true;
                std::ostringstream r;
                r << "every thread of the run has waited without a time limit for "
                  << (n - w->allWaitSince) / 10000 << " ms on the real clock (t=" << n / 10 << " us):\n";
                for (ThreadRec* t : s.threads) {
                    r << "  " << t->name << ": " << (t->waitKind ? t->waitKind : "waiting");
                    if (!t->waitDetail.empty()) r << " (" << t->waitDetail << ")";
                    r << "\n";
                }
                all = r.str();
            }
        } else {
            w->allWaitSince = -1;
            w->allWaitReported = false;
        }
    }
    if (!all.empty()) violation("hang", all);
}

void watchLoop() {
    std::unique_lock<std::mutex> l(w->lock);
    while (!w->stop) {
        uint64_t limit = g->options.hangLimitMs;
        uint64_t period = limit == 0 ? 100 : std::min<uint64_t>(100, std::max<uint64_t>(1, limit / 4));
        w->cv.wait_for(l, std::chrono::milliseconds(period));
        if (w->stop) break;
        l.unlock();
        watchOnce();
        l.lock();
    }
}

thread_local uintptr_t t_stackLow = 0;
thread_local uintptr_t t_stackHigh = 0;

}  // namespace

constexpr IrqlTable irqlTable() {
    IrqlTable t{};
    for (size_t i = 0; i < (size_t)Routine::Count; ++i) t.highest[i] = kIrqlRules[i].highest;
    return t;
}
constinit const IrqlTable kIrqlHighest = irqlTable();

const char* routineName(Routine r) { return kIrqlRules[(size_t)r].name; }

bool irqlRefused(Routine r) {
    KIRQL now = irql();
    const IrqlRule& rule = kIrqlRules[(size_t)r];
    if (now <= rule.highest) return true;
    violation("IRQL misuse", std::string(rule.name) + " called at IRQL " + std::to_string(now) + " in " +
                                 threadName() + "; the highest IRQL it allows is " + std::to_string(rule.highest));
    return false;
}

namespace {
// The objects this thread found known lately, each with its slot's
// generation then: found again while the slot has not moved, it is known
// without the shard's lock (the events and spin locks of each request).
}  // namespace
GenerationSlot* g_objectSlots = nullptr;
std::atomic<const std::atomic<uint32_t>*> g_objectLines{nullptr};

void objectInitializedSlow(const void* object, ObjectKind kind) {
    const uintptr_t a = reinterpret_cast<uintptr_t>(object);
    Objects& o = objects();
    Objects::Shard& sh = o.of(a);
    {
        std::lock_guard<ShardLock> l(sh.lock);
        auto it = sh.known.find(a);
        if (it == sh.known.end()) {
            o.countOf(a).fetch_add(1, std::memory_order_release);
            if (sh.spare.empty()) {
                sh.known.emplace(a, kind);
            } else {
                auto node = std::move(sh.spare.back());
                sh.spare.pop_back();
                node.key() = a;
                node.mapped() = kind;
                sh.known.insert(std::move(node));
            }
        } else if (it->second != kind) {
            it->second = kind;
            o.slotOf(a).fetch_add(1);
        }
        // This thread has seen it known, as of its slot's generation now.
        seenRemember(a, o.slotOf(a).load(std::memory_order_relaxed), kind);
    }
    if (kind == ObjectKind::SpinLock) {
        Order& ord = order();
        std::lock_guard<std::mutex> l(ord.lock);
        forgetLock(ord, reinterpret_cast<uintptr_t>(object));
    }
}

void threadChecksStarted() {
    t_kernel.heldCount = 0;
    t_heldMore.clear();
    t_edgesSeen.clear();
    t_edgesGeneration = 0;
    for (SeenObject& seen : t_kernel.seen) seen = SeenObject{};
}

// objectKnown past the thread's record of objects it has seen known: the
// shard's table, and the report.
bool objectKnownSlow(const void* object, ObjectKind kind, const char* routine) {
    const uintptr_t a = reinterpret_cast<uintptr_t>(object);
    Objects& o = objects();
    std::atomic<uint64_t>& slot = o.slotOf(a);
    {
        Objects::Shard& sh = o.of(a);
        std::lock_guard<ShardLock> l(sh.lock);
        auto it = sh.known.find(a);
        if (it != sh.known.end() && it->second == kind) {
            seenRemember(a, slot.load(std::memory_order_relaxed), kind);
            return true;
        }
    }
    std::ostringstream s;
    s << routine << " on " << kindName(kind) << " " << object << ", which was never initialised (" << initName(kind)
      << "), in " << threadName();
    violation("uninitialised object", s.str());
    return false;
}

void memoryRenewedSlow(const void* p, size_t bytes) {
    if (!p) return;
    uintptr_t lo = reinterpret_cast<uintptr_t>(p), hi = lo + (bytes ? bytes : 1);
    Objects& o = objects();
    if (!o.mayHold(lo, hi)) return;
    std::vector<uintptr_t> locks;
    // The shards of the pages the memory covers (every shard for a large block).
    static_assert(Objects::kShards == 64, "one bit per shard");
    uint64_t visit = 0;
    const uintptr_t first = lo >> 12, last = (hi - 1) >> 12;
    if (last - first + 1 >= Objects::kShards)
        visit = ~uint64_t{0};
    else
        for (uintptr_t page = first; page <= last; ++page) visit |= uint64_t{1} << Objects::shardOfPage(page);
    for (; visit; visit &= visit - 1) {
        Objects::Shard& sh = o.shards[__builtin_ctzll(visit)];
        std::lock_guard<ShardLock> l(sh.lock);
        auto it = sh.known.lower_bound(lo);
        while (it != sh.known.end() && it->first < hi) {
            if (it->second == ObjectKind::SpinLock) locks.push_back(it->first);
            o.slotOf(it->first).fetch_add(1);
            o.countOf(it->first).fetch_sub(1, std::memory_order_relaxed);
            auto next = std::next(it);
            if (sh.spare.size() < 64)
                sh.spare.push_back(sh.known.extract(it));
            else
                sh.known.erase(it);
            it = next;
        }
    }
    if (locks.empty()) return;
    Order& ord = order();
    std::lock_guard<std::mutex> l(ord.lock);
    for (uintptr_t k : locks) forgetLock(ord, k);
}

bool onThisStack(const void* p) {
    if (t_stackHigh == 0) {
        pthread_attr_t a;
        if (pthread_getattr_np(pthread_self(), &a) != 0) return false;
        void* base = nullptr;
        size_t size = 0;
        pthread_attr_getstack(&a, &base, &size);
        pthread_attr_destroy(&a);
        t_stackLow = reinterpret_cast<uintptr_t>(base);
        t_stackHigh = t_stackLow + size;
    }
    uintptr_t a = reinterpret_cast<uintptr_t>(p);
    return a >= t_stackLow && a < t_stackHigh;
}

const char* waitArguments(const void* object, KWAIT_REASON reason, KPROCESSOR_MODE mode, BOOLEAN alertable) {
    // The usual arguments, made into text once per thread.
    thread_local const char* usual = nullptr;
    const bool isUsual = reason == Executive && mode == KernelMode && !alertable;
    if (isUsual && usual) return usual;
    std::ostringstream s;
    switch (reason) {
    case Executive: s << "Executive"; break;
    case Suspended: s << "Suspended"; break;
    case UserRequest: s << "UserRequest"; break;
    default: s << "wait reason " << (int)reason; break;
    }
    s << ", " << (mode == KernelMode ? "KernelMode" : "UserMode") << ", " << (alertable ? "alertable" : "not alertable");
    // A user-mode wait lets the kernel page the thread's stack out: an object
    // on that stack must be waited for in kernel mode.
    if (mode != KernelMode && onThisStack(object)) {
        std::ostringstream r;
        r << "KeWaitForSingleObject in UserMode on " << object << ", an object on the waiting thread's stack, in "
          << threadName() << " (" << s.str() << ")";
        violation("bad wait", r.str());
    }
    const char* text = intern(s.str());
    if (isUsual) usual = text;
    return text;
}

void spinLockTakenSlow(PKSPIN_LOCK lock) {
    uintptr_t k = reinterpret_cast<uintptr_t>(lock);
    Order& o = order();
    std::string inversions;
    const uint64_t generation = o.generation.load();
    if (generation != t_edgesGeneration) {
        t_edgesSeen.clear();
        t_edgesGeneration = generation;
    }
    bool fresh = false;
    const size_t held = t_kernel.heldCount;
    auto heldAt = [](size_t i) { return i < kHeldKeep ? t_kernel.held[i] : t_heldMore[i - kHeldKeep]; };
    for (size_t i = 0; i < held; ++i) {
        const uintptr_t h = heldAt(i);
        if (h != k && std::find(t_edgesSeen.begin(), t_edgesSeen.end(), std::make_pair(h, k)) == t_edgesSeen.end())
            fresh = true;
    }
    if (fresh) {
        std::lock_guard<std::mutex> l(o.lock);
        std::string me = threadName();
        for (size_t i = 0; i < held; ++i) {
            const uintptr_t h = heldAt(i);
            if (h == k) continue;
            auto reverse = o.edges.find({k, h});
            if (reverse != o.edges.end() && !o.reported.count({h, k})) {
                o.reported.insert({h, k});
                o.reported.insert({k, h});
                inversions += lockText(k) + " is taken while " + lockText(h) + " is held, in " + me + " at t=" +
                              std::to_string(now() / 10) + " us;\n  the opposite order (" + lockText(k) +
                              " first) was taken " + reverse->second +
                              ".\n  Two threads taking them in these orders at once deadlock.\n";
            }
            if (!o.edges.count({h, k})) {
                o.edges[{h, k}] = "in " + me + " at t=" + std::to_string(now() / 10) + " us";
                o.ordered.insert(h);
                o.ordered.insert(k);
            }
            // Seen in the generation it was read in; a later one clears it.
            if (o.generation.load() == generation) t_edgesSeen.push_back({h, k});
        }
    }
    if (held < kHeldKeep)
        t_kernel.held[held] = k;
    else
        t_heldMore.push_back(k);
    t_kernel.heldCount = held + 1;
    if (!inversions.empty()) violation("spin lock order", inversions);
}

void spinLockReleasedSlow(PKSPIN_LOCK lock) {
    uintptr_t k = reinterpret_cast<uintptr_t>(lock);
    const size_t held = t_kernel.heldCount;
    for (size_t i = held; i-- > 0;) {
        if ((i < kHeldKeep ? t_kernel.held[i] : t_heldMore[i - kHeldKeep]) != k) continue;
        // The ones taken after it move down one place.
        for (size_t j = i; j + 1 < held; ++j) {
            const uintptr_t next = j + 1 < kHeldKeep ? t_kernel.held[j + 1] : t_heldMore[j + 1 - kHeldKeep];
            if (j < kHeldKeep)
                t_kernel.held[j] = next;
            else
                t_heldMore[j - kHeldKeep] = next;
        }
        if (held > kHeldKeep) t_heldMore.pop_back();
        t_kernel.heldCount = held - 1;
        break;
    }
}

void spinning(PKSPIN_LOCK lock, int64_t* since, bool* reported) {
    auto real = std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::steady_clock::now().time_since_epoch())
                    .count();
    if (*since == 0) {
        *since = real;
        return;
    }
    if (*reported || real - *since < (int64_t)st().options.spinLimitMs * 1000) return;
    *reported = true;
    const std::string holder = spinLockOwner(lock);
    violation("hang", threadName() + " has spun on " + lockText(reinterpret_cast<uintptr_t>(lock)) +
                          " for more than " + std::to_string(st().options.spinLimitMs) +
                          " ms (real time) at t=" + std::to_string(now() / 10) + " us; it is held by " + holder);
}

void noteActivity() {
    if (!g_activity.load(std::memory_order_relaxed)) g_activity.store(true, std::memory_order_relaxed);
}

std::string kernelWaitsReport() {
    State& s = st();
    std::lock_guard<std::mutex> l(s.lock);
    std::ostringstream r;
    for (ThreadRec* t : s.threads) {
        if (!t->blocked || !t->waitKind || std::string(t->waitKind).rfind("KeWaitForSingleObject", 0) != 0) continue;
        r << "  " << t->name << " waits on event " << t->waitObject;
        if (!t->waitDetail.empty()) r << " (" << t->waitDetail << ")";
        r << "\n";
    }
    std::string out = r.str();
    return out.empty() ? out : "events still waited on:\n" + out;
}

void startWatchdog() {
    // Virtual time has its own hang report: when every thread waits.
    if (st().options.clock != ClockMode::Real) return;
    w = new Watch;
    w->thread = std::thread(watchLoop);
}

void stopWatchdog() {
    if (!w) return;
    {
        std::lock_guard<std::mutex> l(w->lock);
        w->stop = true;
    }
    w->cv.notify_all();
    w->thread.join();
    delete w;
    w = nullptr;
}

void resetChecks() {
    Objects& o = objects();
    for (Objects::Shard& sh : o.shards) {
        std::lock_guard<ShardLock> l(sh.lock);
        sh.known.clear();
    }
    for (std::atomic<uint32_t>& count : o.lines) count.store(0, std::memory_order_relaxed);
    for (GenerationSlot& slot : o.slots) slot.generation.fetch_add(1);
    Order& ord = order();
    std::lock_guard<std::mutex> l(ord.lock);
    ord.edges.clear();
    ord.reported.clear();
    ord.ordered.clear();
    ord.generation.fetch_add(1);
}

}  // namespace vx::host::detail

namespace vx::host {

void reportViolation(const std::string& kind, const std::string& report) {
    detail::st();
    detail::violation(kind, report);
}

bool irqlAllowedFor(const std::string& routine) {
    for (size_t i = 0; i < (size_t)detail::Routine::Count; ++i)
        if (routine == detail::routineName((detail::Routine)i)) return detail::irqlAllowed((detail::Routine)i);
    detail::violation("IRQL misuse", "no IRQL rule is known for " + routine);
    return false;
}

}  // namespace vx::host
