// OAuth 1.0a for the Twitter profile link: the authorization link (a request token whose secret
// is kept briefly, keyed by the token) and the verification that turns the callback's request
// token and verifier into the user's account.
#pragma once
#include <cstdint>
#include <string>

#include "util/result.h"

namespace kez::accounts {

struct TwitterUser {
  std::string IdStr;
  std::string ScreenName;  // "screen_name", what the profile link uses
  std::string Name;
  std::string Email;
};

// How long a request token's secret is kept for the verification step.
inline constexpr int64_t kRequestTokenSecretSeconds = 900;

// The authorization address with "?oauth_token=" and a fresh request token; an empty text when
// the request token or the link cannot be had (logged).
std::string GetTwitterAuthorizationURL();

// Access token (signed with the kept request-token secret, which is used up), then the account
// check signed with the access token. The access token and its secret are not kept or logged.
Result<TwitterUser> ParseTwitterAuthorizationURL(const std::string& request_token, const std::string& verifier);

}  // namespace kez::accounts
