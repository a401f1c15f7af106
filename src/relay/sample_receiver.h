#pragma once
// A small local server for demos: prints each webhook it gets and answers
// with a JSON summary of it.

#include "relay/http_types.h"

namespace zv::relay {

HttpResponse sampleReceiverAnswer(const HttpRequest& request);

}  // namespace zv::relay
