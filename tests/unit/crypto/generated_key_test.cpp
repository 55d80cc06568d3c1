// The record of a key made by the external tool: its JSON form and what its printout leaves out.
#include <gtest/gtest.h>

#include <sstream>

#include "crypto/key_export.h"

namespace kez::crypto {
namespace {

TEST(GeneratedKey, JsonKeepsFieldOrderAndReadsBack) {
  GenerateKey key{"Ann Lee <ann@example.org>", "0123456789ABCDEF0123456789ABCDEF01234567",
                  "-----BEGIN PGP PRIVATE KEY BLOCK-----\nsecret\n"};
  std::string text = ToJson(key);
  EXPECT_EQ(text, R"({"user_id":"Ann Lee <ann@example.org>","fingerprint":"0123456789ABCDEF0123456789ABCDEF01234567",)"
                  R"("secret_key":"-----BEGIN PGP PRIVATE KEY BLOCK-----\nsecret\n"})");
  auto back = GenerateKeyFromJson(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->UserId, key.UserId);
  EXPECT_EQ(back->Fingerprint, key.Fingerprint);
  EXPECT_EQ(back->SecretKey, key.SecretKey);

  struct Case {
    const char* name;
    const char* json;
    bool ok;
  } cases[] = {
      {"missing members stay empty", R"({"user_id":"u"})", true},
      {"null member", R"({"user_id":null,"fingerprint":"f"})", true},
      {"number for a text", R"({"fingerprint":5})", false},
      {"not an object", R"(["user_id"])", false},
      {"not JSON", "user_id", false},
  };
  for (const auto& c : cases) EXPECT_EQ(GenerateKeyFromJson(c.json).has_value(), c.ok) << c.name;
}

TEST(GeneratedKey, PrintShowsUserIdAndFingerprintButNeverTheSecret) {
  GenerateKey key{"Ann Lee <ann@example.org>", "FPR0123", "SECRET-MATERIAL"};
  std::ostringstream out;
  key.Print(out);
  EXPECT_EQ(out.str(), "User ID: Ann Lee <ann@example.org>\nFingerprint: FPR0123\n");
  EXPECT_EQ(out.str().find("SECRET"), std::string::npos);
}

}  // namespace
}  // namespace kez::crypto
