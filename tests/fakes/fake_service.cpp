// The fake service's routes and state. Answers follow the service's wire forms; what the
// service does inside (ids, time texts, validation) is kept simple and deterministic.
#include "fakes/fake_service.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "fakes/https_server.h"
#include "fakes/test_ca.h"
#include "util/encoding.h"
#include "util/text.h"

namespace kez::fakes {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

std::string PercentDecode(std::string_view s, bool plus_is_blank) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+' && plus_is_blank) {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size()) {
      auto hex = HexDecode(s.substr(i + 1, 2));
      if (hex) {
        out += *hex;
        i += 2;
      } else {
        out += s[i];
      }
    } else {
      out += s[i];
    }
  }
  return out;
}

// Pairs of a form or query in their order.
std::vector<std::pair<std::string, std::string>> ParsePairs(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  if (text.empty()) return out;
  for (const auto& part : Split(text, "&")) {
    auto eq = part.find('=');
    std::string k = eq == std::string::npos ? part : part.substr(0, eq);
    std::string v = eq == std::string::npos ? "" : part.substr(eq + 1);
    out.emplace_back(PercentDecode(k, true), PercentDecode(v, true));
  }
  return out;
}

struct Answer {
  Answer(int s = 200, std::string b = "", std::string type = "application/json", std::string loc = "")
      : status(s), body(std::move(b)), content_type(std::move(type)), location(std::move(loc)) {}
  int status;
  std::string body;
  std::string content_type;
  std::string location;
};

Answer JsonAnswer(int status, const ordered_json& j) { return {status, j.dump()}; }
Answer Empty(int status) { return {status, "", ""}; }
Answer ErrorAnswer(int status, const std::string& error, const std::string& description) {
  ordered_json j;
  j["error"] = error;
  j["error_description"] = description;
  return JsonAnswer(status, j);
}

struct RouteOverride {
  int status;
  std::string body;
  int times;
  bool garble;
  std::string location;
  int skip = 0;  // requests the route still answers itself first
};

}  // namespace

struct FakeService::Impl {
  std::unique_ptr<HttpsServer> server;
  int port = 0;
  std::string ca_file;

  mutable std::mutex mu;
  std::vector<RecordedRequest> log;
  std::map<std::string, RouteOverride> overrides;  // "METHOD path"
  struct PendingAction {
    std::string method, prefix;
    std::function<void()> action;
  };
  std::vector<PendingAction> before_answer;
  std::vector<std::pair<std::string, std::string>> holds;  // method, path of requests to hold
  std::map<std::string, int> lost_answers;  // "METHOD path" -> answers still to lose
  int held = 0;
  long long releases = 0;
  std::condition_variable held_cv;
  std::set<std::string> access_tokens;
  std::string refresh_token;
  std::string last_access;
  bool reject_next = false;
  bool otp_required = false;
  long long counter = 0;

  // State of the current user.
  ordered_json user;
  std::vector<ordered_json> emails, sites, keys, contacts, servers, encrypted;
  std::map<std::string, std::vector<ordered_json>> contact_lists;  // lists set by the test
  std::string notification_mark = "2024-01-01T00:00:00Z";
  // The state of the users who are not current, by login address.
  struct Identity {
    ordered_json user;
    std::vector<ordered_json> emails, sites, keys, contacts, servers, encrypted, notifications;
    std::map<std::string, std::vector<ordered_json>> contact_lists;
  };
  std::map<std::string, Identity> others;
  void SwitchUser(long long id, const std::string& email, const std::string& first_name);
  std::optional<ordered_json> popular;
  std::map<std::string, std::pair<int, std::string>> configurations;  // domain -> status, body
  std::vector<ordered_json> notifications;
  std::map<std::string, std::string> files;  // served under files/

  struct Route {
    std::string method;
    std::regex pattern;
    bool auth;
    int success;
    std::function<Answer(const RecordedRequest&, const std::smatch&)> handle;
  };
  std::vector<Route> routes;


  std::string Next(const std::string& prefix) { return prefix + std::to_string(++counter) + HexEncode(RandomBytes(8).value()); }

  TokenPair Issue() {
    TokenPair p{Next("at-"), Next("rt-")};
    access_tokens.insert(p.access);
    refresh_token = p.refresh;
    last_access = p.access;
    return p;
  }

  ordered_json TokenJson(const TokenPair& p) {
    ordered_json j;
    j["access_token"] = p.access;
    j["token_type"] = "bearer";
    j["expires_in"] = 7200;
    j["refresh_token"] = p.refresh;
    j["created_at"] = static_cast<int64_t>(std::time(nullptr));  // now: the login checks the lifetime
    return j;
  }

  void Setup();
  Answer Dispatch(const RecordedRequest& req);
  HttpsResponse Serve(const HttpsRequest& hreq);
};

namespace {

json ParseBody(const std::string& body) { return json::parse(body, nullptr, false); }

std::string Str(const json& j, const char* key) {
  if (j.is_object() && j.contains(key) && j[key].is_string()) return j[key].get<std::string>();
  return {};
}

ordered_json FindById(std::vector<ordered_json>& list, long long id) {
  for (auto& item : list) {
    if (item["id"].get<long long>() == id) return item;
  }
  return nullptr;
}

bool EraseById(std::vector<ordered_json>& list, long long id) {
  auto it = std::find_if(list.begin(), list.end(), [&](const ordered_json& j) { return j["id"].get<long long>() == id; });
  if (it == list.end()) return false;
  list.erase(it);
  return true;
}

ordered_json KeyJson(long long id, const std::string& type, const std::string& purpose, const std::string& key_id,
                     const std::string& content, long long ttl) {
  ordered_json k;
  k["id"] = id;
  k["active"] = true;
  k["key_type"] = type;
  k["purpose"] = purpose;
  k["key_id"] = key_id;
  k["content"] = content;
  k["time_to_live"] = ttl;
  k["uploaded_at"] = "2024-01-02T03:04:05Z";
  return k;
}

ordered_json ContactJson(long long id, const std::string& email, const std::string& first, const std::string& status) {
  ordered_json c;
  c["id"] = id;
  c["kez_user"] = true;
  c["service_id"] = "svc-" + std::to_string(id);
  c["avatar_urls"] = {{"default", "https://img.example/d.png"}, {"thumb", "https://img.example/t.png"}, {"small", 32},
                      {"medium", "https://img.example/m.png"}, {"original", "https://img.example/o.png"}};
  c["first_name"] = first;
  c["last_name"] = "Contact";
  c["company_name"] = "";
  c["status"] = status;
  c["email"] = email;
  c["emails"] = ordered_json::array();
  c["invited_at"] = "";
  c["expires_at"] = "";
  c["requested_at"] = "";
  c["blocked_at"] = "";
  c["accepted_at"] = "2024-01-01T00:00:00Z";
  c["keys"] = ordered_json::array({KeyJson(900 + id, "public", "email", "ABCDEF01", "-----BEGIN PGP PUBLIC KEY BLOCK-----", 0)});
  c["trusted"] = {{"fully_trusted_by", 1}, {"partially_trusts", 0}, {"fully_trusts", 2}};
  c["trust_level"] = "partial";
  c["mutual_contacts"] = ordered_json::array();
  c["verification_links"] = ordered_json::array();
  return c;
}

ordered_json ProviderJson(long long id, const std::string& name, const std::string& domain) {
  ordered_json p;
  p["provider"] = {{"id", id}, {"name", name}, {"popular", true}, {"created_at", "2023-05-06T07:08:09Z"},
                   {"updated_at", "2023-05-06T07:08:09+02:00"},
                   {"instructions", ordered_json::array({{{"id", 1}, {"email_provider_provider_id", id}, {"device_type", "desktop"},
                                                          {"server_type", "imap"}, {"content", "Turn on IMAP."},
                                                          {"created_at", "2023-05-06T07:08:09Z"}, {"updated_at", "2023-05-06T07:08:09Z"}}})}};
  p["domains"] = ordered_json::array({{{"id", id * 10}, {"email_provider_provider_id", id}, {"name", domain},
                                       {"created_at", "2023-05-06T07:08:09Z"}, {"updated_at", "2023-05-06T07:08:09Z"}}});
  p["servers"] = ordered_json::array(
      {{{"id", id * 100}, {"email_provider_provider_id", id}, {"server_type", "imap"}, {"host", "imap." + domain},
        {"port", 993}, {"socket_type", "ssl"}, {"authentications", "password-cleartext"}, {"usernames", "%EMAILADDRESS%"},
        {"created_at", "2023-05-06T07:08:09Z"}, {"updated_at", "2023-05-06T07:08:09Z"}},
       {{"id", id * 100 + 1}, {"email_provider_provider_id", id}, {"server_type", "smtp"}, {"host", "smtp." + domain},
        {"port", 465}, {"socket_type", "ssl"}, {"authentications", "password-cleartext"}, {"usernames", "%EMAILADDRESS%"},
        {"created_at", "2023-05-06T07:08:09Z"}, {"updated_at", "2023-05-06T07:08:09Z"}}});
  return p;
}

}  // namespace

void FakeService::Impl::Setup() {
  user["id"] = 7;
  user["kez_user"] = true;
  user["service_id"] = "svc-7";
  user["avatar_urls"] = {{"default", "https://img.example/u.png"}, {"thumb", ""}, {"small", 0}, {"medium", ""}, {"original", ""}};
  user["first_name"] = "Ada";
  user["last_name"] = "Lovelace";
  user["company_name"] = "Analytical";
  user["status"] = "active";
  user["primary_email_address"] = kUserEmail;
  user["emails"] = ordered_json::array();
  user["invited_at"] = "";
  user["expires_at"] = "";
  user["accepted_at"] = "";
  user["blocked_at"] = "";
  user["requested_at"] = "";
  user["keys"] = ordered_json::array();
  user["invites"] = ordered_json::array();
  user["trusted"] = {{"fully_trusted_by", 3}, {"partially_trusts", 1}, {"fully_trusts", 2}};
  user["trust_level"] = "";
  user["mutual_contacts"] = ordered_json::array();
  user["verification_links"] = ordered_json::array();
  user["otp"] = false;

  emails.push_back({{"id", 11}, {"primary", true}, {"address", kUserEmail}, {"personal", "Ada Lovelace"},
                    {"email_servers", ordered_json::array()}});
  sites.push_back({{"id", 21}, {"site_type", "twitter"}, {"profile_url", "https://twitter.example/ada"}});
  keys.push_back(KeyJson(31, "public", "email", "0123456789ABCDEF", "-----BEGIN PGP PUBLIC KEY BLOCK-----\nada\n", 0));
  keys.push_back(KeyJson(32, "private", "email", "0123456789ABCDEF", "-----BEGIN PGP PRIVATE KEY BLOCK-----\nada\n", 0));
  contacts.push_back(ContactJson(41, "bob@example.net", "Bob", "friends"));
  contacts.push_back(ContactJson(42, "carol@example.net", "Carol", "requested"));
  servers.push_back({{"id", 51}, {"email", kUserEmail}, {"server_type", "imap"}, {"hostname", "imap.example.org"},
                     {"ssl_level", "ssl"}, {"port", 993}, {"username", kUserEmail}});
  encrypted.push_back({{"id", 61}, {"subject", "Sealed"}, {"status", "received"}, {"serial_num", "SN-61"},
                       {"time_sent", "2024-02-03T04:05:06Z"}, {"expiration_time", "2024-03-03T04:05:06Z"},
                       {"has_attachment", false}, {"mailbox", {{"email", kUserEmail}}}, {"imap_synch_id", 0},
                       {"sender", {{"name", "Bob"}, {"email", "bob@example.net"}, {"public-key", "KEY"}}},
                       {"recipients", {{"to", ordered_json::array({{{"name", "Ada"}, {"email", kUserEmail}, {"status", "received"}, {"public-key", ""}}})},
                                       {"cc", ordered_json::array()}, {"bcc", ordered_json::array()}}},
                       {"message", {{"body", "<p>sealed body</p>"}, {"attachment", nullptr}, {"attachments", ordered_json::array()},
                                    {"password_attachment", ""}}}});
  notifications.push_back({{"id", 71}, {"sender_id", 8}, {"receiver_id", 7}, {"channel", "contacts"},
                           {"alert", "Bob accepted your invitation"}, {"priority", "normal"},
                           {"data", {{"type", "invite_accepted"}, {"name", "Bob"}, {"friend_id", 41}}}});

  auto add = [&](std::string method, std::string pattern, bool auth, int success,
                 std::function<Answer(const RecordedRequest&, const std::smatch&)> h) {
    routes.push_back({std::move(method), std::regex(pattern), auth, success, std::move(h)});
  };
  auto list_of = [](const std::vector<ordered_json>& v) {
    ordered_json a = ordered_json::array();
    for (const auto& x : v) a.push_back(x);
    return a;
  };
  auto id_of = [](const std::smatch& m) { return std::stoll(m[1].str()); };

  // ---- tokens and account ----
  add("POST", "oauth/token", false, 200, [this](const RecordedRequest& r, const std::smatch&) {
    std::map<std::string, std::string> f;
    for (auto& [k, v] : ParsePairs(r.body)) f[k] = v;
    if (f["client_id"] != kClientId || f["client_secret"] != kClientSecret) {
      return ErrorAnswer(401, "invalid_client", "Client authentication failed");
    }
    if (f["grant_type"] == "password") {
      // The program sends the password's hex SHA-256; older callers the password itself.
      const bool password_ok = f["password"] == kUserPassword || f["password"] == HexEncode(Sha256(kUserPassword));
      if (f["username"] != user.value("primary_email_address", std::string(kUserEmail)) || !password_ok) {
        return ErrorAnswer(401, "invalid_grant", "The provided authorization grant is invalid");
      }
      if (otp_required && f.count("otp") == 0) return ErrorAnswer(401, "otp_code_required", "One-time code required");
      if (otp_required && f["otp"] != kOtpCode) return ErrorAnswer(401, "invalid_otp_code", "One-time code is invalid");
      return JsonAnswer(200, TokenJson(Issue()));
    }
    if (f["grant_type"] == "refresh_token") {
      if (f["refresh_token"].empty() || f["refresh_token"] != refresh_token) {
        return ErrorAnswer(400, "invalid_grant", "The refresh token is invalid");
      }
      return JsonAnswer(200, TokenJson(Issue()));
    }
    return ErrorAnswer(400, "unsupported_grant_type", "The grant type is not supported");
  });
  add("POST", "account", false, 201, [this](const RecordedRequest& r, const std::smatch&) {
    json b = ParseBody(r.body);
    if (Str(b, "email").empty()) return ErrorAnswer(422, "invalid_email", "Email can't be blank");
    ordered_json u = user;
    u["id"] = 100 + (++counter);
    u["primary_email_address"] = Str(b, "email");
    u["first_name"] = Str(b, "first_name");
    u["last_name"] = Str(b, "last_name");
    u["kez_user"] = false;
    return JsonAnswer(201, u);
  });
  add("POST", "users/password", false, 200, [](const RecordedRequest&, const std::smatch&) { return Answer{200, "{}"}; });
  add("GET", "account", true, 200, [this](const RecordedRequest&, const std::smatch&) { return JsonAnswer(200, user); });
  add("PUT", "account", true, 200, [this](const RecordedRequest& r, const std::smatch&) {
    json b = ParseBody(r.body);
    if (!b.is_object()) return Answer{422, R"({"errors":["Body is not an object"]})"};
    if (b.contains("first_name") && Str(b, "first_name").empty()) {
      return Answer{422, R"({"errors":["First name can't be blank","First name is too short"]})"};
    }
    for (auto& [k, v] : b.items()) {
      if (user.contains(k) && v.is_string()) user[k] = v;
    }
    return JsonAnswer(200, user);
  });
  add("PUT", "account/password", true, 204, [](const RecordedRequest& r, const std::smatch&) {
    json b = ParseBody(r.body);
    // The program sends passwords as their hex SHA-256; older callers the password itself.
    const std::string old = Str(b, "old");
    if (old != kUserPassword && old != HexEncode(Sha256(kUserPassword))) {
      return ErrorAnswer(422, "invalid_password", "Old password is wrong");
    }
    return Empty(204);
  });
  add("DELETE", "account", true, 204, [](const RecordedRequest&, const std::smatch&) { return Empty(204); });
  add("PUT", "account/verify", true, 204, [](const RecordedRequest& r, const std::smatch&) {
    if (Str(ParseBody(r.body), "code") != kVerifyCode) return ErrorAnswer(422, "invalid_code", "Verification code is wrong");
    return Empty(204);
  });
  add("GET", "account/one-time-token", true, 200, [this](const RecordedRequest&, const std::smatch&) {
    return JsonAnswer(200, {{"id", 81}, {"token", Next("ott-")}});
  });
  add("GET", "account/2fa/qr", true, 200, [](const RecordedRequest& r, const std::smatch&) {
    std::string png("\x89PNG\r\n\x1a\n", 8);
    auto it = r.query.find("size");
    return Answer{200, png + "size=" + (it == r.query.end() ? "" : it->second), "image/png"};
  });
  add("PUT", "account/2fa", true, 200, [this](const RecordedRequest& r, const std::smatch&) {
    json b = ParseBody(r.body);
    if (Str(b, "otp") != kOtpCode) return Answer{400, R"({"errors":["Otp is invalid","Otp has expired"]})"};
    user["otp"] = Str(b, "enabled") == "true";
    return JsonAnswer(200, {{"otp_enabled", user["otp"]}});
  });
  add("GET", "emails", true, 200, [this, list_of](const RecordedRequest&, const std::smatch&) {
    return JsonAnswer(200, list_of(emails));
  });
  add("POST", "emails", true, 201, [this](const RecordedRequest& r, const std::smatch&) {
    json b = ParseBody(r.body);
    ordered_json e{{"id", 1000 + (++counter)}, {"primary", false}, {"address", Str(b, "address")},
                   {"personal", Str(b, "personal")}, {"email_servers", ordered_json::array()}};
    emails.push_back(e);
    // The user's record lists the address from now on, as the service's own does.
    user["emails"].push_back(e);
    return JsonAnswer(201, e);
  });
  add("DELETE", R"(emails/(\d+))", true, 204, [this, id_of](const RecordedRequest&, const std::smatch& m) {
    if (auto& listed = user["emails"]; listed.is_array()) {
      for (auto it = listed.begin(); it != listed.end(); ++it) {
        if ((*it).value("id", 0LL) == id_of(m)) {
          listed.erase(it);
          break;
        }
      }
    }
    return EraseById(emails, id_of(m)) ? Empty(204) : ErrorAnswer(404, "not_found", "No such address");
  });
  add("GET", "sites", true, 200, [this, list_of](const RecordedRequest&, const std::smatch&) {
    return JsonAnswer(200, list_of(sites));
  });
  add("POST", "sites", true, 201, [this](const RecordedRequest& r, const std::smatch&) {
    json b = ParseBody(r.body);
    ordered_json s{{"id", 2000 + (++counter)}, {"site_type", Str(b, "site_type")}, {"profile_url", Str(b, "profile_url")}};
    sites.push_back(s);
    return JsonAnswer(201, s);
  });
  add("GET", R"(sites/(\d+))", true, 200, [this, id_of](const RecordedRequest&, const std::smatch& m) {
    auto s = FindById(sites, id_of(m));
    return s.is_null() ? ErrorAnswer(404, "not_found", "No such site") : JsonAnswer(200, s);
  });
  add("PUT", R"(sites/(\d+))", true, 204, [this, id_of](const RecordedRequest& r, const std::smatch& m) {
    json b = ParseBody(r.body);
    for (auto& s : sites) {
      if (s["id"].get<long long>() == id_of(m)) {
        s["site_type"] = Str(b, "site_type");
        s["profile_url"] = Str(b, "profile_url");
        return Empty(204);
      }
    }
    return ErrorAnswer(404, "not_found", "No such site");
  });
  add("DELETE", R"(sites/(\d+))", true, 204, [this, id_of](const RecordedRequest&, const std::smatch& m) {
    return EraseById(sites, id_of(m)) ? Empty(204) : ErrorAnswer(404, "not_found", "No such site");
  });

  // ---- contacts, invitations, notifications ----
  add("POST", "contacts", true, 202, [](const RecordedRequest& r, const std::smatch&) {
    json b = ParseBody(r.body);
    size_t n = b.is_object() && b["contacts"].is_array() ? b["contacts"].size() : 0;
    return JsonAnswer(202, {{"submitted", n}});
  });
  add("GET", "contacts/public_keys", true, 200, [this](const RecordedRequest& r, const std::smatch&) {
    ordered_json out = ordered_json::object();
    auto it = r.query.find("emails");
    if (it != r.query.end()) {
      for (const auto& address : Split(it->second, ",")) {
        for (const auto& c : contacts) {
          if (c["email"] == address) out[address] = c["keys"][0];
        }
      }
    }
    return JsonAnswer(200, out);
  });
  add("GET", R"(contacts/(\d+))", true, 200, [this, id_of](const RecordedRequest&, const std::smatch& m) {
    auto c = FindById(contacts, id_of(m));
    for (auto& [name, list] : contact_lists) {
      if (c.is_null()) c = FindById(list, id_of(m));
    }
    return c.is_null() ? ErrorAnswer(404, "not_found", "No such contact") : JsonAnswer(200, c);
  });
  add("GET", R"(contacts/([A-Za-z0-9+/=%]+)/public_key)", true, 200, [this](const RecordedRequest&, const std::smatch& m) {
    auto address = Base64Decode(PercentDecode(m[1].str(), false));
    if (address) {
      for (const auto& c : contacts) {
        if (c["email"] == *address) return JsonAnswer(200, c["keys"][0]);
      }
    }
    return ErrorAnswer(404, "not_found", "No public key for this address");
  });
  add("GET", R"(contacts/([a-z_]+))", true, 200, [this](const RecordedRequest& r, const std::smatch& m) {
    ordered_json out = ordered_json::array();
    long long page = r.query.count("page") ? std::atoll(r.query.at("page").c_str()) : 1;
    if (auto set = contact_lists.find(m[1].str()); set != contact_lists.end()) {
      long long per_page = r.query.count("per_page") ? std::atoll(r.query.at("per_page").c_str()) : 20;
      for (long long i = (page - 1) * per_page; page > 0 && per_page > 0 && i < page * per_page &&
                                                 i < static_cast<long long>(set->second.size());
           ++i) {
        out.push_back(set->second[static_cast<size_t>(i)]);
      }
      return JsonAnswer(200, out);
    }
    // A contact set up by its list name ("friends", "not_invited") or by the status the service
    // reports for the members of that list ("friend", "not-invited") lands on that list.
    const std::string list = m[1].str();
    std::string member_status = list == "friends" ? "friend" : list;
    std::replace(member_status.begin(), member_status.end(), '_', '-');
    for (const auto& c : contacts) {
      if (page == 1 && (c["status"] == list || c["status"] == member_status)) out.push_back(c);
    }
    return JsonAnswer(200, out);
  });
  add("DELETE", R"(contacts/(\d+))", true, 204, [this, id_of](const RecordedRequest&, const std::smatch& m) {
    bool erased = EraseById(contacts, id_of(m));
    for (auto& [name, list] : contact_lists) erased = EraseById(list, id_of(m)) || erased;
    return erased ? Empty(204) : ErrorAnswer(404, "not_found", "No such contact");
  });
  add("PUT", R"(contacts/(\d+)/(trust_partial|trust_full))", true, 204, [this, id_of](const RecordedRequest&, const std::smatch& m) {
    for (auto& c : contacts) {
      if (c["id"].get<long long>() == id_of(m)) {
        c["trust_level"] = m[2].str() == "trust_full" ? "full" : "partial";
        return Empty(204);
      }
    }
    return ErrorAnswer(404, "not_found", "No such contact");
  });
  add("POST", "invites", true, 202, [](const RecordedRequest& r, const std::smatch&) {
    json b = ParseBody(r.body);
    size_t n = b.is_object() && b["invites"].is_array() ? b["invites"].size() : 0;
    return JsonAnswer(202, {{"submitted", n}});
  });
  add("PUT", R"(invites/(\d+)/(accept|decline|block))", true, 204, [this, id_of](const RecordedRequest&, const std::smatch& m) {
    for (auto& c : contacts) {
      if (c["id"].get<long long>() == id_of(m) && c["status"] == "requested") {
        c["status"] = m[2].str() == "accept" ? "friends" : m[2].str() == "block" ? "blocked" : "declined";
        return Empty(204);
      }
    }
    return ErrorAnswer(404, "not_found", "No such invitation");
  });
  add("GET", R"(notifications/([A-Za-z0-9-]+))", true, 200, [this, list_of](const RecordedRequest& r, const std::smatch&) {
    auto it = r.query.find("last_sync_time");
    std::string mark = it == r.query.end() ? "" : it->second;
    if (mark == notification_mark) return Answer{304, "", ""};
    return JsonAnswer(200, {{"last_sync_time", notification_mark}, {"notifications", list_of(notifications)}});
  });

  // ---- keys ----
  add("GET", "keys", true, 200, [this](const RecordedRequest& r, const std::smatch&) {
    std::string purpose = Str(ParseBody(r.body), "purpose");
    ordered_json out = ordered_json::array();
    for (const auto& k : keys) {
      if (k["key_type"] == "public" && (purpose.empty() || k["purpose"] == purpose)) out.push_back(k);
    }
    return JsonAnswer(200, out);
  });
  add("GET", "keys/private_key", true, 200, [this](const RecordedRequest&, const std::smatch&) {
    for (const auto& k : keys) {
      if (k["key_type"] == "private") return JsonAnswer(200, k);
    }
    return Empty(204);
  });
  add("GET", "keys/private_key/exists", true, 200, [this](const RecordedRequest&, const std::smatch&) {
    bool exists = std::any_of(keys.begin(), keys.end(), [](const ordered_json& k) { return k["key_type"] == "private"; });
    return JsonAnswer(200, {{"exists", exists}});
  });
  add("GET", R"(keys/(\d+))", true, 200, [this, id_of](const RecordedRequest&, const std::smatch& m) {
    auto k = FindById(keys, id_of(m));
    return k.is_null() ? ErrorAnswer(404, "not_found", "No such key") : JsonAnswer(200, k);
  });
  add("POST", "keys", true, 201, [this](const RecordedRequest& r, const std::smatch&) {
    json b = ParseBody(r.body);
    long long ttl = b.is_object() && b["time_to_live"].is_number_integer() ? b["time_to_live"].get<long long>() : 0;
    auto k = KeyJson(3000 + (++counter), Str(b, "key_type"), Str(b, "purpose"), Str(b, "key_id"), Str(b, "content"), ttl);
    keys.push_back(k);
    return JsonAnswer(201, k);
  });
  add("PUT", R"(keys/(\d+))", true, 204, [this, id_of](const RecordedRequest& r, const std::smatch& m) {
    json b = ParseBody(r.body);
    for (auto& k : keys) {
      if (k["id"].get<long long>() == id_of(m)) {
        if (b.contains("content")) k["content"] = Str(b, "content");
        return Empty(204);
      }
    }
    return ErrorAnswer(404, "not_found", "No such key");
  });
  add("DELETE", R"(keys/(\d+))", true, 204, [this, id_of](const RecordedRequest&, const std::smatch& m) {
    return EraseById(keys, id_of(m)) ? Empty(204) : ErrorAnswer(404, "not_found", "No such key");
  });

  // ---- service-held messages ----
  auto sent = [this](const RecordedRequest& r, int status) {
    json b = ParseBody(r.body);
    const json& msg = b.is_object() && b.contains("message") ? b["message"] : json();
    ordered_json out{{"subject", Str(msg, "subject")}, {"serial_num", Next("SN-")}, {"recipients", 1},
                     {"status", "sent"}, {"expiration_time", "2030-01-01T00:00:00Z"}, {"has_attachment", false}};
    return JsonAnswer(status, out);
  };
  add("POST", "encrypted_emails", true, 202, [sent](const RecordedRequest& r, const std::smatch&) { return sent(r, 202); });
  add("POST", "encrypted_replies", true, 201, [sent](const RecordedRequest& r, const std::smatch&) { return sent(r, 201); });
  add("GET", "encrypted_emails", true, 200, [this](const RecordedRequest&, const std::smatch&) {
    ordered_json out = ordered_json::array();
    for (auto e : encrypted) {
      e.erase("message");
      out.push_back(e);
    }
    return JsonAnswer(200, out);
  });
  add("GET", R"(encrypted_emails/([A-Za-z0-9._~-]+))", true, 200, [this](const RecordedRequest&, const std::smatch& m) {
    for (const auto& e : encrypted) {
      if (e["serial_num"] == m[1].str()) return JsonAnswer(200, e);
    }
    return ErrorAnswer(404, "not_found", "No such message");
  });
  add("PUT", R"(encrypted_emails/([A-Za-z0-9._~-]+))", true, 204, [this](const RecordedRequest&, const std::smatch& m) {
    for (auto& e : encrypted) {
      if (e["serial_num"] == m[1].str()) {
        e["imap_synch_id"] = 1;
        return Empty(204);
      }
    }
    return ErrorAnswer(404, "not_found", "No such message");
  });

  add("GET", R"(files/([A-Za-z0-9._~-]+))", false, 200, [this](const RecordedRequest&, const std::smatch& m) {
    auto it = files.find(m[1].str());
    if (it == files.end()) return ErrorAnswer(404, "not_found", "No such file");
    return Answer{200, it->second, "application/octet-stream"};
  });

  // ---- set-up and device ----
  add("GET", "email_check", false, 201, [](const RecordedRequest& r, const std::smatch&) {
    auto it = r.query.find("email_address");
    bool free = it != r.query.end() && it->second != kUserEmail;
    return JsonAnswer(201, {{"free", free}});
  });
  add("GET", "email_configuration/popular", true, 200, [this](const RecordedRequest&, const std::smatch&) {
    if (popular) return JsonAnswer(200, *popular);
    return JsonAnswer(200, ordered_json::array({ProviderJson(1, "Gmail", "gmail.example"), ProviderJson(2, "Outlook", "outlook.example")}));
  });
  add("GET", R"(email_configuration_with_provider/([A-Za-z0-9+/=%]+))", true, 201, [this](const RecordedRequest&, const std::smatch& m) {
    auto domain = Base64Decode(PercentDecode(m[1].str(), false));
    if (!domain || domain->empty()) return ErrorAnswer(404, "not_found", "Unknown domain");
    if (auto it = configurations.find(*domain); it != configurations.end()) {
      return Answer{it->second.first, it->second.second};
    }
    return JsonAnswer(201, ProviderJson(3, "Provider of " + *domain, *domain));
  });
  add("GET", "email_servers", true, 200, [this, list_of](const RecordedRequest&, const std::smatch&) {
    return JsonAnswer(200, list_of(servers));
  });
  add("POST", "email_servers", true, 201, [this](const RecordedRequest& r, const std::smatch&) {
    json b = ParseBody(r.body);
    ordered_json s{{"id", 5000 + (++counter)}};
    for (const char* k : {"email", "server_type", "hostname", "ssl_level"}) s[k] = Str(b, k);
    s["port"] = b.is_object() && b["port"].is_number_integer() ? b["port"].get<long long>() : 0;
    s["username"] = Str(b, "username");
    servers.push_back(s);
    return JsonAnswer(201, s);
  });
  add("GET", R"(email_servers/(\d+))", true, 200, [this, id_of](const RecordedRequest&, const std::smatch& m) {
    auto s = FindById(servers, id_of(m));
    return s.is_null() ? ErrorAnswer(404, "not_found", "No such server") : JsonAnswer(200, s);
  });
  add("PUT", R"(email_servers/(\d+))", true, 204, [this, id_of](const RecordedRequest& r, const std::smatch& m) {
    json b = ParseBody(r.body);
    for (auto& s : servers) {
      if (s["id"].get<long long>() == id_of(m)) {
        for (const char* k : {"email", "server_type", "hostname", "ssl_level", "username"}) s[k] = Str(b, k);
        s["port"] = b.is_object() && b["port"].is_number_integer() ? b["port"].get<long long>() : 0;
        return Empty(204);
      }
    }
    return ErrorAnswer(404, "not_found", "No such server");
  });
  add("DELETE", R"(email_servers/(\d+))", true, 204, [this, id_of](const RecordedRequest&, const std::smatch& m) {
    return EraseById(servers, id_of(m)) ? Empty(204) : ErrorAnswer(404, "not_found", "No such server");
  });
  add("POST", "installation", false, 201, [](const RecordedRequest& r, const std::smatch&) {
    json b = ParseBody(r.body);
    ordered_json out{{"id", 91}};
    for (const char* k : {"device_id", "app_identifier", "app_name", "app_version", "device_type", "device_token",
                          "locale_identifier", "api_version"}) {
      out[k] = Str(b, k);
    }
    std::string uid = Str(b, "user_id");
    out["user_id"] = uid.empty() ? 0 : std::atoll(uid.c_str());
    out["time_zone"] = Str(b, "time_zone");
    out["channels"] = ordered_json::array({"device-" + Str(b, "device_id")});
    return JsonAnswer(201, out);
  });
}

Answer FakeService::Impl::Dispatch(const RecordedRequest& req) {
  std::lock_guard lock(mu);
  log.push_back(req);

  auto ov = overrides.find(req.method + " " + req.path);
  const Route* route = nullptr;
  std::smatch match;
  for (const auto& r : routes) {
    if (r.method == req.method && std::regex_match(req.path, match, r.pattern)) {
      route = &r;
      break;
    }
  }
  if (ov != overrides.end() && ov->second.skip > 0) {
    --ov->second.skip;
  } else if (ov != overrides.end() && ov->second.times != 0) {
    RouteOverride o = ov->second;
    if (ov->second.times > 0) --ov->second.times;
    if (o.garble) return Answer{route ? route->success : 200, "<html><body>Bad gateway</body>", "text/html"};
    return Answer{o.status, o.body, "application/json", o.location};
  }
  if (!route) return ErrorAnswer(404, "not_found", "No route for " + req.method + " /" + req.path);

  if (route->auth) {
    std::string auth = req.Header("authorization");
    std::string token = auth.starts_with("Bearer ") ? auth.substr(7) : "";
    if (!access_tokens.count(token)) return ErrorAnswer(401, "invalid_token", "The access token is invalid");
    if (reject_next) {
      reject_next = false;
      access_tokens.erase(token);
      return ErrorAnswer(401, "invalid_token", "The access token expired");
    }
  }
  return route->handle(req, match);
}

RecordedRequest RecordRequest(const HttpsRequest& hreq) {
  RecordedRequest req;
  req.method = hreq.method;
  req.target = hreq.target.starts_with("/") ? hreq.target.substr(1) : hreq.target;
  auto q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) {
    for (auto& [k, v] : ParsePairs(req.target.substr(q + 1))) req.query[k] = v;
  }
  for (const auto& [k, v] : hreq.headers) req.headers.emplace(ToLower(k), v);
  req.body = hreq.body;
  return req;
}

HttpsResponse FakeService::Impl::Serve(const HttpsRequest& hreq) {
  RecordedRequest req = RecordRequest(hreq);
  std::function<void()> action;
  {
    std::lock_guard lock(mu);
    for (auto it = before_answer.begin(); it != before_answer.end(); ++it) {
      if (it->method == req.method && req.path.starts_with(it->prefix)) {
        action = std::move(it->action);
        before_answer.erase(it);
        break;
      }
    }
  }
  if (action) action();
  {
    std::unique_lock lock(mu);
    auto hold = std::find(holds.begin(), holds.end(), std::pair{req.method, req.path});
    if (hold != holds.end()) {
      holds.erase(hold);
      ++held;
      const long long seen = releases;
      held_cv.wait(lock, [&] { return releases != seen; });
      --held;
    }
  }
  Answer a = Dispatch(req);
  HttpsResponse out;
  {
    std::lock_guard lock(mu);
    auto lost = lost_answers.find(req.method + " " + req.path);
    if (lost != lost_answers.end() && lost->second > 0) {
      --lost->second;
      out.lost = true;
      return out;
    }
  }
  out.status = a.status;
  out.body = a.body;
  if (!a.body.empty()) out.headers.emplace_back("Content-Type", a.content_type.empty() ? "text/plain" : a.content_type);
  if (!a.location.empty()) out.headers.emplace_back("Location", a.location);
  return out;
}

bool RecordedRequest::HasHeader(const std::string& name) const { return headers.count(ToLower(name)) > 0; }

std::string RecordedRequest::Header(const std::string& name) const {
  auto it = headers.find(ToLower(name));
  return it == headers.end() ? std::string() : it->second;
}

Result<std::unique_ptr<FakeService>> FakeService::Start() {
  auto ca = SharedTestCa();
  if (!ca) return Fail(ca.error());
  auto impl = std::make_unique<Impl>();
  impl->ca_file = ca->ca_cert;
  impl->Setup();
  Impl* raw = impl.get();
  auto server = HttpsServer::Start(ca->server_cert, ca->server_key, [raw](const HttpsRequest& r) { return raw->Serve(r); });
  if (!server) return Fail(server.error());
  impl->server = std::move(*server);
  impl->port = impl->server->Port();
  return std::unique_ptr<FakeService>(new FakeService(std::move(impl)));
}

FakeService::FakeService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FakeService::~FakeService() {
  ReleaseHeld();
  impl_->server.reset();
}

std::string FakeService::BaseUrl() const { return "https://127.0.0.1:" + std::to_string(impl_->port) + "/"; }
std::string FakeService::CaFile() const { return impl_->ca_file; }
int FakeService::Port() const { return impl_->port; }

std::vector<RecordedRequest> FakeService::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

std::vector<RecordedRequest> RequestsMatching(const std::vector<RecordedRequest>& all, const std::string& method,
                                              const std::string& path) {
  std::vector<RecordedRequest> out;
  for (const auto& r : all) {
    if (r.method == method && r.path == path) out.push_back(r);
  }
  return out;
}

std::vector<RecordedRequest> FakeService::RequestsTo(const std::string& method, const std::string& path) const {
  return RequestsMatching(Requests(), method, path);
}

void FakeService::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->log.clear();
}

void FakeService::BeforeAnswer(const std::string& method, const std::string& path_prefix,
                               std::function<void()> action) {
  std::lock_guard lock(impl_->mu);
  impl_->before_answer.push_back({method, path_prefix, std::move(action)});
}

void FakeService::HoldNext(const std::string& method, const std::string& path) {
  std::lock_guard lock(impl_->mu);
  impl_->holds.emplace_back(method, path);
}

void FakeService::LoseAnswer(const std::string& method, const std::string& path, int times) {
  std::lock_guard lock(impl_->mu);
  impl_->lost_answers[method + " " + path] = times;
}

int FakeService::Held() const {
  std::lock_guard lock(impl_->mu);
  return impl_->held;
}

void FakeService::ReleaseHeld() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->holds.clear();
    ++impl_->releases;
  }
  impl_->held_cv.notify_all();
}

void FakeService::Override(const std::string& method, const std::string& path, int status, const std::string& body,
                           int times) {
  std::lock_guard lock(impl_->mu);
  impl_->overrides[method + " " + path] = {status, body, times, false, ""};
}

void FakeService::Garble(const std::string& method, const std::string& path, int times) {
  std::lock_guard lock(impl_->mu);
  impl_->overrides[method + " " + path] = {0, "", times, true, ""};
}

void FakeService::Redirect(const std::string& method, const std::string& path, int status, const std::string& location,
                           int times) {
  std::lock_guard lock(impl_->mu);
  impl_->overrides[method + " " + path] = {status, "", times, false, location};
}

void FakeService::OverrideAfter(const std::string& method, const std::string& path, int skip, int status,
                                const std::string& body, int times) {
  std::lock_guard lock(impl_->mu);
  impl_->overrides[method + " " + path] = {status, body, times, false, "", skip};
}

void FakeService::SetContactList(const std::string& list, const std::string& contacts_json) {
  auto parsed = ordered_json::parse(contacts_json);
  std::lock_guard lock(impl_->mu);
  auto& stored = impl_->contact_lists[list];
  stored.clear();
  for (auto& c : parsed) stored.push_back(c);
}

std::string FakeService::ContactRecord(long long id, const std::string& email, const std::string& first_name,
                                       const std::string& status) {
  return ContactJson(id, email, first_name, status).dump();
}

void FakeService::ClearOverrides() {
  std::lock_guard lock(impl_->mu);
  impl_->overrides.clear();
  impl_->before_answer.clear();
  impl_->lost_answers.clear();
}

TokenPair FakeService::Login() {
  std::lock_guard lock(impl_->mu);
  return impl_->Issue();
}

TokenPair FakeService::CurrentTokens() const {
  std::lock_guard lock(impl_->mu);
  return {impl_->last_access, impl_->refresh_token};
}

void FakeService::RejectNextAuthorized() {
  std::lock_guard lock(impl_->mu);
  impl_->reject_next = true;
}

void FakeService::SetOtpRequired(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->otp_required = on;
}

void FakeService::SetPopularProviders(const std::string& entries_json) {
  std::lock_guard lock(impl_->mu);
  impl_->popular = ordered_json::parse(entries_json);
}

void FakeService::SetEmailConfiguration(const std::string& domain, int status, const std::string& entry_json) {
  std::lock_guard lock(impl_->mu);
  impl_->configurations[domain] = {status, entry_json};
}

std::string FakeService::NotificationMark() const {
  std::lock_guard lock(impl_->mu);
  return impl_->notification_mark;
}

long long FakeService::AddChannelNotification(const std::string& channel, const std::string& type, long long friend_id) {
  std::lock_guard lock(impl_->mu);
  long long id = 700 + (++impl_->counter);
  impl_->notifications.push_back({{"id", id}, {"sender_id", 8}, {"receiver_id", 7}, {"channel", channel},
                                  {"alert", type + " on " + channel}, {"priority", "normal"},
                                  {"data", {{"type", type}, {"name", "Bob"}, {"friend_id", friend_id}}}});
  impl_->notification_mark = "2024-01-01T00:00:" + std::to_string(10 + impl_->counter % 50) + "Z";
  return id;
}

void FakeService::Impl::SwitchUser(long long id, const std::string& email, const std::string& first_name) {
  const std::string current = user.value("primary_email_address", std::string());
  if (current == email) return;
  others[current] = Identity{std::move(user), std::move(emails), std::move(sites), std::move(keys), std::move(contacts),
                             std::move(servers), std::move(encrypted), std::move(notifications),
                             std::move(contact_lists)};
  if (auto it = others.find(email); it != others.end()) {
    Identity& i = it->second;
    user = std::move(i.user);
    emails = std::move(i.emails);
    sites = std::move(i.sites);
    keys = std::move(i.keys);
    contacts = std::move(i.contacts);
    servers = std::move(i.servers);
    encrypted = std::move(i.encrypted);
    notifications = std::move(i.notifications);
    contact_lists = std::move(i.contact_lists);
    others.erase(it);
  } else {
    user = others[current].user;
    user["id"] = id;
    user["service_id"] = "svc-" + std::to_string(id);
    user["first_name"] = first_name;
    user["last_name"] = "Other";
    user["primary_email_address"] = email;
    user["emails"] = ordered_json::array();
    user["keys"] = ordered_json::array();
    user["verification_links"] = ordered_json::array();
    user["otp"] = false;
    emails.clear();
    sites.clear();
    keys.clear();
    contacts.clear();
    servers.clear();
    encrypted.clear();
    notifications.clear();
    contact_lists.clear();
  }
  // Tokens belong to the user they were issued to.
  access_tokens.clear();
  refresh_token.clear();
}

void FakeService::SwitchUser(long long id, const std::string& email, const std::string& first_name) {
  std::lock_guard lock(impl_->mu);
  impl_->SwitchUser(id, email, first_name);
}

void FakeService::SetUserMember(const std::string& key, const std::string& json_value) {
  std::lock_guard lock(impl_->mu);
  impl_->user[key] = ordered_json::parse(json_value);
}

void FakeService::RemoveUserMember(const std::string& key) {
  std::lock_guard lock(impl_->mu);
  impl_->user.erase(key);
}

std::string FakeService::Keys() const {
  std::lock_guard lock(impl_->mu);
  ordered_json out = ordered_json::array();
  for (const auto& k : impl_->keys) out.push_back(k);
  return out.dump();
}

void FakeService::AddAddress(const std::string& address) {
  std::lock_guard lock(impl_->mu);
  ordered_json e{{"id", 1000 + (++impl_->counter)}, {"primary", false}, {"address", address},
                 {"personal", ""}, {"email_servers", ordered_json::array()}};
  impl_->emails.push_back(e);
  impl_->user["emails"].push_back(e);
}

void FakeService::SetKeys(const std::string& json_array) {
  std::lock_guard lock(impl_->mu);
  impl_->keys.clear();
  for (const auto& k : ordered_json::parse(json_array)) impl_->keys.push_back(k);
}

void FakeService::AddContact(long long id, const std::string& email, const std::string& first_name,
                             const std::string& status) {
  std::lock_guard lock(impl_->mu);
  impl_->contacts.push_back(ContactJson(id, email, first_name, status));
}

void FakeService::SetContactKeyContent(long long contact_id, const std::string& content) {
  std::lock_guard lock(impl_->mu);
  for (auto& c : impl_->contacts) {
    if (c["id"].get<long long>() == contact_id) c["keys"][0]["content"] = content;
  }
}

void FakeService::AddNotification(const std::string& type, const std::string& alert, long long friend_id) {
  std::lock_guard lock(impl_->mu);
  long long id = 700 + (++impl_->counter);
  impl_->notifications.push_back({{"id", id}, {"sender_id", 8}, {"receiver_id", 7}, {"channel", "contacts"},
                                  {"alert", alert}, {"priority", "normal"},
                                  {"data", {{"type", type}, {"name", "Bob"}, {"friend_id", friend_id}}}});
  impl_->notification_mark = "2024-01-01T00:00:" + std::to_string(10 + impl_->counter % 50) + "Z";
}

}  // namespace kez::fakes

namespace kez::fakes {

void FakeService::AddHeldMessage(const std::string& details_json) {
  std::lock_guard lock(impl_->mu);
  impl_->encrypted.push_back(ordered_json::parse(details_json));
}

void FakeService::ClearHeldMessages() {
  std::lock_guard lock(impl_->mu);
  impl_->encrypted.clear();
}

void FakeService::SetFile(const std::string& name, const std::string& body) {
  std::lock_guard lock(impl_->mu);
  impl_->files[name] = body;
}

}  // namespace kez::fakes
