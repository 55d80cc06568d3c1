// Interoperability with real gpg and sq in temporary homes, the key-export program against a
// real GnuPG keyring, and the envelope against an independent implementation.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "crypto/envelope.h"
#include "crypto/key_export.h"
#include "pgp/helper.h"
#include "support/tool_runner.h"
#include "util/encoding.h"
#include "util/files.h"
#include "util/text.h"

namespace kez {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

using testing::Proc;
using testing::Sh;
using testing::WriteFile;

// Checks that keys, mail, signatures and envelopes cross between this code and other programs in
// both directions. SetUpTestSuite makes a temporary GnuPG home, one key from our own generator and
// one from gpg, and leaves them in static members and in files under dir_. The tests then make
// something on one side with Gpg, Sh or the pgp calls and open or verify it on the other.
// MessageInterop adds a second signer and file-based gpg runs, and KeyExport points the export
// program at the same home through the environment. The envelope test at the end stands apart and
// uses a Python peer instead of this fixture.
class Interop : public ::testing::Test {
 protected:
  // GoogleTest runs this once per suite, so the slow key generation is shared by the tests of a
  // suite. A derived suite runs it again and puts a new folder and new keys into the same static
  // members.
  static void SetUpTestSuite() {
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // array and not a pointer to a literal.
    char tmpl[] = "/tmp/kez-interop-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    home_ = dir_ / "gnupg";
    fs::create_directories(home_);
    // gpg warns about a home that others can enter, and Sh mixes such warnings into the captured
    // output.
    fs::permissions(home_, fs::perms::owner_all);
    // The locked key goes into ours_; its passphrase "ourpass" is repeated wherever the tests sign
    // or decrypt with it.
    auto m = pgp::helper::GenerateKey(pgp::ToJson(std::vector<pgp::PGPKeyUid>{{"Our Key", "", "ours@example.org"}}),
                                      "ourpass", "rsa", 4096);
    ASSERT_TRUE(m) << m.error().message;
    ours_ = pgp::KeyPairFromMap(*m);
    // Their key, made by gpg.
    Proc g = Gpg("--batch --pinentry-mode loopback --passphrase theirpass --quick-gen-key 'Their Key "
                "<theirs@example.org>' rsa2048 default never");
    ASSERT_EQ(g.status, 0) << g.out;
    Proc fpr = Gpg("--batch --with-colons --list-secret-keys theirs@example.org");
    // In gpg's colon listing the first fpr record after the secret key belongs to the primary key;
    // a subkey's record comes later. The leading line feed in the search ties the match to the
    // start of a line.
    auto pos = fpr.out.find("\nfpr:");
    ASSERT_NE(pos, std::string::npos) << fpr.out;
    // pos is the line feed before the record, so pos + 1 starts at "fpr:" and the cut at the next
    // line feed leaves one record, such as "fpr:::::::::ABCD...:".
    their_fpr_ = fpr.out.substr(pos + 1).substr(0, fpr.out.substr(pos + 1).find('\n'));
    // find_first_not_of takes a set of characters, not a prefix: it skips f, p, r and colons up to
    // the first hexadecimal digit. gpg prints the digits in upper case, so a fingerprint that
    // begins with F loses nothing.
    their_fpr_ = their_fpr_.substr(their_fpr_.find_first_not_of("fpr:"));
    their_fpr_ = their_fpr_.substr(0, their_fpr_.find(':'));
    their_pub_ = Gpg("--armor --export theirs@example.org").out;
    WriteFile(dir_ / "ours.pub", ours_.PublicKey);
    WriteFile(dir_ / "theirs.pub", their_pub_);
    // gpg gets just our public half here, which is enough to encrypt to us and to check our
    // signatures.
    ASSERT_EQ(Gpg("--batch --import '" + (dir_ / "ours.pub").string() + "'").status, 0);
    // Our secret key, unlocked, for gpg and sq to decrypt with.
    auto imported = pgp::ImportPrivateKey(ours_.PrivateKey, "ourpass");
    ASSERT_TRUE(imported);
    // ours.sec needs no passphrase, so later commands can hand it to sq or import it into gpg
    // without a prompt.
    WriteFile(dir_ / "ours.sec", imported->PrivateKey);
  }
  static void TearDownTestSuite() {
    kez::testing::RemoveGnupgHome(home_, dir_);
  }
  // The arguments are pasted into a shell line, so callers quote paths themselves and may append
  // further commands with ";" or "&&". The result's status is then that of the last command run,
  // and its out holds standard output and standard error together.
  static Proc Gpg(const std::string& args, const std::string& input = {}) {
    return Sh("gpg --homedir '" + home_.string() + "' --no-tty " + args, input);
  }
  static inline fs::path dir_, home_;
  static inline pgp::PGPKeyPair ours_;
  static inline std::string their_pub_, their_fpr_;
};

TEST_F(Interop, OurKeyShowsRsa4096WithFlagsPreferencesAndS2k) {
  Proc l = Gpg("--with-colons --list-keys ours@example.org");
  // The colon fields are record type, validity, key length and algorithm, where 1 is RSA in
  // OpenPGP. The next line asks the same of the encryption subkey.
  EXPECT_NE(l.out.find("pub:-:4096:1:"), std::string::npos) << l.out;
  EXPECT_NE(l.out.find("sub:-:4096:1:"), std::string::npos) << l.out;
  Proc pk = Sh("gpg --list-packets '" + (dir_ / "ours.pub").string() + "'");
  // Flags 03 mean certify and sign, on the primary key; 0C on the subkey means encrypt messages
  // and storage. Signature class 0x13 below is the user id certification and 0x18 the subkey
  // binding.
  EXPECT_NE(pk.out.find("key flags: 03"), std::string::npos) << pk.out;
  EXPECT_NE(pk.out.find("key flags: 0C"), std::string::npos);
  // OpenPGP numbers its algorithms: cipher 9 is AES-256 and, on the next line, hash 8 is SHA-256.
  EXPECT_NE(pk.out.find("pref-sym-algos: 9"), std::string::npos);
  EXPECT_NE(pk.out.find("pref-hash-algos: 8"), std::string::npos);
  EXPECT_NE(pk.out.find("sigclass 0x13"), std::string::npos);
  EXPECT_NE(pk.out.find("sigclass 0x18"), std::string::npos);
  // The passphrase protection can be read only from the locked form, so ours.sec, which is
  // unlocked, would not do here.
  WriteFile(dir_ / "ours.locked", ours_.PrivateKey);
  Proc sk = Sh("gpg --list-packets '" + (dir_ / "ours.locked").string() + "'");
  EXPECT_NE(sk.out.find("iter+salt S2K, algo: 9, SHA1 protection, hash: 8"), std::string::npos) << sk.out;
  EXPECT_NE(sk.out.find("protect count: 65536"), std::string::npos);
  Proc sq = Sh("sq inspect '" + (dir_ / "ours.pub").string() + "'");
  EXPECT_EQ(sq.status, 0) << sq.out;
  EXPECT_NE(sq.out.find("4096 bits"), std::string::npos) << sq.out;
}

TEST_F(Interop, OurEncryptedMailOpensInGpgAndSq) {
  std::string text = "Interop text\nsecond line\n";
  std::string keys = pgp::KeyListJson({ours_.PublicKey});
  auto plain = pgp::EncryptString(text, keys);
  auto signed_ = pgp::EncryptAndSignString(text, keys, ours_.PrivateKey, "ourpass");
  ASSERT_TRUE(plain && signed_);
  // The loop holds pointers to the two messages, so comparing addresses tells the signed one from
  // the plain one without a separate flag.
  for (const auto* m : {&plain->Message, &signed_->Message}) {
    WriteFile(dir_ / "m.asc", *m);
    bool is_signed = m == &signed_->Message;
    // sq checks a signature against certificates named on its command line, while gpg below finds
    // our public key in its keyring.
    std::string signer = is_signed ? " --signer-cert '" + (dir_ / "ours.pub").string() + "'" : "";
    Proc sq = Sh("sq decrypt --recipient-key '" + (dir_ / "ours.sec").string() + "'" + signer + " '" +
                 (dir_ / "m.asc").string() + "'");
    if (m == &signed_->Message) {
      EXPECT_EQ(sq.status, 0) << sq.out;
      EXPECT_NE(sq.out.find("Good signature"), std::string::npos) << sq.out;
    }
    // A substring search is used because the captured output also holds the tool's remarks from
    // standard error.
    EXPECT_NE(sq.out.find(text), std::string::npos) << sq.out;
    // One shell line runs two gpg commands: the first imports our unlocked key, the second
    // decrypts with it and so needs no passphrase. The import repeats on the second pass, when the
    // key is already in the ring.
    Proc g = Gpg("--batch --pinentry-mode loopback --passphrase ourpass --import '" + (dir_ / "ours.sec").string() +
                "'; gpg --homedir '" + home_.string() + "' --batch --pinentry-mode loopback --decrypt '" +
                (dir_ / "m.asc").string() + "'");
    EXPECT_NE(g.out.find(text), std::string::npos) << g.out;
    if (m == &signed_->Message) {
      EXPECT_NE(g.out.find("Good signature"), std::string::npos) << g.out;
    }
  }
}

TEST_F(Interop, TheirSignedMailOpensHere) {
  // Our key was imported without any trust, and gpg in batch mode refuses to encrypt to such a key
  // unless the trust model is overridden.
  Proc enc = Gpg("--batch --pinentry-mode loopback --passphrase theirpass --trust-model always --armor --sign "
                "--local-user theirs@example.org --encrypt --recipient ours@example.org",
                "from gpg\n");
  ASSERT_EQ(enc.status, 0) << enc.out;
  // Remarks from gpg can precede the armor in the merged output, so the message is cut from its
  // first header line.
  std::string msg = enc.out.substr(enc.out.find("-----BEGIN PGP MESSAGE-----"));
  auto dec = pgp::DecryptStringWithMultipleKeys(msg, pgp::KeyListJson({ours_.PrivateKey}),
                                                pgp::KeyListJson({their_pub_}), "ourpass");
  ASSERT_TRUE(dec) << dec.error().message;
  EXPECT_EQ(dec->Message, "from gpg\n");
  EXPECT_TRUE(dec->IsSigned);
  EXPECT_TRUE(dec->HasVerifiedSignature);
  // With a ring that lacks the signer, decryption must still succeed and just the verified flag
  // may drop. A missing sender key is therefore not an error to the caller.
  auto other = pgp::DecryptStringWithMultipleKeys(msg, pgp::KeyListJson({ours_.PrivateKey}),
                                                  pgp::KeyListJson({ours_.PublicKey}), "ourpass");
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->HasVerifiedSignature);

  // sq encrypts and signs with gpg's key exported in the clear.
  Proc sec = Gpg("--batch --pinentry-mode loopback --passphrase theirpass --armor --export-secret-keys "
                "theirs@example.org");
  WriteFile(dir_ / "theirs.sec", sec.out);
  Proc sq = Sh("sq encrypt --recipient-cert '" + (dir_ / "ours.pub").string() + "' --signer-key '" +
                  (dir_ / "theirs.sec").string() + "'",
              "from sq\n");
  // sq may ask for the passphrase of gpg's export; when it cannot, encrypt without signing.
  if (sq.status != 0) sq = Sh("sq encrypt --recipient-cert '" + (dir_ / "ours.pub").string() + "'", "from sq\n");
  ASSERT_EQ(sq.status, 0) << sq.out;
  // This call takes no sender keys, so the check covers the content alone and holds whether or not
  // sq managed to sign.
  auto d2 = pgp::DecryptString(sq.out.substr(sq.out.find("-----BEGIN")), ours_.PrivateKey, "ourpass");
  ASSERT_TRUE(d2) << d2.error().message;
  EXPECT_EQ(d2->Message, "from sq\n");
}

TEST_F(Interop, DetachedSignaturesCrossVerify) {
  std::string text = "signed body  \nline two\n";
  auto sig = pgp::SignCleartextMessageArmored(ours_.PrivateKey, "ourpass", text);
  ASSERT_TRUE(sig);
  // body.txt gets the canonical form of the text, not the text as written, because that is what
  // our signature covers. gpg and sq compare bytes of a file and would report a bad signature over
  // the raw version with its trailing blanks.
  std::string canonical = pgp::CanonicalizeAndTrim(text);
  WriteFile(dir_ / "body.txt", canonical);
  WriteFile(dir_ / "body.sig", *sig);
  Proc g = Gpg("--verify '" + (dir_ / "body.sig").string() + "' '" + (dir_ / "body.txt").string() + "'");
  EXPECT_NE(g.out.find("Good signature"), std::string::npos) << g.out;
  Proc sq = Sh("sq verify --signer-cert '" + (dir_ / "ours.pub").string() + "' --detached '" +
              (dir_ / "body.sig").string() + "' '" + (dir_ / "body.txt").string() + "'");
  EXPECT_EQ(sq.status, 0) << sq.out;

  // gpg writes the signature beside its input as body.txt.asc, and cat brings it into the captured
  // output. The "&&" makes a failed signing show up in the status instead of printing a stale or
  // absent file.
  Proc theirs = Gpg("--batch --pinentry-mode loopback --passphrase theirpass --armor --local-user theirs@example.org "
                   "--detach-sign '" + (dir_ / "body.txt").string() + "' && cat '" +
                   (dir_ / "body.txt.asc").string() + "'");
  ASSERT_EQ(theirs.status, 0) << theirs.out;
  std::string their_sig = theirs.out.substr(theirs.out.find("-----BEGIN PGP SIGNATURE-----"));
  // They signed the canonical file, yet the raw text is passed in: the entry point has to reach
  // the same form by itself.
  auto ok = pgp::VerifyCleartextMessageArmored(pgp::KeyListJson({their_pub_}), text, their_sig);
  // GoogleTest evaluates what is streamed after an expectation only when it fails, so error() is
  // not called on a good result.
  EXPECT_TRUE(ok) << ok.error().message;
  auto bad = pgp::VerifyCleartextMessageArmored(pgp::KeyListJson({their_pub_}), text + "x", their_sig);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "Invalid signature");
}

TEST_F(Interop, GpgClearSignedMessageDecodesAndVerifies) {
  std::string text = "first line  \n- dashed\nFrom here\nlast\n";
  WriteFile(dir_ / "clear.txt", text);
  // gpg in batch mode will not overwrite an existing output file.
  fs::remove(dir_ / "clear.asc");
  Proc c = Gpg("--batch --pinentry-mode loopback --passphrase theirpass --local-user theirs@example.org "
               "--output '" + (dir_ / "clear.asc").string() + "' --clearsign '" + (dir_ / "clear.txt").string() + "'");
  ASSERT_EQ(c.status, 0) << c.out;
  auto whole = ReadFile(dir_ / "clear.asc");
  ASSERT_TRUE(whole);
  // Makes sure the sample really contains an escaped line; without one the decoding checks below
  // would prove nothing about unescaping.
  ASSERT_NE(whole->find("- - dashed"), std::string::npos) << *whole;  // gpg escaped it

  auto m = pgp::NewClearTextMessageFromArmored(*whole);
  ASSERT_TRUE(m) << m.error().message;
  // Four changes are visible against text: the two blanks after "first line" are gone, "- -
  // dashed" is back to "- dashed", line feeds became CR LF, and the final line end is dropped.
  EXPECT_EQ(m->Data, "first line\r\n- dashed\r\nFrom here\r\nlast");
  auto key = pgp::NewKeyFromArmored(their_pub_);
  ASSERT_TRUE(key);
  // Data is already in the signed form, so it goes to the lower-level check as it is. One added
  // character in the next check must break it.
  auto ok = pgp::VerifySignature({*key}, m->Data, m->Signature, pgp::GetUnixTime());
  EXPECT_TRUE(ok) << ok.error().message;
  auto wrong = pgp::VerifySignature({*key}, m->Data + "x", m->Signature, pgp::GetUnixTime());
  EXPECT_FALSE(wrong);

  // Its signature block alone checks the same text through the entry point; the line break
  // before the signature was never part of what gpg signed.
  std::string block = whole->substr(whole->find("-----BEGIN PGP SIGNATURE-----"));
  // Dropping one character turns "...last\n" into "...last", which matches what gpg signed.
  auto entry = pgp::VerifyCleartextMessageArmored(pgp::KeyListJson({their_pub_}), text.substr(0, text.size() - 1),
                                                  block);
  EXPECT_TRUE(entry) << entry.error().message;
}

// Messages made by gpg for us and by us for gpg, where line ends, signatures and sizes
// must survive the crossing.
class MessageInterop : public Interop {
 protected:
  // This static function hides the base one, and GoogleTest calls just the one it finds on the
  // derived fixture, so the base setup has to be called by hand and first: the steps below need
  // its home and files.
  static void SetUpTestSuite() {
    Interop::SetUpTestSuite();
    // A third key that signs beside theirs; we never learn its public half.
    ASSERT_EQ(Gpg("--batch --pinentry-mode loopback --passphrase '' --quick-gen-key 'Stranger "
                  "<stranger@example.org>' rsa2048 default never")
                  .status,
              0);
    // gpg decrypts what we encrypt with our secret key.
    ASSERT_EQ(Gpg("--batch --import '" + (dir_ / "ours.sec").string() + "'").status, 0);
  }
  // gpg run over `input` (a file, so that its bytes reach gpg untouched) writing to a file,
  // whose contents come back.
  static std::string GpgToFile(const std::string& args, const std::string& input) {
    // Both names are reused by each call. The contents are returned rather than a path because the
    // next call replaces the files.
    fs::path in = dir_ / "gpg-in", out = dir_ / "gpg-out";
    WriteFile(in, input);
    // Without the removal gpg would refuse to write in batch mode, and the read below could return
    // the result of an earlier call.
    fs::remove(out);
    // The result goes to its own file, so gpg's remarks cannot mix with bytes that tests compare
    // exactly. The passphrase is for their key; ours and the stranger's are unprotected in this
    // ring.
    Proc p = Gpg("--batch --pinentry-mode loopback --passphrase theirpass --trust-model always --output '" +
                 out.string() + "' " + args + " '" + in.string() + "'");
    // ASSERT macros return without a value and so cannot be used in a function that returns a
    // string. A failed run is recorded, and the caller goes on with whatever was written, or with
    // an empty string.
    EXPECT_EQ(p.status, 0) << args << "\n" << p.out;
    return ReadFile(out).value_or("");
  }
  // senders is a JSON key list, or "" when the caller has no interest in signatures.
  static Result<pgp::DecryptedMessage> Open(const std::string& armored, const std::string& senders) {
    return pgp::DecryptStringWithMultipleKeys(armored, pgp::KeyListJson({ours_.PrivateKey}), senders, "ourpass");
  }
};

// Both signing orders are tried, so a verifier that looks at just the first or just the last
// signature fails one of the cases.
TEST_F(MessageInterop, AnyGoodSignatureOfTheSenderVerifies) {
  const std::string senders = pgp::KeyListJson({their_pub_});
  struct Case {
    const char* name;
    std::string signers;
  } cases[] = {
      {"stranger then sender", "-u stranger@example.org -u theirs@example.org"},
      {"sender then stranger", "-u theirs@example.org -u stranger@example.org"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string msg = GpgToFile("--armor --sign " + c.signers + " --encrypt -r ours@example.org", "two signers\n");
    auto dec = Open(msg, senders);
    ASSERT_TRUE(dec) << dec.error().message;
    EXPECT_EQ(dec->Message, "two signers\n");
    EXPECT_TRUE(dec->IsSigned);
    EXPECT_TRUE(dec->HasVerifiedSignature);
    // Neither signer in the ring: not verified.
    auto other = Open(msg, pgp::KeyListJson({ours_.PublicKey}));
    ASSERT_TRUE(other) << other.error().message;
    EXPECT_FALSE(other->HasVerifiedSignature);
  }
}

TEST_F(MessageInterop, GpgClearSignatureOverCrlfTextWithTrailingBlanksVerifies) {
  const std::string text = "Hello  \r\nworld\t\r\nlast line \r\n";
  std::string whole = GpgToFile("--local-user theirs@example.org --clearsign", text);
  ASSERT_NE(whole.find("-----BEGIN PGP SIGNATURE-----"), std::string::npos) << whole;
  WriteFile(dir_ / "crlf.asc", whole);
  // A control step: if gpg cannot verify its own output, the sample is at fault and the checks of
  // our side would mislead.
  Proc gv = Gpg("--verify '" + (dir_ / "crlf.asc").string() + "'");
  ASSERT_NE(gv.out.find("Good signature"), std::string::npos) << gv.out;
  std::string block = whole.substr(whole.find("-----BEGIN PGP SIGNATURE-----"));
  // The line break before the signature block is not signed; every other line end is.
  for (const std::string& form : {text.substr(0, text.size() - 2), std::string("Hello\nworld\nlast line"),
                                  std::string("Hello  \rworld\t\rlast line ")}) {
    // The three forms differ in blanks and line ends: CR LF with blanks, LF without blanks, and
    // lone CR with blanks. They have to reduce to the same signed text, since one signature is
    // checked against them all.
    auto ok = pgp::VerifyCleartextMessageArmored(pgp::KeyListJson({their_pub_}), form, block);
    EXPECT_TRUE(ok) << ok.error().message;
  }
  // Just the letter case of one word differs here, which shows that the tolerance above stops at
  // blanks and line ends.
  auto changed = pgp::VerifyCleartextMessageArmored(pgp::KeyListJson({their_pub_}), "Hello\r\nWorld\r\nlast line",
                                                    block);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message, "Invalid signature");
}

// Detached signatures over a PGP/MIME part as gpg and sq make them: CR LF line ends and lines
// ending in blanks, signed as binary (the bytes as they are) or in text mode.
TEST_F(MessageInterop, DetachedSignaturesOverCrlfTextWithTrailingBlanksVerify) {
  // The part gathers the awkward line endings: two blanks, the "-- " signature separator, a tab,
  // and an empty line after the header.
  const std::string part = "Content-Type: text/plain; charset=utf-8\r\n\r\nHello  \r\n-- \r\nSig\t\r\n";
  WriteFile(dir_ / "part.txt", part);
  // Returns an empty string when a tool printed no signature, so that the failure is reported
  // inside the loop under the name of its case.
  auto armored = [](const std::string& out) {
    size_t at = out.find("-----BEGIN PGP SIGNATURE-----");
    return at == std::string::npos ? std::string() : out.substr(at);
  };
  // sq signs with our unlocked secret key; gpg with theirs.
  const struct {
    const char* name;
    std::string signature;
    std::string signer_pub;
    // True when the signature covers the bytes as they stand, which decides whether changed blanks
    // are expected to break it.
    bool binary;
  } cases[] = {
      {"gpg binary", armored(GpgToFile("--local-user theirs@example.org --armor --detach-sign", part)), their_pub_,
       true},
      {"gpg text mode",
       armored(GpgToFile("--local-user theirs@example.org --armor --textmode --detach-sign", part)), their_pub_,
       false},
      {"sq binary",
       armored(Sh("sq sign --detached --signer-key '" + (dir_ / "ours.sec").string() + "' '" +
                  (dir_ / "part.txt").string() + "'").out),
       ours_.PublicKey, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.signature.empty());
    const std::string keys = pgp::KeyListJson({c.signer_pub});
    // These signatures were made over text that still has its trailing blanks, whereas
    // DetachedSignaturesCrossVerify signs a trimmed form. The same entry point has to accept both
    // kinds.
    auto ok = pgp::VerifyCleartextMessageArmored(keys, part, c.signature);
    EXPECT_TRUE(ok) << ok.error().message;
    // A changed word never verifies; blanks taken off or added at a line end are a change to
    // what a binary signature covers.
    std::vector<std::string> changes = {ReplaceAll(part, "Hello", "Hallo")};
    // The blank changes are tried on binary signatures alone; for text mode the test makes no
    // statement about them.
    if (c.binary) {
      changes.push_back(ReplaceAll(part, "Hello  ", "Hello"));
      changes.push_back(ReplaceAll(part, "Sig\t", "Sig \t"));
    }
    for (const std::string& changed : changes) {
      auto bad = pgp::VerifyCleartextMessageArmored(keys, changed, c.signature);
      ASSERT_FALSE(bad) << changed;
      EXPECT_EQ(bad.error().message, "Invalid signature");
    }
  }
}

TEST_F(MessageInterop, OurPayloadsLeaveGpgByteForByte) {
  std::string binary;
  for (int i = 0; i < 256; ++i) binary.push_back(char(i));
  // The s suffix is needed because of the NUL in the middle: as a plain C string the literal would
  // end there and "end" would be lost. The other characters mix CR LF, lone CR and lone LF next to
  // one another.
  binary += "\r\n\r\r\n\n\0end"s;
  struct Case {
    const char* name;
    std::string payload;
  } cases[] = {
      {"binary", binary},
      {"CR LF text", "line one\r\nline two  \r\n\r\n"},
      {"lone CR text", "line one\rline two\r"},
  };
  std::string keys = pgp::KeyListJson({ours_.PublicKey});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto enc = pgp::EncryptString(c.payload, keys);
    ASSERT_TRUE(enc) << enc.error().message;
    // gpg decrypts with the secret key that SetUpTestSuite imported, and the comparison is of
    // whole contents, so an added or dropped line end at the very end fails too.
    EXPECT_EQ(GpgToFile("--decrypt", enc->Message), c.payload);
    auto signed_enc = pgp::EncryptAndSignString(c.payload, keys, ours_.PrivateKey, "ourpass");
    ASSERT_TRUE(signed_enc) << signed_enc.error().message;
    EXPECT_EQ(GpgToFile("--decrypt", signed_enc->Message), c.payload);
    // And they come back here unchanged as well.
    auto back = Open(enc->Message, "");
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->Message, c.payload);
  }
}

TEST_F(MessageInterop, GpgTextModeMessageComesBackWithLfLineEnds) {
  const std::string text = "first line\nsecond line  \n\nlast\n";
  // In text mode gpg stores line ends as CR LF, so getting text back means they were turned into
  // LF again. The two blanks after "second line" must survive, and the signature must still verify
  // although the returned text differs from the stored bytes.
  std::string msg = GpgToFile("--armor --textmode --local-user theirs@example.org --sign --encrypt -r ours@example.org",
                              text);
  auto dec = Open(msg, pgp::KeyListJson({their_pub_}));
  ASSERT_TRUE(dec) << dec.error().message;
  EXPECT_EQ(dec->Message, text);
  EXPECT_TRUE(dec->HasVerifiedSignature);
  // Without text mode the bytes are kept, CR LF included.
  const std::string crlf = "first line\r\nsecond\r\n";
  std::string binary = GpgToFile("--armor --local-user theirs@example.org --sign --encrypt -r ours@example.org", crlf);
  auto kept = Open(binary, pgp::KeyListJson({their_pub_}));
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_EQ(kept->Message, crlf);
}

TEST_F(MessageInterop, DecompressionStopsAtTheCap) {
  // bzip2 turns 256 MiB of zeros into well under 1 KiB.
  auto bomb_of = [](size_t bytes) {
    fs::path out = dir_ / "bomb.asc";
    fs::remove(out);
    // The zeros are streamed through a pipe instead of passing through a string and an input file.
    // The status of a pipeline is that of its last command, here gpg.
    Proc p = Sh("head -c " + std::to_string(bytes) + " /dev/zero | gpg --homedir '" + home_.string() +
                "' --no-tty --batch --trust-model always --armor -z 9 --compress-algo bzip2 --output '" +
                out.string() + "' --encrypt -r ours@example.org");
    EXPECT_EQ(p.status, 0) << p.out;
    return ReadFile(out).value_or("");
  };
  // The shift gives 268435456 bytes.
  std::string bomb = bomb_of(size_t(256) << 20);
  // Keeps the sample honest: with an armored message below 4 KiB, a refusal can come only from the
  // size after decompression.
  EXPECT_LT(bomb.size(), 4096u);
  auto r = Open(bomb, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, pgp::kDecryptedTooLarge);
  // Just under the cap still opens.
  auto fits = Open(bomb_of(pgp::kMaxDecryptedSize - 1), "");
  ASSERT_TRUE(fits) << fits.error().message;
  EXPECT_EQ(fits->Message, std::string(pgp::kMaxDecryptedSize - 1, '\0'));
}

class KeyExport : public Interop {
 protected:
  // The exports run in a temporary folder of this test's own: other programs' exports in the
  // machine's one come and go while it counts.
  void SetUp() override {
    ::setenv("GNUPGHOME", home_.c_str(), 1);
    ::unsetenv("KEZ_GPG_PROGRAM");
    // The value is copied into a string because the pointer from getenv may go stale once TMPDIR
    // is set. An empty optional records that the variable was absent, which differs from being set
    // to nothing.
    const char* tmp = ::getenv("TMPDIR");
    saved_tmpdir_ = tmp ? std::optional<std::string>(tmp) : std::nullopt;
    fs::create_directories(dir_ / "tmp");
    ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
    // The count must follow the change of TMPDIR, since CountTemps asks for the temporary folder
    // at the time of the call.
    before_ = CountTemps();
  }
  void TearDown() override {
    // Runs before TMPDIR is restored; afterwards it would count in another folder than SetUp did.
    // It applies to failed exports too, so the error paths must clean up as well.
    EXPECT_EQ(CountTemps(), before_) << "a temporary export file or folder stayed behind";
    ::unsetenv("GNUPGHOME");
    ::unsetenv("KEZ_GPG_PROGRAM");
    if (saved_tmpdir_)
      ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }
  static fs::path Program() { return fs::path(KEZ_BINARY_DIR) / "install" / "kez-keyexport"; }
  crypto::KeyExportTool tool_{Program()};
  // Counts by name prefix in the top level of the folder. The input files that Sh places there
  // have another prefix and do not disturb the result.
  static int CountTemps() {
    int n = 0;
    for (auto& e : fs::directory_iterator(fs::temp_directory_path()))
      if (e.path().filename().string().starts_with("kez-keyexport-")) ++n;
    return n;
  }
  // A stand-in for gpg that records its arguments, its standard input and the command line of
  // the process that started it (read from /proc while that process waits for it), then hands
  // the same input to the real gpg.
  fs::path RecordingGpg() {
    fs::path script = dir_ / "gpg-recorder.sh";
    // Arguments are appended per call, but the input file is overwritten, so gpg-stdin.txt shows
    // the latest call alone. The kernel separates the parent's arguments with NUL, which tr turns
    // into blanks so that they can be searched as one line. Since cat uses up the input, the real
    // gpg is given the saved copy; exec passes its exit status on unchanged.
    WriteFile(script, "#!/bin/sh\n"
                      "d='" + dir_.string() + "'\n"
                      "printf '%s\\n' \"$*\" >> \"$d/gpg-args.txt\"\n"
                      "tr '\\0' ' ' < /proc/$PPID/cmdline >> \"$d/parent-args.txt\"; echo >> \"$d/parent-args.txt\"\n"
                      "cat > \"$d/gpg-stdin.txt\"\n"
                      "exec /usr/bin/gpg \"$@\" < \"$d/gpg-stdin.txt\"\n");
    fs::permissions(script, fs::perms::owner_all);
    // Old records are deleted so that a test reads just what its own calls produced.
    for (auto f : {"gpg-args.txt", "parent-args.txt", "gpg-stdin.txt"}) fs::remove(dir_ / f);
    return script;
  }
  std::string Recorded(const char* name) { return ReadFile(dir_ / name).value_or(""); }
  int before_ = 0;
  std::optional<std::string> saved_tmpdir_;
};

TEST_F(KeyExport, PublicAndSecretKeysLeaveTheKeyringThroughGpg) {
  // Dropping 24 of the 40 digits of the fingerprint leaves the last 16, which are the long key id.
  std::string keyid = their_fpr_.substr(24);
  auto pub = tool_.GetPublicKeyContent(keyid);
  ASSERT_TRUE(pub) << pub.error().message;
  auto vp = pgp::VerifyPublicKey(*pub);
  ASSERT_TRUE(vp) << vp.error().message;
  EXPECT_EQ(vp->Fingerprint, their_fpr_);

  // Key id, long key id with 0x, and the full fingerprint all name the same key.
  for (const std::string& id : {keyid, "0x" + keyid, their_fpr_}) {
    SCOPED_TRACE(id);
    auto sec = tool_.GetPrivateKeyContent(id, "theirpass");
    ASSERT_TRUE(sec) << sec.error().message;
    auto k = pgp::NewKeyFromArmored(*sec);
    ASSERT_TRUE(k) << k.error().message;
    EXPECT_TRUE(k->IsPrivate());
    // The key sits in the ring under "theirpass", so an unlocked result shows that the protection
    // was removed during the export.
    EXPECT_TRUE(*k->IsUnlocked());
    EXPECT_EQ(k->FingerPrint(), their_fpr_);
    // The unlocked key really is theirs: what it signs verifies with their public key.
    auto relocked = k->Lock("relocked");
    ASSERT_TRUE(relocked) << relocked.error().message;
    // The signing call takes a locked key with its passphrase, hence the new lock under "relocked"
    // just before.
    auto sig = pgp::SignCleartextMessageArmored(relocked->Armor(), "relocked", "from the export\n");
    ASSERT_TRUE(sig) << sig.error().message;
    auto ok = pgp::VerifyCleartextMessageArmored(pgp::KeyListJson({their_pub_}), "from the export\n", *sig);
    EXPECT_TRUE(ok) << ok.error().message;
  }
}

TEST_F(KeyExport, FailuresGiveTheirTexts) {
  std::string keyid = their_fpr_.substr(24);
  struct Case {
    std::string name, passphrase, keyid, want_prefix;
  };
  const std::vector<Case> cases = {
      {"wrong passphrase", "nope", keyid, "Invalid passphrase provided for key " + keyid},
      {"empty passphrase", "", keyid, "Invalid passphrase provided for key " + keyid},
      {"right passphrase with a suffix", "theirpass2", keyid, "Invalid passphrase provided for key " + keyid},
      {"unknown key", "theirpass", "0123456789ABCDEF", "Error: key 0123456789ABCDEF not found"},
      {"a user id instead of a key id", "theirpass", "theirs@example.org", "Error: invalid key id"},
      {"an option instead of a key id", "theirpass", "--export-options", "Error: invalid key id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = tool_.GetPrivateKeyContent(c.keyid, c.passphrase);
    ASSERT_FALSE(r);
    // The passphrase text is compared in full because the wrapper must produce exactly that; the
    // other errors may carry more text around the expected part.
    if (c.want_prefix.starts_with("Invalid"))
      EXPECT_EQ(r.error().message, c.want_prefix);
    else
      EXPECT_NE(r.error().message.find(c.want_prefix), std::string::npos) << r.error().message;
  }
  auto missing = tool_.GetPublicKeyContent("0123456789ABCDEF");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("not found"), std::string::npos) << missing.error().message;
}

TEST_F(KeyExport, KeyWithoutPassphraseExports) {
  ASSERT_EQ(Gpg("--batch --pinentry-mode loopback --passphrase '' --quick-gen-key 'Open Key "
                "<open@example.org>' rsa2048 default never")
                .status,
            0);
  Proc l = Gpg("--batch --with-colons --list-secret-keys open@example.org");
  auto pos = l.out.find("\nfpr:");
  ASSERT_NE(pos, std::string::npos) << l.out;
  // Skips the line feed, the record name and its empty fields, then takes the 40 digits of the
  // fingerprint.
  std::string fpr = l.out.substr(pos + 1 + std::string("fpr:::::::::").size(), 40);
  // An empty passphrase is right for this key, whereas FailuresGiveTheirTexts expects the same
  // input to be rejected for a protected one.
  auto sec = tool_.GetPrivateKeyContent(fpr, "");
  ASSERT_TRUE(sec) << sec.error().message;
  auto k = pgp::NewKeyFromArmored(*sec);
  ASSERT_TRUE(k) << k.error().message;
  EXPECT_EQ(k->FingerPrint(), fpr);
  EXPECT_TRUE(*k->IsUnlocked());
}

// The passphrase reaches gpg on its standard input only: neither the key-export program's nor
// gpg's argument list holds it, read while each runs.
TEST_F(KeyExport, PassphraseStaysOutOfEveryArgumentList) {
  ::setenv("KEZ_GPG_PROGRAM", RecordingGpg().c_str(), 1);
  std::string keyid = their_fpr_.substr(24);
  const std::string pass = "theirpass";
  auto sec = tool_.GetPrivateKeyContent(keyid, pass);
  ASSERT_TRUE(sec) << sec.error().message;
  std::string gpg_args = Recorded("gpg-args.txt"), parent = Recorded("parent-args.txt");
  // The "--" ends gpg's options, so what follows can be read only as a key. This assertion and the
  // one on parent come before the searches for the passphrase: on an empty record those would
  // succeed without proving anything.
  ASSERT_NE(gpg_args.find("--export-secret-keys -- " + keyid), std::string::npos) << gpg_args;
  EXPECT_NE(gpg_args.find("--batch"), std::string::npos);
  EXPECT_NE(gpg_args.find("--pinentry-mode loopback --passphrase-fd 0"), std::string::npos) << gpg_args;
  ASSERT_NE(parent.find("kez-keyexport --export-secret-key --keyid " + keyid), std::string::npos) << parent;
  EXPECT_EQ(gpg_args.find(pass), std::string::npos) << gpg_args;
  EXPECT_EQ(parent.find(pass), std::string::npos) << parent;
  // The line feed ends the passphrase line that gpg reads from descriptor 0.
  EXPECT_EQ(Recorded("gpg-stdin.txt"), pass + "\n");

  // A wrong passphrase still maps to its text when it comes from gpg's own check.
  auto wrong = tool_.GetPrivateKeyContent(keyid, "nope");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "Invalid passphrase provided for key " + keyid);
  EXPECT_EQ(Recorded("gpg-stdin.txt"), "nope\n");

  // An id that is no hexadecimal key id never reaches gpg.
  for (auto f : {"gpg-args.txt"}) fs::remove(dir_ / f);
  EXPECT_FALSE(tool_.GetPublicKeyContent("theirs@example.org"));
  // The recorder creates this file whenever it starts, so its absence after the removal above
  // shows that the id was turned down before gpg was launched.
  EXPECT_FALSE(fs::exists(dir_ / "gpg-args.txt"));
}

TEST_F(KeyExport, WrapperPassesThePassphraseOnStandardInput) {
  // A stand-in program records what the wrapper hands it.
  fs::path recorder = dir_ / "record.sh";
  // The script exits with 1 after recording, so the export is expected to fail; what matters is
  // the two files it leaves.
  WriteFile(recorder, "#!/bin/sh\necho \"$@\" > '" + (dir_ / "args.txt").string() + "'\ncat > '" +
                          (dir_ / "stdin.txt").string() + "'\nexit 1\n");
  fs::permissions(recorder, fs::perms::owner_all);
  crypto::KeyExportTool recording(recorder);
  EXPECT_FALSE(recording.GetPrivateKeyContent("0123456789ABCDEF", "very-secret-pass").has_value());
  auto args = ReadFile(dir_ / "args.txt");
  ASSERT_TRUE(args);
  // The expected text stops after "--output " because the path that follows is a temporary one and
  // differs from run to run.
  EXPECT_NE(args->find("--export-secret-key --keyid 0123456789ABCDEF --passphrase-stdin --armor --output "),
            std::string::npos)
      << *args;
  EXPECT_EQ(args->find("very-secret-pass"), std::string::npos);
  EXPECT_EQ(ReadFile(dir_ / "stdin.txt").value_or(""), "very-secret-pass\n");

  // A relative program path and a path where nothing exists must both come back as an error
  // result.
  auto rel = crypto::KeyExportTool("relative/program").GetPublicKeyContent("0123456789ABCDEF");
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error().message, "");
  auto missing = crypto::KeyExportTool(dir_ / "no-such-program").GetPublicKeyContent("0123456789ABCDEF");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "");
}

TEST(EnvelopePeer, SealedHereOpensThereAndBack) {
  std::string script = std::string(KEZ_SOURCE_DIR) + "/tests/integration/crypto/envelope_peer.py";
  // The three texts cover an empty payload, one shorter than a line, and one of 5000 characters
  // that is far longer.
  for (const std::string& text : {std::string(""), std::string("short text"), std::string(5000, 'z')}) {
    auto ours = crypto::EncryptStringToArmor(text, "pass wörd");
    ASSERT_TRUE(ours);
    // The password has a letter outside ASCII, so both sides must turn it into the same bytes
    // before deriving anything from it. The text travels on standard input, and the exact
    // comparison below also fails if the script prints a warning.
    Proc opened = Sh("/usr/bin/python3 '" + script + "' open 'pass wörd'", *ours);
    ASSERT_EQ(opened.status, 0) << opened.out;
    EXPECT_EQ(opened.out, text);
    Proc sealed = Sh("/usr/bin/python3 '" + script + "' seal 'pass wörd'", text);
    ASSERT_EQ(sealed.status, 0) << sealed.out;
    auto back = crypto::DecryptArmorToBinary(sealed.out, "pass wörd");
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, text);
    // A wrong password has to end in an error, not in garbled text.
    EXPECT_EQ(crypto::DecryptArmorToBinary(sealed.out, "other").error().message, "invalid data or password");
  }
}

}  // namespace
}  // namespace kez
