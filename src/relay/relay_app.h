#pragma once
// Everything one running relay holds besides the network: store, tokens,
// REST API, connected daemons and the public entrance.

#include <chrono>

#include "relay/auth_service.h"
#include "relay/entrance.h"
#include "relay/http_types.h"
#include "relay/rest_api.h"
#include "relay/store.h"
#include "relay/tunnel_hub.h"

namespace zv::relay {

struct RelayApp {
  RelayApp(Store& s, std::chrono::seconds accessTTL, std::chrono::seconds refreshTTL)
      : store(s), auth(s, accessTTL, refreshTTL), rest(s, auth), entrance(s, hub) {}

  // The REST API and the rest of the plain routes (may block on the store
  // and on password hashing, so the server runs it off its network thread).
  HttpResponse handlePlain(const HttpRequest& request);

  Store& store;
  AuthService auth;
  RestAPI rest;
  TunnelHub hub;
  Entrance entrance;
};

}  // namespace zv::relay
