// The store's tables, registered once at start-up.
#include "store/register.h"

#include "db/database.h"
#include "store/device_notification.h"
#include "store/installation.h"
#include "store/kez_user.h"
#include "store/mail_store_tables.h"
#include "store/oauth_access_token.h"
#include "store/social_media.h"

namespace kez::store {

// Hands each table description to the data layer in turn and returns the first error, so tables
// after a failing one stay unregistered. The mail tables come as one step from their own function.
Status RegisterTables() {
  KEZ_CHECK(db::Register(KezUser::Table()));
  KEZ_CHECK(db::Register(OauthAccessToken::Table()));
  KEZ_CHECK(RegisterMailStoreTables());
  KEZ_CHECK(db::Register(SocialMedia::Table()));
  KEZ_CHECK(db::Register(Installation::Table()));
  KEZ_CHECK(db::Register(DeviceNotification::Table()));
  return Ok();
}

}  // namespace kez::store
