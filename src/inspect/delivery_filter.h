#pragma once
// The inspector's list filter: status class, endpoint, method, path text and
// text in a body. An empty field matches everything.

#include <string>

#include "base/error.h"
#include "inspect/delivery_record.h"

namespace zv::inspect {

struct DeliveryFilter {
  std::string status;  // "2xx", "3xx", "4xx", "5xx", "failed" or empty
  std::string endpoint;  // the slug, name or ID begins with it (see endpointMatches)
  std::string method;
  std::string path;  // a part of the path
  std::string text;  // a part of the request or answer body
};

// Rejects a status class other than the ones listed above.
Result<void> validateFilter(const DeliveryFilter& filter);
bool matchesFilter(const DeliveryRecord& record, const DeliveryFilter& filter);

}  // namespace zv::inspect
