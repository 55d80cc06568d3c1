// Downloads into files: one GET through the HTTPS client, stored only when the answer is a whole
// 2xx body within the size limit.
#pragma once
#include <chrono>
#include <cstddef>
#include <string>

#include "util/result.h"

namespace kez::net {

// Largest body SaveRemoteFile stores by default.
inline constexpr size_t kMaxRemoteFileSize = 50u << 20;

struct DownloadOptions {
  size_t max_size = kMaxRemoteFileSize;
  std::chrono::milliseconds timeout{std::chrono::seconds(120)};
  // As HttpRequest::allow_plain_http: only tests against their own loopback servers set it.
  bool allow_plain_http = false;
  // Redirects followed; 0 keeps the download on the address given (a redirect answer fails it).
  int max_redirects = 10;
};

// GET of an http(s) URL whose 2xx body is written to `path` (created or truncated). Any other
// scheme, a non-2xx answer, a body cut short or one over `max_size` fails and leaves the file
// untouched.
Status SaveRemoteFile(const std::string& path, const std::string& url, const DownloadOptions& options = {});

}  // namespace kez::net
