// Operations over every stored copy of one message (its group: same account, user and
// Message-ID), flag reconciliation, moves of a copy into another folder and the sender lookup.
#pragma once
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "db/entity.h"
#include "store/email_folder.h"
#include "store/kez_email.h"
#include "store/kez_email_data.h"
#include "store/user_contact.h"
#include "util/result.h"

namespace kez::store {

void MarkEmailGroupReadUnread(int64_t account_id, int64_t user_id, const std::string& message_id, int read);
void MarkEmailGroupFlaggedUnflagged(int64_t account_id, int64_t user_id, const std::string& message_id, int flagged);
void MarkEmailGroupAsDraft(int64_t account_id, int64_t user_id, const std::string& message_id, int draft);
void UpdateEmailGroupFlags(const KezEmail& e);
void MarkEmailGroupIsVerified(int64_t account_id, int64_t user_id, const std::string& message_id);

// Every copy of the user in the folder, in row order.
Result<std::vector<KezEmail>> GetFolderEmails(int64_t user_id, int64_t folder_id);

// What applying the server's flags changed, for the pushes that announce it.
struct FlagChanges {
  // The account shows conversations: the changed copies are announced by conversation.
  bool conversation_view = false;
  // Message view: each changed copy that has its content record, with that record, in row order.
  std::vector<std::pair<KezEmail, KezEmailData>> emails;
  // Conversation view: the conversations of the changed copies that have a content record.
  std::set<int64_t> conversations;
};
// Marks the account's copies under that UID of the folder deleted or not, as the server's
// \Deleted flag says (lists leave deleted copies out); the copies that changed, as above.
Result<FlagChanges> UpdateKezEmailDeleted(int64_t account_id, int64_t folder_id, int deleted, uint32_t uid);
// Applies the read and flagged state the server reports for one UID of a folder to every copy
// of each matching message's group. Copies whose flags already match change nothing. A missing
// account is an error (logged "emailAccount is empty on UpdateKezEmailFlags").
Result<FlagChanges> UpdateKezEmailFlags(int64_t account_id, int64_t folder_id, int64_t user_id, int read,
                                        int flagged, uint32_t uid);
// How a copy came to the folder the store moves it to.
enum class MovedBy {
  // The server moved its message there (MOVE, or COPY and \Deleted in the source, answered OK).
  Server,
  // No server copy existed (a message prepared or filed here and not yet on a server, an outbox
  // record): only the row moves, and it waits as it waited before, for what it waited for.
  StoreAlone,
};
// Moves the copy into `destination` in the store: same row, a fresh identifier, draft as the
// destination says, and its conversation linked to the destination. Moved by the server, it
// takes the UID the server named for its copy there (under the UIDVALIDITY the destination's
// stored UIDs were read with), or none, and is then marked waiting for the server copy there as
// a move's (WaitingRoad::Moved). Moved in the store alone it gets no UID and keeps its mark, or
// its lack of one: no server holds a copy of it the move could have put there. Only those
// columns are written (by id): the rest of the row stays as it is now, whatever `e` held.
Status CloneEmailToNewFolder(KezEmail& e, const EmailFolder& destination, MovedBy by, const std::string& uid = "");

// The user's secure contact (local user row id) whose service account owns a mail account with
// exactly this address; an empty optional when there is no such contact.
Result<std::optional<UserContact>> GetEmailSenderDetails(int64_t local_user_id, const std::string& sender_address);

}  // namespace kez::store
