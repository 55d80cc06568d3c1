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
// Deletes the attachment rows of a message that belong to the account's copies; rows stored
// for copies of the same Message-ID in the user's other accounts stay.
Status DeleteKezEmailAttachmentsByMessageId(int64_t account_id, const std::string& message_id);

}  // namespace kez::store
