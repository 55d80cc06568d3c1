// Contact handlers: list pages with their counters, submitting, reading, refreshing, deleting,
// trusting and restoring contacts, mutual contacts, the contact-check job, the recipient lookup
// and the address-book import and its permission.
// First: the key-lookup default of its declarations must see only the key lookup's function,
// not the service call of the same name that the handler headers declare.
#include "outgoing/protection.h"
#include "api/contacts_controller.h"

#include <algorithm>
#include <memory>
#include <set>
#include <nlohmann/json.hpp>

#include "accounts/oauth.h"
#include "contacts/address_book.h"
#include "contacts/address_book_import.h"
#include "contacts/combined.h"
#include "contacts/friendship.h"
#include "contacts/import.h"
#include "contacts/lookup.h"
#include "contacts/settings.h"
#include "crypto/pgp_key.h"
#include "http/filters.h"
#include "http/routes.h"
#include "service/public_key_lookup.h"
#include "service/record_json.h"
#include "store/oauth_access_token.h"
#include "store/device_users.h"
#include "util/api_log.h"
#include "util/log.h"
#include "util/text.h"

namespace kez::api {
namespace {

using nlohmann::ordered_json;
using contacts::FilterMap;

// The controller half of every binding in BindContactsRoutes; the mapping text supplies the HTTP
// verb and the method.
const char* const kController = "ContactsController";

// ---- list pages ----

struct Paging {
  // The requested page after the cap. Everything up to 1, also 0 or a negative number, means the
  // first page.
  int64_t page = 0;
  // The rows to skip before the page, never negative.
  int64_t offset = 0;
};

// Pages count from 1: with a page size of 20, page 3 gives (3 - 1) * 20 = 40 rows to skip. The
// size must be above zero because the cap divides by it.
Paging ReadPaging(const http::Request& req, int64_t page_size) {
  Paging p;
  p.page = WholeNumber(req.Input("page"));
  // A page so far out that its offset would not fit is past every list anyway.
  const int64_t last = INT64_MAX / page_size;
  // With this cap even offset + page_size stays within INT64_MAX, since it is at most last *
  // page_size. AnswerListPage relies on that when it adds the two.
  if (p.page > last) p.page = last;
  p.offset = p.page > 1 ? (p.page - 1) * page_size : 0;
  return p;
}

// One list page: the counters and "total", the paging values, and the rows when there are any.
void AnswerListPage(http::Request& req, http::Response& resp, const store::KezUser& user,
                    const std::function<int64_t(FilterMap&)>& count,
                    const std::function<ordered_json(const FilterMap&)>& rows, const char* total_label) {
  // One map serves the whole request: the counters and `count` work on it first, then `rows` gets
  // it with the limits added. Only the three named request values are taken over, and the user id
  // comes from the login.
  FilterMap m;
  for (const char* key : {"order_by", "order_dir", "q"}) m[key] = req.Input(key);
  m["user_id"] = std::to_string(user.Id);
  auto meta = ContactCounters(m, [&] { return count(m); });
  // Paging depends on this entry, so ContactCounters has to supply "total" as a number; get throws
  // on another type.
  const int64_t total = meta["total"].get<int64_t>();
  if (total_label) log::Info(total_label, total);

  const int64_t size = contacts::kContactPageSize;
  const Paging p = ReadPaging(req, size);
  // These values stand when the list is empty: limits 0 to 0 and no next page.
  meta["limit_start"] = 0;
  meta["limit_end"] = 0;
  meta["previous_page"] = p.page > 1;
  meta["next_page"] = false;
  ordered_json list = ordered_json::array();
  // With a total of 0 the rows are not queried at all.
  if (total >= 1) {
    meta["limit_start"] = p.offset + 1;
    // The limits are row numbers counted from 1. With 45 rows and a page size of 20, page 2 has
    // offset 20 and shows 21 to 40 with a next page; on page 3, 40 + 20 is not below 45, so it
    // shows 41 to 45 and is the last.
    if (p.offset + size < total) {
      meta["limit_end"] = p.offset + size;
      meta["next_page"] = true;
    } else {
      meta["limit_end"] = total;
    }
    // Set only after the counting, so the total covers the whole list and not one page.
    m["limitstart"] = std::to_string(p.offset);
    m["limit"] = std::to_string(size);
    list = rows(m);
  }
  ordered_json body;
  body["contacts"] = std::move(list);
  body["meta"] = std::move(meta);
  AnswerJson(resp, 200, body);
}

// The overload of contacts::ToJson is picked by the row type, so each listing can use this. No
// rows give [] and not null.
template <class Row>
ordered_json RowsJson(const std::vector<Row>& rows) {
  ordered_json list = ordered_json::array();
  for (const auto& r : rows) list.push_back(contacts::ToJson(r));
  return list;
}

// Returns the handler for either the full or the deleted list. `deleted` is captured by value
// because the handler outlives this call; the inner lambdas may capture by reference, since
// AnswerListPage runs them before it returns.
http::Handler CombinedList(bool deleted) {
  return [deleted](http::Request& req, http::Response& resp) {
    auto user = CurrentUser();
    if (!user) return AnswerStatus(resp, 403);
    // The combined queries need both ids: `id` is the local one, `kez` the service's.
    const int64_t id = user->Id, kez = user->KezId;
    if (deleted) {
      AnswerListPage(
          req, resp, *user, [&](FilterMap& m) { return contacts::GetTotalDeletedAddressBookContacts(id, kez, m); },
          [&](const FilterMap& m) { return RowsJson(contacts::GetDeletedAddressBookContacts(id, kez, m)); },
          "TotalDeletedAddressBookContacts");
    } else {
      AnswerListPage(
          req, resp, *user, [&](FilterMap& m) { return contacts::GetTotalContactsIncludingAddressBook(id, kez, m); },
          [&](const FilterMap& m) { return RowsJson(contacts::GetContactsIncludingAddressBook(id, kez, m)); },
          "totalContactsWithAddressBook");
    }
  };
}

// The same relation goes to the count and to the row query, so total and rows describe one list.
// The null label switches off the logging of the total.
http::Handler RelationList(std::string relation) {
  return [relation](http::Request& req, http::Response& resp) {
    auto user = CurrentUser();
    if (!user) return AnswerStatus(resp, 403);
    const int64_t id = user->Id;
    AnswerListPage(
        req, resp, *user, [&](FilterMap& m) { return contacts::GetTotalUserContactsByType(id, relation, m); },
        [&](const FilterMap& m) { return RowsJson(contacts::GetUserContactsByType(id, relation, m)); }, nullptr);
  };
}

// ---- changes ----

// A contact of the current user named by a local id of the path: none for an unknown id, the
// user's own id, or (with `linked`) a user the current user has no link to.
std::optional<store::KezUser> PathContact(const std::string& text, const std::optional<store::KezUser>& user,
                                          bool linked) {
  auto contact = store::GetKezUserById(WholeNumber(text));
  if (!contact) return std::nullopt;
  // Without a logged-in user this test is skipped, so a caller passing linked = false can get a
  // contact while `user` is empty and must check `user` itself.
  if (user && user->Id == contact->Id) return std::nullopt;
  // With `linked` a missing user is refused too, because no link can be shown to exist.
  if (linked && (!user || !contacts::IsContactOf(*user, *contact))) return std::nullopt;
  return *contact;
}

// Hands the checked contacts to the service and passes its answer on. Nothing is written to the
// local contacts here; the import requested at the end is left to bring them in.
void Post(http::Request& req, http::Response& resp, const ContactsRouteDeps& deps) {
  auto checked = CheckedContacts(req, "contacts", "No contact found", nullptr);
  // Leaves before the service is called, so a rejected list neither submits anything nor asks for
  // an import.
  if (checked.error) return AnswerJsonText(resp, 401, checked.error->ToJson());
  auto [access, refresh] = store::GetKezAPIAccessToken();
  auto reply = service::SubmitContacts(access, refresh, checked.contacts);
  const std::string body = ReplyBody(reply);
  // Only 202 counts as accepted. Renewed tokens are stored in that case alone.
  if (reply.Status == 202) {
    StoreRenewedTokens(reply);
    LogApiResponse("success", "POST", "contacts/", body, reply.Status);
  } else {
    LogApiResponse("error", "POST", "contacts/", body, reply.Status);
  }
  AnswerJsonText(resp, ReplyStatusCode(reply), body);
  // Requested whatever the service answered, with a delay of ten seconds, after the response has
  // been filled in.
  deps.import_later(std::chrono::seconds(10));
}

// Passes the service's answer through without touching the local contacts.
void GetOne(http::Request& req, http::Response& resp) {
  auto [access, refresh] = store::GetKezAPIAccessToken();
  // The path id is used as the service's id directly. The handlers that go through PathContact
  // take a local id and send the contact's KezId instead.
  auto reply = service::GetContact(access, refresh, WholeNumber(req.Param("id")));
  if (reply.Ok()) StoreRenewedTokens(reply);
  AnswerJsonText(resp, ReplyStatusCode(reply), ReplyBody(reply));
}

// Fetches one contact anew and announces it. The 204 carries no data, so the refreshed contact
// reaches listeners through the broadcast.
void SyncIndividual(http::Request& req, http::Response& resp, const ContactsRouteDeps& deps) {
  auto contact = PathContact(req.Param("id"), CurrentUser(), false);
  if (!contact) return AnswerStatus(resp, 404);
  contacts::FetchSingleContact(*deps.contacts, contact->KezId);
  // Read again because `contact` was loaded before the fetch and may be out of date. If the row
  // can no longer be read, nothing is broadcast and the answer is still 204.
  if (auto again = store::GetKezUserById(contact->Id)) contacts::BroadcastContactResponse(*deps.contacts, *again);
  AnswerStatus(resp, 204);
}

// One item of a delete list; false when the request must stop with 404.
bool DeleteItem(const std::string& item, const store::KezUser& user) {
  // A list may mix two kinds of ids: with the prefix an item names an address-book entry, without
  // it a local user id.
  if (item.find(contacts::kAddressBookIdPrefix) != std::string::npos) {
    log::Info("deleting address book contact", item);
    const int64_t entry = WholeNumber(ReplaceAll(item, contacts::kAddressBookIdPrefix, ""));
    // `err` is a result and not an error flag: it tests true on success, so !err below is the
    // failure case.
    auto [status, err] = contacts::DeleteAddressBookContactForKezUser(user, entry);
    log::Info("addressBookContactDeletionStatusCode, err", status, err ? "" : err.error().message);
    if (!err) {
      log::Error("DeleteAddressBookContactForKezUser error", err.error().message);
      return false;
    }
    // A call without an error can still report another status; only 204 counts as deleted.
    if (status != 204) {
      log::Error("DeleteAddressBookContactForKezUser invalid status code", status);
      return false;
    }
    return true;
  }
  // Only another user linked to the current one can be ended: the clean-up below removes every
  // trace of a user who is nothing more than a contact.
  auto contact = PathContact(item, user, true);
  if (!contact) return false;
  auto [access, refresh] = store::GetKezAPIAccessToken();
  auto reply = service::DeleteContact(access, refresh, contact->KezId);
  const std::string path = "contacts/" + std::to_string(contact->KezId);
  // The service has to confirm first. On any other status the local link is kept, so this device
  // does not drop a contact that the service still holds.
  if (reply.Status != 204) {
    LogApiResponse("error", "DELETE", path, "", reply.Status);
    return false;
  }
  StoreRenewedTokens(reply);
  // A failure here is only logged and the item still counts as done, because the service has
  // already ended the contact and that is not taken back.
  if (auto end = store::EndContact(user.Id, user.KezId, contact->Id, contact->KezId); !end) {
    log::Error("EndContact error", end.error().message);
  }
  LogApiResponse("success", "DELETE", path, "", reply.Status);
  contacts::MarkAddressBookContactTrackNotInvitedByPrimaryEmail(user.KezId, contact->PrimaryEmailAddress);
  return true;
}

// Works through a comma-separated list of ids, then asks for an import and answers with fresh
// counters, so the web application can update its numbers without another request.
void Delete(http::Request& req, http::Response& resp, const ContactsRouteDeps& deps) {
  auto user = CurrentUser();
  if (!user) return AnswerStatus(resp, 403);
  for (const auto& item : Split(req.Param("id"), ",")) {
    // Stops at the first failing item and undoes nothing. For "5,7,9" with 7 failing, 5 stays
    // deleted, 9 is not tried, and neither the import nor the counters follow.
    if (!DeleteItem(item, *user)) return AnswerStatus(resp, 404);
  }
  deps.import_later(std::chrono::seconds(10));
  auto m = RequestFilterMap(req, *user);
  ordered_json body;
  // Counted after the deletions, over the combined list that GetAll shows, so the total no longer
  // includes what was removed.
  body["meta"] = ContactCounters(m, [&] { return contacts::GetTotalContactsIncludingAddressBook(user->Id, user->KezId, m); });
  AnswerJson(resp, 201, body);
}

// Makes the handler for full or partial trust. It holds a share of the dependencies, which
// therefore live as long as the handler does.
http::Handler Trust(bool full, std::shared_ptr<const ContactsRouteDeps> d) {
  return [full, d](http::Request& req, http::Response& resp) {
    const ContactsRouteDeps& deps = *d;
    auto user = CurrentUser();
    auto contact = PathContact(req.Param("id"), user, false);
    if (!contact) return AnswerStatus(resp, 404);
    auto [access, refresh] = store::GetKezAPIAccessToken();
    auto reply = full ? service::SetFullTrustOnContact(access, refresh, contact->KezId)
                      : service::SetPartialTrustOnContact(access, refresh, contact->KezId);
    const std::string path = "contacts/" + std::to_string(contact->KezId) + (full ? "/trust_full" : "/trust_partial");
    // The local trust level follows only after the service's 204, so the two do not drift apart
    // when the service refuses.
    if (reply.Status == 204) {
      StoreRenewedTokens(reply);
      if (user) contacts::TrustContact(*user, *contact, full ? "full" : "partial");
      LogApiResponse("success", "PUT", path, "", reply.Status);
    } else {
      LogApiResponse("error", "PUT", path, "", reply.Status);
    }
    AnswerStatus(resp, ReplyStatusCode(reply));
    // Also requested after a refused change, here with a delay of five seconds.
    deps.import_later(std::chrono::seconds(5));
  };
}

// Lists the contacts that the current user and the named one have in common, plus the fingerprint
// of the named user's active key.
void MutualContacts(http::Request& req, http::Response& resp) {
  auto user = CurrentUser();
  auto contact = store::GetKezUserById(WholeNumber(req.Param("id")));
  if (!user || !contact) return AnswerStatus(resp, 404);
  // The user's own id gets 401, while an unknown id or a missing login gets 404.
  if (user->Id == contact->Id) return AnswerStatus(resp, 401);
  auto key = crypto::GetPgpKeyById(contact->ActivePublicKeyId);
  ordered_json list = ordered_json::array();
  for (const auto& c : contacts::GetMutualContacts(user->Id, contact->Id)) {
    ordered_json j;
    j["id"] = c.Id;
    j["kez_id"] = c.KezId;
    j["first_name"] = c.FirstName;
    j["last_name"] = c.LastName;
    j["primary_email_address"] = c.PrimaryEmailAddress;
    list.push_back(std::move(j));
  }
  ordered_json body;
  body["mutual_contacts"] = std::move(list);
  // A contact whose key cannot be loaded gets an empty fingerprint; the list is answered all the
  // same.
  body["fingerprint"] = key ? key->Fingerprint : "";
  AnswerJson(resp, 200, body);
}

// Only queues the check for the current user. The 204 does not tell its outcome, and it is also
// sent when queuing failed, which shows in the log alone.
void Sync(http::Response& resp, const ContactsRouteDeps& deps) {
  if (auto st = deps.queue_contact_check(store::GetCurrentKezUserId()); !st) {
    log::Error("CheckContactsTask publish error", st.error().message);
  }
  AnswerStatus(resp, 204);
}

// An address-book entry counts as deleted through a track row of the user, so restoring removes
// that row and leaves the entry itself alone.
void Restore(http::Request& req, http::Response& resp) {
  auto user = CurrentUser();
  if (!user) return AnswerStatus(resp, 403);
  for (const auto& item : Split(req.Param("id"), ",")) {
    // The prefix is optional here: ReplaceAll leaves a plain number as it is, so both forms name
    // the same entry.
    auto entry = contacts::GetAddressBookContactById(WholeNumber(ReplaceAll(item, contacts::kAddressBookIdPrefix, "")));
    if (!entry) return AnswerStatus(resp, 404);
    // The user's own mark only: another user of this device keeps theirs.
    auto track = contacts::GetAddressBookContactTrackForUser(user->KezId, entry->PrimaryEmail);
    // Without a mark there is nothing to restore, and the request ends with 404. Items handled
    // before this one stay restored.
    if (!track) return AnswerStatus(resp, 404);
    (void)contacts::DeleteAddressBookContactTrack(track->Id);
  }
  FilterMap m{{"user_id", std::to_string(user->Id)}};
  ordered_json body;
  // Counts the deleted list, which is the one the items were restored from; Delete counts the full
  // list instead.
  body["meta"] = ContactCounters(m, [&] { return contacts::GetTotalDeletedAddressBookContacts(user->Id, user->KezId, m); });
  AnswerJson(resp, 201, body);
}

// ---- recipient lookup and the address book ----

void Lookup(http::Request& req, http::Response& resp) {
  // Trimmed first, so a query of blanks counts as empty. An empty query or a missing login gets
  // 200 with an empty list and not an error.
  const std::string q = Trim(req.Input("q"));
  ordered_json body;
  body["contacts"] = ordered_json::array();
  auto user = CurrentUser();
  if (!q.empty() && user) {
    // At most the first 25 matches are asked for; there is no paging.
    FilterMap m{{"q", q}, {"user_id", std::to_string(user->Id)}, {"limitstart", "0"}, {"limit", "25"}};
    body["contacts"] = RowsJson(contacts::LookupEmails(*user, m));
  }
  AnswerJson(resp, 200, body);
}

// Looks for a key of one address, first through the service and then through the parent message.
// The answer is the number 1 or 0, or 404 when the lookup fails or the parent message gives no
// key.
void HasPublicKey(http::Request& req, http::Response& resp) {
  const std::string email = req.Input("email");
  auto user = CurrentUser();
  if (email.empty() || !user) return AnswerStatus(resp, 404);
  auto found = service::GetPublicKeyByEmail(*user, email);
  if (found.Error) return AnswerStatus(resp, 404);
  ordered_json body;
  // Assumes a key and is corrected to 0 only if the service knows none and no parent message was
  // named.
  body["has_public_key"] = 1;
  if (found.Key.empty()) {
    const std::string parent_id = req.Input("kez_message_id");
    if (parent_id.empty()) {
      body["has_public_key"] = 0;
    } else {
      // Only a message of the user's own accounts can lend its recipients' keys.
      auto parent = outgoing::GetOwnedParentKezEmail(*user, parent_id);
      if (!parent) return AnswerStatus(resp, 404);
      // With a parent message named, a missing key is answered by 404 and not by 0.
      if (outgoing::GetEmailRecipientInfo(*user, &*parent, email).PublicKey.empty()) return AnswerStatus(resp, 404);
    }
  }
  AnswerJson(resp, 200, body);
}

// Sorts the addresses of the three fields into "friend" and "non_kez" in up to three passes: keys
// the service knows, keys the parent message lends, then the rest. Each pass takes only addresses
// that the earlier ones left without a key, so none is listed again by a later pass.
void HasPublicKeys(http::Request& req, http::Response& resp) {
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"to", req.Input("to")}, {"cc", req.Input("cc")}, {"bcc", req.Input("bcc")}};
  std::vector<std::string> given;
  for (const auto& [name, value] : fields) {
    if (!value.empty()) given.push_back(value);
  }
  ordered_json body;
  body["has_public_key"] = false;
  auto user = CurrentUser();
  // This short answer has no "email_addresses_data" entry.
  if (given.empty() || !user) return AnswerJson(resp, 200, body);

  // Each field may itself hold several addresses. Joining and splitting again makes one flat list:
  // to "a,b" and cc "c" give a, b, c.
  const std::string joined = Join(given, ",");
  log::Info("allEmailAddresses", joined);
  const std::vector<std::string> addresses = Split(joined, ",");
  auto found = service::GetPublicKeysByEmails(*user, addresses);
  // Not fatal: the keys that did arrive are used, and the other addresses go on to the parent
  // message and the last pass.
  if (found.Error) log::Error("public key lookup error has_public keys", *found.Error);
  std::map<std::string, std::string> keys = std::move(found.Keys);
  log::Info("len(emailsPublicKeyHash) has_public keys", keys.size());

  ordered_json lists;
  // Created for all three fields up front, so a field without addresses is answered as [] and not
  // left out.
  for (const auto& [name, value] : fields) lists[name] = ordered_json::array();
  // Adds the address to every field that names it, so one given in both "to" and "cc" appears in
  // both lists. The comparison is exact, including letter case.
  auto list = [&](const std::string& address, const char* status) {
    for (const auto& [name, value] : fields) {
      if (value.empty()) continue;
      const auto parts = Split(value, ",");
      if (std::find(parts.begin(), parts.end(), address) == parts.end()) continue;
      ordered_json item;
      item["email_address"] = address;
      item["kez_user_status"] = status;
      lists[name].push_back(std::move(item));
    }
  };
  // An entry with an empty key counts as no key, so a mere presence test on the map is not enough.
  auto has_key = [&](const std::string& address) {
    auto it = keys.find(address);
    return it != keys.end() && !it->second.empty();
  };
  for (const auto& a : addresses) {
    if (has_key(a)) list(a, "friend");
  }
  // The service's answer covers the request, so the parent message is not read at all.
  if (addresses.size() == keys.size()) {
    body["has_public_key"] = true;
    body["email_addresses_data"] = std::move(lists);
    return AnswerJson(resp, 200, body);
  }

  bool parent_rule = false;
  const std::string parent_id = req.Input("kez_message_id");
  // An empty id is turned into a failed result, so one branch handles no parent, an unknown parent
  // and one the user does not own. In all three `parent_rule` stays false.
  if (auto parent = parent_id.empty() ? Result<store::KezEmail>(Fail(ErrorKind::NotFound, "no parent"))
                                      : outgoing::GetOwnedParentKezEmail(*user, parent_id)) {
    const bool symmetric = outgoing::IsPasswordProtectedParent(*parent);
    // Read only for a password-protected parent; otherwise the set is empty and nothing is counted
    // below.
    const auto participants = symmetric ? outgoing::GetParentParticipantAddresses(*parent) : std::set<std::string>{};
    size_t counted = 0;
    for (const auto& a : addresses) {
      // Has to come before the skip of addresses with a key: the rule below compares with the
      // number of all addresses, so those count too.
      if (symmetric && participants.count(a)) ++counted;
      if (has_key(a)) continue;
      auto info = outgoing::GetEmailRecipientInfoForParentKezEmail(&*parent, a);
      if (info.PublicKey.empty()) continue;
      // Stored in the same map, so the last pass sees the address as done and the final comparison
      // includes it.
      keys[a] = info.PublicKey;
      list(a, "friend");
    }
    log::Info("len(emailsPublicKeyHash) has_public keys for kezMessageId " + parent_id, keys.size());
    // Holds when every address already took part in the password-protected parent. With three
    // addresses of which two took part, 2 is not 3 and the rule fails; one new recipient is enough
    // for that.
    parent_rule = symmetric && counted == addresses.size();
    if (symmetric) log::Info("symmetricParentEmailHasSameRecipients ", parent_rule);
  }
  for (const auto& a : addresses) {
    // Under the parent rule addresses without a key are listed as "friend" too, because the
    // message then needs no key for them.
    if (!has_key(a)) list(a, parent_rule ? "friend" : "non_kez");
  }
  log::Info("totalEmailAddress", addresses.size());
  // The parent rule alone is sufficient; without it the number of keys has to match the number of
  // addresses.
  body["has_public_key"] = parent_rule || addresses.size() == keys.size();
  body["email_addresses_data"] = std::move(lists);
  AnswerJson(resp, 200, body);
}

// The common answer of the address-book handlers: status 200 with a single number under "result".
void AnswerResult(http::Response& resp, int64_t result) {
  ordered_json body;
  body["result"] = result;
  AnswerJson(resp, 200, body);
}

// Only reads the stored permission and starts nothing. Unreadable or missing settings give 0,
// whereas the account settings view reports -1 for them.
void GetAddressBookStatus(http::Response& resp) {
  auto settings = contacts::GetGeneralSettings();
  AnswerResult(resp, settings && *settings ? (*settings)->ContactPermissionAllowed : 0);
}

// Exchanges the provider's code for a token, stores it for the user and then starts the import.
// Past the checks of login and input the status is 200 either way, so the caller has to look at
// "result".
void ImportOauthContacts(http::Request& req, http::Response& resp, const ContactsRouteDeps& deps) {
  auto user = CurrentUser();
  if (!user) return AnswerJsonText(resp, 403, "null");
  const std::string provider = req.Input("oauth_service"), code = req.Input("oauth_code");
  if (provider.empty() || code.empty()) {
    return AnswerError(resp, 422, "Validation Error", "oauth provider or oauth code is missing");
  }
  // A state the web application sends back must be one this program issued for the provider.
  auto profile = accounts::GetOauthUserProfileByCode(provider, code, req.Input("state"));
  // A failed exchange still records the general contact permission as 1 before it answers 0; no
  // token is stored and no import is started.
  if (!profile) {
    log::Error("ImportOauthContacts oauth2utils.GetOauthUserProfileByCode error", profile.error().message);
    contacts::GeneralSettings allowed;
    allowed.ContactPermissionAllowed = 1;
    if (auto st = contacts::CreateOrUpdateGeneralSettings(allowed); !st) {
      log::Error("CreateOrUpdateGeneralSettings error", st.error().message);
    }
    return AnswerResult(resp, 0);
  }
  const auto& t = profile->Token;
  int result = contacts::SaveOauthContactPermissionSettings(*user, provider,
                                                           {t.AccessToken, t.RefreshToken, t.TokenType, t.Expiry})
                   ? 1
                   : 0;
  // Runs only after the token was saved, so the import it starts can find it. The answer tells
  // whether saving worked, not how the import went.
  if (result == 1) contacts::TriggerContactPermission(*deps.contacts, true);
  AnswerResult(resp, result);
}

}  // namespace

// Moves the dependencies into one shared object. The handlers that need them capture the pointer
// by value, so it stays valid after this function returns and for as long as one of those handlers
// exists.
Status BindContactsRoutes(http::Router& router, ContactsRouteDeps deps) {
  auto d = std::make_shared<ContactsRouteDeps>(std::move(deps));
  auto bind = [&](const char* mapping, http::Handler h) { return router.Bind(kController, mapping, std::move(h)); };
  KEZ_CHECK(bind("get:GetAll", CombinedList(false)));
  KEZ_CHECK(bind("get:GetDeleted", CombinedList(true)));
  // The five relation lists differ only in this text, which goes unchanged into the contact
  // queries.
  KEZ_CHECK(bind("get:GetFriends", RelationList("friend")));
  KEZ_CHECK(bind("get:GetInvited", RelationList("invited")));
  KEZ_CHECK(bind("get:GetNotInvited", RelationList("not-invited")));
  KEZ_CHECK(bind("get:GetRequested", RelationList("requested")));
  KEZ_CHECK(bind("get:GetBlocked", RelationList("blocked")));
  KEZ_CHECK(bind("post:Post", [d](http::Request& req, http::Response& resp) { Post(req, resp, *d); }));
  KEZ_CHECK(bind("get:GetOne", GetOne));
  // The route is bound, but no contact is changed through it here.
  KEZ_CHECK(bind("put:Put", EmptyHandler));
  KEZ_CHECK(bind("put:SyncIndividual", [d](http::Request& req, http::Response& resp) { SyncIndividual(req, resp, *d); }));
  KEZ_CHECK(bind("delete:Delete", [d](http::Request& req, http::Response& resp) { Delete(req, resp, *d); }));
  KEZ_CHECK(bind("put:TrustPartial", Trust(false, d)));
  KEZ_CHECK(bind("put:TrustFull", Trust(true, d)));
  KEZ_CHECK(bind("get:MutualContacts", MutualContacts));
  KEZ_CHECK(bind("get:Sync", [d](http::Request&, http::Response& resp) { Sync(resp, *d); }));
  KEZ_CHECK(bind("put:RestoreAddressBookContact", Restore));
  KEZ_CHECK(bind("get:Lookup", Lookup));
  KEZ_CHECK(bind("get:HasPublicKey", HasPublicKey));
  KEZ_CHECK(bind("get:HasPublicKeys", HasPublicKeys));
  // Unlike GetAddressBookStatus this read route has an effect: it triggers the contact permission
  // and answers what the trigger returned.
  KEZ_CHECK(bind("get:GetAddressBook", [d](http::Request&, http::Response& resp) {
    AnswerResult(resp, contacts::TriggerContactPermission(*d->contacts, true));
  }));
  KEZ_CHECK(bind("get:GetAddressBookStatus", [](http::Request&, http::Response& resp) { GetAddressBookStatus(resp); }));
  KEZ_CHECK(bind("post:ImportOauthContacts",
                 [d](http::Request& req, http::Response& resp) { ImportOauthContacts(req, resp, *d); }));
  return Ok();
}

}  // namespace kez::api
