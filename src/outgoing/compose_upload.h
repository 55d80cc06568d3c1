// Files attached to a message being written: each upload is kept as a new file of the
// temporary folder with an attachment row of the uploading user until it is sent or removed.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>

#include "store/email_attachment.h"
#include "util/result.h"

namespace kez::outgoing {

// Stores an upload of the user: a new file in `dir` named after the upload's base name with
// nine random digits appended (or standing for its last "*"), created exclusively (a taken
// name draws other digits), then a row with no message (`EmailId` 0), the user as `KezUserId`,
// `Inline` as given and a new content id (inline form for 1 only). Refusals: over the limit
// "max_upload_limit" (kind Invalid), nothing written; no file could be created: the system's
// error text, `*file_created` false; the write or the row failed: its error, `*file_created`
// true, and nothing left behind.
Result<store::EmailAttachment> StoreComposeUpload(const std::filesystem::path& dir, int64_t kez_user_id,
                                                  const std::string& uploaded_name, const std::string& data,
                                                  int inline_value, double limit_mib, bool* file_created = nullptr);

// The name of an upload's file for one draw of nine digits: `digits` appended to the base
// name, or put in place of its last "*".
std::string ComposeUploadFileName(const std::string& base_name, const std::string& digits);

// The outcome of removing an upload.
enum class UploadRemoval {
  Removed,
  NotFound,  // no such row, or another user's
  Linked,    // the user's, but part of a stored message: it stays
  Failed,    // the store refused the delete: the upload stays whole
};
// Removes the user's upload that no stored message uses: the row, then its file.
UploadRemoval RemoveComposeUpload(int64_t id, int64_t kez_user_id);

}  // namespace kez::outgoing
