// The account views: unread mail per account, the mail accounts with their set-up state, trusted
// contacts, notifications, keys, and the application settings with their defaults.
#include "api/account_summary.h"

#include <nlohmann/json.hpp>

#include "accounts/account_views.h"
#include "contacts/settings.h"
#include "crypto/pgp_key.h"
#include "mailbox/unread_count.h"
#include "outgoing/signature_attachment.h"
#include "service/login.h"
#include "store/email_settings.h"
#include "store/kez_notification.h"
#include "util/log.h"

namespace kez::api {
namespace {

// Gives one object per account that the count returns. With no counts the result is an empty JSON
// array and not null, so both summaries can pass it on unchecked.
nlohmann::ordered_json UnreadEmails(int64_t kez_user_id) {
  nlohmann::ordered_json unread = nlohmann::ordered_json::array();
  for (const auto& c : mailbox::GetUnreadEmailCount(kez_user_id)) {
    nlohmann::ordered_json e;
    e["email_account_id"] = c.EmailAccountId;
    e["total"] = c.Total;
    unread.push_back(std::move(e));
  }
  return unread;
}

// The user's mail accounts as the account list shows them, primary first.
std::vector<accounts::EmailAccountListItem> AccountList(int64_t kez_user_id) {
  // A failed read is logged and then looks like a user without accounts: both summaries are still
  // answered, with empty account lists.
  auto rows = accounts::GetAllEmailAccountWithSettings(kez_user_id, "");
  if (!rows) {
    log::Error("[account views] accounts:", rows.error().message);
    return {};
  }
  // The list read is followed by one more lookup per account, because accounts::ToJson gets only
  // the row and the signature pictures have to be in it by then.
  for (auto& r : *rows) r.SignatureAttachments = outgoing::SignatureAttachmentsJson(r.Id, kez_user_id);
  return std::move(*rows);
}

// Tells only that a settings value was found for the account. It does not look into the settings
// or try a server login.
bool HasEmailSettings(int64_t account_id) { return store::GetEmailSettingsByEmailAccountId(account_id).has_value(); }

// Only an empty string takes the fallback; a value of blanks is kept as it is.
std::string OrDefault(const std::string& value, const std::string& fallback) {
  return value.empty() ? fallback : value;
}

}  // namespace

// Collects the counts from the modules and leaves the JSON to service::AccountSummary. The counts
// hold pointers to `unread` and to elements of `views`, so both must stay alive and unchanged
// until that call returns.
nlohmann::ordered_json LoginAccountSummary(const service::model::KezUser& user) {
  nlohmann::ordered_json unread = UnreadEmails(user.Id);
  service::SummaryCounts counts;
  // The login answers the accounts in the list form GET /api/account gives, so the web
  // application learns at once which account's server login failed.
  const auto rows = AccountList(user.Id);
  std::vector<nlohmann::ordered_json> views;
  views.reserve(rows.size());
  for (const auto& a : rows) views.push_back(accounts::ToJson(a));
  // A second loop on purpose: the addresses are taken once `views` is complete. Taking them while
  // it still grows would tie them to the reserve above, since a reallocation leaves them dangling.
  for (size_t i = 0; i < rows.size(); ++i) counts.Accounts.push_back({rows[i].Id, rows[i].EmailAccountEmail, &views[i]});
  counts.UnreadEmails = &unread;
  // user.Id is the service's id, while the trust counters are kept under the local id, hence the
  // translation. Without a local record both counters keep their initial values.
  if (auto local = store::GetKezUserByKezId(user.Id)) {
    contacts::FilterMap full{{"user_id", std::to_string(local->Id)}}, partial = full;
    counts.FullyTrusted = contacts::GetTrustedContactsTotal(full, "full");
    counts.MostlyTrusted = contacts::GetTrustedContactsTotal(partial, "partial");
  }
  // Status above 0 selects the read notifications; AccountSummary below asks for Status 0 instead.
  // A failed count is answered as 0.
  auto read = store::GetAllKezNotificationTotal({{"Status__gt", db::V(int64_t{0})}, {"KezUserId", db::V(user.Id)}});
  counts.TotalNotification = read.value_or(0);
  return service::AccountSummary(user, counts);
}

// Builds the view from the service's record and goes through the account list once, filling the
// primary account, the set-up states and the full list together.
nlohmann::ordered_json AccountSummary(const service::model::KezUser& user, int64_t current_user,
                                      const contacts::FilterMap& contact_filter) {
  nlohmann::ordered_json j;
  j["id"] = user.Id;
  // The status "verified" is enough even when the flag of the record is not set.
  j["kez_user"] = user.KezUser || user.Status == "verified";
  j["service_id"] = user.ServiceId;
  nlohmann::ordered_json avatar;
  avatar["default"] = user.Avatar.Default;
  avatar["thumb"] = user.Avatar.Thumb;
  avatar["small"] = user.Avatar.Small;
  avatar["medium"] = user.Avatar.Medium;
  avatar["original"] = user.Avatar.Original;
  j["avatar_urls"] = std::move(avatar);
  j["first_name"] = user.FirstName;
  j["last_name"] = user.LastName;
  j["company_name"] = user.CompanyName;
  j["status"] = user.Status;
  j["primary_email_address"] = user.PrimaryEmailAddress;

  // `primary` stays null when no account has the primary address. The other two start as arrays so
  // that a user without accounts gets [] for them.
  nlohmann::ordered_json primary = nullptr, statuses = nlohmann::ordered_json::array(),
                         list = nlohmann::ordered_json::array();
  bool settings_ok = false;
  for (const auto& a : AccountList(user.Id)) {
    const bool has_settings = HasEmailSettings(a.Id);
    nlohmann::ordered_json s;
    s["email_account_id"] = a.Id;
    s["status"] = has_settings;
    statuses.push_back(std::move(s));
    auto aj = accounts::ToJson(a);
    // Compared byte for byte: an address differing only in letter case is another account.
    if (a.EmailAccountEmail == user.PrimaryEmailAddress) {
      // A copy, because `aj` is moved into the list below. If two accounts match, the later one
      // becomes the primary, but the flag stays true once either has settings.
      primary = aj;
      settings_ok = settings_ok || has_settings;
    }
    list.push_back(std::move(aj));
  }
  j["primary_email"] = std::move(primary);
  j["email_settings_ok"] = settings_ok;
  j["pgp_key_ok"] = service::HasActivePublicEmailKey(user);
  j["auth_code"] = "";
  j["email_settings_statuses"] = std::move(statuses);
  j["email_accounts"] = std::move(list);
  j["unread_emails"] = UnreadEmails(user.Id);
  j["otp"] = user.Otp;
  // Counted for the current login and not for the user being shown, whose id may be different.
  auto unread = store::GetAllKezNotificationTotal({{"Status", db::V(int64_t{0})}, {"KezUserId", db::V(current_user)}});
  j["total_notification"] = unread.value_or(0);
  if (auto local = store::GetKezUserByKezId(user.Id)) {
    contacts::FilterMap full = contact_filter;
    // Written after the request's filter was copied, so a "user_id" in that filter is replaced by
    // the shown user's local id.
    full["user_id"] = std::to_string(local->Id);
    contacts::FilterMap partial = full;
    j["fully_trusted"] = contacts::GetTrustedContactsTotal(full, "full");
    j["mostly_trusted"] = contacts::GetTrustedContactsTotal(partial, "partial");
  }
  return j;
}

// Works on the local record: user.Id is the local id for the trust counters, user.KezId the
// service id for accounts and signature pictures.
nlohmann::ordered_json AccountSettingsView(const store::AccountSettings& s, const store::KezUser& user,
                                           const std::string& default_global_font) {
  nlohmann::ordered_json j;
  j["invite_accept_notification"] = s.InviteAcceptNotification;
  j["invite_request_notification"] = s.InviteRequestNotification;
  j["encrypt_email"] = s.EncryptEmail;
  j["verify_email"] = s.VerifyEmail;
  j["theme"] = OrDefault(s.Theme, "light");
  j["remember_passphrase_duration"] = s.RememberPassphraseDuration;
  j["check_for_new_email_interval"] = s.CheckForNewEmailInterval;
  j["signature"] = s.Signature;
  j["signature_type"] = OrDefault(s.SignatureType, "global");
  // Account id 0 stands for the global signature. parse throws on invalid JSON, so the text must
  // be a JSON document even when there are no pictures.
  j["signature_attachments"] = nlohmann::ordered_json::parse(outgoing::SignatureAttachmentsJson(0, user.KezId));
  j["display_density"] = OrDefault(s.DisplayDensity, "list_view_comfortable");
  j["font_settings_type"] = OrDefault(s.FontSettingsType, "global");
  j["compose_email_font_family"] = OrDefault(s.ComposeEmailFontFamily, accounts::kDefaultComposeFont);
  j["message_list_font_settings"] = OrDefault(s.MessageListFontSettings, accounts::kDefaultTextFont);
  j["message_view_font_settings"] = OrDefault(s.MessageViewFontSettings, accounts::kDefaultTextFont);
  j["global_font"] = OrDefault(s.GlobalFont, default_global_font);
  // -1 reports that the permission is unknown, because the settings could not be read or no row
  // exists yet.
  int64_t permission = -1;
  // The first test is for a successful read, the second for a row in it; dereferencing needs both.
  if (auto general = contacts::GetGeneralSettings(); general && *general) permission = (*general)->ContactPermissionAllowed;
  j["contact_permission_approved"] = permission;
  j["os"] = "windows";
  bool settings_ok = false;
  if (auto accounts = store::GetEmailAccountsByKezUserId(user.KezId, "")) {
    for (const auto& a : *accounts) {
      if (a.EmailAccountEmail == user.PrimaryEmailAddress && HasEmailSettings(a.Id)) settings_ok = true;
    }
  }
  j["email_settings_ok"] = settings_ok;
  // Id 0 means no key and skips the lookup. An id whose key cannot be loaded also gives false.
  j["pgp_key_ok"] = user.ActivePublicKeyId != 0 && crypto::GetPgpKeyById(user.ActivePublicKeyId).has_value();
  j["auth_code"] = "";
  j["otp"] = user.Otp;
  contacts::FilterMap full{{"user_id", std::to_string(user.Id)}}, partial = full;
  j["fully_trusted"] = contacts::GetTrustedContactsTotal(full, "full");
  j["mostly_trusted"] = contacts::GetTrustedContactsTotal(partial, "partial");
  return j;
}

}  // namespace kez::api
