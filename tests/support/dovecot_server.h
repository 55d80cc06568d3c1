// A throwaway Dovecot for integration tests: its own folder, free loopback ports (plain with
// STARTTLS, and implicit TLS), a test CA, users from a passwd-file. Stopped by its destructor.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "util/result.h"

namespace kez::testsupport {

class DovecotServer {
 public:
  // Users as "name:password" or "name:password:passwd-file extra fields".
  // With `special_use` false the users start with INBOX alone and no mailbox carries a
  // special-use attribute.
  static Result<std::unique_ptr<DovecotServer>> Start(const std::vector<std::string>& users, bool special_use = true);
  // The same, with OAuth 2.0 logins (XOAUTH2, OAUTHBEARER) whose tokens the server POSTs to
  // `introspection_url` (HTTPS, trusted through `ca_file`); the answer's "email" is the user.
  static Result<std::unique_ptr<DovecotServer>> StartWithOauth2(const std::vector<std::string>& users,
                                                                const std::string& introspection_url,
                                                                const std::string& ca_file, bool special_use = true);
  // The same with the hierarchy separator `separator` ("/" in the others).
  static Result<std::unique_ptr<DovecotServer>> StartWithSeparator(const std::vector<std::string>& users,
                                                                   const std::string& separator);
  // The same with the user's mailboxes below `prefix` (the personal namespace's prefix, e.g.
  // "INBOX.") and the separator `separator`; a mailbox made outside the prefix is refused.
  static Result<std::unique_ptr<DovecotServer>> StartWithPersonalPrefix(const std::vector<std::string>& users,
                                                                        const std::string& prefix,
                                                                        const std::string& separator);
  // The same with a per-message limit: an APPEND of a message over `max_mail_size` bytes is
  // refused ("NO [LIMIT]"); with `advertised` the capabilities name it (APPENDLIMIT).
  static Result<std::unique_ptr<DovecotServer>> StartWithMaxMailSize(const std::vector<std::string>& users,
                                                                     uint64_t max_mail_size, bool advertised);
  ~DovecotServer();
  DovecotServer(const DovecotServer&) = delete;
  DovecotServer& operator=(const DovecotServer&) = delete;

  uint16_t plain_port() const { return plain_port_; }
  uint16_t tls_port() const { return tls_port_; }
  // PEM of the CA that signed the server certificate (for "localhost" and 127.0.0.1).
  const std::string& ca_file() const { return ca_file_; }
  const std::string& dir() const { return dir_; }
  // The server's log, for failure messages.
  std::string Log() const;
  // The bytes the server read from each of the user's IMAP sessions that have ended, in order
  // (the "in=" of its logout lines); waits up to 5 s for `sessions` of them.
  Result<std::vector<uint64_t>> BytesReceived(const std::string& user, size_t sessions) const;
  // Kills the mail process of the user's latest login (SIGKILL: no BYE, nothing flushed), as
  // a crash or a network cut would end it.
  Status KillMailProcess(const std::string& user) const;
  // Kills the mail processes of every login of the user so far (those still running).
  Status KillMailProcesses(const std::string& user) const;
  // The users with an IMAP session open now, one entry per session (`doveadm who`).
  Result<std::vector<std::string>> Sessions() const;
  void Stop();

 private:
  DovecotServer() = default;
  static Result<std::unique_ptr<DovecotServer>> StartWith(const std::vector<std::string>& users,
                                                          const std::string& introspection_url,
                                                          const std::string& ca_file, const std::string& separator,
                                                          bool special_use, uint64_t max_mail_size = 0,
                                                          bool advertised = false, const std::string& prefix = "");
  std::string dir_;
  std::string ca_file_;
  uint16_t plain_port_ = 0, tls_port_ = 0;
  pid_t pid_ = -1;
};

// A loopback TCP port that was free a moment ago.
Result<uint16_t> FreeLoopbackPort();

}  // namespace kez::testsupport
