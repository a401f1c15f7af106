#pragma once
// The REST API under /v1: login, refresh, the current user, endpoints and
// events. Every route but login and refresh wants a valid access token.

#include "relay/auth_service.h"
#include "relay/http_types.h"
#include "relay/store.h"

namespace zv::relay {

class RestAPI {
 public:
  RestAPI(Store& store, AuthService& auth) : store_(store), auth_(auth) {}

  // True for the paths this API answers (everything under /v1/ but the tunnel).
  static bool owns(const std::string& path);
  HttpResponse handle(const HttpRequest& request);

 private:
  HttpResponse login(const HttpRequest& request);
  HttpResponse refresh(const HttpRequest& request);
  HttpResponse me(const TokenClaims& who);
  HttpResponse endpoints();
  HttpResponse events(const HttpRequest& request);

  Store& store_;
  AuthService& auth_;
};

}  // namespace zv::relay
