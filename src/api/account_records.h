#pragma once
// The records the account commands read from the server's answers (users,
// endpoints, events) and their JSON form as --json prints them. Every field
// is checked for its type; a wrong one is an error that names it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/json.h"

namespace zv::api {

// The member `data` of an answer (null when it is missing); an answer that
// is not an object is an error.
Result<const json*> dataMember(const json& answer);

// The `data` list of an answer, each element read by `readItem` (which gets
// null for a null element). An answer without a list (no `data`, or null)
// gives no list at all; a `data` that is not a list is an error.
template <class T>
Result<std::optional<std::vector<T>>> decodeDataList(const json& answer, std::string_view itemType,
                                                     const std::function<Result<T>(const json&)>& readItem) {
  auto member = dataMember(answer);
  if (!member) return fail(member.error());
  const json& data = **member;
  if (data.is_null()) return std::optional<std::vector<T>>();
  if (!data.is_array()) {
    return fail(fmt::format("json: cannot unmarshal {} into field data of type []{}", jsonTypeName(data), itemType));
  }
  std::vector<T> items;
  items.reserve(data.size());
  for (const json& element : data) {
    auto item = readItem(element);
    if (!item) return fail(item.error());
    items.push_back(std::move(*item));
  }
  return std::optional<std::vector<T>>(std::move(items));
}

// The signed-in user, from the `data` of /v1/auth/me.
struct UserInfo {
  std::string ID;
  std::string Email;
  std::string Name;
  std::string Role;
};
Result<UserInfo> readUserAnswer(const json& answer);

// An endpoint as `status` lists it.
struct EndpointSummary {
  std::string ID;
  std::string Name;
  std::string Slug;
};
Result<EndpointSummary> readEndpointSummary(const json& value);

// One webhook endpoint as the server lists it.
struct endpointEntry {
  std::string ID;
  std::string Name;
  std::string Slug;
  std::string Description;
  bool IsActive = false;
  std::string SignatureAlgo;
  std::int64_t RateLimitPerSec = 0;
  std::string CreatedAt;
};
Result<endpointEntry> readEndpoint(const json& value);
ordered_json endpointJSON(const endpointEntry& e);

// One webhook event as the server lists it.
struct eventEntry {
  std::string ID;
  std::string EndpointID;
  std::string Status;
  std::string SourceIP;
  std::string ContentType;
  std::string IdempotencyKey;
  std::string CreatedAt;
};
Result<eventEntry> readEvent(const json& value);
ordered_json eventJSON(const eventEntry& e);

}  // namespace zv::api
