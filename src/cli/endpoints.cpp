/*
 * Fetches the tenant's webhook endpoints over the API and prints them as JSON or as an aligned
 * table, through a list command that its parent command also runs by default.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/console/account.h"
#include "cli/commands.h"
#include "cli/console/tabwriter.h"

namespace zv::cli {

namespace {

// A limit of 50 reads "50/s"; zero and negative values read "-".
std::string rateLimitText(std::int64_t perSec) { return perSec > 0 ? fmt::format("{}/s", perSec) : "-"; }

Result<void> runEndpointsList(Context& ctx, bool json) {
  auto client = ctx.newAPIClient(nullptr);
  if (!client) return fail(client.error());
  auto endpoints = getDataList<endpointEntry>(*client, "/v1/endpoints", "endpointEntry", readEndpoint);
  if (!endpoints) return fail(endpoints.error());
  // Tested before the empty case, so that a script asking for JSON never gets the "No endpoints
  // found." sentence.
  if (json) return printJSON(ctx.out, listJSON(*endpoints, endpointJSON));
  if (!*endpoints || (*endpoints)->empty()) {
    ctx.out.write("No endpoints found.\n");
    return {};
  }
  TabWriter table = accountTableWriter();
  // The fixed header may go through write() with its own tabs; the rows hold server text and need
  // writeRow().
  table.write("SLUG\tNAME\tACTIVE\tALGO\tRATE LIMIT\tID\n");
  for (const auto& e : **endpoints) {
    table.writeRow({e.Slug, e.Name, e.IsActive ? "yes" : "no", e.SignatureAlgo, rateLimitText(e.RateLimitPerSec),
                    truncateID(e.ID)});
  }
  ctx.out.write(table.flush());
  return {};
}

std::unique_ptr<cmdline::Command> endpointsListCmd(Context& ctx) {
  auto cmd = std::make_unique<cmdline::Command>("list", "List webhook endpoints",
                                       "Fetch and display all webhook endpoints for the current tenant.");
  cmd->addBoolFlag("json", 0, false, "Output in JSON format");
  cmd->setAction([&ctx](cmdline::Command& self, const std::vector<std::string>&) {
    return runEndpointsList(ctx, self.getBool("json"));
  });
  return cmd;
}

}  // namespace

std::unique_ptr<cmdline::Command> endpointsCmd(Context& ctx) {
  auto cmd = std::make_unique<cmdline::Command>("endpoints", "Manage webhook endpoints",
                                       "View and manage webhook endpoints configured for your account.");
  cmd->addCommand(endpointsListCmd(ctx));
  // Without a subcommand the group acts as list, by running a newly built list command with the
  // same arguments.
  cmd->setAction([&ctx](cmdline::Command&, const std::vector<std::string>& args) {
    return endpointsListCmd(ctx)->run(args);
  });
  return cmd;
}

}  // namespace zv::cli
