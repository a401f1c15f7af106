/*
 * Sets, lists and removes the signing secrets kept for endpoints. Each action loads the whole
 * secrets file and works on it in memory; setting and removing then write it back. Setting takes
 * the longest path: flags, standard input and the account are consulted before anything is saved,
 * so an error from one of them leaves the file as it was. The account lookup may succeed with
 * nothing found out, and then the entry is stored under the typed word alone. Listing puts out
 * schemes and settings but leaves the secret itself out.
 */
#include <fmt/format.h>

#include "base/json.h"
#include "cli/commands.h"
#include "cli/console/account.h"
#include "cli/console/tabwriter.h"
#include "cli/secret_input.h"

namespace zv::cli {

namespace {

// The SETTINGS column of the list, empty for schemes other than hmac because only hmac takes
// settings from flags. A header X-Signature with the prefix \"sha256=\" gives the header name, the
// algorithm and encoding names, then \"prefix sha256=\"; an empty prefix leaves the last part out.
std::string schemeDetails(const signature::SchemeConfig& c) {
  if (c.scheme != signature::Scheme::hmac) return "";
  std::string out = fmt::format("{} {} {}", c.header, signature::algorithmName(c.algorithm),
                                signature::encodingName(c.encoding));
  if (!c.prefix.empty()) out += fmt::format(" prefix {}", c.prefix);
  return out;
}

// The endpoint as the account names it: deliveries carry its ID and name,
// not the slug a user types. Not logged in, or the server out of reach:
// nothing, and a warning says how deliveries are matched then.
Result<std::optional<api::endpointEntry>> accountEndpoint(Context& ctx, const std::string& endpoint) {
  auto client = ctx.newAPIClient(nullptr);
  if (!client) {
    ctx.err.write(fmt::format("warning: not logged in, so {} was not looked up in the account; deliveries whose "
                              "endpoint name or ID is {} are checked\n",
                              endpoint, endpoint));
    // An empty optional is a success here: the caller goes on and stores the secret without an ID
    // or name. An error result would stop it.
    return std::optional<api::endpointEntry>();
  }
  auto endpoints = getDataList<endpointEntry>(*client, "/v1/endpoints", "endpointEntry", readEndpoint);
  if (!endpoints) {
    ctx.err.write(fmt::format("warning: the account's endpoints could not be listed ({}); deliveries whose endpoint "
                              "name or ID is {} are checked\n",
                              endpoints.error().message(), endpoint));
    return std::optional<api::endpointEntry>();
  }
  // The list itself can be absent in a successful answer. That falls through to the failure below,
  // just like a list without a match.
  if (*endpoints) {
    for (const auto& e : **endpoints) {
      // The typed word may be a slug, an ID or a name, and the first entry in list order that
      // equals it in one of the three is taken.
      if (e.Slug == endpoint || e.ID == endpoint || e.Name == endpoint) return std::optional<api::endpointEntry>(e);
    }
  }
  // Reached only when the account did answer, so a mistyped endpoint is refused instead of being
  // stored where no delivery would match it.
  return fail(fmt::format("no endpoint {} in the account; 'zendrova endpoints list' shows its slugs and IDs", endpoint));
}

// Cheap checks come first: the flags are read before standard input is consumed, and the secret is
// checked before the account is asked. The file is written as the last step that can fail, so the
// success message is printed only for a saved secret.
Result<void> runSecretsSet(Context& ctx, const cmdline::Command& c, const std::string& endpoint) {
  auto config = readSchemeFlags(c);
  if (!config) return fail(config.error());
  if (!c.getBool("secret-stdin")) {
    return fail("--secret-stdin is required: the secret is read from standard input, never from the command line");
  }
  auto secret = secretFromStdin();
  if (!secret) return fail(secret.error());
  // The check needs the scheme's configuration as well as the secret, which is why the flags must
  // have been read by now.
  if (auto ok = signature::checkSecret(*config, *secret); !ok) return failWrap("invalid secret", ok.error());
  auto secrets = loadEndpointSecrets(ctx);
  if (!secrets) return fail(secrets.error());
  auto account = accountEndpoint(ctx, endpoint);
  if (!account) return fail(account.error());
  // `endpoint` stays as the user typed it, even when the account knows it by another word. The ID
  // and name are filled in below if the lookup found them.
  signature::EndpointSecret entry{endpoint, *config, std::move(*secret)};
  std::string which = endpoint;
  if (*account) {
    entry.id = (*account)->ID;
    entry.name = (*account)->Name;
    // For the message only: typing stripe for an endpoint named Payments with the ID ep_123 gives
    // \"stripe (Payments, ep_123)\". Without a lookup it is just the typed word.
    which = fmt::format("{} ({}, {})", endpoint, entry.name, entry.id);
  }
  secrets->set(std::move(entry));
  // Writes the whole loaded set, not one entry, so the other endpoints' secrets must still be in
  // it.
  if (auto saved = signature::saveSecrets(secretsFilePath(ctx), *secrets); !saved) {
    return failWrap("save secret", saved.error());
  }
  ctx.out.write(fmt::format("Set the {} secret of {}; its deliveries are checked on arrival\n",
                            signature::schemeName(config->scheme), which));
  return {};
}

Result<void> runSecretsList(Context& ctx, bool json) {
  auto secrets = loadEndpointSecrets(ctx);
  if (!secrets) return fail(secrets.error());
  if (json) {
    // Made an array explicitly, because a JSON value that was never filled would print as null.
    // With no secrets set the output is therefore an empty array, and the hint for people further
    // down is not reached.
    ordered_json list = ordered_json::array();
    for (const auto& e : secrets->entries) {
      ordered_json j;
      j["endpoint"] = e.endpoint;
      j["endpoint_id"] = e.id;
      j["endpoint_name"] = e.name;
      j["scheme"] = signature::schemeName(e.config.scheme);
      // These four keys appear only for hmac entries, so a script must not expect them on the
      // others. The endpoint ID and name are present in each object, but empty when the account
      // was not consulted.
      if (e.config.scheme == signature::Scheme::hmac) {
        j["header"] = e.config.header;
        j["algorithm"] = signature::algorithmName(e.config.algorithm);
        j["encoding"] = signature::encodingName(e.config.encoding);
        j["prefix"] = e.config.prefix;
      }
      list.push_back(std::move(j));
    }
    return printJSON(ctx.out, list);
  }
  if (secrets->entries.empty()) {
    ctx.out.write("No secrets set. Set one with 'zendrova secrets set ENDPOINT --scheme SCHEME --secret-stdin'.\n");
    return {};
  }
  TabWriter table = accountTableWriter();
  table.write("ENDPOINT\tID\tSCHEME\tSETTINGS\n");
  for (const auto& e : secrets->entries) {
    std::string details = schemeDetails(e.config);
    // A dash stands for an empty cell, so that a missing ID or missing settings can be seen as
    // such in the table.
    table.writeRow({e.endpoint, e.id.empty() ? "-" : e.id, std::string(signature::schemeName(e.config.scheme)),
                    details.empty() ? "-" : details});
  }
  ctx.out.write(table.flush());
  return {};
}

// Works on the local file alone and asks no account, so a secret can also be removed while logged
// out or after its endpoint is gone from the account.
Result<void> runSecretsRemove(Context& ctx, const std::string& endpoint) {
  auto secrets = loadEndpointSecrets(ctx);
  if (!secrets) return fail(secrets.error());
  // Fails before the save, so an unknown endpoint causes no write.
  if (!secrets->remove(endpoint)) return fail(fmt::format("no secret for {}; 'zendrova secrets list' shows them", endpoint));
  if (auto saved = signature::saveSecrets(secretsFilePath(ctx), *secrets); !saved) {
    return failWrap("remove secret", saved.error());
  }
  ctx.out.write(fmt::format("Removed the secret of {}\n", endpoint));
  return {};
}

std::unique_ptr<cmdline::Command> secretsSetCmd(Context& ctx) {
  auto cmd = std::make_unique<cmdline::Command>(
      "set", "Set the signing secret of an endpoint",
      "Store the webhook signing secret of ENDPOINT (its slug or ID, as the account names it), read from standard "
      "input. Each delivery of the endpoint is then checked on arrival, explained by 'zendrova verify' and signed "
      "again by 'zendrova replay' and 'zendrova send'. The secret is kept in the configuration folder, readable by "
      "you alone, and never shown.");
  cmd->setExamples(
      "  # Stripe's signing secret, from a file\n"
      "  zendrova secrets set stripe --scheme stripe --secret-stdin < stripe-secret.txt\n"
      "\n"
      "  # A plain HMAC in a header of the provider's own\n"
      "  zendrova secrets set ep_123 --scheme hmac --header X-Signature --encoding base64 --secret-stdin < key\n");
  cmd->setArgsUsage("ENDPOINT");
  addSchemeFlags(*cmd, true);
  cmd->addBoolFlag("secret-stdin", 0, false, "Read the secret from standard input (required)");
  // The action runs after this function has returned; it holds `ctx` by reference, so the context
  // must outlive the command.
  cmd->setAction([&ctx](cmdline::Command& c, const std::vector<std::string>& args) -> Result<void> {
    if (args.size() != 1 || args.front().empty()) {
      return cmdline::usageError("'zendrova secrets set' takes one ENDPOINT: its slug or ID");
    }
    // readSchemeFlags makes the same test, but as an ordinary failure. Here, ahead of
    // silenceUsage, a missing scheme is still reported as a usage error.
    if (c.getString("scheme").empty()) return cmdline::usageError("--scheme is required: stripe, github, standard, slack, shopify, gitlab or hmac");
    c.silenceUsage();
    return runSecretsSet(ctx, c, args.front());
  });
  return cmd;
}

std::unique_ptr<cmdline::Command> secretsListCmd(Context& ctx) {
  auto cmd = std::make_unique<cmdline::Command>(
      "list", "List the endpoints that have a secret",
      "List the endpoints with a signing secret and their schemes. Secrets themselves are never shown.");
  cmd->setExamples(
      "  zendrova secrets list\n"
      "\n"
      "  # For scripts\n"
      "  zendrova secrets list --json\n");
  cmd->addBoolFlag("json", 0, false, "Output as JSON");
  cmd->setAction([&ctx](cmdline::Command& c, const std::vector<std::string>& args) -> Result<void> {
    if (!args.empty()) return cmdline::usageError("'zendrova secrets list' takes no arguments");
    c.silenceUsage();
    return runSecretsList(ctx, c.getBool("json"));
  });
  return cmd;
}

std::unique_ptr<cmdline::Command> secretsRemoveCmd(Context& ctx) {
  auto cmd = std::make_unique<cmdline::Command>("remove", "Remove the secret of an endpoint",
                                                "Forget the signing secret of ENDPOINT; its deliveries are no longer "
                                                "checked.");
  cmd->setExamples("  zendrova secrets remove stripe\n");
  cmd->setArgsUsage("ENDPOINT");
  cmd->setAction([&ctx](cmdline::Command& c, const std::vector<std::string>& args) -> Result<void> {
    if (args.size() != 1) return cmdline::usageError("'zendrova secrets remove' takes one ENDPOINT");
    c.silenceUsage();
    return runSecretsRemove(ctx, args.front());
  });
  return cmd;
}

}  // namespace

std::unique_ptr<cmdline::Command> secretsCmd(Context& ctx) {
  auto cmd = std::make_unique<cmdline::Command>(
      "secrets", "Manage the endpoints' signing secrets",
      "Signing secrets let zendrova check each webhook's signature on arrival, explain a failed check, and sign "
      "replays and test deliveries so that a handler checking signatures accepts them.");
  cmd->setPlainErrors();
  cmd->addCommand(secretsSetCmd(ctx));
  cmd->addCommand(secretsListCmd(ctx));
  cmd->addCommand(secretsRemoveCmd(ctx));
  return cmd;
}

}  // namespace zv::cli
