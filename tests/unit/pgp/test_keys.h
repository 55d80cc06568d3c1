// Keys shared by the helper's tests: generated once per test program (RSA 2048 keeps it quick).
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "pgp/helper.h"
#include "pgp/key.h"

namespace kez::pgp::testing {

// Each pair is generated on the first call to its accessor and held in a function-local static, so
// later tests in the program reuse it. A failed generation is held too: the first caller records
// the failure, and later ones get a pair of empty strings.
struct TestPair {
  std::string armored_private;  // locked with `passphrase`
  std::string armored_public;
  std::string passphrase;
  std::string keyid;
};

inline TestPair MakePair(const std::string& name, const std::string& email, const std::string& passphrase) {
  auto m = helper::GenerateKey(ToJson(std::vector<PGPKeyUid>{{name, "", email}}), passphrase, "rsa", 2048);
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().message);
  if (!m) return {};
  return TestPair{(*m)["PrivateKey"], (*m)["PublicKey"], passphrase, (*m)["KeyId"]};
}

inline const TestPair& Alice() {
  static TestPair p = MakePair("Alice Example", "alice@example.org", "alice pass");
  return p;
}
inline const TestPair& Bob() {
  static TestPair p = MakePair("Bob Example", "bob@example.org", "");
  return p;
}

// A failed result marks the test failed but does not end it; the caller goes on with a default
// Key.
inline Key Must(Result<Key> r) {
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return r ? std::move(*r) : Key();
}

}  // namespace kez::pgp::testing
