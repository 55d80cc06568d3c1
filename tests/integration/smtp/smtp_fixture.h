// Test peers for the SMTP client: the aiosmtpd server of scripts/testenv on a free loopback
// port (tests/support/smtp_server.h), its certificates, and a command runner.
#pragma once
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <utility>

#include "support/smtp_server.h"

namespace kez::smtp::testing {

using testsupport::Delivered;
using testsupport::kPython;
using testsupport::ServerScript;
using testsupport::SmtpServer;

// Runs a command, returning its exit status and standard output.
inline std::pair<int, std::string> RunCommand(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {-1, ""};
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = ::pclose(p);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

// A throwaway CA, a server certificate it signed, and a self-signed certificate.
struct Certs {
  fs::path dir;
  std::string ca() const { return (dir / "ca.pem").string(); }
  std::string server_cert() const { return (dir / "server.pem").string(); }
  std::string server_key() const { return (dir / "server.key").string(); }
  std::string self_cert() const { return (dir / "self.pem").string(); }
  std::string self_key() const { return (dir / "self.key").string(); }
};

}  // namespace kez::smtp::testing
