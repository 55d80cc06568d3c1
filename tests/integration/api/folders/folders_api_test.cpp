// The folder handlers through HTTP against the running program with a seeded store: paging of
// conversation and message pages, search, the Encrypted pages, the work page 1 starts, the
// pushes of the background fetch, the folder list and the management handlers' status answers.
#include <gtest/gtest.h>

#include <map>

#include "api_program.h"
#include "util/encoding.h"

namespace {

using namespace std::chrono_literals;
using kez::testing::ApiProgram;
using kez::testing::Form;
using nlohmann::json;

constexpr int kAccount = 501;       // the user's primary account
constexpr int kOtherAccount = 502;  // another user's account
constexpr int kNoLoginAccount = 503;  // the user's, with a server login that is not set up
// These ids repeat the literals in Seed's SQL, where 601 to 607 are the folder rows, so a number
// changed here must be changed there as well.
constexpr int kInbox = 601, kWork = 602, kTrash = 603, kTheirs = 604, kJunk = 605, kChild = 606, kArchive = 607;

// The suite shares one running program and one store, seeded once. A test that changes folders has
// to put them back, because others expect exact counts, names and orderings, for example seven
// folder rows and INBOX holding 120 messages.
class FoldersApiTest : public kez::testing::ProgramSuite<FoldersApiTest> {
 protected:
  // Runs once, before the first test. The base class starts the program, then its held messages
  // are dropped, and the store is seeded last, so the counts the tests expect start from Seed
  // alone.
  static void SetUpTestSuite() {
    ProgramSuite::SetUpTestSuite();
    // If the program did not start there is nothing to seed, so program_ is not touched.
    if (!start_error_.empty()) return;
    // Page 1 starts the import of service-held messages into INBOX; these folders hold only
    // what the suite seeds.
    program_->Service().ClearHeldMessages();
    Seed(*program_);
  }

  // Accounts, folders and 120 inbox messages (one conversation each, sent at 1001..1120; every
  // tenth encrypted), 12 of the 30 messages of "Work", and a few searchable subjects.
  static void Seed(ApiProgram& p) {
    // Ids and times go together: inbox message i has id i and time 1000 + i, so 120 is the newest
    // at 1120, and Work's 201..212 are sent at 2201..2212. The folder rows' counters differ from
    // the stored messages: INBOX says 5 unseen while messages 10, 20 and 33 are unread, and Work
    // says 30 while 12 are stored. A test can thus tell which of the two an answer used. Subjects
    // are repeated in three tables and have to agree, which is why the four special subjects are
    // updated in each.
    p.Exec(
        "INSERT INTO email_account (id, email_account_email, email_account_kez_user_id, email_account_is_primary, "
        "email_account_enabled) VALUES (501, 'ada@example.org', 7, 1, 1), (502, 'eve@example.org', 99, 1, 1), "
        "(503, 'ada@second.example', 7, 0, 1);"
        "INSERT INTO email_settings (email_account_id, is_authenticated, incoming_server_host, incoming_server_port) "
        "VALUES (501, 1, '127.0.0.1', 1), (503, 0, '127.0.0.1', 1);"
        "INSERT INTO folder (id, name, full_name, identifier, folder_email_account_id, kez_user_id, mail_count, "
        "unseen, folder_type, ordering, visible, parent_id) VALUES "
        "(601, 'INBOX', 'INBOX', 'inbox-id', 501, 7, 120, 5, 'inbox', 0, 0, 0),"
        "(602, 'Work', 'Work', 'work-id', 501, 7, 30, 0, 'unknown', 6, 1, 0),"
        "(603, 'Trash', 'Trash', 'trash-id', 501, 7, 0, 0, 'trash', 5, 0, 0),"
        "(604, 'INBOX', 'INBOX', 'theirs', 502, 99, 3, 0, 'inbox', 0, 0, 0),"
        "(605, 'Spam', 'Spam', 'spam-id', 501, 7, 0, 0, 'junk', 4, 0, 0),"
        "(606, 'Child', 'Work/Child', 'child-id', 501, 7, 0, 0, 'unknown', 7, 1, 602),"
        "(607, 'archive', 'archive', 'archive-id', 501, 7, 0, 0, 'unknown', 8, 1, 0);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 120) "
        "INSERT INTO kez_email_conversations (id, email_account_id, conversation_id, subject, num_messages) "
        "SELECT i, 501, 'c' || i, 'Subject ' || i, 1 FROM n;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 120) "
        "INSERT INTO email (id, conversation_id, identifier, unique_identifier, folder_id, email_account_id, "
        "time_sent, subject, kez_user_id, message_id, from_personal_string, from_email_address, is_read) "
        "SELECT i, i, 'e' || i, i, 601, 501, 1000 + i, 'Subject ' || i, 7, '<m' || i || '@x>', 'Sender', "
        "'s@example.org', 1 FROM n;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 120) "
        "INSERT INTO kez_email_conversation_folders (conversation_id, email_account_id, folder_id, latest_time_sent) "
        "SELECT i, 501, 601, 1000 + i FROM n;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 120) "
        "INSERT INTO kez_email_data (email_account_id, message_id, time_sent, subject, kez_user_id, "
        "from_personal_string, from_email_address, encrypted_data_file_name) "
        "SELECT 501, '<m' || i || '@x>', 1000 + i, 'Subject ' || i, 7, 'Sender', 's@example.org', "
        "CASE WHEN i % 10 = 0 THEN '/nowhere/enc' || i ELSE '' END FROM n;"
        "UPDATE email SET subject = '50% off' WHERE id = 50; UPDATE email SET subject = '5000 off' WHERE id = 51;"
        "UPDATE email SET subject = 'a_b' WHERE id = 52; UPDATE email SET subject = 'axb' WHERE id = 53;"
        "UPDATE kez_email_conversations SET subject = '50% off' WHERE id = 50;"
        "UPDATE kez_email_conversations SET subject = '5000 off' WHERE id = 51;"
        "UPDATE kez_email_conversations SET subject = 'a_b' WHERE id = 52;"
        "UPDATE kez_email_conversations SET subject = 'axb' WHERE id = 53;"
        "UPDATE kez_email_data SET subject = (SELECT subject FROM email WHERE email.message_id = "
        "kez_email_data.message_id) WHERE email_account_id = 501;"
        "UPDATE email SET is_read = 0 WHERE id IN (10, 20, 33);"
        // Work: the 12 newest of its 30 server messages are stored.
        "WITH RECURSIVE n(i) AS (SELECT 201 UNION ALL SELECT i + 1 FROM n WHERE i < 212) "
        "INSERT INTO kez_email_conversations (id, email_account_id, conversation_id, subject, num_messages) "
        "SELECT i, 501, 'c' || i, 'Work ' || i, 1 FROM n;"
        "WITH RECURSIVE n(i) AS (SELECT 201 UNION ALL SELECT i + 1 FROM n WHERE i < 212) "
        "INSERT INTO email (id, conversation_id, identifier, unique_identifier, folder_id, email_account_id, "
        "time_sent, subject, kez_user_id, message_id, is_read) "
        "SELECT i, i, 'e' || i, i, 602, 501, 2000 + i, 'Work ' || i, 7, '<m' || i || '@x>', 1 FROM n;"
        "WITH RECURSIVE n(i) AS (SELECT 201 UNION ALL SELECT i + 1 FROM n WHERE i < 212) "
        "INSERT INTO kez_email_conversation_folders (conversation_id, email_account_id, folder_id, latest_time_sent) "
        "SELECT i, 501, 602, 2000 + i FROM n;"
        "WITH RECURSIVE n(i) AS (SELECT 201 UNION ALL SELECT i + 1 FROM n WHERE i < 212) "
        "INSERT INTO kez_email_data (email_account_id, message_id, time_sent, subject, kez_user_id) "
        "SELECT 501, '<m' || i || '@x>', 2000 + i, 'Work ' || i, 7 FROM n;"
        // An encrypted message in the trash stays out of the Encrypted folder.
        "INSERT INTO kez_email_conversations (id, email_account_id, conversation_id, subject, num_messages) "
        "VALUES (300, 501, 'c300', 'Binned', 1);"
        "INSERT INTO email (id, conversation_id, identifier, unique_identifier, folder_id, email_account_id, "
        "time_sent, subject, kez_user_id, message_id) VALUES (300, 300, 'e300', 300, 603, 501, 3000, 'Binned', 7, "
        "'<m300@x>');"
        "INSERT INTO kez_email_conversation_folders (conversation_id, email_account_id, folder_id, latest_time_sent) "
        "VALUES (300, 501, 603, 3000);"
        "INSERT INTO kez_email_data (email_account_id, message_id, time_sent, subject, kez_user_id, "
        "encrypted_data_file_name) VALUES (501, '<m300@x>', 3000, 'Binned', 7, '/nowhere/enc300');");
  }

  // A wrong status is recorded as a failure but does not stop the test, and the body is parsed
  // whatever the status was. Cases that expect an empty body therefore use P().Call directly.
  json Get(const std::string& path, int want_status = 200) {
    auto a = P().Call("GET", path);
    EXPECT_EQ(a.status, want_status) << path << ": " << a.body;
    return a.Json();
  }
  // Reads the whole log anew and counts the occurrences of the text. The log keeps growing over
  // the suite, so callers compare with a count taken earlier instead of expecting an absolute
  // number.
  size_t LogCount(const std::string& line) {
    const std::string log = P().Run().Log();
    size_t n = 0;
    // The next search starts one character after the last hit, so the loop moves forward and ends
    // at npos.
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  }
  // Counts the queued check jobs whose input contains the identifier. It goes into the LIKE
  // pattern as it is, so pass plain text without quotes, percent signs or underscores.
  int64_t CheckJobs(const std::string& identifier) {
    return P().Count("SELECT COUNT(*) FROM task WHERE topic = 'CheckEmailTask' AND input LIKE '%" + identifier + "%'");
  }
};

TEST_F(FoldersApiTest, ConversationPagesOfAFolderOf120) {
  // The window follows from page and limit: limit_start is (page - 1) * limit + 1, and limit_end
  // is page * limit capped at the total. Page 3 of 50 gives 101 to 120. Page 5 gives 201 to 120, a
  // start behind the end, which is how a page beyond the folder looks.
  struct Case {
    std::string query;
    size_t rows;
    int first_time, start, end;
    bool previous, next;
    // What remains behind this page, not below zero: 120 - 1 * 50 = 70 for the first case, and 0
    // from page 3 on.
    int next_count;
    // The time of the oldest row on the page, since rows run from newest to oldest: 50 rows from
    // 1120 end at 1071. A page without rows has 0.
    int last_time;
  } cases[] = {
      {"page=1&limit=50", 50, 1120, 1, 50, false, true, 70, 1071},
      {"page=3&limit=50", 20, 1020, 101, 120, true, false, 0, 1001},
      {"page=5&limit=50", 0, 0, 201, 120, true, false, 0, 0},  // beyond the end
      {"", 10, 1120, 1, 10, false, true, 110, 1111},           // no page, no limit: the defaults
      {"page=2&limit=abc", 10, 1110, 11, 20, true, true, 100, 1101},
      {"page=1&limit=100000", 100, 1120, 1, 100, false, true, 20, 1021},  // limit capped at 100
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto j = Get("/api/folders/inbox-id/conversations?" + c.query);
    ASSERT_TRUE(j.contains("conversations"));
    ASSERT_EQ(j["conversations"].size(), c.rows);
    // The page beyond the end has no first row. Indexing the empty array here would add a null
    // element to it instead of reading a time.
    if (c.rows > 0) {
      EXPECT_EQ(j["conversations"][0]["time_sent"], c.first_time);
    }
    const auto& m = j["meta"];
    EXPECT_EQ(m["total"], 120);
    // This is the counter stored in the folder row. Counting the unread inbox messages would give
    // 3.
    EXPECT_EQ(m["unseen"], 5);
    EXPECT_EQ(m["limit_start"], c.start);
    EXPECT_EQ(m["limit_end"], c.end);
    EXPECT_EQ(m["previous_page"], c.previous);
    EXPECT_EQ(m["next_page"], c.next);
    EXPECT_EQ(m["nextMailsCount"], c.next_count);
    EXPECT_EQ(m["lastConversationLastTimeSent"], c.last_time);
    EXPECT_EQ(m["wait_for_more"], false);  // the store holds every message of the inbox
    EXPECT_EQ(m["is_encrypted_folder"], 0);
    EXPECT_EQ(m["folder_type"], "inbox");
    EXPECT_EQ(m["folder"]["id"], kInbox);
  }
}

TEST_F(FoldersApiTest, MessagePagesOfAFolderOf120) {
  // The window is worked out as for conversations: page 4 of 50 starts at 3 * 50 + 1 = 151. A
  // limit of 0 falls back to the default of 10 rows and does not give an empty page.
  struct Case {
    std::string query;
    size_t rows;
    int first_time, start, end;
    bool next;
  } cases[] = {
      {"page=1&limit=50", 50, 1120, 1, 50, true},
      {"page=3&limit=50", 20, 1020, 101, 120, false},
      {"page=4&limit=50", 0, 0, 151, 120, false},
      {"limit=0", 10, 1120, 1, 10, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto j = Get("/api/folders/inbox-id?" + c.query);
    ASSERT_EQ(j["emails"].size(), c.rows);
    if (c.rows > 0) {
      EXPECT_EQ(j["emails"][0]["time_sent"], c.first_time);
    }
    EXPECT_EQ(j["meta"]["total"], 120);
    EXPECT_EQ(j["meta"]["limit_start"], c.start);
    EXPECT_EQ(j["meta"]["limit_end"], c.end);
    EXPECT_EQ(j["meta"]["next_page"], c.next);
    EXPECT_EQ(j["meta"]["wait_for_more"], false);
    EXPECT_EQ(j["meta"]["folder_type"], "inbox");
  }
  // A page number past any folder (the largest a caller can write) is the empty page, not an
  // overflowed, negative offset that would read from the start again.
  for (const std::string route : {"/api/folders/inbox-id", "/api/folders/inbox-id/conversations"}) {
    SCOPED_TRACE(route);
    // The number is the largest signed 64-bit value, so multiplying it by the limit of 50 cannot
    // fit in 64 bits. The request still has to be answered with 200.
    auto a = P().Call("GET", route + "?page=9223372036854775807&limit=50");
    ASSERT_EQ(a.status, 200) << a.body;
    auto j = a.Json();
    // The two routes name their list differently. Comparing with an empty array also fails if the
    // list is missing or null.
    EXPECT_EQ(j[route.ends_with("conversations") ? "conversations" : "emails"], json::array());
    EXPECT_EQ(j["meta"]["next_page"], false);
    // Only a start behind the last message is required, not an exact number. It is read as 64 bits
    // because the value may be too large for an int.
    EXPECT_GT(j["meta"]["limit_start"].get<int64_t>(), 120);
  }
}

// Each searched subject has a neighbour that a LIKE wildcard would also match: "5000 off" beside
// "50% off", and "axb" beside "a_b". One extra row in the result means a character was taken as a
// wildcard.
TEST_F(FoldersApiTest, SearchMatchesPercentAndUnderscoreLiterally) {
  // Returns the subjects in the order of the answer, so the comparison checks order and number as
  // well as text.
  auto subjects = [&](const std::string& path, const char* list) {
    std::vector<std::string> out;
    auto j = Get(path);
    for (const auto& row : j[list]) out.push_back(row.value("subject", ""));
    return out;
  };
  struct Case {
    // Written as it stands in the URL, already percent-encoded: "0%25%20off" searches for "0%
    // off". With the percent sign as a wildcard that would find "5000 off" too.
    std::string search;
    std::vector<std::string> want;
  } cases[] = {{"%25", {"50% off"}}, {"a_b", {"a_b"}}, {"0%25%20off", {"50% off"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.search);
    EXPECT_EQ(subjects("/api/folders/inbox-id/conversations?search=" + c.search, "conversations"), c.want);
    EXPECT_EQ(subjects("/api/folders/inbox-id?search=" + c.search, "emails"), c.want);
  }
  // The search pages count against the folder, not the matches.
  auto conv = Get("/api/folders/inbox-id/conversations?search=a_b");
  EXPECT_EQ(conv["meta"]["total"], 120);
  // A search page leaves the field out altogether, so a reader of the answer must not count on it
  // being there.
  EXPECT_FALSE(conv["meta"].contains("wait_for_more"));
  auto msgs = Get("/api/folders/inbox-id?search=a_b");
  EXPECT_EQ(msgs["meta"]["total"], 120);
  // Counted from the messages: 10, 20 and 33 are unread. None of them matches "a_b", so the search
  // does not narrow this number, and it is not the folder row's 5 either.
  EXPECT_EQ(msgs["meta"]["unseen"], 3);
  EXPECT_FALSE(msgs["meta"].contains("is_encrypted_folder"));
}

TEST_F(FoldersApiTest, UnknownAndForeignAccountsAndFolders) {
  struct Case {
    std::string path;
    int status;
    const char* list;  // the expected empty list of a 200 answer
    // The two routes differ here. For a folder that is not found, the message route says true even
    // for another user's account, while the conversation route says true for account 501, whose
    // login is set up, and false for 502 and 503.
    bool wait_for_more;
  } cases[] = {
      {"/api/folders/inbox-id/conversations?email_account_id=999", 404, nullptr, false},
      {"/api/folders/inbox-id/conversations?email_account_id=abc", 404, nullptr, false},
      // Another user's account and folder: the empty page, telling nothing of that account.
      {"/api/folders/theirs/conversations?email_account_id=502", 200, "conversations", false},
      {"/api/folders/theirs?email_account_id=502", 200, "emails", true},
      {"/api/folders/nothing/conversations", 200, "conversations", true},  // login set up
      {"/api/folders/nothing/conversations?email_account_id=503", 200, "conversations", false},
      {"/api/folders/nothing", 200, "emails", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto a = P().Call("GET", c.path);
    EXPECT_EQ(a.status, c.status) << a.body;
    // A refused request has no body at all, so it must not be parsed as JSON and the list checks
    // are skipped.
    if (c.status != 200) {
      EXPECT_EQ(a.body, "");
      continue;
    }
    auto j = a.Json();
    EXPECT_EQ(j[c.list], json::array());
    // Folder 604 is stored with a mail_count of 3, so a 0 here shows that the other user's counter
    // is not passed on.
    EXPECT_EQ(j["meta"]["total"], 0);
    EXPECT_EQ(j["meta"]["wait_for_more"], c.wait_for_more);
  }
  // This flag tells a folder that does not exist from one that is merely empty, as both come with
  // status 200 and an empty list.
  EXPECT_EQ(Get("/api/folders/nothing")["meta"]["folder_not_found"], true);
}

TEST_F(FoldersApiTest, EncryptedPages) {
  // Twelve encrypted inbox messages; the one in the trash is left out.
  auto conv = Get("/api/folders/encrypted/conversations?limit=5&page=3");
  EXPECT_EQ(conv["meta"]["total"], 12);
  EXPECT_EQ(conv["meta"]["is_encrypted_folder"], 1);
  // Page 3 of 5 starts at 2 * 5 + 1 = 11 and ends at the twelfth and last message instead of at
  // 15.
  EXPECT_EQ(conv["meta"]["limit_start"], 11);
  EXPECT_EQ(conv["meta"]["limit_end"], 12);
  EXPECT_EQ(conv["meta"]["previous_page"], true);
  EXPECT_EQ(conv["meta"]["next_page"], false);
  // Message 33 is unread too but not encrypted, so it does not count here.
  EXPECT_EQ(conv["meta"]["unseen"], 2);  // messages 10 and 20 are unread
  EXPECT_EQ(Get("/api/folders/encrypted/conversations?limit=5")["conversations"].size(), 5u);

  auto msgs = Get("/api/folders/encrypted?page=1");
  EXPECT_EQ(msgs["meta"]["total"], 12);
  EXPECT_EQ(msgs["meta"]["next_page"], true);
  // No limit was given, so the default of 10 applies and two of the twelve are left for page 2.
  ASSERT_EQ(msgs["emails"].size(), 10u);
  // Inbox message 120 is the newest encrypted one. The message in the trash was sent at 3000 and
  // would come first if it were let in.
  EXPECT_EQ(msgs["emails"][0]["time_sent"], 1120);
  EXPECT_EQ(msgs["meta"]["unseen"], 2);
  // Search on the subject, another user's account, an account without encrypted mail.
  struct Case {
    std::string path;
    int total;
  } cases[] = {
      {"/api/folders/encrypted?search=Subject%2010", 2},  // 10 and 100
      {"/api/folders/encrypted/conversations?search=ubject%2011", 1},  // 110
      {"/api/folders/encrypted?email_account_id=502", 0},
      {"/api/folders/encrypted/conversations?email_account_id=502", 0},
      {"/api/folders/encrypted?email_account_id=503", 0},
      {"/api/folders/encrypted/conversations?email_account_id=999", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Get expects 200 in every case, the unknown account 999 included: the Encrypted pages answer
    // it with an empty page, where a stored folder's conversation page answers 404.
    auto j = Get(c.path);
    EXPECT_EQ(j["meta"]["total"], c.total);
    EXPECT_EQ(j["meta"]["is_encrypted_folder"], 1);
    if (c.total == 0) {
      EXPECT_EQ(j["meta"]["unseen"], 0);
      EXPECT_EQ(j["meta"]["limit_end"], 0);
    }
  }
}

TEST_F(FoldersApiTest, PageOneStartsTheCheckAndTheServiceImport) {
  struct Case {
    std::string path;
    std::string identifier;
    // The number of check jobs found right after the single request of the case.
    int jobs;
    // Above zero means that a new visit must show up in the log. The check is for an increase, not
    // for this exact number.
    int visits;
  } cases[] = {
      {"/api/folders/inbox-id/conversations?page=1", "inbox-id", 1, 1},
      {"/api/folders/inbox-id/conversations?page=2", "inbox-id", 0, 0},
      {"/api/folders/inbox-id/conversations", "inbox-id", 0, 0},  // no page: no job
      {"/api/folders/archive-id?page=1", "archive-id", 1, 0},     // not an inbox: the job only
  };
  // The import worker pauses after each request: visits of earlier page-1 requests may still be
  // arriving. Wait until their count has settled.
  for (size_t seen = LogCount("triggered by Folder visit");;) {
    std::this_thread::sleep_for(2s);
    const size_t now = LogCount("triggered by Folder visit");
    // Two seconds without a new line count as settled. Without this wait, a late visit of an
    // earlier test could be taken for one of the cases below.
    if (now == seen) break;
    seen = now;
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Clears the jobs of earlier requests, so that the count belongs to this case's request alone.
    P().Exec("DELETE FROM task WHERE topic = 'CheckEmailTask'");
    // Taken before the request, because the line may already be logged when the answer arrives.
    const size_t visits = LogCount("triggered by Folder visit");
    Get(c.path);
    // Checked without waiting: the job has to be stored by the time the answer is back, whereas
    // the visit runs in the background and is waited for.
    EXPECT_EQ(CheckJobs(c.identifier), c.jobs);
    if (c.visits > 0) {
      EXPECT_TRUE(P().WaitUntil([&] { return LogCount("triggered by Folder visit") > visits; }));
    } else {
      // That something does not happen cannot be waited for, so a late line gets a short time to
      // appear before the count is compared.
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(LogCount("triggered by Folder visit"), visits);
    }
  }
}

TEST_F(FoldersApiTest, ShortLaterPagesWaitForMoreAndPushTheRebuiltPage) {
  // "Work" holds 12 of its 30 messages: page 2 of 10 shows 2 rows and starts the fetch, whose
  // download cannot reach a server here; the rebuilt page is pushed all the same.
  auto conv = Get("/api/folders/work-id/conversations?page=2&limit=10");
  // Of the 12 stored rows the first page takes 10, which leaves 2. The folder row says 30, so more
  // are expected and the answer asks the client to wait.
  EXPECT_EQ(conv["conversations"].size(), 2u);
  EXPECT_EQ(conv["meta"]["wait_for_more"], true);
  // The push comes from the background fetch some time after the answer. It has to be there before
  // back() is called, which is undefined on an empty list.
  ASSERT_TRUE(P().WaitUntil([&] { return !P().Pushes("CONVERSATIONS").empty(); }));
  auto pushed = P().Pushes("CONVERSATIONS").back()["data"];
  EXPECT_EQ(pushed["meta"]["current_page"], 2);
  // The pushed page ends the waiting even though the download brought nothing, so a client is not
  // left waiting for an unreachable server.
  EXPECT_EQ(pushed["meta"]["wait_for_more"], false);
  // The pushed conversation page counts the 12 stored conversations, while the pushed message page
  // below keeps the 30 of the folder row.
  EXPECT_EQ(pushed["meta"]["total"], 12);
  EXPECT_EQ(pushed["conversations"].size(), 2u);
  EXPECT_EQ(pushed["folder"]["id"], kWork);

  auto msgs = Get("/api/folders/work-id?page=2&limit=10");
  EXPECT_EQ(msgs["emails"].size(), 2u);
  EXPECT_EQ(msgs["meta"]["wait_for_more"], true);
  ASSERT_TRUE(P().WaitUntil([&] { return !P().Pushes("EMAILS").empty(); }));
  auto emails = P().Pushes("EMAILS").back()["data"];
  EXPECT_EQ(emails["meta"]["current_page"], 2);
  EXPECT_EQ(emails["meta"]["total"], 30);
  EXPECT_EQ(emails["emails"].size(), 2u);

  // Page 1 short as well, and a full page: no fetch of their own.
  const size_t before = P().Pushes("CONVERSATIONS").size();
  // Twelve rows of 20 make page 1 short, so it says that more is to come, yet it pushes no
  // conversation page.
  EXPECT_EQ(Get("/api/folders/work-id/conversations?page=1&limit=20")["meta"]["wait_for_more"], true);
  EXPECT_EQ(Get("/api/folders/work-id/conversations?page=1&limit=10")["meta"]["wait_for_more"], false);
  // Leaves a background fetch time to push, so that an unchanged count means something.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(P().Pushes("CONVERSATIONS").size(), before);
}

TEST_F(FoldersApiTest, FolderListWithTheVirtualFolderLast) {
  auto j = Get("/api/folders");
  std::vector<std::string> names;
  for (const auto& f : j["folders"]) names.push_back(f["name"]);
  // The order follows the ordering column: 0, 4, 5, 6, 7, 8. Encrypted has no row of its own and
  // is put at the end. The test relies on the other cases leaving these values as seeded.
  EXPECT_EQ(names, (std::vector<std::string>{"INBOX", "Spam", "Trash", "Work", "Child", "archive", "Encrypted"}));
  const auto& virt = j["folders"].back();
  // With no stored row to take it from, the identifier is the MD5 of the name in hex, and the id
  // below is 0.
  EXPECT_EQ(virt["identifier"], kez::Md5Hex("Encrypted"));
  EXPECT_EQ(virt["mail_count"], 12);
  EXPECT_EQ(virt["unseen"], 2);
  EXPECT_EQ(virt["folder_type"], "encrypted");
  EXPECT_EQ(virt["id"], 0);

  // only_parents=1 leaves out Child, whose parent is Work, and the virtual folder as well.
  struct Case {
    std::string query;
    std::vector<std::string> names;
  } cases[] = {
      {"only_parents=1", {"INBOX", "Spam", "Trash", "Work", "archive"}},
      {"email_account_id=503", {}},  // no stored folders: no virtual folder either
      {"email_account_id=502", {}},  // another user's folders are not listed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    std::vector<std::string> got;
    // The answer is kept in a variable of its own. Looping straight over a member of the returned
    // temporary would, before C++23, read it after its destruction.
    const auto listed = Get("/api/folders?" + c.query);
    for (const auto& f : listed["folders"]) got.push_back(f["name"]);
    EXPECT_EQ(got, c.names);
  }
  // A value other than 1 does not switch the filter on: all seven entries come, against five with
  // it.
  EXPECT_GT(Get("/api/folders?only_parents=yes")["folders"].size(), 6u);
}

// Account 501 points to a server that cannot be reached, so these answers have to come from the
// checks and the store alone. That includes the 204 for a rename to the same name under the same
// parent, which needs no server.
TEST_F(FoldersApiTest, ManagementStatusMatrix) {
  const std::string mine = std::to_string(kAccount), theirs = std::to_string(kOtherAccount);
  struct Case {
    std::string method, path;
    // The values are strings with their own length, which lets a case carry a NUL inside a name:
    // built from the bare literal, "nul\0x" would end after "nul" and pass as an ordinary name.
    std::vector<std::pair<std::string, std::string>> form;
    int status;
    std::string description;  // the error body's text; "" for an empty or other body
  } cases[] = {
      {"POST", "/api/folders", {{"name", ""}}, 401, "Folder name is required"},
      {"POST", "/api/folders", {{"name", "X"}, {"email_account_id", theirs}}, 400, ""},
      {"POST", "/api/folders", {{"name", "X"}, {"parent", "nope"}}, 404, "Parent folder not found"},
      {"POST", "/api/folders", {{"name", "X"}, {"parent", "inbox-id"}}, 403, "Invalid parent folder"},
      {"POST", "/api/folders", {{"name", "bad\r\nA1 LOGOUT"}}, 400, "Invalid folder name"},
      {"POST", "/api/folders", {{"name", std::string("nul\0x", 5)}}, 400, "Invalid folder name"},
      {"PUT", "/api/folders/work-id", {{"name", ""}, {"email_account_id", mine}}, 401, "New name is required"},
      {"PUT", "/api/folders/work-id", {{"name", "W"}}, 403, ""},  // no account id: no default
      {"PUT", "/api/folders/theirs", {{"name", "W"}, {"email_account_id", theirs}}, 403, ""},
      {"PUT", "/api/folders/nope", {{"name", "W"}, {"email_account_id", mine}}, 404, ""},
      {"PUT", "/api/folders/work-id", {{"name", "W"}, {"email_account_id", mine}, {"parent", "spam-id"}}, 403,
       "Invalid parent folder"},
      {"PUT", "/api/folders/work-id", {{"name", "Work"}, {"email_account_id", mine}}, 204, ""},  // unchanged
      {"PUT", "/api/folders/child-id", {{"name", "Child"}, {"email_account_id", mine}, {"parent", "work-id"}}, 204, ""},
      {"PUT", "/api/folders/work-id", {{"name", "line\nbreak"}, {"email_account_id", mine}}, 401,
       "Invalid folder name"},
      {"DELETE", "/api/folders/work-id", {}, 403, ""},
      {"DELETE", "/api/folders/nope?email_account_id=" + mine, {}, 404, ""},
      {"PUT", "/api/folders/trash-id/empty_trash", {}, 404, ""},
      {"PUT", "/api/folders/nope/empty_trash", {{"email_account_id", mine}}, 404, ""},
      {"PUT", "/api/folders/spam-id/empty_trash", {{"email_account_id", mine}}, 403, ""},  // junk is not trash
      {"PUT", "/api/folders/inbox-id/empty_trash", {{"email_account_id", mine}}, 403, ""},
      {"PUT", "/api/folders/work-id/expand", {{"expand", "0"}}, 404, ""},
      {"PUT", "/api/folders/nope/expand", {{"email_account_id", mine}}, 404, ""},
      {"PUT", "/api/folders/theirs/expand", {{"email_account_id", theirs}}, 404, ""},
      {"PUT", "/api/folders/reorder", {{"ids", ""}}, 401, "Missing folder ids"},
      {"POST", "/api/folders/map_special_folders", {}, 403, ""},
      {"POST", "/api/folders/map_special_folders", {{"folders[0][identifier]", "nope"}, {"folders[0][folder_type]", "junk"}},
       403, ""},
      {"POST", "/api/folders/map_special_folders", {{"folders[0][identifier]", "theirs"},
                                                    {"folders[0][folder_type]", "junk"}}, 403, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + Form(c.form));
    auto a = P().Call(c.method, c.path, Form(c.form));
    EXPECT_EQ(a.status, c.status) << a.body;
    if (!c.description.empty()) {
      EXPECT_EQ(a.Json()["error"], "Validation");
      EXPECT_EQ(a.Json()["error_description"], c.description);
    } else if (c.status != 200) {
      EXPECT_EQ(a.body, "");
    }
  }
  // Nothing of that changed a stored folder.
  EXPECT_EQ(P().Count("SELECT COUNT(*) FROM folder"), 7);
  // Name and parent are read together, since the PUT cases try both to rename and to move this
  // folder.
  EXPECT_EQ(P().Text("SELECT name || '/' || parent_id FROM folder WHERE id = 602"), "Work/0");
  EXPECT_EQ(P().Text("SELECT folder_type FROM folder WHERE id = 604"), "inbox");
}

// No mail server can be reached here, so success shows that these three actions need the store
// alone. The steps build on each other: the mapping starts from the places the reorder gave.
TEST_F(FoldersApiTest, ExpandReorderAndSpecialRolesStayLocal) {
  auto expanded = P().Call("PUT", "/api/folders/work-id/expand", Form({{"email_account_id", "501"}, {"expand", "0"}}));
  ASSERT_EQ(expanded.status, 200) << expanded.body;
  EXPECT_EQ(expanded.Json()["folder"]["expanded"], 0);
  EXPECT_EQ(P().Count("SELECT expanded FROM folder WHERE id = 602"), 0);

  // Entries that are no number or another user's folder take no place.
  auto reorder = P().Call("PUT", "/api/folders/reorder", Form({{"ids", "607,abc,604,602"}}));
  EXPECT_EQ(reorder.status, 204);
  // Numbering starts at 6, right behind the trash at 5, and skipped entries use up no number: 607
  // gets 6 and 602 gets 7, although two entries stand between them.
  EXPECT_EQ(P().Count("SELECT ordering FROM folder WHERE id = 607"), 6);
  EXPECT_EQ(P().Count("SELECT ordering FROM folder WHERE id = 602"), 7);
  EXPECT_EQ(P().Count("SELECT ordering FROM folder WHERE id = 604"), 0);

  // "archive" takes the junk role: it is hidden at the role's place, and the former junk folder
  // becomes an ordinary visible folder at archive's former place.
  auto mapped = P().Call("POST", "/api/folders/map_special_folders",
                         Form({{"folders[0][identifier]", "archive-id"}, {"folders[0][folder_type]", "junk"},
                               {"folders[1][identifier]", "inbox-id"}, {"folders[1][folder_type]", "inbox"}}));
  EXPECT_EQ(mapped.status, 204);
  EXPECT_EQ(P().Text("SELECT folder_type || ',' || ordering || ',' || visible FROM folder WHERE id = 607"), "junk,4,0");
  // The 6 is the place archive had after the reorder above, not its seeded 8.
  EXPECT_EQ(P().Text("SELECT folder_type || ',' || ordering || ',' || visible FROM folder WHERE id = 605"),
            "unknown,6,1");
  // Mapping a folder to the role it already has leaves its role and place alone.
  EXPECT_EQ(P().Text("SELECT folder_type || ',' || ordering FROM folder WHERE id = 601"), "inbox,0");
  // And back, so the other cases see the seeded roles.
  P().Call("POST", "/api/folders/map_special_folders",
           Form({{"folders[0][identifier]", "spam-id"}, {"folders[0][folder_type]", "junk"}}));
  EXPECT_EQ(P().Text("SELECT folder_type FROM folder WHERE id = 605"), "junk");
  EXPECT_EQ(P().Text("SELECT folder_type FROM folder WHERE id = 607"), "unknown");
  // Mapping the roles back does not undo the reorder: archive would stay at 6 and Work at 7. The
  // seeded places, visibility and expanded flags are therefore written back by hand for the tests
  // that share the store.
  P().Exec("UPDATE folder SET ordering = 8, visible = 1 WHERE id = 607; UPDATE folder SET ordering = 4, visible = 0, "
           "expanded = 1 WHERE id = 605; UPDATE folder SET ordering = 6, expanded = 1 WHERE id = 602");
}

TEST_F(FoldersApiTest, SyncRequestsAFetchOfTheAccount) {
  // The request names no account, so the line also shows that the user's primary account 501 is
  // taken.
  const std::string line = "EmailFetchChannel request taken, user 7 email account 501";
  const size_t before = LogCount(line);
  auto a = P().Call("GET", "/api/folders/sync");
  EXPECT_EQ(a.status, 204);
  EXPECT_EQ(a.body, "");
  // The 204 says only that the request was accepted. It is taken up in the background, so the log
  // line is waited for and compared with the count from before.
  EXPECT_TRUE(P().WaitUntil([&] { return LogCount(line) > before; }));
}

}  // namespace
