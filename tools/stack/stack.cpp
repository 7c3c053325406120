/*
 * Builds one kernel run with a USB bus in it and drives a driver and its devices through their
 * life on that bus. The list of PDOs ties the calls together: a PDO enters it when the bus makes
 * it, surprise removal and removal refuse one that is not in it, and deletion takes it out. A load
 * comes before a plug if the device is to start, and the devices go before the driver. Teardown
 * runs in the reverse order of setup, with the run ending last.
 */
#include "tools/stack/stack.h"

#include <algorithm>
#include <chrono>

namespace vx::stack {

Stack::Stack(StackOptions options) : options_(std::move(options)) {
    host::RunOptions ro;
    ro.clock = options_.clock;
    ro.wdm110 = options_.wdm110;
    ro.violationsFatal = options_.violationsFatal;
    ro.checkAtEnd = options_.checkAtEnd;
    ro.seed = options_.seed;
    ro.onStop = options_.onStop;
    run_ = std::make_unique<host::Run>(ro);
    bus_ = std::make_unique<usb::UsbBus>();
    bus_->setReaderChecks(options_.readerChecks);
}

Stack::~Stack() {
    // Iterates over a copy because unplug() ends in deletePdo(), which erases from pdos_ and would
    // invalidate the loop's iterators.
    for (PDEVICE_OBJECT pdo : std::vector<PDEVICE_OBJECT>(pdos_)) unplug(pdo);
    if (driver_) unload();
    // The capture stops only after the devices and the driver are gone, so their last traffic can
    // still be recorded, and before the bus that feeds it is destroyed.
    std::string ignored;
    stopCapture(&ignored);
    bus_.reset();
    run_.reset();
}

bool Stack::capture(const std::string& path, std::string* error) {
    // An earlier capture ends here, so if open() then fails no capture is running at all.
    stopCapture(error);
    auto writer = std::make_shared<pcap::UsbPcapWriter>();
    uint64_t epochUs = 0;
    if (options_.clock == host::ClockMode::Real) {
        const auto wall = std::chrono::system_clock::now().time_since_epoch();
        // Wall time minus run time is the wall time at which the run's clock read zero: at wall
        // 1,000,000 us with the run at 400 us, the epoch is 999,600 us.
        epochUs = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(wall).count()) -
                  host::nowUs();
    }
    if (!writer->open(path, epochUs, error)) return false;
    capture_ = writer;
    // A record on its way while the capture stops finds the file closed.
    bus_->setCapture([writer](const usb::UsbCaptureRecord& r) { writer->write(r); });
    return true;
}

bool Stack::stopCapture(std::string* error) {
    if (!capture_) return true;
    // Detached before the close so that new requests no longer reach the writer. The lambda holds
    // its own reference, which keeps the writer alive for a record still in progress.
    bus_->setCapture(nullptr);
    const bool ok = capture_->close(error);
    capture_.reset();
    return ok;
}

std::string Stack::parametersKey() const { return host::serviceKeyPath(options_.service) + "\\Parameters"; }

void Stack::setRegistryDword(const std::string& name, ULONG value) {
    host::setRegistryDword(parametersKey(), name, value);
}

void Stack::setRegistryBinary(const std::string& name, const std::vector<uint8_t>& data) {
    host::setRegistryValue(parametersKey(), name, REG_BINARY, data);
}

NTSTATUS Stack::load(PDRIVER_INITIALIZE entry) {
    if (driver_ || everLoaded_) return STATUS_INVALID_DEVICE_STATE;
    // Set before the attempt, so a failed load uses up the Stack's one load too, and a load after
    // unload() is refused.
    everLoaded_ = true;
    NTSTATUS st = host::loadDriver(options_.service, entry, &driver_);
    if (!NT_SUCCESS(st)) driver_ = nullptr;
    return st;
}

void Stack::unload() {
    if (!driver_) return;
    host::unloadDriver(driver_);
    // Cleared so that the destructor, or a second call, does not unload the same driver again.
    driver_ = nullptr;
}

NTSTATUS Stack::plug(usb::UsbDevice* device, PDEVICE_OBJECT* pdo) {
    *pdo = bus_->plug(device);
    return addAndStart(*pdo);
}

NTSTATUS Stack::plugBackend(std::shared_ptr<usb::PdoBackend> backend, PDEVICE_OBJECT* pdo) {
    *pdo = bus_->plugBackend(std::move(backend));
    return addAndStart(*pdo);
}

NTSTATUS Stack::addAndStart(PDEVICE_OBJECT pdo) {
    if (!pdo) return STATUS_INSUFFICIENT_RESOURCES;
    // Recorded before anything can fail: without a driver, or when AddDevice or the start fails,
    // the PDO still counts as plugged and must be unplugged.
    pdos_.push_back(pdo);
    if (!driver_) return STATUS_NO_SUCH_DEVICE;
    NTSTATUS st = host::addDevice(driver_, pdo);
    if (!NT_SUCCESS(st)) return st;
    return host::startDevice(pdo);
}

NTSTATUS Stack::unplug(PDEVICE_OBJECT pdo, const std::vector<host::Handle*>& handles) {
    if (!plugged(pdo)) return STATUS_NO_SUCH_DEVICE;
    // The status returned is that of remove() alone; the result of the surprise removal is
    // dropped, and the PDO is deleted even when the removal fails.
    disconnect(pdo);
    surpriseRemove(pdo);
    for (host::Handle* h : handles)
        if (h && h->valid()) h->close();
    NTSTATUS st = remove(pdo);
    deletePdo(pdo);
    return st;
}

bool Stack::plugged(PDEVICE_OBJECT pdo) const { return std::find(pdos_.begin(), pdos_.end(), pdo) != pdos_.end(); }

void Stack::disconnect(PDEVICE_OBJECT pdo) {
    if (plugged(pdo)) bus_->disconnect(pdo);
}

NTSTATUS Stack::surpriseRemove(PDEVICE_OBJECT pdo) {
    if (!plugged(pdo)) return STATUS_NO_SUCH_DEVICE;
    return host::surpriseRemoveDevice(pdo);
}

NTSTATUS Stack::remove(PDEVICE_OBJECT pdo) {
    if (!plugged(pdo)) return STATUS_NO_SUCH_DEVICE;
    return host::removeDevice(pdo);
}

void Stack::deletePdo(PDEVICE_OBJECT pdo) {
    auto it = std::find(pdos_.begin(), pdos_.end(), pdo);
    if (it == pdos_.end()) return;
    pdos_.erase(it);
    bus_->destroy(pdo);
}

// These three do not check plugged(), so the caller must pass a PDO that has not been deleted.
NTSTATUS Stack::sleep(PDEVICE_OBJECT pdo) { return host::setSystemPower(pdo, PowerSystemSleeping3); }
NTSTATUS Stack::wake(PDEVICE_OBJECT pdo) { return host::setSystemPower(pdo, PowerSystemWorking); }
NTSTATUS Stack::pnp(PDEVICE_OBJECT pdo, UCHAR minor) { return host::sendPnp(pdo, minor); }

PDEVICE_OBJECT Stack::functionDevice(PDEVICE_OBJECT pdo) const {
    PDEVICE_OBJECT top = host::topOfStack(pdo);
    // A stack whose top is the PDO itself has nothing attached above it.
    return top == pdo ? nullptr : top;
}

NTSTATUS Stack::open(PDEVICE_OBJECT pdo, host::Handle* handle) {
    PDEVICE_OBJECT fdo = functionDevice(pdo);
    if (!fdo) return STATUS_NO_SUCH_DEVICE;
    std::string name = host::deviceName(fdo);
    if (name.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
    return host::openDevice(name, handle);
}

NTSTATUS Stack::cleanup(host::Handle& handle) {
    if (!handle.valid()) return STATUS_INVALID_HANDLE;
    PFILE_OBJECT file = handle.file();
    return host::sendIrp(handle.device(), IRP_MJ_CLEANUP, 0,
                         [file](PIO_STACK_LOCATION loc) { loc->FileObject = file; }, nullptr, STATUS_SUCCESS);
}

DeviceExtension* Stack::deviceExtension(PDEVICE_OBJECT pdo) const {
    PDEVICE_OBJECT fdo = functionDevice(pdo);
    // The cast is unchecked: it holds only if the top device's extension really is a
    // DeviceExtension, which a test driver's entry need not provide.
    return fdo ? static_cast<DeviceExtension*>(fdo->DeviceExtension) : nullptr;
}

ULONG Stack::currentState(PDEVICE_OBJECT pdo) const {
    DeviceExtension* ext = deviceExtension(pdo);
    // A result of 0 can also mean that no device is attached above the PDO.
    return ext ? ext->SmartcardExtension.ReaderCapabilities.CurrentState : 0;
}

std::string Stack::leakReport() { return run_->checkNow(); }

}  // namespace vx::stack
