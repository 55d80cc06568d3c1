// Service operations of the OpenPGP keys the service holds for the user.
#include "service/api_ops.h"

namespace kez::service {

using namespace ops;

namespace {
// Joins the fixed segment and the decimal id, so id 7 gives "keys/7". There is no leading slash
// because the stored base address always ends in one.
std::string KeyPath(int64_t id) { return "keys/" + Id(id); }
}  // namespace

// The purpose travels as a member of a JSON body even though this is a GET; nothing is added to
// the path. If the call met a 401 and was repeated with success, the reply carries the renewed
// token in Renewed.
Reply<std::vector<model::PgpKey>> GetPGPKeys(const std::string& access, const std::string& refresh,
                                             const std::string& purpose) {
  ApiResult r = ExecuteAuthJsonRetry("GET", "keys", access, refresh, {{"purpose", purpose}});
  return Settle<Reply<std::vector<model::PgpKey>>>(r, {"GetPGPKeys", 200, Form::Labelled, Trace::Label});
}

Reply<model::PgpKey> GetPrivatePGPKeys(const std::string& access, const std::string& refresh) {
  ApiResult r = ExecuteAuthJsonRetry("GET", "keys/private_key", access, refresh, {});
  return Settle<Reply<model::PgpKey>>(r, {"GetPrivatePGPKeys", 200, Form::Labelled, Trace::Label});
}

// A 200 gives a value whether or not the key exists, so callers must read Exists inside it. A 404
// gets an executor error text and becomes an error reply, not a "no".
Reply<response::PgpKeyExists> PrivateKeyExists(const std::string& access, const std::string& refresh) {
  ApiResult r = ExecuteAuthJsonRetry("GET", "keys/private_key/exists", access, refresh, {});
  return Settle<Reply<response::PgpKeyExists>>(r, {"PrivateKeyExists", 200, Form::Labelled, Trace::Outcome});
}

Reply<model::PgpKey> GetPgpKey(const std::string& access, const std::string& refresh, int64_t id) {
  ApiResult r = ExecuteAuthJsonRetry("GET", KeyPath(id), access, refresh, {});
  return Settle<Reply<model::PgpKey>>(r, {"GetPgpKey", 200, Form::Labelled, Trace::Label});
}

Reply<model::PgpKey> UploadNewPgpKey(const std::string& access, const std::string& refresh,
                                     const std::string& key_type, const std::string& key_id,
                                     const std::string& content, const std::string& purpose, int64_t time_to_live,
                                     const std::string& device_id) {
  // Only 201 counts as success here; a 200 would be read as an error body. If the record cannot be
  // encoded, nothing is sent and the reply has status 0.
  return SendBody<Reply<model::PgpKey>>("POST", "keys", access, refresh,
                                        request::UploadPgpKey{key_type, key_id, content, purpose, time_to_live, device_id},
                                        {"UploadNewPgpKey", 201, Form::Labelled, Trace::Label});
}

// A 204 has no content to decode, so Settle just sets the done value to true.
Done UpdatePgpKey(const std::string& access, const std::string& refresh, int64_t id, const std::string& content,
                  int64_t time_to_live) {
  return SendBody<Done>("PUT", KeyPath(id), access, refresh, request::UpdatePgpKey{content, time_to_live},
                        {"UpdatePgpKey", 204, Form::Labelled, Trace::Label});
}

// The caller picks which members go out, where UpdatePgpKey has a fixed record of two.
Done UpdatePgpKeyNew(const std::string& access, const std::string& refresh, int64_t id, const StringMap& members) {
  return SendBody<Done>("PUT", KeyPath(id), access, refresh, members,
                        {"UpdatePgpKey", 204, Form::Labelled, Trace::Outcome});
}

Done DeletePgpKey(const std::string& access, const std::string& refresh, int64_t id) {
  // The string executor is used because an empty text sends no body, while the field executors
  // send one even without fields.
  ApiResult r = ExecuteAuthJsonStringRetry("DELETE", KeyPath(id), access, refresh, "");
  return Settle<Done>(r, {"DeletePgpKey", 204, Form::Labelled, Trace::Outcome});
}

}  // namespace kez::service
