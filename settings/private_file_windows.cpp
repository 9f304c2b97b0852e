// SPDX-License-Identifier: MIT
#include "private_file_windows.h"

#include "private_file.h"

#include <aclapi.h>
#include <sddl.h>

#include <array>
#include <memory>
#include <vector>

namespace tokendev::settings {
namespace {

// GetSecurityInfo and ConvertSidToStringSidW return memory that must be freed with LocalFree;
// unique_ptr calls this deleter only for a non-null pointer.
struct LocalFreeDeleter {
    void operator()(void* memory) const { ::LocalFree(memory); }
};
template <typename T>
using LocalMemory = std::unique_ptr<T, LocalFreeDeleter>;

// Rights that let a holder learn or change the file's contents, or give itself those rights.
constexpr ACCESS_MASK kReadOrWrite = FILE_READ_DATA | FILE_WRITE_DATA | FILE_APPEND_DATA |
                                     GENERIC_READ | GENERIC_WRITE | GENERIC_ALL | WRITE_DAC |
                                     WRITE_OWNER;

// Builds the SID in fixed storage of the largest SID size, so nothing is allocated. If creation
// fails, Matches is false for every SID, and that account is then not exempted anywhere.
class WellKnownSid {
  public:
    explicit WellKnownSid(WELL_KNOWN_SID_TYPE type) {
        DWORD size = static_cast<DWORD>(bytes_.size());
        valid_ = ::CreateWellKnownSid(type, nullptr, bytes_.data(), &size) != FALSE;
    }
    bool Matches(PSID sid) const { return valid_ && ::EqualSid(sid, Get()) != FALSE; }

  private:
    // The const_cast only satisfies the non-const PSID parameter of EqualSid, which compares
    // without writing.
    PSID Get() const { return const_cast<BYTE*>(bytes_.data()); }
    std::array<BYTE, SECURITY_MAX_SID_SIZE> bytes_{};
    bool valid_ = false;
};

std::string Utf8(const wchar_t* wide) {
    // With -1 the count includes the terminating null, so 1 means an empty string and 0 means
    // failure; both return empty. L"abc" gives 4, and out holds 3 bytes.
    const int length = ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (length <= 1)
        return {};
    std::string out(static_cast<std::size_t>(length - 1), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, out.data(), length, nullptr, nullptr);
    return out;
}

// DOMAIN\name of an account, or its S-1-… form when it has no name here.
std::string AccountName(PSID sid) {
    // Names longer than these buffers make the lookup fail, and the S-1- string form below is used
    // instead.
    std::array<wchar_t, 256> name{};
    std::array<wchar_t, 256> domain{};
    DWORD nameLength = static_cast<DWORD>(name.size());
    DWORD domainLength = static_cast<DWORD>(domain.size());
    SID_NAME_USE use{};
    if (::LookupAccountSidW(nullptr, sid, name.data(), &nameLength, domain.data(), &domainLength,
                            &use)) {
        const std::string account = Utf8(name.data());
        const std::string where = Utf8(domain.data());
        return where.empty() ? account : where + "\\" + account;
    }
    wchar_t* text = nullptr;
    if (::ConvertSidToStringSidW(sid, &text)) {
        // Owns the string from ConvertSidToStringSidW and frees it after Utf8 has copied it.
        const LocalMemory<wchar_t> owned(text);
        return Utf8(text);
    }
    return "an unknown account";
}

}  // namespace

// The first GetTokenInformation call only reports the needed size, so size 0 means even that
// failed. The SID points into buffer, so it is copied out before buffer is freed. An empty result
// makes ownedByUser false in WhyNotPrivate.
std::vector<BYTE> ProcessUserSid() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
        return {};
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> buffer(size);
    const bool ok =
        size != 0 && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
    ::CloseHandle(token);
    if (!ok)
        return {};
    const PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    std::vector<BYTE> copy(::GetLengthSid(sid));
    if (!::CopySid(static_cast<DWORD>(copy.size()), copy.data(), sid))
        return {};
    return copy;
}

std::optional<std::string> WhyNotPrivate(HANDLE file) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR raw = nullptr;
    // owner and dacl point into raw, so the descriptor is held until return; it is wrapped before
    // the error check so it is freed on that path too.
    const DWORD error = ::GetSecurityInfo(file, SE_FILE_OBJECT,
                                          OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                          &owner, nullptr, &dacl, nullptr, &raw);
    const LocalMemory<void> descriptor(raw);
    if (error != ERROR_SUCCESS)
        return "its access list cannot be read (error " + std::to_string(error) + ")";

    const WellKnownSid system(WinLocalSystemSid);
    const WellKnownSid administrators(WinBuiltinAdministratorsSid);
    // "OWNER RIGHTS" stands for whoever owns the file.
    const WellKnownSid ownerRights(WinCreatorOwnerRightsSid);
    std::vector<BYTE> user = ProcessUserSid();
    if (owner == nullptr || !::IsValidSid(owner))
        return "it has no owner";
    // An owner may rewrite the access list at will, so a file owned by another user is theirs.
    const bool ownedByUser = !user.empty() && ::EqualSid(owner, user.data());
    // The owner is checked before the access list, because an owner can rewrite the list. SYSTEM
    // and Administrators are accepted as owners besides the user.
    if (!ownedByUser && !system.Matches(owner) && !administrators.Matches(owner))
        return "it belongs to " + AccountName(owner) + ", not to the user running the program";
    // No access list at all grants everyone every right.
    if (dacl == nullptr)
        return "it has no access list, so everyone may read and write it";

    // The first allowed entry that gives read or write access to anyone outside the exempted
    // accounts ends the check and names one account. Denied entries only take rights away, so they
    // are skipped. Any other entry type is refused.
    for (DWORD index = 0; index < dacl->AceCount; ++index) {
        void* entry = nullptr;
        if (!::GetAce(dacl, index, &entry))
            return "its access list cannot be read";
        const auto* header = static_cast<const ACE_HEADER*>(entry);
        // An entry only for files created inside does not apply to the file itself.
        if ((header->AceFlags & INHERIT_ONLY_ACE) != 0)
            continue;
        if (header->AceType == ACCESS_DENIED_ACE_TYPE ||
            header->AceType == ACCESS_DENIED_CALLBACK_ACE_TYPE)
            continue;
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE &&
            header->AceType != ACCESS_ALLOWED_CALLBACK_ACE_TYPE) {
            return "its access list holds an entry of a kind this program cannot check (type " +
                   std::to_string(header->AceType) + ")";
        }
        // Both kinds share this layout: header, mask, then the account's SID.
        const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
        // An entry granting only rights such as FILE_READ_ATTRIBUTES shares no bit with
        // kReadOrWrite and is passed over.
        if ((allowed->Mask & kReadOrWrite) == 0)
            continue;
        // SidStart is the first DWORD of the SID stored inline in the entry, so its address is the
        // SID itself.
        const PSID sid = const_cast<DWORD*>(&allowed->SidStart);
        if (::EqualSid(sid, owner) || system.Matches(sid) || administrators.Matches(sid) ||
            ownerRights.Matches(sid))
            continue;
        return AccountName(sid) + " may read or write it";
    }
    return std::nullopt;
}

// /inheritance:r drops inherited entries and /grant:r replaces the user's explicit grants with
// full control; cmd expands %USERNAME%, which is why the advice says "in cmd".
std::string MakePrivateCommand(const std::string& path) {
    return "icacls \"" + path + "\" /inheritance:r /grant:r \"%USERNAME%:F\"";
}

std::string NotPrivateWords(const PrivateFileRefusal& refusal) {
    // refusal.system holds WhyNotPrivate's text, e.g. "not private: it has no access list, so
    // everyone may read and write it".
    return "not private: " + refusal.system;
}

std::string MakePrivateAdvice(const std::string& path) {
    return "allow only its owner, for example in cmd: " + MakePrivateCommand(path);
}

namespace {

std::wstring Wide(const std::string& utf8) {
    // An empty input returns early, since a zero-length conversion reports failure. With an
    // explicit length, the count includes no terminator.
    if (utf8.empty())
        return {};
    const int length =
        ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(),
                          length);
    return out;
}

// Closes the file handle on every path out of ReadPrivateFile.
class FileHandle {
  public:
    // Failure from CreateFileW is INVALID_HANDLE_VALUE, not null, so that value marks "nothing to
    // close".
    explicit FileHandle(HANDLE handle) : handle_(handle) {}
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle() {
        if (handle_ != INVALID_HANDLE_VALUE)
            ::CloseHandle(handle_);
    }
    HANDLE get() const { return handle_; }

  private:
    HANDLE handle_;
};

using Problem = PrivateFileRefusal::Problem;

PrivateFileRefusal SystemRefusal(Problem problem, DWORD error) {
    // No strerror text is built here, so the text is just the code, e.g. 5 gives "error 5".
    return {problem, static_cast<int>(error), "error " + std::to_string(error)};
}

}  // namespace

std::variant<std::string, PrivateFileRefusal> ReadPrivateFile(const std::string& path,
                                                              std::size_t limit) {
    const std::wstring widePath = Wide(path);
    // Attributes are read before opening, so a reparse point or folder is refused by name.
    // FILE_FLAG_OPEN_REPARSE_POINT then opens the entry itself rather than any target.
    const DWORD attributes = ::GetFileAttributesW(widePath.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            return PrivateFileRefusal{Problem::kMissing, static_cast<int>(error),
                                      "No such file or directory"};
        return SystemRefusal(Problem::kCannotInspect, error);
    }
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return PrivateFileRefusal{Problem::kLink};
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return PrivateFileRefusal{Problem::kNotRegularFile};

    // FILE_SHARE_READ lets no one else open the file for writing while this handle is open, so the
    // size read below stays valid; an existing writer makes this open fail.
    FileHandle file(::CreateFileW(widePath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE)
        return SystemRefusal(Problem::kCannotOpen, ::GetLastError());
    // Rejects pipes and character devices, which the attributes do not reveal.
    if (::GetFileType(file.get()) != FILE_TYPE_DISK)
        return PrivateFileRefusal{Problem::kNotRegularFile};
    // Rights are checked on the open handle, so the file judged is the one read.
    if (const auto why = WhyNotPrivate(file.get()))
        return PrivateFileRefusal{Problem::kOpenToOthers, 0, *why};
    LARGE_INTEGER size{};
    // A size that cannot be read is refused as too large.
    if (!::GetFileSizeEx(file.get(), &size) ||
        static_cast<unsigned long long>(size.QuadPart) > limit)
        return PrivateFileRefusal{Problem::kTooLarge};
    std::string text(static_cast<std::size_t>(size.QuadPart), '\0');
    DWORD got = 0;
    // The buffer is sized exactly and filled by one ReadFile; a short read counts as failure. An
    // empty file skips the read and returns "".
    if (!text.empty() &&
        (!::ReadFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &got, nullptr) ||
         got != text.size())) {
        const DWORD error = ::GetLastError();
        // Wipes the partial text before the buffer is released.
        SecureZeroMemory(text.data(), text.size());
        return SystemRefusal(Problem::kCannotRead, error);
    }
    return text;
}

}  // namespace tokendev::settings
