// The fake remote peers as a standalone process for scripted clients: starts the fake service and
// the fake OAuth providers (HTTPS with the test CA), prints one JSON line with their addresses
// and CA files, then answers one JSON line for each JSON-line command read on standard input
// until it closes (or a "quit" command). SIGTERM, SIGINT and SIGHUP stop it too, and remove the
// test CA's folder (with its key) as an ending by "quit" does.
//
//   {"cmd":"set_email_configuration","domain":"mail.test","status":201,"entry":{...}}
//   -> {"ok":true}
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "fakes/fake_oauth.h"
#include "fakes/fake_service.h"
#include "fakes/test_ca.h"

namespace {

using nlohmann::json;
using kez::fakes::FakeOAuth;
using kez::fakes::FakeService;

// A member given either as JSON text or as a JSON value, as the service takes it: JSON text.
std::string JsonText(const json& c, const char* key) {
  const json& v = c.at(key);
  return v.is_string() && c.value("raw", false) ? v.get<std::string>() : v.dump();
}

json Requests(const FakeService& service, const json& c) {
  json out = json::array();
  auto list = c.contains("path") ? service.RequestsTo(c.value("method", "GET"), c.at("path").get<std::string>())
                                 : service.Requests();
  for (const auto& r : list) {
    out.push_back({{"method", r.method}, {"target", r.target}, {"path", r.path}, {"query", r.query}, {"body", r.body}});
  }
  return out;
}

json Handle(FakeService& service, FakeOAuth& oauth, const json& c) {
  const std::string cmd = c.at("cmd").get<std::string>();
  if (cmd == "set_email_configuration") {
    service.SetEmailConfiguration(c.at("domain"), c.value("status", 201), JsonText(c, "entry"));
  } else if (cmd == "set_contact_list") {
    service.SetContactList(c.at("list"), JsonText(c, "contacts"));
  } else if (cmd == "contact_record") {
    return {{"ok", true},
            {"record", json::parse(FakeService::ContactRecord(c.at("id"), c.at("email"), c.value("first_name", ""),
                                                              c.value("status", "accepted")))}};
  } else if (cmd == "add_contact") {
    service.AddContact(c.at("id"), c.at("email"), c.value("first_name", ""), c.value("status", "friends"));
  } else if (cmd == "set_contact_key") {
    service.SetContactKeyContent(c.at("id"), c.at("content"));
  } else if (cmd == "set_keys") {
    service.SetKeys(JsonText(c, "keys"));
  } else if (cmd == "set_user_member") {
    service.SetUserMember(c.at("key"), JsonText(c, "value"));
  } else if (cmd == "remove_user_member") {
    service.RemoveUserMember(c.at("key"));
  } else if (cmd == "switch_user") {
    service.SwitchUser(c.at("id"), c.at("email"), c.value("first_name", ""));
  } else if (cmd == "add_notification") {
    service.AddNotification(c.at("type"), c.value("alert", ""), c.value("friend_id", 0LL));
  } else if (cmd == "override") {
    service.Override(c.at("method"), c.at("path"), c.at("status"), c.value("body", ""), c.value("times", -1));
  } else if (cmd == "add_held_message") {
    service.AddHeldMessage(JsonText(c, "details"));
  } else if (cmd == "hold") {
    service.HoldNext(c.at("method"), c.at("path"));
  } else if (cmd == "held") {
    return {{"ok", true}, {"held", service.Held()}};
  } else if (cmd == "release") {
    service.ReleaseHeld();
  } else if (cmd == "clear_overrides") {
    service.ClearOverrides();
  } else if (cmd == "requests") {
    return {{"ok", true}, {"requests", Requests(service, c)}};
  } else if (cmd == "clear_requests") {
    service.ClearRequests();
  } else if (cmd == "tokens") {
    auto t = service.CurrentTokens();
    return {{"ok", true}, {"access", t.access}, {"refresh", t.refresh}};
  } else if (cmd == "oauth_requests") {
    json out = json::array();
    for (const auto& r : oauth.RequestsTo(c.value("method", "GET"), c.at("path").get<std::string>())) {
      out.push_back({{"method", r.method}, {"target", r.target}, {"body", r.body}});
    }
    return {{"ok", true}, {"requests", out}};
  } else {
    return {{"ok", false}, {"error", "unknown command: " + cmd}};
  }
  return {{"ok", true}};
}

}  // namespace

int main() {
  // Blocked before any thread starts, so that every thread inherits the mask and the stop signals
  // reach the one thread below, which waits for them.
  sigset_t stops;
  sigemptyset(&stops);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, sig);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  auto service = FakeService::Start();
  if (!service) {
    std::cout << json{{"error", service.error().message}}.dump() << std::endl;
    return 1;
  }
  auto oauth = FakeOAuth::Start();
  if (!oauth) {
    std::cout << json{{"error", oauth.error().message}}.dump() << std::endl;
    return 1;
  }
  json hello = {{"service_url", (*service)->BaseUrl()},
                {"service_ca", (*service)->CaFile()},
                {"oauth_url", (*oauth)->Url()},
                {"oauth_ca", (*oauth)->CaFile()},
                {"client_id", FakeService::kClientId},
                {"client_secret", FakeService::kClientSecret},
                {"user_email", FakeService::kUserEmail},
                {"user_password", FakeService::kUserPassword},
                {"oauth_client_id", FakeOAuth::kClientId},
                {"oauth_client_secret", FakeOAuth::kClientSecret}};
  // A signal ends the process at once, without the exit handlers that remove the CA's folder.
  std::thread([stops] {
    int sig = 0;
    sigwait(&stops, &sig);
    kez::fakes::RemoveSharedTestCa();
    _exit(0);
  }).detach();
  std::cout << hello.dump() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    json answer;
    try {
      json c = json::parse(line);
      if (c.value("cmd", "") == "quit") break;
      answer = Handle(**service, **oauth, c);
    } catch (const std::exception& e) {
      answer = {{"ok", false}, {"error", e.what()}};
    }
    std::cout << answer.dump() << std::endl;
  }
  return 0;
}
