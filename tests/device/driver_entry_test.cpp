// Driver entry, device creation and the records a new device starts with.
#include <gtest/gtest.h>

#include <cstring>

#include "driver/card/card_services.h"
#include "driver/card/card_tracking.h"
#include "driver/device/device_dispatch.h"
#include "driver/device/driver_entry.h"
#include "driver/device/messages.h"
#include "driver/vendor/vendor_ioctl.h"
#include "tests/device/fake_stack.h"

namespace {

using vx::test::DriverFixture;
using vx::test::FakeBus;
using vx::test::FakeLibrary;
namespace host = vx::host;

// Copies the logged events that carry the given message id. The cast makes both sides of the
// comparison unsigned.
std::vector<host::EventLogEntry> Entries(ULONG id) {
    std::vector<host::EventLogEntry> out;
    for (const auto& e : host::eventLog())
        if ((ULONG)e.errorCode == id) out.push_back(e);
    return out;
}

// Loading the driver is enough for this test; no device is added. The parameters path is checked
// by its sizes as well as its text, since later registry access depends on the string being well
// formed.
TEST(DriverEntryTest, InstallsTheDispatchTableAndBuildsTheParametersPath) {
    DriverFixture d;
    ASSERT_NE(d.driver, nullptr);
    EXPECT_EQ(d.driver->MajorFunction[IRP_MJ_CREATE], DispatchCreate);
    EXPECT_EQ(d.driver->MajorFunction[IRP_MJ_CLOSE], DispatchPassDown);
    EXPECT_EQ(d.driver->MajorFunction[IRP_MJ_DEVICE_CONTROL], DispatchDeviceControl);
    EXPECT_EQ(d.driver->MajorFunction[IRP_MJ_CLEANUP], DispatchCleanup);
    EXPECT_EQ(d.driver->MajorFunction[IRP_MJ_SYSTEM_CONTROL], DispatchPassDown);
    EXPECT_NE(d.driver->MajorFunction[IRP_MJ_POWER], nullptr);
    EXPECT_NE(d.driver->MajorFunction[IRP_MJ_PNP], nullptr);
    EXPECT_EQ(d.driver->DriverUnload, DriverUnload);
    EXPECT_EQ(d.driver->DriverExtension->AddDevice, AddDevice);

    std::string service = host::serviceKeyPath("vortanex");
    // Length of the service key in bytes, two for each UTF-16 unit, because UNICODE_STRING counts
    // bytes.
    size_t n = host::toUtf16(service).size() * 2;
    // The suffix "\Parameters" has 11 characters, or 22 bytes; the terminating zero and one spare
    // character bring the buffer to 26 more than the service key.
    EXPECT_EQ(ParametersPath.MaximumLength, n + 26);
    EXPECT_EQ(ParametersPath.Length, n + 22);
    EXPECT_EQ(host::toUtf8(&ParametersPath), service + "\\Parameters");
    // Length is in bytes and Buffer is indexed in characters, hence the halving.
    EXPECT_EQ(ParametersPath.Buffer[ParametersPath.Length / 2], 0) << "zero-terminated";
    // The order matters: the reader capabilities point at this list, and their default and maximum
    // rates are both taken from its first entry.
    EXPECT_EQ(DataRateList[0], 9600u);
    EXPECT_EQ(DataRateList[1], 19200u);
    EXPECT_EQ(DataRateList[2], 38400u);
}

// The fault hits just allocations with the driver's own tag, so the failure is that of the path
// buffer. The failed load must hand out no driver object.
TEST(DriverEntryTest, NoPoolForTheParametersPathRefusesTheLoad) {
    host::Run run;
    host::failAllocationsWithTag(VORTANEX_POOL_TAG);
    PDRIVER_OBJECT driver = nullptr;
    EXPECT_EQ(host::loadDriver("vortanex", DriverEntry, &driver), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(driver, nullptr);
    // Cleared before the run ends, so the fault does not outlast the check it was set for.
    host::clearAllocationFaults();
}

// DriverEntry is called directly, because the path has to be chosen by the test. 32760 characters
// are 65520 bytes, and with 26 more the size would be 65546, which wraps to 10 in 16 bits.
TEST(DriverEntryTest, APathTooLongForTheSuffixIsRefused) {
    host::Run run;
    DRIVER_EXTENSION extension{};
    DRIVER_OBJECT driver{};
    driver.DriverExtension = &extension;
    std::u16string path(32760, u'x');
    UNICODE_STRING registry{(USHORT)(path.size() * 2), (USHORT)(path.size() * 2), path.data()};
    EXPECT_EQ(DriverEntry(&driver, &registry), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ParametersPath.Buffer, nullptr);
}

// DriverEntry's arguments: what the system may hand over, and the 16-bit
// bound of the parameters path (the service key, "\Parameters", a zero and a
// spare character must fit in 65 535 bytes).
struct EntryCase {
    const char* name;
    // A false flag passes a null pointer for that argument. With buffer false the string keeps the
    // length given by pathChars but has no characters.
    bool driverObject, driverExtension, registryPath, buffer;
    size_t pathChars;
    NTSTATUS expected;
};

class DriverEntryArguments : public ::testing::TestWithParam<EntryCase> {};

TEST_P(DriverEntryArguments, AreCheckedBeforeAnythingIsAllocated) {
    const EntryCase& c = GetParam();
    host::Run run;
    DRIVER_EXTENSION extension{};
    DRIVER_OBJECT driver{};
    driver.DriverExtension = c.driverExtension ? &extension : nullptr;
    // Two bytes per character; the lengths below still fit in USHORT, since even 32755 characters
    // take 65510 bytes. The limit is crossed when the suffix is added.
    std::u16string path(c.pathChars, u'k');
    UNICODE_STRING registry{(USHORT)(path.size() * 2), (USHORT)(path.size() * 2),
                            c.buffer ? path.data() : nullptr};
    ASSERT_EQ(DriverEntry(c.driverObject ? &driver : nullptr, c.registryPath ? &registry : nullptr), c.expected);
    if (c.expected != STATUS_SUCCESS) {
        // nothing half-built is left for the unload to find
        EXPECT_EQ(ParametersPath.Buffer, nullptr);
        EXPECT_EQ(ParametersPath.Length, 0u);
        EXPECT_EQ(ParametersPath.MaximumLength, 0u);
        // Together with the empty string this shows that a refused call neither keeps memory nor
        // leaves sizes that describe a buffer which is not there.
        EXPECT_EQ(host::outstandingPoolBlocks(VORTANEX_POOL_TAG), 0u);
        return;
    }
    EXPECT_EQ(driver.DriverExtension->AddDevice, AddDevice);
    EXPECT_EQ(ParametersPath.Length, path.size() * 2 + 22);
    EXPECT_EQ(ParametersPath.MaximumLength, path.size() * 2 + 26);
    EXPECT_EQ(host::toUtf8(&ParametersPath), std::string(c.pathChars, 'k') + "\\Parameters");
    EXPECT_EQ(ParametersPath.Buffer[ParametersPath.Length / 2], 0) << "zero-terminated";
    // Called by hand, as DriverEntry was; it frees the path and resets the pointer.
    DriverUnload(&driver);
    EXPECT_EQ(ParametersPath.Buffer, nullptr);
    EXPECT_EQ(host::outstandingPoolBlocks(VORTANEX_POOL_TAG), 0u);
}

// A null buffer is refused with a length of 8 characters but accepted with a length of 0, where
// the result is "\Parameters" alone. At the limit, 32754 characters need 65534 bytes, and one more
// needs 65536, just past the 65535 that 16 bits hold.
INSTANTIATE_TEST_SUITE_P(
    Cases, DriverEntryArguments,
    ::testing::Values(EntryCase{"NoDriverObject", false, true, true, true, 8, STATUS_INVALID_PARAMETER},
                      EntryCase{"NoDriverExtension", true, false, true, true, 8, STATUS_INVALID_PARAMETER},
                      EntryCase{"NoRegistryPath", true, true, false, true, 8, STATUS_INVALID_PARAMETER},
                      EntryCase{"ALengthWithoutABuffer", true, true, true, false, 8, STATUS_INVALID_PARAMETER},
                      EntryCase{"AnEmptyPath", true, true, true, false, 0, STATUS_SUCCESS},
                      // 65 508 + 26 bytes fit in 16 bits, 65 510 + 26 do not
                      EntryCase{"TheLongestPathThatFits", true, true, true, true, 32754, STATUS_SUCCESS},
                      EntryCase{"OneCharacterTooLong", true, true, true, true, 32755, STATUS_INVALID_PARAMETER}),
    [](const ::testing::TestParamInfo<EntryCase>& info) { return std::string(info.param.name); });

// The device is added but not started, so these are the values AddDevice itself leaves behind.
TEST(AddDeviceTest, AFreshDeviceHasItsRecordsFilled) {
    DriverFixture d;
    ASSERT_EQ(d.add(), STATUS_SUCCESS);
    EXPECT_EQ(host::deviceName(d.fdo()), "\\Device\\VORTANEXDevice0");
    EXPECT_EQ(d.fdo()->DeviceType, (ULONG)FILE_DEVICE_SMARTCARD);
    // The mask includes DO_DEVICE_INITIALIZING so that its absence is checked: AddDevice has to
    // clear that flag itself, or the I/O manager refuses to open the device.
    EXPECT_EQ(d.fdo()->Flags & (DO_BUFFERED_IO | DO_POWER_PAGABLE | DO_DEVICE_INITIALIZING),
              (ULONG)(DO_BUFFERED_IO | DO_POWER_PAGABLE));
    EXPECT_EQ(DeviceCount, 1u);

    DeviceExtension* e = d.ext();
    EXPECT_EQ(e->DeviceObject, d.fdo());
    EXPECT_EQ(e->LowerDeviceObject, d.bus->pdo());
    EXPECT_EQ(e->DeviceState, 0u);
    EXPECT_EQ(e->MaxTransferSize, 8u);
    EXPECT_TRUE(e->WdmVersionAvailable);
    EXPECT_EQ(e->DevicePowerState, (ULONG)PowerDeviceD0);
    EXPECT_EQ(e->SystemPowerState, (ULONG)PowerSystemWorking);
    // The device holds one count for itself. No request has finished yet, so the idle event is
    // still unsignalled.
    EXPECT_EQ(e->IoCount, 1);
    EXPECT_EQ(KeReadStateEvent(&e->IdleEvent), 0);
    EXPECT_EQ(KeReadStateEvent(&e->RemoveEvent), 0);
    EXPECT_EQ(e->InputPipe, nullptr);
    EXPECT_FALSE(e->Started);
    EXPECT_NE(e->InterfaceName.Buffer, nullptr);
    // No link is made on a system with the newer WDM version; there the interface name is enough.
    EXPECT_EQ(e->LinkName.Buffer, nullptr);

    PSMARTCARD_EXTENSION s = d.smartcard();
    EXPECT_EQ(s->Version, (ULONG)SMCLIB_VERSION);
    // The length counts the terminating zero: 10 letters and a zero here, 8 letters and a zero for
    // the type below.
    EXPECT_EQ(s->VendorAttr.VendorName.Length, 11);
    EXPECT_EQ(std::memcmp(s->VendorAttr.VendorName.Buffer, "HARVENTOLI", 11), 0);
    EXPECT_EQ(s->VendorAttr.IfdType.Length, 9);
    EXPECT_EQ(std::memcmp(s->VendorAttr.IfdType.Buffer, "VORTANEX", 9), 0);
    EXPECT_EQ(s->VendorAttr.UnitNo, 0u);
    EXPECT_EQ(s->ReaderFunction[RDF_CARD_POWER], CardPower);
    EXPECT_EQ(s->ReaderFunction[RDF_TRANSMIT], Transmit);
    EXPECT_EQ(s->ReaderFunction[RDF_CARD_TRACKING], CardTracking);
    EXPECT_EQ(s->ReaderFunction[RDF_SET_PROTOCOL], SetProtocol);
    EXPECT_EQ(s->ReaderFunction[RDF_IOCTL_VENDOR], VendorIoctl);
    // Slots for which the driver has no function must be null and not hold leftover values.
    for (int slot : {2, 3, 6, 7, 9}) EXPECT_EQ(s->ReaderFunction[slot], nullptr) << slot;
    EXPECT_EQ(s->SmartcardRequest.BufferSize, 288u);
    EXPECT_EQ(s->SmartcardReply.BufferSize, 288u);
    EXPECT_EQ(s->ReaderCapabilities.SupportedProtocols, 3u);
    EXPECT_EQ(s->ReaderCapabilities.ReaderType, 0x20u);
    EXPECT_EQ(s->ReaderCapabilities.MechProperties, 0u);
    // A starting assumption, made before the reader has been asked; the first request replaces it
    // with the reader's answer.
    EXPECT_EQ(s->ReaderCapabilities.CurrentState, (ULONG)SCARD_PRESENT);
    EXPECT_EQ(s->ReaderCapabilities.CLKFrequency.Default, 3571u);
    EXPECT_EQ(s->ReaderCapabilities.CLKFrequency.Max, 3571u);
    EXPECT_EQ(s->ReaderCapabilities.DataRate.Default, 9600u);
    EXPECT_EQ(s->ReaderCapabilities.DataRate.Max, 9600u) << "the first rate, not the largest";
    EXPECT_EQ(s->ReaderCapabilities.MaxIFSD, 252u);
    // Compares addresses: devices share the driver's one list instead of each holding a copy.
    EXPECT_EQ(s->ReaderCapabilities.DataRatesSupported.List, DataRateList);
    EXPECT_EQ(s->ReaderCapabilities.DataRatesSupported.Entries, 3);
    EXPECT_EQ(s->OsData->DeviceObject, d.fdo());

    PREADER_EXTENSION r = d.reader();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->LowerDeviceObject, d.bus->pdo());
    EXPECT_EQ(r->DeviceExtension, e);
    // Set here while ReaderInitialized is still false; the first request reverses both.
    EXPECT_TRUE(r->FirstUsePending);
    EXPECT_EQ(r->ReplyTimeout, 1900u);
    EXPECT_EQ(r->ReplyEvent, nullptr);
    EXPECT_FALSE(r->ReaderInitialized);
    EXPECT_EQ(r->EmvMode, 0u);
    EXPECT_FALSE(r->StatusReadPending);

    bool registered = false;
    for (const auto& i : host::deviceInterfaces()) {
        if (std::memcmp(&i.interfaceClass, &GUID_DEVINTERFACE_SMARTCARD_READER, sizeof(GUID)) == 0) {
            registered = true;
            EXPECT_EQ(i.pdo, d.bus->pdo());
            EXPECT_EQ(i.referenceString, "");
            // On the newer WDM version adding the device registers the interface but does not yet
            // enable it.
            EXPECT_FALSE(i.enabled);
        }
    }
    EXPECT_TRUE(registered);
    EXPECT_TRUE(host::eventLog().empty());
}

// Eleven devices are needed to reach unit 10, the first name with two digits.
TEST(AddDeviceTest, UnitNumbersFollowDeviceCountAndAreNeverReused) {
    DriverFixture d;
    // Each bus lives on the heap, so its address stays the same while the vector grows.
    std::vector<std::unique_ptr<FakeBus>> buses;
    std::vector<PDEVICE_OBJECT> fdos;
    for (int i = 0; i < 11; ++i) {
        buses.push_back(std::make_unique<FakeBus>());
        ASSERT_EQ(host::addDevice(d.driver, buses.back()->pdo()), STATUS_SUCCESS);
        fdos.push_back(host::topOfStack(buses.back()->pdo()));
    }
    EXPECT_EQ(host::deviceName(fdos[1]), "\\Device\\VORTANEXDevice1");
    EXPECT_EQ(host::deviceName(fdos[10]), "\\Device\\VORTANEXDevice10");
    auto* e1 = static_cast<DeviceExtension*>(fdos[1]->DeviceExtension);
    EXPECT_EQ(e1->SmartcardExtension.VendorAttr.UnitNo, 1u);

    // Removed and plugged in again: the next number.
    host::removeDevice(fdos[0]);
    ASSERT_EQ(host::addDevice(d.driver, buses[0]->pdo()), STATUS_SUCCESS);
    // Unit 0 is free again, but DeviceCount stands at 11, so the device that comes back on bus 0
    // gets 11.
    EXPECT_EQ(host::deviceName(host::topOfStack(buses[0]->pdo())), "\\Device\\VORTANEXDevice11");
    // The new device is looked up afresh, since fdos[0] still names the removed one; for the same
    // reason the loop below starts at 1.
    host::removeDevice(host::topOfStack(buses[0]->pdo()));
    for (int i = 1; i < 11; ++i) host::removeDevice(fdos[i]);
}

struct AddFailure {
    const char* what;
    // Sets up the one fault of the case; the test takes it away again before the second attempt.
    std::function<void()> arrange;
    NTSTATUS status;
    ULONG logged;  // 0: nothing
    // An exit is due just where the library had been initialised before the failure, so a refused
    // initialisation expects none.
    int exits;     // SmartcardExit calls
};

class AddFails : public ::testing::TestWithParam<AddFailure> {};

TEST_P(AddFails, NothingIsLeftAndTheUnitNumberIsKept) {
    const AddFailure& c = GetParam();
    DriverFixture d;
    // Comes after the fixture has loaded the driver, so a pool fault hits AddDevice and not the
    // allocation in DriverEntry.
    c.arrange();
    EXPECT_EQ(d.add(), c.status);
    host::clearAllocationFaults();
    host::clearServiceFaults();
    FakeLibrary::get().initializeStatus = STATUS_SUCCESS;
    // With nothing attached, the bus's own device object is the top of its stack.
    EXPECT_EQ(host::topOfStack(d.bus->pdo()), d.bus->pdo()) << "nothing attached";
    EXPECT_EQ(DeviceCount, 0u);
    EXPECT_EQ(FakeLibrary::get().exitCalls.load(), c.exits);
    if (c.logged) {
        auto entries = Entries(c.logged);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].finalStatus, c.status);
    } else {
        EXPECT_TRUE(host::eventLog().empty());
    }
    // The single block dates from DriverEntry; a second one would be a reader record that the
    // failed attempt did not free.
    EXPECT_EQ(host::outstandingPoolBlocks(VORTANEX_POOL_TAG), 1u) << "only ParametersPath";

    // Without the fault the same bus now succeeds and gets unit 0, because the failed attempt did
    // not advance DeviceCount.
    ASSERT_EQ(d.add(), STATUS_SUCCESS);
    EXPECT_EQ(host::deviceName(d.fdo()), "\\Device\\VORTANEXDevice0");
}

// Just the memory and library failures are logged. Registration fails after the library has been
// initialised, which is why that case alone expects an exit call.
INSTANTIATE_TEST_SUITE_P(
    Cases, AddFails,
    ::testing::Values(
        AddFailure{"device object", [] { host::failService(host::Service::CreateDevice, STATUS_INSUFFICIENT_RESOURCES); },
                   STATUS_INSUFFICIENT_RESOURCES, 0, 0},
        AddFailure{"reader record", [] { host::failAllocationsWithTag(VORTANEX_POOL_TAG); },
                   STATUS_INSUFFICIENT_RESOURCES, MSG_OUT_OF_MEMORY, 0},
        AddFailure{"library", [] { FakeLibrary::get().initializeStatus = STATUS_REVISION_MISMATCH; },
                   STATUS_REVISION_MISMATCH, MSG_WRONG_LIBRARY_VERSION, 0},
        AddFailure{"interface registration",
                   [] { host::failService(host::Service::RegisterDeviceInterface, STATUS_INVALID_DEVICE_REQUEST); },
                   STATUS_INVALID_DEVICE_REQUEST, 0, 1}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(AddDeviceTest, AnAttachmentThatYieldsNoLowerDeviceFailsCleanly) {
    DriverFixture d;
    DEVICE_OBJECT stray{};  // no device the I/O manager knows: nothing to attach to
    EXPECT_EQ(AddDevice(d.driver, &stray), STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(DeviceCount, 0u);
    // The library was already initialised when the attachment failed, so that step has to be
    // undone as well.
    EXPECT_EQ(FakeLibrary::get().exitCalls.load(), 1);
    EXPECT_EQ(host::outstandingPoolBlocks(VORTANEX_POOL_TAG), 1u) << "only ParametersPath";
    // Other devices may be alive, so the search goes by name for a device object the driver left
    // behind.
    for (PDEVICE_OBJECT dev : host::liveDevices()) EXPECT_EQ(host::deviceName(dev).find("VORTANEX"), std::string::npos);
    ASSERT_EQ(d.add(), STATUS_SUCCESS);
    EXPECT_EQ(host::deviceName(d.fdo()), "\\Device\\VORTANEXDevice0");
}

// Without the newer WDM version the driver also creates a link, and the interface is enabled as
// soon as the device is added, with no start in between.
TEST(AddDeviceTest, OlderSystemsLinkTheDeviceAndEnableTheInterfaceAtOnce) {
    DriverFixture d(/*wdm110=*/false);
    ASSERT_EQ(d.add(), STATUS_SUCCESS);
    EXPECT_FALSE(d.ext()->WdmVersionAvailable);
    EXPECT_EQ(FakeLibrary::get().createLinkCalls.load(), 1);
    bool enabled = false;
    for (const auto& i : host::deviceInterfaces()) enabled = enabled || i.enabled;
    EXPECT_TRUE(enabled);
    // On such a system the interface registration result is not examined.
    host::failService(host::Service::RegisterDeviceInterface, STATUS_INVALID_DEVICE_REQUEST);
    FakeBus other;
    // The same fault makes AddDevice fail on the newer version, as the last AddFails case shows;
    // here the device is added all the same.
    EXPECT_EQ(host::addDevice(d.driver, other.pdo()), STATUS_SUCCESS);
    host::clearServiceFaults();
    // The second bus is destroyed before the fixture, so its device has to be removed here.
    host::removeDevice(host::topOfStack(other.pdo()));
}

// The first load uses up unit 0. If DriverEntry did not reset the count, the device added after
// the reload would be named VORTANEXDevice1.
TEST(AddDeviceTest, EachLoadStartsCountingAtZero) {
    DriverFixture d;
    d.add();
    d.remove();
    d.unload();
    // The new driver object replaces the unloaded one in the fixture, so the next add() works with
    // the second load.
    ASSERT_EQ(host::loadDriver("vortanex", DriverEntry, &d.driver), STATUS_SUCCESS);
    ASSERT_EQ(d.add(), STATUS_SUCCESS);
    EXPECT_EQ(host::deviceName(d.fdo()), "\\Device\\VORTANEXDevice0");
}

}  // namespace
