// Runs, threads of a run, the clock, kernel waits, events, host timers, the
// work queue, IRQL and spin locks.
#include <pthread.h>
#include <signal.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <unordered_set>

#include "host/kernel/internal.h"

namespace vx::host::detail {

State* g = nullptr;
// On a line of its own: read at every preemption point by every thread.
alignas(64) constinit std::atomic<size_t> g_readyCount{0};

constinit thread_local KernelThread t_kernel;

namespace {
// A thread's spin lock owner's token (KernelThread::token) names it without
// any bookkeeping per acquisition. Tokens register while their thread lives,
// so that a report never reads the token of a thread that has ended.
std::mutex& ownersLock() {
    static std::mutex* m = new std::mutex;
    return *m;
}
std::unordered_set<const SpinOwner*>& owners() {
    static auto* o = new std::unordered_set<const SpinOwner*>;
    return *o;
}
// The token itself needs no construction (a thread reaches it without a
// guard on every acquisition); it registers at its thread's first spin lock.
struct SpinOwnerRegistration {
    SpinOwnerRegistration() {
        std::lock_guard<std::mutex> l(ownersLock());
        owners().insert(&t_kernel.token);
    }
    ~SpinOwnerRegistration() {
        std::lock_guard<std::mutex> l(ownersLock());
        owners().erase(&t_kernel.token);
        t_kernel.tokenRegistered = false;
    }
};
void registerToken() {
    thread_local SpinOwnerRegistration registration;
    t_kernel.tokenRegistered = true;
}
// This thread's token, registered.
SpinOwner* token(KernelThread& k) {
    if (__builtin_expect(!k.tokenRegistered, 0)) registerToken();
    return &k.token;
}
SpinOwner* token() { return token(t_kernel); }
}  // namespace

void outsideRun() {
    std::fprintf(stderr, "vortanex host: a kernel routine was called outside a run\n");
    std::abort();
}

std::string threadName() {
    if (t_kernel.self) return t_kernel.self->name;
    std::ostringstream s;
    s << "foreign thread " << std::this_thread::get_id();
    return s.str();
}

const char* intern(const std::string& text) {
    static std::mutex* lock = new std::mutex;
    static std::unordered_set<std::string>* texts = new std::unordered_set<std::string>;
    std::lock_guard<std::mutex> l(*lock);
    return texts->insert(text).first->c_str();
}

const char* threadNameInternedSlow() {
    if (t_kernel.self) {
        if (!t_kernel.self->internedName) t_kernel.self->internedName = intern(t_kernel.self->name);
        return t_kernel.self->internedName;
    }
    // A thread that is not of the run keeps its name for its life.
    thread_local const char* foreign = nullptr;
    if (!foreign) foreign = intern(threadName());
    return foreign;
}

std::string hex(uint64_t v, int width) {
    // As printf's "0x%0*" PRIX64 would write it (made on every request, for
    // the texts that name it).
    char buf[48];
    char* end = buf + sizeof buf;
    char* p = end;
    do {
        *--p = "0123456789ABCDEF"[v & 15];
        v >>= 4;
    } while (v);
    if (width > 40) width = 40;
    while (end - p < width) *--p = '0';
    *--p = 'x';
    *--p = '0';
    return std::string(p, end);
}

std::string statusName(NTSTATUS s) {
    struct N {
        NTSTATUS v;
        const char* n;
    };
    static const N names[] = {
        {STATUS_SUCCESS, "STATUS_SUCCESS"},
        {STATUS_TIMEOUT, "STATUS_TIMEOUT"},
        {STATUS_PENDING, "STATUS_PENDING"},
        {STATUS_BUFFER_OVERFLOW, "STATUS_BUFFER_OVERFLOW"},
        {STATUS_UNSUCCESSFUL, "STATUS_UNSUCCESSFUL"},
        {STATUS_NOT_SUPPORTED, "STATUS_NOT_SUPPORTED"},
        {STATUS_CANCELLED, "STATUS_CANCELLED"},
        {STATUS_INVALID_PARAMETER, "STATUS_INVALID_PARAMETER"},
        {STATUS_INVALID_DEVICE_REQUEST, "STATUS_INVALID_DEVICE_REQUEST"},
        {STATUS_INSUFFICIENT_RESOURCES, "STATUS_INSUFFICIENT_RESOURCES"},
        {STATUS_MORE_PROCESSING_REQUIRED, "STATUS_MORE_PROCESSING_REQUIRED"},
        {STATUS_IO_TIMEOUT, "STATUS_IO_TIMEOUT"},
        {STATUS_NO_MEDIA, "STATUS_NO_MEDIA"},
        {STATUS_DEVICE_NOT_CONNECTED, "STATUS_DEVICE_NOT_CONNECTED"},
        {STATUS_BUFFER_TOO_SMALL, "STATUS_BUFFER_TOO_SMALL"},
    };
    for (const N& n : names)
        if (n.v == s) return n.n;
    return hex((ULONG)s);
}

std::string fromWide(const WCHAR* p, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        uint32_t c = p[i];
        if (c < 0x80) {
            out += (char)c;
        } else if (c < 0x800) {
            out += (char)(0xC0 | (c >> 6));
            out += (char)(0x80 | (c & 0x3F));
        } else {
            out += (char)(0xE0 | (c >> 12));
            out += (char)(0x80 | ((c >> 6) & 0x3F));
            out += (char)(0x80 | (c & 0x3F));
        }
    }
    return out;
}

bool fatal() { return !g || g->options.violationsFatal; }

namespace {
std::string seedNote() {
    if (!g || !g->serial) return "";
    return " (seed " + std::to_string(g->seed) + ")";
}
}  // namespace

void violation(const std::string& kind, const std::string& report) {
    if (fatal()) {
        std::fprintf(stderr, "\n==== vortanex host: %s\n%s\n==== stopping the run%s\n", kind.c_str(),
                     report.c_str(), seedNote().c_str());
        std::fflush(stderr);
        std::abort();
    }
    std::lock_guard<std::mutex> l(g->violationLock);
    g->violations.push_back({kind, report});
}

int64_t nowReal() {
    auto d = std::chrono::steady_clock::now() - st().realStart;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count() / 100;
}

constinit thread_local int64_t t_eventTime = 0;
constinit thread_local uint64_t t_eventRun = 0;
constinit thread_local uint64_t t_eventCycles = 0;
namespace {
std::atomic<uint64_t> g_runNumber{0};
}  // namespace

namespace {

std::chrono::steady_clock::time_point realPoint(int64_t ticks) {
    return g->realStart + std::chrono::nanoseconds(ticks * 100);
}

// An event's wait list changes under the dispatcher lock; its head's Flink
// is also read without it (KeSetEvent on the real clock), hence the atomic
// stores of Flink.
void setFlink(LIST_ENTRY* e, LIST_ENTRY* to) { __atomic_store_n(&e->Flink, to, __ATOMIC_SEQ_CST); }
void listInit(LIST_ENTRY* h) {
    h->Blink = h;
    setFlink(h, h);
}
bool listEmpty(LIST_ENTRY* h) {
    LIST_ENTRY* f = __atomic_load_n(&h->Flink, __ATOMIC_SEQ_CST);
    return f == nullptr || f == h;
}
void listRemove(LIST_ENTRY* e) {
    setFlink(e->Blink, e->Flink);
    e->Flink->Blink = e->Blink;
    e->Flink = e->Blink = nullptr;
}
void listAppend(LIST_ENTRY* h, LIST_ENTRY* e) {
    if (__atomic_load_n(&h->Flink, __ATOMIC_SEQ_CST) == nullptr) listInit(h);
    e->Blink = h->Blink;
    e->Flink = h;
    setFlink(h->Blink, e);
    h->Blink = e;
}

// Event states are read and changed with atomic operations: on the real
// clock a signalled event is taken, and an event without waiters set,
// without the dispatcher lock.
LONG stateOf(PKEVENT e) { return __atomic_load_n(&e->Header.SignalState, __ATOMIC_SEQ_CST); }
// Takes the signal of a signalled event as a wait does: a synchronization
// event is reset by the one wait it satisfies.
bool takeSignal(PKEVENT e) {
    if (e->Header.Type != SynchronizationEvent) return stateOf(e) != 0;
    LONG one = 1;
    return __atomic_compare_exchange_n(&e->Header.SignalState, &one, 0, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}
bool realClock() { return g->options.clock == ClockMode::Real; }
// Whether this thread holds the turn of a serial run: no other thread of the
// run runs meanwhile, and only the holder passes the turn on, so what the
// holder does to an event no waiter can see before it is done (a thread not
// of the run that waits enlists and then looks at the state again, as on
// the real clock).
bool holdsTurn(KernelThread& k) {
    ThreadRec* t = k.self;
    return t && g->serial && __atomic_load_n(&g->running, __ATOMIC_RELAXED) == t;
}
bool holdsTurn() { return holdsTurn(t_kernel); }
ThreadRec* fromLink(LIST_ENTRY* e) {
    return reinterpret_cast<ThreadRec*>(reinterpret_cast<char*>(e) - offsetof(ThreadRec, waitLink));
}

// ---- the turn (serial runs; everything under the dispatcher lock)

// splitmix64: small, fast, and the same sequence on every platform.
uint64_t nextRandom() {
    uint64_t z = (g->rng += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

void makeReady(ThreadRec* t) {
    if (!g->serial || t->inReady || g->running == t) return;
    g->ready.push_back(t);
    g_readyCount.store(g->ready.size(), std::memory_order_relaxed);
    t->inReady = true;
}

ThreadRec* takeReady(size_t i) {
    ThreadRec* t = g->ready[i];
    g->ready.erase(g->ready.begin() + (long)i);
    g_readyCount.store(g->ready.size(), std::memory_order_relaxed);
    t->inReady = false;
    return t;
}

void dropReady(ThreadRec* t) {
    if (!t->inReady) return;
    for (size_t i = 0; i < g->ready.size(); ++i)
        if (g->ready[i] == t) {
            takeReady(i);
            return;
        }
}

// Gives the turn to one of the ready threads when nobody holds it.
void dispatchIfIdle() {
    if (!g->serial || g->running || g->ready.empty()) return;
    size_t i = g->ready.size() == 1 ? 0 : (size_t)(nextRandom() % g->ready.size());
    ThreadRec* t = takeReady(i);
    g->running = t;
    t->cv.notify_one();
}

// Waits until the calling thread holds the turn (at once outside serial runs).
void awaitTurn(std::unique_lock<std::mutex>& l, ThreadRec* t) {
    while (g->serial && g->running != t) t->cv.wait(l);
}

// The running thread t passes the turn to ready thread i and waits for it
// to come back; t stays ready.
void passTurn(std::unique_lock<std::mutex>& l, ThreadRec* t, size_t i) {
    ThreadRec* next = takeReady(i);
    g->running = next;
    makeReady(t);
    ++g->switches;
    next->cv.notify_one();
    awaitTurn(l, t);
}

// Ends one-at-a-time running (the run is stopping): every thread runs freely.
void leaveSerial() {
    if (!g->serial) return;
    g->serial = false;
    g->running = nullptr;
    for (ThreadRec* t : g->ready) t->inReady = false;
    g->ready.clear();
    g_readyCount.store(0, std::memory_order_relaxed);
    for (ThreadRec* t : g->threads) t->cv.notify_all();
}

// Under the dispatcher lock.
void wake(ThreadRec* t, NTSTATUS status) {
    if (!t->blocked) return;
    if (t->deadline != kNoDeadline) g->timed.erase({t->deadline, t->seq, t});
    if (t->waitEvent) {
        listRemove(&t->waitLink);
        t->waitEvent = nullptr;
    }
    if (t->idleWait) {
        auto& v = g->idleWaiters;
        for (size_t i = 0; i < v.size(); ++i)
            if (v[i] == t) {
                v.erase(v.begin() + (long)i);
                break;
            }
        t->idleWait = false;
    }
    t->blocked = false;
    t->woken = true;
    t->wakeStatus = status;
    ++g->runnable;
    makeReady(t);
    t->cv.notify_one();
}

std::string describeWait(const ThreadRec* t) {
    std::ostringstream s;
    s << "  " << t->name << ": ";
    if (!t->blocked) {
        s << "running";
    } else {
        s << (t->waitKind ? t->waitKind : "waiting");
        if (t->waitObject) s << " " << t->waitObject;
        if (!t->waitDetail.empty()) s << " (" << t->waitDetail << ")";
        if (t->deadline == kNoDeadline)
            s << ", no time limit";
        else
            s << ", until t=" << t->deadline / 10 << " us";
    }
    return s.str();
}

// A hang ends the run: nothing that waits can be woken for a reason, and
// waking it for none would go on with broken state. The report is printed
// (and handed to the run's stop hook), then the process ends. Under the
// dispatcher lock; does not return.
[[noreturn]] void reportHang() {
    std::ostringstream s;
    s << "every thread of the run waits and no wait has a time limit (t=" << g->virtualNow / 10
      << " us):\n";
    for (ThreadRec* t : g->threads) s << describeWait(t) << "\n";
    g->hung = true;
    std::string text = s.str();
    if (!fatal()) {
        std::lock_guard<std::mutex> l(g->violationLock);
        g->violations.push_back({"hang", text});
    }
    std::fflush(stdout);
    std::fprintf(stderr, "\n==== vortanex host: hang\n%s==== stopping the run%s\n", text.c_str(),
                 seedNote().c_str());
    std::fflush(stderr);
    if (g->options.onStop) g->options.onStop("hang", text);
    std::fflush(stdout);
    std::fflush(stderr);
    if (fatal()) std::abort();
    std::_Exit(kStoppedExitCode);
}

void settleClock();

// Under the dispatcher lock, whenever a thread stops being runnable: wakes
// idle waiters or moves virtual time when nothing can run, then gives the
// turn to a ready thread when nobody holds it.
void settle() {
    settleClock();
    dispatchIfIdle();
}

void settleClock() {
    State& s = *g;
    while (s.runnable == 0 && !s.threads.empty()) {
        if (!s.idleWaiters.empty()) {
            std::vector<ThreadRec*> ws = s.idleWaiters;
            for (ThreadRec* t : ws) wake(t, STATUS_SUCCESS);
            return;
        }
        if (s.options.clock != ClockMode::Virtual) return;
        if (s.stopping) return;
        if (s.timed.empty()) reportHang();
        int64_t due = std::get<0>(*s.timed.begin());
        if (due > s.virtualNow) __atomic_store_n(&s.virtualNow, due, __ATOMIC_RELEASE);
        while (!s.timed.empty() && std::get<0>(*s.timed.begin()) <= s.virtualNow)
            wake(std::get<2>(*s.timed.begin()), STATUS_TIMEOUT);
    }
}

// Blocks the calling thread (under the dispatcher lock l).
NTSTATUS block(std::unique_lock<std::mutex>& l, ThreadRec* t, int64_t deadline) {
    t->blocked = true;
    t->woken = false;
    t->deadline = deadline;
    t->seq = ++g->seq;
    if (deadline != kNoDeadline) g->timed.insert({deadline, t->seq, t});
    --g->runnable;
    if (g->running == t) g->running = nullptr;
    settle();
    while (!t->woken || (g->serial && g->running != t)) {
        if (g->options.clock == ClockMode::Real && t->deadline != kNoDeadline) {
            t->cv.wait_until(l, realPoint(t->deadline));
            if (!t->woken && now() >= t->deadline) wake(t, STATUS_TIMEOUT);
        } else {
            t->cv.wait(l);
        }
    }
    t->deadline = kNoDeadline;
    t->waitKind = nullptr;
    t->waitObject = nullptr;
    t->waitDetail.clear();
    return t->wakeStatus;
}

// A new thread of the run is ready: it runs once it is given the turn. A
// temporary record (a foreign thread about to wait) is not: it waits at once.
void addThread(ThreadRec* t) {
    g->threads.push_back(t);
    ++g->runnable;
    if (!t->temporary) {
        makeReady(t);
        dispatchIfIdle();
    }
}

void removeThread(ThreadRec* t) {
    auto& v = g->threads;
    for (size_t i = 0; i < v.size(); ++i)
        if (v[i] == t) {
            v.erase(v.begin() + (long)i);
            break;
        }
    --g->runnable;
    dropReady(t);
    if (g->running == t) g->running = nullptr;
    settle();
}

// Moves a blocked thread's deadline (under the lock).
void retime(ThreadRec* t, int64_t deadline) {
    if (!t->blocked) return;
    if (t->deadline != kNoDeadline) g->timed.erase({t->deadline, t->seq, t});
    t->deadline = deadline;
    if (deadline != kNoDeadline) g->timed.insert({deadline, t->seq, t});
    t->cv.notify_one();
}

void timerLoop(ThreadRec* me) {
    std::unique_lock<std::mutex> l(g->lock);
    while (!g->stopping) {
        if (!g->timers.empty() && g->timers.begin()->first.first <= now()) {
            auto it = g->timers.begin();
            std::function<void()> fn = std::move(it->second.fn);
            g->timerDue.erase(it->first.second);
            g->timers.erase(it);
            l.unlock();
            fn();
            if (t_kernel.irql != PASSIVE_LEVEL) {
                violation("IRQL not restored", "a host timer returned at IRQL " + std::to_string(t_kernel.irql));
                t_kernel.irql = PASSIVE_LEVEL;
            }
            l.lock();
            continue;
        }
        me->waitKind = "timer thread idle";
        me->serviceIdle = true;
        block(l, me, g->timers.empty() ? kNoDeadline : g->timers.begin()->first.first);
        me->serviceIdle = false;
    }
}

void workerLoop(ThreadRec* me) {
    std::unique_lock<std::mutex> l(g->lock);
    while (!g->stopping) {
        if (!g->work.empty()) {
            std::function<void()> fn = std::move(g->work.front());
            g->work.pop_front();
            l.unlock();
            fn();
            if (t_kernel.irql != PASSIVE_LEVEL) {
                violation("IRQL not restored", "a work item returned at IRQL " + std::to_string(t_kernel.irql));
                t_kernel.irql = PASSIVE_LEVEL;
            }
            l.lock();
            continue;
        }
        me->waitKind = "worker thread idle";
        me->serviceIdle = true;
        block(l, me, kNoDeadline);
        me->serviceIdle = false;
    }
}

}  // namespace

// ---- OS threads that carry the threads of runs, one after another

// An OS thread of the pool: it runs the job it is given, then waits for the
// next. At most kIdleCarriers wait; one more ends instead.
struct OsThread::Carrier {
    static constexpr size_t kIdleCarriers = 64;
    std::mutex lock;
    std::condition_variable cv;
    std::function<void()> job;
    std::shared_ptr<OsThread> handle;
    sigset_t signals;  // the mask of the thread that started the job, as a new thread inherits it

    // The pool lives as long as the process: carriers still wait on it while
    // the process ends. A child made by fork() has none of the parent's
    // threads: it starts with an empty pool.
    struct Pool {
        std::mutex lock;
        std::vector<Carrier*> idle;
    };
    static Pool*& pool() {
        static Pool* p = [] {
            pthread_atfork([] { pool()->lock.lock(); }, [] { pool()->lock.unlock(); },
                           [] { pool() = new Pool; });
            return new Pool;
        }();
        return p;
    }
    static std::mutex& poolLock() { return pool()->lock; }
    static std::vector<Carrier*>& idle() { return pool()->idle; }

    void loop() {
        std::unique_lock<std::mutex> l(lock);
        for (;;) {
            cv.wait(l, [this] { return (bool)job; });
            std::function<void()> fn = std::move(job);
            job = nullptr;
            std::shared_ptr<OsThread> h = std::move(handle);
            const sigset_t mask = signals;
            l.unlock();
            pthread_sigmask(SIG_SETMASK, &mask, nullptr);
            threadStarted();
            fn();
            fn = nullptr;  // what the job captured goes before its end is told
            {
                std::lock_guard<std::mutex> hl(h->lock_);
                h->done_ = true;
            }
            h->cv_.notify_all();
            h.reset();
            // An idle carrier takes no signal meant for the process's own threads.
            sigset_t all;
            sigfillset(&all);
            pthread_sigmask(SIG_BLOCK, &all, nullptr);
            {
                std::lock_guard<std::mutex> pl(poolLock());
                if (idle().size() >= kIdleCarriers) {
                    delete this;  // nobody else knows this carrier
                    return;
                }
                l.lock();
                idle().push_back(this);
            }
        }
    }
};

std::shared_ptr<OsThread> OsThread::start(std::function<void()> fn) {
    auto h = std::make_shared<OsThread>();
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    Carrier* c = nullptr;
    {
        std::lock_guard<std::mutex> pl(Carrier::poolLock());
        if (!Carrier::idle().empty()) {
            c = Carrier::idle().back();
            Carrier::idle().pop_back();
        }
    }
    if (!c) {
        c = new Carrier;
        c->job = std::move(fn);
        c->handle = h;
        c->signals = mask;
        std::thread([c] { c->loop(); }).detach();
        return h;
    }
    {
        std::lock_guard<std::mutex> l(c->lock);
        c->job = std::move(fn);
        c->handle = h;
        c->signals = mask;
    }
    c->cv.notify_one();
    return h;
}

void OsThread::wait() {
    std::unique_lock<std::mutex> l(lock_);
    cv_.wait(l, [this] { return done_; });
}

void threadStarted() {
    t_kernel.self = nullptr;
    t_kernel.irql = PASSIVE_LEVEL;
    t_kernel.noPreempt = 0;
    threadChecksStarted();
}

namespace {

ThreadRec* startService(const char* name, void (*loop)(ThreadRec*)) {
    ThreadRec* t = new ThreadRec;
    t->name = name;
    t->service = true;
    {
        std::lock_guard<std::mutex> l(g->lock);
        addThread(t);
    }
    t->os = OsThread::start([t, loop] {
        t_kernel.self = t;
        t_kernel.irql = PASSIVE_LEVEL;
        {
            std::unique_lock<std::mutex> l(g->lock);
            awaitTurn(l, t);
        }
        loop(t);
        std::lock_guard<std::mutex> l(g->lock);
        removeThread(t);
    });
    return t;
}

}  // namespace

NTSTATUS hostWait(PKEVENT event, int64_t deadline, const char* kind, const void* object,
                  const std::string& detail) {
    return hostWait(event, deadline, kind, object, detail.c_str());
}

NTSTATUS hostWait(PKEVENT event, int64_t deadline, const char* kind, const void* object, const char* detail) {
    State& s = st();
    // What the thread records after the wait is of a later step.
    struct RefreshAfterWait {
        ~RefreshAfterWait() { refreshEventTime(); }
    } refreshAfterWait;
    // On the real clock a signalled event needs no lock, nor on the virtual
    // clock for the thread that holds the run's turn: it would find the same
    // under the lock, in the run's one order.
    if (event && (realClock() || holdsTurn()) && takeSignal(event)) return STATUS_SUCCESS;
    std::unique_lock<std::mutex> l(s.lock);
    if (event && takeSignal(event)) return STATUS_SUCCESS;
    if (deadline != kNoDeadline && deadline <= now()) return STATUS_TIMEOUT;
    ThreadRec* t = t_kernel.self;
    std::unique_ptr<ThreadRec> temp;
    if (!t) {
        // A thread that is not of the run takes part while it waits.
        temp = std::make_unique<ThreadRec>();
        temp->name = threadName();
        temp->temporary = true;
        t = temp.get();
        addThread(t);
    }
    t->waitKind = kind;
    t->waitObject = object;
    t->waitDetail = detail ? detail : "";
    if (event) {
        t->waitEvent = event;
        listAppend(&event->Header.WaitListHead, &t->waitLink);
        // A KeSetEvent without the lock sets the state, then looks for
        // waiters; this wait enlists, then looks at the state again: one of
        // the two sees the other. (On the virtual clock the thread that holds
        // the turn sets events so; a thread of the run that waits holds the
        // turn itself, and finds here what it found above.)
        if (takeSignal(event)) {
            listRemove(&t->waitLink);
            t->waitEvent = nullptr;
            t->waitKind = nullptr;
            t->waitObject = nullptr;
            t->waitDetail.clear();
            if (temp) removeThread(t);
            return STATUS_SUCCESS;
        }
    }
    NTSTATUS r = block(l, t, deadline);
    if (temp) removeThread(t);
    return r;
}

void queueWork(std::function<void()> fn) {
    State& s = st();
    std::lock_guard<std::mutex> l(s.lock);
    s.work.push_back(std::move(fn));
    // A worker blocked inside a work item finds this one when the item returns.
    if (s.workerThread && s.workerThread->blocked && s.workerThread->serviceIdle)
        wake(s.workerThread, STATUS_SUCCESS);
    dispatchIfIdle();
}

void preemptionPointSerial() {
    ThreadRec* me = t_kernel.self;
    if (!me || t_kernel.noPreempt) return;
    State* s = g;
    if (!s || !s->serial) return;
    // Nobody else ready to run: no turn to pass, no lock to take. The ready
    // list changes under the lock, mostly by the running thread itself, so
    // this look sees what a look under the lock would.
    if (g_readyCount.load(std::memory_order_relaxed) == 0) return;
    std::unique_lock<std::mutex> l(s->lock);
    if (!s->serial || s->running != me || s->ready.empty()) return;
    // Pass the turn once in switchOdds times, to one of the ready threads.
    if (nextRandom() % s->switchOdds != 0) return;
    size_t pick = s->ready.size() == 1 ? 0 : (size_t)(nextRandom() % s->ready.size());
    passTurn(l, me, pick);
}

// A thread that finds a spin lock taken gives the turn to another ready
// thread (the owner cannot release it otherwise). False when none is ready.
bool yieldToOther() {
    ThreadRec* me = t_kernel.self;
    if (!me) return false;
    State* s = g;
    if (!s || !s->serial) return false;
    std::unique_lock<std::mutex> l(s->lock);
    if (!s->serial || s->running != me || s->ready.empty()) return false;
    size_t pick = s->ready.size() == 1 ? 0 : (size_t)(nextRandom() % s->ready.size());
    passTurn(l, me, pick);
    return true;
}

std::string spinLockOwner(PKSPIN_LOCK lock) {
    const auto* owner = reinterpret_cast<const SpinOwner*>(__atomic_load_n(lock, __ATOMIC_ACQUIRE));
    if (!owner) return "no thread (released meanwhile)";
    std::lock_guard<std::mutex> l(ownersLock());
    if (!owners().count(owner)) return "a thread that has ended";
    const char* name = owner->name.load(std::memory_order_relaxed);
    return name ? name : "an unknown thread";
}

bool spinLockHeldByMe(PKSPIN_LOCK lock) {
    return __atomic_load_n(lock, __ATOMIC_RELAXED) == reinterpret_cast<ULONG_PTR>(token());
}

void raiseTo(KIRQL level, KIRQL* old) {
    *old = t_kernel.irql;
    if (level > t_kernel.irql) t_kernel.irql = level;
}

// ------------------------------------------------------------------ Thread objects
}  // namespace vx::host::detail

namespace vx::host {
using namespace detail;

struct Thread::Impl {
    ThreadRec* rec = nullptr;
    bool joined = false;
};

Thread::Thread() = default;
Thread::Thread(Thread&&) noexcept = default;
Thread& Thread::operator=(Thread&& o) noexcept {
    if (this != &o) {
        if (joinable()) join();
        impl_ = std::move(o.impl_);
    }
    return *this;
}
Thread::~Thread() {
    if (joinable()) join();
}
bool Thread::joinable() const { return impl_ && !impl_->joined; }

void Thread::join() {
    if (!joinable()) return;
    ThreadRec* t = impl_->rec;
    {
        std::unique_lock<std::mutex> l(g->lock);
        if (!t->finished) {
            ThreadRec* me = t_kernel.self;
            std::unique_ptr<ThreadRec> temp;
            if (!me) {
                temp = std::make_unique<ThreadRec>();
                temp->name = threadName();
                temp->temporary = true;
                me = temp.get();
                addThread(me);
            }
            t->joiners.push_back(me);
            me->waitKind = "joining thread";
            me->waitDetail = t->name;
            while (!t->finished) block(l, me, kNoDeadline);
            if (temp) removeThread(me);
        }
    }
    t->os->wait();
    delete t;
    impl_->joined = true;
}

Thread spawn(std::string name, std::function<void()> fn) {
    State& s = st();
    ThreadRec* t = new ThreadRec;
    t->name = std::move(name);
    {
        std::lock_guard<std::mutex> l(s.lock);
        addThread(t);
    }
    Thread th;
    th.impl_ = std::make_shared<Thread::Impl>();
    th.impl_->rec = t;
    t->os = OsThread::start([t, fn = std::move(fn)]() mutable {
        t_kernel.self = t;
        t_kernel.irql = PASSIVE_LEVEL;
        {
            std::unique_lock<std::mutex> l(g->lock);
            awaitTurn(l, t);
        }
        fn();
        if (t_kernel.irql != PASSIVE_LEVEL)
            violation("IRQL not restored", "thread " + t->name + " ended at IRQL " + std::to_string(t_kernel.irql));
        std::lock_guard<std::mutex> l(g->lock);
        t->finished = true;
        for (ThreadRec* j : t->joiners) wake(j, STATUS_SUCCESS);
        t->joiners.clear();
        removeThread(t);
    });
    return th;
}

AttachThread::AttachThread(std::string name) : attached_(false) {
    if (t_kernel.self) return;
    ThreadRec* t = new ThreadRec;
    t->name = std::move(name);
    std::unique_lock<std::mutex> l(st().lock);
    addThread(t);
    awaitTurn(l, t);
    t_kernel.self = t;
    attached_ = true;
}

AttachThread::~AttachThread() {
    if (!attached_) return;
    ThreadRec* t = t_kernel.self;
    {
        std::lock_guard<std::mutex> l(g->lock);
        removeThread(t);
    }
    t_kernel.self = nullptr;
    delete t;
}

// ------------------------------------------------------------------ runs
HostRun::HostRun(RunOptions options) {
    if (g) {
        std::fprintf(stderr, "vortanex host: a run already exists\n");
        std::abort();
    }
    g = new State;
    g->options = options;
    g->realStart = std::chrono::steady_clock::now();
    g->runNumber = g_runNumber.fetch_add(1) + 1;
    g->seed = options.seed;
    if (g->seed == 0) {
        const char* env = std::getenv("VORTANEX_SEED");
        char* end = nullptr;
        unsigned long long v = env && *env ? std::strtoull(env, &end, 10) : 0;
        g->seed = v && end && !*end ? v : 1;
    }
    g->rng = g->seed;
    g->serial = options.clock == ClockMode::Virtual;
    g_readyCount.store(0, std::memory_order_relaxed);
    g->switchOdds = uint64_t{2} << (nextRandom() % 5);  // 2 to 32
    t_kernel.irql = PASSIVE_LEVEL;
    ThreadRec* me = new ThreadRec;
    me->name = "main";
    {
        std::lock_guard<std::mutex> l(g->lock);
        addThread(me);
    }
    g->creator = me;
    t_kernel.self = me;
    resetPool();
    resetServiceFaults();
    resetRegistry();
    resetEventLog();
    resetChecks();
    objectInitialized(&g->cancelLock, ObjectKind::SpinLock);
    g->timerThread = startService("timer", timerLoop);
    g->workerThread = startService("worker", workerLoop);
    startWatchdog();
}

const RunOptions& HostRun::options() const { return g->options; }

std::string HostRun::checkNow() {
    std::string out;
    {
        std::lock_guard<std::mutex> l(g->lock);
        for (ThreadRec* t : g->threads)
            if (!t->service && t != g->creator && !t->temporary) out += "thread still running: " + t->name + "\n";
        if (!out.empty()) violation("thread left running", out);
    }
    std::string irps = irpReportLocked();
    if (!irps.empty()) {
        violation("IRP leak", irps);
        out += irps;
    }
    std::string devs = devicesReport();
    if (!devs.empty()) {
        violation("device object leak", devs);
        out += devs;
    }
    std::string reg = registryReport();
    if (!reg.empty()) {
        violation("registry handle leak", reg);
        out += reg;
    }
    std::string pool = poolReport();
    if (!pool.empty()) {
        violation("pool leak", pool);
        out += pool;
    }
    return out;
}

HostRun::~HostRun() {
    stopWatchdog();
    // Let pending host work finish before the checks.
    if (g->options.checkAtEnd) checkNow();
    {
        std::lock_guard<std::mutex> l(g->lock);
        g->stopping = true;
        leaveSerial();
        for (ThreadRec* t : {g->timerThread, g->workerThread})
            if (t->blocked) wake(t, STATUS_SUCCESS);
    }
    g->timerThread->os->wait();
    g->workerThread->os->wait();
    delete g->timerThread;
    delete g->workerThread;
    g->timerThread = g->workerThread = nullptr;
    endObjects();
    resetIrps();
    resetPool();
    resetRegistry();
    resetEventLog();
    {
        std::lock_guard<std::mutex> l(g->lock);
        removeThread(g->creator);
    }
    delete g->creator;
    t_kernel.self = nullptr;
    t_kernel.irql = PASSIVE_LEVEL;
    delete g;
    g = nullptr;
}

bool inRun() { return g != nullptr; }
uint64_t runSeed() { return st().seed; }
bool serialRun() { return st().serial; }
uint64_t preemptions() {
    std::lock_guard<std::mutex> l(st().lock);
    return g->switches;
}

void yieldPoint() { preemptionPoint(); }

NoPreemption::NoPreemption() { ++t_kernel.noPreempt; }
NoPreemption::~NoPreemption() { --t_kernel.noPreempt; }

std::vector<Violation> violations() {
    std::lock_guard<std::mutex> l(st().violationLock);
    return g->violations;
}
void clearViolations() {
    std::lock_guard<std::mutex> l(st().violationLock);
    g->violations.clear();
}
bool hasViolation(const std::string& kind) {
    for (const Violation& v : violations())
        if (v.kind == kind) return true;
    return false;
}

// ------------------------------------------------------------------ clock
int64_t nowTicks() { return now(); }
uint64_t nowUs() { return (uint64_t)now() / 10; }
ClockMode clockMode() { return st().options.clock; }

void waitIdle() {
    State& s = st();
    std::unique_lock<std::mutex> l(s.lock);
    ThreadRec* t = t_kernel.self;
    if (!t) {
        std::fprintf(stderr, "vortanex host: waitIdle from a thread that is not of the run\n");
        std::abort();
    }
    t->idleWait = true;
    t->waitKind = "waiting for idle";
    s.idleWaiters.push_back(t);
    block(l, t, kNoDeadline);
}

void sleepUs(uint64_t us) {
    if (us == 0) return;
    hostWait(nullptr, now() + (int64_t)us * 10, "delay", nullptr);
}

void advanceUs(uint64_t us) {
    sleepUs(us);
    waitIdle();
}
void advance(uint64_t ms) { advanceUs(ms * 1000); }

TimerId schedule(uint64_t delayUs, std::function<void()> fn) {
    State& s = st();
    std::lock_guard<std::mutex> l(s.lock);
    int64_t due = now() + (int64_t)delayUs * 10;
    TimerId id = ++s.timerSeq;
    s.timers[{due, id}] = Timer{std::move(fn)};
    s.timerDue[id] = due;
    ThreadRec* t = s.timerThread;
    // A timer thread blocked inside a callback looks at the timers again when
    // the callback returns; its own wait is left alone.
    if (t && t->blocked && t->serviceIdle) {
        if (due <= now())
            wake(t, STATUS_SUCCESS);
        else if (t->deadline == kNoDeadline || due < t->deadline)
            retime(t, due);
    }
    dispatchIfIdle();
    return id;
}

bool cancelTimer(TimerId id) {
    State& s = st();
    std::lock_guard<std::mutex> l(s.lock);
    auto it = s.timerDue.find(id);
    if (it == s.timerDue.end()) return false;
    s.timers.erase({it->second, id});
    s.timerDue.erase(it);
    return true;
}

}  // namespace vx::host

// ------------------------------------------------------------------ kernel routines
using namespace vx::host::detail;

KIRQL KeGetCurrentIrql() { return irql(); }

void KeRaiseIrql(KIRQL newIrql, PKIRQL oldIrql) {
    if (newIrql < irql()) {
        violation("IRQL misuse", "KeRaiseIrql to " + std::to_string(newIrql) + " from higher IRQL " +
                                     std::to_string(irql()) + " in " + threadName());
    }
    *oldIrql = irql();
    irql() = newIrql;
}

void KeLowerIrql(KIRQL newIrql) {
    if (newIrql > irql()) {
        violation("IRQL misuse", "KeLowerIrql to " + std::to_string(newIrql) + " from lower IRQL " +
                                     std::to_string(irql()) + " in " + threadName());
        return;
    }
    irql() = newIrql;
}

void KeInitializeSpinLock(PKSPIN_LOCK lock) {
    *lock = 0;
    objectInitialized(lock, ObjectKind::SpinLock);
}

namespace {
[[gnu::noinline, gnu::cold]] void reacquiredByOwner(PKSPIN_LOCK lock) {
    violation("spin lock misuse",
              "spin lock " + hex((uint64_t)(uintptr_t)lock) + " acquired again by its owner " + threadName());
}
[[gnu::noinline, gnu::cold]] void releasedByOther(PKSPIN_LOCK lock) {
    violation("spin lock misuse",
              "spin lock " + hex((uint64_t)(uintptr_t)lock) + " released by " + threadName() + ", which does not hold it");
}
[[gnu::noinline, gnu::cold]] void releasedToHigher() {
    violation("IRQL misuse", "KfReleaseSpinLock to a higher IRQL than the current one");
}
}  // namespace

namespace {
// A spin lock found taken: spins (and reports a long spin) until it is this
// thread's; false when this thread held it already (reported).
[[gnu::noinline]] bool acquireTaken(PKSPIN_LOCK lock, ULONG_PTR me, ULONG_PTR holder) {
    int64_t spinSince = 0;
    bool spinReported = false;
    for (;;) {
        if (holder == me) {
            reacquiredByOwner(lock);
            return false;
        }
        spinning(lock, &spinSince, &spinReported);
        if (!yieldToOther()) std::this_thread::yield();
        holder = 0;
        if (__atomic_compare_exchange_n(lock, &holder, me, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) return true;
    }
}
}  // namespace

// The thread's kernel state is found once and serves every check of the
// acquisition and of the release.
KIRQL KfAcquireSpinLock(PKSPIN_LOCK lock) {
    KernelThread& k = kernelThread();
    preemptionPoint();
    KIRQL old = k.irql;
    irqlAllowed(k, Routine::KfAcquireSpinLock);
    if (!objectKnown(k, lock, ObjectKind::SpinLock, "KfAcquireSpinLock")) KeInitializeSpinLock(lock);
    SpinOwner* tok = token(k);
    ULONG_PTR me = reinterpret_cast<ULONG_PTR>(tok);
    k.irql = DISPATCH_LEVEL;
    ULONG_PTR holder = 0;
    if (!__atomic_compare_exchange_n(lock, &holder, me, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED) &&
        !acquireTaken(lock, me, holder))
        return old;
    tok->name.store(threadNameInterned(k), std::memory_order_relaxed);
    spinLockTaken(k, lock);
    return old;
}

void KfReleaseSpinLock(PKSPIN_LOCK lock, KIRQL oldIrql) {
    KernelThread& k = kernelThread();
    ULONG_PTR me = reinterpret_cast<ULONG_PTR>(token(k));
    ULONG_PTR cur = __atomic_load_n(lock, __ATOMIC_RELAXED);
    if (cur != me) {
        releasedByOther(lock);
        return;
    }
    irqlAllowed(k, Routine::KfReleaseSpinLock);
    spinLockReleased(k, lock);
    __atomic_store_n(lock, (ULONG_PTR)0, __ATOMIC_RELEASE);
    if (oldIrql > k.irql) {
        releasedToHigher();
        return;
    }
    k.irql = oldIrql;
    preemptionPoint();
}

// Each interlocked operation is a point where another processor may get in
// first.
LONG InterlockedIncrement(volatile LONG* p) {
    preemptionPoint();
    return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST);
}
LONG InterlockedDecrement(volatile LONG* p) {
    preemptionPoint();
    return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST);
}
LONG InterlockedExchange(volatile LONG* p, LONG v) {
    preemptionPoint();
    return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}
LONG InterlockedCompareExchange(volatile LONG* p, LONG exchange, LONG comparand) {
    preemptionPoint();
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
PVOID InterlockedExchangePointer(PVOID volatile* p, PVOID v) {
    preemptionPoint();
    return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}
PVOID InterlockedCompareExchangePointer(PVOID volatile* p, PVOID exchange, PVOID comparand) {
    preemptionPoint();
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}

void KeInitializeEvent(PKEVENT event, EVENT_TYPE type, BOOLEAN state) {
    objectInitialized(event, ObjectKind::Event);
    event->Header.Type = (UCHAR)type;
    event->Header.Absolute = 0;
    event->Header.Size = sizeof(KEVENT) / sizeof(LONG);
    event->Header.Inserted = 0;
    event->Header.SignalState = state ? 1 : 0;
    event->Header.WaitListHead.Flink = event->Header.WaitListHead.Blink = &event->Header.WaitListHead;
}

namespace vx::host::detail {
namespace {
LONG setEventLocked(PKEVENT event) {
    LONG prev = stateOf(event);
    LIST_ENTRY* h = &event->Header.WaitListHead;
    if (event->Header.Type == SynchronizationEvent) {
        if (!listEmpty(h))
            wake(fromLink(h->Flink), STATUS_SUCCESS);
        else
            __atomic_store_n(&event->Header.SignalState, 1, __ATOMIC_SEQ_CST);
    } else {
        __atomic_store_n(&event->Header.SignalState, 1, __ATOMIC_SEQ_CST);
        while (!listEmpty(h)) wake(fromLink(h->Flink), STATUS_SUCCESS);
    }
    return prev;
}

// KeSetEvent on the real clock: the state is set at once; the lock is taken
// only when a thread waits, to hand it the signal (a synchronization event's
// one signal goes to the one waiter that takes it back to not signalled).
LONG setEventReal(PKEVENT event) {
    LONG prev = __atomic_exchange_n(&event->Header.SignalState, 1, __ATOMIC_SEQ_CST);
    LIST_ENTRY* h = &event->Header.WaitListHead;
    if (listEmpty(h)) return prev;
    std::lock_guard<std::mutex> l(g->lock);
    if (event->Header.Type == SynchronizationEvent) {
        if (!listEmpty(h) && takeSignal(event)) wake(fromLink(h->Flink), STATUS_SUCCESS);
    } else {
        // Every thread that waited when the state was set is released, even
        // if a KeClearEvent came between the store and this lock.
        while (!listEmpty(h)) wake(fromLink(h->Flink), STATUS_SUCCESS);
    }
    return prev;
}
// KeSetEvent on the virtual clock by a thread that does not hold the turn.
[[gnu::noinline]] LONG setEventUnderLock(PKEVENT event) {
    std::lock_guard<std::mutex> l(g->lock);
    const LONG prev = setEventLocked(event);
    dispatchIfIdle();
    return prev;
}
}  // namespace
}  // namespace vx::host::detail

LONG KeSetEvent(PKEVENT event, KPRIORITY, BOOLEAN) {
    KernelThread& k = kernelThread();
    irqlAllowed(k, Routine::KeSetEvent);
    if (!objectKnown(k, event, ObjectKind::Event, "KeSetEvent")) return 0;
    // The turn's holder: no thread of the run to hand the turn to here (it
    // holds it), so no dispatch; waiters are woken under the lock.
    const LONG prev = st().options.clock == vx::host::ClockMode::Real || holdsTurn(k) ? setEventReal(event)
                                                                                     : setEventUnderLock(event);
    // The thread it woke may run before this one goes on.
    preemptionPoint();
    return prev;
}

void KeClearEvent(PKEVENT event) {
    KernelThread& k = kernelThread();
    irqlAllowed(k, Routine::KeClearEvent);
    if (!objectKnown(k, event, ObjectKind::Event, "KeClearEvent")) return;
    // The state alone changes: on the real clock no lock is needed for it,
    // nor for the holder of a serial run's turn.
    std::unique_lock<std::mutex> l(st().lock, std::defer_lock);
    if (!realClock() && !holdsTurn(k)) l.lock();
    __atomic_store_n(&event->Header.SignalState, 0, __ATOMIC_SEQ_CST);
}

LONG KeResetEvent(PKEVENT event) {
    irqlAllowed(Routine::KeResetEvent);
    if (!objectKnown(event, ObjectKind::Event, "KeResetEvent")) return 0;
    std::unique_lock<std::mutex> l(st().lock, std::defer_lock);
    if (!realClock() && !holdsTurn()) l.lock();
    return __atomic_exchange_n(&event->Header.SignalState, 0, __ATOMIC_SEQ_CST);
}

LONG KeReadStateEvent(PKEVENT event) {
    irqlAllowed(Routine::KeReadStateEvent);
    if (!objectKnown(event, ObjectKind::Event, "KeReadStateEvent")) return 0;
    std::unique_lock<std::mutex> l(st().lock, std::defer_lock);
    if (!realClock() && !holdsTurn()) l.lock();
    return __atomic_load_n(&event->Header.SignalState, __ATOMIC_SEQ_CST);
}

namespace {
int64_t deadlineFrom(PLARGE_INTEGER timeout) {
    if (!timeout) return kNoDeadline;
    LONGLONG t = timeout->QuadPart;
    if (t < 0) return now() - t;
    return t;  // absolute (0 tests only)
}
}  // namespace

NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON reason, KPROCESSOR_MODE mode, BOOLEAN alertable,
                               PLARGE_INTEGER timeout) {
    st();
    KernelThread& k = kernelThread();
    preemptionPoint();
    if (!object) {
        violation("bad wait", "KeWaitForSingleObject on a NULL object in " + threadName());
        return STATUS_INVALID_PARAMETER;
    }
    if (k.irql >= DISPATCH_LEVEL && (!timeout || timeout->QuadPart != 0)) {
        violation("wait at DISPATCH_LEVEL",
                  "KeWaitForSingleObject with " + std::string(timeout ? "a time limit" : "no time limit") +
                      " at IRQL " + std::to_string(irql()) + " in " + threadName());
        return STATUS_TIMEOUT;
    }
    irqlAllowed(k, Routine::KeWaitForSingleObject);
    if (!objectKnown(k, object, ObjectKind::Event, "KeWaitForSingleObject")) return STATUS_INVALID_PARAMETER;
    const char* args = waitArguments(object, reason, mode, alertable);
    // Signalled already: taken as hostWait would take it first (without the
    // lock on the real clock and for the holder of a serial run's turn).
    if ((realClock() || holdsTurn(k)) && takeSignal(static_cast<PKEVENT>(object))) {
        refreshEventTime();  // what the thread records next is of a later step
        return STATUS_SUCCESS;
    }
    int64_t deadline = deadlineFrom(timeout);
    if (timeout && timeout->QuadPart == 0) deadline = 0;  // test the state only
    return hostWait(static_cast<PKEVENT>(object), deadline, "KeWaitForSingleObject on event", object, args);
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER interval) {
    st();
    if (!interval) {
        violation("bad wait", "KeDelayExecutionThread without an interval");
        return STATUS_INVALID_PARAMETER;
    }
    if (irql() > APC_LEVEL) {
        violation("wait at DISPATCH_LEVEL", "KeDelayExecutionThread at IRQL " + std::to_string(irql()) +
                                                " in " + threadName());
        return STATUS_SUCCESS;
    }
    int64_t deadline = deadlineFrom(interval);
    if (deadline <= now()) return STATUS_SUCCESS;
    hostWait(nullptr, deadline, "KeDelayExecutionThread", nullptr);
    return STATUS_SUCCESS;
}

void KeQuerySystemTime(PLARGE_INTEGER time) { time->QuadPart = now(); }
