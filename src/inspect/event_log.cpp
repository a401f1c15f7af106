/*
 * Keeps a bounded run of numbered events and works out what a reconnecting client has to be sent.
 * Numbers start at 1 and rise by one without gaps, so comparing the client's last number with the
 * oldest kept one shows whether anything was lost.
 */
#include "inspect/event_log.h"

#include <charconv>

namespace zv::inspect {

std::string formatEvent(const StreamEvent& e) {
  return "id: " + std::to_string(e.id) + "\nevent: " + e.type + "\ndata: " + e.data + "\n\n";
}

EventLog::EventLog(std::size_t capacity) : capacity_(capacity) {}

// The returned reference is good until a later append pushes that event out.
const StreamEvent& EventLog::append(std::string type, std::string data) {
  events_.push_back(StreamEvent{nextId_++, std::move(type), std::move(data)});
  if (events_.size() > capacity_) events_.pop_front();
  return events_.back();
}

std::optional<std::vector<StreamEvent>> EventLog::since(std::uint64_t lastSeen) const {
  if (lastSeen > lastId()) return std::nullopt;  // from another run of the server
  const std::uint64_t oldest = events_.empty() ? nextId_ : events_.front().id;
  // With capacity 1000 and 1500 events appended, the oldest kept is 501. A client that saw 500
  // gets 501 to 1500; one that saw 499 has lost event 500 and gets nullopt.
  if (lastSeen + 1 < oldest) return std::nullopt;
  std::vector<StreamEvent> out;
  for (const auto& e : events_)
    if (e.id > lastSeen) out.push_back(e);
  return out;
}

std::string streamOpening(const EventLog& log, const std::optional<std::string>& lastEventId) {
  std::string out = "retry: 2000\n\n";
  const StreamEvent hello{log.lastId(), "hello", "{}"};
  if (!lastEventId) return out + formatEvent(hello);
  std::uint64_t seen = 0;
  const auto& text = *lastEventId;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seen);
  std::optional<std::vector<StreamEvent>> missed;
  if (ec == std::errc() && end == text.data() + text.size()) missed = log.since(seen);
  if (!missed) return out + formatEvent(StreamEvent{log.lastId(), "reset", "{}"});
  for (const auto& e : *missed) out += formatEvent(e);
  return out;
}

}  // namespace zv::inspect
