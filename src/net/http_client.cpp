// The libcurl side of the HTTPS client. Redirects are followed here rather than by libcurl so
// that the Authorization header is dropped on any change of scheme, host or port, and so that
// one deadline covers every hop.
#include "net/http_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "util/text.h"

namespace kez::net {
namespace {

// Runs HTTP exchanges over libcurl and holds the URL and form escaping that goes with them.
// Perform loops once per hop: it checks the scheme, sets up a new handle with the time that is
// left, lets WriteBody and WriteHeader fill a Sink, then returns the answer or turns to the
// redirect target. UrlOrigin decides whether Authorization goes along. The CA path is a setting
// shared by all calls and is read and written under this mutex. The encoders and decoders depend
// on their arguments alone.
std::mutex g_ca_mutex;
std::string g_ca_file;

// With CURLOPT_NOSIGNAL libcurl leaves SIGPIPE alone, and OpenSSL writes with write(2): a peer
// that hangs up mid-request must give an error, not end the process, so the signal is ignored.
void GlobalInit() {
  // UrlOrigin and Perform both pass through here before they touch libcurl. The flag makes
  // concurrent first calls wait until the setup is done, and the signal change holds for the whole
  // process.
  static std::once_flag once;
  std::call_once(once, [] {
    ::signal(SIGPIPE, SIG_IGN);
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

struct CurlEasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct CurlListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// What the two callbacks collect during one hop. Perform makes a new one per hop, so the body of a
// redirect answer never runs into the body of the next.
struct Sink {
  std::string body;
  HttpHeaders headers;
  size_t max_body = 0;
  bool too_large = false;
};

size_t WriteBody(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  // With max_body 10, 8 bytes held and 5 arriving, 13 is over the limit: 2 bytes are added and the
  // transfer stops. A body of exactly max_body bytes passes, and max_body 0 turns the test off.
  if (sink->max_body && sink->body.size() + size * n > sink->max_body) {
    // Returning short makes libcurl stop the transfer: memory stays bounded.
    sink->body.append(data, sink->max_body - sink->body.size());
    sink->too_large = true;
    return 0;
  }
  sink->body.append(data, size * n);
  return size * n;
}

size_t WriteHeader(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  // libcurl passes one header line per call without a terminating NUL, so the length has to come
  // from size * n.
  std::string_view line(data, size * n);
  // A status line starts a new answer (an interim 100 or the next one): keep only the last.
  if (line.starts_with("HTTP/")) {
    sink->headers.clear();
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    sink->headers.emplace_back(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
  }
  return size * n;
}

// Picks the failures Perform reports as kind Tls instead of Network. A code missing from this list
// still fails the request, only under the other kind.
bool IsTlsError(CURLcode rc) {
  switch (rc) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return true;
    default:
      return false;
  }
}

std::string SchemeOf(std::string_view url) {
  auto pos = url.find("://");
  return pos == std::string_view::npos ? std::string() : ToLower(url.substr(0, pos));
}

// An address without "://" has an empty scheme and is refused like any other unknown one. The
// error text stops at the "?", so query values do not end up in messages.
Status CheckScheme(std::string_view url, bool allow_plain_http) {
  std::string scheme = SchemeOf(url);
  if (scheme == "https") return Ok();
  if (scheme == "http" && allow_plain_http) return Ok();
  return Fail(ErrorKind::Invalid, "unsupported address (only https is allowed): " + std::string(url.substr(0, url.find('?'))));
}

bool SameName(std::string_view a, std::string_view b) { return EqualsIgnoreCase(a, b); }

// 301, 302 and 303 turn into a GET without body (as browsers and most clients do); 307 and 308
// repeat the request as it was.
bool RedirectKeepsMethod(long status) { return status == 307 || status == 308; }

}  // namespace

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (SameName(k, name)) return v;
  }
  return {};
}

void SetCaFile(std::string path) {
  std::lock_guard lock(g_ca_mutex);
  g_ca_file = std::move(path);
}

// Returns a copy made under the lock; a reference could be read while SetCaFile replaces the
// string.
std::string CaFile() {
  std::lock_guard lock(g_ca_mutex);
  return g_ca_file;
}

std::string UrlOrigin(std::string_view url) {
  GlobalInit();
  std::unique_ptr<CURLU, CurlUrlDeleter> u(curl_url());
  if (!u) return {};
  std::string text(url);
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return {};
  // curl_url_get allocates the part it returns, so it is copied and then released with curl_free.
  // A part that is absent reads as empty.
  auto part = [&](CURLUPart p, unsigned flags) -> std::string {
    char* out = nullptr;
    if (curl_url_get(u.get(), p, &out, flags) != CURLUE_OK || !out) return {};
    std::string s(out);
    curl_free(out);
    return s;
  };
  std::string scheme = ToLower(part(CURLUPART_SCHEME, 0));
  std::string host = ToLower(part(CURLUPART_HOST, 0));
  // The flag makes libcurl fill in the scheme's default port when the URL names none.
  std::string port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (scheme.empty() || host.empty()) return {};
  return scheme + "://" + host + ":" + port;
}

Result<HttpResponse> Perform(const HttpRequest& request) {
  GlobalInit();
  const auto deadline = std::chrono::steady_clock::now() + request.timeout;
  // Read once, so that all hops of a request use the same bundle even if SetCaFile runs meanwhile.
  const std::string ca_file = CaFile();
  const std::string origin = UrlOrigin(request.url);

  std::string method = request.method;
  std::string url = request.url;
  bool send_body = request.send_body;
  bool send_auth = true;
  int redirects = 0;

  for (;;) {
    KEZ_CHECK(CheckScheme(url, request.allow_plain_http));
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Less than one millisecond rounds down to 0 and counts as expired. The value must not reach
    // libcurl as 0, because CURLOPT_TIMEOUT_MS takes 0 as no limit.
    if (remaining.count() <= 0) {
      return Fail(ErrorKind::Timeout, "request to " + url.substr(0, url.find('?')) + " timed out");
    }

    std::unique_ptr<CURL, CurlEasyDeleter> curl(curl_easy_init());
    if (!curl) return Fail(ErrorKind::Network, "cannot create an HTTP client");
    CURL* c = curl.get();
    char errbuf[CURL_ERROR_SIZE] = {0};
    Sink sink;
    sink.max_body = request.max_body;

    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, request.allow_plain_http ? "http,https" : "https");
    // An empty proxy string also overrides the proxy environment variables, which libcurl would
    // otherwise obey.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(remaining.count()));
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, WriteHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &sink);

    // CURLOPT_CUSTOMREQUEST changes only the method word, not how libcurl treats the exchange.
    // HEAD therefore needs CURLOPT_NOBODY, or libcurl would wait for a body that never comes.
    if (method == "GET" && !send_body) {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (send_body) {
      // The explicit size lets a body contain NUL bytes. CURLOPT_POSTFIELDS keeps the pointer
      // without copying, so request.body has to stay unchanged until the transfer ends.
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    }

    curl_slist* raw_list = nullptr;
    bool has_content_type = false;
    for (const auto& [name, value] : request.headers) {
      if (!send_auth && SameName(name, "Authorization")) continue;
      if (SameName(name, "Content-Type")) has_content_type = true;
      // A name with nothing after the colon is libcurl's notation for leaving out its own header
      // of that name.
      std::string line = value.empty() ? name + ":" : name + ": " + value;
      raw_list = curl_slist_append(raw_list, line.c_str());
    }
    // libcurl would otherwise label every body as a form and may ask for 100-continue.
    if (send_body && !has_content_type) raw_list = curl_slist_append(raw_list, "Content-Type:");
    raw_list = curl_slist_append(raw_list, "Expect:");
    // libcurl does not copy the list, so this owner must live past curl_easy_perform.
    std::unique_ptr<curl_slist, CurlListDeleter> header_list(raw_list);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());

    CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // Status 0 means no answer arrived, which is an error. Once a status is known, a failed
    // transfer becomes a response with read_error further down.
    if (rc != CURLE_OK && status == 0) {
      std::string msg = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
      ErrorKind kind = rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::Timeout
                       : IsTlsError(rc)               ? ErrorKind::Tls
                                                      : ErrorKind::Network;
      return Fail(kind, msg);
    }

    HttpResponse response;
    response.status = status;
    response.headers = std::move(sink.headers);
    response.body = std::move(sink.body);
    response.url = url;
    // Must come before the rc test: the short return from WriteBody also makes rc an error, and
    // the caller would get libcurl's write failure instead of the size limit.
    if (sink.too_large) {
      response.read_error = "the answer is larger than " + std::to_string(request.max_body) + " bytes";
      return response;
    }
    if (rc != CURLE_OK) {
      response.read_error = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
      return response;
    }

    bool is_redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    if (!is_redirect || request.max_redirects <= 0) return response;
    char* location = nullptr;
    // libcurl resolves a relative Location against the current address. The text belongs to the
    // handle, which dies at the end of this pass, hence the copy in next.
    curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
    if (!location || !*location) return response;
    // With max_redirects 10, the tenth redirect is still followed and the eleventh fails.
    if (++redirects > request.max_redirects) {
      return Fail(ErrorKind::Network, "stopped after " + std::to_string(request.max_redirects) + " redirects");
    }
    std::string next(location);
    if (!RedirectKeepsMethod(status) && method != "HEAD") {
      method = "GET";
      send_body = false;
    }
    // Compared with the origin of the first address, not the previous hop. send_auth is never set
    // back, so a chain that leaves the origin and returns stays without Authorization.
    if (UrlOrigin(next) != origin) send_auth = false;
    url = std::move(next);
  }
}

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool IsUnreserved(unsigned char ch) {
  return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_' ||
         ch == '.' || ch == '~';
}

// Takes an unsigned char because a negative char would index outside kHex. "/" is 0x2F and becomes
// "%2F".
void AppendEscaped(std::string& out, unsigned char ch) {
  out += '%';
  out += kHex[ch >> 4];
  out += kHex[ch & 15];
}

}  // namespace

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 3);
  for (unsigned char ch : s) {
    if (IsUnreserved(ch)) {
      out += static_cast<char>(ch);
    } else if (ch == ' ') {
      out += '+';
    } else {
      AppendEscaped(out, ch);
    }
  }
  return out;
}

// "a/b c" becomes "a%2Fb%20c". A blank cannot be "+" here, since "+" is kept and stands for itself
// in a path.
std::string PathEscape(std::string_view s) {
  static constexpr std::string_view kKeep = "!$&'()*+,;=:@";
  std::string out;
  out.reserve(s.size() * 3);
  for (unsigned char ch : s) {
    if (IsUnreserved(ch) || kKeep.find(static_cast<char>(ch)) != std::string_view::npos) {
      out += static_cast<char>(ch);
    } else {
      AppendEscaped(out, ch);
    }
  }
  return out;
}

std::string PercentDecode(std::string_view s, bool plus_is_blank) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+' && plus_is_blank) {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> FormDecode(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  // Splitting happens before decoding, so an escaped "%26" stays inside its value. Empty parts, as
  // in "a&&b", are skipped, and "a=b=c" splits at the first "=" into "a" and "b=c".
  while (start <= text.size()) {
    size_t end = text.find('&', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = text.substr(start, end - start);
    if (!part.empty()) {
      auto eq = part.find('=');
      out.emplace_back(PercentDecode(part.substr(0, eq), true),
                       eq == std::string_view::npos ? std::string() : PercentDecode(part.substr(eq + 1), true));
    }
    start = end + 1;
  }
  return out;
}

std::string FormEncode(std::vector<std::pair<std::string, std::string>> pairs) {
  // Sorts the function's own copy by the unescaped keys, leaving the caller's list in its order.
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : pairs) {
    // An empty out reliably marks the first pair, since even an empty key and value write "=".
    if (!out.empty()) out += '&';
    out += QueryEscape(k);
    out += '=';
    out += QueryEscape(v);
  }
  return out;
}

}  // namespace kez::net
