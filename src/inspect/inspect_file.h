#pragma once
// inspect.json in the configuration folder: where the running daemon's page
// is, so that `zendrova inspect`, `zendrova wait` and scripts find it. It
// holds no secret (that has its own file). Each run removes only the entry
// it wrote: with two runs on one folder, the one still serving keeps its own.

#include <string>

#include "base/error.h"

namespace zv::inspect {

struct InspectFile {
  std::string url;      // "http://127.0.0.1:4040/"
  std::string address;  // "127.0.0.1:4040"
  int pid = 0;
};

std::string inspectFilePath(const std::string& configDir);
// The file's exact text for this record.
std::string inspectFileText(const InspectFile& file);
Result<void> writeInspectFile(const std::string& path, const InspectFile& file);
Result<InspectFile> readInspectFile(const std::string& path);

// Writes the file on construction and, when destroyed, removes it if it
// still names this run.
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
  InspectFile file_;
  Result<void> written_;
};

}  // namespace zv::inspect
