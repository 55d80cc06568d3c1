// Key and user-id synchronisation between the service, the key store and the user's accounts.
#include "service/key_sync.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <nlohmann/json.hpp>

#include "pgp/helper.h"
#include "pgp/key.h"
#include "push/catalogue.h"
#include "service/api.h"
#include "service/api_json.h"
#include "service/current_login.h"
#include "store/account_settings.h"
#include "store/email_account.h"
#include "store/oauth_access_token.h"
#include "util/api_log.h"
#include "util/log.h"

namespace kez::service {
namespace {

// The user row was read before the key loop (and its service calls): only the reference moves.
void SetActivePublicKey(store::KezUser& user, int64_t key_id) {
  user.ActivePublicKeyId = static_cast<int>(key_id);
  (void)store::SetKezUserActivePublicKey(user.Id, user.ActivePublicKeyId);
}

std::optional<crypto::PgpKey> KeyById(int64_t id) {
  if (id <= 0) return std::nullopt;
  auto key = crypto::GetPgpKeyById(id);
  if (!key) return std::nullopt;
  return std::move(*key);
}

// The addresses of the user's mail accounts, primary first.
std::vector<std::string> AccountAddresses(const store::KezUser& user) {
  std::vector<std::string> out;
  if (auto accounts = store::GetEmailAccountsByKezUserId(user.KezId, "")) {
    for (const auto& a : *accounts) out.push_back(a.EmailAccountEmail);
  }
  return out;
}

// The addresses a key row carries: its Uids as a JSON array of texts; none when it is not one.
std::vector<std::string> KeyAddresses(const crypto::PgpKey& key) {
  std::vector<std::string> out;
  auto j = nlohmann::json::parse(key.Uids, nullptr, false);
  if (!j.is_array()) return out;
  for (const auto& item : j) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

std::vector<std::string> Missing(const std::vector<std::string>& from, const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const auto& x : from) {
    if (std::find(in.begin(), in.end(), x) == in.end()) out.push_back(x);
  }
  return out;
}

// Those of `addresses` the service lists among the user's mail accounts, read now; none when the
// list cannot be read.
std::optional<std::vector<std::string>> ListedByService(const std::vector<std::string>& addresses) {
  auto [access, refresh] = store::GetKezAPIAccessToken();
  auto accounts = GetEmailAccounts(access, refresh);
  if (!accounts.Ok()) {
    LogApiResponse("error", "GET", "emails", accounts.Error ? accounts.Error->ErrorDescription : "", accounts.Status);
    return std::nullopt;
  }
  KeepRenewedTokens(accounts.Renewed);
  LogApiResponse("success", "GET", "emails", "", accounts.Status);
  std::vector<std::string> out;
  for (const auto& address : addresses)
    if (std::any_of(accounts.Value->begin(), accounts.Value->end(), [&](const response::EmailAccount& a) {
          return crypto::AccountAddressKey(a.Address) == crypto::AccountAddressKey(address);
        }))
      out.push_back(address);
  return out;
}

// Stores a changed key pair: the private row takes the new private key and user ids, and the
// active public row the new public key, re-exported to the service. Each write goes only into a
// row of the changed key: a public reference naming another key (a public key imported alone,
// a row left from before a backup download) keeps its row and its service record as they are.
// The user ids whose addresses are in `removed` went from the key at the user's word: they leave
// the public row and its record too, while everything else those hold of the key stays, and the
// key's rows remember them, so that no later merge of another text of the key brings them back.
// The addresses of `put_back` (mail accounts of the user) are the key's again.
Status ApplyKeyPair(const store::KezUser& user, crypto::PgpKey& private_key, const pgp::PGPKeyPair& pair,
                    const std::vector<std::string>& removed = {}, const std::vector<std::string>& put_back = {}) {
  auto stored = crypto::RewriteKeyRow(private_key, pair.Fingerprint, pair.KeyId, pair.PrivateKey, &pair.UidEmails);
  if (!stored) return Fail(stored.error());
  if (!*stored) return Fail(ErrorKind::Db, "the key changed meanwhile; nothing was written");
  private_key.Content = pair.PrivateKey;
  private_key.Uids = pair.UidEmails;
  if (auto noted = crypto::NoteUidsTakenOff(user.KezId, pair.Fingerprint, removed, put_back); !noted)
    log::Error("[keys] the user ids taken off the key are not remembered:", noted.error().message);
  auto pub = GetActivePublicKey(user);
  if (!pub) {
    log::Info("[keys] no active public key; the public key is not exported", pair.KeyId);
  } else if (pub->PgpKeyKezUserId != user.KezId || pub->KeyType != "public") {
    log::Warning("[keys] the active public key reference names no public key of the user; not exported", pub->Id);
  } else {
    // A user id taken off here earlier may be on the record again for an account another device
    // set up again, which this device has not read yet: the service's list of accounts decides,
    // and where it cannot be read, nothing but what the user removes now is taken off the record.
    std::vector<std::string> listed;
    if (auto off = crypto::UidsTakenOff(user.KezId, pair.Fingerprint)) {
      std::set<std::string> known;
      for (const auto& address : AccountAddresses(user)) known.insert(crypto::AccountAddressKey(address));
      for (const auto& address : removed) known.insert(crypto::AccountAddressKey(address));
      std::erase_if(*off, [&](const std::string& address) { return known.count(crypto::AccountAddressKey(address)) > 0; });
      if (!off->empty()) listed = ListedByService(*off).value_or(*off);
    }
    crypto::ExportContent(*pub, pair.PublicKey, removed, listed);
  }
  return Ok();
}

void PushSyncUid(push::Hub& hub) { push::PublishEvent(hub, push::kSyncUid, nlohmann::json::object()); }

// Whether a key the service marks active may become the user's active public key here: mail
// encrypted to it has to open with a private key the user has in use. A user without an active
// private key here (a contact, or a user whose keys were made elsewhere) takes the service's
// word, unless the key's private half is here and inactive (a pair the service took but whose
// activation did not finish): that one waits until the pair is activated whole.
bool MayBeActivePublicKey(const store::KezUser& user, const std::string& fingerprint, const std::string& key_id) {
  if (auto priv = GetPrivateKeyInUse(user)) return SameKey(*priv, fingerprint, key_id);
  db::ListQuery q;
  q.filter = {{"PgpKeyKezUserId", db::V(user.KezId)}, {"KeyType", db::V(std::string("private"))}};
  q.limit = 100;
  auto rows = crypto::GetAllPgpKey(q);
  // Unread, the rows cannot show the key is not here: the references stay.
  if (!rows) return false;
  return std::none_of(rows->begin(), rows->end(),
                      [&](const crypto::PgpKey& k) { return SameKey(k, fingerprint, key_id); });
}

// Moves the user's active public key to the row when the service marks it active and it may be:
// to the key's row, where an earlier version left the key several.
// Answers whether it moved.
bool FollowActive(store::KezUser& user, const model::PgpKey& listed, const crypto::PgpKey& row) {
  if (!listed.Active) return false;
  if (!MayBeActivePublicKey(user, row.Fingerprint, row.KeyId)) {
    log::Warning("[keys] the service's active key is not the key pair in use here; the active key stays", row.KeyId);
    return false;
  }
  int64_t id = row.Id;
  if (auto key_row = crypto::KeyRowOf(user.KezId, row.Fingerprint); key_row && *key_row) id = (*key_row)->Id;
  SetActivePublicKey(user, id);
  return true;
}

// Whether the row is of the private key the user uses here.
bool KeyInUse(const store::KezUser& user, const crypto::PgpKey& row) {
  auto priv = GetPrivateKeyInUse(user);
  return priv && SameKey(*priv, row.Fingerprint, row.KeyId);
}

// The user ids of a record that a merge leaves off, its address no account stored here: taken off
// here (remembered), or by a removal made before the key's rows remembered any (neither the key's
// row nor the private key in use carries them). A record may hold such a user id because another
// device put it there for an account this device has not read yet, set up there for the first
// time or set up there again after it was taken off here; so each counts only where the service's
// list of the user's accounts, read now, does not hold its address either. `Keep` names those the
// list holds, every one of them when the list cannot be read; `Drop` those taken off by the
// version before that it does not hold (the remembered ones are left off anyway).
struct LeftOffAtTheService {
  std::vector<std::string> Drop, Keep;
};
LeftOffAtTheService CheckedWithTheService(const store::KezUser& user, const crypto::PgpKey& row,
                                          const model::PgpKey& listed) {
  auto inferred = crypto::UidsToLeaveOff(user.KezId, row.Fingerprint, row.Content, {listed.Content}, true);
  auto remembered = crypto::UidsToLeaveOff(user.KezId, row.Fingerprint, row.Content, {listed.Content}, false);
  LeftOffAtTheService out;
  if (!inferred || !remembered) return out;
  auto key = pgp::NewKeyFromArmored(listed.Content);
  const auto on_record = key ? key->GetUidEmails() : std::vector<std::string>{};
  std::vector<std::string> held;
  for (const auto& address : *inferred)
    if (std::find(on_record.begin(), on_record.end(), address) != on_record.end()) held.push_back(address);
  if (held.empty()) return out;
  auto kept = ListedByService(held);
  if (!kept) {
    out.Keep = std::move(held);
    return out;
  }
  for (const auto& address : held) {
    if (std::find(kept->begin(), kept->end(), address) != kept->end()) continue;
    if (std::find(remembered->begin(), remembered->end(), address) == remembered->end()) out.Drop.push_back(address);
  }
  out.Keep = std::move(*kept);
  return out;
}

// Brings a record the service lists of the logged-in user's key in step with the key's row.
// The record the row carries: where the private key in use here, of this key, holds packets the
// row lacks (a change here whose export wrote nothing), the row takes them first; the record is
// then sent what the row holds where it would change, merged with what it holds now
// (UpdateOfRecord: less the user ids left off, and never a user id another device took off; one
// left off that the record holds goes only where the service does not list its address either:
// CheckedWithTheService). A change here whose PUT failed or whose record was unread is sent so:
// the row holds it, and a user id of an account is never left off. Any other record of the key
// (another device's) is sent that only where it still holds a user id left off.
void BringRecordInStep(const store::KezUser& user, crypto::PgpKey row, const model::PgpKey& listed) {
  if (row.PgpKeyKezUserId != user.KezId || row.KeyType != "public" || listed.Id <= 0) return;
  if (user.KezId != store::GetCurrentKezUserId()) return;
  auto key = pgp::NewKeyFromArmored(listed.Content);
  if (!key || !SameKey(row, key->FingerPrint(), key->KeyIdString())) return;
  const auto priv = GetPrivateKeyInUse(user);
  const bool own = priv && SameKey(*priv, row.Fingerprint, row.KeyId) && row.ServerKeyId == listed.Id;
  std::vector<std::string> brought;
  if (own) {
    auto held = pgp::NewKeyFromArmored(row.Content);
    auto taken = crypto::TakeKeyText(row, priv->Content);
    if (!taken) log::Error("[keys] the private key's packets are not taken into the key's row:", taken.error().message);
    if (taken && *taken && held) {
      log::Info("[keys] the key's row takes what the private key in use holds; its record is sent it", row.Id,
                row.KeyId);
      const auto had = held->GetUidEmails();
      if (auto now = pgp::NewKeyFromArmored((*taken)->Content))
        for (const auto& address : now->GetUidEmails())
          if (std::find(had.begin(), had.end(), address) == had.end()) brought.push_back(address);
      row = std::move(**taken);
    }
  }
  const auto checked = CheckedWithTheService(user, row, listed);
  auto update = crypto::UpdateOfRecord(user.KezId, row.Fingerprint, row.Content, listed.Content, checked.Drop, brought,
                                       checked.Keep);
  if (!update) {
    log::Warning("[keys] the service's record of the key is not brought in step:", listed.Id, update.error().message);
    return;
  }
  if (!update->Send || (!own && !update->HoldsLeftOff)) return;
  log::Info(update->HoldsLeftOff ? "[keys] the service's record still holds a user id taken off the key; it is sent "
                                   "the key without it"
                                 : "[keys] the service's record lacks what the key's row holds; it is sent the key",
            listed.Id, row.KeyId);
  (void)SendKeyText(listed.Id, update->Text);
}

}  // namespace

Done SendKeyText(int64_t record_id, const std::string& text) {
  auto [access, refresh] = store::GetKezAPIAccessToken();
  Done put = UpdatePgpKeyNew(access, refresh, record_id, {{"content", text}});
  const std::string path = "/keys/" + std::to_string(record_id);
  LogApiResponse(put.Ok() ? "success" : "error", "PUT", path, put.Error ? put.Error->ErrorDescription : "", put.Status);
  if (put.Ok()) KeepRenewedTokens(put.Renewed);
  return put;
}

std::optional<crypto::PgpKey> GetPrivateKeyInUse(const store::KezUser& user) {
  auto priv = GetActivePrivateKey(user);
  if (!priv || priv->PgpKeyKezUserId != user.KezId || priv->KeyType != "private" || priv->IsActive != 1) return std::nullopt;
  return priv;
}

bool SameKey(const crypto::PgpKey& key, const std::string& fingerprint, const std::string& key_id) {
  return crypto::IsRowOfKey(key, fingerprint, key_id);
}

void SyncPGPKeys(store::KezUser& user, const std::vector<model::PgpKey>& keys) {
  for (const auto& k : keys) {
    // A record without a service id would match every key this device uploaded itself.
    if (k.Id <= 0) continue;
    if (auto stored = crypto::GetPgpKeyByServerId(k.Id)) {
      // The record's text may hold more than the row since (another device renewed the key):
      // the row takes it. A text the row holds already changes nothing. The row of the key in use
      // here is looked at whatever the record's text: the private key may hold a change the row
      // and the record still lack.
      if (stored->PgpKeyKezUserId == user.KezId && stored->KeyType == "public" && k.KeyType == "public" &&
          (k.Content != stored->Content || KeyInUse(user, *stored))) {
        if (auto taken = crypto::TakeKeyText(*stored, k.Content); taken && *taken) *stored = std::move(**taken);
        BringRecordInStep(user, *stored, k);
      }
      FollowActive(user, k, *stored);
      continue;
    }
    int64_t uploaded = 0;
    if (!json::ParseRfc3339(k.UploadedAt, uploaded)) continue;
    auto verified = pgp::VerifyPublicKey(k.Content);
    // The user keeps one public row per key. A record of a key he holds is that row's: where its
    // text holds what the row lacks (renewed, revoked, another user id) the row takes the merged
    // text and follows the record's active mark; a row without a service id (what an upload whose
    // answer was lost left) takes the record's id. A record whose text the row holds already,
    // under another record's id (an older copy, the same key in another packet order), changes
    // nothing: the active key stays the one the user made active, never an older text of it.
    if (verified && k.KeyType == "public") {
      auto adopted = crypto::AdoptServiceKey(user.KezId, verified->Fingerprint, k.Content, k.Id, uploaded);
      if (!adopted) {
        log::Error("[keys] the service's record is not linked:", adopted.error().message);
        continue;
      }
      if (*adopted) {
        const auto& row = (*adopted)->Row;
        BringRecordInStep(user, row, k);
        // The record taken into the row makes it active as a stored record would be; the mark of
        // a key in use here stays as it was.
        if (((*adopted)->Taken || row.ServerKeyId == k.Id) && FollowActive(user, k, row) && (*adopted)->Taken) {
          auto on = db::Exec("UPDATE pgp_key SET is_active = 1 WHERE id = ? AND is_active = 0", {db::V(row.Id)});
          if (!on) log::Error("[keys] the key's row is not marked active:", on.error().message);
        }
        continue;
      }
    }
    auto same = db::GetFirst<crypto::PgpKey>(
        {{"PgpKeyKezUserId", db::V(user.KezId)}, {"Content", db::V(k.Content)}, {"KeyType", db::V("public")}});
    if (same) {
      log::Info("key ", k.KeyId, "already exists in DB");
      FollowActive(user, k, *same);
      continue;
    }
    if (!verified) {
      log::Error("public key sync error", verified.error().message);
      continue;
    }
    crypto::PgpKey row;
    row.PgpKeyKezUserId = user.KezId;
    row.Fingerprint = verified->Fingerprint;
    row.KeyId = k.KeyId;
    row.ServerKeyId = static_cast<int>(k.Id);
    row.Content = k.Content;
    row.KeyType = k.KeyType;
    row.Purpose = k.Purpose;
    const bool follow = k.Active && MayBeActivePublicKey(user, row.Fingerprint, row.KeyId);
    if (k.Active && !follow) log::Warning("[keys] the service's active key is not the key pair in use here; it is kept inactive", k.KeyId);
    row.IsActive = follow ? 1 : 0;
    auto id = crypto::AddListedPgpKey(row);
    if (id && follow) SetActivePublicKey(user, *id);
  }
}

std::optional<crypto::PgpKey> GetActivePublicKey(const store::KezUser& user) { return KeyById(user.ActivePublicKeyId); }
std::optional<crypto::PgpKey> GetActivePrivateKey(const store::KezUser& user) {
  return KeyById(user.ActivePrivateKeyId);
}

PrivateKeyCheck CheckPrivateKeySync() {
  auto [access, refresh] = store::GetKezAPIAccessToken();
  auto reply = GetPrivatePGPKeys(access, refresh);
  if (!reply.Ok()) {
    LogApiResponse("error", "GET", "keys/private_key", reply.Error ? reply.Error->ErrorDescription : "", reply.Status);
    return {};
  }
  KeepRenewedTokens(reply.Renewed);
  LogApiResponse("success", "GET", "keys/private_key", "", reply.Status);
  PrivateKeyCheck out;
  // A body without a key id (garbled) names no key to download.
  out.DownloadNeeded = reply.Value->Id > 0 && !crypto::GetPgpKeyByServerId(reply.Value->Id).has_value();
  out.Key = std::move(reply.Value);
  return out;
}

std::optional<PrivateKeySyncStatus> CheckPrivateKeySyncStatus() {
  auto [access, refresh] = store::GetKezAPIAccessToken();
  auto reply = GetPrivatePGPKeys(access, refresh);
  if (reply.Status != 200 && reply.Status != 204) {
    LogApiResponse("error", "GET", "keys/private_key", reply.Error ? reply.Error->ErrorDescription : "", reply.Status);
    return std::nullopt;
  }
  LogApiResponse("success", "GET", "keys/private_key", "", reply.Status);
  KeepRenewedTokens(reply.Renewed);
  PrivateKeySyncStatus out;
  if (reply.Status == 200 && reply.Value) {
    out.KeyFound = true;
    out.Synched = crypto::GetPgpKeyByServerId(reply.Value->Id).has_value();
  }
  return out;
}

void NotifyNewPrivateKey(push::Hub& hub, int64_t kez_user_id) {
  log::Info("NotifyNewPrivateKey", kez_user_id);
  if (!CheckPrivateKeySync().DownloadNeeded) {
    log::Info("don't need private key sync ");
    return;
  }
  log::Info("need private key sync");
  push::PublishEvent(hub, push::kSyncPrivateKey, nlohmann::json{{"new_private_key", true}});
}

std::string UidListJson(const store::KezUser& user, const std::vector<std::string>& addresses) {
  if (addresses.empty()) return "null";
  std::vector<pgp::PGPKeyUid> uids;
  for (const auto& a : addresses) uids.push_back({user.FirstName + " " + user.LastName, "", a});
  return pgp::ToJson(uids);
}

void AddExtraUserIdsToKey(const store::KezUser& user, const std::string& private_key, const std::string& passphrase) {
  for (const auto& address : AccountAddresses(user)) {
    if (address == user.PrimaryEmailAddress) continue;
    (void)pgp::AddUids(private_key, passphrase, UidListJson(user, {address}));
  }
}

Status AddUserIdToKey(const store::KezUser& user, const std::string& address, const std::string& passphrase) {
  auto key = GetActivePrivateKey(user);
  if (!key) return Ok();
  auto pair = pgp::AddUids(key->Content, passphrase, UidListJson(user, {address}));
  if (!pair) return Fail(pair.error());
  return ApplyKeyPair(user, *key, *pair, {}, {address});
}

Status DeleteUserIdFromKey(const store::KezUser& user, const std::string& address, const std::string& passphrase) {
  auto key = GetActivePrivateKey(user);
  log::Info("DeleteUserIdFromKey.Exe");
  if (!key) return Ok();
  auto pair = pgp::RemoveUids(key->Content, passphrase, UidListJson(user, {address}));
  if (!pair) {
    log::Error("kezpgp.RemoveUids error", pair.error().message);
    return Fail(pair.error());
  }
  log::Info("kezpgp.RemoveUids success", pair->UidEmails);
  return ApplyKeyPair(user, *key, *pair, {address});
}

Status SyncUidsToOpenPGPKey(const store::KezUser& user, crypto::PgpKey& private_key, const std::string& passphrase) {
  log::Info("SyncUidsToOpenPGPKey.Exec");
  const auto accounts = AccountAddresses(user);
  const auto on_key = KeyAddresses(private_key);
  // A user id the key carries already, word for word (a row whose addresses are not recorded
  // yet, such as an imported backup of the key), is kept with its signatures: signed anew, it
  // would be another text of a key the service holds as it is.
  std::vector<std::string> add = Missing(accounts, on_key);
  if (auto key = pgp::NewKeyFromArmored(private_key.Content)) {
    std::erase_if(add, [&](const std::string& address) {
      const std::string text = pgp::UserIdText({user.FirstName + " " + user.LastName, "", address});
      return std::find(key->UserIds().begin(), key->UserIds().end(), text) != key->UserIds().end();
    });
  }
  const auto remove = Missing(on_key, accounts);
  auto pair = pgp::SyncUids(private_key.Content, passphrase, UidListJson(user, add), UidListJson(user, remove));
  if (!pair) return Fail(pair.error());
  return ApplyKeyPair(user, private_key, *pair, remove, accounts);
}

bool CheckUidsNeedSync(push::Hub& hub, const store::KezUser& user) {
  log::Info("CheckUidsNeedSync.Exec");
  auto key = GetActivePrivateKey(user);
  if (!key) return false;
  const auto accounts = AccountAddresses(user);
  const auto on_key = KeyAddresses(*key);
  const bool needs_sync = !Missing(accounts, on_key).empty() || !Missing(on_key, accounts).empty();
  log::Info("CheckUidsNeedSync :: needsSync", needs_sync);
  if (!needs_sync) return false;
  std::string passphrase;
  if (auto settings = store::GetAccountSettingsByKezUserId(user.KezId)) {
    passphrase = store::GetPassphraseValue(*settings);
    log::Info("CheckUidsNeedSync:: Reading passphrase from account settings");
  }
  if (passphrase.empty()) {
    log::Error("CheckUidsNeedSync :: empty passphrase");
    PushSyncUid(hub);
    return true;
  }
  if (auto st = SyncUidsToOpenPGPKey(user, *key, passphrase); !st) {
    log::Error("SyncUidsToOpenPGPKey error", st.error().message);
    PushSyncUid(hub);
  }
  return true;
}

}  // namespace kez::service
