// Extraction of the parts of a decrypted message for display.
#include "sync/nested_parts.h"

#include "mime/incoming.h"
#include "mime/safe_html.h"
#include "sync/message_parts.h"
#include "util/log.h"

namespace kez::sync {
namespace {

// Parses the decrypted text, sets both bodies, then has the parts written to files and listed,
// stopping at the first failure. Bodies are replaced but attachments appended, so a record passed
// twice keeps its earlier parts.
constexpr std::string_view kPrefix = "[ExtractNestedMailPartsByParser]";

}  // namespace

Status ExtractNestedMailPartsByParser(KezEmailParts& parts, std::string_view plaintext,
                                      const std::filesystem::path& private_dir) {
  log::Info(kPrefix, "start");
  auto message = mime::ReadEnvelopeRetry(plaintext);
  if (!message) return Fail(message.error());
  parts.HtmlMessage = message->Html;
  // Empty text skips the conversion and leaves this field empty.
  parts.PlainTextMessage = message->Text.empty() ? std::string() : mime::GetHtmlEmailFromPlainText(message->Text);
  auto save = [&](const std::vector<mime::IncomingPart>& list, int inline_flag, std::string_view what) -> Status {
    if (!list.empty()) log::Info(kPrefix, what, list.size());
    for (const auto& part : list) {
      if (part.FileName == "OpenPGP_signature") continue;
      auto saved = processEncryptedEmailsAttachment(part, private_dir, std::string(kPrefix), inline_flag);
      if (!saved) return Fail(saved.error());
      parts.Attachments.push_back(std::move(*saved));
    }
    return Ok();
  };
  // With one inline part and two attachments, a failure on the last leaves two entries added, the
  // inline one first.
  KEZ_CHECK(save(message->Inlines, 1, "Has inline attachments"));
  KEZ_CHECK(save(message->Attachments, 0, "Has regular attachments"));
  return Ok();
}

}  // namespace kez::sync
