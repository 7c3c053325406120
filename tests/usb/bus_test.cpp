/*
 * Drives the USB bus with URBs and checks three things: the status each request ends with, what
 * the fake device saw, and what the bus still holds. Tests that move data over pipes call
 * configure() first, since it fills in in_ and out_, the handles those URBs carry; descriptor and
 * vendor requests go without it. submit() returns a Submission whose dispatch is the immediate
 * status and whose wait() gives the final one, while submitSync() gives just the final one.
 * Packets come from the device side through send() or callDevice() and meet reads that are already
 * pending or come later. Refusals are checked through a parameterised table and a fixture that
 * records violations.
 */
#include "tests/usb/bus_fixture.h"

namespace vx::usb::testing {
namespace {

// A read moves the smaller of the length asked for and the descriptor's own length, and still
// succeeds when it is cut short or comes up short. Asking 64 bytes of the 18-byte device
// descriptor moves 18; asking 521 of the configuration moves 32, which is 9 for the header, 9 for
// the interface and 7 for each of two endpoints.
TEST_F(BusTest, DescriptorReadsHonourTheRequestedLength) {
    struct Case {
        UCHAR type;
        ULONG asked;
        ULONG moved;
    } cases[] = {{USB_DEVICE_DESCRIPTOR_TYPE, 18, 18},
                 {USB_DEVICE_DESCRIPTOR_TYPE, 8, 8},
                 {USB_DEVICE_DESCRIPTOR_TYPE, 64, 18},
                 {USB_CONFIGURATION_DESCRIPTOR_TYPE, 9, 9},
                 {USB_CONFIGURATION_DESCRIPTOR_TYPE, 521, 32}};
    for (const Case& c : cases) {
        std::vector<uint8_t> buf(c.asked, 0xEE);
        URB u = descriptorUrb(c.type, buf.data(), c.asked);
        EXPECT_EQ(submitSync(&u), STATUS_SUCCESS);
        EXPECT_EQ(u.UrbHeader.Status, USBD_STATUS_SUCCESS);
        // The length field works both ways: it goes in as the room in the buffer and comes back as
        // the number of bytes moved.
        ASSERT_EQ(u.UrbControlDescriptorRequest.TransferBufferLength, c.moved) << int(c.type) << "/" << c.asked;
        const Bytes& src = c.type == USB_DEVICE_DESCRIPTOR_TYPE ? dev_.device : dev_.config;
        EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + c.moved, src.begin()));
        if (c.asked > c.moved) {
            EXPECT_EQ(buf[c.moved], 0xEE);  // nothing written past what moved
        }
    }
    // A string descriptor the device does not have stalls.
    uint8_t buf[8];
    URB u = descriptorUrb(USB_STRING_DESCRIPTOR_TYPE, buf, sizeof buf);
    EXPECT_EQ(submitSync(&u), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(u.UrbHeader.Status, USBD_STATUS_STALL_PID);
}

// A caller that does not know the configuration's size reads a first piece, takes the total length
// from its header and asks again for exactly that much. The first read of 521 bytes is
// deliberately smaller than the 600 available.
TEST_F(BusTest, LongConfigurationIsReadInTwoSteps) {
    // 600 bytes: the header, interface 0 with two endpoints, then vendor padding.
    Bytes cfg = dev_.config;
    cfg.resize(600, 0);
    // The tail is filled with well-formed descriptors, each with a length and a type, because a
    // length of zero would stop a walk over the configuration. From offset 32 the records are 255,
    // 255 and 58 bytes long, which ends exactly at 600.
    for (size_t at = 32; at + 2 <= 600;) {
        size_t len = std::min<size_t>(0xFF, 600 - at);
        // One leftover byte could not hold both a length and a type, so this record would give up
        // a byte to leave two for the next.
        if (600 - at - len == 1) --len;
        cfg[at] = static_cast<uint8_t>(len);
        cfg[at + 1] = 0x24;
        at += len;
    }
    // The total length is stored low byte first: 600 is 0x0258, so 0x58 goes in byte 2 and 0x02 in
    // byte 3.
    cfg[2] = 600 & 0xFF;
    cfg[3] = 600 >> 8;
    dev_.config = cfg;
    std::vector<uint8_t> first(521);
    URB u = descriptorUrb(USB_CONFIGURATION_DESCRIPTOR_TYPE, first.data(), 521);
    ASSERT_EQ(submitSync(&u), STATUS_SUCCESS);
    EXPECT_EQ(u.UrbControlDescriptorRequest.TransferBufferLength, 521u);
    // Even the truncated read reports the full 600 here, because the header is copied as the
    // device holds it and not adjusted to what was moved.
    ULONG total = first[2] | (first[3] << 8);
    ASSERT_EQ(total, 600u);
    std::vector<uint8_t> whole(total);
    URB v = descriptorUrb(USB_CONFIGURATION_DESCRIPTOR_TYPE, whole.data(), total);
    ASSERT_EQ(submitSync(&v), STATUS_SUCCESS);
    EXPECT_EQ(v.UrbControlDescriptorRequest.TransferBufferLength, 600u);
    EXPECT_EQ(whole, cfg);
    configure();  // the padding does not hide the endpoints
}

// Builds the request by hand to look at everything the bus writes back into it. The pipes must
// come in the order of the endpoint descriptors, since a driver finds its handles by index.
TEST_F(BusTest, SelectConfigurationGivesPipeHandlesInDescriptorOrder) {
    auto* cd = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(dev_.config.data());
    // Asks for interface 0 with alternate setting 0; each -1 leaves class, subclass or protocol
    // open.
    PUSB_INTERFACE_DESCRIPTOR id = USBD_ParseConfigurationDescriptorEx(cd, cd, 0, 0, -1, -1, -1);
    USBD_INTERFACE_LIST_ENTRY list[2] = {{id, nullptr}, {nullptr, nullptr}};
    PURB urb = USBD_CreateConfigurationRequestEx(cd, list);
    ASSERT_NE(urb, nullptr);
    // The create call has pointed the list entry at the interface record inside the URB, so info
    // and pipes are only valid until the URB is freed at the end.
    PUSBD_INTERFACE_INFORMATION info = list[0].Interface;
    PUSBD_PIPE_INFORMATION pipes = info->Pipes;
    // The maximum transfer size is an input the caller sets before submitting; the bus must
    // remember it per endpoint, as the maximumTransferSize checks below show.
    pipes[0].MaximumTransferSize = 8;
    pipes[1].MaximumTransferSize = 8;
    ASSERT_EQ(submitSync(urb), STATUS_SUCCESS);
    EXPECT_EQ(info->NumberOfPipes, 2u);
    EXPECT_EQ(info->Class, 0xFF);
    EXPECT_NE(urb->UrbSelectConfiguration.ConfigurationHandle, nullptr);
    EXPECT_EQ(pipes[0].EndpointAddress, 0x81);
    EXPECT_EQ(pipes[0].PipeType, UsbdPipeTypeInterrupt);
    EXPECT_EQ(pipes[0].MaximumPacketSize, 8);
    EXPECT_EQ(pipes[1].EndpointAddress, 0x02);
    EXPECT_EQ(pipes[1].PipeType, UsbdPipeTypeBulk);
    EXPECT_NE(pipes[0].PipeHandle, nullptr);
    EXPECT_NE(pipes[0].PipeHandle, pipes[1].PipeHandle);
    // The selection has to reach the device as well as the bus's own record of the current
    // configuration.
    EXPECT_EQ(dev_.configuredValue, 1);
    EXPECT_EQ(bus_->configuration(pdo_), 1);
    EXPECT_EQ(bus_->maximumTransferSize(pdo_, 0x81), 8u);
    EXPECT_EQ(bus_->maximumTransferSize(pdo_, 0x02), 8u);
    ExFreePool(urb);
}

TEST_F(BusTest, WriteHandsThePacketToTheDevice) {
    configure();
    uint8_t pkt[8] = {2, 9, 0, 0, 0, 0, 0, 0};
    URB u = transferUrb(out_, false, pkt, 8);
    EXPECT_EQ(submitSync(&u), STATUS_SUCCESS);
    EXPECT_EQ(u.UrbBulkOrInterruptTransfer.TransferBufferLength, 8u);
    ASSERT_EQ(dev_.written.size(), 1u);
    EXPECT_EQ(dev_.written[0], Bytes(pkt, pkt + 8));
    // From here the device refuses the packet, and its own status must come through as the status
    // of the write.
    dev_.writeStatus = kStatusIoTimeout;
    URB v = transferUrb(out_, false, pkt, 8);
    EXPECT_EQ(submitSync(&v), STATUS_IO_TIMEOUT);
}

TEST_F(BusTest, ReadPendsUntilThePacketComes) {
    configure();
    uint8_t buf[8] = {};
    URB u = transferUrb(in_, true, buf, 8);
    auto s = submit(&u);
    EXPECT_EQ(s->dispatch, STATUS_PENDING);
    // Once the run is idle no work is left that could still finish the read, so done() being false
    // means it is truly waiting for a packet.
    host::waitIdle();
    EXPECT_FALSE(s->done());
    EXPECT_EQ(bus_->pendingRequests(pdo_), 1u);
    send({kStatusSuccess, {2, 0x81, 1, 0, 0, 0, 0, 0}});
    EXPECT_EQ(s->wait(), STATUS_SUCCESS);
    EXPECT_EQ(u.UrbBulkOrInterruptTransfer.TransferBufferLength, 8u);
    EXPECT_EQ(buf[1], 0x81);
    EXPECT_EQ(bus_->pendingRequests(pdo_), 0u);
}

// Completions that arrive with no read pending are kept, failures included, and each later read
// uses up exactly one. The three reads therefore get 3 bytes, then a failure with length 0, then
// the full 8-byte packet.
TEST_F(BusTest, QueuedCompletionsServeLaterReadsInOrder) {
    configure();
    send({kStatusSuccess, {2, 0x83, 1}});  // short: 3 bytes
    send({kStatusUnsuccessful, {}});
    send({kStatusSuccess, {1, 6, 1, 2, 3, 4, 5, 6}});
    EXPECT_EQ(bus_->queuedIn(pdo_, 0x81), 3u);
    uint8_t buf[8] = {};
    URB a = transferUrb(in_, true, buf, 8);
    auto sa = submit(&a);
    EXPECT_EQ(sa->dispatch, STATUS_SUCCESS);  // completed at once
    EXPECT_EQ(sa->wait(), STATUS_SUCCESS);
    // The read asked for 8 bytes, and the short packet brings the length down to 3.
    EXPECT_EQ(a.UrbBulkOrInterruptTransfer.TransferBufferLength, 3u);
    URB b = transferUrb(in_, true, buf, 8);
    EXPECT_EQ(submitSync(&b), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(b.UrbBulkOrInterruptTransfer.TransferBufferLength, 0u);
    URB c = transferUrb(in_, true, buf, 8);
    EXPECT_EQ(submitSync(&c), STATUS_SUCCESS);
    EXPECT_EQ(buf[7], 6);
    EXPECT_EQ(bus_->queuedIn(pdo_, 0x81), 0u);
}

// The packets a device queues in one call are matched with the pending reads
// once that call has returned: each read gets its own packet, in order, and
// what is left waits for the next read.
TEST_F(BusTest, PacketsQueuedInOneDeviceCallServeThePendingReadsInOrder) {
    configure();
    uint8_t b1[8] = {}, b2[8] = {}, b3[8] = {};
    URB u1 = transferUrb(in_, true, b1, 8), u2 = transferUrb(in_, true, b2, 8);
    auto s1 = submit(&u1);
    auto s2 = submit(&u2);
    // Three packets meet two pending reads: packet 1 goes to u1, packet 2 to u2, and packet 3
    // stays queued until u3 asks for it. Byte 2 of each packet holds its number, so the buffers
    // show who got which.
    bus_->callDevice(pdo_, [&] {
        for (uint8_t i = 1; i <= 3; ++i) dev_.port->sendIn(0x81, {kStatusSuccess, {1, 1, i, 0, 0, 0, 0, 0}});
        EXPECT_EQ(bus_->queuedIn(pdo_, 0x81), 3u);  // nothing completes inside the call
    });
    EXPECT_EQ(s1->wait(), STATUS_SUCCESS);
    EXPECT_EQ(s2->wait(), STATUS_SUCCESS);
    EXPECT_EQ(b1[2], 1);
    EXPECT_EQ(b2[2], 2);
    EXPECT_EQ(bus_->queuedIn(pdo_, 0x81), 1u);
    URB u3 = transferUrb(in_, true, b3, 8);
    EXPECT_EQ(submitSync(&u3), STATUS_SUCCESS);
    EXPECT_EQ(b3[2], 3);
    EXPECT_EQ(bus_->pendingRequests(pdo_), 0u);
}

// An abort works on requests, not on data: reads waiting on the pipe end as cancelled, while
// packets the device has already queued stay for the next read.
TEST_F(BusTest, AbortEndsPendingReadsButKeepsQueuedPackets) {
    configure();
    uint8_t b1[8], b2[8];
    URB u1 = transferUrb(in_, true, b1, 8), u2 = transferUrb(in_, true, b2, 8);
    auto s1 = submit(&u1);
    auto s2 = submit(&u2);
    URB ab = pipeUrb(URB_FUNCTION_ABORT_PIPE, in_);
    // The abort itself succeeds; the cancelled status belongs to the two reads it ended.
    EXPECT_EQ(submitSync(&ab), STATUS_SUCCESS);
    EXPECT_EQ(s1->wait(), STATUS_CANCELLED);
    EXPECT_EQ(s2->wait(), STATUS_CANCELLED);
    EXPECT_EQ(u1.UrbHeader.Status, USBD_STATUS_CANCELED);
    // The device hears of the abort once, by endpoint address, although two reads were pending.
    EXPECT_EQ(dev_.aborted, std::vector<uint8_t>{0x81});
    // A packet queued after the abort goes to the next read, and one queued
    // before an abort with no read pending survives it.
    send({kStatusSuccess, {2, 0x81, 0, 0, 0, 0, 0, 0}});
    // This time no read is pending and one packet is queued, so the abort has nothing to end and
    // must leave the packet alone.
    URB ab2 = pipeUrb(URB_FUNCTION_ABORT_PIPE, in_);
    EXPECT_EQ(submitSync(&ab2), STATUS_SUCCESS);
    URB u3 = transferUrb(in_, true, b1, 8);
    EXPECT_EQ(submitSync(&u3), STATUS_SUCCESS);
    EXPECT_EQ(b1[1], 0x81);
}

TEST_F(BusTest, CancellingAPendingReadCompletesItCancelled) {
    configure();
    uint8_t buf[8];
    URB u = transferUrb(in_, true, buf, 8);
    auto s = submit(&u);
    // IoCancelIrp returns TRUE only if the IRP had a cancel routine set, so this also shows that
    // the read was pending in a cancellable state.
    EXPECT_TRUE(IoCancelIrp(s->irp));
    EXPECT_EQ(s->wait(), STATUS_CANCELLED);
    EXPECT_EQ(u.UrbHeader.Status, USBD_STATUS_CANCELED);
    // The next packet is not lost to the cancelled read.
    send({kStatusSuccess, {2, 0x84}});
    URB v = transferUrb(in_, true, buf, 8);
    EXPECT_EQ(submitSync(&v), STATUS_SUCCESS);
    EXPECT_EQ(buf[1], 0x84);
}

TEST_F(BusTest, VendorRequestCarriesItsDataStage) {
    URB u;
    // Zeroed transfer flags mean the data stage goes from host to device, which is why the setup
    // packet below has request type 0x40: host to device, vendor, addressed to the device.
    std::memset(&u, 0, sizeof u);
    uint8_t data[4] = {1, 2, 3, 4};
    u.UrbHeader.Length = URB_SIZE_CONTROL;
    u.UrbHeader.Function = URB_FUNCTION_VENDOR_DEVICE;
    u.UrbControlVendorClassRequest.Request = 0x13;
    u.UrbControlVendorClassRequest.Value = 2;
    u.UrbControlVendorClassRequest.Index = 0x3000;
    u.UrbControlVendorClassRequest.TransferBuffer = data;
    u.UrbControlVendorClassRequest.TransferBufferLength = 4;
    EXPECT_EQ(submitSync(&u), STATUS_SUCCESS);
    ASSERT_EQ(dev_.setups.size(), 1u);
    EXPECT_EQ(dev_.setups[0].requestType, 0x40);
    EXPECT_EQ(dev_.setups[0].request, 0x13);
    EXPECT_EQ(dev_.setups[0].value, 2);
    EXPECT_EQ(dev_.setups[0].index, 0x3000);
    EXPECT_EQ(dev_.setups[0].length, 4);
    EXPECT_EQ(dev_.controlData[0], Bytes(data, data + 4));
    // A failure of the device is the request's status.
    dev_.controlStatus = kStatusUnsuccessful;
    URB v = u;
    EXPECT_EQ(submitSync(&v), STATUS_UNSUCCESSFUL);
}

TEST_F(BusTest, VendorRequestTheDeviceNeverEndsCanBeCancelled) {
    // The device now keeps the completion callback in heldDone instead of calling it, so the
    // request stays open until something else ends it.
    dev_.completeControls = false;
    URB u;
    std::memset(&u, 0, sizeof u);
    u.UrbHeader.Length = URB_SIZE_CONTROL;
    u.UrbHeader.Function = URB_FUNCTION_VENDOR_DEVICE;
    u.UrbControlVendorClassRequest.Request = 0x0F;
    auto s = submit(&u);
    EXPECT_EQ(s->dispatch, STATUS_PENDING);
    // Letting time pass shows that the bus does not end the request by itself in that span; the
    // cancel has to do it.
    host::advance(5000);
    EXPECT_FALSE(s->done());
    IoCancelIrp(s->irp);
    EXPECT_EQ(s->wait(), STATUS_CANCELLED);
    // The device's late answer finds nothing to complete.
    bus_->callDevice(pdo_, [&] { dev_.heldDone(kStatusSuccess, {}); });
    // Lets whatever the late answer set off run to its end while u and s still exist, so that a
    // second completion would happen inside this test.
    host::waitIdle();
}

// One row of the refusal table. make fills in a zeroed URB and is given both live pipe handles and
// a 16-byte buffer; status is the expected NTSTATUS and usbd the status expected in the URB
// header. Since make is a plain function pointer, the lambdas in the table cannot capture
// anything.
struct Malformed {
    const char* what;
    void (*make)(URB* u, USBD_PIPE_HANDLE in, USBD_PIPE_HANDLE out, uint8_t* buf);
    NTSTATUS status;
    USBD_STATUS usbd;
};

class BusMalformed : public BusTest, public ::testing::WithParamInterface<Malformed> {};

// The dispatch status must equal the final one, so a malformed request is refused on the spot and
// never left pending, and nothing of it may reach the device as a write.
TEST_P(BusMalformed, IsRefusedWithAClearStatus) {
    configure();
    // Sixteen bytes back the longest transfer in the table, so that row is refused for the pipe's
    // limit and not for a buffer that is too small.
    uint8_t buf[16] = {};
    URB u;
    std::memset(&u, 0, sizeof u);
    GetParam().make(&u, in_, out_, buf);
    auto s = submit(&u);
    EXPECT_EQ(s->dispatch, GetParam().status) << GetParam().what;
    EXPECT_EQ(s->wait(), GetParam().status) << GetParam().what;
    EXPECT_EQ(u.UrbHeader.Status, GetParam().usbd) << GetParam().what;
    EXPECT_TRUE(dev_.written.empty());
}

// Fills in a bulk or interrupt transfer for the table rows. It checks nothing, so a row can pass a
// null buffer, a wrong pipe or a direction that does not fit the pipe.
void Transfer(URB* u, USBD_PIPE_HANDLE pipe, bool in, uint8_t* buf, ULONG len) {
    u->UrbHeader.Length = URB_SIZE_TRANSFER;
    u->UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    u->UrbBulkOrInterruptTransfer.PipeHandle = pipe;
    u->UrbBulkOrInterruptTransfer.TransferFlags = in ? USBD_TRANSFER_DIRECTION_IN : 0;
    u->UrbBulkOrInterruptTransfer.TransferBuffer = buf;
    u->UrbBulkOrInterruptTransfer.TransferBufferLength = len;
}

// A new row needs both statuses: several rows share STATUS_INVALID_PARAMETER, and a bad handle is
// told apart from other bad arguments only by the USBD status.
INSTANTIATE_TEST_SUITE_P(
    Urbs, BusMalformed,
    ::testing::Values(
        Malformed{"unknown function",
                  [](URB* u, USBD_PIPE_HANDLE, USBD_PIPE_HANDLE, uint8_t*) {
                      u->UrbHeader.Length = URB_SIZE_CONTROL;
                      u->UrbHeader.Function = 0x0077;
                  },
                  STATUS_NOT_SUPPORTED, USBD_STATUS_INVALID_URB_FUNCTION},
        Malformed{"transfer header length 70",
                  [](URB* u, USBD_PIPE_HANDLE, USBD_PIPE_HANDLE o, uint8_t* b) {
                      Transfer(u, o, false, b, 8);
                      // Overwrites the length that Transfer has just set, so the call must come
                      // first; the rest is an ordinary 8-byte write.
                      u->UrbHeader.Length = 70;
                  },
                  STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER},
        Malformed{"descriptor header length 72",
                  [](URB* u, USBD_PIPE_HANDLE, USBD_PIPE_HANDLE, uint8_t* b) {
                      u->UrbHeader.Length = 72;
                      u->UrbHeader.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
                      u->UrbControlDescriptorRequest.DescriptorType = 1;
                      u->UrbControlDescriptorRequest.TransferBuffer = b;
                      u->UrbControlDescriptorRequest.TransferBufferLength = 8;
                  },
                  STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER},
        Malformed{"abort header length 16",
                  [](URB* u, USBD_PIPE_HANDLE i, USBD_PIPE_HANDLE, uint8_t*) {
                      // The pipe handle is a live one, so the header length alone is the reason
                      // for the refusal.
                      u->UrbHeader.Length = 16;
                      u->UrbHeader.Function = URB_FUNCTION_ABORT_PIPE;
                      u->UrbPipeRequest.PipeHandle = i;
                  },
                  STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER},
        Malformed{"pipe handle never given out",
                  [](URB* u, USBD_PIPE_HANDLE, USBD_PIPE_HANDLE, uint8_t* b) {
                      // The test's own buffer address is a readable pointer but not a handle from
                      // the bus, so handles have to be recognised by value and not by whether they
                      // point at memory.
                      Transfer(u, reinterpret_cast<USBD_PIPE_HANDLE>(b), false, b, 8);
                  },
                  STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PIPE_HANDLE},
        Malformed{"abort of an unknown pipe",
                  [](URB* u, USBD_PIPE_HANDLE, USBD_PIPE_HANDLE, uint8_t*) {
                      u->UrbHeader.Length = URB_SIZE_PIPE;
                      u->UrbHeader.Function = URB_FUNCTION_ABORT_PIPE;
                      // A small made-up value: following it as a pointer would fault, so the bus
                      // must look it up first.
                      u->UrbPipeRequest.PipeHandle = reinterpret_cast<USBD_PIPE_HANDLE>(0x10);
                  },
                  STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PIPE_HANDLE},
        Malformed{"transfer without a buffer",
                  [](URB* u, USBD_PIPE_HANDLE, USBD_PIPE_HANDLE o, uint8_t*) { Transfer(u, o, false, nullptr, 8); },
                  STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER},
        Malformed{"transfer longer than the pipe's maximum",
                  [](URB* u, USBD_PIPE_HANDLE, USBD_PIPE_HANDLE o, uint8_t* b) { Transfer(u, o, false, b, 16); },
                  STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER},
        Malformed{"read on the output pipe",
                  [](URB* u, USBD_PIPE_HANDLE, USBD_PIPE_HANDLE o, uint8_t* b) { Transfer(u, o, true, b, 8); },
                  STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER},
        Malformed{"vendor request without a buffer",
                  [](URB* u, USBD_PIPE_HANDLE, USBD_PIPE_HANDLE, uint8_t*) {
                      u->UrbHeader.Length = URB_SIZE_CONTROL;
                      u->UrbHeader.Function = URB_FUNCTION_VENDOR_DEVICE;
                      // The buffer pointer stays null from the memset, which contradicts a data
                      // stage of 4 bytes.
                      u->UrbControlVendorClassRequest.TransferBufferLength = 4;
                  },
                  STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER},
        Malformed{"select configuration with an interface record past the URB",
                  [](URB* u, USBD_PIPE_HANDLE, USBD_PIPE_HANDLE, uint8_t* b) {
                      // The header length covers the plain structure, whose interface record has
                      // room for one pipe. The record claims the size for two and so would end
                      // beyond the URB.
                      u->UrbHeader.Length = static_cast<USHORT>(sizeof(struct _URB_SELECT_CONFIGURATION));
                      u->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
                      u->UrbSelectConfiguration.ConfigurationDescriptor =
                          reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(b);
                      u->UrbSelectConfiguration.Interface.Length =
                          static_cast<USHORT>(USBD_INTERFACE_INFORMATION_SIZE(2));  // two pipes do not fit
                  },
                  STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER}));

// Selecting a configuration again gives out new handles even though the descriptors have not
// changed. The handles must differ, or a stale one would silently work on the new pipe.
TEST_F(BusTest, OldPipeHandlesDieWithANewConfiguration) {
    configure();
    USBD_PIPE_HANDLE old = out_;
    configure();
    EXPECT_NE(old, out_);
    uint8_t pkt[8] = {};
    URB u = transferUrb(old, false, pkt, 8);
    EXPECT_EQ(submitSync(&u), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(u.UrbHeader.Status, USBD_STATUS_INVALID_PIPE_HANDLE);
}

// The unplug ends the waiting read itself, and everything sent afterwards that needs the device is
// refused with the same status. A test that holds a Submission across disconnect() can therefore
// rely on wait() returning.
TEST_F(BusTest, UnpluggedDeviceFailsPendingAndNewTransfers) {
    configure();
    uint8_t buf[8];
    URB u = transferUrb(in_, true, buf, 8);
    auto s = submit(&u);
    bus_->disconnect(pdo_);
    EXPECT_EQ(s->wait(), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(u.UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
    EXPECT_TRUE(dev_.disconnected);
    URB w = transferUrb(out_, false, buf, 8);
    auto sw = submit(&w);
    EXPECT_EQ(sw->dispatch, STATUS_DEVICE_NOT_CONNECTED);
    URB d = descriptorUrb(USB_DEVICE_DESCRIPTOR_TYPE, buf, 8);
    EXPECT_EQ(submitSync(&d), STATUS_DEVICE_NOT_CONNECTED);
    // Aborting what is gone is harmless; PnP requests still complete.
    URB ab = pipeUrb(URB_FUNCTION_ABORT_PIPE, in_);
    EXPECT_EQ(submitSync(&ab), STATUS_SUCCESS);
    EXPECT_EQ(host::sendPnp(pdo_, IRP_MN_QUERY_STOP_DEVICE), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(host::sendPnp(pdo_, IRP_MN_SURPRISE_REMOVAL), STATUS_SUCCESS);
}

// The device goes between the bus's first look at it and the moment the
// request is put on the pending list (the trace line of a vendor request is
// written in between): the unplug has swept the list already, so the request
// must fail then and there instead of pending for ever.
TEST_F(BusTest, ARequestThatMeetsTheUnplugOnItsWayInEndsAtOnce) {
    // The unplug runs from inside the bus's own trace call, on the path of the request being
    // submitted. Lines with "done" are passed over so that the trace of a request's end does not
    // trigger it.
    bus_->setTrace([&](const std::string& line) {
        if (line.rfind("CTRL vendor ", 0) == 0 && line.find("done") == std::string::npos) bus_->disconnect(pdo_);
    });
    URB u;
    std::memset(&u, 0, sizeof u);
    u.UrbHeader.Length = URB_SIZE_CONTROL;
    u.UrbHeader.Function = URB_FUNCTION_VENDOR_DEVICE;
    u.UrbControlVendorClassRequest.Request = 0x0F;
    auto s = submit(&u);
    host::waitIdle();
    // The hook comes off before the clean-up below, which may write trace lines of its own.
    bus_->setTrace(nullptr);
    EXPECT_TRUE(dev_.disconnected);
    // The state is noted before the clean-up, because the cancel below would complete the request
    // and hide that it had been left pending.
    const bool done = s->done();
    if (!done) {
        IoCancelIrp(s->irp);  // so that the run can end
        s->wait();
    }
    ASSERT_TRUE(done) << "left pending on a device that is gone";
    EXPECT_EQ(s->irp->IoStatus.Status, STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(u.UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
    EXPECT_TRUE(dev_.setups.empty()) << "the device is not asked";
}

// A bus driver is the lowest one for its device object, so it completes PnP and power requests
// itself instead of passing them down. STATUS_NOT_SUPPORTED is the status a PnP request starts
// with and keeps when the bus driver does not handle it.
TEST_F(BusTest, PnpAndPowerAsABusDriverDoes) {
    EXPECT_EQ(host::startDevice(pdo_), STATUS_SUCCESS);
    EXPECT_EQ(host::sendPnp(pdo_, IRP_MN_QUERY_REMOVE_DEVICE), STATUS_NOT_SUPPORTED);
    DEVICE_CAPABILITIES caps{};
    EXPECT_EQ(host::queryCapabilities(pdo_, &caps), STATUS_SUCCESS);
    EXPECT_EQ(caps.Removable, 1u);
    EXPECT_EQ(caps.SurpriseRemovalOK, 0u);
    // The working state maps to full power and S3 to D3, so the device is expected to lose power
    // across the sleep and wake requested below.
    EXPECT_EQ(caps.DeviceState[PowerSystemWorking], PowerDeviceD0);
    EXPECT_EQ(caps.DeviceState[PowerSystemSleeping3], PowerDeviceD3);
    EXPECT_EQ(host::setSystemPower(pdo_, PowerSystemSleeping3), STATUS_SUCCESS);
    EXPECT_EQ(host::setSystemPower(pdo_, PowerSystemWorking), STATUS_SUCCESS);
}


// The bus reports arguments a request's contract fixes: only string
// descriptors come in languages.
class BusRecorded : public BusTest {
protected:
    // Creates the run itself because violationsFatal has to be in the options the Run is built
    // from. With it off, a violation is recorded for the test to read through host::violations().
    void SetUp() override {
        host::RunOptions o;
        o.violationsFatal = false;
        run_ = std::make_unique<host::Run>(o);
        bus_ = std::make_unique<UsbBus>();
        pdo_ = bus_->plug(&dev_);
        ASSERT_NE(pdo_, nullptr);
    }
};

TEST_F(BusRecorded, ADeviceDescriptorRequestWithALanguageIdIsRefusedAndReported) {
    // Language 0 goes first as the control case: it must succeed and leave the violation list
    // empty, so the single entry found in the second round can only come from 0x0409.
    for (USHORT language : {0, 0x0409}) {
        SCOPED_TRACE(language);
        uint8_t buf[18] = {};
        URB u;
        std::memset(&u, 0, sizeof u);
        u.UrbHeader.Length = URB_SIZE_CONTROL;
        u.UrbHeader.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
        u.UrbControlDescriptorRequest.DescriptorType = USB_DEVICE_DESCRIPTOR_TYPE;
        u.UrbControlDescriptorRequest.LanguageId = language;
        u.UrbControlDescriptorRequest.TransferBuffer = buf;
        u.UrbControlDescriptorRequest.TransferBufferLength = sizeof buf;
        NTSTATUS s = submitSync(&u);
        if (language == 0) {
            EXPECT_EQ(s, STATUS_SUCCESS);
            EXPECT_TRUE(host::violations().empty());
            continue;
        }
        EXPECT_EQ(s, STATUS_INVALID_PARAMETER);
        EXPECT_EQ(u.UrbHeader.Status, USBD_STATUS_INVALID_PARAMETER);
        ASSERT_EQ(host::violations().size(), 1u);
        EXPECT_EQ(host::violations()[0].kind, "bad argument");
        // The report prints the language in decimal: 0x0409 is 1033.
        EXPECT_NE(host::violations()[0].report.find("descriptor type 1 with language id 1033"), std::string::npos)
            << host::violations()[0].report;
    }
}

}  // namespace
}  // namespace vx::usb::testing
