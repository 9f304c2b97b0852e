// SPDX-License-Identifier: MIT
// Setting a file's access list in tests: which accounts may do what with it.
#pragma once

#include <windows.h>
// After windows.h, which it needs.
#include <aclapi.h>

#include <optional>
#include <string>
#include <vector>

#include "private_file_windows.h"

namespace tokendev::testing {

enum class Who { User, Everyone, Users, AuthenticatedUsers, System, Administrators };

struct AccessEntry {
    Who who;
    ACCESS_MASK mask;
    BYTE aceFlags = 0;
    bool deny = false;
};

inline std::vector<BYTE> SidOf(Who who) {
    WELL_KNOWN_SID_TYPE type = WinWorldSid;
    switch (who) {
        case Who::User:
            return settings::ProcessUserSid();
        case Who::Everyone:
            type = WinWorldSid;
            break;
        case Who::Users:
            type = WinBuiltinUsersSid;
            break;
        case Who::AuthenticatedUsers:
            type = WinAuthenticatedUserSid;
            break;
        case Who::System:
            type = WinLocalSystemSid;
            break;
        case Who::Administrators:
            type = WinBuiltinAdministratorsSid;
            break;
    }
    std::vector<BYTE> sid(SECURITY_MAX_SID_SIZE);
    DWORD size = static_cast<DWORD>(sid.size());
    if (!CreateWellKnownSid(type, nullptr, sid.data(), &size))
        return {};
    sid.resize(size);
    return sid;
}

// Whether two access lists hold the same entries in the same order: kind, flags, rights and
// account. Wine, for one, keeps only the Unix mode bits and makes a list of its own from them.
inline bool SameEntries(PACL a, PACL b) {
    if (a == nullptr || b == nullptr || a->AceCount != b->AceCount)
        return false;
    for (DWORD k = 0; k < a->AceCount; ++k) {
        void* x = nullptr;
        void* y = nullptr;
        if (!GetAce(a, k, &x) || !GetAce(b, k, &y))
            return false;
        // Allowed and denied entries share this layout.
        const auto* ex = static_cast<const ACCESS_ALLOWED_ACE*>(x);
        const auto* ey = static_cast<const ACCESS_ALLOWED_ACE*>(y);
        if (ex->Header.AceType != ey->Header.AceType ||
            ex->Header.AceFlags != ey->Header.AceFlags || ex->Mask != ey->Mask ||
            !EqualSid(const_cast<DWORD*>(&ex->SidStart), const_cast<DWORD*>(&ey->SidStart)))
            return false;
    }
    return true;
}

// What became of an access list set on a file.
enum class AccessListSet {
    Failed,     // the system refused it
    Exactly,    // it reads back entry for entry as set
    Otherwise,  // taken, but the system keeps something else (wine: the Unix mode it maps it to)
};

// Sets an access list on the file at path (none at all with nullDacl), protected from what its
// folder would pass on.
inline AccessListSet SetAccessList(const std::wstring& path,
                                   const std::vector<AccessEntry>& entries, bool nullDacl = false) {
    std::vector<std::vector<BYTE>> sids;
    DWORD size = sizeof(ACL);
    for (const AccessEntry& e : entries) {
        sids.push_back(SidOf(e.who));
        if (sids.back().empty())
            return AccessListSet::Failed;
        size += sizeof(ACCESS_ALLOWED_ACE) + static_cast<DWORD>(sids.back().size());
    }
    std::vector<BYTE> buffer(size);
    auto* acl = reinterpret_cast<PACL>(buffer.data());
    if (!InitializeAcl(acl, size, ACL_REVISION))
        return AccessListSet::Failed;
    for (std::size_t k = 0; k < entries.size(); ++k) {
        const AccessEntry& e = entries[k];
        const BOOL added =
            e.deny ? AddAccessDeniedAceEx(acl, ACL_REVISION, e.aceFlags, e.mask, sids[k].data())
                   : AddAccessAllowedAceEx(acl, ACL_REVISION, e.aceFlags, e.mask, sids[k].data());
        if (!added)
            return AccessListSet::Failed;
    }
    // Protected: no entries inherited from the folder join the ones set here.
    if (SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, nullDacl ? nullptr : acl, nullptr) != ERROR_SUCCESS)
        return AccessListSet::Failed;
    PACL kept = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &kept, nullptr, &descriptor) != ERROR_SUCCESS)
        return AccessListSet::Failed;
    const bool same = nullDacl ? kept == nullptr : SameEntries(kept, acl);
    LocalFree(descriptor);
    return same ? AccessListSet::Exactly : AccessListSet::Otherwise;
}

// Why the file at path is not private, as the programs would say; nullopt when it is.
inline std::optional<std::string> WhyNotPrivateAt(const std::wstring& path) {
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return "cannot open the file (error " + std::to_string(GetLastError()) + ")";
    auto why = settings::WhyNotPrivate(file);
    CloseHandle(file);
    return why;
}

// Gives the file an access list of its owner alone and says whether the file then counts as
// private. Wine cannot make it so: it keeps only the Unix mode, and a file it made with the
// usual umask (0644) still lets Everyone read it whatever list is set.
inline bool MakePrivate(const std::wstring& path) {
    return SetAccessList(path, {{Who::User, FILE_ALL_ACCESS}}) != AccessListSet::Failed &&
           !WhyNotPrivateAt(path).has_value();
}

}  // namespace tokendev::testing
