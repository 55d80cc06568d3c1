// Keys made by gpg and sq as users bring them: several armor header lines, no passphrase
// protection, binary form; read, unlocked, used and stored locked.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "crypto/pgp_key.h"
#include "pgp/helper.h"
#include "pgp/key.h"
#include "support/tool_runner.h"

namespace kez {
namespace {

namespace fs = std::filesystem;

using testing::Proc;
using testing::Sh;
using testing::WriteFile;

// One made key in every form the tools give it.
struct ToolKey {
  std::string name;
  std::string secret_armored, secret_binary, public_armored;
  std::string passphrase;  // empty: the tool stored it without protection
  std::string email;
};

class BroughtKeys : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/kez-brought-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    home_ = dir_ / "gnupg";
    fs::create_directories(home_);
    fs::permissions(home_, fs::perms::owner_all);

    // gpg, no passphrase: RSA, with an encryption subkey added as a second step.
    ASSERT_EQ(Gpg("--batch --pinentry-mode loopback --passphrase '' --quick-gen-key 'Open Gpg "
                  "<open-gpg@example.org>' rsa2048 default never")
                  .status,
              0);
    Proc fpr = Gpg("--with-colons --list-keys open-gpg@example.org 2>/dev/null | awk -F: '/^fpr/{print $10; exit}'");
    ASSERT_EQ(fpr.out.size(), 41u) << fpr.out;
    ASSERT_EQ(Gpg("--batch --pinentry-mode loopback --passphrase '' --quick-add-key " + fpr.out.substr(0, 40) +
                  " rsa2048 encr never")
                  .status,
              0);
    keys_.push_back({"gpg without passphrase",
                     Gpg("--batch --pinentry-mode loopback --passphrase '' --armor --export-secret-keys "
                         "open-gpg@example.org").out,
                     Gpg("--batch --pinentry-mode loopback --passphrase '' --export-secret-keys "
                         "open-gpg@example.org").out,
                     Gpg("--armor --export open-gpg@example.org").out, "", "open-gpg@example.org"});
    // gpg, protected, elliptic-curve keys, armored with two Comment lines.
    ASSERT_EQ(Gpg("--batch --pinentry-mode loopback --passphrase 'gpg pass' --quick-gen-key 'Locked Gpg "
                  "<locked-gpg@example.org>' future-default default never")
                  .status,
              0);
    keys_.push_back({"gpg with passphrase and two comments",
                     Gpg("--batch --pinentry-mode loopback --passphrase 'gpg pass' --armor --comment 'first one' "
                         "--comment 'second one' --export-secret-keys locked-gpg@example.org").out,
                     Gpg("--batch --pinentry-mode loopback --passphrase 'gpg pass' --export-secret-keys "
                         "locked-gpg@example.org").out,
                     Gpg("--armor --comment 'first one' --comment 'second one' --export locked-gpg@example.org").out,
                     "gpg pass", "locked-gpg@example.org"});
    // sq writes two Comment lines on every key and certificate, and protects nothing by default.
    fs::path sq_key = dir_ / "sq.key";
    Proc gen = Sh("sq key generate --userid 'Open Sq <open-sq@example.org>' --export '" + sq_key.string() + "'");
    ASSERT_EQ(gen.status, 0) << gen.out;
    Proc cert = Sh("sq key extract-cert '" + sq_key.string() + "'");
    Proc bin = Sh("sq dearmor '" + sq_key.string() + "'");
    ASSERT_EQ(cert.status, 0) << cert.out;
    ASSERT_EQ(bin.status, 0) << bin.out;
    keys_.push_back({"sq default", Sh("cat '" + sq_key.string() + "'").out, bin.out, cert.out, "",
                     "open-sq@example.org"});

    for (const auto& k : keys_) {
      ASSERT_NE(k.secret_armored.find("-----BEGIN PGP PRIVATE KEY BLOCK-----"), std::string::npos) << k.name;
      ASSERT_NE(k.public_armored.find("-----BEGIN PGP PUBLIC KEY BLOCK-----"), std::string::npos) << k.name;
      ASSERT_FALSE(k.secret_binary.empty()) << k.name;
    }
    // The forms these tests are about really are what the tools wrote.
    for (const auto* k : {&keys_[1].secret_armored, &keys_[1].public_armored, &keys_[2].secret_armored,
                          &keys_[2].public_armored})
      ASSERT_NE(k->find("Comment: ", k->find("Comment: ") + 1), std::string::npos) << *k;
  }
  static void TearDownTestSuite() {
    kez::testing::RemoveGnupgHome(home_, dir_);
  }
  static Proc Gpg(const std::string& args, const std::string& input = {}) {
    return Sh("gpg --homedir '" + home_.string() + "' --no-tty " + args, input);
  }
  static inline fs::path dir_, home_;
  static inline std::vector<ToolKey> keys_;
};

TEST_F(BroughtKeys, EveryFormReadsAsTheSameKey) {
  for (const auto& k : keys_) {
    SCOPED_TRACE(k.name);
    auto pub = pgp::VerifyPublicKey(k.public_armored);
    ASSERT_TRUE(pub) << pub.error().message;
    EXPECT_EQ(pub->UidEmails, "[\"" + k.email + "\"]");
    for (const std::string* form : {&k.secret_armored, &k.secret_binary}) {
      auto parsed = pgp::NewKeyFromArmored(*form);
      ASSERT_TRUE(parsed) << parsed.error().message;
      EXPECT_EQ(parsed->FingerPrint(), pub->Fingerprint);
      EXPECT_EQ(parsed->IsLocked().value_or(false), !k.passphrase.empty());
      // A key without a passphrase is refused by the import; a protected one opens with its own.
      auto pair = pgp::ImportPrivateKey(*form, k.passphrase.empty() ? "typed" : k.passphrase);
      if (k.passphrase.empty()) {
        ASSERT_FALSE(pair);
        EXPECT_EQ(pair.error().message, "pgp: the private key is not protected by a passphrase");
      } else {
        ASSERT_TRUE(pair) << pair.error().message;
        EXPECT_EQ(pair->Fingerprint, pub->Fingerprint);
      }
    }
    auto bin = pgp::NewKey(k.secret_binary);
    ASSERT_TRUE(bin) << bin.error().message;
    EXPECT_EQ(bin->FingerPrint(), pub->Fingerprint);
  }
}

// A message the tool encrypted to its own key opens here, and what we sign with its key the
// tool verifies.
TEST_F(BroughtKeys, ToolKeysDecryptAndSign) {
  for (const auto& k : keys_) {
    SCOPED_TRACE(k.name);
    fs::path cert = dir_ / "cert.asc";
    WriteFile(cert, k.public_armored);
    Proc enc = Sh("sq encrypt --recipient-cert '" + cert.string() + "'", "from the tool\n");
    ASSERT_EQ(enc.status, 0) << enc.out;
    std::string msg = enc.out.substr(enc.out.find("-----BEGIN PGP MESSAGE-----"));
    for (const std::string* form : {&k.secret_armored, &k.secret_binary}) {
      auto dec = pgp::DecryptString(msg, *form, k.passphrase);
      ASSERT_TRUE(dec) << dec.error().message;
      EXPECT_EQ(dec->Message, "from the tool\n");
    }
    auto sig = pgp::SignCleartextMessageArmored(k.secret_armored, k.passphrase, "signed here\n");
    ASSERT_TRUE(sig) << sig.error().message;
    fs::path body = dir_ / "body.txt", sigf = dir_ / "body.sig";
    WriteFile(body, pgp::CanonicalizeAndTrim("signed here\n"));
    WriteFile(sigf, *sig);
    Proc v = Sh("sq verify --signer-cert '" + cert.string() + "' --detached '" + sigf.string() + "' '" +
                body.string() + "'");
    EXPECT_EQ(v.status, 0) << v.out;
  }
}

// Whatever form a key comes in, the row keeps it protected: the tool sees a passphrase-protected
// secret key, and it opens here with the passphrase it was stored under and no other.
TEST_F(BroughtKeys, StoredContentIsProtected) {
  for (const auto& k : keys_) {
    for (const std::string* form : {&k.secret_armored, &k.secret_binary}) {
      SCOPED_TRACE(k.name + (form == &k.secret_binary ? " (binary)" : " (armored)"));
      std::string pass = k.passphrase.empty() ? "chosen at import" : k.passphrase;
      auto stored = crypto::PrivateKeyContentToStore(*form, pass);
      ASSERT_TRUE(stored) << stored.error().message;
      if (!k.passphrase.empty() && form == &k.secret_armored) {
        EXPECT_EQ(*stored, *form);
      }
      fs::path f = dir_ / "stored.asc";
      WriteFile(f, *stored);
      Proc packets = Sh("gpg --list-packets '" + f.string() + "'");
      // gpg shows each secret number as "skey[i]: [v4 protected]" or, in the clear, its size.
      int secret_parts = 0;
      for (size_t at = packets.out.find("\tskey["); at != std::string::npos;
           at = packets.out.find("\tskey[", at + 1)) {
        ++secret_parts;
        std::string line = packets.out.substr(at, packets.out.find('\n', at) - at);
        EXPECT_NE(line.find("protected"), std::string::npos) << line;
      }
      EXPECT_GT(secret_parts, 0) << packets.out;
      EXPECT_TRUE(pgp::ImportPrivateKey(*stored, pass).has_value());
      auto wrong = pgp::ImportPrivateKey(*stored, pass + "x");
      ASSERT_FALSE(wrong);
      EXPECT_TRUE(wrong.error().message.starts_with("pgp: error in unlocking")) << wrong.error().message;
    }
  }
}

}  // namespace
}  // namespace kez
