// Extraction of the parts of a decrypted message for display.
#include "sync/nested_parts.h"

#include "mime/incoming.h"
#include "sync/message_parts.h"
#include "util/log.h"

namespace kez::sync {
namespace {

constexpr std::string_view kPrefix = "[ExtractNestedMailPartsByParser]";

// The text inside a minimal HTML document, every line break written as "<br>"; the view
// sanitises what it shows, so the text is not escaped here.
std::string PlainTextAsHtml(std::string_view text) {
  std::string out =
      "<html lang=\"en\"><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\"></head><body>";
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += "<br>";
    } else if (text[i] == '\n') {
      out += "<br>";
    } else {
      out += text[i];
    }
  }
  out += "</body></html>";
  return out;
}

}  // namespace

Status ExtractNestedMailPartsByParser(KezEmailParts& parts, std::string_view plaintext,
                                      const std::filesystem::path& private_dir) {
  log::Info(kPrefix, "start");
  auto message = mime::ReadEnvelopeRetry(plaintext);
  if (!message) return Fail(message.error());
  parts.HtmlMessage = message->Html;
  parts.PlainTextMessage = message->Text.empty() ? std::string() : PlainTextAsHtml(message->Text);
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
  KEZ_CHECK(save(message->Inlines, 1, "Has inline attachments"));
  KEZ_CHECK(save(message->Attachments, 0, "Has regular attachments"));
  return Ok();
}

}  // namespace kez::sync
