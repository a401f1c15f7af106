#pragma once
// The --inspect-addr value: "ADDR:PORT", with ADDR an IP address (IPv6 in
// brackets) or "localhost".

#include <string>
#include <string_view>

#include "base/error.h"

namespace zv::inspect {

struct InspectAddress {
  std::string host;  // an IP address, without brackets
  unsigned short port = 0;
};

Result<InspectAddress> parseInspectAddress(std::string_view text);

}  // namespace zv::inspect
