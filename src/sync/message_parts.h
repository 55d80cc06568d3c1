// Stores the bodies and parts of a parsed incoming message as files under the account's mail
// folder, recognising the parts that carry its protection (encrypted part, password, signature).
#pragma once
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mime/incoming.h"
#include "store/email_attachment.h"
#include "util/result.h"

namespace kez::sync {

struct StoredEmailParts {
  std::string HtmlFilePath;
  std::string HtmlText;
  std::string TextFilePath;
  std::string PlainText;
  std::string EncryptedFilePath;
  std::string PasswordFilePath;
  std::string SignatureFilePath;
  std::string SignatureText;
  std::vector<store::EmailAttachment> Attachments;
  // The first file of the message that could not be written. The message is then stored not at
  // all: every path above is empty (what was written of it goes when its MessageFilesWrite ends).
  std::optional<Error> WriteError;
};

// Creates the account's folder below the mail root when missing; false (logged) when the mail
// root is not usable (unset, relative) or the folder cannot be made.
bool EnsureAccountMailFolder(const std::string& account_dir, const std::string& log_prefix);

// The file names already given out in one message's attachment folder: every part gets a
// name of its own there, so parts with one name (or none) do not overwrite each other.
class PartFileNames {
 public:
  // The outside name reduced to a safe last element, made unique with " (2)", " (3)", ...
  std::string Claim(std::string_view name);

 private:
  std::set<std::string> used_;
};

// The message's files: "<stem>.text.txt" and "<stem>.html.txt" in the account folder under
// the mail root ("kez_mail_dir"), parts in "attachment/<stem>" there. All or nothing: when one
// file cannot be written, WriteError says why and no path is given (the caller logs it, so a full
// disk is not logged once per part). Callers that keep the files in the store write under a
// MessageFilesWrite, which removes what no record took.
StoredEmailParts ProcessEmailParts(const mime::IncomingMessage& message, const std::string& account_dir,
                                   const std::string& stem, const std::string& log_prefix);

// Writes one inline part (inline_flag 1) or attachment (0) and classifies it. `names` keeps
// the names unique across the parts of one message; without it only this part is considered.
Result<StoredEmailParts> processEmailAttachment(const mime::IncomingPart& part, const std::string& account_dir,
                                                const std::string& stem, const std::string& log_prefix,
                                                int inline_flag, PartFileNames* names = nullptr);

// Writes one part of a decrypted message to a new 0600 file in `private_dir` (created 0700
// when missing); the caller owns and removes that folder.
Result<store::EmailAttachment> processEncryptedEmailsAttachment(const mime::IncomingPart& part,
                                                               const std::filesystem::path& private_dir,
                                                               const std::string& log_prefix, int inline_flag);

// "Content-Id", else "X-Attachment-Id", without angle brackets.
std::string PartAttachmentId(const mime::IncomingPart& part);

}  // namespace kez::sync
