// What the download pass needs from outside the sync module, bound once at start-up by the
// composition root: its limits, the pushes whose JSON the list views build, the request queues
// it feeds, the removal of stale copies, the search for a message's server copies, and the owner
// of its short-lived threads.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mime/message_identity.h"
#include "store/email_account.h"
#include "store/email_folder.h"
#include "store/email_group.h"
#include "store/kez_email.h"
#include "store/kez_email_data.h"
#include "util/result.h"

namespace kez::db {
class WriteTransaction;
}
namespace kez::imap {
class Client;
}

namespace kez::sync {

struct SyncLimits {
  uint32_t EmailPerPage = 50;
  uint32_t PrefetchEmailCount = 100;
  // A catch-up after a long absence goes in chunks of at most this many messages, newest first.
  uint32_t CatchUpChunk = 500;
  // One body FETCH carries at most this many messages and about this many bytes (by their sizes).
  uint32_t BodyBatchCount = 50;
  uint64_t BodyBatchBytes = 32ull << 20;
  // The address the service sends its verification mail from (installation settings); a
  // verification code in mail from anyone else is never sent to the service. Empty: none is sent.
  std::string ServiceSenderAddress;
};

struct SyncPushes {
  // "CONVERSATION" for a conversation in a folder.
  std::function<void(int64_t conversation_id, int64_t folder_id)> BroadcastSingleConversation;
  // "EMAIL" for a stored copy.
  std::function<void(int64_t email_id)> BroadcastSingleEmail;
  // "EMAIL_UPDATE" (or "EMAIL_REMOVE") for a copy and its content record.
  std::function<void(const store::KezEmail&, const store::KezEmailData&)> BroadcastEmailStatusNotification;
  // "CONVERSATION_UPDATE": a conversation's new state after flags of its messages changed.
  std::function<void(int64_t conversation_id)> BroadcastEmailConversationStatusNotification;
  // "FOLDER_UPDATE" with the folder's conversation total.
  std::function<void(const store::EmailFolder&, int64_t account_id)> BroadcastEmailFolderWithConversationTotal;
  // "EMAIL_AUTHENTICATION_FAILED" for an account whose settings are not authenticated.
  std::function<void(const store::EmailAccount&)> BroadcastAuthenticationFailed;
};

struct SyncRequests {
  // The follow-up of every pass: folder counts and reconciliation of the same folders. Waits
  // while the queue is full.
  std::function<void(int64_t user_id, int64_t account_id, const std::vector<store::EmailFolder>& folders)>
      PublishEmailSyncRequest;
  // The header batch download of copies stored from headers only. Waits while the queue is full.
  std::function<void(int64_t user_id, int64_t account_id, int64_t folder_id, const std::vector<int64_t>& email_ids)>
      PublishPendingEmailHeaderDownloadProcess;
  // Removes a stored copy that no longer names a server message (its files when it was the
  // last copy, its conversation links), telling the web application.
  std::function<void(const store::KezEmail& email, const store::EmailAccount& account)> RemoveStaleCopy;
  // The UIDs of the folder's live copies that are the row's message (mime::IsRowsMessage: its
  // Message-ID compared whole, where a HEADER search matches substrings, and what the row's record
  // knows); the folder is left selected read-only.
  std::function<Result<std::vector<uint32_t>>(imap::Client& client, const std::string& folder,
                                              const mime::RowMessage& row)>
      FindServerCopies;
  // Asks for the import of service-held messages for the user (0: nobody logged in), saying
  // what triggered it. Waits while the queue is full.
  std::function<void(int64_t user_id, const std::string& triggered_by)> PublishEncryptedEmailRequest;
  // Makes the body just stored for the account's message ready for its first opening, in the
  // background. Never waits.
  std::function<void(int64_t account_id, const std::string& message_id)> PrepareStoredBody;
  // Reads the account's folder of that full name again a few seconds later (its pass), once for
  // several asks in a row, as the mailbox operations do after a change: a road that found the
  // folder renumbered leaves it to the pass to store its messages under their new UIDs. Never waits.
  std::function<void(int64_t account_id, const std::string& folder_full_name)> ReadFolderAgain;
};

void SetSyncLimits(SyncLimits limits);
SyncLimits GetSyncLimits();
void SetSyncPushes(SyncPushes pushes);
void SetSyncRequests(SyncRequests requests);
// Fails naming every member of the pushes and requests left unbound, so start-up can refuse.
Status CheckSyncBindings();

// The pushes and requests as bound; an unbound member does nothing.
void PushSingleConversation(int64_t conversation_id, int64_t folder_id);
void PushSingleEmail(int64_t email_id);
void PushEmailStatus(const store::KezEmail& email, const store::KezEmailData& data);
void PushConversationStatus(int64_t conversation_id);
// Tells the web application of read and flagged states the server changed: each changed copy's
// status ("EMAIL_UPDATE"), or in conversation view one "CONVERSATION_UPDATE" per conversation.
void PushFlagChanges(const store::FlagChanges& changes);
void PushFolderWithConversationTotal(const store::EmailFolder& folder, int64_t account_id);
void PushAuthenticationFailed(const store::EmailAccount& account);
void PublishEmailSyncRequest(int64_t user_id, int64_t account_id, const std::vector<store::EmailFolder>& folders);
void PublishPendingEmailHeaderDownload(int64_t user_id, int64_t account_id, int64_t folder_id,
                                       const std::vector<int64_t>& email_ids);
void RemoveStaleCopy(const store::KezEmail& email, const store::EmailAccount& account);
// Fails (kind Unsupported) when unbound: nothing is known of the copies then.
Result<std::vector<uint32_t>> FindServerCopies(imap::Client& client, const std::string& folder,
                                               const mime::RowMessage& row);
void PublishEncryptedEmailRequest(int64_t user_id, const std::string& triggered_by);
void PrepareStoredBody(int64_t account_id, const std::string& message_id);
void ReadFolderAgain(int64_t account_id, const std::string& folder_full_name);
// The check of a road that sends the folder's stored UIDs, on the SELECT it made (`server`: the
// UIDVALIDITY that gave): store::kFolderRenumbered where store::FolderRenumbered tells that they
// may name other messages now, the log saying so under `prefix` and the folder's pass asked for
// (ReadFolderAgain); the store's error where the numbering kept cannot be read.
Status CheckStoredNumbering(int64_t account_id, const store::EmailFolder& folder, uint32_t server,
                            const std::string& prefix);

// Runs `work` on a short-lived thread owned by the module (pushes, prefetch, follow-up requests).
// While a WriteBatch is open on the calling thread the thread starts after its commit.
void RunInBackground(std::function<void()> work);
// Runs `work` in the background beside at most `limit` - 1 other works of the same key (an
// account, so that its folders' downloads leave room in its connection pool); the rest waits its
// turn in order, taken by the short-lived threads already running for the key. A thread that
// could not start, or a work that threw, takes its place in the count with it, so the key's
// later work is never left without a thread.
void RunInBackgroundBounded(int64_t key, size_t limit, std::function<void()> work);
// Runs `work` now on this thread, or, while a WriteBatch is open on it, right after its commit.
void AfterWrites(std::function<void()> work);

// Groups the store writes of a run of messages into one transaction of this thread. Work that
// reads the new rows elsewhere (RunInBackground, AfterWrites: the pushes) waits for the commit,
// so nobody is told of a row before it can be read. A batch opened while another is open on
// the same thread does nothing: the outer one commits. Message files are written before the
// rows that name them, so a commit never makes a row visible whose file is missing.
class WriteBatch {
 public:
  WriteBatch();  // begins
  ~WriteBatch();  // commits
  WriteBatch(const WriteBatch&) = delete;
  WriteBatch& operator=(const WriteBatch&) = delete;
  // Commits and runs the held work; writes after it go one by one until Begin.
  void Commit();
  void Begin();
  bool Open() const;

 private:
  struct Held {
    bool background = false;
    std::function<void()> task;  // what RunInBackground or AfterWrites was given
  };
  friend void RunInBackground(std::function<void()> work);
  friend void AfterWrites(std::function<void()> work);
  std::unique_ptr<db::WriteTransaction> tx_;
  std::vector<Held> held_;
};
// Waits for every thread started so far (tests, and the stop of the program).
void WaitForBackgroundWork();

}  // namespace kez::sync
