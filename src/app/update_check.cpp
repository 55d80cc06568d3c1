// The update check against the maker's update document, the version row and the update
// notification pushed to the web application.
#include "app/update_check.h"

#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <thread>

#include "app/config.h"
#include "net/http_client.h"
#include "push/catalogue.h"
#include "store/kez_notification.h"
#include "store/oauth_access_token.h"
#include "util/log.h"
#include "util/text.h"

namespace kez::app {
namespace {

using ordered_json = nlohmann::ordered_json;


// A version that cannot be parsed makes the answer false, so unreadable text never counts as an
// available update.
bool Lower(const std::string& a, const std::string& b) {
  auto x = ParseVersion(a), y = ParseVersion(b);
  return x && y && CompareVersions(*x, *y) < 0;
}

void BroadcastVersionUpdateNotification(push::Hub& hub, const store::KezNotification& n) {
  log::Info("BroadcastVersionUpdateNotification.Exec");
  const std::string user = std::to_string(n.KezUserId);
  // The total takes in every status above -1 and the unread count only status 0, so a notification
  // just stored with status 0 is in both. A failed query is reported as 0 and does not stop the
  // push.
  auto total = store::GetAllKezNotificationTotal({{"Status__gt", db::V("-1")}, {"KezUserId", db::V(user)}});
  auto unread = store::GetAllKezNotificationTotal({{"Status", db::V("0")}, {"KezUserId", db::V(user)}});
  // The hub runs from before the first check until after the last job; a full queue waits
  // only for its thread to take the next event.
  push::PublishEvent(hub, push::kNotifications,
                     push::Dictionary({{"notification", ordered_json::array({store::ToJson(n)})},
                                       {"meta", push::Dictionary({{"total", total.value_or(0)},
                                                                  {"unread_count", unread.value_or(0)}})}}));
}

// The check works with a single version row. A failed read and an empty table look the same to the
// callers.
std::optional<store::Version> ReadRow() {
  auto rows = store::GetAllVersion({.offset = 0, .limit = 1});
  if (!rows || rows->empty()) return std::nullopt;
  return rows->front();
}

}  // namespace


// Malformed XML or a missing "updates" root is a Parse error, while a root without entries gives
// an empty list. Absent attributes become empty strings, and version texts are not checked here:
// CheckForUpdate skips those it cannot parse.
Result<std::vector<UpdateEntry>> ParseUpdateDocument(const std::string& xml) {
  pugi::xml_document doc;
  auto r = doc.load_buffer(xml.data(), xml.size());
  if (!r) return Fail(ErrorKind::Parse, r.description());
  auto root = doc.child("updates");
  if (!root) return Fail(ErrorKind::Parse, "expected element updates");
  std::vector<UpdateEntry> out;
  for (auto u : root.children("update")) {
    UpdateEntry e;
    e.type = u.attribute("type").as_string();
    e.version = u.attribute("version").as_string();
    if (auto p = u.child("path")) e.first_path_url = p.attribute("URL").as_string();
    out.push_back(std::move(e));
  }
  return out;
}

// Only the hub's address is stored, so the hub must outlive the options. The clock and the timeout
// keep the defaults of the options type.
UpdateCheckOptions DefaultUpdateCheckOptions(push::Hub& hub) {
  UpdateCheckOptions o;
  o.hub = &hub;
  o.url = Config.CheckForUpdateUrl;
  o.running_version = Config.Version;
  o.notification_title = Config.NewVersionAvailableHeader;
  o.notification_content = Config.NewVersionAvailableContent;
  o.notification_icon = Config.VersionUpdateIcon;
  return o;
}

// Brings the stored row in line with the running version, fetches the update document, picks the
// best entry and stores the outcome. The returned record has UpdateAvailable set only when an
// entry is above the running version.
Result<std::optional<store::Version>> CheckForUpdate(bool force, const UpdateCheckOptions& o) {
  const int64_t now = o.clock->UnixSeconds();
  store::Version row;
  if (auto stored = ReadRow()) {
    row = *stored;
    if (row.AppVersion != o.running_version) {
      row.AppVersion = o.running_version;
      // After an upgrade the stored offer may be what now runs.
      row.UpdateAvailable = Lower(o.running_version, row.LatestVersion);
      (void)store::UpdateVersionById(row);
    }
  } else {
    row.AppVersion = row.LatestVersion = o.running_version;
    // Id 0 marks a row that is not stored; the steps below test it and then add a record or skip
    // the update.
    if (auto id = store::AddVersion(row); !id || *id <= 0) row.Id = 0;
  }

  // A row checked exactly 86400 seconds ago is still refused, and one second later the check goes
  // ahead. A failed request leaves LastChecked alone, so it does not hold back the next try.
  if (!force && now - row.LastChecked <= 86400) {
    log::Warning("Already Checked.");
    return Fail(ErrorKind::Generic, "Already Checked.");
  }

  net::HttpRequest req;
  req.method = "GET";
  req.url = o.url;
  req.timeout = o.timeout;
  auto resp = net::Perform(req);
  if (!resp) {
    log::Warning("Http error", resp.error().message);
    return Fail(resp.error());
  }
  if (resp->status != 200) return Fail(ErrorKind::Protocol, "Could not found the info");
  auto entries = ParseUpdateDocument(resp->body);
  if (!entries) {
    log::ConsoleLine(log::ConsoleStream::kStdout, "error: " + entries.error().message);
    return Fail(entries.error());
  }

  auto current = ParseVersion(o.running_version);
  if (!current) return Fail(current.error());
  // Two maxima are kept: the newest entry above the running version, and the highest of all for a
  // forced check. With 1.4.0 running and entries 1.3.0, 1.5.0 and 1.6.0, the floor rises from
  // 1.4.0 to 1.5.0 and newest ends at 1.6.0. With only 1.2.0 and 1.3.0, newest stays null and
  // highest is 1.3.0.
  std::optional<ParsedVersion> newest_version, highest_version;
  // Both point into entries, which must not be changed while they are in use.
  const UpdateEntry *newest = nullptr, *highest = nullptr;
  for (const auto& e : *entries) {
    auto v = ParseVersion(e.version);
    if (!v) continue;
    const ParsedVersion& floor = newest_version ? *newest_version : *current;
    // The comparison is strict, so of several entries with the same version the first one wins.
    if (CompareVersions(floor, *v) < 0) {
      newest_version = *v;
      newest = &e;
    }
    if (!highest_version || CompareVersions(*highest_version, *v) < 0) {
      highest_version = *v;
      highest = &e;
    }
  }

  if (newest) {
    log::Warning("!latestVersion.Equal(v1)");
    // A separate record is filled because row must keep the previously stored LatestVersion for
    // the comparison before the notification.
    store::Version rec;
    rec.AppVersion = o.running_version;
    rec.LatestVersion = NormaliseVersion(*newest_version);
    rec.LatestVersionType = newest->type;
    rec.LatestVersionPath = newest->first_path_url;
    rec.LastChecked = now;
    rec.Notified = 0;
    rec.UpdateAvailable = true;
    if (row.Id <= 0) {
      if (auto id = store::AddVersion(rec); id) rec.Id = *id;
    } else {
      rec.Id = row.Id;
      (void)store::UpdateVersionById(rec);
    }
    const int64_t user = store::GetCurrentKezUserId();
    // Finding the same offer again does not notify: with 1.5.0 stored, another 1.5.0 is silent and
    // 1.6.0 is announced. The record has to be stored before this call, which reads the row back
    // from the database.
    if (user >= 1 && row.LatestVersion != rec.LatestVersion) InsertVersionUpdateNotification(user, o);
    return std::optional<store::Version>(rec);
  }

  log::Warning("no update available!");
  // A forced check records the highest published version even when it is not above the running
  // one, so the row shows what was found and when.
  if (force && highest) {
    row.LatestVersion = NormaliseVersion(*highest_version);
    row.LatestVersionType = highest->type;
    row.LatestVersionPath = highest->first_path_url;
    row.LastChecked = now;
    row.Notified = 0;
    row.UpdateAvailable = false;
    if (row.Id > 0) (void)store::UpdateVersionById(row);
  } else if (row.UpdateAvailable) {
    // The offer is no longer above what runs.
    row.UpdateAvailable = false;
    if (row.Id > 0) (void)store::UpdateVersionById(row);
  }
  row.UpdateAvailable = false;
  return std::optional<store::Version>(row);
}

void InsertVersionUpdateNotification(int64_t user_id, const UpdateCheckOptions& o) {
  auto stored = ReadRow();
  if (!stored) return;
  store::Version row = *stored;
  // This flag keeps one offer from being announced twice; CheckForUpdate sets it back to 0 when it
  // stores an offer.
  if (row.Notified == 1) {
    log::Info("Already Notified", row.Id);
    return;
  }
  if (!Lower(row.AppVersion, row.LatestVersion)) return;

  store::KezNotification n;
  n.Title = o.notification_title;
  // The configured content is a format text whose arguments are the running version first, then
  // the latest.
  n.Content = Sprintf(o.notification_content, row.AppVersion, row.LatestVersion);
  n.NotificationType = "version_check";
  n.ResourceType = "Version";
  n.ResourceId = row.Id;
  ordered_json params;
  // The row is serialised before Notified is set to 1 below, so the event carries the earlier
  // value.
  params["event"] = store::ToJson(row);
  params["kezUserId"] = user_id;
  n.Params = push::WireJson(params);
  n.KezUserId = static_cast<int>(user_id);
  n.Status = 0;
  n.Icon = o.notification_icon;
  n.Action = "/settings/about";
  (void)store::AddKezNotification(n, *o.clock);

  // The mark is set before the push, so an offer counts as notified even when no hub is given; the
  // notification was already handed to the store.
  row.Notified = 1;
  (void)store::UpdateVersionById(row);
  if (o.hub) BroadcastVersionUpdateNotification(*o.hub, n);
  else log::Error("BroadcastVersionUpdateNotification", "no push hub given");
}

}  // namespace kez::app
