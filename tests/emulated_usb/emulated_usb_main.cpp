// vx-emulated-usb: runs a command with the emulated VORTANEX reader plugged
// in, as a USB device that libusb finds and opens (umockdev's testbed and
// preload; the reader model of emu/reader behind usbfs).
//
//   vx-emulated-usb [--card PROFILE|none] [--busy] [--control FIFO] [--] CMD [ARG...]
//
// --card      the virtual card in the slot (default t1; none for an empty slot)
// --busy      the device refuses to have its interface claimed (in use)
// --control   a FIFO created for the run; each line written to it is done at
//             once: "insert PROFILE", "remove" (the card), "unplug" (the reader)
// The command runs with umockdev's preload; its exit status is this
// program's (127 when it cannot be started, 2 for a wrong command line).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "emu/cards/card.h"
#include "emu/reader/reader.h"
#include "tests/emulated_usb/emulated_usb.h"
#include "tests/emulated_usb/preload.h"

namespace {

pid_t g_child = -1;

void Forward(int sig) {
    if (g_child > 0) kill(g_child, sig);
}

int Usage(const char* why) {
    std::cerr << "vx-emulated-usb: " << why << "\n"
              << "Usage: vx-emulated-usb [--card PROFILE|none] [--busy] [--control FIFO] [--] CMD [ARG...]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // The testbed sends its uevents through libudev in this process, which
    // finds the device in the testbed only under the preload.
    vx::testing::EnsureUmockdevPreload(argv);
    std::string card = "t1", control;
    vx::testing::EmulatedUsbOptions options;
    int at = 1;
    for (; at < argc; ++at) {
        std::string a = argv[at];
        if (a == "--") {
            ++at;
            break;
        }
        if (a == "--card" && at + 1 < argc) card = argv[++at];
        else if (a == "--control" && at + 1 < argc) control = argv[++at];
        else if (a == "--busy") options.claimBusy = true;
        else if (a == "--help" || a == "-h") {
            Usage("runs a command with the emulated reader plugged in");
            return 0;
        }
        else if (!a.empty() && a[0] == '-') return Usage(("unknown option " + a).c_str());
        else break;
    }
    if (at >= argc) return Usage("no command given");

    vx::emu::Reader reader;
    if (card != "none") {
        std::unique_ptr<vx::emu::Card> c = vx::emu::MakeCard(card);
        if (!c) return Usage(("unknown card profile " + card).c_str());
        reader.insertCard(std::move(c));
    }
    vx::testing::EmulatedUsb usb(&reader, options);
    if (!usb.ok()) {
        std::cerr << "vx-emulated-usb: " << usb.error() << "\n";
        return 1;
    }

    std::atomic<bool> done{false};
    std::thread controller;
    if (!control.empty()) {
        unlink(control.c_str());
        if (mkfifo(control.c_str(), 0600) != 0) {
            std::cerr << "vx-emulated-usb: cannot create the FIFO " << control << ": " << std::strerror(errno) << "\n";
            return 1;
        }
        controller = std::thread([&] {
            while (!done) {
                // Read-write, so that the open does not wait for a writer and
                // the end of one writer is not the end of the stream.
                int fd = open(control.c_str(), O_RDWR);
                if (fd < 0) return;
                std::string line;
                char ch;
                while (!done && read(fd, &ch, 1) == 1) {
                    if (ch != '\n') {
                        line += ch;
                        continue;
                    }
                    if (line == "remove") {
                        reader.removeCard();
                    } else if (line.rfind("insert", 0) == 0) {
                        std::string profile = line.size() > 7 ? line.substr(7) : "t1";
                        if (auto c = vx::emu::MakeCard(profile)) reader.insertCard(std::move(c));
                        else std::cerr << "vx-emulated-usb: unknown card profile " << profile << "\n";
                    } else if (line == "unplug") {
                        usb.unplug();
                    } else if (line == "quit") {
                        done = true;
                    } else if (!line.empty()) {
                        std::cerr << "vx-emulated-usb: unknown control line '" << line << "'\n";
                    }
                    line.clear();
                }
                close(fd);
            }
        });
    }

    g_child = fork();
    if (g_child == 0) {
        // LD_PRELOAD and ASAN_OPTIONS are this program's, which runs under the preload.
        execvp(argv[at], argv + at);
        std::fprintf(stderr, "vx-emulated-usb: cannot run %s: %s\n", argv[at], std::strerror(errno));
        _exit(127);
    }
    if (g_child < 0) {
        std::cerr << "vx-emulated-usb: fork: " << std::strerror(errno) << "\n";
        return 1;
    }
    signal(SIGINT, Forward);
    signal(SIGTERM, Forward);
    int status = 0;
    while (waitpid(g_child, &status, 0) < 0 && errno == EINTR) {
    }
    done = true;
    if (controller.joinable()) {
        // Wake the reader of the FIFO.
        int fd = open(control.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) {
            ssize_t n = write(fd, "\n", 1);
            (void)n;
            close(fd);
        }
        controller.join();
        unlink(control.c_str());
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
