// Download answers and the web-session check of the download addresses.
#include "api/file_download.h"

#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>

#include "api/handler_support.h"
#include "http/routes.h"
#include "http/session.h"
#include "outgoing/sync_send.h"
#include "store/oauth_access_token.h"
#include "util/clock.h"
#include "util/sniff.h"
#include "util/text.h"

namespace kez::api {

Status BindStoredFileRoutes(http::Router& router, std::string_view controller, http::Handler post,
                            http::Handler get_one, http::Handler remove) {
  // The two shared GET and PUT slots at the end take EmptyHandler, so a controller supplies just
  // the three handlers that do work; each is moved, as it is used once.
  KEZ_CHECK(router.Bind(controller, "post:Post", std::move(post)));
  KEZ_CHECK(router.Bind(controller, "get:GetOne", std::move(get_one)));
  KEZ_CHECK(router.Bind(controller, "delete:Delete", std::move(remove)));
  KEZ_CHECK(router.Bind(controller, "get:GetAll", EmptyHandler));
  return router.Bind(controller, "put:Put", EmptyHandler);
}

std::optional<int64_t> SessionLoginUser(http::Request& req) {
  auto session = req.FindSession();
  if (!session) return std::nullopt;
  auto login = session->Get<store::OauthAccessToken>(http::kCurrentAccessTokenKey);
  // A stored login without a positive id and owner counts as no login, so callers never get a user
  // id of 0 or below.
  if (!login || login->Id <= 0 || login->ResourceOwnerId <= 0) return std::nullopt;
  // The login ends at the exact second of its expiry: created at 1000 with a lifetime of 3600, it
  // is refused from 4600 on. The cast makes the sum 64-bit.
  if (Clock::System()->UnixSeconds() >= static_cast<int64_t>(login->CreatedAt) + login->ExpiresIn) return std::nullopt;
  return login->ResourceOwnerId;
}

void AnswerInvalidAccessToken(http::Response& resp) {
  resp.Json(401, http::ValidationError{"invalid_access_token", "The access token is invalid"}.ToJson());
}

bool UnderApi(const http::Request& req) {
  auto segments = http::PathSegments(req.path);
  // The whole first segment is compared, so a path under "/apiary" does not count as "/api".
  return !segments.empty() && segments.front() == "api";
}

std::string UploadForm::Value(const http::Request& req, std::string_view name) const {
  // A part wins over a query or body value of the same name, even when the part is empty.
  if (const auto* p = http::FindPart(parts, name)) return p->data;
  return req.Input(name);
}

UploadForm ReadUploadForm(const http::Request& req, size_t max_file_bytes) {
  UploadForm form;
  auto parts = http::ReadMultipart(req, max_file_bytes);
  // The error kind alone selects the outcome: Invalid is taken as a file over the cap, Io as a
  // failed read, and other kinds as no file.
  if (!parts) {
    switch (parts.error().kind) {
      case ErrorKind::Invalid: form.outcome = UploadForm::Outcome::TooLarge; break;
      case ErrorKind::Io: form.outcome = UploadForm::Outcome::Unreadable; break;
      default: form.outcome = UploadForm::Outcome::Missing; break;
    }
    return form;
  }
  form.parts = std::move(*parts);
  // A form that parsed but has no file part keeps its default outcome, Missing, along with its
  // parts.
  if (form.File()) form.outcome = UploadForm::Outcome::Ok;
  return form;
}

const http::MultipartPart* UploadForm::File() const {
  for (const auto& p : parts) {
    // A "file" field without a file name is an ordinary form value and is skipped; the first match
    // wins. The pointer refers into parts and lasts only as long as that element.
    if (p.name == "file" && !p.filename.empty()) return &p;
  }
  return nullptr;
}

std::optional<UploadForm> ReadUploadOrRefuse(const http::Request& req, http::Response& resp) {
  UploadForm form = ReadUploadForm(req, UploadCapBytes(outgoing::MaxAttachmentMib()));
  switch (form.outcome) {
    case UploadForm::Outcome::Ok: return form;
    case UploadForm::Outcome::TooLarge: AnswerUploadError(resp, kFileTooLarge); break;
    case UploadForm::Outcome::Unreadable: AnswerUploadError(resp, kUploadFailed); break;
    case UploadForm::Outcome::Missing: AnswerUploadError(resp, kFileMissing); break;
  }
  // The response is already filled here, so a caller that gets none must simply return.
  return std::nullopt;
}

size_t UploadCapBytes(double limit_mib) {
  // 25 gives 26214400 bytes and 0.5 gives 524288. Negative limits must be caught before the cast,
  // since converting a negative double to size_t is undefined.
  return limit_mib <= 0 ? 0 : static_cast<size_t>(limit_mib * 1048576.0);
}

std::optional<int64_t> RequestUser(http::Request& req) {
  if (UnderApi(req)) return store::GetCurrentKezUserId();
  return SessionLoginUser(req);
}

void AnswerUploadError(http::Response& resp, const std::string& description) {
  AnswerError(resp, 400, "upload", description);
}

void AnswerUploaded(http::Response& resp, int64_t id, const std::string& file_name, const std::string& x_attachment_id,
                    int inline_value, const std::string& path) {
  std::error_code ec;
  // The error_code overload does not throw; on failure it returns the largest possible value, so
  // ec is checked below before the size is reported.
  auto size = std::filesystem::file_size(path, ec);
  nlohmann::ordered_json a{{"id", id},
                           {"file_name", file_name},
                           {"x_attachment_id", x_attachment_id},
                           {"inline", inline_value},
                           {"file_size", ec ? 0 : size}};
  AnswerJson(resp, 200, {{"attachment", a}});
}

int InlineValue(const std::string& text) {
  const int64_t v = WholeNumber(text);
  // The range is checked before narrowing; otherwise 4294967297 would typically wrap to 1 instead
  // of giving 0.
  return v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max() ? static_cast<int>(v) : 0;
}

std::string AttachmentDisposition(std::string_view file_name) {
  std::string plain, encoded;
  static const char* hex = "0123456789ABCDEF";
  // The bytes must be unsigned: with a signed char, those from 0x80 up would be negative, miss the
  // test below and index hex out of bounds. For é"a.txt in UTF-8, plain becomes __a.txt and
  // encoded becomes %C3%A9%22a.txt.
  for (unsigned char c : file_name) {
    if (c >= 0x80) {
      plain += '_';
    } else if (c >= 0x20 && c != 0x7F && c != '"' && c != '\\') {
      plain += static_cast<char>(c);
    }
    // RFC 5987 attr-char: letters, digits and !#$&+-.^_`|~ go as they are.
    if (std::isalnum(c) || std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos) {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += hex[c >> 4];
      encoded += hex[c & 0xF];
    }
  }
  return "attachment; filename=\"" + plain + "\"; filename*=UTF-8''" + encoded;
}

std::string DownloadContentType(std::string_view data) {
  std::string type = SniffContentType(data);
  // Parameters are cut off for the comparison only, so "text/html; charset=utf-8" matches as
  // "text/html". The "xml" search also catches types such as "image/svg+xml".
  const std::string essence = ToLower(Trim(type.substr(0, type.find(';'))));
  if (essence == "text/html" || essence == "text/xml" || essence.find("xml") != std::string::npos) {
    return "application/octet-stream";
  }
  return type;
}

namespace {

// The first bytes of a stored file (enough to tell its type), or the failed operation ("open" or
// "read") and its error number.
struct FileStart {
  std::string bytes;
  uint64_t size = 0;
  // Null means the read succeeded; callers test this field, not err.
  const char* op = nullptr;
  int err = 0;
};
FileStart ReadFileStart(const std::string& path) {
  FileStart r;
  if (path.empty()) return {{}, 0, "open", ENOENT};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {{}, 0, "open", errno};
  struct stat st {};
  // A directory can be opened read-only without error, so it is only caught here and reported as
  // EISDIR.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    r = {{}, 0, "read", S_ISDIR(st.st_mode) ? EISDIR : errno ? errno : EINVAL};
  } else {
    r.size = static_cast<uint64_t>(st.st_size);
    char head[512];
    for (;;) {
      const ssize_t n = ::pread(fd, head, sizeof head, 0);
      // An interrupted read is retried; any other result ends the loop. An empty file gives 0
      // bytes and still succeeds.
      if (n < 0 && errno == EINTR) continue;
      // errno is saved into the result before the close below can overwrite it.
      if (n < 0) r = {{}, 0, "read", errno};
      else r.bytes.assign(head, static_cast<size_t>(n));
      break;
    }
  }
  ::close(fd);
  return r;
}

}  // namespace

void AnswerFileDownload(http::Response& resp, const std::string& path, const std::string& file_name) {
  FileStart file = ReadFileStart(path);
  // Failure is answered before any download header is set, so the 404 carries none of them.
  if (file.op) return AnswerJson(resp, 404, nlohmann::ordered_json{{"Op", file.op}, {"Err", file.err}});
  resp.SetHeader("Content-Type", DownloadContentType(file.bytes));
  // Keeps the browser to the declared type; without it, markup sent as "application/octet-stream"
  // could be sniffed back into a page.
  resp.SetHeader("X-Content-Type-Options", "nosniff");
  resp.SetHeader("Content-Description", "File Transfer");
  resp.SetHeader("Content-Disposition", AttachmentDisposition(file_name));
  resp.SetHeader("Expires", "0");
  resp.SetHeader("Cache-Control", "must-revalidate");
  resp.SetHeader("Pragma", "public");
  // This size was taken when the file's start was read, while the body is read later from the
  // path, so a stored file must not change in between.
  resp.SetHeader("Content-Length", std::to_string(file.size));
  resp.status = 200;
  // The server sends the file in chunks (attachments reach 25 MiB).
  resp.body.clear();
  resp.file = path;
  resp.done = true;
}

}  // namespace kez::api
