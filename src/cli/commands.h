#pragma once
// Builders of the commands attached under the root, one source each. Each
// command keeps the context it is given, which must outlive it.

#include <cstdint>
#include <memory>
#include <string>

#include "cli/context.h"
#include "cmdline/command.h"

namespace zv::cli {

std::unique_ptr<cmdline::Command> loginCmd(Context& ctx);
std::unique_ptr<cmdline::Command> logoutCmd(Context& ctx);
std::unique_ptr<cmdline::Command> listenCmd(Context& ctx);
std::unique_ptr<cmdline::Command> statusCmd(Context& ctx);
std::unique_ptr<cmdline::Command> logsCmd(Context& ctx);
std::unique_ptr<cmdline::Command> endpointsCmd(Context& ctx);
std::unique_ptr<cmdline::Command> versionCmd(Context& ctx);
std::unique_ptr<cmdline::Command> installCmd(Context& ctx);
std::unique_ptr<cmdline::Command> uninstallCmd(Context& ctx);
std::unique_ptr<cmdline::Command> serviceCmd(Context& ctx);
// `history release` and `history drop`, for deliveries held while their local server was down.
std::unique_ptr<cmdline::Command> historyReleaseCmd(Context& ctx);
std::unique_ptr<cmdline::Command> historyDropCmd(Context& ctx);
std::unique_ptr<cmdline::Command> inspectCmd(Context& ctx);
std::unique_ptr<cmdline::Command> historyCmd(Context& ctx);
std::unique_ptr<cmdline::Command> replayCmd(Context& ctx);
std::unique_ptr<cmdline::Command> waitCmd(Context& ctx);
std::unique_ptr<cmdline::Command> secretsCmd(Context& ctx);
std::unique_ptr<cmdline::Command> verifyCmd(Context& ctx);
std::unique_ptr<cmdline::Command> sendCmd(Context& ctx);

struct ListenOptions;
Result<void> runListen(Context& ctx, const ListenOptions& opts);

}  // namespace zv::cli
