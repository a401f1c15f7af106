#include "base/on_demand_workers.h"

#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

namespace zv {

struct OnDemandWorkers::Impl {
  explicit Impl(std::size_t max) : maxThreads(max == 0 ? 1 : max) {}

  const std::size_t maxThreads;
  mutable std::mutex mu;
  std::condition_variable allEnded;
  std::deque<std::move_only_function<void()>> jobs;
  std::list<std::thread> running;
  // Threads that have left their loop: joined by the next post() or stop(),
  // since a thread cannot join itself.
  std::list<std::thread> ended;
  std::size_t busy = 0;  // running threads inside a job
  bool stopping = false;

  void work(std::list<std::thread>::iterator self) {
    std::unique_lock lock(mu);
    while (!stopping && !jobs.empty()) {
      auto job = std::move(jobs.front());
      jobs.pop_front();
      ++busy;
      lock.unlock();
      job();
      job = nullptr;  // what the job holds goes before the thread counts as ended
      lock.lock();
      --busy;
    }
    ended.splice(ended.end(), running, self);
    if (running.empty()) allEnded.notify_all();
  }

  // Under the lock: the handles of the threads that have ended, to join
  // outside it.
  std::list<std::thread> takeEnded() {
    std::list<std::thread> out;
    out.splice(out.end(), ended);
    return out;
  }
};

OnDemandWorkers::OnDemandWorkers(std::size_t maxThreads) : impl_(std::make_unique<Impl>(maxThreads)) {}

OnDemandWorkers::~OnDemandWorkers() { stop(); }

void OnDemandWorkers::post(std::move_only_function<void()> job) {
  std::list<std::thread> toJoin;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping) {
      toJoin = impl_->takeEnded();
    } else {
      impl_->jobs.push_back(std::move(job));
      // A running thread that is between jobs takes the next one: a new
      // thread starts only for a job that none of them will take.
      const std::size_t takers = impl_->running.size() - impl_->busy;
      if (impl_->running.size() < impl_->maxThreads && impl_->jobs.size() > takers) {
        auto self = impl_->running.emplace(impl_->running.end());
        // The thread takes the lock before it looks at its handle: it is
        // in place by then.
        *self = std::thread([impl = impl_.get(), self] { impl->work(self); });
      }
      toJoin = impl_->takeEnded();
    }
  }
  for (auto& t : toJoin) t.join();
}  // a job refused after the stop goes here, outside the lock

void OnDemandWorkers::stop() {
  std::deque<std::move_only_function<void()>> dropped;
  std::list<std::thread> toJoin;
  {
    std::unique_lock lock(impl_->mu);
    impl_->stopping = true;
    dropped.swap(impl_->jobs);
    impl_->allEnded.wait(lock, [&] { return impl_->running.empty(); });
    toJoin = impl_->takeEnded();
  }
  for (auto& t : toJoin) t.join();
}

std::size_t OnDemandWorkers::threads() const {
  std::lock_guard lock(impl_->mu);
  return impl_->running.size();
}

}  // namespace zv
