// The password envelope: content sealed under a key derived from a password with Argon2id
// (lanes 4) and ChaCha20-Poly1305, armored as "KEZ MESSAGE".
#pragma once
#include <string>
#include <string_view>

#include "util/result.h"

namespace kez::crypto {

inline constexpr std::string_view kEnvelopeVersionLine = "kestrune-envelope/v1\n";
inline constexpr std::string_view kEnvelopeBlock = "KEZ MESSAGE";
inline constexpr std::string_view kErrInvalidDataOrPassword = "invalid data or password";

// AEAD of RFC 8439 with a 12-byte nonce and a 16-byte tag, no associated data.
class ChaCha20Poly1305 {
 public:
  // Refuses a key that is not 32 bytes.
  static Result<ChaCha20Poly1305> New(std::string_view key);
  ~ChaCha20Poly1305();
  ChaCha20Poly1305(ChaCha20Poly1305&& o) noexcept : key_(std::move(o.key_)) {}
  // Fresh nonce, then ciphertext and tag.
  Result<std::string> Encrypt(std::string_view plaintext) const;
  Result<std::string> SealWithNonce(std::string_view nonce, std::string_view plaintext) const;
  // Nonce, ciphertext and tag in; plaintext out.
  Result<std::string> Decrypt(std::string_view sealed) const;

 private:
  explicit ChaCha20Poly1305(std::string key) : key_(std::move(key)) {}
  std::string key_;
};

// Argon2id with time cost 1, 64 MiB, 4 lanes, 32-byte output.
Result<std::string> DeriveEnvelopeKey(std::string_view password, std::string_view salt);

// The binary envelope: version line, salt line, nonce, ciphertext and tag.
Result<std::string> SealEnvelope(std::string_view password, std::string_view plaintext);
Result<std::string> OpenEnvelope(std::string_view password, std::string_view envelope);

Result<std::string> EncryptStringToArmor(std::string_view plaintext, std::string_view password);
Result<std::string> DecryptArmorToBinary(std::string_view armored, std::string_view password);

}  // namespace kez::crypto
