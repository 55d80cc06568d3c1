// Service operations of the secure-contact network and the notification feed.
#include "net/http_client.h"
#include "service/api_ops.h"

namespace kez::service {

using namespace ops;

namespace {

std::string Id(int64_t id) { return std::to_string(id); }

}  // namespace

Reply<response::ContactSubmit> SubmitContacts(const std::string& access, const std::string& refresh,
                                              const std::optional<std::vector<request::Contact>>& contacts,
                                              int& status) {
  auto body = json::Encode(request::Contacts{contacts});
  if (!body) return {std::nullopt, EncodingError(), std::nullopt};
  ApiResult r = ExecuteAuthJsonStringRetry("POST", "contacts", access, refresh, *body);
  return RecordResult<response::ContactSubmit>(r, 202, Form::Bare, Label("SubmitContacts"), Print::Label, status);
}

Reply<model::GenericContact> GetContact(const std::string& access, const std::string& refresh, int64_t id,
                                        int& status) {
  ApiResult r = ExecuteAuthJsonRetry("GET", "contacts/" + Id(id), access, refresh, {});
  return RecordResult<model::GenericContact>(r, 200, Form::Bare, "", Print::None, status);
}

Reply<std::vector<model::GenericContact>> GetContacts(const std::string& access, const std::string& refresh,
                                                      const std::string& kind, int64_t page, int64_t per_page,
                                                      int& status) {
  if (!IsPathToken(kind)) return {std::nullopt, PathError(Form::Bare, "contact kind"), std::nullopt};
  std::string path = "contacts/" + net::PathEscape(kind) + "?page=" + Id(page) + "&per_page=" + Id(per_page);
  ApiResult r = ExecuteAuthJsonRetry("GET", path, access, refresh, {});
  return RecordResult<std::vector<model::GenericContact>>(r, 200, Form::Bare, "", Print::None, status);
}

Reply<model::PgpKey> GetPublicKeyByEmail(const std::string& access, const std::string& refresh,
                                         const std::string& email, int& status) {
  if (email.empty()) return {std::nullopt, PathError(Form::Bare, "e-mail address"), std::nullopt};
  ApiResult r = ExecuteAuthJsonRetry("GET", "contacts/" + Base64Segment(email) + "/public_key", access, refresh, {});
  return RecordResult<model::PgpKey>(r, 200, Form::Bare, "", Print::None, status);
}

Reply<std::map<std::string, model::PgpKey>> GetPublicKeysByEmails(const std::string& access,
                                                                  const std::string& refresh,
                                                                  const std::string& emails, int& status) {
  ApiResult r =
      ExecuteAuthJsonRetry("GET", "contacts/public_keys?emails=" + net::QueryEscape(emails), access, refresh, {});
  return RecordResult<std::map<std::string, model::PgpKey>>(r, 200, Form::Bare, "", Print::None, status);
}

YesNo DeleteContact(const std::string& access, const std::string& refresh, int64_t id, int& status) {
  ApiResult r = ExecuteAuthJsonRetry("DELETE", "contacts/" + Id(id), access, refresh, {});
  return YesNoResult(r, 204, "", Print::None, status);
}

YesNo SetPartialTrustOnContact(const std::string& access, const std::string& refresh, int64_t id, int& status) {
  ApiResult r = ExecuteAuthJsonRetry("PUT", "contacts/" + Id(id) + "/trust_partial", access, refresh, {});
  return YesNoResult(r, 204, "", Print::None, status);
}

YesNo SetFullTrustOnContact(const std::string& access, const std::string& refresh, int64_t id, int& status) {
  ApiResult r = ExecuteAuthJsonRetry("PUT", "contacts/" + Id(id) + "/trust_full", access, refresh, {});
  return YesNoResult(r, 204, "", Print::None, status);
}

Reply<response::ContactSubmit> SendInvites(const std::string& access, const std::string& refresh,
                                           const std::optional<std::vector<request::Contact>>& invites, int& status) {
  auto body = json::Encode(request::Invites{invites});
  if (!body) return {std::nullopt, EncodingError(), std::nullopt};
  ApiResult r = ExecuteAuthJsonStringRetry("POST", "invites", access, refresh, *body);
  return RecordResult<response::ContactSubmit>(r, 202, Form::Bare, Label("SendInvites"), Print::LabelOutcome, status);
}

YesNo AcceptInvite(const std::string& access, const std::string& refresh, int64_t id, int& status) {
  ApiResult r = ExecuteAuthJsonRetry("PUT", "invites/" + Id(id) + "/accept", access, refresh, {});
  return YesNoResult(r, 204, Label("AcceptInvite"), Print::LabelOutcome, status);
}

YesNo DeclineInvite(const std::string& access, const std::string& refresh, int64_t id, int& status) {
  ApiResult r = ExecuteAuthJsonRetry("PUT", "invites/" + Id(id) + "/decline", access, refresh, {});
  return YesNoResult(r, 204, Label("DeclineInvite"), Print::LabelOutcome, status);
}

YesNo BlockInvite(const std::string& access, const std::string& refresh, int64_t id, int& status) {
  ApiResult r = ExecuteAuthJsonRetry("PUT", "invites/" + Id(id) + "/block", access, refresh, {});
  return YesNoResult(r, 204, Label("BlockInvite"), Print::LabelOutcome, status);
}

NotificationsReply GetNotifications(const std::string& access, const std::string& refresh,
                                    const std::string& last_sync_time, const std::string& device_id, int& status) {
  NotificationsReply out;
  if (!IsPathToken(device_id)) {
    out.Error = PathError(Form::Bare, "device id");
    return out;
  }
  std::string path =
      "notifications/" + net::PathEscape(device_id) + "?last_sync_time=" + net::QueryEscape(last_sync_time);
  ApiResult r = ExecuteAuthJsonRetry("GET", path, access, refresh, {});
  Diagnostics(Label("GetNotifications"), Print::Label, r);
  status = r.StatusCode;
  if (!r.Error.empty()) {
    out.Error = ExecutorError(Form::Bare, r.Error);
  } else if (r.StatusCode == 200) {
    response::NotificationResponse value;
    json::Decode(r.Response, value);
    out.Value = std::move(value);
    out.Renewed = r.NewAccessToken;
  } else if (r.StatusCode == 304) {
    out.NotModified = true;
    out.Renewed = r.NewAccessToken;
  } else {
    error::CommonError e;
    json::Decode(r.Response, e);
    out.Error = std::move(e);
  }
  return out;
}

}  // namespace kez::service
