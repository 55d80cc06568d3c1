// Compose uploads: exclusive temporary files and their attachment rows.
#include "outgoing/compose_upload.h"

#include <cstdio>
#include <random>

#include "mime/mail_helpers.h"
#include "outgoing/outbox.h"
#include "outgoing/signature_attachment.h"
#include "util/files.h"
#include "util/log.h"

namespace kez::outgoing {

// Stores an uploaded attachment as a new file plus a database row not yet tied to a mail, and
// removes both on request. Storing writes the file first and deletes it if the row cannot be
// added; removal deletes the row first, then the file. A row counts as unlinked while EmailId is 0
// and MessageId is empty. File names get digits in place of the last "*", or at the end without
// one: "a*.txt" with "000000042" gives "a000000042.txt".
std::string ComposeUploadFileName(const std::string& base_name, const std::string& digits) {
  const auto star = base_name.rfind('*');
  if (star == std::string::npos) return base_name + digits;
  return base_name.substr(0, star) + digits + base_name.substr(star + 1);
}

Result<store::EmailAttachment> StoreComposeUpload(const std::filesystem::path& dir, int64_t kez_user_id,
                                                  const std::string& uploaded_name, const std::string& data,
                                                  int inline_value, double limit_mib, bool* file_created) {
  if (file_created) *file_created = false;
  if (ExceedsUploadLimit(data.size(), limit_mib)) return Fail(ErrorKind::Invalid, "max_upload_limit");
  const std::string base = SafeBaseName(uploaded_name);
  thread_local std::mt19937 random{std::random_device{}()};
  std::uniform_int_distribution<int> nine_digits(0, 999999999);
  // Stands in when the caller passes no flag, so the file writer can always be given a valid
  // pointer.
  bool scratch = false;
  bool& created = file_created ? *file_created : scratch;
  auto path = WriteNewFile(
      dir,
      [&](int) {
        char digits[16];
        // Zero padding keeps the width fixed: 42 becomes "000000042". Each call draws a new number
        // and so proposes another name.
        std::snprintf(digits, sizeof digits, "%09d", nine_digits(random));
        return ComposeUploadFileName(FitFileName(base), digits);
      },
      data, 10000, &created);
  if (!path) {
    log::Error("Compose upload file:", path.error().message);
    return Fail(path.error());
  }
  store::EmailAttachment row;
  row.FileName = base;
  row.AttachmentPath = path->string();
  row.Inline = inline_value;
  row.XAttachmentId = mime::CreateAttachmentId(inline_value == 1);
  row.KezUserId = static_cast<int>(kez_user_id);
  auto id = store::AddEmailAttachment(row);
  if (!id) {
    log::Error("Compose upload row:", id.error().message);
    std::error_code ec;
    std::filesystem::remove(*path, ec);
    return Fail(id.error());
  }
  row.Id = *id;
  return row;
}

UploadRemoval RemoveComposeUpload(int64_t id, int64_t kez_user_id) {
  auto row = store::GetEmailAttachmentById(id);
  // Another user's upload gets the same answer as a missing one, so the reply does not reveal that
  // the id exists.
  if (!row || row->KezUserId != kez_user_id) return UploadRemoval::NotFound;
  if (row->EmailId != 0 || !row->MessageId.empty()) return UploadRemoval::Linked;
  // The row goes first, and only while it is still the unlinked upload read above: a send or
  // draft save may have taken it over meanwhile, and its file with it.
  auto gone = store::DeleteUnlinkedUpload(id, kez_user_id, row->AttachmentPath);
  if (!gone) {
    log::Error("Compose upload row delete:", gone.error().message);
    return UploadRemoval::Failed;
  }
  // No row was deleted, so the file stays: it may now belong to a mail.
  if (!*gone) return UploadRemoval::Linked;
  std::error_code ec;
  // remove returns false without an error when the file is already gone, which is not logged. The
  // result is Removed even on an error, because the row no longer exists.
  if (!std::filesystem::remove(row->AttachmentPath, ec) && ec) log::Error("Attachment delete error", ec.message());
  return UploadRemoval::Removed;
}

}  // namespace kez::outgoing
