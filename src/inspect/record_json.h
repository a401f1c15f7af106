#pragma once
// Deliveries as the inspector's API gives them: a summary for the list and
// the live stream, the whole record (bodies in base64, secrets redacted)
// for the detail view.

#include "base/json.h"
#include "inspect/delivery_record.h"

namespace zv::inspect {

ordered_json summaryJSON(const DeliveryRecord& record);
ordered_json detailJSON(const DeliveryRecord& record);

}  // namespace zv::inspect
