// Key export through the key-export program.
#include "crypto/key_export.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <mutex>

#include "util/files.h"

namespace kez::crypto {

namespace {

std::mutex program_mu;
std::filesystem::path& ProgramSlot() {
  static std::filesystem::path p;
  return p;
}

std::filesystem::path DefaultProgram() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return self.parent_path() / "kez-keyexport";
}

Result<std::string> ExportInto(const std::string& prefix, std::vector<std::string> args, const std::string& input,
                               bool secret) {
  // A private folder of our own, so nobody else can open the key while the program writes it.
  std::string tmpl = (std::filesystem::temp_directory_path() / "kez-keyexport-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    std::string e = std::string("cannot create temporary folder: ") + std::strerror(errno);
    std::cerr << e << "\n";
    return Fail(ErrorKind::Io, e);
  }
  TempPath dir{std::filesystem::path(tmpl)};
  ::chmod(tmpl.c_str(), 0700);
  auto file = MakeTempFile(dir.path(), prefix);
  if (!file) {
    std::cerr << file.error().message << "\n";
    return Fail(file.error());
  }
  args.push_back(file->string());
  auto out = ExecuteCommand(args, input);
  if (!out) {
    if (!secret) return Fail(out.error());
    const std::string phrase = "Invalid passphrase provided";
    const std::string& text = out.error().message;
    size_t at = text.find(phrase);
    if (at == std::string::npos) return Fail(out.error());
    std::string rest = text.substr(at + phrase.size());
    while (!rest.empty() && (rest.front() == '\r' || rest.front() == '\n')) rest.erase(0, 1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.pop_back();
    if (size_t crlf = rest.find("\r\n"); crlf != std::string::npos) rest.resize(crlf);
    return Fail(ErrorKind::Auth, phrase + rest);
  }
  return ReadFile(*file);
}

}  // namespace

void SetKeyExportProgram(std::filesystem::path program) {
  std::lock_guard lk(program_mu);
  ProgramSlot() = std::move(program);
}

std::filesystem::path KeyExportProgram() {
  std::lock_guard lk(program_mu);
  return ProgramSlot().empty() ? DefaultProgram() : ProgramSlot();
}

Result<std::string> ExecuteCommand(const std::vector<std::string>& args, const std::string& input) {
  auto program = KeyExportProgram();
  {
    std::string line = program.filename().string() + " commandParameters %s";
    for (size_t i = 0; i < args.size(); ++i) {
      line += " ";
      bool secret = i > 0 && args[i - 1] == "--passphrase";
      line += secret ? "***" : args[i];
    }
    std::cerr << line << "\n";
  }
  if (!program.is_absolute()) return Fail(ErrorKind::Invalid, "");
  int out_pipe[2], in_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return Fail(ErrorKind::Io, "");
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return Fail(ErrorKind::Io, "");
  }
  std::vector<std::string> argv_s{program.string()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(out_pipe[1], 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  if (pid < 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    return Fail(ErrorKind::Io, "");
  }
  // The passphrase is short; a pipe buffer takes it whole before the child reads it.
  auto old = ::signal(SIGPIPE, SIG_IGN);
  if (!input.empty()) {
    std::string line = input + "\n";
    ssize_t w = ::write(in_pipe[1], line.data(), line.size());
    (void)w;
    ::explicit_bzero(line.data(), line.size());
  }
  ::close(in_pipe[1]);
  std::string output;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(out_pipe[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buf, size_t(n));
  }
  ::close(out_pipe[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ::signal(SIGPIPE, old);
  bool started = !(WIFEXITED(status) && WEXITSTATUS(status) == 127);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string what = started ? "key export failed with status " + std::to_string(WEXITSTATUS(status))
                               : "key export program could not be started";
    std::cout << what << "\n";
    std::cerr << what << "\n";
    return Fail(ErrorKind::Generic, started ? output : "");
  }
  return output;
}

Result<std::string> GetPublicKeyContent(const std::string& key_id) {
  return ExportInto("public_key.asc", {"--export-key", "--keyid", key_id, "--armor", "--output"}, {}, false);
}

Result<std::string> GetPrivateKeyContent(const std::string& key_id, const std::string& passphrase) {
  return ExportInto("priv_key.asc",
                    {"--export-secret-key", "--keyid", key_id, "--passphrase-stdin", "--armor", "--output"},
                    passphrase, true);
}

}  // namespace kez::crypto
