// Starts and stops a private Dovecot: scripts/testenv/dovecot.sh writes its folder, then the
// master process runs in the foreground as our child until Stop.
#include "support/dovecot_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace kez::testsupport {
namespace {

// Runs argv and waits for it; its exit status.
int RunAndWait(const std::vector<std::string>& args) {
  // A result of -1 covers both a failed fork and a child ended by a signal, so callers need only
  // compare with 0.
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int devnull = open("/dev/null", O_WRONLY);
    // Only standard output is dropped; standard error stays attached, so the script's own error
    // messages still reach the test's output.
    if (devnull >= 0) dup2(devnull, STDOUT_FILENO);
    execvp(argv[0], argv.data());
    // Reached only when execvp fails. _exit skips the exit handlers and stdio buffers copied from
    // the test process, and 127 is the shell's status for a command not found.
    _exit(127);
  }
  int status = 0;
  // A signal can interrupt the wait before the child has ended; without the retry, status would be
  // read while still 0 and count as success.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool Accepts(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

}  // namespace

Result<uint16_t> FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return Fail(ErrorKind::Network, "socket failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Port 0 makes the kernel pick a free port at bind; getsockname then reads back which one it
  // chose.
  a.sin_port = 0;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return Fail(ErrorKind::Network, "cannot bind a loopback port");
  }
  uint16_t port = ntohs(a.sin_port);
  // The socket must be closed before the port is handed out, or the server could not bind it. From
  // here on nothing reserves the number.
  close(fd);
  return port;
}

Result<std::unique_ptr<DovecotServer>> DovecotServer::Start(const std::vector<std::string>& users, bool special_use) {
  return StartWithOauth2(users, "", "", special_use);
}

Result<std::unique_ptr<DovecotServer>> DovecotServer::StartWithOauth2(const std::vector<std::string>& users,
                                                                      const std::string& introspection_url,
                                                                      const std::string& ca_file, bool special_use) {
  return StartWith(users, introspection_url, ca_file, "", special_use);
}

Result<std::unique_ptr<DovecotServer>> DovecotServer::StartWithSeparator(const std::vector<std::string>& users,
                                                                         const std::string& separator) {
  return StartWith(users, "", "", separator, true);
}

Result<std::unique_ptr<DovecotServer>> DovecotServer::StartWithPersonalPrefix(const std::vector<std::string>& users,
                                                                              const std::string& prefix,
                                                                              const std::string& separator) {
  // The 0 and false repeat the declared defaults of the size limit and its advertising, since
  // prefix comes after them in the parameter list.
  return StartWith(users, "", "", separator, true, 0, false, prefix);
}

Result<std::unique_ptr<DovecotServer>> DovecotServer::StartWithMaxMailSize(const std::vector<std::string>& users,
                                                                           uint64_t max_mail_size, bool advertised) {
  return StartWith(users, "", "", "", true, max_mail_size, advertised);
}

// All the public starters end here; an empty string or a zero limit means that the matching option
// is not passed to the script. From the moment the object holds the folder or the process, an
// early return cleans up through its destructor.
Result<std::unique_ptr<DovecotServer>> DovecotServer::StartWith(const std::vector<std::string>& users,
                                                                const std::string& introspection_url,
                                                                const std::string& ca_file, const std::string& separator,
                                                                bool special_use, uint64_t max_mail_size,
                                                                bool advertised, const std::string& prefix) {
  if (access("/usr/sbin/dovecot", X_OK) != 0) return Fail(ErrorKind::NotFound, "dovecot is not installed (package dovecot-imapd)");
  std::unique_ptr<DovecotServer> s(new DovecotServer());
  // mkdtemp replaces the six X characters in place, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/kez-dovecot-XXXXXX";
  if (!mkdtemp(tmpl)) return Fail(ErrorKind::Io, "mkdtemp failed");
  s->dir_ = tmpl;
  s->ca_file_ = s->dir_ + "/tls/ca.crt";
  s->plain_port_ = KEZ_TRY(FreeLoopbackPort());
  // The first port was already released when the second is asked for, so the kernel may offer the
  // same number again; ask until the two differ.
  do {
    s->tls_port_ = KEZ_TRY(FreeLoopbackPort());
  } while (s->tls_port_ == s->plain_port_);

  std::vector<std::string> args{"bash", std::string(KEZ_SOURCE_DIR) + "/scripts/testenv/dovecot.sh"};
  if (max_mail_size > 0) args.insert(args.end(), {"--max-mail-size", std::to_string(max_mail_size)});
  // Advertising has no meaning without a limit, so the flag is dropped when max_mail_size is 0.
  if (max_mail_size > 0 && advertised) args.push_back("--advertise-limit");
  if (!special_use) args.push_back("--no-special-use");
  if (!introspection_url.empty()) args.insert(args.end(), {"--oauth2", introspection_url, ca_file});
  if (!separator.empty()) args.insert(args.end(), {"--separator", separator});
  if (!prefix.empty()) args.insert(args.end(), {"--prefix", prefix});
  // The options come first, then the positional arguments in a fixed order: folder, plain port,
  // TLS port, and one argument per user.
  args.insert(args.end(), {s->dir_, std::to_string(s->plain_port_), std::to_string(s->tls_port_)});
  for (const auto& u : users) args.push_back(u);
  if (RunAndWait(args) != 0) return Fail(ErrorKind::Generic, "scripts/testenv/dovecot.sh failed");

  pid_t pid = fork();
  if (pid < 0) return Fail(ErrorKind::Generic, "fork failed");
  if (pid == 0) {
    // The server ends with the test process, however that ends, and does not hold the test's
    // output open (a test runner waits for that output to close before it reports).
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      dup2(devnull, STDIN_FILENO);
      dup2(devnull, STDOUT_FILENO);
      dup2(devnull, STDERR_FILENO);
    }
    std::string conf = s->dir_ + "/dovecot.conf";
    // With -F the master keeps the process id that fork returned. If it went to the background,
    // pid_ would name a process that had already exited.
    execl("/usr/sbin/dovecot", "dovecot", "-F", "-c", conf.c_str(), static_cast<char*>(nullptr));
    // Leaving through _exit also keeps this copy of the object from running its destructor, which
    // would remove the folder that the parent still uses.
    _exit(127);
  }
  // Set before the wait below, so that a timeout also stops the server through the destructor.
  s->pid_ = pid;
  // Start-up takes well under a second; allow a slow machine ample time.
  for (int i = 0; i < 300; ++i) {
    // Both listeners must answer, as a test may use either port first. With 300 rounds of 50 ms
    // the wait lasts at least 15 s before it gives up.
    if (Accepts(s->plain_port_) && Accepts(s->tls_port_)) return s;
    int status = 0;
    // WNOHANG returns 0 while the server runs. Once its exit has been collected here the id may be
    // reused, so pid_ is reset to keep Stop from signalling a stranger.
    if (waitpid(pid, &status, WNOHANG) == pid) {
      s->pid_ = -1;
      return Fail(ErrorKind::Generic, "dovecot exited at start: " + s->Log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return Fail(ErrorKind::Timeout, "dovecot did not start listening: " + s->Log());
}

// Reads the whole file anew on each call; if it does not exist yet the result is an empty string,
// which lets the polling methods simply try again.
std::string DovecotServer::Log() const {
  std::ifstream in(dir_ + "/dovecot.log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Result<std::vector<uint64_t>> DovecotServer::BytesReceived(const std::string& user, size_t sessions) const {
  // The mail process writes the line through the log process once the session has ended.
  const std::string marker = "imap(" + user + ")<";
  std::vector<uint64_t> out;
  for (int i = 0; i < 100; ++i) {
    // Each round parses the full log again, so results of the round before must go or sessions
    // would be counted twice.
    out.clear();
    std::istringstream lines(Log());
    for (std::string line; std::getline(lines, line);) {
      if (!line.contains(marker) || !line.contains("Disconnected")) continue;
      // The leading space keeps other words ending in "in=" from matching. For " in=345 out=900"
      // the number starts 4 characters on, and stoull stops at the next space, giving 345.
      const auto at = line.find(" in=");
      if (at != std::string::npos) out.push_back(std::stoull(line.substr(at + 4)));
    }
    // May return more than `sessions` entries, since every ended session in the log is included.
    if (out.size() >= sessions) return out;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return Fail(ErrorKind::Timeout, "fewer ended sessions of " + user + " than expected: " + Log());
}

Status DovecotServer::KillMailProcess(const std::string& user) const {
  // The login process logs "Login: user=<NAME>, ..., mpid=PID, ..." through the log process,
  // which may lag a little behind the login itself: until the newest login's line is there, the
  // last line found may be an earlier session's whose process has ended. Only a process that
  // still is an IMAP process is taken (the number of one that ended may be reused).
  const std::string marker = "Login: user=<" + user + ">,";
  std::string last_seen;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string log = Log();
    // Searching from the end finds the newest login. The loop polls for about 5 s in all.
    size_t at = log.rfind(marker);
    if (at != std::string::npos) {
      size_t eol = log.find('\n', at);
      // The last line may have no newline yet; then the rest of the log is taken.
      std::string line = log.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
      size_t m = line.find("mpid=");
      if (m == std::string::npos) return Fail(ErrorKind::Generic, "no mail process in the login line: " + line);
      pid_t pid = static_cast<pid_t>(std::strtol(line.c_str() + m + 5, nullptr, 10));
      // kill treats 0 and negative numbers as process groups or as every process it may signal,
      // and 1 is init, so none of them may get through.
      if (pid <= 1) return Fail(ErrorKind::Generic, "bad mail process id in: " + line);
      last_seen = line;
      std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
      std::string name;
      // If the process has ended, its /proc entry is gone, getline fails and the next round looks
      // for a newer login line.
      if (std::getline(comm, name) && name == "imap" && kill(pid, SIGKILL) == 0) return Ok();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Tells a login whose process was already gone apart from a user who never logged in.
  if (!last_seen.empty()) return Fail(ErrorKind::Generic, "the mail process of the last login has ended: " + last_seen);
  return Fail(ErrorKind::NotFound, "no login of " + user + " in the server log");
}

Status DovecotServer::KillMailProcesses(const std::string& user) const {
  const std::string marker = "Login: user=<" + user + ">,";
  // The log is read once, without waiting: a login not yet written there is not covered, unlike in
  // KillMailProcess.
  const std::string log = Log();
  int killed = 0;
  for (size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
    const size_t eol = log.find('\n', at);
    const std::string line = log.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
    const size_t m = line.find("mpid=");
    if (m == std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::strtol(line.c_str() + m + 5, nullptr, 10));
    // Only a process that still is an IMAP process: the number of one that ended may be reused.
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    // Unusable or ended entries are skipped rather than reported, since older logins of the user
    // normally have no process left.
    if (pid <= 1 || !std::getline(comm, name) || name != "imap") continue;
    if (kill(pid, SIGKILL) == 0) ++killed;
  }
  if (killed == 0) return Fail(ErrorKind::NotFound, "no running mail process of " + user);
  return Ok();
}

Result<std::vector<std::string>> DovecotServer::Sessions() const {
  // Standard error is merged into the output so that a failure below can quote what doveadm said.
  const std::string cmd = "doveadm -c '" + dir_ + "/dovecot.conf' who 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return Fail(ErrorKind::Generic, "cannot run doveadm");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (pclose(p) != 0) return Fail(ErrorKind::Generic, "doveadm who failed: " + out);
  // "username # proto (pids) (ips)", then one line per user with its session count.
  std::vector<std::string> users;
  std::istringstream lines(out);
  std::string line;
  // Drops the heading line.
  std::getline(lines, line);
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string user;
    int count = 0;
    // Lines that do not begin with a name and a number are ignored. A line starting "anna 2 imap"
    // adds "anna" twice.
    if (!(words >> user >> count)) continue;
    for (int i = 0; i < count; ++i) users.push_back(user);
  }
  return users;
}

// Can be called repeatedly, as pid_ is -1 after the first time. It blocks until the master has
// exited, and leaves the folder in place, so Log still works afterwards.
void DovecotServer::Stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
}

DovecotServer::~DovecotServer() {
  // The server has to be gone before its folder is removed, or it could still be writing there.
  Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    // The error_code form reports failure without throwing, which a destructor must not do; the
    // result is ignored.
    std::filesystem::remove_all(dir_, ec);
  }
}

}  // namespace kez::testsupport
