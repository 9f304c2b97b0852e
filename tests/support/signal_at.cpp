// SPDX-License-Identifier: MIT
// Preloaded (LD_PRELOAD) into an unmodified tokeninit, tokeninit-headless or tokenctl: with
// TOKENDEV_TEST_SIGNAL_AT="K:N" the process sends itself signal N right after its K-th command
// report has gone out to the token, with "K:N:password-writes" right after its K-th single-byte
// write into a password field. It watches through the library's report trace. With "K:N:transfers"
// another thread sends the process signal N 2 ms into its K-th HIDIOCSFEATURE or HIDIOCGFEATURE
// ioctl (a hidraw node: the kernel guest), while that ioctl waits for the token's answer, as a
// kill from outside arrives. The library is
// shared, so the observer installed here is the program's own; a program that installs one of
// its own (tokenctl does, for --trace and progress) reaches this module's SetReportTrace first,
// and its observer is then called from here before the count.
#include <dlfcn.h>
#include <linux/ioctl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <ctime>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tokendev/trace.h"

namespace {

using SetReportTraceFn = void (*)(ReportTraceFn, void*);

struct Arming {
    int at = 0;
    int signal = 0;
    bool passwordWritesOnly = false;
    bool transfers = false;
    std::atomic<int> sent{0};  // reports come from every thread that talks to a token
    std::atomic<int> transfersSeen{0};
    ReportTraceFn programObserver = nullptr;
    void* programContext = nullptr;
};

Arming arming;

SetReportTraceFn LibrarySetReportTrace() {
    static const auto library =
        reinterpret_cast<SetReportTraceFn>(::dlsym(RTLD_NEXT, "SetReportTrace"));
    return library;
}

// A write of one byte (0x11) into the upper half (0x60) at 0xF0 or above: byte area 496..511,
// the two password fields.
bool IsPasswordFieldWrite(const std::uint8_t* report, std::int32_t length) {
    return length > 4 && report[1] == 0x11 && report[2] == 0x60 && report[3] >= 0xF0;
}

void Observe(void*, std::int32_t direction, const std::uint8_t* report, std::int32_t length,
             std::int32_t maskedFirst, std::int32_t maskedCount) {
    if (arming.programObserver != nullptr)
        arming.programObserver(arming.programContext, direction, report, length, maskedFirst,
                               maskedCount);
    if (direction != TraceOutgoing || arming.transfers)
        return;
    if (arming.passwordWritesOnly && !IsPasswordFieldWrite(report, length))
        return;
    // To the process, as a user's kill or Ctrl+C sends it: a thread that blocks the signal
    // (a program's worker) leaves it to one that takes it.
    if (++arming.sent == arming.at)
        ::kill(::getpid(), arming.signal);
}

__attribute__((constructor)) void Arm() {
    const char* value = std::getenv("TOKENDEV_TEST_SIGNAL_AT");
    char filter[32] = "";
    if (value == nullptr ||
        std::sscanf(value, "%d:%d:%31s", &arming.at, &arming.signal, filter) < 2 ||
        arming.at <= 0 || arming.signal <= 0) {
        arming.at = 0;
        return;
    }
    if (std::strcmp(filter, "password-writes") == 0) {
        arming.passwordWritesOnly = true;
    } else if (std::strcmp(filter, "transfers") == 0) {
        arming.transfers = true;
        return;
    } else if (filter[0] != '\0') {
        std::fprintf(stderr, "signal_at: unknown filter '%s'\n", filter);
        std::abort();
    }
    if (const auto library = LibrarySetReportTrace())
        library(Observe, nullptr);
}

bool IsFeatureReportTransfer(unsigned long request) {
    // HIDIOCSFEATURE(len) and HIDIOCGFEATURE(len): 'H' 0x06 and 0x07, any length.
    return _IOC_TYPE(request) == 'H' && (_IOC_NR(request) == 0x06 || _IOC_NR(request) == 0x07);
}

void* SignalSoon(void*) {
    const timespec delay{0, 2'000'000};
    ::nanosleep(&delay, nullptr);
    ::kill(::getpid(), arming.signal);
    return nullptr;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...) {
    va_list args;
    va_start(args, request);
    void* argument = va_arg(args, void*);
    va_end(args);
    using IoctlFn = int (*)(int, unsigned long, void*);
    static const auto library = reinterpret_cast<IoctlFn>(::dlsym(RTLD_NEXT, "ioctl"));
    if (arming.transfers && IsFeatureReportTransfer(request) &&
        arming.transfersSeen.fetch_add(1) + 1 == arming.at) {
        // From a thread of its own, so the signal comes while this ioctl waits.
        pthread_t sender;
        if (::pthread_create(&sender, nullptr, SignalSoon, nullptr) == 0)
            ::pthread_detach(sender);
    }
    return library(fd, request, argument);
}

// The program's own observer: kept and called from Observe while the module is armed.
extern "C" __attribute__((visibility("default"))) void SetReportTrace(ReportTraceFn observer,
                                                                      void* context) {
    const auto library = LibrarySetReportTrace();
    if (library == nullptr)
        return;
    if (arming.at == 0) {
        library(observer, context);
        return;
    }
    arming.programObserver = observer;
    arming.programContext = context;
    library(Observe, nullptr);
}
