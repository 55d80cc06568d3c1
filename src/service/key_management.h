// The user's e-mail key pair managed from the REST API: import of a key file, generation,
// adding a secret key from the external key tool, passphrase change and taking the service's
// private-key backup. Each operation answers the status and JSON body its handler sends.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "crypto/key_export.h"
#include "service/api_records.h"

namespace kez::push {
class Hub;
}

namespace kez::service {

struct KeyAnswer {
  int Status = 0;
  std::string Body;  // JSON text; empty for an answer without a body
  // The request's passphrase is to be remembered (the operation went far enough).
  bool RememberPassphrase = false;
};

// An armored private key protected by `passphrase`: stored locked with its derived public key,
// published, and once the service took it made the active pair. A refused or failed upload
// removes the new rows and changes nothing else (the passphrase is then not to be remembered);
// a failed insert changes nothing and answers 401 {"error": "sqlite"}. A key without passphrase
// protection is refused (400 "netpgp"), and so is a key whose private row the user holds (in
// use, replaced by a later key, or at the service: "already exists"); unused rows of the key
// with the same text (what an import cut short left) go once the new rows are the user's key.
// A record of the key that the service lists already, in whatever text (an earlier import's POST
// whose answer was lost, another device's upload) is taken instead of posting again: its id goes
// on the new public row, or the user's public row of the key becomes the pair's. That row and
// the record hold every packet of the texts of the key (the record is put the merged text only
// where it lacks some); a text that adds nothing changes neither.
KeyAnswer ImportPrivateKeyText(int64_t user, const std::string& text, const std::string& passphrase);
// An armored public key: published (or the service's record of it taken, as above) and then made
// the active public key (same failure rules).
KeyAnswer ImportPublicKeyText(int64_t user, const std::string& text);
// A new RSA key pair with one user id per mail account (primary first), progress pushed as
// "PGPKEY_GENERATING" steps; stored, published, and made the active pair. A refused or failed
// upload answers the service's status and error record (503 when unreachable) and its
// "uploading" step carries success false; the new pair is then kept inactive when the user has
// an active key already (which stays the user's key, passphrase and all), else made active.
KeyAnswer GenerateKeyPair(push::Hub& hub, int64_t user, const std::string& passphrase);
// The secret key of a stored public key, exported by the external key tool, stored inactive and
// locked by the passphrase that opened it.
// The key id must be 8, 16 or 40 hexadecimal digits.
KeyAnswer StoreSecretKey(int64_t user, const std::string& key_id, const std::string& passphrase,
                         const crypto::KeyExportTool& tool);
// Re-locks the active private e-mail key with a new passphrase, and locks every private e-mail
// row of the user stored in the clear with it.
KeyAnswer ChangeKeyPassphrase(int64_t user, const std::string& old_passphrase, const std::string& new_passphrase);
// Takes the service's private-key backup as the user's active pair, in one transaction: its
// private row, and its own public row (stored, else made from the backup) as public key.
KeyAnswer DownloadPrivateKey(int64_t user, const std::string& passphrase);

// Publishes the user's stored public row of that key id (active or not) as a new service key;
// refused (409 "netpgp") when the key's private half is stored here but is not the active key.
KeyAnswer UploadStoredPublicKey(int64_t user, const std::string& key_id);
// Backs up every active private e-mail key; `time_to_live` is the request's field (none: -1).
// When none went up, the answer is the service's refusal, or 409 "netpgp" for keys in the clear.
KeyAnswer UploadPrivateKeys(int64_t user, const std::optional<std::string>& time_to_live);
// Deletes the service's private-key backup; 404 when there is none.
KeyAnswer RemovePrivateKeyBackup();
// Takes the service's key list into the store and reports the private-key backup's state.
KeyAnswer SyncKeys(int64_t user, const std::string& purpose);
// Puts one user id per mail account into the active private key.
KeyAnswer SyncUids(int64_t user, const std::string& passphrase);

// The JSON of service key records and of a failed reply's error record ("Api Error" when the
// service could not be reached).
std::string KeyRecordJson(const model::PgpKey& key);
std::string KeyListJson(const std::vector<model::PgpKey>& keys);
std::string ReplyErrorJson(const std::optional<error::CommonError>& error);

// Whether a text is a key id the key tool may be given: 8, 16 or 40 hexadecimal digits.
bool IsKeyIdForm(const std::string& key_id);

}  // namespace kez::service
