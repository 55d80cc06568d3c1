// Request accessors, answers and the REST API's error bodies.
#include "http/request.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "util/text.h"

namespace kez::http {

namespace {
// Holds the lookups on a request, the ways to answer it, and the decoding of query and form text.
// Lookups return the first match, or "" when there is none, so absent and empty look alike to
// callers. Text and Json finish a response by setting done, which filters test before going on.
// Sessions are resolved lazily from the cookie and then cached on the request, so later calls
// share one object.
std::string FindHeader(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (EqualsIgnoreCase(k, name)) return v;
  }
  return "";
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// The name must not point into this response's own headers, because the old entries are erased
// before it is copied.
void Response::SetHeader(std::string_view name, std::string value) {
  RemoveHeader(name);
  headers.emplace_back(std::string(name), std::move(value));
}

// Keeps earlier headers of the same name, as Set-Cookie needs: each cookie takes its own line.
void Response::AddHeader(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); }

std::string Response::Header(std::string_view name) const { return FindHeader(headers, name); }

void Response::RemoveHeader(std::string_view name) {
  std::erase_if(headers, [&](const auto& h) { return EqualsIgnoreCase(h.first, name); });
}

void Response::Text(int code, std::string text) {
  // A status chosen earlier wins over the code passed here, but the body and content type are
  // replaced.
  if (status == 0) status = code;
  SetHeader("Content-Type", "text/plain; charset=utf-8");
  body = std::move(text);
  done = true;
}

void Response::Json(int code, std::string json_text) {
  if (status == 0) status = code;
  SetHeader("Content-Type", "application/json; charset=utf-8");
  body = std::move(json_text);
  done = true;
}

std::string Request::Header(std::string_view name) const { return FindHeader(headers, name); }

std::string Request::Param(const std::string& name) const {
  auto it = params.find(name);
  return it == params.end() ? "" : it->second;
}

std::string Request::Query(std::string_view name) const {
  for (const auto& [k, v] : query) {
    if (k == name) return v;
  }
  return "";
}

// The first query value ends the search even when empty: with "?appid=" an appid in the form is
// never reached. SignatureNeedsBody relies on this.
std::string Request::Input(std::string_view name) const {
  for (const auto& [k, v] : query) {
    if (k == name) return v;
  }
  for (const auto& [k, v] : form) {
    if (k == name) return v;
  }
  return "";
}

std::string Request::Cookie(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (!EqualsIgnoreCase(k, "Cookie")) continue;
    for (const auto& part : Split(v, ";")) {
      std::string p = Trim(part);
      auto eq = p.find('=');
      // Splits at the first "=" only, so a value may contain more: "a=b=c" gives "b=c" for a.
      if (eq != std::string::npos && std::string_view(p).substr(0, eq) == name) return p.substr(eq + 1);
    }
  }
  return "";
}

std::shared_ptr<Session> Request::FindSession() {
  // Only a found session is cached; after a miss, the next call looks again.
  if (session || !sessions) return session;
  std::string id = Cookie(sessions->CookieName());
  if (!id.empty()) session = sessions->Find(id);
  return session;
}

std::shared_ptr<Session> Request::StartSession() {
  if (!sessions) return nullptr;
  if (FindSession()) return session;
  {
    // Kept (and its cookie sent) only once something is stored in it: a request that stores
    // nothing leaves nothing behind.
    Response* answer = response;
    // The callback holds these two pointers rather than the request, so the response and the store
    // must still exist when the session is first kept.
    SessionStore* store = sessions;
    session = sessions->CreateUnkept([answer, store](const Session& kept) {
      if (answer) answer->AddHeader("Set-Cookie", store->CookieFor(kept));
    });
  }
  return session;
}

std::string ValidationError::ToJson() const {
  // ordered_json writes keys in the order they are assigned; the plain json type would sort them.
  nlohmann::ordered_json j;
  j["error"] = Error;
  j["error_description"] = ErrorDescription;
  return j.dump();
}

std::string BadPassphraseError::ToJson() const {
  nlohmann::ordered_json j;
  j["error"] = Error;
  j["error_description"] = ErrorDescription;
  j["bad_passphrase"] = BadPassphrase;
  return j.dump();
}

std::string PrivateKeyMissingError::ToJson() const {
  nlohmann::ordered_json j;
  j["error"] = Error;
  j["error_description"] = ErrorDescription;
  j["no_privateKey"] = NoPrivateKey;
  return j.dump();
}

std::string UrlDecode(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Both digits must lie inside the text, so a trailing "%4" is copied as it stands. Decoding is
    // a single pass: "%2541" becomes "%41", not "A", and "%2B" stays a plus even when
    // plus_as_space is set.
    if (c == '%' && i + 2 < s.size()) {
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += (plus_as_space && c == '+') ? ' ' : c;
  }
  return out;
}

namespace {
// Calls `take` with the key and the value (as sent) of each non-empty "key=value" part, in order.
template <class Take>
void EachPair(std::string_view q, Take take) {
  size_t start = 0;
  // Each round moves start past the "&", so after the last part it is size + 1 and the loop ends.
  // "a=1&b=2" has size 7 and yields parts at 0 and 4, then start is 8.
  while (start <= q.size()) {
    size_t end = q.find('&', start);
    if (end == std::string_view::npos) end = q.size();
    std::string_view part = q.substr(start, end - start);
    start = end + 1;
    if (part.empty()) continue;
    auto eq = part.find('=');
    // A part without "=" is all key with an empty value, and later "=" signs stay in the value.
    take(part.substr(0, eq), eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
  }
}
}  // namespace

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view q) {
  // Views into the input and one exact reservation: the memory taken stays in proportion to
  // the text, whatever its shape ("a&a&a..." included).
  std::vector<std::pair<std::string, std::string>> out;
  // One more than the number of "&" is an upper bound, since empty parts are skipped.
  out.reserve(static_cast<size_t>(std::count(q.begin(), q.end(), '&')) + 1);
  EachPair(q, [&](std::string_view key, std::string_view value) {
    out.emplace_back(UrlDecode(key, true), UrlDecode(value, true));
  });
  return out;
}

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view q, std::initializer_list<std::string_view> keys) {
  std::vector<std::pair<std::string, std::string>> out;
  EachPair(q, [&](std::string_view key_text, std::string_view value) {
    std::string key = UrlDecode(key_text, true);
    // Keys are compared after decoding, so "app%69d" counts as appid; values of other keys are not
    // decoded at all.
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) out.emplace_back(std::move(key), UrlDecode(value, true));
  });
  return out;
}

}  // namespace kez::http
