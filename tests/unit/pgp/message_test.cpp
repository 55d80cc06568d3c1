// Encryption, decryption with signature status, detached and cleartext signatures with the
// verification clock, and the JSON entry points with their error texts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pgp/armor.h"
#include "pgp/helper.h"
#include "test_keys.h"
#include "util/clock.h"
#include "util/encoding.h"
#include "util/text.h"
#include "support/fake_clock.h"

namespace kez::pgp {
namespace {

using testing::Alice;
using testing::Bob;
using testing::Must;

std::string Pubs(std::initializer_list<std::string> armored) { return KeyListJson(armored); }

Key UnlockedAlice() { return Must(Must(NewKeyFromArmored(Alice().armored_private)).Unlock(Alice().passphrase)); }

TEST(Message, EncryptDecryptRoundTripKeepsTheBytes) {
  std::string text = "Hello\r\nWorld \t\nüñí";
  auto enc = EncryptString(text, Pubs({Alice().armored_public, Bob().armored_public}));
  ASSERT_TRUE(enc) << enc.error().message;
  EXPECT_TRUE(enc->Message.starts_with("-----BEGIN PGP MESSAGE-----\nVersion: Kestrune Version 1.3.0\n") ||
              enc->Message.find("Version: Kestrune Version 1.3.0") != std::string::npos);
  for (const auto* who : {&Alice(), &Bob()}) {
    auto dec = DecryptString(enc->Message, who->armored_private, who->passphrase);
    ASSERT_TRUE(dec) << dec.error().message;
    EXPECT_EQ(dec->Message, text);
    EXPECT_FALSE(dec->IsSigned);
    EXPECT_FALSE(dec->HasVerifiedSignature);
  }
  auto empty = EncryptString("", Pubs({Bob().armored_public}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(DecryptString(empty->Message, Bob().armored_private, "")->Message, "");
}

// Unsigned data is fed to RNP behind a literal packet header of our own: every length form of the
// header (one, two and five octets, at their edges) and data larger than RNP's read buffer arrive
// whole, both as binary and as text.
TEST(Message, LiteralHeaderLengthsRoundTrip) {
  std::string pubs = Pubs({Bob().armored_public});
  for (size_t size : {0, 1, 185, 186, 8377, 8378, 100000, 3 << 20}) {
    std::string data;
    data.reserve(size);
    for (size_t i = 0; i < size; ++i) data.push_back(char((i * 7 + 3) % 251));
    auto enc = EncryptString(data, pubs);
    ASSERT_TRUE(enc) << size << ": " << enc.error().message;
    auto dec = DecryptString(enc->Message, Bob().armored_private, "");
    ASSERT_TRUE(dec) << size << ": " << dec.error().message;
    EXPECT_TRUE(dec->Message == data) << size << " bytes came back as " << dec->Message.size();
  }
  KeyRing bob_pub = *NewKeyRingWithMultipleKeys({Must(NewKeyFromArmored(Bob().armored_public))});
  KeyRing bob;
  ASSERT_TRUE(bob.AddKey(Must(Must(NewKeyFromArmored(Bob().armored_private)).Unlock(""))));
  std::string text;
  while (text.size() < 20000) text += "line of text\n";
  auto armored = bob_pub.EncryptArmored(text, true, nullptr);
  ASSERT_TRUE(armored) << armored.error().message;
  auto msg = NewPGPMessageFromArmored(*armored);
  ASSERT_TRUE(msg) << msg.error().message;
  auto dec = bob.Decrypt(*msg, nullptr, 0);
  ASSERT_TRUE(dec) << dec.error().message;
  EXPECT_EQ(dec->Message.Data, ReplaceAll(text, "\n", "\r\n"));
}

// Text is sent in canonical form: whatever its line ends were, they arrive as CR LF.
TEST(Message, TextIsSentWithCanonicalLineEnds) {
  KeyRing bob_pub = *NewKeyRingWithMultipleKeys({Must(NewKeyFromArmored(Bob().armored_public))});
  KeyRing bob;
  ASSERT_TRUE(bob.AddKey(Must(Must(NewKeyFromArmored(Bob().armored_private)).Unlock(""))));
  auto enc = bob_pub.Encrypt(PlainMessage{"lf\nlone cr\rcrlf  \r\nend", true}, nullptr);
  ASSERT_TRUE(enc) << enc.error().message;
  auto dec = bob.Decrypt(*enc, nullptr, 0);
  ASSERT_TRUE(dec) << dec.error().message;
  EXPECT_EQ(dec->Message.Data, "lf\r\nlone cr\r\ncrlf  \r\nend");
  // Binary data is not touched.
  auto raw = bob_pub.Encrypt(PlainMessage{"lf\nlone cr\rcrlf\r\n", false}, nullptr);
  ASSERT_TRUE(raw);
  EXPECT_EQ(bob.Decrypt(*raw, nullptr, 0)->Message.Data, "lf\nlone cr\rcrlf\r\n");
}

TEST(Message, SignedMessageStatusDependsOnVerificationRing) {
  auto enc = EncryptAndSignString("signed text", Pubs({Bob().armored_public}), Alice().armored_private,
                                  Alice().passphrase);
  ASSERT_TRUE(enc) << enc.error().message;
  std::string bob_priv = KeyListJson({Bob().armored_private});
  struct Case {
    const char* name;
    std::string senders;
    bool verified;
  } cases[] = {
      {"no verification ring", "", false},
      {"signer in ring", Pubs({Alice().armored_public}), true},
      {"signer not in ring", Pubs({Bob().armored_public}), false},
  };
  for (const auto& c : cases) {
    auto dec = DecryptStringWithMultipleKeys(enc->Message, bob_priv, c.senders, "");
    ASSERT_TRUE(dec) << c.name << ": " << dec.error().message;
    EXPECT_EQ(dec->Message, "signed text") << c.name;
    EXPECT_TRUE(dec->IsSigned) << c.name;
    EXPECT_EQ(dec->HasVerifiedSignature, c.verified) << c.name;
  }
  auto empty_list = DecryptStringWithMultipleKeys(enc->Message, bob_priv, "[]", "");
  ASSERT_FALSE(empty_list);
  EXPECT_EQ(empty_list.error().message, "No keys found");
}

TEST(Message, MultipleKeysTriedInOrder) {
  auto enc = EncryptString("for bob", Pubs({Bob().armored_public}));
  ASSERT_TRUE(enc);
  std::string bob_b64 = Base64Encode(Bob().armored_private);
  // Not base64 first, then Bob: Bob decrypts.
  auto r1 = DecryptStringWithMultipleKeys(enc->Message, "[\"%%%\",\"" + bob_b64 + "\"]", "", "");
  ASSERT_TRUE(r1) << r1.error().message;
  EXPECT_EQ(r1->Message, "for bob");
  // A valid key that is no recipient, then Bob; both share the empty passphrase here.
  auto other = testing::MakePair("Carol", "carol@example.org", "");
  auto r2 = DecryptStringWithMultipleKeys(enc->Message, KeyListJson({other.armored_private, Bob().armored_private}),
                                          "", "");
  ASSERT_TRUE(r2) << r2.error().message;
  EXPECT_EQ(r2->Message, "for bob");
  // A key the passphrase does not open (Alice's) is passed over: Bob, whose passphrase it is,
  // decrypts; a key made under another passphrase never hides the one the user typed for.
  auto r3 = DecryptStringWithMultipleKeys(enc->Message, KeyListJson({Alice().armored_private, Bob().armored_private}),
                                          "", "");
  ASSERT_TRUE(r3) << r3.error().message;
  EXPECT_EQ(r3->Message, "for bob");
  // No key opens the message: the key the passphrase did not open is named, before the one it
  // opened that was no recipient.
  auto r4 = DecryptStringWithMultipleKeys(enc->Message, KeyListJson({other.armored_private, Alice().armored_private}),
                                          "", "");
  ASSERT_FALSE(r4);
  EXPECT_TRUE(r4.error().message.starts_with("pgp: error in unlocking key")) << r4.error().message;
  auto none = DecryptStringWithMultipleKeys(enc->Message, "[]", "", "");
  EXPECT_EQ(none.error().message, "No keys found");
  auto not_json = DecryptStringWithMultipleKeys(enc->Message, "{", "", "");
  EXPECT_FALSE(not_json);
}

// A key an earlier version stored in the clear "opens" with any passphrase: it opens mail only
// once the typed passphrase opened one of the user's protected keys, or when he has none. A wrong
// passphrase gets the same unlock error whichever of his keys the message is for.
TEST(Message, AKeyInTheClearOpensOnlyAfterThePassphraseOpenedAProtectedKey) {
  Key clear = Must(GenerateKey("Legacy Example", "legacy@example.org", 2048));
  ASSERT_EQ(clear.IsLocked().value_or(true), false);
  auto clear_public = clear.GetArmoredPublicKey();
  ASSERT_TRUE(clear_public);
  auto to_clear = EncryptString("for the clear key", Pubs({*clear_public}));
  auto to_protected = EncryptString("for alice", Pubs({Alice().armored_public}));
  ASSERT_TRUE(to_clear && to_protected);
  const std::string both = KeyListJson({Alice().armored_private, clear.Armor()});
  struct Case {
    const char* name;
    std::string keys, passphrase;
    bool opens;
  } cases[] = {
      {"wrong passphrase", both, "wrong", false},
      {"empty passphrase", both, "", false},
      {"the protected key's passphrase", both, Alice().passphrase, true},
      {"no protected key", KeyListJson({clear.Armor()}), "anything", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dec = DecryptStringWithMultipleKeys(to_clear->Message, c.keys, "", c.passphrase);
    if (c.opens) {
      ASSERT_TRUE(dec) << dec.error().message;
      EXPECT_EQ(dec->Message, "for the clear key");
      continue;
    }
    ASSERT_FALSE(dec);
    auto for_protected = DecryptStringWithMultipleKeys(to_protected->Message, c.keys, "", c.passphrase);
    ASSERT_FALSE(for_protected);
    EXPECT_TRUE(dec.error().message.starts_with("pgp: error in unlocking key")) << dec.error().message;
    EXPECT_EQ(dec.error().message, for_protected.error().message);
  }
}

TEST(Message, RingRules) {
  Key locked = Must(NewKeyFromArmored(Alice().armored_private));
  auto r = NewKeyRingWithMultipleKeys({locked});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "pgp: unable to add locked key to a keyring");
  EXPECT_EQ(NewKeyRingWithMultipleKeys({}).error().message, "No keys found");
  KeyRing recipients = *NewKeyRingWithMultipleKeys({Must(NewKeyFromArmored(Bob().armored_public))});
  KeyRing pub_only = *NewKeyRingWithMultipleKeys({Must(NewKeyFromArmored(Alice().armored_public))});
  auto enc = recipients.Encrypt(PlainMessage{"x", true}, &pub_only);
  ASSERT_FALSE(enc);
  EXPECT_EQ(enc.error().message, "pgp: cannot sign message, unable to unlock signer key");
  // A signature block is accepted as a message and fails only at decryption.
  KeyRing ring;
  ASSERT_TRUE(ring.AddKey(UnlockedAlice()));
  auto sig = SignCleartextMessage(ring, "abc");
  ASSERT_TRUE(sig);
  auto msg = NewPGPMessageFromArmored(*sig);
  ASSERT_TRUE(msg);
  EXPECT_FALSE(ring.DecryptAndVerify(*msg, nullptr, 0).has_value());
}

TEST(Message, DecryptKeepsThePlaintextBesideTheSignatureOutcome) {
  auto signed_enc = EncryptAndSignString("signed text", Pubs({Bob().armored_public}), Alice().armored_private,
                                         Alice().passphrase);
  auto plain_enc = EncryptString("plain text", Pubs({Bob().armored_public}));
  ASSERT_TRUE(signed_enc && plain_enc);
  PGPMessage signed_msg = *NewPGPMessageFromArmored(signed_enc->Message);
  PGPMessage plain_msg = *NewPGPMessageFromArmored(plain_enc->Message);
  KeyRing bob;
  ASSERT_TRUE(bob.AddKey(Must(Must(NewKeyFromArmored(Bob().armored_private)).Unlock(""))));
  KeyRing alice_pub = *NewKeyRingWithMultipleKeys({Must(NewKeyFromArmored(Alice().armored_public))});
  KeyRing bob_pub = *NewKeyRingWithMultipleKeys({Must(NewKeyFromArmored(Bob().armored_public))});
  const std::string no_match = "Signature Verification Error: No matching signature";
  struct Case {
    const char* name;
    const PGPMessage* message;
    const KeyRing* verify;
    std::string text;
    std::string error;  // of the signature check; empty: good
  } cases[] = {
      {"signed, no verification ring", &signed_msg, nullptr, "signed text", ""},
      {"signed by a key of the ring", &signed_msg, &alice_pub, "signed text", ""},
      {"signer outside the ring", &signed_msg, &bob_pub, "signed text", no_match},
      {"unsigned with a ring", &plain_msg, &alice_pub, "plain text", no_match},
      {"unsigned without a ring", &plain_msg, nullptr, "plain text", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = bob.Decrypt(*c.message, c.verify, 0);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->Message.Data, c.text);
    EXPECT_TRUE(r->Message.IsBinary());
    if (c.error.empty()) {
      EXPECT_TRUE(r->Verification) << r->Verification.error().message;
    } else {
      ASSERT_FALSE(r->Verification);
      EXPECT_EQ(r->Verification.error().message, c.error);
    }
    // The dictionary form agrees: verified exactly when the check above found no fault.
    auto d = bob.DecryptAndVerify(*c.message, c.verify, 0);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->HasVerifiedSignature, c.verify != nullptr && c.error.empty());
  }
  // A message for someone else is a decryption failure, not a signature outcome.
  KeyRing alice;
  ASSERT_TRUE(alice.AddKey(UnlockedAlice()));
  EXPECT_FALSE(alice.Decrypt(plain_msg, &alice_pub, 0).has_value());
}

TEST(Message, ClearTextMessagesDecode) {
  KeyRing signer;
  ASSERT_TRUE(signer.AddKey(UnlockedAlice()));
  auto sig = SignCleartextMessage(signer, "- dashed  \nplain\t\n\nlast");
  ASSERT_TRUE(sig) << sig.error().message;
  // Dash-escaped as a cleartext message carries it; line ends of the wrapper are LF.
  std::string body = "- - dashed  \nplain\t\n\nlast\n";
  std::string whole = "-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA512\n\n" + body + *sig;
  auto m = NewClearTextMessageFromArmored(whole);
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->Data, "- dashed\r\nplain\r\n\r\nlast");
  auto block = Unarmor(*sig);
  ASSERT_TRUE(block);
  EXPECT_EQ(m->Signature, block->body);
  KeyRing verifier = *NewKeyRingWithMultipleKeys({Must(NewKeyFromArmored(Alice().armored_public))});
  EXPECT_TRUE(verifier.VerifyDetached(PlainMessage{m->Data, false}, PGPSignature{m->Signature}, GetUnixTime()));
  EXPECT_TRUE(NewClearTextMessageFromArmored("text before\n" + whole + "\r\n\n").has_value());

  const std::string extra = "pgp: extra data after modulus";
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"no signed-message line", body + *sig},
      {"no signature", "-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA512\n\n" + body},
      {"header block not ended", "-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA512\n" + body + *sig},
      {"text after the signature", whole + "more\n"},
      {"damaged signature", ReplaceAll(whole, "-----END PGP SIGNATURE-----", "")},
      {"a message block instead", ReplaceAll(whole, "PGP SIGNATURE", "PGP MESSAGE")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = NewClearTextMessageFromArmored(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, extra);
  }
}

TEST(Message, CleartextSignaturesCanonicalise) {
  auto sig = SignCleartextMessageArmored(Alice().armored_private, Alice().passphrase, "line one  \nline two\t\n");
  ASSERT_TRUE(sig) << sig.error().message;
  EXPECT_TRUE(sig->starts_with("-----BEGIN PGP SIGNATURE-----\n"));
  std::string keys = Pubs({Alice().armored_public});
  struct Case {
    const char* name;
    std::string text;
    std::string signature;
    std::string error;  // empty: verifies
  } cases[] = {
      {"same text", "line one  \nline two\t\n", *sig, ""},
      {"without trailing blanks", "line one\nline two\n", *sig, ""},
      {"CR LF line ends", "line one\r\nline two\r\n", *sig, ""},
      {"CR LF line ends after blanks", "line one  \r\nline two\t\r\n", *sig, ""},
      {"lone CR line ends after blanks", "line one \rline two\t\r", *sig, ""},
      {"trailing line breaks after END", "line one\nline two\n", *sig + "\r\n\n", ""},
      {"other text", "line one\nline 2\n", *sig, "Invalid signature"},
      {"data after END", "line one\nline two\n", *sig + "x", "pgp: extra data after modulus"},
      {"not a signature block", "line one\nline two\n", ReplaceAll(*sig, "SIGNATURE", "MESSAGE"),
       "pgp: extra data after modulus"},
  };
  for (const auto& c : cases) {
    auto r = VerifyCleartextMessageArmored(keys, c.text, c.signature);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message, c.error) << c.name;
    }
  }
  auto other_key = VerifyCleartextMessageArmored(Pubs({Bob().armored_public}), "line one\nline two\n", *sig);
  ASSERT_FALSE(other_key);
  EXPECT_EQ(other_key.error().message, "Invalid signature");
}

TEST(Message, CanonicalFormTreatsEveryLineEndAlike) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Hello  \nworld\n", "Hello\r\nworld\r\n"},
      {"Hello  \r\nworld\r\n", "Hello\r\nworld\r\n"},
      {"Hello \t\rworld\r", "Hello\r\nworld\r\n"},
      {"a \r\r\n\t\nb ", "a\r\n\r\n\r\nb"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalizeAndTrim(c.in), c.out) << c.in;
  // Signed in one form, good in the others.
  auto sig = SignCleartextMessageArmored(Alice().armored_private, Alice().passphrase, "Hello  \r\nworld\r\n");
  ASSERT_TRUE(sig) << sig.error().message;
  for (const std::string form : {"Hello  \nworld\n", "Hello\rworld\r", "Hello\t\r\nworld \n"}) {
    auto r = VerifyCleartextMessageArmored(Pubs({Alice().armored_public}), form, *sig);
    EXPECT_TRUE(r) << form << ": " << r.error().message;
  }
}

// An empty text (a message with an empty body) signs, and its signature holds for the empty text
// and for a line of blanks (trimmed to it), not for a line break or any other text.
TEST(Message, AnEmptyTextSignsAndVerifies) {
  auto sig = SignCleartextMessageArmored(Alice().armored_private, Alice().passphrase, "");
  ASSERT_TRUE(sig) << sig.error().message;
  const std::string keys = Pubs({Alice().armored_public});
  struct Case {
    const char* text;
    bool verifies;
  } cases[] = {{"", true}, {" \t ", true}, {"\n", false}, {"x", false}};
  for (const auto& c : cases) {
    auto r = VerifyCleartextMessageArmored(keys, c.text, *sig);
    EXPECT_EQ(r.has_value(), c.verifies) << "[" << c.text << "] " << (r ? "" : r.error().message);
  }
  // Signed over something else, the empty text does not verify.
  auto other = SignCleartextMessageArmored(Alice().armored_private, Alice().passphrase, "x");
  ASSERT_TRUE(other) << other.error().message;
  EXPECT_FALSE(VerifyCleartextMessageArmored(keys, "", *other));
}

// Signatures made at chosen times through the injected clock, judged at other times.
class ClockTest : public ::testing::Test {
 protected:
  void SetUp() override { SetClock(clock_); }
  void TearDown() override { SetClock(nullptr); }
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
};

TEST_F(ClockTest, DetachedSignatureTimeAllowance) {
  const int64_t day = 86400;
  const int64_t t0 = 1700000000;
  clock_->SetUnix(t0 - 30 * day);
  auto pair = testing::MakePair("Dan", "dan@example.org", "");  // key older than every signature
  Key key = Must(Must(NewKeyFromArmored(pair.armored_private)).Unlock(""));
  KeyRing signer;
  ASSERT_TRUE(signer.AddKey(key));
  KeyRing verifier = *NewKeyRingWithMultipleKeys({Must(NewKeyFromArmored(pair.armored_public))});
  PlainMessage data{"payload", false};
  struct Case {
    const char* name;
    int64_t signed_at;
    int64_t verify_at;
    std::string error;
  } cases[] = {
      {"made in the past", t0 - day, t0, ""},
      {"made one day ahead", t0 + day, t0, ""},
      {"made three days ahead", t0 + 3 * day, t0, "openpgp: signature expired"},
      {"time check off", t0 + 300 * day, 0, ""},
  };
  for (const auto& c : cases) {
    clock_->SetUnix(c.signed_at);
    auto sig = signer.SignDetached(data);
    ASSERT_TRUE(sig) << c.name << ": " << sig.error().message;
    clock_->SetUnix(t0);
    auto r = verifier.VerifyDetached(data, *sig, c.verify_at);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message, c.error) << c.name;
    }
  }
}

TEST(Helper, EntryPointErrors) {
  auto gen = helper::GenerateKey("[]", "p", "rsa", 2048);
  ASSERT_FALSE(gen);
  EXPECT_EQ(gen.error().message, "pgp: invalid uid format");
  EXPECT_EQ(VerifyPublicKey(Alice().armored_private).error().message, "Not a public key");
  EXPECT_EQ(ImportPrivateKey(Alice().armored_public, "x").error().message, "Not a private key");
  EXPECT_EQ(ChangePassphrase(Alice().armored_public, "x", "y").error().message, "Not a private key");
  EXPECT_EQ(AddUids(Alice().armored_public, "x", "[]").error().message, "Not a private key");
  // The key is parsed before the user-ID list is read.
  EXPECT_EQ(RemoveUids(Alice().armored_public, "x", "{{").error().message, "Not a private key");
  EXPECT_TRUE(ChangePassphrase(Alice().armored_private, "wrong", "y").error().message.starts_with(
      "pgp: error in unlocking key"));
}

TEST(Helper, KeyPairResults) {
  auto pub = VerifyPublicKey(Alice().armored_public);
  ASSERT_TRUE(pub);
  EXPECT_EQ(pub->KeyId, Alice().keyid);
  EXPECT_EQ(pub->PrivateKey, "");
  EXPECT_FALSE(pub->IsSubKey);
  auto imported = ImportPrivateKey(Alice().armored_private, Alice().passphrase);
  ASSERT_TRUE(imported);
  EXPECT_TRUE(*Must(NewKeyFromArmored(imported->PrivateKey)).IsUnlocked());
  auto changed = ChangePassphrase(Alice().armored_private, Alice().passphrase, "new pass");
  ASSERT_TRUE(changed);
  Key k = Must(NewKeyFromArmored(changed->PrivateKey));
  EXPECT_TRUE(*k.IsLocked());
  EXPECT_TRUE(k.Unlock("new pass").has_value());
  EXPECT_FALSE(k.Unlock(Alice().passphrase).has_value());
  std::string json = ToJson(*changed);
  EXPECT_NE(json.find("\"IsSubKey\":false"), std::string::npos);
  EXPECT_NE(json.find("\"UidEmails\":\"[\\\"alice@example.org\\\"]\""), std::string::npos);
}

TEST(Helper, RecordsKeepTheirFieldOrder) {
  auto names = [](const nlohmann::ordered_json& j) {
    std::vector<std::string> out;
    for (const auto& item : j.items()) out.push_back(item.key());
    return out;
  };
  auto pair = VerifyPublicKey(Alice().armored_public);
  ASSERT_TRUE(pair);
  EXPECT_EQ(names(nlohmann::ordered_json::parse(ToJson(*pair))),
            (std::vector<std::string>{"KeyId", "Fingerprint", "PublicKey", "PrivateKey", "UidEmails", "IsSubKey"}));
  EXPECT_EQ(names(nlohmann::ordered_json::parse(ToJson(DecryptedMessage{"m", true, true}))),
            (std::vector<std::string>{"Message", "HasVerifiedSignature", "IsSigned"}));
  auto uids = nlohmann::ordered_json::parse(ToJson(std::vector<PGPKeyUid>{{"N", "C", "e@x"}, {"M", "", "f@x"}}));
  ASSERT_EQ(uids.size(), 2u);
  for (const auto& u : uids) EXPECT_EQ(names(u), (std::vector<std::string>{"Name", "Comment", "Email"}));
  EXPECT_EQ(uids[1]["Email"], "f@x");
}

TEST(Helper, GenerateWithSeveralUids) {
  std::vector<PGPKeyUid> uids{{"Eve One", "ignored", "e1@x.example"}, {"Eve Two", "", "e2@x.example"},
                              {"Eve Three", "t", "e3@x.example"}};
  auto m = helper::GenerateKey(ToJson(uids), "eve", "rsa", 2048);
  ASSERT_TRUE(m) << m.error().message;
  Key k = Must(NewKeyFromArmored((*m)["PrivateKey"]));
  EXPECT_TRUE(*k.IsLocked());
  EXPECT_TRUE(k.Unlock("eve").has_value());
  auto emails = k.GetUidEmails();
  std::sort(emails.begin(), emails.end());
  EXPECT_EQ(emails, (std::vector<std::string>{"e1@x.example", "e2@x.example", "e3@x.example"}));
  EXPECT_NE(std::find(k.UserIds().begin(), k.UserIds().end(), "Eve One <e1@x.example>"), k.UserIds().end());
}

}  // namespace
}  // namespace kez::pgp
