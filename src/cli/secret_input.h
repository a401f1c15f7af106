#pragma once
// Endpoint secrets as the commands read and keep them.

#include <string>

#include "base/error.h"
#include "cli/context.h"
#include "cmdline/command.h"
#include "signature/secrets_file.h"

namespace zv::cli {

// All of standard input without surrounding white space: secrets are never
// given on the command line, where other users and the shell's history see them.
Result<std::string> secretFromStdin();

// The secrets file of the configuration folder.
std::string secretsFilePath(Context& ctx);
Result<signature::Secrets> loadEndpointSecrets(Context& ctx);

// The scheme flags --scheme, --header, --algorithm, --encoding and --prefix.
void addSchemeFlags(cmdline::Command& cmd, bool schemeRequired);
// Reads them; an hmac scheme needs --header, the others take none of its flags.
Result<signature::SchemeConfig> readSchemeFlags(const cmdline::Command& c);

}  // namespace zv::cli
