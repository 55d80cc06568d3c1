// Kept sanitised bodies: looked up by file, checked against everything the output depends on,
// made again when any of it changed.
#include "mailbox/safe_bodies.h"

#include "mime/safe_html.h"
#include "store/safe_body.h"
#include "util/log.h"
#include "util/text.h"

namespace kez::mailbox {
namespace {

// The content ids and their addresses, each length-prefixed so no two maps read alike.
std::string InputsOf(const CidAddresses& cids) {
  std::string out;
  for (const auto& [cid, address] : cids) {
    for (const std::string* s : {&cid, &address}) {
      out += std::to_string(s->size());
      out += ':';
      out += *s;
    }
  }
  return out;
}

}  // namespace

CidAddresses CidAddressesOf(const std::vector<store::EmailAttachment>& attachments) {
  CidAddresses out;
  for (const auto& a : attachments) {
    if (!a.XAttachmentId.empty()) out.emplace(a.XAttachmentId, "attachment/download/" + std::to_string(a.Id));
  }
  return out;
}

std::string SanitiseBody(std::string_view body, const CidAddresses& cids) {
  mime::SafeHtmlOptions options;
  options.resolve_cid = [&](std::string_view cid) -> std::optional<std::string> {
    auto it = cids.find(cid);
    if (it == cids.end()) return std::nullopt;
    return it->second;
  };
  return mime::SafeHtml(ReplaceAll(std::string(body), "kez-signature-block", "kez-content-signature-block"), options);
}

SafeBodySource SafeBodies::Identify(const std::string& path, bool html) const {
  // The mark names the sanitiser build and the kind of body: a text body becomes HTML first.
  std::string mark = "s:" + std::string(mime::SafeHtmlMark()) + (html ? ":html" : ":text");
  return {path, html, BodyFileFingerprint(path, clock_->Now(), mark)};
}

std::string SafeBodies::Of(const SafeBodySource& source, int64_t account_id, int64_t kez_user_id,
                           const CidAddresses& cids, const std::function<std::string()>& sanitise) {
  if (!source.identity || source.path.empty()) return sanitise();
  std::string inputs = InputsOf(cids);
  auto kept = store::GetSafeBody(source.path);
  if (!kept) log::Error("SafeBodies", kept.error().message);
  if (kept && *kept && (*kept)->Fingerprint == source.identity->fingerprint && (*kept)->Inputs == inputs &&
      (*kept)->EmailAccountId == account_id && (*kept)->KezUserId == kez_user_id) {
    return std::move((*kept)->Html);
  }
  std::string html = sanitise();
  if (source.identity->settled) {
    store::SafeBody row;
    row.FilePath = source.path;
    row.EmailAccountId = account_id;
    row.KezUserId = kez_user_id;
    row.Fingerprint = source.identity->fingerprint;
    row.Inputs = std::move(inputs);
    row.Html = html;
    if (auto s = store::SaveSafeBody(row); !s) log::Error("SafeBodies", s.error().message);
    if (auto s = store::TrimSafeBodies(keep_); !s) log::Error("SafeBodies", s.error().message);
  }
  return html;
}

}  // namespace kez::mailbox
