// The passphrase memory modes on a real store with a reversible codec and a fake clock.
#include <sys/stat.h>

#include "support/mail_store_fixture.h"
#include "store/account_settings.h"
#include "store/secret_codec.h"
#include "util/files.h"
#include "support/fake_clock.h"

namespace kez::store::testing {
namespace {

// Checks how long a passphrase can be read back after SetPassphraseValue, and what is left in the
// settings row and in the private directory once it is gone. A test usually inserts a row with
// Stored, sets a passphrase on that record, then moves the clock or touches the file. It reads
// through GetPassphraseValue and uses Reload to see what was saved, as opposed to what changed in
// the record at hand. Times are counted from this start.
constexpr int64_t kT = 1'700'000'000;

class PassphraseTest : public MailStoreTest {
 protected:
  void SetUp() override {
    // The base fixture provides dir_, so it has to be set up before the path is built from it.
    // TearDown goes the other way round and finishes with the base.
    MailStoreTest::SetUp();
    SetPassphraseDir(dir_ / "private");
    // Reversible and owner-bound, so a mixed-up owner shows as a decrypt failure.
    SetSecretCodec(
        [](int64_t owner, const std::string& t) -> Result<std::string> {
          // For owner 42, "pw" becomes "ARMOR[42]wp". Reversing the text lets a test prove that
          // the row does not hold the passphrase as typed.
          return "ARMOR[" + std::to_string(owner) + "]" + std::string(t.rbegin(), t.rend());
        },
        [](int64_t owner, const std::string& t) -> Result<std::string> {
          std::string head = "ARMOR[" + std::to_string(owner) + "]";
          // Searching at position 0 only makes this a prefix test, so armor made for another owner
          // fails here and is not decoded.
          if (t.rfind(head, 0) != 0) return Fail(ErrorKind::Crypto, "bad armor");
          std::string body = t.substr(head.size());
          return std::string(body.rbegin(), body.rend());
        });
    clock.SetUnix(kT);
  }
  void TearDown() override {
    // The codec and the directory are not members of the fixture and would otherwise carry over
    // into the next test.
    SetSecretCodec(nullptr, nullptr);
    SetPassphraseDir({});
    MailStoreTest::TearDown();
  }
  AccountSettings Stored(const std::string& duration) {
    AccountSettings s;
    s.KezAccountId = 42;
    s.RememberPassphraseDuration = duration;
    // An EXPECT, because the ASSERT macros cannot be used in a function that returns a value.
    EXPECT_TRUE(AddAccountSettings(s));
    return s;
  }
  // The row must exist, since the result is dereferenced without a check.
  AccountSettings Reload(const AccountSettings& s) { return *GetAccountSettingsByKezUserId(s.KezAccountId); }
  size_t FilesInDir() {
    size_t n = 0;
    std::error_code ec;
    // With the error code a missing directory counts as no files. The plain constructor would
    // throw, and the test of the modes deletes the directory before each case.
    for (auto& e : std::filesystem::directory_iterator(dir_ / "private", ec)) n += e.is_regular_file() ? 1 : 0;
    return n;
  }
  FakeClock clock;
};

TEST_F(PassphraseTest, ModesRememberForTheirTime) {
  struct Case {
    const char* duration;
    int64_t read_after;      // seconds after the store
    bool remembered;         // the read answers the passphrase
    int64_t stored_expiry;   // PassphraseExpiresIn right after the store
  };
  // The expiry is the store time plus the duration and is itself still valid: 3600 can be read at
  // kT + 3600 but not at kT + 3601. A duration of zero seconds therefore works during the second
  // of the store and fails one second later. "reboot" and "forever" save an expiry of 0, which
  // stands for no time limit.
  const Case cases[] = {
      {"3600", 3600, true, kT + 3600},  // the last second still counts
      {"3600", 3601, false, kT + 3600},
      {"reboot", 10'000'000, true, 0},
      {"forever", 10'000'000, true, 0},
      {"never", 0, false, 0},
      {"Never", 0, true, kT},           // not the word "never": zero seconds
      {"Never", 1, false, kT},
      {"soon", 1, false, kT},           // not a number: zero seconds
      {"", 1, false, kT},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.duration) + " read after " + std::to_string(c.read_after));
    // All cases use account 42 and the same directory, so a row or file left by the case before
    // would spoil the reload and the file count.
    ASSERT_TRUE(db::Exec("DELETE FROM account_settings"));
    std::filesystem::remove_all(dir_ / "private");
    clock.SetUnix(kT);
    auto s = Stored(c.duration);
    SetPassphraseValue(s, "correct horse", clock);
    auto stored = Reload(s);
    EXPECT_EQ(stored.PassphraseExpiresIn, c.stored_expiry);
    EXPECT_EQ(stored.EncryptedPassphrase.find("correct horse"), std::string::npos);
    clock.SetUnix(kT + c.read_after);
    // This read also does the forgetting: the checks below rely on it having run with the clock
    // past the expiry.
    EXPECT_EQ(GetPassphraseValue(stored, clock), c.remembered ? "correct horse" : "");
    // Under "never" the store itself keeps nothing, so there is no expired passphrase for the read
    // to clear.
    if (!c.remembered && std::string(c.duration) != "never") {
      // An expired passphrase is forgotten in the row and on disk.
      auto after = Reload(s);
      EXPECT_TRUE(after.EncryptedPassphrase.empty());
      EXPECT_TRUE(after.PassphraseFileName.empty());
      EXPECT_EQ(after.PassphraseExpiresIn, 0);
      EXPECT_EQ(FilesInDir(), 0u);
    }
  }
}

TEST_F(PassphraseTest, FileIsPrivateHoldsTheArmorAndIsReplacedOnEachStore) {
  auto s = Stored("reboot");
  SetPassphraseValue(s, "first", clock);
  std::string first = s.PassphraseFileName;
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(std::filesystem::path(first).parent_path(), dir_ / "private");
  EXPECT_EQ(std::filesystem::path(first).filename().string().substr(0, 14), "passphrase.txt");
  // The fixed part has 14 characters. The other 9 are checked by number only, as the name changes
  // from one store to the next.
  EXPECT_EQ(std::filesystem::path(first).filename().string().size(), 14u + 9u);
  struct stat st {};
  ASSERT_EQ(::stat(first.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries. The directory has 0700 and not
  // 0600 because its owner needs the execute bit to enter it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ / "private").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(*ReadFile(first), s.EncryptedPassphrase);

  SetPassphraseValue(s, "second", clock);
  EXPECT_NE(s.PassphraseFileName, first);
  // The second store writes under a new name, so the old file is not overwritten and has to be
  // removed separately.
  EXPECT_FALSE(std::filesystem::exists(first));
  EXPECT_EQ(FilesInDir(), 1u);
  EXPECT_EQ(GetPassphraseValue(s, clock), "second");
}

TEST_F(PassphraseTest, RebootLivesAsLongAsItsFile) {
  auto s = Stored("reboot");
  SetPassphraseValue(s, "pw", clock);
  // The clock stays where it is, so the missing file alone makes the read come back empty.
  std::filesystem::remove(s.PassphraseFileName);
  EXPECT_EQ(GetPassphraseValue(s, clock), "");
  EXPECT_FALSE(Reload(s).EncryptedPassphrase.empty());  // the row keeps it until the next store
}

TEST_F(PassphraseTest, NeverForgetsAndRemovesTheFile) {
  auto s = Stored("forever");
  SetPassphraseValue(s, "pw", clock);
  ASSERT_EQ(FilesInDir(), 1u);
  // Changed only in the record. The store below saves it with the cleared fields, which is why the
  // reloaded row reports the mode at the end.
  s.RememberPassphraseDuration = "never";
  SetPassphraseValue(s, "pw", clock);
  EXPECT_EQ(FilesInDir(), 0u);
  auto r = Reload(s);
  EXPECT_TRUE(r.PassphraseFileName.empty());
  EXPECT_TRUE(r.EncryptedPassphrase.empty());
  EXPECT_TRUE(NeverRemeberPassphrase(r));
}

TEST_F(PassphraseTest, ForgettingRemovesTheFileAndClearsTheFields) {
  auto s = Stored("3600");
  SetPassphraseValue(s, "pw", clock);
  ASSERT_EQ(FilesInDir(), 1u);
  ASSERT_NE(s.PassphraseExpiresIn, 0);
  ForgetRememberedPassphrase(s);
  EXPECT_EQ(FilesInDir(), 0u);
  EXPECT_TRUE(s.PassphraseFileName.empty());
  EXPECT_TRUE(s.EncryptedPassphrase.empty());
  EXPECT_EQ(s.PassphraseExpiresIn, 0);
  // Writes the cleared fields to the row as well, so that the read after it finds nothing in
  // either place.
  ASSERT_TRUE(UpdateAccountSettingsById(s));
  EXPECT_EQ(GetPassphraseValue(s, clock), "");
}

TEST_F(PassphraseTest, EmptyPassphraseOrFailedEncryptionChangesNothing) {
  auto s = Stored("forever");
  SetPassphraseValue(s, "kept", clock);
  auto before = Reload(s);
  SetPassphraseValue(s, "", clock);
  // Replaced only after the empty passphrase was tried with a working codec, so the two causes are
  // tested apart. The comparison with the earlier row covers both, and the file count would reveal
  // a file written before the encryption failed.
  SetSecretCodec([](int64_t, const std::string&) -> Result<std::string> { return Fail(ErrorKind::Crypto, "x"); },
                 nullptr);
  SetPassphraseValue(s, "other", clock);
  auto after = Reload(s);
  EXPECT_EQ(after.EncryptedPassphrase, before.EncryptedPassphrase);
  EXPECT_EQ(after.PassphraseFileName, before.PassphraseFileName);
  EXPECT_EQ(FilesInDir(), 1u);
}

TEST_F(PassphraseTest, UnstoredRecordIsChangedButNotSaved) {
  AccountSettings s;
  s.KezAccountId = 9;
  s.RememberPassphraseDuration = "forever";
  // The record was never inserted. The passphrase is still encrypted into it, but saving does not
  // create a row, so the count stays 0.
  SetPassphraseValue(s, "pw", clock);
  EXPECT_FALSE(s.EncryptedPassphrase.empty());
  EXPECT_EQ(Count("SELECT COUNT(*) AS total FROM account_settings"), 0);
}

}  // namespace
}  // namespace kez::store::testing
