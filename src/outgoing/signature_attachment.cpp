// Signature images: rows and exclusively created files.
#include "outgoing/signature_attachment.h"

#include <ctime>
#include <nlohmann/json.hpp>

#include "mime/mail_helpers.h"
#include "outgoing/outbox.h"
#include "util/files.h"
#include "util/log.h"

namespace kez::outgoing {

// Keeps signature images as pairs of a database row and a file on disk, tied together by the path
// stored in the row. The table description maps the fields to columns and is built once, at the
// first call. Storing writes the file before the row and takes the file back if the row fails;
// removal checks the owner first, then deletes the file before the row. The listing reads the rows
// alone, so it can name a file that is gone from disk.
const db::Table<SignatureAttachment>& SignatureAttachment::Table() {
  using S = SignatureAttachment;
  static const auto t = db::Table<S>("signature_attachment")
                            .Col("Id", &S::Id)
                            .Col("EmailAccountId", &S::EmailAccountId, {.bigint = true})
                            .Col("FileName", &S::FileName, {.size = 128})
                            .Col("AttachmentPath", &S::AttachmentPath, {.size = 128})
                            .Col("KezUserId", &S::KezUserId)
                            .Col("XAttachmentId", &S::XAttachmentId, {.size = 128})
                            .Col("Inline", &S::Inline);
  return t;
}

Result<int64_t> AddSignatureAttachment(SignatureAttachment& row) { return db::Add(row); }
Result<SignatureAttachment> GetSignatureAttachmentById(int64_t id) { return db::GetById<SignatureAttachment>(id); }
Result<std::vector<SignatureAttachment>> GetAllSignatureAttachment(const db::ListQuery& q) {
  return db::GetAll<SignatureAttachment>(q, db::LimitMode::Uncapped);
}

Status DeleteSignatureAttachment(int64_t id) {
  KEZ_TRY(GetSignatureAttachmentById(id));
  KEZ_CHECK(db::Delete<SignatureAttachment>(id));
  log::Info("Number of records deleted in database:", 1);
  return Ok();
}

// The division is done in double, so fractional limits work. With a limit of 25, 26214400 bytes
// give exactly 25.0 and pass, while 26214401 bytes are over it.
bool ExceedsUploadLimit(uint64_t size_bytes, double limit_mib) {
  return static_cast<double>(size_bytes) / (1024.0 * 1024.0) > limit_mib;
}

Result<SignatureAttachment> StoreSignatureAttachment(const std::filesystem::path& dir, int64_t account_id,
                                                     int64_t kez_user_id, const std::string& uploaded_name,
                                                     const std::string& data, int inline_value, double limit_mib) {
  if (ExceedsUploadLimit(data.size(), limit_mib)) return Fail(ErrorKind::Invalid, "max_upload_limit");
  const std::string base = SafeBaseName(uploaded_name);
  KEZ_CHECK(MakePrivateDirs(dir));
  const std::string stem = std::to_string(account_id) + "_" + std::to_string(std::time(nullptr)) + "_";
  const std::string stored = FitFileName(base);
  // For account 7 at second 1700000000, "logo.png" becomes 7_1700000000_logo.png for n = 0 and
  // 7_1700000000_1_logo.png for n = 1.
  auto path = WriteNewFile(dir, [&](int n) { return stem + (n == 0 ? "" : std::to_string(n) + "_") + stored; }, data);
  if (!path) return Fail(path.error());
  SignatureAttachment row;
  row.EmailAccountId = account_id;
  // The row keeps the base name as it was before FitFileName, so it can differ from the name on
  // disk.
  row.FileName = base;
  row.AttachmentPath = path->string();
  row.KezUserId = static_cast<int>(kez_user_id);
  row.XAttachmentId = mime::CreateAttachmentId(inline_value == 1);
  row.Inline = inline_value;
  auto id = AddSignatureAttachment(row);
  if (!id) {
    // Without its row nothing would point to the file. The error_code overload keeps a failed
    // removal from throwing, so the caller still gets the database error.
    std::error_code ec;
    std::filesystem::remove(*path, ec);
    return Fail(id.error());
  }
  return row;
}

std::string SignatureAttachmentsJson(int64_t account_id, int64_t kez_user_id) {
  db::ListQuery q;
  // Both conditions are needed: account 0 stands for the global signature of more than one user,
  // so the account alone would mix their images.
  q.filter = {{"EmailAccountId", db::V(account_id)}, {"KezUserId", db::V(kez_user_id)}};
  q.sortby = {"Id"};
  q.order = {"asc"};
  q.limit = -1;
  auto rows = GetAllSignatureAttachment(q);
  if (!rows) {
    log::Error("SignatureAttachmentsJson", rows.error().message);
    return "[]";
  }
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& r : *rows) {
    list.push_back({{"Id", r.Id},
                    {"EmailAccountId", r.EmailAccountId},
                    {"FileName", r.FileName},
                    {"AttachmentPath", r.AttachmentPath},
                    {"KezUserId", r.KezUserId},
                    {"XAttachmentId", r.XAttachmentId},
                    {"Inline", r.Inline}});
  }
  // A file name may hold bytes that are not valid UTF-8. The default handler would throw on them;
  // this one writes U+FFFD in their place.
  return list.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Status RemoveSignatureAttachment(int64_t id, int64_t kez_user_id) {
  auto row = GetSignatureAttachmentById(id);
  if (!row || row->KezUserId != kez_user_id) return Fail(ErrorKind::NotFound, "no such signature attachment");
  std::error_code ec;
  std::filesystem::remove(row->AttachmentPath, ec);  // a file already gone still lets the row go
  (void)DeleteSignatureAttachment(id);
  return Ok();
}

}  // namespace kez::outgoing
