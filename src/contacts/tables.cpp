// Registration of the contacts tables.
#include "contacts/tables.h"

#include "contacts/address_book.h"
#include "contacts/friendship.h"
#include "contacts/settings.h"
#include "db/database.h"

namespace kez::contacts {

// Hands the tables of the contacts module to the data layer one after another; the status of the
// last registration is the function's own result.
Status RegisterTables() {
  KEZ_CHECK(db::Register(Friendship::Table()));
  KEZ_CHECK(db::Register(AddressBookContact::Table()));
  KEZ_CHECK(db::Register(AddressBookContactTrack::Table()));
  KEZ_CHECK(db::Register(GeneralSettings::Table()));
  return db::Register(ContactPermissionOauthSettings::Table());
}

}  // namespace kez::contacts
