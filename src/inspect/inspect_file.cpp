#include "inspect/inspect_file.h"

#include "base/json.h"
#include "base/path.h"
#include "base/platform/platform.h"

namespace zv::inspect {

std::string inspectFilePath(const std::string& configDir) { return joinPath({configDir, "inspect.json"}); }

std::string inspectFileText(const InspectFile& file) {
  ordered_json j;
  j["url"] = file.url;
  j["address"] = file.address;
  j["pid"] = file.pid;
  return toIndentedJSON(j) + "\n";
}

Result<void> writeInspectFile(const std::string& path, const InspectFile& file) {
  return platform::replaceFile(path, inspectFileText(file), 0600);
}

Result<InspectFile> readInspectFile(const std::string& path) {
  auto text = platform::readFile(path);
  if (!text) return std::unexpected(text.error());
  auto doc = parseJSON(*text);
  if (!doc) return failWrap(path, doc.error());
  InspectFile out;
  std::int64_t pid = 0;
  FieldReader reader(*doc, "inspect file");
  reader.text("url", out.url).text("address", out.address).integer("pid", pid);
  if (auto done = reader.finish(); !done) return failWrap(path, done.error());
  out.pid = static_cast<int>(pid);
  return out;
}

InspectFileGuard::InspectFileGuard(std::string path, const InspectFile& file)
    : path_(std::move(path)), file_(file), written_(writeInspectFile(path_, file)) {}

InspectFileGuard::~InspectFileGuard() {
  if (!written_) return;
  auto now = readInspectFile(path_);
  if (now && now->pid == file_.pid && now->url == file_.url) (void)platform::removeFile(path_);
}

}  // namespace zv::inspect
