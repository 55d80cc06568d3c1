// The frame every mailbox operation that changes the IMAP server runs in: settings check, one
// borrowed connection given back on every way out, rows resolved per folder with their UID
// sets, and the delayed reloads of one folder a few seconds after a change.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "accounts/imap_connections.h"
#include "imap/client.h"
#include "mime/message_identity.h"
#include "store/email_account.h"
#include "store/email_folder.h"
#include "store/email_settings.h"
#include "store/folder_sync_state.h"
#include "store/kez_email.h"
#include "sync/row_claims.h"
#include "util/keyed_lanes.h"
#include "util/owned_threads.h"
#include "util/result.h"

namespace kez::push {
class Hub;
}

namespace kez::mailbox {

inline constexpr const char* kConversationDoesNotExist = "conversation does not exists";
inline constexpr const char* kRetrievingConversationFailed = "retrieving conversation email failed";
inline constexpr const char* kTrashFolderNotFound = "trash folder not found in DB.";
inline constexpr const char* kFolderRenumbered = store::kFolderRenumbered;
inline constexpr const char* kUidNamesAnother = "the message is no longer at its place on the server";
inline constexpr const char* kCopyNotSeenYet =
    "the message has not been seen in its folder on the server since it was moved there; the folder is being read "
    "again, try again in a moment";

// Runs each queued task once its time has come. A task queued under a key that is already
// waiting is not queued again: several changes of one folder in quick succession give one
// reload. Tasks run in lanes (one per mail account, lane 0 for the rest): a lane runs its due
// tasks one after another on an owned thread of its own, so a slow server holds back only its
// own account's tasks; the thread ends once its lane has nothing due, so the lane of an account
// that was removed ends with its last task.
class DelayedTasks {
 public:
  DelayedTasks();
  ~DelayedTasks();
  DelayedTasks(const DelayedTasks&) = delete;
  DelayedTasks& operator=(const DelayedTasks&) = delete;

  // False when a task of this key was already waiting (the new one is dropped).
  bool Schedule(const std::string& key, std::chrono::milliseconds delay, std::function<void()> task,
                int64_t lane = 0);
  // Keys waiting now (not yet due).
  size_t Pending();
  // Lanes with a task due or running now.
  size_t Lanes();
  // Drops what is waiting and ends the threads after the tasks running now.
  void Stop();

 private:
  struct Entry {
    std::chrono::steady_clock::time_point due;
    std::function<void()> task;
    int64_t lane = 0;
  };
  void Run(std::stop_token st);

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<std::string, Entry> waiting_;
  bool stopped_ = false;
  uint64_t scheduled_ = 0;  // tasks scheduled so far
  OwnedThreads lane_threads_{"delayed mailbox task failed:"};
  KeyedLanes lanes_{[this](std::function<void()> drainer) { lane_threads_.Start(std::move(drainer)); }};
  std::jthread thread_;
};

// Work run at once in its mail account's own lane, one at a time per account, apart from the
// delayed tasks: a read mark does not wait behind the account's folder reloads, and a server
// that hangs holds back only its own account's work. The threads are owned and end once their
// lane is empty; Stop drops what waits and joins the work running now.
class AccountWork {
 public:
  AccountWork() = default;
  ~AccountWork() { Stop(); }
  AccountWork(const AccountWork&) = delete;
  AccountWork& operator=(const AccountWork&) = delete;

  // False once stopped (`work` is then let go unrun).
  bool Run(int64_t account_id, std::function<void()> work) { return lanes_.Run(account_id, 1, std::move(work)); }
  // Accounts with work running or waiting now.
  size_t Lanes() { return lanes_.Keys(); }
  void Stop() {
    lanes_.Close();
    threads_.JoinAll();
  }

 private:
  OwnedThreads threads_{"mailbox work failed:"};
  KeyedLanes lanes_{[this](std::function<void()> drainer) { threads_.Start(std::move(drainer)); }};
};

// The claims of rows being moved are the sync module's, shared with the reconciliation of
// folders, which must not remove a row a move is working on.
using sync::RowClaims;

// What the mailbox operations need of the rest of the program, bound once in the composition
// root and kept as long as the operations may run.
struct Context {
  explicit Context(push::Hub& h) : hub(h) {}

  push::Hub& hub;
  // Borrows a connection of the account's pool; the operation's tag goes before the pool line.
  std::function<Result<accounts::ImapPool::PooledConnection>(int64_t account_id, const std::string& tag)> borrow =
      [](int64_t account_id, const std::string& tag) { return accounts::BorrowImapConnection(account_id, tag + " "); };
  // Synchronises one folder of the account (headers and bodies, newest messages).
  std::function<Status(const store::EmailAccount&, const store::EmailSettings&, const store::EmailFolder&)> sync_folder;
  // Re-reads one folder's counters from the server (the folder by its identifier).
  std::function<void(const store::EmailAccount&, const store::EmailSettings&, const std::string& folder_identifier)>
      refresh_folder_status;
  // The UIDs of the folder's live copies that are the row's message (mime::IsRowsMessage: a copy
  // a move left waiting for its UID), and in `carrying` how many carry its Message-ID at all; the
  // folder is left selected read-write.
  std::function<Result<std::vector<uint32_t>>(imap::Client&, const std::string& folder_full_name,
                                              const mime::RowMessage& row, size_t* carrying)>
      find_copies;
  // The UID of the message a removal by Message-ID may take in the folder (a copy this program
  // stored that no pass has seen yet, a message whose stored UID lost its meaning): the one live
  // copy that is the row's message (mime::IsRowsMessage), and with `draft` only one flagged
  // \Draft. None when no copy may be taken; an error when several are (none of them is meant
  // more than another). The folder is left selected read-write.
  std::function<Result<std::optional<uint32_t>>(imap::Client&, const std::string& folder_full_name,
                                                const mime::RowMessage& row, bool draft)>
      find_one_copy;
  // The message as it now lies in its folder ("EMAIL").
  std::function<void(int64_t email_id)> broadcast_single_email;
  // The conversation's entry in a folder ("CONVERSATION"), when it has one there.
  std::function<void(int64_t conversation_id, int64_t folder_id)> broadcast_single_conversation;
  // How long after a change a folder is synchronised again.
  std::chrono::milliseconds reload_delay{5000};
  DelayedTasks delayed;
  // The read marks of opened conversations.
  AccountWork read_marks;
  // The process-wide claims of rows being moved (every context shares them with the
  // reconciliation).
  RowClaims& moving = sync::MovingRows();
};

// Synchronises the folder of that full name of the current user's enabled account, or, when the
// account's settings are no longer authenticated, pushes "EMAIL_AUTHENTICATION_FAILED".
// Anything missing (account, folder, settings) ends it silently.
void ReloadEmailbox(Context& ctx, int64_t account_id, const std::string& full_name);
// ReloadEmailbox of that folder after the context's delay, in the account's lane; one waiting
// reload per folder.
void ScheduleReload(Context& ctx, int64_t account_id, const std::string& full_name);

// One operation's hold on the server: the tag its log lines start with, the account, and the
// borrowed connection, given back exactly once when the frame ends (or by Release).
class Frame {
 public:
  Frame(Context& ctx, const store::EmailAccount& account, std::string tag);
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;

  // Authenticated settings ("Invalid Email Settings" without a word in the log otherwise), then
  // a connection from the account's pool.
  Status Open();
  const std::string& Tag() const { return tag_; }
  const store::EmailAccount& Account() const { return account_; }
  const store::EmailSettings& Settings() const { return settings_; }
  Context& Ctx() { return ctx_; }
  imap::Client& Imap() { return *conn_; }
  // Gives the connection back (later calls and the destructor do nothing).
  void Release() { (void)conn_.Close(); }

  // SELECT read-write; a failure is logged as the tag, `failure_text` and the server's error.
  // The stored UIDs of the folder were read under the UIDVALIDITY its last pass kept: when the
  // server now gives another, they name other messages (or none), so nothing may be done by them:
  // the folder is read again and the call fails with kFolderRenumbered.
  Status Select(const store::EmailFolder& folder, std::string_view failure_text);
  // SELECT read-write without that check, for work that finds its UIDs on the server in this
  // session (by Message-ID) and so does not rest on stored ones: the server's UIDVALIDITY now
  // (0 when it gives none). A failure is logged as Select logs it.
  Result<uint32_t> SelectAsIs(const store::EmailFolder& folder, std::string_view failure_text);
  // Select's check of the UIDVALIDITY the server gave against the one the folder's stored UIDs
  // were read under.
  Status CheckStoredNumbering(const store::EmailFolder& folder, uint32_t validity, std::string_view failure_text);
  // Whether the message at `uid` of the folder selected last is the row's message
  // (mime::IsRowsMessage, from one UID FETCH of its envelope, size and Message-ID, subject and date
  // fields). For a change that was not just asked for on screen, made later from a remembered row:
  // false for a message gone, or another message.
  Result<bool> UidNamesMessage(uint32_t uid, const mime::RowMessage& row);

 private:
  Context& ctx_;
  store::EmailAccount account_;
  std::string tag_;
  store::EmailSettings settings_;
  accounts::ImapPool::PooledConnection conn_;
};

// A stored copy of the account, by its identifier. Copies of another account or user are
// treated as unknown, so an operation never reaches rows it does not own.
std::optional<store::KezEmail> FindAccountEmail(const store::EmailAccount& account, const std::string& identifier);

// One stored copy per Message-ID of the conversation (of this account and the current user,
// not deleted), optionally of one folder only. Errors: "conversation does not exists" (also for
// another account's conversation, kind NotFound) and "retrieving conversation email failed".
Result<std::vector<store::KezEmail>> ConversationEmails(const Frame& frame, const std::string& conversation_identifier,
                                                        std::optional<int64_t> folder_id = std::nullopt);

// Holds the rows `identifiers` name (by message identifier, or by conversation identifier when
// `conversations`) against moves and the reconciliation. The caller reads its rows again
// afterwards: a move that ran meanwhile gave a moved row a new identifier, so it is not moved a
// second time, and a row the reconciliation removed meanwhile is gone.
RowClaims::Held ClaimRows(Frame& frame, const std::vector<std::string>& identifiers, bool conversations);

// Rows grouped by the folder they lie in: each folder read once, with its own UID set, so UIDs
// are only ever applied in their own folder.
class FolderPlan {
 public:
  struct Group {
    store::EmailFolder folder;
    imap::SeqSet uids;
    std::vector<store::KezEmail> emails;  // with a UID, in the order taken
    // Whether some of the UIDs are stored ones (read under the UIDVALIDITY the folder's last
    // pass kept), and the UIDVALIDITY under which the others were found on the server (0: none).
    bool stored_uids = false;
    uint32_t found_under = 0;
  };
  // Takes a row that has a UID (a copy without one is the caller's to handle): a stored one,
  // or, with `found_under` set, one just found on the server under that UIDVALIDITY. A repeated
  // identifier counts once. False when the row's folder cannot be read or is not the
  // account's: such a row is never sent to the server.
  bool Add(const store::EmailAccount& account, const store::KezEmail& email, uint32_t found_under = 0);
  // Selects the group's folder for work by its UIDs: stored UIDs need the folder's numbering
  // unchanged since its last pass (Frame::Select); found ones the numbering they were found
  // under. Fails with kFolderRenumbered otherwise.
  static Status SelectFor(Frame& frame, const Group& g, std::string_view failure_text);
  std::vector<Group>& Groups() { return groups_; }
  size_t EmailCount() const { return identifiers_.size(); }
  bool Empty() const { return identifiers_.empty(); }

 private:
  std::vector<Group> groups_;
  std::map<int64_t, size_t> index_;
  std::map<std::string, bool> identifiers_;
};

// The UID of a stored copy; none for an empty or malformed UniqueIdentifier.
std::optional<uint32_t> ParseUid(const std::string& unique_identifier);

// "<head>[<account address>]", the tag an operation's log lines start with.
std::string OperationTag(std::string_view head, const store::EmailAccount& account);

// Joins values for a log line.
std::string JoinForLog(const std::vector<std::string>& values);

// The UIDs the server named for copies it made (COPYUID), by stored row id, with the UIDVALIDITY
// they were named under.
using NamedCopies = std::map<int64_t, std::pair<uint32_t, uint32_t>>;
// Notes in `out` the UIDs `named` gives the copies of `rows` (read from the rows' own UIDs).
void NoteNamedCopies(const std::vector<store::KezEmail>& rows, const imap::CopyUids& named, NamedCopies& out);
// Moves the row into `target` in the store as the server moved or copied its message there
// (store::CloneEmailToNewFolder, MovedBy::Server): under the UID the server named for its copy
// while the target is numbered as its passes last read it. Where the target's numbering is not
// kept yet (a folder just made, or only ever seen empty), the row waits with that UID and the
// UIDVALIDITY named with it kept on its mark: the folder's first pass takes that UID for it under
// that numbering, and drops the note under another. Otherwise (a folder renumbered since, no UID
// named) the row waits for its UID.
Status MoveRowAsNamed(store::KezEmail& row, const store::EmailFolder& target, const NamedCopies& named);

}  // namespace kez::mailbox
