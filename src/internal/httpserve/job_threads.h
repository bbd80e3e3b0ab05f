// JobThreads: the threads of an API's background jobs. Starting a job first
// joins the threads whose work has ended, so a long-lived server holds only
// the running ones; JoinAll (at close) waits for every one.
#ifndef TESSARINE_INTERNAL_HTTPSERVE_JOB_THREADS_H_
#define TESSARINE_INTERNAL_HTTPSERVE_JOB_THREADS_H_

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace internal::httpserve {

class JobThreads {
 public:
  JobThreads() = default;
  JobThreads(const JobThreads&) = delete;
  JobThreads& operator=(const JobThreads&) = delete;
  ~JobThreads() { JoinAll(); }

  void Start(std::function<void()> fn) {
    std::lock_guard<std::mutex> l(mu_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back(Worker{std::thread([fn = std::move(fn), done] {
                                fn();
                                done->store(true);
                              }),
                              done});
  }

  void JoinAll() {
    std::vector<Worker> workers;
    {
      std::lock_guard<std::mutex> l(mu_);
      workers.swap(workers_);
    }
    for (Worker& wk : workers) wk.thread.join();
  }

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::vector<Worker> workers_;
};

}  // namespace internal::httpserve

#endif  // TESSARINE_INTERNAL_HTTPSERVE_JOB_THREADS_H_
