#pragma once
// `replay --edit`: the request as HTTP text in the user's editor, and back.

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "forward/local_request.h"

namespace zv::cli {

struct EditedRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;
  std::string body;
};

// "METHOD PATH HTTP/1.1", the header lines, a blank line, the body.
std::string requestAsText(const forward::ForwardRequest& req);
Result<EditedRequest> parseRequestText(std::string_view text);

// $VISUAL, else $EDITOR, else the system's plain editor.
std::string editorCommand();

// Opens the editor on the request and reads back what was saved.
Result<EditedRequest> editRequest(const forward::ForwardRequest& req);

}  // namespace zv::cli
