// Images of mail signatures (table signature_attachment): the entity, its access functions and
// the storing of an uploaded image under a name no other upload can take.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "db/entity.h"
#include "util/result.h"

namespace kez::outgoing {

struct SignatureAttachment {
  int64_t Id = 0;
  int64_t EmailAccountId = 0;  // 0: the user's global signature
  std::string FileName;
  std::string AttachmentPath;
  int KezUserId = 0;
  std::string XAttachmentId;
  int Inline = 0;
  static const db::Table<SignatureAttachment>& Table();
  bool IsInline() const { return Inline == 1; }
};

Result<int64_t> AddSignatureAttachment(SignatureAttachment& row);
Result<SignatureAttachment> GetSignatureAttachmentById(int64_t id);
Result<std::vector<SignatureAttachment>> GetAllSignatureAttachment(const db::ListQuery& q);
// Deletes the row (read first: a missing row is the error); the file stays.
Status DeleteSignatureAttachment(int64_t id);

// The largest upload in bytes for a limit in MiB: a file is too large when its size times
// 2^-20 is strictly greater than the limit.
bool ExceedsUploadLimit(uint64_t size_bytes, double limit_mib);

// Stores an uploaded image for the user: the file goes into `dir` under
// "<account>_<unix seconds>_<base name>" created exclusively (a taken name gets a counter, so
// two uploads of one name in one second are both kept), then the row is added with `Inline` as
// given (the content id has the inline form for 1 only). An upload over the limit is refused
// with the error "max_upload_limit" (kind Invalid) and stores nothing; a row that cannot be
// added takes its file with it.
Result<SignatureAttachment> StoreSignatureAttachment(const std::filesystem::path& dir, int64_t account_id,
                                                     int64_t kez_user_id, const std::string& uploaded_name,
                                                     const std::string& data, int inline_value, double limit_mib);

// The user's signature attachments of a mail account (0: the global signature), oldest first,
// as the account views list them: a JSON array of records keyed by their field names ("Id",
// "EmailAccountId", "FileName", "AttachmentPath", "KezUserId", "XAttachmentId", "Inline");
// "[]" when there are none or the query fails.
std::string SignatureAttachmentsJson(int64_t account_id, int64_t kez_user_id);

// Removes the user's signature attachment, file first and then row. NotFound when there is no
// such row or it is another user's (nothing is touched then).
Status RemoveSignatureAttachment(int64_t id, int64_t kez_user_id);

}  // namespace kez::outgoing
