// Password envelope: layout, round trips and every refusal with its exact text.
#include <gtest/gtest.h>

#include "crypto/envelope.h"
#include "pgp/armor.h"
#include "util/encoding.h"

namespace kez::crypto {
namespace {

// Checks the password envelope from its byte layout up to its armored form, then the cipher and
// key derivation beneath it. Body strips the armor so that tests can address envelope bytes by
// offset; it dereferences the result unchecked, so its input must be readable armor. The envelope
// is a version line, a salt line, then nonce, ciphertext and tag, and the refusal cases damage
// these parts one by one.
std::string Body(const std::string& armored) { return pgp::Unarmor(armored)->body; }

TEST(Envelope, LayoutAndArmorForm) {
  auto a = EncryptStringToArmor("", "pw");
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_TRUE(a->starts_with("-----BEGIN KEZ MESSAGE-----\n\n"));
  EXPECT_TRUE(a->ends_with("\n-----END KEZ MESSAGE-----"));
  std::string env = Body(*a);
  // For empty content: 21 bytes of version line, 22 of salt, a line feed, 12 of nonce and 16 of
  // tag. The content adds its own length, so 1000 bytes give 1072.
  ASSERT_EQ(env.size(), 72u);
  EXPECT_EQ(env.substr(0, 21), "kestrune-envelope/v1\n");
  EXPECT_EQ(env[43], '\n');
  // Sixteen salt bytes take 22 base64 characters without padding.
  EXPECT_EQ(Base64Decode(env.substr(21, 22))->size(), 16u);
  EXPECT_EQ(*DecryptArmorToBinary(*a, "pw"), "");
  auto big = EncryptStringToArmor(std::string(1000, 'x'), "pw");
  EXPECT_EQ(Body(*big).size(), 1072u);
  // Every base64 line is 64 characters except the last one.
  std::string body_lines = big->substr(29, big->rfind("\n=") - 29);
  // A full line is 64 characters plus its line feed, hence steps of 65. The bound leaves out the
  // last line, which may be shorter. The 29 skipped above are the BEGIN line with its two line
  // feeds.
  for (size_t i = 0; i + 65 < body_lines.size(); i += 65) EXPECT_EQ(body_lines[i + 64], '\n');
}

TEST(Envelope, SameInputGivesDifferentEnvelopesThatBothOpen) {
  auto a = EncryptStringToArmor("secret ü", "pässword");
  auto b = EncryptStringToArmor("secret ü", "pässword");
  ASSERT_TRUE(a && b);
  // Equal input must not give equal text. Each envelope carries its own salt and nonce, so the
  // password alone opens either one.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(*DecryptArmorToBinary(*a, "pässword"), "secret ü");
  EXPECT_EQ(*DecryptArmorToBinary(*b, "pässword"), "secret ü");
}

TEST(Envelope, OtherBlockTypeOpens) {
  auto a = EncryptStringToArmor("body", "pw");
  // The same bytes under another label still open: the block type is not part of what is checked.
  std::string other = pgp::EncodeArmor(Body(*a), "PGP MESSAGE", {});
  EXPECT_EQ(*DecryptArmorToBinary(other, "pw"), "body");
}

TEST(Envelope, Refusals) {
  auto sealed = SealEnvelope("pw", "some content");
  ASSERT_TRUE(sealed);
  const std::string& env = *sealed;
  // Changes one bit in a copy, keeping the length. For the 12 bytes of content, offset 44 is the
  // first nonce byte, 56 to 67 hold the ciphertext and 68 to 83 the tag.
  auto flip = [&](size_t at) {
    std::string t = env;
    t[at] ^= 0x01;
    return t;
  };
  std::string version = "kestrune-envelope/v1\n";
  std::string salt_line = env.substr(21, 23);
  // A wrong password and altered bytes share one message, so a caller cannot tell them apart. Of
  // the salts, 21 characters leave a lone one at index 20, which is a base64 error, while 20
  // decode well but to 15 bytes, which is malformed. Cutting at 50 leaves 6 nonce bytes, which is
  // too short; cutting at 60 leaves a whole nonce and 4 more bytes, so it fails at the tag
  // instead.
  struct Case {
    const char* name;
    std::string envelope;
    std::string password;
    std::string error;
  } cases[] = {
      {"wrong password", env, "pw2", "invalid data or password"},
      {"nonce changed", flip(44), "pw", "invalid data or password"},
      {"ciphertext changed", flip(60), "pw", "invalid data or password"},
      {"tag changed", flip(env.size() - 1), "pw", "invalid data or password"},
      {"not an envelope", "hello\nworld", "pw", "expected kez version string"},
      {"CR before LF in version line", "kestrune-envelope/v1\r\n" + env.substr(21), "pw",
       "expected kez version string"},
      {"no line feed at all", "kestrune", "pw", "EOF"},
      {"no salt line end", version + "AAAA", "pw", "malformed binary data"},
      {"salt of 23 characters", version + std::string(23, 'A') + "\n" + env.substr(44), "pw",
       "malformed binary data"},
      {"salt of 21 characters", version + std::string(21, 'A') + "\n" + env.substr(44), "pw",
       "illegal base64 data at input byte 20"},
      {"salt of 20 characters", version + std::string(20, 'A') + "\n" + env.substr(44), "pw",
       "malformed binary data"},
      {"salt not base64", version + std::string(21, 'A') + "*\n" + env.substr(44), "pw",
       "illegal base64 data at input byte 21"},
      {"cut after salt line", env.substr(0, 44), "pw", "cipher text is too short"},
      {"cut inside nonce", env.substr(0, 50), "pw", "cipher text is too short"},
      {"cut inside tag", env.substr(0, 60), "pw", "invalid data or password"},
  };
  for (const auto& c : cases) {
    auto r = OpenEnvelope(c.password, c.envelope);
    // Stops before error() is read from a result that holds a value.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.error) << c.name;
    // Through the armor the same errors arrive.
    auto armored = DecryptArmorToBinary(pgp::EncodeArmor(c.envelope, "KEZ MESSAGE", {}, false), c.password);
    ASSERT_FALSE(armored) << c.name;
    EXPECT_EQ(armored.error().message, c.error) << c.name;
  }
  EXPECT_FALSE(DecryptArmorToBinary("no armor here", "pw").has_value());
  (void)salt_line;
}

TEST(Envelope, CipherRefusesWrongKeyLength) {
  EXPECT_FALSE(ChaCha20Poly1305::New(std::string(31, 'k')).has_value());
  auto c = ChaCha20Poly1305::New(std::string(32, 'k'));
  ASSERT_TRUE(c);
  auto sealed = c->Encrypt("abc");
  ASSERT_TRUE(sealed);
  // The output is the nonce, the three content bytes and the tag. Decrypt needs no separate nonce
  // because it is carried along.
  EXPECT_EQ(sealed->size(), 12u + 3 + 16);
  EXPECT_EQ(*c->Decrypt(*sealed), "abc");
}

// RFC 8439 section 2.8.2 test vector: our cipher agrees with the standard byte for byte.
TEST(Envelope, ChaChaPolyStandardVector) {
  std::string key = *HexDecode("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  std::string nonce = *HexDecode("070000004041424344454647");
  auto c = ChaCha20Poly1305::New(key);
  // A given nonce makes the output repeatable. It stands in front of the ciphertext, so the
  // comparison below starts at byte 12.
  auto sealed = c->SealWithNonce(nonce, "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be it.");
  ASSERT_TRUE(sealed);
  // Without associated data the tag differs from the RFC's; the keystream part must match.
  EXPECT_EQ(HexEncode(sealed->substr(12, 16)), "d31a8d34648e60db7b86afbc53ef7ec2");
}

// Argon2id with the envelope's parameters against a value computed by the reference tool
// (argon2 -id -t 1 -m 16 -p 4 -l 32 with salt "saltsaltsaltsalt").
TEST(Envelope, Argon2idParameters) {
  auto k = DeriveEnvelopeKey("password", "saltsaltsaltsalt");
  ASSERT_TRUE(k);
  EXPECT_EQ(k->size(), 32u);
  // The envelope stores the salt but not the cost parameters. Any change to them gives another
  // key, and envelopes already written under this version would no longer open.
  EXPECT_EQ(HexEncode(*k), "3f1ea15d3cb96b9b846b00b9cfcf038aab06dc2f918e6db260173a06bb19cf2b");
}

}  // namespace
}  // namespace kez::crypto
