// Key export through the key-export program.
#include "crypto/key_export.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/files.h"
#include "util/log.h"
#include "util/process.h"

namespace kez::crypto {

// Exports keys by running a separate program that writes the key to a file in a private temporary
// folder, then reads that file back. Public and private exports both go through ExportInto, which
// creates and locks the folder, and ExecuteCommand, which starts the program and passes the
// passphrase on standard input. The clean-up of leftovers looks for the same folder prefix and
// uses the same lock to tell an abandoned folder from one in use. The default program lies next to
// the running executable; if that path cannot be read the result is empty, and ExecuteCommand
// refuses a path that is not absolute.
std::filesystem::path DefaultKeyExportProgram() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return self.parent_path() / "kez-keyexport";
}

namespace {
// Used both to create folders and to find leftovers. After a change, folders left under the old
// prefix would no longer be found.
constexpr std::string_view kExportFolderPrefix = "kez-keyexport-";
}  // namespace

// Searches the directory in which ExportInto creates its folders; 0 when the system names none.
size_t RemoveKeyExportLeftovers() {
  std::error_code ec;
  auto temp = std::filesystem::temp_directory_path(ec);
  return ec ? 0 : RemoveKeyExportLeftovers(temp);
}

size_t RemoveKeyExportLeftovers(const std::filesystem::path& temp_dir) {
  size_t removed = 0;
  std::error_code ec;
  // The error-code forms keep the iteration from throwing: an unreadable directory gives 0, and an
  // error on the way ends the loop with the count so far.
  for (std::filesystem::directory_iterator it(temp_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto path = it->path();
    if (!path.filename().string().starts_with(kExportFolderPrefix)) continue;
    // Only a real folder of this user: never a link, never someone else's folder.
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Links and plain files already fail to open because of O_NOFOLLOW and O_DIRECTORY.
    if (fd < 0) continue;
    struct stat st {};
    // An export still running (another instance of this user's) holds its folder's lock; a
    // killed one holds nothing.
    const bool leftover = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
                          ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    // The descriptor stays open until after the removal, so the lock is held while the folder is
    // being deleted.
    if (leftover) {
      std::error_code rm;
      std::filesystem::remove_all(path, rm);
      if (rm) {
        log::Error("[keyexport] cannot remove a leftover export folder:", path.string(), rm.message());
      } else {
        ++removed;
      }
    }
    ::close(fd);
  }
  if (removed) log::Info("[keyexport] removed leftover export folders:", removed);
  return removed;
}

Result<std::string> KeyExportTool::ExportInto(const std::string& prefix, std::vector<std::string> args,
                                              const std::string& input, bool secret) const {
  // A private folder of our own, so nobody else can open the key while the program writes it.
  std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(kExportFolderPrefix) + "XXXXXX")).string();
  // mkdtemp replaces the six X in place, so from here on tmpl holds the real path.
  if (!::mkdtemp(tmpl.data())) {
    std::string e = std::string("cannot create temporary folder: ") + std::strerror(errno);
    log::ConsoleLine(log::ConsoleStream::kStderr, e);
    return Fail(ErrorKind::Io, e);
  }
  // Declared before the lock: destructors run in reverse order, so the lock is closed first.
  TempPath dir{std::filesystem::path(tmpl)};
  ::chmod(tmpl.c_str(), 0700);
  // Held while the export runs, so that a start-up clean-up elsewhere leaves the folder alone;
  // released (before the folder goes) on every path, and by the system after a kill.
  struct FolderLock {
    int fd;
    ~FolderLock() {
      if (fd >= 0) ::close(fd);
    }
  } lock{::open(tmpl.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (lock.fd >= 0) ::flock(lock.fd, LOCK_EX);
  auto file = MakeTempFile(dir.path(), prefix);
  if (!file) {
    log::ConsoleLine(log::ConsoleStream::kStderr, file.error().message);
    return Fail(file.error());
  }
  // The argument lists of the callers end with "--output", so the file path must be the last
  // argument added.
  args.push_back(file->string());
  auto out = ExecuteCommand(args, input);
  if (!out) {
    // Only a private export can fail on its passphrase. In that case the program's message is cut
    // out of its whole output and reported as an authentication error.
    if (!secret) return Fail(out.error());
    const std::string phrase = "Invalid passphrase provided";
    const std::string& text = out.error().message;
    size_t at = text.find(phrase);
    if (at == std::string::npos) return Fail(out.error());
    std::string rest = text.substr(at + phrase.size());
    while (!rest.empty() && (rest.front() == '\r' || rest.front() == '\n')) rest.erase(0, 1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.pop_back();
    // Keeps only the first line: "Invalid passphrase provided for key 7\r\nbye\r\n" leaves " for
    // key 7" here, and the phrase is put back in front of it.
    if (size_t crlf = rest.find("\r\n"); crlf != std::string::npos) rest.resize(crlf);
    return Fail(ErrorKind::Auth, phrase + rest);
  }
  // The content is read into the result before the destructors run, so the folder still exists at
  // this point.
  return ReadFile(*file);
}

Result<std::string> KeyExportTool::ExecuteCommand(const std::vector<std::string>& args,
                                                  const std::string& input) const {
  const auto& program = program_;
  {
    std::string line = program.filename().string() + " commandParameters %s";
    for (size_t i = 0; i < args.size(); ++i) {
      line += " ";
      // Masks the value that follows "--passphrase". "--passphrase-stdin" does not match and needs
      // no masking, as it has no value.
      bool secret = i > 0 && args[i - 1] == "--passphrase";
      line += secret ? "***" : args[i];
    }
    log::ConsoleLine(log::ConsoleStream::kStderr, line);
  }
  if (!program.is_absolute()) return Fail(ErrorKind::Invalid, "");
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  // The passphrase travels as one line on standard input, never in the argument list.
  std::string line = input.empty() ? std::string() : input + "\n";
  // Error output is merged into the normal output, which is how ExportInto can find the passphrase
  // message in it.
  auto run = RunProgram(argv, line, StderrMode::Merge);
  ::explicit_bzero(line.data(), line.size());
  if (!run || !run->Succeeded()) {
    std::string what = !run ? "key export program could not be started: " + run.error().message
                            : "key export failed with status " + std::to_string(run->exit_status);
    log::ConsoleLine(log::ConsoleStream::kStdout, what);
    log::ConsoleLine(log::ConsoleStream::kStderr, what);
    // The error carries the program's own output, not the text logged above, because ExportInto
    // searches it. It is empty when the program could not be started.
    return Fail(ErrorKind::Generic, run ? run->output : "");
  }
  return run->output;
}

Result<std::string> KeyExportTool::GetPublicKeyContent(const std::string& key_id) const {
  return ExportInto("public_key.asc", {"--export-key", "--keyid", key_id, "--armor", "--output"}, {}, false);
}

// With an empty passphrase no line at all is written to the program's standard input.
Result<std::string> KeyExportTool::GetPrivateKeyContent(const std::string& key_id,
                                                        const std::string& passphrase) const {
  return ExportInto("priv_key.asc",
                    {"--export-secret-key", "--keyid", key_id, "--passphrase-stdin", "--armor", "--output"},
                    passphrase, true);
}

// The free functions create a default KeyExportTool for each call and keep no state between calls.
Result<std::string> ExecuteCommand(const std::vector<std::string>& args, const std::string& input) {
  return KeyExportTool().ExecuteCommand(args, input);
}

Result<std::string> GetPublicKeyContent(const std::string& key_id) {
  return KeyExportTool().GetPublicKeyContent(key_id);
}

Result<std::string> GetPrivateKeyContent(const std::string& key_id, const std::string& passphrase) {
  return KeyExportTool().GetPrivateKeyContent(key_id, passphrase);
}

}  // namespace kez::crypto
