#pragma once
// Service logging: in service mode everything the process writes to its
// standard output and error goes, without colour codes, into a size-capped
// log file with one backup beside it.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/platform/platform.h"
#include "cli/state_store.h"

namespace zv::cli {

// True exactly when ZV_SERVICE is "1" in the given environment.
bool isServiceMode(const std::function<std::string(std::string_view)>& getEnv);
// The same for the process's environment, read on each call.
bool isServiceMode();

// Size cap of the service log.
inline constexpr std::int64_t serviceLogMaxBytes = 10485760;

// Redirects the process's standard output and error into the service log
// (the stored service configuration's LogFile, else the default log path).
// Call once, before anything else is printed; what it sets up lives until exit.
Result<void> setupServiceLogging(StateStore& store);

// The outcome of a write: bytes taken and the error, if any.
struct WriteResult {
  std::size_t n = 0;
  std::optional<Error> err;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual WriteResult Write(std::string_view p) = 0;
};

// A log file capped at maxBytes, rotated into one backup (path + ".1").
class rotatingWriter final : public Writer {
 public:
  // Receives "log rotation failed: ...\n"; called without the writer's lock.
  using FailureReporter = std::function<void(std::string_view line)>;

  rotatingWriter(std::string path, std::int64_t maxBytes, platform::FileHandle file, std::int64_t size);
  ~rotatingWriter() override;
  rotatingWriter(const rotatingWriter&) = delete;
  rotatingWriter& operator=(const rotatingWriter&) = delete;

  // Writes p whole, rotating first when it would take the file past the cap.
  WriteResult Write(std::string_view p) override;
  Result<void> Close();

  // Where rotation failures are reported; standard error by default.
  void setFailureReporter(FailureReporter reporter);

 private:
  Result<void> rotate();  // lock held

  std::mutex mu;
  std::string filePath;
  std::int64_t maxBytes;
  platform::FileHandle file;
  bool closed = false;
  std::int64_t written;
  // Set from the first failed rotation until one succeeds, so a run of
  // failures is reported once.
  bool failing = false;
  FailureReporter report;
};

// Creates the log's folder (0700) and opens the log for appending (0600),
// counting what it already holds.
Result<std::unique_ptr<rotatingWriter>> newRotatingWriter(std::string_view path, std::int64_t maxBytes);

// Removes ESC "[" ... letter sequences from every chunk, each on its own.
class ansiStripWriter final : public Writer {
 public:
  explicit ansiStripWriter(Writer& target) : w(target) {}
  // Reports the length of p, so callers never see a short write.
  WriteResult Write(std::string_view p) override;

 private:
  Writer& w;
};

std::string stripANSI(std::string_view p);

// Moves everything read from `from` into `to` until end of input. Keeps
// reading when a write fails, so the pipe's writers never block on it.
void copyStream(platform::FileHandle from, Writer& to);

}  // namespace zv::cli
