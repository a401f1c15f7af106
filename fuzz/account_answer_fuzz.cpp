// The answers of the account commands (status, logs, endpoints) as they read
// them: the first JSON value of the body, then the user, the endpoint
// summaries, the endpoint list and the event list. None may crash; a record
// that is read, printed in its --json form and read again keeps every field.
#include <string>
#include <string_view>
#include <tuple>

#include "api/account_records.h"
#include "api/client.h"
#include "fuzz_check.h"

namespace {

using namespace zv::api;
using zv::json;

auto fields(const endpointEntry& e) {
  return std::tie(e.ID, e.Name, e.Slug, e.Description, e.IsActive, e.SignatureAlgo, e.RateLimitPerSec, e.CreatedAt);
}
auto fields(const eventEntry& e) {
  return std::tie(e.ID, e.EndpointID, e.Status, e.SourceIP, e.ContentType, e.IdempotencyKey, e.CreatedAt);
}

template <class T, class Read, class ToJSON>
void checkList(const json& answer, std::string_view itemType, Read read, ToJSON toJSON) {
  auto list = decodeDataList<T>(answer, itemType, read);
  if (!list || !*list) return;
  for (const T& item : **list) {
    auto again = read(json::parse(toJSON(item).dump()));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(fields(*again) == fields(item));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto answer = zv::api::decodeFirstJSONValue(body);
  if (!answer) return 0;
  (void)readUserAnswer(*answer);
  (void)decodeDataList<EndpointSummary>(*answer, "endpointSummary", readEndpointSummary);
  checkList<endpointEntry>(*answer, "endpointEntry", readEndpoint, endpointJSON);
  checkList<eventEntry>(*answer, "eventEntry", readEvent, eventJSON);
  return 0;
}
