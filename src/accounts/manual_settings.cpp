// Manual server settings of a mail account: the provider lookup, the stored row (inserted or
// updated), the login test and what follows from its outcome.
#include "accounts/manual_settings.h"

#include "accounts/account_setup.h"
#include "accounts/autoconfig.h"
#include "crypto/pgp_key.h"
#include "db/value.h"
#include "store/email_provider.h"
#include "store/email_settings.h"
#include "store/oauth_access_token.h"
#include "util/log.h"

namespace kez::accounts {
namespace {

bool IsImplicitTls(const std::string& t) {
  return t == "ssl" || t == "ssl_accept_all" || t == "SSL/TLS" || t == "SSL/TLS (Accept all certificates)";
}
bool IsStartTls(const std::string& t) {
  return t == "starttls" || t == "starttls_accept_all" || t == "STARTTLS" || t == "STARTTLS (Accept all certificates)";
}

// The catalogue provider's name of the first catalogue server with that host, or "".
std::string ProviderOfHost(const std::string& host) {
  // A failed query, no match and a server without a positive provider id all give "", so a lookup
  // problem never stops the save.
  db::ListQuery q;
  q.filter = {{"Host", db::V(host)}};
  q.limit = 1;
  auto servers = store::GetAllEmailProviderServer(q);
  if (!servers || servers->empty() || servers->front().EmailProviderProviderServerId <= 0) return "";
  auto provider = store::GetEmailProviderProviderByServerId(servers->front().EmailProviderProviderServerId);
  return provider ? provider->Name : "";
}

}  // namespace

int DefaultIncomingPort(const std::string& security_type) { return IsImplicitTls(security_type) ? 993 : 143; }
int DefaultOutgoingPort(const std::string& security_type) {
  if (IsImplicitTls(security_type)) return 465;
  return IsStartTls(security_type) ? 587 : 25;
}

// Fills in ports and provider, then updates the stored row or inserts a first one, testing the
// logins before either write. Each 403 return comes before the write and before the closing steps,
// so a refusal leaves the row, the registration and the watchers as they were.
ManualSettingsOutcome SaveManualServerSettings(const store::EmailAccount& account, ManualServerSettings in) {
  ManualSettingsOutcome out;
  const int64_t user = store::GetCurrentKezUserId();
  // Must run before copy_servers is called, since the lambda reads `in` by reference. With port 0,
  // "ssl" gives 993 incoming and 465 outgoing.
  if (in.IncomingServerPort == 0) in.IncomingServerPort = DefaultIncomingPort(in.IncomingSecurityType);
  if (in.OutgoingServerPort == 0) in.OutgoingServerPort = DefaultOutgoingPort(in.OutgoingSecurityType);
  std::string provider = ProviderOfHost(in.IncomingServerHost);
  // The incoming host decides first; an equal outgoing host is not looked up again, as it would
  // give the same answer.
  if (provider.empty() && in.OutgoingServerHost != in.IncomingServerHost) provider = ProviderOfHost(in.OutgoingServerHost);

  // Shared by both branches. It leaves Id, the passwords and IsAuthenticated alone, so an update
  // keeps the stored row's id and any password not given anew.
  auto copy_servers = [&](store::EmailSettings& s) {
    s.EmailAccountId = account.Id;
    s.EmailAddress = account.EmailAccountEmail;
    s.IncomingUsername = in.IncomingUsername;
    s.OutgoingUsername = in.OutgoingUsername;
    s.IncomingServerType = in.IncomingServerType;
    s.OutgoingServerType = in.OutgoingServerType;
    s.IncomingServerHost = in.IncomingServerHost;
    s.OutgoingServerHost = in.OutgoingServerHost;
    s.IncomingServerPort = in.IncomingServerPort;
    s.OutgoingServerPort = in.OutgoingServerPort;
    s.IncomingSecurityType = in.IncomingSecurityType;
    s.OutgoingSecurityType = in.OutgoingSecurityType;
    // The account logs in by password from now on; stored OAuth tokens are no longer used.
    s.UseOauth = 0;
    s.EmailProvider = provider;
  };

  auto stored = store::GetEmailSettingsByEmailAccountId(account.Id);
  store::EmailSettings s;
  if (stored) {
    s = *stored;
    copy_servers(s);
    // Cleared first because the stored row may still carry 1 from earlier passwords.
    s.SameIncomingOutgoingPassword = 0;
    // The pairs hold pointers, so the loop writes straight into `s`. An empty input skips its
    // field: giving only a new incoming password keeps the stored outgoing one.
    for (auto [given, field] : {std::pair{&in.IncomingPassword, &s.IncomingPassword},
                                std::pair{&in.OutgoingPassword, &s.OutgoingPassword}}) {
      if (given->empty()) continue;
      auto encrypted = crypto::EncryptEmailPassword(user, *given);
      if (!encrypted) {
        // Only the local copy has changed so far, so the stored row keeps its old values.
        out.Status = 403;
        return out;
      }
      *field = *encrypted;
    }
    // Compares the passwords as typed, not their encrypted forms. When only one was given they
    // differ and the flag stays 0.
    if (!in.IncomingPassword.empty() && in.IncomingPassword == in.OutgoingPassword) s.SameIncomingOutgoingPassword = 1;
    if (auto st = AuthenticateIncomingOutgoingServer(s); !st) {
      // The row is saved even after a failed test, and with 0 here GetImapConnection refuses the
      // account with kInvalidEmailSettings.
      s.IsAuthenticated = 0;
      log::Error("email auth error", st.error().message);
      out.Status = 203;
      out.Error = {{"authentication", kEmailAccountManualSetupErrorMessage}};
    } else {
      s.IsAuthenticated = 1;
      out.Status = 201;
    }
    // A failed write is only logged; the status still reports the login test.
    if (auto st = store::UpdateEmailSettingsById(s); !st) log::Error("UpdateEmailSettingsById", st.error().message);
  } else {
    // A first row has no stored password to fall back on, so both are required. With both empty,
    // the error names the incoming one.
    if (in.IncomingPassword.empty()) {
      out.Status = 403;
      out.Error = {{"Validation Error", "Incoming Password is required"}};
      return out;
    }
    auto incoming = crypto::EncryptEmailPassword(user, in.IncomingPassword);
    if (!incoming) {
      out.Status = 403;
      return out;
    }
    if (in.OutgoingPassword.empty()) {
      out.Status = 403;
      out.Error = {{"Validation Error", "Outgoing Password is required"}};
      return out;
    }
    auto outgoing = crypto::EncryptEmailPassword(user, in.OutgoingPassword);
    if (!outgoing) {
      out.Status = 403;
      return out;
    }
    copy_servers(s);
    s.IncomingPassword = *incoming;
    s.OutgoingPassword = *outgoing;
    s.SameIncomingOutgoingPassword = in.IncomingPassword == in.OutgoingPassword &&
                                             in.IncomingUsername == in.OutgoingUsername &&
                                             in.IncomingUsername == account.EmailAccountEmail
                                         ? 1
                                         : 0;
    if (auto st = AuthenticateIncomingOutgoingServer(s); !st) {
      log::Error("email auth error", st.error().message);
      out.Status = 203;
      out.Error = {{"incoming_server", kEmailAccountSetupErrorMessage}};
    } else {
      s.IsAuthenticated = 1;
      out.Status = 201;
    }
    // Inserted after the test, so the row carries its outcome, and inserted after a failed test
    // too.
    auto id = store::AddEmailSettings(s);
    if (!id) log::Error("AddEmailSettings", id.error().message);
    else s.Id = *id;
  }
  // The Id comes from the stored row or from the insert just made; a record without a positive one
  // is not registered.
  if (s.Id > 0) SetEmailSettingsIncomingOutgoingId(s.Id, account.EmailAccountEmail);
  // Follows the login test alone, not whether the row was written.
  if (s.IsAuthenticated == 1) {
    log::Info("Requesting folder fetching and emails for non oauth existing email.", account.EmailAccountEmail);
    RestartIdleOnNewServers(account.Id);
    QueueFirstFetch(user, account.Id, "Manual Email settings update");
  } else {
    StopIdle(account.Id);
  }
  return out;
}

}  // namespace kez::accounts
