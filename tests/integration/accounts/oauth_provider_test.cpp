// OAuth utilities against the local OAuth fake over HTTPS: code exchange with state and PKCE,
// refresh with rotation, error answers, profiles, the Graph contact pages, OAuth 1.0a, the
// introspection endpoint, and no secret in the log.
#include <gtest/gtest.h>

#include <memory>

#include "accounts/oauth.h"
#include "accounts/oauth1.h"
#include "fakes/fake_oauth.h"
#include "net/http_client.h"
#include "support/captured_log.h"
#include "util/clock.h"
#include "util/log.h"

namespace kez::accounts {
namespace {

using fakes::FakeOAuth;

// Every test gets a fake of its own, so its request log, refresh count and failure switches start
// fresh and no test depends on another having run. The OAuth installation and the CA file are
// process-wide settings: SetUp points them at this fake, and TearDown empties them again before
// the fake goes away.
class OAuthFakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = FakeOAuth::Start();
    ASSERT_TRUE(started) << started.error().message;
    fake = std::move(*started);
    // The fake serves HTTPS with a certificate from a test CA, so this must be set before the
    // first request, or the certificate check would refuse the fake.
    net::SetCaFile(fake->CaFile());
    auto provider = [this](const std::string& tag) {
      return OAuthProviderSettings{FakeOAuth::kClientId, FakeOAuth::kClientSecret, "https://cb.example/" + tag,
                                   fake->Url("authorize"), fake->Url("token"), "", fake->Url("userinfo"),
                                   fake->Url("v1.0/me/contacts")};
    };
    OAuthInstallation s;
    s.Google = provider("google");
    // Only Google gets a separate address for the code exchange. The extra query leads to the same
    // fake endpoint but shows up in the recorded target, so a test can see which of the two
    // addresses was taken.
    s.Google.CodeTokenUrl = fake->Url("token?flavour=v4");
    s.Microsoft = provider("microsoft");
    s.Yahoo = provider("yahoo");
    // The {guid} part is filled in from the token answer at run time; ProfilesPerProvider checks
    // the address that results.
    s.Yahoo.ProfileUrl = fake->Url("userinfo/{guid}?format=json");
    s.Linkedin = provider("linkedin");
    s.Linkedin.ProfileUrl = fake->Url("v2/me");
    s.Aol = provider("aol");
    s.Twitter = {FakeOAuth::kConsumerKey, FakeOAuth::kConsumerSecret, "https://cb.example/twitter",
                 fake->Url("oauth/request_token"), fake->Url("oauth/authorize"), fake->Url("oauth/access_token"),
                 fake->Url("1.1/account/verify_credentials.json")};
    SetOAuthInstallation(s);
    log_ = std::make_shared<testing::CapturedLog>();
    ASSERT_TRUE(log::Attach("oauth-test", log_));
  }

  void TearDown() override {
    // Detach comes first, so the lines read below no longer change. The name has to match the one
    // given to Attach.
    log::Detach("oauth-test");
    // Nothing secret of these exchanges reached the log: client and consumer secrets, codes,
    // tokens, token secrets, verifiers and id tokens all carry recognisable marks.
    const std::vector<std::string> secrets = {FakeOAuth::kClientSecret, FakeOAuth::kConsumerSecret,
                                              FakeOAuth::kTwitterVerifier, "fake-at-", "fake-rt-", "fake-code-",
                                              "req-", "acc-", "eyJ", "code_verifier", "Bearer", "Basic "};
    for (const auto& line : log_->Lines()) {
      for (const auto& s : secrets) EXPECT_EQ(line.find(s), std::string::npos) << "log line holds " << s << ": " << line;
    }
    // The settings are cleared while the fake still runs, so they never hold the address of a
    // stopped server.
    SetOAuthInstallation({});
    net::SetCaFile("");
    fake.reset();
  }

  // Follows the authorization link to the fake's authorize step and reads the code and state
  // of the redirect, as the browser would deliver them.
  std::pair<std::string, std::string> Authorize(const std::string& provider) {
    // Building the link also creates the state that the later exchange demands, so a code and
    // state pair is good for one exchange with this provider only.
    std::string link = GetAuthorizationURL(provider);
    net::HttpRequest req;
    req.url = link;
    // The redirect leads to cb.example, where nothing answers. With no redirects followed, the 302
    // itself comes back and its Location can be read.
    req.max_redirects = 0;
    auto answer = net::Perform(req);
    EXPECT_TRUE(answer) << answer.error().message;
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failed request is
    // recorded above and an empty pair is returned.
    if (!answer) return {};
    EXPECT_EQ(answer->status, 302);
    std::string location = answer->Header("Location");
    std::map<std::string, std::string> q;
    // A Location without a query is decoded whole, because npos + 1 wraps to 0. A missing code or
    // state then reads as an empty string below.
    for (auto& [k, v] : net::FormDecode(location.substr(location.find('?') + 1))) q[k] = v;
    return {q["code"], q["state"]};
  }

  std::unique_ptr<FakeOAuth> fake;
  // The fixture keeps its own reference, so the captured lines can still be read once the log has
  // been detached.
  std::shared_ptr<testing::CapturedLog> log_;
};

TEST_F(OAuthFakeTest, CodeExchangeWithStateAndPkcePerProvider) {
  struct Case {
    const char* provider;
    bool basic_auth;  // credentials in a Basic header rather than the form
    bool pkce;
    const char* token_target;
  } cases[] = {
      {"google", false, true, "token?flavour=v4"},
      {"microsoft", true, true, "token"},
      {"yahoo", true, false, "token"},
      {"linkedin", false, false, "token"},
      {"aol", true, false, "token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    auto [code, state] = Authorize(c.provider);
    ASSERT_FALSE(code.empty());
    // The fake's request log runs on through all the cases, so the exchange is measured as a
    // difference: exactly one more POST than before.
    size_t before = fake->RequestsTo("POST", "token").size();
    int64_t now = Clock::System()->UnixSeconds();
    auto token = GetClientAuthorizationTokenFromCode(c.provider, code, state);
    ASSERT_TRUE(token) << token.error().message;
    EXPECT_TRUE(fake->IsActive(token->AccessToken));
    EXPECT_FALSE(token->RefreshToken.empty());
    // The time was taken before the exchange, so the expiry may lie a little later than now plus
    // the lifetime; five seconds allow for that.
    EXPECT_NEAR(token->Expiry, now + FakeOAuth::kTokenLifetime, 5);
    EXPECT_FALSE(token->ExtraValue("id_token").empty());
    // The fake puts the Yahoo guid into every token answer, so this holds for all five providers
    // and shows that unknown fields of the answer are kept.
    EXPECT_EQ(token->ExtraValue("xoauth_yahoo_guid"), FakeOAuth::kYahooGuid);
    // The fake reports the verifier of the latest exchange. Yahoo runs after Microsoft, so an
    // empty value there also shows that no earlier verifier was carried over.
    EXPECT_EQ(fake->LastCodeVerifier().empty(), !c.pkce);

    auto requests = fake->RequestsTo("POST", "token");
    ASSERT_EQ(requests.size(), before + 1);
    const auto& sent = requests.back();
    EXPECT_EQ(sent.target, c.token_target);
    EXPECT_EQ(sent.Header("authorization").starts_with("Basic "), c.basic_auth);
    // The secret travels in one place only. For Google it is found in the form, so both sides are
    // false; for Microsoft it is absent from the form, so both are true.
    EXPECT_EQ(sent.body.find("client_secret=") == std::string::npos, c.basic_auth);
    EXPECT_NE(sent.body.find("redirect_uri=https%3A%2F%2Fcb.example%2F" + std::string(c.provider)), std::string::npos);

    // The state is used up, and a state is bound to its provider.
    auto again = GetClientAuthorizationTokenFromCode(c.provider, code, state);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, ErrorKind::Auth);
    auto [code2, state2] = Authorize(c.provider);
    // Any provider but the current one will do: aol, or yahoo when aol itself is the case. The
    // code and state are fresh, so only the mismatch can make the exchange fail.
    const char* other = std::string(c.provider) == "aol" ? "yahoo" : "aol";
    EXPECT_FALSE(GetClientAuthorizationTokenFromCode(other, code2, state2));
  }
}

// The steps form a chain: each one uses the refresh token left by the step before, and rotation
// spends a token once it is used. The fake does not tie refresh tokens to a provider, so a grant
// renewed as Microsoft can go on as Yahoo and then as AOL.
TEST_F(OAuthFakeTest, RefreshRotatesAndKeepsTheMargin) {
  auto grant = fake->Issue();
  auto first = GetClientAccessTokenByRefreshToken("microsoft", grant.refresh);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_NE(first->AccessToken, grant.access);
  EXPECT_NE(first->RefreshToken, grant.refresh);
  EXPECT_TRUE(fake->IsActive(first->AccessToken));
  // The rotated-out refresh token is spent: using it again is the provider's invalid_grant.
  auto spent = GetClientAccessTokenByRefreshToken("microsoft", grant.refresh);
  ASSERT_FALSE(spent);
  EXPECT_EQ(spent.error().kind, ErrorKind::Auth);
  EXPECT_NE(spent.error().message.find("invalid_grant"), std::string::npos) << spent.error().message;

  // A valid token is used as it is; one inside the margin is refreshed.
  int refreshes = fake->Refreshes();
  OAuthToken current = *first;
  auto same = GetClientAccessToken("microsoft", current);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->AccessToken, current.AccessToken);
  EXPECT_EQ(fake->Refreshes(), refreshes);
  // Five seconds are left, so the token has not expired yet; that it is refreshed all the same
  // proves the margin.
  current.Expiry = Clock::System()->UnixSeconds() + 5;
  auto renewed = GetClientAccessToken("microsoft", current);
  ASSERT_TRUE(renewed) << renewed.error().message;
  EXPECT_EQ(fake->Refreshes(), refreshes + 1);
  EXPECT_NE(renewed->AccessToken, current.AccessToken);

  // An answer without a refresh token keeps the old one.
  fake->OmitRefreshTokenOnRefresh(true);
  auto kept = GetClientAccessTokenByRefreshToken("yahoo", renewed->RefreshToken);
  ASSERT_TRUE(kept) << kept.error().message;
  // The fake sent no new refresh token, so the old one stays valid and serves the next step as
  // well.
  EXPECT_EQ(kept->RefreshToken, renewed->RefreshToken);

  // A provider that refuses Basic authentication gets the form values.
  fake->RefuseBasicAuth(true);
  auto by_form = GetClientAccessTokenByRefreshToken("aol", renewed->RefreshToken);
  ASSERT_TRUE(by_form) << by_form.error().message;
  // Only the last token request is examined, as an attempt with a Basic header may have come
  // before it.
  auto last = fake->RequestsTo("POST", "token").back();
  EXPECT_FALSE(last.HasHeader("authorization"));
  EXPECT_NE(last.body.find("client_id="), std::string::npos);
}

// The kind does not follow from the 4xx range alone: 400 and 403 with these errors are Auth, while
// 429, though a 4xx too, is Protocol like 500. The status and the provider's error word must both
// appear in the message.
TEST_F(OAuthFakeTest, ErrorAnswersAreErrors) {
  struct Case {
    int status;
    const char* error;
    ErrorKind kind;
  } cases[] = {
      {400, "invalid_grant", ErrorKind::Auth},
      {403, "access_denied", ErrorKind::Auth},
      {429, "slow_down", ErrorKind::Protocol},
      {500, "server_error", ErrorKind::Protocol},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    auto grant = fake->Issue();
    fake->FailToken(c.status, c.error);
    auto refreshed = GetClientAccessTokenByRefreshToken("google", grant.refresh);
    ASSERT_FALSE(refreshed);
    EXPECT_EQ(refreshed.error().kind, c.kind);
    EXPECT_NE(refreshed.error().message.find(std::to_string(c.status)), std::string::npos);
    EXPECT_NE(refreshed.error().message.find(c.error), std::string::npos);

    auto [code, state] = Authorize("microsoft");
    // The failure is set after Authorize has delivered a good code and state, so the exchange
    // fails because of the token answer and not because of its input.
    fake->FailToken(c.status, c.error);
    EXPECT_FALSE(GetClientAuthorizationTokenFromCode("microsoft", code, state));

    fake->FailProfile(c.status);
    // The last two members are the expiry and the extra values. An expiry of 0 does not count as
    // expired, so the profile is requested with this access token directly and the status in the
    // error is that of the profile endpoint.
    OAuthToken token{grant.access, "Bearer", grant.refresh, 0, {}};
    auto profile = GetOauthProfile("aol", token);
    ASSERT_FALSE(profile);
    EXPECT_NE(profile.error().message.find(std::to_string(c.status)), std::string::npos);
  }
}

TEST_F(OAuthFakeTest, ProfilesPerProvider) {
  auto [code, state] = Authorize("yahoo");
  auto by_code = GetOauthUserProfileByCode("yahoo", code, state);
  ASSERT_TRUE(by_code) << by_code.error().message;
  auto normal = GetOauthNormalizedProfile(by_code->Profile);
  ASSERT_TRUE(normal) << normal.error().message;
  EXPECT_EQ(normal->Email, FakeOAuth::kUserEmail);
  EXPECT_EQ(normal->Name, FakeOAuth::kUserName);
  // The guid of the token answer went into the profile address.
  EXPECT_EQ(fake->RequestsTo("GET", std::string("userinfo/") + FakeOAuth::kYahooGuid).size(), 1u);

  auto [mcode, mstate] = Authorize("microsoft");
  auto microsoft = GetOauthUserProfileByCode("microsoft", mcode, mstate);
  ASSERT_TRUE(microsoft) << microsoft.error().message;
  // get_if gives null when the variant holds another provider's profile, so the pointer is
  // asserted before it is used.
  auto* ms = std::get_if<MicrosoftOauthProfile>(&microsoft->Profile);
  ASSERT_NE(ms, nullptr);
  EXPECT_EQ(ms->Email, FakeOAuth::kUserEmail);
  EXPECT_EQ(ms->Aud, FakeOAuth::kClientId);

  auto grant = fake->Issue();
  OAuthToken token{grant.access, "Bearer", grant.refresh, 0, {}};
  auto aol = GetOauthProfile("aol", token);
  ASSERT_TRUE(aol);
  // AOL shares Yahoo's profile type. std::get throws if the variant holds anything else, which
  // would fail the test as well.
  EXPECT_EQ(std::get<YahooOauthProfile>(*aol).ProfileImages.at("image32"), "https://img.example/32.png");
  auto linkedin = GetOauthProfile("linkedin", token);
  ASSERT_TRUE(linkedin);
  EXPECT_EQ(std::get<LinkedinOauthProfile>(*linkedin).PublicProfileUrl, "https://www.linkedin.example/in/olive");
  auto google = GetOauthProfile("google", token);
  ASSERT_TRUE(google);
  // For Google this call succeeds but brings no profile, so callers must be ready for the empty
  // alternative.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(*google));
  EXPECT_EQ(GetOauthProfile("twitter", token).error().message, "Invalid Service");

  // An expired token is refreshed before the profile is read.
  int refreshes = fake->Refreshes();
  // Revoking makes the old access token worthless at the fake, and the past expiry triggers the
  // refresh. The profile can then only be read if the new token is the one sent.
  fake->RevokeAccessTokens();
  token.Expiry = Clock::System()->UnixSeconds() - 1;
  EXPECT_TRUE(GetOauthProfile("aol", token));
  EXPECT_EQ(fake->Refreshes(), refreshes + 1);

  // A profile without an address gives no account.
  fake->SetProfileEmail("");
  // A new grant is needed, because the access token above was revoked and its refresh token spent.
  auto fresh = fake->Issue();
  auto bare = GetOauthProfile("aol", OAuthToken{fresh.access, "Bearer", fresh.refresh, 0, {}});
  ASSERT_TRUE(bare);
  // Reading the profile still succeeds; it is the normalizing step that refuses an empty address.
  EXPECT_FALSE(GetOauthNormalizedProfile(*bare));
}

TEST_F(OAuthFakeTest, GraphContactsPagesWithUnauthorizedThirdPage) {
  auto grant = fake->Issue();
  OAuthToken token{grant.access, "Bearer", grant.refresh, 0, {}};
  // Page 3 answers 401 the first time: the whole import is declined, earlier pages included.
  auto first = GetOauthContacts("microsoft", token);
  EXPECT_EQ(first.Status, kImportDeclined);
  ASSERT_TRUE(first.Err);
  EXPECT_EQ(first.Err->message, "authentication_failed");
  EXPECT_TRUE(first.Contacts.empty());
  // One request for each of the three pages: the 401 is not tried again within the same import.
  EXPECT_EQ(fake->RequestsTo("GET", "v1.0/me/contacts").size(), 3u);

  // The second import starts again at page 1 and gets all three pages, since the fake refuses page
  // 3 only once here.
  auto second = GetOauthContacts("microsoft", token);
  EXPECT_EQ(second.Status, kImportApproved);
  EXPECT_FALSE(second.Err);
  ASSERT_EQ(second.Contacts.size(), 3u);  // the contact without an address is skipped
  EXPECT_EQ(second.Contacts[0].PrimaryEmail, "ann@example.net");
  EXPECT_EQ(second.Contacts[0].FirstName, "Ann");
  EXPECT_EQ(second.Contacts[1].Uid, "c3");
  EXPECT_EQ(second.Contacts[2].LastName, "de Vries");
  for (const auto& r : fake->RequestsTo("GET", "v1.0/me/contacts")) {
    // This covers both imports. Even after the 401 the same access token is sent, so no refresh
    // took place in between.
    EXPECT_EQ(r.Header("authorization"), "Bearer " + grant.access);
  }
}

// Each page request carries the Bearer token, so a next link to another origin must not be
// followed. A bad link also drops the contacts of pages already read, just as the 401 does.
TEST_F(OAuthFakeTest, GraphNextLinkElsewhereOrAnErrorPageDeclines) {
  // A second fake differs from the first in its port and records whatever reaches it.
  auto other_host = FakeOAuth::Start();
  ASSERT_TRUE(other_host);
  auto grant = fake->Issue();
  OAuthToken token{grant.access, "Bearer", grant.refresh, 0, {}};
  struct Case {
    const char* name;
    std::string page3;
  } cases[] = {
      {"another port", (*other_host)->Url("v1.0/me/contacts?page=3")},
      {"another host name", "https://localhost:" + std::to_string(fake->Port()) + "/v1.0/me/contacts?page=3"},
      {"an error page", fake->Url("v1.0/me/contacts?page=9")},
  };
  // With the 401 of page 3 switched off, a declined import can only come from the link itself.
  fake->SetPage3Unauthorized(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake->SetContactsPage3Link(c.page3);
    // Pages 1 and 2 are read normally; it is the link found on page 2 that was replaced. The last
    // case stays on the fake's own origin, so there the error answer declines the import, not the
    // address.
    auto r = GetOauthContacts("microsoft", token);
    EXPECT_EQ(r.Status, kImportDeclined);
    EXPECT_TRUE(r.Err);
    EXPECT_TRUE(r.Contacts.empty());
  }
  // The token went nowhere else.
  EXPECT_TRUE((*other_host)->Requests().empty());
}

// Unlike a foreign link, a loop is no error: the listing ends and what was read is approved.
// Without this check such an answer would keep the import running forever.
TEST_F(OAuthFakeTest, GraphNextLinkBackToAPageReadEndsTheListing) {
  auto grant = fake->Issue();
  OAuthToken token{grant.access, "Bearer", grant.refresh, 0, {}};
  fake->SetPage3Unauthorized(0);
  // Page 2 links back to page 1, then to itself: every page of the loop is read once.
  for (const std::string back : {"v1.0/me/contacts", "v1.0/me/contacts?page=2"}) {
    SCOPED_TRACE(back);
    const size_t before = fake->RequestsTo("GET", "v1.0/me/contacts").size();
    fake->SetContactsPage3Link(fake->Url(back));
    auto r = GetOauthContacts("microsoft", token);
    EXPECT_EQ(r.Status, kImportApproved);
    // Page 1 yields c1 and page 2 yields c3. A page read twice would show up here as a duplicate
    // contact and below as a third request.
    ASSERT_EQ(r.Contacts.size(), 2u);
    EXPECT_EQ(r.Contacts[0].Uid, "c1");
    EXPECT_EQ(r.Contacts[1].Uid, "c3");
    EXPECT_EQ(fake->RequestsTo("GET", "v1.0/me/contacts").size(), before + 2);
  }
}

TEST_F(OAuthFakeTest, TwitterSignsTheAccessTokenWithTheRequestTokenSecret) {
  std::string link = GetTwitterAuthorizationURL();
  // The token is cut out by length, so oauth_token has to be the first and only parameter of the
  // link; the assertion below guards the cut.
  std::string prefix = fake->Url("oauth/authorize") + "?oauth_token=";
  ASSERT_TRUE(link.starts_with(prefix)) << link;
  std::string request_token = net::PercentDecode(link.substr(prefix.size()), true);
  // The fake checks every signature; a stand-in secret would be refused.
  auto user = ParseTwitterAuthorizationURL(request_token, FakeOAuth::kTwitterVerifier);
  ASSERT_TRUE(user) << user.error().message;
  EXPECT_EQ(user->ScreenName, "olive");
  EXPECT_EQ(user->Email, FakeOAuth::kUserEmail);
  auto verify = fake->RequestsTo("GET", "1.1/account/verify_credentials.json");
  ASSERT_EQ(verify.size(), 1u);
  // Twitter leaves the address out of this answer unless it is asked for, and the Email checked
  // above depends on it.
  EXPECT_EQ(verify[0].query.at("include_email"), "true");
  EXPECT_EQ(verify[0].query.at("skip_status"), "true");
  // The secret is used up, and an unknown request token never reaches the provider.
  size_t asked = fake->RequestsTo("POST", "oauth/access_token").size();
  EXPECT_FALSE(ParseTwitterAuthorizationURL(request_token, FakeOAuth::kTwitterVerifier));
  EXPECT_FALSE(ParseTwitterAuthorizationURL("req-unknown", FakeOAuth::kTwitterVerifier));
  // An unchanged count shows that both refusals were made locally, without a request.
  EXPECT_EQ(fake->RequestsTo("POST", "oauth/access_token").size(), asked);
  // A wrong verifier is the provider's refusal.
  std::string link2 = GetTwitterAuthorizationURL();
  // The first request token is used up and would be refused locally. Only a new one lets the wrong
  // verifier get as far as the provider.
  EXPECT_FALSE(ParseTwitterAuthorizationURL(net::PercentDecode(link2.substr(prefix.size()), true), "wrong"));
}

// The Dovecot in the IMAP connection tests asks this kind of endpoint whether a token may log in,
// so those tests rely on the answers checked here.
TEST_F(OAuthFakeTest, IntrospectionAcceptsOnlyCurrentAccessTokens) {
  auto introspect = [this](const std::string& token) {
    net::HttpRequest req;
    req.method = "POST";
    req.url = fake->Url("introspect");
    req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    req.body = net::FormEncode({{"token", token}});
    req.send_body = true;
    auto r = net::Perform(req);
    EXPECT_TRUE(r && r->status == 200);
    // On a failed request the empty body contains neither answer, so the caller's check fails too
    // instead of passing by accident.
    return r ? r->body : std::string();
  };
  auto grant = fake->Issue();
  EXPECT_NE(introspect(grant.access).find(R"("active":true)"), std::string::npos);
  EXPECT_NE(introspect(grant.access).find(FakeOAuth::kUserEmail), std::string::npos);
  // A refresh token is genuine but is no access token, so it must not open a login.
  EXPECT_NE(introspect(grant.refresh).find(R"("active":false)"), std::string::npos);
  fake->RevokeAccessTokens();
  EXPECT_NE(introspect(grant.access).find(R"("active":false)"), std::string::npos);
  // Revoking access tokens leaves the refresh token usable, which is the situation of an account
  // whose stored access token has gone bad.
  auto refreshed = GetClientAccessTokenByRefreshToken("google", grant.refresh);
  ASSERT_TRUE(refreshed);
  EXPECT_NE(introspect(refreshed->AccessToken).find(R"("active":true)"), std::string::npos);
}

}  // namespace
}  // namespace kez::accounts
