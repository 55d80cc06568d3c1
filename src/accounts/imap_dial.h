// Opening an IMAP connection to a mail account's server as its security type asks (plain,
// STARTTLS upgrade or TLS from the first byte), and the one-shot login test of server settings.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "imap/client.h"
#include "util/result.h"

namespace kez::accounts {

// Deadlines of every IMAP connection the accounts open; the program sets them at start.
struct ImapDeadlines {
  std::chrono::milliseconds connect{20000};
  std::chrono::milliseconds io{60000};
};
void SetImapDeadlines(ImapDeadlines d);
ImapDeadlines GetImapDeadlines();
// Options of every IMAP client the accounts open (the most one server response may hold).
void SetImapClientOptions(imap::ClientOptions o);
imap::ClientOptions GetImapClientOptions();

// Where a security type came from. Only a type the user chose may switch certificate checks
// off or go without TLS; a type from the service or the provider catalogue never does.
enum class SecurityOrigin { User, Catalogue };

struct ImapDialPlan {
  bool implicit_tls = false;  // TLS from the first byte
  bool starttls = false;      // connect in the clear, then STARTTLS before any login
  bool verify = true;         // check the chain and the host name
};
ImapDialPlan PlanImapDial(std::string_view security_type, SecurityOrigin origin);

// Connects, reads the greeting and, for STARTTLS, upgrades (failing before any login when the
// server does not offer it). `tls12_only` pins TLS 1.2 for servers that need it.
Result<std::unique_ptr<imap::Client>> DialImap(const std::string& host, int port, std::string_view security_type,
                                               SecurityOrigin origin, bool tls12_only = false);

// Connects with the security type, logs in and logs out. A connection failure gives
// "Invalid incoming server." (the cause is logged); a refused login gives the server's error.
Status ValidateImapServer(int port, std::string_view host, std::string_view security_type, std::string_view username,
                          std::string_view password, SecurityOrigin origin = SecurityOrigin::User);

inline constexpr const char* kInvalidIncomingServer = "Invalid incoming server.";

}  // namespace kez::accounts
