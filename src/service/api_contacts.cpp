// Service operations of the secure-contact network and the notification feed.
#include "net/http_client.h"
#include "service/api_ops.h"

namespace kez::service {

using namespace ops;

// Wraps the list in request::Contacts, whose JSON table puts it under "contacts", and hands it to
// SendBody with 202 as the status to settle against. An unset optional is passed on as it is,
// neither refused nor turned into an empty list here. SendInvites has the same shape with another
// path and key.
Reply<response::ContactSubmit> SubmitContacts(const std::string& access, const std::string& refresh,
                                              const std::optional<std::vector<request::Contact>>& contacts) {
  return SendBody<Reply<response::ContactSubmit>>("POST", "contacts", access, refresh, request::Contacts{contacts},
                                                  {"SubmitContacts", 202, Form::Bare, Trace::Label});
}

// The id is a number, so it needs no token check or escaping, unlike the lookups keyed by text: id
// 42 asks for "contacts/42".
Reply<model::GenericContact> GetContact(const std::string& access, const std::string& refresh, int64_t id) {
  ApiResult r = ExecuteAuthJsonRetry("GET", "contacts/" + Id(id), access, refresh, {});
  return Settle<Reply<model::GenericContact>>(r, {"GetContact", 200});
}

Reply<std::vector<model::GenericContact>> GetContacts(const std::string& access, const std::string& refresh,
                                                      const std::string& kind, int64_t page, int64_t per_page) {
  using Out = Reply<std::vector<model::GenericContact>>;
  // The kind becomes a path segment, so it is checked before a request is built; a refused one
  // returns here and neither token is used.
  if (!IsPathToken(kind)) return NotSent<Out>(PathError(Form::Bare, "contact kind"));
  // Both paging numbers go in as given, with no range check here: page 2 with 50 per page ends in
  // "?page=2&per_page=50".
  std::string path = "contacts/" + net::PathEscape(kind) + "?page=" + Id(page) + "&per_page=" + Id(per_page);
  return Settle<Out>(ExecuteAuthJsonRetry("GET", path, access, refresh, {}), {"GetContacts", 200});
}

Reply<model::PgpKey> GetPublicKeyByEmail(const std::string& access, const std::string& refresh,
                                         const std::string& email) {
  // An empty address would leave an empty segment, "contacts//public_key", which is a different
  // path, so the call stops here.
  if (email.empty()) return NotSent<Reply<model::PgpKey>>(PathError(Form::Bare, "e-mail address"));
  // The address is encoded into a single segment, so a "/" or "?" inside it cannot split the path
  // or start a query.
  ApiResult r = ExecuteAuthJsonRetry("GET", "contacts/" + Base64Segment(email) + "/public_key", access, refresh, {});
  return Settle<Reply<model::PgpKey>>(r, {"GetPublicKeyByEmail", 200});
}

Reply<std::map<std::string, model::PgpKey>> GetPublicKeysByEmails(const std::string& access,
                                                                  const std::string& refresh,
                                                                  const std::string& emails) {
  // The addresses arrive as one prepared text and are escaped whole as the value of one parameter.
  // Nothing splits or checks them here, so an empty text still sends the request, ending in
  // "emails=".
  ApiResult r =
      ExecuteAuthJsonRetry("GET", "contacts/public_keys?emails=" + net::QueryEscape(emails), access, refresh, {});
  return Settle<Reply<std::map<std::string, model::PgpKey>>>(r, {"GetPublicKeysByEmails", 200});
}

YesNo DeleteContact(const std::string& access, const std::string& refresh, int64_t id) {
  // A 204 answer has no body to read, hence SettleYesNo and not Settle.
  return SettleYesNo(ExecuteAuthJsonRetry("DELETE", "contacts/" + Id(id), access, refresh, {}), {"DeleteContact", 204});
}

YesNo SetPartialTrustOnContact(const std::string& access, const std::string& refresh, int64_t id) {
  // The last path segment alone selects the trust level; SetFullTrustOnContact differs just in
  // that segment and in its operation name.
  ApiResult r = ExecuteAuthJsonRetry("PUT", "contacts/" + Id(id) + "/trust_partial", access, refresh, {});
  return SettleYesNo(r, {"SetPartialTrustOnContact", 204});
}

YesNo SetFullTrustOnContact(const std::string& access, const std::string& refresh, int64_t id) {
  ApiResult r = ExecuteAuthJsonRetry("PUT", "contacts/" + Id(id) + "/trust_full", access, refresh, {});
  return SettleYesNo(r, {"SetFullTrustOnContact", 204});
}

Reply<response::ContactSubmit> SendInvites(const std::string& access, const std::string& refresh,
                                           const std::optional<std::vector<request::Contact>>& invites) {
  return SendBody<Reply<response::ContactSubmit>>("POST", "invites", access, refresh, request::Invites{invites},
                                                  {"SendInvites", 202, Form::Bare, Trace::Outcome});
}

namespace {

// Accept, decline and block differ only in the last path segment.
YesNo AnswerInvite(const std::string& access, const std::string& refresh, int64_t id, const std::string& answer,
                   const std::string& name) {
  // The answer word is neither checked nor escaped, so callers must pass a fixed literal: id 7
  // with "accept" gives "invites/7/accept".
  ApiResult r = ExecuteAuthJsonRetry("PUT", "invites/" + Id(id) + "/" + answer, access, refresh, {});
  // The caller's name is passed on so that the three operations stay distinct although they share
  // this request.
  return SettleYesNo(r, {name, 204, Form::Bare, Trace::Outcome});
}

}  // namespace

YesNo AcceptInvite(const std::string& access, const std::string& refresh, int64_t id) {
  return AnswerInvite(access, refresh, id, "accept", "AcceptInvite");
}

YesNo DeclineInvite(const std::string& access, const std::string& refresh, int64_t id) {
  return AnswerInvite(access, refresh, id, "decline", "DeclineInvite");
}

YesNo BlockInvite(const std::string& access, const std::string& refresh, int64_t id) {
  return AnswerInvite(access, refresh, id, "block", "BlockInvite");
}

NotificationsReply GetNotifications(const std::string& access, const std::string& refresh,
                                    const std::string& last_sync_time, const std::string& device_id) {
  if (!IsPathToken(device_id)) return NotSent<NotificationsReply>(PathError(Form::Bare, "device id"));
  // An empty mark is not refused and leaves "last_sync_time=" without a value. Escaping matters
  // because a date-time may carry a "+" in its offset, which a query commonly reads as a blank.
  std::string path =
      "notifications/" + net::PathEscape(device_id) + "?last_sync_time=" + net::QueryEscape(last_sync_time);
  ApiResult r = ExecuteAuthJsonRetry("GET", path, access, refresh, {});
  // Nothing new since the mark: no value, no error, and the renewal kept.
  auto not_modified = [](const ApiResult& r, NotificationsReply& out) {
    // For every other status the handler declines with the reply untouched, which leaves the
    // answer to the usual settling against 200.
    if (r.StatusCode != 304) return false;
    out.NotModified = true;
    // Without this copy a caller would lose an access token renewed during the call whenever the
    // feed is unchanged.
    out.Renewed = r.NewAccessToken;
    return true;
  };
  return Settle<NotificationsReply>(r, {"GetNotifications", 200, Form::Bare, Trace::Label}, not_modified);
}

}  // namespace kez::service
