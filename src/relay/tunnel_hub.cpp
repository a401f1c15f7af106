#include "relay/tunnel_hub.h"

#include <algorithm>

namespace zv::relay {

bool TunnelLink::serves(const EndpointRecord& endpoint) const {
  if (filter_.empty()) return true;
  return std::any_of(filter_.begin(), filter_.end(),
                     [&](const std::string& f) { return f == endpoint.Slug || f == endpoint.ID; });
}

void TunnelHub::attach(const std::shared_ptr<TunnelLink>& link) {
  std::lock_guard lock(m_);
  links_.push_back(link);
}

void TunnelHub::detach(const TunnelLink* link) {
  std::vector<Done> orphaned;
  {
    std::lock_guard lock(m_);
    std::erase_if(links_, [&](const auto& l) { return l.get() == link; });
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      if (it->second.link == link) {
        orphaned.push_back(std::move(it->second.done));
        it = waiting_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // The callbacks were collected under the lock; answered stays false in these results, which sets
  // them apart from a real answer.
  for (auto& done : orphaned) {
    DeliveryResult lost;
    lost.error = "the daemon disconnected before answering";
    done(std::move(lost));
  }
}

std::size_t TunnelHub::linkCount() const {
  std::lock_guard lock(m_);
  return links_.size();
}

std::shared_ptr<TunnelLink> TunnelHub::pick(const EndpointRecord& endpoint) {
  std::lock_guard lock(m_);
  // Round robin over all links, skipping those that do not serve the endpoint.
  for (std::size_t i = 0; i < links_.size(); ++i) {
    auto& candidate = links_[(nextTurn_ + i) % links_.size()];
    if (candidate->serves(endpoint)) {
      // The next search starts after the chosen link. With three links, nextTurn_ 2 and link 2 not
      // serving, i = 1 picks link 0 and nextTurn_ becomes 1.
      nextTurn_ = (nextTurn_ + i + 1) % links_.size();
      return candidate;
    }
  }
  return nullptr;
}

void TunnelHub::send(const std::shared_ptr<TunnelLink>& link, const std::string& deliveryID, std::string frame,
                     Done done) {
  {
    std::lock_guard lock(m_);
    // Registered before sending, since the answer may arrive on another thread before sendText
    // returns.
    waiting_[deliveryID] = Waiting{link.get(), std::move(done)};
  }
  link->sendText(std::move(frame));
}

bool TunnelHub::complete(const TunnelLink* from, const std::string& deliveryID, DeliveryResult result) {
  Done done;
  {
    std::lock_guard lock(m_);
    auto it = waiting_.find(deliveryID);
    // A daemon can complete only deliveries sent over its own link, even if it names another's ID.
    if (it == waiting_.end() || it->second.link != from) return false;
    done = std::move(it->second.done);
    waiting_.erase(it);
  }
  result.answered = true;
  done(std::move(result));
  return true;
}

void TunnelHub::cancel(const std::string& deliveryID, DeliveryResult result) {
  Done done;
  {
    std::lock_guard lock(m_);
    auto it = waiting_.find(deliveryID);
    if (it == waiting_.end()) return;
    done = std::move(it->second.done);
    waiting_.erase(it);
  }
  done(std::move(result));
}

void TunnelHub::abandonAll() {
  std::map<std::string, Waiting> waiting;
  std::vector<std::shared_ptr<TunnelLink>> links;
  {
    std::lock_guard lock(m_);
    waiting.swap(waiting_);
    links.swap(links_);
  }
  // Destroyed here, outside the lock: a connection that goes may detach.
}

}  // namespace zv::relay
