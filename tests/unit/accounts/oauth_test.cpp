// OAuth utilities without a network: settings per provider, authorization links, token
// validity, the Microsoft id token, profile normalisation and the contact conversion.
#include "accounts/oauth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "net/http_client.h"
#include "util/encoding.h"
#include "util/text.h"

namespace kez::accounts {
namespace {

// These tests run the OAuth helpers on invented provider settings and a fixed time, so the results
// depend on neither real registrations nor the real clock. The OAuthLinks fixture installs the
// settings for the whole process before each of its tests, and the link and configuration
// functions read them from there. Links are taken apart again with QueryOf, and id tokens are put
// together by IdToken from claims the test chooses. The token, profile and contact tests need no
// installed settings and build their input directly.
class FixedClock : public Clock {
 public:
  explicit FixedClock(int64_t unix) : t_(std::chrono::seconds(unix)) {}
  std::chrono::system_clock::time_point Now() const override { return t_; }

 private:
  std::chrono::system_clock::time_point t_;
};

// The tag ends the id, secret, callback and token address, so a value taken from the wrong
// provider shows. The values are matched to fields by position, and a new string field in the
// middle of OAuthProviderSettings would shift them without a compile error.
OAuthProviderSettings Provider(const std::string& auth_url, const std::string& tag) {
  return {"id-" + tag, "secret-" + tag, "https://cb.example/" + tag, auth_url, "https://token.example/" + tag, "", "", ""};
}

class OAuthLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    OAuthInstallation s;
    s.Google = Provider("https://accounts.example/o/oauth2/auth", "g");
    s.Microsoft = Provider("https://login.example/common/oauth2/v2.0/authorize", "m");
    s.Yahoo = Provider("", "y");  // left empty in the file: the published address applies
    // This address already has a query of its own, so the link has to continue it with an
    // ampersand instead of starting a second query.
    s.Linkedin = Provider("https://li.example/oauth/v2/authorization?x=1", "l");
    s.Aol = Provider("https://aol.example/oauth2/request_auth", "a");
    // Without a callback address the link must carry no redirect_uri at all, not an empty one.
    s.Aol.AuthorizedCallbackUrl.clear();
    SetOAuthInstallation(s);
  }
  // The installation outlives the fixture object, so it is emptied to keep these providers out of
  // later tests.
  void TearDown() override { SetOAuthInstallation({}); }
};

// Splits a link into its base address and decoded parameters. The map sorts its keys, so the order
// in the link is recorded separately in keys, which is appended to and should start empty.
std::map<std::string, std::string> QueryOf(const std::string& link, std::string& base, std::vector<std::string>& keys) {
  // The query starts after the last "?" that the base address did not own.
  auto q = link.find("?x=1&");
  // For authorization?x=1&access_type=offline the match is five characters long, so start falls
  // just after the ampersand and the base keeps ?x=1. For other links start falls after the first
  // question mark, and the base ends before it.
  size_t start = q != std::string::npos ? q + 5 : link.find('?') + 1;
  base = link.substr(0, start - 1);
  std::map<std::string, std::string> out;
  for (auto& [k, v] : net::FormDecode(link.substr(start))) {
    keys.push_back(k);
    out[k] = v;
  }
  return out;
}

TEST_F(OAuthLinks, AuthorizationUrlPerProvider) {
  struct Case {
    const char* provider;
    std::string base;
    std::string scope;
    bool pkce;
    std::string redirect;  // empty: no redirect_uri
  } cases[] = {
      {"google", "https://accounts.example/o/oauth2/auth", "https://mail.google.com/ openid profile email", true,
       "https://cb.example/g"},
      {"microsoft", "https://login.example/common/oauth2/v2.0/authorize",
       "openid email profile offline_access https://outlook.office.com/IMAP.AccessAsUser.All "
       "https://outlook.office.com/SMTP.Send",
       true, "https://cb.example/m"},
      {"yahoo", kYahooDefaultAuthUrl, "sdct-w msgr-w sdpp-w", false, "https://cb.example/y"},
      {"linkedin", "https://li.example/oauth/v2/authorization?x=1", "r_basicprofile", false, "https://cb.example/l"},
      {"aol", "https://aol.example/oauth2/request_auth", "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    std::string link = GetAuthorizationURL(c.provider);
    std::string base;
    std::vector<std::string> keys;
    auto q = QueryOf(link, base, keys);
    EXPECT_EQ(base, c.base) << link;
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << link;
    EXPECT_EQ(q["access_type"], "offline");
    EXPECT_EQ(q["prompt"], "consent");
    EXPECT_EQ(q["response_type"], "code");
    // The tags used in SetUp are the first letters of the provider keys, so google expects id-g.
    EXPECT_EQ(q["client_id"], std::string("id-") + c.provider[0]);
    // The count has to come before any use of q["scope"], because indexing a map inserts a missing
    // key and would make an absent parameter look present. The same holds for redirect_uri and
    // code_challenge below.
    EXPECT_EQ(q.count("scope") > 0, !c.scope.empty());
    if (!c.scope.empty()) {
      EXPECT_EQ(q["scope"], c.scope);
    }
    EXPECT_EQ(q.count("redirect_uri") > 0, !c.redirect.empty());
    if (!c.redirect.empty()) {
      EXPECT_EQ(q["redirect_uri"], c.redirect);
    }
    // At least 128 bits of state in URL-safe text, remembered for this provider.
    auto state_bytes = Base64Decode(q["state"]);
    // The state has to decode before its size is read; 16 bytes are the 128 bits required.
    ASSERT_TRUE(state_bytes);
    EXPECT_GE(state_bytes->size(), 16u);
    EXPECT_EQ(q["state"].find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_EQ(AuthorizationStateProvider(q["state"]), std::optional<std::string>(c.provider));
    EXPECT_EQ(q.count("code_challenge") > 0, c.pkce);
    if (c.pkce) {
      EXPECT_EQ(q["code_challenge_method"], "S256");
      // S256 sends the base64url form of a SHA-256 digest, which is 32 bytes long whatever the
      // verifier's length.
      EXPECT_EQ(Base64Decode(q["code_challenge"])->size(), 32u);  // a SHA-256
    }
    // A second link carries another state and another challenge.
    std::string base2;
    std::vector<std::string> keys2;
    auto q2 = QueryOf(GetAuthorizationURL(c.provider), base2, keys2);
    EXPECT_NE(q2["state"], q["state"]);
    if (c.pkce) {
      EXPECT_NE(q2["code_challenge"], q["code_challenge"]);
    }
  }
  // An unknown provider gives an empty link. Provider keys compare exactly, so Google with a
  // capital letter is unknown too.
  EXPECT_EQ(GetAuthorizationURL("twitter"), "");
  EXPECT_EQ(GetAuthorizationURL("Google"), "");
  EXPECT_EQ(AuthorizationStateProvider("never-issued"), std::nullopt);
}

TEST_F(OAuthLinks, ConfigsAndCredentialPlacement) {
  struct Case {
    const char* provider;
    bool known, in_form, pkce;
  } cases[] = {
      {"google", true, true, true},     {"microsoft", true, false, true}, {"yahoo", true, false, false},
      {"linkedin", true, true, false},  {"aol", true, false, false},      {"twitter", false, false, false},
      {"", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    auto cfg = GetConfig(c.provider);
    ASSERT_EQ(cfg.has_value(), c.known);
    // There is no configuration to look into for an unknown provider, and dereferencing the empty
    // result would be undefined.
    if (!c.known) continue;
    EXPECT_EQ(cfg->CredentialsInForm, c.in_form);
    EXPECT_EQ(cfg->Pkce, c.pkce);
    EXPECT_EQ(cfg->ClientSecret, std::string("secret-") + c.provider[0]);
  }
  // Unknown keys fail before any request.
  auto refreshed = GetClientAccessTokenByRefreshToken("twitter", "r");
  // The error may be read only when the call failed, so this check has to stop the test otherwise.
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error().message, "Not valid service provider");
  EXPECT_FALSE(GetClientAuthorizationTokenFromCode("nobody", "code"));
  // A state that was never issued is refused before the provider is asked.
  auto forged = GetClientAuthorizationTokenFromCode("google", "code", "forged-state");
  ASSERT_FALSE(forged);
  EXPECT_EQ(forged.error().kind, ErrorKind::Auth);
}

TEST(OAuthToken, ValidityKeepsATenSecondMargin) {
  // With the clock at 1,000,000 an expiry of 1,000,011 leaves eleven seconds and is valid, while
  // 1,000,010 leaves exactly ten and is not. An expiry of 0 means that the token does not expire,
  // but an empty access token is invalid even then.
  FixedClock clock(1'000'000);
  struct Case {
    const char* name;
    std::string access;
    int64_t expiry;
    bool valid;
  } cases[] = {
      {"no expiry", "a", 0, true},          {"far ahead", "a", 1'000'000 + 3600, true},
      {"eleven seconds", "a", 1'000'011, true}, {"ten seconds", "a", 1'000'010, false},
      {"expired", "a", 999'000, false},      {"no access token", "", 0, false},
  };
  for (const auto& c : cases) {
    OAuthToken t;
    t.AccessToken = c.access;
    t.Expiry = c.expiry;
    EXPECT_EQ(t.Valid(clock), c.valid) << c.name;
  }
}

// Joins header, payload and signature with dots as in a JWT. Only the payload varies; pad decides
// whether it may end in equals signs.
std::string IdToken(const std::string& payload, bool pad) {
  return Base64UrlEncode(R"({"alg":"RS256"})") + "." + Base64UrlEncode(payload, pad) + ".sig";
}

TEST(MicrosoftIdToken, PayloadDecodes) {
  // "?>" and "~~" in the claims make "-" and "_" appear in the base64url payload.
  std::string claims = R"({"ver":"2.0","name":"Zoë ?>~~ Test","email":"z@contoso.example","exp":1700003600,)"
                       R"("iat":1700000000,"nbf":1700000000,"oid":"o-1","tid":"t-1","preferred_username":"zoe"})";
  std::string payload = Base64UrlEncode(claims);
  // Guards the test data: if the claims are edited so that neither character appears, the loop
  // below would no longer tell base64url from plain base64.
  ASSERT_NE(payload.find_first_of("-_"), std::string::npos) << payload;
  // The payload has to decode with and without padding.
  for (bool pad : {false, true}) {
    auto p = GetMicrosoftOauthProfileFromIdToken(IdToken(claims, pad));
    ASSERT_TRUE(p) << p.error().message;
    EXPECT_EQ(p->Email, "z@contoso.example");
    EXPECT_EQ(p->DisplayName, "Zoë ?>~~ Test");
    EXPECT_EQ(p->Exp, 1700003600);
    EXPECT_EQ(p->Oid, "o-1");
    EXPECT_EQ(p->PreferredUsername, "zoe");
  }
  struct Bad {
    const char* name;
    // Each token breaks at a different stage: no text, no dots to split at, characters outside the
    // alphabet, and a payload that decodes but does not parse.
    std::string token;
  } bad[] = {
      {"empty", ""},
      {"one part", Base64UrlEncode(claims)},
      {"payload not base64", "aGk.$$$.sig"},
      {"payload not JSON", "aGk." + Base64UrlEncode("not json") + ".sig"},
  };
  for (const auto& b : bad) EXPECT_FALSE(GetMicrosoftOauthProfileFromIdToken(b.token)) << b.name;
  EXPECT_EQ(GetMicrosoftOauthProfileFromIdToken("").error().message, "Microsoft oauth ID token is empty");
}

TEST(OAuthProfile, NormalisedProfileNeedsAnAddress) {
  YahooOauthProfile yahoo;
  yahoo.Email = "y@yahoo.example";
  yahoo.Name = "Yo Hoo";
  MicrosoftOauthProfile ms;
  ms.Email = "m@outlook.example";
  ms.DisplayName = "Em Ess";
  GoogleOauthProfile google;
  google.Email = "g@gmail.example";
  google.Name = "Gee";
  YahooOauthProfile no_address;
  no_address.Name = "Nobody";
  MicrosoftOauthProfile blank_address;
  // An address of blanks only counts as no address.
  blank_address.Email = "  ";
  struct Case {
    // Each provider's own profile type converts to OauthProfile. The shown name comes from
    // DisplayName for Microsoft and from Name for Yahoo and Google. The LinkedIn profile here
    // carries no address, so it fails like an empty profile.
    const char* name;
    OauthProfile profile;
    bool ok;
    std::string email, display;
  } cases[] = {
      {"yahoo", yahoo, true, "y@yahoo.example", "Yo Hoo"},
      {"microsoft", ms, true, "m@outlook.example", "Em Ess"},
      {"google", google, true, "g@gmail.example", "Gee"},
      {"without address", no_address, false, "", ""},
      {"blank address", blank_address, false, "", ""},
      {"linkedin", LinkedinOauthProfile{"id", "https://li.example/in/x"}, false, "", ""},
      {"none", OauthProfile(), false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto n = GetOauthNormalizedProfile(c.profile);
    ASSERT_EQ(n.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(n->Email, c.email);
    EXPECT_EQ(n->Name, c.display);
  }
}

TEST(OAuthContacts, ContactConversion) {
  struct Case {
    std::string display;
    std::vector<MicrosoftOauthContactEmailAddress> addresses;
    std::string first, last, primary;
  } cases[] = {
      {"Ann", {{"Ann", "ann@x.example"}}, "", "", "ann@x.example"},
      {"Cy de Vries", {{"", "cy@x.example"}, {"", "cy2@x.example"}}, "Cy", "de Vries", "cy@x.example"},
      {"", {}, "", "", ""},
      {"Bo Lind", {}, "Bo", "Lind", ""},
  };
  for (const auto& c : cases) {
    MicrosoftOauthContact contact;
    contact.ID = "id-" + c.display;
    contact.Displayname = c.display;
    contact.Emailaddresses = c.addresses;
    auto d = GetAddressBookContactData(contact);
    EXPECT_EQ(d.FirstName, c.first) << c.display;
    EXPECT_EQ(d.LastName, c.last) << c.display;
    EXPECT_EQ(d.PrimaryEmail, c.primary) << c.display;
    EXPECT_EQ(d.Uid, "id-" + c.display);
    EXPECT_EQ(d.ImageBase64, "");
  }
  // A service that contacts cannot be imported from is declined through the status and Err of the
  // result, even with an empty token.
  auto other = GetOauthContacts("google", OAuthToken{});
  EXPECT_EQ(other.Status, kImportDeclined);
  ASSERT_TRUE(other.Err);
  EXPECT_EQ(other.Err->message, "Invalid Service");
}

}  // namespace
}  // namespace kez::accounts
