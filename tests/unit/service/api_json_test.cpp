// Lenient decoding of answers, strict encoding of request records, record methods and the URL
// escaping the client relies on.
#include <gtest/gtest.h>

#include "net/http_client.h"
#include "service/api.h"
#include "service/api_json.h"
#include "service/api_ops.h"

namespace kez::service {
namespace {

// Runs answer bodies through json::Decode and request records through json::Encode, and makes
// client calls that must give up before sending. Decoding is forgiving: a member that does not fit
// stays empty while its neighbours are still read. Encoding is strict: text that is not UTF-8
// gives an error, which a client call reports with Status 0. The later tests cover the helpers
// around this, namely path checks, escaping and the small methods of the records.
TEST(LenientDecoding, WrongTypesAndMissingMembersLeaveOnlyThoseFieldsEmpty) {
  struct Row {
    std::string name, body;
    int64_t id;
    std::string first;
    int64_t small;
    std::string medium;
    bool otp;
    size_t emails;
  };
  // A wrong member costs only itself, but a body that does not parse costs everything: the
  // cut-short row loses its id although 7 stood complete before the cut. 18446744073709551615 is
  // 2^64 - 1, too large for int64_t, and gives 0 instead of wrapping to -1.
  const std::vector<Row> rows = {
      {"all good", R"({"id":7,"first_name":"Ada","avatar_urls":{"small":32,"medium":"m"},"otp":true,"emails":[{"id":1}]})", 7, "Ada", 32, "m", true, 1},
      {"text for integer", R"({"id":"7","first_name":"Ada","otp":true})", 0, "Ada", 0, "", true, 0},
      {"small as text", R"({"id":7,"avatar_urls":{"small":"32","medium":"m"}})", 7, "", 0, "m", false, 0},
      {"nulls and unknown members", R"({"id":null,"first_name":null,"extra":{"x":1},"otp":"yes"})", 0, "", 0, "", false, 0},
      {"float for integer", R"({"id":7.5,"first_name":"Ada"})", 0, "Ada", 0, "", false, 0},
      {"integer beyond range", R"({"id":18446744073709551615,"first_name":"Ada"})", 0, "Ada", 0, "", false, 0},
      {"object where list", R"({"id":7,"emails":{"id":1}})", 7, "", 0, "", false, 0},
      {"array at top", R"([{"id":7}])", 0, "", 0, "", false, 0},
      {"null body", "null", 0, "", 0, "", false, 0},
      {"html page", "<html><body>502</body></html>", 0, "", 0, "", false, 0},
      {"cut short", R"({"id":7,"first_name":"Ad)", 0, "", 0, "", false, 0},
      {"empty", "", 0, "", 0, "", false, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh record for each row, so that values from an earlier row cannot be taken for decoded
    // ones.
    model::KezUser u;
    json::Decode(row.body, u);
    EXPECT_EQ(u.Id, row.id);
    EXPECT_EQ(u.FirstName, row.first);
    EXPECT_EQ(u.Avatar.Small, row.small);
    EXPECT_EQ(u.Avatar.Medium, row.medium);
    EXPECT_EQ(u.Otp, row.otp);
    EXPECT_EQ(u.Emails.size(), row.emails);
  }
}

TEST(LenientDecoding, ListsMapsAndNestedLists) {
  // Starts with one empty contact, so that a null which cleared the list would show.
  std::vector<model::GenericContact> contacts{{}};
  json::Decode("null", contacts);
  EXPECT_EQ(contacts.size(), 1u) << "a null list leaves the value as it was (callers start empty)";
  contacts.clear();
  json::Decode(R"([{"id":1,"email":"a@x"},"junk",{"id":"2"}])", contacts);
  // Items keep their number and places: the text "junk" and the contact with a textual id both end
  // up with Id 0.
  ASSERT_EQ(contacts.size(), 3u);
  EXPECT_EQ(contacts[0].Email, "a@x");
  EXPECT_EQ(contacts[1].Id, 0);
  EXPECT_EQ(contacts[2].Id, 0);

  std::map<std::string, model::PgpKey> keys;
  json::Decode("{}", keys);
  EXPECT_TRUE(keys.empty());
  json::Decode(R"({"a@x":{"id":3,"content":"K"},"b@x":[1]})", keys);
  // The size is checked before the lookups because operator[] inserts a missing key, which would
  // make the check on "b@x" pass by itself.
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys["a@x"].Content, "K");
  EXPECT_EQ(keys["b@x"].Id, 0);

  model::KezUser u;
  json::Decode(R"({"invites":[[{"id":1},{"id":2}],[],"x"],"mutual_contacts":[{"first_name":"B"}]})", u);
  // Inner lists are decoded one by one, and the text "x" becomes an empty list in its place, so
  // the positions of the others do not shift.
  ASSERT_EQ(u.Invites.size(), 3u);
  EXPECT_EQ(u.Invites[0].size(), 2u);
  EXPECT_EQ(u.Invites[0][1].Id, 2);
  EXPECT_TRUE(u.Invites[2].empty());
  ASSERT_EQ(u.MutualContacts.size(), 1u);
  EXPECT_EQ(u.MutualContacts[0].FirstName, "B");
}

TEST(LenientDecoding, DateTimesTakeRfc3339Only) {
  struct Row {
    std::string text;
    bool valid;
    int64_t unix;
  };
  // The first four rows name the same instant: the fraction does not reach unix_seconds, and
  // 06:05:06 at +02:00 is 04:05:06 in UTC. Among the refused rows are 30 February, a time without
  // an offset, and signs or blanks where digits belong, which a loose number parser would accept.
  const std::vector<Row> rows = {
      {"2024-02-03T04:05:06Z", true, 1706933106},
      {"2024-02-03T04:05:06.123456Z", true, 1706933106},
      {"2024-02-03T06:05:06+02:00", true, 1706933106},
      {"2024-02-03t04:05:06z", true, 1706933106},
      {"2024-02-03 04:05:06", false, 0},
      {"2024-02-30T04:05:06Z", false, 0},
      {"03/02/2024", false, 0},
      {"2024-02-03T04:05:06", false, 0},
      {"+024-02-03T04:05:06Z", false, 0},
      {"2024-+2-03T04:05:06Z", false, 0},
      {"2024-02-03T 4:05:06Z", false, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    response::EncryptedEmailDetails d;
    // The date stands between two good members, so a refused date that ended the decoding early
    // would show as an empty subject.
    json::Decode(R"({"id":5,"time_sent":")" + row.text + R"(","subject":"s"})", d);
    EXPECT_EQ(d.Id, 5);
    EXPECT_EQ(d.Subject, "s");
    EXPECT_EQ(!d.TimeSent.IsZero(), row.valid);
    EXPECT_EQ(d.TimeSent.unix_seconds, row.unix);
  }
}

TEST(LenientDecoding, AnyJsonAttachmentIsKeptAsText) {
  response::EncryptedEmailDetails d;
  json::Decode(R"({"message":{"body":"b","attachment":{"k":[1,2]},"attachments":["u1",2],"password_attachment":"p"}})", d);
  // This member takes any JSON value and keeps its text, while the list of texts beside it turns
  // the number 2 into an empty string.
  EXPECT_EQ(d.Message.Attachment, R"({"k":[1,2]})");
  EXPECT_EQ(d.Message.Attachments, (std::vector<std::string>{"u1", ""}));
  EXPECT_EQ(d.Message.PasswordAttachment, "p");
}

TEST(UpdateErrors, DescriptionFromErrorOrErrors) {
  // A present "error" wins even with the wrong type: the number 5 gives an empty description and
  // the list is not consulted. Without "error", the items of "errors" are joined with a comma and
  // a space.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {R"({"errors":["First name can't be blank","Last name is too long"]})", "First name can't be blank, Last name is too long"},
      {R"({"error":"taken","errors":["a","b"]})", "taken"},
      {R"({"error":5,"errors":["a"]})", ""},
      {"", ""},
      {"[]", ""},
  };
  for (const auto& [body, want] : rows) EXPECT_EQ(json::UpdateErrorDescription(body), want) << body;
}

TEST(RequestEncoding, DeclaredOrderNullListsAndBadText) {
  request::EncryptedEmail mail;
  // A list that is set but empty encodes as [], while the unset ones around it encode as null.
  mail.Recipients.Bcc = std::vector<request::EncryptedEmailRecipient>{};
  auto body = json::Encode(mail);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(*body,
            R"({"from":"","recipients":{"to":null,"cc":null,"bcc":[],"verified":{"to":null,"cc":null,"bcc":null}},)"
            R"("message":{"subject":"","body":"","attachments":null},"passphrase":"","passphrase_hint":"","expiration_time":"","message_type":""})");
  EXPECT_EQ(*json::Encode(request::UploadPgpKey{"public", "K", "C", "email", 0, ""}),
            R"({"key_type":"public","key_id":"K","content":"C","purpose":"email","time_to_live":0,"device_id":""})");
  // The byte FF cannot occur in UTF-8, so Encode refuses the record. ToJsonText returns text in
  // the same situation, with the bad byte replaced by U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_FALSE(json::Encode(request::SocialMediaSite{"twitter", std::string("\xff\xfe", 2)}).has_value());
  EXPECT_EQ(json::ToJsonText(std::map<std::string, std::string>{{"k", std::string("a\xff", 2)}}),
            "{\"k\":\"a\xef\xbf\xbd\"}");
}

TEST(RequestEncoding, UnencodableRecordIsNotSent) {
  // The base address is never set here: any attempt to send would answer 503.
  auto r = SubmitSocialMediaSite("at", "rt", "twitter", std::string("\xc3", 1));
  // The profile address is the lone byte C3, which opens a two-byte UTF-8 sequence and lacks the
  // second byte. Status 0 shows that the call ended at the encoding, before any HTTP status
  // existed.
  EXPECT_EQ(r.Status, 0);
  ASSERT_TRUE(r.Error.has_value());
  EXPECT_EQ(r.Error->Error, "JSON encoding Error");
  EXPECT_EQ(r.Error->ErrorDescription, "JSON encoding Error");
  EXPECT_FALSE(r.Renewed.has_value());
}

TEST(PathValues, UnsafeValuesAreRefusedBeforeSending) {
  // Put raw into an address, these would change its meaning: ".." climbs a level, "/" adds a
  // segment, "?" and "#" end the path, and "%2F" may be decoded to a slash further on.
  const std::vector<std::string> bad = {"", "..", "a/b", "a?b", "a b", "x%2F", "sn#1"};
  for (const auto& v : bad) {
    SCOPED_TRACE(v);
    auto r = GetEncryptedEmail("at", "rt", v);
    EXPECT_EQ(r.Status, 0);
    ASSERT_TRUE(r.Error.has_value());
    auto c = GetContacts("at", "rt", v, 1, 10);
    EXPECT_EQ(c.Status, 0);
    EXPECT_TRUE(c.Error.has_value());
    auto n = GetNotifications("at", "rt", "", v);
    EXPECT_EQ(n.Status, 0);
    EXPECT_TRUE(n.Error.has_value());
    auto u = UpdateEncryptedEmail("at", "rt", v, "a@b");
    EXPECT_FALSE(u.Yes);
    EXPECT_EQ(u.Status, 0);
  }
  // Single dots inside a token pass, although ".." as the whole value is refused above.
  EXPECT_TRUE(ops::IsPathToken("SN-61_a.b~c"));
  // Standard base64 keeps "+" and "=" but a "/" would split the segment.
  EXPECT_EQ(ops::Base64Segment("a~~~?"), "YX5+fj8=");
  // The bits of 3F 3F 3F regroup into the six-bit values 15, 51, 60 and 63, which are P, z, 8 and
  // "/"; the slash is then percent-encoded.
  EXPECT_EQ(ops::Base64Segment("???"), "Pz8%2F");
}

TEST(Escaping, QueryPathAndForm) {
  EXPECT_EQ(net::QueryEscape("a b+c@d,e&f=g/h~i"), "a+b%2Bc%40d%2Ce%26f%3Dg%2Fh~i");
  EXPECT_EQ(net::QueryEscape("2024-01-01T00:00:00Z"), "2024-01-01T00%3A00%3A00Z");
  // In a path a space becomes %20 and "+" stands for itself. In a query a space becomes "+", so a
  // real plus has to be written as %2B.
  EXPECT_EQ(net::PathEscape("a b/c?d#e%f+=@:"), "a%20b%2Fc%3Fd%23e%25f+=@:");
  // Keys come out sorted, but the two values of "b" keep the order they were given in, 2 before 1.
  EXPECT_EQ(net::FormEncode({{"b", "2"}, {"a", "x y"}, {"b", "1"}}), "a=x+y&b=2&b=1");
  // Scheme and host are lowercased and the default port is written out, so two spellings of one
  // origin compare equal as text.
  EXPECT_EQ(net::UrlOrigin("HTTPS://Example.ORG/x?y"), "https://example.org:443");
  EXPECT_EQ(net::UrlOrigin("https://127.0.0.1:8443/"), "https://127.0.0.1:8443");
  // Hosts are compared as written: localhost is not resolved to its address.
  EXPECT_NE(net::UrlOrigin("https://localhost:8443/"), net::UrlOrigin("https://127.0.0.1:8443/"));
}

TEST(RecordMethods, FullNameVerifiedRecipientsOtpAndAttachments) {
  model::KezUser u;
  u.PrimaryEmailAddress = "ada@example.org";
  // The address is used only while both names are empty. Once one name is set, the joining space
  // stays even if the other is missing, as in "Ada " and " L".
  EXPECT_EQ(u.FullName(), "ada@example.org");
  u.FirstName = "Ada";
  EXPECT_EQ(u.FullName(), "Ada ");
  u.FirstName = "";
  u.LastName = "L";
  EXPECT_EQ(u.FullName(), " L");

  request::EncryptedEmail mail;
  EXPECT_FALSE(mail.HasVerifiedRecipient());
  // A list that is present but empty does not count as a recipient.
  mail.Recipients.Verified.Cc = std::vector<std::string>{};
  EXPECT_FALSE(mail.HasVerifiedRecipient());
  mail.Recipients.Verified.Bcc = std::vector<std::string>{"b@x"};
  EXPECT_TRUE(mail.HasVerifiedRecipient());
  request::EncryptedEmailReply reply;
  reply.Recipients.Verified.To = std::vector<std::string>{"t@x"};
  EXPECT_TRUE(reply.HasVerifiedRecipient());

  EXPECT_TRUE((error::AccessToken{"otp_code_required", ""}).IsOtpError());
  EXPECT_TRUE((error::AccessToken{"invalid_otp_code", ""}).IsOtpError());
  EXPECT_FALSE((error::AccessToken{"Api Error", "400 Bad Request"}).IsOtpError());

  // Missing padding and the URL-safe letters "-" and "_" give an empty result, not a partial one,
  // while line breaks inside the text are skipped.
  const std::vector<std::pair<std::string, std::string>> contents = {
      {"aGVsbG8=", "hello"}, {"aGVsbG8", ""}, {"aGV-bG8=", ""}, {"aGV_bG8=", ""}, {"aGVs\r\nbG8=", "hello"}, {"", ""}};
  for (const auto& [content, want] : contents) {
    request::EncryptedEmailAttachment a{"f", content, "id"};
    EXPECT_EQ(a.Base64DecodedContent(), want) << content;
  }
}

}  // namespace
}  // namespace kez::service
