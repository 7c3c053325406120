// A lock over a few hundred instructions at most, never held across a wait
// or a call out, and taken often: a spin lock (one atomic exchange to take
// it, a store to give it back); a thread that finds it taken spins a little,
// then yields its processor between tries. Usable with std::lock_guard.
#pragma once

#include <atomic>
#include <thread>

namespace vx::host {

class ShortLock {
public:
    void lock() {
        for (int i = 0; taken_.exchange(true, std::memory_order_acquire); ++i) {
            while (taken_.load(std::memory_order_relaxed)) {
                if (++i < 128) {
#if defined(__x86_64__) || defined(__i386__)
                    __builtin_ia32_pause();
#endif
                } else {
                    std::this_thread::yield();
                }
            }
        }
    }
    void unlock() { taken_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> taken_{false};
};

}  // namespace vx::host
