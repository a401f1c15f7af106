#include "cli/background/service_log.h"

#include <cstdio>
#include <system_error>
#include <thread>
#include <vector>

#include "base/path.h"

namespace zv::cli {

namespace {

constexpr std::size_t copyChunk = 32768;
constexpr char ESC = '\x1b';

void reportToStderr(std::string_view line) { (void)platform::writeStdStream(platform::StdStream::Error, line); }

bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

std::string logPathFromConfig(StateStore& store) {
  if (auto cfg = store.loadServiceConfig(); cfg && !cfg->LogFile.empty()) return cfg->LogFile;
  return store.defaultLogPath();
}

}  // namespace

bool isServiceMode(const std::function<std::string(std::string_view)>& getEnv) { return getEnv("ZV_SERVICE") == "1"; }

bool isServiceMode() { return isServiceMode(platform::getEnv); }

// ---- rotatingWriter ----

rotatingWriter::rotatingWriter(std::string path, std::int64_t cap, platform::FileHandle f, std::int64_t size)
    : filePath(std::move(path)), maxBytes(cap), file(f), written(size), report(reportToStderr) {}

rotatingWriter::~rotatingWriter() {
  if (file != platform::invalidFileHandle && !closed) (void)platform::closeHandle(file, filePath);
}

void rotatingWriter::setFailureReporter(FailureReporter reporter) {
  std::lock_guard lock(mu);
  report = std::move(reporter);
}

WriteResult rotatingWriter::Write(std::string_view p) {
  WriteResult res;
  std::string failure;
  FailureReporter reporter;
  {
    std::lock_guard lock(mu);
    if (written + static_cast<std::int64_t>(p.size()) > maxBytes) {
      if (auto r = rotate(); !r) {
        if (!failing) {
          failing = true;
          failure = "log rotation failed: " + r.error().message() + "\n";
          reporter = report;
        }
      } else {
        failing = false;
      }
    }
    if (closed) {
      res.err = Error("write " + filePath + ": file already closed");
    } else {
      auto w = platform::writeHandle(file, p, filePath, res.n);
      if (!w) res.err = w.error();
      written += static_cast<std::int64_t>(res.n);
    }
  }
  // Reported outside the lock: in service mode standard error leads back
  // into this writer.
  if (!failure.empty() && reporter) reporter(failure);
  return res;
}

Result<void> rotatingWriter::rotate() {
  if (!closed) {
    (void)platform::closeHandle(file, filePath);
    closed = true;
  }
  std::string backup = filePath + ".1";
  (void)platform::removeFile(backup);
  if (auto moved = platform::renamePath(filePath, backup); !moved) {
    // The log could not be moved aside: keep appending to it rather than
    // emptying it. A log that has vanished simply starts afresh.
    auto f = platform::openAppendFile(filePath, 0600);
    if (!f) return fail(f.error());
    file = *f;
    closed = false;
    if (auto size = platform::fileSizeOf(file, filePath)) written = *size;
    if (moved.error().isNotExist()) return {};
    return fail(moved.error());
  }
  auto f = platform::openTruncatedFile(filePath, 0600);
  if (!f) return fail(f.error());  // keeps the closed file and its count: the next write retries
  file = *f;
  closed = false;
  written = 0;
  return {};
}

Result<void> rotatingWriter::Close() {
  std::lock_guard lock(mu);
  if (file == platform::invalidFileHandle) return fail("invalid argument");
  if (closed) return fail("close " + filePath + ": file already closed");
  closed = true;
  return platform::closeHandle(file, filePath);
}

Result<std::unique_ptr<rotatingWriter>> newRotatingWriter(std::string_view path, std::int64_t maxBytes) {
  if (auto dir = platform::makeDirs(dirName(path), 0700); !dir) return failWrap("create log directory", dir.error());
  auto f = platform::openAppendFile(path, 0600);
  if (!f) return fail(f.error());
  auto size = platform::fileSizeOf(*f, path);
  if (!size) {
    (void)platform::closeHandle(*f, path);
    return fail(size.error());
  }
  return std::make_unique<rotatingWriter>(std::string(path), maxBytes, *f, *size);
}

// ---- colour removal ----

std::string stripANSI(std::string_view p) {
  std::string out;
  out.reserve(p.size());
  std::size_t i = 0;
  while (i < p.size()) {
    if (p[i] == ESC && i + 1 < p.size() && p[i + 1] == '[') {
      i += 2;
      while (i < p.size() && !isLetter(p[i])) ++i;
      if (i < p.size()) ++i;  // the closing letter
      continue;
    }
    out.push_back(p[i]);
    ++i;
  }
  return out;
}

WriteResult ansiStripWriter::Write(std::string_view p) {
  WriteResult r = w.Write(stripANSI(p));
  r.n = p.size();
  return r;
}

// ---- redirection ----

void copyStream(platform::FileHandle from, Writer& to) {
  std::vector<char> buf(copyChunk);
  // A full read may have cut a line; its unfinished end waits for the next
  // read so that the other stream's lines cannot land inside it and its
  // colour codes are stripped whole.
  std::string carry;
  for (;;) {
    auto got = platform::readHandle(from, buf.data(), buf.size());
    if (!got || *got == 0) break;
    std::string_view chunk(buf.data(), *got);
    std::string joined;
    if (!carry.empty()) {
      joined = std::move(carry);
      joined.append(chunk);
      chunk = joined;
    }
    carry.clear();
    if (*got == buf.size()) {
      auto nl = chunk.rfind('\n');
      if (nl != std::string_view::npos && nl + 1 < chunk.size()) {
        carry.assign(chunk.substr(nl + 1));
        chunk = chunk.substr(0, nl + 1);
      }
    }
    // A failed write loses this chunk only; the pipe must stay drained.
    (void)to.Write(chunk);
  }
  if (!carry.empty()) (void)to.Write(carry);
}

Result<void> setupServiceLogging(StateStore& store) {
  auto created = newRotatingWriter(logPathFromConfig(store), serviceLogMaxBytes);
  if (!created) return fail(created.error());
  // Both live until the process exits: the copy threads are never joined.
  static rotatingWriter* logFile = nullptr;
  static ansiStripWriter* logInput = nullptr;
  logFile = created->release();
  logInput = new ansiStripWriter(*logFile);
  ansiStripWriter* input = logInput;
  // Standard error is this same log. Writing the report straight into it
  // keeps the stderr copy thread from blocking on its own full pipe.
  logFile->setFailureReporter([input](std::string_view line) { (void)input->Write(line); });

  std::fflush(stdout);
  std::fflush(stderr);
  if (auto r = platform::discardStdStream(platform::StdStream::Output); !r) return r;
  if (auto r = platform::discardStdStream(platform::StdStream::Error); !r) return r;

  auto outPipe = platform::makePipe();
  if (!outPipe) return fail(outPipe.error());
  auto errPipe = platform::makePipe();
  if (!errPipe) {
    (void)platform::closeHandle(outPipe->readEnd, "");
    (void)platform::closeHandle(outPipe->writeEnd, "");
    return fail(errPipe.error());
  }

  // The readers start before the pipes become the standard streams, so no
  // writer can ever wait on a pipe that nobody drains.
  auto drain = [input](platform::FileHandle from) {
    copyStream(from, *input);
    (void)platform::closeHandle(from, "");
  };
  try {
    std::thread(drain, outPipe->readEnd).detach();
  } catch (const std::system_error& e) {
    for (auto h : {outPipe->readEnd, outPipe->writeEnd, errPipe->readEnd, errPipe->writeEnd}) {
      (void)platform::closeHandle(h, "");
    }
    return fail(std::string("start log copier: ") + e.what());
  }
  try {
    std::thread(drain, errPipe->readEnd).detach();
  } catch (const std::system_error& e) {
    // Closing the write end ends the first copier.
    for (auto h : {outPipe->writeEnd, errPipe->readEnd, errPipe->writeEnd}) (void)platform::closeHandle(h, "");
    return fail(std::string("start log copier: ") + e.what());
  }

  if (auto r = platform::replaceStdStream(platform::StdStream::Output, outPipe->writeEnd); !r) {
    (void)platform::closeHandle(errPipe->writeEnd, "");
    return r;
  }
  if (auto r = platform::replaceStdStream(platform::StdStream::Error, errPipe->writeEnd); !r) return r;
  return {};
}

}  // namespace zv::cli
