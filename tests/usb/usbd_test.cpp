/*
 * Tests the two USBD helpers a driver needs to select a configuration: the search for an interface
 * descriptor and the building of the select-configuration URB. Small builders put descriptor bytes
 * together, and the tests feed them to the search, whose results then go into the list for the
 * create call. Tests that build a URB open a host::Run first, as its memory comes from pool, and
 * finish by checking that the run has nothing to report.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "driver/platform/usb.h"
#include "host/kernel/host.h"

namespace {
namespace host = vx::host;

// Joins the parts behind a 9-byte configuration header. The total length in bytes 2 and 3 is
// filled in last, low byte first, because the search uses it as its limit.
std::vector<uint8_t> Config(std::vector<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> c = {0x09, 0x02, 0, 0, 1, 1, 0, 0x80, 0x32};
    for (auto& p : parts) c.insert(c.end(), p.begin(), p.end());
    c[2] = static_cast<uint8_t>(c.size());
    c[3] = static_cast<uint8_t>(c.size() >> 8);
    return c;
}
// eps is only the endpoint count the descriptor claims; the caller adds the matching Ep parts, or
// leaves them out.
std::vector<uint8_t> Iface(uint8_t n, uint8_t alt, uint8_t eps, uint8_t cls = 0xFF) {
    return {0x09, 0x04, n, alt, eps, cls, 0, 0, 0};
}
// A bulk endpoint with 8-byte packets. Bit 7 of the address gives the direction: 0x81 is IN, 0x02
// is OUT.
std::vector<uint8_t> Ep(uint8_t addr) { return {0x07, 0x05, addr, 0x02, 0x08, 0x00, 0x00}; }

PUSB_CONFIGURATION_DESCRIPTOR Cd(std::vector<uint8_t>& c) {
    return reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(c.data());
}

TEST(UsbdParse, FindsTheMatchingInterface) {
    auto c = Config({Iface(0, 1, 1), Ep(0x83), Iface(0, 0, 2), Ep(0x81), Ep(0x02), Iface(1, 0, 0, 3)});
    auto* id = USBD_ParseConfigurationDescriptorEx(Cd(c), Cd(c), 0, 0, -1, -1, -1);
    ASSERT_NE(id, nullptr);
    // The match starts at offset 25, after the header (9), the interface with alternate setting 1
    // (9) and its endpoint (7).
    EXPECT_EQ(reinterpret_cast<uint8_t*>(id) - c.data(), 9 + 9 + 7);
    EXPECT_EQ(id->bNumEndpoints, 2);
    auto* cls3 = USBD_ParseConfigurationDescriptorEx(Cd(c), Cd(c), -1, -1, 3, -1, -1);
    ASSERT_NE(cls3, nullptr);
    EXPECT_EQ(cls3->bInterfaceNumber, 1);
    // Starting past the first match finds the next one.
    auto* any = USBD_ParseConfigurationDescriptorEx(Cd(c), Cd(c), 0, -1, -1, -1, -1);
    ASSERT_NE(any, nullptr);
    EXPECT_EQ(any->bAlternateSetting, 1);
    auto* next = USBD_ParseConfigurationDescriptorEx(Cd(c), reinterpret_cast<uint8_t*>(any) + 9, 0, -1, -1, -1, -1);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->bAlternateSetting, 0);
}

TEST(UsbdParse, NoMatchOrABrokenDescriptorGivesNone) {
    auto onlyAlt1 = Config({Iface(0, 1, 2), Ep(0x81), Ep(0x02)});
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(Cd(onlyAlt1), Cd(onlyAlt1), 0, 0, -1, -1, -1), nullptr);
    // A zero-length descriptor ends the walk instead of looping.
    auto zero = Config({{0x00, 0x24}, Iface(0, 0, 0)});
    // The matching interface lies behind the zero-length entry, so finding none shows that the
    // walk stopped there.
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(Cd(zero), Cd(zero), 0, 0, -1, -1, -1), nullptr);
    // An interface that runs past wTotalLength is not read.
    auto cut = Config({Iface(0, 0, 2)});
    // Twelve bytes cover the header and only 3 of the interface's 9.
    cut[2] = 12;
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(Cd(cut), Cd(cut), 0, 0, -1, -1, -1), nullptr);
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(nullptr, nullptr, 0, 0, -1, -1, -1), nullptr);
}

TEST(UsbdCreate, BuildsOneRecordPerInterfaceWithRoomForItsPipes) {
    host::Run run;
    auto c = Config({Iface(0, 0, 2), Ep(0x81), Ep(0x02), Iface(1, 0, 3), Ep(0x83), Ep(0x04), Ep(0x85)});
    auto* i0 = USBD_ParseConfigurationDescriptorEx(Cd(c), Cd(c), 0, 0, -1, -1, -1);
    auto* i1 = USBD_ParseConfigurationDescriptorEx(Cd(c), Cd(c), 1, 0, -1, -1, -1);
    // The entry with a null descriptor ends the list.
    USBD_INTERFACE_LIST_ENTRY list[3] = {{i0, nullptr}, {i1, nullptr}, {nullptr, nullptr}};
    PURB urb = USBD_CreateConfigurationRequestEx(Cd(c), list);
    ASSERT_NE(urb, nullptr);
    // Counts from the offset of Interface, since the structure's size already includes one
    // interface record.
    size_t expect = offsetof(struct _URB_SELECT_CONFIGURATION, Interface) + USBD_INTERFACE_INFORMATION_SIZE(2) +
                    USBD_INTERFACE_INFORMATION_SIZE(3);
    EXPECT_EQ(urb->UrbHeader.Length, expect);
    EXPECT_EQ(urb->UrbHeader.Function, URB_FUNCTION_SELECT_CONFIGURATION);
    EXPECT_EQ(urb->UrbSelectConfiguration.ConfigurationDescriptor, Cd(c));
    ASSERT_EQ(list[0].Interface, &urb->UrbSelectConfiguration.Interface);
    EXPECT_EQ(list[0].Interface->Length, USBD_INTERFACE_INFORMATION_SIZE(2));
    EXPECT_EQ(list[0].Interface->NumberOfPipes, 2u);
    // Records lie back to back, so each one's Length leads to the next.
    EXPECT_EQ(reinterpret_cast<uint8_t*>(list[1].Interface),
              reinterpret_cast<uint8_t*>(list[0].Interface) + list[0].Interface->Length);
    EXPECT_EQ(list[1].Interface->InterfaceNumber, 1);
    EXPECT_EQ(list[1].Interface->NumberOfPipes, 3u);
    ExFreePool(urb);
    // A list with nothing but its terminator names no interface, and no URB is built.
    USBD_INTERFACE_LIST_ENTRY empty[1] = {{nullptr, nullptr}};
    EXPECT_EQ(USBD_CreateConfigurationRequestEx(Cd(c), empty), nullptr);
    EXPECT_EQ(run.checkNow(), "");
}

TEST(UsbdCreate, FailsCleanlyWithoutPool) {
    host::Run run;
    auto c = Config({Iface(0, 0, 2), Ep(0x81), Ep(0x02)});
    auto* i0 = USBD_ParseConfigurationDescriptorEx(Cd(c), Cd(c), 0, 0, -1, -1, -1);
    USBD_INTERFACE_LIST_ENTRY list[2] = {{i0, nullptr}, {nullptr, nullptr}};
    // Set after the parsing, so that the failure hits the URB's allocation.
    host::failNthAllocation(1);
    EXPECT_EQ(USBD_CreateConfigurationRequestEx(Cd(c), list), nullptr);
    // The entry must stay null, as there is no record to point at.
    EXPECT_EQ(list[0].Interface, nullptr);
    EXPECT_EQ(run.checkNow(), "");
}

}  // namespace
