/*
 * Filters log text by a cached bit mask and writes it through log_msg. The first LogMask call
 * fills the cache through ReloadLogMask, and later calls only load the atomic. Log tests the mask,
 * picks a priority and writes the text line by line.
 */
#include "pcsc/log.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "pcsc/pcsc_lite.h"

namespace vx::pcsc {

namespace {

constexpr const char* kVariable = "LIBVORTANEX_ifdLogLevel";
// -1 means not read yet; a real mask is 0 to 255.
std::atomic<int> g_mask{-1};
std::atomic<bool> g_badValue{false};

unsigned ReadMask() {
    const char* v = std::getenv(kVariable);
    if (!v || !*v) return kLogDefault;
    errno = 0;
    char* end = nullptr;
    const unsigned long m = std::strtoul(v, &end, 0);
    // Base 0 also takes hex and octal, so 0x0F gives 15. Trailing characters leave *end non-zero,
    // and "-1" wraps to a huge value above 0xFF.
    if (errno || *end || m > 0xFF) {
        g_badValue = true;
        return kLogDefault;
    }
    return static_cast<unsigned>(m);
}

int Priority(unsigned bit) {
    if (bit & kLogCritical) return PCSC_LOG_CRITICAL;
    if (bit & kLogInfo) return PCSC_LOG_INFO;
    return PCSC_LOG_DEBUG;
}

}  // namespace

unsigned LogMask() {
    int m = g_mask.load(std::memory_order_acquire);
    if (m >= 0) return static_cast<unsigned>(m);
    ReloadLogMask();
    return static_cast<unsigned>(g_mask.load(std::memory_order_acquire));
}

void ReloadLogMask() {
    g_badValue = false;
    g_mask.store(static_cast<int>(ReadMask()), std::memory_order_release);
    if (g_badValue)
        log_msg(PCSC_LOG_CRITICAL, "vortanex: %s is not a number from 0 to 255; logging with %u", kVariable,
                kLogDefault);
}

void Log(unsigned bit, const std::string& text) {
    if (!LogOn(bit)) return;
    const int priority = Priority(bit);
    size_t at = 0;
    // With <=, empty text still writes one line, and "a\n" writes "a" and then an empty line.
    while (at <= text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        const std::string line = text.substr(at, nl - at);
        log_msg(priority, "vortanex: %s", line.c_str());
        at = nl + 1;
    }
}

std::string LunText(uint64_t lun) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "reader 0x%05llX", static_cast<unsigned long long>(lun));
    return buf;
}

}  // namespace vx::pcsc
