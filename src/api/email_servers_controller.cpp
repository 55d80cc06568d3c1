// Mail-server registry handlers: one service call each with the current login's tokens; the
// service's status and records go back to the web application as they came.
#include "api/email_servers_controller.h"

#include "api/handler_support.h"
#include "http/filters.h"
#include "http/routes.h"
#include "service/api.h"
#include "service/api_json.h"
#include "service/current_login.h"
#include "service/json_codec.h"
#include "store/oauth_access_token.h"
#include "util/text.h"

namespace kez::api {
namespace {

const char* const kController = "Email_serversController";

struct ServerFields {
  std::string Email, ServerType, Hostname, SslLevel, Username;
  int64_t Port = 0;
};

ServerFields ReadFields(const http::Request& req) {
  ServerFields f;
  f.Email = req.Input("email");
  f.ServerType = req.Input("server_type");
  f.Hostname = req.Input("hostname");
  f.SslLevel = req.Input("ssl_level");
  f.Port = WholeNumber(req.Input("port"));
  f.Username = req.Input("username");
  return f;
}

// The request's validation: a port of 0 (missing or not a number) counts as missing.
std::optional<http::ValidationError> Validate(const ServerFields& f) {
  using R = http::FieldRule;
  return http::IsValid({{"Email", f.Email, {{R::Email}, {R::Required}}},
                        {"ServerType", f.ServerType, {{R::Required}}},
                        {"Hostname", f.Hostname, {{R::Required}}},
                        {"Port", f.Port == 0 ? std::string() : std::to_string(f.Port), {{R::Required}}},
                        {"Username", f.Username, {{R::Required}}}});
}

// The service's refusal as it came; a reply without an error record (nothing was sent) still
// gets an error body, never an empty success.
template <class Reply>
void AnswerFailure(const Reply& reply, http::Response& resp) {
  http::ValidationError e;
  if (reply.Error) {
    e.Error = reply.Error->Error;
    e.ErrorDescription = reply.Error->ErrorDescription;
  } else {
    e.Error = "service_error";
    e.ErrorDescription = "The request could not be sent to the service";
  }
  resp.Json(reply.Status > 0 ? reply.Status : 500, e.ToJson());
}

// {"<key>": <record or list>} in the service's own field order.
template <class T>
std::string Wrapped(const char* key, const T& value) {
  service::json::OrderedJson body = service::json::OrderedJson::object();
  body[key] = service::json::Write(value);
  return body.dump();
}

void GetAll(http::Request&, http::Response& resp) {
  auto [access, refresh] = store::GetKezAPIAccessToken();
  auto reply = service::GetEmailServers(access, refresh);
  if (reply.Status != 200 || !reply.Value) return AnswerFailure(reply, resp);
  service::KeepRenewedTokens(reply.Renewed);
  resp.Json(200, Wrapped("email_servers", *reply.Value));
}

void Post(http::Request& req, http::Response& resp) {
  auto f = ReadFields(req);
  if (auto invalid = Validate(f)) return resp.Json(401, invalid->ToJson());
  auto [access, refresh] = store::GetKezAPIAccessToken();
  auto reply = service::AddEmailServer(access, refresh, f.Email, f.ServerType, f.Hostname, f.SslLevel, f.Port, f.Username);
  if (reply.Status != 201 || !reply.Value) return AnswerFailure(reply, resp);
  service::KeepRenewedTokens(reply.Renewed);
  resp.Json(201, Wrapped("email_server", *reply.Value));
}

void GetOne(http::Request& req, http::Response& resp) {
  auto [access, refresh] = store::GetKezAPIAccessToken();
  auto reply = service::GetEmailServer(access, refresh, WholeNumber(req.Param("id")));
  if (reply.Status != 200 || !reply.Value) return AnswerFailure(reply, resp);
  service::KeepRenewedTokens(reply.Renewed);
  resp.Json(200, Wrapped("email_server", *reply.Value));
}

void Put(http::Request& req, http::Response& resp) {
  auto f = ReadFields(req);
  if (auto invalid = Validate(f)) return resp.Json(401, invalid->ToJson());
  auto [access, refresh] = store::GetKezAPIAccessToken();
  auto reply = service::UpdateEmailServer(access, refresh, WholeNumber(req.Param("id")), f.Email, f.ServerType,
                                          f.Hostname, f.SslLevel, f.Port, f.Username);
  if (reply.Status != 204) return AnswerFailure(reply, resp);
  service::KeepRenewedTokens(reply.Renewed);
  resp.status = 204;
  resp.body.clear();
  resp.done = true;
}

void Delete(http::Request& req, http::Response& resp) {
  auto [access, refresh] = store::GetKezAPIAccessToken();
  auto reply = service::DeleteEmailServer(access, refresh, WholeNumber(req.Param("id")));
  if (reply.Status == 204) service::KeepRenewedTokens(reply.Renewed);
  // The service's status either way, never a body; nothing sent at all is a server error.
  resp.status = reply.Status > 0 ? reply.Status : 500;
  resp.body.clear();
  resp.done = true;
}

}  // namespace

Status BindEmailServersRoutes(http::Router& router) {
  for (auto [mapping, handler] : std::initializer_list<std::pair<const char*, http::Handler>>{
           {"get:GetAll", GetAll}, {"post:Post", Post}, {"get:GetOne", GetOne}, {"put:Put", Put}, {"delete:Delete", Delete}}) {
    if (auto st = router.Bind(kController, mapping, handler); !st) return st;
  }
  return Ok();
}

}  // namespace kez::api
