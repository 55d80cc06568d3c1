// Attachment rows of messages.
#include "store/email_attachment.h"

#include "util/log.h"

namespace kez::store {

const db::Table<EmailAttachment>& EmailAttachment::Table() {
  using A = EmailAttachment;
  static const auto t = db::Table<A>("email_attachment")
                            .Col("Id", &A::Id)
                            .Col("EmailId", &A::EmailId, {.bigint = true})
                            .Col("FileName", &A::FileName, {.size = 128})
                            .Col("MessageId", &A::MessageId, {.size = 128})
                            .Col("AttachmentPath", &A::AttachmentPath, {.size = 128})
                            .Col("KezUserId", &A::KezUserId)
                            .Col("XAttachmentId", &A::XAttachmentId, {.size = 128})
                            .Col("Inline", &A::Inline)
                            .Index({"MessageId"})
                            .Index({"EmailId"});
  return t;
}

Result<int64_t> AddEmailAttachment(EmailAttachment& a) { return db::Add(a); }
Result<EmailAttachment> GetEmailAttachmentById(int64_t id) { return db::GetById<EmailAttachment>(id); }
Result<std::vector<EmailAttachment>> GetAllEmailAttachment(const db::ListQuery& q) {
  return db::GetAll<EmailAttachment>(q, db::LimitMode::Capped);
}
Status DeleteEmailAttachment(int64_t id) { return db::Delete<EmailAttachment>(id); }

Status DeleteKezEmailAttachmentsByMessageId(int64_t account_id, const std::string& message_id) {
  auto r = db::Exec(
      "DELETE FROM email_attachment WHERE message_id = ? AND email_id NOT IN (SELECT id FROM email WHERE message_id = "
      "? AND email_account_id != ?)",
      {db::V(message_id), db::V(message_id), db::V(account_id)});
  if (!r) {
    log::Error(r.error().message);
    return Fail(r.error());
  }
  return Ok();
}

Result<std::vector<EmailAttachment>> GetEmailAttachmentsOfMessage(int64_t account_id, const std::string& message_id) {
  return db::Query<EmailAttachment>(
      "SELECT * FROM email_attachment WHERE message_id = ? AND email_id NOT IN (SELECT id FROM email WHERE "
      "message_id = ? AND email_account_id != ?) ORDER BY id",
      {db::V(message_id), db::V(message_id), db::V(account_id)});
}

}  // namespace kez::store
