// The composition root's bindings. A module that lands adds its table, its settings, the
// operations it implements and its routes here, and its library to src/app/CMakeLists.txt.
#include "app/wiring.h"

#include <algorithm>

#include "accounts/autoconfig.h"
#include "accounts/banner.h"
#include "accounts/imap_connections.h"
#include "accounts/provider_catalogue.h"
#include "api/account_controller.h"
#include "app/background_wiring.h"
#include "app/config.h"
#include "app/log_file.h"
#include "app/oauth_installation.h"
#include "app/startup.h"
#include "app/update_check.h"
#include "crypto/pgp_key.h"
#include "db/database.h"
#include "http/routes.h"
#include "jobs/background.h"
#include "jobs/task.h"
#include "net/http_client.h"
#include "pgp/armor.h"
#include "service/current_login.h"
#include "service/api_sdk.h"
#include "store/kez_notification.h"
#include "store/account_settings.h"
#include "store/email_provider.h"
#include "store/register.h"
#include "store/secret_codec.h"
#include "store/version.h"
#include "util/text.h"

namespace kez::app {

Status RegisterTables() {
  KEZ_CHECK(store::RegisterTables());
  KEZ_CHECK(crypto::RegisterPgpKeyTable());
  KEZ_CHECK(jobs::RegisterTables());
  KEZ_CHECK(db::Register(store::Version::Table()));
  KEZ_CHECK(store::RegisterEmailProviderTables());
  return db::Register(store::KezNotification::Table());
}

Status BindModuleSettings(const UserFolders& folders) {
  net::SetCaFile(Config.CaFile);
  KEZ_CHECK(service::SetApiConfig(Config.KezRestApi.BaseUrl, Config.KezRestApi.ClientId, Config.KezRestApi.ClientSecret));
  crypto::SetPasswordKeyPassphrase(Config.PasswordKeyPassphrase);
  pgp::SetArmorComment(Config.ProductUrl);
  // The mail store keeps secrets encrypted with the local password key pair, which it cannot
  // include itself, and remembered passphrases in a private folder of the session.
  store::SetSecretCodec(crypto::EncryptEmailPassword, crypto::DecryptEmailPassword);
  store::SetPassphraseDir(store::DefaultPassphraseDir());
  // An exported key's content goes to the service under the current login.
  crypto::SetKeyContentUploader(service::UploadKeyContent);
  // A re-exported public key goes to the service's key directory as a new key.
  crypto::SetNewKeyUploader(service::UploadNewKey);
  SetRotateBannerSuffix([] { return accounts::GetAccountWithSettingsMessage(); });
  // Every OAuth provider address and client credential comes from the installation file.
  accounts::SetOAuthInstallation(OAuthInstallationOf(Config));
  // A password configuration that finds no working servers answers the installation's text.
  accounts::AutoConfigOptions autoconfig;
  autoconfig.manual_setup_message = Config.EmailAccountManualSetupAutoConfigErrorMessage;
  accounts::SetAutoConfigOptions(autoconfig);
  return Ok();
}

jobs::Operations MakeOperations(push::Hub& hub) {
  jobs::Operations ops;
  // Account IMAP connections tell the web application about accounts that keep failing to log in.
  accounts::ImapConnectionOptions imap;
  imap.hub = &hub;
  accounts::SetImapConnectionOptions(imap);
  // Application core.
  ops.CheckForUpdate = [&hub](bool force) -> Status {
    auto r = CheckForUpdate(force, DefaultUpdateCheckOptions(hub));
    if (!r) return Fail(r.error());
    return Ok();
  };
  // Service identity.
  ops.SyncPopularEmailProviders = [] { accounts::SyncPopularEmailProviders(); };
  return ops;
}

const std::vector<std::string>& OperationsNotBuiltYet() {
  static const std::vector<std::string> later = {
      // Mail synchronisation.
      "FetchAllEmails", "FetchAllEmailFolders", "FetchAllEmailFoldersForEmailAccount", "FetchAllEmailFoldersStatus",
      "SyncAllEmails", "SynchEncryptedEmailsWithImap", "StartImapIdle", "ProcessPendingEmailsHeaderBatchDownload",
      "ResetImapIdleConnections",
      // Contacts.
      "ImportAllContacts", "FetchSingleContact", "TriggerContactPermission",
      // Service identity.
      "ImportAllNotifications", "ProcessPendingNotifications", "ProcessContactDeviceNotification",
      "ProcessPendingDeviceNotification", "NotifyNewPrivateKey", "InstallKezUserDevice",
  };
  return later;
}

Status CheckOperations(const jobs::Operations& ops) {
  const auto& later = OperationsNotBuiltYet();
  const auto unbound = jobs::UnboundOperations(ops);
  std::vector<std::string> missing, stale;
  for (const auto& name : unbound) {
    if (std::find(later.begin(), later.end(), name) == later.end()) missing.push_back(name);
  }
  for (const auto& name : later) {
    if (std::find(unbound.begin(), unbound.end(), name) == unbound.end()) stale.push_back(name);
  }
  if (!missing.empty()) return Fail(ErrorKind::Invalid, "missing binding of the operations " + Join(missing, ", "));
  if (!stale.empty()) {
    return Fail(ErrorKind::Invalid, "operations bound but still listed as not built: " + Join(stale, ", "));
  }
  return Ok();
}

Status BindRoutes(http::Router& router, push::Hub& hub, jobs::Background& background) {
  KEZ_CHECK(api::BindAccountRoutes(router, background.Cron(), background.Queue()));
  return Ok();
}

}  // namespace kez::app
