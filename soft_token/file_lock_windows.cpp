// SPDX-License-Identifier: MIT
#include "file_lock.h"

#include <windows.h>

#include <algorithm>

#include "temp_file.h"

namespace tokendev::soft_token {
namespace {

class WinHandle {
  public:
    explicit WinHandle(HANDLE handle = INVALID_HANDLE_VALUE) : handle_(handle) {}
    ~WinHandle() {
        if (handle_ != INVALID_HANDLE_VALUE)
            CloseHandle(handle_);
    }
    WinHandle(const WinHandle&) = delete;
    WinHandle& operator=(const WinHandle&) = delete;
    HANDLE get() const { return handle_; }
    bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
    HANDLE release() {
        const HANDLE handle = handle_;
        handle_ = INVALID_HANDLE_VALUE;
        return handle;
    }
    // Closes now and reports whether close succeeded.
    bool Close() {
        const HANDLE handle = release();
        return handle == INVALID_HANDLE_VALUE || CloseHandle(handle) != 0;
    }

  private:
    HANDLE handle_;
};

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::string LockFileOf(const std::string& path) {
    return path + ".lock";
}

std::string DirectoryOf(const std::string& path) {
    const auto separator = path.find_last_of("/\\");
    if (separator == std::string::npos) {
        // "C:name" lives in the current directory of drive C.
        return path.size() >= 2 && path[1] == ':' ? path.substr(0, 2) : ".";
    }
    if (separator == 0 || (separator == 2 && path[1] == ':'))
        return path.substr(0, separator + 1);
    return path.substr(0, separator);
}

enum class Kind { kFile, kMissing, kOther };

// What path names now: a file, nothing, or anything else (a folder, or something whose
// attributes cannot be read). Asked without opening it: a file that is open anywhere cannot be
// replaced, and waiters ask while the holder replaces. Devices and pipes pass here and fail at
// the read.
Kind KindOf(const std::string& path) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? Kind::kMissing
                                                                              : Kind::kOther;
    }
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? Kind::kOther : Kind::kFile;
}

bool WriteAll(HANDLE file, std::string_view content) {
    while (!content.empty()) {
        const auto chunk = static_cast<DWORD>(std::min<std::size_t>(content.size(), 1 << 20));
        DWORD written = 0;
        if (WriteFile(file, content.data(), chunk, &written, nullptr) == 0 || written == 0) {
            return false;
        }
        content.remove_prefix(written);
    }
    return true;
}

// Writes content into a new file beside path and flushes it; the file is removed again unless
// the caller keeps it.
bool WriteTemp(const std::string& path, std::string_view content, std::optional<TempFile>& temp) {
    char name[MAX_PATH];
    // Creates an empty file under a name nobody else holds.
    if (GetTempFileNameA(DirectoryOf(path).c_str(), "tok", 0, name) == 0)
        return false;
    temp.emplace(std::string(name));
    WinHandle file(CreateFileA(name, GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid())
        return false;
    return WriteAll(file.get(), content) && FlushFileBuffers(file.get()) != 0 && file.Close();
}

}  // namespace

TempFile::~TempFile() {
    if (!name_.empty())
        DeleteFileA(name_.c_str());
}

LockedFile::~LockedFile() {
    Unlock();
}

void LockedFile::Unlock() {
    if (handle_ == -1)
        return;
    const auto lock = reinterpret_cast<HANDLE>(handle_);
    OVERLAPPED whole{};
    UnlockFileEx(lock, 0, MAXDWORD, MAXDWORD, &whole);
    CloseHandle(lock);
    handle_ = -1;
}

LockedFile::Status LockedFile::Lock(const std::string& path) {
    Unlock();
    // Nothing is created beside a path that names nothing (or sits in a missing directory).
    switch (KindOf(path)) {
        case Kind::kMissing:
            return Status::kMissing;
        case Kind::kOther:
            return Status::kFailed;
        case Kind::kFile:
            break;
    }
    WinHandle lock(CreateFileA(LockFileOf(path).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll,
                               nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!lock.valid())
        return Status::kFailed;
    OVERLAPPED whole{};
    if (LockFileEx(lock.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole) == 0) {
        return Status::kFailed;
    }
    handle_ = reinterpret_cast<std::intptr_t>(lock.release());
    path_ = path;
    // The file may have been removed or replaced by something else while we waited.
    switch (KindOf(path)) {
        case Kind::kFile:
            return Status::kLocked;
        case Kind::kMissing:
            Unlock();
            return Status::kMissing;
        case Kind::kOther:
            break;
    }
    Unlock();
    return Status::kFailed;
}

std::optional<std::string> LockedFile::Read(std::size_t maxBytes) const {
    if (handle_ == -1)
        return std::nullopt;
    WinHandle file(CreateFileA(path_.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid() || GetFileType(file.get()) != FILE_TYPE_DISK)
        return std::nullopt;
    std::string content;
    char chunk[4096];
    for (;;) {
        DWORD n = 0;
        if (ReadFile(file.get(), chunk, sizeof chunk, &n, nullptr) == 0)
            return std::nullopt;
        if (n == 0)
            return content;
        if (content.size() + n > maxBytes)
            return std::nullopt;
        content.append(chunk, n);
    }
}

bool LockedFile::Replace(std::string_view content) const {
    if (handle_ == -1)
        return false;
    std::optional<TempFile> temp;
    if (!WriteTemp(path_, content, temp))
        return false;
    if (MoveFileExA(temp->name().c_str(), path_.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0) {
        return false;
    }
    temp->Keep();
    return true;
}

LockedFile::Created LockedFile::CreateIfMissing(const std::string& path, std::string_view content) {
    std::optional<TempFile> temp;
    if (!WriteTemp(path, content, temp))
        return Created::kFailed;
    // Without MOVEFILE_REPLACE_EXISTING the move publishes the complete file under path, and
    // fails if path already names something.
    if (MoveFileExA(temp->name().c_str(), path.c_str(), MOVEFILE_WRITE_THROUGH) == 0) {
        const DWORD error = GetLastError();
        return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS ? Created::kExists
                                                                           : Created::kFailed;
    }
    temp->Keep();
    return Created::kCreated;
}

}  // namespace tokendev::soft_token
