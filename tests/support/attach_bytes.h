// An attachment made from bytes the way the program attaches every file: written to a file of
// its own, read back by Message::Attach, the file then removed.
#pragma once
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "mime/message.h"
#include "util/files.h"
#include "util/result.h"

namespace kez::testsupport {

inline Status AttachBytes(mime::Message& m, const std::string& file_name, const std::string& data,
                          bool inline_part = false, const std::string& display_name = "",
                          const std::string& attachment_id = "") {
  static std::atomic<int> n{0};
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() /
                       ("kez-attach-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Fail(ErrorKind::Io, "attachment folder: " + ec.message());
  const fs::path path = dir / file_name;
  Status st = WriteFileAtomic(path, data, false);
  if (st) st = m.Attach(path.string(), display_name, attachment_id, inline_part);
  fs::remove_all(dir, ec);
  return st;
}

}  // namespace kez::testsupport
