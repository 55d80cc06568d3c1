// Server settings of mail accounts by live logins or from the catalogue, the login test of
// edited settings, and their registration with the maker's service.
#include "accounts/autoconfig.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "accounts/imap_dial.h"
#include "accounts/provider_config.h"
#include "crypto/pgp_key.h"
#include "net/http_client.h"
#include "service/api.h"
#include "service/current_login.h"
#include "smtp/client.h"
#include "store/oauth_access_token.h"
#include "util/api_log.h"
#include "util/log.h"
#include "util/text.h"

namespace kez::accounts {

namespace {

// Guards g_options. SetAutoConfigOptions writes it and Options() copies it, so the lookups and
// logins run on a private copy and the lock is never held across network calls.
std::mutex g_options_mu;
AutoConfigOptions g_options;

// Declared ahead because Options() names both as defaults, while their bodies need FromCatalogue
// further down.
Result<CandidateLists> CatalogueCandidates(const std::string& domain);
Result<std::map<std::string, ServerCandidate>> CatalogueConfig(const std::string& domain);

// Answers a snapshot. The defaults go into the copy alone, so the shared options keep their empty
// members.
AutoConfigOptions Options() {
  AutoConfigOptions o;
  {
    std::lock_guard lk(g_options_mu);
    o = g_options;
  }
  // An empty std::function tests false, and calling one would throw std::bad_function_call.
  if (!o.candidates) o.candidates = CatalogueCandidates;
  if (!o.config) o.config = CatalogueConfig;
  return o;
}

// Fixed lookup domains of the OAuth providers whose addresses span several domains.
constexpr const char* kYahooMailDomain = "yahoo.com";
constexpr const char* kGoogleMailDomain = "gmail.com";
constexpr const char* kMicrosoftMailDomain = "hotmail.com";

// Unix seconds of 1 January of year 1: what a token without an expiry time stores.
constexpr int64_t kNoExpiry = -62135596800;

// A catalogue server as a candidate, with the name of its provider when the catalogue has it.
ServerCandidate FromCatalogue(const store::EmailProviderServer& server) {
  ServerCandidate c{server.Host, server.Port, server.SocketType, ""};
  // The name stays empty when no provider row is found. Callers test for that before they
  // overwrite EmailProvider.
  if (auto p = store::GetEmailProviderProviderByServerId(server.EmailProviderProviderServerId)) c.ProviderName = p->Name;
  return c;
}

// Keeps the order of both lists, since the password configuration tries the servers front to back
// and stops at the first that accepts the login.
Result<CandidateLists> CatalogueCandidates(const std::string& domain) {
  auto lists = KEZ_TRY(GetEmailProviderConfigsByKezApi(domain));
  CandidateLists out;
  for (const auto& s : lists.first) out.Incoming.push_back(FromCatalogue(s));
  for (const auto& s : lists.second) out.Outgoing.push_back(FromCatalogue(s));
  return out;
}

// The direction keys pass through unchanged. AutoConfigureOauthEmailSettings looks for exactly
// "incoming" and "outgoing".
Result<std::map<std::string, ServerCandidate>> CatalogueConfig(const std::string& domain) {
  auto servers = KEZ_TRY(GetEmailProviderConfigByKezApi(domain));
  std::map<std::string, ServerCandidate> out;
  for (const auto& [direction, server] : servers) out[direction] = FromCatalogue(server);
  return out;
}

// SMTP logins run under the IMAP deadlines: the connect limit covers both the plain connect and
// the TLS connect, the io limit each wait for a reply.
smtp::Options SmtpOptions(const AutoConfigOptions& o) {
  smtp::Options opts;
  opts.ca_file = net::CaFile();
  const ImapDeadlines d = GetImapDeadlines();
  opts.connect_timeout = d.connect;
  opts.tls_connect_timeout = d.connect;
  opts.reply_timeout = d.io;
  opts.implicit_tls_port = o.smtp_implicit_tls_port;
  return opts;
}

std::vector<std::string> SplitAddress(const std::string& address) { return Split(address, "@"); }

// Registers one direction; answers true when the service gave a new id.
bool RegisterServer(const std::string& direction, const std::string& address, const std::string& server_type,
                    const std::string& host, const std::string& security, int port, const std::string& username, int& id) {
  // Read at each call, not handed in, because a call for the other direction may just have renewed
  // the tokens.
  auto [access, refresh] = store::GetKezAPIAccessToken();
  // A nonzero id means the service already knows this server, so its entry is updated under that
  // id. The answer is false because there is no new id for the caller to save.
  if (id != 0) {
    service::Done done = service::UpdateEmailServer(access, refresh, id, address, server_type, host, security, port, username);
    service::KeepRenewedTokens(done.Renewed);
    LogApiResponse(done.Status == 204 ? "success" : "error", "PUT", "/email_servers/" + std::to_string(id), "", done.Status);
    return false;
  }
  auto reply = service::AddEmailServer(access, refresh, address, server_type, host, security, port, username);
  // The id comes from the reply's body, so the status alone is not enough. On any other outcome id
  // stays 0 and a later registration of the row tries to create the entry again.
  if (reply.Status == 201 && reply.Value) {
    service::KeepRenewedTokens(reply.Renewed);
    // Written through the reference straight into the caller's settings record, from where both
    // ids are saved together.
    id = static_cast<int>(reply.Value->Id);
    LogApiResponse("success", "POST", "/email_servers", direction + " server " + std::to_string(id), reply.Status);
    return true;
  }
  std::string why = reply.Error ? reply.Error->Error + " " + reply.Error->ErrorDescription : "";
  LogApiResponse("error", "POST", "/email_servers", why, reply.Status);
  return false;
}

// The caller passes its own lookup of the account's row as `stored`: a hit means update under that
// row's id, otherwise a row is added. Either way the servers are registered afterwards, because
// registration reads the row back by id.
Result<int64_t> StoreSettings(store::EmailSettings& s, const Result<store::EmailSettings>& stored) {
  if (stored) {
    s.Id = stored->Id;
    if (auto st = store::UpdateEmailSettingsById(s); !st) log::Error("[AutoConfigure] settings not saved:", st.error().message);
    SetEmailSettingsIncomingOutgoingId(s.Id, s.EmailAddress);
    return s.Id;
  }
  s.Id = 0;
  auto id = store::AddEmailSettings(s);
  // Without a row there is no id to register or to answer, so this error goes to the caller.
  if (!id) return Fail(id.error());
  SetEmailSettingsIncomingOutgoingId(*id, s.EmailAddress);
  return *id;
}

void SetSameIncomingOutgoingPassword(store::EmailSettings& s) {
  s.SameIncomingOutgoingPassword = s.IncomingUsername == s.EmailAddress && s.OutgoingUsername == s.IncomingUsername &&
                                           s.IncomingPassword == s.OutgoingPassword
                                       ? 1
                                       : 0;
}

}  // namespace

// Replaces the whole set. A configuration already running keeps the copy it took at its start.
void SetAutoConfigOptions(AutoConfigOptions options) {
  std::lock_guard lk(g_options_mu);
  g_options = std::move(options);
}

std::string SecurityTypeFromCatalogue(const std::string& socket_type) {
  const std::string lower = ToLower(socket_type);
  // Tested first and as a substring, so any spelling that contains "starttls" in any case is
  // caught before the rest falls through to SSL/TLS. "STARTTLS" and "plain" both give STARTTLS,
  // "SSL" gives SSL/TLS, and so does a word not known here.
  if (lower.find("starttls") != std::string::npos) return store::kSecurityStartTls;
  if (lower.empty() || lower == "plain" || lower == "none") return store::kSecurityStartTls;
  return store::kSecuritySslTls;
}

Result<int64_t> AutoConfigureOauthEmailSettings(const std::string& provider, const OauthTokenPair& token,
                                                const std::string& login_address, const store::EmailAccount& account) {
  const AutoConfigOptions o = Options();
  auto stored = store::GetEmailSettingsByEmailAccountId(account.Id);
  // Starts from the stored row, so fields not set below, such as the service's ids, keep their
  // values.
  store::EmailSettings s = stored ? *stored : store::EmailSettings{};
  s.EmailAccountId = account.Id;
  s.UseOauth = 1;
  s.EmailAddress = account.EmailAccountEmail;
  // Set without a login: for OAuth accounts, holding a token from the provider is what counts as
  // authenticated.
  s.IsAuthenticated = 1;
  // The login address may differ from the account's own address. It serves as username in both
  // directions and also supplies the lookup domain below.
  s.IncomingUsername = login_address;
  s.OutgoingUsername = login_address;
  // An expiry of 0 means the provider gave none and is stored as kNoExpiry instead of as 1 January
  // 1970.
  KEZ_CHECK(store::SetEmailSettingsOAuthTokens(s, token.AccessToken, token.RefreshToken,
                                               token.ExpiresAt == 0 ? kNoExpiry : token.ExpiresAt));
  s.OauthServiceProvider = provider;
  s.FailedLoginAttempt = 0;

  auto parts = SplitAddress(login_address);
  if (parts.size() != 2) return Fail(ErrorKind::Invalid, kInvalidEmail);
  std::string domain = parts[1];
  if (provider == "yahoo") domain = kYahooMailDomain;
  else if (provider == "google") domain = kGoogleMailDomain;
  else if (provider == "microsoft") domain = kMicrosoftMailDomain;

  if (!o.config) return Fail(ErrorKind::Invalid, "no provider configuration lookup");
  auto servers = KEZ_TRY(o.config(domain));
  // A direction that is absent or has an empty host is skipped, which leaves the servers of the
  // stored row, or the defaults of a new record, in place.
  if (auto in = servers.find("incoming"); in != servers.end() && !in->second.Host.empty()) {
    s.IncomingServerType = "imap";
    s.IncomingServerHost = in->second.Host;
    s.IncomingServerPort = in->second.Port;
    s.IncomingSecurityType = SecurityTypeFromCatalogue(in->second.SocketType);
    if (!in->second.ProviderName.empty()) s.EmailProvider = in->second.ProviderName;
  }
  if (auto out = servers.find("outgoing"); out != servers.end() && !out->second.Host.empty()) {
    s.OutgoingServerType = "smtp";
    s.OutgoingServerHost = out->second.Host;
    s.OutgoingServerPort = out->second.Port;
    s.OutgoingSecurityType = SecurityTypeFromCatalogue(out->second.SocketType);
    // The incoming server's provider name has precedence. The outgoing one only fills a name that
    // is still empty.
    if (s.EmailProvider.empty() && !out->second.ProviderName.empty()) s.EmailProvider = out->second.ProviderName;
  }
  auto id = StoreSettings(s, stored);
  if (!id) log::Error("[AutoConfigureOauthEmailSettings]", account.EmailAccountEmail, "settings not stored:", id.error().message);
  // A failed store is logged and answered as id 0 inside a successful result, so a caller has to
  // look at the value as well.
  return id ? *id : 0;
}

Result<int64_t> AutoConfigureNonOauthEmailSettings(const store::EmailAccount& account, const std::string& password) {
  const AutoConfigOptions o = Options();
  const std::string address = account.EmailAccountEmail;
  const std::string prefix = "AutoConfigureNonOauthEmailSettings " + address;
  log::Info(prefix, "Started");
  // Encrypted before any login, so a failure here ends the call with no server contacted and
  // nothing stored. The key owner is the current user, the same id
  // AuthenticateIncomingOutgoingServer decrypts with.
  auto encrypted = crypto::EncryptEmailPassword(store::GetCurrentKezUserId(), password);
  if (!encrypted) return Fail(encrypted.error());

  store::EmailSettings s;
  s.EmailAccountId = account.Id;
  s.EmailAddress = address;
  s.IncomingUsername = address;
  s.OutgoingUsername = address;
  s.IncomingPassword = *encrypted;
  s.OutgoingPassword = *encrypted;

  auto parts = SplitAddress(address);
  if (parts.size() != 2) return Fail(ErrorKind::Invalid, kInvalidEmail);

  CandidateLists candidates;
  // A failed lookup is not the end: both lists stay empty, neither loop runs, and the row is
  // stored as not authenticated with the manual-setup message as the answer.
  auto found = o.candidates ? o.candidates(parts[1]) : Result<CandidateLists>(Fail(ErrorKind::Invalid, "no lookup"));
  if (found) candidates = std::move(*found);
  else log::Error(prefix, "Failed to fetch domain info by thunderbird", found.error().message);

  std::optional<Error> login_error;
  bool incoming_ok = false;
  // Each round writes the candidate into the record before trying it. If the second of three
  // accepts the login, the record holds the second and the third is not contacted; if all fail, it
  // holds the last one tried.
  for (const auto& c : candidates.Incoming) {
    s.IncomingServerType = "imap";
    s.IncomingServerHost = c.Host;
    s.IncomingServerPort = c.Port;
    s.IncomingSecurityType = SecurityTypeFromCatalogue(c.SocketType);
    if (!c.ProviderName.empty()) s.EmailProvider = c.ProviderName;
    // The login uses the plain password, not the encrypted copy in the record. The origin tells
    // the check that the security type came from the lookup and not from the user.
    Status st = ValidateImapServer(c.Port, c.Host, s.IncomingSecurityType, address, password, SecurityOrigin::Catalogue);
    if (st) {
      log::Info(prefix, "imap authentication successful");
      incoming_ok = true;
      break;
    }
    // Keeps the latest failure only, and only for the log.
    login_error = st.error();
    log::Error(prefix, "imap authentication failed for the server", st.error().message, c.Port, c.Host, s.IncomingSecurityType);
  }
  bool outgoing_ok = false;
  const smtp::Options smtp_opts = SmtpOptions(o);
  // Runs even when no IMAP server accepted the login, so the stored row still gets an outgoing
  // server as a starting point for manual setup.
  for (const auto& c : candidates.Outgoing) {
    s.OutgoingServerType = "smtp";
    s.OutgoingServerHost = c.Host;
    s.OutgoingServerPort = c.Port;
    s.OutgoingSecurityType = SecurityTypeFromCatalogue(c.SocketType);
    if (s.EmailProvider.empty() && !c.ProviderName.empty()) s.EmailProvider = c.ProviderName;
    Status st = smtp::ValidateSMTPServer(c.Port, c.Host, s.OutgoingSecurityType, address, password, smtp_opts);
    if (st) {
      log::Info(prefix, "smtp authentication successful");
      outgoing_ok = true;
      break;
    }
    login_error = st.error();
    log::Error(prefix, "smtp authentication failed for the server", st.error().message, c.Port, c.Host, s.OutgoingSecurityType);
  }

  // Looked up after the logins, which can take long, so the choice between update and insert rests
  // on a recent state.
  auto stored = store::GetEmailSettingsByEmailAccountId(account.Id);
  s.FailedLoginAttempt = 0;
  SetSameIncomingOutgoingPassword(s);
  // One working direction is not enough to count as authenticated.
  if (incoming_ok && outgoing_ok) {
    log::Info(prefix, "AuthenticateIncomingOutgoingServer success");
    s.IsAuthenticated = 1;
    return StoreSettings(s, stored);
  }
  if (login_error) log::Error(prefix, "Has auth error", login_error->message);
  s.IsAuthenticated = 0;
  // The failed attempt is stored and registered as well. If storing fails, that error is answered
  // in place of the login failure.
  auto id = StoreSettings(s, stored);
  log::Error(prefix, "AuthenticateIncomingOutgoingServer error");
  if (!id) return Fail(id.error());
  return Fail(ErrorKind::Auth, o.manual_setup_message);
}

// Works from the saved row, so it must be called after the settings are stored. Failures are only
// logged, since nothing is returned.
void SetEmailSettingsIncomingOutgoingId(int64_t settings_id, const std::string& address) {
  auto s = store::GetEmailSettingsById(settings_id);
  if (!s) {
    log::Error("[SetEmailSettingsIncomingOutgoingId]", settings_id, "not registered:", s.error().message);
    return;
  }
  bool changed = RegisterServer("incoming", address, s->IncomingServerType, s->IncomingServerHost, s->IncomingSecurityType,
                                s->IncomingServerPort, s->IncomingUsername, s->KezIncomingId);
  // With |= the outgoing registration runs whatever the incoming one answered; a short-circuiting
  // || would skip it after a new incoming id.
  changed |= RegisterServer("outgoing", address, s->OutgoingServerType, s->OutgoingServerHost, s->OutgoingSecurityType,
                            s->OutgoingServerPort, s->OutgoingUsername, s->KezOutgoingId);
  // Updates and failed creates bring no new id, so the row needs no write.
  if (!changed) return;
  // Read before the two service calls: their ids alone are written.
  if (auto st = store::SetEmailSettingsServerIds(s->Id, s->KezIncomingId, s->KezOutgoingId); !st) {
    log::Error("[SetEmailSettingsIncomingOutgoingId]", settings_id, "service ids not saved:", st.error().message);
  }
}

// Changes nothing in the record except missing ports and stores nothing; saving the outcome is up
// to the caller.
Status AuthenticateIncomingOutgoingServer(store::EmailSettings& s) {
  log::Info("AuthenticateIncomingOutgoingServer.Exec");
  // Filled in before the completeness check, so the caller sees the default ports even when the
  // record is refused. 993 is IMAP over TLS, 587 mail submission.
  if (s.IncomingServerPort == 0) s.IncomingServerPort = 993;
  if (s.OutgoingServerPort == 0) s.OutgoingServerPort = 587;
  if (s.IncomingServerHost.empty() || s.IncomingUsername.empty() || s.IncomingPassword.empty() ||
      s.OutgoingServerHost.empty() || s.OutgoingUsername.empty() || s.OutgoingPassword.empty()) {
    return Fail(ErrorKind::Invalid, kNotEnoughInformation);
  }
  const int64_t user = store::GetCurrentKezUserId();
  // The record carries encrypted passwords; each is decrypted just before its own login, so the
  // outgoing one stays encrypted if IMAP fails.
  auto incoming = KEZ_TRY(crypto::DecryptEmailPassword(user, s.IncomingPassword));
  // Here the security type was chosen by the user, which the origin passes on to the check.
  Status st = ValidateImapServer(s.IncomingServerPort, s.IncomingServerHost, s.IncomingSecurityType, s.IncomingUsername,
                                 incoming, SecurityOrigin::User);
  if (!st) {
    log::Error("ValidateImapServer error", st.error().message);
    return st;
  }
  auto outgoing = KEZ_TRY(crypto::DecryptEmailPassword(user, s.OutgoingPassword));
  st = smtp::ValidateSMTPServer(s.OutgoingServerPort, s.OutgoingServerHost, s.OutgoingSecurityType, s.OutgoingUsername,
                                outgoing, SmtpOptions(Options()));
  if (!st) {
    log::Error("ValidateSMTPServer error", st.error().message);
    log::Error("ValidateSMTPServer error for", s.OutgoingServerPort, s.OutgoingServerHost, s.OutgoingSecurityType,
               s.OutgoingUsername);
    return st;
  }
  return Ok();
}

}  // namespace kez::accounts
