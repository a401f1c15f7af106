/*
 * Converts stored records into the JSON objects the REST routes return. The keys are part of what
 * clients see, so renaming a struct field must not change them.
 */
#include "relay/records.h"

namespace zv::relay {

// PasswordHash must stay out, because RestAPI::me sends this object to the client.
ordered_json userJSON(const UserRecord& u) {
  return ordered_json{{"id", u.ID}, {"email", u.Email}, {"name", u.Name}, {"role", u.Role}};
}

ordered_json endpointJSON(const EndpointRecord& e) {
  return ordered_json{{"id", e.ID},
                      {"name", e.Name},
                      {"slug", e.Slug},
                      {"description", e.Description},
                      {"is_active", e.IsActive},
                      {"signature_algo", e.SignatureAlgo},
                      {"rate_limit_per_sec", e.RateLimitPerSec},
                      {"created_at", e.CreatedAt}};
}

// Request and answer headers and bodies are left out, so a page of events carries only their
// summaries.
ordered_json eventJSON(const EventRecord& e) {
  return ordered_json{{"id", e.ID},
                      {"endpoint_id", e.EndpointID},
                      {"status", e.Status},
                      {"source_ip", e.SourceIP},
                      {"content_type", e.ContentType},
                      {"idempotency_key", e.IdempotencyKey},
                      {"created_at", e.CreatedAt}};
}

}  // namespace zv::relay
