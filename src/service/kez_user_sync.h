// Mirroring of service user records into the local store: the logged-in user at login and on
// refresh, contacts during the contact import, and the owner of a mail address among the asking
// user and its friends. Everything runs on the caller's thread.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "service/api_records.h"
#include "store/email_account.h"
#include "store/kez_user.h"
#include "util/result.h"

namespace kez::service {

// What a new AccountSettings row takes from the configuration; start-up sets it once.
struct AccountSettingsDefaults {
  std::string Signature;
  std::string GlobalFont = "sans-serif";
};
void SetAccountSettingsDefaults(AccountSettingsDefaults defaults);

// The logged-in user's record: upserts the KezUser row by service id, then mirrors its mail
// accounts, creates its settings when missing and stores its keys. Returns the local Id (0 when
// the row could not be stored). A record without a service id (a garbled answer) changes nothing.
int64_t SyncKezUser(const model::KezUser& record);
// Copies the profile fields of the user's own record into the row and saves it. A record of
// another user (or without an id) changes nothing.
void SyncKezUserData(store::KezUser& user, const model::KezUser& record);
// How a local mail account that the service no longer lists goes, with everything stored for it
// (settings, folders, messages, files, jobs); bound at start-up. While none is bound such an
// account stays, and an error says so.
using EmailAccountRemover = std::function<Status(const store::EmailAccount&)>;
void SetEmailAccountRemover(EmailAccountRemover remover);

// Mirrors the service's mail accounts of `owner` by service id. Local accounts the list lacks
// are removed (through the bound remover) only when `listed` says the answer held the list and
// every entry carries a service id; entries without an id or address are skipped. A new account
// of the logged-in user gets settings from the highest-id incoming and outgoing servers.
void SyncEmails(const store::KezUser& owner, const std::vector<response::EmailAccount>& emails, bool listed);
// Creates the user's AccountSettings row with the defaults when there is none.
void CheckAccountSettings(const store::KezUser& user);

struct UpsertedKezUser {
  store::KezUser User;
  bool Changed = false;  // a stored contact whose compared fields differed; false for a new one
};
// A contact's record: upserts the row, then its mail accounts, keys and social-profile links.
// A user who uses this device himself (store::IsLocalKezUser) is answered with his row unchanged.
// Fails with the store's error of the row, or for a record without a service id.
Result<UpsertedKezUser> InsertOrUpdateKezUser(const model::KezUser& record);

// Whether the row shows the record's names, primary address, medium avatar and service-user flag.
bool Equal(const store::KezUser& user, const model::KezUser& record);

// The local user owning a mail account with that address (blanks trimmed at both ends, exact
// match otherwise), if it is `user` itself or one of its friends. No match gives the data
// layer's no-row error; a matched row without a local Id gives none.
Result<std::optional<store::KezUser>> LookupKezUserByEmail(const store::KezUser& user, const std::string& address);

}  // namespace kez::service
