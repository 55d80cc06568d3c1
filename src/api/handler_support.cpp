// Answers, request values and counters shared by the REST handlers.
#include "api/handler_support.h"

#include <nlohmann/json.hpp>

#include "http/filters.h"
#include "store/oauth_access_token.h"
#include "util/json_text.h"

namespace kez::api {

// Turns handler results into HTTP answers and request text into checked values. Every JSON answer,
// error bodies included, goes through AnswerJsonText, while a bare status is written to the
// response fields directly. Incoming JSON is measured by a streaming pass before a tree is built
// from it. Indexed form keys are parsed into a map sorted by index, which FormList lays out as a
// list and CheckedContacts then validates entry by entry. No state is kept here between calls.
void AnswerJson(http::Response& resp, int status, const nlohmann::ordered_json& body) {
  AnswerJsonText(resp, status, kez::JsonText(body));
}

void AnswerJsonText(http::Response& resp, int status, std::string body) { resp.Json(status, std::move(body)); }

void AnswerStatus(http::Response& resp, int status) {
  // A status already set on the response wins over the argument; 0 means none has been set.
  if (resp.status == 0) resp.status = status;
  resp.body.clear();
  resp.done = true;
}

void AnswerError(http::Response& resp, int status, const std::string& error, const std::string& description) {
  AnswerJsonText(resp, status, http::ValidationError{error, description}.ToJson());
}

namespace {

// Counts the nesting as the text is read and stops at the first level too deep; keeps nothing.
class DepthCheck : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool too_deep = false;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return Enter(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return Leave(); }
  bool start_array(std::size_t) override { return Enter(); }
  bool end_array() override { return Leave(); }
  // A syntax error ends the pass with too_deep still false, which is how ReadJsonBody picks the
  // caller's own description for it.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool Enter() {
    // The level is counted before it is compared, so 32 nested arrays pass and the 33rd opening
    // bracket sets the flag. Returning false then makes sax_parse stop and report failure.
    too_deep = ++depth_ > kMaxJsonDepth;
    return !too_deep;
  }
  bool Leave() {
    --depth_;
    return true;
  }
  int depth_ = 0;
};

}  // namespace

bool ReadJsonBody(const http::Request& req, http::Response& resp, nlohmann::json& out, const std::string& malformed) {
  DepthCheck check;
  if (!nlohmann::json::sax_parse(req.body, &check)) {
    AnswerError(resp, 400, "invalid_json",
                check.too_deep ? "The body is nested deeper than " + std::to_string(kMaxJsonDepth) + " levels" : malformed);
    return false;
  }
  // The second pass builds the tree. The false argument turns exceptions off, so a failure comes
  // back as a discarded value.
  out = nlohmann::json::parse(req.body, nullptr, false);
  if (out.is_discarded()) {
    AnswerError(resp, 400, "invalid_json", malformed);
    return false;
  }
  return true;
}

void EmptyHandler(http::Request&, http::Response& resp) { resp.done = true; }

int64_t WholeNumber(const std::string& text) { return contacts::DecimalOrZero(text); }

namespace {

// "name[12][email]" -> (12, "email"); false for any other key.
bool ParseListKey(std::string_view key, std::string_view name, int64_t& index, std::string& field) {
  if (!key.starts_with(name)) return false;
  key.remove_prefix(name.size());
  if (key.size() < 2 || key.front() != '[') return false;
  auto close = key.find(']');
  // A bracket closing at position 1 is an empty index, as in "name[]", and is refused.
  if (close == std::string_view::npos || close == 1) return false;
  auto digits = key.substr(1, close - 1);
  // At most nine digits keep the index at or below 999999999, so adding one to it for the list
  // length cannot overflow.
  if (digits.find_first_not_of("0123456789") != std::string_view::npos || digits.size() > 9) return false;
  index = WholeNumber(std::string(digits));
  key.remove_prefix(close + 1);
  if (key.size() < 2 || key.front() != '[' || key.back() != ']') return false;
  field = std::string(key.substr(1, key.size() - 2));
  // The field must be free of brackets: "name[0][b][c]" leaves "b][c" here and is refused. By now
  // index and field have been written, so a caller must not use them when the result is false.
  return field.find_first_of("[]") == std::string::npos;
}

}  // namespace

std::vector<FormEntry> FormList(const http::Request& req, std::string_view name) {
  // Sorted by index, so the last element holds the highest one. Fields of one index gather in one
  // entry, whatever order the keys arrive in.
  std::map<int64_t, FormEntry> found;
  for (const auto* values : {&req.query, &req.form}) {
    for (const auto& [key, value] : *values) {
      int64_t index = 0;
      std::string field;
      // The query comes first: its value of a key wins over the body's.
      if (ParseListKey(key, name, index, field)) found[index].emplace(field, value);
    }
  }
  std::vector<FormEntry> out;
  if (found.empty()) return out;
  const int64_t length = found.rbegin()->first + 1;
  for (int64_t i = 0; i < length; ++i) {
    auto it = found.find(i);
    out.push_back(it == found.end() ? FormEntry{} : it->second);
    // With indexes 0, 1 and 5 the length is 6, but the loop ends at 2: two filled entries and one
    // empty one.
    if (it == found.end()) break;
  }
  return out;
}

std::string FieldOf(const FormEntry& entry, const std::string& field) {
  auto it = entry.find(field);
  return it == entry.end() ? "" : it->second;
}

CheckedPeople CheckedContacts(const http::Request& req, std::string_view list_name, const std::string& none_found,
                              const std::function<void(const std::string& email)>& on_valid) {
  CheckedPeople out;
  auto entries = FormList(req, list_name);
  if (entries.empty()) {
    out.error = http::ValidationError{"validation_error", none_found};
    return out;
  }
  for (const auto& e : entries) {
    const std::string email = FieldOf(e, "email");
    // The empty entry FormList leaves at a gap has no address, so it is turned down here.
    if (auto bad = http::IsValid({{"Email", email, {{http::FieldRule::Email}, {http::FieldRule::Required}}}})) {
      out.error = std::move(bad);
      // A result carries either an error or contacts, not both. Calls already made to on_valid for
      // earlier entries are not undone.
      out.contacts.clear();
      return out;
    }
    if (on_valid) on_valid(email);
    service::request::Contact c;
    c.Email = email;
    c.FirstName = FieldOf(e, "first_name");
    c.LastName = FieldOf(e, "last_name");
    out.contacts.push_back(std::move(c));
  }
  return out;
}

std::optional<store::KezUser> CurrentUser() {
  auto user = store::GetKezUserByKezId(store::GetCurrentKezUserId());
  // A failed lookup counts as having no user.
  if (!user) return std::nullopt;
  return *user;
}

int ReplyStatusCode(const service::ReplyStatus& reply) { return reply.Status == 0 ? 500 : reply.Status; }

void StoreRenewedTokens(const service::ReplyStatus& reply) {
  if (reply.Renewed) store::UpdateKezAPIAccessToken(reply.Renewed->AccessToken, reply.Renewed->RefreshToken);
}

nlohmann::ordered_json ContactCounters(contacts::FilterMap& m, const std::function<int64_t()>& total) {
  nlohmann::ordered_json j;
  j["fully_trusted"] = contacts::GetTrustedContactsTotal(m, "full");
  j["mostly_trusted"] = contacts::GetTrustedContactsTotal(m, "partial");
  // The user id is read back from the map's own text, so m needs a "user_id" entry, as
  // RequestFilterMap sets.
  j["requested"] = contacts::GetRequestedContactsTotal(contacts::DecimalOrZero(contacts::FilterValue(m, "user_id")), m);
  // The invitation handler's callback counts over the same map, so it sees whatever the three
  // calls above left there.
  j["total"] = total();
  return j;
}

contacts::FilterMap RequestFilterMap(const http::Request& req, const store::KezUser& user) {
  contacts::FilterMap m;
  for (const char* key : {"order_by", "order_dir", "limitstart", "limit", "q"}) m[key] = req.Input(key);
  m["user_id"] = std::to_string(user.Id);
  return m;
}

}  // namespace kez::api
