// One attachment or inline part of a message and the file holding it (table email_attachment).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "db/entity.h"
#include "util/result.h"

namespace kez::store {

struct EmailAttachment {
  int64_t Id = 0;
  int64_t EmailId = 0;
  std::string FileName;
  std::string MessageId;
  std::string AttachmentPath;
  int KezUserId = 0;
  std::string XAttachmentId;
  int Inline = 0;

  static const db::Table<EmailAttachment>& Table();
  bool IsInline() const { return Inline == 1; }
};

Result<int64_t> AddEmailAttachment(EmailAttachment& a);
Result<EmailAttachment> GetEmailAttachmentById(int64_t id);
// The generic list query; a limit of -1 is capped at 1000 rows (offset unused).
Result<std::vector<EmailAttachment>> GetAllEmailAttachment(const db::ListQuery& q);
// Deletes a compose upload's row only while it is still that: the user's, linked to no message,
// naming `path`. A send or draft save may have taken the row over meanwhile. Answers whether
// the row went.
Result<bool> DeleteUnlinkedUpload(int64_t id, int64_t kez_user_id, const std::string& path);

// Every row of a stored message belongs to one live copy of the message in its own account (its
// EmailId): the copy's account is the row's. The same Message-ID may lie in several of the user's
// accounts, each with its own rows and files; what one account does never touches another's.
//
// A row "left without its copy" names no live copy of its message: a copy that goes with no
// other of its message in the account (an archived one, say) leaves its rows, as earlier versions
// did more often. Its account is the one whose content record of the message names the row's file
// (the file lies in that record's attachment or decrypted-parts folder). While that record stays,
// the row is still the message's: listed for the account's copies, and taken up by the next copy
// of the message stored in the account, whether it brings the body or finds it already there.

// The account's attachment rows of a message: those of its copies and those of the account left
// without their copy, in store order.
Result<std::vector<EmailAttachment>> GetEmailAttachmentsOfMessage(int64_t account_id, const std::string& message_id);
// A copy stored without writing the message's rows (its content was already there) takes up the
// rows of its account left without their copy. Answers the number of rows it took.
Result<int64_t> TakeUpAttachmentRows(int64_t copy_id);
// A copy whose Message-ID becomes another (the one the server gives it) takes the account's rows
// of the message along: call it in the transaction that renames the copy and its content record,
// before the record. Other accounts' rows stay. Answers the number of rows renamed.
Result<int64_t> RenameAttachmentRowsMessageId(int64_t account_id, const std::string& from, const std::string& to);
// Deletes the account's attachment rows of a message: those of its copies and those of the
// account left without their copy. Other accounts' rows of the Message-ID stay.
Status DeleteKezEmailAttachmentsByMessageId(int64_t account_id, const std::string& message_id);
// The rows of one copy, and the account's rows of its message left without their copy; for the
// removal of a message's last copy in its account.
Status DeleteEmailAttachmentsOfCopy(int64_t copy_id, int64_t account_id, const std::string& message_id);
// Before a copy goes while other copies of its message stay in its account: its rows move to the
// account's earliest other copy. Call it in the transaction that deletes the copy. Answers the
// number of rows moved (0 when there is no other copy: the rows then stay with the copy).
Result<int64_t> PassEmailAttachmentsToSibling(int64_t copy_id, int64_t account_id, const std::string& message_id);

// How ReplaceEmailAttachments treats the rows the account already has for the message.
enum class AttachmentRows {
  Replace,       // they go, the given rows take their place
  KeepExisting,  // they stay, and the given rows are added only when there are none
};
struct AttachmentRowsWritten {
  int64_t owner = 0;          // the copy the rows belong to; 0 when the account holds no copy
  std::vector<int64_t> added;  // ids of the rows added
  std::vector<Error> failed;   // one per row that could not be added (the others still are)
};
// Writes a message's attachment rows for the account in one transaction, so that two stores of
// one message at once leave one set. The rows belong to `copy_id` when that is a live copy of the
// message in the account, else to the account's earliest copy of it; with no copy, nothing is
// added. Rows of the account left without their copy are taken up by the owner under
// KeepExisting (they name the files in place), deleted under Replace.
Result<AttachmentRowsWritten> ReplaceEmailAttachments(int64_t account_id, const std::string& message_id,
                                                      int64_t copy_id, std::vector<EmailAttachment> rows,
                                                      AttachmentRows mode);

// The attachment rows of an account, for its removal: those of its copies and those of the
// account left without their copy.
Result<std::vector<std::string>> GetAccountAttachmentPaths(int64_t account_id);
Status DeleteAccountAttachmentRows(int64_t account_id);
// Rows that openings of protected messages stored under the content record's id (as earlier
// versions did) get the id of the message's first copy in that account; run at start-up.
// Answers the number of rows changed.
Result<int64_t> RekeyDecryptedAttachmentRows();

// What ReownAttachmentRows did.
struct AttachmentReowning {
  int64_t reowned = 0;                     // rows given to a live copy of their account
  int64_t kept = 0;                        // rows kept for the next copy of an account holding no copy
  std::vector<std::string> dropped_paths;  // files of the rows that went
};
// At start-up, in one transaction: every row left without its copy is given to the earliest live
// copy of its account; one whose file a row of that account's copies already names, or that no
// account can own (no content record names its file), goes. A row whose account holds the
// message's content record but no copy of it stays for the next copy. Compose uploads (no
// Message-ID) are not looked at. Running it again changes nothing.
Result<AttachmentReowning> ReownAttachmentRows();
// Row `keep` takes the place of row `from_id`: it keeps its id and takes the other's message,
// copy, file and marks, and the other goes, in one transaction. Nothing changes when `keep` is
// no longer what was read (its copy or file changed meanwhile) or `from_id` is gone; answers
// whether it took place.
Result<bool> TakeOverAttachmentRow(const EmailAttachment& keep, int64_t from_id);
// Rows `a` and `b` exchange what they name (message, copy, file and marks), each keeping its id,
// in one transaction: both messages keep a row for their file. Nothing changes unless both are
// still what was read (their copy and file); answers whether the exchange took place.
Result<bool> ExchangeAttachmentRows(const EmailAttachment& a, const EmailAttachment& b);
// Whether a stored row still names the file: an attachment row or a content record's part file.
Result<bool> MessageFileNamed(const std::string& path);

}  // namespace kez::store
