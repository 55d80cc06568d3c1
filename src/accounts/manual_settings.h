// Server settings a user enters by hand for an existing mail account: default ports, the
// provider's name from the catalogue, the check of the record, encrypted passwords, the live
// login test, the stored row, its registration at the service and the first fetch.
#pragma once
#include <optional>
#include <string>
#include <utility>

#include "store/email_account.h"

namespace kez::accounts {

struct ManualServerSettings {
  std::string IncomingUsername, OutgoingUsername;
  std::string IncomingServerHost, OutgoingServerHost;
  int IncomingServerPort = 0, OutgoingServerPort = 0;  // 0: the security type's default
  std::string IncomingServerType, OutgoingServerType;
  std::string IncomingSecurityType, OutgoingSecurityType;
  std::string IncomingPassword, OutgoingPassword;  // empty: not given
};

// The port used when none was given: 993/465 for implicit TLS, 143/587 for STARTTLS, else
// 143/25 (exact, case-sensitive security names).
int DefaultIncomingPort(const std::string& security_type);
int DefaultOutgoingPort(const std::string& security_type);

inline constexpr const char* kEmailAccountSetupErrorMessage =
    "We had an issue setting up your email account. Check your password and /or settings and try again. If it "
    "still doesn't work, check out the <b>Support</b> section of the app.";
inline constexpr const char* kEmailAccountManualSetupErrorMessage =
    "We were unable to connect to your email provider. You may want to verify the exact settings required by them, "
    "as well as your correct username and password for this email account.";

struct ManualSettingsOutcome {
  int Status = 0;  // 201 both logins worked, 203 stored but the login test failed, 401/403 refused
  // The error record of a refusal or of a failed login test ("error", "error_description");
  // none with 201, and none for the refusals without a body.
  std::optional<std::pair<std::string, std::string>> Error;
};

// Saves the settings of the current user's `account` (ownership and the record's required fields
// checked by the caller, ports already defaulted): inserts
// the account's first row or updates the stored one, tests the logins, registers the servers
// at the service and starts the first fetch when both logins worked (else stops the account's
// IDLE watchers).
ManualSettingsOutcome SaveManualServerSettings(const store::EmailAccount& account, ManualServerSettings input);

}  // namespace kez::accounts
