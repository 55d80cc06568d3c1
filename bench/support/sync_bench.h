// The store a new installation has, with an enabled mail account reading a test Dovecot user's
// INBOX, for the benchmarks that run the program's own sync code.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>

#include "store/email_account.h"
#include "store/email_folder.h"
#include "store/email_settings.h"
#include "support/dovecot_server.h"

namespace kez::bench {

inline constexpr int64_t kKezUser = 7;

// Opens the database in `dir` with every table of the mail store, the user kKezUser and the key
// pair that seals stored mail passwords.
void OpenStore(const std::filesystem::path& dir);

struct BenchAccount {
  store::EmailAccount account;
  store::EmailSettings settings;
  store::EmailFolder inbox;
};
// An enabled, authenticated account of kKezUser in list view (not conversations) reading `user`'s INBOX over implicit TLS (the
// server's CA trusted) or plain TCP, with its INBOX folder row.
BenchAccount AddAccount(const testsupport::DovecotServer& dovecot, const std::string& user,
                        const std::string& password, bool tls);

}  // namespace kez::bench
