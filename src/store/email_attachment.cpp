// Attachment rows of messages.
#include "store/email_attachment.h"

#include "db/all_or_nothing.h"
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

Result<bool> DeleteUnlinkedUpload(int64_t id, int64_t kez_user_id, const std::string& path) {
  const int64_t gone = KEZ_TRY(db::Exec(
      "DELETE FROM email_attachment WHERE id = ? AND kez_user_id = ? AND email_id = 0 AND message_id = '' AND "
      "attachment_path = ?",
      {db::V(id), db::V(kez_user_id), db::V(path)}));
  return gone > 0;
}

namespace {

// Conditions on an email_attachment row (named by its table). A row is left without its copy when
// its EmailId names no live copy of its message.
constexpr const char* kWithoutCopy =
    "NOT EXISTS (SELECT 1 FROM email e WHERE e.id = email_attachment.email_id AND e.message_id = "
    "email_attachment.message_id)";
// The content record `d` of the row's message names the row's file: it lies in the folder of
// the record's parts or of its decrypted parts, both named after the record's Identifier (unique
// across accounts).
constexpr const char* kRecordNamesFile =
    "d.message_id = email_attachment.message_id AND d.identifier <> '' AND (instr(email_attachment.attachment_path, "
    "'/attachment/' || d.identifier || '/') > 0 OR instr(email_attachment.attachment_path, '/decrypted/' || "
    "d.identifier || '/') > 0)";
// The account's row left without its copy (one parameter: the account).
const std::string kStrayOfAccount = std::string("(") + kWithoutCopy +
                                    " AND EXISTS (SELECT 1 FROM kez_email_data d WHERE d.email_account_id = ? AND " +
                                    kRecordNamesFile + "))";
// A row of the account's copies of the message (parameters: the account, the Message-ID).
constexpr const char* kOfAccountCopies =
    "email_id IN (SELECT id FROM email WHERE email_account_id = ? AND message_id = ?)";

// The account's rows of one message (parameters: Message-ID, account, Message-ID, account).
const std::string kOfAccountMessage =
    std::string(" FROM email_attachment WHERE message_id = ? AND (") + kOfAccountCopies + " OR " + kStrayOfAccount + ")";

// The account's rows, of every message (parameters: the account, twice).
const std::string kOfAccount =
    std::string(" FROM email_attachment WHERE email_id IN (SELECT id FROM email WHERE email_account_id = ?) OR ") +
    kStrayOfAccount;

// The live copy that the account's rows of the message belong to: `preferred` when it is one of
// them, else the earliest; 0 when the account holds no copy of the message.
Result<int64_t> OwnerCopy(int64_t account_id, const std::string& message_id, int64_t preferred) {
  auto raw = db::QueryRaw(
      "SELECT COALESCE((SELECT id FROM email WHERE id = ? AND email_account_id = ? AND message_id = ?), (SELECT "
      "MIN(id) FROM email WHERE email_account_id = ? AND message_id = ?), 0)",
      {db::V(preferred), db::V(account_id), db::V(message_id), db::V(account_id), db::V(message_id)});
  if (!raw) return Fail(raw.error());
  return raw->rows.empty() ? 0 : db::ToInt(raw->rows.front().front());
}

// A row left without its copy goes to `owner` (a live copy of its account), unless a row of that
// account's copies names its file already: then it goes. True when it was given to the owner.
// Each write acts only on the row as it was read: still without its copy, still naming `path`,
// and still of the owner's account (that account's content record names its file).
Result<bool> SettleStray(int64_t row_id, const std::string& path, int64_t owner) {
  auto named = db::QueryRaw(
      "SELECT 1 FROM email_attachment WHERE attachment_path = ? AND id <> ? AND email_id IN (SELECT c.id FROM email c "
      "JOIN email o ON o.email_account_id = c.email_account_id AND o.message_id = c.message_id WHERE o.id = ?) LIMIT 1",
      {db::V(path), db::V(row_id), db::V(owner)});
  if (!named) return Fail(named.error());
  const std::string still = std::string(" WHERE id = ? AND attachment_path = ? AND ") + kWithoutCopy +
                            " AND EXISTS (SELECT 1 FROM kez_email_data d JOIN email o ON o.email_account_id = "
                            "d.email_account_id AND o.message_id = d.message_id WHERE o.id = ? AND " +
                            kRecordNamesFile + ")";
  if (!named->rows.empty()) {
    KEZ_TRY(db::Exec("DELETE FROM email_attachment" + still, {db::V(row_id), db::V(path), db::V(owner)}));
    return false;
  }
  auto moved = KEZ_TRY(db::Exec("UPDATE email_attachment SET email_id = ?" + still,
                                {db::V(owner), db::V(row_id), db::V(path), db::V(owner)}));
  return moved > 0;
}

struct Stray {
  int64_t id = 0;
  std::string path;
  int64_t owner = 0;     // the earliest live copy of the account whose record names the file; 0: none
  bool named = false;    // a content record names the file (its account may hold no copy now)
};

Result<std::vector<Stray>> Strays(const std::string& where, const db::Params& params) {
  auto raw = db::QueryRaw(
      std::string("SELECT email_attachment.id, email_attachment.attachment_path, COALESCE((SELECT MIN(e.id) FROM "
                  "kez_email_data d JOIN email e ON e.email_account_id = d.email_account_id AND e.message_id = "
                  "d.message_id WHERE ") +
          kRecordNamesFile + "), 0), EXISTS (SELECT 1 FROM kez_email_data d WHERE " + kRecordNamesFile +
          ") FROM email_attachment WHERE " + kWithoutCopy + " AND " + where + " ORDER BY email_attachment.id",
      params);
  if (!raw) return Fail(raw.error());
  std::vector<Stray> out;
  for (const auto& row : raw->rows) {
    if (row.size() < 4) continue;
    out.push_back({db::ToInt(row[0]), db::ToText(row[1]), db::ToInt(row[2]), db::ToInt(row[3]) != 0});
  }
  return out;
}

// The account's rows of the message left without their copy go to `owner`, a live copy of it in
// that account (or, when a row of its copies names the file already, away). Answers how many
// were given to the owner.
Result<int64_t> TakeUpStrays(int64_t account_id, const std::string& message_id, int64_t owner) {
  auto strays = KEZ_TRY(Strays(std::string("email_attachment.message_id = ? AND ") + kStrayOfAccount,
                               {db::V(message_id), db::V(account_id)}));
  int64_t taken = 0;
  for (const auto& s : strays)
    if (KEZ_TRY(SettleStray(s.id, s.path, owner))) ++taken;
  return taken;
}

}  // namespace

Status DeleteKezEmailAttachmentsByMessageId(int64_t account_id, const std::string& message_id) {
  auto r = db::Exec(std::string("DELETE") + kOfAccountMessage,
                    {db::V(message_id), db::V(account_id), db::V(message_id), db::V(account_id)});
  if (!r) {
    log::Error(r.error().message);
    return Fail(r.error());
  }
  return Ok();
}

Status DeleteEmailAttachmentsOfCopy(int64_t copy_id, int64_t account_id, const std::string& message_id) {
  auto r = db::Exec(
      std::string("DELETE FROM email_attachment WHERE email_id = ? OR (message_id = ? AND ") + kStrayOfAccount + ")",
      {db::V(copy_id), db::V(message_id), db::V(account_id)});
  if (!r) return Fail(r.error());
  return Ok();
}

Result<int64_t> PassEmailAttachmentsToSibling(int64_t copy_id, int64_t account_id, const std::string& message_id) {
  return db::Exec(
      "UPDATE email_attachment SET email_id = (SELECT MIN(id) FROM email WHERE email_account_id = ? AND message_id = ? "
      "AND id <> ?) WHERE email_id = ? AND EXISTS (SELECT 1 FROM email WHERE email_account_id = ? AND message_id = ? "
      "AND id <> ?)",
      {db::V(account_id), db::V(message_id), db::V(copy_id), db::V(copy_id), db::V(account_id), db::V(message_id),
       db::V(copy_id)});
}

Result<AttachmentRowsWritten> ReplaceEmailAttachments(int64_t account_id, const std::string& message_id,
                                                      int64_t copy_id, std::vector<EmailAttachment> rows,
                                                      AttachmentRows mode) {
  db::AllOrNothing tx;
  KEZ_CHECK(tx.Begin());
  AttachmentRowsWritten out;
  out.owner = KEZ_TRY(OwnerCopy(account_id, message_id, copy_id));
  if (mode == AttachmentRows::Replace) {
    KEZ_TRY(db::Exec(std::string("DELETE") + kOfAccountMessage,
                     {db::V(message_id), db::V(account_id), db::V(message_id), db::V(account_id)}));
  } else if (out.owner > 0) {
    // Rows the account kept while it held no copy name files in place: the copy takes them up.
    KEZ_TRY(TakeUpStrays(account_id, message_id, out.owner));
    auto kept = KEZ_TRY(db::QueryTotal(
        std::string("SELECT COUNT(*) AS total FROM email_attachment WHERE message_id = ? AND ") + kOfAccountCopies,
        {db::V(message_id), db::V(account_id), db::V(message_id)}));
    if (kept > 0) rows.clear();
  }
  if (out.owner == 0) rows.clear();
  for (auto& a : rows) {
    a.Id = 0;
    a.EmailId = out.owner;
    a.MessageId = message_id;
    if (auto id = AddEmailAttachment(a)) out.added.push_back(*id);
    else out.failed.push_back(id.error());
  }
  KEZ_CHECK(tx.Commit());
  return out;
}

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
  return db::Query<EmailAttachment>(std::string("SELECT *") + kOfAccountMessage + " ORDER BY id",
                                    {db::V(message_id), db::V(account_id), db::V(message_id), db::V(account_id)});
}

Result<int64_t> TakeUpAttachmentRows(int64_t copy_id) {
  db::AllOrNothing tx;
  KEZ_CHECK(tx.Begin());
  auto copy = KEZ_TRY(db::QueryRaw("SELECT email_account_id, message_id FROM email WHERE id = ?", {db::V(copy_id)}));
  if (copy.rows.empty() || copy.rows.front().size() < 2) return 0;
  const int64_t account_id = db::ToInt(copy.rows.front()[0]);
  const std::string message_id = db::ToText(copy.rows.front()[1]);
  if (message_id.empty()) return 0;
  const int64_t taken = KEZ_TRY(TakeUpStrays(account_id, message_id, copy_id));
  KEZ_CHECK(tx.Commit());
  return taken;
}

Result<int64_t> RenameAttachmentRowsMessageId(int64_t account_id, const std::string& from, const std::string& to) {
  if (from.empty() || to.empty() || from == to) return 0;
  return db::Exec(std::string("UPDATE email_attachment SET message_id = ? WHERE id IN (SELECT id") + kOfAccountMessage +
                      ")",
                  {db::V(to), db::V(from), db::V(account_id), db::V(from), db::V(account_id)});
}

Result<AttachmentReowning> ReownAttachmentRows() {
  db::AllOrNothing tx;
  KEZ_CHECK(tx.Begin());
  AttachmentReowning out;
  // Compose uploads belong to no message yet.
  auto strays = KEZ_TRY(Strays("email_attachment.message_id <> ''", {}));
  for (const auto& s : strays) {
    if (s.owner > 0) {
      if (KEZ_TRY(SettleStray(s.id, s.path, s.owner))) ++out.reowned;
      else out.dropped_paths.push_back(s.path);
      continue;
    }
    // The account still holds the message's content: its next copy takes the row up.
    if (s.named) {
      ++out.kept;
      continue;
    }
    // Only while no content record names the file still.
    auto gone = KEZ_TRY(db::Exec(std::string("DELETE FROM email_attachment WHERE id = ? AND attachment_path = ? AND ") +
                                     kWithoutCopy + " AND NOT EXISTS (SELECT 1 FROM kez_email_data d WHERE " +
                                     kRecordNamesFile + ")",
                                 {db::V(s.id), db::V(s.path)}));
    if (gone > 0) out.dropped_paths.push_back(s.path);
  }
  KEZ_CHECK(tx.Commit());
  return out;
}

Result<bool> MessageFileNamed(const std::string& path) {
  auto raw = db::QueryRaw(
      "SELECT 1 FROM email_attachment WHERE attachment_path = ? UNION ALL SELECT 1 FROM kez_email_data WHERE "
      "encrypted_data_file_name = ? OR password_data_file_name = ? OR signature_data_file_name = ? OR "
      "plain_text_message_file_name = ? OR html_message_file_name = ? LIMIT 1",
      {db::V(path), db::V(path), db::V(path), db::V(path), db::V(path), db::V(path)});
  if (!raw) return Fail(raw.error());
  return !raw->rows.empty();
}

Result<bool> TakeOverAttachmentRow(const EmailAttachment& keep, int64_t from_id) {
  db::AllOrNothing tx;
  KEZ_CHECK(tx.Begin());
  const int64_t changed = KEZ_TRY(db::Exec(
      "UPDATE email_attachment SET (email_id, message_id, attachment_path, file_name, x_attachment_id, inline) = "
      "(SELECT email_id, message_id, attachment_path, file_name, x_attachment_id, inline FROM email_attachment "
      "WHERE id = ?) WHERE id = ? AND email_id = ? AND attachment_path = ? AND id <> ? AND "
      "EXISTS (SELECT 1 FROM email_attachment WHERE id = ?)",
      {db::V(from_id), db::V(keep.Id), db::V(keep.EmailId), db::V(keep.AttachmentPath), db::V(from_id),
       db::V(from_id)}));
  if (changed != 1) return false;
  KEZ_TRY(db::Exec("DELETE FROM email_attachment WHERE id = ?", {db::V(from_id)}));
  KEZ_CHECK(tx.Commit());
  return true;
}

Result<bool> ExchangeAttachmentRows(const EmailAttachment& a, const EmailAttachment& b) {
  if (a.Id == b.Id) return false;
  db::AllOrNothing tx;
  KEZ_CHECK(tx.Begin());
  for (const auto& [row, from] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    const int64_t changed = KEZ_TRY(db::Exec(
        "UPDATE email_attachment SET (email_id, message_id, attachment_path, file_name, x_attachment_id, inline) = "
        "(?, ?, ?, ?, ?, ?) WHERE id = ? AND email_id = ? AND attachment_path = ?",
        {db::V(from->EmailId), db::V(from->MessageId), db::V(from->AttachmentPath), db::V(from->FileName),
         db::V(from->XAttachmentId), db::V(static_cast<int64_t>(from->Inline)), db::V(row->Id), db::V(row->EmailId),
         db::V(row->AttachmentPath)}));
    if (changed != 1) return false;
  }
  KEZ_CHECK(tx.Commit());
  return true;
}

}  // namespace kez::store
