#pragma once
// A rule list that may be replaced while the daemon runs (a rules file that
// is edited): each delivery takes the list in force when it arrives and
// keeps that snapshot, so a replacement never changes a delivery half-way.

#include <memory>
#include <mutex>
#include <vector>

#include "forward/matcher.h"

namespace zv::forward {

class RuleSet {
 public:
  explicit RuleSet(std::vector<LocalRule> rules = {})
      : rules_(std::make_shared<const std::vector<LocalRule>>(std::move(rules))) {}

  std::shared_ptr<const std::vector<LocalRule>> current() const {
    std::lock_guard lock(mu_);
    return rules_;
  }

  void replace(std::vector<LocalRule> rules) {
    auto next = std::make_shared<const std::vector<LocalRule>>(std::move(rules));
    std::lock_guard lock(mu_);
    rules_ = std::move(next);
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const std::vector<LocalRule>> rules_;
};

}  // namespace zv::forward
