// Splits a decrypted message (itself a MIME message) into its bodies and the parts the
// message view lists, each saved to a file in the caller's private folder.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "store/email_attachment.h"
#include "util/result.h"

namespace kez::sync {

struct KezEmailParts {
  std::string Subject;
  std::string PlainTextMessage;  // the text body as an HTML document
  std::string HtmlMessage;
  std::vector<store::EmailAttachment> Attachments;
};

// Fills the bodies and appends the inline parts, then the attachments, leaving out parts
// named "OpenPGP_signature". A parse error leaves the record unchanged; the first part that
// cannot be saved ends the call with its error (parts saved before it stay listed).
Status ExtractNestedMailPartsByParser(KezEmailParts& parts, std::string_view plaintext,
                                      const std::filesystem::path& private_dir);

}  // namespace kez::sync
