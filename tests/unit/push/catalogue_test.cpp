// Wire form of program events: key order, escapes, events without payload.
#include "push/catalogue.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kez::push {
namespace {

// Event names and payloads are turned into content text and compared with exact strings, covering
// key order, HTML escapes, missing payloads and malformed text. The second test wraps such text in
// an event and checks the fields around it.
TEST(Catalogue, WireFormOfContent) {
  nlohmann::ordered_json record;  // a record keeps its declared field order
  record["name"] = "Inbox";
  record["id"] = 7;
  record["flags"] = {1, 0};
  nlohmann::json dict;  // a dictionary comes out with sorted keys
  dict["type"] = "email_setup";
  dict["success"] = true;
  dict["step"] = "completed";

  // A missing payload leaves out the data key, while an empty dictionary is sent as {}. In the
  // invalid UTF-8 case the byte FF becomes U+FFFD, which is EF BF BD in UTF-8; its literals are
  // split before the b because a hex escape would otherwise take that letter as another digit.
  struct Case {
    const char* label;
    std::string got;
    std::string want;
  } cases[] = {
      {"email sent", EventContent(kEmailSent, nlohmann::json{{"identifier", "abc"}}),
       R"({"data":{"identifier":"abc"},"type":"EMAIL_SENT"})"},
      {"html characters", EventContent(kEmailRemove, nlohmann::json("<a href=\"x\">&amp;</a>")),
       R"({"data":"\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e","type":"EMAIL_REMOVE"})"},
      {"no payload", EventContent(kAccountDeleted), R"({"type":"ACCOUNT_DELETED"})"},
      {"empty dictionary", EventContent(kSyncUid, nlohmann::json::object()), R"({"data":{},"type":"SYNC_UID"})"},
      {"record order", EventContent(kFolderUpdate, nlohmann::ordered_json{{"folder", record}}),
       R"({"data":{"folder":{"name":"Inbox","id":7,"flags":[1,0]}},"type":"FOLDER_UPDATE"})"},
      {"sorted dictionary", EventContent(kEmailSetupManual, dict),
       R"({"data":{"step":"completed","success":true,"type":"email_setup"},"type":"EMAIL_SETUP_MANUAL"})"},
      {"number payload", EventContent(kContactDeleted, nlohmann::json(42)), R"({"data":42,"type":"CONTACT_DELETED"})"},
      {"non-ascii kept", EventContent(kEmailRemove, nlohmann::json("Grüße")), "{\"data\":\"Grüße\",\"type\":\"EMAIL_REMOVE\"}"},
      {"invalid utf-8 replaced", WireJson(nlohmann::json(std::string("a\xff" "b"))), "\"a\xEF\xBF\xBD" "b\""},
      {"control characters", WireJson(nlohmann::json(std::string("a\nb\x01"))), R"("a\nb\u0001")"},
  };
  // The expectation is non-fatal, so one run reports every failing case by its label.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.label;
}

// The event's own Type is kJoin even though the content names AUTHENTICATION_FAILED: the two types
// are separate, and the program event's name is carried only inside the content.
TEST(Catalogue, ProgramEventHasNoUserOrTime) {
  Event e = ProgramEvent(EventContent(kAuthenticationFailed));
  EXPECT_EQ(e.Type, kJoin);
  EXPECT_EQ(e.User, "");
  EXPECT_EQ(e.Timestamp, 0);
  EXPECT_EQ(e.Content, R"({"type":"AUTHENTICATION_FAILED"})");
}

}  // namespace
}  // namespace kez::push
