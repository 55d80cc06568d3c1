// kez-keyexport: exports one key from the user's GnuPG keyring as armored text into a file.
//   kez-keyexport --export-key --keyid ID --armor --output FILE [--homedir DIR]
//   kez-keyexport --export-secret-key --keyid ID (--passphrase-stdin | --passphrase P) --armor --output FILE
//                 [--homedir DIR]
// GnuPG alone reads its own secret-key files, so the key is exported by running gpg (by absolute
// path, passphrase on its standard input) into a private temporary file; the secret key is then
// unlocked here with the same passphrase and written armored and unprotected. Without --homedir
// gpg uses $GNUPGHOME, else ~/.gnupg. A wrong passphrase prints "Invalid passphrase provided".
#include <fcntl.h>
#include <openssl/crypto.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "pgp/key.h"
#include "util/files.h"
#include "util/process.h"
#include "util/text.h"

#ifndef KEZ_GPG_PROGRAM
#define KEZ_GPG_PROGRAM "/usr/bin/gpg"
#endif

namespace {

namespace fs = std::filesystem;

// libgpg-error's codes, in the low 16 bits of an ERROR status value, for a wrong passphrase and
// for an empty one given to a protected key.
constexpr unsigned kGpgErrBadPassphrase = 11;
constexpr unsigned kGpgErrNoPassphrase = 177;

int Usage() {
  std::cerr << "usage: kez-keyexport (--export-key|--export-secret-key) --keyid ID "
               "[--passphrase-stdin|--passphrase P] [--homedir DIR] --armor --output FILE\n";
  return 2;
}

// A key id or fingerprint in hexadecimal (8, 16 or 40 digits, "0x" allowed): anything else
// could make gpg search user IDs or read an option.
bool ValidKeyId(std::string_view id) {
  if (id.starts_with("0x") || id.starts_with("0X")) id.remove_prefix(2);
  if (id.size() != 8 && id.size() != 16 && id.size() != 40) return false;
  for (char c : id)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

struct GpgOutcome {
  bool ran = false;
  bool bad_passphrase = false;
  int exported = 0;
  int exit_status = -1;
};

// Reads gpg's machine-readable status lines ("[GNUPG:] KEYWORD args").
void ReadStatus(const std::string& status, GpgOutcome& o) {
  for (const auto& line : kez::Split(status, "\n")) {
    auto words = kez::Split(kez::Trim(line), " ");
    if (words.size() < 2 || words[0] != "[GNUPG:]") continue;
    if (words[1] == "BAD_PASSPHRASE") o.bad_passphrase = true;
    if (words[1] == "ERROR" && words.size() >= 4) {
      unsigned long code = std::strtoul(words[3].c_str(), nullptr, 10);
      unsigned low = unsigned(code & 0xFFFF);
      if (low == kGpgErrBadPassphrase || low == kGpgErrNoPassphrase) o.bad_passphrase = true;
    }
    // EXPORT_RES count secret_count exported
    if (words[1] == "EXPORT_RES" && words.size() >= 5) o.exported = std::atoi(words[4].c_str());
  }
}

GpgOutcome RunGpg(const std::string& gpg, const std::string& homedir, bool secret, const std::string& keyid,
                  const fs::path& out, const std::string& passphrase) {
  std::vector<std::string> argv{gpg};
  if (!homedir.empty()) argv.insert(argv.end(), {"--homedir", homedir});
  argv.insert(argv.end(), {"--batch", "--no-tty", "--status-fd", "1", "--yes", "--output", out.string()});
  if (secret) argv.insert(argv.end(), {"--pinentry-mode", "loopback", "--passphrase-fd", "0"});
  argv.insert(argv.end(), {secret ? "--export-secret-keys" : "--export", "--", keyid});
  std::string input = secret ? passphrase + "\n" : std::string();
  auto r = kez::RunProgram(argv, input, kez::StderrMode::Inherit);
  OPENSSL_cleanse(input.data(), input.size());
  GpgOutcome o;
  if (!r) {
    std::cerr << "Error: " << r.error().message << "\n";
    return o;
  }
  o.ran = true;
  o.exit_status = r->exit_status;
  ReadStatus(r->output, o);
  return o;
}

bool WriteOutput(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t w = ::write(fd, text.data() + done, text.size() - done);
    if (w <= 0) {
      ::close(fd);
      return false;
    }
    done += size_t(w);
  }
  return ::close(fd) == 0;
}

// Exports the key through gpg and returns it armored; the error is the line to print.
kez::Result<std::string> Export(const std::string& gpg, const std::string& homedir, bool secret,
                                const std::string& keyid, const std::string& passphrase) {
  using kez::ErrorKind;
  // A private folder of our own: the key sits in it, still protected, while gpg writes it.
  std::string tmpl = (fs::temp_directory_path() / "kez-keyexport-gpg-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return kez::Fail(ErrorKind::Io, "Error: cannot create a temporary folder");
  kez::TempPath dir{fs::path(tmpl)};
  ::chmod(tmpl.c_str(), 0700);
  auto file = kez::MakeTempFile(dir.path(), "export");
  if (!file) return kez::Fail(ErrorKind::Io, "Error: " + file.error().message);

  GpgOutcome o = RunGpg(gpg, homedir, secret, keyid, *file, passphrase);
  const std::string invalid = "Error: Invalid passphrase provided for key " + keyid;
  if (!o.ran) return kez::Fail(ErrorKind::NotFound, "Error: cannot run " + gpg);
  if (o.bad_passphrase) return kez::Fail(ErrorKind::Auth, invalid);
  if (o.exit_status != 0 || o.exported == 0)
    return kez::Fail(ErrorKind::NotFound, "Error: key " + keyid + " not found");

  auto data = kez::ReadFile(*file);
  if (!data) return kez::Fail(ErrorKind::Io, "Error: cannot read the exported key");
  auto key = kez::pgp::NewKey(*data);
  OPENSSL_cleanse(data->data(), data->size());
  if (!key) return kez::Fail(ErrorKind::Parse, "Error: cannot read the exported key: " + key.error().message);
  if (!secret) {
    auto armored = key->GetArmoredPublicKey();
    if (!armored) return kez::Fail(ErrorKind::Crypto, "Error: " + armored.error().message);
    return *armored;
  }
  if (!key->IsPrivate()) return kez::Fail(ErrorKind::NotFound, "Error: no secret key for " + keyid);
  auto locked = key->IsLocked();
  if (!locked) return kez::Fail(ErrorKind::Crypto, "Error: " + locked.error().message);
  if (!*locked) return key->Armor();
  // gpg has checked the passphrase already; unlocking here checks it against what we write.
  auto unlocked = key->Unlock(passphrase);
  if (!unlocked) {
    if (unlocked.error().kind == ErrorKind::Auth) return kez::Fail(ErrorKind::Auth, invalid);
    return kez::Fail(ErrorKind::Crypto, "Error: " + unlocked.error().message);
  }
  std::string armored = unlocked->Armor();
  unlocked->ClearPrivateParams();
  return armored;
}

}  // namespace

int main(int argc, char** argv) {
  bool export_public = false, export_secret = false, armor = false, pass_stdin = false, have_pass = false;
  std::string keyid, output, passphrase, homedir;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&](std::string& v) {
      if (i + 1 >= argc) return false;
      v = argv[++i];
      return true;
    };
    if (a == "--export-key") export_public = true;
    else if (a == "--export-secret-key") export_secret = true;
    else if (a == "--armor") armor = true;
    else if (a == "--passphrase-stdin") pass_stdin = true;
    else if (a == "--keyid") { if (!next(keyid)) return Usage(); }
    else if (a == "--output") { if (!next(output)) return Usage(); }
    else if (a == "--homedir") { if (!next(homedir)) return Usage(); }
    else if (a == "--passphrase") { if (!next(passphrase)) return Usage(); have_pass = true; }
    else return Usage();
  }
  if (export_public == export_secret || keyid.empty() || output.empty() || !armor) return Usage();
  if (!ValidKeyId(keyid)) {
    std::cerr << "Error: invalid key id " << keyid << "\n";
    return 2;
  }
  if (export_secret && pass_stdin) {
    std::getline(std::cin, passphrase);
    if (!passphrase.empty() && passphrase.back() == '\r') passphrase.pop_back();
    have_pass = true;
  }
  if (export_secret && !have_pass) return Usage();
  // gpg takes the passphrase as one line on its standard input.
  if (passphrase.find('\n') != std::string::npos) {
    std::cerr << "Error: the passphrase holds a line break\n";
    return 2;
  }
  // Tests point this at a stand-in; installations where gpg lives elsewhere set it too.
  std::string gpg = KEZ_GPG_PROGRAM;
  if (const char* g = std::getenv("KEZ_GPG_PROGRAM"); g && *g == '/') gpg = g;

  auto text = Export(gpg, homedir, export_secret, keyid, passphrase);
  OPENSSL_cleanse(passphrase.data(), passphrase.size());
  if (!text) {
    // The wrapper looks for the passphrase line in standard output; CRLF ends it.
    if (text.error().kind == kez::ErrorKind::Auth) std::cout << text.error().message << "\r\n";
    else std::cerr << text.error().message << "\n";
    return 1;
  }
  bool written = WriteOutput(output, *text);
  OPENSSL_cleanse(text->data(), text->size());
  if (!written) {
    std::cerr << "Error: cannot write " << output << "\n";
    return 1;
  }
  return 0;
}
