// Account settings rows and the remembered passphrase with its private temporary file.
#include "store/account_settings.h"

#include <nlohmann/json.hpp>

#include "store/record_json.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>

#include "store/secret_codec.h"
#include "util/encoding.h"
#include "util/files.h"
#include "util/log.h"

namespace kez::store {
namespace {

// Maps the settings record to its table and keeps the private-key passphrase encrypted, both in a
// private file and in the record. SetPassphraseValue encrypts, writes a new file, drops the old
// one, then saves the record; GetPassphraseValue chooses its source by RememberPassphraseDuration
// and clears what has expired. The file name, encrypted text and expiry in the record belong
// together and change together. The folder is process-wide state behind a mutex and has to be set
// before a passphrase can be stored.
std::mutex g_dir_mu;
std::filesystem::path g_dir;

// A duration that is not a whole decimal number counts as 0 seconds.
int64_t DurationSeconds(const std::string& d) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), v);
  // Checking p rejects trailing text: "900" gives 900, while "15m" stops at the "m" and gives 0.
  // Empty and overflowing texts give 0 too.
  if (ec != std::errc() || p != d.data() + d.size()) return 0;
  return v;
}

// The folder must be ours and closed to others: a folder planted by someone else is refused.
Status EnsurePrivateDir(const std::filesystem::path& dir) {
  KEZ_CHECK(MakePrivateDirs(dir));
  struct stat st {};
  // lstat does not follow a symbolic link, so a link in the folder's place fails the S_ISDIR test
  // even when it points to a proper folder.
  if (::lstat(dir.c_str(), &st) != 0) return Fail(ErrorKind::Io, std::strerror(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return Fail(ErrorKind::Io, "passphrase folder is not a private folder of this user");
  }
  // The mask 077 picks out the group and other bits: 0755 leaves 055 and is tightened to 0700,
  // while 0700 leaves 0 and needs no chmod.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return Fail(ErrorKind::Io, std::strerror(errno));
  return Ok();
}

// Creates "passphrase.txt" + nine random digits exclusively (mode 0600) and writes the text.
Result<std::filesystem::path> WritePassphraseFile(const std::string& armored) {
  auto dir = PassphraseDir();
  if (dir.empty()) return Fail(ErrorKind::Invalid, "no passphrase folder set");
  KEZ_CHECK(EnsurePrivateDir(dir));
  // Only a name already taken leads to another try; any other open error ends the loop at once.
  // After 16 taken names the call fails.
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto path = dir / ("passphrase.txt" + KEZ_TRY(RandomText(9, "0123456789")));
    // O_EXCL makes open fail if the name exists, even as a symbolic link, so the text never lands
    // in a file that was there before.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return Fail(ErrorKind::Io, std::strerror(errno));
    }
    bool ok = static_cast<bool>(WriteAll(fd, armored, path.string()));
    // close can report a write error that came late, so it counts as a failed write. The
    // incomplete file is then removed and no path is returned.
    if (::close(fd) != 0) ok = false;
    if (!ok) {
      std::error_code ec;
      std::filesystem::remove(path, ec);
      return Fail(ErrorKind::Io, "passphrase file write failed");
    }
    return path;
  }
  return Fail(ErrorKind::Io, "no free passphrase file name");
}

void RemoveFileQuietly(const std::string& path) {
  if (path.empty()) return;
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

}  // namespace

const db::Table<AccountSettings>& AccountSettings::Table() {
  using S = AccountSettings;
  // Built on the first call and shared afterwards. Each entry ties a field name to its member, and
  // lookups such as the one by "KezAccountId" below use these names.
  static const auto t = db::Table<S>("account_settings")
                            .Col("Id", &S::Id)
                            .Col("KezAccountId", &S::KezAccountId)
                            .Col("EncryptEmail", &S::EncryptEmail)
                            .Col("VerifyEmail", &S::VerifyEmail)
                            .Col("RememberPassphraseDuration", &S::RememberPassphraseDuration, {.size = 128})
                            .Col("PassphraseFileName", &S::PassphraseFileName, {.size = 128})
                            .Col("EncryptedPassphrase", &S::EncryptedPassphrase, {.size = 128})
                            .Col("PassphraseExpiresIn", &S::PassphraseExpiresIn, {.bigint = true})
                            .Col("CheckForNewEmailInterval", &S::CheckForNewEmailInterval)
                            .Col("Signature", &S::Signature, {.size = 128})
                            .Col("InviteAcceptNotification", &S::InviteAcceptNotification)
                            .Col("InviteRequestNotification", &S::InviteRequestNotification)
                            .Col("LastNotificationSyncTime", &S::LastNotificationSyncTime, {.size = 128})
                            .Col("GlobalFont", &S::GlobalFont, {.size = 128})
                            .Col("SignatureType", &S::SignatureType, {.size = 128})
                            .Col("Theme", &S::Theme, {.size = 128, .def = db::V("light")})
                            .Col("DisplayDensity", &S::DisplayDensity, {.size = 128})
                            .Col("FontSettingsType", &S::FontSettingsType, {.size = 128})
                            .Col("ComposeEmailFontFamily", &S::ComposeEmailFontFamily, {.size = 128})
                            .Col("MessageListFontSettings", &S::MessageListFontSettings, {.size = 128})
                            .Col("MessageViewFontSettings", &S::MessageViewFontSettings, {.size = 128})
                            .Index({"KezAccountId"});
  return t;
}

Result<int64_t> AddAccountSettings(AccountSettings& s) { return db::Add(s); }
Status UpdateAccountSettingsById(const AccountSettings& s) { return db::UpdateById(s); }
Status SetLastNotificationSyncTime(int64_t id, const std::string& mark) {
  // Writes this one column instead of the whole record, so a stale copy held by the caller cannot
  // overwrite other settings. The SQL names table and column itself and must follow any rename.
  KEZ_CHECK(db::Exec("UPDATE account_settings SET last_notification_sync_time = ? WHERE id = ?", {db::V(mark), db::V(id)}));
  return Ok();
}
Result<AccountSettings> GetAccountSettingsByKezUserId(int64_t kez_user_id) {
  return db::GetFirst<AccountSettings>({{"KezAccountId", db::V(kez_user_id)}});
}

bool NeverRemeberPassphrase(const AccountSettings& s) { return s.RememberPassphraseDuration == kRememberNever; }

void SetPassphraseDir(const std::filesystem::path& dir) {
  std::lock_guard lk(g_dir_mu);
  g_dir = dir;
}

std::filesystem::path PassphraseDir() {
  // The path is returned as a copy made under the lock, so a later SetPassphraseDir cannot change
  // it while a caller uses it.
  std::lock_guard lk(g_dir_mu);
  return g_dir;
}

std::filesystem::path DefaultPassphraseDir() {
  // A variable that is set but empty counts as unset. The fallback name carries the effective user
  // id, for example kestrune-1000, so users sharing one temporary folder get separate folders.
  if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && *rt) return std::filesystem::path(rt) / "kestrune";
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return tmp / ("kestrune-" + std::to_string(::geteuid()));
}

void SetPassphraseValue(AccountSettings& s, const std::string& passphrase) {
  SetPassphraseValue(s, passphrase, *Clock::System());
}

void SetPassphraseValue(AccountSettings& s, const std::string& passphrase, const Clock& clock) {
  log::Info("SetPassphraseValue...");
  if (passphrase.empty()) return;
  // Encryption comes before any change to the record, so a failure leaves the earlier passphrase
  // and its file usable.
  auto armored = EncryptEmailPassword(s.KezAccountId, passphrase);
  if (!armored) {
    log::Error("passphrase encryption failed: ", armored.error().message);
    return;
  }
  const std::string& d = s.RememberPassphraseDuration;
  if (d == kRememberNever) {
    ForgetRememberedPassphrase(s);
  } else {
    auto file = WritePassphraseFile(*armored);
    // The old file is removed only after the new one is complete. If writing fails, the record
    // still names a file that exists.
    if (!file) return;
    RemoveFileQuietly(s.PassphraseFileName);
    s.PassphraseFileName = file->string();
    s.EncryptedPassphrase = *armored;
    s.PassphraseExpiresIn = 0;
    if (d != kRememberReboot && d != kRememberForever) {
      // The expiry is an absolute time in Unix seconds: "900" stored at 1000 gives 1900. For
      // "reboot" and "forever" it stays 0, and GetPassphraseValue does not read it for them.
      s.PassphraseExpiresIn = clock.UnixSeconds() + DurationSeconds(d);
    }
  }
  // A record without an Id has no row yet, so the changes stay in memory for the caller to add.
  if (s.Id > 0) {
    if (auto st = UpdateAccountSettingsById(s); !st) log::Error("SetPassphraseValue save failed:", st.error().message);
  }
}

void ForgetRememberedPassphrase(AccountSettings& s) {
  // Nothing is remembered, so no copy may stay behind on disk either.
  RemoveFileQuietly(s.PassphraseFileName);
  s.PassphraseFileName.clear();
  s.EncryptedPassphrase.clear();
  s.PassphraseExpiresIn = 0;
}

std::string GetPassphraseValue(AccountSettings& s) { return GetPassphraseValue(s, *Clock::System()); }

std::string GetPassphraseValue(AccountSettings& s, const Clock& clock) {
  log::Info("Passphrase requested");
  const std::string& d = s.RememberPassphraseDuration;
  if (d == kRememberNever) {
    log::Info("passphrase settings: REMEMBER_PASSPHRASE_NEVER");
    return "";
  }
  if (d == kRememberReboot) {
    log::Info("passphrase settings: REMEMBER_PASSPHRASE_REBOOT");
    if (s.PassphraseFileName.empty()) {
      log::Error("PassphraseFileName is missing in DB.");
      return "";
    }
    // This mode reads the file and not the record's EncryptedPassphrase, so the passphrase is no
    // longer returned once the file is gone.
    auto content = ReadFile(s.PassphraseFileName);
    if (!content) {
      log::Error("PassphraseFile read error from tmp file.");
      return "";
    }
    // Decryption needs the KezAccountId that was given to encryption.
    auto plain = DecryptEmailPassword(s.KezAccountId, *content);
    if (!plain) {
      log::Error("passphrase decrypt failed from the tmp file: ", plain.error().message);
      return "";
    }
    return *plain;
  }
  log::Info("passphrase settings: Time elapsed.");
  int64_t now = clock.UnixSeconds();
  // The comparison is strict: with an expiry of 1900 the passphrase is still returned at 1900 and
  // is dropped at 1901. A timed record that never held a passphrase has expiry 0 and takes this
  // path as well.
  if (d != kRememberForever && s.PassphraseExpiresIn < now) {
    log::Error("this.RememberPassphraseDuration ", d, "passphrase expired ", now, s.PassphraseExpiresIn);
    // An expired passphrase must not outlive its expiry on disk.
    RemoveFileQuietly(s.PassphraseFileName);
    s.PassphraseFileName.clear();
    s.EncryptedPassphrase.clear();
    s.PassphraseExpiresIn = 0;
    // Saved at once, so the stored row does not keep the encrypted text or name a removed file.
    if (auto st = UpdateAccountSettingsById(s); !st) log::Error("GetPassphraseValue save failed:", st.error().message);
    return "";
  }
  auto plain = DecryptEmailPassword(s.KezAccountId, s.EncryptedPassphrase);
  if (!plain) {
    log::Error("passphrase decrypt failed: ", plain.error().message);
    return "";
  }
  return *plain;
}

nlohmann::ordered_json ToJson(const AccountSettings& s) { return RecordJson(s); }

}  // namespace kez::store
