// The OpenPGP entry points the rest of the program calls: keys cross as armored texts or JSON
// lists of base64-armored texts, results come back as three small records.
#pragma once
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pgp/key.h"
#include "pgp/keyring.h"
#include "util/result.h"

namespace kez::pgp {

struct PGPKeyPair {
  std::string KeyId;
  std::string Fingerprint;
  std::string PublicKey;
  std::string PrivateKey;
  std::string UidEmails;  // JSON array text
  bool IsSubKey = false;
};

struct EncryptMessage {
  std::string Message;  // armored "PGP MESSAGE"
};

std::string ToJson(const PGPKeyPair& pair);
std::string ToJson(const DecryptedMessage& message);
std::string ToJson(const EncryptMessage& message);
std::string ToJson(const std::vector<PGPKeyUid>& uids);
// Base64 of each armored key as a JSON array text: the form key lists travel in.
std::string KeyListJson(const std::vector<std::string>& armored_keys);

Result<EncryptMessage> EncryptString(std::string_view plaintext, std::string_view public_keys_json);
Result<EncryptMessage> EncryptAndSignString(std::string_view plaintext, std::string_view public_keys_json,
                                            std::string_view armored_private_key, std::string_view passphrase);
Result<DecryptedMessage> DecryptString(std::string_view armored_message, std::string_view armored_private_key,
                                       std::string_view passphrase);
// `sender_public_keys_json` may be empty (no signature check). Keys are tried in list order; a
// key the passphrase does not unlock is passed over.
Result<DecryptedMessage> DecryptStringWithMultipleKeys(std::string_view armored_message,
                                                       std::string_view private_keys_json,
                                                       std::string_view sender_public_keys_json,
                                                       std::string_view passphrase);
Result<PGPKeyPair> GenerateKeyPairWithUids(std::string_view uids_json, std::string_view passphrase);
Result<PGPKeyPair> ImportPrivateKey(std::string_view armored_private_key, std::string_view passphrase);
Result<PGPKeyPair> VerifyPublicKey(std::string_view armored_public_key);
// Two texts of one key are compared by what they hold: the key's public packets (its user ids,
// subkeys and signatures) as a set, read the way the OpenPGP library merges texts of one key.
// Armor and its headers, the order of the packets, trust packets and the secret parts of a
// private key do not count.
//
// Whether `brought` holds a packet that `held` lacks: a renewed expiry, a revocation, another
// user id or subkey. A text of another key adds the whole key. Fails when either text holds no
// single key.
Result<bool> KeyTextAdds(std::string_view held, std::string_view brought);
// The public key that holds every packet of both texts of one key, less the user ids whose
// e-mail part is one of `dropped_emails` (compared exactly: the user took them off the key).
// `Text` is the library's merge whole (older self-signatures, every direct-key signature and
// designated revoker, certifications by others): `brought` as given where it holds exactly those
// packets, else the merged key armored. `Adds` and `Changed` compare the signatures in force.
struct KeyTextMerge {
  std::string Text;
  bool Adds = false;     // `brought` holds a packet `held` lacks
  bool Changed = false;  // `Text` holds other packets than `held`: it adds, or user ids went
};
Result<KeyTextMerge> MergeKeyTexts(std::string_view held, std::string_view brought,
                                   const std::vector<std::string>& dropped_emails = {});
Result<PGPKeyPair> ChangePassphrase(std::string_view armored_private_key, std::string_view old_passphrase,
                                    std::string_view new_passphrase);
Result<PGPKeyPair> AddUids(std::string_view armored_private_key, std::string_view passphrase,
                           std::string_view uids_json);
Result<PGPKeyPair> RemoveUids(std::string_view armored_private_key, std::string_view passphrase,
                              std::string_view uids_json);
Result<PGPKeyPair> SyncUids(std::string_view armored_private_key, std::string_view passphrase,
                            std::string_view add_json, std::string_view remove_json);

namespace helper {
using KeyPairMap = std::map<std::string, std::string>;
// Key generation with an explicit type and size; the entry point passes "rsa" and 4096.
Result<KeyPairMap> GenerateKey(std::string_view uids_json, std::string_view passphrase, std::string_view key_type,
                               int bits);
Result<DecryptedMessage> DecryptMessageArmored(std::string_view private_keys_json,
                                               std::string_view sender_public_keys_json,
                                               std::string_view passphrase, std::string_view armored_message);
}  // namespace helper

PGPKeyPair KeyPairFromMap(const helper::KeyPairMap& m);

}  // namespace kez::pgp
