// Key store rows, their readers, and the local password key pair that encrypts stored secrets.
#include "crypto/pgp_key.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <map>
#include <mutex>
#include <set>

#include "crypto/key_export.h"
#include "db/all_or_nothing.h"
#include "db/column_fill.h"
#include "db/database.h"
#include "store/oauth_access_token.h"
#include "pgp/helper.h"
#include "pgp/key.h"
#include "pgp/key_cache.h"
#include "store/email_account.h"
#include "store/kez_user.h"
#include "util/api_log.h"
#include "util/encoding.h"
#include "util/log.h"
#include "util/text.h"

namespace kez::crypto {

namespace {

std::mutex settings_mu;
std::string& PassphraseSlot() {
  static std::string p;
  return p;
}
KeyContentUploader& UploaderSlot() {
  static KeyContentUploader u;
  return u;
}
KeyContentReader& ReaderSlot() {
  static KeyContentReader r;
  return r;
}
NewKeyUploader& NewKeyUploaderSlot() {
  static NewKeyUploader u;
  return u;
}

std::string Passphrase() {
  std::lock_guard lk(settings_mu);
  return PassphraseSlot();
}

// One lock per user, so that two first uses never make two pairs while other users go on.
std::mutex& UserLock(int64_t kez_user_id) {
  static std::mutex map_mu;
  static std::map<int64_t, std::unique_ptr<std::mutex>> locks;
  std::lock_guard lk(map_mu);
  auto& m = locks[kez_user_id];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

Result<PgpKey> FirstPasswordRow(int64_t kez_user_id, const std::string& key_type) {
  db::ListQuery q;
  q.filter = {{"PgpKeyKezUserId", db::V(kez_user_id)}, {"Purpose", db::V("password")}, {"KeyType", db::V(key_type)}};
  q.sortby = {"Id"};
  q.order = {"asc"};
  q.limit = 1;
  auto rows = db::GetAll<PgpKey>(q, db::LimitMode::Capped);
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return Fail(ErrorKind::NotFound, "No pgp key found");
  return rows->front();
}

}  // namespace

const db::Table<PgpKey>& PgpKey::Table() {
  static const auto t = db::Table<PgpKey>("pgp_key")
                            .Col("Id", &PgpKey::Id)
                            .Col("PgpKeyKezUserId", &PgpKey::PgpKeyKezUserId)
                            .Col("ServerKeyId", &PgpKey::ServerKeyId)
                            .Col("PgpKeyEmail", &PgpKey::PgpKeyEmail, {.size = 128})
                            .Col("Fingerprint", &PgpKey::Fingerprint, {.size = 128})
                            .Col("Content", &PgpKey::Content, {.size = 128})
                            .Col("KeyId", &PgpKey::KeyId, {.size = 128})
                            .Col("Algorithm", &PgpKey::Algorithm, {.size = 128})
                            .Col("KeyType", &PgpKey::KeyType, {.size = 128})
                            .Col("TimeToLive", &PgpKey::TimeToLive)
                            .Col("UploadedAt", &PgpKey::UploadedAt, {.bigint = true})
                            .Col("ExportedAt", &PgpKey::ExportedAt)
                            .Col("PgpKeyExpiresAt", &PgpKey::PgpKeyExpiresAt)
                            .Col("RevokedAt", &PgpKey::RevokedAt)
                            .Col("IsActive", &PgpKey::IsActive)
                            .Col("IsSynced", &PgpKey::IsSynced)
                            .Col("WasActive", &PgpKey::WasActive)
                            .Col("Purpose", &PgpKey::Purpose, {.size = 128})
                            .Col("Uids", &PgpKey::Uids, {.size = 128})
                            .Col("UidsTakenOff", &PgpKey::UidsTakenOff, {.size = 128});
  return t;
}

Status RegisterPgpKeyTable() {
  KEZ_CHECK(db::Register(PgpKey::Table()));
  // Rows an earlier version wrote carry no mark; only what shows a key was in use makes one.
  // Their revoked_at shows nothing: every key change stamped every row of the user, so a row
  // that an import cut short, a refused generation or the key tool left before a later change
  // carries the same time as the key that change replaced. What does show it:
  //  - active now, or of the password pair (made active at once; a key change deactivated it);
  //  - a private row with a service id: a backup (only the active key is backed up) or a
  //    downloaded backup (made active as it is stored);
  //  - a public row published from this computer: the publishing records the service id with
  //    the upload time (a key sync's record of the service carries no upload time);
  //  - deactivated while active, for a private row: its pair was published from this computer
  //    and it carries the key's user ids, which the import writes only once the pair is the
  //    user's key and a generation writes with the pair. A cut import's row and the key tool's
  //    secret carry none; a refused generation's pair was never published.
  return db::FillWhenAdded(
      PgpKey::TableName(), "was_active",
      "CASE WHEN is_active = 1 OR purpose = 'password' "
      "OR (key_type = 'private' AND server_key_id > 0) "
      "OR (key_type = 'public' AND server_key_id > 0 AND uploaded_at > 0) "
      "OR (key_type = 'private' AND uids NOT IN ('', '[]', 'null') AND fingerprint <> '' AND EXISTS ("
      "SELECT 1 FROM pgp_key AS pair WHERE pair.pgp_key_kez_user_id = pgp_key.pgp_key_kez_user_id "
      "AND pair.key_type = 'public' AND LOWER(pair.fingerprint) = LOWER(pgp_key.fingerprint) "
      "AND pair.server_key_id > 0 AND pair.uploaded_at > 0)) "
      "THEN 1 ELSE 0 END");
}

Result<int64_t> AddPgpKey(PgpKey& key) {
  if (key.IsActive) key.WasActive = 1;
  return db::Add(key);
}
Result<int64_t> AddListedPgpKey(PgpKey& key) {
  key.WasActive = 0;
  return db::Add(key);
}
Result<PgpKey> GetPgpKeyById(int64_t id) { return db::GetById<PgpKey>(id); }
Result<std::vector<PgpKey>> GetAllPgpKey(const db::ListQuery& query) {
  return db::GetAll<PgpKey>(query, db::LimitMode::Capped);
}
Status UpdatePgpKeyById(const PgpKey& key) {
  KEZ_CHECK(db::GetById<PgpKey>(key.Id));
  PgpKey row = key;
  if (row.IsActive) row.WasActive = 1;
  return db::UpdateById(row);
}

namespace {
bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}
}  // namespace

bool IsRowOfKey(const PgpKey& row, std::string_view fingerprint, std::string_view key_id) {
  if (!row.Fingerprint.empty() && !fingerprint.empty()) return EqualNoCase(row.Fingerprint, fingerprint);
  return !row.KeyId.empty() && EqualNoCase(row.KeyId, key_id);
}

bool HoldsKeyText(const PgpKey& row, std::string_view key_text) {
  if (row.Content == key_text) return true;
  auto adds = pgp::KeyTextAdds(row.Content, key_text);
  return adds && !*adds;
}

Result<bool> RewriteKeyRow(const PgpKey& row, const std::string& fingerprint, const std::string& key_id,
                           const std::string& content, const std::string* uids) {
  if (!IsRowOfKey(row, fingerprint, key_id)) {
    log::Warning("[keys] not written: the row holds another key", row.Id, row.KeyType, row.KeyId, "written:", key_id);
    return false;
  }
  // The row as it was read, so that a row changed or replaced meanwhile is not written over.
  std::string sql = "UPDATE pgp_key SET content = ?";
  db::Params params{db::V(content)};
  if (uids) {
    sql += ", uids = ?";
    params.push_back(db::V(*uids));
  }
  sql += " WHERE id = ? AND content = ? AND fingerprint = ? AND key_id = ?";
  for (const auto& v : {db::V(row.Id), db::V(row.Content), db::V(row.Fingerprint), db::V(row.KeyId)}) params.push_back(v);
  const int64_t n = KEZ_TRY(db::Exec(sql, params));
  if (n != 1) log::Warning("[keys] not written: the row changed meanwhile", row.Id, row.KeyType, row.KeyId);
  return n == 1;
}

Result<bool> RecordServerKey(const PgpKey& row, int64_t server_key_id, int64_t uploaded_at) {
  const int64_t n = KEZ_TRY(db::Exec("UPDATE pgp_key SET server_key_id = ?, uploaded_at = ? WHERE id = ? AND content = ?",
                                     {db::V(server_key_id), db::V(uploaded_at), db::V(row.Id), db::V(row.Content)}));
  if (n != 1) log::Warning("[keys] the service's id is not recorded: the row changed meanwhile", row.Id, server_key_id);
  return n == 1;
}

namespace {
// The rows a query of whole pgp_key rows answers, in its order.
Result<std::vector<PgpKey>> RowsOf(const std::string& sql, const db::Params& params) {
  auto raw = KEZ_TRY(db::QueryRaw(sql, params));
  const auto& t = PgpKey::Table();
  auto idx = db::detail::MapColumns(t, raw.columns);
  std::vector<PgpKey> out;
  for (const auto& r : raw.rows) out.push_back(t.FromColumns(idx, r));
  return out;
}
}  // namespace

Result<std::vector<PgpKey>> PublicRowsOfKey(int64_t kez_user_id, const std::string& fingerprint) {
  if (fingerprint.empty()) return std::vector<PgpKey>{};
  return RowsOf(
      "SELECT * FROM pgp_key WHERE pgp_key_kez_user_id = ? AND key_type = 'public' AND fingerprint <> '' AND "
      "LOWER(fingerprint) = LOWER(?) ORDER BY is_active DESC, (COALESCE(server_key_id, 0) > 0) DESC, was_active DESC, id ASC",
      {db::V(kez_user_id), db::V(fingerprint)});
}

Result<std::optional<PgpKey>> KeyRowOf(int64_t kez_user_id, const std::string& fingerprint) {
  auto rows = KEZ_TRY(PublicRowsOfKey(kez_user_id, fingerprint));
  if (rows.empty()) return std::optional<PgpKey>();
  return std::optional<PgpKey>(std::move(rows.front()));
}

namespace {
// The addresses of a JSON array text of texts; none when it is not one.
std::vector<std::string> AddressList(const std::string& text) {
  std::vector<std::string> out;
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_array()) return out;
  for (const auto& item : j)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}
void AddOnce(std::vector<std::string>& to, const std::string& address) {
  if (std::find(to.begin(), to.end(), address) == to.end()) to.push_back(address);
}
bool Holds(const std::vector<std::string>& list, const std::string& address) {
  return std::find(list.begin(), list.end(), address) != list.end();
}

Result<std::set<std::string>> AccountAddressKeys(int64_t kez_user_id) {
  auto accounts = store::GetEmailAccountsByKezUserId(kez_user_id, "");
  if (!accounts) return Fail(accounts.error());
  std::set<std::string> out;
  for (const auto& a : *accounts) out.insert(AccountAddressKey(a.EmailAccountEmail));
  return out;
}

// The e-mail parts of the user ids a key text carries; none when it holds no key.
std::vector<std::string> UidEmailsOf(std::string_view text) {
  auto key = pgp::NewKeyFromArmored(text);
  if (!key) return {};
  return key->GetUidEmails();
}

// The e-mail parts of the user ids of the private key the user uses here, when it is of the key
// with that fingerprint and can be read; none otherwise.
std::optional<std::vector<std::string>> CarriedByKeyInUse(int64_t kez_user_id, const std::string& fingerprint) {
  auto user = store::GetKezUserByKezId(kez_user_id);
  if (!user || user->ActivePrivateKeyId <= 0) return std::nullopt;
  auto row = GetPgpKeyById(user->ActivePrivateKeyId);
  if (!row || row->PgpKeyKezUserId != kez_user_id || row->KeyType != "private" || row->IsActive != 1 ||
      row->Fingerprint.empty() || !IsRowOfKey(*row, fingerprint, ""))
    return std::nullopt;
  auto key = pgp::NewKeyFromArmored(row->Content);
  if (!key) return std::nullopt;
  return key->GetUidEmails();
}
}  // namespace

Result<std::vector<std::string>> UidsTakenOff(int64_t kez_user_id, const std::string& fingerprint) {
  std::vector<std::string> out;
  if (fingerprint.empty()) return out;
  auto raw = KEZ_TRY(db::QueryRaw(
      "SELECT uids_taken_off FROM pgp_key WHERE pgp_key_kez_user_id = ? AND fingerprint <> '' AND "
      "LOWER(fingerprint) = LOWER(?) AND uids_taken_off NOT IN ('', '[]') ORDER BY id",
      {db::V(kez_user_id), db::V(fingerprint)}));
  for (const auto& r : raw.rows)
    for (const auto& address : AddressList(db::ToText(r.at(0)))) AddOnce(out, address);
  return out;
}

Status NoteUidsTakenOff(int64_t kez_user_id, const std::string& fingerprint, const std::vector<std::string>& taken_off,
                        const std::vector<std::string>& put_back) {
  if (fingerprint.empty() || (taken_off.empty() && put_back.empty())) return Ok();
  db::AllOrNothing tx;
  KEZ_CHECK(tx.Begin());
  std::vector<std::string> off = KEZ_TRY(UidsTakenOff(kez_user_id, fingerprint));
  const auto before = off;
  for (const auto& address : taken_off) AddOnce(off, address);
  std::erase_if(off, [&](const std::string& address) {
    return std::find(put_back.begin(), put_back.end(), address) != put_back.end();
  });
  if (off == before) return Ok();
  KEZ_TRY(db::Exec("UPDATE pgp_key SET uids_taken_off = ? WHERE pgp_key_kez_user_id = ? AND fingerprint <> '' AND "
                   "LOWER(fingerprint) = LOWER(?)",
                   {db::V(nlohmann::json(off).dump()), db::V(kez_user_id), db::V(fingerprint)}));
  log::Info("[keys] the user ids taken off the key are remembered", fingerprint, nlohmann::json(off).dump());
  return tx.Commit();
}

std::string AccountAddressKey(std::string_view address) { return ToLower(Trim(address)); }

Result<std::vector<std::string>> UidsToLeaveOff(int64_t kez_user_id, const std::string& fingerprint,
                                                const std::string& row_text, const std::vector<std::string>& others,
                                                bool infer) {
  std::vector<std::string> out;
  if (fingerprint.empty()) return out;
  const auto remembered = KEZ_TRY(UidsTakenOff(kez_user_id, fingerprint));
  const auto accounts = KEZ_TRY(AccountAddressKeys(kez_user_id));
  std::set<std::string> remembered_keys;
  for (const auto& address : remembered) remembered_keys.insert(AccountAddressKey(address));
  // Only a row shows what this device's key carries; without one nothing is inferred.
  std::optional<std::vector<std::string>> carried;
  std::vector<std::string> on_row;
  if (infer && !row_text.empty()) {
    carried = CarriedByKeyInUse(kez_user_id, fingerprint);
    on_row = UidEmailsOf(row_text);
  }
  std::vector<std::string> candidates = remembered;
  for (const auto& address : UidEmailsOf(row_text)) AddOnce(candidates, address);
  for (const auto& text : others)
    for (const auto& address : UidEmailsOf(text)) AddOnce(candidates, address);
  for (const auto& address : candidates) {
    const std::string key = AccountAddressKey(address);
    if (accounts.count(key)) continue;
    const bool inferred = carried && !Holds(*carried, address) && !Holds(on_row, address);
    if (remembered_keys.count(key) || inferred) AddOnce(out, address);
  }
  return out;
}

Result<RecordUpdate> UpdateOfRecord(int64_t kez_user_id, const std::string& fingerprint, const std::string& row_text,
                                    const std::string& record_text, const std::vector<std::string>& dropped,
                                    const std::vector<std::string>& brought, const std::vector<std::string>& listed) {
  auto accounts = KEZ_TRY(AccountAddressKeys(kez_user_id));
  for (const auto& address : listed) accounts.insert(AccountAddressKey(address));
  auto leave = KEZ_TRY(UidsToLeaveOff(kez_user_id, fingerprint, row_text, {record_text}, false));
  std::erase_if(leave, [&](const std::string& address) { return accounts.count(AccountAddressKey(address)) > 0; });
  for (const auto& address : dropped) AddOnce(leave, address);
  const auto on_record = UidEmailsOf(record_text);
  RecordUpdate out;
  out.HoldsLeftOff = std::any_of(on_record.begin(), on_record.end(),
                                 [&](const std::string& address) { return Holds(leave, address); });
  // A user id the row still holds that the record lacks, of an address that is no account of
  // the user, is one another device took off (this device keeps it until its user-id sync):
  // sending it would undo that.
  auto drop = leave;
  for (const auto& address : UidEmailsOf(row_text)) {
    if (!Holds(on_record, address) && !accounts.count(AccountAddressKey(address)) && !Holds(brought, address))
      AddOnce(drop, address);
  }
  auto merge = KEZ_TRY(pgp::MergeKeyTexts(record_text, row_text, drop));
  out.Send = merge.Changed;
  out.Text = merge.Changed ? std::move(merge.Text) : record_text;
  return out;
}

Result<std::optional<PgpKey>> TakeKeyText(const PgpKey& row, const std::string& key_text) {
  const auto taken_off = KEZ_TRY(UidsToLeaveOff(row.PgpKeyKezUserId, row.Fingerprint, row.Content, {key_text}));
  auto merge = pgp::MergeKeyTexts(row.Content, key_text, taken_off);
  if (!merge) {
    log::Warning("[keys] the text is not taken into the key's row:", row.Id, row.KeyId, merge.error().message);
    return std::optional<PgpKey>();
  }
  if (!merge->Changed) return std::optional<PgpKey>();
  const int64_t n = KEZ_TRY(db::Exec("UPDATE pgp_key SET content = ? WHERE id = ? AND content = ?",
                                     {db::V(merge->Text), db::V(row.Id), db::V(row.Content)}));
  if (n != 1) {
    log::Warning("[keys] the text is not taken into the key's row: the row changed meanwhile", row.Id, row.KeyId);
    return std::optional<PgpKey>();
  }
  log::Info("[keys] the key's row takes the packets of another text of the key", row.Id, row.KeyId);
  PgpKey taken = row;
  taken.Content = merge->Text;
  return std::optional<PgpKey>(std::move(taken));
}

Result<std::optional<AdoptedKey>> AdoptServiceKey(int64_t kez_user_id, const std::string& fingerprint,
                                                  const std::string& content, int64_t server_key_id,
                                                  int64_t uploaded_at) {
  if (fingerprint.empty() || server_key_id <= 0) return std::optional<AdoptedKey>();
  auto found = KEZ_TRY(KeyRowOf(kez_user_id, fingerprint));
  if (!found) return std::optional<AdoptedKey>();
  AdoptedKey out{*found, false};
  // A record of a text that holds what the row lacks (a renewal, a revocation, another user id)
  // is the key as it stands now: the row takes the merged text.
  if (auto merged = KEZ_TRY(TakeKeyText(out.Row, content))) {
    out.Row = std::move(*merged);
    out.Taken = true;
  }
  if (out.Row.ServerKeyId > 0) {
    if (out.Row.ServerKeyId != server_key_id && !out.Taken)
      log::Info("[keys] another record of a key held already adds nothing; the key keeps its row", out.Row.Id,
                out.Row.KeyId, server_key_id);
    return std::optional<AdoptedKey>(std::move(out));
  }
  // What an upload whose answer was lost left: the record is the row's. Written only while the
  // row is as read, so that a row linked meanwhile is not linked again.
  const int64_t n = KEZ_TRY(db::Exec(
      "UPDATE pgp_key SET server_key_id = ?, uploaded_at = ? WHERE id = ? AND COALESCE(server_key_id, 0) = 0 AND content = ?",
      {db::V(server_key_id), db::V(uploaded_at), db::V(out.Row.Id), db::V(out.Row.Content)}));
  if (n != 1) {
    log::Warning("[keys] the service's record is not linked: the key's row changed meanwhile", out.Row.Id, server_key_id);
    return std::optional<AdoptedKey>(std::move(out));
  }
  out.Row = KEZ_TRY(GetPgpKeyById(out.Row.Id));
  out.Taken = true;
  log::Info("[keys] the service's record of the key is linked to its row", out.Row.Id, out.Row.KeyId, server_key_id);
  return std::optional<AdoptedKey>(std::move(out));
}

Result<PgpKey> GetPgpKeyByServerId(int64_t server_key_id) {
  return db::GetFirst<PgpKey>({{"ServerKeyId", db::V(server_key_id)}});
}

std::vector<PgpKey> GetAllPGPKeysByKezUserId(int64_t kez_user_id, const std::string& key_type,
                                             const std::string& purpose) {
  std::string sql = "SELECT * FROM pgp_key WHERE pgp_key_kez_user_id = ? AND key_type = ?";
  db::Params params{db::V(kez_user_id), db::V(key_type)};
  if (!purpose.empty()) {
    sql += " AND purpose = ?";
    params.push_back(db::V(purpose));
  }
  sql += " ORDER BY is_active DESC, id ASC";
  return RowsOf(sql, params).value_or(std::vector<PgpKey>{});
}

Status DisableAllActivePgpKeys(int64_t kez_user_id, const std::string& key_type) {
  // Only a row in use is deactivated and stamped: a row that never was the user's key (what a
  // cut import or a refused generation left) must not look like one that was.
  std::string sql = "UPDATE pgp_key SET is_active = 0, revoked_at = ? WHERE pgp_key_kez_user_id = ? AND is_active = 1";
  db::Params params{db::V(int64_t(std::time(nullptr))), db::V(kez_user_id)};
  if (key_type == "public" || key_type == "private") {
    sql += " AND key_type = ?";
    params.push_back(db::V(key_type));
  }
  auto r = db::Exec(sql, params);
  log::ConsoleLine(log::ConsoleStream::kStdout,
                   Sprintf("Affected Num: %s, %s", r ? std::to_string(*r) : "0", r ? "<nil>" : r.error().message));
  if (!r) return Fail(r.error());
  return Ok();
}

Result<std::string> PrivateKeyContentToStore(std::string_view key_text, std::string_view passphrase) {
  pgp::Key key = KEZ_TRY(pgp::NewKeyFromArmored(key_text));
  if (!key.IsPrivate()) return Fail(ErrorKind::Invalid, "Not a private key");
  bool armored = key_text.find("-----BEGIN ") != std::string_view::npos;
  if (KEZ_TRY(key.IsLocked())) return armored ? std::string(key_text) : key.Armor();
  pgp::Key open = KEZ_TRY(key.Unlock(passphrase));
  pgp::Key locked = KEZ_TRY(open.Lock(passphrase));
  return locked.Armor();
}

bool PrivateKeyContentIsLocked(std::string_view key_text) {
  auto key = pgp::NewKeyFromArmored(key_text);
  return key && key->IsPrivate() && key->IsLocked().value_or(false);
}

Result<bool> DeleteUnusedPgpKey(int64_t id) {
  auto gone = db::Exec("DELETE FROM pgp_key WHERE id = ? AND is_active = 0 AND was_active = 0 AND COALESCE(server_key_id, 0) = 0",
                       {db::V(id)});
  if (!gone) return Fail(gone.error());
  return *gone > 0;
}

Result<bool> DeleteUnusedPgpKey(int64_t id, const std::string& content) {
  auto gone = db::Exec(
      "DELETE FROM pgp_key WHERE id = ? AND is_active = 0 AND was_active = 0 AND COALESCE(server_key_id, 0) = 0 AND "
      "content = ?",
      {db::V(id), db::V(content)});
  if (!gone) return Fail(gone.error());
  return *gone > 0;
}

void SetPasswordKeyPassphrase(std::string passphrase) {
  {
    std::lock_guard lk(settings_mu);
    PassphraseSlot() = std::move(passphrase);
  }
  // Keys opened with the old passphrase are not kept past its change.
  pgp::ForgetUnlockedKeys();
}

Status GeneratePgpKeyForPassword(int64_t kez_user_id, int bits) {
  std::lock_guard user_lock(UserLock(kez_user_id));
  // Only a certain "none" makes a pair: a failed read must not add a second one.
  auto pub = FirstPasswordRow(kez_user_id, "public");
  auto priv = FirstPasswordRow(kez_user_id, "private");
  if (pub && priv) return Ok();
  for (const auto* half : {&pub, &priv})
    if (!*half && half->error().kind != ErrorKind::NotFound) return Fail(half->error());
  if (pub || priv) log::Warning("[GeneratePgpKeyForPassword] half a password key pair found; it is replaced", kez_user_id);
  auto user = store::GetKezUserByKezId(kez_user_id);
  if (!user) return Fail(ErrorKind::NotFound, "user not found in DB.");
  pgp::PGPKeyUid uid{user->FirstName + " " + user->LastName, "", user->PrimaryEmailAddress};
  auto m = pgp::helper::GenerateKey(pgp::ToJson(std::vector<pgp::PGPKeyUid>{uid}), Passphrase(), "rsa", bits);
  if (!m) {
    log::Error("openpgp keypair generation failed for password.");
    return Fail(ErrorKind::Crypto, "Password generation failed.");
  }
  auto pair = pgp::KeyPairFromMap(*m);
  // Both halves stand or neither; inside a transaction the caller holds, only this is undone.
  db::AllOrNothing writes;
  if (auto begun = writes.Begin(); !begun) return Fail(begun.error());
  auto undo = [&writes](const Error& e) -> Status {
    writes.Undo();
    log::Error("[GeneratePgpKeyForPassword]", e.message);
    return Fail(e);
  };
  // What is left of a half pair opens nothing: every secret encrypted to it is lost already.
  auto dropped = db::Exec("DELETE FROM pgp_key WHERE pgp_key_kez_user_id = ? AND purpose = 'password'",
                          {db::V(kez_user_id)});
  if (!dropped) return undo(dropped.error());
  for (const auto& [type, content] : {std::pair{"public", pair.PublicKey}, std::pair{"private", pair.PrivateKey}}) {
    PgpKey row;
    row.PgpKeyKezUserId = int(kez_user_id);
    row.KeyId = pair.KeyId;
    row.Fingerprint = pair.Fingerprint;
    row.Content = content;
    row.KeyType = type;
    row.Purpose = "password";
    row.IsActive = 1;
    auto id = AddPgpKey(row);
    if (!id) return undo(id.error());
  }
  if (auto done = writes.Commit(); !done) return undo(done.error());
  return Ok();
}

Result<std::string> EncryptEmailPassword(int64_t kez_user_id, const std::string& secret) {
  KEZ_CHECK(GeneratePgpKeyForPassword(kez_user_id));
  PgpKey pub = KEZ_TRY(FirstPasswordRow(kez_user_id, "public"));
  auto enc = pgp::EncryptString(secret, pgp::KeyListJson({pub.Content}));
  if (!enc) return Fail(enc.error());
  return enc->Message;
}

Result<std::string> DecryptEmailPassword(int64_t kez_user_id, const std::string& armored) {
  PgpKey priv = KEZ_TRY(FirstPasswordRow(kez_user_id, "private"));
  auto dec = pgp::DecryptString(armored, priv.Content, Passphrase());
  if (!dec) return Fail(dec.error());
  return dec->Message;
}

void SetKeyContentUploader(KeyContentUploader uploader) {
  std::lock_guard lk(settings_mu);
  UploaderSlot() = std::move(uploader);
}

void SetKeyContentReader(KeyContentReader reader) {
  std::lock_guard lk(settings_mu);
  ReaderSlot() = std::move(reader);
}

bool ExportContent(const PgpKey& row, const std::string& public_key, const std::vector<std::string>& dropped_emails,
                   const std::vector<std::string>& listed) {
  // The key written is read from the text itself: a caller's word is not what reaches the service.
  auto written = pgp::VerifyPublicKey(public_key);
  if (!written) {
    log::Error("[ExportContent] not a public key; nothing written", row.Id, written.error().message);
    return false;
  }
  KeyContentUploader upload;
  KeyContentReader read;
  {
    std::lock_guard lk(settings_mu);
    upload = UploaderSlot();
    read = ReaderSlot();
  }
  const std::string path = "/keys/" + std::to_string(row.ServerKeyId);
  // What the row holds of its key stays, and so does what the service's record holds now
  // (another device's renewal, revocation or user id), but for the user ids left off: a text
  // brought from an older copy of the key (a backup), or a record written over with it, would
  // otherwise drop what the key holds elsewhere.
  std::string text = public_key;
  std::optional<std::string> record;
  bool unread = false;
  std::vector<std::string> brought;
  bool changed = true;
  if (IsRowOfKey(row, written->Fingerprint, written->KeyId)) {
    if (row.ServerKeyId > 0 && upload) {
      auto [status, content] = read ? read(row.ServerKeyId) : std::pair<long, std::string>{0, "no service client"};
      if (status == 200) {
        record = std::move(content);
      } else if (status != 404) {
        // The row is this device's and takes the change now, so that what the user is shown holds
        // it; a PUT without the record's text could drop what another device sent there, so the
        // next key sync, which merges the record into the row, sends it.
        log::Error("[ExportContent] the service's record of the key is not read; the key's row takes the change, "
                   "nothing is sent until the next key sync",
                   row.Id, row.ServerKeyId, status, content);
        unread = true;
      }
    }
    std::vector<std::string> texts{public_key};
    if (record) texts.push_back(*record);
    auto taken_off = UidsToLeaveOff(row.PgpKeyKezUserId, written->Fingerprint, row.Content, texts);
    if (!taken_off) {
      log::Error("[ExportContent] the user ids taken off the key are not read; nothing written", row.Id,
                 taken_off.error().message);
      return false;
    }
    for (const auto& address : dropped_emails) AddOnce(*taken_off, address);
    const auto held = UidEmailsOf(row.Content);
    for (const auto& address : UidEmailsOf(public_key))
      if (!Holds(held, address)) brought.push_back(address);
    if (auto merge = pgp::MergeKeyTexts(row.Content, public_key, *taken_off)) {
      changed = merge->Changed;
      text = merge->Changed ? std::move(merge->Text) : row.Content;
    }
    if (record) {
      auto merge = pgp::MergeKeyTexts(text, *record, *taken_off);
      if (!merge) {
        log::Error("[ExportContent] the service's record of the key is not merged; nothing written or sent until the "
                   "next key sync",
                   row.Id, row.ServerKeyId, merge.error().message);
        return false;
      }
      if (merge->Changed) {
        changed = true;
        text = std::move(merge->Text);
      }
    }
  }
  if (changed) {
    auto stored = RewriteKeyRow(row, written->Fingerprint, written->KeyId, text);
    if (!stored) log::Error("[ExportContent]", row.Id, stored.error().message);
    if (!stored || !*stored) return false;
  } else {
    log::Info("[ExportContent] the row holds every packet of the key text", row.Id, row.KeyId);
  }
  if (row.ServerKeyId <= 0) {
    if (changed) log::Info("[ExportContent] the key is not published; stored here only", row.KeyId);
    return changed;
  }
  if (!upload) {
    LogApiResponse("error", "PUT", path, "no service client", 0);
    return changed;
  }
  if (!record) {
    if (!unread)
      log::Warning("[ExportContent] the service holds no record of the key any more; nothing sent", row.Id,
                   row.ServerKeyId);
    return changed;
  }
  auto update =
      UpdateOfRecord(row.PgpKeyKezUserId, written->Fingerprint, text, *record, dropped_emails, brought, listed);
  if (!update) {
    log::Error("[ExportContent] the record's update is not made; nothing sent", row.Id, update.error().message);
    return changed;
  }
  if (!update->Send) {
    log::Info("[ExportContent] the service's record holds every packet of the key; nothing sent", row.Id, row.KeyId);
    return changed;
  }
  nlohmann::json body{{"content", update->Text}};
  auto [status, response] = upload(row.ServerKeyId, body.dump());
  LogApiResponse(status == 204 ? "success" : "error", "PUT", path, response, status);
  return changed;
}

void SetNewKeyUploader(NewKeyUploader uploader) {
  std::lock_guard lk(settings_mu);
  NewKeyUploaderSlot() = std::move(uploader);
}

Status UploadUpdatedPublicKey(const PgpKey& key) { return UploadUpdatedPublicKey(key, KeyExportTool()); }

Status UploadUpdatedPublicKey(const PgpKey& key, const KeyExportTool& tool) {
  std::string exported = KEZ_TRY(tool.GetPublicKeyContent(key.KeyId));
  if (exported == key.Content) return Ok();
  // The keys belong to whoever is logged in; without a login there is nobody to give them to.
  int64_t user_id = store::GetCurrentKezUserId();
  if (user_id == 0) return Fail(ErrorKind::Auth, "no current user for the updated public key");
  NewKeyUploader upload;
  {
    std::lock_guard lk(settings_mu);
    upload = NewKeyUploaderSlot();
  }
  if (!upload) return Fail(ErrorKind::Invalid, "no service client for the key upload");

  KEZ_CHECK(DisableAllActivePgpKeys(user_id, "public"));
  PgpKey row;
  row.PgpKeyKezUserId = int(user_id);
  row.KeyId = key.KeyId;
  row.Fingerprint = key.Fingerprint;
  row.Uids = key.Uids;
  row.Content = exported;
  row.KeyType = "public";
  row.Purpose = "email";
  row.IsActive = 1;
  KEZ_TRY(AddPgpKey(row));

  KeyUploadAnswer answer = upload(KeyUpload{"public", row.KeyId, row.Content, "email", row.TimeToLive});
  if (answer.Status == 201) KEZ_CHECK(RecordServerKey(row, answer.ServerKeyId, answer.UploadedAt));
  // The new row is the user's key whether or not the service took it: the old ones are inactive.
  auto user = store::GetKezUserByKezId(user_id);
  if (!user) return Fail(user.error());
  user->ActivePublicKeyId = int(row.Id);
  KEZ_CHECK(store::UpdateKezUserById(*user));
  if (answer.Status != 201) {
    return Fail(ErrorKind::Protocol, "the service did not take the updated public key: " + answer.Text);
  }
  return Ok();
}

}  // namespace kez::crypto
