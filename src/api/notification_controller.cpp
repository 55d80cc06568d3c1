// Notification list handlers: every row they read or change must belong to the current user;
// list filters go through the data layer, which knows the columns and operators and binds
// every value.
#include "api/notification_controller.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "api/handler_support.h"
#include "db/entity.h"
#include "http/routes.h"
#include "store/kez_notification.h"
#include "store/oauth_access_token.h"
#include "util/log.h"
#include "util/text.h"

namespace kez::api {
namespace {

// Turns requests on the notification routes into store calls and answers them in JSON. The
// handlers for single rows read the id with ParseNotificationId and hand it with the current user
// to OwnNotification, and work only on the row that comes back. GetAll instead adds the owner as a
// filter to its query. GetAll, GetOne, Put and Delete report a store failure as a JSON string
// under status 200, so the body and not the status tells the outcome, while Mark skips or logs it.
const char* const kController = "KezNotificationController";

std::string JsonText(const std::string& text) { return nlohmann::json(text).dump(); }

// Empty text gives no entries at all, which GetAll relies on: no "fields" means whole rows.
std::vector<std::string> List(const std::string& text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  for (auto& part : Split(text, ",")) out.push_back(part);
  return out;
}

int64_t WholeOr(const std::string& text, int64_t fallback) {
  if (text.empty()) return fallback;
  // strtoll leaves errno alone on success, so an old value would otherwise pass for an overflow.
  // The whole text must be used up: "25" gives 25, while "25x" gives the fallback.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || *end != '\0') return fallback;
  return v;
}

int64_t UnreadCount(int64_t user) {
  // A count that fails is reported as 0.
  return store::GetAllKezNotificationTotal({{"Status", db::V(int64_t{0})}, {"KezUserId", db::V(user)}}).value_or(0);
}

// The user's own notification of that id; another user's row is answered as missing.
Result<store::KezNotification> OwnNotification(int64_t id, int64_t user) {
  auto n = store::GetKezNotificationById(id);
  if (!n) return n;
  // The same error as for a missing row keeps the caller from learning that the id exists for
  // someone else.
  if (n->KezUserId != user) return Fail(ErrorKind::NotFound, db::kNoRowError);
  return n;
}

nlohmann::ordered_json ValueJson(const db::Value& v) {
  if (std::holds_alternative<int64_t>(v)) return std::get<int64_t>(v);
  if (std::holds_alternative<double>(v)) return std::get<double>(v);
  if (std::holds_alternative<std::string>(v)) return std::get<std::string>(v);
  return nullptr;
}

void GetAll(http::Request& req, http::Response& resp) {
  const int64_t user = store::GetCurrentKezUserId();
  db::ListQuery q;
  q.fields = List(req.Input("fields"));
  q.sortby = List(req.Input("sortby"));
  q.order = List(req.Input("order"));
  q.limit = WholeOr(req.Input("limit"), 1000);
  q.offset = WholeOr(req.Input("offset"), 0);
  for (const auto& pair : List(req.Input("query"))) {
    // Only the first colon separates, so "Title:a:b" looks for "a:b" under Title. A value cannot
    // hold a comma, because List has already split there.
    auto colon = pair.find(':');
    if (colon == std::string::npos) {
      resp.Json(200, JsonText("Error: invalid query key/value pair"));
      return;
    }
    // Dots become the data layer's double underscore before the check below, so "Status.gt:0"
    // turns into "Status__gt" and is skipped just like the direct spelling.
    std::string key = ReplaceAll(pair.substr(0, colon), ".", "__");
    // The fixed filters below replace pairs on the same keys.
    if (key == "Status__gt" || key == "KezUserId") continue;
    q.filter.emplace_back(key, db::V(pair.substr(colon + 1)));
  }
  // These two come from the program and not from the request: rows with a negative status and rows
  // of other users stay out whatever the query says.
  q.filter.emplace_back("Status__gt", db::V(int64_t{-1}));
  q.filter.emplace_back("KezUserId", db::V(user));

  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  if (q.fields.empty()) {
    auto list = store::GetAllKezNotification(q);
    if (!list) {
      resp.Json(200, JsonText(list.error().message));
      return;
    }
    for (const auto& n : *list) rows.push_back(store::ToJson(n));
  } else {
    auto list = store::GetAllKezNotificationFields(q);
    if (!list) {
      resp.Json(200, JsonText(list.error().message));
      return;
    }
    for (const auto& m : *list) {
      nlohmann::ordered_json row = nlohmann::ordered_json::object();
      // Walking the requested names and not the map keeps the columns in the order asked for, and
      // a name the map lacks still appears, as null.
      for (const auto& f : q.fields) {
        auto it = m.find(f);
        row[f] = it == m.end() ? nlohmann::ordered_json(nullptr) : ValueJson(it->second);
      }
      rows.push_back(std::move(row));
    }
  }
  nlohmann::ordered_json meta;
  // This counts the rows of this page and not all matches: with a limit of 25 and 40 matching rows
  // it is 25. It must be read before rows is moved into the body.
  meta["total"] = rows.size();
  // An empty page reports 0 without asking the store.
  meta["unread_count"] = rows.empty() ? 0 : UnreadCount(user);
  nlohmann::ordered_json body;
  body["notifications"] = std::move(rows);
  body["meta"] = std::move(meta);
  resp.Json(200, body.dump());
}

void GetOne(http::Request& req, http::Response& resp) {
  auto n = OwnNotification(ParseNotificationId(req.Param("id")), store::GetCurrentKezUserId());
  if (!n) {
    resp.Json(200, JsonText(n.error().message));
    return;
  }
  nlohmann::ordered_json body;
  body["notification"] = store::ToJson(*n);
  resp.Json(200, body.dump());
}

// A key that is missing, null or of a type that cannot be converted leaves out as it was, so one
// bad member does not reject the whole body.
template <class T>
void Take(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  try {
    out = it->get<T>();
  } catch (const nlohmann::json::exception&) {
  }
}

void Put(http::Request& req, http::Response& resp) {
  // The body is checked first: what it is does not depend on the row it names.
  static const std::string kNoRecord = "The body is no notification record";
  nlohmann::json j;
  if (!ReadJsonBody(req, resp, j, kNoRecord)) return;
  if (!j.is_object()) return AnswerError(resp, 400, "invalid_json", kNoRecord);
  auto stored = OwnNotification(ParseNotificationId(req.Param("id")), store::GetCurrentKezUserId());
  if (!stored) {
    resp.Json(200, JsonText(stored.error().message));
    return;
  }
  // Every column is written from the body; the id and the owner stay those of the stored row.
  store::KezNotification n;
  n.Id = stored->Id;
  n.KezUserId = stored->KezUserId;
  // n starts from its defaults and not from the stored row, so a body of only {"status": 1} also
  // resets the title, the content and the other columns. A caller has to send the full record.
  Take(j, "title", n.Title);
  Take(j, "content", n.Content);
  Take(j, "notification_type", n.NotificationType);
  Take(j, "resource_type", n.ResourceType);
  Take(j, "resource_id", n.ResourceId);
  Take(j, "params", n.Params);
  Take(j, "status", n.Status);
  Take(j, "created_at", n.CreatedAt);
  Take(j, "icon", n.Icon);
  Take(j, "action", n.Action);
  if (auto st = store::UpdateKezNotificationById(n); !st) {
    resp.Json(200, JsonText(st.error().message));
    return;
  }
  resp.Json(200, JsonText("OK"));
}

void Delete(http::Request& req, http::Response& resp) {
  auto stored = OwnNotification(ParseNotificationId(req.Param("id")), store::GetCurrentKezUserId());
  if (!stored) {
    resp.Json(200, JsonText(stored.error().message));
    return;
  }
  if (auto st = store::DeleteKezNotification(stored->Id); !st) {
    resp.Json(200, JsonText(st.error().message));
    return;
  }
  resp.Json(200, JsonText("OK"));
}

void Mark(http::Request& req, http::Response& resp, int status) {
  const int64_t user = store::GetCurrentKezUserId();
  for (const auto& text : List(req.Input("id"))) {
    auto n = OwnNotification(ParseNotificationId(text), user);
    // Ids that are malformed, missing or another user's are passed over, and a failed update does
    // not stop the rest of the list.
    if (!n) continue;
    n->Status = status;
    if (auto st = store::UpdateKezNotificationById(*n); !st) log::Error("[notifications] mark:", st.error().message);
  }
  nlohmann::ordered_json body;
  // Counted after the loop, so the total already reflects the changes just made.
  body["total"] = UnreadCount(user);
  resp.Json(200, body.dump());
}

}  // namespace

int64_t ParseNotificationId(std::string_view text) {
  std::string s(text);
  bool negative = false;
  size_t at = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    at = 1;
  }
  int base = 10;
  // The length checks keep a lone "0" decimal. "0x1F" is read as "1F" in base 16 and gives 31,
  // "0b101" gives 5, and "017" is read as "17" in base 8 and gives 15. "08" gives 0, as 8 is no
  // octal digit.
  if (s.size() > at + 1 && s[at] == '0' && (s[at + 1] == 'x' || s[at + 1] == 'X')) {
    base = 16, at += 2;
  } else if (s.size() > at + 1 && s[at] == '0' && (s[at + 1] == 'b' || s[at + 1] == 'B')) {
    base = 2, at += 2;
  } else if (s.size() > at + 1 && s[at] == '0') {
    base = 8, at += 1;
  }
  const std::string digits = s.substr(at);
  // strtoull would also take blanks and a second sign.
  if (digits.empty() || !std::isalnum(static_cast<unsigned char>(digits[0]))) return 0;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(digits.c_str(), &end, base);
  if (errno != 0 || *end != '\0') return 0;
  // The negative range reaches one further than the positive one, so the limit depends on the
  // sign.
  const unsigned long long limit = negative ? 9223372036854775808ULL : 9223372036854775807ULL;
  if (v > limit) return 0;
  // The subtraction is done unsigned, where it wraps: for "-5" it gives 2^64 - 5, which converts
  // to -5. Negating a signed value would overflow for the lowest id.
  return negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

Status BindNotificationRoutes(http::Router& router) {
  KEZ_CHECK(router.Bind(kController, "get:GetAll", GetAll));
  // Notifications are made by the program itself; a posted one is not stored.
  KEZ_CHECK(router.Bind(kController, "post:Post", [](http::Request&, http::Response& resp) {
    resp.status = 200;
    resp.done = true;
  }));
  KEZ_CHECK(router.Bind(kController, "get:GetOne", GetOne));
  KEZ_CHECK(router.Bind(kController, "put:Put", Put));
  KEZ_CHECK(router.Bind(kController, "delete:Delete", Delete));
  KEZ_CHECK(router.Bind(kController, "put:MarkRead",
                        [](http::Request& req, http::Response& resp) { Mark(req, resp, store::kNotificationRead); }));
  return router.Bind(kController, "put:MarkHide",
                     [](http::Request& req, http::Response& resp) { Mark(req, resp, store::kNotificationHidden); });
}

}  // namespace kez::api
