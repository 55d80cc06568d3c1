// The download helper on the HTTPS client.
#include "net/download.h"

#include "net/http_client.h"
#include "util/files.h"
#include "util/text.h"

namespace kez::net {

// Holds the whole body in memory and hands it to WriteFileAtomic only after status, size and
// completeness have been checked, so a failed download never gets as far as the write.
Status SaveRemoteFile(const std::string& path, const std::string& url, const DownloadOptions& options) {
  std::string lower = ToLower(url);
  if (!lower.starts_with("https://") && !lower.starts_with("http://"))
    return Fail(ErrorKind::Invalid, "download: only http and https addresses are fetched");
  HttpRequest req;
  req.url = url;
  req.timeout = options.timeout;
  req.max_body = options.max_size + 1;  // one byte more tells an oversized file from one at the cap
  req.allow_plain_http = options.allow_plain_http;
  req.max_redirects = options.max_redirects;
  auto resp = Perform(req);
  if (!resp) return Fail(resp.error());
  if (resp->status < 200 || resp->status > 299)
    return Fail(ErrorKind::Protocol, Sprintf("download: the server answered %d", resp->status));
  // Tested before read_error so that a transfer stopped by the cap is reported as too large. With
  // max_size 100 the client accepts 101 bytes without a read_error, and only this test refuses
  // them.
  if (resp->body.size() > options.max_size)
    return Fail(ErrorKind::Invalid, Sprintf("download: the file is larger than %d bytes", options.max_size));
  if (!resp->read_error.empty()) return Fail(ErrorKind::Network, "download: " + resp->read_error);
  return WriteFileAtomic(path, resp->body);
}

}  // namespace kez::net
