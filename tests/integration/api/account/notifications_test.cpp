// The notification list through HTTP: filters, sorting and fields go through the data layer's
// known columns with bound values, and no request reads or changes another user's row.
#include "rest_program.h"

namespace {

using kez::testing::HttpAnswer;

class NotificationsTest : public kez::testing::RestProgramTest {
 protected:
  void SetUp() override {
    RestProgramTest::SetUp();
    token_ = Login().value("access_token", "");
    ASSERT_FALSE(token_.empty());
    // User 7 (logged in): three unread, two read, four hidden; user 8: one unread.
    const char* rows[][3] = {{"alpha", "0", "2024-01-01T00:00:01Z"},  {"beta", "0", "2024-01-01T00:00:02Z"},
                             {"gamma", "0", "2024-01-01T00:00:03Z"},  {"delta", "1", "2024-01-01T00:00:04Z"},
                             {"epsilon", "1", "2024-01-01T00:00:05Z"}, {"h1", "-1", "2024-01-01T00:00:06Z"},
                             {"h2", "-1", "2024-01-01T00:00:07Z"},     {"h3", "-1", "2024-01-01T00:00:08Z"},
                             {"h4", "-1", "2024-01-01T00:00:09Z"}};
    for (const auto& r : rows) {
      Exec(std::string("INSERT INTO notifications (title, content, kez_user_id, status, created_at) VALUES ('") + r[0] +
           "', 'c', 7, " + r[1] + ", '" + r[2] + "')");
    }
    Exec("INSERT INTO notifications (title, content, kez_user_id, status, created_at) VALUES ('other', 'c', 8, 0, "
         "'2024-01-01T00:00:10Z')");
  }
  // The rows SetUp made that are still there as it made them. The program adds notifications of
  // its own after the login, which may land at any time: they are not counted.
  int64_t RowsMade() {
    return Count(
        "SELECT COUNT(*) FROM notifications WHERE content = 'c' AND ((kez_user_id = 7 AND title IN ('alpha', 'beta', "
        "'gamma', 'delta', 'epsilon', 'h1', 'h2', 'h3', 'h4')) OR (kez_user_id = 8 AND title = 'other'))");
  }
  int64_t IdOf(const std::string& title) {
    return Count("SELECT id FROM notifications WHERE title = '" + title + "'");
  }
  HttpAnswer Get(const std::string& query) { return Request("GET", "/api/notifications" + query, {}, token_); }

  std::string token_;
};

TEST_F(NotificationsTest, ListHonoursFiltersSortingAndFields) {
  struct Case {
    std::string query;
    std::vector<std::string> titles;  // in answer order; empty with `error` set
    int64_t unread;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", {"alpha", "beta", "gamma", "delta", "epsilon"}, 3, ""},
      {"?query=Status:0", {"alpha", "beta", "gamma"}, 3, ""},
      // The fixed filters replace pairs on their keys: hidden rows and other users stay out.
      {"?query=Status__gt:-5", {"alpha", "beta", "gamma", "delta", "epsilon"}, 3, ""},
      {"?query=Status.gt:-5", {"alpha", "beta", "gamma", "delta", "epsilon"}, 3, ""},
      {"?query=KezUserId:8", {"alpha", "beta", "gamma", "delta", "epsilon"}, 3, ""},
      {"?query=Title__icontains:ALP", {"alpha"}, 3, ""},
      {"?sortby=CreatedAt&order=desc&limit=2&offset=1", {"delta", "gamma"}, 3, ""},
      {"?sortby=Title,Status&order=asc", {"alpha", "beta", "delta", "epsilon", "gamma"}, 3, ""},
      {"?limit=many", {"alpha", "beta", "gamma", "delta", "epsilon"}, 3, ""},
      // Values are bound, never part of the statement; no row matches and the count is not asked.
      {"?query=Title:x'%20OR%20'1'='1", {}, 0, ""},
      {"?query=Status", {}, 0, "Error: invalid query key/value pair"},
      {"?order=desc", {}, 0, "Error: unused 'order' fields"},
      {"?sortby=Title&order=up", {}, 0, "Error: Invalid order. Must be either [asc|desc]"},
      {"?sortby=Title,Status&order=asc,desc,asc", {}, 0,
       "Error: 'sortby', 'order' sizes mismatch or 'order' size is not 1"},
      {"?query=Title%20OR%201:x", {}, 0, "unknown field"},
      {"?query=Title__regexp:x", {}, 0, "unknown filter operator"},
      {"?sortby=Title;DROP%20TABLE%20notifications&order=asc", {}, 0, "unknown field"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    HttpAnswer a = Get(c.query);
    EXPECT_EQ(a.status, 200);
    auto j = a.Json();
    if (!c.error.empty()) {
      ASSERT_TRUE(j.is_string()) << a.body;
      EXPECT_NE(j.get<std::string>().find(c.error), std::string::npos) << a.body;
      continue;
    }
    std::vector<std::string> titles;
    for (const auto& n : j["notifications"]) titles.push_back(n["title"]);
    EXPECT_EQ(titles, c.titles) << a.body;
    EXPECT_EQ(j["meta"]["total"], c.titles.size());
    EXPECT_EQ(j["meta"]["unread_count"], c.unread);
  }
  EXPECT_EQ(RowsMade(), 10);

  // With a field list each row holds exactly those fields under their record names.
  auto fields = nlohmann::ordered_json::parse(Get("?fields=Title,Status&query=Status:1").body);
  ASSERT_EQ(fields["notifications"].size(), 2u) << fields.dump();
  EXPECT_EQ(fields["notifications"][0].dump(), R"({"Title":"delta","Status":1})");
}

TEST_F(NotificationsTest, MarkChangeAndDeleteOnlyTheUsersOwnRows) {
  const int64_t alpha = IdOf("alpha"), beta = IdOf("beta"), gamma = IdOf("gamma"), other = IdOf("other");
  char hex[32];
  std::snprintf(hex, sizeof hex, "0x%llx", static_cast<long long>(beta));
  // Ids with base prefixes count; words and other users' ids are skipped.
  HttpAnswer read = Request("PUT", "/api/notifications/read?id=" + std::to_string(alpha) + "," + hex + ",word," +
                                       std::to_string(other), {}, token_);
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.body, R"({"total":1})");
  EXPECT_EQ(Count("SELECT status FROM notifications WHERE id = " + std::to_string(other)), 0);
  HttpAnswer hide = Request("PUT", "/api/notifications/hide?id=" + std::to_string(gamma), {}, token_);
  EXPECT_EQ(hide.body, R"({"total":0})");
  // A hidden row is still readable by its id; another user's row is not.
  auto hidden = Request("GET", "/api/notifications/" + std::to_string(gamma), {}, token_).Json();
  EXPECT_EQ(hidden["notification"]["status"], -1) << hidden.dump();
  EXPECT_EQ(Request("GET", "/api/notifications/" + std::to_string(other), {}, token_).Json(),
            "<QuerySeter> no row found");

  // A change keeps the row's id and owner whatever the body says.
  const std::string body = R"({"id": 999, "kez_user_id": 8, "title": "changed", "status": 1})";
  HttpAnswer put = Request("PUT", "/api/notifications/" + std::to_string(alpha), {}, token_, body);
  EXPECT_EQ(put.Json(), "OK") << put.body;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM notifications WHERE id = " + std::to_string(alpha) +
                  " AND title = 'changed' AND kez_user_id = 7"),
            1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM notifications WHERE id = 999"), 0);
  HttpAnswer foreign = Request("PUT", "/api/notifications/" + std::to_string(other), {}, token_, body);
  EXPECT_EQ(foreign.Json(), "<QuerySeter> no row found");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM notifications WHERE title = 'other' AND kez_user_id = 8"), 1);

  EXPECT_EQ(Request("DELETE", "/api/notifications/" + std::to_string(other), {}, token_).Json(),
            "<QuerySeter> no row found");
  EXPECT_EQ(Request("DELETE", "/api/notifications/" + std::to_string(alpha), {}, token_).Json(), "OK");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM notifications WHERE id IN (" + std::to_string(alpha) + ", " +
                  std::to_string(other) + ")"),
            1);
}

}  // namespace
