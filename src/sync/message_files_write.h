// The files of one stored message while the rows that name them are not committed: a mark in the
// account's mail folder stands for the write, so that what a failed or interrupted store leaves
// is removed, and what the message's content record took stays.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "util/result.h"

namespace kez::sync {

// The files of one message being written while its rows are not committed. A mark in the
// account folder ("writing/<stem>", holding the Message-ID) stands for the write until the
// writes under way are committed; then the files stay when the account's content record of that
// Message-ID is downloaded and has this stem, and go otherwise (a failed write, rows that were
// not stored, another store of the same message that won the record). A mark found with no write
// under way in this process (the program was stopped mid-store) is settled the same way by
// SettleInterruptedWrites.
class MessageFilesWrite {
 public:
  MessageFilesWrite(int64_t account_id, std::string account_dir, std::string stem, std::string message_id);
  ~MessageFilesWrite();
  MessageFilesWrite(const MessageFilesWrite&) = delete;
  MessageFilesWrite& operator=(const MessageFilesWrite&) = delete;
  // The mark could not be written: nothing of the message may be written either.
  const std::optional<Error>& Failed() const { return failed_; }

 private:
  int64_t account_id_;
  std::string account_dir_, stem_, message_id_;
  std::optional<Error> failed_;
};

// Settles the marks of the account's writes that no store of this process is doing: the
// leftovers of a program stopped while it stored a message.
void SettleInterruptedWrites(int64_t account_id, const std::string& account_dir);

}  // namespace kez::sync
