// Replaces the process-wide disk discovery for the life of one object, so a
// test hands the disk commands disks of its own (any directory can stand in
// for a disk's root).
#ifndef TESSARINE_ZODORIDUVI_CLI_FAKE_DISKS_TEST_H_
#define TESSARINE_ZODORIDUVI_CLI_FAKE_DISKS_TEST_H_

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "zodoriduvi/cli/disks.h"

namespace zodoriduvi::cli {

class FakeDisks {
 public:
  explicit FakeDisks(std::vector<disk::Disk> disks)
      : state_(std::make_shared<State>()) {
    state_->disks = std::move(disks);
    old_ = SetDiskDiscovery([state = state_](const base::Context&) {
      std::lock_guard<std::mutex> lock(state->mu);
      ++state->calls;
      return base::Result<std::vector<disk::Disk>>(state->disks);
    });
  }
  ~FakeDisks() { SetDiskDiscovery(old_); }
  FakeDisks(const FakeDisks&) = delete;
  FakeDisks& operator=(const FakeDisks&) = delete;

  // What later discoveries find.
  void Set(std::vector<disk::Disk> disks) {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->disks = std::move(disks);
  }
  int calls() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->calls;
  }

 private:
  struct State {
    mutable std::mutex mu;
    std::vector<disk::Disk> disks;
    int calls = 0;
  };
  std::shared_ptr<State> state_;
  DiskDiscovery old_;
};

}  // namespace zodoriduvi::cli

#endif  // TESSARINE_ZODORIDUVI_CLI_FAKE_DISKS_TEST_H_
