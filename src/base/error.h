#pragma once
// The error value used across the code base: a message, a kind and an
// optional wrapped cause. Wrapping "request failed" around a cause prints
// "request failed: <cause>", keeps the cause's kind, and the cause stays
// inspectable. Callers decide by the kind; the text is for people.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace zv {

class Error {
 public:
  // What kind of failure this is, for callers that need to tell cases apart.
  enum class Kind {
    Generic,
    NotExist,          // a missing file
    AuthRefused,       // the server refused the credentials
    TimedOut,          // a deadline passed
    UpgradeRefused,    // the server answered the WebSocket upgrade with plain HTTP
    ConnectionClosed,  // the network connection is gone (closed by either side)
    Usage,             // the command line is wrong (a missing argument, a bad flag value)
    Reported,          // already shown to the user; whoever gets it prints nothing more
  };

  Error() = default;
  explicit Error(std::string message, Kind kind = Kind::Generic);

  // "context: <cause message>", of the cause's kind, with the cause kept attached.
  static Error wrap(std::string_view context, Error cause);

  // The full text, including every wrapped cause.
  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }
  Kind kind() const { return kind_; }

  // True when this error or any error it wraps is of `kind`.
  bool is(Kind kind) const;
  // True when this error or any error it wraps is a missing file.
  bool isNotExist() const { return is(Kind::NotExist); }

 private:
  std::string message_;
  Kind kind_ = Kind::Generic;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message, Error::Kind kind = Error::Kind::Generic) {
  return std::unexpected(Error(std::move(message), kind));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }
inline std::unexpected<Error> failWrap(std::string_view context, Error cause) {
  return std::unexpected(Error::wrap(context, std::move(cause)));
}

// An operating-system error in the style "open PATH: no such file or directory".
// errnum is the C errno value; ENOENT yields Kind::NotExist.
Error systemError(std::string_view op, std::string_view path, int errnum);
// The lower-case description of an errno value ("permission denied").
std::string errnoText(int errnum);

}  // namespace zv
