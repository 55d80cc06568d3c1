// Service user records to local rows: the user row, its mail accounts with the first settings of
// the logged-in user's new accounts, its account settings, and the owner lookup by address.
#include "service/kez_user_sync.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "service/key_sync.h"
#include "service/social_links.h"
#include "store/account_settings.h"
#include "store/email_account.h"
#include "store/email_settings.h"
#include "store/oauth_access_token.h"
#include "store/device_users.h"
#include "util/bound_value.h"
#include "util/log.h"
#include "util/text.h"

namespace kez::service {
namespace {

BoundValue<AccountSettingsDefaults> g_defaults;

// The lookup by service id and the insert of a missing row go together, so that two imports (or
// an import and a login) that meet one new service user store him once.
std::mutex g_rows_mu;

// The fields every sync writes (the primary address and the one-time-password flag differ).
void WriteProfile(store::KezUser& u, const model::KezUser& r) {
  u.FirstName = r.FirstName;
  u.LastName = r.LastName;
  u.AvatarUrl = r.Avatar.Original;
  u.MediumAvatarUrl = r.Avatar.Medium;
  u.IsKezUser = r.KezUser ? 1 : 0;
  u.FullyTrustedBy = static_cast<int>(r.Trusted.FullyTrustedBy);
  u.PartiallyTrusts = static_cast<int>(r.Trusted.PartiallyTrusts);
  u.FullyTrusts = static_cast<int>(r.Trusted.FullyTrusts);
  u.KezUserStatus = r.Status;
}

void WriteAccountFields(store::EmailAccount& a, const response::EmailAccount& r, int owner_kez_id) {
  a.EmailAccountKezEmailAccountId = r.Id;
  a.EmailAccountEmail = r.Address;
  a.EmailAccountKezUserId = owner_kez_id;
  a.EmailAccountPersonalString = r.Personal;
  a.EmailAccountIsPrimary = r.Primary ? 1 : 0;
}

// The first settings of a new account: the highest-id server of each direction (the first of
// equal ids), never one with an id of 0 or below. No passwords and no tokens.
store::EmailSettings FirstSettings(int64_t account_id, const response::EmailAccount& r) {
  std::optional<response::EmailServer> incoming, outgoing;
  for (const auto& raw : r.Email_servers) {
    response::EmailServer s = store::FixEmailServerLegacyData(raw);
    const std::string type = ToLower(s.ServerType);
    if (type == "incoming" && s.Id > (incoming ? incoming->Id : 0)) incoming = s;
    if (type == "outgoing" && s.Id > (outgoing ? outgoing->Id : 0)) outgoing = s;
  }
  store::EmailSettings st;
  st.EmailAccountId = account_id;
  st.EmailAddress = r.Address;
  if (incoming) {
    st.IncomingServerType = incoming->ServerType;
    st.IncomingUsername = incoming->Username;
    st.IncomingServerHost = incoming->Hostname;
    st.IncomingServerPort = static_cast<int>(incoming->Port);
    st.IncomingSecurityType = incoming->SslLevel;
    st.KezIncomingId = static_cast<int>(incoming->Id);
  }
  if (outgoing) {
    st.OutgoingServerType = outgoing->ServerType;
    st.OutgoingUsername = outgoing->Username;
    st.OutgoingServerHost = outgoing->Hostname;
    st.OutgoingServerPort = static_cast<int>(outgoing->Port);
    st.OutgoingSecurityType = outgoing->SslLevel;
    st.KezOutgoingId = static_cast<int>(outgoing->Id);
  }
  return st;
}

BoundValue<EmailAccountRemover> g_remover;

void RemoveAccount(const store::EmailAccount& a) {
  const EmailAccountRemover remover = g_remover.Get();
  if (!remover) {
    log::Error("[SyncEmails]", a.EmailAccountEmail, "no longer listed, but no account removal is bound; kept");
    return;
  }
  if (auto st = remover(a); !st) log::Error("[SyncEmails]", a.EmailAccountEmail, "removal:", st.error().message);
}

}  // namespace

void SetAccountSettingsDefaults(AccountSettingsDefaults defaults) { g_defaults.Set(std::move(defaults)); }

int64_t SyncKezUser(const model::KezUser& record) {
  if (record.Id <= 0) {
    log::Error("[SyncKezUser] the service's user record carries no id; nothing stored");
    return 0;
  }
  store::KezUser user;
  {
    std::lock_guard lock(g_rows_mu);
    auto found = store::GetKezUserByKezId(record.Id);
    if (found) user = *found;
    else user.KezId = static_cast<int>(record.Id);
    WriteProfile(user, record);
    user.PrimaryEmailAddress = record.PrimaryEmailAddress;
    user.Otp = record.Otp;
    if (found) (void)store::UpdateKezUserById(user);
    else if (!store::AddKezUser(user)) user.Id = 0;
  }
  SyncEmails(user, record.Emails, record.EmailsListed);
  CheckAccountSettings(user);
  SyncPGPKeys(user, record.PgpKeys);
  return user.Id;
}

void SyncKezUserData(store::KezUser& user, const model::KezUser& record) {
  if (record.Id <= 0 || record.Id != user.KezId) {
    log::Error("[SyncKezUserData]", user.KezId, "the record is not this user's; nothing changed");
    return;
  }
  WriteProfile(user, record);
  user.PrimaryEmailAddress = record.PrimaryEmailAddress;
  (void)store::UpdateKezUserById(user);
}

void SetEmailAccountRemover(EmailAccountRemover remover) { g_remover.Set(std::move(remover)); }

void SyncEmails(const store::KezUser& owner, const std::vector<response::EmailAccount>& emails, bool listed) {
  const bool complete = listed && std::all_of(emails.begin(), emails.end(), [](const response::EmailAccount& e) {
                          return e.Id > 0 && !e.Address.empty();
                        });
  if (complete) {
    std::set<int64_t> ids;
    std::set<std::string> addresses;
    for (const auto& e : emails) {
      ids.insert(e.Id);
      addresses.insert(e.Address);
    }
    if (auto stored = store::GetEmailAccountsByKezUserId(owner.KezId, "")) {
      for (const auto& a : *stored) {
        // An address the list still holds under a new service id is updated below instead, so
        // its settings (logins, tokens) survive the change of id.
        if (ids.count(a.EmailAccountKezEmailAccountId) || addresses.count(a.EmailAccountEmail)) continue;
        RemoveAccount(a);
      }
    }
  } else {
    log::Info("[SyncEmails]", owner.KezId, "mail accounts not read as a whole list; nothing deleted");
  }

  for (const auto& e : emails) {
    if (e.Id <= 0 || e.Address.empty()) continue;
    int64_t account_id = 0;
    bool has_settings = false;
    auto same = store::GetEmailAccountsByKezUserId(owner.KezId, e.Address);
    if (same && !same->empty()) {
      log::Info("updating email account", e.Address);
      store::EmailAccount a = same->front();
      WriteAccountFields(a, e, owner.KezId);
      (void)store::UpdateEmailAccountById(a);
      account_id = a.Id;
      has_settings = store::GetEmailSettingsByEmailAccountId(a.Id).has_value();
    } else {
      log::Info("inserting email account", e.Address);
      store::EmailAccount a;
      WriteAccountFields(a, e, owner.KezId);
      a.EmailAccountEnabled = 1;
      a.ConversationViewEnabled = true;
      if (auto id = store::AddEmailAccount(a)) account_id = *id;
    }
    const bool logged_in_owner = owner.KezId == store::GetCurrentKezUserId();
    if (!logged_in_owner || account_id <= 0 || has_settings || e.Email_servers.empty()) continue;
    store::EmailSettings settings = FirstSettings(account_id, e);
    if (auto id = store::AddEmailSettings(settings); !id) log::Info("settings insert failed", id.error().message);
  }
}

void CheckAccountSettings(const store::KezUser& user) {
  if (store::GetAccountSettingsByKezUserId(user.KezId)) return;
  const AccountSettingsDefaults d = g_defaults.Get();
  store::AccountSettings s;
  s.KezAccountId = user.KezId;
  s.CheckForNewEmailInterval = 15;
  s.EncryptEmail = 1;
  s.VerifyEmail = 1;
  s.Signature = d.Signature;
  s.RememberPassphraseDuration = store::kRememberReboot;
  s.InviteAcceptNotification = 1;
  s.InviteRequestNotification = 1;
  s.GlobalFont = d.GlobalFont;
  (void)store::AddAccountSettings(s);
}

bool Equal(const store::KezUser& user, const model::KezUser& record) {
  return user.FirstName == record.FirstName && user.LastName == record.LastName &&
         user.PrimaryEmailAddress == record.PrimaryEmailAddress && user.MediumAvatarUrl == record.Avatar.Medium &&
         user.IsKezUser == (record.KezUser ? 1 : 0);
}

Result<UpsertedKezUser> InsertOrUpdateKezUser(const model::KezUser& record) {
  if (record.Id <= 0) return Fail(ErrorKind::Invalid, "the service's user record carries no id");
  UpsertedKezUser out;
  {
    std::lock_guard lock(g_rows_mu);
    if (auto found = store::GetKezUserByKezId(record.Id)) {
      out.User = *found;
      // Someone's view of a user of this device (his status as their contact, the addresses and
      // keys they are shown) is not his own record: his row, accounts and keys stay as he left them.
      if (store::IsLocalKezUser(found->KezId)) {
        log::Info("[InsertOrUpdateKezUser]", record.Id, "uses this device; a contact record leaves his rows");
        return out;
      }
      const bool same = Equal(out.User, record);
      WriteProfile(out.User, record);
      if (!record.PrimaryEmailAddress.empty()) out.User.PrimaryEmailAddress = record.PrimaryEmailAddress;
      KEZ_CHECK(store::UpdateKezUserById(out.User));
      out.Changed = !same;
    } else {
      out.User.KezId = static_cast<int>(record.Id);
      WriteProfile(out.User, record);
      out.User.PrimaryEmailAddress = record.PrimaryEmailAddress;
      auto id = store::AddKezUser(out.User);
      if (!id) return Fail(id.error());
    }
  }
  SyncEmails(out.User, record.Emails, record.EmailsListed);
  SyncPGPKeys(out.User, record.PgpKeys);
  SyncSocialMedias(out.User.KezId, record.VerificationLinks, record.VerificationLinksListed);
  return out;
}

Result<std::optional<store::KezUser>> LookupKezUserByEmail(const store::KezUser& user, const std::string& address) {
  const size_t first = address.find_first_not_of(' ');
  const std::string trimmed =
      first == std::string::npos ? std::string() : address.substr(first, address.find_last_not_of(' ') - first + 1);
  auto row = db::QueryOne<store::KezUser>(
      "SELECT kez_user.* FROM email_account INNER JOIN kez_user ON kez_user.kez_id = "
      "email_account.email_account_kez_user_id WHERE email_account.email_account_email = ? AND (kez_user.id = ? OR "
      "kez_user.id IN (SELECT friend_user_id FROM friendship WHERE user_id = ?)) LIMIT 1",
      {db::V(trimmed), db::V(user.Id), db::V(user.Id)});
  if (!row) return Fail(row.error());
  if (row->Id < 1) return std::optional<store::KezUser>();
  return std::optional<store::KezUser>(std::move(*row));
}

}  // namespace kez::service
