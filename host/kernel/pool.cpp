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
bool mayHaveBlockHeader(void* m) {
    const uintptr_t a = reinterpret_cast<uintptr_t>(m);
    if (a < 0x10000 || (a & 7) != 0) return false;
#if defined(VX_ASAN)
    if (__asan_region_is_poisoned(headerOfBlock(m), sizeof(BlockHeader))) return false;
#endif
    return true;
}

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

struct Pool {
    BlockShard shards[kAddressShards];
    // Allocation numbers: taken without a lock; the faults below are looked
    // at (under lock) only while one is armed.
    // Each on a cache line of its own: the number is taken by every thread,
    // the armed flag read by every thread and written almost never.
    // The numbers of counted and uncounted allocations are on one line (an
    // IRP's number orders it among the pool blocks); the uncounted ones are
    // counted apart to be taken off allocationCount().
    alignas(64) std::atomic<uint64_t> serial{0};
    alignas(64) std::atomic<bool> faultsArmed{false};
    SpreadCount irpSerial;  // of the counted ones, the IRP allocations
    SpreadCount uncounted;
    std::mutex lock;  // the faults and services
    uint64_t failAt = 0;  // counted allocations to go until the one that fails
    std::set<ULONG> failTags;
    bool failIrps = false;
    std::map<Service, ServiceFault> services;

    size_t shardIndexOf(void* memory) { return heapShard(reinterpret_cast<uintptr_t>(memory)); }

    // Under lock.
    void rearm() { faultsArmed.store(failAt != 0 || !failTags.empty() || failIrps); }
};

// Inline: read on every request; the table is made at its first use.
[[gnu::always_inline]] inline Pool& pool() {
    static Pool* p = new Pool;
    return *p;
}

}  // namespace

bool allocationShouldFail(ULONG tag, bool irp, uint64_t* number) {
    Pool& p = pool();
    uint64_t n = p.serial.fetch_add(1) + 1;
    if (irp) p.irpSerial.add();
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
        p.irpSerial.clear();
        p.uncounted.clear();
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

uint64_t uncountedAllocationNumber() {
    Pool& p = pool();
    uint64_t n = p.serial.fetch_add(1) + 1;
    p.uncounted.add();
    return n;
}

uint64_t allocationNumberNow() { return pool().serial.load(); }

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

uint64_t allocationCount() {
    Pool& p = pool();
    // Each uncounted number is taken before it is counted apart: read the
    // part to take off first (and never take off more than was given).
    const uint64_t uncounted = p.uncounted.sum();
    const uint64_t given = p.serial.load();
    return given > uncounted ? given - uncounted : 0;
}

uint64_t irpAllocationCount() { return pool().irpSerial.sum(); }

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
