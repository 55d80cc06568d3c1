// The store of a new installation and a mail account on a test Dovecot, for the sync benchmarks.
#include "sync_bench.h"

#include "contacts/tables.h"
#include "crypto/pgp_key.h"
#include "db/database.h"
#include "mail_bench.h"
#include "net/http_client.h"
#include "store/email_provider.h"
#include "store/kez_user.h"
#include "store/register.h"
#include "store/secret_codec.h"

namespace kez::bench {

void OpenStore(const std::filesystem::path& dir) {
  // The order matters: open the database, register the tables, then let SyncSchema create them,
  // and only then write rows.
  Must(db::Open(dir / "kez_db.sqlite"), "open the database");
  Must(store::RegisterTables(), "register tables");
  Must(crypto::RegisterPgpKeyTable(), "register the key table");
  Must(store::RegisterEmailProviderTables(), "register the provider tables");
  Must(contacts::RegisterTables(), "register the contact tables");  // the list lines look up senders
  Must(db::SyncSchema(), "create the tables");
  store::KezUser u;
  u.KezId = static_cast<int>(kKezUser);
  u.FirstName = "Bench";
  u.LastName = "Reader";
  u.PrimaryEmailAddress = "reader@example.net";
  Must(store::AddKezUser(u), "add the user");
  crypto::SetPasswordKeyPassphrase("");
  store::SetSecretCodec(crypto::EncryptEmailPassword, crypto::DecryptEmailPassword);
  // The key belongs to the user added above and must exist before AddAccount, which encrypts the
  // account's password for the same user.
  Must(crypto::GeneratePgpKeyForPassword(kKezUser, 2048), "make the password key");
}

// Needs a store prepared by OpenStore. The account goes in first because its id links the settings
// and the folder to it.
BenchAccount AddAccount(const testsupport::DovecotServer& dovecot, const std::string& user,
                        const std::string& password, bool tls) {
  net::SetCaFile(dovecot.ca_file());
  store::EmailAccount a;
  a.EmailAccountEmail = user + "@example.org";
  a.EmailAccountKezUserId = static_cast<int>(kKezUser);
  a.EmailAccountEnabled = 1;
  const int64_t id = Must(store::AddEmailAccount(a), "add the account");
  BenchAccount out;
  // A reference into the result, as with the inbox below, so what is filled in here is also what
  // the caller gets back.
  store::EmailSettings& s = out.settings;
  s.EmailAccountId = id;
  s.EmailAddress = a.EmailAccountEmail;
  s.IncomingUsername = user;
  // The settings receive the encrypted password, not the clear text that was passed in.
  s.IncomingPassword = Must(crypto::EncryptEmailPassword(kKezUser, password), "seal the password");
  s.IncomingServerHost = kHost;
  // Port and security type must follow the same flag, since the server has separate ports for TLS
  // and plain connections.
  s.IncomingServerPort = tls ? dovecot.tls_port() : dovecot.plain_port();
  s.IncomingSecurityType = tls ? store::kSecuritySslTls : store::kSecurityNone;
  s.IsAuthenticated = 1;
  Must(store::AddEmailSettings(s), "add the settings");
  store::EmailFolder& f = out.inbox;
  f.FullName = "INBOX";
  f.Name = "INBOX";
  f.FolderType = "inbox";
  f.FolderEmailAccountId = static_cast<int>(id);
  f.KezUserId = static_cast<int>(kKezUser);
  Must(store::AddEmailFolder(f), "add the folder");
  // Reading the account back makes the update below start from the stored row, including whatever
  // the store filled in, and not from the few fields set above.
  out.account = Must(store::GetEmailAccountById(id), "read the account");
  // The message list rather than conversations: a pass then stores every body it fetches and
  // announces each new message.
  out.account.ConversationViewEnabled = false;
  // The change above touches only the copy in memory; this call brings the stored row in line with
  // the account returned.
  Must(store::UpdateEmailAccountById(out.account), "set the list view");
  return out;
}

}  // namespace kez::bench
