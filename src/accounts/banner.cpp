// The banner's account block, read from the user, settings, key and account rows.
#include "accounts/banner.h"

#include <string>

#include "crypto/pgp_key.h"
#include "store/account_settings.h"
#include "store/email_account.h"
#include "store/kez_user.h"
#include "store/oauth_access_token.h"
#include "util/text.h"

namespace kez::accounts {
namespace {

// Only a key the user can be written to counts: the public e-mail key that is active now.
bool HasActivePublicEmailKey(int64_t kez_user_id) {
  // The conditions narrow the keys to the given user, and both flags and ids are compared as text
  // values.
  db::ListQuery q;
  q.filter = {{"PgpKeyKezUserId", db::V(std::to_string(kez_user_id))},
              {"Purpose", db::V("email")},
              {"KeyType", db::V("public")},
              {"IsActive", db::V("1")}};
  q.limit = -1;
  auto keys = crypto::GetAllPgpKey(q);
  // A query that fails counts as no key, so the banner still gets its line.
  return keys && !keys->empty();
}

}  // namespace

// Does all three required lookups before building any text, so the result is either the complete
// block or an empty string, never a block cut short.
std::string GetAccountWithSettingsMessage() {
  int64_t id = store::GetCurrentKezUserId();
  // An id of 0 means that nobody is logged in.
  if (id == 0) return "";
  auto user = store::GetKezUserByKezId(id);
  if (!user) return "";
  auto settings = store::GetAccountSettingsByKezUserId(id);
  if (!settings) return "";
  const std::string sep(35, '=');
  const std::string nl = "\r\n";
  std::string s = "Account info:" + nl + sep + nl;
  s += Sprintf("KEZ user id: %d", id) + nl;
  s += "Account status: " + user->KezUserStatus + nl;
  s += Sprintf("Public key available: %v", HasActivePublicEmailKey(id)) + nl;
  db::ListQuery q;
  q.filter = {{"EmailAccountKezUserId", db::V(std::to_string(id))}};
  q.limit = -1;
  // The line is left out both when the query fails and when there are no accounts, so a missing
  // line does not tell the two apart.
  if (auto accounts = store::GetAllEmailAccount(q); accounts && !accounts->empty()) {
    s += Sprintf("Email accounts number: %d", static_cast<int64_t>(accounts->size())) + nl;
  }
  s += sep + nl + "Application settings info:" + nl + sep + nl;
  // The settings are stored as numbers and only 1 counts as switched on; any other value is shown
  // as off.
  s += Sprintf("Always encrypt my email messages: %v", settings->EncryptEmail == 1) + nl;
  s += Sprintf("Always sign/verify my email messages: %v", settings->VerifyEmail == 1) + nl;
  s += Sprintf("Enter super-secret email passphrase after: %v", settings->RememberPassphraseDuration) + nl;
  s += Sprintf("Check for new email messages in: %d minutes", settings->CheckForNewEmailInterval) + nl;
  s += sep + nl;
  return s;
}

}  // namespace kez::accounts
