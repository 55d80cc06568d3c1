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
#include "api/email_folders_controller.h"
#include "api/email_addresses_controller.h"
#include "api/email_servers_controller.h"
#include "accounts/account_setup.h"
#include "api/main_controller.h"
#include "app/application.h"
#include "api/contacts_controller.h"
#include "api/invitations_controller.h"
#include "api/sites_controller.h"
#include "api/log_controller.h"
#include "api/email_attachments_controller.h"
#include "app/database_init.h"
#include "api/signature_attachments_controller.h"
#include "api/notification_controller.h"
#include "api/oauth_controller.h"
#include "api/pgp_keys_controller.h"
#include "api/oauth2_controller.h"
#include "api/user_controller.h"
#include "api/version_controller.h"
#include "api/kez_emails_controller.h"
#include "api/conversations_controller.h"
#include "api/send_handler.h"
#include "app/background_wiring.h"
#include "app/config.h"
#include "app/hook_check.h"
#include "app/log_file.h"
#include "app/logout.h"
#include "app/oauth_installation.h"
#include "app/startup.h"
#include "app/tray.h"
#include "app/update_check.h"
#include "contacts/import.h"
#include "contacts/address_book_import.h"
#include "contacts/tables.h"
#include "contacts/context.h"
#include "store/oauth_access_token.h"
#include "crypto/pgp_key.h"
#include "db/database.h"
#include "http/routes.h"
#include "jobs/background.h"
#include "jobs/kinds.h"
#include "jobs/outgoing_kinds.h"
#include "mailbox/removal.h"
#include "outgoing/delivery.h"
#include "outgoing/server_copies.h"
#include "smtp/client.h"
#include "sync/folder_discovery.h"
#include "outgoing/send.h"
#include "outgoing/service_upload.h"
#include "outgoing/services.h"
#include "outgoing/sync_send.h"
#include "outgoing/tables.h"
#include "push/catalogue.h"
#include "jobs/task.h"
#include "mailbox/broadcasts.h"
#include "mailbox/body_preparation.h"
#include "sync/large_messages.h"
#include "sync/pending_bodies.h"
#include "mailbox/detail_views.h"
#include "mailbox/list_views.h"
#include "mailbox/operation_frame.h"
#include "mailbox/operations.h"
#include "net/http_client.h"
#include "pgp/armor.h"
#include "pgp/key.h"
#include "pgp/key_cache.h"
#include "service/current_login.h"
#include "service/device_notifications.h"
#include "service/device_registration.h"
#include "service/key_sync.h"
#include "service/kez_user_sync.h"
#include "service/login.h"
#include "service/post_login.h"
#include "service/api_sdk.h"
#include "store/email_account.h"
#include "store/email_attachment.h"
#include "store/folder_sync_state.h"
#include "store/kez_notification.h"
#include "store/oauth_access_token.h"
#include "store/account_settings.h"
#include "util/runtime_settings.h"
#include "store/email_provider.h"
#include "store/register.h"
#include "store/secret_codec.h"
#include "store/version.h"
#include "sync/decryption.h"
#include "sync/download_pass.h"
#include "sync/folder_status.h"
#include "sync/idle_watchers.h"
#include "util/attachment.h"
#include "sync/reconcile.h"
#include "sync/service_import.h"
#include "sync/sync_services.h"
#include "sync/fetch_requests.h"
#include "sync/folder_sync_context.h"
#include "sync/header_batch.h"
#include "push/broadcasts.h"
#include "push/catalogue.h"
#include "store/device_users.h"
#include "store/kez_email.h"
#include <nlohmann/json.hpp>
#include "util/log.h"
#include "util/text.h"

namespace kez::app {

Status RegisterTables() {
  KEZ_CHECK(store::RegisterTables());
  KEZ_CHECK(crypto::RegisterPgpKeyTable());
  KEZ_CHECK(jobs::RegisterTables());
  KEZ_CHECK(db::Register(store::Version::Table()));
  KEZ_CHECK(contacts::RegisterTables());
  KEZ_CHECK(store::RegisterEmailProviderTables());
  KEZ_CHECK(outgoing::RegisterTables());
  return db::Register(store::KezNotification::Table());
}

Status BindModuleSettings(const UserFolders& folders) {
  // An address the service no longer lists goes as a removal by the user does: with its folders,
  // messages, files, settings and jobs.
  service::SetEmailAccountRemover(accounts::RemoveEmailAccountData);
  net::SetCaFile(Config.CaFile);
  KEZ_CHECK(service::SetApiConfig(Config.KezRestApi.BaseUrl, Config.KezRestApi.ClientId, Config.KezRestApi.ClientSecret));
  crypto::SetPasswordKeyPassphrase(Config.PasswordKeyPassphrase);
  pgp::SetArmorComment(Config.ProductUrl);
  // The mail store keeps secrets encrypted with the local password key pair, which it cannot
  // include itself, and remembered passphrases in a private folder of the session.
  store::SetSecretCodec(crypto::EncryptEmailPassword, crypto::DecryptEmailPassword);
  store::SetPassphraseDir(store::DefaultPassphraseDir());
  // An exported key's content goes to the service under the current login.
  crypto::SetKeyContentUploader(
      [](int64_t server_key_id, const std::string& body) { return service::UploadKeyContent(server_key_id, body); });
  // Before an update is sent, the record's text as the service holds it now is read.
  crypto::SetKeyContentReader(service::ReadKeyContent);
  // A re-exported public key goes to the service's key directory as a new key.
  crypto::SetNewKeyUploader(service::UploadNewKey);
  // Every IMAP connection of an account gives up on a silent server: 20 s to connect, 60 s per read.
  accounts::SetImapDeadlines({std::chrono::seconds(20), std::chrono::seconds(60)});
  // ...and holds at most 64 MiB of one server response.
  {
    imap::ClientOptions imap_client;
    imap_client.max_response_bytes = 64ull << 20;
    accounts::SetImapClientOptions(imap_client);
  }
  // A message over 8 MiB comes alone, in partial FETCHes of 8 MiB, into a file, and its parts
  // over 256 KiB go from there to their files without being held in memory; a message over
  // 1 GiB is not downloaded (opening it says why). One whose fetch failed is asked again by a
  // pass after 5 minutes, then twice as long each time, at most every 12 hours.
  {
    sync::LargeMessageOptions large;
    large.fetch_alone_above = 8ull << 20;
    large.piece = 8ull << 20;
    large.largest = 1ull << 30;
    large.retry_first = std::chrono::minutes(5);
    large.retry_cap = std::chrono::hours(12);
    large.parse.keep_in_file_above = 256ull << 10;
    sync::SetLargeMessageOptions(large);
  }
  // SMTP deadlines: connect 20 s, implicit TLS 30 s, every read and write (the answer to the
  // message included) 300 s; the trust store the other connections use (the system's unless the
  // configuration names one) and port 465 for implicit TLS.
  {
    smtp::Options smtp_options;
    smtp_options.ca_file = net::CaFile();
    smtp_options.connect_timeout = net::Millis(20000);
    smtp_options.tls_connect_timeout = net::Millis(30000);
    smtp_options.reply_timeout = net::Millis(300000);
    outgoing::SetSmtpOptions(std::move(smtp_options));
  }
  // A LIST that broke off is asked again after 2 s; a folder is reloaded 5 s after a send
  // filed its copy.
  sync::SetFolderListRetryDelay(std::chrono::seconds(2));
  outgoing::SetFolderReloadDelay(std::chrono::seconds(5));
  // An unlocked private key stays in memory for ten minutes after the unlock, then is wiped.
  pgp::SetUnlockedKeyLifetime(pgp::kDefaultUnlockedKeyLifetime);
  // Key validity, signature times and the unlocked keys' lifetime are judged by the real clock.
  pgp::SetClock(Clock::System());
  // A first sync of a service user gives its settings the configured signature and font.
  service::SetAccountSettingsDefaults({Config.DefaultSignatureText, Config.DefaultGlobalFont});
  SetRotateBannerSuffix([] { return accounts::GetAccountWithSettingsMessage(); });
  // Every OAuth provider address and client credential comes from the installation file.
  accounts::SetOAuthInstallation(OAuthInstallationOf(Config));
  // Decrypted parts now live with their message in the account's folder; the shared folder that
  // earlier versions kept them in holds plaintext nobody refers to any more.
  {
    std::error_code ec;
    std::filesystem::remove_all(folders.cache / "decrypted", ec);
    if (ec) log::Error("old decrypted parts could not be removed", ec.message());
  }
  // An opening that a stop cut short left its plaintext beside the message's parts.
  sync::ClearInterruptedOpenings(folders.mail);
  // Earlier versions stored a protected message's decrypted rows under its content record's
  // id, which the removals read as a message row id: such rows get their copy's id.
  if (auto n = store::RekeyDecryptedAttachmentRows(); !n) log::Error("RekeyDecryptedAttachmentRows", n.error().message);
  // Earlier versions left a message's attachment rows with a copy that had gone while others of
  // its account stayed: they pass to a copy that is still there, before any view lists them.
  SettleAttachmentOwners(folders.mail);
  // Earlier versions could store one service user twice when two contact imports met him at
  // once; the twins fold into one row before anything reads contacts, and the key keeps it so.
  if (auto n = store::MergeKezUserTwins(); !n) log::Error("[MergeKezUserTwins]", n.error().message);
  // Earlier versions stored an empty server answer (a message moved away while its body was
  // fetched) as the message, marked downloaded: such messages are fetched again.
  if (auto n = store::ReopenBodilessDownloads(); !n) {
    log::Error("[empty downloads]", n.error().message);
  } else if (*n > 0) {
    log::Info("[empty downloads]", "messages to fetch again:", *n);
  }
  // A copy that lost its content record (a kill, or a removal that raced with its store in
  // earlier versions) is fetched again by its folder's next pass, which makes the record anew.
  if (auto n = store::ReopenCopiesWithoutRecord(std::nullopt); !n) {
    log::Error("[copies without record]", n.error().message);
  } else if (*n > 0) {
    log::Info("[copies without record]", "messages to fetch again:", *n);
  }
  // A password configuration that finds no working servers answers the installation's text.
  accounts::AutoConfigOptions autoconfig;
  autoconfig.manual_setup_message = Config.EmailAccountManualSetupAutoConfigErrorMessage;
  NoteHooks("accounts::AutoConfigOptions", {KEZ_HOOK(autoconfig, candidates), KEZ_HOOK(autoconfig, config)});
  accounts::SetAutoConfigOptions(autoconfig);
  // The views' preview length and the preview of an encrypted message.
  mailbox::SetViewSettings({Config.EmailListTextLimit, Config.EncryptedByKestruneText});
  // The download pass's page sizes and the one sender whose verification codes go to the service.
  sync::SyncLimits limits;
  limits.EmailPerPage = Config.EmailPerPage;
  limits.PrefetchEmailCount = Config.PrefetchEmailCount;
  limits.ServiceSenderAddress = Config.ServiceSenderAddress;
  sync::SetSyncLimits(limits);
  // An encrypted outgoing message may not pass the configured attachment size.
  outgoing::SetMaxAttachmentMib(Config.MaxAttachmentSize);
  return Ok();
}

namespace {
std::atomic<jobs::RequestChannels*> attached_channels{nullptr};

// How the address book is read and its grant renewed, for every contacts context.
contacts::OauthContactsAnswer ReadAddressBook(const std::string& provider, const contacts::OauthToken& t) {
  auto r = accounts::GetOauthContacts(provider, {t.AccessToken, t.TokenType, t.RefreshToken, t.Expiry, {}});
  contacts::OauthContactsAnswer a;
  a.Status = r.Status;
  for (auto& c : r.Contacts) a.Contacts.push_back({c.FirstName, c.LastName, c.PrimaryEmail, c.ImageBase64, c.Uid});
  if (r.Err) a.Error = r.Err->message;
  return a;
}

Result<contacts::OauthToken> RenewAddressBookToken(const std::string& provider, const std::string& refresh) {
  auto r = accounts::GetClientAccessTokenByRefreshToken(provider, refresh);
  if (!r) return Fail(r.error());
  return contacts::OauthToken{r->AccessToken, r->RefreshToken, r->TokenType, r->Expiry};
}

std::shared_ptr<mailbox::Context> mailbox_context;
std::shared_ptr<mailbox::BodyPreparation> body_preparation;
}  // namespace

std::shared_ptr<mailbox::Context> MailboxContext() { return std::atomic_load(&mailbox_context); }

void StopMailboxOperations() {
  if (auto ctx = MailboxContext()) {
    ctx->delayed.Stop();
    ctx->read_marks.Stop();
  }
  // The views' background work (a typed passphrase remembered) ends with them.
  mailbox::WaitForViewBackgroundWork();
  if (auto preparation = std::atomic_load(&body_preparation)) preparation->Stop();
}

void AttachRequestChannels(jobs::RequestChannels* channels) { attached_channels = channels; }

namespace {
// Reached by the sync module's short-lived threads (a folder download ending), the jobs and the
// handlers; detaching waits for the calls under way, so the watchers may go right after.
Attachment<sync::IdleWatchers> attached_idle;
}  // namespace

void AttachIdleWatchers(sync::IdleWatchers* watchers) {
  if (watchers) attached_idle.Attach(watchers);
  else attached_idle.Detach();
}

static void BindSyncServices(push::Hub& hub) {
  // New messages and conversations go out as the list lines the web application shows.
  sync::SyncPushes pushes;
  pushes.BroadcastSingleEmail = [&hub](int64_t email_id) { mailbox::BroadcastSingleEmail(hub, email_id); };
  pushes.BroadcastSingleConversation = [&hub](int64_t conversation_id, int64_t folder_id) {
    mailbox::BroadcastSingleConversation(hub, conversation_id, folder_id);
  };
  pushes.BroadcastEmailStatusNotification = [&hub](const store::KezEmail& e, const store::KezEmailData& d) {
    push::BroadcastEmailStatusNotification(hub, e, d);
  };
  pushes.BroadcastEmailConversationStatusNotification = [&hub](int64_t conversation_id) {
    push::BroadcastEmailConversationStatusNotification(hub, conversation_id);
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
  NoteHooks("sync::SyncPushes", {KEZ_HOOK(pushes, BroadcastSingleConversation), KEZ_HOOK(pushes, BroadcastSingleEmail),
                                 KEZ_HOOK(pushes, BroadcastEmailStatusNotification),
                                 KEZ_HOOK(pushes, BroadcastEmailConversationStatusNotification),
                                 KEZ_HOOK(pushes, BroadcastEmailFolderWithConversationTotal),
                                 KEZ_HOOK(pushes, BroadcastAuthenticationFailed)});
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
  // The reconciliation looks for a waiting copy's message as the outbox looks for its copies.
  requests.FindServerCopies = [](imap::Client& client, const std::string& folder, const mime::RowMessage& row) {
    return outgoing::FindServerCopies(client, folder, row, true);
  };
  requests.PublishEncryptedEmailRequest = [](int64_t user, const std::string& triggered_by) {
    if (auto* channels = attached_channels.load()) channels->PublishEncryptedEmailRequest.Put({user, triggered_by});
  };
  // The bodies a pass stores for a folder's first page are sanitised in the background once
  // their files have settled, and kept, so their first opening does not parse them.
  auto preparation = std::make_shared<mailbox::BodyPreparation>();
  if (auto earlier = std::atomic_exchange(&body_preparation, preparation)) earlier->Stop();
  requests.PrepareStoredBody = [preparation](int64_t account, const std::string& message_id) {
    preparation->Queue(account, message_id);
  };
  // A folder found renumbered is read again as the mailbox operations read a folder they changed.
  requests.ReadFolderAgain = [](int64_t account_id, const std::string& folder_full_name) {
    if (auto ctx = MailboxContext()) mailbox::ScheduleReload(*ctx, account_id, folder_full_name);
  };
  NoteHooks("sync::SyncRequests",
            {KEZ_HOOK(requests, PublishEmailSyncRequest), KEZ_HOOK(requests, PublishPendingEmailHeaderDownloadProcess),
             KEZ_HOOK(requests, RemoveStaleCopy), KEZ_HOOK(requests, FindServerCopies),
             KEZ_HOOK(requests, PublishEncryptedEmailRequest),
             KEZ_HOOK(requests, PrepareStoredBody), KEZ_HOOK(requests, ReadFolderAgain)});
  sync::SetSyncRequests(std::move(requests));
}

jobs::Operations MakeOperations(push::Hub& hub) {
  BindSyncServices(hub);
  jobs::Operations ops;
  // Folder discovery and the fetch entries: a folder gone from the server takes its messages
  // with it, through the mailbox's removal with its pushes.
  sync::FolderSyncContext folder_sync;
  folder_sync.hub = &hub;
  folder_sync.DeleteEmailFolder = [&hub](const store::EmailFolder& f, const std::optional<store::EmailFolder>& keeper,
                                         const std::vector<int64_t>& leaving) {
    return mailbox::DeleteEmailFolder(f, hub, keeper, leaving);
  };
  // IDLE: a folder sync that added folders watches the account's IDLE folders again, and the
  // first page of an inbox fetched after an authorization starts its watcher. Both act on the
  // watchers the application attached; a watcher already running for a folder is kept.
  folder_sync.RestartImapIdle = [](int64_t account_id) {
    attached_idle.With([&](sync::IdleWatchers& w) { w.RestartImapIdle(account_id); });
  };
  folder_sync.StartImapIdleFolder = [](const store::EmailAccount& account, const store::EmailSettings&,
                                       const store::EmailFolder& folder) {
    if (!attached_idle.With([&](sync::IdleWatchers& w) { w.StartForFolder(account.Id, folder.Id); }))
      log::Info("No IDLE started on", folder.FullName, "of account", account.Id, ": the watchers are stopped");
  };
  NoteHooks("sync::FolderSyncContext", {KEZ_HOOK(folder_sync, DeleteEmailFolder), KEZ_HOOK(folder_sync, RestartImapIdle),
                                        KEZ_HOOK(folder_sync, StartImapIdleFolder)});
  sync::SetFolderSyncContext(std::move(folder_sync));
  ops.FetchAllEmails = sync::FetchAllEmails;
  ops.FetchAllEmailFolders = sync::FetchAllEmailFolders;
  ops.FetchAllEmailFoldersForEmailAccount = sync::FetchAllEmailFoldersForEmailAccount;
  ops.FetchAllEmailFoldersStatus = sync::FetchAllEmailFoldersStatus;
  ops.ProcessPendingEmailsHeaderBatchDownload = sync::ProcessPendingEmailsHeaderBatchDownload;
  // Mail synchronisation: the follow-up of every download pass reconciles the same folders.
  ops.SyncAllEmails = [](int64_t user, int64_t account, const std::vector<jobs::EmailFolderRef>& folders) {
    std::vector<int64_t> ids;
    for (const auto& f : folders) ids.push_back(f.Id);
    sync::SyncAllEmails(user, account, ids);
  };
  // Service-held messages go into the INBOX of their account, one request at a time.
  ops.SynchEncryptedEmailsWithImap = sync::SynchEncryptedEmailsWithImap;
  ops.StartImapIdle = [](int64_t user) {
    attached_idle.With([&](sync::IdleWatchers& w) { w.StartForUser(user); });
  };
  ops.ResetImapIdleConnections = [] { attached_idle.With([](sync::IdleWatchers& w) { w.StopAll(); }); };
  // Service identity.
  ops.ImportAllNotifications = service::ImportAllNotifications;
  ops.ProcessPendingNotifications = [] {
    if (auto* channels = attached_channels.load()) service::ProcessPendingNotifications(*channels);
  };
  ops.ProcessPendingDeviceNotification = [&hub](int64_t user, int64_t notification) {
    service::ProcessPendingDeviceNotification(hub, user, notification);
  };
  ops.NotifyNewPrivateKey = [&hub](int64_t user) { service::NotifyNewPrivateKey(hub, user); };
  {
    service::DeviceRegistrationSettings device;
    NoteHooks("service::DeviceRegistrationSettings", {KEZ_HOOK(device, Platform), KEZ_HOOK(device, TimeZone)});
  }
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
  contacts_ctx->ReadOauthContacts = ReadAddressBook;
  contacts_ctx->RenewOauthToken = RenewAddressBookToken;
  ops.TriggerContactPermission = [contacts_ctx](bool force) {
    return contacts::TriggerContactPermission(*contacts_ctx, force);
  };
  // The contact import stores each contact through the identity sync's user upsert.
  {
    contacts::IdentityOps identity{[](const service::model::KezUser& record) -> Result<contacts::KezUserUpsert> {
                                     auto u = service::InsertOrUpdateKezUser(record);
                                     if (!u) return Fail(u.error());
                                     return contacts::KezUserUpsert{u->User, u->Changed};
                                   },
                                   service::InitializeLastNotificationSyncTime};
    NoteHooks("contacts::IdentityOps",
              {KEZ_HOOK(identity, InsertOrUpdateKezUser), KEZ_HOOK(identity, InitializeLastNotificationSyncTime)});
    contacts::SetIdentityOps(std::move(identity));
  }
  NoteHooks("contacts::Context", {KEZ_HOOK(*contacts_ctx, ReadOauthContacts), KEZ_HOOK(*contacts_ctx, RenewOauthToken)});
  // A contact notification imports the requested contacts or fetches the one who accepted.
  {
    service::ContactOperations contact_ops;
    contact_ops.ImportAllContactsByType = [contacts_ctx](const std::string& kind) {
      return contacts::ImportAllContactsByType(*contacts_ctx, kind).status;
    };
    contact_ops.FetchSingleContact = [contacts_ctx](int64_t id) {
      return contacts::FetchSingleContact(*contacts_ctx, id).error;
    };
    NoteHooks("service::ContactOperations",
              {KEZ_HOOK(contact_ops, ImportAllContactsByType), KEZ_HOOK(contact_ops, FetchSingleContact)});
    ops.ProcessContactDeviceNotification = [contact_ops](int64_t notification, int64_t contact) {
      service::ProcessContactDeviceNotification(notification, contact, contact_ops);
    };
  }
  // Mailbox operations: one context for every caller, its delayed reloads on one owned thread.
  auto mailbox_ctx = std::make_shared<mailbox::Context>(hub);
  mailbox_ctx->sync_folder = [](const store::EmailAccount& account, const store::EmailSettings& settings,
                                const store::EmailFolder& folder) {
    return sync::SyncEmails(account, settings, {folder}, 0, 0, false, false, false);
  };
  mailbox_ctx->refresh_folder_status = [](const store::EmailAccount& account, const store::EmailSettings& settings,
                                          const std::string& identifier) {
    (void)sync::SyncFoldersStatusByImapSearch(account, settings, identifier);
  };
  mailbox_ctx->find_copies = [](imap::Client& client, const std::string& folder, const mime::RowMessage& row,
                                size_t* carrying) {
    return outgoing::FindServerCopies(client, folder, row, false, nullptr, carrying);
  };
  mailbox_ctx->find_one_copy = [](imap::Client& client, const std::string& folder, const mime::RowMessage& row,
                                  bool draft) { return outgoing::FindTheOneCopy(client, folder, row, draft); };
  mailbox_ctx->broadcast_single_email = [&hub](int64_t id) { mailbox::BroadcastSingleEmail(hub, id); };
  mailbox_ctx->broadcast_single_conversation = [&hub](int64_t conversation, int64_t folder) {
    mailbox::BroadcastSingleConversation(hub, conversation, folder);
  };
  NoteHooks("mailbox::Context", {KEZ_HOOK(*mailbox_ctx, borrow), KEZ_HOOK(*mailbox_ctx, sync_folder),
                                 KEZ_HOOK(*mailbox_ctx, refresh_folder_status), KEZ_HOOK(*mailbox_ctx, find_copies),
                                 KEZ_HOOK(*mailbox_ctx, find_one_copy),
                                 KEZ_HOOK(*mailbox_ctx, broadcast_single_email),
                                 KEZ_HOOK(*mailbox_ctx, broadcast_single_conversation)});
  std::atomic_store(&mailbox_context, std::move(mailbox_ctx));
  // Service identity.
  ops.SyncPopularEmailProviders = [] { accounts::SyncPopularEmailProviders(); };
  // Outgoing mail.
  ops.SendEmailFromDraft = [](int64_t email_id, bool last_attempt) {
    return outgoing::SendEmailFromDraft(email_id, last_attempt);
  };
  ops.SendKezApiEncryptedEmailFromDraft = [](int64_t email_id, bool last_attempt) {
    return outgoing::SendKezApiEncryptedEmailFromDraft(email_id, last_attempt);
  };
  ops.CopyToImapFromDraft = [](int64_t email_id, const std::string& folder, bool update_status) {
    return outgoing::CopyToImapFromDraft(email_id, folder, update_status);
  };
  return ops;
}

const std::vector<std::string>& OperationsNotBuiltYet() {
  static const std::vector<std::string> later = {};
  return later;
}

Status CheckOperations(const jobs::Operations& ops) { return CheckOperations(ops, OperationsNotBuiltYet()); }

Status CheckOperations(const jobs::Operations& ops, const std::vector<std::string>& later) {
  KEZ_CHECK(sync::CheckSyncBindings());
  {
    std::vector<HookSlot> slots;
    const auto unbound = jobs::UnboundOperations(ops);
    jobs::Operations none;
    for (const auto& name : jobs::UnboundOperations(none)) {
      slots.emplace_back(name, std::find(unbound.begin(), unbound.end(), name) == unbound.end());
    }
    NoteHooks("jobs::Operations", std::move(slots));
  }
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

namespace {
// The web application's page: its settings file in the install folder and the installation's
// public client ids (never a secret: the two secret placeholders stay empty).
api::IndexPageSettings IndexPageOf(const Configuration& c) {
  api::IndexPageSettings page;
  page.settings_file = InstallFolder() / "conf" / "ember.json";
  page.placeholders = {{"{{google_client_id}}", c.Oauth.Google.ClientId},
                       {"{{microsoft_client_id}}", c.Oauth.Microsoft.ClientId},
                       {"{{twitter_client_id}}", c.Oauth.Twitter.ConsumerKey},
                       {"{{twitter_client_secret}}", ""},
                       {"{{linkedin_client_id}}", c.Oauth.Linkedin.ClientId},
                       {"{{linkedin_client_secret}}", ""},
                       {"{{facebook_app_id}}", c.Oauth.Facebook.AppId},
                       {"{{yahoo_client_id}}", c.Oauth.Yahoo.ClientId},
                       {"{{yahoo_redirect_uri}}", c.Oauth.Yahoo.AuthorizedCallbackUrl},
                       {"{{aol_client_id}}", c.Oauth.Aol.ClientId},
                       {"{{aol_redirect_uri}}", c.Oauth.Aol.AuthorizedCallbackUrl},
                       {"{{email_per_page}}", std::to_string(c.EmailPerPage)}};
  page.version = c.Version;
  page.commit_id = runtime::Get("CommitId");
  return page;
}

}  // namespace

Status BindOutgoing(push::Hub& hub, jobs::Background& background) {
  jobs::TaskQueue& queue = background.Queue();
  outgoing::Services s;
  // The replaced draft is removed, and the folder reloaded, through the mailbox operations.
  s.RemoveEmail = [](const store::EmailAccount& account, const store::KezEmail& email, uint32_t read_under) -> Status {
    auto ctx = MailboxContext();
    if (!ctx) return Fail(ErrorKind::Cancelled, "the mailbox operations are stopped");
    return mailbox::RemoveEmail(*ctx, account, email, read_under);
  };
  s.ReloadEmailbox = [](int64_t, int64_t account_id, const std::string& folder) {
    if (auto ctx = MailboxContext()) mailbox::ReloadEmailbox(*ctx, account_id, folder);
  };
  s.RemoveStoredCopy = [&hub](const store::EmailAccount& account, const store::KezEmail& email) {
    mailbox::DeleteSingleKezEmail(email, store::GetEmailDir(account), true, hub);
  };
  s.ScheduleUploadedEmailsTask = [&queue](int64_t id) { return jobs::ScheduleUploadedEmailsTask(queue, id); };
  s.ScheduleSendKezEncryptedEmailTask = [&queue](int64_t id) {
    return jobs::ScheduleSendKezEncryptedEmailTask(queue, id);
  };
  s.ScheduleCopyToImapFolderTask = [&queue](int64_t id, const std::string& folder, int update) {
    return jobs::ScheduleCopyToImapFolderTask(queue, id, folder, update);
  };
  s.AttemptsUsedUp = [](int64_t id) { return jobs::OutgoingAttemptsUsedUp(id); };
  s.Publish = [&hub](std::string_view type, const nlohmann::json& data) { push::PublishEvent(hub, type, data); };
  s.BroadcastSingleEmail = [&hub](int64_t email_id) { mailbox::BroadcastSingleEmail(hub, email_id); };
  s.BroadcastSingleConversation = [&hub](int64_t conversation_id, int64_t folder_id) {
    mailbox::BroadcastSingleConversation(hub, conversation_id, folder_id);
  };
  NoteHooks("outgoing::Services",
            {KEZ_HOOK(s, RemoveEmail), KEZ_HOOK(s, ReloadEmailbox), KEZ_HOOK(s, RemoveStoredCopy),
             KEZ_HOOK(s, ScheduleUploadedEmailsTask),
             KEZ_HOOK(s, ScheduleSendKezEncryptedEmailTask), KEZ_HOOK(s, ScheduleCopyToImapFolderTask),
             KEZ_HOOK(s, AttemptsUsedUp), KEZ_HOOK(s, Publish), KEZ_HOOK(s, BroadcastSingleEmail), KEZ_HOOK(s, BroadcastSingleConversation)});
  if (auto unbound = outgoing::UnboundServices(s); !unbound.empty()) {
    return Fail(ErrorKind::Invalid, "missing binding of the outgoing services " + Join(unbound, ", "));
  }
  outgoing::SetServices(std::move(s));
  for (auto& kind : jobs::OutgoingKinds(&background.Context())) background.AddKind(kind);
  // Copies into Sent and Drafts that wait for the account's server go as soon as any of its
  // connections gets through again, not only after their pause.
  accounts::ReachableAgainHook reachable_again = [&background](int64_t account_id) {
    background.RunTask([account_id](std::stop_token) { RequeueServerCopies(account_id); });
  };
  NoteHooks("accounts::ReachableAgainHook", {{"reachable_again", static_cast<bool>(reachable_again)}});
  accounts::SetImapReachableAgain(std::move(reachable_again));
  return Ok();
}

void RequeueServerCopies(int64_t account_id) {
  if (auto st = jobs::EndCopyPausesOfAccount(account_id); !st) log::Error("RequeueServerCopies", st.error().message);
  auto account = store::GetEmailAccountById(account_id);
  if (!account) return;
  auto n = outgoing::QueueServerCopies(account->EmailAccountKezUserId, account_id);
  if (!n) log::Error("RequeueServerCopies", n.error().message);
}

void UnbindOutgoing() {
  auto stopped = [] { return Status(Fail(ErrorKind::Cancelled, "the outgoing mail is stopped")); };
  outgoing::Services s;
  s.RemoveEmail = [stopped](const store::EmailAccount&, const store::KezEmail&, uint32_t) { return stopped(); };
  s.ReloadEmailbox = [](int64_t, int64_t, const std::string&) {};
  s.RemoveStoredCopy = [](const store::EmailAccount&, const store::KezEmail&) {};
  s.ScheduleUploadedEmailsTask = [stopped](int64_t) { return stopped(); };
  s.ScheduleSendKezEncryptedEmailTask = [stopped](int64_t) { return stopped(); };
  s.ScheduleCopyToImapFolderTask = [stopped](int64_t, const std::string&, int) { return stopped(); };
  s.AttemptsUsedUp = [](int64_t) -> Result<bool> { return Fail(ErrorKind::Cancelled, "the outgoing mail is stopped"); };
  s.Publish = [](std::string_view, const nlohmann::json&) {};
  s.BroadcastSingleEmail = [](int64_t) {};
  s.BroadcastSingleConversation = [](int64_t, int64_t) {};
  outgoing::SetServices(std::move(s));
  accounts::SetImapReachableAgain({});
}

void SweepOutbox() {
  const int64_t user = store::GetCurrentKezUserId();
  if (user == 0) return;
  if (auto n = outgoing::SweepOutbox(user); !n) log::Error("SweepOutbox", n.error().message);
}

Status BindRoutes(http::Router& router, push::Hub& hub, jobs::Background& background) {
  // The opened message and conversation: the on-demand body download (which pushes nothing for
  // them), decryption, signature checks and account confirmation of their own modules, and the
  // conversation's new state pushed after its read mark (through the mailbox operations), and
  // the service synchronisation of service-held copies.
  mailbox::DetailServices views = mailbox::DefaultDetailServices();
  views.sync_with_api = [](store::KezEmail& email) { return sync::SyncWithAPI(email); };
  views.download = [](const store::KezUser& user, const store::EmailAccount& account, const store::KezEmail& email) {
    return sync::DownloadPendingEmailByImap(user, account, email, false);
  };
  // The read mark of an opened conversation runs in its account's lane of the mailbox
  // operations, which the stop joins before the hub goes.
  views.mailbox = [] { return MailboxContext(); };
  // The message and conversation handlers' background tasks (a typed passphrase remembered)
  // run beside the views' own background work.
  const api::MessageRouteDeps message_deps{views.run_in_background, [] { return MailboxContext(); }};
  // The send handler remembers a typed passphrase beside the request, and asks for a mail fetch
  // of whoever is logged in some seconds after a send (among the mailbox operations' delayed
  // tasks, in the sending account's lane; what still waits at quit is dropped).
  api::SendRouteDeps send_deps;
  send_deps.run = views.run_in_background;
  send_deps.fetch_mail_later = [](int64_t account_id, std::chrono::seconds delay) {
    static std::atomic<uint64_t> sends{0};
    auto ctx = MailboxContext();
    if (!ctx) return;
    ctx->delayed.Schedule(
        "fetch-after-send-" + std::to_string(++sends), delay,
        [delay] {
          const int64_t user = store::GetCurrentKezUserId();
          log::Info("Mail fetch requested", delay.count(), "seconds after a send for user", user);
          jobs::EmailRequestEvent e;
          e.UserId = user;
          if (auto* channels = attached_channels.load()) channels->PublishEmailRequest.Put(std::move(e));
        },
        account_id);
  };
  NoteHooks("mailbox::DetailServices",
            {KEZ_HOOK(views, download), KEZ_HOOK(views, sync_with_api), KEZ_HOOK(views, has_private_key),
             KEZ_HOOK(views, read_encrypted), KEZ_HOOK(views, verify_signature),
             KEZ_HOOK(views, verify_account), KEZ_HOOK(views, mailbox), KEZ_HOOK(views, run_in_background)});
  NoteHooks("api::MessageRouteDeps", {KEZ_HOOK(message_deps, run_in_background), KEZ_HOOK(message_deps, mailbox)});
  NoteHooks("api::SendRouteDeps", {KEZ_HOOK(send_deps, run), KEZ_HOOK(send_deps, fetch_mail_later)});
  mailbox::SetDetailServices(std::move(views));
  KEZ_CHECK(api::BindSendRoutes(router, send_deps));
  api::AccountRouteDeps account;
  account.hub = &hub;
  account.background = &background;
  account.website_base = Config.PurchaseUrlPrefix;
  account.default_global_font = Config.DefaultGlobalFont;
  account.logout = [&background](int64_t user) { LogoutUser(background, user); };
  NoteHooks("api::AccountRouteDeps", {KEZ_HOOK(account, logout)});
  KEZ_CHECK(api::BindAccountRoutes(router, account));
  KEZ_CHECK(api::BindKezEmailsRoutes(router, message_deps));
  KEZ_CHECK(api::BindConversationsRoutes(router, message_deps));
  KEZ_CHECK(api::BindMainRoutes(router, IndexPageOf(Config)));
  KEZ_CHECK(api::BindAddressBookContactsRoutes(router));
  KEZ_CHECK(api::BindEmailServersRoutes(router));
  // Folder pages start the check-mail job, the service-held import and the background fetch of
  // a short later page; folder changes run as mailbox operations.
  api::EmailFoldersDeps folder_deps;
  folder_deps.schedule_check = [&background](int64_t user, int64_t account, const std::string& identifier) {
    return background.ScheduleCheckEmailTask(user, account, identifier);
  };
  folder_deps.request_encrypted_mail = [&background](jobs::EncryptedEmailRequestEvent e) {
    background.Requests().PublishEncryptedEmailRequest.Put(std::move(e));
  };
  folder_deps.request_mail = [&background](jobs::EmailRequestEvent e) {
    background.Requests().PublishEmailRequest.Put(std::move(e));
  };
  folder_deps.run_in_background = [&background](std::function<void()> work) {
    background.RunTask([work = std::move(work)](std::stop_token) { work(); });
  };
  folder_deps.fetch = mailbox::DownloadPassFetch(hub);
  folder_deps.mailbox = [] { return MailboxContext(); };
  NoteHooks("api::EmailFoldersDeps",
            {KEZ_HOOK(folder_deps, schedule_check), KEZ_HOOK(folder_deps, request_encrypted_mail),
             KEZ_HOOK(folder_deps, request_mail), KEZ_HOOK(folder_deps, run_in_background),
             KEZ_HOOK(folder_deps, mailbox)});
  NoteHooks("mailbox::FetchMoreServices", {KEZ_HOOK(folder_deps.fetch, sync_range),
                                           KEZ_HOOK(folder_deps.fetch, publish_conversations),
                                           KEZ_HOOK(folder_deps.fetch, publish_emails)});
  KEZ_CHECK(api::BindEmailFoldersRoutes(router, folder_deps));
  // Mail-account set-up and removal: progress pushes, the first fetch, the service-held import
  // and the account's IDLE watchers.
  accounts::SetupServices setup;
  setup.publish = [&hub](std::string_view type, const nlohmann::json& data) { push::PublishEvent(hub, type, data); };
  setup.first_fetch = [&background](int64_t user, int64_t account) {
    return background.ScheduleAfterEmailAuthenticationTask(user, account, "", true, true, false, true, false, false, "");
  };
  setup.import_encrypted = [&background](int64_t user, const std::string& triggered_by) {
    background.Requests().PublishEncryptedEmailRequest.Put({user, triggered_by});
  };
  setup.start_idle = [](int64_t account) {
    attached_idle.With([&](sync::IdleWatchers& w) { w.StartForAccount(account); });
  };
  setup.stop_idle = [](int64_t account) {
    attached_idle.With([&](sync::IdleWatchers& w) { w.StopAccount(account); });
  };
  NoteHooks("accounts::SetupServices", {KEZ_HOOK(setup, publish), KEZ_HOOK(setup, first_fetch),
                                        KEZ_HOOK(setup, import_encrypted), KEZ_HOOK(setup, start_idle),
                                        KEZ_HOOK(setup, stop_idle)});
  if (auto unbound = accounts::UnboundSetupServices(setup); !unbound.empty()) {
    return Fail(ErrorKind::Invalid, "missing binding of the account set-up services " + Join(unbound, ", "));
  }
  accounts::SetSetupServices(std::move(setup));
  KEZ_CHECK(api::BindEmailAddressesRoutes(router, hub, background));
  // The contact and invitation handlers' pushes and delayed import requests; the context lives
  // as long as the handlers that hold it.
  auto contacts_ctx = std::make_shared<contacts::Context>(hub);
  contacts_ctx->ReadOauthContacts = ReadAddressBook;
  contacts_ctx->RenewOauthToken = RenewAddressBookToken;
  api::DelayedContactImport import_later = [ctx = contacts_ctx.get()](std::chrono::seconds delay) {
    ctx->Later(delay, [delay] {
      const int64_t user = store::GetCurrentKezUserId();
      log::Info("Contact import requested after", delay.count(), "seconds for user", user);
      if (auto* channels = attached_channels.load()) channels->PublishContactRequest.Put({user});
    });
  };
  api::ContactsRouteDeps contact_deps{contacts_ctx, import_later, [&background](int64_t user) {
                                        jobs::CheckContactsTask job(&background.Context());
                                        job.Name = "CheckContacts Task";
                                        job.FetchInterval = 0;
                                        job.UserId = user;
                                        return background.Queue().MsgQPublishWithRetry(job, std::chrono::seconds(300), 5);
                                      }};
  NoteHooks("contacts::Context",
            {KEZ_HOOK(*contacts_ctx, ReadOauthContacts), KEZ_HOOK(*contacts_ctx, RenewOauthToken)});
  NoteHooks("api::ContactsRouteDeps", {KEZ_HOOK(contact_deps, import_later), KEZ_HOOK(contact_deps, queue_contact_check)});
  KEZ_CHECK(api::BindContactsRoutes(router, contact_deps));
  {
    api::InvitationsRouteDeps invitations{contacts_ctx, import_later};
    NoteHooks("api::InvitationsRouteDeps", {KEZ_HOOK(invitations, import_later)});
    KEZ_CHECK(api::BindInvitationsRoutes(router, std::move(invitations)));
  }
  KEZ_CHECK(api::BindSitesRoutes(router, {Config.Oauth.Twitter.ProfileBaseUrl}));
  KEZ_CHECK(api::BindLogRoutes(router, [] { return std::filesystem::path(runtime::Get("AppUserLogDir")); }, Config.Version));
  KEZ_CHECK(api::BindVersionRoutes(router, [&hub] { return CheckForUpdate(true, DefaultUpdateCheckOptions(hub)); }));
  KEZ_CHECK(api::BindUserRoutes(router));
  KEZ_CHECK(api::BindOauth2Routes(router));
  KEZ_CHECK(api::BindNotificationRoutes(router));
  KEZ_CHECK(api::BindPgpKeysRoutes(router, hub));
  // Compose uploads wait in the system's temporary folder until they are sent or removed;
  // signature files live in their own folder of the cache.
  KEZ_CHECK(api::BindEmailAttachmentsRoutes(router, [] { return std::filesystem::temp_directory_path(); }));
  KEZ_CHECK(api::BindSignatureAttachmentsRoutes(
      router, [] { return std::filesystem::path(runtime::Get("kez_signature_attachment_dir")); }));
  // A login shows the menu's login-only items; a refused one hides them.
  service::LoginHooks login_hooks{[] { DisplayMenuItems(); }, [] { HideMenuItems(); }, &hub};
  NoteHooks("service::LoginHooks", {KEZ_HOOK(login_hooks, DisplayMenuItems), KEZ_HOOK(login_hooks, HideMenuItems)});
  service::SetLoginHooks(std::move(login_hooks));
  service::PostLoginWork post_login;
  post_login.InsertVersionUpdateNotification = [&hub](int64_t user) {
    InsertVersionUpdateNotification(user, DefaultUpdateCheckOptions(hub));
  };
  NoteHooks("service::PostLoginWork", {KEZ_HOOK(post_login, InsertVersionUpdateNotification)});
  KEZ_CHECK(api::BindOauthRoutes(router, [&hub, &background, post_login](int64_t user) {
    accounts::OpenImapConnectionsForLogin();
    service::RewireLoginJobs(background, user);
    service::StartPostLoginWork(background, hub, user, post_login);
    // A send the previous login left unfinished goes on now, not only at the next start.
    SweepOutbox();
  }));
  // Every route of the table has its handler: a missing binding stops the start instead of
  // answering 501 to the web application.
  if (auto unbound = router.Unbound(); !unbound.empty()) {
    return Fail(ErrorKind::Invalid, "routes without a handler: " + Join(unbound, ", "));
  }
  return Ok();
}

}  // namespace kez::app
