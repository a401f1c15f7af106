/*
 * Binds commands to the real store, clock, environment and standard streams, and tells from any
 * Context whether its output may carry colour.
 */
#include "cli/context.h"

namespace zv::cli {

// The factory keeps a reference to the store, which must outlive it.
APIClientFactory apiClientFactory(StateStore& store, api::Transport transport) {
  return [&store, transport = std::move(transport)](api::Credentials* creds) -> Result<api::APIClient> {
    auto client = api::NewAPIClient(creds, store.credentialStore());
    if (client && transport) client->transport = transport;
    return client;
  };
}

// context_ refers to store_, out_ and err_, so they are declared, and thus constructed, before it.
SystemContext::SystemContext()
    : context_{store_,
               apiClientFactory(store_),
               [this] { return newServiceManager(store_); },
               [] { return std::chrono::system_clock::now(); },
               [](std::string_view name) { return platform::getEnv(name); },
               out_,
               err_,
               [] { return platform::inputIsTerminal(); },
               [] { return platform::readInputLine(); }} {}

bool noColour(const Context& ctx) { return !ctx.getEnv("NO_COLOR").empty(); }

bool colourWanted(const Context& ctx) { return ctx.out.isTerminal() && !noColour(ctx); }

}  // namespace zv::cli
