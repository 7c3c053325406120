// Driver and device objects, device stacks, names, symbolic links, device
// interfaces, work items and the error log.
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "host/kernel/internal.h"

namespace vx::host::detail {

// The host's record of one device object, held in Objects::devices and freed together with it.
// lower mirrors AttachedDevice from the other side: attaching and detaching must change both, or a
// walk down the stack disagrees with a walk up.
struct DeviceRec {
    std::string name;
    uint64_t serial = 0;             // creation number in the run, from 0
    PDEVICE_OBJECT lower = nullptr;  // the device this one is attached to
    // Set by IoDeleteDevice. A record stays in the table with this set only while handles is above
    // zero; otherwise it is freed in the same call.
    bool deleted = false;
    int handles = 0;
    DEVICE_POWER_STATE devicePower = PowerDeviceD0;
    SYSTEM_POWER_STATE systemPower = PowerSystemWorking;
};

// The strings here back the UNICODE_STRINGs inside the DRIVER_OBJECT and its extension, which
// point straight into them. They must not change or be freed while the driver object is in use.
struct DriverRec {
    std::string name;
    std::u16string driverName;
    std::u16string serviceKey;
    std::u16string registryPath;
    bool host = false;
    // Allocation numbers when the driver was loaded: what is newer and still
    // outstanding at unload is the driver's leak.
    uint64_t poolAtLoad = 0;
    uint64_t irpsAtLoad = 0;
};

// link keeps the letter case in which the name was built, while the index key is lower case.
// Entries are only ever appended until endObjects clears them all, which keeps the positions in
// interfaceByLink valid.
struct InterfaceRec {
    std::string link;
    GUID cls;
    std::string ref;
    PDEVICE_OBJECT pdo;
    bool enabled;
};

struct WorkItemRec {
    PDEVICE_OBJECT device;
    bool queued;
};

// size is the size asked for at allocation. IoWriteErrorLogEntry bounds the dump data with it
// rather than with what the driver wrote into the packet.
struct ErrorEntryRec {
    PVOID object;
    size_t size;
};

// The tables behind the driver, device, name and error log routines, all guarded by one lock. The
// mutex is not recursive, so code that holds it must not call the public functions that take it,
// such as deviceName or freeDriver. rec, findInterface and freeDeviceMemory are the opposite: they
// take no lock and expect the caller to hold it.
struct Objects {
    std::mutex lock;
    std::unordered_map<PDEVICE_OBJECT, DeviceRec*> devices;  // live and zombie (deleted, handles open)
    // Devices in order of creation, deleted ones with open handles included. Reports and listings
    // walk this instead of the hash map, so their order does not depend on addresses.
    std::vector<PDEVICE_OBJECT> order;
    std::unordered_map<PDRIVER_OBJECT, DriverRec*> drivers;
    std::map<std::string, PDEVICE_OBJECT> names;  // lower-case name
    std::map<std::string, std::string> links;     // lower-case link -> target name
    std::vector<InterfaceRec> interfaces;
    // Lower-case link -> its place in interfaces. Interfaces stay registered
    // after their device is gone, so a run that plugs many readers looks them
    // up by name instead of walking them all.
    std::unordered_map<std::string, size_t> interfaceByLink;
    std::unordered_map<void*, ErrorEntryRec> errorEntries;
    std::vector<EventLogEntry> log;
    ULONG logSequence = 0;
    uint64_t deviceSerial = 0;  // device objects created so far in the run
};

// The object is made at first use and never destroyed, so it still exists while other static
// objects are being torn down at exit.
Objects& objs() {
    static Objects* o = new Objects;
    return *o;
}

// The live device objects and their interned names, apart from the rest
// under locks of their own by address, so that every IoCallDriver can check
// its target without the objects' lock. Changed under the objects' lock
// (taken first), read under a shard's lock alone. The table changes only
// when devices come and go, and each change moves its generation (after the
// change): a thread keeps the devices it found live with the generation it
// read before it looked, and while the generation has not moved it takes
// them from there, writing no line that another thread reads.
struct LiveDevices {
    struct Shard {
        ShardLock lock;
        // Being in this map is what makes a device live for deviceLookup. Threads keep the name
        // pointer after the lock is dropped and even after the entry is erased, so it has to be an
        // interned string and not one owned by the device record.
        std::unordered_map<PDEVICE_OBJECT, const char*> names;
    };
    Shard shards[kAddressShards];
    // Never goes back, not even between runs: what a thread kept in one run
    // is never taken in another.
    alignas(64) std::atomic<uint64_t> generation{1};
    Shard& of(PDEVICE_OBJECT d) { return shards[addressShard(reinterpret_cast<uintptr_t>(d))]; }
    // The release pairs with the acquire load in deviceLookup: a thread that reads the new number
    // also sees the table change made before it.
    void changed() { generation.fetch_add(1, std::memory_order_release); }
};

// Inline: read on every request; the table is made at its first use.
[[gnu::always_inline]] inline LiveDevices& liveDeviceTable() {
    static LiveDevices* t = new LiveDevices;
    return *t;
}

// The devices this thread last found live, by a hash of the address.
struct SeenDevice {
    PDEVICE_OBJECT device;
    const char* name;  // interned
    uint64_t generation;
};
constexpr size_t kSeenDevices = 16;
// Zeroed entries have generation 0 while the table starts at 1, so an unused slot never matches,
// not even for a null device.
constinit thread_local SeenDevice t_seenDevices[kSeenDevices] = {};
// The shift by 4 drops low address bits that hardly differ between allocations, and the top 4 bits
// of the product pick the slot, 0 to 15. Address 0x10 gives 1 and slot 9; address 0x20 gives 2 and
// slot 3. The shift by 60 is tied to kSeenDevices being 16, so change them together.
inline SeenDevice& seenDevice(PDEVICE_OBJECT d) {
    return t_seenDevices[(((uint64_t)reinterpret_cast<uintptr_t>(d) >> 4) * 0x9E3779B97F4A7C15ull) >> 60];
}

// Makes a new device visible to deviceLookup. IoCreateDevice calls it with the objects' lock held,
// which keeps the lock order: objects first, then shard.
void deviceLive(PDEVICE_OBJECT d, const std::string& name) {
    LiveDevices& t = liveDeviceTable();
    LiveDevices::Shard& sh = t.of(d);
    const char* interned = intern(name);
    {
        std::lock_guard<ShardLock> l(sh.lock);
        sh.names[d] = interned;
    }
    t.changed();
}

void deviceGone(PDEVICE_OBJECT d) {
    LiveDevices& t = liveDeviceTable();
    LiveDevices::Shard& sh = t.of(d);
    {
        std::lock_guard<ShardLock> l(sh.lock);
        sh.names.erase(d);
    }
    // The erase must come first. Say the generation is 7 and a thread has the device cached under
    // 7: the step to 8 makes it look in the table again. Were the step taken before the erase, a
    // thread could read 8, still find the device and keep it as live under 8.
    t.changed();
}

// Tells whether a device is live without dereferencing it, first from this thread's cache, then
// from the shard. On failure *name is left as it was, and the miss is not cached.
bool deviceLookup(PDEVICE_OBJECT device, const char** name) {
    LiveDevices& t = liveDeviceTable();
    // Read before the table is searched. If a device comes or goes in between, the entry is stored
    // under the older number and simply is not reused; reading it afterwards could mark an
    // outdated result as current.
    const uint64_t generation = t.generation.load(std::memory_order_acquire);
    SeenDevice& seen = seenDevice(device);
    if (__builtin_expect(seen.device == device && seen.generation == generation, 1)) {
        if (name) *name = seen.name;
        return true;
    }
    LiveDevices::Shard& sh = t.of(device);
    std::lock_guard<ShardLock> l(sh.lock);
    auto it = sh.names.find(device);
    if (it == sh.names.end()) return false;
    if (name) *name = it->second;
    seen = SeenDevice{device, it->second, generation};
    return true;
}

namespace {

// Folds only the ASCII letters; other bytes, including those of multi-byte UTF-8 characters, pass
// unchanged. Every key of names, links and interfaceByLink goes through this, so each lookup must
// too.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
    return s;
}

// The pointer goes into the interfaces vector, so it is good only while the lock is held and until
// the next registration, which may move the elements.
InterfaceRec* findInterface(Objects& o, const std::string& lowerLink) {
    auto it = o.interfaceByLink.find(lowerLink);
    return it == o.interfaceByLink.end() ? nullptr : &o.interfaces[it->second];
}

// The pointer is only a key and is never dereferenced, so a stale or foreign one just yields null.
// Deleted devices with open handles are still found, hence the separate checks of deleted in the
// callers.
DeviceRec* rec(PDEVICE_OBJECT d) {
    auto& o = objs();
    auto it = o.devices.find(d);
    return it == o.devices.end() ? nullptr : it->second;
}

// The text is 38 characters: braces, 32 hex digits and 4 dashes. It fits the buffer with its
// terminator.
std::string guidText(const GUID& g) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return buf;
}

// Fills every dispatch slot that a driver leaves alone. It returns the constant instead of reading
// the status back, because the request may no longer exist once IoCompleteRequest has been called.
NTSTATUS defaultDispatch(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

// Makes s a view of backing without copying, so backing must outlive s and must not be resized.
// The lengths are in bytes and count no terminator: the 11 characters of "\Driver\abc" give 22.
void setString(UNICODE_STRING* s, std::u16string& backing) {
    s->Buffer = backing.empty() ? nullptr : reinterpret_cast<PWSTR>(&backing[0]);
    s->Length = (USHORT)(backing.size() * sizeof(WCHAR));
    s->MaximumLength = (USHORT)(backing.size() * sizeof(WCHAR));
}

// Builds the driver object with its extension and record. The record's strings are set before
// setString takes their addresses, and the object enters the table only once it is complete.
PDRIVER_OBJECT newDriver(const std::string& name, bool host) {
    DRIVER_OBJECT* d = new DRIVER_OBJECT{};
    DRIVER_EXTENSION* x = new DRIVER_EXTENSION{};
    DriverRec* r = new DriverRec;
    r->name = name;
    r->host = host;
    r->driverName = vx::host::toUtf16("\\Driver\\" + name);
    r->serviceKey = vx::host::toUtf16(name);
    r->registryPath = vx::host::toUtf16(vx::host::serviceKeyPath(name));
    d->Type = 4;
    d->Size = sizeof(DRIVER_OBJECT);
    d->DriverExtension = x;
    x->DriverObject = d;
    setString(&x->ServiceKeyName, r->serviceKey);
    setString(&d->DriverName, r->driverName);
    for (auto& f : d->MajorFunction) f = defaultDispatch;
    d->HostContext = r;
    auto& o = objs();
    std::lock_guard<std::mutex> l(o.lock);
    o.drivers[d] = r;
    return d;
}

// The table lookup decides: null or an unknown pointer is ignored, so a second call does not free
// twice. Deleting the record also frees the text behind DriverName, so nothing may use that name
// afterwards.
void freeDriver(PDRIVER_OBJECT d) {
    auto& o = objs();
    {
        std::lock_guard<std::mutex> l(o.lock);
        auto it = o.drivers.find(d);
        if (it == o.drivers.end()) return;
        delete it->second;
        o.drivers.erase(it);
    }
    delete d->DriverExtension;
    delete d;
}

// The caller must hold the objects' lock and must already have taken the device out of order. Size
// is read before the memory goes, and the extra 1 matches the additional byte that IoCreateDevice
// allocates.
void freeDeviceMemory(PDEVICE_OBJECT d) {
    memoryRenewed(d, d->Size + 1u);
    DeviceRec* r = rec(d);
    objs().devices.erase(d);
    delete r;
    std::free(d);
}

}  // namespace

// Returns an empty string when nothing is left over. Devices that were deleted but still have open
// handles are not listed.
std::string devicesReport() {
    auto& o = objs();
    std::lock_guard<std::mutex> l(o.lock);
    std::ostringstream s;
    for (PDEVICE_OBJECT d : o.order) {
        DeviceRec* r = rec(d);
        if (!r || r->deleted) continue;
        s << "  device object " << (void*)d << " " << (r->name.empty() ? "(unnamed)" : r->name);
        auto dr = o.drivers.find(d->DriverObject);
        if (dr != o.drivers.end()) s << " of driver " << dr->second->name;
        s << " is still alive\n";
    }
    for (auto& e : o.errorEntries) s << "  error-log entry " << e.first << " allocated but never written\n";
    std::string out = s.str();
    return out.empty() ? out : "device objects left at the end of the run:\n" + out;
}

void endObjects() {
    auto& o = objs();
    // Drivers are collected here and freed after the lock is released, because freeDriver takes
    // the same lock itself.
    std::vector<PDRIVER_OBJECT> ds;
    {
        std::lock_guard<std::mutex> l(o.lock);
        for (auto& e : o.devices) {
            delete e.second;
            std::free(e.first);
        }
        o.devices.clear();
        for (LiveDevices::Shard& sh : liveDeviceTable().shards) {
            std::lock_guard<ShardLock> sl(sh.lock);
            sh.names.clear();
        }
        // Needed although the table is now empty: without it, threads would go on finding the
        // freed devices in their own caches.
        liveDeviceTable().changed();
        o.order.clear();
        o.names.clear();
        o.links.clear();
        o.interfaces.clear();
        o.interfaceByLink.clear();
        o.errorEntries.clear();
        o.deviceSerial = 0;
        for (auto& e : o.drivers) ds.push_back(e.first);
    }
    for (PDRIVER_OBJECT d : ds) freeDriver(d);
}

// The event log survives this and endObjects, so it can still be read after a run; resetEventLog
// clears it.
void resetObjects() { endObjects(); }

void resetEventLog() {
    auto& o = objs();
    std::lock_guard<std::mutex> l(o.lock);
    o.log.clear();
    o.logSequence = 0;
}

}  // namespace vx::host::detail

namespace vx::host {
using namespace detail;

// Decodes sequences of one to three bytes. For example C3 A9 gives (3 << 6) | 0x29 = 0xE9. A byte
// that starts no such sequence, or whose sequence is cut off by the end of the string, becomes '?'
// and the loop moves on by one.
std::u16string toUtf16(const std::string& s) {
    std::u16string out;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = (unsigned char)s[i];
        uint32_t cp;
        if (c < 0x80) {
            cp = c;
            i += 1;
        } else if ((c >> 5) == 6 && i + 1 < s.size()) {
            cp = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F);
            i += 2;
        } else if ((c >> 4) == 14 && i + 2 < s.size()) {
            cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
            i += 3;
        } else {
            cp = '?';
            i += 1;
        }
        out += (char16_t)cp;
    }
    return out;
}

// Goes by Length, which is in bytes, so the buffer needs no terminator. A null string or null
// buffer gives an empty result.
std::string toUtf8(PCUNICODE_STRING s) {
    if (!s || !s->Buffer) return "";
    return fromWide(s->Buffer, s->Length / sizeof(WCHAR));
}

std::string serviceKeyPath(const std::string& driverName) {
    return "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + driverName;
}

// Creates the driver object, runs its entry routine with a registry path and hands the object over
// only on success; on failure *driver stays null. No lock is held around the entry routine, since
// it will call routines such as IoCreateDevice that take it.
NTSTATUS loadDriver(const std::string& name, PDRIVER_INITIALIZE entry, PDRIVER_OBJECT* driver) {
    st();
    *driver = nullptr;
    PDRIVER_OBJECT d = newDriver(name, false);
    DriverRec* r = static_cast<DriverRec*>(d->HostContext);
    d->DriverInit = entry;
    // Both marks are taken before the entry routine runs, so what it allocates counts as the
    // driver's own at unload.
    r->poolAtLoad = allocationNumberNow();
    r->irpsAtLoad = irpSerialNow();
    std::string key = serviceKeyPath(name);
    // A service key set up beforehand is left alone. Otherwise Start becomes 3, written as a
    // little-endian DWORD, which is the value for a driver started on demand.
    if (!registryKeyExists(key)) setRegistryValue(key, "Start", REG_DWORD, {3, 0, 0, 0});
    // The driver gets a copy, because the text is overwritten after the call while the record's
    // own string has to stay intact.
    std::u16string path = r->registryPath;
    UNICODE_STRING us;
    setString(&us, path);
    NTSTATUS s = entry ? entry(d, &us) : STATUS_SUCCESS;
    if (irql() != PASSIVE_LEVEL) {
        violation("IRQL not restored", "DriverEntry of " + name + " returned at IRQL " + std::to_string(irql()));
        irql() = PASSIVE_LEVEL;
    }
    // The path belongs to the I/O manager: a driver must copy what it keeps.
    std::fill(path.begin(), path.end(), u'#');
    if (!NT_SUCCESS(s)) {
        if (d->DeviceObject)
            violation("device object leak", "DriverEntry of " + name + " failed but left device objects");
        freeDriver(d);
        return s;
    }
    *driver = d;
    return s;
}

// Runs the driver's unload routine, reports what it left behind and frees the object. The lock is
// held only for the first check, as deviceName, the unload routine and freeDriver each need to
// take it.
void unloadDriver(PDRIVER_OBJECT driver) {
    st();
    if (!driver) return;
    {
        auto& o = objs();
        std::lock_guard<std::mutex> l(o.lock);
        if (!o.drivers.count(driver)) {
            violation("driver misuse", "unloadDriver of an unknown driver object");
            return;
        }
    }
    // Checked before DriverUnload runs, so a device that only the unload routine would delete is
    // reported as well.
    if (driver->DeviceObject) {
        violation("device object leak", "unloading driver " + toUtf8(&driver->DriverName) +
                                            " while it still has device object " + deviceName(driver->DeviceObject));
    }
    if (driver->DriverUnload) driver->DriverUnload(driver);
    const DriverRec* r = static_cast<const DriverRec*>(driver->HostContext);
    // Gathered after DriverUnload, so that what the routine frees does not count, and before
    // freeDriver, which deletes the record that r points to.
    std::string leaks = poolSinceReport(r->poolAtLoad) + irpsSinceReport(r->irpsAtLoad) + kernelWaitsReport();
    if (!leaks.empty())
        violation("leak at driver unload", "driver " + toUtf8(&driver->DriverName) +
                                               " unloaded with what it allocated or waits for left behind:\n" + leaks);
    freeDriver(driver);
}

// A host driver has no entry routine and gets no allocation marks. It is to be removed with
// deleteHostDriver, which neither calls an unload routine nor looks for leaks.
PDRIVER_OBJECT createHostDriver(const std::string& name) {
    st();
    return newDriver(name, true);
}

void deleteHostDriver(PDRIVER_OBJECT driver) {
    if (driver && driver->DeviceObject)
        violation("device object leak", "deleting host driver " + toUtf8(&driver->DriverName) +
                                            " while it still has device objects");
    freeDriver(driver);
}

// An empty result can mean an unnamed device as well as an unknown one. A deleted device with open
// handles still gives its name.
std::string deviceName(PDEVICE_OBJECT device) {
    auto& o = objs();
    std::lock_guard<std::mutex> l(o.lock);
    DeviceRec* r = rec(device);
    return r ? r->name : "";
}

PDEVICE_OBJECT findDevice(const std::string& name) {
    auto& o = objs();
    std::lock_guard<std::mutex> l(o.lock);
    std::string n = lower(name);
    for (int hop = 0; hop < 4; ++hop) {
        auto it = o.names.find(n);
        if (it != o.names.end()) return it->second;
        bool moved = false;
        if (InterfaceRec* i = findInterface(o, n)) {
            // A disabled interface ends the search at once; a symbolic link of the same name is
            // not tried.
            if (!i->enabled) return nullptr;
            DeviceRec* r = rec(i->pdo);
            if (!r || r->deleted) return nullptr;
            return i->pdo;
        }
        auto li = o.links.find(n);
        if (li != o.links.end()) {
            n = lower(li->second);
            moved = true;
        }
        if (!moved) return nullptr;
    }
    return nullptr;
}

namespace {
// Moves on whenever a device stack changes (a device attached, detached or
// deleted), under the objects' lock.
std::atomic<uint64_t> g_stacksGeneration{1};
void stacksChanged() { g_stacksGeneration.fetch_add(1, std::memory_order_acq_rel); }
}  // namespace

uint64_t detail::stacksGeneration() { return g_stacksGeneration.load(std::memory_order_acquire); }

// A device with nothing above it is its own top, and null gives null. Unlike the lookups through
// rec, this reads the object itself, so its memory must still exist.
PDEVICE_OBJECT topOfStack(PDEVICE_OBJECT device) {
    auto& o = objs();
    std::lock_guard<std::mutex> l(o.lock);
    while (device && device->AttachedDevice) device = device->AttachedDevice;
    return device;
}

// Null means either the bottom of a stack or a device that is not known.
PDEVICE_OBJECT lowerDevice(PDEVICE_OBJECT device) {
    auto& o = objs();
    std::lock_guard<std::mutex> l(o.lock);
    DeviceRec* r = rec(device);
    return r ? r->lower : nullptr;
}

std::vector<PDEVICE_OBJECT> liveDevices() {
    auto& o = objs();
    std::lock_guard<std::mutex> l(o.lock);
    std::vector<PDEVICE_OBJECT> v;
    for (PDEVICE_OBJECT d : o.order) {
        DeviceRec* r = rec(d);
        if (r && !r->deleted) v.push_back(d);
    }
    return v;
}

// Takes only a shard's lock at most, so it may be called with the objects' lock held. It is false
// as soon as a device is deleted, even while handles keep its memory; deviceHeld answers that
// other question.
bool deviceAlive(PDEVICE_OBJECT device) { return deviceLookup(device, nullptr); }

// Returns a copy that includes disabled interfaces and those whose device is gone, so pdo must be
// checked with deviceAlive before it is used.
std::vector<DeviceInterface> deviceInterfaces() {
    auto& o = objs();
    std::lock_guard<std::mutex> l(o.lock);
    std::vector<DeviceInterface> v;
    for (auto& i : o.interfaces) v.push_back(DeviceInterface{i.link, i.cls, i.ref, i.pdo, i.enabled});
    return v;
}

// The link names come back in lower case, since they are the map's keys; the targets keep the case
// they were created with.
std::vector<SymbolicLink> symbolicLinks() {
    auto& o = objs();
    std::lock_guard<std::mutex> l(o.lock);
    std::vector<SymbolicLink> v;
    for (auto& e : o.links) v.push_back(SymbolicLink{e.first, e.second});
    return v;
}

DEVICE_POWER_STATE reportedDevicePower(PDEVICE_OBJECT device) {
    auto& o = objs();
    std::lock_guard<std::mutex> l(o.lock);
    DeviceRec* r = rec(device);
    return r ? r->devicePower : PowerDeviceUnspecified;
}

SYSTEM_POWER_STATE reportedSystemPower(PDEVICE_OBJECT device) {
    auto& o = objs();
    std::lock_guard<std::mutex> l(o.lock);
    DeviceRec* r = rec(device);
    return r ? r->systemPower : PowerSystemUnspecified;
}

std::vector<EventLogEntry> eventLog() {
    auto& o = objs();
    std::lock_guard<std::mutex> l(o.lock);
    return o.log;
}

}  // namespace vx::host

namespace vx::host::detail {
// Handle bookkeeping for the I/O manager (io.cpp).
bool deviceHeld(PDEVICE_OBJECT device) {
    auto& o = objs();
    std::lock_guard<std::mutex> l(o.lock);
    DeviceRec* r = rec(device);
    return r && (!r->deleted || r->handles > 0);
}

// Adds delta to the handle count, and the call that brings a deleted device to zero frees it. With
// 2 handles open at deletion, the first -1 leaves 1 and the second frees the memory, so the caller
// must not touch the device after that. A live device at zero stays.
bool deviceOpenRef(PDEVICE_OBJECT d, int delta) {
    auto& o = objs();
    std::lock_guard<std::mutex> l(o.lock);
    DeviceRec* r = rec(d);
    if (!r) return false;
    r->handles += delta;
    if (r->deleted && r->handles <= 0) {
        for (size_t i = 0; i < o.order.size(); ++i)
            if (o.order[i] == d) {
                o.order.erase(o.order.begin() + (long)i);
                break;
            }
        freeDeviceMemory(d);
    }
    return true;
}
}  // namespace vx::host::detail

// ------------------------------------------------------------------ kernel routines
using namespace vx::host;
using namespace vx::host::detail;

NTSTATUS IoCreateDevice(PDRIVER_OBJECT driver, ULONG extensionSize, PUNICODE_STRING name, ULONG deviceType,
                        ULONG characteristics, BOOLEAN exclusive, PDEVICE_OBJECT* device) {
    st();
    if (!irqlAllowed(Routine::IoCreateDevice)) return STATUS_INVALID_DEVICE_STATE;
    if (!device) return STATUS_INVALID_PARAMETER;
    *device = nullptr;
    auto& o = objs();
    {
        // Held only for this check and released before the failure test below; it is taken again
        // for the creation itself.
        std::lock_guard<std::mutex> l(o.lock);
        if (!driver || !o.drivers.count(driver)) {
            violation("driver misuse", "IoCreateDevice with an unknown driver object");
            return STATUS_INVALID_PARAMETER;
        }
    }
    NTSTATUS fail;
    if (serviceShouldFail(Service::CreateDevice, &fail)) return fail;
    std::string n = name ? toUtf8(name) : "";
    // No name at all is allowed and makes an unnamed device. A name that is given must not be
    // empty and must start with a backslash.
    if (name && (n.empty() || n[0] != '\\')) return STATUS_OBJECT_NAME_INVALID;
    std::lock_guard<std::mutex> l(o.lock);
    // From this test to the entry in names the lock is not released, so two threads cannot both
    // create the same name.
    if (!n.empty() && o.names.count(lower(n))) return STATUS_OBJECT_NAME_COLLISION;
    // Rounds the header up to a multiple of 16 so that the extension behind it is aligned; 200
    // bytes would become 208.
    size_t head = (sizeof(DEVICE_OBJECT) + 15) & ~(size_t)15;
    PDEVICE_OBJECT d = static_cast<PDEVICE_OBJECT>(std::calloc(1, head + extensionSize + 1));
    if (!d) return STATUS_INSUFFICIENT_RESOURCES;
    d->Type = 3;
    d->Size = (USHORT)(head + extensionSize);
    d->DriverObject = driver;
    d->DeviceExtension = extensionSize ? reinterpret_cast<char*>(d) + head : nullptr;
    memoryRenewed(d, head + extensionSize + 1);
    d->DeviceType = deviceType;
    d->Characteristics = characteristics;
    d->Flags = DO_DEVICE_INITIALIZING | (exclusive ? DO_EXCLUSIVE : 0);
    d->StackSize = 1;
    DeviceRec* r = new DeviceRec;
    r->name = n;
    r->serial = o.deviceSerial++;
    d->HostContext = r;
    // New devices go to the front, so the driver's list runs from newest to oldest.
    d->NextDevice = driver->DeviceObject;
    driver->DeviceObject = d;
    o.devices[d] = r;
    deviceLive(d, n);
    o.order.push_back(d);
    if (!n.empty()) o.names[lower(n)] = d;
    *device = d;
    return STATUS_SUCCESS;
}

// Takes a device out of its driver's list, the names and the live table, then frees it, or leaves
// that to deviceOpenRef if handles are open. A device that is still part of a stack, on either
// side, is reported and left unchanged.
void IoDeleteDevice(PDEVICE_OBJECT device) {
    st();
    irqlAllowed(Routine::IoDeleteDevice);
    auto& o = objs();
    std::lock_guard<std::mutex> l(o.lock);
    DeviceRec* r = rec(device);
    if (!r || r->deleted) {
        std::ostringstream s;
        s << "IoDeleteDevice of " << (void*)device << ", which is not a live device object";
        violation("device misuse", s.str());
        return;
    }
    if (device->AttachedDevice) {
        DeviceRec* above = rec(device->AttachedDevice);
        violation("device misuse", "IoDeleteDevice of " + r->name + " while " +
                                       (above ? (above->name.empty() ? "an unnamed device" : above->name)
                                              : "a device") +
                                       " is still attached above it");
        return;
    }
    if (r->lower) {
        violation("device misuse", "IoDeleteDevice of " + (r->name.empty() ? "an unnamed device" : r->name) +
                                       " while it is still attached to a lower device (IoDetachDevice first)");
        return;
    }
    PDRIVER_OBJECT drv = device->DriverObject;
    // p points to the link that leads to the current device, at first the list head, so the first
    // device and a later one are unlinked by the same assignment.
    PDEVICE_OBJECT* p = &drv->DeviceObject;
    while (*p && *p != device) p = &(*p)->NextDevice;
    if (*p) *p = device->NextDevice;
    // The name is free for a new device from here on, even if open handles keep this one in
    // memory.
    if (!r->name.empty()) o.names.erase(lower(r->name));
    // Interfaces are switched off rather than removed, because removing one would shift the
    // positions stored in interfaceByLink.
    for (auto& i : o.interfaces)
        if (i.pdo == device) i.enabled = false;
    r->deleted = true;
    stacksChanged();
    deviceGone(device);
    if (r->handles > 0) return;  // freed when the last handle closes
    for (size_t i = 0; i < o.order.size(); ++i)
        if (o.order[i] == device) {
            o.order.erase(o.order.begin() + (long)i);
            break;
        }
    freeDeviceMemory(device);
}

// Puts source on top of the whole stack that target belongs to and returns the device directly
// below it, which need not be target. If B (StackSize 2) already sits on A (1), attaching C to A
// places it on B, gives it StackSize 3 and returns B.
PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT source, PDEVICE_OBJECT target) {
    st();
    irqlAllowed(Routine::IoAttachDeviceToDeviceStack);
    auto& o = objs();
    std::lock_guard<std::mutex> l(o.lock);
    DeviceRec* s = rec(source);
    DeviceRec* t = rec(target);
    if (!s || s->deleted || !t || t->deleted) return nullptr;
    // The source must stand alone, with nothing below or above it, since only its own lower link
    // and StackSize are set here.
    if (s->lower || source->AttachedDevice) {
        violation("device misuse", "IoAttachDeviceToDeviceStack of a device that is already in a stack");
        return nullptr;
    }
    PDEVICE_OBJECT top = target;
    while (top->AttachedDevice) top = top->AttachedDevice;
    top->AttachedDevice = source;
    source->StackSize = (CHAR)(top->StackSize + 1);
    s->lower = top;
    stacksChanged();
    return top;
}

// target is the lower device, the one IoAttachDeviceToDeviceStack returned, not the one being
// detached. Both directions of the link are cleared together; IoDeleteDevice refuses a device
// while either remains.
void IoDetachDevice(PDEVICE_OBJECT target) {
    st();
    irqlAllowed(Routine::IoDetachDevice);
    auto& o = objs();
    std::lock_guard<std::mutex> l(o.lock);
    DeviceRec* t = rec(target);
    if (!t || !target->AttachedDevice) {
        violation("device misuse", "IoDetachDevice of a device that has nothing attached to it");
        return;
    }
    DeviceRec* above = rec(target->AttachedDevice);
    if (above) above->lower = nullptr;
    target->AttachedDevice = nullptr;
    stacksChanged();
}

// Answers as version 1.0x0A when the wdm110 option is set and as 1.09 otherwise, so a request for
// 1 and 0x0A is true only with the option. Lower major numbers are available in both cases.
BOOLEAN IoIsWdmVersionAvailable(UCHAR major, UCHAR minor) {
    irqlAllowed(Routine::IoIsWdmVersionAvailable);
    if (st().options.wdm110) return (major < 1 || (major == 1 && minor <= 0x0A)) ? TRUE : FALSE;
    return (major < 1 || (major == 1 && minor < 0x0A)) ? TRUE : FALSE;
}

NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT pdo, const GUID* cls, PUNICODE_STRING ref, PUNICODE_STRING link) {
    st();
    irqlAllowed(Routine::IoRegisterDeviceInterface);
    if (!cls || !link) return STATUS_INVALID_PARAMETER;
    std::string refText = ref ? toUtf8(ref) : "";
    std::string name;
    {
        auto& o = objs();
        std::lock_guard<std::mutex> l(o.lock);
        DeviceRec* r = rec(pdo);
        // A device with something below it is refused: interfaces belong to the bottom of a stack.
        if (!r || r->deleted || r->lower) return STATUS_INVALID_DEVICE_REQUEST;  // not a physical device object
        std::string base = r->name;
        for (char& c : base)
            if (c == '\\') c = '#';
        // An unnamed physical device gets a name from its creation number, so
        // that interface names are the same from run to run.
        if (base.empty()) base = "#PDO" + std::to_string(r->serial);
        name = "\\??\\ROOT" + base + "#" + guidText(*cls);
        if (!refText.empty()) name += "\\" + refText;
    }
    NTSTATUS fail;
    if (serviceShouldFail(Service::RegisterDeviceInterface, &fail)) return fail;
    std::u16string w = toUtf16(name);
    size_t bytes = (w.size() + 1) * sizeof(WCHAR);
    // The buffer belongs to the caller from now on, who releases it with RtlFreeUnicodeString.
    // MaximumLength counts the terminator and Length does not.
    PWSTR buf = static_cast<PWSTR>(poolAlloc(NonPagedPool, bytes, kTagInterfaceName, true));
    if (!buf) return STATUS_INSUFFICIENT_RESOURCES;
    std::memcpy(buf, w.c_str(), bytes);
    link->Buffer = buf;
    link->Length = (USHORT)(w.size() * sizeof(WCHAR));
    link->MaximumLength = (USHORT)bytes;
    auto& o = objs();
    std::lock_guard<std::mutex> l(o.lock);
    const std::string key = lower(name);
    // Registering the same interface again succeeds with a fresh copy of the name, and the
    // existing entry keeps its enabled state.
    if (InterfaceRec* i = findInterface(o, key); i && i->link == name) return STATUS_SUCCESS;
    // The size before push_back is the position the new entry will get, so these two lines must
    // stay in this order. The interface starts disabled until IoSetDeviceInterfaceState turns it
    // on.
    o.interfaceByLink.emplace(key, o.interfaces.size());
    o.interfaces.push_back(InterfaceRec{name, *cls, refText, pdo, false});
    return STATUS_SUCCESS;
}

NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING link, BOOLEAN enable) {
    st();
    irqlAllowed(Routine::IoSetDeviceInterfaceState);
    if (!link || !link->Buffer) return STATUS_INVALID_PARAMETER;
    NTSTATUS fail;
    if (serviceShouldFail(Service::SetDeviceInterfaceState, &fail)) return fail;
    std::string n = toUtf8(link);
    auto& o = objs();
    std::lock_guard<std::mutex> l(o.lock);
    if (InterfaceRec* i = findInterface(o, lower(n))) {
        i->enabled = enable ? true : false;
        return STATUS_SUCCESS;
    }
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

// The target is stored as text and not looked up, so a link may be made before its device exists;
// findDevice resolves it at each use.
NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING linkName, PUNICODE_STRING deviceName) {
    st();
    irqlAllowed(Routine::IoCreateSymbolicLink);
    if (!linkName || !deviceName) return STATUS_INVALID_PARAMETER;
    NTSTATUS fail;
    if (serviceShouldFail(Service::CreateSymbolicLink, &fail)) return fail;
    std::string link = toUtf8(linkName), target = toUtf8(deviceName);
    if (link.empty() || link[0] != '\\') return STATUS_OBJECT_NAME_INVALID;
    auto& o = objs();
    std::lock_guard<std::mutex> l(o.lock);
    if (o.links.count(lower(link)) || o.names.count(lower(link))) return STATUS_OBJECT_NAME_COLLISION;
    o.links[lower(link)] = target;
    return STATUS_SUCCESS;
}

NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING linkName) {
    st();
    irqlAllowed(Routine::IoDeleteSymbolicLink);
    if (!linkName) return STATUS_INVALID_PARAMETER;
    auto& o = objs();
    std::lock_guard<std::mutex> l(o.lock);
    auto it = o.links.find(lower(toUtf8(linkName)));
    if (it == o.links.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
    o.links.erase(it);
    return STATUS_SUCCESS;
}

// FailedAssertion and FileName must be valid strings, as both are used without a check. Only
// Message may be null.
void RtlAssert(PVOID FailedAssertion, PVOID FileName, ULONG LineNumber, PCHAR Message) {
    std::string report = std::string("NT_ASSERT(") + static_cast<const char*>(FailedAssertion) + ") failed at " +
                         static_cast<const char*>(FileName) + ":" + std::to_string(LineNumber);
    if (Message) report += std::string(": ") + Message;
    violation("assertion", report);
}

void RtlFreeUnicodeString(PUNICODE_STRING s) {
    irqlAllowed(Routine::RtlFreeUnicodeString);
    if (!s) return;
    if (s->Buffer) ExFreePool(s->Buffer);
    // Clearing the fields lets a second call on the same string pass without freeing the buffer
    // again.
    s->Buffer = nullptr;
    s->Length = s->MaximumLength = 0;
}

// ------------------------------------------------------------------ work items
struct _IO_WORKITEM {
    PDEVICE_OBJECT device;
    // True from a successful IoQueueWorkItem until just before the routine is called. Code on
    // several threads uses it, so after allocation it is accessed only with atomic operations.
    volatile bool queued;
};

PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT device) {
    st();
    irqlAllowed(Routine::IoAllocateWorkItem);
    if (!deviceAlive(device)) {
        violation("work item misuse", "IoAllocateWorkItem for a device object that is not live");
        return nullptr;
    }
    void* m = poolAlloc(NonPagedPool, sizeof(_IO_WORKITEM), kTagWorkItem, true);
    if (!m) return nullptr;
    PIO_WORKITEM w = static_cast<PIO_WORKITEM>(m);
    w->device = device;
    w->queued = false;
    return w;
}

void IoFreeWorkItem(PIO_WORKITEM item) {
    st();
    irqlAllowed(Routine::IoFreeWorkItem);
    // The queued work still holds the item's pointer and will read from it, so freeing has to wait
    // until the flag is cleared.
    if (item && __atomic_load_n(&item->queued, __ATOMIC_ACQUIRE)) {
        violation("work item misuse", "IoFreeWorkItem of a work item that is queued and has not run");
        return;
    }
    ExFreePoolWithTag(item, kTagWorkItem);
}

void IoQueueWorkItem(PIO_WORKITEM item, PIO_WORKITEM_ROUTINE routine, WORK_QUEUE_TYPE, PVOID context) {
    st();
    irqlAllowed(Routine::IoQueueWorkItem);
    if (!item || !routine) {
        violation("work item misuse", "IoQueueWorkItem without a work item or routine");
        return;
    }
    bool expected = false;
    // Test and set in one step: if two threads queue the same item at once, one succeeds and the
    // other is reported.
    if (!__atomic_compare_exchange_n(&item->queued, &expected, true, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        violation("work item misuse", "IoQueueWorkItem of a work item that is already queued");
        return;
    }
    queueWork([item, routine, context] {
        // Read before the flag is cleared, because from then on another thread may free the item.
        // Clearing it ahead of the call also lets the routine queue or free its own item.
        PDEVICE_OBJECT d = item->device;
        __atomic_store_n(&item->queued, false, __ATOMIC_RELEASE);
        // The routine may free the item; it must not be touched after the call.
        routine(d, context);
    });
}

// ------------------------------------------------------------------ error log
PVOID IoAllocateErrorLogEntry(PVOID ioObject, UCHAR entrySize) {
    st();
    irqlAllowed(Routine::IoAllocateErrorLogEntry);
    if (!ioObject) return nullptr;
    // The size covers the whole packet with its dump data, so it cannot be less than the fixed
    // structure. IoWriteErrorLogEntry relies on this lower bound.
    if (entrySize > ERROR_LOG_MAXIMUM_SIZE || entrySize < sizeof(IO_ERROR_LOG_PACKET)) return nullptr;
    {
        auto& o = objs();
        std::lock_guard<std::mutex> l(o.lock);
        DeviceRec* r = rec(static_cast<PDEVICE_OBJECT>(ioObject));
        // The caller may pass either kind of object. Both casts serve only as keys for the two
        // tables, so the wrong one is never dereferenced.
        bool isDriver = o.drivers.count(static_cast<PDRIVER_OBJECT>(ioObject)) != 0;
        if ((!r || r->deleted) && !isDriver) {
            violation("error log misuse", "IoAllocateErrorLogEntry for an object that is neither a live device "
                                          "object nor a driver object");
            return nullptr;
        }
    }
    void* m = poolAlloc(NonPagedPool, entrySize, kTagErrorLog, true);
    if (!m) return nullptr;
    std::memset(m, 0, entrySize);
    auto& o = objs();
    std::lock_guard<std::mutex> l(o.lock);
    // The record lets IoWriteErrorLogEntry recognise the entry and devicesReport name it if it is
    // never written.
    o.errorEntries[m] = ErrorEntryRec{ioObject, entrySize};
    return m;
}

// Copies the packet into the event log and frees it, so the driver must not use the entry
// afterwards. The address is looked up before anything is read from it, which also catches writing
// the same entry twice.
void IoWriteErrorLogEntry(PVOID entry) {
    st();
    irqlAllowed(Routine::IoWriteErrorLogEntry);
    auto& o = objs();
    {
        std::lock_guard<std::mutex> l(o.lock);
        auto it = o.errorEntries.find(entry);
        if (it == o.errorEntries.end()) {
            violation("error log misuse", "IoWriteErrorLogEntry of an entry that IoAllocateErrorLogEntry did not give");
            return;
        }
        PIO_ERROR_LOG_PACKET p = static_cast<PIO_ERROR_LOG_PACKET>(entry);
        EventLogEntry e{};
        e.ioObject = it->second.object;
        DeviceRec* r = rec(static_cast<PDEVICE_OBJECT>(it->second.object));
        if (r) {
            e.source = r->name;
        } else {
            // If the object is found in neither table any more, source simply stays empty.
            auto d = o.drivers.find(static_cast<PDRIVER_OBJECT>(it->second.object));
            if (d != o.drivers.end()) e.source = "\\Driver\\" + d->second->name;
        }
        e.errorCode = p->ErrorCode;
        e.finalStatus = p->FinalStatus;
        e.majorFunction = p->MajorFunctionCode;
        e.uniqueErrorValue = p->UniqueErrorValue;
        e.sequenceNumber = p->SequenceNumber;
        e.entrySize = it->second.size;
        size_t dumpOffset = offsetof(IO_ERROR_LOG_PACKET, DumpData);
        size_t dump = p->DumpDataSize;
        // Cuts the dump to what was allocated. With the data at offset 40 in a 48-byte entry, a
        // stated 100 bytes becomes 8. The subtraction cannot wrap, since an entry is at least as
        // large as the structure.
        if (dumpOffset + dump > it->second.size) dump = it->second.size - dumpOffset;
        e.dumpData.assign(reinterpret_cast<uint8_t*>(p) + dumpOffset, reinterpret_cast<uint8_t*>(p) + dumpOffset + dump);
        e.atUs = (uint64_t)now() / 10;
        o.log.push_back(std::move(e));
        // Erased before the memory is freed below: afterwards the same address could be handed out
        // again, and its new record would be lost.
        o.errorEntries.erase(it);
    }
    ExFreePoolWithTag(entry, kTagErrorLog);
}

// ------------------------------------------------------------------ power bookkeeping
POWER_STATE PoSetPowerState(PDEVICE_OBJECT device, POWER_STATE_TYPE type, POWER_STATE state) {
    st();
    irqlAllowed(Routine::PoSetPowerState);
    auto& o = objs();
    std::lock_guard<std::mutex> l(o.lock);
    POWER_STATE prev{};
    DeviceRec* r = rec(device);
    if (!r || r->deleted) {
        violation("power misuse", "PoSetPowerState for a device object that is not live");
        return prev;
    }
    // Only records the state and returns the previous one of the same kind. On a new device,
    // setting D3 returns D0, and reportedDevicePower gives D3 from then on. Any type other than
    // DevicePowerState is taken as a system state.
    if (type == DevicePowerState) {
        prev.DeviceState = r->devicePower;
        r->devicePower = state.DeviceState;
    } else {
        prev.SystemState = r->systemPower;
        r->systemPower = state.SystemState;
    }
    return prev;
}
