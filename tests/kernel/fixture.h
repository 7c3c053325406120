// A small driver for exercising the host kernel: one device per test whose
// dispatch routine does what the test asks.
#pragma once

#include <gtest/gtest.h>

#include <functional>

#include "host/kernel/host.h"

namespace vx::host::test {

// Recorded violations, end checks run by the test itself.
inline RunOptions recorded(ClockMode clock = ClockMode::Virtual) {
    RunOptions o;
    o.clock = clock;
    o.violationsFatal = false;
    return o;
}

// A driver whose every dispatch calls the test's function.
struct TestDriver {
    static inline std::function<NTSTATUS(PDEVICE_OBJECT, PIRP)> onDispatch;
    static NTSTATUS dispatch(PDEVICE_OBJECT d, PIRP irp) { return onDispatch(d, irp); }

    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT device = nullptr;

    explicit TestDriver(const char* name = "\\Device\\Test0") {
        driver = createHostDriver("testdrv");
        for (auto& f : driver->MajorFunction) f = dispatch;
        UNICODE_STRING n;
        std::u16string w = toUtf16(name);
        RtlInitUnicodeString(&n, reinterpret_cast<PCWSTR>(w.c_str()));
        EXPECT_EQ(IoCreateDevice(driver, 16, &n, FILE_DEVICE_UNKNOWN, 0, FALSE, &device), STATUS_SUCCESS);
        onDispatch = [](PDEVICE_OBJECT, PIRP irp) {
            irp->IoStatus.Status = STATUS_SUCCESS;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return STATUS_SUCCESS;
        };
    }
    ~TestDriver() {
        if (device && deviceAlive(device)) IoDeleteDevice(device);
        deleteHostDriver(driver);
        onDispatch = nullptr;
    }
};

}  // namespace vx::host::test
