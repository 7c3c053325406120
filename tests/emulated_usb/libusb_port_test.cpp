// The bus's libusb port against a device emulated through usbfs (umockdev):
// URBs at the PDO become libusb transfers, and what the device does with
// them (short, over-long, stalled, failed, unanswered, the device gone)
// comes back with the status a bus driver gives, leaving nothing pending.
// Then the whole driver over the same path. Real time: libusb waits in the
// machine's poll. The program restarts itself under umockdev's preload.
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <libusb.h>

#include <atomic>
#include <cstring>
#include <memory>

#include "driver/device/driver_entry.h"
#include "driver/platform/smartcard.h"
#include "emu/cards/card.h"
#include "emu/reader/reader.h"
#include "host/usb/libusb_port.h"
#include "tests/emulated_usb/emulated_usb.h"
#include "tests/emulated_usb/preload.h"
#include "tests/usb/bus_fixture.h"
#include "tools/stack/stack.h"

namespace vx::usb::testing {
namespace {

using vx::testing::EmulatedUsb;

// Each fixture test sends an URB through the inherited bus helpers to the PDO, the port turns it
// into a libusb transfer, and the device model dev_ answers it. The test then compares the
// NTSTATUS, the USBD status and the length, and in places the count of usbfs requests. SetUp
// builds this chain from the device upwards; TearDown takes it apart from the bus downwards and
// checks that nothing is left pending. Two plain tests cover status mapping and selector parsing
// without a device, and the last one runs the driver with the reader model in place of dev_.
constexpr uint16_t kFakeVendor = 0x5151, kFakeProduct = 0x4C58;

class LibusbPortTest : public BusTest {
protected:
    void SetUp() override {
        // The device goes in first: libusb_->open below looks it up by its ids and fails if it is
        // not there yet.
        emulated_ = std::make_unique<EmulatedUsb>(&dev_);
        ASSERT_TRUE(emulated_->ok()) << emulated_->error();
        host::RunOptions ro;
        ro.clock = host::ClockMode::Real;
        run_ = std::make_unique<host::Run>(ro);
        bus_ = std::make_unique<UsbBus>();
        libusb_ = std::make_unique<LibusbHost>();
        ASSERT_TRUE(libusb_->ok()) << libusb_->error();
        DeviceSelector sel;
        sel.vendorId = kFakeVendor;
        sel.productId = kFakeProduct;
        std::string error;
        port_ = libusb_->open(sel, &error);
        ASSERT_NE(port_, nullptr) << error;
        // Set before the port reaches the bus, so that no loss of the device goes unheard. It
        // counts calls instead of setting a flag, so a test can tell one call from two.
        port_->setGoneCallback([this] { ++goneCalls_; });
        if (std::getenv("VX_TRACE")) bus_->setTrace([](const std::string& l) { fprintf(stderr, "bus: %s\n", l.c_str()); });
        pdo_ = bus_->plugBackend(port_);
        ASSERT_NE(pdo_, nullptr);
    }
    void TearDown() override {
        // googletest runs TearDown even when an ASSERT in SetUp failed, so the members may still
        // be null here.
        if (port_) {
            EXPECT_EQ(port_->pendingRequests(), 0u);
        }
        // Reverse order of creation: the bus was given the port, and the port was opened from
        // libusb_, so each goes before what it rests on.
        bus_.reset();
        port_.reset();
        libusb_.reset();
        // Checked once the bus, port and libusb are gone, so whatever they failed to give back
        // shows up; an empty string means nothing to report.
        if (run_) {
            EXPECT_EQ(run_->checkNow(), "");
        }
        run_.reset();
        // libusb is closed by now, so an URB still counted here was submitted and never reaped.
        if (emulated_) {
            EXPECT_EQ(emulated_->urbsInFlight(), 0u);
        }
        // Still ahead of dev_, which belongs to the base class and so outlives the fixture object,
        // as EmulatedUsb requires.
        emulated_.reset();
    }

    // Queues an answer on endpoint 0x81 (bit 7 set: IN, endpoint 1). It goes through callDevice
    // because the model also runs on the fixture's thread, and two calls into it must not overlap.
    void sendIn(InCompletion c) {
        emulated_->callDevice([&] { dev_.port->sendIn(0x81, c); });
    }
    // A request code that was never seen has no entry in the map and reads as 0.
    uint64_t count(unsigned long request) {
        auto c = emulated_->ioctlCounts();
        return c.count(request) ? c[request] : 0;
    }

    std::unique_ptr<EmulatedUsb> emulated_;
    std::unique_ptr<LibusbHost> libusb_;
    std::shared_ptr<LibusbPort> port_;
    // Atomic because the callback may come from another thread than the test that polls it.
    std::atomic<int> goneCalls_{0};
};

TEST_F(LibusbPortTest, DescriptorsAndConfigurationComeFromTheDevice) {
    uint8_t dd[18] = {};
    URB u = descriptorUrb(USB_DEVICE_DESCRIPTOR_TYPE, dd, sizeof dd);
    ASSERT_EQ(submitSync(&u), STATUS_SUCCESS);
    EXPECT_EQ(u.UrbControlDescriptorRequest.TransferBufferLength, 18u);
    EXPECT_EQ(Bytes(dd, dd + 18), dev_.device);

    // A buffer longer than the descriptor: the length reports what came.
    uint8_t cd[521] = {};
    u = descriptorUrb(USB_CONFIGURATION_DESCRIPTOR_TYPE, cd, sizeof cd);
    ASSERT_EQ(submitSync(&u), STATUS_SUCCESS);
    // 521 bytes were offered, but the length must shrink to the size of the model's descriptor.
    EXPECT_EQ(u.UrbControlDescriptorRequest.TransferBufferLength, dev_.config.size());
    EXPECT_EQ(Bytes(cd, cd + dev_.config.size()), dev_.config);

    // A descriptor the device does not have: a stall.
    u = descriptorUrb(3, cd, 255);
    EXPECT_EQ(submitSync(&u), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(u.UrbHeader.Status, USBD_STATUS_STALL_PID);

    configure();
    EXPECT_NE(in_, nullptr);
    EXPECT_NE(out_, in_);
    // Selecting the configuration must reach usbfs as real requests, not just be answered from the
    // descriptors read earlier.
    EXPECT_GE(count(USBDEVFS_CLAIMINTERFACE), 1u);
    EXPECT_GE(count(USBDEVFS_SETINTERFACE), 1u);
}

// What the device answers a read with, and what the read ends with.
struct ReadCase {
    const char* name;
    InCompletion answer;
    NTSTATUS status;
    USBD_STATUS usbd;
    // TransferBufferLength after the end: the bytes that landed in the buffer, not the bytes the
    // device sent.
    ULONG length;
};

TEST_F(LibusbPortTest, ReadsEndAsTheDeviceEndsThem) {
    configure();
    // The buffer holds 8 bytes. The over-long row sends 9, which overflows the URB: the read
    // fails, yet still reports 8 bytes. The transaction error row ends with the status pair that
    // TransferEndsMapToBusStatuses expects for LIBUSB_TRANSFER_ERROR, not the one for a timeout.
    const ReadCase cases[] = {
        {"full packet", {kStatusSuccess, {1, 2, 3, 4, 5, 6, 7, 8}}, STATUS_SUCCESS, USBD_STATUS_SUCCESS, 8},
        {"short packet", {kStatusSuccess, {0x02, 0x81, 0x01}}, STATUS_SUCCESS, USBD_STATUS_SUCCESS, 3},
        {"over-long", {kStatusSuccess, {1, 2, 3, 4, 5, 6, 7, 8, 9}}, STATUS_UNSUCCESSFUL, static_cast<USBD_STATUS>(0xC0000012u), 8},
        {"stall", {kStatusUnsuccessful, {}}, STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID, 0},
        {"transaction error", {kStatusIoTimeout, {}}, STATUS_UNSUCCESSFUL, USBD_STATUS_DEV_NOT_RESPONDING, 0},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t buf[8] = {};
        URB u = transferUrb(in_, true, buf, sizeof buf);
        // Submitted before the device has anything to send, so the dispatch must pend. The wait
        // below ends the transfer before buf and u go out of scope.
        auto s = submit(&u);
        EXPECT_EQ(s->dispatch, STATUS_PENDING);
        sendIn(c.answer);
        EXPECT_EQ(s->wait(), c.status);
        EXPECT_EQ(u.UrbHeader.Status, c.usbd);
        EXPECT_EQ(u.UrbBulkOrInterruptTransfer.TransferBufferLength, c.length);
        // Only the part received is compared: 3 bytes for the short packet, the rest of buf being
        // untouched by the check.
        if (c.status == STATUS_SUCCESS)
            EXPECT_EQ(Bytes(buf, buf + c.length), Bytes(c.answer.data.begin(), c.answer.data.begin() + c.length));
        else
            EXPECT_NE(c.status, STATUS_PENDING);
    }
    // Failed reads, the stall and the transaction error included, must not be taken for the loss
    // of the device.
    EXPECT_TRUE(port_->connected());
}

TEST_F(LibusbPortTest, WritesReachTheDeviceAndAStallFailsThem) {
    configure();
    uint8_t packet[8] = {0x02, 0x09, 0, 0, 0, 0, 0, 0};
    URB u = transferUrb(out_, false, packet, sizeof packet);
    ASSERT_EQ(submitSync(&u), STATUS_SUCCESS);
    EXPECT_EQ(u.UrbBulkOrInterruptTransfer.TransferBufferLength, 8u);
    ASSERT_EQ(dev_.written.size(), 1u);
    EXPECT_EQ(dev_.written[0], Bytes(packet, packet + 8));

    // submitSync has returned, so no write is in flight while the model's answer is changed.
    dev_.writeStatus = kStatusUnsuccessful;
    u = transferUrb(out_, false, packet, sizeof packet);
    EXPECT_EQ(submitSync(&u), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(u.UrbHeader.Status, USBD_STATUS_STALL_PID);
    // The halt is cleared by a pipe reset.
    URB r = pipeUrb(URB_FUNCTION_RESET_PIPE, out_);
    EXPECT_EQ(submitSync(&r), STATUS_SUCCESS);
    // The pipe reset must show up at usbfs as CLEAR_HALT, not only succeed at the PDO.
    EXPECT_GE(count(USBDEVFS_CLEAR_HALT), 1u);
}

TEST_F(LibusbPortTest, MalformedUrbsAreRefusedWithoutReachingTheDevice) {
    configure();
    uint8_t buf[16] = {};
    struct Case {
        const char* name;
        URB urb;
        NTSTATUS status;
    };
    // Each row breaks one rule. In the over-maximum row buf really has 16 bytes, so the length is
    // refused for the pipe's limit and not for the buffer's size.
    Case cases[] = {
        {"unknown pipe", transferUrb(reinterpret_cast<USBD_PIPE_HANDLE>(0x1234), true, buf, 8), STATUS_INVALID_PARAMETER},
        {"over the maximum transfer", transferUrb(in_, true, buf, 16), STATUS_INVALID_PARAMETER},
        {"direction against the pipe", transferUrb(out_, true, buf, 8), STATUS_INVALID_PARAMETER},
        {"no buffer", transferUrb(in_, true, nullptr, 8), STATUS_INVALID_PARAMETER},
        {"wrong header length", transferUrb(in_, true, buf, 8), STATUS_INVALID_PARAMETER},
        {"unknown function", pipeUrb(0x7777, in_), STATUS_NOT_SUPPORTED},
    };
    // Index 4 is the "wrong header length" row; a row added above it would move the bad length to
    // another case.
    cases[4].urb.UrbHeader.Length = 70;
    // Taken after configure(), whose own transfers would otherwise be counted.
    const uint64_t before = count(USBDEVFS_SUBMITURB);
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(submitSync(&c.urb), c.status);
    }
    // Equality is the point: a refused URB must be stopped before libusb submits anything.
    EXPECT_EQ(count(USBDEVFS_SUBMITURB), before);
}

TEST_F(LibusbPortTest, CancellingAReadCancelsItsTransfer) {
    configure();
    uint8_t buf[8];
    URB u = transferUrb(in_, true, buf, sizeof buf);
    auto s = submit(&u);
    ASSERT_EQ(s->dispatch, STATUS_PENDING);
    // The device has sent nothing, so only the cancel below can end this read.
    EXPECT_FALSE(s->done());
    EXPECT_TRUE(IoCancelIrp(s->irp));
    // The cancel only starts the end of the transfer; the IRP completes once libusb reports it
    // cancelled, hence the wait.
    EXPECT_EQ(s->wait(), STATUS_CANCELLED);
    EXPECT_EQ(u.UrbHeader.Status, USBD_STATUS_CANCELED);
    EXPECT_EQ(u.UrbBulkOrInterruptTransfer.TransferBufferLength, 0u);
    EXPECT_GE(count(USBDEVFS_DISCARDURB), 1u);

    // What the device sends next goes to the next read, not to the cancelled one.
    URB v = transferUrb(in_, true, buf, sizeof buf);
    auto t = submit(&v);
    // Sent after the second read is in. Its 3 bytes must arrive there whole, showing that the
    // cancelled transfer took none of them.
    sendIn({kStatusSuccess, {0x02, 0x81, 0x00}});
    EXPECT_EQ(t->wait(), STATUS_SUCCESS);
    EXPECT_EQ(v.UrbBulkOrInterruptTransfer.TransferBufferLength, 3u);
}

TEST_F(LibusbPortTest, AbortPipeEndsTheReadsInFlightBeforeItCompletes) {
    configure();
    uint8_t b1[8], b2[8];
    URB r1 = transferUrb(in_, true, b1, 8), r2 = transferUrb(in_, true, b2, 8);
    auto s1 = submit(&r1);
    auto s2 = submit(&r2);
    URB a = pipeUrb(URB_FUNCTION_ABORT_PIPE, in_);
    EXPECT_EQ(submitSync(&a), STATUS_SUCCESS);
    // Both reads are back by the time the abort completes.
    EXPECT_TRUE(s1->done());
    // done() is used and not wait(), which would hide reads that complete only after the abort.
    EXPECT_TRUE(s2->done());
    EXPECT_EQ(s1->irp->IoStatus.Status, STATUS_CANCELLED);
    EXPECT_EQ(s2->irp->IoStatus.Status, STATUS_CANCELLED);
    // An abort with nothing in flight completes at once.
    URB b = pipeUrb(URB_FUNCTION_ABORT_PIPE, out_);
    EXPECT_EQ(submitSync(&b), STATUS_SUCCESS);
}

TEST_F(LibusbPortTest, VendorRequestsCarryTheirSetupAndDataStage) {
    URB u;
    // Zeroed flags leave the direction as host to device, which the setup check below relies on.
    std::memset(&u, 0, sizeof u);
    uint8_t block[5] = {1, 2, 3, 4, 5};
    u.UrbHeader.Length = URB_SIZE_CONTROL;
    u.UrbHeader.Function = URB_FUNCTION_VENDOR_DEVICE;
    u.UrbControlVendorClassRequest.Request = 0x13;
    u.UrbControlVendorClassRequest.Value = 0;
    u.UrbControlVendorClassRequest.Index = 0x3000;
    u.UrbControlVendorClassRequest.TransferBuffer = block;
    u.UrbControlVendorClassRequest.TransferBufferLength = sizeof block;
    ASSERT_EQ(submitSync(&u), STATUS_SUCCESS);
    ASSERT_EQ(dev_.setups.size(), 1u);
    // 0x40 is bit 7 clear (host to device), type 2 in bits 6 and 5 (vendor) and recipient 0
    // (device).
    EXPECT_EQ(dev_.setups[0].requestType, 0x40);
    EXPECT_EQ(dev_.setups[0].request, 0x13);
    EXPECT_EQ(dev_.setups[0].index, 0x3000);
    EXPECT_EQ(dev_.controlData[0], Bytes(block, block + 5));

    // Refused by the device: a stall.
    dev_.controlStatus = kStatusUnsuccessful;
    // Without a buffer the request is a setup packet with no data stage.
    u.UrbControlVendorClassRequest.TransferBufferLength = 0;
    u.UrbControlVendorClassRequest.TransferBuffer = nullptr;
    EXPECT_EQ(submitSync(&u), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(u.UrbHeader.Status, USBD_STATUS_STALL_PID);

    // Never answered: the caller's cancel ends it.
    dev_.completeControls = false;
    auto s = submit(&u);
    ASSERT_EQ(s->dispatch, STATUS_PENDING);
    EXPECT_TRUE(IoCancelIrp(s->irp));
    EXPECT_EQ(s->wait(), STATUS_CANCELLED);
    EXPECT_EQ(u.UrbHeader.Status, USBD_STATUS_CANCELED);
}

TEST_F(LibusbPortTest, TheDeviceVanishingMidTransferEndsEverythingInFlight) {
    configure();
    // Keeps the vendor request unanswered, so that a control transfer and a read are both in
    // flight at the unplug.
    dev_.completeControls = false;
    uint8_t buf[8];
    URB r = transferUrb(in_, true, buf, 8);
    auto read = submit(&r);
    URB v;
    std::memset(&v, 0, sizeof v);
    v.UrbHeader.Length = URB_SIZE_CONTROL;
    v.UrbHeader.Function = URB_FUNCTION_VENDOR_DEVICE;
    v.UrbControlVendorClassRequest.Request = 0x60;
    auto vendor = submit(&v);
    ASSERT_EQ(read->dispatch, STATUS_PENDING);
    ASSERT_EQ(vendor->dispatch, STATUS_PENDING);

    emulated_->unplug();
    EXPECT_EQ(read->wait(), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(r.UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
    EXPECT_EQ(vendor->wait(), STATUS_DEVICE_NOT_CONNECTED);
    // libusb tells the port (the transfers' end, the hotplug leave event);
    // the owner hears it once.
    for (int i = 0; i < 200 && goneCalls_ == 0; ++i) host::sleepUs(5000);
    // The loop above stops at the first call and waits at most 200 times 5 ms, about one second.
    EXPECT_EQ(goneCalls_, 1);
    EXPECT_FALSE(port_->connected());

    // New requests fail at once; aborts succeed, there is nothing to end.
    URB again = transferUrb(in_, true, buf, 8);
    EXPECT_EQ(submitSync(&again), STATUS_DEVICE_NOT_CONNECTED);
    URB a = pipeUrb(URB_FUNCTION_ABORT_PIPE, in_);
    // The pipe handle is still accepted after the device has gone, so a caller cleaning up gets
    // success.
    EXPECT_EQ(submitSync(&a), STATUS_SUCCESS);
}

TEST_F(LibusbPortTest, AnUnplugWithNothingInFlightIsHeardThroughHotplug) {
    configure();
    emulated_->unplug();
    // No transfer can report it: libusb's hotplug leave event does.
    for (int i = 0; i < 200 && goneCalls_ == 0; ++i) host::sleepUs(5000);
    EXPECT_EQ(goneCalls_, 1);
    uint8_t buf[8];
    URB r = transferUrb(in_, true, buf, 8);
    // With no transfer to carry the news, the port must have learnt of the loss from the hotplug
    // event and refuse this read itself.
    EXPECT_EQ(submitSync(&r), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(r.UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
}

TEST(LibusbStatusTest, TransferEndsMapToBusStatuses) {
    struct Case {
        int status;
        NTSTATUS nt;
        USBD_STATUS usbd;
    };
    // ERROR, STALL and OVERFLOW all give STATUS_UNSUCCESSFUL; only the USBD status tells them
    // apart.
    const Case cases[] = {
        {LIBUSB_TRANSFER_COMPLETED, STATUS_SUCCESS, USBD_STATUS_SUCCESS},
        {LIBUSB_TRANSFER_ERROR, STATUS_UNSUCCESSFUL, USBD_STATUS_DEV_NOT_RESPONDING},
        {LIBUSB_TRANSFER_TIMED_OUT, STATUS_IO_TIMEOUT, static_cast<USBD_STATUS>(0xC0006000u)},
        {LIBUSB_TRANSFER_CANCELLED, STATUS_CANCELLED, USBD_STATUS_CANCELED},
        {LIBUSB_TRANSFER_STALL, STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID},
        {LIBUSB_TRANSFER_NO_DEVICE, STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE},
        {LIBUSB_TRANSFER_OVERFLOW, STATUS_UNSUCCESSFUL, static_cast<USBD_STATUS>(0xC0000012u)},
    };
    for (const Case& c : cases) {
        TransferOutcome o = MapTransferStatus(c.status);
        EXPECT_EQ(o.status, c.nt) << c.status;
        EXPECT_EQ(o.usbd, c.usbd) << c.status;
    }
    EXPECT_NE(LibusbErrorText(LIBUSB_ERROR_ACCESS).find("LIBUSB_ERROR_ACCESS"), std::string::npos);
    EXPECT_NE(LibusbErrorText(LIBUSB_ERROR_BUSY).find("in use"), std::string::npos);
}

TEST(DeviceSelectorTest, ParsesTheCommandLineAndPcscdForms) {
    DeviceSelector s;
    std::string e;
    ASSERT_TRUE(ParseDeviceSelector("usb", &s, &e));
    EXPECT_EQ(s.kind, DeviceSelector::Kind::Identity);
    EXPECT_EQ(s.vendorId, kReaderVendorId);
    ASSERT_TRUE(ParseDeviceSelector("usb:3:17", &s, &e));
    EXPECT_EQ(s.kind, DeviceSelector::Kind::BusAddress);
    EXPECT_EQ(s.bus, 3);
    EXPECT_EQ(s.address, 17);
    ASSERT_TRUE(ParseDeviceSelector("usb:001:002", &s, &e));
    EXPECT_EQ(s.bus, 1);
    EXPECT_EQ(s.address, 2);
    // Four hex digits on each side make it vendor and product; the shorter decimal pairs above are
    // bus and address.
    ASSERT_TRUE(ParseDeviceSelector("usb:2f4e:0102", &s, &e));
    EXPECT_EQ(s.kind, DeviceSelector::Kind::Identity);
    EXPECT_EQ(s.productId, 0x0102);
    // Among these are bus 0, bus 256 (too large for 8 bits), a third field, and a product id of
    // only two digits.
    for (const char* bad : {"usb:", "usb:1", "usb:0:2", "usb:256:1", "usb:xyz:1", "usb:1:2:3", "usbx", "usb:2f4e:01"})
        EXPECT_FALSE(ParseDeviceSelector(bad, &s, &e)) << bad;

    // The device path decides here: it names one bus and address, which take precedence over the
    // ids in front.
    ASSERT_TRUE(ParseDeviceName("usb:2f4e/0101:libudev:0:/dev/bus/usb/001/002", &s, &e)) << e;
    EXPECT_EQ(s.kind, DeviceSelector::Kind::BusAddress);
    EXPECT_EQ(s.bus, 1);
    EXPECT_EQ(s.address, 2);
    ASSERT_TRUE(ParseDeviceName("usb:2f4e/0101", &s, &e));
    EXPECT_EQ(s.kind, DeviceSelector::Kind::Identity);
    // A path that is no usbfs node is refused; it does not fall back to the ids.
    EXPECT_FALSE(ParseDeviceName("usb:2f4e/0101:libudev:0:/tmp/x", &s, &e));
    EXPECT_FALSE(ParseDeviceName("/dev/ttyS0", &s, &e));
}

// ------------------------------------------------------------------ the driver over libusb
TEST(DriverOverLibusbTest, CardSessionAndUnplugWithRequestsPending) {
    // Declared before the fixture, so that it is destroyed after it.
    emu::Reader reader;
    reader.insertCard(emu::MakeCard("t1"));
    EmulatedUsb emulated(&reader);
    ASSERT_TRUE(emulated.ok()) << emulated.error();
    stack::StackOptions so;
    so.clock = host::ClockMode::Real;
    auto s = std::make_unique<stack::Stack>(so);
    ASSERT_EQ(s->load(DriverEntry), STATUS_SUCCESS);
    auto libusb = std::make_unique<LibusbHost>();
    ASSERT_TRUE(libusb->ok()) << libusb->error();
    std::string error;
    std::shared_ptr<LibusbPort> port = libusb->open(DeviceSelector{}, &error);
    ASSERT_NE(port, nullptr) << error;
    std::atomic<bool> gone{false};
    port->setGoneCallback([&] { gone = true; });
    PDEVICE_OBJECT pdo;
    ASSERT_EQ(s->plugBackend(port, &pdo), STATUS_SUCCESS);
    host::Handle h;
    ASSERT_EQ(s->open(pdo, &h), STATUS_SUCCESS);

    // Little-endian bytes of a ULONG: 8 becomes 08 00 00 00.
    auto ulong = [](ULONG v) { return Bytes{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; };
    host::IoResult atr = h.deviceControlSync(IOCTL_SMARTCARD_POWER, ulong(SCARD_COLD_RESET), 64);
    ASSERT_EQ(atr.status, STATUS_SUCCESS);
    EXPECT_EQ(Bytes(atr.output.begin(), atr.output.begin() + atr.information),
              (Bytes{0x3B, 0xF4, 0x13, 0x00, 0x00, 0x81, 0x31, 0xFE, 0x45, 0x56, 0x58, 0x54, 0x31, 0x87}));
    host::IoResult proto = h.deviceControlSync(IOCTL_SMARTCARD_SET_PROTOCOL, ulong(SCARD_PROTOCOL_T1), 4);
    ASSERT_EQ(proto.status, STATUS_SUCCESS);
    // The input is an 8-byte header, protocol then header length, followed by the 13-byte APDU: 21
    // bytes in all. The output has room for the same header, 256 data bytes and the 2 status
    // bytes.
    Bytes in = ulong(SCARD_PROTOCOL_T1);
    Bytes len = ulong(8);
    in.insert(in.end(), len.begin(), len.end());
    Bytes select{0x00, 0xA4, 0x04, 0x0C, 0x08, 0xA0, 0x00, 0x00, 0x05, 0x99, 0x56, 0x58, 0x01};
    in.insert(in.end(), select.begin(), select.end());
    host::IoResult r = h.deviceControlSync(IOCTL_SMARTCARD_TRANSMIT, in, 8 + 258);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    // No data comes back: 8 header bytes plus the status bytes 90 00 at offsets 8 and 9.
    ASSERT_EQ(r.information, 10u);
    EXPECT_EQ(r.output[8], 0x90);
    EXPECT_EQ(r.output[9], 0x00);

    // The card leaves: the tracking request learns it through the standing read.
    host::Request absent = h.deviceControl(IOCTL_SMARTCARD_IS_ABSENT, {}, 0);
    reader.removeCard();
    ASSERT_TRUE(absent.wait(5000));
    EXPECT_EQ(absent.status(), STATUS_SUCCESS);

    // A tracking request pending and the standing read in flight when the
    // reader is pulled out.
    host::Request present = h.deviceControl(IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
    // The card is out, so the request must still be pending after 50 ms; otherwise the unplug
    // would have nothing to cancel.
    EXPECT_FALSE(present.wait(50));
    emulated.unplug();
    for (int i = 0; i < 200 && !gone; ++i) host::sleepUs(5000);
    ASSERT_TRUE(gone);
    // The port only reports the loss; the test passes it on to the stack, which then ends the
    // pending request as cancelled.
    EXPECT_EQ(s->unplug(pdo, &h), STATUS_SUCCESS);
    ASSERT_TRUE(present.wait(5000));
    EXPECT_EQ(present.status(), STATUS_CANCELLED);
    EXPECT_EQ(port->pendingRequests(), 0u);
    // The port is released before the driver unloads and libusb closes, and the leak report is
    // read after both, so that it covers their cleanup.
    port.reset();
    s->unload();
    libusb.reset();
    EXPECT_EQ(s->leakReport(), "");
    s.reset();
    EXPECT_EQ(emulated.urbsInFlight(), 0u);
}

}  // namespace
}  // namespace vx::usb::testing

int main(int argc, char** argv) {
    // Must come before InitGoogleTest, which removes the flags it knows from argv; the restarted
    // program needs them all, a test filter for example.
    vx::testing::EnsureUmockdevPreload(argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
