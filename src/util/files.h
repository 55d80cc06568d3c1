// File helpers: private folders and files (0700/0600), atomic writes, private temporary
// files, and turning an outside name (attachment name, address) into a safe file name.
#pragma once
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "util/result.h"

namespace kez {

namespace fs = std::filesystem;

// Creates the folder and missing parents with mode 0700.
Status MakePrivateDirs(const fs::path& dir);
Result<std::string> ReadFile(const fs::path& path);
// Writes through a temporary file in the same folder and renames it into place (mode 0600).
// `durable` false skips the fsync, for caches that can be fetched again (message files).
Status WriteFileAtomic(const fs::path& path, std::string_view data, bool durable = true);
// The same with the content written by `write` into the temporary file's descriptor, for content
// streamed from elsewhere; an error from `write` leaves nothing behind.
Status WriteFileAtomicWith(const fs::path& path, const std::function<Status(int fd)>& write, bool durable = true);
// Writes all of `data` to `fd`; `what` names the file in the error.
Status WriteAll(int fd, std::string_view data, const std::string& what);
// A new empty file from mkstemp in `dir` (created 0700 if missing); the caller removes it.
Result<fs::path> MakeTempFile(const fs::path& dir, std::string_view prefix);
// Writes `data` into a file of `dir` that did not exist before (created exclusively, no link
// followed, mode 0600), named `name_for(n)` for the attempt n = 0, 1, ...: a name already taken
// moves on to the next attempt, at most `attempts` of them. The path written, or the error: the
// system's error text when no file could be created (`*created` false), else the write's error,
// the file removed again (`*created` true).
Result<fs::path> WriteNewFile(const fs::path& dir, const std::function<std::string(int attempt)>& name_for,
                              std::string_view data, int attempts = 1000, bool* created = nullptr);
// Longest name, in bytes, given to a file named after an outside name (an attachment's): the
// file system's limit of 255 less room for what writers add around it (the temporary
// "." + name + ".XXXXXX" of an atomic write, a counter, a prefix of digits).
inline constexpr size_t kMaxStoredFileName = 200;
// `name` shortened to at most `max_bytes` bytes: the part before the extension is cut on a
// UTF-8 character boundary and the extension (up to 32 bytes) kept. Shorter names come back
// as they are.
std::string FitFileName(std::string_view name, size_t max_bytes = kMaxStoredFileName);
// Keeps the last element of an outside name, drops separators, control characters and
// leading dots, and fits it to kMaxStoredFileName; never empty ("file" stands in).
std::string SafeFileName(std::string_view name);

// A read-write file of `dir` (created 0700 if missing) that has no name: created by mkstemp and
// unlinked at once, so it is gone when the last descriptor closes, a crash included.
class UnnamedFile {
 public:
  static Result<UnnamedFile> Create(const fs::path& dir);
  UnnamedFile() = default;
  UnnamedFile(UnnamedFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UnnamedFile& operator=(UnnamedFile&& o) noexcept;
  ~UnnamedFile();
  int fd() const { return fd_; }

 private:
  explicit UnnamedFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Removes a path when it goes out of scope.
class TempPath {
 public:
  explicit TempPath(fs::path p = {}) : p_(std::move(p)) {}
  ~TempPath() {
    std::error_code ec;
    if (!p_.empty()) fs::remove_all(p_, ec);
  }
  TempPath(const TempPath&) = delete;
  TempPath& operator=(const TempPath&) = delete;
  const fs::path& path() const { return p_; }
  fs::path Release() { return std::exchange(p_, {}); }

 private:
  fs::path p_;
};

}  // namespace kez
