// Message content records and outbox state rows.
#include "store/kez_email_data.h"

#include <filesystem>

#include "store/body_preview.h"
#include "store/rows_by_key.h"
#include "store/safe_body.h"
#include "util/files.h"
#include "util/log.h"

namespace kez::store {

// Maps content records and outbox rows to their tables and holds the reads, writes and deletes
// over them. Adds, whole-row updates and single-row lookups go through the generic db helpers,
// driven by the two table descriptions. The narrow setters run their own SQL instead, so columns
// they don't name keep what another caller stored meanwhile. Content records are looked up by
// account and Message-ID together, outbox rows by EmailId. Both deletes read the row first,
// because the file names in it lead to what is kept outside the table.
const db::Table<KezEmailData>& KezEmailData::Table() {
  using D = KezEmailData;
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid. The hand-written SQL below spells these columns in snake case, so a renamed column must
  // be changed there as well.
  static const auto t = db::Table<D>("kez_email_data")
                            .Col("Id", &D::Id)
                            .Col("EmailAccountId", &D::EmailAccountId, {.bigint = true})
                            .Col("Identifier", &D::Identifier, {.size = 128})
                            .Col("MessageId", &D::MessageId, {.size = 128})
                            .Col("InReplyToMessageId", &D::InReplyToMessageId, {.size = 128})
                            .Col("FromEmailAddress", &D::FromEmailAddress, {.size = 128})
                            .Col("FromPersonalString", &D::FromPersonalString, {.size = 128})
                            .Col("FromUserId", &D::FromUserId)
                            .Col("TimeSent", &D::TimeSent, {.bigint = true})
                            .Col("ExpiresAt", &D::ExpiresAt, {.bigint = true})
                            .Col("ContentType", &D::ContentType, {.size = 128})
                            .Col("HasAttachments", &D::HasAttachments)
                            .Col("PlainTextMessageFileName", &D::PlainTextMessageFileName, {.size = 128})
                            .Col("HtmlMessageFileName", &D::HtmlMessageFileName, {.size = 128})
                            .Col("EncryptedDataFileName", &D::EncryptedDataFileName, {.size = 128})
                            .Col("PasswordDataFileName", &D::PasswordDataFileName, {.size = 128})
                            .Col("ToEmailAddress", &D::ToEmailAddress, {.size = 128})
                            .Col("Subject", &D::Subject, {.size = 128})
                            .Col("SignatureDataFileName", &D::SignatureDataFileName, {.size = 128})
                            .Col("KezVerificationCode", &D::KezVerificationCode, {.size = 128})
                            .Col("IsVerified", &D::IsVerified)
                            .Col("IsSigned", &D::IsSigned)
                            .Col("VerificationRetried", &D::VerificationRetried)
                            .Col("IsDownloaded", &D::IsDownloaded)
                            .Col("KezMessageId", &D::KezMessageId, {.size = 128})
                            .Col("KezUserId", &D::KezUserId)
                            .Col("References", &D::References, {.size = 128})
                            .Col("KezApiEncryptedMessageType", &D::KezApiEncryptedMessageType, {.size = 128})
                            .Col("ServerFacts", &D::ServerFacts, {.size = 64})
                            // One content record per message and account: the same message
                            // in two of the user's accounts keeps its content in both.
                            .UniqueTogether({"EmailAccountId", "MessageId"})
                            // An attachment row kept without its copy knows its message but not
                            // its account: the start-up finds the content records that name its
                            // file by Message-ID alone.
                            .Index({"MessageId"});
  return t;
}

// The index on EmailId only speeds up the lookup and is not declared unique, so the description
// itself doesn't rule out two rows for one email.
const db::Table<KezEmailMeta>& KezEmailMeta::Table() {
  using M = KezEmailMeta;
  static const auto t = db::Table<M>("email_meta")
                            .Col("Id", &M::Id)
                            .Col("EmailId", &M::EmailId, {.bigint = true})
                            .Col("EmailType", &M::EmailType)
                            .Col("DraftEmailIdentifier", &M::DraftEmailIdentifier)
                            .Col("Status", &M::Status)
                            .Col("State", &M::State)
                            .Col("RequestDataFilePath", &M::RequestDataFilePath)
                            .Col("IsDraft", &M::IsDraft)
                            .Col("SendFailed", &M::SendFailed)
                            .Col("DraftMessageIds", &M::DraftMessageIds)
                            .Index({"EmailId"});
  return t;
}

// The same MessageId under accounts 1 and 2 makes two rows; a second one under account 1 conflicts
// with the unique pair.
Result<int64_t> AddKezEmailData(KezEmailData& d) { return db::Add(d); }
Status UpdateKezEmailDataById(const KezEmailData& d) { return db::UpdateById(d); }
// Writes both columns in one statement, so a reader doesn't see a new result beside an old retry
// value. The number of rows changed is not looked at here.
Status SetKezEmailDataVerification(int64_t id, int is_verified, int verification_retried) {
  KEZ_CHECK(db::Exec("UPDATE kez_email_data SET is_verified = ?, verification_retried = ? WHERE id = ?",
                     {db::V(is_verified), db::V(verification_retried), db::V(id)}));
  return Ok();
}

// Does its tests inside the UPDATE, so they see the row as it is now and not a copy read earlier.
// With is_signed 1 and file "a" stored, a call with false and "b" leaves both as they are; with 0
// and an empty name, a call with true and "b" stores 1 and "b". has_attachments is overwritten in
// either case.
Status UpdateKezEmailDataStructureMarks(int64_t id, int has_attachments, bool is_signed,
                                        const std::string& encrypted_data_file_name) {
  // Parameters bind by position: the file name is passed twice, once for the test that it isn't
  // empty and once as the value. IFNULL makes a NULL name count as empty, since NULL = '' is not
  // true in SQL.
  KEZ_CHECK(db::Exec(
      "UPDATE kez_email_data SET has_attachments = ?, "
      "is_signed = CASE WHEN ? = 1 THEN 1 ELSE is_signed END, "
      "encrypted_data_file_name = CASE WHEN IFNULL(encrypted_data_file_name, '') = '' AND ? <> '' THEN ? "
      "ELSE encrypted_data_file_name END WHERE id = ?",
      {db::V(has_attachments), db::V(is_signed ? 1 : 0), db::V(encrypted_data_file_name),
       db::V(encrypted_data_file_name), db::V(id)}));
  return Ok();
}

// The first known value wins: the condition on an empty server_facts means a later call with other
// facts matches no row and changes nothing. A caller that needs to know which value was kept has
// to read the record.
Status SetKezEmailDataServerFacts(int64_t account_id, const std::string& message_id, const std::string& facts) {
  KEZ_CHECK(db::Exec(
      "UPDATE kez_email_data SET server_facts = ? WHERE email_account_id = ? AND message_id = ? AND server_facts = ''",
      {db::V(facts), db::V(account_id), db::V(message_id)}));
  return Ok();
}

// The record is read before the DELETE because its two body file names are the keys for the
// clean-up after it. With no such row there are no names to work from, and the read's error is
// returned.
Status DeleteKezEmailData(int64_t id) {
  auto d = KEZ_TRY(db::GetById<KezEmailData>(id));
  KEZ_CHECK(db::Exec("DELETE FROM kez_email_data WHERE id = ?", {db::V(id)}));
  // The kept previews and sanitised bodies hold text of the bodies: they go with the record.
  KEZ_CHECK(DeleteBodyPreviews({d.PlainTextMessageFileName, d.HtmlMessageFileName}));
  return DeleteSafeBodies({d.PlainTextMessageFileName, d.HtmlMessageFileName});
}

Result<KezEmailData> GetKezEmailDataByMessageId(int64_t account_id, const std::string& message_id) {
  return db::GetFirst<KezEmailData>({{"EmailAccountId", db::V(account_id)}, {"MessageId", db::V(message_id)}});
}

// The result can be smaller than the list asked for, so look entries up with find: operator[]
// would add an empty record for a message that has none.
Result<std::map<std::string, KezEmailData>> GetKezEmailDataByMessageIds(int64_t account_id,
                                                                        const std::vector<std::string>& message_ids) {
  // Ascending ids with the first row kept, as the single lookup reads it.
  auto rows = KEZ_TRY(QueryByKeys<KezEmailData>(
      "SELECT * FROM kez_email_data WHERE email_account_id = ? AND message_id IN", {db::V(account_id)}, message_ids,
      " ORDER BY id"));
  std::map<std::string, KezEmailData> out;
  for (auto& r : rows) {
    // Copied before the call below, because moving r into the map takes its MessageId along.
    std::string key = r.MessageId;
    // emplace leaves an existing entry alone, which is what keeps the lowest id: of rows 4 and 9
    // with one key, 4 stays.
    out.emplace(std::move(key), std::move(r));
  }
  return out;
}

Result<int64_t> AddKezEmailMeta(KezEmailMeta& m) { return db::Add(m); }
Status UpdateKezEmailMetaById(const KezEmailMeta& m) { return db::UpdateById(m); }
Result<KezEmailMeta> GetKezEmailMetaByEmailId(int64_t email_id) {
  return db::GetFirst<KezEmailMeta>({{"EmailId", db::V(email_id)}});
}

// Removes the request file first and the row last, since the row is what names the file. Trouble
// with the file is only logged, so a request file that is already gone doesn't keep the row from
// being deleted.
Status DeleteKezEmailMeta(int64_t id) {
  log::Info("DeleteKezEmailMeta", id);
  auto row = db::GetById<KezEmailMeta>(id);
  if (!row) return Fail(row.error());
  // An empty path means the row names no request file, so there is nothing to remove or to log.
  if (!row->RequestDataFilePath.empty()) {
    std::error_code ec;
    // This overload reports through ec instead of throwing. It returns false both for a failure
    // and for a file that wasn't there; ec is set only in the first case, which is how the log
    // text is chosen.
    if (!std::filesystem::remove(row->RequestDataFilePath, ec)) {
      log::Error("file remove[" + row->RequestDataFilePath + "] error",
                 ec ? ec.message() : std::string("no such file"));
    }
  }
  KEZ_CHECK(db::Exec("DELETE FROM email_meta WHERE id = ?", {db::V(id)}));
  return Ok();
}

}  // namespace kez::store
