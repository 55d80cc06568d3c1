// OAuth 1.0a signing by the rules of RFC 5849, section 3.4, with our own HMAC-SHA1.
#include "net/oauth1.h"

#include <algorithm>

#include "net/http_client.h"
#include "util/encoding.h"
#include "util/text.h"

namespace kez::net {
namespace {

// The base address: scheme and host in lower case, the port only when it is not the scheme's
// default, the path as given (at least "/").
std::string BaseUri(std::string_view url) {
  auto query = url.find_first_of("?#");
  std::string_view no_query = url.substr(0, query);
  auto scheme_end = no_query.find("://");
  if (scheme_end == std::string_view::npos) return std::string(no_query);
  std::string scheme = ToLower(no_query.substr(0, scheme_end));
  std::string_view rest = no_query.substr(scheme_end + 3);
  auto slash = rest.find('/');
  std::string authority = ToLower(rest.substr(0, slash));
  std::string path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if ((scheme == "https" && authority.ends_with(":443")) || (scheme == "http" && authority.ends_with(":80"))) {
    authority.erase(authority.rfind(':'));
  }
  return scheme + "://" + authority + path;
}

}  // namespace

// Differs from QueryEscape in the blank, which must be "%20" here; a "+" would give a signature
// the other side cannot reproduce.
std::string OAuth1Escape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : s) {
    bool keep = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' ||
                ch == '.' || ch == '_' || ch == '~';
    if (keep) {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += kHex[ch >> 4];
      out += kHex[ch & 15];
    }
  }
  return out;
}

std::string OAuth1BaseString(std::string_view method, std::string_view url, const OAuth1Params& params) {
  std::vector<std::pair<std::string, std::string>> encoded;
  auto q = url.find('?');
  if (q != std::string_view::npos) {
    std::string_view query = url.substr(q + 1);
    query = query.substr(0, query.find('#'));
    // Decoding first brings different spellings together: "x+y" and "x%20y" both end up as
    // "x%20y".
    for (const auto& [k, v] : FormDecode(query)) encoded.emplace_back(OAuth1Escape(k), OAuth1Escape(v));
  }
  for (const auto& [k, v] : params) {
    // A signature cannot cover itself, so a parameter list that already contains one can be passed
    // in.
    if (k == "oauth_signature") continue;
    encoded.emplace_back(OAuth1Escape(k), OAuth1Escape(v));
  }
  // The order is that of the escaped names, then the escaped values, so sorting has to follow the
  // escaping.
  std::sort(encoded.begin(), encoded.end());
  std::string normalized;
  for (const auto& [k, v] : encoded) {
    if (!normalized.empty()) normalized += '&';
    normalized += k + "=" + v;
  }
  // The joined parameters are escaped a second time: "a=x%20y" appears as "a%3Dx%2520y". This
  // leaves exactly two bare "&" as separators when the method has none.
  return ToUpper(method) + "&" + OAuth1Escape(BaseUri(url)) + "&" + OAuth1Escape(normalized);
}

std::string OAuth1Signature(std::string_view base_string, std::string_view consumer_secret,
                            std::string_view token_secret) {
  // The "&" stays even when there is no token secret yet.
  std::string key = OAuth1Escape(consumer_secret) + "&" + OAuth1Escape(token_secret);
  return Base64Encode(HmacSha1(key, base_string));
}

std::string OAuth1Header(std::string_view method, std::string_view url, const OAuth1Params& form,
                         const OAuth1Credentials& credentials, const OAuth1Params& extra, const std::string& nonce,
                         const std::string& timestamp) {
  OAuth1Params oauth = {{"oauth_consumer_key", credentials.consumer_key},
                        {"oauth_nonce", nonce},
                        {"oauth_signature_method", "HMAC-SHA1"},
                        {"oauth_timestamp", timestamp},
                        {"oauth_version", "1.0"}};
  if (!credentials.token.empty()) oauth.emplace_back("oauth_token", credentials.token);
  for (const auto& e : extra) oauth.push_back(e);
  // Form fields go into the signature but not into the header, so the caller must send the same
  // pairs in the body. The query is picked up from url, and extra is both signed and sent.
  OAuth1Params all = oauth;
  all.insert(all.end(), form.begin(), form.end());
  std::string signature =
      OAuth1Signature(OAuth1BaseString(method, url, all), credentials.consumer_secret, credentials.token_secret);
  oauth.emplace_back("oauth_signature", signature);
  // Only fixes the order in the header; the signature does not depend on it, as OAuth1BaseString
  // sorts for itself.
  std::sort(oauth.begin(), oauth.end());
  std::string header = "OAuth ";
  for (size_t i = 0; i < oauth.size(); ++i) {
    if (i) header += ", ";
    header += OAuth1Escape(oauth[i].first) + "=\"" + OAuth1Escape(oauth[i].second) + "\"";
  }
  return header;
}

OAuth1Params ParseOAuth1Header(std::string_view header) {
  OAuth1Params out;
  if (!StartsWithIgnoreCase(header, "OAuth ")) return out;
  // Cutting at commas before decoding works because an escaped value carries a comma as "%2C".
  for (const auto& part : Split(header.substr(6), ",")) {
    std::string item = Trim(part);
    auto eq = item.find('=');
    if (eq == std::string::npos) continue;
    std::string value = item.substr(eq + 1);
    // The length test keeps a lone quote from counting as both the opening and the closing one.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    // "+" stays a plus sign, matching OAuth1Escape, which never writes one for a blank.
    out.emplace_back(PercentDecode(item.substr(0, eq), false), PercentDecode(value, false));
  }
  return out;
}

}  // namespace kez::net
