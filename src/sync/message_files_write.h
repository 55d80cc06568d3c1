// The files of one stored message while the rows that name them are not committed: a mark in the
// account's mail folder stands for the write, so that what a failed or interrupted store leaves
// is removed, and what the message's content record names stays.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

namespace kez::mime {
struct IncomingMessage;
}
namespace kez::store {
struct KezEmailData;
}

namespace kez::sync {

struct StoredEmailParts;
class MessageFilesBatch;

// The files of one message being written while its rows are not committed. A mark in the
// account folder ("writing/...") stands for the write until the writes under way are committed;
// then the files stay when the account's content record of that Message-ID has this stem and is
// downloaded, and go otherwise (a failed write, rows that were not stored, another store of the
// same message that won the record); a file that the record or the message's attachment rows name
// always stays, downloaded or not (an imported message keeps the service's encrypted body and
// password file in its folder before it is downloaded). A mark found with no write under way in
// this process (the program was stopped mid-store) is settled the same way by
// SettleInterruptedWrites.
//
// While a MessageFilesBatch of the account is open on the thread, the mark is a line in the
// batch's one mark file and the write is settled with the batch.
class MessageFilesWrite {
 public:
  MessageFilesWrite(int64_t account_id, std::string account_dir, std::string stem, std::string message_id);
  ~MessageFilesWrite();
  MessageFilesWrite(const MessageFilesWrite&) = delete;
  MessageFilesWrite& operator=(const MessageFilesWrite&) = delete;
  // The mark could not be written: nothing of the message may be written either.
  const std::optional<Error>& Failed() const { return failed_; }
  // Called by a store once its rows (not yet committed) make this stem the downloaded content of
  // the Message-ID and name every file `parts` says it wrote for `parsed`. The settle then only
  // checks that those rows were committed (one lookup for a whole batch) instead of reading what
  // they name. Not called: the settle reads the rows and removes what they do not name.
  void Taken(const mime::IncomingMessage& parsed, const StoredEmailParts& parts);

 private:
  int64_t account_id_;
  std::string account_dir_, stem_, message_id_;
  std::optional<Error> failed_;
  bool taken_ = false;
  MessageFilesBatch* batch_ = nullptr;  // the batch the mark went into, or none (a mark of its own)
};

// The message files written on this thread while it lives, for one account: their marks are the
// lines of one mark file, and they are settled together when it ends, with one lookup of the
// content records for the writes whose store took its files. A storer opens one with each batch
// of rows it commits and ends it after that commit. A batch opened while one is open on the
// thread does nothing.
class MessageFilesBatch {
 public:
  MessageFilesBatch(int64_t account_id, std::string account_dir);
  ~MessageFilesBatch();
  MessageFilesBatch(const MessageFilesBatch&) = delete;
  MessageFilesBatch& operator=(const MessageFilesBatch&) = delete;

 private:
  friend class MessageFilesWrite;
  struct Entry {
    std::string stem, message_id;
    bool taken = false;
  };
  // Adds the mark of a write; false (and `error`) when it could not be written.
  bool Mark(const std::string& stem, const std::string& message_id, std::optional<Error>& error);
  void Ended(Entry entry) { ended_.push_back(std::move(entry)); }

  int64_t account_id_;
  std::string account_dir_;
  bool active_ = false;
  int fd_ = -1;
  std::string mark_name_;  // of the open mark file
  std::vector<std::string> mark_files_;  // every mark file this batch wrote
  std::vector<Entry> ended_;
};

// Settles the marks of the account's writes that no store of this process is doing: the
// leftovers of a program stopped while it stored a message.
void SettleInterruptedWrites(int64_t account_id, const std::string& account_dir);

// The files of a content record that went, removed once its delete is committed: the part files
// named by the record, and the folders every writer puts the message's parts in (the attachment
// folder and the parts of its last decryption), both named after the record's Identifier, with
// what an interrupted opening left. The password and signature parts lie in the attachment folder
// for a downloaded message but beside it for one the outbox stored, so they go by name too.
// Failures are logged under `tag`.
void RemoveContentFiles(const std::string& tag, const store::KezEmailData& data, const std::string& mail_dir_name);

}  // namespace kez::sync
