// The JSON forms of stored records: exact text of one filled record of each kind, so key
// names, key order and the JSON type of every field (booleans as true/false, flags as numbers)
// are pinned.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "store/account_settings.h"
#include "store/email_account.h"
#include "store/email_folder.h"
#include "store/email_settings.h"
#include "store/kez_email.h"
#include "store/recipient_email.h"
#include "store/version.h"

namespace kez::store {
namespace {

// Fills one record of each kind by hand, converts it with ToJson and compares the dumped text as a
// whole, so an added, dropped, renamed or moved key fails its test. No store is involved and the
// tests do not depend on each other. The expected keys are not in alphabetical order, so the JSON
// type behind ToJson has to keep insertion order, which the default nlohmann::json does not. A new
// field in a record's JSON form needs its place in the literal here too.
TEST(RecordJsonTest, EmailFolder) {
  EmailFolder f;
  f.Id = 12;
  f.Name = "Work";
  f.FullName = "INBOX/Work";
  f.Identifier = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
  f.Visible = 1;
  f.Restricted = 0;
  f.FolderEmailAccountId = 3;
  f.EmailAccountServerId = 901;
  f.ParentId = 11;
  f.ParentName = "INBOX";
  f.FolderLevel = 1;
  // Passed through a signed 32-bit integer, this would come out as -294967296.
  f.LastUid = 4000000000u;  // above the signed 32-bit range
  f.MailCount = 40;
  f.Unseen = 2;
  f.Type = 0;
  // JSON text held in a string field stays a string and is not nested as an array. The raw literal
  // has two backslashes; dump escapes each of them and the inner quotes, so the expected text
  // shows four backslashes.
  f.Extra = R"(["\\HasNoChildren"])";
  f.KezUserId = 77;
  f.Ordering = 6;
  f.FolderType = "unknown";
  // dump leaves a forward slash unescaped, so this value and the one in FullName appear as
  // written.
  f.Delimeter = "/";
  f.Expanded = 0;
  EXPECT_EQ(ToJson(f).dump(),
            R"({"id":12,"name":"Work","full_name":"INBOX/Work","identifier":"0f1e2d3c4b5a69788796a5b4c3d2e1f0",)"
            R"("visible":1,"restricted":0,"folder_email_account_id":3,"email_account_server_id":901,)"
            R"("parent_id":11,"parent_name":"INBOX","folder_level":1,"last_uid":4000000000,"mail_count":40,)"
            R"("unseen":2,"type":0,"extra":"[\"\\\\HasNoChildren\"]","kez_user_id":77,"ordering":6,)"
            R"("folder_type":"unknown","delimeter":"/","expanded":0})");
}

TEST(RecordJsonTest, AccountSettings) {
  AccountSettings s;
  s.Id = 1;
  s.KezAccountId = 77;
  s.EncryptEmail = 1;
  s.VerifyEmail = 0;
  // The duration is text and comes out in quotes, while PassphraseExpiresIn below is a bare
  // number. Changing either field's type changes the output.
  s.RememberPassphraseDuration = "3600";
  s.PassphraseFileName = "/run/kez/passphrase.txt123456789";
  s.EncryptedPassphrase = "-----BEGIN PGP MESSAGE-----";
  s.PassphraseExpiresIn = 1700003600;
  s.CheckForNewEmailInterval = 5;
  s.Signature = "Regards";
  s.InviteAcceptNotification = 1;
  s.InviteRequestNotification = 0;
  s.LastNotificationSyncTime = "2024-01-02T03:04:05Z";
  s.GlobalFont = "roboto";
  s.SignatureType = "global";
  s.Theme = "dark";
  s.DisplayDensity = "compact";
  s.FontSettingsType = "global";
  // Also a string that holds JSON: its inner quotes come out escaped, and whoever reads the record
  // has to parse the value a second time to get the object.
  s.ComposeEmailFontFamily = R"({"font_family_name":"arial"})";
  // Both "{}" and the empty string below must come out as strings. Neither becomes an object or
  // null, and the key is not left out.
  s.MessageListFontSettings = "{}";
  s.MessageViewFontSettings = "";
  EXPECT_EQ(ToJson(s).dump(),
            R"({"id":1,"kez_account_id":77,"encrypt_email":1,"verify_email":0,"remember_passphrase_duration":"3600",)"
            R"("passphrase_file_name":"/run/kez/passphrase.txt123456789",)"
            R"("encrypted_passphrase":"-----BEGIN PGP MESSAGE-----","passphrase_expires_in":1700003600,)"
            R"("check_for_new_email_interval":5,"signature":"Regards","invite_accept_notification":1,)"
            R"("invite_request_notification":0,"last_notification_sync_time":"2024-01-02T03:04:05Z",)"
            R"("global_font":"roboto","signature_type":"global","theme":"dark","display_density":"compact",)"
            R"("font_settings_type":"global","compose_email_font_family":"{\"font_family_name\":\"arial\"}",)"
            R"("message_list_font_settings":"{}","message_view_font_settings":""})");
}

// ToJson blanks four values, the two passwords and the two tokens, but keeps their keys, so the
// shape of the object does not depend on them. Everything else, including the user names and the
// token expiry, passes through unchanged.
TEST(RecordJsonTest, EmailSettingsWithoutItsSecrets) {
  EmailSettings s;
  s.Id = 4;
  s.EmailAccountId = 3;
  s.KezIncomingId = 501;
  s.KezOutgoingId = 502;
  s.EmailAddress = "me@example.org";
  s.IncomingUsername = "me";
  // The secrets need non-empty values here. With empty ones the expected "" would match even if
  // ToJson copied them.
  s.IncomingPassword = "armored-in";
  s.IncomingServerType = "Incoming";
  s.IncomingServerHost = "imap.example.org";
  s.IncomingServerPort = 993;
  s.IncomingSecurityType = "SSL/TLS";
  s.OutgoingUsername = "me@example.org";
  s.OutgoingPassword = "armored-out";
  s.OutgoingServerType = "Outgoing";
  s.OutgoingServerHost = "smtp.example.org";
  s.OutgoingServerPort = 587;
  s.OutgoingSecurityType = "STARTTLS";
  s.IsAuthenticated = 1;
  s.UseOauth = 0;
  s.AccessToken = "at";
  s.RefreshToken = "rt";
  s.TokenExpiresAt = 1700000000;
  // This one is empty in the record itself; its "" in the output is a plain copy, unlike the
  // blanked tokens.
  s.OauthServiceProvider = "";
  s.FailedLoginAttempt = 2;
  s.SameIncomingOutgoingPassword = 1;
  s.EmailProvider = "other";
  EXPECT_EQ(ToJson(s).dump(),
            R"({"id":4,"email_account_id":3,"kez_incoming_id":501,"kez_outgoing_id":502,)"
            R"("email_address":"me@example.org","incoming_username":"me","incoming_password":"",)"
            R"("incoming_server_type":"Incoming","incoming_server_host":"imap.example.org",)"
            R"("incoming_server_port":993,"incoming_security_type":"SSL/TLS","outgoing_username":"me@example.org",)"
            R"("outgoing_password":"","outgoing_server_type":"Outgoing",)"
            R"("outgoing_server_host":"smtp.example.org","outgoing_server_port":587,)"
            R"("outgoing_security_type":"STARTTLS","is_authenticated":1,"use_oauth":0,"access_token":"",)"
            R"("refresh_token":"","token_expires_at":1700000000,"oauth_service_provider":"",)"
            R"("failed_login_attempt":2,"same_incoming_outgoing_password":1,"email_provider":"other"})");
}

TEST(RecordJsonTest, EmailAccountKeepsItsViewFlagABoolean) {
  EmailAccount a;
  a.Id = 3;
  // Larger than 4294967295, so neither a signed nor an unsigned 32-bit field could carry it.
  a.EmailAccountKezEmailAccountId = 9000000001;
  a.EmailAccountEmail = "me@example.org";
  a.EmailAccountKezUserId = 77;
  a.EmailAccountPersonalString = "Me";
  a.EmailAccountIsPrimary = 1;
  a.EmailAccountEnabled = 1;
  a.Signature = "-- me";
  a.ComposeEmailFontFamily = "";
  a.MessageListFontSettings = "";
  a.MessageViewFontSettings = "";
  // The expected text is cut just after the colon of conversation_view_enabled, so the loop can
  // put either value between head and tail.
  const std::string head =
      R"({"id":3,"email_account_kez_email_account_id":9000000001,"email_account_email":"me@example.org",)"
      R"("email_account_kez_user_id":77,"email_account_personal_string":"Me","email_account_is_primary":1,)"
      R"("email_account_enabled":1,"signature":"-- me","conversation_view_enabled":)";
  const std::string tail = R"(,"compose_email_font_family":"","message_list_font_settings":"",)"
                           R"("message_view_font_settings":""})";
  // Both states are checked because the value must appear as the bare word true or false. An
  // integer field would give 1 or 0 and fail, as the neighbouring email_account_enabled does give
  // 1.
  for (bool on : {true, false}) {
    a.ConversationViewEnabled = on;
    EXPECT_EQ(ToJson(a).dump(), head + (on ? "true" : "false") + tail);
  }
}

// The keys of this record are the C++ field names, capitals included, except for the lower-case
// "id". Renaming a field does not by itself change the JSON, but the two are expected to match.
TEST(RecordJsonTest, KezEmailUsesFieldNamesBesideItsId) {
  KezEmail e;
  e.Id = 55;
  e.ConversationID = 8;
  e.Identifier = "0123456789abcdefghij";
  // Kept as text, so the JSON has "314" in quotes and not a number.
  e.UniqueIdentifier = "314";
  e.FromEmailAddress = "alice@example.org";
  // Angle brackets are not special in JSON, and dump writes them as they are.
  e.FromPersonalString = "Alice <A>";
  e.FolderId = 12;
  e.EmailAccountId = 3;
  e.TimeSent = 1700000000;
  e.ExpiresAt = 0;
  e.IsRead = 1;
  e.IsFlagged = 0;
  e.IsDeleted = 0;
  e.IsDraft = 1;
  e.IsDownloaded = 1;
  e.Subject = "Hello";
  e.KezUserId = 77;
  e.MessageId = "m1@example.org";
  e.KezMessageId = "";
  e.ImapSynchId = 0;
  e.NonKezStatus = "";
  e.SynchedWithApi = 1;
  // The only boolean in this record. IsRead, IsDraft, SynchedWithApi and the other flags are
  // integers and come out as 1 or 0.
  e.IsLocal = true;
  e.InReplyToMessageId = "m0@example.org";
  EXPECT_EQ(ToJson(e).dump(),
            R"({"id":55,"ConversationID":8,"Identifier":"0123456789abcdefghij","UniqueIdentifier":"314",)"
            R"("FromEmailAddress":"alice@example.org","FromPersonalString":"Alice <A>","FolderId":12,)"
            R"("EmailAccountId":3,"TimeSent":1700000000,"ExpiresAt":0,"IsRead":1,"IsFlagged":0,"IsDeleted":0,)"
            R"("IsDraft":1,"IsDownloaded":1,"Subject":"Hello","KezUserId":77,"MessageId":"m1@example.org",)"
            R"("KezMessageId":"","ImapSynchId":0,"NonKezStatus":"","SynchedWithApi":1,"IsLocal":true,)"
            R"("InReplyToMessageId":"m0@example.org"})");
}

TEST(RecordJsonTest, MailUsersAndRecipients) {
  EmailUser u;
  u.Id = 6;
  u.EmailUserEmailAddress = "bob@example.org";
  u.EmailUserPersonalString = "Bob";
  EXPECT_EQ(ToJson(u).dump(),
            R"({"id":6,"email_user_email_address":"bob@example.org","email_user_personal_string":"Bob"})");
  // This form has no id, and its address key is email_address, where the user record above has
  // email_user_email_address. The name key is the same in both.
  EmailRecipient r;
  r.EmailAddress = "bob@example.org";
  r.EmailUserPersonalString = "Bob";
  r.RecipientType = "Cc";
  EXPECT_EQ(ToJson(r).dump(),
            R"({"email_address":"bob@example.org","email_user_personal_string":"Bob","recipient_type":"Cc"})");
}

TEST(RecordJsonTest, Version) {
  Version v;
  v.Id = 1;
  v.AppVersion = "2.2.3";
  v.LatestVersion = "2.3.0";
  v.LatestVersionType = "full";
  v.LatestVersionPath = "https://updates.example.org/2.3.0";
  v.LastChecked = 1700000000;
  v.Notified = 0;
  // A boolean right after the integer Notified: the output ends with 0 for one and true for the
  // other.
  v.UpdateAvailable = true;
  EXPECT_EQ(ToJson(v).dump(),
            R"({"id":1,"app_version":"2.2.3","latest_version":"2.3.0","latest_version_type":"full",)"
            R"("latest_version_path":"https://updates.example.org/2.3.0","last_checked":1700000000,)"
            R"("notified":0,"update_available":true})");
  v.UpdateAvailable = false;
  // Only the end of the text is searched. The closing brace in the pattern also requires
  // update_available to be the last key.
  EXPECT_NE(ToJson(v).dump().find(R"("update_available":false})"), std::string::npos);
}

}  // namespace
}  // namespace kez::store
