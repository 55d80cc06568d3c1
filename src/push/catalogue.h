// The push-event catalogue: event names, payload dictionaries, the wire form of an event's
// content, and the broadcast helpers that need nothing beyond the hub.
#pragma once
#include <initializer_list>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "push/hub.h"

namespace kez::push {

// Event names, as the web application reads them.
inline constexpr std::string_view kEmail = "EMAIL";
inline constexpr std::string_view kEmails = "EMAILS";
inline constexpr std::string_view kConversation = "CONVERSATION";
inline constexpr std::string_view kConversations = "CONVERSATIONS";
inline constexpr std::string_view kEmailUpdate = "EMAIL_UPDATE";
inline constexpr std::string_view kEmailRemove = "EMAIL_REMOVE";
inline constexpr std::string_view kConversationUpdate = "CONVERSATION_UPDATE";
inline constexpr std::string_view kConversationRemove = "CONVERSATION_REMOVE";
inline constexpr std::string_view kFolderUpdate = "FOLDER_UPDATE";
inline constexpr std::string_view kFolder = "FOLDER";
inline constexpr std::string_view kNotifications = "NOTIFICATIONS";
inline constexpr std::string_view kContacts = "CONTACTS";
inline constexpr std::string_view kContactDeleted = "CONTACT_DELETED";
inline constexpr std::string_view kAddressBookContactPermissionStatus = "ADDRESS_BOOK_CONTACT_PERMISSION_STATUS";
inline constexpr std::string_view kEmailAuthenticationFailed = "EMAIL_AUTHENTICATION_FAILED";
inline constexpr std::string_view kEmailSent = "EMAIL_SENT";
inline constexpr std::string_view kDraftSaved = "DRAFT_SAVED";
inline constexpr std::string_view kEmailSendFailed = "EMAIL_SEND_FAILED";
inline constexpr std::string_view kEmailApi = "EMAIL_API";
inline constexpr std::string_view kEmailEncrypted = "EMAIL_ENCRYPTED";
inline constexpr std::string_view kSyncUid = "SYNC_UID";
inline constexpr std::string_view kSyncPrivateKey = "SYNC_PRIVATE_KEY";
inline constexpr std::string_view kEmailSetupManual = "EMAIL_SETUP_MANUAL";
inline constexpr std::string_view kAccountDeleted = "ACCOUNT_DELETED";
inline constexpr std::string_view kPgpKeyGenerating = "PGPKEY_GENERATING";
inline constexpr std::string_view kAuthenticationFailed = "AUTHENTICATION_FAILED";

// A payload dictionary in the order the hub writes dictionaries: keys ascending, byte-wise,
// whatever order they are given in ("meta" before "notification"). Values are kept as given,
// so a record (an ordered_json in its declared field order, such as store::ToJson gives) or a
// list of records keeps its own order inside; a nested dictionary is built with this too.
nlohmann::ordered_json Dictionary(std::initializer_list<std::pair<std::string, nlohmann::ordered_json>> members);

// JSON text in wire form: object members in the order the value holds them, "<", ">" and "&"
// inside strings written as \u003c, \u003e and \u0026, invalid UTF-8 replaced. Build
// dictionaries with Dictionary (or as nlohmann::json, whose keys come out sorted) and records
// as ordered_json in their declared field order.
std::string WireJson(const nlohmann::ordered_json& value);
std::string WireJson(const nlohmann::json& value);

// The content {"data": data, "type": type} of a program event, in wire form.
std::string EventContent(std::string_view type, const nlohmann::ordered_json& data);
std::string EventContent(std::string_view type, const nlohmann::json& data);
// The content {"type": type} of an event without payload.
std::string EventContent(std::string_view type);

// A program event (Type 0, no user, Timestamp 0) holding that content.
Event ProgramEvent(std::string content_json);

// Put a program event on `hub`'s Publish queue; waits while it is full.
void PublishEvent(Hub& hub, std::string_view type, const nlohmann::json& data);
void PublishEvent(Hub& hub, std::string_view type, const nlohmann::ordered_json& data);
void PublishEvent(Hub& hub, std::string_view type);

// Publish a completed page of messages or conversations ("EMAILS", "CONVERSATIONS").
void BroadcastEmails(Hub& hub, const nlohmann::ordered_json& page);
void BroadcastConversations(Hub& hub, const nlohmann::ordered_json& page);
// Called after a message is stored; sends nothing.
void BroadcastUnreadEmailNotification();

}  // namespace kez::push
