// Key rings and messages: public-key encryption with an optional signature, decryption with the
// signature's status, detached signatures, and the verification clock with its two-day allowance.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pgp/key.h"
#include "util/result.h"

struct rnp_output_st;

namespace kez::pgp {

struct PlainMessage {
  std::string Data;
  bool TextType = false;
  const std::string& GetBinary() const { return Data; }
  const std::string& GetString() const { return Data; }
  bool IsBinary() const { return !TextType; }
};

struct PGPMessage {
  std::string Data;  // binary packets
  const std::string& GetBinary() const { return Data; }
  std::string GetArmored() const;
};

struct PGPSignature {
  std::string Data;  // one binary signature packet
  const std::string& GetBinary() const { return Data; }
};

struct ClearTextMessage {
  std::string Data;
  std::string Signature;
  std::string GetArmoredSignatureOnly() const;
};

// Result of DecryptAndVerify; JSON keys are the field names.
struct DecryptedMessage {
  std::string Message;
  bool HasVerifiedSignature = false;
  bool IsSigned = false;
};

// "Signature Verification Error: No matching signature", status 2.
inline constexpr int kSignatureNoMatchStatus = 2;
inline constexpr std::string_view kNoMatchingSignature = "No matching signature";
Error SignatureVerificationError(int status, std::string_view message);

// Decrypted (and decompressed) data beyond this size is refused: far above the largest message
// the program handles, far below what a small compressed message could expand to.
inline constexpr size_t kMaxDecryptedSize = size_t(64) << 20;
inline constexpr std::string_view kDecryptedTooLarge = "openpgp: decrypted message is larger than 64 MiB";

// Result of KeyRing::Decrypt: the plaintext (TextType false) and, kept apart so that the
// plaintext survives it, the outcome of the signature check (success when no ring was given).
struct DecryptedPlain {
  PlainMessage Message;
  Status Verification;
};

class KeyRing {
 public:
  // Refuses a private key that is not unlocked.
  Status AddKey(const Key& key);
  const std::vector<Key>& Keys() const { return keys_; }
  size_t Size() const { return keys_.size(); }
  // True when a key (primary or subkey) of the ring has this 16-digit key id.
  bool HasKeyId(const std::string& keyid) const;

  // Unsigned text (TextType) is sent with canonical CR LF line ends and the text flag; anything
  // else, and every signed message, is sent byte for byte and marked binary.
  Result<PGPMessage> Encrypt(const PlainMessage& message, const KeyRing* signer) const;
  // The same, armored as "PGP MESSAGE" with the armor headers while RNP writes it.
  Result<std::string> EncryptArmored(std::string_view plaintext, bool text, const KeyRing* signer) const;
  // Decryption fails only when the message cannot be opened or its data exceeds
  // kMaxDecryptedSize; signature problems only clear HasVerifiedSignature, which is set when any
  // signature is a good one by a key of `verify`. `verify_time` 0 accepts signatures that are
  // merely expired. Text covered by a canonical-text signature comes back with LF line ends.
  Result<DecryptedMessage> DecryptAndVerify(const PGPMessage& message, const KeyRing* verify,
                                            int64_t verify_time) const;
  // Same decryption; the signature's failure (or SignatureVerificationError when the message is
  // unsigned or its signer is not in `verify`) comes back beside the plaintext.
  Result<DecryptedPlain> Decrypt(const PGPMessage& message, const KeyRing* verify, int64_t verify_time) const;
  Result<PGPSignature> SignDetached(const PlainMessage& message) const;
  Status VerifyDetached(const PlainMessage& message, const PGPSignature& signature, int64_t verify_time) const;

 private:
  Result<const Key*> SigningEntity() const;
  Status EncryptTo(std::string_view data, bool text, const KeyRing* signer, rnp_output_st* out) const;
  struct Opened;
  Result<Opened> Open(const PGPMessage& message, const KeyRing* verify, int64_t verify_time) const;
  std::vector<Key> keys_;
  std::vector<std::string> keyids_;  // of every key and subkey
};

// An empty list fails with "No keys found"; otherwise the error of the last refused key, if any.
Result<KeyRing> NewKeyRingWithMultipleKeys(const std::vector<Key>& keys);

// Reads the first armored block of any type as a message.
Result<PGPMessage> NewPGPMessageFromArmored(std::string_view armored);

// Decodes a cleartext-signed message: the signed text (trailing blanks cut, CR LF line ends,
// dash-escaping undone) and the binary signature. Input that is not one complete message
// followed by nothing but line breaks fails with "extra data after modulus".
Result<ClearTextMessage> NewClearTextMessageFromArmored(std::string_view armored);

// Creation-time allowance of a detached signature check, in seconds.
inline constexpr int64_t kCreationTimeAllowance = 172800;
// Checks `signature` over `data` with every key given, judged at `verify_time` (0: no time check).
Status VerifySignature(const std::vector<Key>& keys, std::string_view data, std::string_view signature,
                       int64_t verify_time);

// Every line end (CR LF, LF, lone CR) made one, trailing blanks and tabs cut from every line,
// then CR LF line ends throughout.
std::string CanonicalizeAndTrim(std::string_view text);

// Detached signature over the canonical text, armored as "PGP SIGNATURE" with the armor headers.
Result<std::string> SignCleartextMessageArmored(std::string_view armored_private_key, std::string_view passphrase,
                                                std::string_view text);
Result<std::string> SignCleartextMessage(const KeyRing& ring, std::string_view text);
// `keys_json`: JSON array of base64-armored public keys.
Result<bool> VerifyCleartextMessageArmored(std::string_view keys_json, std::string_view text,
                                           std::string_view armored_signature);
// Checks the text as given, then its trimmed canonical form; returns the form that verified.
Result<std::string> VerifyCleartextMessageSeparately(const KeyRing& ring, std::string_view text,
                                                     std::string_view armored_signature, int64_t verify_time);

}  // namespace kez::pgp
