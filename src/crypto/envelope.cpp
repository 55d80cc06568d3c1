// Password envelope: Argon2id key derivation (libargon2, which unlike libsodium takes a lane
// count), ChaCha20-Poly1305 from OpenSSL and our own armor writer.
#include "crypto/envelope.h"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>

#include "pgp/armor.h"
#include "util/encoding.h"

namespace kez::crypto {

namespace {

// Seals content under a password and opens it again. Sealing draws a random salt, derives a
// 32-byte key from password and salt, encrypts under a fresh nonce and puts a version line and a
// salt line in front of the binary result; the armor functions wrap that in text. Opening reads
// the same layout in order and derives the same key from the stored salt. Both directions share
// DeriveEnvelopeKey and these sizes, so a change to either makes existing envelopes unreadable.
constexpr size_t kSaltSize = 16;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr size_t kKeySize = 32;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

// OpenSSL receives the key as a bare pointer and reads 32 bytes from it, so the length has to be
// checked here, before an object can exist.
Result<ChaCha20Poly1305> ChaCha20Poly1305::New(std::string_view key) {
  if (key.size() != kKeySize) return Fail(ErrorKind::Invalid, "chacha20poly1305: bad key length");
  return ChaCha20Poly1305(std::string(key));
}

// OPENSSL_cleanse is used because a plain memset on memory about to be freed may be optimised
// away.
ChaCha20Poly1305::~ChaCha20Poly1305() { OPENSSL_cleanse(key_.data(), key_.size()); }

// The nonce must be 12 bytes long and must not repeat under the same key. The output is nonce,
// ciphertext and tag in one string: 5 bytes of plaintext give 12 + 5 + 16 = 33.
Result<std::string> ChaCha20Poly1305::SealWithNonce(std::string_view nonce, std::string_view plaintext) const {
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Fail(ErrorKind::Crypto, "chacha20poly1305: no cipher context");
  auto k = reinterpret_cast<const unsigned char*>(key_.data());
  auto iv = reinterpret_cast<const unsigned char*>(nonce.data());
  std::string out(nonce);
  out.resize(nonce.size() + plaintext.size() + kTagSize);
  auto* dst = reinterpret_cast<unsigned char*>(out.data() + nonce.size());
  int len = 0, fin = 0;
  // The order matters: cipher, nonce length, then key and nonce, and the tag can be read only
  // after the final step. The cipher adds no padding, so the tag starts right after
  // plaintext.size() bytes.
  bool ok = EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, int(kNonceSize), nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, k, iv) == 1 &&
            EVP_EncryptUpdate(ctx.get(), dst, &len, reinterpret_cast<const unsigned char*>(plaintext.data()),
                              int(plaintext.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), dst + len, &fin) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, int(kTagSize), dst + plaintext.size()) == 1;
  if (!ok) return Fail(ErrorKind::Crypto, "chacha20poly1305: sealing failed");
  return out;
}

Result<std::string> ChaCha20Poly1305::Encrypt(std::string_view plaintext) const {
  auto nonce = RandomBytes(kNonceSize);
  if (!nonce) return Fail(ErrorKind::Crypto, "couldn't read nonce: " + nonce.error().message);
  return SealWithNonce(*nonce, plaintext);
}

Result<std::string> ChaCha20Poly1305::Decrypt(std::string_view sealed) const {
  if (sealed.size() < kNonceSize) return Fail(ErrorKind::Crypto, "cipher text is too short");
  // Between 12 and 27 bytes there is a nonce but no room for a full tag, which counts as failed
  // authentication and so reaches the user as wrong data or password. 28 bytes is the smallest
  // valid input, an empty plaintext.
  if (sealed.size() < kNonceSize + kTagSize)
    return Fail(ErrorKind::Crypto, "chacha20poly1305: message authentication failed");
  std::string_view nonce = sealed.substr(0, kNonceSize);
  std::string_view ct = sealed.substr(kNonceSize, sealed.size() - kNonceSize - kTagSize);
  // Copied because the OpenSSL call takes a non-const pointer.
  std::string tag(sealed.substr(sealed.size() - kTagSize));
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Fail(ErrorKind::Crypto, "chacha20poly1305: no cipher context");
  std::string out(ct.size(), '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int len = 0, fin = 0;
  bool ok = EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, int(kNonceSize), nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key_.data()),
                               reinterpret_cast<const unsigned char*>(nonce.data())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), dst, &len, reinterpret_cast<const unsigned char*>(ct.data()),
                              int(ct.size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, int(kTagSize), tag.data()) == 1;
  if (!ok) return Fail(ErrorKind::Crypto, "chacha20poly1305: opening failed");
  // The tag is verified only in this step. Until then the decrypted bytes are unauthenticated, so
  // on failure they are wiped and not returned.
  if (EVP_DecryptFinal_ex(ctx.get(), dst + len, &fin) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return Fail(ErrorKind::Crypto, "chacha20poly1305: message authentication failed");
  }
  return out;
}

Result<std::string> DeriveEnvelopeKey(std::string_view password, std::string_view salt) {
  std::string key(kKeySize, '\0');
  // The memory cost is in KiB: 65536 is 64 MiB. None of these costs is written into the envelope,
  // so after changing one, older envelopes would fail as if the password were wrong.
  int rc = argon2id_hash_raw(1, 65536, 4, password.data(), password.size(), salt.data(), salt.size(), key.data(),
                             key.size());
  if (rc != ARGON2_OK) return Fail(ErrorKind::Crypto, std::string("internal error: ") + argon2_error_message(rc));
  return key;
}

Result<std::string> SealEnvelope(std::string_view password, std::string_view plaintext) {
  std::string salt = KEZ_TRY(RandomBytes(kSaltSize));
  std::string key = KEZ_TRY(DeriveEnvelopeKey(password, salt));
  auto cipher = ChaCha20Poly1305::New(key);
  // The cipher holds its own copy by now. Wiping before the error check covers both outcomes.
  OPENSSL_cleanse(key.data(), key.size());
  if (!cipher) return Fail(cipher.error());
  std::string sealed = KEZ_TRY(cipher->Encrypt(plaintext));
  std::string out;
  // 23 is the salt line: 16 bytes are 22 characters of unpadded Base64, plus the newline.
  out.reserve(kEnvelopeVersionLine.size() + 23 + sealed.size());
  out.append(kEnvelopeVersionLine).append(Base64Encode(salt, false)).push_back('\n');
  out.append(sealed);
  return out;
}

Result<std::string> OpenEnvelope(std::string_view password, std::string_view envelope) {
  size_t nl = envelope.find('\n');
  if (nl == std::string_view::npos) return Fail(ErrorKind::Parse, "EOF");
  // The comparison includes the newline because the constant ends with one.
  if (envelope.substr(0, nl + 1) != kEnvelopeVersionLine)
    return Fail(ErrorKind::Parse, "expected kez version string");
  size_t salt_start = nl + 1;
  size_t nl2 = envelope.find('\n', salt_start);
  if (nl2 == std::string_view::npos) return Fail(ErrorKind::Parse, "malformed binary data");
  std::string_view salt_text = envelope.substr(salt_start, nl2 - salt_start);
  // A salt line that would decode to more than 16 bytes is refused before decoding.
  if (salt_text.size() * 6 / 8 > kSaltSize) return Fail(ErrorKind::Parse, "malformed binary data");
  // 22 characters carry 132 bits, 4 more than the salt's 128. Those spare bits must be zero, so
  // each salt has exactly one accepted spelling.
  std::string salt = KEZ_TRY(Base64DecodeStrict(salt_text, {.padded = false, .zero_tail_bits = true}));
  // The check before decoding only limits the length from above: 22 characters pass it (22 * 6 / 8
  // = 16) and 23 do not (17), but a shorter line is caught only here.
  if (salt.size() != kSaltSize) return Fail(ErrorKind::Parse, "malformed binary data");
  std::string key = KEZ_TRY(DeriveEnvelopeKey(password, salt));
  auto cipher = ChaCha20Poly1305::New(key);
  OPENSSL_cleanse(key.data(), key.size());
  if (!cipher) return Fail(cipher.error());
  // Everything after the second newline is binary and may itself contain newlines, so it is never
  // searched for line ends.
  auto plain = cipher->Decrypt(envelope.substr(nl2 + 1));
  if (!plain) {
    // The kind of failure is recognised by its text, so the wording in Decrypt and this search
    // must change together. A wrong password and altered data look the same to the cipher, hence
    // one message for both.
    if (plain.error().message.find("message authentication failed") != std::string::npos)
      return Fail(ErrorKind::Auth, std::string(kErrInvalidDataOrPassword));
    return Fail(plain.error());
  }
  return plain;
}

Result<std::string> EncryptStringToArmor(std::string_view plaintext, std::string_view password) {
  std::string env = KEZ_TRY(SealEnvelope(password, plaintext));
  return pgp::EncodeArmor(env, kEnvelopeBlock, {}, false);
}

Result<std::string> DecryptArmorToBinary(std::string_view armored, std::string_view password) {
  auto block = pgp::Unarmor(armored);
  if (!block) return Fail(block.error());
  return OpenEnvelope(password, block->body);
}

}  // namespace kez::crypto
