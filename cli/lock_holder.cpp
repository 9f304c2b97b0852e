// SPDX-License-Identifier: MIT
#include "lock_holder.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "common/virtual_token_list.h"
#endif

namespace tokenctl {

#ifdef _WIN32

// Windows has no /proc/locks, so the holder is never known here and the caller always gets
// nullopt.
std::optional<long> LockHolder(const std::string&) {
    return std::nullopt;
}

#else

namespace {

// /proc/locks names a file as "MAJOR:MINOR:INODE" of its file system, the numbers in hex and the
// inode in decimal.
std::string LocksKey(const struct stat& st) {
    char key[64];
    // Major 0, minor 5 and inode 123 give "00:05:123"; %02x pads to two hex digits but prints
    // wider numbers in full.
    std::snprintf(key, sizeof key, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    return key;
}

std::optional<long> HolderOf(const std::string& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0)
        return std::nullopt;
    const std::string key = LocksKey(st);
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        // "1: FLOCK  ADVISORY  WRITE 1234 00:05:123 0 EOF"; waiters' lines carry "->".
        std::istringstream fields(line);
        std::string number, kind, mode, access, id;
        long pid = 0;
        // Lines for other kinds of lock (POSIX, OFDLCK) are skipped, and so are waiters' lines,
        // whose second field is "->" rather than the kind.
        if (!(fields >> number >> kind) || kind != "FLOCK")
            continue;
        // Only an exclusive (WRITE) flock on this very file counts; a shared one or one on another
        // file moves on to the next line.
        if (!(fields >> mode >> access >> pid >> id) || access != "WRITE" || id != key)
            continue;
        // A pid of 0 or less names no process, so the search goes on.
        if (pid > 0)
            return pid;
    }
    return std::nullopt;
}

}  // namespace

std::optional<long> LockHolder(const std::string& path) {
    if (path.empty())
        return std::nullopt;
    // The device node's own lock comes first; only when nobody holds it is the virtual token's
    // lock file beside it asked.
    if (const auto pid = HolderOf(path))
        return pid;
    return HolderOf(tokendev::VirtualTokenLockPath(path));
}

#endif

}  // namespace tokenctl
