// The only outside service the store uses: the codec that encrypts and decrypts the secrets it
// keeps (remembered passphrases). Start-up installs it once; the store cannot include crypto.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "util/result.h"

namespace kez::store {

// Encrypts or decrypts a secret for the service user (KezId) that owns it.
using SecretFn = std::function<Result<std::string>(int64_t kez_user_id, const std::string& text)>;
void SetSecretCodec(SecretFn encrypt, SecretFn decrypt);
// Both fail with "no secret codec installed" until the codec is set.
Result<std::string> EncryptEmailPassword(int64_t kez_user_id, const std::string& text);
Result<std::string> DecryptEmailPassword(int64_t kez_user_id, const std::string& text);

}  // namespace kez::store
