// The key store (table pgp_key): the user's e-mail keys, imported keys and the local password key
// pair that protects every secret the program stores.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/entity.h"
#include "util/result.h"

namespace kez::crypto {

struct PgpKey {
  int64_t Id = 0;
  int PgpKeyKezUserId = 0;
  int ServerKeyId = 0;
  std::string PgpKeyEmail;
  std::string Fingerprint;
  std::string Content;
  std::string KeyId;
  std::string Algorithm;
  std::string KeyType;  // "public" or "private"
  int TimeToLive = 0;
  int64_t UploadedAt = 0;
  int ExportedAt = 0;
  int PgpKeyExpiresAt = 0;
  int RevokedAt = 0;
  int IsActive = 0;
  int IsSynced = 0;
  // Set when the row first becomes a key in use by a step of the user here and never cleared: a
  // row without it is what an import cut short left (or a key sync's row of the service's record,
  // which may be that import's), a row with it is a key the user holds (in use or replaced since).
  int WasActive = 0;
  std::string Purpose;  // "email" or "password"
  std::string Uids;     // JSON array text of the key's e-mail addresses
  // JSON array text of the e-mail addresses whose user ids the user took off the key (a mail
  // account removed): another text of the key that still holds them (a record the service keeps,
  // a backup, a file) never brings them back.
  std::string UidsTakenOff;

  static const db::Table<PgpKey>& Table();
  static std::string TableName() { return "pgp_key"; }
};

// Registers the table with the data layer; start-up calls it with the other registrations.
Status RegisterPgpKeyTable();

// An active row is stored with its WasActive mark.
Result<int64_t> AddPgpKey(PgpKey& key);
// Stores a row a key sync made of a record the service lists, active as the sync decided but
// without the WasActive mark: following the service's word is no use of the key here, and the
// record may be what an import whose answer was lost left, which the import brought again takes.
Result<int64_t> AddListedPgpKey(PgpKey& key);
Result<PgpKey> GetPgpKeyById(int64_t id);
Result<std::vector<PgpKey>> GetAllPgpKey(const db::ListQuery& query);
Status UpdatePgpKeyById(const PgpKey& key);

// Whether a key row is of the key with that fingerprint (compared without case), or of that key
// id when either fingerprint is unknown.
bool IsRowOfKey(const PgpKey& row, std::string_view fingerprint, std::string_view key_id);
// Whether a key row holds that key text: every packet of it (user ids, subkeys, signatures), in
// whatever order and armor (pgp::KeyTextAdds); a text of another key is never held.
bool HoldsKeyText(const PgpKey& row, std::string_view key_text);

// Writes a new text of a key (its user ids changed, its passphrase changed) into a row that was
// read by a reference: only when the row is of that key (fingerprint, key id) and still holds
// what was read; `uids` replaces the row's user ids when given. Answers whether it was written;
// a row of another key or changed meanwhile is left as it is, and the skip is logged.
Result<bool> RewriteKeyRow(const PgpKey& row, const std::string& fingerprint, const std::string& key_id,
                           const std::string& content, const std::string* uids = nullptr);

// Records the service's id and the upload time on the row whose text was sent, only while the
// row still holds that text. Answers whether it was recorded.
Result<bool> RecordServerKey(const PgpKey& row, int64_t server_key_id, int64_t uploaded_at);

// The user's public rows of the key with that fingerprint (compared without case), the key's row
// first: the active one, else one the service holds a record of, else one in use before, else the
// oldest. A user keeps one public row per key; an earlier version could leave several.
Result<std::vector<PgpKey>> PublicRowsOfKey(int64_t kez_user_id, const std::string& fingerprint);
Result<std::optional<PgpKey>> KeyRowOf(int64_t kez_user_id, const std::string& fingerprint);

// The e-mail addresses whose user ids the user took off the key with that fingerprint (compared
// without case), as any of his rows of the key remembers them.
Result<std::vector<std::string>> UidsTakenOff(int64_t kez_user_id, const std::string& fingerprint);
// Remembers on every row of the user's key that he took the user ids of the `taken_off`
// addresses off it, and that those of `put_back` are his again (a mail account of the address
// set up), in one transaction.
Status NoteUidsTakenOff(int64_t kez_user_id, const std::string& fingerprint, const std::vector<std::string>& taken_off,
                        const std::vector<std::string>& put_back);

// The e-mail addresses whose user ids a merge of texts of the user's key leaves out: of the key's
// row (`row_text`, empty when there is none) and the texts merged into it (`others`). An address
// of one of the user's mail accounts (AccountAddressKey) never is: the user's accounts, set up
// here or listed by the service after another device set them up, decide. Any other address is
// left out where the user took its user id off the key (UidsTakenOff), and, with `infer`, where
// neither the key's row nor the private key he uses here (of this key) carries it any more: what
// a removal made before the rows remembered any left.
Result<std::vector<std::string>> UidsToLeaveOff(int64_t kez_user_id, const std::string& fingerprint,
                                                const std::string& row_text, const std::vector<std::string>& others,
                                                bool infer = true);
// An address as the user's mail accounts are matched to a user id's: whole, without letter case.
std::string AccountAddressKey(std::string_view address);

// What the service's record of the user's key is sent so that it holds what `row_text` holds: the
// record's text merged with it, less the user ids the user took off (UidsToLeaveOff without
// inferring: a user id the record holds that this device knows nothing of may be another
// device's new account's) and those of `dropped`. The addresses of `listed` (what the service
// lists among the user's accounts while this device has not stored them yet) count as accounts:
// their user ids stay, unless `dropped` names them. A user id the record lacks whose address is no
// account of the user is not added (another device took it off), unless this device's change
// brings it (`brought`). `Send` says whether the record would change; `HoldsLeftOff` whether it
// holds a user id left off.
struct RecordUpdate {
  std::string Text;
  bool Send = false;
  bool HoldsLeftOff = false;
};
Result<RecordUpdate> UpdateOfRecord(int64_t kez_user_id, const std::string& fingerprint, const std::string& row_text,
                                    const std::string& record_text, const std::vector<std::string>& dropped = {},
                                    const std::vector<std::string>& brought = {},
                                    const std::vector<std::string>& listed = {});

// Merges another text of the row's key into the row where it holds a packet the row lacks, only
// while the row still holds what was read: the row keeps every packet of both but the user ids
// left off (UidsToLeaveOff), which the row loses where it still holds one. Answers the row as
// written; none when the text adds nothing, is of another key, or the row changed meanwhile
// (logged).
Result<std::optional<PgpKey>> TakeKeyText(const PgpKey& row, const std::string& key_text);

// Takes a record the service lists into the user's public row of the same key (fingerprint,
// compared without case), so that the user keeps one public row per key: a record whose text adds
// to the row (renewed, revoked, another user id or subkey) is merged into it, and a row that
// carries no record yet (what an upload whose answer was lost left) takes the record's id. A
// record of a text the row holds already, under another record's id, changes nothing. `Taken`
// says whether the record counted for the row (its text merged or its id linked); none when the
// user holds no public row of the key.
struct AdoptedKey {
  PgpKey Row;
  bool Taken = false;
};
Result<std::optional<AdoptedKey>> AdoptServiceKey(int64_t kez_user_id, const std::string& fingerprint,
                                                  const std::string& content, int64_t server_key_id,
                                                  int64_t uploaded_at);

Result<PgpKey> GetPgpKeyByServerId(int64_t server_key_id);
// Active keys first; an empty purpose matches both purposes; a failing query gives no rows.
std::vector<PgpKey> GetAllPGPKeysByKezUserId(int64_t kez_user_id, const std::string& key_type,
                                             const std::string& purpose);
// Deactivates the user's keys of that type ("public"/"private"; any other value: all rows).
Status DisableAllActivePgpKeys(int64_t kez_user_id, const std::string& key_type);

// The text a private row keeps for a key the user brings: an armored key already protected by
// its passphrase is kept exactly as given; a key that came without protection (or as binary data)
// is kept armored and locked with `passphrase` (an empty one still locks), as the password key
// pair is, so that no row holds secret material in the clear. Fails for a public key.
Result<std::string> PrivateKeyContentToStore(std::string_view key_text, std::string_view passphrase);

// Whether a stored private key text keeps every secret part under a passphrase; false for
// text that is no private key.
bool PrivateKeyContentIsLocked(std::string_view key_text);

// Removes a row that never became anyone's key: only while it is still inactive, was never
// active and was never published (a row that changed meanwhile stays). Answers whether it went.
Result<bool> DeleteUnusedPgpKey(int64_t id);
// The same, and only while the row still holds `content` (a row re-locked meanwhile stays).
Result<bool> DeleteUnusedPgpKey(int64_t id, const std::string& content);

// The installation setting PasswordKeyPassphrase; start-up fills it from the configuration.
void SetPasswordKeyPassphrase(std::string passphrase);
// RSA size of the password key pair that a first use makes.
inline constexpr int kPasswordKeyBits = 4096;

// Makes the user's password key pair unless a whole one exists: both halves are written in
// one transaction, and a half pair (what a kill between two writes left) is replaced, since
// nothing encrypted to it could ever be read. Tests pass a smaller size to keep generation
// quick; everything else takes the default.
Status GeneratePgpKeyForPassword(int64_t kez_user_id, int bits = kPasswordKeyBits);
Result<std::string> EncryptEmailPassword(int64_t kez_user_id, const std::string& secret);
// Never creates a key pair: without one the secret could not have been made here.
Result<std::string> DecryptEmailPassword(int64_t kez_user_id, const std::string& armored);

// The service calls behind ExportContent, supplied by the service client at start-up. The
// uploader sends {"content": ...} as an update of key `server_key_id` and answers (status,
// response text); the reader answers (status, the record's text): 200 with the text, 404 when the
// service holds no such record.
using KeyContentUploader =
    std::function<std::pair<long, std::string>(int64_t server_key_id, const std::string& body_json)>;
void SetKeyContentUploader(KeyContentUploader uploader);
using KeyContentReader = std::function<std::pair<long, std::string>(int64_t server_key_id)>;
void SetKeyContentReader(KeyContentReader reader);
// Stores a new text of the row's public key in the row and sends it to the service's record of
// the row (its ServerKeyId). Only a public key of the row's own key is written (checked on the
// key text itself, and by RewriteKeyRow), merged with what the row holds and with what the record
// holds now (read first: another device's renewal, revocation or user id there stays): the row
// and the record keep every packet of the key but the user ids whose e-mail is in
// `dropped_emails` or that are left off (UidsToLeaveOff), and the record is sent the merge only
// where it would change (UpdateOfRecord). Where the record's text cannot be read, the row takes
// the change and nothing is sent: the next key sync merges the record into the row and sends it
// the merge where it lacks some of it. A record the service no longer holds is sent nothing; a
// row never published is stored only. Every outcome is logged; the answer says whether the row
// was written. The addresses of `listed` count as the user's accounts at the record (see
// UpdateOfRecord).
bool ExportContent(const PgpKey& row, const std::string& public_key, const std::vector<std::string>& dropped_emails = {},
                   const std::vector<std::string>& listed = {});

// A new key for the service's key directory, and what the service answered: the status (201 on
// success, 0 when nothing was sent), the service's key id and upload time (Unix seconds) on
// success, and a text for the log otherwise.
struct KeyUpload {
  std::string KeyType;
  std::string KeyId;
  std::string Content;
  std::string Purpose;
  int64_t TimeToLive = 0;
};
struct KeyUploadAnswer {
  long Status = 0;
  int64_t ServerKeyId = 0;
  int64_t UploadedAt = 0;
  std::string Text;
};
// The service call behind UploadUpdatedPublicKey, supplied by the service client at start-up.
using NewKeyUploader = std::function<KeyUploadAnswer(const KeyUpload& upload)>;
void SetNewKeyUploader(NewKeyUploader uploader);

class KeyExportTool;
// Re-exports the public key of `key.KeyId` with the key-export program; when it differs from
// `key.Content`, the current user's public keys are deactivated, the export is stored as the
// new active public e-mail key, uploaded, and made the user's active public key. Errors of the
// export, of the store and of a refused upload are returned; an unchanged key is no error.
Status UploadUpdatedPublicKey(const PgpKey& key);
Status UploadUpdatedPublicKey(const PgpKey& key, const KeyExportTool& tool);

}  // namespace kez::crypto
