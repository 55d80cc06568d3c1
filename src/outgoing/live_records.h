// The outbox records that a live job attempt of this process is working, so that a second
// attempt of the same record (started after the first overran its time-out) leaves it alone.
#pragma once
#include <cstdint>
#include <mutex>
#include <set>

namespace kez::outgoing {

class LiveRecords {
 public:
  bool Claim(int64_t id) {
    std::lock_guard lk(mu_);
    return ids_.insert(id).second;
  }
  void Release(int64_t id) {
    std::lock_guard lk(mu_);
    ids_.erase(id);
  }

 private:
  std::mutex mu_;
  std::set<int64_t> ids_;
};

class ClaimGuard {
 public:
  ClaimGuard(LiveRecords& r, int64_t id) : r_(r), id_(id), ok_(r.Claim(id)) {}
  ~ClaimGuard() {
    if (ok_) r_.Release(id_);
  }
  bool ok() const { return ok_; }

 private:
  LiveRecords& r_;
  int64_t id_;
  bool ok_;
};

}  // namespace kez::outgoing
