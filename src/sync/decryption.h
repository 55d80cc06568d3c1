// Decryption of incoming mail for display: the user's private keys and the sender's keys, the
// OpenPGP and password-envelope decryptors, the parts of the decrypted message written to a
// private folder, and the message's attachment rows.
#pragma once
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "store/kez_email_data.h"
#include "store/kez_user.h"
#include "sync/sender_keys.h"
#include "util/result.h"

namespace kez::sync {

struct DecryptedEmail {
  std::string text;
  bool is_signed = false;
  bool has_verified_signature = false;
};

class EmailDecryptor {
 public:
  virtual ~EmailDecryptor() = default;
  virtual Result<DecryptedEmail> Decrypt() const = 0;
};

// An OpenPGP message; the key lists are JSON arrays of base64-armored keys (the sender list may
// be empty: no signature check).
struct PGPEmailDecryptor : EmailDecryptor {
  std::string EncryptedFileContent;
  std::string Base64PrivateKeysJsonStr;
  std::string SenderPublicKeysJsonStr;
  std::string Passphrase;
  Result<DecryptedEmail> Decrypt() const override;
};

// A password envelope whose password came as an OpenPGP message to the user. A signature on the
// password part says nothing about the envelope, so the result is never marked signed.
struct SymmetricEmailDecryptor : EmailDecryptor {
  std::string EncryptedFileContent;
  std::string PasswordFileContent;
  std::string Base64PrivateKeysJsonStr;
  std::string SenderPublicKeysJsonStr;
  std::string Passphrase;
  Result<DecryptedEmail> Decrypt() const override;
};

// Where the keys that may have signed a message come from: the locally known service user of an
// address, and the key lookup of an address (a contact's key, else the service's key directory).
struct SenderKeySources {
  std::function<std::optional<store::KezUser>(const store::KezUser& owner, const std::string& address)> find_user;
  SenderKeyLookup directory;
};

// The service module's sources: the locally known user of the address (the owner or a friend)
// and the key lookup of ServiceSenderKeyLookup.
SenderKeySources ServiceSenderKeySources();

// Reads the message's stored encrypted (and password) part and decrypts it with the decryptor
// its protection needs.
Result<DecryptedEmail> DecryptEmail(const store::KezEmailData& data, const std::string& private_keys_json,
                                    const std::string& sender_keys_json, const std::string& passphrase);

struct DisplayedEmail {
  std::string body;     // the HTML body, else the text body as HTML
  std::string subject;  // not carried by the decrypted parts: empty
};

// Decrypts the message for display. Records whether it was signed and (unless verification is
// skipped) whether the signature verified with a key bound to the From address, writes the
// decrypted parts to DecryptedPartsDir (replacing an earlier display's), and replaces the
// message's attachment rows with them. The body is not stored.
Result<DisplayedEmail> DownloadEncryptedEmail(store::KezEmailData& data, const std::string& passphrase,
                                              bool skip_verification, const SenderKeySources& sources);
// Whether opening the encrypted message may keep its recorded verdict instead of checking the
// signature inside it again: only when that verdict can be a decryption's. Beside a detached
// signature it may be a download's over another part (as recorded before downloads stopped
// giving one to encrypted messages), which says nothing of the decrypted text.
bool MayKeepVerdictOfDecryption(const store::KezEmailData& data);
// The same operation under its second name.
Result<DisplayedEmail> ReadEncryptedMailParts(store::KezEmailData& data, const std::string& passphrase,
                                              bool skip_verification, const SenderKeySources& sources);

// The folder holding the decrypted parts of a message (0700, files 0600): the account's
// store::DecryptedPartsDir of the content record. Each opening replaces its parts; they go with
// the message's last copy, with the account and with the mail-store wipe.
Result<std::filesystem::path> DecryptedPartsDir(const store::KezEmailData& data);

// The lock of one message's decrypted parts and attachment rows (by its content record's id):
// an opening holds it from the check that a copy is still stored to the last row it writes,
// and the removal of the message's last copy holds it while the content goes, so that no
// opening writes parts or rows for a message that is gone.
std::mutex& MessageLock(int64_t data_id);

// Removes what interrupted openings left below the mail root: every folder named with
// store::kOpeningSuffix in an account's "decrypted" folder. Run at start-up, before any opening.
void ClearInterruptedOpenings(const std::filesystem::path& mail_root);

}  // namespace kez::sync
