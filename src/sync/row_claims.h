// The stored rows that mailbox operations are moving between folders, held process-wide so that
// the reconciliation of a folder never removes a row a move is working on.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <utility>

namespace kez::sync {

// A move takes its rows before it touches the server and waits while another move holds any of
// them; it then reads its rows again, so two requests moving one message at once move it once.
// The wait holds no lock, and a move takes all its rows at once, so two moves never wait on each
// other. The reconciliation only tries: a row held now is left for its next run.
class RowClaims {
 public:
  class Held {
   public:
    Held() = default;
    Held(RowClaims* owner, std::set<int64_t> ids) : owner_(owner), ids_(std::move(ids)) {}
    Held(Held&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), ids_(std::move(o.ids_)) {}
    Held& operator=(Held&& o) noexcept;
    ~Held() { Release(); }
    void Release();
    // False for a TryClaim that found a row held by someone else.
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    RowClaims* owner_ = nullptr;
    std::set<int64_t> ids_;
  };
  // Waits until no other holder has any of `ids`, then holds them all until the result goes.
  Held Claim(std::set<int64_t> ids);
  // Holds `ids` when no other holder has any of them; otherwise holds nothing (false) at once.
  Held TryClaim(std::set<int64_t> ids);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<int64_t> held_;
};

// The claims of the rows being moved, one for the whole process: the moves take them, the
// reconciliation checks them.
RowClaims& MovingRows();

}  // namespace kez::sync
