// OAuth 1.0a signing against the published examples, and the header a peer reads back.
#include "net/oauth1.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace kez::net {
namespace {

TEST(OAuth1, SignaturesOfPublishedExamples) {
  struct Case {
    const char* name;
    const char* method;
    const char* url;
    OAuth1Params params;  // without the signature
    const char* consumer_secret;
    const char* token_secret;
    const char* signature;
  } cases[] = {
      // RFC 5849 section 1.2; the query stays in the address, an upper-case host and the
      // default port must not change the base string.
      {"rfc", "GET", "http://PHOTOS.example.net:80/photos?file=vacation.jpg&size=original",
       {{"oauth_consumer_key", "dpf43f3p2l4k3l03"},
        {"oauth_token", "nnch734d00sl2jdk"},
        {"oauth_signature_method", "HMAC-SHA1"},
        {"oauth_timestamp", "1191242096"},
        {"oauth_nonce", "kllo9940pd9333jh"},
        {"oauth_version", "1.0"}},
       "kd94hf93k423kf44", "pfkkdhi9sl3r4s00", "tR3+Ty81lMeYAr/Fid0kMTYa/WM="},
      // The provider's documented example: blanks, "+" and "!" in a form value.
      {"form", "post", "https://api.twitter.com/1.1/statuses/update.json?include_entities=true",
       {{"status", "Hello Ladies + Gentlemen, a signed OAuth request!"},
        {"oauth_consumer_key", "xvz1evFS4wEEPTGEFPHBog"},
        {"oauth_nonce", "kYjzVBB8Y0ZFabxSWbWovY3uYSQ2pTgmZeNu2VS4cg"},
        {"oauth_signature_method", "HMAC-SHA1"},
        {"oauth_timestamp", "1318622958"},
        {"oauth_token", "370773112-GmHxMAgYyLbNEtIKZeRNFsMKPR9EyMZeS9weJAEb"},
        {"oauth_version", "1.0"}},
       "kAcSOqF21Fu85e7zjz7ZN2U4ZRhfV3WpwPAoE3Z7kBw", "LswwdoUaIvS8ltyTt5jkRh4J50vUPVVHtR2YPi5kE",
       "hCtSmYh+iHYCEqBWrE7C7hYmtUk="},
  };
  for (const auto& c : cases) {
    std::string base = OAuth1BaseString(c.method, c.url, c.params);
    EXPECT_EQ(OAuth1Signature(base, c.consumer_secret, c.token_secret), c.signature) << c.name << ": " << base;
    // Another token secret gives another signature: the key really carries it.
    EXPECT_NE(OAuth1Signature(base, c.consumer_secret, "placeholder"), c.signature) << c.name;
  }
}

TEST(OAuth1, HeaderCarriesWhatThePeerNeedsToCheckIt) {
  OAuth1Credentials cred{"ck", "cs&secret", "tok en", "ts"};
  OAuth1Params form = {{"a", "1 2"}};
  OAuth1Params extra = {{"oauth_verifier", "v/1"}};
  std::string url = "https://api.example/oauth/access_token?x=%2F";
  std::string header = OAuth1Header("POST", url, form, cred, extra, "n0nce", "1700000000");
  ASSERT_TRUE(header.starts_with("OAuth "));
  auto parsed = ParseOAuth1Header(header);
  auto find = [&](const std::string& k) {
    auto it = std::find_if(parsed.begin(), parsed.end(), [&](const auto& p) { return p.first == k; });
    return it == parsed.end() ? std::string("<none>") : it->second;
  };
  EXPECT_EQ(find("oauth_consumer_key"), "ck");
  EXPECT_EQ(find("oauth_token"), "tok en");
  EXPECT_EQ(find("oauth_verifier"), "v/1");
  EXPECT_EQ(find("oauth_nonce"), "n0nce");
  EXPECT_EQ(find("oauth_signature_method"), "HMAC-SHA1");
  // The peer recomputes the signature from the header values and the form.
  OAuth1Params all = parsed;
  all.insert(all.end(), form.begin(), form.end());
  EXPECT_EQ(OAuth1Signature(OAuth1BaseString("POST", url, all), "cs&secret", "ts"), find("oauth_signature"));
  // Without a token none is sent.
  auto no_token = ParseOAuth1Header(OAuth1Header("POST", url, {}, {"ck", "cs", "", ""}, {}, "n", "1"));
  EXPECT_TRUE(std::none_of(no_token.begin(), no_token.end(), [](const auto& p) { return p.first == "oauth_token"; }));
}

}  // namespace
}  // namespace kez::net
