// Messages made at test time by gpg to the owner's keys, stored as the download stores them in a
// mail store with the owner's key rows; shared by the tests of decryption and of the
// views that decrypt.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "crypto/pgp_key.h"
#include "db/database.h"
#include "store/email_attachment.h"
#include "store/kez_user.h"
#include "support/mail_store_fixture.h"
#include "support/stored_message.h"
#include "support/tool_runner.h"
#include "sync/decryption.h"
#include "util/files.h"
#include "util/runtime_settings.h"

namespace kez::sync::testing {

namespace fs = std::filesystem;
using kez::testing::Proc;
using kez::testing::Sh;
using kez::testing::WriteFile;

// Makes one gpg home per suite, holding keys for three owner addresses and two senders, and gives
// each test its own mail folder setting, two users and their key rows. A test calls Encrypt for an
// armored text and passes it to Message, which stores it as fetched mail and returns the data row
// that decryption takes. Exported keys and temporary folder are shared by the suite, while
// account, users and sender key sources are set before each test.
constexpr int kOwner = 7;
constexpr int kAlice = 20;

// One text part and one attachment. The tests rely on "Hello me," ending its line and on the
// attachment starting with "secret notes", so changing either text means changing their checks.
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

// The mask drops the file type bits, so a private file gives 0600. If stat fails, the zeroed
// struct gives 0, which matches neither of the modes the tests expect.
inline mode_t Mode(const fs::path& p) {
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
    // SetUp adds no key row for this address, so a message encrypted to it is one the owner cannot
    // open.
    gen("Me Elsewhere <me.other@example.org>", "other");
    // Alice and Bob have empty passphrases because Encrypt signs with an empty one; a signer key
    // with a passphrase would make it fail.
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
    // Copied into a string because the setenv that follows may invalidate the pointer getenv
    // returned.
    tmpdir_before_ = before ? before : "";
    ::setenv("TMPDIR", tmp_.c_str(), 1);
  }
  static void TearDownTestSuite() {
    // An unset and an empty TMPDIR were both stored as "", so both end up unset. This runs before
    // the folder that TMPDIR points into is removed.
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
    // The trust model lets gpg encrypt to a key without asking whether it is valid, which a batch
    // run could not answer.
    Proc p = Gpg("--batch --pinentry-mode loopback --passphrase '' --trust-model always --armor --recipient " + to +
                 sign + " --encrypt -o - '" + in.string() + "'");
    EXPECT_EQ(p.status, 0) << p.out;
    // Drops whatever gpg printed ahead of the armor. Without an armor header find gives npos and
    // substr throws, so no bogus message gets stored.
    return p.out.substr(p.out.find("-----BEGIN PGP MESSAGE"));
  }

  void RegisterMoreTables() override { ASSERT_TRUE(crypto::RegisterPgpKeyTable()); }
  void SetUp() override {
    MailStoreTest::SetUp();
    // Named after the running test, so parts left by one test cannot be counted by another.
    root_ = dir_ / ("mail-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    runtime::Set("kez_mail_dir", root_.string());
    account_ = Account("me@example.org");
    owner_.KezId = kOwner;
    owner_.PrimaryEmailAddress = "me@example.org";
    ASSERT_TRUE(store::AddKezUser(owner_));
    alice_.KezId = kAlice;
    alice_.PrimaryEmailAddress = "alice@example.org";
    ASSERT_TRUE(store::AddKezUser(alice_));
    // Both private keys have the passphrase "pass", so a single passphrase opens mail to either;
    // the second row is inactive and stands for an older key.
    Key(kOwner, "private", me_sec_, 1);
    Key(kOwner, "private", old_sec_, 0);
    Key(kAlice, "public", alice_pub_, 1);
    // Knows Alice alone. For another sender the lookup finds no user and the directory below
    // answers "not found", so a signature can be noticed but not verified.
    sources_.find_user = [this](const store::KezUser&, const std::string& address) -> std::optional<store::KezUser> {
      if (address == "alice@example.org") return alice_;
      return std::nullopt;
    };
    sources_.directory = [](const store::KezUser&, const std::string&) { return SenderKeyAnswer{{}, "not found", false}; };
  }
  void TearDown() override {
    runtime::Set("kez_mail_dir", "");
    MailStoreTest::TearDown();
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
  // An OpenPGP/MIME message (with the password part of a password-protected one), stored as the
  // download stores a fetched message: its encrypted and password parts lie in files.
  store::KezEmailData Message(const std::string& message_id, const std::string& from, const std::string& encrypted,
                              const std::string& password_part = {}) {
    std::string raw = "From: Sender <" + from + ">\r\nTo: <me@example.org>\r\nSubject: protected\r\nMessage-ID: <" +
                      message_id + ">\r\nDate: Tue, 01 Dec 2026 09:00:00 +0000\r\nMIME-Version: 1.0\r\n"
                      "Content-Type: multipart/encrypted; protocol=\"application/pgp-encrypted\"; boundary=\"pe\"\r\n"
                      "\r\n--pe\r\nContent-Type: application/pgp-encrypted\r\n\r\nVersion: 1\r\n"
                      "--pe\r\nContent-Type: application/octet-stream; name=\"encrypted.asc\"\r\n"
                      "Content-Disposition: inline; filename=\"encrypted.asc\"\r\n\r\n" + encrypted + "\r\n";
    // The password part becomes a third section after the encrypted one. The check further down
    // expects PasswordDataFileName to be filled exactly when this section was added.
    if (!password_part.empty())
      raw += "--pe\r\nContent-Type: application/octet-stream; name=\"message2.enc\"\r\n"
             "Content-Disposition: attachment; filename=\"message2.enc\"\r\n\r\n" + password_part + "\r\n";
    raw += "--pe--\r\n";
    // Each message id gets a folder of its own, such as INBOX-m1@x.
    kez::testing::StoreFetched(account_, Folder(account_, "INBOX-" + message_id), raw, 1);
    auto d = store::GetKezEmailDataByMessageId(account_, message_id);
    // EXPECT instead of ASSERT, because ASSERT can only be used in functions returning void.
    EXPECT_TRUE(d && !d->EncryptedDataFileName.empty());
    EXPECT_EQ(d->PasswordDataFileName.empty(), password_part.empty());
    return d ? *d : store::KezEmailData{};
  }
  std::vector<store::EmailAttachment> Attachments(const std::string& message_id) {
    db::ListQuery q;
    q.filter = {{"MessageId", db::V(message_id)}};
    q.limit = -1;
    auto rows = store::GetAllEmailAttachment(q);
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<store::EmailAttachment>{};
  }
  // Counts regular files at all depths, so empty folders add nothing. The folder must exist, since
  // the iterator throws otherwise.
  size_t FilesUnder(const fs::path& p) {
    size_t n = 0;
    for (auto& e : fs::recursive_directory_iterator(p))
      if (e.is_regular_file()) ++n;
    return n;
  }

  // Inline, so that several test sources can include this header without a separate definition of
  // the members.
  static inline fs::path dir_, home_, tmp_;
  static inline std::string tmpdir_before_;
  static inline std::string me_sec_, old_sec_, other_sec_, alice_pub_;
  fs::path root_;
  int64_t account_ = 0;
  store::KezUser owner_, alice_;
  SenderKeySources sources_;
};

}  // namespace kez::sync::testing
