/*
 * Gives a file an access list that names just the current user, and checks whether a file's list
 * grants access to anyone else. Both functions take the user's SID from the process token and keep
 * the buffer it lies in until they are done with it. Setting builds a new list and writes it by
 * path; checking reads the list back and goes through its entries. If the user or the list cannot
 * be read, the check answers false.
 */
#ifdef _WIN32
// Files only their owner may read: an explicit, protected ACL with one entry
// for the current user, so that neither the folder's inherited entries nor
// a later change of them reach the file.
#include "base/platform/windows_util.h"

#include <aclapi.h>

#include <vector>

#include "base/platform/platform.h"

namespace zv::platform {

namespace {

// The current user's SID, in a buffer the caller keeps.
PSID currentUser(std::vector<unsigned char>& buffer) {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return nullptr;
  win::OwnedHandle token(raw);
  // The first call has no buffer and only reports the size needed, as the SID's length varies.
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return nullptr;
  buffer.resize(size);
  if (!::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return nullptr;
  // Points into `buffer`, which must neither be resized nor destroyed while the SID is in use.
  return reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
}

}  // namespace

Result<void> restrictToOwner(std::string_view path) {
  std::vector<unsigned char> buffer;
  PSID user = currentUser(buffer);
  if (user == nullptr) return fail(win::lastError("read the current user", path));
  EXPLICIT_ACCESSW access{};
  access.grfAccessPermissions = GENERIC_ALL;
  access.grfAccessMode = SET_ACCESS;
  access.grfInheritance = NO_INHERITANCE;
  access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  access.Trustee.TrusteeType = TRUSTEE_IS_USER;
  access.Trustee.ptstrName = reinterpret_cast<LPWSTR>(user);
  PACL acl = nullptr;
  // With no old list to merge, the new one holds this single entry.
  if (DWORD rc = ::SetEntriesInAclW(1, &access, nullptr, &acl); rc != ERROR_SUCCESS)
    return fail(win::systemError("set the ACL of", path, rc));
  std::wstring wide = win::widen(path);
  const DWORD rc = ::SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT,
                                           DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                           nullptr, acl, nullptr);
  ::LocalFree(acl);
  if (rc != ERROR_SUCCESS) return fail(win::systemError("set the ACL of", path, rc));
  return {};
}

bool onlyOwnerMayRead(std::string_view path) {
  std::vector<unsigned char> buffer;
  PSID user = currentUser(buffer);
  if (user == nullptr) return false;
  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring wide = win::widen(path);
  if (::GetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &acl, nullptr,
                              &sd) != ERROR_SUCCESS)
    return false;
  // A null list grants everyone full access, so it fails the check, unlike an empty list, which
  // grants nothing.
  bool ok = acl != nullptr;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (ok && ::GetSecurityDescriptorControl(sd, &control, &revision)) ok = (control & SE_DACL_PROTECTED) != 0;
  for (DWORD i = 0; ok && i < acl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(acl, i, &ace)) {
      ok = false;
      break;
    }
    auto* header = static_cast<ACE_HEADER*>(ace);
    // Entries of other types, such as those that deny access, are passed over.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    // One allow entry for a different SID ends the loop with false, whatever rights it grants.
    ok = ::EqualSid(reinterpret_cast<PSID>(&allowed->SidStart), user) != 0;
  }
  ::LocalFree(sd);
  return ok;
}

}  // namespace zv::platform
#endif
