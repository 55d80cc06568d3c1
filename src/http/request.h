// The request and response that filters and handlers see: plain values, no server types, so
// handler modules bind to routes without pulling the server in.
#pragma once
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/session.h"

namespace kez::http {

struct Response {
  int status = 0;  // 0 = not set yet (answered as 200)
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // A file the server sends as the body instead of `body`, in chunks and with byte ranges
  // (downloads): a large file never sits in memory whole.
  std::string file;
  bool done = false;  // a filter or handler answered; nothing after it runs

  // Replaces every header of that name (case-insensitive).
  void SetHeader(std::string_view name, std::string value);
  void AddHeader(std::string name, std::string value);
  std::string Header(std::string_view name) const;
  void RemoveHeader(std::string_view name);
  // Sets the status only when none is set yet, then the body and content type; ends the request.
  void Text(int code, std::string text);
  void Json(int code, std::string json_text);
};

struct Request {
  std::string method;        // upper case, as sent
  std::string target;        // path and query as sent
  std::string path;          // decoded path without the query
  std::string raw_query;
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
  std::vector<std::pair<std::string, std::string>> form;   // x-www-form-urlencoded body, decoded
  std::vector<std::pair<std::string, std::string>> headers;
  std::map<std::string, std::string> params;  // ":name" segments of the matched route
  std::string body;
  // Upload routes: the body was written to this private temporary file instead of `body`; the
  // server removes it after the answer.
  std::string body_file;
  std::string remote_address;

  std::string Header(std::string_view name) const;
  std::string Param(const std::string& name) const;
  std::string Query(std::string_view name) const;
  // A form value from the query or a form-encoded body, the query first.
  std::string Input(std::string_view name) const;
  std::string Cookie(std::string_view name) const;

  // Starts (or resumes) the caller's cookie session; a new one sets its cookie on `response`.
  // Empty when the server has no session store or the secure random source failed.
  std::shared_ptr<Session> StartSession();
  // The caller's kept session, or none; makes nothing.
  std::shared_ptr<Session> FindSession();

  // Set by the server.
  SessionStore* sessions = nullptr;
  Response* response = nullptr;
  std::shared_ptr<Session> session;
};

using Handler = std::function<void(Request&, Response&)>;

// The REST API's error body {"error", "error_description"} (keys in that order).
struct ValidationError {
  std::string Error;
  std::string ErrorDescription;
  std::string ToJson() const;
};
// {"error", "error_description", "bad_passphrase"}.
struct BadPassphraseError {
  std::string Error;
  std::string ErrorDescription;
  bool BadPassphrase = false;
  std::string ToJson() const;
};
// {"error", "error_description", "no_privateKey"}.
struct PrivateKeyMissingError {
  std::string Error;
  std::string ErrorDescription;
  bool NoPrivateKey = false;
  std::string ToJson() const;
};

// "a%20b" -> "a b"; with plus_as_space also "a+b" -> "a b". Malformed escapes stay as they are.
std::string UrlDecode(std::string_view s, bool plus_as_space);
// "a=1&b=2" decoded into pairs, in order.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view q);
// Only the pairs whose decoded key is one of `keys`, in order: what a check needs of a large form
// before the whole of it is worth reading.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view q, std::initializer_list<std::string_view> keys);

}  // namespace kez::http
