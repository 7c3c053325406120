// Pool tracked by tag, and fault injection for allocations and services.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "host/kernel/internal.h"
#include "host/kernel/sanitizer.h"

#if defined(VX_ASAN)
#include <sanitizer/asan_interface.h>
#endif

namespace vx::host::detail {
namespace {

struct Block {
    ULONG tag;
    size_t bytes;
    uint64_t serial;
    uint64_t atUs;
    const char* thread;  // interned
};

struct ServiceFault {
    uint64_t countdown = 0;
    NTSTATUS status = STATUS_SUCCESS;
};

// Every pool block's memory starts with a header, just before the block:
// whether the block is outstanding, the block itself (so that a header
// copied elsewhere is not taken for one), its shard, its neighbours in the
// shard's list of outstanding blocks, and what the reports show. Freeing a
// block reads its header (under the shard's lock) instead of searching a
// table; a pointer that no allocation returned is refused by its value where
// it can be (low, not 8-byte aligned), under AddressSanitizer by the
// poisoned bytes around other objects, then by the header's word and its
// pointer back to the block.
struct BlockHeader {
    uint64_t state;
    void* block;
    uint32_t shard;
    BlockHeader* prev;
    BlockHeader* next;
    Block info;
};
static_assert(sizeof(BlockHeader) % 16 == 0, "the block behind the header stays 16-byte aligned");
constexpr uint64_t kBlockLive = 0x4B4F4C424C4F4F50ull;  // outstanding
// Under AddressSanitizer a poisoned gap lies between the header and the
// block, so that a write before the block is still the sanitizer's report
// (the header itself is the kernel's memory, read when the block is freed).
#if defined(VX_ASAN)
constexpr size_t kBlockGap = 32;
#define VX_POISON_GAP(h) ASAN_POISON_MEMORY_REGION(reinterpret_cast<char*>((h) + 1), kBlockGap)
#define VX_UNPOISON_GAP(h) ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<char*>((h) + 1), kBlockGap)
#else
constexpr size_t kBlockGap = 0;
#define VX_POISON_GAP(h) ((void)(h))
#define VX_UNPOISON_GAP(h) ((void)(h))
#endif
BlockHeader* headerOfBlock(void* m) { return reinterpret_cast<BlockHeader*>(static_cast<char*>(m) - kBlockGap) - 1; }
void* blockOf(BlockHeader* h) { return reinterpret_cast<char*>(h + 1) + kBlockGap; }
bool mayHaveBlockHeader(void* m) { return mayReadHeaderOf(m, headerOfBlock(m), sizeof(BlockHeader)); }

// The outstanding blocks of one shard, in a list through their headers.
struct BlockShard {
    ShardLock lock;
    BlockHeader* blocks = nullptr;
    void link(BlockHeader* h) {
        h->prev = nullptr;
        h->next = blocks;
        if (blocks) blocks->prev = h;
        blocks = h;
    }
    void unlink(BlockHeader* h) {
        if (h->prev)
            h->prev->next = h->next;
        else
            blocks = h->next;
        if (h->next) h->next->prev = h->prev;
        h->prev = h->next = nullptr;
    }
};
// Memory of freed blocks, by size, kept by the thread that freed them for
// its next blocks of that size: a driver that allocates and frees a transfer
// block per packet then costs the heap nothing, and no lock. (The heap would
// give the same memory back at once anyway; under AddressSanitizer freed
// blocks go back to it, so that its quarantine catches a use after the free.)
#if defined(VX_ASAN)
constexpr size_t kSpareBlocks = 0;
#else
constexpr size_t kSpareBlocks = 16;
#endif
// Blocks this size or smaller are kept.
constexpr size_t kSpareBlockBytes = 1024;
constexpr size_t kSpareRoom = kSpareBlocks ? kSpareBlocks : 1;
struct SpareBlock {
    size_t bytes;
    void* memory;
};
constinit thread_local SpareBlock t_spareBlocks[kSpareRoom] = {};
constinit thread_local size_t t_spareBlockCount = 0;
constinit thread_local bool t_spareBlocksClosed = false;
// Gives the kept memory back when the thread ends; what is freed after that
// goes to the heap.
struct SpareBlocksGuard {
    ~SpareBlocksGuard() {
        t_spareBlocksClosed = true;
        while (t_spareBlockCount) std::free(t_spareBlocks[--t_spareBlockCount].memory);
    }
};
thread_local SpareBlocksGuard t_spareBlocksGuard;

void* takeSpareBlock(size_t bytes) {
    for (size_t i = t_spareBlockCount; i-- > 0;) {
        if (t_spareBlocks[i].bytes != bytes) continue;
        void* m = t_spareBlocks[i].memory;
        t_spareBlocks[i] = t_spareBlocks[--t_spareBlockCount];
        return m;
    }
    return nullptr;
}

bool keepSpareBlock(size_t bytes, void* m) {
    if (!kSpareBlocks || bytes > kSpareBlockBytes || t_spareBlocksClosed || t_spareBlockCount >= kSpareBlocks)
        return false;
    (void)&t_spareBlocksGuard;  // registered with the thread's first kept block
    t_spareBlocks[t_spareBlockCount++] = SpareBlock{bytes, m};
    return true;
}

// Allocation numbers. Every pool block and IRP takes one: it names the
// allocation in reports, and a mark taken at a driver's load tells what came
// after (allocationNumberNow). On the real clock a thread takes them in runs
// of kNumberRun from the one shared number, so that readers driven from
// several threads do not write one line at every allocation; the numbers of
// one thread rise in the order it allocates, and a thread drops what is left
// of its run when a mark is taken (the mark's epoch moves), so that whatever
// it allocates after it has seen a mark is numbered above it. On the virtual
// clock the run is serial and a number is taken one at a time: the numbers
// follow the run's order exactly, as reports and replays expect.
constexpr uint64_t kNumberRun = 4096;
struct NumberRun {
    uint64_t epoch;  // the marks' epoch when the run was taken; 0: none
    uint64_t next;
    uint64_t end;
};
constinit thread_local NumberRun t_numbers = {0, 0, 0};

// The shard of each 64 MiB region of memory that pool blocks have lain in,
// given in turn as the regions are first seen. The allocator gives each
// thread a heap of its own in regions of that size, so a thread's blocks
// gather in one shard; in turn rather than by a hash of the region, so that
// the first 64 regions (the heaps of the first threads) get shards of their
// own: two readers' threads whose heaps met in one shard met on its lock at
// every packet for as long as they ran. A block's header names the shard it
// was given, and the block is freed there; a region keeps its shard for the
// life of the process, and the table is written only when a region is first
// seen: threads read it without a lock.
//
// Each thread keeps the region it found last and its shard: its blocks
// mostly come from its own heap, one region, and a region's shard never
// changes, so the table is looked at only when the thread's blocks move to
// another region.
struct LastRegion {
    uint64_t region;  // 0: none yet
    size_t shard;
};
constinit thread_local LastRegion t_lastRegion = {0, 0};
class RegionShards {
public:
    size_t of(uintptr_t address) {
        const uint64_t region = (address >> 26) + 1;  // 0 marks a free slot
        LastRegion& last = t_lastRegion;
        if (__builtin_expect(last.region == region, 1)) return last.shard;
        last = LastRegion{region, lookUp(region, address)};
        return last.shard;
    }

private:
    static constexpr size_t kSlots = 4096;
    struct Slot {
        std::atomic<uint64_t> region{0};
        std::atomic<size_t> shard{0};
    };
    static size_t slotOf(uint64_t region) { return (size_t)((region * 0x9E3779B97F4A7C15ull) >> 52); }

    [[gnu::noinline]] size_t lookUp(uint64_t region, uintptr_t address) {
        size_t i = slotOf(region);
        for (size_t probe = 0; probe < kSlots; ++probe, i = (i + 1) % kSlots) {
            const uint64_t r = slots_[i].region.load(std::memory_order_acquire);
            if (r == region) return slots_[i].shard.load(std::memory_order_relaxed);
            if (r == 0) return assign(region, address);
        }
        return heapShard(address);  // every slot taken: by the hash (of the region)
    }

    [[gnu::noinline]] size_t assign(uint64_t region, uintptr_t address) {
        std::lock_guard<std::mutex> l(lock_);
        size_t i = slotOf(region);
        for (size_t probe = 0; probe < kSlots; ++probe, i = (i + 1) % kSlots) {
            const uint64_t r = slots_[i].region.load(std::memory_order_relaxed);
            if (r == region) return slots_[i].shard.load(std::memory_order_relaxed);
            if (r != 0) continue;
            const size_t shard = next_++ % kAddressShards;
            slots_[i].shard.store(shard, std::memory_order_relaxed);
            slots_[i].region.store(region, std::memory_order_release);
            return shard;
        }
        return heapShard(address);
    }

    Slot slots_[kSlots];
    std::mutex lock_;
    size_t next_ = 0;
};

// The allocations of each thread, written by that thread alone (a load and a
// store: no locked instruction, no line another thread writes), summed when
// asked for; what threads that have ended made is kept apart.
struct ThreadAllocations {
    std::atomic<uint64_t> counted{0};
    std::atomic<uint64_t> irps{0};
};
struct AllocationCounts {
    std::mutex lock;
    std::vector<ThreadAllocations*> threads;  // of the threads alive
    uint64_t goneCounted = 0;                 // of those that have ended
    uint64_t goneIrps = 0;
};
constinit thread_local ThreadAllocations* t_allocations = nullptr;
constinit thread_local bool t_allocationsClosed = false;
// Takes the thread's counts off the list when it ends.
struct ThreadAllocationsGuard {
    ~ThreadAllocationsGuard();
};
thread_local ThreadAllocationsGuard t_allocationsGuard;

struct Pool {
    BlockShard shards[kAddressShards];
    // Each on a cache line of its own: the number is written when a thread
    // takes a run of numbers (on the virtual clock, at every allocation), the
    // epoch read at every allocation and written at marks and resets, the
    // armed flag read by every thread and written almost never.
    alignas(64) std::atomic<uint64_t> serial{0};
    alignas(64) std::atomic<uint64_t> epoch{1};  // never goes back: a run taken in another run is dropped
    alignas(64) std::atomic<bool> faultsArmed{false};
    // Allocations by each thread, counted apart from the numbers: the
    // counted ones (allocationCount), of them the IRPs.
    AllocationCounts counts;
    std::mutex lock;  // the faults and services
    uint64_t failAt = 0;  // counted allocations to go until the one that fails
    std::set<ULONG> failTags;
    bool failIrps = false;
    std::map<Service, ServiceFault> services;

    RegionShards regions;
    size_t shardIndexOf(void* memory) { return regions.of(reinterpret_cast<uintptr_t>(memory)); }

    // Under lock.
    void rearm() { faultsArmed.store(failAt != 0 || !failTags.empty() || failIrps); }

    // The next number for this thread. The epoch is read before the shared
    // number is taken, and a mark reads the shared number before it moves
    // the epoch: a run taken under the mark's epoch lies wholly above it.
    uint64_t number() {
        const uint64_t e = epoch.load();
        NumberRun& r = t_numbers;
        if (__builtin_expect(r.epoch == e && r.next != r.end, 1)) return r.next++;
        const uint64_t size = st().options.clock == ClockMode::Real ? kNumberRun : 1;
        const uint64_t first = serial.fetch_add(size) + 1;
        r = NumberRun{e, first + 1, first + size};
        return first;
    }
};

// Inline: read on every request; the table is made at its first use.
[[gnu::always_inline]] inline Pool& pool() {
    static Pool* p = new Pool;
    return *p;
}

ThreadAllocationsGuard::~ThreadAllocationsGuard() {
    ThreadAllocations* c = t_allocations;
    t_allocationsClosed = true;
    t_allocations = nullptr;
    if (!c) return;
    AllocationCounts& a = pool().counts;
    std::lock_guard<std::mutex> l(a.lock);
    a.goneCounted += c->counted.load(std::memory_order_relaxed);
    a.goneIrps += c->irps.load(std::memory_order_relaxed);
    a.threads.erase(std::find(a.threads.begin(), a.threads.end(), c));
    delete c;
}

[[gnu::noinline]] void countAllocationSlow(bool irp) {
    AllocationCounts& a = pool().counts;
    std::lock_guard<std::mutex> l(a.lock);
    if (t_allocationsClosed) {  // the thread is ending: its counts are gone
        ++a.goneCounted;
        if (irp) ++a.goneIrps;
        return;
    }
    (void)&t_allocationsGuard;  // registered with the thread's first allocation
    t_allocations = new ThreadAllocations;
    a.threads.push_back(t_allocations);
    t_allocations->counted.store(1, std::memory_order_relaxed);
    if (irp) t_allocations->irps.store(1, std::memory_order_relaxed);
}

inline void bump(std::atomic<uint64_t>& n) { n.store(n.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }

inline void countAllocation(bool irp) {
    ThreadAllocations* c = t_allocations;
    if (__builtin_expect(!c, 0)) return countAllocationSlow(irp);
    bump(c->counted);
    if (irp) bump(c->irps);
}

}  // namespace

bool allocationShouldFail(ULONG tag, bool irp, uint64_t* number) {
    Pool& p = pool();
    const uint64_t n = p.number();
    countAllocation(irp);
    if (number) *number = n;
    if (!p.faultsArmed.load()) return false;
    std::lock_guard<std::mutex> l(p.lock);
    if (p.failAt != 0 && --p.failAt == 0) {
        p.rearm();
        return true;
    }
    if (irp) return p.failIrps;
    return p.failTags.count(tag) != 0;
}

void* poolAlloc(POOL_TYPE type, SIZE_T bytes, ULONG tag, bool counted) {
    st();
    if (!irqlAllowed(Routine::ExAllocatePoolWithTag)) return nullptr;
    if (type == PagedPool && irql() > APC_LEVEL) {
        violation("pool misuse", "paged pool allocation (tag " + tagName(tag) + ") at IRQL " +
                                     std::to_string(irql()) + " in " + threadName());
        return nullptr;
    }
    if (type != PagedPool && type != NonPagedPool) {
        violation("pool misuse", "allocation from an unknown pool type " + std::to_string((int)type));
        return nullptr;
    }
    uint64_t serial = 0;
    if (counted && allocationShouldFail(tag, false, &serial)) return nullptr;
    refreshEventTime();
    const size_t size = bytes ? bytes : 1;
    if (size > SIZE_MAX - sizeof(BlockHeader) - kBlockGap) return nullptr;
    auto* h = static_cast<BlockHeader*>(kSpareBlocks ? takeSpareBlock(size) : nullptr);
    if (!h) {
        h = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + kBlockGap + size));
        if (h) VX_POISON_GAP(h);
    }
    if (!h) return nullptr;
    void* m = blockOf(h);
    // Fresh pool is not zeroed; a recognisable pattern shows reads of bytes
    // that were never written.
    std::memset(m, 0xA5, size);
    memoryRenewed(m, bytes);
    Pool& p = pool();
    const size_t shard = p.shardIndexOf(h);
    h->block = m;
    __atomic_store_n(&h->shard, (uint32_t)shard, __ATOMIC_RELAXED);
    h->info = Block{tag, (size_t)bytes, serial, (uint64_t)eventTime() / 10, threadNameInterned()};
    BlockShard& sh = p.shards[shard];
    std::lock_guard<ShardLock> l(sh.lock);
    h->state = kBlockLive;
    sh.link(h);
    return m;
}

void poolFree(void* m, bool checkTag, ULONG tag) {
    st();
    irqlAllowed(Routine::ExFreePool);
    if (!m) {
        violation("pool misuse", "freeing a NULL pool pointer in " + threadName());
        return;
    }
    // The shard the header names is only a place to look: whether m is an
    // outstanding block is decided under that shard's lock.
    BlockHeader* h = mayHaveBlockHeader(m) ? headerOfBlock(m) : nullptr;
    Pool& p = pool();
    BlockShard& sh = p.shards[h ? __atomic_load_n(&h->shard, __ATOMIC_RELAXED) % kAddressShards : 0];
    size_t bytes = 0;
    {
        std::lock_guard<ShardLock> l(sh.lock);
        if (!h || h->state != kBlockLive || h->block != m || &p.shards[h->shard % kAddressShards] != &sh) {
            std::ostringstream s;
            s << "freeing " << m << ", which is not an allocated pool block (freed twice or never allocated), in "
              << threadName();
            violation("pool misuse", s.str());
            return;
        }
        if (checkTag && h->info.tag != tag) {
            violation("pool misuse", "freeing a block of tag " + tagName(h->info.tag) + " with tag " +
                                         tagName(tag) + " in " + threadName());
            return;
        }
        bytes = h->info.bytes;
        sh.unlink(h);
        h->state = 0;
        h->block = nullptr;
    }
    memoryRenewed(m, bytes);
    const size_t size = bytes ? bytes : 1;
    std::memset(m, 0xDD, size);
    if (keepSpareBlock(size, h)) return;
    VX_UNPOISON_GAP(h);
    std::free(h);
}

// The blocks by tag, then one by one; "" for none.
static std::string poolBlocksReport(const std::vector<PoolBlock>& blocks) {
    if (blocks.empty()) return "";
    std::map<ULONG, std::pair<size_t, size_t>> byTag;
    for (const PoolBlock& b : blocks) {
        byTag[b.tag].first++;
        byTag[b.tag].second += b.bytes;
    }
    std::ostringstream s;
    s << "pool outstanding:\n";
    for (auto& t : byTag)
        s << "  tag " << vx::host::tagName(t.first) << ": " << t.second.first << " block(s), " << t.second.second
          << " bytes\n";
    for (const PoolBlock& b : blocks)
        s << "    " << b.bytes << " bytes, tag " << vx::host::tagName(b.tag) << ", allocation #" << b.serial
          << " at t=" << b.atUs << " us by " << b.thread << "\n";
    return s.str();
}

std::string poolSinceReport(uint64_t serial) {
    std::vector<PoolBlock> blocks;
    for (const PoolBlock& b : vx::host::outstandingPool())
        if (b.serial > serial) blocks.push_back(b);
    return poolBlocksReport(blocks);
}

bool serviceShouldFail(Service s, NTSTATUS* status) {
    Pool& p = pool();
    std::lock_guard<std::mutex> l(p.lock);
    auto it = p.services.find(s);
    if (it == p.services.end()) return false;
    if (--it->second.countdown == 0) {
        *status = it->second.status;
        p.services.erase(it);
        return true;
    }
    return false;
}

void resetPool() {
    Pool& p = pool();
    std::vector<void*> left;
    for (BlockShard& sh : p.shards) {
        std::lock_guard<ShardLock> l(sh.lock);
        while (BlockHeader* h = sh.blocks) {
            sh.unlink(h);
            h->state = 0;
            VX_UNPOISON_GAP(h);
            left.push_back(h);
        }
    }
    {
        std::lock_guard<std::mutex> l(p.lock);
        p.serial = 0;
        p.epoch.fetch_add(1);  // the runs of numbers threads hold are of the run before
        // Between runs: no thread counts meanwhile.
        std::lock_guard<std::mutex> cl(p.counts.lock);
        for (ThreadAllocations* c : p.counts.threads) {
            c->counted.store(0, std::memory_order_relaxed);
            c->irps.store(0, std::memory_order_relaxed);
        }
        p.counts.goneCounted = 0;
        p.counts.goneIrps = 0;
        p.failAt = 0;
        p.failTags.clear();
        p.failIrps = false;
        p.rearm();
    }
    for (void* m : left) std::free(m);
}

void resetServiceFaults() {
    Pool& p = pool();
    std::lock_guard<std::mutex> l(p.lock);
    p.services.clear();
}

uint64_t uncountedAllocationNumber() { return pool().number(); }

uint64_t allocationNumberNow() {
    Pool& p = pool();
    const uint64_t mark = p.serial.load();
    p.epoch.fetch_add(1);
    return mark;
}

}  // namespace vx::host::detail

namespace vx::host {
using namespace detail;

std::string tagName(ULONG tag) {
    std::string s = "'";
    for (int i = 0; i < 4; ++i) {
        unsigned char c = (unsigned char)(tag >> (8 * i));
        if (c == 0)
            s += "\\0";
        else if (c >= 0x20 && c < 0x7F)
            s += (char)c;
        else
            s += '?';
    }
    s += "' (" + hex(tag) + ")";
    return s;
}

std::vector<PoolBlock> outstandingPool() {
    Pool& p = pool();
    std::vector<PoolBlock> out;
    for (BlockShard& sh : p.shards) {
        std::lock_guard<ShardLock> l(sh.lock);
        for (const BlockHeader* h = sh.blocks; h; h = h->next)
            out.push_back(PoolBlock{h->info.tag, h->info.bytes, h->info.serial, h->info.atUs, h->info.thread});
    }
    std::sort(out.begin(), out.end(), [](const PoolBlock& a, const PoolBlock& b) { return a.serial < b.serial; });
    return out;
}

size_t outstandingPoolBytes(ULONG tag) {
    size_t n = 0;
    for (const PoolBlock& b : outstandingPool())
        if (b.tag == tag) n += b.bytes;
    return n;
}

size_t outstandingPoolBlocks(ULONG tag) {
    size_t n = 0;
    for (const PoolBlock& b : outstandingPool())
        if (b.tag == tag) ++n;
    return n;
}

size_t outstandingPoolBlocks() { return outstandingPool().size(); }

std::string poolReport() { return poolBlocksReport(outstandingPool()); }

// One count over every thread: those alive, and those that have ended.
// Exact for the allocations of this thread and of threads it has seen end
// or signal it since.
static uint64_t sumOfCounts(std::atomic<uint64_t> ThreadAllocations::*count, uint64_t AllocationCounts::*gone) {
    AllocationCounts& a = pool().counts;
    std::lock_guard<std::mutex> l(a.lock);
    uint64_t n = a.*gone;
    for (const ThreadAllocations* c : a.threads) n += (c->*count).load(std::memory_order_relaxed);
    return n;
}

uint64_t allocationCount() { return sumOfCounts(&ThreadAllocations::counted, &AllocationCounts::goneCounted); }

uint64_t irpAllocationCount() { return sumOfCounts(&ThreadAllocations::irps, &AllocationCounts::goneIrps); }

void failNthAllocation(uint64_t n) {
    Pool& p = pool();
    std::lock_guard<std::mutex> l(p.lock);
    p.failAt = n;
    p.rearm();
}

void failAllocationsWithTag(ULONG tag) {
    Pool& p = pool();
    std::lock_guard<std::mutex> l(p.lock);
    p.failTags.insert(tag);
    p.rearm();
}

void failIrpAllocations(bool fail) {
    Pool& p = pool();
    std::lock_guard<std::mutex> l(p.lock);
    p.failIrps = fail;
    p.rearm();
}

void clearAllocationFaults() {
    Pool& p = pool();
    std::lock_guard<std::mutex> l(p.lock);
    p.failAt = 0;
    p.failTags.clear();
    p.failIrps = false;
    p.rearm();
}

void failService(Service service, NTSTATUS status, uint64_t nth) {
    Pool& p = pool();
    std::lock_guard<std::mutex> l(p.lock);
    if (nth == 0) {
        p.services.erase(service);
        return;
    }
    p.services[service] = ServiceFault{nth, status};
}

void clearServiceFaults() { resetServiceFaults(); }

}  // namespace vx::host

using namespace vx::host::detail;

PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T bytes, ULONG tag) { return poolAlloc(type, bytes, tag, true); }
PVOID ExAllocatePool(POOL_TYPE type, SIZE_T bytes) { return poolAlloc(type, bytes, 0x656E6F4Eu /* "None" */, true); }
void ExFreePool(PVOID p) { poolFree(p, false, 0); }
void ExFreePoolWithTag(PVOID p, ULONG tag) { poolFree(p, true, tag); }
