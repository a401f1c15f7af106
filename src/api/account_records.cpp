#include "api/account_records.h"

namespace zv::api {

Result<const json*> dataMember(const json& answer) {
  static const json none;
  if (answer.is_null()) return &none;
  if (!answer.is_object()) {
    return fail(fmt::format("json: cannot unmarshal {} into value of type answer", jsonTypeName(answer)));
  }
  auto it = answer.find("data");
  return it == answer.end() ? &none : &*it;
}

Result<UserInfo> readUserAnswer(const json& answer) {
  auto data = dataMember(answer);
  if (!data) return fail(data.error());
  UserInfo user;
  auto read = FieldReader(**data, "userInfo")
                  .text("id", user.ID)
                  .text("email", user.Email)
                  .text("name", user.Name)
                  .text("role", user.Role)
                  .finish();
  if (!read) return fail(read.error());
  return user;
}

Result<EndpointSummary> readEndpointSummary(const json& value) {
  EndpointSummary e;
  auto read = FieldReader(value, "endpointSummary").text("id", e.ID).text("name", e.Name).text("slug", e.Slug).finish();
  if (!read) return fail(read.error());
  return e;
}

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

Result<eventEntry> readEvent(const json& value) {
  eventEntry e;
  auto read = FieldReader(value, "eventEntry")
                  .text("id", e.ID)
                  .text("endpoint_id", e.EndpointID)
                  .text("status", e.Status)
                  .text("source_ip", e.SourceIP)
                  .text("content_type", e.ContentType)
                  .text("idempotency_key", e.IdempotencyKey)
                  .text("created_at", e.CreatedAt)
                  .finish();
  if (!read) return fail(read.error());
  return e;
}

ordered_json eventJSON(const eventEntry& e) {
  ordered_json j;
  j["id"] = e.ID;
  j["endpoint_id"] = e.EndpointID;
  j["status"] = e.Status;
  j["source_ip"] = e.SourceIP;
  j["content_type"] = e.ContentType;
  j["idempotency_key"] = e.IdempotencyKey;
  j["created_at"] = e.CreatedAt;
  return j;
}

}  // namespace zv::api
