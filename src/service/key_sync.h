// Keys and user ids of service users: the public keys a user record lists, the private key the
// service keeps for the logged-in user, and the user ids of the user's own key pair kept in step
// with the user's mail accounts. Everything runs on the caller's thread.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "crypto/pgp_key.h"
#include "service/api.h"
#include "service/api_records.h"
#include "store/kez_user.h"
#include "util/result.h"

namespace kez::push {
class Hub;
}

namespace kez::service {

// Stores the listed public keys not yet known (by service id, then by the user's public row of
// the same key, then by identical armor of the user) and makes the last active one the user's
// active public key. The user keeps one public row per key: a record of a key he holds is merged
// into its row where its text adds (the row then follows the record's active mark), a row without
// a service id takes the record's id, and a record whose text the row holds already (an older
// copy, another packet order) under another id changes nothing. Keys whose upload time is
// not RFC 3339 or whose content is no public key are skipped. A user with an active private key
// here takes as active public key only that key's public half, and no user takes one whose
// private half is here but inactive: such a key is stored inactive and the references stay.
// The logged-in user's records are brought in step with his key's row: the record the row
// carries is sent the row's text where it lacks some of it (a change here the record missed)
// or holds a user id left off (crypto::UidsToLeaveOff) whose address the service's list of the
// user's accounts, read then, does not hold either; another record of the key only in the latter
// case.
void SyncPGPKeys(store::KezUser& user, const std::vector<model::PgpKey>& keys);

// Sends a text of a key to the service's record of it (`PUT /keys/<id>`) and logs the answer.
Done SendKeyText(int64_t record_id, const std::string& text);

std::optional<crypto::PgpKey> GetActivePublicKey(const store::KezUser& user);
std::optional<crypto::PgpKey> GetActivePrivateKey(const store::KezUser& user);

// The active private key when the user's reference names an active private row of his.
std::optional<crypto::PgpKey> GetPrivateKeyInUse(const store::KezUser& user);

// Whether a key row is of the key with that fingerprint (compared without case), or of that key
// id when either fingerprint is unknown.
bool SameKey(const crypto::PgpKey& key, const std::string& fingerprint, const std::string& key_id);

// The private key the service keeps for the current login, and whether no local key has its
// service id (a download is needed). A failed call gives no key and no download.
struct PrivateKeyCheck {
  std::optional<model::PgpKey> Key;
  bool DownloadNeeded = false;
};
PrivateKeyCheck CheckPrivateKeySync();

// "key_found" and "synched" of the private-key status; none when the call failed.
struct PrivateKeySyncStatus {
  bool KeyFound = false;
  bool Synched = false;
};
std::optional<PrivateKeySyncStatus> CheckPrivateKeySyncStatus();

// Pushes "SYNC_PRIVATE_KEY" when the service keeps a private key that is not stored here.
void NotifyNewPrivateKey(push::Hub& hub, int64_t kez_user_id);


// The helper's user-id list for addresses: Name "First Last", no comment; an empty list is null.
std::string UidListJson(const store::KezUser& user, const std::vector<std::string>& addresses);

// Adds a user id for each mail account whose address is not the primary one; the results are
// discarded.
void AddExtraUserIdsToKey(const store::KezUser& user, const std::string& private_key, const std::string& passphrase);
// Adds the address as a user id of the active private key and stores and re-exports the result;
// no active private key is no error.
Status AddUserIdToKey(const store::KezUser& user, const std::string& address, const std::string& passphrase);
// Removes the address's user id from the active private key and stores and re-exports the
// result; no active private key is no error.
Status DeleteUserIdFromKey(const store::KezUser& user, const std::string& address, const std::string& passphrase);
// Adds the account addresses missing from the key and removes the key addresses no account has
// (exact comparison), then stores the new private key and re-exports the active public key.
Status SyncUidsToOpenPGPKey(const store::KezUser& user, crypto::PgpKey& private_key, const std::string& passphrase);
// Whether the active private key's user ids differ from the account addresses; when they do,
// syncs them with the remembered passphrase, or pushes "SYNC_UID" when there is none or the
// sync fails.
bool CheckUidsNeedSync(push::Hub& hub, const store::KezUser& user);

}  // namespace kez::service
