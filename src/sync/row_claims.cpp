// Claims on stored rows that moves are working on.
#include "sync/row_claims.h"

#include <algorithm>

namespace kez::sync {

// Hands out exclusive claims on sets of row ids, guarded by one mutex. A Held keeps its ids until
// released; assigning over one releases its old claims first, and the emptied source releases
// nothing.
RowClaims::Held& RowClaims::Held::operator=(Held&& o) noexcept {
  if (this != &o) {
    Release();
    owner_ = std::exchange(o.owner_, nullptr);
    ids_ = std::move(o.ids_);
  }
  return *this;
}

void RowClaims::Held::Release() {
  if (!owner_) return;
  {
    std::lock_guard lk(owner_->mu_);
    for (int64_t id : ids_) owner_->held_.erase(id);
  }
  owner_->cv_.notify_all();
  owner_ = nullptr;
}

RowClaims::Held RowClaims::Claim(std::set<int64_t> ids) {
  std::unique_lock lk(mu_);
  // Ids are taken all together or not at all: with 2 held, a claim on {1, 2} waits without holding
  // 1.
  cv_.wait(lk, [&] {
    return std::none_of(ids.begin(), ids.end(), [&](int64_t id) { return held_.count(id) > 0; });
  });
  held_.insert(ids.begin(), ids.end());
  return Held(this, std::move(ids));
}

RowClaims::Held RowClaims::TryClaim(std::set<int64_t> ids) {
  std::lock_guard lk(mu_);
  if (std::any_of(ids.begin(), ids.end(), [&](int64_t id) { return held_.count(id) > 0; })) return Held();
  held_.insert(ids.begin(), ids.end());
  return Held(this, std::move(ids));
}

RowClaims& MovingRows() {
  static RowClaims claims;
  return claims;
}

}  // namespace kez::sync
