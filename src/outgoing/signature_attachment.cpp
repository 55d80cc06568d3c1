// Signature images: rows and exclusively created files.
#include "outgoing/signature_attachment.h"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>

#include "mime/mail_helpers.h"
#include "outgoing/outbox.h"
#include "util/log.h"

namespace kez::outgoing {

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

bool ExceedsUploadLimit(uint64_t size_bytes, double limit_mib) {
  return static_cast<double>(size_bytes) / (1024.0 * 1024.0) > limit_mib;
}

Result<SignatureAttachment> StoreSignatureAttachment(const std::filesystem::path& dir, int64_t account_id,
                                                     int64_t kez_user_id, const std::string& uploaded_name,
                                                     const std::string& data, bool inline_image, double limit_mib) {
  if (ExceedsUploadLimit(data.size(), limit_mib)) return Fail(ErrorKind::Invalid, "max_upload_limit");
  const std::string base = SafeBaseName(uploaded_name);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const std::string stem = std::to_string(account_id) + "_" + std::to_string(std::time(nullptr)) + "_";
  std::filesystem::path path;
  int fd = -1;
  for (int n = 0; n < 1000 && fd < 0; ++n) {
    path = dir / (stem + (n == 0 ? "" : std::to_string(n) + "_") + base);
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return Fail(ErrorKind::Io, "cannot create " + path.string());
  size_t done = 0;
  while (done < data.size()) {
    ssize_t w = ::write(fd, data.data() + done, data.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      ::close(fd);
      std::filesystem::remove(path, ec);
      return Fail(ErrorKind::Io, "cannot write " + path.string());
    }
    done += static_cast<size_t>(w);
  }
  ::close(fd);
  SignatureAttachment row;
  row.EmailAccountId = account_id;
  row.FileName = base;
  row.AttachmentPath = path.string();
  row.KezUserId = static_cast<int>(kez_user_id);
  row.XAttachmentId = mime::CreateAttachmentId(inline_image);
  row.Inline = inline_image ? 1 : 0;
  auto id = AddSignatureAttachment(row);
  if (!id) {
    std::filesystem::remove(path, ec);
    return Fail(id.error());
  }
  return row;
}


}  // namespace kez::outgoing
