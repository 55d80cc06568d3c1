// The contact import: paging the service's lists, the prune rule, the upserts and their pushes.
#include "contacts/import.h"

#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "contacts/friendship.h"
#include "contacts/listings.h"
#include "push/catalogue.h"
#include "service/api.h"
#include "service/current_login.h"
#include "store/oauth_access_token.h"
#include "store/device_users.h"
#include "util/api_log.h"
#include "util/log.h"
#include "util/text.h"

namespace kez::contacts {

namespace {

// Pulls the current user's contacts from the service page by page and brings the local rows and
// links into line with them. ReadList gathers a list, Prune ends the links whose service id did
// not come back, and InsertOrUpdateGenericContacts then writes the users, their links and the
// mutual friendships. Pruning depends on ReadList reaching an empty page, so a read cut short can
// add or update but not delete. The bound operations are the state shared between calls, guarded
// by this mutex; SetIdentityOps must run before an import, or each upsert fails.
std::mutex ops_mu;
// Empty until SetIdentityOps runs. An unbound user upsert makes InsertOrUpdateContact fail with
// Invalid, while an unbound sync start is just skipped.
IdentityOps identity;

// Hands out a copy, so the lock is released before a bound operation runs and a slow upsert does
// not hold up other callers.
IdentityOps Identity() {
  std::lock_guard lock(ops_mu);
  return identity;
}

// Read in this order; each entry goes as it stands into the request, and "friends" alone starts
// from the caller's first page.
const char* const kLists[] = {"friends", "invited", "not_invited", "requested", "blocked"};

std::string ErrorText(const std::optional<service::error::CommonError>& e) {
  if (!e) return "";
  return e->ErrorDescription.empty() ? e->Error : e->Error + ": " + e->ErrorDescription;
}

// Reads one list from `page` on. False when the service answered 503 (the import stops).
struct ListRead {
  // Set for a 503 and nothing else. Any other failure leaves both flags false, and the callers
  // then upsert what was read but do not prune.
  bool unavailable = false;
  bool complete = false;  // read to its empty last page
  // Status of the latest request, overwritten page after page.
  int status = 0;
};

// More pages than any user's contacts fill; a list that goes on is not read forever.
constexpr int64_t kMaxContactListPages = 5000;

// The ids of a page, to tell a page the service repeats (one that ignores the page number).
std::string PageIds(const std::vector<service::model::GenericContact>& page) {
  // The comma keeps ids apart: 1 and 23 give "1,23,", while 12 and 3 give "12,3,". Order counts,
  // so the same ids in another order make a different page.
  std::string ids;
  for (const auto& c : page) ids += std::to_string(c.Id) + ",";
  return ids;
}

ListRead ReadList(const std::string& list, int page, std::vector<service::model::GenericContact>& into) {
  ListRead out;
  // Lives for one list only, so a page equal to one of another list is no repeat.
  std::set<std::string> pages_seen;
  for (int64_t p = page;; ++p) {
    // A list cut short this way is not complete, so nothing is pruned after it.
    if (p - page >= kMaxContactListPages) {
      log::Error("[contacts import] list", list, "goes on past", kMaxContactListPages, "pages; reading stops");
      return out;
    }
    // Read again for each page, because the previous reply may have brought renewed tokens, which
    // KeepRenewedTokens was given below.
    auto [access, refresh] = store::GetKezAPIAccessToken();
    auto reply = service::GetContacts(access, refresh, list, p, kContactPageSize);
    out.status = reply.Status;
    const std::string path = "/contacts/" + list + "?page=" + std::to_string(p);
    if (reply.Status != 200 || !reply.Value) {
      LogApiResponse("error", "GET", path, ErrorText(reply.Error), reply.Status);
      out.unavailable = reply.Status == 503;
      return out;
    }
    service::KeepRenewedTokens(reply.Renewed);
    LogApiResponse("success", "GET", path, "", reply.Status);
    // An empty page is the only end that sets complete. It is tested before the repeat check, so
    // it never counts as a repeated page.
    if (reply.Value->empty()) {
      out.complete = true;
      return out;
    }
    if (!pages_seen.insert(PageIds(*reply.Value)).second) {
      log::Error("[contacts import] list", list, "page", p, "repeats an earlier page; reading stops");
      return out;
    }
    // Contacts of earlier pages stay in the caller's vector even when a later page fails, so they
    // are still upserted.
    for (auto& c : *reply.Value) into.push_back(std::move(c));
  }
}

// The three values Prune selects from the join. Id is the contact's local kez_user id, not the id
// of the friendship row, and KezId is the service id compared with the fetched ones.
struct Link {
  int64_t Id = 0;
  int KezId = 0;
  std::string FriendshipStatus;
  static const db::Table<Link>& Table() {
    static const auto t =
        db::Table<Link>("").Col("Id", &Link::Id).Col("KezId", &Link::KezId).Col("FriendshipStatus", &Link::FriendshipStatus);
    return t;
  }
};

// Ends the owner's contacts (of the links matching `m`) whose service id was not fetched.
void Prune(Context& ctx, const store::KezUser& owner, const FilterMap& m,
           const std::vector<service::model::GenericContact>& fetched) {
  // With links to service ids 7 and 9 and fetched ids 9 and 12, only 7 is ended; 12 has no link
  // yet and is left to the upsert. An empty fetch ends every link that matches.
  std::set<int64_t> seen;
  for (const auto& c : fetched) seen.insert(c.Id);
  Where w = ContactsWhere(m);
  std::string sql =
      "SELECT kez_user.id, kez_user.kez_id, friendship.friendship_status FROM kez_user "
      "INNER JOIN friendship ON (kez_user.id = friendship.friend_user_id)";
  if (!w.conditions.empty()) sql += " WHERE " + Join(w.conditions, " AND ");
  auto links = db::Query<Link>(sql, w.params);
  if (!links) {
    log::Error("Contact pruning skipped: the links could not be listed", links.error().message);
    return;
  }
  for (const auto& l : *links) {
    if (seen.count(l.KezId)) continue;
    if (auto end = store::EndContact(owner.Id, owner.KezId, l.Id, l.KezId); !end) {
      log::Error("EndContact error", l.Id, end.error().message);
      // A contact that could not be ended is not announced as deleted, and the loop goes on with
      // the rest.
      continue;
    }
    push::PublishEvent(ctx.Hub(), push::kContactDeleted, nlohmann::json(l.Id));
  }
}

std::optional<store::KezUser> CurrentUser() {
  auto user = store::GetKezUserByKezId(store::GetCurrentKezUserId());
  if (!user) return std::nullopt;
  return *user;
}

}  // namespace

void SetIdentityOps(IdentityOps ops) {
  std::lock_guard lock(ops_mu);
  identity = std::move(ops);
}

ImportResult ImportAllContacts(Context& ctx, int first_page) {
  log::Info("ImportAllContacts.Exec", std::time(nullptr));
  auto user = CurrentUser();
  if (!user) return {{}, 500};
  ImportResult out;
  bool all_complete = true;
  for (const char* list : kLists) {
    ListRead r = ReadList(list, std::string(list) == "friends" ? first_page : 1, out.contacts);
    out.status = r.status;
    // Leaving here drops the lists already read too: if "requested" answers 503, the friends read
    // before it are neither pruned nor upserted.
    if (r.unavailable) return {{}, 503};
    // One incomplete list blocks pruning for all of them, since Prune here compares the user's
    // links of any status with the combined result.
    all_complete = all_complete && r.complete;
  }
  // A list that stopped on an error left contacts unread; deleting them would lose their data.
  if (all_complete) {
    Prune(ctx, *user, {{"user_id", std::to_string(user->Id)}}, out.contacts);
  } else {
    log::Warning("ImportAllContacts: a list ended on an error; nothing is pruned");
  }
  InsertOrUpdateGenericContacts(ctx, *user, out.contacts);
  // Runs after the upserts, and also when pruning was skipped. The function is taken out of the
  // temporary copy, so it outlives that copy.
  if (auto init = Identity().InitializeLastNotificationSyncTime) init();
  return out;
}

ImportResult ImportAllContactsByType(Context& ctx, const std::string& list) {
  log::Info("ImportAllContactsByType.Exec", list);
  auto user = CurrentUser();
  if (!user) return {{}, 500};
  ImportResult out;
  ListRead r = ReadList(list, 1, out.contacts);
  out.status = r.status;
  if (r.unavailable) return {{}, 503};
  if (r.complete) {
    Prune(ctx, *user, {{"user_id", std::to_string(user->Id)}, {"friendship_status", list}}, out.contacts);
  } else {
    log::Warning("ImportAllContactsByType: the list ended on an error; nothing is pruned");
  }
  InsertOrUpdateGenericContacts(ctx, *user, out.contacts);
  return out;
}

FetchResult FetchSingleContact(Context& ctx, int64_t service_id) {
  auto user = CurrentUser();
  // Status 0 tells the caller that no request was sent.
  if (!user) return {Fail(ErrorKind::NotFound, "Current user not found."), 0};
  auto [access, refresh] = store::GetKezAPIAccessToken();
  auto reply = service::GetContact(access, refresh, service_id);
  const std::string path = "/contacts/" + std::to_string(service_id);
  if (reply.Status != 200 || !reply.Value) {
    LogApiResponse("error", "GET", path, ErrorText(reply.Error), reply.Status);
    return {Fail(ErrorKind::Generic, "Contact fetch failed"), reply.Status};
  }
  service::KeepRenewedTokens(reply.Renewed);
  LogApiResponse("success", "GET", path, "", reply.Status);
  // Going through the list version also writes the contact's mutual friendships. A failed upsert
  // is logged there and does not change the 200 returned below, which reports the fetch.
  InsertOrUpdateGenericContacts(ctx, *user, {*reply.Value});
  return {Ok(), 200};
}

// Copies the common fields first, then those that belong to the contact's status; the others keep
// their defaults.
service::model::KezUser RecordFromContact(const service::model::GenericContact& g) {
  service::model::KezUser r;
  r.Id = g.Id;
  r.KezUser = g.KezUser;
  r.Status = g.Status;
  r.Avatar = g.Avatar;
  r.FirstName = g.FirstName;
  r.LastName = g.LastName;
  r.CompanyName = g.CompanyName;
  r.PrimaryEmailAddress = g.Email;
  r.TrustLevel = g.TrustLevel;
  if (g.Status == "friend") {
    for (const auto& e : g.Emails) {
      // The first address marked primary replaces g.Email; when none is marked, g.Email stays.
      if (e.Primary) {
        r.PrimaryEmailAddress = e.Address;
        break;
      }
    }
    r.AcceptedAt = g.AcceptedAt;
    r.Emails = g.Emails;
    r.PgpKeys = g.PgpKeys;
    // The mirrors delete only what a list that really came says is gone.
    r.EmailsListed = g.EmailsListed;
    r.PgpKeysListed = g.PgpKeysListed;
  }
  if (g.Status == "friend" || g.Status == "requested") {
    r.Trusted = g.Trusted;
    r.VerificationLinks = g.VerificationLinks;
    r.VerificationLinksListed = g.VerificationLinksListed;
    r.MutualContacts = g.MutualContacts;
  }
  if (g.Status == "invited") {
    r.InvitedAt = g.InvitedAt;
    r.ExpiresAt = g.ExpiresAt;
  }
  if (g.Status == "blocked") r.BlockedAt = g.BlockedAt;
  if (g.Status == "requested") r.RequestedAt = g.RequestedAt;
  return r;
}

void InsertOrUpdateGenericContacts(Context& ctx, const store::KezUser& owner,
                                   const std::vector<service::model::GenericContact>& contacts) {
  for (const auto& g : contacts) {
    Status s = InsertOrUpdateContact(ctx, owner, RecordFromContact(g));
    if (!s) {
      log::Info("Upsert friend fail.", g.Id, "Error:", s.error().message);
    } else {
      log::Info("Upsert friend success. Id:", g.Id);
    }
  }
  // A second pass, because it looks up both ends by service id: a mutual contact may stand later
  // in the list than the friend who names him, and has a row only once the first pass is done.
  for (const auto& g : contacts) {
    if (g.Status != "friend" || g.MutualContacts.empty()) continue;
    auto c = store::GetKezUserByKezId(g.Id);
    if (!c) continue;
    // A user of this device keeps his own list; the owner's view of his friends does not write it.
    if (store::IsLocalKezUser(c->KezId)) continue;
    for (const auto& m : g.MutualContacts) {
      auto l = store::GetKezUserByKezId(m.Id);
      if (!l) continue;
      // The link runs from the contact to the mutual contact: if B is the owner's friend and names
      // C, B -> C is written as "friend". GetMutualContacts relies on these links.
      service::model::KezUser as_friend = m;
      as_friend.Status = "friend";
      InsertOrUpdateFriendship(ctx, *c, l->Id, as_friend);
    }
  }
}

Status InsertOrUpdateContact(Context& ctx, const store::KezUser& owner, const service::model::KezUser& record) {
  auto upsert_user = Identity().InsertOrUpdateKezUser;
  if (!upsert_user) return Fail(ErrorKind::Invalid, "the service user upsert is not bound");
  auto upserted = upsert_user(record);
  if (!upserted) return Fail(upserted.error());
  // The user row must come first, as the link needs its local id.
  FriendshipUpsert link = InsertOrUpdateFriendship(ctx, owner, upserted->user.Id, record);
  if (!link.status) return link.status;
  // Covers new links and changed user rows; a mere status change is pushed by
  // InsertOrUpdateFriendship itself.
  if (link.inserted || upserted->changed) {
    int64_t id = upserted->user.Id;
    // Only the id is captured, and the row is read when the task runs, so the push shows the
    // contact as stored by then.
    ctx.Later(std::chrono::milliseconds(0), [&ctx, id] {
      auto contact = store::GetKezUserById(id);
      if (contact) BroadcastContactResponse(ctx, *contact);
    });
  }
  return Ok();
}

}  // namespace kez::contacts
