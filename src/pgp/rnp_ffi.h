// Thin owners of RNP handles for the helper's own files: one Ffi per operation, holding the keys
// that operation needs, so keys stay plain values between calls.
#pragma once
#include <rnp/rnp.h>
#include <rnp/rnp_err.h>

#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace kez::pgp::internal {

// The helper's fixed error prefix for its own texts.
inline constexpr std::string_view kPrefix = "pgp: ";
inline Error PgpError(std::string_view text) { return Error(ErrorKind::Crypto, std::string(kPrefix) + std::string(text)); }
// An error of the OpenPGP implementation, in the "openpgp: " form.
Error RnpError(rnp_result_t rc, std::string_view what = {});

struct KeyHandle {
  rnp_key_handle_t h = nullptr;
  KeyHandle() = default;
  explicit KeyHandle(rnp_key_handle_t k) : h(k) {}
  KeyHandle(KeyHandle&& o) noexcept : h(o.h) { o.h = nullptr; }
  KeyHandle& operator=(KeyHandle&& o) noexcept {
    std::swap(h, o.h);
    return *this;
  }
  ~KeyHandle() {
    if (h) rnp_key_handle_destroy(h);
  }
  operator rnp_key_handle_t() const { return h; }
};

struct Input {
  rnp_input_t in = nullptr;
  ~Input() {
    if (in) rnp_input_destroy(in);
  }
  // The bytes must outlive the input.
  static Result<Input> FromMemory(std::string_view data);
  Input() = default;
  Input(Input&& o) noexcept : in(o.in) { o.in = nullptr; }
};

struct Output {
  rnp_output_t out = nullptr;
  Output() { rnp_output_to_memory(&out, 0); }
  ~Output() {
    if (out) rnp_output_destroy(out);
  }
  Output(const Output&) = delete;
  std::string Take() const;
};

// RAII string from RNP.
struct RnpString {
  char* s = nullptr;
  ~RnpString() {
    if (s) rnp_buffer_destroy(s);
  }
  std::string str() const { return s ? std::string(s) : std::string(); }
};

class Ffi {
 public:
  // `clock_seconds`: the time RNP judges keys and signatures at and stamps new ones with.
  explicit Ffi(uint64_t clock_seconds);
  ~Ffi();
  Ffi(const Ffi&) = delete;
  Ffi& operator=(const Ffi&) = delete;
  rnp_ffi_t get() const { return ffi_; }
  void SetTime(uint64_t seconds);

  // Imports public and secret keys from binary or armored data.
  Status Import(std::string_view data);
  // Imports the public packets of binary or armored data, merged into the keys held already
  // (user ids, subkeys and signatures each once, whatever their order), and answers whether any
  // key took a packet it did not hold.
  Result<bool> ImportPublicAdds(std::string_view data);
  // Primary keys in the ffi, in import order of their fingerprints.
  std::vector<KeyHandle> Primaries() const;
  Result<KeyHandle> ByFingerprint(const std::string& fpr) const;
  Result<KeyHandle> ByKeyId(const std::string& keyid) const;

 private:
  rnp_ffi_t ffi_ = nullptr;
  int log_fd_ = -1;  // our descriptor of the file the handle writes its diagnostics to
};

std::vector<KeyHandle> Subkeys(rnp_key_handle_t key);
std::string Fingerprint(rnp_key_handle_t key);
std::string KeyIdOf(rnp_key_handle_t key);
bool HaveSecret(rnp_key_handle_t key);
bool IsProtected(rnp_key_handle_t key);
// The e-mail part of a user id: between its last "<" and the ">" after it; empty without one.
std::string EmailOfUid(std::string_view uid);
// Removes every user id of the key whose e-mail part is one of `emails` (compared exactly).
Status RemoveUidsWithEmails(rnp_key_handle_t primary, const std::vector<std::string>& emails);
// Exports the key with its subkeys: the secret form when `secret`, else the public form.
Result<std::string> ExportKey(rnp_key_handle_t key, bool secret);

}  // namespace kez::pgp::internal
