/*
 * Answers requests that need no tunnel: REST paths first, then the health check. A tunnel path
 * that gets here was not a WebSocket upgrade, hence the 400.
 */
#include "relay/relay_app.h"

namespace zv::relay {

HttpResponse RelayApp::handlePlain(const HttpRequest& request) {
  const std::string path = request.path();
  if (RestAPI::owns(path)) return rest.handle(request);
  if (path == "/healthz") return jsonResponse(200, ordered_json{{"status", "ok"}});
  if (path == "/v1/tunnel/connect") return jsonError(400, "websocket_required", "this path takes a WebSocket upgrade");
  return jsonError(404, "not_found", "no such route: " + path);
}

}  // namespace zv::relay
