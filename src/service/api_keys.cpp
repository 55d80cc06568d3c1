// Service operations of the OpenPGP keys the service holds for the user.
#include "service/api_ops.h"

namespace kez::service {

using namespace ops;

namespace {
std::string KeyPath(int64_t id) { return "keys/" + std::to_string(id); }
}  // namespace

Reply<std::vector<model::PgpKey>> GetPGPKeys(const std::string& access, const std::string& refresh,
                                             const std::string& purpose, int& status) {
  ApiResult r = ExecuteAuthJsonRetry("GET", "keys", access, refresh, {{"purpose", purpose}});
  return RecordResult<std::vector<model::PgpKey>>(r, 200, Form::Labelled, Label("GetPGPKeys"), Print::Label, status);
}

Reply<model::PgpKey> GetPrivatePGPKeys(const std::string& access, const std::string& refresh, int& status) {
  ApiResult r = ExecuteAuthJsonRetry("GET", "keys/private_key", access, refresh, {});
  return RecordResult<model::PgpKey>(r, 200, Form::Labelled, Label("GetPrivatePGPKeys"), Print::Label, status);
}

Reply<response::PgpKeyExists> PrivateKeyExists(const std::string& access, const std::string& refresh, int& status) {
  ApiResult r = ExecuteAuthJsonRetry("GET", "keys/private_key/exists", access, refresh, {});
  return RecordResult<response::PgpKeyExists>(r, 200, Form::Labelled, Label("PrivateKeyExists"), Print::LabelOutcome,
                                              status);
}

Reply<model::PgpKey> GetPgpKey(const std::string& access, const std::string& refresh, int64_t id, int& status) {
  ApiResult r = ExecuteAuthJsonRetry("GET", KeyPath(id), access, refresh, {});
  return RecordResult<model::PgpKey>(r, 200, Form::Labelled, Label("GetPgpKey"), Print::Label, status);
}

Reply<model::PgpKey> UploadNewPgpKey(const std::string& access, const std::string& refresh,
                                     const std::string& key_type, const std::string& key_id,
                                     const std::string& content, const std::string& purpose, int64_t time_to_live,
                                     const std::string& device_id, int& status) {
  auto body = json::Encode(request::UploadPgpKey{key_type, key_id, content, purpose, time_to_live, device_id});
  if (!body) return {std::nullopt, EncodingError(), std::nullopt};
  ApiResult r = ExecuteAuthJsonStringRetry("POST", "keys", access, refresh, *body);
  return RecordResult<model::PgpKey>(r, 201, Form::Labelled, Label("UploadNewPgpKey"), Print::Label, status);
}

Done UpdatePgpKey(const std::string& access, const std::string& refresh, int64_t id, const std::string& content,
                  int64_t time_to_live, int& status) {
  auto body = json::Encode(request::UpdatePgpKey{content, time_to_live});
  if (!body) return {std::nullopt, EncodingError(), std::nullopt};
  ApiResult r = ExecuteAuthJsonStringRetry("PUT", KeyPath(id), access, refresh, *body);
  return DoneResult(r, 204, Form::Labelled, Label("UpdatePgpKey"), Print::Label, status);
}

Done UpdatePgpKeyNew(const std::string& access, const std::string& refresh, int64_t id, const StringMap& members,
                     int& status) {
  auto body = json::EncodeStringMap(members);
  if (!body) return {std::nullopt, EncodingError(), std::nullopt};
  ApiResult r = ExecuteAuthJsonStringRetry("PUT", KeyPath(id), access, refresh, *body);
  return DoneResult(r, 204, Form::Labelled, Label("UpdatePgpKey"), Print::LabelOutcome, status);
}

Done DeletePgpKey(const std::string& access, const std::string& refresh, int64_t id, int& status) {
  ApiResult r = ExecuteAuthJsonStringRetry("DELETE", KeyPath(id), access, refresh, "");
  return DoneResult(r, 204, Form::Labelled, Label("DeletePgpKey"), Print::LabelOutcome, status);
}

}  // namespace kez::service
