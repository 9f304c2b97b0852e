// SPDX-License-Identifier: MIT
// Setting a file's access list in tests: which accounts may do what with it.
#pragma once

#include <windows.h>
// After windows.h, which it needs.
#include <aclapi.h>

#include <string>
#include <vector>

namespace tokendev::testing {

enum class Who { User, Everyone, Users, AuthenticatedUsers, System, Administrators };

struct AccessEntry {
    Who who;
    ACCESS_MASK mask;
    BYTE aceFlags = 0;
    bool deny = false;
};

inline std::vector<BYTE> UserSid() {
    HANDLE token = nullptr;
    std::vector<BYTE> sid;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return sid;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> buffer(size);
    if (GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
        const PSID user = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
        sid.resize(GetLengthSid(user));
        CopySid(static_cast<DWORD>(sid.size()), sid.data(), user);
    }
    CloseHandle(token);
    return sid;
}

inline std::vector<BYTE> SidOf(Who who) {
    WELL_KNOWN_SID_TYPE type = WinWorldSid;
    switch (who) {
        case Who::User:
            return UserSid();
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

// Sets an access list on the file at path (none at all with nullDacl), protected from what its
// folder would pass on, and says whether it reads back as set: wine, for one, may not keep it.
inline bool SetAccessList(const std::wstring& path, const std::vector<AccessEntry>& entries,
                          bool nullDacl = false) {
    std::vector<std::vector<BYTE>> sids;
    DWORD size = sizeof(ACL);
    for (const AccessEntry& e : entries) {
        sids.push_back(SidOf(e.who));
        if (sids.back().empty())
            return false;
        size += sizeof(ACCESS_ALLOWED_ACE) + static_cast<DWORD>(sids.back().size());
    }
    std::vector<BYTE> buffer(size);
    auto* acl = reinterpret_cast<PACL>(buffer.data());
    if (!InitializeAcl(acl, size, ACL_REVISION))
        return false;
    for (std::size_t k = 0; k < entries.size(); ++k) {
        const AccessEntry& e = entries[k];
        const BOOL added =
            e.deny ? AddAccessDeniedAceEx(acl, ACL_REVISION, e.aceFlags, e.mask, sids[k].data())
                   : AddAccessAllowedAceEx(acl, ACL_REVISION, e.aceFlags, e.mask, sids[k].data());
        if (!added)
            return false;
    }
    // Protected: no entries inherited from the folder join the ones set here.
    if (SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, nullDacl ? nullptr : acl, nullptr) != ERROR_SUCCESS)
        return false;
    PACL kept = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &kept, nullptr, &descriptor) != ERROR_SUCCESS)
        return false;
    const bool same =
        nullDacl ? kept == nullptr : kept != nullptr && kept->AceCount == acl->AceCount;
    LocalFree(descriptor);
    return same;
}

}  // namespace tokendev::testing
