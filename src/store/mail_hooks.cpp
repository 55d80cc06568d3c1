// Process-wide slots that start-up fills with the callables of the layers above the store.
#include "store/mail_hooks.h"

#include <mutex>

namespace kez::store {
namespace {

std::mutex g_mu;
SecretFn g_encrypt, g_decrypt;
std::filesystem::path g_mail_root;
MailStoreHooks g_hooks;

}  // namespace

void SetSecretCodec(SecretFn encrypt, SecretFn decrypt) {
  std::lock_guard lk(g_mu);
  g_encrypt = std::move(encrypt);
  g_decrypt = std::move(decrypt);
}

Result<std::string> EncryptEmailPassword(int64_t kez_user_id, const std::string& text) {
  SecretFn fn;
  {
    std::lock_guard lk(g_mu);
    fn = g_encrypt;
  }
  if (!fn) return Fail(ErrorKind::Crypto, "no secret codec installed");
  return fn(kez_user_id, text);
}

Result<std::string> DecryptEmailPassword(int64_t kez_user_id, const std::string& text) {
  SecretFn fn;
  {
    std::lock_guard lk(g_mu);
    fn = g_decrypt;
  }
  if (!fn) return Fail(ErrorKind::Crypto, "no secret codec installed");
  return fn(kez_user_id, text);
}

void SetMailRoot(const std::filesystem::path& root) {
  std::lock_guard lk(g_mu);
  g_mail_root = root;
}

std::filesystem::path GetMailRoot() {
  std::lock_guard lk(g_mu);
  return g_mail_root;
}

void SetMailStoreHooks(MailStoreHooks hooks) {
  std::lock_guard lk(g_mu);
  g_hooks = std::move(hooks);
}

// Hooks are set once at start-up before any worker runs, so readers need no copy.
const MailStoreHooks& Hooks() { return g_hooks; }

}  // namespace kez::store
