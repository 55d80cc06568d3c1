// The roads that add a mail account to the logged-in user (by password, re-run of the automatic
// set-up, by an OAuth code) and the removal of an account with everything stored for it.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "accounts/autoconfig.h"
#include "service/api_records.h"
#include "store/email_account.h"
#include "store/kez_user.h"
#include "util/result.h"

namespace kez::accounts {

// What the set-up and removal roads reach outside this module; bound by the composition root.
struct SetupServices {
  // Puts a program event {"type", "data"} on the push queue.
  std::function<void(std::string_view type, const nlohmann::json& data)> publish;
  // Queues the first fetch of a freshly authenticated account (INBOX first, prefetch, IDLE);
  // a fetch already waiting or running for it is not queued again.
  std::function<Status(int64_t kez_user_id, int64_t account_id)> first_fetch;
  // Asks for the import of the user's service-held encrypted messages.
  std::function<void(int64_t kez_user_id, const std::string& triggered_by)> import_encrypted;
  // Starts and stops the account's IDLE watchers.
  std::function<void(int64_t account_id)> start_idle;
  std::function<void(int64_t account_id)> stop_idle;
};
void SetSetupServices(SetupServices services);
// The names of the services above that are not bound.
std::vector<std::string> UnboundSetupServices(const SetupServices& services);

// The service's refusal of a call: its status and error record, passed on to the caller.
struct ServiceRefusal {
  int Status = 0;
  service::error::CommonError Error;
};

// ---- by password ----

struct PasswordSetup {
  std::string Email;     // trimmed
  std::string Personal;  // trimmed
  std::string Password;  // as typed
  // The passphrase kept in the caller's web session, or empty.
  std::string SessionPassphrase;
};

// Outcome of adding or re-configuring an account by password.
struct PasswordSetupOutcome {
  std::optional<ServiceRefusal> Refused;  // the service refused the address: nothing was stored
  std::optional<std::string> StoreError;  // the account row could not be stored
  bool NotFound = false;                  // re-run: no such account of the user
  store::EmailAccount Account;
  std::string ViewText;  // the account's short view (JSON text), taken before the set-up ran
  std::optional<std::string> SetupError;   // the automatic set-up failed with this text
};

// Registers the address with the service, stores the account, adds the address to the user's
// key pair, runs the automatic set-up with live logins and, when it worked, queues the first
// fetch. Progress goes out as "EMAIL_SETUP_MANUAL" events; "SYNC_UID" last when the key pair
// could not take the address.
PasswordSetupOutcome AddPasswordAccount(const PasswordSetup& request);

// Runs the automatic set-up again for the user's account `account_id` under the request's
// address and password; the account row itself is not changed.
PasswordSetupOutcome RerunPasswordSetup(int64_t account_id, const PasswordSetup& request);

// ---- by OAuth ----

struct OauthSetup {
  std::string Code;
  std::string Provider;      // "google", "microsoft", "yahoo", "aol"
  int64_t AccountId = 0;     // > 0: re-authorise that account of the user
  std::string SessionPassphrase;
  // The form's address and display name, read only for "google", whose road reads no profile.
  std::string Email;
  std::string Personal;
};
// A whole answer of the OAuth road: its status and JSON body (empty: no body).
struct SetupAnswer {
  int Status = 0;
  std::string Body;
};
// Exchanges the code for the provider's token, takes the mailbox address from the provider's
// own profile or id token (for "google" from the form, refused when the grant's id token names
// another mailbox), and then re-authorises the user's account, adds a new account
// (service registration, row, OAuth settings, key pair, first fetch) or takes over an address
// the service already knows when it is one of the user's accounts.
SetupAnswer SetUpByOauthCode(const OauthSetup& request);

// ---- removal ----

// Removes the account and everything stored for it: IDLE watchers, IMAP connections, folders,
// messages with their content records, attachments and recipients, outbox rows, conversation
// links, the mail folder on disk, its server settings and the account row.
Status RemoveEmailAccountData(const store::EmailAccount& account);

// The passphrase to change the user's key pair with: the session's, else the remembered one of
// the user's settings; logged with `context`.
std::string PassphraseFor(const store::KezUser& user, const std::string& session_passphrase, const std::string& context);

// Pushes "SYNC_UID" (the web application asks the user to synchronise the key's user ids).
void PushSyncUid();
// Queues the account's first fetch and asks for the import of the user's service-held messages
// (`triggered_by` names why).
void QueueFirstFetch(int64_t kez_user_id, int64_t account_id, const std::string& triggered_by);
// Starts or stops the account's IDLE watchers.
void StartIdle(int64_t account_id);
void StopIdle(int64_t account_id);
// The account's servers changed and log in again: its pooled connections to the old servers are
// forgotten and its watchers stopped and started again on the settings as now stored.
void RestartIdleOnNewServers(int64_t account_id);

}  // namespace kez::accounts
