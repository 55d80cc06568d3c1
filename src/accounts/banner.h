// The account and settings block of the log banner written at the top of every log file.
#pragma once
#include <string>

namespace kez::accounts {

// Lines (each ending in CR LF) on the current user: service id, status, whether an active public
// e-mail key is stored, the number of mail accounts, and the application settings. Empty when
// nobody is logged in or the user or its settings row is missing. Never logs: the log writer
// calls it while it opens a new file.
std::string GetAccountWithSettingsMessage();

}  // namespace kez::accounts
