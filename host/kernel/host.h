// The host kernel's public face for tools, tests, the USB bus and the smart
// card library: runs and their threads, the clock (virtual or real), pool and
// IRP accounting with fault injection, the I/O manager's request interface,
// the Plug and Play and power managers, the registry and the event log.
//
// Everything lives in a run. Create one vx::host::HostRun (on the stack of the
// thread that drives it); while it exists the kernel routines of
// driver/platform/kernel.h work, and when it ends it checks that no pool, IRP,
// device object or registry handle was left behind.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/platform/kernel.h"

namespace vx::host {

// ------------------------------------------------------------------ runs
enum class ClockMode { Virtual, Real };

struct RunOptions {
    ClockMode clock = ClockMode::Virtual;
    // Answer of IoIsWdmVersionAvailable(1, 0x0A) (and of every version up to 1.10).
    bool wdm110 = true;
    // true: a violation prints its report and aborts the process.
    // false: violations are recorded (see violations()) and the offending call
    // returns without doing harm where it can.
    bool violationsFatal = true;
    // Run the end-of-run checks (pool, IRPs, device objects, registry
    // handles, threads) when the HostRun is destroyed.
    bool checkAtEnd = true;
    // Systems before Windows Vista hand a device one power IRP at a time:
    // every driver that holds one calls PoStartNextPowerIrp before it
    // completes it or passes it on, and passes it on with PoCallDriver.
    bool powerIrpsSerialized = true;
    // Real clock: a request open longer than this (not counting one parked
    // with a cancel routine set), or a run whose threads have all waited
    // without a deadline for this long while no IRP was sent (by threads
    // outside the run, say), is reported as a hang. 0: no limit.
    uint64_t hangLimitMs = 60000;
    // A thread spinning on a held spin lock for longer than this (real time,
    // in either clock) is reported as a hang.
    uint64_t spinLimitMs = 5000;
    // On the virtual clock one thread of the run runs at a time; whenever
    // more than one could run, the next is drawn from a generator seeded with
    // this value, so a run replays exactly from its seed. 0: the value of the
    // environment variable VORTANEX_SEED when set, else 1.
    uint64_t seed = 0;
    // Called (under the host's dispatcher lock: print and return, call no
    // kernel routine) when the run must stop, with what stopped it and the
    // report, before the process ends with kStoppedExitCode.
    std::function<void(const std::string& kind, const std::string& report)> onStop;
};

// Exit status of a process whose run stopped (a hang).
constexpr int kStoppedExitCode = 3;

struct Violation {
    std::string kind;    // short name: "double completion", "pool leak", "hang", ...
    std::string report;  // full text, with IRP histories where they apply
};

// A run: owns every kernel object. The creating thread belongs to the run.
// Only one run exists at a time in a process.
class HostRun {
public:
    explicit HostRun(RunOptions options = {});
    ~HostRun();
    HostRun(const HostRun&) = delete;
    HostRun& operator=(const HostRun&) = delete;

    // Runs the end-of-run checks now and returns their report ("" when
    // clean). Leaks found are reported as violations (fatal or recorded).
    std::string checkNow();
    const RunOptions& options() const;
};

// Same type; inside a GoogleTest body an unqualified Run names the test's
// own Run(), so tests write HostRun or vx::host::Run.
using Run = HostRun;

bool inRun();
// The seed of the run (see RunOptions::seed), and whether it runs one thread
// at a time (the virtual clock).
uint64_t runSeed();
bool serialRun();
// How often the turn passed from a thread that could still run to another.
uint64_t preemptions();
std::vector<Violation> violations();
void clearViolations();
// True when at least one recorded violation has this kind.
bool hasViolation(const std::string& kind);
// For host components that implement platform routines (the USB bus and the
// USBD routines): the checks the kernel's own routines make. A violation is
// reported as the run's options say (fatal or recorded).
void reportViolation(const std::string& kind, const std::string& report);
// The caller's IRQL against the highest one the named routine allows, from
// the kernel's table of routines; false after a report.
bool irqlAllowedFor(const std::string& routine);

// ------------------------------------------------------------------ threads
// A thread of the run. The destructor joins it (a host wait).
class Thread {
public:
    Thread();
    Thread(Thread&&) noexcept;
    Thread& operator=(Thread&&) noexcept;
    ~Thread();
    bool joinable() const;
    void join();  // blocks in a host wait until the thread has ended
    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
    friend Thread spawn(std::string, std::function<void()>);
};

// Starts a thread of the run at PASSIVE_LEVEL.
Thread spawn(std::string name, std::function<void()> fn);

// A point where, on the virtual clock, the turn may pass to another thread
// of the run that is ready (as at the kernel routines that are such points):
// tools mark the steps they take with it, so that other threads can get in
// between them.
void yieldPoint();

// While one exists on a thread, kernel routines called on that thread do not
// pass the turn to another thread (a wait still does). For host code that
// holds a lock of its own while it calls routines that could (the bus while
// it calls into a device).
class NoPreemption {
public:
    NoPreemption();
    ~NoPreemption();
    NoPreemption(const NoPreemption&) = delete;
    NoPreemption& operator=(const NoPreemption&) = delete;
};

// Makes the current (foreign) thread a thread of the run for its lifetime,
// e.g. a thread created by a library that calls into the driver. Threads that
// are not of the run may still call kernel routines; while they run outside a
// kernel wait, virtual time does not wait for them.
class AttachThread {
public:
    explicit AttachThread(std::string name);
    ~AttachThread();
    AttachThread(const AttachThread&) = delete;
    AttachThread& operator=(const AttachThread&) = delete;

private:
    bool attached_;
};

// ------------------------------------------------------------------ clock
// Host time since the start of the run.
uint64_t nowUs();
int64_t nowTicks();  // 100 ns units, as KeQuerySystemTime
ClockMode clockMode();

// Blocks until every other thread of the run is blocked in a kernel wait (or
// has no work) and no timer is due now. Does not move virtual time.
void waitIdle();
// Lets host time move by exactly ms (virtual) or waits that long (real),
// running everything that becomes due, then waits for idle.
void advance(uint64_t ms);
void advanceUs(uint64_t us);
// A kernel delay of the calling thread (as KeDelayExecutionThread).
void sleepUs(uint64_t us);

// Host timers: fn runs in the run's timer thread at PASSIVE_LEVEL after delayUs
// of host time. Timers due at the same time run in the order they were set.
using TimerId = uint64_t;
TimerId schedule(uint64_t delayUs, std::function<void()> fn);
bool cancelTimer(TimerId id);  // false when it already ran or is unknown

// ------------------------------------------------------------------ pool
struct PoolBlock {
    ULONG tag;
    size_t bytes;
    uint64_t serial;  // allocation number in the run (pool and IRPs counted together)
    uint64_t atUs;
    std::string thread;
};
std::vector<PoolBlock> outstandingPool();
size_t outstandingPoolBytes(ULONG tag);
size_t outstandingPoolBlocks(ULONG tag);
size_t outstandingPoolBlocks();
std::string poolReport();  // "" when nothing is outstanding
std::string tagName(ULONG tag);

// Host tags of pool that the I/O manager allocates on a driver's behalf.
constexpr ULONG kTagInterfaceName = 0x66497856u;  // "VxIf"
constexpr ULONG kTagWorkItem = 0x6B577856u;       // "VxWk"
constexpr ULONG kTagErrorLog = 0x6C457856u;       // "VxEl"

// Fault injection. Pool allocations, IRP allocations (IoAllocateIrp,
// IoBuildDeviceIoControlRequest, PoRequestPowerIrp), work items, error-log
// entries and interface names share one counter.
uint64_t allocationCount();          // allocations attempted so far in the run
uint64_t irpAllocationCount();       // of those, the IRP allocations
void failNthAllocation(uint64_t n);  // the n-th allocation from now fails (1 = the next)
void failAllocationsWithTag(ULONG tag);
void failIrpAllocations(bool fail);  // every IRP allocation fails while set
void clearAllocationFaults();

// Other services that can be made to fail: the n-th call from now returns status.
enum class Service {
    CreateDevice,
    RegisterDeviceInterface,
    SetDeviceInterfaceState,
    CreateSymbolicLink,
    CreateKey,
    QueryValueKey,
};
void failService(Service service, NTSTATUS status, uint64_t nth = 1);
void clearServiceFaults();

// ------------------------------------------------------------------ IRPs
size_t outstandingIrps();
std::string irpReport();          // every live IRP with its history; "" when none
std::string irpHistory(PIRP irp);  // "" for an unknown IRP

// ------------------------------------------------------------------ drivers and devices
// Loads a driver: creates its DRIVER_OBJECT with the service key
// "\Registry\Machine\System\CurrentControlSet\Services\<name>" (created in the
// registry) and calls entry. On failure the driver object is gone and *driver
// is NULL.
NTSTATUS loadDriver(const std::string& name, PDRIVER_INITIALIZE entry, PDRIVER_OBJECT* driver);
// Calls DriverUnload and deletes the driver object. Device objects still
// alive are a violation.
void unloadDriver(PDRIVER_OBJECT driver);
// A driver object for a driver built into the host (the USB bus): no entry
// routine, dispatch table all defaults.
PDRIVER_OBJECT createHostDriver(const std::string& name);
void deleteHostDriver(PDRIVER_OBJECT driver);

std::string deviceName(PDEVICE_OBJECT device);  // "" for an unnamed device
PDEVICE_OBJECT findDevice(const std::string& name);  // device name, link or interface
PDEVICE_OBJECT topOfStack(PDEVICE_OBJECT device);
PDEVICE_OBJECT lowerDevice(PDEVICE_OBJECT device);  // what device is attached to
std::vector<PDEVICE_OBJECT> liveDevices();
bool deviceAlive(PDEVICE_OBJECT device);

struct DeviceInterface {
    std::string symbolicLink;
    GUID interfaceClass;
    std::string referenceString;
    PDEVICE_OBJECT pdo;
    bool enabled;
};
std::vector<DeviceInterface> deviceInterfaces();
struct SymbolicLink {
    std::string link;
    std::string target;
};
std::vector<SymbolicLink> symbolicLinks();

// Strings
std::string toUtf8(PCUNICODE_STRING s);
std::u16string toUtf16(const std::string& s);

// ------------------------------------------------------------------ I/O requests
// The outcome of a request as the driver left it, whatever the status.
struct IoResult {
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
    std::vector<uint8_t> output;  // outputLength bytes of the buffer
};

class Request {
public:
    struct State;
    explicit Request(std::shared_ptr<State> state);
    bool done() const;
    // Waits for completion; a negative limit waits without limit. Returns done().
    bool wait(int64_t timeoutMs = -1);
    // IoCancelIrp on the request; its result (FALSE when no cancel routine was set
    // or the request had completed).
    bool cancel();
    NTSTATUS dispatchStatus() const;  // what the dispatch routine returned
    IoResult result() const;          // valid once done()
    // The result moved into *into (valid once done()); the request's own
    // copy is left with into's former output buffer.
    void takeResult(IoResult* into);
    // takeResult if the request is done already (false, nothing moved, if not).
    bool takeResultIfDone(IoResult* into);
    NTSTATUS status() const;
    ULONG_PTR information() const;
    std::vector<uint8_t> output() const;

private:
    std::shared_ptr<State> state_;
};

// A handle on a device stack (IRP_MJ_CREATE done; cleanup and close at close()).
class Handle {
public:
    Handle();
    Handle(Handle&&) noexcept;
    Handle& operator=(Handle&&) noexcept;
    ~Handle();  // closes when still open
    bool valid() const;
    PFILE_OBJECT file() const;
    PDEVICE_OBJECT device() const;
    // IRP_MJ_CLEANUP then IRP_MJ_CLOSE; returns the close status. A request
    // whose dispatch is still running on another thread holds the file object
    // and the device, as an IRP on a file object does: they are let go of
    // (the device deleted meanwhile freed) when the last such dispatch returns.
    NTSTATUS close();
    // Sends IRP_MJ_DEVICE_CONTROL (or the internal one) to the top of the stack
    // from the calling thread and returns at once (the request may pend).
    Request deviceControl(ULONG code, const std::vector<uint8_t>& input, ULONG outputLength,
                          bool internal = false);
    // deviceControl + wait without limit.
    IoResult deviceControlSync(ULONG code, const std::vector<uint8_t>& input, ULONG outputLength);
    // The same into *result, whose output vector's room receives the output
    // (a caller that sends request after request keeps one IoResult and
    // allocates no output buffer per request).
    void deviceControlSync(ULONG code, const std::vector<uint8_t>& input, ULONG outputLength, IoResult* result);
    struct Impl;

private:
    // deviceControl; room, if given, lends its room to the output.
    Request deviceControlInto(ULONG code, const std::vector<uint8_t>& input, ULONG outputLength, bool internal,
                              std::vector<uint8_t>* room);
    std::shared_ptr<Impl> impl_;  // shared with the dispatches in progress
    friend NTSTATUS openDevice(const std::string&, Handle*);
};

// Opens a device by name, symbolic link or interface name; returns the
// create status (the handle is valid only on success).
NTSTATUS openDevice(const std::string& name, Handle* handle);

// Sends an IRP with the given major/minor to the top of device's stack and
// waits for it to complete; setup fills the first stack location (the one
// the top driver sees) before it is sent. Returns the final status.
NTSTATUS sendIrp(PDEVICE_OBJECT device, UCHAR major, UCHAR minor,
                 const std::function<void(PIO_STACK_LOCATION)>& setup = {},
                 ULONG_PTR* information = nullptr, NTSTATUS initialStatus = STATUS_NOT_SUPPORTED);

// ------------------------------------------------------------------ Plug and Play
NTSTATUS addDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo);
// PnP IRPs begin with STATUS_NOT_SUPPORTED, except the start (STATUS_SUCCESS).
NTSTATUS sendPnp(PDEVICE_OBJECT device, UCHAR minor);
NTSTATUS startDevice(PDEVICE_OBJECT device);
NTSTATUS stopDevice(PDEVICE_OBJECT device);
NTSTATUS surpriseRemoveDevice(PDEVICE_OBJECT device);
NTSTATUS removeDevice(PDEVICE_OBJECT device);
// caps is prepared as the PnP manager does (Size, Version 1, Address and
// UINumber all ones) and is what the stack left in it.
NTSTATUS queryCapabilities(PDEVICE_OBJECT device, DEVICE_CAPABILITIES* caps);

// ------------------------------------------------------------------ power
NTSTATUS setSystemPower(PDEVICE_OBJECT device, SYSTEM_POWER_STATE state,
                        POWER_ACTION action = PowerActionSleep);
NTSTATUS querySystemPower(PDEVICE_OBJECT device, SYSTEM_POWER_STATE state,
                          POWER_ACTION action = PowerActionSleep);
// What drivers last reported with PoSetPowerState (D0 / working by default).
DEVICE_POWER_STATE reportedDevicePower(PDEVICE_OBJECT device);
SYSTEM_POWER_STATE reportedSystemPower(PDEVICE_OBJECT device);

// ------------------------------------------------------------------ registry
struct RegistryValue {
    ULONG type = REG_NONE;
    std::vector<uint8_t> data;
};
// Keys are full paths ("\Registry\Machine\..."), case-insensitive; missing keys
// are created.
void setRegistryValue(const std::string& key, const std::string& name, ULONG type,
                      const std::vector<uint8_t>& data);
void setRegistryDword(const std::string& key, const std::string& name, ULONG value);
std::optional<RegistryValue> registryValue(const std::string& key, const std::string& name);
bool registryKeyExists(const std::string& key);
void deleteRegistryKey(const std::string& key);  // with its subkeys
size_t openRegistryHandles();
std::string serviceKeyPath(const std::string& driverName);

// ------------------------------------------------------------------ event log
struct EventLogEntry {
    std::string source;  // name of the device (or driver) object
    PVOID ioObject;
    NTSTATUS errorCode;  // the message identifier
    NTSTATUS finalStatus;
    UCHAR majorFunction;
    ULONG uniqueErrorValue;
    ULONG sequenceNumber;
    std::vector<uint8_t> dumpData;
    size_t entrySize;
    uint64_t atUs;
};
std::vector<EventLogEntry> eventLog();

}  // namespace vx::host
