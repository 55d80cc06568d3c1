// Decryption of incoming mail for display with messages made at test time by gpg: to the active
// key and to an older one, signed by a known sender or by someone else, and a password
// envelope; the data row's flags, the attachment rows and the private folder of the parts.
#include "sync/decryption.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "crypto/envelope.h"
#include "crypto/pgp_key.h"
#include "db/database.h"
#include "store/email_attachment.h"
#include "store/kez_user.h"
#include "support/mail_store_fixture.h"
#include "support/tool_runner.h"
#include "util/files.h"

namespace kez::sync {
namespace {

namespace fs = std::filesystem;
using kez::testing::Proc;
using kez::testing::Sh;
using kez::testing::WriteFile;

constexpr int kOwner = 7;
constexpr int kAlice = 20;

const std::string kInner =
    "Content-Type: multipart/mixed; boundary=\"b1\"\r\n"
    "\r\n"
    "--b1\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "\r\n"
    "Hello me,\r\n"
    "line two\r\n"
    "--b1\r\n"
    "Content-Type: text/plain; name=\"notes.txt\"\r\n"
    "Content-Disposition: attachment; filename=\"notes.txt\"\r\n"
    "\r\n"
    "secret notes\r\n"
    "--b1--\r\n";
const std::string kInnerWithoutParts =
    "Content-Type: text/html; charset=utf-8\r\n"
    "\r\n"
    "<p>just a note</p>\r\n";

mode_t Mode(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

class DecryptionTest : public store::testing::MailStoreTest {
 protected:
  static void SetUpTestSuite() {
    kez::testing::MakeGnupgHome("kez-decrypt", dir_, home_);
    auto gen = [](const std::string& uid, const std::string& pass) {
      Proc g = Gpg("--batch --pinentry-mode loopback --passphrase '" + pass + "' --quick-gen-key '" + uid +
                   "' future-default default never");
      ASSERT_EQ(g.status, 0) << g.out;
    };
    gen("Me <me@example.org>", "pass");
    gen("Me Before <me.old@example.org>", "pass");
    gen("Me Elsewhere <me.other@example.org>", "other");
    gen("Alice <alice@example.org>", "");
    gen("Bob <bob@example.org>", "");
    auto secret = [](const std::string& who, const std::string& pass) {
      return Gpg("--batch --pinentry-mode loopback --passphrase '" + pass + "' --armor --export-secret-keys " + who)
          .out;
    };
    me_sec_ = secret("me@example.org", "pass");
    old_sec_ = secret("me.old@example.org", "pass");
    other_sec_ = secret("me.other@example.org", "other");
    alice_pub_ = Gpg("--armor --export alice@example.org").out;
    ASSERT_NE(me_sec_.find("PRIVATE KEY"), std::string::npos) << me_sec_;
    // Anything written to the shared temporary folder from here on shows up in this one.
    tmp_ = dir_ / "tmp";
    fs::create_directories(tmp_);
    const char* before = ::getenv("TMPDIR");
    tmpdir_before_ = before ? before : "";
    ::setenv("TMPDIR", tmp_.c_str(), 1);
  }
  static void TearDownTestSuite() {
    if (tmpdir_before_.empty())
      ::unsetenv("TMPDIR");
    else
      ::setenv("TMPDIR", tmpdir_before_.c_str(), 1);
    kez::testing::RemoveGnupgHome(home_, dir_);
  }
  static Proc Gpg(const std::string& args, const std::string& input = {}) {
    return kez::testing::Gpg(home_, args, input);
  }
  // An armored OpenPGP message to `to`, signed by `signer` when given.
  static std::string Encrypt(const std::string& to, const std::string& signer, const std::string& text) {
    fs::path in = dir_ / "plain.bin";
    WriteFile(in, text);
    std::string sign = signer.empty() ? "" : " --sign --local-user " + signer;
    Proc p = Gpg("--batch --pinentry-mode loopback --passphrase '' --trust-model always --armor --recipient " + to +
                 sign + " --encrypt -o - '" + in.string() + "'");
    EXPECT_EQ(p.status, 0) << p.out;
    return p.out.substr(p.out.find("-----BEGIN PGP MESSAGE"));
  }

  void RegisterMoreTables() override { ASSERT_TRUE(crypto::RegisterPgpKeyTable()); }
  void SetUp() override {
    MailStoreTest::SetUp();
    root_ = dir_ / ("parts-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::create_directories(root_ / "42");
    WriteFile(root_ / "42" / "left-over.txt", "from an earlier run");
    ASSERT_TRUE(SetDecryptedPartsRoot(root_));
    account_ = Account("me@example.org");
    owner_.KezId = kOwner;
    owner_.PrimaryEmailAddress = "me@example.org";
    ASSERT_TRUE(store::AddKezUser(owner_));
    alice_.KezId = kAlice;
    alice_.PrimaryEmailAddress = "alice@example.org";
    ASSERT_TRUE(store::AddKezUser(alice_));
    Key(kOwner, "private", me_sec_, 1);
    Key(kOwner, "private", old_sec_, 0);
    Key(kAlice, "public", alice_pub_, 1);
    sources_.find_user = [this](const store::KezUser&, const std::string& address) -> std::optional<store::KezUser> {
      if (address == "alice@example.org") return alice_;
      return std::nullopt;
    };
    sources_.directory = [](const store::KezUser&, const std::string&) { return SenderKeyAnswer{{}, "not found", false}; };
  }
  void Key(int owner, const std::string& type, const std::string& content, int active) {
    crypto::PgpKey k;
    k.PgpKeyKezUserId = owner;
    k.KeyType = type;
    k.Purpose = "email";
    k.Content = content;
    k.IsActive = active;
    ASSERT_TRUE(crypto::AddPgpKey(k));
  }
  // A downloaded message whose encrypted part (and password part) lie in files.
  store::KezEmailData Message(const std::string& message_id, const std::string& from, const std::string& encrypted,
                              const std::string& password_part = {}) {
    Email(account_, Folder(account_, "INBOX-" + message_id), 0, message_id, 1);
    auto d = store::GetKezEmailDataByMessageId(account_, message_id);
    EXPECT_TRUE(d);
    d->FromEmailAddress = from;
    d->EncryptedDataFileName = (dir_ / (message_id + ".asc")).string();
    WriteFile(d->EncryptedDataFileName, encrypted);
    if (!password_part.empty()) {
      d->PasswordDataFileName = (dir_ / (message_id + ".enc")).string();
      WriteFile(d->PasswordDataFileName, password_part);
    }
    EXPECT_TRUE(store::UpdateKezEmailDataById(*d));
    return *d;
  }
  std::vector<store::EmailAttachment> Attachments(const std::string& message_id) {
    db::ListQuery q;
    q.filter = {{"MessageId", db::V(message_id)}};
    q.limit = -1;
    auto rows = store::GetAllEmailAttachment(q);
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<store::EmailAttachment>{};
  }
  size_t FilesUnder(const fs::path& p) {
    size_t n = 0;
    for (auto& e : fs::recursive_directory_iterator(p))
      if (e.is_regular_file()) ++n;
    return n;
  }

  static inline fs::path dir_, home_, tmp_;
  static inline std::string tmpdir_before_;
  static inline std::string me_sec_, old_sec_, other_sec_, alice_pub_;
  fs::path root_;
  int64_t account_ = 0;
  store::KezUser owner_, alice_;
  SenderKeySources sources_;
};

TEST_F(DecryptionTest, DecryptsWithEitherKeyAndRecordsSignatureFlags) {
  struct Case {
    const char* name;
    std::string to, signer, from;
    bool password_envelope;
    bool skip_verification;
    int verified_before, signed_before;
    int expect_signed, expect_verified;
  };
  const std::vector<Case> cases = {
      {"to the active key, unsigned", "me@example.org", "", "alice@example.org", false, false, 0, 0, 0, 0},
      {"to an older key", "me.old@example.org", "", "alice@example.org", false, false, 0, 0, 0, 0},
      {"signed by the known sender", "me@example.org", "alice@example.org", "alice@example.org", false, false, 0, 0,
       1, 1},
      {"signed by someone else under the sender's name", "me@example.org", "bob@example.org", "alice@example.org",
       false, false, 0, 0, 1, 0},
      {"signed, sender unknown and not in the directory", "me@example.org", "alice@example.org", "carol@example.org",
       false, false, 0, 0, 1, 0},
      {"verification skipped keeps the stored verdict", "me@example.org", "bob@example.org", "alice@example.org",
       false, true, 1, 0, 1, 1},
      {"password envelope, password part signed", "me@example.org", "alice@example.org", "alice@example.org", true,
       false, 1, 1, 1, 0},
      {"password envelope, unsigned password part", "me.old@example.org", "", "alice@example.org", true, false, 0, 0,
       0, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string message_id = "m" + std::to_string(++n) + "@x";
    store::KezEmailData data;
    if (c.password_envelope) {
      auto envelope = crypto::EncryptStringToArmor(kInner, "envelope password");
      ASSERT_TRUE(envelope);
      data = Message(message_id, c.from, *envelope, Encrypt(c.to, c.signer, "envelope password"));
    } else {
      data = Message(message_id, c.from, Encrypt(c.to, c.signer, kInner));
    }
    data.IsVerified = c.verified_before;
    data.IsSigned = c.signed_before;
    ASSERT_TRUE(store::UpdateKezEmailDataById(data));

    auto shown = DownloadEncryptedEmail(data, "pass", c.skip_verification, sources_);
    ASSERT_TRUE(shown) << shown.error().message;
    EXPECT_NE(shown->body.find("Hello me,<br>"), std::string::npos) << shown->body;
    EXPECT_EQ(shown->subject, "");

    auto stored = store::GetKezEmailDataByMessageId(account_, message_id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->IsSigned, c.expect_signed);
    EXPECT_EQ(stored->IsVerified, c.expect_verified);
    EXPECT_EQ(stored->IsDownloaded, 1);
    EXPECT_EQ(stored->HasAttachments, 1);

    auto rows = Attachments(message_id);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].FileName, "notes.txt");
    EXPECT_EQ(rows[0].EmailId, data.Id);
    EXPECT_EQ(rows[0].KezUserId, kOwner);
    const fs::path file = rows[0].AttachmentPath;
    EXPECT_EQ(file.parent_path(), DecryptedPartsDir(data));
    EXPECT_EQ(Mode(file), 0600u);
    EXPECT_EQ(Mode(root_), 0700u);
    auto content = ReadFile(file);
    ASSERT_TRUE(content);
    EXPECT_EQ(content->substr(0, 12), "secret notes");
  }
  EXPECT_FALSE(fs::exists(root_ / "42")) << "setting the root removes what an earlier run left";
  // The shared temporary folder holds the test's database and nothing else.
  for (auto& e : fs::recursive_directory_iterator(tmp_)) {
    if (!e.is_regular_file()) continue;
    EXPECT_TRUE(e.path().filename().string().starts_with("store.sqlite")) << e.path();
  }
}

TEST_F(DecryptionTest, RepeatedDisplayReplacesPartsAndRowsAndReleaseRemovesThem) {
  auto data = Message("again@x", "alice@example.org", Encrypt("me@example.org", "", kInner));
  ASSERT_TRUE(DownloadEncryptedEmail(data, "pass", false, sources_));
  ASSERT_TRUE(DownloadEncryptedEmail(data, "pass", false, sources_));
  EXPECT_EQ(Attachments("again@x").size(), 1u);
  EXPECT_EQ(FilesUnder(DecryptedPartsDir(data)), 1u) << "the second display replaced the first one's files";

  // The message now decrypts to a text without parts: the earlier rows and files go.
  WriteFile(data.EncryptedDataFileName, Encrypt("me@example.org", "", kInnerWithoutParts));
  auto shown = DownloadEncryptedEmail(data, "pass", false, sources_);
  ASSERT_TRUE(shown);
  EXPECT_NE(shown->body.find("<p>just a note</p>"), std::string::npos) << shown->body;
  EXPECT_TRUE(Attachments("again@x").empty());
  EXPECT_EQ(store::GetKezEmailDataByMessageId(account_, "again@x")->HasAttachments, 0);

  WriteFile(data.EncryptedDataFileName, Encrypt("me@example.org", "", kInner));
  ASSERT_TRUE(DownloadEncryptedEmail(data, "pass", false, sources_));
  ASSERT_EQ(FilesUnder(root_), 1u);
  RemoveDecryptedParts(data);
  EXPECT_EQ(FilesUnder(root_), 0u) << "no decrypted file is left once the display is done";
}

TEST_F(DecryptionTest, ServiceSourcesFindAKnownSenderLocally) {
  // Alice is a friend of the owner with a mail account of her address; her stored public key
  // verifies without asking the service.
  ASSERT_TRUE(db::Exec("CREATE TABLE IF NOT EXISTS friendship (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                       "user_id INTEGER NOT NULL DEFAULT 0, friend_user_id INTEGER NOT NULL DEFAULT 0)"));
  ASSERT_TRUE(db::Exec("INSERT INTO friendship (user_id, friend_user_id) VALUES (" + std::to_string(owner_.Id) + ", " +
                       std::to_string(alice_.Id) + ")"));
  Account("alice@example.org", kAlice);
  auto signed_by_alice = Message("svc1@x", "alice@example.org", Encrypt("me@example.org", "alice@example.org", kInner));
  ASSERT_TRUE(DownloadEncryptedEmail(signed_by_alice, "pass", false, ServiceSenderKeySources()));
  EXPECT_EQ(store::GetKezEmailDataByMessageId(account_, "svc1@x")->IsVerified, 1);
  auto signed_by_bob = Message("svc2@x", "alice@example.org", Encrypt("me@example.org", "bob@example.org", kInner));
  ASSERT_TRUE(DownloadEncryptedEmail(signed_by_bob, "pass", false, ServiceSenderKeySources()));
  EXPECT_EQ(store::GetKezEmailDataByMessageId(account_, "svc2@x")->IsVerified, 0);
  EXPECT_EQ(store::GetKezEmailDataByMessageId(account_, "svc2@x")->IsSigned, 1);
}

TEST_F(DecryptionTest, FailuresWriteNothing) {
  struct Case {
    const char* name;
    std::string passphrase;
    std::string encrypted;        // "" = the file is missing
    bool drop_private_keys;
    std::string error_contains;
  };
  const std::string to_me = Encrypt("me@example.org", "", kInner);
  const std::vector<Case> cases = {
      {"wrong passphrase", "wrong", to_me, false, ""},
      {"no key of the user can decrypt", "pass", Encrypt("me.other@example.org", "", kInner), false, ""},
      {"encrypted part missing", "pass", "", false, ""},
      {"no private key", "pass", to_me, true, "No private key exist"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string message_id = "f" + std::to_string(++n) + "@x";
    auto data = Message(message_id, "alice@example.org", c.encrypted);
    if (c.encrypted.empty()) fs::remove(data.EncryptedDataFileName);
    if (c.drop_private_keys) {
      ASSERT_TRUE(db::Exec("DELETE FROM pgp_key WHERE key_type = 'private'"));
    }
    auto before = *store::GetKezEmailDataByMessageId(account_, message_id);
    auto shown = DownloadEncryptedEmail(data, c.passphrase, false, sources_);
    ASSERT_FALSE(shown);
    if (!c.error_contains.empty()) {
      EXPECT_EQ(shown.error().message, c.error_contains);
    }
    auto after = *store::GetKezEmailDataByMessageId(account_, message_id);
    EXPECT_EQ(after.IsDownloaded, before.IsDownloaded);
    EXPECT_EQ(after.IsVerified, before.IsVerified);
    EXPECT_EQ(after.HasAttachments, before.HasAttachments);
    EXPECT_TRUE(Attachments(message_id).empty());
  }
}

}  // namespace
}  // namespace kez::sync
