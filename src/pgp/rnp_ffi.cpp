// RNP handle owners and small key queries used across the helper.
#include "pgp/rnp_ffi.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "util/log.h"

namespace kez::pgp::internal {

Error RnpError(rnp_result_t rc, std::string_view what) {
  std::string text = "openpgp: ";
  if (!what.empty()) text.append(what).append(": ");
  text += rnp_result_to_string(rc);
  return Error(ErrorKind::Crypto, text);
}

Result<Input> Input::FromMemory(std::string_view data) {
  Input i;
  // RNP refuses a memory source of no bytes ("Buffer too short"); an empty text (a message with
  // an empty body, signed or verified) is a source that ends at once instead.
  if (data.empty()) {
    auto no_bytes = [](void*, void*, size_t, size_t* read) {
      *read = 0;
      return true;
    };
    rnp_result_t rc = rnp_input_from_callback(&i.in, no_bytes, nullptr, nullptr);
    if (rc != RNP_SUCCESS) return Fail(RnpError(rc));
    return i;
  }
  rnp_result_t rc = rnp_input_from_memory(&i.in, reinterpret_cast<const uint8_t*>(data.data()), data.size(), false);
  if (rc != RNP_SUCCESS) return Fail(RnpError(rc));
  return i;
}

std::string Output::Take() const {
  uint8_t* buf = nullptr;
  size_t len = 0;
  if (rnp_output_memory_get_buf(out, &buf, &len, false) != RNP_SUCCESS || !buf) return {};
  return std::string(reinterpret_cast<char*>(buf), len);
}

Ffi::Ffi(uint64_t clock_seconds) {
  rnp_ffi_create(&ffi_, "GPG", "GPG");
  // The handle's diagnostics would land on our standard error; they go to an in-memory file that
  // is read into the debug log when the handle goes. The handle takes the descriptor it is given
  // over and closes it when destroyed, so each handle gets one of its own (a shared one would be
  // closed by the first handle and its number, reused by another thread for a database file,
  // closed again by every later one); we keep a second descriptor of the same file to read.
  int fd = ::memfd_create("rnp-log", MFD_CLOEXEC);
  if (fd < 0) fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd >= 0) {
    int keep = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (rnp_ffi_set_log_fd(ffi_, fd) != RNP_SUCCESS) {
      ::close(fd);
      if (keep >= 0) ::close(keep);
    } else {
      log_fd_ = keep;
    }
  }
  SetTime(clock_seconds);
}

Ffi::~Ffi() {
  // Destroying the handle flushes what it wrote; read it afterwards.
  if (ffi_) rnp_ffi_destroy(ffi_);
  if (log_fd_ < 0) return;
  std::string text;
  char buf[4096];
  for (off_t at = 0;;) {
    ssize_t n = ::pread(log_fd_, buf, sizeof buf, at);
    if (n <= 0 || text.size() > (1u << 16)) break;  // a runaway handle does not flood the log
    text.append(buf, size_t(n));
    at += n;
  }
  ::close(log_fd_);
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) log::Debug("[pgp] rnp:", std::string(line));
    pos = end + 1;
  }
}

void Ffi::SetTime(uint64_t seconds) { rnp_set_timestamp(ffi_, seconds); }

Status Ffi::Import(std::string_view data) {
  auto in = KEZ_TRY(Input::FromMemory(data));
  char* results = nullptr;
  rnp_result_t rc = rnp_import_keys(ffi_, in.in, RNP_LOAD_SAVE_PUBLIC_KEYS | RNP_LOAD_SAVE_SECRET_KEYS, &results);
  if (results) rnp_buffer_destroy(results);
  if (rc != RNP_SUCCESS) return Fail(RnpError(rc, "invalid data"));
  return Ok();
}

Result<bool> Ffi::ImportPublicAdds(std::string_view data) {
  auto in = KEZ_TRY(Input::FromMemory(data));
  char* results = nullptr;
  rnp_result_t rc = rnp_import_keys(ffi_, in.in, RNP_LOAD_SAVE_PUBLIC_KEYS, &results);
  std::string text = results ? results : "";
  if (results) rnp_buffer_destroy(results);
  if (rc != RNP_SUCCESS) return Fail(RnpError(rc, "invalid data"));
  // One entry per primary key and subkey read: "new", "updated" or "unchanged" for its public
  // part, judged on the packets the ring holds before and after the merge.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object() || !j.contains("keys") || !j["keys"].is_array())
    return Fail(ErrorKind::Crypto, "openpgp: the import gave no account of its keys");
  for (const auto& key : j["keys"]) {
    const std::string status = key.is_object() ? key.value("public", "") : "";
    if (status == "new" || status == "updated") return true;
  }
  return false;
}

std::vector<KeyHandle> Ffi::Primaries() const {
  std::vector<KeyHandle> out;
  rnp_identifier_iterator_t it = nullptr;
  if (rnp_identifier_iterator_create(ffi_, &it, "fingerprint") != RNP_SUCCESS) return out;
  const char* id = nullptr;
  while (rnp_identifier_iterator_next(it, &id) == RNP_SUCCESS && id) {
    rnp_key_handle_t k = nullptr;
    if (rnp_locate_key(ffi_, "fingerprint", id, &k) != RNP_SUCCESS || !k) continue;
    KeyHandle h(k);
    bool primary = false;
    rnp_key_is_primary(k, &primary);
    if (primary) out.push_back(std::move(h));
  }
  rnp_identifier_iterator_destroy(it);
  return out;
}

Result<KeyHandle> Ffi::ByFingerprint(const std::string& fpr) const {
  rnp_key_handle_t k = nullptr;
  if (rnp_locate_key(ffi_, "fingerprint", fpr.c_str(), &k) != RNP_SUCCESS || !k)
    return Fail(ErrorKind::NotFound, "openpgp: key not found");
  return KeyHandle(k);
}

Result<KeyHandle> Ffi::ByKeyId(const std::string& keyid) const {
  rnp_key_handle_t k = nullptr;
  if (rnp_locate_key(ffi_, "keyid", keyid.c_str(), &k) != RNP_SUCCESS || !k)
    return Fail(ErrorKind::NotFound, "openpgp: key not found");
  return KeyHandle(k);
}

std::vector<KeyHandle> Subkeys(rnp_key_handle_t key) {
  std::vector<KeyHandle> out;
  size_t n = 0;
  if (rnp_key_get_subkey_count(key, &n) != RNP_SUCCESS) return out;
  for (size_t i = 0; i < n; ++i) {
    rnp_key_handle_t s = nullptr;
    if (rnp_key_get_subkey_at(key, i, &s) == RNP_SUCCESS && s) out.emplace_back(s);
  }
  return out;
}

std::string Fingerprint(rnp_key_handle_t key) {
  RnpString s;
  rnp_key_get_fprint(key, &s.s);
  return s.str();
}

std::string KeyIdOf(rnp_key_handle_t key) {
  RnpString s;
  rnp_key_get_keyid(key, &s.s);
  return s.str();
}

bool HaveSecret(rnp_key_handle_t key) {
  bool r = false;
  rnp_key_have_secret(key, &r);
  return r;
}

bool IsProtected(rnp_key_handle_t key) {
  bool r = false;
  rnp_key_is_protected(key, &r);
  return r;
}

std::string EmailOfUid(std::string_view uid) {
  size_t open = uid.rfind('<');
  if (open == std::string_view::npos) return {};
  size_t close = uid.find('>', open);
  if (close == std::string_view::npos) return {};
  return std::string(uid.substr(open + 1, close - open - 1));
}

Status RemoveUidsWithEmails(rnp_key_handle_t primary, const std::vector<std::string>& emails) {
  for (const auto& email : emails) {
    size_t n = 0;
    rnp_key_get_uid_count(primary, &n);
    for (size_t i = n; i-- > 0;) {
      RnpString s;
      if (rnp_key_get_uid_at(primary, i, &s.s) != RNP_SUCCESS) continue;
      if (EmailOfUid(s.str()) != email) continue;
      rnp_uid_handle_t uid = nullptr;
      if (rnp_key_get_uid_handle_at(primary, i, &uid) != RNP_SUCCESS) continue;
      rnp_result_t rc = rnp_uid_remove(primary, uid);
      rnp_uid_handle_destroy(uid);
      if (rc != RNP_SUCCESS) return Fail(RnpError(rc));
    }
  }
  return Ok();
}

Result<std::string> ExportKey(rnp_key_handle_t key, bool secret) {
  Output out;
  uint32_t flags = (secret ? RNP_KEY_EXPORT_SECRET : RNP_KEY_EXPORT_PUBLIC) | RNP_KEY_EXPORT_SUBKEYS;
  rnp_result_t rc = rnp_key_export(key, out.out, flags);
  if (rc != RNP_SUCCESS) return Fail(RnpError(rc));
  return out.Take();
}

}  // namespace kez::pgp::internal
