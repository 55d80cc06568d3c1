// The message frame's pure parts: identifier lists as the handlers split them, and the error
// bodies of a failed send.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/message_frame.h"

namespace {

// A list with n commas gives n + 1 entries, so "a,,b" gives three and the empty text gives one
// empty entry, not an empty list. Blanks are kept as well, so callers must expect entries that are
// empty or padded.
TEST(MessageFrame, IdentifierListsKeepEveryEntryAsSent) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"", {""}},
      {"a", {"a"}},
      {"a,b", {"a", "b"}},
      {"a,,b", {"a", "", "b"}},
      {",", {"", ""}},
      {"a,", {"a", ""}},
      {" a , b", {" a ", " b"}},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(kez::api::IdentifierList(value), want) << value;
  EXPECT_EQ(kez::api::IdentifierListJson({"x", ""}).dump(), R"(["x",""])");
}

// The no_privateKey flag needs both the kind netpgp and the key phrase in the text, in any letter
// case and with more words allowed after it. The same phrase under smtp gets no flag. The text is
// echoed as given, even when empty.
TEST(MessageFrame, SendErrorsAnswer401WithTheBodyTheKindAndTextSelect) {
  struct Case {
    std::string kind, text, body;
  };
  const std::vector<Case> cases = {
      {"netpgp", "No active private key exist", R"({"error":"netpgp","error_description":"No active private key exist","no_privateKey":true})"},
      {"netpgp", "NO ACTIVE PRIVATE KEY EXIST for a@b", R"({"error":"netpgp","error_description":"NO ACTIVE PRIVATE KEY EXIST for a@b","no_privateKey":true})"},
      {"netpgp", "key could not be unlocked", R"({"error":"netpgp","error_description":"key could not be unlocked"})"},
      {"smtp", "no active private key exist", R"({"error":"smtp","error_description":"no active private key exist"})"},
      {"db", "", R"({"error":"db","error_description":""})"},
  };
  for (const auto& c : cases) {
    kez::http::Response resp;
    kez::api::AnswerSendError(resp, c.kind, c.text);
    EXPECT_EQ(resp.status, 401) << c.text;
    // Both sides are parsed first, so the order of the fields does not matter.
    EXPECT_EQ(nlohmann::json::parse(resp.body), nlohmann::json::parse(c.body)) << c.text;
  }
  kez::http::Response missing;
  // Takes no text and gives the same body as the first case above.
  kez::api::AnswerNoActivePrivateKey(missing);
  EXPECT_EQ(missing.status, 401);
  EXPECT_EQ(nlohmann::json::parse(missing.body),
            nlohmann::json::parse(R"({"error":"netpgp","error_description":"No active private key exist","no_privateKey":true})"));
}

}  // namespace
