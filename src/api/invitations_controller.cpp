// Invitation handlers: the invitation list goes to the service after the invited addresses of
// the address book are marked; an answer to an invitation goes to the service first and is
// mirrored locally after the service agreed.
#include "api/invitations_controller.h"

#include <memory>
#include <nlohmann/json.hpp>

#include "contacts/address_book.h"
#include "contacts/friendship.h"
#include "contacts/import.h"
#include "http/routes.h"
#include "store/oauth_access_token.h"
#include "store/device_users.h"
#include "util/api_log.h"
#include "util/log.h"
#include "util/text.h"

namespace kez::api {
namespace {

// Sends invitations and answers received ones through the service, then brings the local records
// into line. Accept, decline and block share one handler: KindOf supplies the service call, and
// AnswerOne completes each id before the next is tried. The stored token pair is read before a
// service call, and a renewed pair is stored after a successful one. Both kinds of request ask for
// a delayed contact import once their service calls are through.
const char* const kController = "InvitationsController";

void Post(http::Request& req, http::Response& resp, const InvitationsRouteDeps& deps) {
  const int64_t me = store::GetCurrentKezUserId();
  // Runs as each address passes its check, so addresses ahead of a failing one are already marked
  // when the 401 is answered.
  auto checked = CheckedContacts(req, "invites", "No invitation found", [me](const std::string& email) {
    if (contacts::GetAddressBookContactByPrimaryEmail(email)) contacts::MarkAddressBookContactTrackInvited(me, email);
  });
  if (checked.error) return AnswerJsonText(resp, 401, checked.error->ToJson());
  auto [access, refresh] = store::GetKezAPIAccessToken();
  auto reply = service::SendInvites(access, refresh, checked.contacts);
  const std::string body = ReplyBody(reply);
  // Only 202 counts as success. The service's status and body reach the client either way.
  if (reply.Status == 202) {
    StoreRenewedTokens(reply);
    LogApiResponse("success", "POST", "/invites/", body, reply.Status);
  } else {
    LogApiResponse("error", "POST", "/invites/", body, reply.Status);
  }
  AnswerJsonText(resp, ReplyStatusCode(reply), body);
  // Asked for whatever the service replied; only a failed address check returns before this.
  deps.import_later(std::chrono::seconds(20));
}

enum class Answer { kAccept, kDecline, kBlock };

struct AnswerKind {
  const char* suffix;
  // Takes the access token, the refresh token and the contact's KezId.
  service::YesNo (*call)(const std::string&, const std::string&, int64_t);
};

// The suffix only completes the path written to the log. Block leaves the switch and takes the
// final return, so a value is returned on every path.
AnswerKind KindOf(Answer a) {
  switch (a) {
    case Answer::kAccept:
      return {"/accept", service::AcceptInvite};
    case Answer::kDecline:
      return {"/decline", service::DeclineInvite};
    case Answer::kBlock:
      break;
  }
  return {"/block", service::BlockInvite};
}

// One id of the list; false when the request must stop with 404.
bool AnswerOne(Answer a, const std::string& item, const std::optional<store::KezUser>& user,
               const InvitationsRouteDeps& deps) {
  // The request names contacts by local Id, while the service is called with KezId. Text that is
  // no whole number is looked up as 0.
  auto contact = store::GetKezUserById(WholeNumber(item));
  if (!contact) return false;
  // Nobody answers an invitation of their own; a decline removes every trace of a contact who is
  // nothing more, so it must be one the user is linked to.
  if (user && user->Id == contact->Id) return false;
  // Accept and block go on without a user record, but decline does not. The EndContact call below
  // dereferences user and relies on this check.
  if (a == Answer::kDecline && (!user || !contacts::IsContactOf(*user, *contact))) return false;
  const AnswerKind kind = KindOf(a);
  // Read again for each id, because the reply to the previous one may have replaced the stored
  // pair.
  auto [access, refresh] = store::GetKezAPIAccessToken();
  auto reply = kind.call(access, refresh, contact->KezId);
  const std::string path = "/invites/" + std::to_string(contact->KezId) + kind.suffix;
  if (reply.Status != 204) {
    LogApiResponse("error", "PUT", path, "", reply.Status);
    return false;
  }
  StoreRenewedTokens(reply);
  switch (a) {
    case Answer::kAccept:
      LogApiResponse("success", "PUT", path, "", reply.Status);
      contacts::FetchSingleContact(*deps.contacts, contact->KezId);
      break;
    case Answer::kDecline:
      // The service has already taken the decline, so a local failure is logged and the id still
      // counts as answered.
      if (auto end = store::EndContact(user->Id, user->KezId, contact->Id, contact->KezId); !end) {
        log::Error("EndContact error", end.error().message);
      }
      LogApiResponse("success", "PUT", path, "", reply.Status);
      break;
    case Answer::kBlock:
      LogApiResponse("success", "PUT", path, "", reply.Status);
      // Looked up here because user may be empty for a block; without a record no local status is
      // written.
      if (auto me = CurrentUser()) contacts::UpdateContactStatusDirectly(*me, *contact, "blocked");
      break;
  }
  return true;
}

http::Handler AnswerHandler(Answer a, std::shared_ptr<const InvitationsRouteDeps> d) {
  return [a, d](http::Request& req, http::Response& resp) {
    const auto user = CurrentUser();
    for (const auto& item : Split(req.Input("id"), ",")) {
      // For "4,9,12" with 9 failing, 4 stays answered, 12 is not tried and no import is asked for.
      if (!AnswerOne(a, item, user, *d)) return AnswerStatus(resp, 404);
    }
    d->import_later(std::chrono::seconds(5));
    auto me = CurrentUser();
    if (!me) return AnswerStatus(resp, 403);
    auto m = RequestFilterMap(req, *me);
    nlohmann::ordered_json body;
    // The lambda borrows me and m, which works because ContactCounters calls it before returning
    // and does not keep it.
    body["meta"] = ContactCounters(m, [&] { return contacts::GetTotalUserContactsByType(me->Id, "", m); });
    AnswerJson(resp, 201, body);
  };
}

}  // namespace

Status BindInvitationsRoutes(http::Router& router, InvitationsRouteDeps deps) {
  // The Post and answer handlers share this one const copy, which lives as long as any of them
  // holds it.
  auto d = std::make_shared<const InvitationsRouteDeps>(std::move(deps));
  KEZ_CHECK(router.Bind(kController, "post:Post", [d](http::Request& req, http::Response& resp) { Post(req, resp, *d); }));
  KEZ_CHECK(router.Bind(kController, "put:Accept", AnswerHandler(Answer::kAccept, d)));
  KEZ_CHECK(router.Bind(kController, "put:Decline", AnswerHandler(Answer::kDecline, d)));
  KEZ_CHECK(router.Bind(kController, "put:Block", AnswerHandler(Answer::kBlock, d)));
  for (const char* mapping : {"get:GetAll", "get:GetOne", "put:Put", "delete:Delete"}) {
    KEZ_CHECK(router.Bind(kController, mapping, EmptyHandler));
  }
  return Ok();
}

}  // namespace kez::api
