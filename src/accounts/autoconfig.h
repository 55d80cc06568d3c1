// Filling a mail account's server settings: by live logins to the candidate servers of its
// domain (password accounts), from the catalogue and a token (OAuth accounts), the login test
// of edited settings, and the registration of the servers with the maker's service.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "store/email_account.h"
#include "store/email_settings.h"
#include "util/result.h"

namespace kez::accounts {

// One candidate server of a direction as the configuration lookup hands it out, with the name
// of its catalogue provider (empty when the catalogue knows none, as for a guessed server).
struct ServerCandidate {
  std::string Host;
  int Port = 0;
  std::string SocketType;
  std::string ProviderName;
};
struct CandidateLists {
  std::vector<ServerCandidate> Incoming;
  std::vector<ServerCandidate> Outgoing;
};
// The candidates of a mail domain, in the catalogue's order, each list ending in a guessed
// server when the catalogue has none of that direction.
using CandidatesLookup = std::function<Result<CandidateLists>(const std::string& domain)>;
// The one configuration of a lookup domain: "incoming" and "outgoing" servers (a server with an
// empty host when a direction has none).
using ConfigLookup = std::function<Result<std::map<std::string, ServerCandidate>>(const std::string& domain)>;

struct AutoConfigOptions {
  // Empty: the provider catalogue's lookups (catalogue, then the service, then the guess).
  CandidatesLookup candidates;
  ConfigLookup config;
  // The text a failed password configuration answers (an HTML message with support's address).
  std::string manual_setup_message;
  // Options for the SMTP logins (tests move the implicit-TLS port).
  std::string smtp_implicit_tls_port = "465";
};
void SetAutoConfigOptions(AutoConfigOptions options);

// The security type stored for a server the catalogue or the service named: certificate checks
// stay on and a plain entry becomes STARTTLS, so no later login goes out unprotected.
std::string SecurityTypeFromCatalogue(const std::string& socket_type);

inline constexpr const char* kInvalidEmail = "Invalid Email";
inline constexpr const char* kNotEnoughInformation = "Not enough information";

// The OAuth token a configuration stores.
struct OauthTokenPair {
  std::string AccessToken;
  std::string RefreshToken;
  int64_t ExpiresAt = 0;  // Unix seconds; 0 when the provider gave none
};

// Configures an OAuth account from the catalogue entry of its provider's mail domain; no login.
Result<int64_t> AutoConfigureOauthEmailSettings(const std::string& provider, const OauthTokenPair& token,
                                                const std::string& login_address, const store::EmailAccount& account);

// Tries the candidate IMAP and SMTP servers of the address's domain with the password, stores
// the outcome either way and registers the servers. Without a working pair the row is stored
// with IsAuthenticated 0 and the manual-setup message is the error.
Result<int64_t> AutoConfigureNonOauthEmailSettings(const store::EmailAccount& account, const std::string& password);

// Registers the row's incoming and outgoing server with the service (update when it has the
// service's id, else create) and keeps the service's new ids in the row.
void SetEmailSettingsIncomingOutgoingId(int64_t settings_id, const std::string& address);

// Live IMAP and SMTP logins with the record's servers (ports 0 become 993 and 587 in it).
Status AuthenticateIncomingOutgoingServer(store::EmailSettings& settings);

}  // namespace kez::accounts
