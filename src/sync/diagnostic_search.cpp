// The message-search diagnostic over a TLS connection outside the account's pool.
#include "sync/diagnostic_search.h"

#include "accounts/imap_dial.h"
#include "crypto/pgp_key.h"
#include "imap/client.h"
#include "net/http_client.h"
#include "store/email_settings.h"
#include "util/log.h"
#include "util/text.h"

namespace kez::sync {

// Runs one IMAP session from start to end: it loads the account's settings, dials over TLS, logs
// in with the stored OAuth token or the decrypted password, selects the mailbox and searches it by
// date. Each step needs the one before it to succeed, and every return after a successful dial
// attempts a logout first. What the search finds goes to the log; the caller gets just a status.
Status Search(const store::EmailAccount& account, const DiagnosticSearchOptions& options) {
  log::Info("Imap search", "Search.Execute");
  auto settings = store::GetEmailSettingsByEmailAccountId(account.Id);
  if (!settings || settings->IsAuthenticated != 1) return Fail(ErrorKind::Invalid, kInvalidEmailSettings);

  // Used for the log alone; the dial takes host and port separately.
  const std::string address = settings->IncomingServerHost + ":" + std::to_string(settings->IncomingServerPort);
  const auto deadlines = accounts::GetImapDeadlines();
  net::DialOptions dial;
  dial.connect_timeout = deadlines.connect;
  dial.io_timeout = deadlines.io;
  dial.tls = true;
  // The installation's trusted authorities unless the caller names its own.
  dial.tls_options.ca_file = options.ca_file.empty() ? net::CaFile() : options.ca_file;
  auto client = imap::Client::Dial(settings->IncomingServerHost, static_cast<uint16_t>(settings->IncomingServerPort),
                                   dial);
  if (!client) {
    log::Info("DialTLS error at:", address, client.error().message);
    return Fail(client.error());
  }
  imap::Client& c = **client;
  log::Info("Connected");
  // The logout's own result is dropped, so the caller sees the error that ended the session.
  auto fail = [&c](Error e) -> Status {
    (void)c.Logout();
    return Fail(std::move(e));
  };

  if (settings->UseOauth == 1) {
    // The stored token as it is: a diagnostic renews nothing and counts no failed login.
    auto tokens = store::GetEmailSettingsOAuthTokens(*settings);
    if (!tokens) return fail(tokens.error());
    if (Status st = c.AuthenticateXoauth2(settings->IncomingUsername, tokens->AccessToken); !st) {
      log::Error("Oauth failed:", st.error().message);
      return fail(st.error());
    }
    log::Info("NewXoauth2Client Authenticated");
  } else {
    // Decrypted after the connection is up, so a failure here must also go through fail to log
    // out.
    auto password = crypto::DecryptEmailPassword(account.EmailAccountKezUserId, settings->IncomingPassword);
    if (!password) {
      log::Error("Netpgp decrypt email failed:", password.error().message);
      return fail(password.error());
    }
    if (Status st = c.Login(settings->IncomingUsername, *password); !st) {
      log::Error("Imap login err by username,password", st.error().message);
      return fail(st.error());
    }
  }

  auto status = c.Select(options.mailbox, true);
  if (!status) {
    log::Error("Imap seq error ", status.error().message);
    return fail(status.error());
  }
  log::Info("inbox status", status->name, "messages", status->messages, "uidnext", status->uid_next);

  imap::SearchCriteria criteria;
  // IMAP's SINCE compares the server's internal date by day, ignoring time and timezone, so a
  // message received on 17 July 2016 matches whatever its Date header says.
  criteria.Since(2016, 7, 17);
  log::Info("search since 2016-07-17T00:00:00Z criteria", criteria.String());
  auto uids = c.UidSearch(criteria);
  if (!uids) {
    log::Error("search error", uids.error().message);
  } else {
    std::vector<std::string> list;
    for (uint32_t u : *uids) list.push_back(std::to_string(u));
    log::Info("total mails", uids->size());
    // These are UIDs, not sequence numbers: UIDs 5 and 9 are logged as "5 9".
    log::Info("seqNumbers", Join(list, " "));
  }
  (void)c.Logout();
  return Ok();
}

}  // namespace kez::sync
