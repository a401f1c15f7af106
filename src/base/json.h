#pragma once
// JSON as the relay and the stored files expect it: Go-compatible writing
// (HTML-safe escapes, U+2028/U+2029 escaped, invalid UTF-8 replaced by
// U+FFFD, keys in insertion order for records) and strict reading (a value
// of the wrong type is an error, unknown keys are ignored, null leaves the
// field empty).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace zv {

using ordered_json = nlohmann::ordered_json;
using json = nlohmann::json;

// Compact form, as a message on the wire (no trailing line break).
std::string toJSON(const ordered_json& value);
// Indented by two blanks per level, no trailing line break.
std::string toIndentedJSON(const ordered_json& value);
// Go's escaping applied to an already serialised document.
std::string goEscapeJSON(std::string_view serialised);

// Parses a whole document. The error reads like "invalid JSON: ...".
Result<json> parseJSON(std::string_view text);

// The JSON type name used in messages ("string", "number", "object", ...).
std::string jsonTypeName(const json& value);

// Reads the members of one JSON object into fields, strictly. The first
// type mismatch is remembered and reported by finish(); later calls are
// no-ops. A missing key or a null value leaves the field as it was.
class FieldReader {
 public:
  // `object` may be null (nothing is read) or an object; anything else fails.
  FieldReader(const json& object, std::string_view typeName);

  FieldReader& text(std::string_view key, std::string& out);
  FieldReader& integer(std::string_view key, std::int64_t& out);
  FieldReader& number(std::string_view key, double& out);
  FieldReader& boolean(std::string_view key, bool& out);
  FieldReader& textMap(std::string_view key, std::map<std::string, std::string>& out);
  FieldReader& textList(std::string_view key, std::vector<std::string>& out);
  // Gives access to a raw member (nullptr when missing or null).
  const json* raw(std::string_view key) const;

  Result<void> finish() const;
  bool ok() const { return !error_.has_value(); }

 private:
  const json* member(std::string_view key);
  void mismatch(std::string_view key, const json& value, std::string_view want);

  const json& object_;
  std::string typeName_;
  std::optional<Error> error_;
};

// Strict conversions of a single value, with the same rules as FieldReader.
Result<std::int64_t> jsonToInt64(const json& value);

// The texts of a strict reader's type errors, for every reader to share:
// `got` is a JSON type name as jsonTypeName gives it.
std::string unmarshalValueError(std::string_view got, std::string_view typeName);
std::string unmarshalFieldError(std::string_view got, std::string_view typeName, std::string_view key,
                                std::string_view want);

}  // namespace zv
