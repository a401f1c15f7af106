#pragma once
// What curl makes of an answer head that the lean client's parser refused
// or that the server cut short: a failure in curl's words, or, for a head
// that ends early after a sound status line, an answer with the fields that
// came (curl takes such a head as it is). Only for heads that went wrong:
// a sound head is the parser's.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zv::forward {

struct HeadVerdict {
  bool answered = false;
  int status = 0;
  std::vector<std::pair<std::string_view, std::string_view>> fields;  // in order, into the bytes judged
  std::string cause;  // when not answered
};

// `bytes`: everything of the head that arrived; `ended`: the server closed
// the connection after them.
HeadVerdict judgeBrokenHead(std::string_view bytes, bool ended);

}  // namespace zv::forward
