// The installed secret codec, guarded so that start-up may set it while nothing reads it yet.
#include "store/secret_codec.h"

#include <mutex>

namespace kez::store {
namespace {

std::mutex g_mu;
SecretFn g_encrypt, g_decrypt;

Result<std::string> Run(SecretFn fn, int64_t kez_user_id, const std::string& text) {
  if (!fn) return Fail(ErrorKind::Crypto, "no secret codec installed");
  return fn(kez_user_id, text);
}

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
  return Run(std::move(fn), kez_user_id, text);
}

Result<std::string> DecryptEmailPassword(int64_t kez_user_id, const std::string& text) {
  SecretFn fn;
  {
    std::lock_guard lk(g_mu);
    fn = g_decrypt;
  }
  return Run(std::move(fn), kez_user_id, text);
}

}  // namespace kez::store
