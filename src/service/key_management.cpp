// Key pair operations of the REST API. A key the user brings or makes is stored inactive and
// becomes the active key only once the service took its public half, in one transaction with
// the deactivation of the earlier keys; a refused upload of a brought key removes its rows, so
// the user's earlier keys, references and remembered passphrase stay as they were and the same
// key can be brought again, also after a quit cut the import short. Every private row is stored
// locked by its passphrase, and only the active pair's public key is published as the user's.
#include "service/key_management.h"

#include <algorithm>
#include <ctime>
#include <cstring>
#include <expected>
#include <optional>
#include <tuple>
#include <nlohmann/json.hpp>

#include "crypto/pgp_key.h"
#include "db/all_or_nothing.h"
#include "db/database.h"
#include "pgp/helper.h"
#include "pgp/key.h"
#include "push/catalogue.h"
#include "service/api.h"
#include "service/api_json.h"
#include "service/current_login.h"
#include "service/key_sync.h"
#include "store/email_account.h"
#include "store/installation.h"
#include "store/kez_user.h"
#include "store/oauth_access_token.h"
#include "util/api_log.h"
#include "util/log.h"

namespace kez::service {
namespace {

std::string ErrorBody(const std::string& error, const std::string& description) {
  nlohmann::ordered_json j;
  j["error"] = error;
  j["error_description"] = description;
  return j.dump();
}

KeyAnswer Refuse(int status, const std::string& error, const std::string& description) {
  return {status, ErrorBody(error, description), false};
}

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// Whether the user has an active private key for mail.
bool HasActiveMailKey(int64_t user) {
  db::ListQuery q;
  q.filter = {{"PgpKeyKezUserId", db::V(user)}, {"IsActive", db::V(int64_t{1})},
              {"KeyType", db::V(std::string("private"))}, {"Purpose", db::V(std::string("email"))}};
  q.limit = 1;
  auto rows = crypto::GetAllPgpKey(q);
  return rows && !rows->empty();
}

// Deactivates the user's keys of the type ("none": no key) and inserts the rows, all or nothing.
Status ReplaceActiveKeys(int64_t user, const std::string& key_type, std::vector<crypto::PgpKey*> rows) {
  db::AllOrNothing tx;
  KEZ_CHECK(tx.Begin());
  if (key_type != "none") KEZ_CHECK(crypto::DisableAllActivePgpKeys(user, key_type));
  for (auto* row : rows) {
    const int64_t id = KEZ_TRY(crypto::AddPgpKey(*row));
    if (id <= 0) return Fail(ErrorKind::Db, "the key row was not stored");
    row->Id = id;
  }
  return tx.Commit();
}

// Stores rows that are no one's key yet (inactive), all or nothing.
Status AddUnusedRows(std::vector<crypto::PgpKey*> rows) {
  for (auto* row : rows) row->IsActive = 0;
  return ReplaceActiveKeys(0, "none", rows);
}

// A row that never was anyone's key nor reached the service: what an import cut short left. A
// key the user replaced keeps its mark and is his still.
bool Unused(const crypto::PgpKey& row) { return row.IsActive == 0 && row.WasActive == 0 && row.ServerKeyId == 0; }

// The user's rows of a key id, of every type and purpose.
Result<std::vector<crypto::PgpKey>> RowsOfKey(int64_t user, const std::string& key_id) {
  db::ListQuery q;
  q.filter = {{"PgpKeyKezUserId", db::V(user)}, {"KeyId", db::V(key_id)}};
  q.limit = 100;
  return crypto::GetAllPgpKey(q);
}

// What an import cut short (by a quit, a kill or a lost answer) left of the very key being
// brought again: unused private rows holding exactly the text the new private row holds, and
// unused public rows of the key whose every packet the new public text holds (the user keeps one
// public row per key). They go once the new rows are the user's key, so nothing the user holds is
// lost. Unused rows of the same key id with another text (a refused generation's pair, the key
// tool's secret key) stay where they are.
std::vector<crypto::PgpKey> Leftovers(const std::vector<crypto::PgpKey>& rows,
                                      const std::vector<const crypto::PgpKey*>& fresh) {
  std::vector<crypto::PgpKey> out;
  for (const auto& row : rows) {
    if (!Unused(row)) continue;
    for (const auto* f : fresh) {
      if (row.KeyType != f->KeyType) continue;
      const bool held = row.Content == f->Content ||
                        (row.KeyType == "public" && crypto::IsRowOfKey(row, f->Fingerprint, f->KeyId) &&
                         crypto::HoldsKeyText(*f, row.Content));
      if (held) {
        out.push_back(row);
        break;
      }
    }
  }
  return out;
}

// Makes the rows the user's active keys of their types (`key_type` as DisableAllActivePgpKeys
// takes it) and points the user's references at them, all or nothing; the leftovers of the same
// key go in the same transaction, each only while it is still the unused row that was read.
Status ActivateRows(int64_t user, const std::string& key_type, int public_id, int private_id,
                    const std::vector<crypto::PgpKey>& leftovers = {}) {
  db::AllOrNothing tx;
  KEZ_CHECK(tx.Begin());
  for (const auto& row : leftovers) KEZ_CHECK(crypto::DeleteUnusedPgpKey(row.Id, row.Content));
  // Read under the write lock, so that no other change of the user row is written over.
  store::KezUser u = KEZ_TRY(store::GetKezUserByKezId(user));
  KEZ_CHECK(crypto::DisableAllActivePgpKeys(user, key_type));
  for (int id : {public_id, private_id}) {
    if (id == 0) continue;
    const int64_t on = KEZ_TRY(db::Exec("UPDATE pgp_key SET is_active = 1, was_active = 1, revoked_at = 0 WHERE id = ? AND pgp_key_kez_user_id = ?",
                                        {db::V(int64_t{id}), db::V(user)}));
    if (on != 1) return Fail(ErrorKind::NotFound, "the new key row is gone");
  }
  if (public_id) u.ActivePublicKeyId = public_id;
  if (private_id) u.ActivePrivateKeyId = private_id;
  KEZ_CHECK(store::UpdateKezUserById(u));
  return tx.Commit();
}

// After a refused upload of a key the user still holds: its rows go, so that nothing of it
// stays half-kept and the same key can be brought again.
void DropUnusedRows(const std::vector<crypto::PgpKey*>& rows) {
  for (auto* row : rows) {
    auto gone = crypto::DeleteUnusedPgpKey(row->Id);
    if (!gone) log::Error("[keys] remove refused key row:", gone.error().message);
  }
}

std::string DeviceId(int64_t user) {
  auto inst = store::GetInstallationByKezId(user);
  return inst ? inst->DeviceId : std::string();
}

// Records on the row the service's id of the text just sent; the row keeps it in memory too.
void RecordPublished(crypto::PgpKey& row, int64_t server_key_id) {
  const int64_t now = Now();
  auto st = crypto::RecordServerKey(row, server_key_id, now);
  if (!st) log::Error("[keys] upload time:", st.error().message);
  row.ServerKeyId = static_cast<int>(server_key_id);
  row.UploadedAt = now;
}

// Publishes a stored public row (its text, else `content`); on 201 the row records the service's
// id and the time.
Reply<model::PgpKey> Publish(int64_t user, crypto::PgpKey& row, const std::string* content = nullptr) {
  auto [access, refresh] = store::GetKezAPIAccessToken();
  auto reply = UploadNewPgpKey(access, refresh, row.KeyType, row.KeyId, content ? *content : row.Content, "email", 0,
                               DeviceId(user));
  if (reply.Status == 201 && reply.Value) {
    KeepRenewedTokens(reply.Renewed);
    RecordPublished(row, reply.Value->Id);
    LogApiResponse("success", "POST", "/keys", "", reply.Status);
  } else {
    LogApiResponse("error", "POST", "/keys", reply.Error ? reply.Error->ErrorDescription : "", reply.Status);
  }
  return reply;
}

template <class T>
int StatusOf(const Reply<T>& reply) { return reply.Status ? reply.Status : 503; }

template <class T>
std::string ServiceErrorBody(const Reply<T>& reply) { return ReplyErrorJson(reply.Error); }

// The answer of a service call that failed: its status (503 when no answer came) and its error.
template <class T>
KeyAnswer ServiceFailure(const Reply<T>& reply) { return {StatusOf(reply), ServiceErrorBody(reply), false}; }

// What the user and the service hold of the key brought: the service's record of the key, the
// user's public row of it, and the key's public text, which holds every packet of the text
// brought, the row and the record but the user ids left off (crypto::UidsToLeaveOff).
struct Published {
  std::optional<model::PgpKey> record;
  std::optional<crypto::PgpKey> row;
  std::string text;
  std::vector<std::string> taken_off;
};

// Merges another text of the key into `text`, less the user ids taken off (a text that cannot be
// read adds nothing).
void MergeInto(std::string& text, const std::string& other, const std::vector<std::string>& taken_off) {
  auto merge = pgp::MergeKeyTexts(text, other, taken_off);
  if (!merge) {
    log::Warning("[keys] a text of the key is not merged:", merge.error().message);
    return;
  }
  if (merge->Changed) text = std::move(merge->Text);
}

// Whether the record lacks a packet of `text` or holds a user id taken off the key (a record that
// cannot be read lacks all).
bool Lacks(const std::string& record, const std::string& text, const std::vector<std::string>& taken_off) {
  auto merge = pgp::MergeKeyTexts(record, text, taken_off);
  return !merge || merge->Changed;
}

// What the service's directory and the user's rows hold of the key already. Two texts are one key
// (its fingerprint): an earlier import's POST reached the service while its answer was lost (a
// quit, a cut connection), a key sync may have stored the record since, the key may have been
// brought from another device, renewed there or here, or in another tool's packet order. Of
// several records of the key (an earlier version posted one twice) the one the key's row
// carries, else the first listed. The row is the user's public row of the key (the key's row; not
// what a cut import left), which carries that record or, where the service no longer lists its
// record with it (deleted at the service) or it was never published, takes the record found or
// the one a POST makes, so that the key keeps one public row. A list that cannot be read fails
// the import as a failed upload does: a POST in the dark could make a second record of a key the
// service holds already.
std::expected<Published, KeyAnswer> PublishedOf(int64_t user, const pgp::PGPKeyPair& pair) {
  auto [access, refresh] = store::GetKezAPIAccessToken();
  auto list = GetPGPKeys(access, refresh, "email");
  if (!list.Ok()) {
    LogApiResponse("error", "GET", "keys/", list.Error ? list.Error->ErrorDescription : "", list.Status);
    return std::unexpected(ServiceFailure(list));
  }
  KeepRenewedTokens(list.Renewed);
  // Read after the list, so that a row a key sync linked meanwhile is seen.
  auto rows = crypto::PublicRowsOfKey(user, pair.Fingerprint);
  if (!rows) return std::unexpected(Refuse(401, "sqlite", rows.error().message));
  std::erase_if(*rows, [](const crypto::PgpKey& row) { return Unused(row); });
  std::vector<model::PgpKey> records;
  for (const auto& k : *list.Value) {
    if (k.Id <= 0 || k.KeyType != "public" || pair.Fingerprint.empty()) continue;
    auto listed = pgp::VerifyPublicKey(k.Content);
    if (listed && crypto::IsRowOfKey(crypto::PgpKey{.Fingerprint = listed->Fingerprint}, pair.Fingerprint, pair.KeyId))
      records.push_back(k);
  }
  Published out;
  for (const auto& row : *rows) {
    for (const auto& k : records) {
      if (row.ServerKeyId == k.Id) {
        out.record = k;
        out.row = row;
        break;
      }
    }
    if (out.row) break;
  }
  if (!out.record && !records.empty()) out.record = records.front();
  // The list read is of mail keys: only a mail key's row is known not to be listed.
  if (!out.row && !rows->empty()) {
    const auto& row = rows->front();
    if (row.ServerKeyId <= 0 || row.Purpose == "email") out.row = row;
    if (out.row && row.ServerKeyId > 0 && !out.record)
      log::Info("[keys] the service does not list the record of the key's row; the row takes the key's record",
                out.row->Id, out.row->ServerKeyId);
  }
  std::vector<std::string> texts{pair.PublicKey};
  if (out.record) texts.push_back(out.record->Content);
  auto taken_off = crypto::UidsToLeaveOff(user, pair.Fingerprint, out.row ? out.row->Content : "", texts);
  if (!taken_off) return std::unexpected(Refuse(401, "sqlite", taken_off.error().message));
  out.taken_off = std::move(*taken_off);
  out.text = pair.PublicKey;
  // The brought text alone may hold a user id taken off the key (an older backup).
  if (!out.taken_off.empty()) MergeInto(out.text, pair.PublicKey, out.taken_off);
  if (out.row) MergeInto(out.text, out.row->Content, out.taken_off);
  if (out.record) MergeInto(out.text, out.record->Content, out.taken_off);
  return out;
}

// The answer of an upload that a record the service holds already stands for.
Reply<model::PgpKey> Taken(const model::PgpKey& record) {
  log::Info("[keys] the service holds the key already; its record is taken", record.KeyId, record.Id);
  Reply<model::PgpKey> taken;
  taken.Status = 201;
  taken.Value = record;
  return taken;
}
// Publishes the public row of a key the user brings, once: a record the service holds of the key
// is the row's (recorded on it unless it carries it already), and is sent the key's text only
// where it lacks some of its packets or holds a user id the user took off the key, never a text
// that drops anything else it holds; only a key the service holds no record of is posted, with
// the key's text.
Reply<model::PgpKey> PublishOnce(int64_t user, crypto::PgpKey& row, const Published& published) {
  if (!published.record) return Publish(user, row, &published.text);
  const model::PgpKey& record = *published.record;
  if (Lacks(record.Content, published.text, published.taken_off)) {
    Done put = SendKeyText(record.Id, published.text);
    if (!put.Ok()) {
      Reply<model::PgpKey> failed;
      failed.Status = put.Status;
      failed.Error = put.Error;
      return failed;
    }
  }
  if (row.ServerKeyId != record.Id) RecordPublished(row, record.Id);
  return Taken(record);
}

// The user's public row of the key, once the service took it, holds the key's text.
void TakeKeyTextInto(const crypto::PgpKey& row, const std::string& text) {
  if (row.Content == text) return;
  auto taken = crypto::TakeKeyText(row, text);
  if (!taken) log::Error("[keys] the key's text is not stored:", taken.error().message);
}

// Whether the row is of the key the user's active private key is (by fingerprint, else key id).
bool IsActivePrivateKey(int64_t user, const crypto::PgpKey& row) {
  auto u = store::GetKezUserByKezId(user);
  if (!u) return false;
  auto active = GetPrivateKeyInUse(*u);
  return active && SameKey(*active, row.Fingerprint, row.KeyId);
}

crypto::PgpKey Row(int64_t user, const pgp::PGPKeyPair& pair, const std::string& type, std::string content) {
  crypto::PgpKey k;
  k.PgpKeyKezUserId = static_cast<int>(user);
  k.Fingerprint = pair.Fingerprint;
  k.KeyId = pair.KeyId;
  k.KeyType = type;
  k.Purpose = "email";
  k.IsActive = 1;
  k.Content = std::move(content);
  return k;
}

// The user's public row of the pair's key (the key's row: the active one, else one the service
// holds a record of, else one in use before, else the oldest); none when the key's public half is
// not stored here.
Result<std::optional<crypto::PgpKey>> PublicRowOf(int64_t user, const pgp::PGPKeyPair& pair) {
  auto rows = KEZ_TRY(RowsOfKey(user, pair.KeyId));
  std::erase_if(rows, [&](const crypto::PgpKey& row) {
    return row.KeyType != "public" || !crypto::IsRowOfKey(row, pair.Fingerprint, pair.KeyId);
  });
  auto rank = [](const crypto::PgpKey& row) {
    return std::make_tuple(-row.IsActive, row.ServerKeyId > 0 ? 0 : 1, -row.WasActive, row.Id);
  };
  auto best = std::min_element(rows.begin(), rows.end(),
                               [&](const crypto::PgpKey& a, const crypto::PgpKey& b) { return rank(a) < rank(b); });
  if (best == rows.end()) return std::optional<crypto::PgpKey>();
  return std::optional<crypto::PgpKey>(*best);
}

// A downloaded backup becomes the active pair whole, in one transaction: its private row, and
// as public key its own public row (a stored one, else a new one from the backup), so that no
// reference names a row of the key it replaced.
Status ActivateDownloadedPair(int64_t user, const pgp::PGPKeyPair& pair, crypto::PgpKey& priv) {
  db::AllOrNothing tx;
  KEZ_CHECK(tx.Begin());
  auto pub = KEZ_TRY(PublicRowOf(user, pair));
  // The backup's public half changes the row only where it holds packets the row lacks.
  if (pub) {
    if (auto taken = KEZ_TRY(crypto::TakeKeyText(*pub, pair.PublicKey))) pub = std::move(taken);
  }
  std::vector<crypto::PgpKey*> fresh{&priv};
  crypto::PgpKey made;
  if (!pub) {
    made = Row(user, pair, "public", pair.PublicKey);
    fresh.push_back(&made);
  }
  KEZ_CHECK(AddUnusedRows(fresh));
  const int64_t public_id = pub ? pub->Id : made.Id;
  KEZ_CHECK(ActivateRows(user, "", static_cast<int>(public_id), static_cast<int>(priv.Id)));
  return tx.Commit();
}

std::string KeyBody(const pgp::PGPKeyPair& pair, bool with_content) {
  nlohmann::ordered_json key;
  if (with_content) key["content"] = pair.PublicKey;
  if (with_content) {
    key["fingerprint"] = pair.Fingerprint;
    key["key_id"] = pair.KeyId;
  } else {
    key["key_id"] = pair.KeyId;
    key["fingerprint"] = pair.Fingerprint;
  }
  nlohmann::ordered_json j;
  j["key"] = std::move(key);
  return j.dump();
}

// Private rows an earlier version stored in the clear, active or not, are locked with the
// passphrase the user just chose: it is the first one he gives for them, and they must not stay
// in the clear until some later step happens to reach them. The key inside stays the same, so
// nothing he holds is lost; a row changed meanwhile is left as it is now.
void LockClearPrivateRows(int64_t user, int64_t changed_id, const std::string& passphrase) {
  db::ListQuery q;
  q.filter = {{"PgpKeyKezUserId", db::V(user)}, {"Purpose", db::V(std::string("email"))},
              {"KeyType", db::V(std::string("private"))}};
  q.limit = 100;
  auto rows = crypto::GetAllPgpKey(q);
  if (!rows) {
    log::Error("[keys] private keys stored in the clear not read:", rows.error().message);
    return;
  }
  for (const auto& row : *rows) {
    if (row.Id == changed_id || crypto::PrivateKeyContentIsLocked(row.Content)) continue;
    auto locked = crypto::PrivateKeyContentToStore(row.Content, passphrase);
    if (!locked) {
      log::Error("[keys] a private key stored in the clear could not be locked:", row.KeyId, locked.error().message);
      continue;
    }
    auto done = db::Exec("UPDATE pgp_key SET content = ? WHERE id = ? AND content = ?",
                         {db::V(*locked), db::V(row.Id), db::V(row.Content)});
    if (!done) log::Error("[keys] a private key stored in the clear was not locked:", row.KeyId, done.error().message);
    else if (*done == 1) log::Info("[keys] a private key stored in the clear is locked now:", row.KeyId);
  }
}

void PushStep(push::Hub& hub, const char* step, bool success = true) {
  nlohmann::ordered_json data;
  data["step"] = step;
  data["success"] = success;
  push::PublishEvent(hub, push::kPgpKeyGenerating, data);
}

}  // namespace

bool IsKeyIdForm(const std::string& key_id) {
  if (key_id.size() != 8 && key_id.size() != 16 && key_id.size() != 40) return false;
  return key_id.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

KeyAnswer ImportPrivateKeyText(int64_t user, const std::string& text, const std::string& passphrase) {
  auto pair = pgp::ImportPrivateKey(text, passphrase);
  if (!pair) return Refuse(400, "netpgp", pair.error().message);
  auto known = RowsOfKey(user, pair->KeyId);
  if (!known) return Refuse(401, "sqlite", known.error().message);
  // A private row in use or backed up is the user's key already; an unused one is not.
  for (const auto& row : *known) {
    if (row.KeyType == "private" && !Unused(row)) return Refuse(400, "netpgp", "Private key already exists in Keychain");
  }
  // A key whose subkeys came in the clear beside a protected primary is kept wholly locked.
  auto content = crypto::PrivateKeyContentToStore(text, passphrase);
  if (!content) return Refuse(400, "netpgp", content.error().message);
  crypto::PgpKey priv = Row(user, *pair, "private", std::move(*content));
  auto published = PublishedOf(user, *pair);
  if (!published) return published.error();
  crypto::PgpKey pub = Row(user, *pair, "public", published->text);
  crypto::PgpKey& public_row = published->row ? *published->row : pub;
  const auto leftovers = Leftovers(*known, {&priv, &pub});
  std::vector<crypto::PgpKey*> fresh{&priv};
  if (!published->row) fresh.push_back(&pub);
  if (auto st = AddUnusedRows(fresh); !st) return Refuse(401, "sqlite", st.error().message);
  auto reply = PublishOnce(user, public_row, *published);
  if (reply.Status != 201 || !reply.Value) {
    DropUnusedRows(fresh);
    return ServiceFailure(reply);
  }
  if (published->row) TakeKeyTextInto(public_row, published->text);
  if (auto st = ActivateRows(user, "", static_cast<int>(public_row.Id), static_cast<int>(priv.Id), leftovers); !st) {
    log::Error("[keys] activate the imported key:", st.error().message);
    return Refuse(401, "sqlite", st.error().message);
  }
  if (auto u = store::GetKezUserByKezId(user); u) {
    if (auto fresh = crypto::GetPgpKeyById(priv.Id)) {
      log::Info("sync uids for private key");
      if (auto st = SyncUidsToOpenPGPKey(*u, *fresh, passphrase); !st) log::Error("sync uid error", st.error().message);
    }
  }
  return {StatusOf(reply), KeyBody(*pair, false), true};
}

KeyAnswer ImportPublicKeyText(int64_t user, const std::string& text) {
  log::Info("PostPublicKey");
  auto pair = pgp::VerifyPublicKey(text);
  if (!pair) return Refuse(400, "netpgp", pair.error().message);
  auto known = RowsOfKey(user, pair->KeyId);
  if (!known) return Refuse(401, "sqlite", known.error().message);
  // The key's private half here, or a public row the user made his key here (in use now or
  // replaced since), is his key already. A public row that stands for a record at the service (a
  // key sync stored it, or linked what a cut import left) is the key brought again only where it
  // holds the very text brought, whatever a key sync wrote on it since (the service's id, its
  // active mark): another text of the key (a renewed expiry, a revocation, other user ids) is the
  // key the user holds already, which an import neither takes as brought nor replaces.
  for (const auto& row : *known) {
    if (row.KeyType != "public" || row.WasActive || (!Unused(row) && !crypto::HoldsKeyText(row, pair->PublicKey)))
      return Refuse(400, "netpgp", "Public key already exists in Keychain");
  }
  auto published = PublishedOf(user, *pair);
  if (!published) return published.error();
  crypto::PgpKey pub = Row(user, *pair, "public", published->text);
  crypto::PgpKey& public_row = published->row ? *published->row : pub;
  const auto leftovers = Leftovers(*known, {&pub});
  std::vector<crypto::PgpKey*> fresh;
  if (!published->row) fresh.push_back(&pub);
  if (auto st = AddUnusedRows(fresh); !st) return Refuse(401, "sqlite", st.error().message);
  auto reply = PublishOnce(user, public_row, *published);
  if (reply.Status != 201 || !reply.Value) {
    DropUnusedRows(fresh);
    return ServiceFailure(reply);
  }
  if (published->row) TakeKeyTextInto(public_row, published->text);
  if (auto st = ActivateRows(user, "public", static_cast<int>(public_row.Id), 0, leftovers); !st) {
    log::Error("[keys] activate the imported public key:", st.error().message);
    return Refuse(401, "sqlite", st.error().message);
  }
  return {StatusOf(reply), KeyBody(*pair, false), false};
}

KeyAnswer GenerateKeyPair(push::Hub& hub, int64_t user, const std::string& passphrase) {
  auto u = store::GetKezUserByKezId(user);
  std::vector<pgp::PGPKeyUid> uids;
  if (u) {
    for (const auto& a : store::GetEmailAccountsByKezUserId(user, "").value_or(std::vector<store::EmailAccount>{})) {
      uids.push_back({u->FirstName + " " + u->LastName, "", a.EmailAccountEmail});
    }
  }
  if (uids.empty()) return Refuse(401, "netpgp", "no mail account to make a key for");
  auto pair = pgp::GenerateKeyPairWithUids(pgp::ToJson(uids), passphrase);
  if (!pair) return Refuse(401, "netpgp", pair.error().message);
  PushStep(hub, "generate");
  crypto::PgpKey pub = Row(user, *pair, "public", pair->PublicKey), priv = Row(user, *pair, "private", pair->PrivateKey);
  priv.Uids = pair->UidEmails;
  const bool had_key = HasActiveMailKey(user);
  if (auto st = AddUnusedRows({&pub, &priv}); !st) return Refuse(401, "sqlite", st.error().message);
  PushStep(hub, "storing");
  auto reply = Publish(user, pub);
  const bool uploaded = reply.Status == 201 && reply.Value;
  // The step says whether the service took the public key.
  PushStep(hub, "uploading", uploaded);
  // The new pair is the only copy of its private key, so it is kept either way. It replaces the
  // user's earlier key only once published; without an earlier key it is the user's key at once
  // (its public row lacks the service id and can be uploaded later).
  bool active = false;
  std::optional<Error> not_activated;
  if (uploaded || !had_key) {
    if (auto st = ActivateRows(user, "", static_cast<int>(pub.Id), static_cast<int>(priv.Id)); st) {
      active = true;
    } else {
      log::Error("[keys] activate the generated key:", st.error().message);
      not_activated = st.error();
    }
  }
  // Published but not made the user's key: the pair stays listed under the inactive keys, and
  // the user is told the generation did not finish.
  if (uploaded && not_activated) {
    PushStep(hub, "completed");
    return Refuse(401, "sqlite", not_activated->message);
  }
  if (!uploaded) {
    log::Warning(active ? "[keys] the service did not take the new public key; the new pair is active"
                        : "[keys] the service did not take the new public key; the earlier pair stays active and "
                          "the new one is kept inactive",
                 reply.Status);
  }
  KeyAnswer answer;
  answer.Status = StatusOf(reply);
  answer.RememberPassphrase = active;
  answer.Body = uploaded ? KeyBody(*pair, true) : ServiceErrorBody(reply);
  PushStep(hub, "completed");
  return answer;
}

KeyAnswer StoreSecretKey(int64_t user, const std::string& key_id, const std::string& passphrase,
                         const crypto::KeyExportTool& tool) {
  if (!IsKeyIdForm(key_id)) return Refuse(401, "validation_error", "KeyId Must be 8, 16 or 40 hexadecimal digits");
  db::ListQuery q;
  q.filter = {{"PgpKeyKezUserId", db::V(user)}, {"KeyId", db::V(key_id)}, {"KeyType", db::V(std::string("public"))}};
  q.limit = 1;
  auto rows = crypto::GetAllPgpKey(q);
  if (!rows || rows->size() != 1) return {404, "", false};
  auto content = tool.GetPrivateKeyContent(key_id, passphrase);
  if (!content) return Refuse(401, "netpgp", content.error().message);
  crypto::PgpKey k;
  k.PgpKeyKezUserId = static_cast<int>(user);
  k.Fingerprint = rows->front().Fingerprint;
  k.KeyId = rows->front().KeyId;
  k.KeyType = "private";
  k.Purpose = "email";
  k.IsActive = 0;
  // The tool hands the key over unlocked; it is kept locked by the passphrase that opened it.
  auto locked = crypto::PrivateKeyContentToStore(*content, passphrase);
  ::explicit_bzero(content->data(), content->size());
  if (!locked) return Refuse(401, "netpgp", locked.error().message);
  k.Content = std::move(*locked);
  if (auto id = crypto::AddPgpKey(k); !id) return Refuse(401, "sqlite", id.error().message);
  return {204, "", true};
}

KeyAnswer ChangeKeyPassphrase(int64_t user, const std::string& old_passphrase, const std::string& new_passphrase) {
  db::ListQuery q;
  q.filter = {{"PgpKeyKezUserId", db::V(user)}, {"Purpose", db::V(std::string("email"))},
              {"KeyType", db::V(std::string("private"))}, {"IsActive", db::V(int64_t{1})}};
  q.limit = 1;
  auto rows = crypto::GetAllPgpKey(q);
  if (!rows || rows->empty()) {
    return {403, R"({"error":"netpgp","error_description":"No active private key exist","no_privateKey":true})", false};
  }
  auto row = rows->front();
  auto pair = pgp::ChangePassphrase(row.Content, old_passphrase, new_passphrase);
  if (!pair) {
    nlohmann::ordered_json j;
    j["error"] = "netpgp";
    j["error_description"] = pair.error().message;
    j["no_privateKey"] = false;
    return {401, j.dump(), false};
  }
  if (pair->PrivateKey != row.Content) {
    auto written = crypto::RewriteKeyRow(row, pair->Fingerprint, pair->KeyId, pair->PrivateKey);
    if (!written) return Refuse(401, "sqlite", written.error().message);
    if (!*written) return Refuse(401, "sqlite", "the key changed meanwhile; its passphrase was not changed");
  }
  LockClearPrivateRows(user, row.Id, new_passphrase);
  return {200, "true", true};
}

KeyAnswer DownloadPrivateKey(int64_t user, const std::string& passphrase) {
  auto check = CheckPrivateKeySync();
  if (!check.DownloadNeeded || !check.Key) return {406, "", false};
  const model::PgpKey& backup = *check.Key;
  // A backup an earlier version sent in the clear is kept locked by the passphrase given.
  auto content = crypto::PrivateKeyContentToStore(backup.Content, passphrase);
  if (!content) return Refuse(401, "netpgp", content.error().message);
  auto pair = pgp::ImportPrivateKey(*content, passphrase);
  if (!pair) return Refuse(401, "netpgp", pair.error().message);
  if (crypto::GetPgpKeyByServerId(backup.Id)) return Refuse(401, "netpgp", "Private key already exists in Keychain");
  crypto::PgpKey priv = Row(user, *pair, "private", std::move(*content));
  priv.Uids = pair->UidEmails;
  priv.ServerKeyId = static_cast<int>(backup.Id);
  priv.IsSynced = 1;
  if (auto st = ActivateDownloadedPair(user, *pair, priv); !st) return Refuse(401, "sqlite", st.error().message);
  return {200, R"({"success":true})", true};
}

std::string KeyRecordJson(const model::PgpKey& key) { return json::Write(key).dump(); }

std::string KeyListJson(const std::vector<model::PgpKey>& keys) { return json::Write(keys).dump(); }

std::string ReplyErrorJson(const std::optional<error::CommonError>& error) {
  if (error) return ErrorBody(error->Error, error->ErrorDescription);
  return ErrorBody("Api Error", "the service could not be reached");
}

KeyAnswer UploadStoredPublicKey(int64_t user, const std::string& key_id) {
  db::ListQuery q;
  q.filter = {{"PgpKeyKezUserId", db::V(user)}, {"KeyId", db::V(key_id)}, {"KeyType", db::V(std::string("public"))}};
  q.limit = 1;
  auto rows = crypto::GetAllPgpKey(q);
  if (!rows || rows->size() != 1) return {404, "", false};
  crypto::PgpKey row = rows->front();
  // Published, a key is what others encrypt to: one whose private half is here but not the
  // active key would take mail the user's key cannot open. A public key alone is the user's own
  // choice to publish.
  auto known = RowsOfKey(user, key_id);
  if (!known) return Refuse(401, "sqlite", known.error().message);
  const bool private_here = std::any_of(known->begin(), known->end(), [](const crypto::PgpKey& k) { return k.KeyType == "private"; });
  if (private_here && !IsActivePrivateKey(user, row)) {
    return Refuse(409, "netpgp", "This key is not the active key pair; only the active pair's public key is published.");
  }
  auto [access, refresh] = store::GetKezAPIAccessToken();
  auto reply = UploadNewPgpKey(access, refresh, row.KeyType, row.KeyId, row.Content, row.Purpose, 0, DeviceId(user));
  if (reply.Status == 201 && reply.Value) {
    KeepRenewedTokens(reply.Renewed);
    RecordPublished(row, reply.Value->Id);
    return {201, "{\"key\":" + KeyRecordJson(*reply.Value) + "}", false};
  }
  return ServiceFailure(reply);
}

KeyAnswer UploadPrivateKeys(int64_t user, const std::optional<std::string>& time_to_live) {
  db::ListQuery q;
  q.filter = {{"PgpKeyKezUserId", db::V(user)}, {"KeyType", db::V(std::string("private"))},
              {"Purpose", db::V(std::string("email"))}, {"IsActive", db::V(int64_t{1})}};
  q.limit = 100;
  auto rows = crypto::GetAllPgpKey(q);
  if (!rows || rows->empty()) return {204, "", false};
  int64_t ttl = -1;
  if (time_to_live && !time_to_live->empty()) {
    try {
      size_t used = 0;
      ttl = std::stoll(*time_to_live, &used);
      if (used != time_to_live->size()) ttl = 0;
    } catch (const std::exception&) {
      ttl = 0;
    }
  }
  const std::string device = DeviceId(user);
  int submitted = 0;
  std::optional<Reply<model::PgpKey>> refused;
  for (auto row : *rows) {
    // A row an earlier version stored in the clear never leaves the device in that form.
    if (!crypto::PrivateKeyContentIsLocked(row.Content)) {
      log::Error("[keys] not backed up: the private key is stored without passphrase protection", row.KeyId);
      continue;
    }
    auto [access, refresh] = store::GetKezAPIAccessToken();
    auto reply = UploadNewPgpKey(access, refresh, row.KeyType, row.KeyId, row.Content, row.Purpose, ttl, device);
    if (reply.Status == 201 && reply.Value) {
      KeepRenewedTokens(reply.Renewed);
      RecordPublished(row, reply.Value->Id);
      ++submitted;
    } else {
      LogApiResponse("error", "POST", "/keys", reply.Error ? reply.Error->ErrorDescription : "", reply.Status);
      refused = std::move(reply);
    }
  }
  // Nothing backed up is a failure, told as one: the service's refusal, or the rows in the clear.
  if (submitted == 0 && refused) return ServiceFailure(*refused);
  if (submitted == 0) return Refuse(409, "netpgp", "This private key is stored without passphrase protection and is not backed up.");
  return {202, "{\"submitted\":" + std::to_string(submitted) + "}", false};
}

KeyAnswer RemovePrivateKeyBackup() {
  auto [access, refresh] = store::GetKezAPIAccessToken();
  auto backup = GetPrivatePGPKeys(access, refresh);
  if (!backup.Ok()) {
    LogApiResponse("error", "GET", "/keys/private_key", "", backup.Status);
    return {404, "", false};
  }
  KeepRenewedTokens(backup.Renewed);
  auto [access2, refresh2] = store::GetKezAPIAccessToken();
  auto gone = DeletePgpKey(access2, refresh2, backup.Value->Id);
  KeepRenewedTokens(gone.Renewed);
  LogApiResponse(gone.Ok() ? "success" : "error", "DELETE", "/keys/" + std::to_string(backup.Value->Id), "",
                 gone.Status);
  return {gone.Status ? gone.Status : 503, "", false};
}

KeyAnswer SyncKeys(int64_t user, const std::string& purpose) {
  auto [access, refresh] = store::GetKezAPIAccessToken();
  auto list = GetPGPKeys(access, refresh, purpose);
  if (!list.Ok()) return ServiceFailure(list);
  KeepRenewedTokens(list.Renewed);
  if (auto u = store::GetKezUserByKezId(user)) SyncPGPKeys(*u, *list.Value);
  auto status = CheckPrivateKeySyncStatus();
  nlohmann::ordered_json j;
  j["success"] = status.has_value();
  j["key_found"] = status ? status->KeyFound : false;
  j["synched"] = status ? status->Synched : false;
  return {200, j.dump(), false};
}

KeyAnswer SyncUids(int64_t user, const std::string& passphrase) {
  auto u = store::GetKezUserByKezId(user);
  if (!u || u->ActivePrivateKeyId <= 0) return {204, "", false};
  auto row = crypto::GetPgpKeyById(u->ActivePrivateKeyId);
  if (!row || row->PgpKeyKezUserId != user) return {204, "", false};
  if (auto st = SyncUidsToOpenPGPKey(*u, *row, passphrase); !st) return Refuse(401, "netpgp", st.error().message);
  return {201, "\"\"", true};
}

}  // namespace kez::service
