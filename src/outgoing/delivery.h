// The bodies of the delivery and copy jobs: SMTP delivery of an outbox record with its
// exactly-once state moves, the copies into the Sent and Drafts folders, and the sweep that
// queues the next job of every unfinished record.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mime/message.h"
#include "outgoing/live_records.h"
#include "store/email_account.h"
#include "store/kez_email.h"
#include "util/result.h"

namespace kez::outgoing {

// Delivers the record by SMTP (or files a saved draft). `last_attempt` is set on the job's
// final attempt: only then does a send that failed (refused, or its server unreachable) leave
// its copy in the server's Drafts folder.
// Runs with the record's owner as the user; an owner without a stored login fails the attempt.
Status SendEmailFromDraft(int64_t email_id, bool last_attempt = true);

// APPENDs the rebuilt record to the account's "sent" or "draft" folder; with `update_status`
// the record is finished and moved there.
Status CopyToImapFromDraft(int64_t email_id, const std::string& folder, bool update_status);

// APPEND of one message, or of several over one connection (the first failure ends the list).
Status CopyEmailToImapFolder(const store::EmailAccount& account, mime::Message& message, const std::string& folder,
                             const std::vector<std::string>& flags);
Status CopyEmailsToImapFolder(const store::EmailAccount& account, std::vector<mime::Message>& messages,
                              const std::string& folder, const std::vector<std::string>& flags);

// The refusal of a form whose "draft_email_id" names a message that is not a draft it may replace.
inline constexpr const char* kNotAReplaceableDraft =
    "The message to replace is not a draft of this account: nothing was sent or removed.";

// The account of the user that holds the message; none for a message of another user.
std::optional<store::EmailAccount> DraftAccount(const store::KezEmail& email, int64_t kez_user_id);
// Whether a form of the user, from any of the user's accounts, may replace the message: only a
// draft of the user, one in the drafts folder of the account that holds it or an unsent record
// of this computer (a send still to go or failed, a saved draft not yet filed). A received
// message, one in the trash or in Sent, another user's is never one.
bool IsReplaceableDraft(const store::KezEmail& email, int64_t kez_user_id);
// Refuses (kNotAReplaceableDraft) a form whose "draft_email_id" names a stored message that is
// not such a draft; naming nothing stored (removed meanwhile) replaces nothing and passes.
Status CheckReplacedDraft(int64_t kez_user_id, const std::string& identifier);

// The identifiers an outbox record's DraftEmailIdentifier names: every removal it owes (its
// form's draft and those passed on to it by the records it replaced), comma-separated.
std::vector<std::string> ReplacedIdentifiers(const std::string& list);

// Removes the messages a send or a saved draft replaces (named by the identifiers of `list`, of
// the user, not the replacing row itself, each only while it is a draft IsReplaceableDraft
// takes), on the server too, each through the account that holds it (`account`, the one the
// replacing message goes from, or another of the user's): an outbox record also with its copies
// in the server's Drafts folder.
// `owed_message_ids` (the record's DraftMessageIds, as OwedMessageIds made it) gives the
// UIDVALIDITY each draft's UID was read under, and finds a named draft whose row is gone: only
// where its account's Drafts folder was renumbered since (RemoveDraftRenumberedSince), since a
// row gone proves nothing by itself. A removal settled (done, or answered for the message: gone
// from its place, several copies, none) is struck from the record's note; one cut off on the
// way stays owed.
void RemoveReplacedDraft(const store::EmailAccount& account, int64_t kez_user_id, const std::string& list,
                         int64_t replacing_id, const std::string& owed_message_ids = "");
// What an owed removal keeps beside the identifiers of `list`, as JSON: for each of the user's
// stored messages its Message-ID, its account and, when it lies in that account's Drafts folder
// under a UID, the UIDVALIDITY that UID was read under; for one whose row is gone, the entry of
// `carried` (the note of the record this one replaces), if any. "" when there is none.
std::string OwedMessageIds(const std::string& list, int64_t kez_user_id, const std::string& carried = "");
// Whether the note `owed_message_ids` keeps what finds `identifier` again.
bool NoteKeeps(const std::string& owed_message_ids, const std::string& identifier);

// Takes the outbox record that a new send replaces (named by `identifier`, of the user, not the
// replacing row) out of delivery before that send is queued, so that the message goes once, as
// the new record: its outbox state goes, and a delivery attempt of it still under way then stops
// before the end of its message. Refused while the record may already be with a server: its
// service upload under way, or its delivery past the final "." of the message or done. The
// returned hold keeps every upload attempt of it off until the record is removed.
Result<std::unique_ptr<ClaimGuard>> TakeOverReplacedRecord(int64_t kez_user_id, const std::string& identifier,
                                                          int64_t replacing_id);

// Queues the next job of every unfinished outbox record of the user (0: of every user); run at
// start and at login. Returns how many jobs were asked for.
Result<int> SweepOutbox(int64_t kez_user_id);

// Queues the copy into Sent of every delivered message of the user (0: of every user) and
// account (0: of every one) that is not filed yet, as its record says; a copy waiting out a
// pause runs at once. Run by the sweep, and when the account's IMAP server answers again.
// Returns how many copies were asked for.
Result<int> QueueServerCopies(int64_t kez_user_id, int64_t account_id);

// Delay before the Sent or Drafts folder is read again after a copy (tests shorten it).
void SetFolderReloadDelay(std::chrono::milliseconds delay);
// Reads the folder again after that delay, on a thread of its own, for the account's owner.
void ReloadFolderAfterDelay(int64_t owner, int64_t account_id, int64_t folder_id);

}  // namespace kez::outgoing
