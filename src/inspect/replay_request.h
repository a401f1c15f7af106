#pragma once
// Reading the body of POST /api/deliveries/{id}/replay:
// {to, method, path, headers, body_base64, force, resign}, every member
// optional (resign: sign again with the endpoint's secret, true by default); headers
// as [[name, value], ...] (order and repeats kept) or {name: value}.

#include <string_view>

#include "base/error.h"
#include "inspect/delivery_record.h"

namespace zv::inspect {

Result<ReplayOverrides> parseReplayRequest(std::string_view body);

}  // namespace zv::inspect
