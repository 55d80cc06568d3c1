// Part and body files of incoming messages, and the attachment records that describe them.
#include "sync/message_parts.h"

#include <fmt/format.h>

#include "store/message_files.h"
#include "util/files.h"
#include "util/log.h"
#include "util/text.h"

namespace kez::sync {
namespace {

// Message files are a cache of what the server holds: a crash may cost a download, so no
// fsync per part (readers still never see a half-written file, thanks to the rename).
constexpr bool kDurable = false;

// Writes one body; an empty body is no file.
Status StoreBody(const std::string& text, const std::string& account_dir, const std::string& stem,
                 std::string_view suffix, std::string_view what, const std::string& prefix, std::string* path_out) {
  // An empty body counts as success and leaves `path_out` untouched, so the caller's path stays
  // empty and tells that no file exists.
  if (text.empty()) {
    log::Warning(prefix, fmt::format("mail.TextHeader {} is missing", what));
    return Ok();
  }
  auto folder = KEZ_TRY(store::AccountMailFolder(account_dir));
  // The name must stay stem plus suffix: SettleLocked rebuilds it the same way to find a body that
  // no record names, and another name would escape that removal.
  fs::path path = folder / (stem + std::string(suffix));
  KEZ_CHECK(WriteFileAtomic(path, text, kDurable));
  *path_out = path.string();
  return Ok();
}

// Writes one part into the message's attachment folder, under a name unique among its parts.
Result<fs::path> WritePart(const mime::IncomingPart& part, const std::string& name, const std::string& account_dir,
                           const std::string& stem, PartFileNames& names) {
  auto folder = KEZ_TRY(store::MessageAttachmentDir(account_dir, stem));
  KEZ_CHECK(MakePrivateDirs(folder));
  // `names` knows only what was claimed through it, not what lies in the folder, so the parts of
  // one message must share one object.
  fs::path path = folder / names.Claim(name);
  KEZ_CHECK(mime::WritePartFile(part, path, kDurable));
  return path;
}

// Writes the part first, whatever its role, then fills the fields for that role alone in an
// otherwise empty result. ProcessEmailParts merges these one-part results into the message's.
Result<StoredEmailParts> ClassifyPart(const mime::IncomingPart& part, const std::string& account_dir,
                                      const std::string& stem, int inline_flag, PartFileNames& names) {
  std::string name = part.FileName.empty() ? "noname" : part.FileName;
  auto path = KEZ_TRY(WritePart(part, name, account_dir, stem, names));
  StoredEmailParts out;
  // The message's structure says which part protects it; a name or quoted armor elsewhere is
  // an ordinary attachment.
  if (part.Role == mime::PartRole::Encrypted) {
    out.EncryptedFilePath = path.string();
  } else if (part.Role == mime::PartRole::Password) {
    out.PasswordFilePath = path.string();
  } else if (part.Role == mime::PartRole::Signature) {
    out.SignatureFilePath = path.string();
    out.SignatureText = part.Content;
  } else {
    store::EmailAttachment a;
    // The record keeps the name as the message gave it, while the path holds the claimed one: a
    // second "a.pdf" is still called "a.pdf" but lies in "a (2).pdf".
    a.FileName = name;
    a.AttachmentPath = path.string();
    a.XAttachmentId = PartAttachmentId(part);
    a.Inline = inline_flag;
    out.Attachments.push_back(std::move(a));
  }
  return out;
}

}  // namespace

// Returns the sanitised name, numbered from 2 when already taken: "report.pdf" three times gives
// "report.pdf", "report (2).pdf", "report (3).pdf". Numbered names are claimed too, so a later
// part really called "report (2).pdf" becomes "report (2) (2).pdf".
std::string PartFileNames::Claim(std::string_view name) {
  std::string base = SafeFileName(name);
  if (used_.insert(base).second) return base;
  size_t dot = base.rfind('.');
  // A leading dot starts no extension: a second ".profile" becomes ".profile (2)", not "
  // (2).profile". Otherwise the last dot counts, so "x.tar.gz" becomes "x.tar (2).gz".
  if (dot == 0) dot = std::string::npos;
  std::string head = dot == std::string::npos ? base : base.substr(0, dot);
  std::string ext = dot == std::string::npos ? std::string() : base.substr(dot);
  for (int n = 2;; ++n) {
    std::string candidate = fmt::format("{} ({}){}", head, n, ext);
    if (used_.insert(candidate).second) return candidate;
  }
}

// Content-Id wins over X-Attachment-Id, and angle brackets are dropped, so "<logo1>" gives
// "logo1", the form in which HTML refers to it after "cid:". Empty when the part has neither
// header.
std::string PartAttachmentId(const mime::IncomingPart& part) {
  std::string id = part.Header("Content-Id");
  if (id.empty()) id = part.Header("X-Attachment-Id");
  std::string out;
  for (char c : id)
    if (c != '<' && c != '>') out += c;
  return out;
}

bool EnsureAccountMailFolder(const std::string& account_dir, const std::string& log_prefix) {
  auto folder = store::AccountMailFolder(account_dir);
  // A folder that cannot be named and one that cannot be made end in the same Status, so one log
  // line covers both.
  Status made = folder ? MakePrivateDirs(*folder) : Status(Fail(folder.error()));
  if (!made) log::Warning(log_prefix, "mail folder not usable:", made.error().Text());
  return made.has_value();
}

// Without `names` the part gets a fresh set, and a second part of the same name would be given the
// same path. A caller storing several parts of one message passes one set for them all.
Result<StoredEmailParts> processEmailAttachment(const mime::IncomingPart& part, const std::string& account_dir,
                                                const std::string& stem, const std::string& log_prefix,
                                                int inline_flag, PartFileNames* names) {
  PartFileNames local;
  auto out = ClassifyPart(part, account_dir, stem, inline_flag, names ? *names : local);
  if (!out) log::Error(log_prefix, "Attachment write error", out.error().Text());
  return out;
}

// A failure is returned in `WriteError`, not as a Result, so callers must check that field before
// they use the paths.
StoredEmailParts ProcessEmailParts(const mime::IncomingMessage& message, const std::string& account_dir,
                                   const std::string& stem, const std::string& log_prefix) {
  log::Info(log_prefix, "ProcessEmailParts.Exe");
  StoredEmailParts out;
  out.PlainText = message.Text;
  out.HtmlText = message.Html;
  // A lambda, so that the early returns of KEZ_CHECK leave only the writing and every failure
  // reaches the one cleanup below.
  auto write = [&]() -> Status {
    KEZ_CHECK(StoreBody(message.Text, account_dir, stem, store::kTextBodySuffix, "text/plain", log_prefix,
                        &out.TextFilePath));
    KEZ_CHECK(StoreBody(message.Html, account_dir, stem, store::kHtmlBodySuffix, "text/html", log_prefix,
                        &out.HtmlFilePath));
    // One set serves inlines and attachments because both go into the same folder: an inline
    // "logo.png" and an attached one become "logo.png" and "logo (2).png".
    PartFileNames names;
    auto merge = [&](const mime::IncomingPart& part, int inline_flag) -> Status {
      auto r = KEZ_TRY(ClassifyPart(part, account_dir, stem, inline_flag, names));
      // Only filled fields are copied, or the next ordinary part would wipe a path found earlier.
      // Of two parts with one role the later path wins; MessageFilesWrite::Taken then counts fewer
      // names than parts and leaves the write to the full settle.
      if (!r.EncryptedFilePath.empty()) out.EncryptedFilePath = r.EncryptedFilePath;
      if (!r.PasswordFilePath.empty()) out.PasswordFilePath = r.PasswordFilePath;
      if (!r.SignatureFilePath.empty()) out.SignatureFilePath = r.SignatureFilePath;
      if (!r.SignatureText.empty()) out.SignatureText = r.SignatureText;
      for (auto& a : r.Attachments) out.Attachments.push_back(std::move(a));
      return Ok();
    };
    for (const auto& part : message.Inlines) KEZ_CHECK(merge(part, 1));
    for (const auto& part : message.Attachments) KEZ_CHECK(merge(part, 0));
    return Ok();
  };
  if (auto st = write(); !st) {
    // Nothing of the message is named; what was written goes when its write is settled.
    out.WriteError = st.error();
    // The body texts in `PlainText` and `HtmlText` stay set; only what refers to files, and the
    // signature text, is withdrawn.
    out.TextFilePath.clear();
    out.HtmlFilePath.clear();
    out.EncryptedFilePath.clear();
    out.PasswordFilePath.clear();
    out.SignatureFilePath.clear();
    out.SignatureText.clear();
    out.Attachments.clear();
  }
  return out;
}

// Unlike ClassifyPart, this ignores the part's role: whatever it is, it comes back as an
// attachment record.
Result<store::EmailAttachment> processEncryptedEmailsAttachment(const mime::IncomingPart& part,
                                                               const std::filesystem::path& private_dir,
                                                               const std::string& log_prefix, int inline_flag) {
  std::string name = part.FileName.empty() ? "noname" : part.FileName;
  // The decrypted content stays in the caller's private folder; the outside name only
  // contributes a safe prefix to a fresh mkstemp name.
  auto path = MakeTempFile(private_dir, SafeFileName(name));
  if (!path) {
    log::Error("tmp file create error", path.error().Text());
    return Fail(path.error());
  }
  // The temporary file already exists here, so a failed write has to remove it: its path is not
  // returned, and no caller could.
  if (auto w = mime::WritePartFile(part, *path, kDurable); !w) {
    log::Error(log_prefix, "Attachment write error", w.error().Text());
    std::error_code ec;
    // The error_code overload does not throw on a failed removal, so the caller still gets the
    // write's own error.
    fs::remove(*path, ec);
    return Fail(w.error());
  }
  store::EmailAttachment a;
  a.FileName = name;
  a.AttachmentPath = path->string();
  a.XAttachmentId = PartAttachmentId(part);
  a.Inline = inline_flag;
  return a;
}

}  // namespace kez::sync
