/*
 * Tests one delivery against the filter's criteria, all of which must hold; matchesFilter does not
 * check the status word itself, so validateFilter has to run first.
 */
#include "inspect/delivery_filter.h"

#include <algorithm>
#include <cctype>

#include "base/endpoint_match.h"

namespace zv::inspect {

namespace {

// The size check comes first because std::equal reads as many characters of `b` as `a` has.
bool equalsFolded(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool containsFolded(std::string_view haystack, std::string_view needle) {
  // Needed for an empty haystack, where std::search would return end() and an unset filter would
  // reject the record.
  if (needle.empty()) return true;
  auto it = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
  return it != haystack.end();
}

bool matchesStatus(const DeliveryRecord& r, std::string_view status) {
  if (status.empty()) return true;
  // An error outweighs the status: a 200 whose `error` is set counts as failed, not as 2xx.
  const bool failed = r.status == 0 || !r.error.empty();
  if (status == "failed") return failed;
  if (failed) return false;
  // Only the first character counts: 404 / 100 is 4, equal to '4' - '0' for "4xx".
  return r.status / 100 == status[0] - '0';
}

}  // namespace

Result<void> validateFilter(const DeliveryFilter& filter) {
  static constexpr std::string_view kClasses[] = {"", "2xx", "3xx", "4xx", "5xx", "failed"};
  if (std::ranges::find(kClasses, filter.status) == std::end(kClasses))
    return fail("status must be one of 2xx, 3xx, 4xx, 5xx, failed");
  return {};
}

bool matchesFilter(const DeliveryRecord& r, const DeliveryFilter& f) {
  return matchesStatus(r, f.status) && endpointMatches(f.endpoint, r.endpoint, r.endpointId) &&
         (f.method.empty() || equalsFolded(r.method, f.method)) && containsFolded(r.path, f.path) &&
         (f.text.empty() || containsFolded(r.requestBody, f.text) || containsFolded(r.responseBody, f.text));
}

}  // namespace zv::inspect
