// The field-table codec: every member kind read leniently from good, missing, null and ill-typed
// JSON, and the exact key order of every request record as it goes on the wire.
#include <gtest/gtest.h>

#include "service/api.h"
#include "service/api_json.h"

namespace kez::service {
namespace {

// A record with one member of every kind the tables know.
struct Inner {
  int64_t N = 0;
  std::string S;
};

// Decoded from a body and then encoded again, so that one expected text checks all ten members
// together with their order.
struct Probe {
  std::string Text;
  int64_t Number = 0;
  bool Flag = false;
  DateTime When;
  Inner Nested;
  std::vector<Inner> List;
  std::vector<std::vector<Inner>> Lists;
  std::vector<std::string> Texts;
  // Marked kAnyJson in the table below, so it holds the JSON text of whatever value arrives. Text,
  // which has no such mark, takes JSON strings and stays empty when given the number 5.
  std::string Any;
  // Unset and empty are different states here: unset encodes as null, whereas the plain lists
  // above encode as [] when they hold nothing.
  std::optional<std::vector<std::string>> Maybe;
};

// Found by argument-dependent lookup, beside the records they describe.
void Describe(json::Table<Inner>& t) { t.Field("n", &Inner::N).Field("s", &Inner::S); }

// The order of these calls is the order of the keys on output, so moving one breaks the expected
// texts below. Names are matched with their case: a member called "Text" in the body does not
// reach "text".
void Describe(json::Table<Probe>& t) {
  t.Field("text", &Probe::Text)
      .Field("number", &Probe::Number)
      .Field("flag", &Probe::Flag)
      .Field("when", &Probe::When)
      .Field("nested", &Probe::Nested)
      .Field("list", &Probe::List)
      .Field("lists", &Probe::Lists)
      .Field("texts", &Probe::Texts)
      .Field("any", &Probe::Any, json::kAnyJson)
      .Field("maybe", &Probe::Maybe);
}

// The encoding of a Probe into which nothing was read. It must follow the table above: a new
// member there needs its default here and in the longer expected texts. An unset date-time goes
// out as an empty string, and an any-value that never arrived as null.
const std::string kEmpty =
    R"({"text":"","number":0,"flag":false,"when":"","nested":{"n":0,"s":""},"list":[],"lists":[],"texts":[],"any":null,"maybe":null})";

TEST(FieldTableCodec, EveryKindReadsLeniently) {
  struct Case {
    std::string name;
    std::string body;
    std::string want;  // the decoded record, encoded again (members in table order)
  };
  // Values are not converted between types: the text "5" is not taken as 5, nor the number 1 as
  // true. The limit for integers is 2^63 - 1, so 9223372036854775807 is kept and
  // 18446744073709551615 is dropped. The rules hold inside list items too: {"n":"2","s":"s"} loses
  // its n and keeps its s. The last body lacks its closing brace, and so even its complete "text"
  // member is not taken.
  const std::vector<Case> cases = {
      {"every member right",
       R"({"text":"t","number":-5,"flag":true,"when":"2024-02-03T04:05:06Z","nested":{"n":1,"s":"x"},"list":[{"n":2,"s":"y"}],)"
       R"("lists":[[{"n":3,"s":""}],[]],"texts":["a"],"any":{"k":[1,2]},"maybe":["m"]})",
       R"({"text":"t","number":-5,"flag":true,"when":"2024-02-03T04:05:06Z","nested":{"n":1,"s":"x"},"list":[{"n":2,"s":"y"}],)"
       R"("lists":[[{"n":3,"s":""}],[]],"texts":["a"],"any":{"k":[1,2]},"maybe":["m"]})"},
      {"every member missing", "{}", kEmpty},
      {"every member null",
       R"({"text":null,"number":null,"flag":null,"when":null,"nested":null,"list":null,"lists":null,"texts":null,"any":null,"maybe":null})",
       kEmpty},
      {"members of other JSON types",
       R"({"text":5,"number":"5","flag":"true","when":1706933106,"nested":[{"n":1}],"list":{"n":1},"lists":"x","texts":"a","maybe":{}})",
       kEmpty},
      {"numbers that are not whole or do not fit", R"({"number":5.5})", kEmpty},
      {"a number beyond the signed range", R"({"number":18446744073709551615})", kEmpty},
      {"the largest signed number", R"({"number":9223372036854775807})",
       R"({"text":"","number":9223372036854775807,"flag":false,"when":"","nested":{"n":0,"s":""},"list":[],"lists":[],"texts":[],"any":null,"maybe":null})"},
      {"yes/no given as a number", R"({"flag":1})", kEmpty},
      {"a date-time that is not RFC 3339", R"({"when":"2024-02-03 04:05:06"})", kEmpty},
      {"list items of other types stay in place, empty",
       R"({"list":[1,null,{"n":"2","s":"s"}],"lists":[[{"n":1,"s":""}],"x",null],"texts":[1,"b",null]})",
       R"({"text":"","number":0,"flag":false,"when":"","nested":{"n":0,"s":""},"list":[{"n":0,"s":""},{"n":0,"s":""},{"n":0,"s":"s"}],)"
       R"("lists":[[{"n":1,"s":""}],[],[]],"texts":["","b",""],"any":null,"maybe":null})"},
      {"members the record does not declare", R"({"extra":{"text":"no"},"Text":"no","nested":{"extra":1,"s":"z"}})",
       R"({"text":"","number":0,"flag":false,"when":"","nested":{"n":0,"s":"z"},"list":[],"lists":[],"texts":[],"any":null,"maybe":null})"},
      {"any value is kept as its JSON text", R"({"any":"plain"})",
       R"({"text":"","number":0,"flag":false,"when":"","nested":{"n":0,"s":""},"list":[],"lists":[],"texts":[],"any":"plain","maybe":null})"},
      {"a top level that is not an object", R"([{"text":"t"}])", kEmpty},
      {"a body that is not JSON", R"({"text":"t")", kEmpty},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from the defaults, so a member the decoder leaves alone reads the same as in kEmpty.
    Probe p;
    json::Decode(c.body, p);
    // Comparing the encoded text also catches a wrong key order and a null where [] belongs, which
    // comparing single fields could miss.
    EXPECT_EQ(json::ToJsonText(p), c.want);
  }
}

TEST(FieldTableCodec, AnswersOfAnotherShapeLeaveTheValueAsItWas) {
  // Starts with an item in it, because an empty list could not show whether a wrong shape leaves
  // the value alone or clears it.
  std::vector<Inner> list{{1, "kept"}};
  // An object is not taken as a list of one item, even though it would make a valid Inner.
  json::Decode(R"({"n":2})", list);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].S, "kept");
  json::Decode(R"([{"n":2},{"s":"b"}])", list);
  ASSERT_EQ(list.size(), 2u) << "an array replaces the list";
  // Item 0 had N 1 before, so the 2 comes from the new array.
  EXPECT_EQ(list[0].N, 2);

  Probe p;
  // A preset text is needed here: in a fresh record, a null that is ignored and a null that resets
  // the record look the same.
  p.Text = "kept";
  json::Decode("null", p);
  EXPECT_EQ(p.Text, "kept");

  // A string target takes the body without parsing it, so text that is not JSON arrives whole,
  // quotes and tags included.
  std::string text;
  json::Decode("<html>not JSON</html>", text);
  EXPECT_EQ(text, "<html>not JSON</html>") << "a text answer is the body as it came";
}

TEST(FieldTableCodec, RequestRecordsKeepTheirWireOrder) {
  // Built ahead of the table because it nests several levels deep. Cc is filled both in the
  // recipients and in the verified lists while To and Bcc stay unset, so filled lists and nulls
  // are checked side by side.
  request::EncryptedEmailReply reply;
  reply.From = "a@x";
  reply.Recipients.Cc = std::vector<request::EncryptedEmailRecipient>{{"c@x", "C"}};
  reply.Recipients.Verified.Cc = std::vector<std::string>{"c@x"};
  // The values are subject, body and attachments in that order. In a reply the last two go out
  // under the hyphenated keys "encrypted-body" and "encrypted-attachments", unlike "body" and
  // "attachments" in a new mail.
  reply.Message = {"S", "ENC", std::vector<request::EncryptedEmailAttachment>{{"f", "eA==", "id"}}};
  reply.Relationships.ReplyTo.Data = {"encrypted_email", "SN-1"};

  // Encoding happens while the table is built, so each row holds a Result that may be an error.
  // Contacts without a list gives null, and Invites with an empty list gives []. A StringMap goes
  // out sorted by key, so "content" precedes "time_to_live" although it was given second.
  const std::vector<std::pair<Result<std::string>, std::string>> cases = {
      {json::Encode(request::SocialMediaSite{"twitter", "https://t/a"}),
       R"({"site_type":"twitter","profile_url":"https://t/a"})"},
      {json::Encode(request::Contacts{std::vector<request::Contact>{{"e@x", "F", "L", "C"}}}),
       R"({"contacts":[{"email":"e@x","first_name":"F","last_name":"L","company_name":"C"}]})"},
      {json::Encode(request::Contacts{}), R"({"contacts":null})"},
      {json::Encode(request::Invites{std::vector<request::Contact>{}}), R"({"invites":[]})"},
      {json::Encode(request::UploadPgpKey{"private", "K", "C", "email", 60, "dev"}),
       R"({"key_type":"private","key_id":"K","content":"C","purpose":"email","time_to_live":60,"device_id":"dev"})"},
      {json::Encode(request::UpdatePgpKey{"C", 3600}), R"({"content":"C","time_to_live":3600})"},
      {json::Encode(request::EmailServer{"e@x", "imap", "h", "SSL", 993, "u"}),
       R"({"email":"e@x","server_type":"imap","hostname":"h","ssl_level":"SSL","port":993,"username":"u"})"},
      {json::Encode(reply),
       R"({"from":"a@x","recipients":{"to":null,"cc":[{"email":"c@x","name":"C"}],"bcc":null,"verified":{"to":null,"cc":["c@x"],"bcc":null}},)"
       R"("message":{"subject":"S","encrypted-body":"ENC","encrypted-attachments":[{"filename":"f","content":"eA==","identifier":"id"}]},)"
       R"("relationships":{"reply-to":{"data":{"type":"encrypted_email","serial_num":"SN-1"}}}})"},
      {json::Encode(StringMap{{"time_to_live", "1"}, {"content", "C"}}), R"({"content":"C","time_to_live":"1"})"},
      {json::Encode(StringMap{}), "{}"},
  };
  for (const auto& [got, want] : cases) {
    // Guards the dereference on the next line, and prints the wanted text because a failed row has
    // none of its own to identify it.
    ASSERT_TRUE(got.has_value()) << want;
    EXPECT_EQ(*got, want);
  }
  // A response record goes through the same kind of table, and ToJsonText returns the text
  // directly, with no Result to check.
  EXPECT_EQ(json::ToJsonText(response::NotificationData{"invite_accepted", "Bob", 41}),
            R"({"type":"invite_accepted","name":"Bob","friend_id":41})");
}

}  // namespace
}  // namespace kez::service
