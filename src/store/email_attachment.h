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
Status DeleteEmailAttachment(int64_t id);
// The attachment rows of a message as one account sees it: those of the Message-ID except the
// rows tied to a copy in another account (which shares the Message-ID), in store order.
Result<std::vector<EmailAttachment>> GetEmailAttachmentsOfMessage(int64_t account_id, const std::string& message_id);
// Deletes the attachment rows of a message that belong to the account's copies; rows stored
// for copies of the same Message-ID in the user's other accounts stay.
Status DeleteKezEmailAttachmentsByMessageId(int64_t account_id, const std::string& message_id);

// Every row's EmailId is the row id of a copy of its message (table email), whoever wrote it.
// The attachment rows of an account: those of its copies, and those of its messages whose copy
// went while another copy stayed (their EmailId names no row any more).
Result<std::vector<std::string>> GetAccountAttachmentPaths(int64_t account_id);
Status DeleteAccountAttachmentRows(int64_t account_id);
// Rows that openings of protected messages stored under the content record's id (as earlier
// versions did) get the id of the message's first copy in that account; run at start-up.
// Answers the number of rows changed.
Result<int64_t> RekeyDecryptedAttachmentRows();

}  // namespace kez::store
