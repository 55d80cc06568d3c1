// Folders of a stored message's files below the mail root.
#include "store/message_files.h"

#include "util/runtime_settings.h"
#include "util/text.h"

namespace kez::store {
namespace {

namespace fs = std::filesystem;

// Both names are ours (an MD5 and a unique id); anything but one plain element would let a
// removal reach beyond the message's folder.
bool PlainElement(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos && name.find('\0') == std::string::npos;
}

Result<fs::path> Below(const std::string& account_dir, const char* kind, const std::string& content_identifier) {
  auto account = KEZ_TRY(AccountMailFolder(account_dir));
  if (!PlainElement(content_identifier))
    return Fail(ErrorKind::Invalid, "bad message folder name " + Quote(content_identifier));
  return account / kind / content_identifier;
}

}  // namespace

Result<fs::path> MailRoot() {
  fs::path root = runtime::Get("kez_mail_dir");
  if (root.empty()) return Fail(ErrorKind::Io, "the mail folder is not set");
  if (!root.is_absolute()) return Fail(ErrorKind::Io, "the mail folder is not an absolute path");
  return root;
}

Result<fs::path> AccountMailFolder(const std::string& account_dir) {
  const fs::path root = KEZ_TRY(MailRoot());
  if (!PlainElement(account_dir)) return Fail(ErrorKind::Invalid, "bad account folder name " + Quote(account_dir));
  return root / account_dir;
}

Result<fs::path> MessageAttachmentDir(const std::string& account_dir, const std::string& content_identifier) {
  return Below(account_dir, "attachment", content_identifier);
}

Result<fs::path> DecryptedPartsDir(const std::string& account_dir, const std::string& content_identifier) {
  return Below(account_dir, "decrypted", content_identifier);
}

Result<fs::path> DecryptionStagingDir(const std::string& account_dir, const std::string& content_identifier) {
  auto dir = KEZ_TRY(DecryptedPartsDir(account_dir, content_identifier));
  dir += kOpeningSuffix;
  return dir;
}

}  // namespace kez::store
