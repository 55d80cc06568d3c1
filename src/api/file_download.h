// What the upload and download handlers of stored files share: the web-session login of the
// download addresses outside /api, reading an upload's file part, and answering a stored file
// as a download with headers a browser cannot be tricked by.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/multipart.h"
#include "http/request.h"
#include "util/result.h"

namespace kez::http {
class Router;
}

namespace kez::api {

// Binds the routes of an uploaded-file controller: "post:Post", "get:GetOne" (under /api and at
// its download address), "delete:Delete", and "get:GetAll" and "put:Put", which answer nothing
// of their own.
Status BindStoredFileRoutes(http::Router& router, std::string_view controller, http::Handler post,
                            http::Handler get_one, http::Handler remove);

// The service id of the user whose unexpired login the caller's web session holds, else none.
// The download addresses outside /api carry no bearer token and rely on this alone.
std::optional<int64_t> SessionLoginUser(http::Request& req);
// 401 with the access-token error body.
void AnswerInvalidAccessToken(http::Response& resp);
// Whether the request came in under /api (its access filter passed) rather than through a
// download address that the browser opens with its session cookie.
bool UnderApi(const http::Request& req);

// The file part "file" and the form values of an upload, each file at most `max_file_bytes`.
struct UploadForm {
  enum class Outcome { Ok, Missing, TooLarge, Unreadable } outcome = Outcome::Missing;
  std::vector<http::MultipartPart> parts;
  // The part "file" with a file name (there is one for Ok).
  const http::MultipartPart* File() const;
  // A form value: its part, else the query or form body ("" when absent).
  std::string Value(const http::Request& req, std::string_view name) const;
};
UploadForm ReadUploadForm(const http::Request& req, size_t max_file_bytes);

// The upload form of a request with the configured attachment limit, or none when it carries
// no usable file: the refusal (400 "upload" body) is answered then.
std::optional<UploadForm> ReadUploadOrRefuse(const http::Request& req, http::Response& resp);

// The largest file part an upload may carry for a limit in MiB (a file of exactly the limit
// passes).
size_t UploadCapBytes(double limit_mib);
// The user a stored-file request acts for: under /api the logged-in user the access filter made
// current, at a download address the user of the session's login; none answers 401.
std::optional<int64_t> RequestUser(http::Request& req);
// 400 {"error": "upload", "error_description": text}.
void AnswerUploadError(http::Response& resp, const std::string& description);
// The texts of the upload refusals.
inline constexpr const char* kFileMissing = "File is missing.";
inline constexpr const char* kFileTooLarge = "File size exceed(25 MB).";
inline constexpr const char* kUploadFailed = "File upload failed.";
// 200 {"attachment": {"id", "file_name", "x_attachment_id", "inline", "file_size"}}, the size
// read from the stored file (0 when it cannot be read).
void AnswerUploaded(http::Response& resp, int64_t id, const std::string& file_name, const std::string& x_attachment_id,
                    int inline_value, const std::string& path);
// An "inline" form value as a whole number (0 when it is none or out of range).
int InlineValue(const std::string& text);

// "attachment; filename=\"...\"; filename*=UTF-8''...": the quoted name is the name without
// quotes, backslashes, CR, LF and other controls, each byte beyond ASCII as "_"; the extended
// one carries the whole name percent-encoded, so no stored name can end or split the header.
std::string AttachmentDisposition(std::string_view file_name);
// The sniffed type of a download's first bytes, except that markup a browser would run
// (HTML, XML) goes as "application/octet-stream".
std::string DownloadContentType(std::string_view data);

// Answers the file at `path` as a download named `file_name`: 200 with the download headers
// (replacing the no-cache ones) and the file named for the server to send in chunks, or, when
// the file cannot be read, 404 with {"Op", "Err"} (the failed operation and the system's error
// number, never the path).
void AnswerFileDownload(http::Response& resp, const std::string& path, const std::string& file_name);

}  // namespace kez::api
