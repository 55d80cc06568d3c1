// A write transaction that groups many small writes of one thread into one commit.
#pragma once
#include "util/result.h"

namespace kez::db {

// One write transaction on this thread's connection, so that a run of small writes costs one
// commit instead of one each. Begin does nothing when the thread is already inside a
// transaction (the outer one decides). The destructor commits: writes made under it stand as
// they would have without it. A commit that fails is rolled back and reported.
class WriteTransaction {
 public:
  WriteTransaction() = default;
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;
  ~WriteTransaction();
  Status Begin();
  Status Commit();
  // Whether this object holds an open transaction.
  bool Open() const { return open_; }

 private:
  bool open_ = false;
};

// Whether this thread's connection is inside a transaction.
bool InTransaction();

}  // namespace kez::db
