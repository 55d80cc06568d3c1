// The message-search diagnostic: one fixed search over a connection of its own, whose findings
// go to the log only.
#pragma once
#include <string>

#include "store/email_account.h"
#include "util/result.h"

namespace kez::sync {

inline constexpr const char* kInvalidEmailSettings = "Invalid Email Settings";
// The mailbox the diagnostic reads: present on nearly every server, and never changed by it.
inline constexpr const char* kDiagnosticSearchMailbox = "Drafts";

struct DiagnosticSearchOptions {
  std::string mailbox = kDiagnosticSearchMailbox;
  // Trusted authorities instead of the system's (tests use their server's own CA).
  std::string ca_file;
};

// Logs in over TLS (certificates checked, whatever the account's security type) with the stored
// password or OAuth token, selects the mailbox read-only and logs the UIDs of its messages since
// 17 July 2016. Errors: "Invalid Email Settings" without authenticated settings, and the
// connection's, login's, decryption's or selection's; a failed search is only logged.
Status Search(const store::EmailAccount& account, const DiagnosticSearchOptions& options = {});

}  // namespace kez::sync
