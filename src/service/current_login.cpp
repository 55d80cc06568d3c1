// Service calls for the current login: its tokens, the write-back of a renewed pair, and the
// upload of a key's content on behalf of the key store.
#include "service/current_login.h"

#include <ctime>
#include <functional>
#include <type_traits>

#include "crypto/pgp_key.h"
#include "service/api.h"
#include "service/api_json.h"
#include "store/oauth_access_token.h"
#include "util/api_log.h"
#include "util/log.h"

namespace kez::service {

static_assert(std::is_same_v<crypto::KeyContentUploader, std::function<decltype(UploadKeyContent)>>,
              "UploadKeyContent is bound as the key store's uploader");
static_assert(std::is_same_v<crypto::KeyContentReader, std::function<decltype(ReadKeyContent)>>,
              "ReadKeyContent is bound as the key store's reader");
static_assert(std::is_same_v<crypto::NewKeyUploader, std::function<decltype(UploadNewKey)>>,
              "UploadNewKey is bound as the key store's new-key uploader");

void KeepRenewedTokens(const std::optional<response::AccessToken>& renewed) {
  if (renewed) store::UpdateKezAPIAccessToken(renewed->AccessToken, renewed->RefreshToken);
}

std::pair<long, std::string> UploadKeyContent(int64_t server_key_id, const std::string& body_json) {
  // Only an object of texts can go out as the update's members; anything else is a caller's slip.
  json::Json body = json::Json::parse(body_json, nullptr, false);
  StringMap members;
  bool texts_only = body.is_object();
  if (texts_only) {
    for (const auto& [key, value] : body.items()) {
      if (!value.is_string()) texts_only = false;
    }
  }
  if (!texts_only) {
    log::Error("[UploadKeyContent]", server_key_id, "not sent: the update is not a JSON object of texts");
    return {0, "the key update is not a JSON object of texts"};
  }
  json::Read(body, members);

  auto [access, refresh] = store::GetKezAPIAccessToken();
  Done done = UpdatePgpKeyNew(access, refresh, server_key_id, members);
  KeepRenewedTokens(done.Renewed);
  std::string text;
  if (done.Error) text = done.Error->Error + ": " + done.Error->ErrorDescription;
  return {done.Status, text};
}

std::pair<long, std::string> ReadKeyContent(int64_t server_key_id) {
  auto [access, refresh] = store::GetKezAPIAccessToken();
  Reply<model::PgpKey> reply = GetPgpKey(access, refresh, server_key_id);
  KeepRenewedTokens(reply.Renewed);
  const std::string path = "/keys/" + std::to_string(server_key_id);
  // A record under another id is not the one asked for.
  if (reply.Ok() && reply.Value && reply.Value->Id == server_key_id) {
    LogApiResponse("success", "GET", path, "", reply.Status);
    return {200, reply.Value->Content};
  }
  std::string text = reply.Error ? reply.Error->Error + ": " + reply.Error->ErrorDescription : "no key record";
  LogApiResponse("error", "GET", path, text, reply.Status);
  return {reply.Ok() ? 0 : reply.Status, text};
}

crypto::KeyUploadAnswer UploadNewKey(const crypto::KeyUpload& upload) {
  auto [access, refresh] = store::GetKezAPIAccessToken();
  // No installation record exists yet to name this device; the service takes the key without one.
  Reply<model::PgpKey> reply =
      UploadNewPgpKey(access, refresh, upload.KeyType, upload.KeyId, upload.Content, upload.Purpose,
                      upload.TimeToLive, "");
  KeepRenewedTokens(reply.Renewed);
  crypto::KeyUploadAnswer answer;
  answer.Status = reply.Status;
  if (reply.Value) {
    answer.ServerKeyId = reply.Value->Id;
    // A time the service wrote in another form still marks the upload as made now.
    if (!json::ParseRfc3339(reply.Value->UploadedAt, answer.UploadedAt)) answer.UploadedAt = std::time(nullptr);
  } else if (reply.Error) {
    answer.Text = reply.Error->Error + ": " + reply.Error->ErrorDescription;
  }
  return answer;
}

}  // namespace kez::service
