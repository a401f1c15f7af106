#pragma once
// inspect.json in the configuration folder: where the running daemon's page
// is and the run's token, so that `zendrova inspect` and scripts find it.
// Mode 0600, since the token allows replays; removed when the daemon stops.

#include <string>

#include "base/error.h"

namespace zv::inspect {

struct InspectFile {
  std::string url;      // "http://127.0.0.1:4040/"
  std::string address;  // "127.0.0.1:4040"
  std::string token;
  int pid = 0;
};

std::string inspectFilePath(const std::string& configDir);
Result<void> writeInspectFile(const std::string& path, const InspectFile& file);
Result<InspectFile> readInspectFile(const std::string& path);

// Writes the file on construction and removes it when destroyed.
class InspectFileGuard {
 public:
  InspectFileGuard(std::string path, const InspectFile& file);
  ~InspectFileGuard();
  InspectFileGuard(const InspectFileGuard&) = delete;
  InspectFileGuard& operator=(const InspectFileGuard&) = delete;
  // Whether writing worked (the error, else).
  const Result<void>& written() const { return written_; }

 private:
  std::string path_;
  Result<void> written_;
};

}  // namespace zv::inspect
