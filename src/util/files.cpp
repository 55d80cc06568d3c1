// File helpers.
#include "util/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kez {

// Creates private folders, reads whole files, writes new or replaced files, and makes names fit
// the file system. An atomic write goes from WriteFileAtomic to WriteFileAtomicWith, which calls
// back into WriteAll on a temporary file and then renames it over the target; FitFileName keeps
// that temporary name short enough. UnnamedFile::Create and MakeTempFile make their folder first,
// while WriteFileAtomicWith and WriteNewFile expect it to exist. A folder that already exists
// keeps the mode it has.
Status MakePrivateDirs(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return Ok();
  fs::create_directories(dir, ec);
  if (ec) return Fail(ErrorKind::Io, "mkdir " + dir.string() + ": " + ec.message());
  ::chmod(dir.c_str(), 0700);
  return Ok();
}

Result<std::string> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(ErrorKind::Io, "open " + path.string() + ": " + std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Status WriteAll(int fd, std::string_view data, const std::string& what) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 sets no errno, so EIO stands in for it; retrying instead could loop
    // forever.
    if (n <= 0) return Fail(ErrorKind::Io, "write " + what + ": " + std::strerror(n < 0 ? errno : EIO));
    off += static_cast<size_t>(n);
  }
  return Ok();
}

Status WriteFileAtomic(const fs::path& path, std::string_view data, bool durable) {
  return WriteFileAtomicWith(path, [&](int fd) { return WriteAll(fd, data, path.string()); }, durable);
}

Status WriteFileAtomicWith(const fs::path& path, const std::function<Status(int fd)>& write, bool durable) {
  fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  // The temporary name must itself fit the file system's limit, whatever the final name.
  constexpr size_t kNameMax = 255, kTempAdds = 8;  // "." and ".XXXXXX"
  // At its longest the name is 1 + 247 + 7 = 255 bytes. It lies in the target's own folder because
  // rename cannot cross file systems.
  std::string tmpl =
      (dir / ("." + FitFileName(path.filename().string(), kNameMax - kTempAdds) + ".XXXXXX")).string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return Fail(ErrorKind::Io, "create " + tmpl + ": " + std::strerror(errno));
  if (auto st = write(fd); !st) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return st;
  }
  if ((durable && ::fsync(fd) != 0) || ::close(fd) != 0) {
    ::unlink(tmpl.c_str());
    return Fail(ErrorKind::Io, "write " + path.string() + ": " + std::strerror(errno));
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    // Saved first, because the unlink may overwrite errno.
    std::string err = std::strerror(errno);
    ::unlink(tmpl.c_str());
    return Fail(ErrorKind::Io, "rename " + path.string() + ": " + err);
  }
  return Ok();
}

Result<UnnamedFile> UnnamedFile::Create(const fs::path& dir) {
  KEZ_CHECK(MakePrivateDirs(dir));
  std::string tmpl = (dir / ".unnamed-XXXXXX").string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return Fail(ErrorKind::Io, "create temporary file in " + dir.string() + ": " + std::strerror(errno));
  ::unlink(tmpl.c_str());
  return UnnamedFile(fd);
}

UnnamedFile& UnnamedFile::operator=(UnnamedFile&& o) noexcept {
  // Without this test, self-assignment would close the descriptor being kept. The source is left
  // with -1, so its destructor closes nothing.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

UnnamedFile::~UnnamedFile() {
  if (fd_ >= 0) ::close(fd_);
}

// Only the path is returned, so the descriptor is closed while the empty file stays to hold the
// name.
Result<fs::path> MakeTempFile(const fs::path& dir, std::string_view prefix) {
  KEZ_CHECK(MakePrivateDirs(dir));
  std::string tmpl = (dir / (std::string(prefix) + "XXXXXX")).string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return Fail(ErrorKind::Io, "create temporary file: " + std::string(std::strerror(errno)));
  ::close(fd);
  return fs::path(tmpl);
}

Result<fs::path> WriteNewFile(const fs::path& dir, const std::function<std::string(int attempt)>& name_for,
                              std::string_view data, int attempts, bool* created) {
  if (created) *created = false;
  fs::path path;
  int fd = -1;
  // Starting at EEXIST lets the loop begin. Only that error leads to another name, and with zero
  // attempts it is the error reported.
  int err = EEXIST;
  for (int n = 0; n < attempts && fd < 0 && err == EEXIST; ++n) {
    path = dir / name_for(n);
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    err = fd < 0 ? errno : 0;
  }
  if (fd < 0) return Fail(ErrorKind::Io, std::strerror(err));
  if (created) *created = true;
  Status written = WriteAll(fd, data, path.filename().string());
  // The close runs whatever the write gave, but its error is recorded only after a successful
  // write, so the first failure is the one reported.
  if (::close(fd) != 0 && written) written = Fail(ErrorKind::Io, "write " + path.filename().string() + ": " + std::strerror(errno));
  if (!written) {
    ::unlink(path.c_str());
    return Fail(written.error());
  }
  return path;
}

std::string SafeFileName(std::string_view name) {
  size_t cut = name.find_last_of("/\\");
  if (cut != std::string_view::npos) name = name.substr(cut + 1);
  std::string out;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\' || c == ':') continue;
    out += static_cast<char>(c);
  }
  // Runs after the control characters are dropped, so dots that stood behind them go too. "x/..
  // a:b.txt" comes out as "ab.txt".
  size_t lead = out.find_first_not_of(". ");
  out = lead == std::string::npos ? "" : out.substr(lead);
  if (out.empty()) out = "file";
  return FitFileName(out);
}

std::string FitFileName(std::string_view name, size_t max_bytes) {
  if (name.size() <= max_bytes) return std::string(name);
  constexpr size_t kMaxExtension = 32;
  size_t dot = name.rfind('.');
  std::string_view ext;
  if (dot != std::string_view::npos && dot > 0 && name.size() - dot <= std::min(kMaxExtension, max_bytes / 2))
    ext = name.substr(dot);
  // A 300-byte ASCII name ending in ".pdf" keeps 196 bytes plus the extension under the default
  // limit of 200. Capping the extension at half of max_bytes keeps this subtraction from wrapping.
  size_t cut = max_bytes - ext.size();
  // Back to the first byte of a character, so no character is left half written.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut)) + std::string(ext);
}

}  // namespace kez
