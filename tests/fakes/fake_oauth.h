// An in-process fake of the outside OAuth providers over HTTPS (the test CA of the other fakes):
// authorize, token (code and refresh grants, PKCE, rotating refresh tokens, error answers),
// profiles, an id token, Graph-style contact pages, OAuth 1.0a with signature checks, and a token
// introspection endpoint (RFC 7662, form POST of "token") for a mail server's oauth2 passdb.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "fakes/fake_service.h"
#include "util/result.h"

namespace kez::fakes {

// Paths (append to Url()):
//   GET  authorize                      302 to redirect_uri with code and state
//   POST token                          grant_type authorization_code or refresh_token
//   GET  userinfo, userinfo/<guid>      OpenID-style profile (Yahoo and AOL form)
//   GET  v2/me                          LinkedIn-style profile
//   GET  v1.0/me/contacts[?page=N]      three pages of contacts; page 3 answers 401 the first time
//   POST introspect                     {"active": true, "email", "username", ...} only for a
//                                       currently valid access token, else {"active": false}
//   POST oauth/request_token, POST oauth/access_token, GET 1.1/account/verify_credentials.json
class FakeOAuth {
 public:
  static constexpr const char* kClientId = "fake-client-6c0f3e";
  static constexpr const char* kClientSecret = "fake-client-secret-91b2d7a4";
  static constexpr const char* kConsumerKey = "fake-consumer-2d4e";
  static constexpr const char* kConsumerSecret = "fake-consumer-secret-77aa01";
  static constexpr const char* kTwitterVerifier = "fake-verifier-5150";
  static constexpr const char* kUserEmail = "olive.auth@example.net";
  static constexpr const char* kUserName = "Olive Auth";
  static constexpr const char* kYahooGuid = "GUID7Q2";
  static constexpr int kTokenLifetime = 3600;

  static Result<std::unique_ptr<FakeOAuth>> Start();
  ~FakeOAuth();
  FakeOAuth(const FakeOAuth&) = delete;
  FakeOAuth& operator=(const FakeOAuth&) = delete;

  std::string Url(const std::string& path = "") const;  // "https://127.0.0.1:<port>/" + path
  std::string CaFile() const;
  int Port() const;

  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> RequestsTo(const std::string& method, const std::string& path) const;

  // A fresh grant as a code exchange would give it, for tests that start from stored tokens.
  TokenPair Issue();
  // Every access token issued so far stops working; refresh tokens keep working.
  void RevokeAccessTokens();
  bool IsActive(const std::string& access_token) const;
  // Refresh grants answered so far.
  int Refreshes() const;
  // The code verifier of the last code exchange ("" when none came).
  std::string LastCodeVerifier() const;

  // The next `times` token requests get `status` with {"error": error}.
  void FailToken(int status, const std::string& error, int times = 1);
  // The next `times` profile requests (userinfo and v2/me) get `status`.
  void FailProfile(int status, int times = 1);
  // The profile's e-mail address (kUserEmail until changed; "" leaves it out of the profile).
  void SetProfileEmail(const std::string& email);
  // Refresh answers carry no refresh token (the client must keep its old one).
  void OmitRefreshTokenOnRefresh(bool on);
  // Basic client authentication is refused with 401 invalid_client (form values still work).
  void RefuseBasicAuth(bool on);
  // Page 2 of the contacts links to this address instead of page 3.
  void SetContactsPage3Link(const std::string& url);
  // How many more times page 3 answers 401 (1 at start).
  void SetPage3Unauthorized(int times);

  struct Impl;

 private:
  explicit FakeOAuth(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kez::fakes
