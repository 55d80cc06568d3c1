// One OpenPGP key as a plain value: parsing (with repair of pasted armor), locking and unlocking
// with a passphrase, user IDs, description (key id, fingerprint, e-mails), generation and wiping.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/clock.h"
#include "util/result.h"

namespace kez::pgp {

// One user ID as callers describe it; JSON keys "Name", "Comment", "Email".
struct PGPKeyUid {
  std::string Name;
  std::string Comment;
  std::string Email;
};

// "Name (Comment) <Email>" with the empty parts and their blanks left out.
std::string UserIdText(const PGPKeyUid& uid);
// Fails when a part holds NUL, "(", ")", "<" or ">".
Status ValidateUid(const PGPKeyUid& uid);

// The helper's clock, bound by the program at start-up (the system clock); null means the system
// clock.
void SetClock(std::shared_ptr<Clock> clock);
int64_t GetUnixTime();

class Key {
 public:
  Key() = default;
  Key(const Key&) = default;
  Key(Key&&) noexcept = default;
  Key& operator=(const Key&) = default;
  Key& operator=(Key&&) noexcept = default;
  // A private key's bytes may be unlocked secret material: every copy wipes its own on the way out.
  ~Key();

  // The binary serialisation (private form for a private key, else public form).
  const std::string& Serialize() const { return data_; }
  bool IsPrivate() const { return private_; }
  Result<bool> IsLocked() const;
  Result<bool> IsUnlocked() const;

  Result<Key> Lock(std::string_view passphrase) const;
  // Decrypts every protected part; a key with no protected part comes back as it is, whatever
  // the passphrase.
  Result<Key> Unlock(std::string_view passphrase) const;
  Result<Key> Copy() const;

  Result<Key> AddUids(std::string_view passphrase, const std::vector<PGPKeyUid>& uids) const;
  Result<Key> RemoveUids(std::string_view passphrase, const std::vector<PGPKeyUid>& uids) const;
  Result<Key> SyncUids(std::string_view passphrase, const std::vector<PGPKeyUid>& add,
                       const std::vector<PGPKeyUid>& remove) const;

  // Private block with the armor headers (for a private key).
  std::string Armor() const;
  // Public block without header lines.
  Result<std::string> GetArmoredPublicKey() const;
  // The public form, binary.
  Result<std::string> PublicData() const;

  const std::string& KeyIdString() const { return keyid_; }
  const std::string& FingerPrint() const { return fingerprint_; }
  const std::vector<std::string>& UserIds() const { return uids_; }
  std::vector<std::string> GetUidEmails() const;
  // "KeyId", "PublicKey", "PrivateKey" (empty for a public key), "Fingerprint", "UidEmails".
  Result<std::map<std::string, std::string>> GetPGPKeyPairMap() const;
  // True when no usable encryption key exists at the helper's clock.
  bool IsExpired() const;
  // Zeroes the private material held by this value and turns it into the public key.
  bool ClearPrivateParams();

  static Result<Key> FromData(std::string_view data);

 private:
  std::string data_;
  bool private_ = false;
  bool primary_protected_ = false;
  std::vector<bool> subkey_protected_;  // subkeys with secret material only
  std::string keyid_;
  std::string fingerprint_;
  std::vector<std::string> uids_;
};

// Parses exactly one key from binary data.
Result<Key> NewKey(std::string_view data);
// Repairs, then parses exactly one key from armored text.
Result<Key> NewKeyFromArmored(std::string_view armored);
// Base64 of an armored key.
Result<Key> NewKeyFromBase64Armored(std::string_view b64);
// Restores a pasted armored key that lost its line ends or the blank line after its headers;
// binary key data comes back byte for byte.
std::string FormatInvalidArmoredKey(std::string_view text);

// A new unlocked RSA key pair: primary (certify, sign) and one encryption subkey of `bits`.
Result<Key> GenerateKey(std::string_view name, std::string_view email, int bits);

}  // namespace kez::pgp
