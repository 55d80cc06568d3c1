// IMAP connections by security type and the login test of incoming server settings.
#include "accounts/imap_dial.h"

#include <mutex>

#include "net/http_client.h"
#include "net/stream.h"
#include "store/email_settings.h"
#include "util/log.h"
#include "util/text.h"

namespace kez::accounts {

namespace {
// One lock covers both the deadlines and the client options. They are read and replaced as whole
// values, so a dial never sees half of a change.
std::mutex g_deadlines_mu;
ImapDeadlines g_deadlines;
imap::ClientOptions g_client_options;
}  // namespace

void SetImapClientOptions(imap::ClientOptions o) {
  std::lock_guard lk(g_deadlines_mu);
  g_client_options = o;
}

imap::ClientOptions GetImapClientOptions() {
  std::lock_guard lk(g_deadlines_mu);
  return g_client_options;
}

void SetImapDeadlines(ImapDeadlines d) {
  std::lock_guard lk(g_deadlines_mu);
  g_deadlines = d;
}

ImapDeadlines GetImapDeadlines() {
  std::lock_guard lk(g_deadlines_mu);
  return g_deadlines;
}

// The type is compared in lower case, and "starttls" may stand anywhere in it, so "STARTTLS
// (Accept all certificates)" plans an upgrade. At most one of implicit_tls and starttls is ever
// set.
ImapDialPlan PlanImapDial(std::string_view security_type, SecurityOrigin origin) {
  const std::string lower = ToLower(security_type);
  const bool plain = lower == "plain" || lower == "none";
  const bool starttls = lower.find("starttls") != std::string::npos;
  ImapDialPlan plan;
  if (origin == SecurityOrigin::Catalogue) {
    // A server named by the catalogue or the service is still reached over checked TLS: a
    // plain entry is asked to upgrade rather than carry a password in the clear.
    plan.starttls = starttls || plain || lower.empty();
    // One of the two TLS modes is always chosen here: "none" or an empty type gives STARTTLS,
    // "ssl" gives TLS from the first byte.
    plan.implicit_tls = !plan.starttls;
    plan.verify = true;
    return plan;
  }
  // Both TLS flags stay false, so DialImap neither wraps nor upgrades the connection and there is
  // no certificate to check.
  if (plain) {
    plan.verify = false;
    return plan;
  }
  plan.starttls = starttls;
  // Any other type the user chose, even an empty or unknown one, means TLS from the first byte
  // rather than clear text.
  plan.implicit_tls = !starttls;
  plan.verify = !store::SkipVerification(security_type);
  return plan;
}

Result<std::unique_ptr<imap::Client>> DialImap(const std::string& host, int port, std::string_view security_type,
                                               SecurityOrigin origin, bool tls12_only) {
  // Checked before the cast to uint16_t below, which would turn 65537 into port 1.
  if (port <= 0 || port > 65535) return Fail(ErrorKind::Invalid, "imap: invalid port " + std::to_string(port));
  const ImapDialPlan plan = PlanImapDial(security_type, origin);
  const ImapDeadlines deadlines = GetImapDeadlines();
  net::DialOptions opts;
  opts.connect_timeout = deadlines.connect;
  opts.io_timeout = deadlines.io;
  // False for a STARTTLS plan, which has to begin in the clear. The tls_options are filled in all
  // the same, because StartTls uses them later.
  opts.tls = plan.implicit_tls;
  opts.tls_options.verify = plan.verify;
  opts.tls_options.ca_file = net::CaFile();
  if (tls12_only) opts.tls_options.version = net::TlsVersion::Tls12;
  auto client = KEZ_TRY(imap::Client::Dial(host, static_cast<uint16_t>(port), opts, GetImapClientOptions()));
  if (plan.starttls && !client->IsTls()) {
    auto offered = client->Supports("STARTTLS");
    // A failed capability query counts as not offered. Going on would let the caller send its
    // login unencrypted.
    if (!offered || !*offered) {
      client->Close();
      return Fail(ErrorKind::Tls, "imap: the server does not offer STARTTLS");
    }
    auto st = client->StartTls(opts.tls_options);
    if (!st) {
      client->Close();
      return Fail(st.error());
    }
  }
  return client;
}

Status ValidateImapServer(int port, std::string_view host, std::string_view security_type, std::string_view username,
                          std::string_view password, SecurityOrigin origin) {
  const std::string address = std::string(host) + ":" + std::to_string(port);
  log::Info("incomingServerAddress, securityType, username", address, std::string(security_type), std::string(username));
  const ImapDialPlan plan = PlanImapDial(security_type, origin);
  log::Info(plan.implicit_tls || plan.starttls ? "tls connection" : "plain connection");
  auto client = DialImap(std::string(host), port, security_type, origin);
  if (!client) {
    log::Error("Imap Dial error", client.error().message);
    // Every dial failure takes this one message and kind, a bad port or a missing STARTTLS
    // included.
    return Fail(ErrorKind::Network, kInvalidIncomingServer);
  }
  Status st = (*client)->Login(username, password);
  if (!st) log::Info("imapAuthenticationErr error", st.error().message);
  else log::Info("Imap authenticated");
  (void)(*client)->Logout();
  // The login's result is what counts; the logout also runs after a refused login and its own
  // result is dropped.
  return st;
}

}  // namespace kez::accounts
