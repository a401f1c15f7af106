#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/account.h"
#include "cli/commands.h"
#include "cli/hooks.h"
#include "cli/tabwriter.h"

namespace zv::cli {

namespace {

// One webhook endpoint as the server lists it.
struct endpointEntry {
  std::string ID;
  std::string Name;
  std::string Slug;
  std::string Description;
  bool IsActive = false;
  std::string SignatureAlgo;
  std::int64_t RateLimitPerSec = 0;
  std::string CreatedAt;
};

Result<endpointEntry> readEndpoint(const json& value) {
  endpointEntry e;
  auto read = FieldReader(value, "endpointEntry")
                  .text("id", e.ID)
                  .text("name", e.Name)
                  .text("slug", e.Slug)
                  .text("description", e.Description)
                  .boolean("is_active", e.IsActive)
                  .text("signature_algo", e.SignatureAlgo)
                  .integer("rate_limit_per_sec", e.RateLimitPerSec)
                  .text("created_at", e.CreatedAt)
                  .finish();
  if (!read) return fail(read.error());
  return e;
}

ordered_json endpointJSON(const endpointEntry& e) {
  ordered_json j;
  j["id"] = e.ID;
  j["name"] = e.Name;
  j["slug"] = e.Slug;
  j["description"] = e.Description;
  j["is_active"] = e.IsActive;
  j["signature_algo"] = e.SignatureAlgo;
  j["rate_limit_per_sec"] = e.RateLimitPerSec;
  j["created_at"] = e.CreatedAt;
  return j;
}

std::string rateLimitText(std::int64_t perSec) { return perSec > 0 ? fmt::format("{}/s", perSec) : "-"; }

Result<void> runEndpointsList(bool json) {
  auto client = newAPIClient(nullptr);
  if (!client) return fail(client.error());
  auto endpoints = getDataList<endpointEntry>(*client, "/v1/endpoints", "endpointEntry", readEndpoint);
  if (!endpoints) return fail(endpoints.error());
  if (json) return printJSON(listJSON(*endpoints, endpointJSON));
  if (!*endpoints || (*endpoints)->empty()) {
    writeOut("No endpoints found.\n");
    return {};
  }
  TabWriter table = accountTableWriter();
  table.write("SLUG\tNAME\tACTIVE\tALGO\tRATE LIMIT\tID\n");
  for (const auto& e : **endpoints) {
    table.write(fmt::format("{}\t{}\t{}\t{}\t{}\t{}\n", e.Slug, e.Name, e.IsActive ? "yes" : "no", e.SignatureAlgo,
                            rateLimitText(e.RateLimitPerSec), truncateID(e.ID)));
  }
  writeOut(table.flush());
  return {};
}

std::unique_ptr<Command> endpointsListCmd() {
  auto cmd = std::make_unique<Command>("list", "List webhook endpoints",
                                       "Fetch and display all webhook endpoints for the current tenant.");
  cmd->addBoolFlag("json", 0, false, "Output in JSON format");
  cmd->setAction([](Command& self, const std::vector<std::string>&) { return runEndpointsList(self.getBool("json")); });
  return cmd;
}

}  // namespace

std::unique_ptr<Command> endpointsCmd() {
  auto cmd = std::make_unique<Command>("endpoints", "Manage webhook endpoints",
                                       "View and manage webhook endpoints configured for your account.");
  cmd->addCommand(endpointsListCmd());
  cmd->setAction([](Command&, const std::vector<std::string>& args) { return endpointsListCmd()->run(args); });
  return cmd;
}

}  // namespace zv::cli
