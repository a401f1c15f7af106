#pragma once
// The live stream's recent events, numbered, so that a page that lost its
// connection resumes where it stopped (Server-Sent Events' Last-Event-ID).
// Not locked: the server uses it from its one I/O thread.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace zv::inspect {

struct StreamEvent {
  std::uint64_t id = 0;
  std::string type;  // "delivery", "cleared"
  std::string data;  // one line of JSON
};

// The wire form: "id: N\nevent: TYPE\ndata: DATA\n\n".
std::string formatEvent(const StreamEvent& event);

class EventLog {
 public:
  explicit EventLog(std::size_t capacity = 1000);

  const StreamEvent& append(std::string type, std::string data);
  std::uint64_t lastId() const { return nextId_ - 1; }

  // What a client that saw `lastSeen` has missed; nullopt when some of it
  // is no longer kept (the client must reload instead).
  std::optional<std::vector<StreamEvent>> since(std::uint64_t lastSeen) const;

 private:
  std::size_t capacity_;
  std::deque<StreamEvent> events_;
  std::uint64_t nextId_ = 1;
};

// The first bytes of a stream: the retry delay, then what the client missed
// when it resumes with `lastEventId` (a "reset" event when that is too old or
// unreadable), or a "hello" event carrying the current number so that a
// reconnect resumes from here.
std::string streamOpening(const EventLog& log, const std::optional<std::string>& lastEventId);

}  // namespace zv::inspect
