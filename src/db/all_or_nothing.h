// A group of writes that stands whole or not at all.
#pragma once
#include "db/database.h"
#include "db/transaction.h"
#include "util/result.h"

namespace kez::db {

// Writes on this thread's connection that are undone unless committed. On its own it is a write
// transaction (the write lock taken at Begin); inside another transaction it is a savepoint of
// it, so its writes are undone alone and the outer transaction decides the rest.
class AllOrNothing {
 public:
  AllOrNothing() = default;
  AllOrNothing(const AllOrNothing&) = delete;
  AllOrNothing& operator=(const AllOrNothing&) = delete;
  ~AllOrNothing() { Undo(); }
  Status Begin() {
    nested_ = InTransaction();
    auto r = Exec(nested_ ? "SAVEPOINT all_or_nothing" : "BEGIN IMMEDIATE");
    if (!r) return Fail(r.error());
    open_ = true;
    return Ok();
  }
  Status Commit() {
    if (!open_) return Ok();
    auto r = Exec(nested_ ? "RELEASE all_or_nothing" : "COMMIT");
    if (!r) {
      Undo();
      return Fail(r.error());
    }
    open_ = false;
    return Ok();
  }
  void Undo() {
    if (!open_) return;
    open_ = false;
    if (nested_) {
      (void)Exec("ROLLBACK TO all_or_nothing");
      (void)Exec("RELEASE all_or_nothing");
    } else if (InTransaction()) {
      (void)Exec("ROLLBACK");
    }
  }

 private:
  bool open_ = false, nested_ = false;
};

}  // namespace kez::db
