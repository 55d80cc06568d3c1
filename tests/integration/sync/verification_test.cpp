// Detached signatures made at test time by gpg and sq, checked the way incoming mail is: the
// text as sent, as quoted-printable, and both without the line breaks at its ends; only a key
// bound to the sender's address may verify.
#include "sync/verification.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "mime/html_text.h"
#include "support/tool_runner.h"
#include "util/encoding.h"

namespace kez::sync {
namespace {

namespace fs = std::filesystem;
using kez::testing::Proc;
using kez::testing::Sh;
using kez::testing::WriteFile;

// Makes three signing keys once for the whole suite, Alice and Bob in a temporary gpg home and
// Carol as a key file made by sq, and keeps their public halves in static members that the tests
// only read. A test signs chosen bytes with Sign, puts public keys into an in-memory Directory,
// and passes text, signature, sender and lookup to the verification functions. It then compares
// the verdict and the number of lookups, which shows how many attempts were made before the answer
// was settled. The static members are empty until SetUpTestSuite has run.
class SignedMailTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Must come first: the Gpg helper works in home_, and Carol's key file and the signed bodies
    // are placed under dir_.
    kez::testing::MakeGnupgHome("kez-verify", dir_, home_);
    for (const char* who : {"Alice <alice@example.org>", "Bob <bob@example.org>"}) {
      // Batch mode, loopback pinentry and an empty passphrase keep gpg from prompting, which would
      // hang an unattended run. The key can only sign and does not expire.
      Proc g = Gpg(std::string("--batch --pinentry-mode loopback --passphrase '' --quick-gen-key '") + who + "' ed25519 sign never");
      ASSERT_EQ(g.status, 0) << g.out;
    }
    alice_pub_ = Gpg("--armor --export alice@example.org").out;
    bob_pub_ = Gpg("--armor --export bob@example.org").out;
    Proc k = Sh("sq key generate --userid 'Carol <carol@example.org>' --export '" + (dir_ / "carol.pgp").string() + "'");
    ASSERT_EQ(k.status, 0) << k.out;
    Proc c = Sh("sq key extract-cert '" + (dir_ / "carol.pgp").string() + "'");
    ASSERT_EQ(c.status, 0) << c.out;
    // Keeps the armored block from its BEGIN line on, dropping anything the tool printed before
    // it.
    carol_pub_ = c.out.substr(c.out.find("-----BEGIN"));
    // The exports above keep only the output and not the exit status, so an export that produced
    // no key is caught here.
    ASSERT_NE(alice_pub_.find("BEGIN PGP PUBLIC KEY"), std::string::npos);
    ASSERT_NE(bob_pub_.find("BEGIN PGP PUBLIC KEY"), std::string::npos);
  }
  static void TearDownTestSuite() { kez::testing::RemoveGnupgHome(home_, dir_); }

  static Proc Gpg(const std::string& args, const std::string& input = {}) {
    return kez::testing::Gpg(home_, args, input);
  }

  // A detached signature over exactly these bytes, by gpg ("gpg:<address>") or by sq ("sq").
  static std::string Sign(const std::string& signer, const std::string& bytes) {
    // Each call overwrites the same file. The bytes go through a file, not the command line, so
    // CRLFs and trailing breaks are signed exactly as given.
    fs::path body = dir_ / "body.bin";
    WriteFile(body, bytes);
    Proc p = signer == "sq" ? Sh("sq sign --detached --signer-key '" + (dir_ / "carol.pgp").string() + "' '" +
                                 body.string() + "'")
                            : Gpg("--batch --pinentry-mode loopback --passphrase '' --armor --local-user " +
                                  signer.substr(4) + " --detach-sign -o - '" + body.string() + "'");
    // EXPECT is used because ASSERT needs a function returning void; an empty string tells the
    // caller that no signature was found.
    EXPECT_EQ(p.status, 0) << p.out;
    auto at = p.out.find("-----BEGIN PGP SIGNATURE");
    return at == std::string::npos ? std::string() : p.out.substr(at);
  }

  static inline fs::path dir_, home_;
  static inline std::string alice_pub_, bob_pub_, carol_pub_;
};

// A key directory in memory that counts its lookups: every attempt asks once.
struct Directory {
  std::map<std::string, SenderKeyAnswer> answers;
  int lookups = 0;
  // The returned lookup holds a pointer to this Directory, so the Directory must outlive it. The
  // user argument is ignored, which is why the tests can pass {}.
  SenderKeyLookup Lookup() {
    return [this](const store::KezUser&, const std::string& address) {
      ++lookups;
      auto it = answers.find(address);
      // An unknown address is an ordinary "not found" with the last flag false; a true flag stands
      // for a directory that failed to answer.
      return it == answers.end() ? SenderKeyAnswer{{}, "Key not found", false} : it->second;
    };
  }
};

TEST_F(SignedMailTest, EachFormOfTheTextVerifiesOnItsOwnAttempt) {
  // The two spaces after "noon." are deliberate: the signed form lacks them and uses CRLF, so the
  // first attempt has to allow for both.
  const std::string plain = "Hello Bob,\nsee you at noon.  \nAlice\n";
  // The literal is split before "e" because a hex escape takes every hex digit that follows, and
  // \x9Fe would be one oversized character. The "=" and the non-ASCII letters make the
  // quoted-printable form differ from the text.
  const std::string accented = "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln = herzlich\n";
  struct Case {
    const char* name;
    std::string text;         // what the message carries
    std::string signed_form;  // the bytes the sender's program signed
    int attempts;             // the attempt that verifies
  };
  // The fourth text ends in two line breaks, accented's own and the added one. Its signed form
  // drops both, hence the substr that removes accented's last character before encoding.
  const std::vector<Case> forms = {
      {"as sent, LF line ends", plain, "Hello Bob,\r\nsee you at noon.\r\nAlice\r\n", 1},
      {"signed as quoted-printable", accented, QuotedPrintableEncode(accented), 2},
      {"extra line breaks around the text", "\r\n\r\nHello again\r\nBye\r\n\r\n", "Hello again\r\nBye", 3},
      {"extra line breaks, signed as quoted-printable", "\n\n" + accented + "\n",
       QuotedPrintableEncode(accented.substr(0, accented.size() - 1)), 4},
  };
  const std::vector<std::pair<std::string, std::string>> signers = {{"gpg:alice@example.org", "alice@example.org"},
                                                                    {"sq", "carol@example.org"}};
  for (const auto& [signer, sender] : signers) {
    for (const auto& f : forms) {
      SCOPED_TRACE(signer + ": " + f.name);
      Directory directory;
      directory.answers[sender] = {signer == "sq" ? carol_pub_ : alice_pub_, "", false};
      auto signature = Sign(signer, f.signed_form);
      ASSERT_FALSE(signature.empty());
      auto outcome = RetryVerifySignedMessage({}, f.text, signature, sender, directory.Lookup());
      EXPECT_TRUE(outcome.verified);
      EXPECT_FALSE(outcome.not_checked);
      // An exact count proves that the earlier forms did not verify and that the attempts stopped
      // at the first success.
      EXPECT_EQ(directory.lookups, f.attempts);
    }
  }
}

TEST_F(SignedMailTest, OnlyAKeyBoundToTheSenderVerifies) {
  const std::string text = "Meeting moved to Friday.\r\n";
  const std::string by_alice = Sign("gpg:alice@example.org", text);
  const std::string by_bob = Sign("gpg:bob@example.org", text);
  struct Case {
    const char* name;
    std::string signature;
    std::string text;
    std::map<std::string, SenderKeyAnswer> directory;
    VerificationOutcome expect;
    int lookups;
  };
  const std::vector<Case> cases = {
      {"signed by a recipient's key, the sender's key looked up", by_bob, text,
       {{"alice@example.org", {alice_pub_, "", false}}}, {false, false}, 4},
      {"a key handed out for the sender that belongs to someone else", by_bob, text,
       {{"alice@example.org", {bob_pub_, "", false}}}, {false, false}, 4},
      {"the text changed after signing", by_alice, "Meeting moved to Monday.\r\n",
       {{"alice@example.org", {alice_pub_, "", false}}}, {false, false}, 4},
      {"no key for the sender anywhere", by_alice, text, {}, {false, false}, 4},
      {"the key directory failed: not checked, no further attempts", by_alice, text,
       {{"alice@example.org", {"", "Internal Server Error", true}}}, {false, true}, 1},
      {"the sender's own key", by_alice, text, {{"alice@example.org", {alice_pub_, "", false}}}, {true, false}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Directory directory;
    directory.answers = c.directory;
    auto outcome = RetryVerifySignedMessage({}, c.text, c.signature, "alice@example.org", directory.Lookup());
    EXPECT_EQ(outcome.verified, c.expect.verified);
    EXPECT_EQ(outcome.not_checked, c.expect.not_checked);
    EXPECT_EQ(directory.lookups, c.lookups);
  }
}

// The program signs the text it makes from the HTML body, as quoted-printable; the receiver
// holds the decoded text and the HTML beside it. The verdict covers what is shown or nothing.
TEST_F(SignedMailTest, AVerdictCoversWhatTheMessageShowsOrNothing) {
  const std::string html = "<p>Meet me at the <b>north</b>\r\n gate</p><p>at noon &amp; bring the map.</p>";
  const std::string text = mime::HtmlToText(html);
  const std::string by_alice = Sign("gpg:alice@example.org", QuotedPrintableEncode(text));
  const std::string html_only = "<p>Only <i>HTML</i> here.</p>";
  const std::string html_signed = Sign("gpg:alice@example.org", html_only);
  const std::string received = QuotedPrintableDecode(QuotedPrintableEncode(text));
  const std::string forged_html = "<p>Wire 5000 EUR to account X.</p>";
  std::string changed = received;
  // Both words have five letters, so nothing else in the text moves. The word must survive
  // HtmlToText, since replace throws when find returns npos.
  changed.replace(changed.find("north"), 5, "south");
  struct Case {
    const char* name;
    std::string text, html, signature;
    bool encrypted;
    bool verified;
    int lookups;
  };
  // Zero lookups mean the message was refused before any key was asked for. The last case reaches
  // four, so its two bodies were accepted as agreeing, although the HTML lacks the bold tag and
  // line break of the original, and only the signature failed.
  const std::vector<Case> cases = {
      {"the text alone", received, "", by_alice, false, true, 1},
      {"the text beside the HTML it was made from", received, html, by_alice, false, true, 1},
      {"the HTML alone, signed as it is", "", html_only, html_signed, false, true, 1},
      {"the text beside someone else's HTML alternative", received, forged_html, by_alice, false, false, 0},
      {"the text beside an encrypted part", received, "", by_alice, true, false, 0},
      {"one word changed, in both bodies", changed, "<p>Meet me at the south gate</p><p>at noon &amp; bring the map.</p>",
       by_alice, false, false, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Directory directory;
    directory.answers["alice@example.org"] = {alice_pub_, "", false};
    auto outcome = VerifyMessageSignature({}, c.text, c.html, c.encrypted, c.signature, "alice@example.org",
                                          directory.Lookup());
    EXPECT_EQ(outcome.verified, c.verified);
    // Even the messages refused without a lookup count as unverified, not as unchecked.
    EXPECT_FALSE(outcome.not_checked);
    EXPECT_EQ(directory.lookups, c.lookups);
  }
}

// The keys were made with lower-case addresses, so the mixed-case query has to be folded to match.
// An empty address and text that is no key must both give false.
TEST_F(SignedMailTest, KeyBindingComparesAddressesWithoutCase) {
  EXPECT_TRUE(PublicKeyBoundTo(alice_pub_, "Alice@Example.ORG"));
  EXPECT_TRUE(PublicKeyBoundTo(carol_pub_, "carol@example.org"));
  EXPECT_FALSE(PublicKeyBoundTo(alice_pub_, "bob@example.org"));
  EXPECT_FALSE(PublicKeyBoundTo(alice_pub_, ""));
  EXPECT_FALSE(PublicKeyBoundTo("not a key", "alice@example.org"));
}

}  // namespace
}  // namespace kez::sync
