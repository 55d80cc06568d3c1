// What the REST handlers share: answering JSON, bare statuses and error bodies, reading whole
// numbers and indexed form lists from a request, the service replies as answers, and the
// contact counters of the contact and invitation handlers.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "contacts/listings.h"
#include "http/request.h"
#include "service/api.h"
#include "service/record_json.h"
#include "store/kez_user.h"

namespace kez::api {

// Sets the status (when none is set yet) and the JSON body, and ends the request.
void AnswerJson(http::Response& resp, int status, const nlohmann::ordered_json& body);
void AnswerJsonText(http::Response& resp, int status, std::string body);
// A status with an empty body.
void AnswerStatus(http::Response& resp, int status);
// The error body {"error", "error_description"}.
void AnswerError(http::Response& resp, int status, const std::string& error, const std::string& description);

// The deepest nesting of arrays and objects a request's JSON body may have. The records the
// handlers read are flat; the tree of a body that is only nesting costs many times its text.
inline constexpr int kMaxJsonDepth = 32;
// Every handler reads its JSON body through this: the text is checked in one pass that builds
// nothing, and only a body that is JSON and nested at most kMaxJsonDepth deep becomes a tree in
// `out`. Otherwise it answers 400 {"error": "invalid_json", "error_description": ...} (with
// `malformed` as the description of a body that is no JSON) and returns false.
bool ReadJsonBody(const http::Request& req, http::Response& resp, nlohmann::json& out, const std::string& malformed);

// A routed handler that reads, changes and answers nothing of its own (200, empty body).
void EmptyHandler(http::Request& req, http::Response& resp);

// A whole number read from a request value: anything else (empty, "abc", "1.5") is 0.
int64_t WholeNumber(const std::string& text);

// An indexed form list ("name[n][field]" keys, from the query and the form body). Its length is
// one more than the highest index present; an index left out is an entry whose fields are all
// empty. Entries are listed only up to and including the first such gap: a gap never passes
// the checks the callers make, and a huge index must not make a huge list.
using FormEntry = std::map<std::string, std::string>;
std::vector<FormEntry> FormList(const http::Request& req, std::string_view name);
std::string FieldOf(const FormEntry& entry, const std::string& field);

// The logged-in service user's local record, when there is one.
std::optional<store::KezUser> CurrentUser();

// The status a service reply is answered with: the reply's own, or 500 when nothing was sent.
int ReplyStatusCode(const service::ReplyStatus& reply);
// Stores the renewed token pair a successful call brought back.
void StoreRenewedTokens(const service::ReplyStatus& reply);

// The answer of a service reply: its value on success, else its error record.
template <class T>
std::string ReplyBody(const service::Reply<T>& reply) {
  if constexpr (!std::is_same_v<T, bool>) {
    if (reply.Value) return service::RecordJson(*reply.Value);
  }
  if (reply.Error) return service::RecordJson(*reply.Error);
  return "{}";
}

// The people of an indexed form list ("email", "first_name", "last_name"), each address checked
// in order: the list for the service, or the error body of the first entry that fails, or
// {"validation_error", none_found} for an empty list. `on_valid` sees each address that passed
// before the next entry is looked at.
struct CheckedPeople {
  std::vector<service::request::Contact> contacts;
  std::optional<http::ValidationError> error;
};
CheckedPeople CheckedContacts(const http::Request& req, std::string_view list_name, const std::string& none_found,
                              const std::function<void(const std::string& email)>& on_valid);

// The contact counters {"fully_trusted", "mostly_trusted", "requested", "total"}: the three
// counts over the filter map (which they write into), then "total" from `total`, called last.
nlohmann::ordered_json ContactCounters(contacts::FilterMap& m, const std::function<int64_t()>& total);

// A filter map of the request's "order_by", "order_dir", "limitstart", "limit" and "q" (empty
// when absent) and "user_id".
contacts::FilterMap RequestFilterMap(const http::Request& req, const store::KezUser& user);

// Asks for a full contact import of whoever is logged in after the delay (on a thread of its own).
using DelayedContactImport = std::function<void(std::chrono::seconds delay)>;

}  // namespace kez::api
