// A system without WDM 1.10: the smart card library makes the device's
// link; the device's removal deletes it, so that the name is free again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/device/driver_entry.h"
#include "emu/reader/reader.h"
#include "host/kernel/host.h"
#include "tools/stack/stack.h"

namespace {

// Plugs one reader after another into a stack set up without WDM 1.10 and follows the symbolic
// link to each. Links are found by their target, the device's name, so the test need not know the
// link's own name beforehand. The order matters: the first reader is unplugged before the second
// is plugged, so that the second can get the same link name.
std::vector<vx::host::SymbolicLink> LinksTo(const std::string& target) {
    std::vector<vx::host::SymbolicLink> found;
    for (const auto& l : vx::host::symbolicLinks())
        if (l.target == target) found.push_back(l);
    return found;
}

TEST(OlderSystem, TheLinkTheLibraryMadeGoesWithTheDeviceAndItsNameServesTheNextReader) {
    vx::stack::StackOptions options;
    options.wdm110 = false;
    vx::stack::Stack s(options);
    ASSERT_EQ(s.load(DriverEntry), STATUS_SUCCESS);
    vx::emu::Reader first;
    PDEVICE_OBJECT pdo = nullptr;
    ASSERT_EQ(s.plug(&first, &pdo), STATUS_SUCCESS);
    // Read while the device exists; the name is needed again after the unplug to look for leftover
    // links.
    const std::string device = vx::host::deviceName(s.functionDevice(pdo));
    const auto links = LinksTo(device);
    ASSERT_EQ(links.size(), 1u) << "the library links " << device;
    vx::host::Handle handle;
    ASSERT_EQ(vx::host::openDevice(links[0].link, &handle), STATUS_SUCCESS) << "the link opens the reader";
    handle.close();

    ASSERT_TRUE(NT_SUCCESS(s.unplug(pdo)));
    EXPECT_TRUE(LinksTo(device).empty()) << "the link outlived the device";
    // Also catches a link left with another target.
    EXPECT_TRUE(vx::host::symbolicLinks().empty());

    vx::emu::Reader second;
    ASSERT_EQ(s.plug(&second, &pdo), STATUS_SUCCESS);
    const auto again = LinksTo(vx::host::deviceName(s.functionDevice(pdo)));
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].link, links[0].link) << "the next reader gets the name back";
    ASSERT_TRUE(NT_SUCCESS(s.unplug(pdo)));
    s.unload();
    EXPECT_EQ(s.leakReport(), "");
}

}  // namespace
