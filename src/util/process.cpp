// Child processes: fork and execv with pipes, a poll loop so neither side blocks the other,
// and a close-on-exec pipe that tells a failed exec from a program that failed.
#include "util/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kez {

namespace {

struct Fd {
  int fd = -1;
  ~Fd() { Close(); }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

bool MakePipe(Fd& r, Fd& w) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  r.fd = p[0];
  w.fd = p[1];
  return true;
}

}  // namespace

Result<ProcessResult> RunProgram(const std::vector<std::string>& argv, std::string_view input, StderrMode err) {
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/')
    return Fail(ErrorKind::Invalid, "program path is not absolute");
  Fd in_r, in_w, out_r, out_w, exec_r, exec_w;
  if (!MakePipe(in_r, in_w) || !MakePipe(out_r, out_w) || !MakePipe(exec_r, exec_w))
    return Fail(ErrorKind::Io, std::string("pipe: ") + std::strerror(errno));
  std::vector<std::string> copy = argv;
  std::vector<char*> args;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  int devnull = err == StderrMode::Discard ? ::open("/dev/null", O_WRONLY | O_CLOEXEC) : -1;

  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    ::signal(SIGPIPE, SIG_DFL);
    // A signal mask survives exec: the child starts with nothing blocked, whatever this thread had.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::dup2(in_r.fd, 0) < 0 || ::dup2(out_w.fd, 1) < 0) ::_exit(127);
    if (err == StderrMode::Merge && ::dup2(out_w.fd, 2) < 0) ::_exit(127);
    if (err == StderrMode::Discard && devnull >= 0 && ::dup2(devnull, 2) < 0) ::_exit(127);
    ::execv(args[0], args.data());
    int e = errno;
    ssize_t w = ::write(exec_w.fd, &e, sizeof e);
    (void)w;
    ::_exit(127);
  }
  if (devnull >= 0) ::close(devnull);
  if (pid < 0) return Fail(ErrorKind::Io, std::string("fork: ") + std::strerror(errno));
  in_r.Close();
  out_w.Close();
  exec_w.Close();

  ProcessResult result;
  size_t written = 0;
  if (input.empty()) in_w.Close();
  else ::fcntl(in_w.fd, F_SETFL, ::fcntl(in_w.fd, F_GETFL) | O_NONBLOCK);
  char buf[65536];
  while (out_r.fd >= 0) {
    pollfd fds[2];
    int n = 0;
    fds[n++] = {out_r.fd, POLLIN, 0};
    if (in_w.fd >= 0) fds[n++] = {in_w.fd, POLLOUT, 0};
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 2 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      // SIGPIPE is blocked for this thread only while writing, and one it raised is taken
      // back, so a reader that went away gives EPIPE without touching other threads.
      sigset_t pipe_set, old_set;
      sigemptyset(&pipe_set);
      sigaddset(&pipe_set, SIGPIPE);
      ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
      ssize_t w = ::write(in_w.fd, input.data() + written, input.size() - written);
      int write_errno = errno;
      if (w < 0 && write_errno == EPIPE) {
        timespec zero{0, 0};
        ::sigtimedwait(&pipe_set, nullptr, &zero);
      }
      ::pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
      if (w > 0) written += size_t(w);
      if ((w < 0 && write_errno != EAGAIN && write_errno != EINTR) || written == input.size()) in_w.Close();
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t r = ::read(out_r.fd, buf, sizeof buf);
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (r <= 0) out_r.Close();
      else result.output.append(buf, size_t(r));
    }
  }
  in_w.Close();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  int exec_errno = 0;
  if (::read(exec_r.fd, &exec_errno, sizeof exec_errno) == sizeof exec_errno)
    return Fail(ErrorKind::NotFound, "cannot run " + argv[0] + ": " + std::strerror(exec_errno));
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace kez
