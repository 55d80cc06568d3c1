// The composition root's bindings. A module that lands adds its table, its settings, the
// operations it implements and its routes here, and its library to src/app/CMakeLists.txt.
#include "app/wiring.h"

#include <algorithm>
#include <atomic>
#include <memory>

#include "accounts/autoconfig.h"
#include "accounts/banner.h"
#include "accounts/oauth.h"
#include "accounts/imap_connections.h"
#include "accounts/imap_dial.h"
#include "accounts/provider_catalogue.h"
#include "api/account_controller.h"
#include "app/background_wiring.h"
#include "app/config.h"
#include "app/log_file.h"
#include "app/oauth_installation.h"
#include "app/startup.h"
#include "app/update_check.h"
#include "contacts/import.h"
#include "contacts/address_book_import.h"
#include "contacts/tables.h"
#include "crypto/pgp_key.h"
#include "db/database.h"
#include "http/routes.h"
#include "jobs/background.h"
#include "jobs/task.h"
#include "net/http_client.h"
#include "pgp/armor.h"
#include "pgp/key_cache.h"
#include "service/current_login.h"
#include "service/device_notifications.h"
#include "service/device_registration.h"
#include "service/key_sync.h"
#include "service/kez_user_sync.h"
#include "service/api_sdk.h"
#include "store/kez_notification.h"
#include "store/account_settings.h"
#include "store/email_provider.h"
#include "store/register.h"
#include "store/secret_codec.h"
#include "store/version.h"
#include "sync/decryption.h"
#include "sync/idle_watchers.h"
#include "sync/reconcile.h"
#include "sync/sync_services.h"
#include "mailbox/removal.h"
#include "push/broadcasts.h"
#include "push/catalogue.h"
#include "store/kez_email.h"
#include <nlohmann/json.hpp>
#include "util/text.h"

namespace kez::app {

Status RegisterTables() {
  KEZ_CHECK(store::RegisterTables());
  KEZ_CHECK(crypto::RegisterPgpKeyTable());
  KEZ_CHECK(jobs::RegisterTables());
  KEZ_CHECK(db::Register(store::Version::Table()));
  KEZ_CHECK(contacts::RegisterTables());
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
  // Every IMAP connection of an account gives up on a silent server: 20 s to connect, 60 s per read.
  accounts::SetImapDeadlines({std::chrono::seconds(20), std::chrono::seconds(60)});
  // An unlocked private key stays in memory for ten minutes after the unlock, then is wiped.
  pgp::SetUnlockedKeyLifetime(pgp::kDefaultUnlockedKeyLifetime);
  // A first sync of a service user gives its settings the configured signature and font.
  service::SetAccountSettingsDefaults({Config.DefaultSignatureText, Config.DefaultGlobalFont});
  SetRotateBannerSuffix([] { return accounts::GetAccountWithSettingsMessage(); });
  // Every OAuth provider address and client credential comes from the installation file.
  accounts::SetOAuthInstallation(OAuthInstallationOf(Config));
  // Decrypted parts of incoming mail stay in a private folder of the cache; what an earlier run
  // left there is removed now.
  KEZ_CHECK(sync::SetDecryptedPartsRoot(folders.cache / "decrypted"));
  // A password configuration that finds no working servers answers the installation's text.
  accounts::AutoConfigOptions autoconfig;
  autoconfig.manual_setup_message = Config.EmailAccountManualSetupAutoConfigErrorMessage;
  accounts::SetAutoConfigOptions(autoconfig);
  // The download pass's page sizes and the one sender whose verification codes go to the service.
  sync::SyncLimits limits;
  limits.EmailPerPage = Config.EmailPerPage;
  limits.PrefetchEmailCount = Config.PrefetchEmailCount;
  limits.ServiceSenderAddress = Config.ServiceSenderAddress;
  sync::SetSyncLimits(limits);
  return Ok();
}

namespace {
std::atomic<jobs::RequestChannels*> attached_channels{nullptr};
}  // namespace

void AttachRequestChannels(jobs::RequestChannels* channels) { attached_channels = channels; }

namespace {
std::atomic<sync::IdleWatchers*> attached_idle{nullptr};
}  // namespace

void AttachIdleWatchers(sync::IdleWatchers* watchers) { attached_idle = watchers; }

static void BindSyncServices(push::Hub& hub) {
  // Until the list views land, new messages and conversations go out in their record forms.
  sync::SyncPushes pushes;
  pushes.BroadcastSingleEmail = [&hub](int64_t email_id) {
    if (auto row = store::GetKezEmailById(email_id)) push::PublishEvent(hub, push::kEmail, store::ToJson(*row));
  };
  pushes.BroadcastSingleConversation = [&hub](int64_t conversation_id, int64_t folder_id) {
    push::PublishEvent(hub, push::kConversation,
                       push::Dictionary({{"conversation_id", conversation_id}, {"folder_id", folder_id}}));
  };
  pushes.BroadcastEmailStatusNotification = [&hub](const store::KezEmail& e, const store::KezEmailData& d) {
    push::BroadcastEmailStatusNotification(hub, e, d);
  };
  pushes.BroadcastEmailFolderWithConversationTotal = [&hub](const store::EmailFolder& f, int64_t account_id) {
    push::BroadcastEmailFolderWithConversationTotal(hub, f, account_id);
  };
  pushes.BroadcastAuthenticationFailed = [&hub](const store::EmailAccount& a) {
    push::PublishEvent(hub, push::kEmailAuthenticationFailed,
                       push::Dictionary({{"success", false},
                                         {"email_account_id", a.Id},
                                         {"email_address", a.EmailAccountEmail},
                                         {"use_oauth", false}}));
  };
  sync::SetSyncPushes(std::move(pushes));
  sync::SyncRequests requests;
  requests.PublishEmailSyncRequest = [](int64_t user, int64_t account, const std::vector<store::EmailFolder>& folders) {
    auto* channels = attached_channels.load();
    if (!channels) return;
    jobs::EmailSyncRequestEvent e;
    e.UserId = user;
    e.EmailAccountId = account;
    for (const auto& f : folders) e.Folders.push_back({f.Id, f.FolderEmailAccountId, f.Identifier, f.FullName});
    channels->PublishEmailSyncRequest.Put(std::move(e));
  };
  requests.PublishPendingEmailHeaderDownloadProcess = [](int64_t user, int64_t account, int64_t folder,
                                                         const std::vector<int64_t>& ids) {
    if (auto* channels = attached_channels.load())
      channels->PublishPendingEmailHeaderDownloadProcess.Put({user, account, folder, ids});
  };
  requests.RemoveStaleCopy = [&hub](const store::KezEmail& e, const store::EmailAccount& account) {
    mailbox::DeleteSingleKezEmail(e, store::GetEmailDir(account), true, hub);
  };
  sync::SetSyncRequests(std::move(requests));
}

jobs::Operations MakeOperations(push::Hub& hub) {
  BindSyncServices(hub);
  jobs::Operations ops;
  // Mail synchronisation: the follow-up of every download pass reconciles the same folders.
  ops.SyncAllEmails = [](int64_t user, int64_t account, const std::vector<jobs::EmailFolderRef>& folders) {
    std::vector<int64_t> ids;
    for (const auto& f : folders) ids.push_back(f.Id);
    sync::SyncAllEmails(user, account, ids);
  };
  ops.StartImapIdle = [](int64_t user) {
    if (auto* w = attached_idle.load()) w->StartForUser(user);
  };
  ops.ResetImapIdleConnections = [] {
    if (auto* w = attached_idle.load()) w->StopAll();
  };
  // Service identity.
  ops.ImportAllNotifications = service::ImportAllNotifications;
  ops.ProcessPendingNotifications = [] {
    if (auto* channels = attached_channels.load()) service::ProcessPendingNotifications(*channels);
  };
  ops.ProcessPendingDeviceNotification = [&hub](int64_t user, int64_t notification) {
    service::ProcessPendingDeviceNotification(hub, user, notification);
  };
  ops.NotifyNewPrivateKey = [&hub](int64_t user) { service::NotifyNewPrivateKey(hub, user); };
  ops.InstallKezUserDevice = [] {
    service::DeviceRegistrationSettings s;
    s.AppIdentifier = Config.KezInstallation.AppIdentifier;
    s.AppName = Config.AppName;
    s.AppVersion = Config.Version;
    s.ApiVersion = Config.KezInstallation.ApiVersion;
    service::InstallKezUserDevice(s);
  };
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
  // Contacts: one shared context, alive as long as the operations are.
  auto contacts_ctx = std::make_shared<contacts::Context>(hub);
  ops.ImportAllContacts = [contacts_ctx](int page) { contacts::ImportAllContacts(*contacts_ctx, page); };
  ops.FetchSingleContact = [contacts_ctx](int64_t contact) -> Status {
    return contacts::FetchSingleContact(*contacts_ctx, contact).error;
  };
  // The address-book import reads the provider's contacts through the OAuth utilities.
  contacts_ctx->ReadOauthContacts = [](const std::string& provider, const contacts::OauthToken& t) {
    auto r = accounts::GetOauthContacts(provider, {t.AccessToken, t.TokenType, t.RefreshToken, t.Expiry, {}});
    contacts::OauthContactsAnswer a;
    a.Status = r.Status;
    for (auto& c : r.Contacts) a.Contacts.push_back({c.FirstName, c.LastName, c.PrimaryEmail, c.ImageBase64, c.Uid});
    if (r.Err) a.Error = r.Err->message;
    return a;
  };
  contacts_ctx->RenewOauthToken = [](const std::string& provider,
                                     const std::string& refresh) -> Result<contacts::OauthToken> {
    auto r = accounts::GetClientAccessTokenByRefreshToken(provider, refresh);
    if (!r) return Fail(r.error());
    return contacts::OauthToken{r->AccessToken, r->RefreshToken, r->TokenType, r->Expiry};
  };
  ops.TriggerContactPermission = [contacts_ctx](bool force) {
    return contacts::TriggerContactPermission(*contacts_ctx, force);
  };
  // The contact import stores each contact through the identity sync's user upsert.
  contacts::SetIdentityOps({[](const service::model::KezUser& record) -> Result<contacts::KezUserUpsert> {
                              auto u = service::InsertOrUpdateKezUser(record);
                              if (!u) return Fail(u.error());
                              return contacts::KezUserUpsert{u->User, u->Changed};
                            },
                            service::InitializeLastNotificationSyncTime});
  // A contact notification imports the requested contacts or fetches the one who accepted.
  ops.ProcessContactDeviceNotification = [contacts_ctx](int64_t notification, int64_t contact) {
    service::ProcessContactDeviceNotification(
        notification, contact,
        {[contacts_ctx](const std::string& kind) { return contacts::ImportAllContactsByType(*contacts_ctx, kind).status; },
         [contacts_ctx](int64_t id) { return contacts::FetchSingleContact(*contacts_ctx, id).error; }});
  };
  // Service identity.
  ops.SyncPopularEmailProviders = [] { accounts::SyncPopularEmailProviders(); };
  return ops;
}

const std::vector<std::string>& OperationsNotBuiltYet() {
  static const std::vector<std::string> later = {
      // Mail synchronisation.
      "FetchAllEmails", "FetchAllEmailFolders", "FetchAllEmailFoldersForEmailAccount", "FetchAllEmailFoldersStatus",
      "SynchEncryptedEmailsWithImap", "ProcessPendingEmailsHeaderBatchDownload",
  };
  return later;
}

Status CheckOperations(const jobs::Operations& ops) {
  KEZ_CHECK(sync::CheckSyncBindings());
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
