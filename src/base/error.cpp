/*
 * Builds errors whose text is complete at creation, while a shared chain of causes stays attached
 * so that callers can still search it by kind.
 */
#include "base/error.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace zv {

Error::Error(std::string message, Kind kind) : message_(std::move(message)), kind_(kind) {}

Error Error::wrap(std::string_view context, Error cause) {
  // Text and kind must be read before the next line moves the cause away.
  Error e(std::string(context) + ": " + cause.message(), cause.kind());
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

bool Error::is(Kind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

std::string errnoText(int errnum) {
  std::string text = std::strerror(errnum);
  // The cast matters: tolower is undefined for negative char values.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error systemError(std::string_view op, std::string_view path, int errnum) {
  std::string msg(op);
  if (!path.empty()) {
    msg += ' ';
    msg += path;
  }
  msg += ": " + errnoText(errnum);
  return Error(std::move(msg), errnum == ENOENT ? Error::Kind::NotExist : Error::Kind::Generic);
}

}  // namespace zv
