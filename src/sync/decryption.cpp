// Decryption of incoming mail for display, with its two decryptors, the sender-key collection,
// the private folder of decrypted parts and the replacement of the attachment rows.
#include "sync/decryption.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "crypto/envelope.h"
#include "crypto/pgp_key.h"
#include "pgp/helper.h"
#include "service/kez_user_sync.h"
#include "store/email_account.h"
#include "store/email_attachment.h"
#include "store/email_group.h"
#include "store/kez_email.h"
#include "store/message_files.h"
#include "sync/nested_parts.h"
#include "util/files.h"
#include "util/log.h"

namespace kez::sync {
namespace fs = std::filesystem;
namespace {

// The keys that may have signed the message: those bound to its From address only. A sender
// known locally offers its public e-mail keys; anyone else the key the lookup finds for the
// address. Keys of the other recipients never count.
std::vector<std::string> SenderKeys(const store::KezUser& owner, const std::string& from,
                                    const SenderKeySources& sources) {
  std::vector<std::string> keys;
  std::optional<store::KezUser> sender;
  if (sources.find_user) sender = sources.find_user(owner, from);
  if (sender) {
    for (const auto& key : crypto::GetAllPGPKeysByKezUserId(sender->KezId, "public", "email")) {
      if (key.Content.empty()) {
        log::Info("support keyid is missing.");
        continue;
      }
      auto bound = PublicKeyBoundTo(key.Content, from);
      if (!bound) {
        log::Info("public key import error for", key.KeyId, bound.error().message);
        continue;
      }
      log::Info("importedPublicKey.KeyId = ", key.KeyId);
      keys.push_back(*bound);
    }
    return keys;
  }
  log::Info("senderUser not found in db..");
  if (!sources.directory) return keys;
  SenderKeyAnswer answer = sources.directory(owner, from);
  if (answer.armored_key.empty()) return keys;
  auto bound = PublicKeyBoundTo(answer.armored_key, from);
  if (!bound) {
    log::Info("recipient public key import error for", bound.error().message);
    return keys;
  }
  keys.push_back(*bound);
  return keys;
}

int64_t MillisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

std::mutex& MessageLock(int64_t data_id) {
  static std::mutex mu;
  static std::map<int64_t, std::unique_ptr<std::mutex>> locks;
  std::lock_guard lock(mu);
  auto& slot = locks[data_id];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

SenderKeySources ServiceSenderKeySources() {
  SenderKeySources sources;
  sources.find_user = [](const store::KezUser& owner, const std::string& address) -> std::optional<store::KezUser> {
    auto user = service::LookupKezUserByEmail(owner, address);
    if (!user) return std::nullopt;
    return *user;
  };
  sources.directory = ServiceSenderKeyLookup();
  return sources;
}

Result<DecryptedEmail> PGPEmailDecryptor::Decrypt() const {
  auto m = pgp::DecryptStringWithMultipleKeys(EncryptedFileContent, Base64PrivateKeysJsonStr, SenderPublicKeysJsonStr,
                                              Passphrase);
  if (!m) return Fail(m.error());
  return DecryptedEmail{m->Message, m->IsSigned, m->HasVerifiedSignature};
}

Result<DecryptedEmail> SymmetricEmailDecryptor::Decrypt() const {
  auto password = pgp::DecryptStringWithMultipleKeys(PasswordFileContent, Base64PrivateKeysJsonStr,
                                                     SenderPublicKeysJsonStr, Passphrase);
  if (!password) {
    log::Error("symmetric password decryption failed by pgp", password.error().message);
    return Fail(password.error());
  }
  auto plain = crypto::DecryptArmorToBinary(EncryptedFileContent, password->Message);
  if (!plain) return Fail(plain.error());
  return DecryptedEmail{std::move(*plain), false, false};
}

Result<DecryptedEmail> DecryptEmail(const store::KezEmailData& data, const std::string& private_keys_json,
                                    const std::string& sender_keys_json, const std::string& passphrase) {
  auto encrypted = ReadFile(data.EncryptedDataFileName);
  if (!encrypted) {
    log::Error("encrypted file read error", encrypted.error().message);
    return Fail(encrypted.error());
  }
  if (data.PasswordDataFileName.empty()) {
    log::Info("using pgp decryptor");
    PGPEmailDecryptor d;
    d.EncryptedFileContent = std::move(*encrypted);
    d.Base64PrivateKeysJsonStr = private_keys_json;
    d.SenderPublicKeysJsonStr = sender_keys_json;
    d.Passphrase = passphrase;
    return d.Decrypt();
  }
  auto password = ReadFile(data.PasswordDataFileName);
  if (!password) {
    log::Error("password file read error", password.error().message);
    return Fail(password.error());
  }
  log::Info("using symmetric decryptor");
  SymmetricEmailDecryptor d;
  d.EncryptedFileContent = std::move(*encrypted);
  d.PasswordFileContent = std::move(*password);
  d.Base64PrivateKeysJsonStr = private_keys_json;
  d.SenderPublicKeysJsonStr = sender_keys_json;
  d.Passphrase = passphrase;
  return d.Decrypt();
}

Result<DisplayedEmail> DownloadEncryptedEmail(store::KezEmailData& data, const std::string& passphrase,
                                              bool skip_verification, const SenderKeySources& sources) {
  log::Info("DownloadEncryptedEmail with skipVerification", skip_verification, "subject", data.Subject);
  log::Info(data.EncryptedDataFileName);
  const auto start = std::chrono::steady_clock::now();

  auto found_owner = store::GetKezUserByKezId(data.KezUserId);
  const store::KezUser owner = found_owner ? *found_owner : store::KezUser{};

  std::vector<std::string> private_keys;
  for (const auto& key : crypto::GetAllPGPKeysByKezUserId(data.KezUserId, "private", "email"))
    private_keys.push_back(key.Content);
  if (private_keys.empty()) return Fail(ErrorKind::NotFound, "No private key exist");

  std::string sender_keys_json;
  if (!skip_verification) {
    auto keys = SenderKeys(owner, data.FromEmailAddress, sources);
    if (!keys.empty()) sender_keys_json = pgp::KeyListJson(keys);
  }

  auto decrypted = DecryptEmail(data, pgp::KeyListJson(private_keys), sender_keys_json, passphrase);
  if (!decrypted) {
    log::Error("DecryptEmail error", decrypted.error().message);
    return Fail(decrypted.error());
  }
  // The caller's record changes only once the row is saved.
  store::KezEmailData updated = data;
  if (!skip_verification) updated.IsVerified = decrypted->has_verified_signature ? 1 : 0;
  if (decrypted->is_signed) updated.IsSigned = 1;
  log::Info("DownloadEncryptedEmail decryption took (ms)", MillisSince(start));

  std::lock_guard display(MessageLock(data.Id));
  // The rows belong to a copy of the message, as every other attachment row does: the removal
  // of the last copy and of the account find them by it. A message whose last copy went while
  // it was being decrypted gets nothing written.
  auto owner_copy = store::GetKezEmailByMessageId(data.EmailAccountId, data.MessageId);
  if (!owner_copy) {
    if (owner_copy.error().kind == ErrorKind::NotFound) return Fail(ErrorKind::NotFound, "the message is no longer stored");
    return Fail(owner_copy.error());
  }
  const auto account = store::GetEmailAccountById(data.EmailAccountId);
  if (!account) return Fail(account.error());
  const std::string account_dir = store::GetEmailDir(*account);
  const fs::path dir = KEZ_TRY(store::DecryptedPartsDir(account_dir, data.Identifier));
  // The new set is written beside the kept one and takes its place only once the record is
  // saved: a failed opening leaves the earlier parts and their rows as they were, a successful
  // one leaves nothing of them behind.
  const fs::path staging = KEZ_TRY(store::DecryptionStagingDir(account_dir, data.Identifier));
  std::error_code ec;
  fs::remove_all(staging, ec);
  // The folder of the account's decrypted parts is private itself, whatever the umask.
  KEZ_CHECK(MakePrivateDirs(dir.parent_path()));
  KEZ_CHECK(MakePrivateDirs(staging));

  KezEmailParts parts;
  auto extracted = ExtractNestedMailPartsByParser(parts, decrypted->text, staging);
  if (!extracted) {
    fs::remove_all(staging, ec);
    return Fail(extracted.error());
  }
  for (auto& a : parts.Attachments) a.AttachmentPath = (dir / fs::path(a.AttachmentPath).filename()).string();
  updated.HasAttachments = parts.Attachments.empty() ? 0 : 1;
  updated.IsDownloaded = 1;
  if (auto saved = store::UpdateKezEmailDataById(updated); !saved) {
    fs::remove_all(staging, ec);
    return Fail(saved.error());
  }
  data = updated;
  if (data.IsVerified == 1) store::MarkEmailGroupIsVerified(data.EmailAccountId, data.KezUserId, data.MessageId);
  fs::remove_all(dir, ec);
  std::error_code swapped;
  if (!ec) fs::rename(staging, dir, swapped);
  // The earlier rows go in any case: the folder they named is replaced, or gone.
  if (auto removed = store::DeleteKezEmailAttachmentsByMessageId(data.EmailAccountId, data.MessageId); !removed)
    log::Error("DeleteKezEmailAttachmentsByMessageId error", removed.error().message);
  if (ec || swapped) {
    // The kept parts are gone or half gone and the new ones are not in their place: no row may
    // name either set, and the opening failed.
    const std::string why = (ec ? ec : swapped).message();
    log::Error("decrypted parts could not take their place", why);
    fs::remove_all(staging, ec);
    return Fail(ErrorKind::Io, "the decrypted parts could not be stored: " + why);
  }
  for (auto& a : parts.Attachments) {
    a.EmailId = owner_copy->Id;
    a.MessageId = data.MessageId;
    a.KezUserId = data.KezUserId;
    auto id = store::AddEmailAttachment(a);
    log::Info("Email attachmentId", id.value_or(0));
    if (!id) log::Info("Email attachmentErr", id.error().message);
  }
  log::Info("Email id", data.Id, "processing took (ms)", MillisSince(start));
  return DisplayedEmail{parts.HtmlMessage.empty() ? parts.PlainTextMessage : parts.HtmlMessage, parts.Subject};
}

bool MayKeepVerdictOfDecryption(const store::KezEmailData& data) {
  return data.IsVerified == 1 && data.SignatureDataFileName.empty();
}

Result<DisplayedEmail> ReadEncryptedMailParts(store::KezEmailData& data, const std::string& passphrase,
                                              bool skip_verification, const SenderKeySources& sources) {
  return DownloadEncryptedEmail(data, passphrase, skip_verification, sources);
}

Result<fs::path> DecryptedPartsDir(const store::KezEmailData& data) {
  auto account = store::GetEmailAccountById(data.EmailAccountId);
  if (!account) return Fail(account.error());
  return store::DecryptedPartsDir(store::GetEmailDir(*account), data.Identifier);
}

void ClearInterruptedOpenings(const fs::path& mail_root) {
  std::error_code ec;
  if (mail_root.empty() || !fs::is_directory(mail_root, ec)) return;
  for (const auto& account : fs::directory_iterator(mail_root, ec)) {
    const fs::path decrypted = account.path() / "decrypted";
    std::error_code inner;
    if (!fs::is_directory(decrypted, inner)) continue;
    std::vector<fs::path> stale;
    for (const auto& entry : fs::directory_iterator(decrypted, inner)) {
      if (entry.path().filename().string().ends_with(store::kOpeningSuffix)) stale.push_back(entry.path());
    }
    for (const auto& p : stale) {
      fs::remove_all(p, inner);
      if (inner) log::Error("interrupted opening could not be removed", p.string(), inner.message());
    }
  }
  if (ec) log::Error("ClearInterruptedOpenings", ec.message());
}

}  // namespace kez::sync
