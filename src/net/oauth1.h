// OAuth 1.0a request signing (HMAC-SHA1): the signature base string, the signature and the
// Authorization header of a request, independent of who sends it.
#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kez::net {

using OAuth1Params = std::vector<std::pair<std::string, std::string>>;

struct OAuth1Credentials {
  std::string consumer_key;
  std::string consumer_secret;
  std::string token;         // empty while asking for a request token
  std::string token_secret;  // empty while asking for a request token
};

// Percent-encoding of the signature rules: only letters, digits and "-._~" stay.
std::string OAuth1Escape(std::string_view s);

// Method, the base address (scheme and host lower-cased, default port dropped, no query) and the
// sorted, encoded parameters (the URL's query, `params` and the oauth_* values; no signature).
std::string OAuth1BaseString(std::string_view method, std::string_view url, const OAuth1Params& params);

// Base64 of HMAC-SHA1 over the base string, keyed by the two encoded secrets joined by "&".
std::string OAuth1Signature(std::string_view base_string, std::string_view consumer_secret,
                            std::string_view token_secret);

// The "OAuth ..." Authorization value of one request. `form` are the body's form values (part of
// the signature, not of the header); `extra` are further oauth_* values such as oauth_callback or
// oauth_verifier. `nonce` and `timestamp` are the caller's, so tests can fix them.
std::string OAuth1Header(std::string_view method, std::string_view url, const OAuth1Params& form,
                         const OAuth1Credentials& credentials, const OAuth1Params& extra, const std::string& nonce,
                         const std::string& timestamp);

// The oauth_* values of an Authorization header ("OAuth k="v", ..."), decoded; for peers that
// check a signature.
OAuth1Params ParseOAuth1Header(std::string_view header);

}  // namespace kez::net
