// The address-book import: reads the outside address book through the user's stored OAuth grant
// (renewing its token once when the provider refuses it), keeps the local entries equal to it,
// stores the permission from the outcome and pushes the status, changed and removed entries.
#pragma once
#include <string>

#include "contacts/address_book.h"
#include "contacts/context.h"
#include "contacts/settings.h"

namespace kez::contacts {

// 1: the book was read and the entries brought in step; 0: permission denied or the reading was
// not approved; -1: nothing done or the run stopped.
int TriggerContactPermission(Context& ctx, bool force);

// The current user's book through the user's first grant ("declined" and an error when there is
// no user, no grant or the grant is not for "microsoft").
OauthContactsAnswer ImportAllOauthContacts(Context& ctx);
// The book through one grant; on "authentication_failed" the token is renewed once and the grant
// rewritten (marked unauthenticated when the renewal fails).
OauthContactsAnswer ImportOauthContacts(Context& ctx, ContactPermissionOauthSettings grant);

// Pushes the entry as the current user's combined-list row ("CONTACTS", counters 0).
void BroadcastAddressBookContactResponse(Context& ctx, const AddressBookContact& entry);

// The image kind of a picture by its first bytes: "jpg", "png", "gif", "webp", or "" for none of them.
std::string PictureKind(std::string_view bytes);
// Writes the entry's picture into the avatar folder under a name made from the entry's id (mode
// 0600, through a temporary file renamed into place); gives the file's full path.
Result<std::string> WriteAddressBookPicture(const std::filesystem::path& avatar_dir, int64_t entry_id,
                                            std::string_view bytes);

}  // namespace kez::contacts
