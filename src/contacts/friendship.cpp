// Friendship rows, their upsert with its notifications and pushes, and the two setters.
#include "contacts/friendship.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "contacts/entity_ops.h"
#include "contacts/listings.h"
#include "push/catalogue.h"
#include "service/json_codec.h"
#include "store/kez_notification.h"
#include "store/oauth_access_token.h"
#include "store/record_json.h"
#include "util/log.h"
#include "util/text.h"

namespace kez::contacts {

namespace {

// The "%s" is filled in by ReplaceAll and not by a printf call, so the rest of the text needs no
// format escaping.
constexpr const char* kAcceptedText = "%s accepted your secure contact request.";
constexpr const char* kRequestedText = "%s wants to be your secure contact.";

// The upsert reads and then writes; two imports running at once must not both insert a link.
std::mutex& UpsertMutex() {
  // Made on first use and shared by every caller in the process, whichever Context they pass.
  static std::mutex m;
  return m;
}

// Gives nullopt both when there is no link and when the query fails, so callers can't tell the two
// apart. With the limit of 1, a second row for the same pair would go unnoticed.
std::optional<Friendship> FindLink(int64_t owner, int64_t contact) {
  db::ListQuery q;
  q.filter = {{"UserId", db::V(std::to_string(owner))}, {"FriendUserId", db::V(std::to_string(contact))}};
  q.limit = 1;
  auto rows = GetAllFriendship(q);
  if (!rows || rows->size() != 1) return std::nullopt;
  return rows->front();
}

// An empty text keeps the time the row already has, while a text that can't be parsed overwrites
// it with kZeroTime.
void SetTime(const std::string& text, int64_t& column) {
  if (!text.empty()) column = ServiceTime(text);
}

// Raises the notification of a link that turned "requested" or went from "invited" to
// "friend", unless the same notification is stored already; pushes "NOTIFICATIONS".
// Returns false when nothing further may be pushed for this change.
bool Notify(Context& ctx, const store::KezUser& owner, const service::model::KezUser& r, const std::string& status,
            Status& error) {
  // The dumped text is part of the lookup for an earlier notification, so the keys and their order
  // must stay as they are. For contact 42 turning "friend" it reads
  // {"event":"friend","kezUserId":42}; a "requested" event gives another text and so a
  // notification of its own.
  nlohmann::ordered_json params;
  params["event"] = status;
  params["kezUserId"] = r.Id;
  const std::string params_text = params.dump();

  auto existing = db::GetFirst<store::KezNotification>({{"KezUserId", db::V(owner.KezId)},
                                                        {"ResourceType", db::V("KezUser")},
                                                        {"ResourceId", db::V(r.Id)},
                                                        {"Params", db::V(params_text)}});
  // `error` stays untouched here: a repeat is no failure, yet the caller still skips its remaining
  // pushes.
  if (existing) return false;

  const std::string name = r.FullName();
  store::KezNotification n;
  n.Title = name;
  if (status == "friend") {
    n.Content = ReplaceAll(kAcceptedText, "%s", name);
    n.Action = "/contacts/secure?order_by=first_name";
  } else {
    n.Content = ReplaceAll(kRequestedText, "%s", name);
    n.Action = "/contacts/requests?order_by=first_name";
  }
  n.NotificationType = "contact";
  n.ResourceType = "KezUser";
  n.ResourceId = r.Id;
  n.Params = params_text;
  n.KezUserId = store::GetCurrentKezUserId();
  n.Status = 0;
  n.Icon = r.Avatar.Thumb;
  auto added = store::AddKezNotification(n);
  if (!added) {
    error = Fail(added.error());
    return false;
  }
  // The push is built from the stored row, not from `n`, so it carries what the store holds under
  // the new id.
  auto back = db::GetById<store::KezNotification>(*added);
  if (!back) {
    log::Error("Notification reload failed for ", *added);
    error = Fail(back.error());
    return false;
  }
  // Counted after the insert, so the new notification (Status 0) is in both numbers. A failed
  // count is sent as 0 and doesn't hold back the push.
  auto total = store::GetAllKezNotificationTotal({{"KezUserId", db::V(back->KezUserId)}, {"Status__gt", db::V(-1)}});
  auto unread = store::GetAllKezNotificationTotal({{"KezUserId", db::V(back->KezUserId)}, {"Status", db::V(0)}});
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  list.push_back(store::RecordJson(*back));
  auto data = push::Dictionary(
      {{"notification", list},
       {"meta", push::Dictionary({{"total", total ? *total : 0}, {"unread_count", unread ? *unread : 0}})}});
  log::Info("pushing at websocket", push::WireJson(data));
  push::PublishEvent(ctx.Hub(), push::kNotifications, data);
  return true;
}

}  // namespace

// Built once, on the first call. The index covers the pair of columns that FindLink filters by.
const db::Table<Friendship>& Friendship::Table() {
  using F = Friendship;
  static const auto t = db::Table<F>("friendship")
                            .Col("Id", &F::Id)
                            .Col("UserId", &F::UserId, {.bigint = true})
                            .Col("FriendUserId", &F::FriendUserId, {.bigint = true})
                            .Col("ServerFriendUserId", &F::ServerFriendUserId)
                            .Col("InvitedAt", &F::InvitedAt, {.bigint = true})
                            .Col("FriendshipExpiresAt", &F::FriendshipExpiresAt, {.bigint = true})
                            .Col("AcceptedAt", &F::AcceptedAt, {.bigint = true})
                            .Col("EndedAt", &F::EndedAt, {.bigint = true})
                            .Col("TrustLevel", &F::TrustLevel)
                            .Col("BlockedAt", &F::BlockedAt, {.bigint = true})
                            .Col("RequestedAt", &F::RequestedAt, {.bigint = true})
                            .Col("FriendshipStatus", &F::FriendshipStatus)
                            .Col("NumMutualContacts", &F::NumMutualContacts)
                            .Index({"UserId", "FriendUserId"});
  return t;
}

Result<int64_t> AddFriendship(Friendship& f) { return db::Add(f); }

Result<std::vector<Friendship>> GetAllFriendship(const db::ListQuery& q) {
  return db::GetAll<Friendship>(q, db::LimitMode::Capped);
}

Status UpdateFriendshipById(const Friendship& f) { return detail::UpdateExisting(f); }

// Turns an RFC 3339 text into Unix seconds: "1970-01-01T00:01:00Z" gives 60.
int64_t ServiceTime(const std::string& text) {
  int64_t seconds = 0;
  return service::json::ParseRfc3339(text, seconds) ? seconds : kZeroTime;
}

// Works in three steps: save the row under the mutex, raise a notification if the status change
// calls for one, then push the change. A failure in the second step is reported in `status`
// although the row is already saved.
FriendshipUpsert InsertOrUpdateFriendship(Context& ctx, const store::KezUser& owner, int64_t friend_id,
                                          const service::model::KezUser& r) {
  FriendshipUpsert out;
  std::string old_status;
  bool existed = false;
  {
    std::lock_guard lock(UpsertMutex());
    Friendship row;
    row.UserId = owner.Id;
    row.FriendUserId = friend_id;
    row.ServerFriendUserId = static_cast<int>(r.Id);
    if (auto found = FindLink(owner.Id, friend_id)) {
      // Replaces the whole prepared row, so an existing link keeps its id, its ServerFriendUserId
      // and its EndedAt. The service's values must be set after this, or they would be lost.
      row = *found;
      old_status = row.FriendshipStatus;
      existed = true;
    }
    SetTime(r.InvitedAt, row.InvitedAt);
    SetTime(r.ExpiresAt, row.FriendshipExpiresAt);
    SetTime(r.AcceptedAt, row.AcceptedAt);
    SetTime(r.BlockedAt, row.BlockedAt);
    SetTime(r.RequestedAt, row.RequestedAt);
    row.NumMutualContacts = static_cast<int>(r.MutualContacts.size());
    row.TrustLevel = r.TrustLevel;
    row.FriendshipStatus = r.Status;
    Status saved = existed ? UpdateFriendshipById(row) : Inserted(AddFriendship(row));
    // Tells which path was taken, not that it succeeded: it is set before `saved` is checked, so
    // read it together with `status`.
    out.inserted = !existed;
    if (!saved) {
      // A link that was not stored must not announce a change the store does not hold.
      log::Error("InsertOrUpdateFriendship save failed for", r.Id, saved.error().message);
      out.status = saved;
      return out;
    }
  }

  const std::string& status = r.Status;
  // A new row never counts as changed, so a first import of a "friend" link gives neither a
  // notification nor a push.
  const bool changed = existed && status != old_status;
  // A new "requested" link or a change from "invited" to "friend" goes on to Notify. A change from
  // "friend" to "blocked" skips it and goes straight to the pushes below.
  const bool consider = (!existed && status == "requested") ||
                        (changed && (status == "friend" || status == "requested"));
  if (consider) {
    // A change from "requested" to "friend", for instance, ends here: the row is saved, but
    // nothing is notified or pushed.
    if (status == "friend" && old_status != "invited") return out;
    if (!Notify(ctx, owner, r, status, out.status)) return out;
  }
  if (changed) {
    // Sends the contact's id as deleted at once, then the contact itself after the delay.
    push::PublishEvent(ctx.Hub(), push::kContactDeleted, nlohmann::json(friend_id));
    // Runs on the context's worker thread. Holding `ctx` by reference works because its destructor
    // drops waiting works and joins that thread. The contact is read when the work runs, so the
    // push shows its state at that time.
    ctx.Later(ctx.ContactPushDelay(), [&ctx, friend_id] {
      auto contact = store::GetKezUserById(friend_id);
      if (contact) BroadcastContactResponse(ctx, *contact);
    });
  }
  return out;
}

namespace {

template <class Set>
void ChangeLink(const store::KezUser& user, const store::KezUser& contact, Set set) {
  // Reads the link, lets `set` alter the copy and writes the whole row back. A missing link is
  // silently left alone, and a failed write is only logged, so callers learn of neither.
  auto link = FindLink(user.Id, contact.Id);
  if (!link) return;
  set(*link);
  if (auto s = UpdateFriendshipById(*link); !s) log::Error("UpdateFriendshipById error", s.error().message);
}

}  // namespace

bool IsContactOf(const store::KezUser& user, const store::KezUser& contact) {
  // A user is not their own contact, and that case is settled without a query. A link in any
  // status counts, "blocked" included.
  return user.Id != contact.Id && FindLink(user.Id, contact.Id).has_value();
}

void TrustContact(const store::KezUser& user, const store::KezUser& contact, const std::string& trust_level) {
  ChangeLink(user, contact, [&](Friendship& f) { f.TrustLevel = trust_level; });
}

// Changes only the stored row: unlike InsertOrUpdateFriendship, it raises no notification and
// pushes nothing.
void UpdateContactStatusDirectly(const store::KezUser& user, const store::KezUser& contact, const std::string& status) {
  ChangeLink(user, contact, [&](Friendship& f) { f.FriendshipStatus = status; });
}

}  // namespace kez::contacts
