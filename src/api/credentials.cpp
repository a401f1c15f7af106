/*
 * Keeps the login record as a JSON file under the home folder. Saving goes through
 * encodeCredentials and saveStateFile, so it gets the same folder creation and one-step
 * replacement as the service configuration; loading reads the file and decodes it.
 */
#include "api/credentials.h"

#include "base/json.h"
#include "base/path.h"
#include "base/platform/platform.h"
#include "api/config.h"

namespace zv::api {

std::string CredentialsPath() {
  // Always under the home folder, whatever LOCALAPPDATA says.
  return joinPath({platform::homeDir(), ".config", "zv", "credentials.json"});
}

std::string encodeCredentials(const Credentials& c) {
  ordered_json j;
  j["access_token"] = c.AccessToken;
  j["refresh_token"] = c.RefreshToken;
  j["expires_at"] = c.ExpiresAt;
  j["tenant_id"] = c.TenantID;
  j["server_url"] = c.ServerURL;
  // The other members are written even when empty; only this one is left out.
  if (!c.DaemonID.empty()) j["daemon_id"] = c.DaemonID;
  return toIndentedJSON(j);
}

// Text that is not JSON and members of the wrong type both fail, and no partly read record is
// returned.
Result<Credentials> decodeCredentials(std::string_view text) {
  auto doc = parseJSON(text);
  if (!doc) return fail(doc.error());
  Credentials c;
  auto read = FieldReader(*doc, "Credentials")
                  .text("access_token", c.AccessToken)
                  .text("refresh_token", c.RefreshToken)
                  .text("expires_at", c.ExpiresAt)
                  .text("tenant_id", c.TenantID)
                  .text("server_url", c.ServerURL)
                  .text("daemon_id", c.DaemonID)
                  .finish();
  if (!read) return fail(read.error());
  return c;
}

// With no stored login the read error is returned, which NewAPIClient's default loader passes on
// as "not logged in".
Result<Credentials> LoadCredentials() {
  auto data = platform::readFile(CredentialsPath());
  if (!data) return fail(data.error());
  return decodeCredentials(*data);
}

Result<void> SaveCredentials(const Credentials& creds) {
  return saveStateFile(CredentialsPath(), encodeCredentials(creds));
}

Result<void> DeleteCredentials() { return platform::removeFile(CredentialsPath()); }

}  // namespace zv::api
