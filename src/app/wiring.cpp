// Start-up steps of the subsystems, registered at their hook points in start-up order.
// A subsystem that lands adds its step here (and its library to src/app/CMakeLists.txt).
#include "app/wiring.h"

#include "accounts/account_cleanup.h"
#include "accounts/banner.h"
#include "app/background_wiring.h"
#include "app/config.h"
#include "app/local_server.h"
#include "app/log_file.h"
#include "app/startup.h"
#include "crypto/pgp_key.h"
#include "jobs/task.h"
#include "net/http_client.h"
#include "pgp/armor.h"
#include "service/api_sdk.h"
#include "store/account_settings.h"
#include "store/oauth_access_token.h"
#include "store/register.h"
#include "store/secret_codec.h"
#include "util/log.h"
#include "util/runtime_settings.h"

namespace kez::app {

void WireStartup() {
  AddStartupHook(Stage::RegisterTables, "store tables", [] { return store::RegisterTables(); }, true);
  AddStartupHook(Stage::RegisterTables, "key store table", [] { return crypto::RegisterPgpKeyTable(); }, true);
  AddStartupHook(Stage::RegisterTables, "job table", [] { return jobs::RegisterTables(); }, true);

  // Installation settings the lower modules hold for themselves.
  AddStartupHook(Stage::ServiceClient, "HTTPS trust store", [] {
    net::SetCaFile(Config.CaFile);
    return Ok();
  });
  AddStartupHook(Stage::ServiceClient, "service address and client credentials", [] {
    return service::SetApiConfig(Config.KezRestApi.BaseUrl, Config.KezRestApi.ClientId, Config.KezRestApi.ClientSecret);
  });
  AddStartupHook(Stage::ServiceClient, "password key passphrase", [] {
    crypto::SetPasswordKeyPassphrase(Config.PasswordKeyPassphrase);
    return Ok();
  });
  AddStartupHook(Stage::ServiceClient, "armor comment", [] {
    pgp::SetArmorComment(Config.ProductUrl);
    return Ok();
  });
  // The mail store keeps secrets encrypted with the local password key pair, which it cannot
  // include itself, and remembered passphrases in a private folder of the session.
  AddStartupHook(Stage::ServiceClient, "mail store secrets and passphrase folder", [] {
    store::SetSecretCodec(crypto::EncryptEmailPassword, crypto::DecryptEmailPassword);
    store::SetPassphraseDir(store::DefaultPassphraseDir());
    SetRotateBannerSuffix([] { return accounts::GetAccountWithSettingsMessage(); });
    return Ok();
  });

  // Stores last run by versions before conversations existed download their mail again.
  AddStartupHook(Stage::Migration, "conversation migration", [] {
    if (auto st = accounts::MigrateToEmailConversation(runtime::Get("kez_mail_dir")); !st) {
      log::Error("migrateToEmailConversation:", st.error().message);
    }
    return Ok();
  });

  // The login of the last session carries over: the first stored login token becomes current.
  AddStartupHook(Stage::BackgroundWork, "current login token", [] {
    store::EnsureCurrentOauthAccessToken();
    return Ok();
  });

  WireBackgroundWork();

  AddStartupHook(Stage::PushHub, "push hub", [] { return StartPushHub(); });
  AddStartupHook(Stage::Servers, "local HTTP server, menu and browser", [] { return StartLocalServer(); });
}

}  // namespace kez::app
