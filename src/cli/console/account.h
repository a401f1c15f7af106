#pragma once
// What the account commands (status, logs, endpoints) share: their JSON
// output, the fetching of the `data` list that the server's answers carry,
// their output routine and the short form of IDs.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/json.h"
#include "api/account_records.h"
#include "cli/console/output_stream.h"
#include "api/client.h"

namespace zv::cli {

// The account commands read the REST answers by their record names.
using api::decodeDataList;
using api::dataMember;
using api::UserInfo;
using api::readUserAnswer;
using api::EndpointSummary;
using api::readEndpointSummary;
using api::endpointEntry;
using api::readEndpoint;
using api::endpointJSON;
using api::eventEntry;
using api::readEvent;
using api::eventJSON;

// Writes the value indented by two blanks per level, then a line break, to
// `out`. When it cannot be encoded nothing is written and the encoder's
// error is returned.
Result<void> printJSON(OutputStream& out, const ordered_json& value);

// The first 8 bytes of an ID longer than that, else the whole ID.
std::string truncateID(const std::string& id);
// An RFC 3339 time (with or without fractional seconds) as the local clock
// time "15:04:05"; any other text unchanged.
std::string formatTimestamp(const std::string& text);
// The colour escape written before an event status; empty for an unknown one.
std::string statusColorCode(const std::string& status);

// GETs `path` and reads the answer's `data` list as decodeDataList does.
template <class T>
Result<std::optional<std::vector<T>>> getDataList(api::APIClient& client, std::string_view path,
                                                  std::string_view itemType,
                                                  const std::function<Result<T>(const json&)>& readItem) {
  std::optional<std::vector<T>> items;
  auto got = client.Get(path, [&](const json& answer) -> Result<void> {
    auto list = decodeDataList<T>(answer, itemType, readItem);
    if (!list) return fail(list.error());
    items = std::move(*list);
    return {};
  });
  if (!got) return fail(got.error());
  return items;
}

// A list as a JSON array of toJSON(item), or null when there is no list.
template <class T, class ToJSON>
ordered_json listJSON(const std::optional<std::vector<T>>& items, ToJSON toJSON) {
  if (!items) return nullptr;
  ordered_json array = ordered_json::array();
  for (const T& item : *items) array.push_back(toJSON(item));
  return array;
}

}  // namespace zv::cli
