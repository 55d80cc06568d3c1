// The service user's application settings (table account_settings) and the memory of the
// private-key passphrase: never, until the private temporary copy goes ("reboot"), for ever,
// or for a number of seconds.
#pragma once
#include <nlohmann/json_fwd.hpp>
#include <cstdint>
#include <filesystem>
#include <string>

#include "db/entity.h"
#include "util/clock.h"
#include "util/result.h"

namespace kez::store {

struct AccountSettings {
  int64_t Id = 0;
  int KezAccountId = 0;
  int EncryptEmail = 0;
  int VerifyEmail = 0;
  std::string RememberPassphraseDuration;
  std::string PassphraseFileName;
  std::string EncryptedPassphrase;
  int64_t PassphraseExpiresIn = 0;
  int CheckForNewEmailInterval = 0;
  std::string Signature;
  int InviteAcceptNotification = 0;
  int InviteRequestNotification = 0;
  std::string LastNotificationSyncTime;
  std::string GlobalFont;
  std::string SignatureType;
  std::string Theme = "light";
  std::string DisplayDensity;
  std::string FontSettingsType;
  std::string ComposeEmailFontFamily;
  std::string MessageListFontSettings;
  std::string MessageViewFontSettings;

  static const db::Table<AccountSettings>& Table();
};

// The whole record as the web application receives it. It carries the remembered passphrase
// in its encrypted form only.
nlohmann::ordered_json ToJson(const AccountSettings& s);

inline constexpr const char* kRememberNever = "never";
inline constexpr const char* kRememberReboot = "reboot";
inline constexpr const char* kRememberForever = "forever";

Result<int64_t> AddAccountSettings(AccountSettings& s);
Status UpdateAccountSettingsById(const AccountSettings& s);
// The notification feed's mark alone, by id: saved after the service answered, while the user
// may have changed other settings.
Status SetLastNotificationSyncTime(int64_t id, const std::string& mark);
// First row whose KezAccountId equals the service user id.
Result<AccountSettings> GetAccountSettingsByKezUserId(int64_t kez_user_id);

bool NeverRemeberPassphrase(const AccountSettings& s);

// Remembers the passphrase as the duration says and saves a stored record. An empty passphrase
// or a failed encryption changes nothing.
void SetPassphraseValue(AccountSettings& s, const std::string& passphrase);
void SetPassphraseValue(AccountSettings& s, const std::string& passphrase, const Clock& clock);
// Forgets the stored passphrase: its file is removed and the three passphrase fields cleared
// (the caller saves the record). Choosing "never" does this even without a passphrase to store.
void ForgetRememberedPassphrase(AccountSettings& s);
// The remembered passphrase, or an empty text when none is remembered (or it expired).
std::string GetPassphraseValue(AccountSettings& s);
std::string GetPassphraseValue(AccountSettings& s, const Clock& clock);

// Folder of the passphrase files (made private to the user, 0700, on first use). Start-up sets
// it once; until it is set a passphrase cannot be remembered (storing changes nothing).
void SetPassphraseDir(const std::filesystem::path& dir);
std::filesystem::path PassphraseDir();
// The folder start-up uses: below $XDG_RUNTIME_DIR when set, else a per-user folder of the
// system's temporary folder, so "reboot" passphrases go with the session.
std::filesystem::path DefaultPassphraseDir();

}  // namespace kez::store
