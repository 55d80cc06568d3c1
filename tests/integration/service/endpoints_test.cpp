// Every endpoint of the service API client: method, path, body bytes and headers as the fake
// received them, and the answer decoded from the fake's reply.
#include <functional>
#include <optional>

#include "fixture.h"
#include "service/api.h"
#include "service/api_json.h"

namespace kez::service::testing {
namespace {

using F = fakes::FakeService;

// One table holds a row for each request to try, and one loop runs them all against the same fake.
// A row pairs the expected request with a function that makes the call, notes the status through
// Seen and judges the decoded answer. The loop then compares what the fake received with the row.
// The fake keeps its state between rows, so their order matters: a record is read and updated
// before the row that deletes it, and lists are counted before a row adds to them.
struct EndpointRow {
  std::string name;
  std::string method;
  // Path and query exactly as sent, still percent-encoded and without a leading slash.
  std::string target;
  // Not the same as "{}", which calls without fields such as GetAccountInfo send even with GET.
  std::optional<std::string> body;  // nullopt: no body at all
  // False for the calls that take no tokens; the loop then requires that no Authorization header
  // was sent.
  bool bearer;
  int status;
  // Runs the operation with the tokens and notes its status; true when its result is the expected one.
  std::function<bool(const std::string& at, const std::string& rt, int& status)> call;
};

// Stands in an expected body for the refresh token the row is run with.
const std::string kRefreshMark = "<refresh>";

TEST_F(FakeServiceTest, EveryEndpointSendsItsRequestAndReadsItsAnswer) {
  request::EncryptedEmail mail;
  mail.From = F::kUserEmail;
  // Only To is filled, in both the plain and the verified list, so the cc and bcc lists must come
  // out as null.
  mail.Recipients.To = std::vector<request::EncryptedEmailRecipient>{{"bob@example.net", "Bob"}};
  mail.Recipients.Verified.To = std::vector<std::string>{"bob@example.net"};
  mail.Message = {"Hi", "<p>x</p>", std::nullopt};
  mail.MessageType = "encrypted_plus";
  // Compared byte for byte, so key order counts. Lists that were not set are written as null and
  // strings that were not set as "", and none of them is left out.
  const std::string mail_body =
      R"({"from":"ada@example.org","recipients":{"to":[{"email":"bob@example.net","name":"Bob"}],"cc":null,"bcc":null,)"
      R"("verified":{"to":["bob@example.net"],"cc":null,"bcc":null}},"message":{"subject":"Hi","body":"<p>x</p>","attachments":null},)"
      R"("passphrase":"","passphrase_hint":"","expiration_time":"","message_type":"encrypted_plus"})";
  request::EncryptedEmailReply reply;
  reply.From = F::kUserEmail;
  // A reply takes ready-encrypted content, and its keys are written with hyphens: encrypted-body
  // and encrypted-attachments.
  reply.Message = {"Re: Hi", "ENC", std::vector<request::EncryptedEmailAttachment>{{"a.txt", "eA==", "cid1"}}};
  // Ties the reply to the mail it answers by type and serial number.
  reply.Relationships.ReplyTo.Data = {"encrypted_email", "SN-61"};
  // The recipients are written in full although none was set, with null for each list. The
  // passphrase, expiration and message type keys of a new mail do not appear in a reply.
  const std::string reply_body =
      R"({"from":"ada@example.org","recipients":{"to":null,"cc":null,"bcc":null,"verified":{"to":null,"cc":null,"bcc":null}},)"
      R"("message":{"subject":"Re: Hi","encrypted-body":"ENC","encrypted-attachments":[{"filename":"a.txt","content":"eA==","identifier":"cid1"}]},)"
      R"("relationships":{"reply-to":{"data":{"type":"encrypted_email","serial_num":"SN-61"}}}})";
  // Filled by position, so a change in the order of the struct's fields shifts these values.
  InstallationInfo inst{F::kDeviceId, "com.example.app", "App", "2.2.3", "desktop", "tok", "en_US", "1.0", 42, "UTC", "linux", "6.1"};

  // Keep the order when adding rows. Accepting invite 42 must come before the block that is
  // refused for it, and the sign-in with the first password before the change of password. Rows
  // that capture by reference use mail, reply and inst from above.
  const std::vector<EndpointRow> rows = {
      {"NewAccessToken", "POST", "oauth/token",
       "client_id=" + std::string(F::kClientId) + "&client_secret=" + F::kClientSecret +
           "&grant_type=password&password=correct+horse&username=ada%40example.org",
       false, 200,
       [](auto&, auto&, int& s) {
         // The body is a form with its fields sorted by name, a space written as + and @ as %40.
         // The empty last argument adds no field.
         auto r = Seen(NewAccessToken("password", F::kUserEmail, F::kUserPassword, ""), s);
         return r.Ok() && !r.Value->AccessToken.empty() && r.Value->ExpiresIn == 7200 && !r.Renewed;
       }},
      {"RefreshToken", "POST", "oauth/token",
       "client_id=" + std::string(F::kClientId) + "&client_secret=" + F::kClientSecret +
           "&grant_type=refresh_token&refresh_token=" + kRefreshMark,
       false, 200,
       [&](auto&, auto& rt, int& s) {
         // The renewed refresh token must differ from the one spent, which is why the loop asks
         // the fake for its current tokens before each row.
         auto r = Seen(RefreshToken("refresh_token", rt), s);
         return r.Ok() && !r.Value->RefreshToken.empty() && r.Value->RefreshToken != rt;
       }},
      {"CreateNewUser", "POST", "account",
       R"({"email":"new@example.org","first_name":"Grace","last_name":"Hopper","password":"pw"})", false, 201,
       [](auto&, auto&, int& s) {
         // Creating an account sends JSON and no token, and the answer must not claim that a token
         // was renewed.
         auto r = Seen(CreateNewUser("new@example.org", "Grace", "Hopper", "pw"), s);
         return r.Ok() && r.Value->PrimaryEmailAddress == "new@example.org" && !r.Renewed;
       }},
      {"ForgotPassword", "POST", "users/password",
       "client_id=" + std::string(F::kClientId) + "&client_secret=" + F::kClientSecret + "&user%5Bemail%5D=ada%40example.org",
       false, 200, [](auto&, auto&, int& s) { return Seen(ForgotPassword(F::kUserEmail), s).Yes; }},
      {"GetAccountInfo", "GET", "account", "{}", true, 200,
       [](auto& at, auto& rt, int& s) {
         auto r = Seen(GetAccountInfo(at, rt), s);
         // FullName joins the first and last name with a space.
         return r.Ok() && r.Value->Id == 7 && r.Value->Trusted.FullyTrustedBy == 3 && r.Value->FullName() == "Ada Lovelace";
       }},
      {"UpdateUser", "PUT", "account", R"({"company_name":"Engines","first_name":"Augusta"})", true, 200,
       [](auto& at, auto& rt, int& s) {
         // Given as first_name, company_name but sent sorted by key, so the body starts with
         // company_name.
         auto r = Seen(UpdateUser(at, rt, {{"first_name", "Augusta"}, {"company_name", "Engines"}}), s);
         return r.Ok() && r.Value->FirstName == "Augusta" && r.Value->CompanyName == "Engines";
       }},
      {"ChangePassword", "PUT", "account/password", R"({"new":"n3w","old":"correct horse"})", true, 204,
       [](auto& at, auto& rt, int& s) { return Seen(ChangePassword(at, rt, F::kUserPassword, "n3w"), s).Yes; }},
      {"DeleteKezAccount", "DELETE", "account", "{}", true, 204,
       [](auto& at, auto& rt, int& s) { return Seen(DeleteKezAccount(at, rt), s).Yes; }},
      {"VerifyAccount", "PUT", "account/verify", R"({"code":"424242"})", true, 204,
       [](auto& at, auto& rt, int& s) { return Seen(VerifyAccount(F::kVerifyCode, at, rt), s).Yes; }},
      {"GetAccountDashboardOneTimeToken", "GET", "account/one-time-token", "{}", true, 200,
       [](auto& at, auto& rt, int& s) {
         auto r = Seen(GetAccountDashboardOneTimeToken(at, rt), s);
         // The token differs from run to run, so only its prefix is compared.
         return r.Ok() && r.Value->Id == 81 && r.Value->Token.starts_with("ott-");
       }},
      {"GetAccount2FAQR", "GET", "account/2fa/qr?size=20%260", "{}", true, 200,
       [](auto& at, auto& rt, int& s) {
         // The & in the value must travel as %26. Sent bare, it would end the size parameter after
         // 20.
         auto r = Seen(GetAccount2FAQR(at, rt, "20&0"), s);
         // The answer is raw image bytes and not JSON. The eight bytes are the PNG signature, and
         // after them the fake puts the size it read, which shows that the value came through
         // whole.
         return r.Ok() && *r.Value == std::string("\x89PNG\r\n\x1a\n", 8) + "size=20&0";
       }},
      {"UpdateAccountOTP", "PUT", "account/2fa", R"({"enabled":"true","otp":"135790"})", true, 200,
       [](auto& at, auto& rt, int& s) {
         // The switch is passed and sent as the text "true", while the answer holds a real
         // boolean.
         auto r = Seen(UpdateAccountOTP(at, rt, F::kOtpCode, "true"), s);
         return r.Value && r.Value->OtpEnabled && !r.Error && !r.OtpError;
       }},
      {"UpdateAccountOTP refused", "PUT", "account/2fa", R"({"enabled":"true","otp":"1"})", true, 400,
       [](auto& at, auto& rt, int& s) {
         // A refused code is an outcome of its own: the list of messages arrives in OtpError, and
         // both Value and Error stay empty.
         auto r = Seen(UpdateAccountOTP(at, rt, "1", "true"), s);
         return !r.Value && !r.Error && r.OtpError && r.OtpError->Errors == std::vector<std::string>{"Otp is invalid", "Otp has expired"};
       }},
      {"GetEmailAccounts", "GET", "emails", "{}", true, 200,
       [](auto& at, auto& rt, int& s) {
         auto r = Seen(GetEmailAccounts(at, rt), s);
         // Exactly one address holds only because this row runs before AddEmailUser.
         return r.Ok() && r.Value->size() == 1 && (*r.Value)[0].Primary && (*r.Value)[0].Address == F::kUserEmail;
       }},
      {"AddEmailUser", "POST", "emails", R"({"address":"work@example.org","personal":"Ada L."})", true, 201,
       [](auto& at, auto& rt, int& s) {
         auto r = Seen(AddEmailUser(at, rt, "work@example.org", "Ada L."), s);
         // The fake hands out the new id, so the check is for its range and not for one number.
         return r.Ok() && r.Value->Address == "work@example.org" && r.Value->Id > 1000;
       }},
      {"DeleteEmailAccount", "DELETE", "emails/11", std::nullopt, true, 204,
       [](auto& at, auto& rt, int& s) { return Seen(DeleteEmailAccount(at, rt, 11), s).Yes; }},
      {"DeleteEmailAccount unknown", "DELETE", "emails/999", std::nullopt, true, 404,
       [](auto& at, auto& rt, int& s) { return !Seen(DeleteEmailAccount(at, rt, 999), s).Yes; }},
      {"GetSocialMediaSites", "GET", "sites", "{}", true, 200,
       [](auto& at, auto& rt, int& s) {
         auto r = Seen(GetSocialMediaSites(at, rt), s);
         // One site, since the next row is the one that adds another.
         return r.Ok() && r.Value->size() == 1 && (*r.Value)[0].SiteType == "twitter";
       }},
      {"SubmitSocialMediaSite", "POST", "sites", R"({"site_type":"linkedin","profile_url":"https://li.example/ada"})", true, 201,
       [](auto& at, auto& rt, int& s) {
         auto r = Seen(SubmitSocialMediaSite(at, rt, "linkedin", "https://li.example/ada"), s);
         return r.Ok() && r.Value->ProfileUrl == "https://li.example/ada";
       }},
      {"GetSocialMediaSite", "GET", "sites/21", "{}", true, 200,
       [](auto& at, auto& rt, int& s) {
         auto r = Seen(GetSocialMediaSite(at, rt, 21), s);
         return r.Ok() && r.Value->Id == 21;
       }},
      {"UpdateSocialMediaSite", "PUT", "sites/21", R"({"site_type":"twitter","profile_url":"https://tw.example/a"})", true, 204,
       [](auto& at, auto& rt, int& s) { return Seen(UpdateSocialMediaSite(at, rt, 21, "twitter", "https://tw.example/a"), s).Ok(); }},
      {"DeleteSocialMediaSite", "DELETE", "sites/21", std::nullopt, true, 204,
       [](auto& at, auto& rt, int& s) { return Seen(DeleteSocialMediaSite(at, rt, 21), s).Yes; }},
      {"SubmitContacts", "POST", "contacts",
       R"({"contacts":[{"email":"d@example.net","first_name":"D","last_name":"E","company_name":"F"}]})", true, 202,
       [](auto& at, auto& rt, int& s) {
         // The contact is filled by position: email, first name, last name, company name. The
         // service takes the list for later work and answers 202 with the number it accepted.
         auto r = Seen(SubmitContacts(at, rt, std::vector<request::Contact>{{"d@example.net", "D", "E", "F"}}), s);
         return r.Ok() && r.Value->Submitted == 1;
       }},
      {"GetContact", "GET", "contacts/41", "{}", true, 200,
       [](auto& at, auto& rt, int& s) {
         auto r = Seen(GetContact(at, rt, 41), s);
         return r.Ok() && r.Value->Email == "bob@example.net" && r.Value->Avatar.Small == 32 && r.Value->PgpKeys.size() == 1;
       }},
      {"GetContacts", "GET", "contacts/friends?page=1&per_page=50", "{}", true, 200,
       [](auto& at, auto& rt, int& s) {
         // The kind of contact is part of the path, while page and page size go in the query.
         auto r = Seen(GetContacts(at, rt, "friends", 1, 50), s);
         return r.Ok() && r.Value->size() == 1 && (*r.Value)[0].Id == 41;
       }},
      {"GetPublicKeyByEmail", "GET", "contacts/Ym9iQGV4YW1wbGUubmV0/public_key", "{}", true, 200,
       [](auto& at, auto& rt, int& s) {
         // The address goes into the path in base64, so the @ does not appear there.
         auto r = Seen(GetPublicKeyByEmail(at, rt, "bob@example.net"), s);
         return r.Ok() && r.Value->KeyType == "public" && r.Value->Id == 941;
       }},
      {"GetPublicKeysByEmails", "GET", "contacts/public_keys?emails=bob%40example.net%2Ccarol%40example.net", "{}", true, 200,
       [](auto& at, auto& rt, int& s) {
         // The addresses are passed as one text joined by commas and stay one parameter, with each
         // comma as %2C. The answer is a map by address, so the key for carol is found by name and
         // not by position.
         auto r = Seen(GetPublicKeysByEmails(at, rt, "bob@example.net,carol@example.net"), s);
         return r.Ok() && r.Value->size() == 2 && r.Value->at("carol@example.net").Id == 942;
       }},
      {"DeleteContact", "DELETE", "contacts/41", "{}", true, 204,
       [](auto& at, auto& rt, int& s) { return Seen(DeleteContact(at, rt, 41), s).Yes; }},
      {"SetPartialTrustOnContact", "PUT", "contacts/42/trust_partial", "{}", true, 204,
       [](auto& at, auto& rt, int& s) { return Seen(SetPartialTrustOnContact(at, rt, 42), s).Yes; }},
      {"SetFullTrustOnContact", "PUT", "contacts/42/trust_full", "{}", true, 204,
       [](auto& at, auto& rt, int& s) { return Seen(SetFullTrustOnContact(at, rt, 42), s).Yes; }},
      {"SendInvites", "POST", "invites", R"({"invites":null})", true, 202,
       [](auto& at, auto& rt, int& s) {
         // No list at all is sent as null, not as an empty array or a missing key, and is accepted
         // with a count of 0.
         auto r = Seen(SendInvites(at, rt, std::nullopt), s);
         return r.Ok() && r.Value->Submitted == 0;
       }},
      {"AcceptInvite", "PUT", "invites/42/accept", "{}", true, 204,
       [](auto& at, auto& rt, int& s) { return Seen(AcceptInvite(at, rt, 42), s).Yes; }},
      {"DeclineInvite", "PUT", "invites/41/decline", "{}", true, 404,
       [](auto& at, auto& rt, int& s) { return !Seen(DeclineInvite(at, rt, 41), s).Yes; }},
      {"BlockInvite after acceptance", "PUT", "invites/42/block", "{}", true, 404,
       [](auto& at, auto& rt, int& s) { return !Seen(BlockInvite(at, rt, 42), s).Yes; }},
      {"GetNotifications", "GET", "notifications/" + std::string(F::kDeviceId) + "?last_sync_time=", "{}", true, 200,
       [](auto& at, auto& rt, int& s) {
         // An empty mark still sends last_sync_time= with no value, and the feed answers with its
         // notification and a mark to use next time.
         auto r = Seen(GetNotifications(at, rt, "", F::kDeviceId), s);
         // Besides the decoded friend id, the data is written back to JSON, to show that its keys
         // keep the order type, name, friend_id.
         return r.Value && r.Value->LastSyncTime == "2024-01-01T00:00:00Z" && r.Value->Notifications.size() == 1 &&
                r.Value->Notifications[0].Data.FriendId == 41 &&
                json::ToJsonText(r.Value->Notifications[0].Data) == R"({"type":"invite_accepted","name":"Bob","friend_id":41})";
       }},
      {"GetNotifications not modified", "GET",
       "notifications/" + std::string(F::kDeviceId) + "?last_sync_time=2024-01-01T00%3A00%3A00Z", "{}", true, 304,
       [](auto& at, auto& rt, int& s) {
         // Sends the mark from the row above, so there is nothing newer. A 304 is neither a value
         // nor an error; callers have to look at NotModified.
         auto r = Seen(GetNotifications(at, rt, "2024-01-01T00:00:00Z", F::kDeviceId), s);
         return !r.Value && !r.Error && r.NotModified;
       }},
      {"GetPGPKeys", "GET", "keys", R"({"purpose":"email"})", true, 200,
       [](auto& at, auto& rt, int& s) {
         // The purpose goes in the JSON body although this is a GET, so the target has no query.
         auto r = Seen(GetPGPKeys(at, rt, "email"), s);
         // One key, because the upload comes later in the table.
         return r.Ok() && r.Value->size() == 1 && (*r.Value)[0].KeyId == "0123456789ABCDEF";
       }},
      {"GetPrivatePGPKeys", "GET", "keys/private_key", "{}", true, 200,
       [](auto& at, auto& rt, int& s) {
         // The private key has a path of its own and comes back as a single key, not as a list.
         auto r = Seen(GetPrivatePGPKeys(at, rt), s);
         return r.Ok() && r.Value->KeyType == "private" && r.Value->Id == 32;
       }},
      {"PrivateKeyExists", "GET", "keys/private_key/exists", "{}", true, 200,
       [](auto& at, auto& rt, int& s) {
         auto r = Seen(PrivateKeyExists(at, rt), s);
         return r.Ok() && r.Value->Exists;
       }},
      {"GetPgpKey", "GET", "keys/31", "{}", true, 200,
       [](auto& at, auto& rt, int& s) {
         // Must run before the rows that update and delete key 31.
         auto r = Seen(GetPgpKey(at, rt, 31), s);
         return r.Ok() && r.Value->Active && r.Value->UploadedAt == "2024-01-02T03:04:05Z";
       }},
      {"UploadNewPgpKey", "POST", "keys",
       R"({"key_type":"public","key_id":"AA","content":"ARMOR","purpose":"email","time_to_live":0,"device_id":""})", true, 201,
       [](auto& at, auto& rt, int& s) {
         // A time to live of 0 and an empty device id are written out, not dropped.
         auto r = Seen(UploadNewPgpKey(at, rt, "public", "AA", "ARMOR", "email", 0, ""), s);
         return r.Ok() && r.Value->Id > 3000 && r.Value->Content == "ARMOR";
       }},
      {"UpdatePgpKey", "PUT", "keys/31", R"({"content":"NEW","time_to_live":3600})", true, 204,
       [](auto& at, auto& rt, int& s) { return Seen(UpdatePgpKey(at, rt, 31, "NEW", 3600), s).Ok(); }},
      {"UpdatePgpKeyNew", "PUT", "keys/31", R"({"content":"NEWER"})", true, 204,
       [](auto& at, auto& rt, int& s) { return Seen(UpdatePgpKeyNew(at, rt, 31, {{"content", "NEWER"}}), s).Ok(); }},
      {"DeletePgpKey", "DELETE", "keys/31", std::nullopt, true, 204,
       [](auto& at, auto& rt, int& s) { return Seen(DeletePgpKey(at, rt, 31), s).Ok(); }},
      {"DeletePgpKey unknown", "DELETE", "keys/77", std::nullopt, true, 404,
       [](auto& at, auto& rt, int& s) {
         // A 404 must reach the caller as an error with both texts filled in. Renewed stays false,
         // since an unknown id is no reason to fetch new tokens.
         auto r = Seen(DeletePgpKey(at, rt, 77), s);
         return !r.Ok() && r.Error->Error == "Api Error" && r.Error->ErrorDescription == "404 page not found" && !r.Renewed;
       }},
      {"SendEncryptedEmail", "POST", "encrypted_emails", mail_body, true, 202,
       [&](auto& at, auto& rt, int& s) {
         auto r = Seen(SendEncryptedEmail(at, rt, mail), s);
         // The serial number is made by the fake, so only its prefix can be checked.
         return r.Ok() && r.Value->SerialNum.starts_with("SN-") && r.Value->Subject == "Hi";
       }},
      {"SendEncryptedEmailReply", "POST", "encrypted_replies", reply_body, true, 201,
       [&](auto& at, auto& rt, int& s) {
         auto r = Seen(SendEncryptedEmailReply(at, rt, reply), s);
         return r.Ok() && r.Value->Subject == "Re: Hi";
       }},
      {"GetEncryptedEmails", "GET", "encrypted_emails", "{}", true, 200,
       [](auto& at, auto& rt, int& s) {
         auto r = Seen(GetEncryptedEmails(at, rt), s);
         // Still one mail although two were sent just before: this list shows the received one.
         return r.Ok() && r.Value->size() == 1 && (*r.Value)[0].Status == "received" && (*r.Value)[0].Mailbox.Email == F::kUserEmail;
       }},
      {"GetEncryptedEmail", "GET", "encrypted_emails/SN-61", "{}", true, 200,
       [](auto& at, auto& rt, int& s) {
         auto r = Seen(GetEncryptedEmail(at, rt, "SN-61"), s);
         // The time text is parsed to seconds since 1970; 1706933106 is 2024-02-03 04:05:06 UTC.
         return r.Ok() && r.Value->TimeSent.unix_seconds == 1706933106 && r.Value->Message.Body == "<p>sealed body</p>" &&
                r.Value->Recipients.To.size() == 1 && r.Value->Sender.PublicKey == "KEY";
       }},
      {"UpdateEncryptedEmail", "PUT", "encrypted_emails/SN-61?email=ada%2Bin%40example.org", "{}", true, 204,
       [](auto& at, auto& rt, int& s) { return Seen(UpdateEncryptedEmail(at, rt, "SN-61", "ada+in@example.org"), s).Yes; }},
      {"EmailCheck", "GET", "email_check?email_address=free%40example.org", "{}", false, 201,
       [](auto&, auto&, int& s) {
         // The check needs no login, and a free address is answered with 201, not 200.
         auto r = Seen(EmailCheck("free@example.org"), s);
         return r.Ok() && r.Value->Free;
       }},
      {"GetPopularEmailProviders", "GET", "email_configuration/popular", "{}", true, 200,
       [](auto& at, auto& rt, int& s) {
         auto r = Seen(GetPopularEmailProviders(at, rt), s);
         // The expected time is 1683356889 less 7200, or 1683349689, as a time written two hours
         // ahead of UTC gives. Without the offset it would be two hours too late.
         return r.Ok() && r.Value->size() == 2 && (*r.Value)[1].Provider.Name == "Outlook" &&
                (*r.Value)[0].Servers.size() == 2 && (*r.Value)[0].Provider.UpdatedAt.unix_seconds == 1683356889 - 7200 &&
                (*r.Value)[0].Provider.Instructions.size() == 1;
       }},
      // A domain whose base64 form ends in "==": the pads stand in the path as they are.
      {"GetEmailConfiguration", "GET", "email_configuration_with_provider/bWFpbC5leGFtcGxlLm5ldA==", "{}", true, 201,
       [](auto& at, auto& rt, int& s) {
         auto r = Seen(GetEmailConfiguration(at, rt, "mail.example.net"), s);
         // The second server's host is built from the domain asked for, which shows that the
         // base64 path part was read back correctly.
         return r.Ok() && r.Value->Domains.size() == 1 && r.Value->Domains[0].Name == "mail.example.net" &&
                r.Value->Servers[1].Host == "smtp.mail.example.net" && r.Value->Servers[1].Port == 465;
       }},
      {"GetEmailServers", "GET", "email_servers", "{}", true, 200,
       [](auto& at, auto& rt, int& s) {
         auto r = Seen(GetEmailServers(at, rt), s);
         return r.Ok() && r.Value->size() == 1 && (*r.Value)[0].Port == 993;
       }},
      {"AddEmailServer", "POST", "email_servers",
       R"({"email":"ada@example.org","server_type":"Outgoing","hostname":"smtp.example.org","ssl_level":"STARTTLS","port":587,"username":"ada"})",
       true, 201,
       [](auto& at, auto& rt, int& s) {
         // The port is sent as a number and the other values as text. The arguments stand in the
         // same order as the keys of the body.
         auto r = Seen(AddEmailServer(at, rt, F::kUserEmail, "Outgoing", "smtp.example.org", "STARTTLS", 587, "ada"), s);
         return r.Ok() && r.Value->Id > 5000 && r.Value->SslLevel == "STARTTLS";
       }},
      {"GetEmailServer", "GET", "email_servers/51", "{}", true, 200,
       [](auto& at, auto& rt, int& s) {
         auto r = Seen(GetEmailServer(at, rt, 51), s);
         // Still the first host name; the next row changes it to imap2.
         return r.Ok() && r.Value->Hostname == "imap.example.org";
       }},
      {"UpdateEmailServer", "PUT", "email_servers/51",
       R"({"email":"ada@example.org","server_type":"Incoming","hostname":"imap2.example.org","ssl_level":"SSL/TLS","port":993,"username":"ada"})",
       true, 204,
       [](auto& at, auto& rt, int& s) {
         // The update sends the whole record, not just the changed host, and the slash in SSL/TLS
         // is written without a backslash.
         return Seen(UpdateEmailServer(at, rt, 51, F::kUserEmail, "Incoming", "imap2.example.org", "SSL/TLS", 993, "ada"), s).Ok();
       }},
      {"DeleteEmailServer", "DELETE", "email_servers/51", std::nullopt, true, 204,
       [](auto& at, auto& rt, int& s) { return Seen(DeleteEmailServer(at, rt, 51), s).Yes; }},
      {"AddInstallation", "POST", "installation",
       R"({"api_version":"1.0","app_identifier":"com.example.app","app_name":"App","app_version":"2.2.3","device_id":")" +
           std::string(F::kDeviceId) +
           R"(","device_token":"tok","device_type":"desktop","locale_identifier":"en_US","os":"linux","os_version":"6.1","time_zone":"UTC","user_id":"42"})",
       false, 201,
       [&](auto&, auto&, int& s) {
         // The keys go out in alphabetical order, unlike the order of the struct, and user id 42
         // is sent as the text "42" but read back as a number.
         auto r = Seen(AddInstallation(inst), s);
         return r.Ok() && r.Value->Id == 91 && r.Value->UserId == 42 && r.Value->Channels.size() == 1;
       }},
  };

  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Without this the count of one request below would include those of earlier rows.
    fake->ClearRequests();
    // Read anew for each row, as the token rows make the fake issue new ones.
    const auto pair = fake->CurrentTokens();
    // No HTTP status is -1, so a row whose call never notes one fails the check below.
    int status = -1;
    EXPECT_TRUE(row.call(pair.access, pair.refresh, status));
    EXPECT_EQ(status, row.status);
    auto reqs = fake->Requests();
    // Exactly one request also rules out a hidden retry or token renewal. It has to be an ASSERT
    // because the next line takes the first element; on failure the whole test ends and later rows
    // do not run.
    ASSERT_EQ(reqs.size(), 1u);
    const auto& req = reqs[0];
    EXPECT_EQ(req.method, row.method);
    EXPECT_EQ(req.target, row.target);
    if (row.body) {
      std::string want = *row.body;
      // The token is known only now, so it is put into a copy of the expected body; rows without
      // the mark are compared as they stand.
      if (auto at = want.find(kRefreshMark); at != std::string::npos) want.replace(at, kRefreshMark.size(), pair.refresh);
      EXPECT_EQ(req.body, want);
    } else {
      EXPECT_EQ(req.body, "");
      // A request without a body may leave Content-Length out or send it as 0; both pass.
      EXPECT_FALSE(req.HasHeader("Content-Length") && req.Header("Content-Length") != "0");
    }
    EXPECT_EQ(req.HasHeader("Authorization"), row.bearer);
    if (row.bearer) {
      EXPECT_EQ(req.Header("Authorization"), "Bearer " + pair.access);
      // Calls with a token name JSON as their content type even when they have no body, as with
      // DELETE.
      EXPECT_EQ(req.Header("Content-Type"), "application/json");
    }
  }
}

}  // namespace
}  // namespace kez::service::testing
