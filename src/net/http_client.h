// The program's one HTTPS client (on libcurl, kept out of this header): one exchange per call,
// certificate checks always on, no proxy, a time limit on every call, and redirects that never
// carry the Authorization header to another host. Also the URL escaping rules its callers share.
#pragma once
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace kez::net {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";  // sent as given ("GET", "POST", "PUT", "DELETE" ...)
  std::string url;
  // Sent in this order. A header named here replaces the client's own of that name; a header
  // with an empty value removes the client's own (e.g. {"Content-Type", ""}).
  HttpHeaders headers;
  std::string body;
  // A body is sent when this is set, even an empty one; GET and DELETE may carry one too.
  bool send_body = false;
  // One limit for the whole exchange: connect, TLS, request, redirects and the body.
  std::chrono::milliseconds timeout{std::chrono::seconds(300)};
  int max_redirects = 10;  // 0: a redirect answer is returned as it came
  // Bodies longer than this stop the transfer (0: no limit); the response then carries a
  // read_error and only the first max_body bytes.
  size_t max_body = 0;
  // Plain http addresses (also as redirect targets) are refused unless this is set; only tests
  // against their own loopback servers set it.
  bool allow_plain_http = false;
};

struct HttpResponse {
  long status = 0;
  HttpHeaders headers;  // of the last answer, names as the peer wrote them
  std::string body;
  std::string url;  // the address that gave this answer (after redirects)
  // Set when the body could not be read to its end; `body` then holds what arrived.
  std::string read_error;

  // First header of that name (any letter case), or an empty text.
  std::string Header(std::string_view name) const;
};

// One exchange. A failure before any answer arrived (address, connection, TLS, time limit) is
// an error of kind Network, Tls or Timeout whose text is the client's failure message; any
// answer, whatever its status, is a response.
Result<HttpResponse> Perform(const HttpRequest& request);

// The CA bundle used instead of the system's. Only the installation settings file sets it
// (tests point it at their own CA); an empty path means the system's trust store.
void SetCaFile(std::string path);
std::string CaFile();

// Query escaping: everything but letters, digits and "-_.~" as %XX, a blank as "+".
std::string QueryEscape(std::string_view s);
// Path-segment escaping: keeps letters, digits, "-._~!$&'()*+,;=:@"; everything else (notably
// "/", "?", "#", "%" and blanks) as %XX, so the value stays one segment.
std::string PathEscape(std::string_view s);
// application/x-www-form-urlencoded: pairs sorted by key (stable, so a key given twice is kept
// twice in its order), each side query-escaped, joined by "&".
std::string FormEncode(std::vector<std::pair<std::string, std::string>> pairs);

// Percent-decoding of a query or form part; with `plus_is_blank` a "+" is a blank. A "%" not
// followed by two hex digits stays as it is.
std::string PercentDecode(std::string_view s, bool plus_is_blank);
// application/x-www-form-urlencoded pairs in their order, decoded ("a&b=" gives a="" and b="").
std::vector<std::pair<std::string, std::string>> FormDecode(std::string_view text);

// Scheme, host and port of an absolute URL, lower-cased ("https://host:443"); empty when it
// cannot be read. Redirects compare these to decide whether Authorization may follow.
std::string UrlOrigin(std::string_view url);

}  // namespace kez::net
