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

namespace {
constexpr const char* kOfAccount =
    " FROM email_attachment WHERE email_id IN (SELECT id FROM email WHERE email_account_id = ?) OR (message_id IN "
    "(SELECT message_id FROM kez_email_data WHERE email_account_id = ?) AND email_id NOT IN (SELECT id FROM email))";
}  // namespace

Result<std::vector<std::string>> GetAccountAttachmentPaths(int64_t account_id) {
  auto raw = db::QueryRaw(std::string("SELECT attachment_path") + kOfAccount, {db::V(account_id), db::V(account_id)});
  if (!raw) return Fail(raw.error());
  std::vector<std::string> out;
  for (const auto& row : raw->rows) {
    if (!row.empty()) out.push_back(db::ToText(row.front()));
  }
  return out;
}

Status DeleteAccountAttachmentRows(int64_t account_id) {
  auto r = db::Exec(std::string("DELETE") + kOfAccount, {db::V(account_id), db::V(account_id)});
  if (!r) return Fail(r.error());
  return Ok();
}

Result<int64_t> RekeyDecryptedAttachmentRows() {
  // A row of an opening is told by its file: it lies in the folder of decrypted parts named
  // after the content record whose id the row holds.
  return db::Exec(
      "UPDATE email_attachment SET email_id = (SELECT MIN(e.id) FROM email e JOIN kez_email_data d ON "
      "e.email_account_id = d.email_account_id AND e.message_id = d.message_id WHERE d.id = email_attachment.email_id) "
      "WHERE EXISTS (SELECT 1 FROM kez_email_data d JOIN email e ON e.email_account_id = d.email_account_id AND "
      "e.message_id = d.message_id WHERE d.id = email_attachment.email_id AND d.message_id = email_attachment.message_id "
      "AND d.identifier <> '' AND instr(email_attachment.attachment_path, '/decrypted/' || d.identifier || '/') > 0)");
}

Result<std::vector<EmailAttachment>> GetEmailAttachmentsOfMessage(int64_t account_id, const std::string& message_id) {
  return db::Query<EmailAttachment>(
      "SELECT * FROM email_attachment WHERE message_id = ? AND email_id NOT IN (SELECT id FROM email WHERE "
      "message_id = ? AND email_account_id != ?) ORDER BY id",
      {db::V(message_id), db::V(message_id), db::V(account_id)});
}

}  // namespace kez::store
