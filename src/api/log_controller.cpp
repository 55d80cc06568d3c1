// The diagnostics download: the log is packed in memory, so no temporary copy of it (which may
// hold addresses and server names) is ever left on disk.
#include "api/log_controller.h"

#include <zip.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include "http/routes.h"
#include "util/log.h"

namespace kez::api {
namespace {

// Packs the log file into a zip with a single entry and answers with it as a download.
// ZipSingleFile reads the whole file, has libzip build the archive in a buffer source, and reopens
// that source after the close to copy the bytes out. The route handler runs this on each request
// and answers a failure as 404 with a JSON error. Log and archive are both held in memory, so the
// cost grows with the log.
std::string ZipError(zip_error_t* e) { return zip_error_strerror(e); }

// "application/zip" for an archive's local-header signature, as content sniffing finds it.
std::string SniffedType(const std::string& bytes) {
  // Searching backwards from position 0 can match only at the start, so this is a prefix test that
  // does not scan the archive.
  if (bytes.rfind(std::string("PK\x03\x04", 4), 0) == 0) return "application/zip";
  return "application/octet-stream";
}

}  // namespace

Result<std::string> ZipSingleFile(const std::filesystem::path& file, const std::string& entry_name) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return Fail(ErrorKind::NotFound, "open " + file.string() + ": " + std::strerror(errno));
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Fail(ErrorKind::Io, "read " + file.string() + ": " + std::strerror(errno));

  zip_error_t err;
  zip_error_init(&err);
  // The archive is written into a growing memory buffer; `target` is kept so the bytes can be
  // read back after the close.
  zip_source_t* target = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (!target) {
    std::string m = ZipError(&err);
    zip_error_fini(&err);
    return Fail(ErrorKind::Io, m);
  }
  zip_source_keep(target);
  // Drops the reference taken by zip_source_keep on every return. The other one belongs to the
  // archive once it is open and goes with its close or discard.
  std::unique_ptr<zip_source_t, decltype(&zip_source_free)> keep(target, zip_source_free);
  zip_t* za = zip_open_from_source(target, ZIP_TRUNCATE, &err);
  if (!za) {
    std::string m = ZipError(&err);
    zip_error_fini(&err);
    return Fail(ErrorKind::Io, m);
  }
  zip_error_fini(&err);
  // The message is copied first because zip_discard frees za along with its error text. A failed
  // zip_close leaves za open, so that case comes through here too.
  auto fail = [&](const std::string& what) -> Result<std::string> {
    std::string m = what + ": " + zip_strerror(za);
    zip_discard(za);
    return Fail(ErrorKind::Io, m);
  };
  // The final 0 means libzip does not own these bytes. It reads them during zip_close, so content
  // must stay alive and unchanged until then.
  zip_source_t* entry = zip_source_buffer(za, content.data(), content.size(), 0);
  if (!entry) return fail("entry source");
  zip_int64_t idx = zip_file_add(za, entry_name.c_str(), entry, ZIP_FL_ENC_UTF_8);
  if (idx < 0) {
    // The archive takes over entry only when zip_file_add succeeds; after that it must not be
    // freed here.
    zip_source_free(entry);
    return fail("add entry");
  }
  if (zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 0) != 0) return fail("compression");
  // A constant time and date keep the moment of the download out of the entry.
  if (zip_file_set_dostime(za, static_cast<zip_uint64_t>(idx), 0, 0, 0) != 0) return fail("entry time");
  if (zip_close(za) != 0) return fail("close archive");

  if (zip_source_open(target) != 0) return Fail(ErrorKind::Io, "Log file download failed");
  std::string out;
  char buf[4096];
  for (;;) {
    // A 10000-byte archive arrives as 4096, 4096 and 1808 bytes, and then 0 ends the loop.
    zip_int64_t n = zip_source_read(target, buf, sizeof buf);
    if (n < 0) {
      zip_source_close(target);
      return Fail(ErrorKind::Io, "Log file download failed");
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  zip_source_close(target);
  return out;
}

Status BindLogRoutes(http::Router& router, std::function<std::filesystem::path()> log_dir, std::string version) {
  return router.Bind("LogController", "get:Download",
                     [log_dir = std::move(log_dir), version = std::move(version)](http::Request&, http::Response& resp) {
                       const std::string name = "Diagnostics-info-Desktop-v" + version + ".zip";
                       // The folder is asked for on each request, while the version was fixed when
                       // the route was bound.
                       auto zip = ZipSingleFile(log_dir() / "kez.log", "kez.log");
                       if (!zip) {
                         log::Error("[log download]", zip.error().message);
                         resp.Json(404, http::ValidationError{"file_not_found", zip.error().message}.ToJson());
                         return;
                       }
                       resp.SetHeader("Content-Type", SniffedType(*zip));
                       resp.SetHeader("Content-Description", "File Transfer");
                       resp.SetHeader("Content-Disposition", "attachment; filename=\"" + name + "\"");
                       resp.SetHeader("Expires", "0");
                       resp.SetHeader("Cache-Control", "must-revalidate");
                       resp.SetHeader("Pragma", "public");
                       // The size must be taken before the body is moved out of zip below.
                       resp.SetHeader("Content-Length", std::to_string(zip->size()));
                       resp.status = 200;
                       resp.body = std::move(*zip);
                       resp.done = true;
                     });
}

}  // namespace kez::api
