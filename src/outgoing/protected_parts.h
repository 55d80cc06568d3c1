// The pieces the protected send roads share: recipients sorted into verified and unverified
// lists with the keys to encrypt to, the files the service receives, the message password's
// OpenPGP part, the stored form of a message passphrase, and a parent's recovered password.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "mime/message.h"
#include "outgoing/recipient_info.h"
#include "service/api_records.h"
#include "store/kez_email_data.h"
#include "util/result.h"

namespace kez::outgoing {

// Which recipients' keys the message is encrypted to, besides the sender's own.
enum class KeyPolicy {
  Keyed,         // every recipient with a key, verified or not
  EveryAddress,  // every address; one without a key adds an empty entry (the encryption then fails)
  VerifiedOnly,  // the verified recipients only
};

inline constexpr size_t kTo = 0, kCc = 1, kBcc = 2;

struct SortedRecipients {
  // By kind (kTo, kCc, kBcc), in list order.
  std::array<std::vector<std::string>, 3> Verified;
  std::array<std::vector<std::string>, 3> Unverified;
  // Armored keys, the sender's first.
  std::vector<std::string> Keys;
  // Every address in the order to, cc, bcc, as split.
  std::vector<std::string> Addresses;

  bool HasVerifiedRecipient() const;
  // The copy's header list of a kind: its verified addresses, then its unverified ones.
  std::vector<std::string> CopyRecipients(size_t kind) const;
  // The service's recipient lists: {address, ""} per unverified recipient, and the verified
  // addresses; every list present, an empty one written [].
  service::request::EncryptedEmailRecipients ServiceRecipients() const;
  // The key list as the OpenPGP helper reads it (JSON array of base64 armored keys).
  std::string KeyListJson() const;
};

// Splits each list on "," without trimming (an empty list gives no address) and sorts every
// address by its entry in `infos`; an address without an entry is neither verified nor keyed.
SortedRecipients SortRecipients(const std::string& to, const std::string& cc, const std::string& bcc,
                                const RecipientInfoMap& infos, const std::string& sender_public_key,
                                KeyPolicy policy);

// A file the message carries: an upload or a signature image.
struct MessageFile {
  int64_t Id = 0;
  std::string FileName;
  std::string AttachmentPath;
  std::string XAttachmentId;
  bool Inline = false;
};
// The rows of a comma-separated id list of uploads, or of signature images, in order; a part
// that is no number reads as id 0, and an id without a row of that user is skipped.
std::vector<MessageFile> UploadedFiles(const std::string& ids, int64_t kez_user_id);
std::vector<MessageFile> SignatureImageFiles(const std::string& ids, int64_t kez_user_id);

// The body and files as the service receives them: each file read whole and encoded by
// `encode`, the body's download links of those files turned into "cid:" links.
struct ServiceFiles {
  std::string Body;
  std::vector<service::request::EncryptedEmailAttachment> Entries;
};
using FileEncoder = std::function<Result<std::string>(std::string_view bytes)>;
// A file that cannot be read fails with "Attachment read error." (kind Io); an encoder failure
// is returned as it is, with kind Crypto, after logging `road` and which kind of file it was.
Result<ServiceFiles> BuildServiceFiles(const std::string& road, std::string body,
                                       const std::vector<MessageFile>& attachments,
                                       const std::vector<MessageFile>& signature_images, const FileEncoder& encode);

inline constexpr const char* kPasswordPartName = "message2.enc";

// The message password encrypted to the key list: the part "message2.enc".
struct PasswordPart {
  std::string Armored;
  std::string AttachmentId;

  service::request::EncryptedEmailAttachment ServiceEntry() const;
  mime::Attachment MessageAttachment() const;
};
// An empty password is refused: it would seal the message with nothing.
Result<PasswordPart> MakePasswordPart(std::string_view password, const std::string& key_list_json);
inline constexpr const char* kEmptyMessagePassword = "Message password must not be empty.";

// SHA-256 of the passphrase as 64 lower-case hexadecimal digits.
std::string PassphraseDigest(std::string_view passphrase);
// The "passphrase" member as stored in the request file: the standard base64 of the digest
// encrypted to the user's local password key pair; the upload opens it again.
Result<std::string> StoredPassphraseField(int64_t kez_user_id, std::string_view passphrase);
Result<std::string> OpenStoredPassphraseField(int64_t kez_user_id, std::string_view stored);

// A secret text that is overwritten before its memory is given back.
class SecretText {
 public:
  SecretText() = default;
  // Copies the text; the caller wipes its own copy.
  explicit SecretText(const std::string& text) : text_(text) {}
  SecretText(SecretText&& o) noexcept;
  SecretText& operator=(SecretText&& o) noexcept;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText();
  const std::string& view() const { return text_; }

 private:
  void Wipe();
  std::string text_;
};
// Overwrites the whole buffer of the text, then empties it.
void WipeString(std::string& s);

// The parent's message password: its password file decrypted with the user's private e-mail
// keys. Fails when the file cannot be read (logged "password file read error"), with "No private
// key exist" when the user has none, and with the decryption's own error.
Result<SecretText> RecoverParentPassword(const store::KezEmailData& parent_data, int64_t kez_user_id,
                                         std::string_view passphrase);

}  // namespace kez::outgoing
