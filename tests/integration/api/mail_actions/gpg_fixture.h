// The user's OpenPGP key pair made by gpg, messages encrypted to it (PGP/MIME or inline), and
// the import of its secret key into the running program through POST /api/keys.
#pragma once
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "../api_program.h"

namespace kez::testing {

// A shell command's standard output and whether it exited 0.
inline std::pair<bool, std::string> Shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {false, ""};
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  return {::pclose(p) == 0, out};
}

inline constexpr const char* kKeyPassphrase = "Right-Key-Pass-8812";

// A key pair of the user made by gpg in `home`, and messages encrypted to it.
struct GpgFixture {
  std::string home;
  std::string secret_file;
  std::string error;
  std::filesystem::path dir;

  std::string Gpg(const std::string& args, const std::string& input_file = "") {
    auto [ok, out] = Shell("gpg --homedir '" + home + "' --batch --no-tty --pinentry-mode loopback " + args +
                           (input_file.empty() ? "" : " '" + input_file + "'") + " 2>/dev/null");
    if (!ok && error.empty()) error = "gpg " + args + " failed";
    return out;
  }
  void Make(const std::filesystem::path& where) {
    dir = where;
    home = (dir / "gnupg").string();
    std::filesystem::create_directories(home);
    std::filesystem::permissions(home, std::filesystem::perms::owner_all);
    Gpg(std::string("--passphrase '") + kKeyPassphrase + "' --quick-gen-key 'Ada <ada@example.org>' future-default default never");
    secret_file = (dir / "secret.asc").string();
    std::ofstream(secret_file) << Gpg(std::string("--passphrase '") + kKeyPassphrase +
                                      "' --armor --export-secret-keys ada@example.org");
  }
  // `text` encrypted to the user, armored.
  std::string Armored(const std::string& text) {
    const std::string inner = (dir / "inner.txt").string();
    std::ofstream(inner, std::ios::binary) << text;
    return Gpg("--trust-model always --armor --encrypt -r ada@example.org -o -", inner);
  }
  // A PGP/MIME message whose encrypted part holds the MIME entity `inner`.
  std::string PgpMimeMessage(const std::string& subject, const std::string& inner, const std::string& message_id,
                             const std::string& to = "a@mail.test") {
    return "From: x@other.test\r\nTo: " + to + "\r\nSubject: " + subject +
           "\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\nMessage-ID: <" + message_id + ">\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/encrypted; protocol=\"application/pgp-encrypted\"; boundary=\"enc\"\r\n\r\n"
           "--enc\r\nContent-Type: application/pgp-encrypted\r\n\r\nVersion: 1\r\n\r\n"
           "--enc\r\nContent-Type: application/octet-stream; name=\"encrypted.asc\"\r\n\r\n" +
           Armored(inner) + "\r\n--enc--\r\n";
  }
  std::string EncryptedMessage(const std::string& subject, const std::string& body, const std::filesystem::path&) {
    return PgpMimeMessage(subject, "Content-Type: text/plain; charset=utf-8\r\n\r\n" + body + "\r\n",
                          "encrypted-1@mail.test");
  }
};

// Imports the user's secret key into the running program; true when it answered 201.
inline bool ImportSecretKey(const GpgFixture& gpg) {
  auto [ok, answer] = Shell("curl -s -o /dev/null -w '%{http_code}' -H 'Authorization: Bearer " +
                            std::string(kClientToken) + "' -F 'pgp_file=@" + gpg.secret_file + "' -F 'passphrase=" +
                            kKeyPassphrase + "' 'http://127.0.0.1:59269/api/keys'");
  return ok && answer == "201";
}

}  // namespace kez::testing
