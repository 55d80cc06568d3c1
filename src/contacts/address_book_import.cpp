// The address-book import run, the reading through the OAuth grant, the entry pictures and the
// push of one entry.
#include "contacts/address_book_import.h"

#include <nlohmann/json.hpp>
#include <set>

#include "contacts/combined.h"
#include "push/catalogue.h"
#include "store/oauth_access_token.h"
#include "util/encoding.h"
#include "util/files.h"
#include "util/log.h"

namespace kez::contacts {

namespace {

// Brings an outside address book into the local entries and tells the push hub about the outcome.
// A run starts in TriggerContactPermission, which checks the stored permission and reads the book
// through the user's OAuth grant, renewing the token at most once. It then stores and pushes
// whether access was granted, applies the contacts one by one, and deletes the entries whose
// address the book no longer has. The deletion must come last and only after a granted read,
// because it compares the table with the addresses just seen.
void PushPermission(Context& ctx, bool granted) {
  push::PublishEvent(ctx.Hub(), push::kAddressBookContactPermissionStatus,
                     push::Dictionary({{"status", granted ? 1 : 0}, {"os", "windows"}}));
}

OauthContactsAnswer Read(Context& ctx, const std::string& provider, const OauthToken& token) {
  // This error text differs from "authentication_failed", so an unbound reader does not set off a
  // token renewal.
  if (!ctx.ReadOauthContacts) return {"declined", {}, "the address-book reader is not bound"};
  return ctx.ReadOauthContacts(provider, token);
}

// Applies one contact of the book to the entries; false when its entry could not be inserted.
bool Apply(Context& ctx, const AddressBookContactData& d, std::set<std::string>& pushed) {
  AddressBookContact e;
  e.FirstName = d.FirstName;
  e.LastName = d.LastName;
  e.PrimaryEmail = d.PrimaryEmail;
  e.Uid = d.Uid;
  // A match by Uid wins over one by address, so a contact whose address changed keeps its row. The
  // address match catches an entry stored under another Uid.
  auto by_uid = GetAddressBookContactByUid(d.Uid);
  auto by_address = GetAddressBookContactByPrimaryEmail(d.PrimaryEmail);
  std::optional<AddressBookContact> matched;
  if (by_uid) {
    matched = *by_uid;
  } else if (by_address) {
    matched = *by_address;
  }
  if (matched) {
    e.Id = matched->Id;
  } else {
    // The row is inserted before the picture is handled because the picture file is named after
    // the row's id.
    auto id = AddAddressBookContact(e);
    if (!id) {
      log::Error("Address book contact", d.PrimaryEmail, "addition failed due to", id.error().message);
      return false;
    }
    log::Info("new address book contact created", d.PrimaryEmail, *id);
  }

  if (!d.ImageBase64.empty()) {
    auto bytes = Base64Decode(d.ImageBase64);
    if (!bytes) {
      log::Error("Address book contacts avatar base64 image decode error", bytes.error().message);
    } else if (auto path = WriteAddressBookPicture(ctx.AvatarDir(), e.Id, *bytes); !path) {
      log::Error("Address book contacts avatar write error", path.error().message);
    } else {
      log::Info("avatar path", *path);
      e.Avatar = *path;
      log::Info("addressBookContact Updated", d.PrimaryEmail);
      if (auto s = UpdateAddressBookContactById(e); !s) log::Error("UpdateAddressBookContactById error", s.error().message);
    }
  } else if (auto s = UpdateAddressBookContactById(e); !s) {
    log::Error("UpdateAddressBookContactById error", s.error().message);
  }

  // A new entry is pushed without further checks. A matched one is pushed only if its names,
  // address or picture path differ, and `pushed` limits that to once per address in a run.
  if (!matched) {
    BroadcastAddressBookContactResponse(ctx, e);
  } else if (!e.Equal(*matched) && !pushed.count(d.PrimaryEmail)) {
    pushed.insert(d.PrimaryEmail);
    BroadcastAddressBookContactResponse(ctx, e);
  }
  return true;
}

}  // namespace

// Judges by the leading bytes, and the result becomes the file extension. WebP needs 12 bytes:
// "RIFF" at 0 to 3, a size field at 4 to 7 and "WEBP" at 8 to 11. Empty means none of the four
// kinds.
std::string PictureKind(std::string_view b) {
  if (b.starts_with("\xFF\xD8\xFF")) return "jpg";
  if (b.starts_with("\x89PNG\r\n\x1A\n")) return "png";
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return "gif";
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return "webp";
  return "";
}

Result<std::string> WriteAddressBookPicture(const std::filesystem::path& avatar_dir, int64_t entry_id,
                                            std::string_view bytes) {
  std::string kind = PictureKind(bytes);
  if (kind.empty()) return Fail(ErrorKind::Invalid, "the picture is not a JPEG, PNG, GIF or WebP image");
  if (avatar_dir.empty()) return Fail(ErrorKind::Invalid, "no address-book picture folder");
  // The folder has to exist before canonical() can resolve it. A PNG for entry 7 then ends up as
  // 7.png in the resolved folder.
  KEZ_CHECK(MakePrivateDirs(avatar_dir));
  std::error_code ec;
  auto dir = std::filesystem::canonical(avatar_dir, ec);
  if (ec) return Fail(ErrorKind::Io, "address-book picture folder: " + ec.message());
  // The name comes from our own id only, so it cannot leave the folder; the rename replaces a
  // link of that name instead of following it.
  auto path = dir / (std::to_string(entry_id) + "." + kind);
  if (path.parent_path() != dir) return Fail(ErrorKind::Invalid, "picture path outside its folder");
  KEZ_CHECK(WriteFileAtomic(path, bytes));
  return path.string();
}

// Works on its own copy of the grant; changes reach the table only through the update calls below.
OauthContactsAnswer ImportOauthContacts(Context& ctx, ContactPermissionOauthSettings grant) {
  auto token = GrantToken(grant);
  if (!token) return {"declined", {}, token.error().message};
  OauthContactsAnswer first = Read(ctx, grant.OauthServiceProvider, *token);
  if (first.Error.empty()) return first;
  log::Error("GetOauthContacts error", first.Error);
  // Only an authentication failure leads to a renewal. Other errors go back unchanged and leave
  // the grant as it was.
  if (first.Error != "authentication_failed") return first;

  Result<OauthToken> renewed = ctx.RenewOauthToken
                                   ? ctx.RenewOauthToken(grant.OauthServiceProvider, token->RefreshToken)
                                   : Result<OauthToken>(Fail(ErrorKind::Invalid, "the token renewal is not bound"));
  if (renewed) {
    // A renewed token that cannot be put into the grant counts as a failed renewal and takes the
    // branch below.
    if (auto s = SetGrantToken(grant, *renewed); !s) renewed = Fail(s.error());
  }
  if (!renewed) {
    // The grant is stored as no longer authenticated, and the caller gets the renewal's error in
    // place of the first one.
    grant.IsAuthenticated = 0;
    if (auto s = UpdateContactPermissionOauthSettingsById(grant); !s) {
      log::Error("UpdateContactPermissionOauthSettingsById error", s.error().message);
    }
    first.Error = renewed.error().message;
    return first;
  }
  grant.IsAuthenticated = 1;
  if (auto s = UpdateContactPermissionOauthSettingsById(grant); !s) {
    log::Error("UpdateContactPermissionOauthSettingsById error", s.error().message);
  }
  OauthToken fresh = *renewed;
  // These two values are set on a copy after the grant took the renewed token, so they apply to
  // this read only. Its answer is final, even if it fails again.
  fresh.TokenType = "Bearer";
  fresh.Expiry = 0;
  return Read(ctx, grant.OauthServiceProvider, fresh);
}

OauthContactsAnswer ImportAllOauthContacts(Context& ctx) {
  auto user = store::GetKezUserByKezId(store::GetCurrentKezUserId());
  if (!user) return {"declined", {}, "no logged in user."};
  db::ListQuery q;
  q.filter = {{"KezId", db::V(std::to_string(user->KezId))}};
  q.sortby = {"Id"};
  q.order = {"asc"};
  q.limit = 100;
  auto grants = GetAllContactPermissionOauthSettings(q);
  // A failed query and a user without grants both give "declined" with an empty error, so the
  // caller logs no read error but still stores the permission as denied.
  if (!grants || grants->empty()) return {"declined", {}, ""};
  // The ascending sort makes this the grant with the lowest Id; later ones are not tried.
  const auto& grant = grants->front();
  if (grant.OauthServiceProvider != "microsoft") return {"declined", {}, "Invalid Oauth Service"};
  return ImportOauthContacts(ctx, grant);
}

// Returns 1 after a completed import, 0 when permission is denied or the read is not approved, and
// -1 when no choice is stored or a step fails. `force` skips both checks of the stored choice.
int TriggerContactPermission(Context& ctx, bool force) {
  auto settings = GetGeneralSettings();
  if (!settings) {
    log::Error("general settings fetch error", settings.error().message);
    return -1;
  }
  // Here the settings were read but no record exists, which is different from a stored denial.
  if (!*settings && !force) {
    log::Info("user hasn't allowed or denied the contact permission.");
    return -1;
  }
  if (*settings && (*settings)->ContactPermissionAllowed == 0 && !force) {
    PushPermission(ctx, false);
    log::Info("contact permission status is denied.");
    return 0;
  }
  OauthContactsAnswer book = ImportAllOauthContacts(ctx);
  if (!book.Error.empty()) log::Error("Get address book contacts error.", book.Error);
  const bool granted = book.Status == "approved";
  // Starts from the stored record so that its other fields are written back unchanged.
  GeneralSettings stored = *settings ? **settings : GeneralSettings{};
  stored.ContactPermissionAllowed = granted ? 1 : 0;
  if (auto s = CreateOrUpdateGeneralSettings(stored); !s) log::Error("CreateOrUpdateGeneralSettings error", s.error().message);
  PushPermission(ctx, granted);
  log::Info("address book status", book.Status, "total", book.Contacts.size());
  // Returning here protects the entries: a declined answer carries no contacts, and the clean-up
  // below would take every entry as stale.
  if (!granted) {
    log::Error("User denied the permission");
    return 0;
  }

  std::set<std::string> seen, pushed;
  for (const auto& d : book.Contacts) {
    seen.insert(d.PrimaryEmail);
    // A failed insert ends the run before the clean-up. Contacts applied so far stay.
    if (!Apply(ctx, d, pushed)) return -1;
  }
  db::ListQuery all;
  all.limit = -1;
  auto entries = GetAllAddressBookContact(all);
  if (!entries) {
    log::Error("GetAllAddressBookContact error", entries.error().message);
    return -1;
  }
  for (const auto& e : *entries) {
    // If the book holds addresses a and b and the table a, b and c, only c's entry is deleted, and
    // its prefixed id is pushed.
    if (seen.count(e.PrimaryEmail)) continue;
    if (auto s = DeleteAddressBookContact(e.Id); !s) log::Error("DeleteAddressBookContact error", s.error().message);
    push::PublishEvent(ctx.Hub(), push::kContactDeleted, nlohmann::json(kAddressBookIdPrefix + std::to_string(e.Id)));
  }
  return 1;
}

void BroadcastAddressBookContactResponse(Context& ctx, const AddressBookContact& entry) {
  auto list = nlohmann::ordered_json::array();
  const int owner = store::GetCurrentKezUserId();
  // With nobody logged in there is no user state to add, so the plain entry is sent. Otherwise the
  // row comes from the user's combined list, looked up by address.
  if (owner < 1) {
    list.push_back(ToJson(entry.ToUserContactCombined()));
  } else {
    auto user = store::GetKezUserByKezId(owner);
    if (!user) {
      log::Error("GetKezUserByKezId retrieve error", user.error().message);
      return;
    }
    FilterMap m{{"limit", "1"}, {"email", entry.PrimaryEmail}};
    for (const auto& row : GetContactsIncludingAddressBook(user->Id, user->KezId, m)) list.push_back(ToJson(row));
  }
  // The counters are default values, not totals of the user's contacts.
  push::PublishEvent(ctx.Hub(), push::kContacts,
                     push::Dictionary({{"contacts", list}, {"meta", CountersJson(ContactCounters{})}}));
}

}  // namespace kez::contacts
