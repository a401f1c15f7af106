#pragma once
// The stored login: tokens, expiry, tenant, server URL and daemon identity.

#include <string>

#include "base/error.h"

namespace zv::api {

struct Credentials {
  std::string AccessToken;
  std::string RefreshToken;
  std::string ExpiresAt;  // RFC 3339, exactly as the server sent it
  std::string TenantID;
  std::string ServerURL;
  std::string DaemonID;  // omitted from the file when empty

  bool operator==(const Credentials&) const = default;
};

std::string CredentialsPath();

Result<Credentials> LoadCredentials();
Result<void> SaveCredentials(const Credentials& creds);
Result<void> DeleteCredentials();

std::string encodeCredentials(const Credentials& creds);
Result<Credentials> decodeCredentials(std::string_view text);

}  // namespace zv::api
