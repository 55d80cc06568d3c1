// Test CA made with the openssl command-line tool in a private folder below the test's temporary
// folder (TMPDIR, which each test run and each test that starts the program has of its own).
#include "fakes/test_ca.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

namespace kez::fakes {
namespace {

// Runs the tool found on PATH and blocks until it ends. `args` starts with the subcommand and must
// not be empty, since args[0] names the failed step in the error.
Status RunOpenssl(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string prog = "openssl";
  argv.push_back(prog.data());
  // execvp takes mutable char pointers, so argv points into this copy, which must stay unchanged
  // until the exec.
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return Fail(ErrorKind::Io, "fork failed");
  if (pid == 0) {
    // Quiet child: the tool's progress output is of no use in test logs.
    freopen("/dev/null", "w", stdout);
    freopen("/dev/null", "w", stderr);
    execvp("openssl", argv.data());
    // Reached only if execvp fails. _exit skips the atexit handlers inherited from the parent,
    // which could include RemoveDir; status 127 makes the parent report a failure.
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return Fail(ErrorKind::Io, "openssl " + args[0] + " failed");
  return Ok();
}

Result<TestCa> Make() {
  std::error_code ec;
  const std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
  std::string tmpl = ((ec ? std::filesystem::path("/tmp") : temp) / "kez-test-ca-XXXXXX").string();
  // mkdtemp replaces the X's in place, so from here `tmpl` is the real folder name.
  if (!mkdtemp(tmpl.data())) return Fail(ErrorKind::Io, "cannot create the test CA folder in " + tmpl);
  TestCa ca;
  ca.dir = tmpl;
  ca.ca_cert = ca.dir + "/ca.pem";
  ca.server_cert = ca.dir + "/server.pem";
  ca.server_key = ca.dir + "/server.key";
  const std::string ca_key = ca.dir + "/ca.key", csr = ca.dir + "/server.csr", ext = ca.dir + "/server.ext";
  {
    // The enclosing block closes the stream, so the text is on disk before openssl reads it.
    std::ofstream f(ext);
    f << "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n"
         "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
  }
  KEZ_CHECK(RunOpenssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                        "-keyout", ca_key, "-out", ca.ca_cert, "-days", "2", "-subj", "/CN=Kestrune Test CA",
                        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"}));
  KEZ_CHECK(RunOpenssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                        ca.server_key, "-out", csr, "-subj", "/CN=127.0.0.1"}));
  // The address names come from `ext`, as the request made above holds only a subject.
  KEZ_CHECK(RunOpenssl({"x509", "-req", "-in", csr, "-CA", ca.ca_cert, "-CAkey", ca_key, "-CAcreateserial", "-out",
                        ca.server_cert, "-days", "2", "-extfile", ext}));
  return ca;
}

// Empty until a CA has been made, which turns RemoveDir into a no-op.
std::string g_dir;

void RemoveDir() {
  if (!g_dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
  }
}

}  // namespace

void RemoveSharedTestCa() { RemoveDir(); }

// A failed attempt is kept too: later callers get the same error and openssl is not run again.
Result<TestCa> SharedTestCa() {
  static std::once_flag once;
  static Result<TestCa> made = Fail("not made");
  std::call_once(once, [] {
    made = Make();
    if (made) {
      g_dir = made->dir;
      std::atexit(RemoveDir);
    }
  });
  return made;
}

}  // namespace kez::fakes
