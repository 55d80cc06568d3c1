// Recipient sorting, service files, the password part, the stored passphrase and the recovery
// of a parent's password for the protected send roads.
#include "outgoing/protected_parts.h"

#include <openssl/crypto.h>

#include <charconv>

#include "crypto/pgp_key.h"
#include "mime/mail_helpers.h"
#include "outgoing/signature_attachment.h"
#include "pgp/helper.h"
#include "store/email_attachment.h"
#include "util/encoding.h"
#include "util/files.h"
#include "util/log.h"
#include "util/text.h"

namespace kez::outgoing {
namespace {

// An empty list gives no entries at all, so the loops over it do not run, whatever Split makes of
// an empty text.
std::vector<std::string> SplitList(const std::string& list) {
  if (list.empty()) return {};
  return Split(list, ",");
}

// The whole entry has to be a number: "12" gives 12, while "12x", " 12", an empty entry or a value
// too large for 64 bits gives 0. Callers don't test for 0 but look it up like any other id.
int64_t IdOf(const std::string& part) {
  int64_t id = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), id);
  if (ec != std::errc() || end != part.data() + part.size()) return 0;
  return id;
}

}  // namespace

bool SortedRecipients::HasVerifiedRecipient() const {
  for (const auto& list : Verified) {
    if (!list.empty()) return true;
  }
  return false;
}

// Verified addresses come first, so the order of the form is not kept: with a@x unverified and b@x
// verified, "a@x,b@x" comes back as b@x, a@x. `kind` indexes the arrays unchecked and must be kTo,
// kCc or kBcc.
std::vector<std::string> SortedRecipients::CopyRecipients(size_t kind) const {
  std::vector<std::string> out = Verified[kind];
  out.insert(out.end(), Unverified[kind].begin(), Unverified[kind].end());
  return out;
}

// Each address lands in exactly one half of the result: unverified ones become records with an
// empty second field, verified ones go as bare addresses under Verified.
service::request::EncryptedEmailRecipients SortedRecipients::ServiceRecipients() const {
  auto records = [this](size_t kind) {
    std::vector<service::request::EncryptedEmailRecipient> out;
    for (const auto& a : Unverified[kind]) out.push_back({a, ""});
    return out;
  };
  service::request::EncryptedEmailRecipients r;
  r.To = records(kTo);
  r.Cc = records(kCc);
  r.Bcc = records(kBcc);
  r.Verified.To = Verified[kTo];
  r.Verified.Cc = Verified[kCc];
  r.Verified.Bcc = Verified[kBcc];
  return r;
}

std::string SortedRecipients::KeyListJson() const { return pgp::KeyListJson(Keys); }

// The sender's key goes in first under every policy, so Keys is never empty, even without
// recipients. Addresses are looked up by their exact text; one without an entry is handled as a
// default EmailRecipientInfo instead of failing. Repeated addresses are not merged.
SortedRecipients SortRecipients(const std::string& to, const std::string& cc, const std::string& bcc,
                                const RecipientInfoMap& infos, const std::string& sender_public_key,
                                KeyPolicy policy) {
  SortedRecipients out;
  out.Keys.push_back(sender_public_key);
  const std::array<const std::string*, 3> lists = {&to, &cc, &bcc};
  for (size_t kind = 0; kind < lists.size(); ++kind) {
    for (const auto& address : SplitList(*lists[kind])) {
      auto it = infos.find(address);
      const EmailRecipientInfo info = it == infos.end() ? EmailRecipientInfo{} : it->second;
      out.Addresses.push_back(address);
      (info.Verified ? out.Verified : out.Unverified)[kind].push_back(address);
      // Take a verified address with a key, an unverified one with a key and an unverified one
      // without. Counting the sender, Keyed gives three keys, EveryAddress four with the last one
      // empty, and VerifiedOnly two.
      switch (policy) {
        case KeyPolicy::Keyed:
          if (!info.PublicKey.empty()) out.Keys.push_back(info.PublicKey);
          break;
        case KeyPolicy::EveryAddress:
          out.Keys.push_back(info.PublicKey);
          break;
        case KeyPolicy::VerifiedOnly:
          if (info.Verified) out.Keys.push_back(info.PublicKey);
          break;
      }
    }
  }
  return out;
}

// Entries that match no row, or a row of another user, are dropped without an error, so the result
// can be shorter than the list. The owner check must stay here, as the lookup is by id alone.
std::vector<MessageFile> UploadedFiles(const std::string& ids, int64_t kez_user_id) {
  std::vector<MessageFile> out;
  for (const auto& part : SplitList(ids)) {
    auto row = store::GetEmailAttachmentById(IdOf(part));
    if (!row || row->KezUserId != kez_user_id) continue;
    out.push_back({row->Id, row->FileName, row->AttachmentPath, row->XAttachmentId, row->IsInline()});
  }
  return out;
}

// Works like UploadedFiles but on the signature images, which have their own lookup: the same
// number in the two lists can mean two different files.
std::vector<MessageFile> SignatureImageFiles(const std::string& ids, int64_t kez_user_id) {
  std::vector<MessageFile> out;
  for (const auto& part : SplitList(ids)) {
    auto row = GetSignatureAttachmentById(IdOf(part));
    if (!row || row->KezUserId != kez_user_id) continue;
    out.push_back({row->Id, row->FileName, row->AttachmentPath, row->XAttachmentId, row->IsInline()});
  }
  return out;
}

Result<ServiceFiles> BuildServiceFiles(const std::string& road, std::string body,
                                       const std::vector<MessageFile>& attachments,
                                       const std::vector<MessageFile>& signature_images, const FileEncoder& encode) {
  ServiceFiles out;
  auto add = [&](const MessageFile& f, const std::string& link, const char* what) -> Status {
    auto bytes = ReadFile(f.AttachmentPath);
    if (!bytes) return Fail(ErrorKind::Io, "Attachment read error.");
    auto content = encode(*bytes);
    // An encoder failure is logged under the caller's road and returned with the encoder's own
    // text, while an unreadable file gives a fixed text and no log entry.
    if (!content) {
      log::Error(road, std::string("SymmetricEncrypt failed for ") + what, content.error().message);
      return Fail(ErrorKind::Crypto, content.error().message);
    }
    out.Entries.push_back({f.FileName, std::move(*content), f.XAttachmentId});
    body = ReplaceAll(std::move(body), link + std::to_string(f.Id), "cid:" + f.XAttachmentId);
    return Ok();
  };
  for (const auto& f : attachments) KEZ_CHECK(add(f, "attachment/download/", "attachment"));
  for (const auto& f : signature_images) KEZ_CHECK(add(f, "signature_attachment/download/", "signature attachment"));
  // The body can be moved out only now, because `add` holds it by reference and edits it for each
  // file of both loops.
  out.Body = std::move(body);
  return out;
}

// Carries the same armored text and id as MessageAttachment, so the service request and the mail
// message describe one and the same part.
service::request::EncryptedEmailAttachment PasswordPart::ServiceEntry() const {
  return {kPasswordPartName, Armored, AttachmentId};
}

mime::Attachment PasswordPart::MessageAttachment() const {
  mime::Attachment a;
  a.Filename = kPasswordPartName;
  a.DisplayName = kPasswordPartName;
  a.Data = Armored;
  a.Inline = false;
  a.XAttachmentId = AttachmentId;
  return a;
}

// An empty password is refused before anything is encrypted. The attachment id is made once here
// and kept in the part, which is why both of its forms agree on it.
Result<PasswordPart> MakePasswordPart(std::string_view password, const std::string& key_list_json) {
  if (password.empty()) return Fail(ErrorKind::Invalid, kEmptyMessagePassword);
  auto sealed = pgp::EncryptString(password, key_list_json);
  if (!sealed) return Fail(ErrorKind::Crypto, sealed.error().message);
  return PasswordPart{std::move(sealed->Message), mime::CreateAttachmentId(false)};
}

std::string PassphraseDigest(std::string_view passphrase) { return HexEncode(Sha256(passphrase)); }

// What is stored is the Base64 form of the encrypted digest, never the passphrase itself. The
// digest is wiped before the result is tested, so the failure path leaves no copy in this string
// either.
Result<std::string> StoredPassphraseField(int64_t kez_user_id, std::string_view passphrase) {
  std::string digest = PassphraseDigest(passphrase);
  auto armored = crypto::EncryptEmailPassword(kez_user_id, digest);
  WipeString(digest);
  if (!armored) return Fail(armored.error());
  return Base64Encode(*armored);
}

// Undoes the Base64 and encryption layers only: the caller gets the hex SHA-256 digest, from which
// the passphrase can't be read back.
Result<std::string> OpenStoredPassphraseField(int64_t kez_user_id, std::string_view stored) {
  auto armored = Base64DecodeStrict(stored, Base64Form{});
  if (!armored) return Fail(armored.error());
  return crypto::DecryptEmailPassword(kez_user_id, *armored);
}

// OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is not read
// again.
void WipeString(std::string& s) {
  // The whole buffer: a text that shrank leaves bytes beyond its size.
  if (s.capacity() > 0) OPENSSL_cleanse(s.data(), s.capacity());
  s.clear();
}

// Copies, then wipes the source: a moved short text would leave its bytes in the source's
// inline buffer.
SecretText::SecretText(SecretText&& o) noexcept : text_(o.text_) { WipeString(o.text_); }
SecretText& SecretText::operator=(SecretText&& o) noexcept {
  // Without this test a self-move would wipe the text before copying it. The old secret is wiped
  // first, since the assignment may release its buffer.
  if (this != &o) {
    Wipe();
    text_ = o.text_;
    WipeString(o.text_);
  }
  return *this;
}
SecretText::~SecretText() { Wipe(); }
void SecretText::Wipe() { WipeString(text_); }

// Reads the parent's password file and opens it with the user's private email keys, all tried with
// the one passphrase. A missing or unreadable file is logged here; having no key or failing to
// decrypt is only returned.
Result<SecretText> RecoverParentPassword(const store::KezEmailData& parent_data, int64_t kez_user_id,
                                         std::string_view passphrase) {
  if (parent_data.PasswordDataFileName.empty()) {
    log::Error("password file read error", "the parent has no password file");
    return Fail(ErrorKind::NotFound, "password file not found");
  }
  auto file = ReadFile(parent_data.PasswordDataFileName);
  if (!file) {
    log::Error("password file read error", file.error().message);
    return Fail(file.error());
  }
  std::vector<std::string> keys;
  for (const auto& k : crypto::GetAllPGPKeysByKezUserId(kez_user_id, "private", "email")) keys.push_back(k.Content);
  if (keys.empty()) return Fail(ErrorKind::NotFound, "No private key exist");
  auto opened = pgp::DecryptStringWithMultipleKeys(*file, pgp::KeyListJson(keys), "", passphrase);
  if (!opened) return Fail(opened.error());
  // The message is copied into the SecretText, so its source still holds the password and has to
  // be wiped separately.
  SecretText password(opened->Message);
  WipeString(opened->Message);
  return password;
}

}  // namespace kez::outgoing
