/*
 * Builds the `status` command, which shows the stored login and what the server says of the
 * account. runStatus collects everything in one statusInfo, and statusJSON or statusText then
 * turns that into output, so the formatters make no requests themselves. When no login can be
 * loaded, no client is created and nothing is asked of the server.
 */
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/terminal_text.h"
#include "cli/console/account.h"
#include "cli/commands.h"
#include "cli/console/tabwriter.h"

namespace zv::cli {

namespace {

// What `status` found out; the credential fields as loaded, before any
// request could refresh them.
struct statusInfo {
  bool LoggedIn = false;
  std::string ServerURL;
  std::string TenantID;
  std::string ExpiresAt;
  std::optional<UserInfo> User;
  std::vector<EndpointSummary> Endpoints;
};

// The user is filled in only once readUserAnswer has accepted the answer; a failed request gives
// nullopt, which both output forms treat as no user to show.
std::optional<UserInfo> fetchUser(api::APIClient& client) {
  UserInfo user;
  auto got = client.Get("/v1/auth/me", [&user](const json& answer) -> Result<void> {
    auto read = readUserAnswer(answer);
    if (!read) return fail(read.error());
    user = std::move(*read);
    return {};
  });
  if (!got) return std::nullopt;
  return user;
}

// Keys without a value are left out, so a statusInfo with its defaults gives just logged_in:
// false. A missing "endpoints" key can mean an empty list or a failed request.
ordered_json statusJSON(const statusInfo& info) {
  ordered_json j;
  j["logged_in"] = info.LoggedIn;
  if (!info.ServerURL.empty()) j["server_url"] = info.ServerURL;
  if (!info.TenantID.empty()) j["tenant_id"] = info.TenantID;
  if (!info.ExpiresAt.empty()) j["expires_at"] = info.ExpiresAt;
  if (info.User) {
    ordered_json user;
    user["id"] = info.User->ID;
    user["email"] = info.User->Email;
    user["name"] = info.User->Name;
    user["role"] = info.User->Role;
    j["user"] = std::move(user);
  }
  if (!info.Endpoints.empty()) {
    ordered_json list = ordered_json::array();
    for (const auto& e : info.Endpoints) {
      ordered_json item;
      item["id"] = e.ID;
      item["name"] = e.Name;
      item["slug"] = e.Slug;
      list.push_back(std::move(item));
    }
    j["endpoints"] = std::move(list);
  }
  return j;
}

// Every value is shown terminal-safe: the server chose them.
std::string statusText(const statusInfo& info) {
  // The first line is fixed, so this form is only for a login that was loaded; runStatus handles
  // the other case itself.
  std::string out = fmt::format("Status: logged in\nServer: {}\nTenant: {}\n", terminalText(info.ServerURL),
                                terminalText(info.TenantID));
  if (info.User) {
    out += fmt::format("User:   {} ({}) [{}]\n", terminalText(info.User->Email), terminalText(info.User->Name),
                       terminalText(info.User->Role));
  }
  if (!info.Endpoints.empty()) {
    out += "\nEndpoints:\n";
    TabWriter table = accountTableWriter();
    // The indent is part of the first cell, here and in each row, so that the header and the slugs
    // line up.
    table.write("  SLUG\tNAME\tID\n");
    for (const auto& e : info.Endpoints) table.writeRow({"  " + e.Slug, e.Name, e.ID});
    out += table.flush();
  }
  return out;
}

// Request failures are left out of the result, never reported; only a
// failure to encode the JSON form is an error.
Result<void> runStatus(Context& ctx, bool json) {
  auto creds = ctx.store.loadCredentials();
  // Any load error counts as not logged in, not just a missing file, and the command still
  // succeeds.
  if (!creds) {
    if (json) return printJSON(ctx.out, statusJSON(statusInfo{}));
    ctx.out.write("Not logged in. Run 'zendrova login' to authenticate.\n");
    return {};
  }

  statusInfo info;
  info.LoggedIn = true;
  info.ServerURL = creds->ServerURL;
  info.TenantID = creds->TenantID;
  // Copied before the client gets a pointer to the credentials.
  info.ExpiresAt = creds->ExpiresAt;
  if (auto client = ctx.newAPIClient(&*creds)) {
    info.User = fetchUser(*client);
    auto endpoints = getDataList<EndpointSummary>(*client, "/v1/endpoints", "endpointSummary", readEndpointSummary);
    // Two checks, because the request can fail and a successful one can still hold no list.
    if (endpoints && *endpoints) info.Endpoints = std::move(**endpoints);
  }

  if (json) return printJSON(ctx.out, statusJSON(info));
  ctx.out.write(statusText(info));
  return {};
}

}  // namespace

std::unique_ptr<cmdline::Command> statusCmd(Context& ctx) {
  auto cmd = std::make_unique<cmdline::Command>(
      "status", "Show connection status",
      "Display the current authentication status, user information, and active endpoints.");
  cmd->addBoolFlag("json", 0, false, "Output in JSON format");
  cmd->setAction([&ctx](cmdline::Command& self, const std::vector<std::string>&) {
    return runStatus(ctx, self.getBool("json"));
  });
  return cmd;
}

}  // namespace zv::cli
