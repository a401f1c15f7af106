#pragma once
// The records the relay keeps and lists.

#include <cstdint>
#include <map>
#include <string>

#include "base/json.h"

namespace zv::relay {

struct UserRecord {
  std::string ID;
  std::string Email;
  std::string Name;
  std::string Role;
  std::string PasswordHash;
  std::string CreatedAt;
};

struct EndpointRecord {
  std::string ID;
  std::string Name;
  std::string Slug;
  std::string Description;
  bool IsActive = true;
  std::string SignatureAlgo;
  std::int64_t RateLimitPerSec = 0;
  std::string CreatedAt;
};

// One webhook received at the public entrance, with what was answered.
struct EventRecord {
  std::string ID;
  std::string EndpointID;
  std::string Status;  // received, delivered, failed, rate_limited
  std::string SourceIP;
  std::string ContentType;
  std::string IdempotencyKey;
  std::string CreatedAt;
  // The request.
  std::string Method;
  std::string Path;
  std::map<std::string, std::string> RequestHeaders;
  std::string RequestBody;
  // The answer (status 0 when none came).
  std::int64_t ResponseStatus = 0;
  std::map<std::string, std::string> ResponseHeaders;
  std::string ResponseBody;
  std::string Error;
};

// The JSON forms the REST API lists.
ordered_json userJSON(const UserRecord& u);
ordered_json endpointJSON(const EndpointRecord& e);
ordered_json eventJSON(const EventRecord& e);

}  // namespace zv::relay
