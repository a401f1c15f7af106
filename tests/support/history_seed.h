#pragma once
// A delivery put straight into the history of an isolated home, for the
// tests of the commands that read it (replay, inspect) without running a
// tunnel first.

#include <cstdint>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "history/replay.h"
#include "history/store.h"
#include "support/run_binary.h"

namespace zv::test {

// A relay delivery of POST `path` to `target`, answered 200, received now.
inline history::Record seedRecord(std::string deliveryID, std::string target, std::string path, std::string body,
                                  std::map<std::string, std::string> headers = {}) {
  history::Record r;
  r.deliveryID = std::move(deliveryID);
  r.endpointName = "stripe";
  r.receivedAtMs = history::nowUnixMs();
  r.method = "POST";
  r.path = std::move(path);
  r.target = std::move(target);
  r.url = r.target + r.path;
  r.requestHeaders = std::move(headers);
  r.requestBody = history::storedBody(std::move(body));
  r.status = 200;
  r.responseBody = history::storedBody("ok");
  return r;
}

// Adds the record to the history the program reads in `home`; its row.
inline std::int64_t seedHistory(const IsolatedHome& home, history::Record record) {
  auto store = history::Store::open(history::historyPath(home.localAppData.file("zv")));
  if (!store) {
    ADD_FAILURE() << store.error().message();
    return 0;
  }
  auto row = (*store)->add(std::move(record));
  if (!row) ADD_FAILURE() << row.error().message();
  return row.value_or(0);
}

}  // namespace zv::test
