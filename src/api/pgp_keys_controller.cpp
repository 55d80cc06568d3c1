// Key handlers: they read the request, check that each stored row they touch is the current
// user's, call the key operations and write the answer.
#include "api/pgp_keys_controller.h"

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "api/passphrase_session.h"
#include "crypto/key_export.h"
#include "crypto/pgp_key.h"
#include "http/filters.h"
#include "http/multipart.h"
#include "http/routes.h"
#include "mailbox/unread_count.h"
#include "service/api.h"
#include "service/current_login.h"
#include "service/key_management.h"
#include "store/kez_user.h"
#include "store/oauth_access_token.h"
#include "util/api_log.h"
#include "util/log.h"

namespace kez::api {
namespace {

// Turns key requests into work on stored rows, key operations in the service layer, or direct
// calls to the service with the current access tokens. Operations return a `KeyAnswer`, which
// `Answer` writes out; direct calls return a reply, which mostly goes through `PassThrough`.
// Handlers that take a passphrase check it with `Required` before the operation runs, and remember
// it only when the answer's flag says so, before the response is written. `BindPgpKeysRoutes` ties
// the handlers to their routes and is the one entry point.
const char* const kController = "Pgp_keysController";
constexpr std::string_view kClearKeyNotExported =
    "This private key is stored without passphrase protection and is not exported.";

// An empty body ends the response with the bare status, because an empty string is not valid JSON
// text.
void Answer(http::Response& resp, const service::KeyAnswer& a) {
  if (a.Body.empty()) {
    resp.status = a.Status;
    resp.body.clear();
    resp.done = true;
    return;
  }
  resp.Json(a.Status, a.Body);
}

// The validation body when a required field is empty.
bool Required(http::Response& resp, std::vector<http::FieldCheck> fields) {
  // Overwrites whatever rules came in, so callers pass `{}` as the third member and give only a
  // label and a value. On failure the 401 is already written, and the caller must return without
  // answering again.
  for (auto& f : fields) f.rules = {{http::FieldRule::Required}};
  if (auto bad = http::IsValid(fields)) {
    resp.Json(401, bad->ToJson());
    return false;
  }
  return true;
}

int64_t User() { return store::GetCurrentKezUserId(); }

// Accepts a whole base-10 number and turns other text into 0: "42" gives 42, "42x" gives 0 because
// parsing stops before the terminator, and empty text gives 0 since nothing is converted. Negative
// numbers pass through, and a value out of range comes back as the nearest limit of `long long`,
// not as 0.
int64_t IdOr0(const std::string& text) {
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  return end && *end == '\0' ? v : 0;
}

// POST /api/keys: a key file as the multipart part "pgp_file" (at most 1 MiB).
void Post(http::Request& req, http::Response& resp) {
  auto parts = http::ReadMultipart(req, http::kMaxKeyFileBytes);
  if (!parts) {
    resp.Json(400, http::ValidationError{"upload", parts.error().message}.ToJson());
    return;
  }
  const http::MultipartPart* file = http::FindPart(*parts, "pgp_file");
  if (!file) {
    resp.Json(400, http::ValidationError{"upload", "Pgp key file is missing."}.ToJson());
    return;
  }
  std::string passphrase = req.Input("passphrase");
  // The multipart body is only a fallback: a passphrase found by `Input` wins over a part of that
  // name.
  if (const auto* p = http::FindPart(*parts, "passphrase"); p && passphrase.empty()) passphrase = p->data;
  const std::string& text = file->data;
  const int64_t user = User();
  // Tested before the public marker, so a file holding both blocks is imported as a private key
  // and needs a passphrase. The marker may stand anywhere in the text.
  if (text.find("BEGIN PGP PRIVATE KEY BLOCK") != std::string::npos) {
    if (!Required(resp, {{"Passphrase", passphrase, {}}})) return;
    auto a = service::ImportPrivateKeyText(user, text, passphrase);
    if (a.RememberPassphrase) RememberPassphrase(req, user, passphrase);
    Answer(resp, a);
  } else if (text.find("BEGIN PGP PUBLIC KEY BLOCK") != std::string::npos) {
    Answer(resp, service::ImportPublicKeyText(user, text));
  } else {
    resp.Json(400, http::ValidationError{"upload", "Not a valid PGP file."}.ToJson());
  }
}

void Generate(http::Request& req, http::Response& resp, push::Hub& hub) {
  const std::string passphrase = req.Input("passphrase");
  if (!Required(resp, {{"Passphrase", passphrase, {}}})) return;
  auto a = service::GenerateKeyPair(hub, User(), passphrase);
  if (a.RememberPassphrase) RememberPassphrase(req, User(), passphrase);
  Answer(resp, a);
}

void StoreSecretKey(http::Request& req, http::Response& resp) {
  const std::string passphrase = req.Input("passphrase"), key_id = req.Input("key_id");
  if (!Required(resp, {{"Passphrase", passphrase, {}}, {"KeyId", key_id, {}}})) return;
  auto a = service::StoreSecretKey(User(), key_id, passphrase, crypto::KeyExportTool());
  if (a.RememberPassphrase) RememberPassphrase(req, User(), passphrase);
  Answer(resp, a);
}

void ChangePassphrase(http::Request& req, http::Response& resp) {
  const std::string old_pass = req.Input("old_passphrase"), new_pass = req.Input("new_passphrase");
  if (!Required(resp, {{"OldPassphrase", old_pass, {}}, {"NewPassphrase", new_pass, {}}})) return;
  auto a = service::ChangeKeyPassphrase(User(), old_pass, new_pass);
  // The new passphrase is the one kept; the old one was needed only to make the change.
  if (a.RememberPassphrase) RememberPassphrase(req, User(), new_pass);
  Answer(resp, a);
}

void DownloadPrivateKey(http::Request& req, http::Response& resp) {
  const std::string passphrase = req.Input("passphrase");
  if (!Required(resp, {{"Passphrase", passphrase, {}}})) return;
  auto a = service::DownloadPrivateKey(User(), passphrase);
  if (a.RememberPassphrase) RememberPassphrase(req, User(), passphrase);
  Answer(resp, a);
}

// The stored content of one private row as the file "pgp.private.key.asc".
void ExportKey(http::Response& resp, const std::string& key_id, int active) {
  // The user filter confines the lookup to the caller's own rows, so a key id from the request
  // finds nothing among other users' keys.
  db::ListQuery q;
  q.filter = {{"PgpKeyKezUserId", db::V(User())}, {"KeyType", db::V(std::string("private"))},
              {"Purpose", db::V(std::string("email"))}, {"IsActive", db::V(int64_t{active})}};
  // Only the inactive export names a key. The active route passes an empty id, which would become
  // a filter on an empty `KeyId` if this ran for it too.
  if (active == 0) q.filter.emplace_back("KeyId", db::V(key_id));
  q.limit = 100;
  auto rows = crypto::GetAllPgpKey(q);
  // A failed query and an empty result both end as a bare 404.
  if (!rows || rows->empty()) {
    resp.status = 404;
    resp.done = true;
    return;
  }
  // A reference into `rows`, which must stay alive until the body is copied below. Only the first
  // row is exported, however many the limit lets in.
  const std::string& content = rows->front().Content;
  // A row an earlier version stored in the clear is never handed out in that form.
  if (!crypto::PrivateKeyContentIsLocked(content)) {
    resp.Json(409, http::ValidationError{"netpgp", std::string(kClearKeyNotExported)}.ToJson());
    return;
  }
  resp.SetHeader("Content-Type", "text/plain;charset=UTF-8");
  resp.SetHeader("Content-Description", "File Transfer");
  resp.SetHeader("Content-Disposition", "attachment; filename=pgp.private.key.asc");
  resp.SetHeader("Expires", "0");
  resp.SetHeader("Cache-Control", "must-revalidate");
  resp.SetHeader("Pragma", "public");
  // Counts the bytes of the same string that becomes the body, so the two must change together.
  resp.SetHeader("Content-Length", std::to_string(content.size()));
  resp.status = 200;
  resp.body = content;
  resp.done = true;
}

// Writes a service reply to the browser. `body` is called only after `Ok()` and an exact status
// match, which is why callers dereference `reply.Value` inside it; building the text before this
// call would lose that guard. A null `body` means that success carries no content.
template <class R>
void PassThrough(http::Response& resp, const R& reply, int success, const std::function<std::string()>& body) {
  // Done before the status is looked at, so tokens renewed during a call that then failed are
  // still kept.
  service::KeepRenewedTokens(reply.Renewed);
  if (reply.Status == success && reply.Ok()) {
    if (body) {
      resp.Json(success, body());
    } else {
      resp.status = success;
      resp.done = true;
    }
    return;
  }
  // Status 0 is no HTTP status, so it becomes 503, while a 404 from the service stays a 404; both
  // carry the error JSON.
  resp.Json(reply.Status ? reply.Status : 503, service::ReplyErrorJson(reply.Error));
}

void GetInactiveKeys(http::Request&, http::Response& resp) {
  db::ListQuery q;
  q.filter = {{"PgpKeyKezUserId", db::V(User())}, {"KeyType", db::V(std::string("private"))},
              {"Purpose", db::V(std::string("email"))}, {"IsActive", db::V(int64_t{0})}};
  q.limit = 100;
  auto rows = crypto::GetAllPgpKey(q);
  if (!rows || rows->empty()) {
    // No keys and a failed query look alike to the client: the JSON value `null` with 200, not an
    // empty array.
    resp.Json(200, "null");
    return;
  }
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& k : *rows) {
    nlohmann::ordered_json e;
    // Only these three fields go out; the row's `Content` holds the private key and is left out.
    e["Fingerprint"] = k.Fingerprint;
    e["KeyId"] = k.KeyId;
    e["RevokedAt"] = k.RevokedAt;
    list.push_back(std::move(e));
  }
  resp.Json(200, list.dump());
}

void GetPublicKey(http::Request&, http::Response& resp) {
  auto u = store::GetKezUserByKezId(User());
  std::optional<crypto::PgpKey> key;
  if (u && u->ActivePublicKeyId > 0) {
    // The id comes from the user row, yet the key row's owner is compared as well, so an id naming
    // another user's key ends in the 404 below.
    if (auto k = crypto::GetPgpKeyById(u->ActivePublicKeyId); k && k->PgpKeyKezUserId == User()) key = *k;
  }
  if (!key) {
    resp.status = 404;
    resp.done = true;
    return;
  }
  nlohmann::ordered_json inner;
  inner["key_id"] = key->KeyId;
  inner["fingerprint"] = key->Fingerprint;
  inner["content"] = key->Content;
  nlohmann::ordered_json j;
  j["key"] = std::move(inner);
  resp.Json(200, j.dump());
}

}  // namespace

// The generation handler captures `hub` by reference, so the hub must outlive the bound routes.
Status BindPgpKeysRoutes(http::Router& router, push::Hub& hub) {
  // Captures locals by reference and must not be kept beyond this function; the handlers
  // themselves are moved into the router.
  auto bind = [&](const char* mapping, http::Handler h) { return router.Bind(kController, mapping, std::move(h)); };
  KEZ_CHECK(bind("post:Post", Post));
  KEZ_CHECK(bind("post:Generate", [&hub](http::Request& req, http::Response& resp) { Generate(req, resp, hub); }));
  KEZ_CHECK(bind("put:StoreSecretKey", StoreSecretKey));
  KEZ_CHECK(bind("put:ChangePassphrase", ChangePassphrase));
  KEZ_CHECK(bind("post:DownloadPrivateKey", DownloadPrivateKey));
  // The active key is found by its flag, so no id is passed.
  KEZ_CHECK(bind("post:ExportPrivateKey", [](http::Request&, http::Response& resp) { ExportKey(resp, "", 1); }));
  KEZ_CHECK(bind("post:ExportInactivePrivateKey",
                 [](http::Request& req, http::Response& resp) { ExportKey(resp, req.Param("key_id"), 0); }));
  KEZ_CHECK(bind("get:GetInactiveKeys", GetInactiveKeys));
  KEZ_CHECK(bind("get:GetPublicKey", GetPublicKey));
  // Answers with the unread total per email account as a JSON array, `[]` when the count list is
  // empty.
  KEZ_CHECK(bind("get:SignMessage", [](http::Request&, http::Response& resp) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& c : mailbox::GetUnreadEmailCount(User())) list.push_back({{"email_account_id", c.EmailAccountId}, {"total", c.Total}});
    resp.Json(200, list.dump());
  }));
  // The keys at the service: one call each, its status and record passed on.
  KEZ_CHECK(bind("get:GetAll", [](http::Request& req, http::Response& resp) {
    auto [a, r] = store::GetKezAPIAccessToken();
    auto reply = service::GetPGPKeys(a, r, req.Input("purpose"));
    // `KeyListJson` gives finished JSON text, so it is joined as a string; assigning it to a JSON
    // value would quote it.
    PassThrough(resp, reply, 200, [&] { return "{\"keys\":" + service::KeyListJson(*reply.Value) + "}"; });
  }));
  KEZ_CHECK(bind("get:GetOne", [](http::Request& req, http::Response& resp) {
    auto [a, r] = store::GetKezAPIAccessToken();
    // An id that is not a number goes to the service as 0.
    auto reply = service::GetPgpKey(a, r, IdOr0(req.Param("id")));
    PassThrough(resp, reply, 200, [&] { return "{\"key\":" + service::KeyRecordJson(*reply.Value) + "}"; });
  }));
  KEZ_CHECK(bind("put:Put", [](http::Request& req, http::Response& resp) {
    const std::string content = req.Input("content");
    if (!Required(resp, {{"Content", content, {}}})) return;
    auto [a, r] = store::GetKezAPIAccessToken();
    auto reply = service::UpdatePgpKey(a, r, IdOr0(req.Param("id")), content, IdOr0(req.Input("time_to_live")));
    // 204 allows no body, hence the null `body`.
    PassThrough(resp, reply, 204, nullptr);
  }));
  KEZ_CHECK(bind("delete:Delete", [](http::Request& req, http::Response& resp) {
    auto [a, r] = store::GetKezAPIAccessToken();
    auto reply = service::DeletePgpKey(a, r, IdOr0(req.Param("id")));
    // This handler bypasses `PassThrough`, so it has to keep renewed tokens itself. Errors go out
    // as a bare status without the error JSON, and 0 again becomes 503.
    service::KeepRenewedTokens(reply.Renewed);
    resp.status = reply.Status ? reply.Status : 503;
    resp.done = true;
  }));
  KEZ_CHECK(bind("get:PrivateKey", [](http::Request&, http::Response& resp) {
    auto [a, r] = store::GetKezAPIAccessToken();
    auto reply = service::GetPrivatePGPKeys(a, r);
    PassThrough(resp, reply, 200, [&] { return "{\"key\":" + service::KeyRecordJson(*reply.Value) + "}"; });
  }));
  KEZ_CHECK(bind("get:PrivateKeyExists", [](http::Request&, http::Response& resp) {
    auto [a, r] = store::GetKezAPIAccessToken();
    auto reply = service::PrivateKeyExists(a, r);
    PassThrough(resp, reply, 200, [&] { return std::string(reply.Value->Exists ? R"({"exists":true})" : R"({"exists":false})"); });
  }));
  KEZ_CHECK(bind("delete:RemovePrivateKey",
                 [](http::Request&, http::Response& resp) { Answer(resp, service::RemovePrivateKeyBackup()); }));
  KEZ_CHECK(bind("post:UploadPublicKey", [](http::Request& req, http::Response& resp) {
    // The field `secret_key` carries the id of the stored key, not key material.
    const std::string key_id = req.Input("secret_key");
    if (!Required(resp, {{"SecretKey", key_id, {}}})) return;
    Answer(resp, service::UploadStoredPublicKey(User(), key_id));
  }));
  KEZ_CHECK(bind("post:UploadPrivateKey", [](http::Request& req, http::Response& resp) {
    // Stays unset when the field is absent, so the operation can tell a missing `time_to_live`
    // from an empty one.
    std::optional<std::string> ttl;
    bool present = false;
    // The query is searched before the form and the first match wins: 5 in the query and 9 in the
    // form give 5.
    for (const auto& list : {req.query, req.form}) {
      for (const auto& [k, v] : list) {
        if (k == "time_to_live" && !present) ttl = v, present = true;
      }
    }
    Answer(resp, service::UploadPrivateKeys(User(), ttl));
  }));
  KEZ_CHECK(bind("get:Sync", [](http::Request& req, http::Response& resp) {
    Answer(resp, service::SyncKeys(User(), req.Input("purpose")));
  }));
  // The last binding's status is returned directly as the result of the whole function.
  return bind("post:SyncUids", [](http::Request& req, http::Response& resp) {
    const std::string passphrase = req.Input("passphrase");
    if (!Required(resp, {{"Passphrase", passphrase, {}}})) return;
    auto a = service::SyncUids(User(), passphrase);
    if (a.RememberPassphrase) RememberPassphrase(req, User(), passphrase);
    Answer(resp, a);
  });
}

}  // namespace kez::api
