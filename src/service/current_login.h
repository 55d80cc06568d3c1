// Service calls made for whoever is logged in: the tokens come from the current login record of
// the store, and a renewed pair is written back before the next call.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "crypto/pgp_key.h"
#include "service/api_records.h"

namespace kez::service {

// Stores a renewed token pair that a reply handed back as the current login's service tokens.
void KeepRenewedTokens(const std::optional<response::AccessToken>& renewed);

// The key store's uploader (crypto::KeyContentUploader; the composition root binds it at
// start-up): sends `body_json`, a JSON object of text members such as {"content": ...}, as the
// update of key `server_key_id` at the service. Answers the status (204 on success, 0 when
// nothing was sent) and a text for the log: empty on success, else the error record's texts.
std::pair<long, std::string> UploadKeyContent(int64_t server_key_id, const std::string& body_json);

// The key store's reader (crypto::KeyContentReader; bound at start-up): the text of key
// `server_key_id` as the service holds it now. Answers 200 and the text, 404 when the service
// holds no such record, or another status (0 when no answer came) and a text for the log.
std::pair<long, std::string> ReadKeyContent(int64_t server_key_id);

// The key store's uploader of a new key (crypto::NewKeyUploader; bound at start-up): posts the
// key to the service's key directory for the current login. On 201 the answer carries the
// service's key id and its upload time; otherwise the error record's texts.
crypto::KeyUploadAnswer UploadNewKey(const crypto::KeyUpload& upload);

}  // namespace kez::service
