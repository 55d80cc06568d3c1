// kez-keyexport: exports one key from the user's GnuPG keyring as armored text into a file.
//   kez-keyexport --export-key --keyid ID --armor --output FILE
//   kez-keyexport --export-secret-key --keyid ID (--passphrase-stdin | --passphrase P) --armor --output FILE
// The keyring is $GNUPGHOME, else ~/.gnupg. A wrong passphrase prints "Invalid passphrase provided".
#include <rnp/rnp.h>
#include <rnp/rnp_err.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

namespace {

int Usage() {
  std::cerr << "usage: kez-keyexport (--export-key|--export-secret-key) --keyid ID [--passphrase-stdin] --armor "
               "--output FILE\n";
  return 2;
}

std::string HomeDir() {
  if (const char* g = std::getenv("GNUPGHOME"); g && *g) return g;
  const char* h = std::getenv("HOME");
  return std::string(h ? h : ".") + "/.gnupg";
}

bool Load(rnp_ffi_t ffi, const std::string& home, bool secret) {
  char *pub_fmt = nullptr, *pub_path = nullptr, *sec_fmt = nullptr, *sec_path = nullptr;
  if (rnp_detect_homedir_info(home.c_str(), &pub_fmt, &pub_path, &sec_fmt, &sec_path) != RNP_SUCCESS || !pub_fmt) {
    std::cerr << "Error: no keyring found in " << home << "\n";
    return false;
  }
  bool ok = true;
  auto load = [&](const char* fmt, const char* path, uint32_t flags) {
    rnp_input_t in = nullptr;
    if (rnp_input_from_path(&in, path) != RNP_SUCCESS) return false;
    rnp_result_t rc = rnp_load_keys(ffi, fmt, in, flags);
    rnp_input_destroy(in);
    return rc == RNP_SUCCESS;
  };
  ok = load(pub_fmt, pub_path, RNP_LOAD_SAVE_PUBLIC_KEYS);
  if (ok && secret && sec_fmt) ok = load(sec_fmt, sec_path, RNP_LOAD_SAVE_SECRET_KEYS);
  if (!ok) std::cerr << "Error: cannot read the keyring in " << home << "\n";
  rnp_buffer_destroy(pub_fmt);
  rnp_buffer_destroy(pub_path);
  rnp_buffer_destroy(sec_fmt);
  rnp_buffer_destroy(sec_path);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  bool export_public = false, export_secret = false, armor = false, pass_stdin = false, have_pass = false;
  std::string keyid, output, passphrase;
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
    else if (a == "--passphrase") { if (!next(passphrase)) return Usage(); have_pass = true; }
    else return Usage();
  }
  if (export_public == export_secret || keyid.empty() || output.empty() || !armor) return Usage();
  if (export_secret && pass_stdin) {
    std::getline(std::cin, passphrase);
    have_pass = true;
  }
  if (export_secret && !have_pass) return Usage();

  rnp_ffi_t ffi = nullptr;
  if (rnp_ffi_create(&ffi, "GPG", "GPG") != RNP_SUCCESS) return 1;
  int status = 1;
  rnp_key_handle_t key = nullptr;
  if (!Load(ffi, HomeDir(), export_secret)) {
    // reported by Load
  } else if (rnp_locate_key(ffi, keyid.size() == 40 ? "fingerprint" : "keyid", keyid.c_str(), &key) !=
                 RNP_SUCCESS || !key) {
    std::cerr << "Error: key " << keyid << " not found\n";
  } else {
    bool have_secret = false;
    rnp_key_have_secret(key, &have_secret);
    bool ok = true;
    if (export_secret) {
      if (!have_secret) {
        std::cerr << "Error: no secret key for " << keyid << "\n";
        ok = false;
      } else {
        // Unprotect the primary and every subkey: the export is the key unlocked by the passphrase.
        auto unprotect = [&](rnp_key_handle_t h) {
          bool prot = false;
          rnp_key_is_protected(h, &prot);
          return !prot || rnp_key_unprotect(h, passphrase.c_str()) == RNP_SUCCESS;
        };
        ok = unprotect(key);
        size_t n = 0;
        rnp_key_get_subkey_count(key, &n);
        for (size_t i = 0; ok && i < n; ++i) {
          rnp_key_handle_t sub = nullptr;
          if (rnp_key_get_subkey_at(key, i, &sub) != RNP_SUCCESS) continue;
          bool sec = false;
          rnp_key_have_secret(sub, &sec);
          if (sec) ok = unprotect(sub);
          rnp_key_handle_destroy(sub);
        }
        if (!ok) std::cout << "Error: Invalid passphrase provided for key " << keyid << "\r\n";
      }
    }
    if (ok) {
      rnp_output_t out = nullptr;
      uint32_t flags = (export_secret ? RNP_KEY_EXPORT_SECRET : RNP_KEY_EXPORT_PUBLIC) | RNP_KEY_EXPORT_SUBKEYS |
                       RNP_KEY_EXPORT_ARMORED;
      if (rnp_output_to_path(&out, output.c_str()) != RNP_SUCCESS) {
        std::cerr << "Error: cannot write " << output << "\n";
      } else {
        if (rnp_key_export(key, out, flags) == RNP_SUCCESS) status = 0;
        else std::cerr << "Error: export failed\n";
        rnp_output_destroy(out);
      }
    }
    rnp_key_handle_destroy(key);
  }
  if (!passphrase.empty()) std::memset(passphrase.data(), 0, passphrase.size());
  rnp_ffi_destroy(ffi);
  return status;
}
