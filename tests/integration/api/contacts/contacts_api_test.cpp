// The contact, invitation and profile-link handlers through HTTP against the running program:
// list pages and their counters, contact changes with their service calls and pushes, the
// recipient lookup and address-book import, invitations, and the profile links.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "api_program.h"
#include "pgp/helper.h"

namespace {

using namespace std::chrono_literals;
using kez::testing::ApiProgram;
using kez::testing::Form;
using nlohmann::json;

// Runs HTTP requests against one running program that the cases share, then checks the answer
// together with its side effects: local database rows, requests recorded by the fake service,
// pushes and log lines. A case seeds rows by SQL, sets the service's answers through overrides,
// calls a handler and compares. Since log and request records grow as cases run, counts are
// usually taken before an action and compared afterwards. The current user has two ids, and mixing
// them up breaks seeding: local row 1 in kez_user and friendship, service id 7 in address-book
// marks, accounts, profile links and jobs.
class ContactsApiTest : public kez::testing::ProgramSuite<ContactsApiTest> {
 protected:
  void SetUp() override {
    ProgramSuite::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so without this check
    // the lines below would go on to use a program that did not start.
    if (HasFatalFailure()) return;
    // Background contact imports must not prune the rows a case writes: the service's friend
    // list is unavailable, which stops every import before it stores anything.
    Service().Override("GET", "contacts/friends", 503, R"({"error":"unavailable","error_description":""})");
    program_->ClearContacts();
  }
  // An override that no request used up would otherwise answer a request of the next case. SetUp
  // installs the friends override again for each case.
  void TearDown() override { Service().ClearOverrides(); }

  // A secure contact of the user: local row `id`, service id `kez_id`, with the user's link.
  void AddContact(int64_t id, int64_t kez_id, const std::string& first, const std::string& last,
                  const std::string& email, const std::string& status, const std::string& trust = "") {
    // One call to Exec runs both inserts, so the user row and its link appear together. The link
    // points at the local id and carries the service id too. Arguments are pasted into the SQL
    // text, so they must not contain a single quote.
    P().Exec("INSERT INTO kez_user (id, kez_id, first_name, last_name, primary_email_address, kez_user_status) VALUES (" +
             std::to_string(id) + ", " + std::to_string(kez_id) + ", '" + first + "', '" + last + "', '" + email +
             "', 'active'); INSERT INTO friendship (user_id, friend_user_id, server_friend_user_id, trust_level, "
             "friendship_status) VALUES (1, " + std::to_string(id) + ", " + std::to_string(kez_id) + ", '" + trust +
             "', '" + status + "')");
  }
  void AddEntry(int64_t id, const std::string& first, const std::string& email) {
    // The API shows such an entry as "address_book_contact-" plus this id. The uid is built from
    // the id, so entries with different ids also differ there.
    P().Exec("INSERT INTO address_book_contacts (id, first_name, last_name, primary_email, avatar, uid) VALUES (" +
             std::to_string(id) + ", '" + first + "', 'Book', '" + email + "', '', 'u" + std::to_string(id) + "')");
  }
  void AddTrack(int64_t kez_id, const std::string& email, int invited, int deleted) {
    // Here kez_id is the user who owns the mark, not the contact it is about. Marks are tied to an
    // address rather than to an entry id, so one can exist for an address with no entry, and two
    // users can mark the same address independently.
    P().Exec("INSERT INTO address_book_contact_tracks (primary_email, kez_id, invited, deleted) VALUES ('" + email +
             "', " + std::to_string(kez_id) + ", " + std::to_string(invited) + ", " + std::to_string(deleted) + ")");
  }
  // Also used to read one integer column, such as invited or deleted, from a query that matches a
  // single row.
  int64_t Count(const std::string& sql) { return P().Count(sql); }
  // Contact imports the handlers asked for after that delay, so far.
  size_t DelayedImports(int seconds) {
    // The request is only visible through the log, so this text has to match the program's message
    // exactly. If the wording changes there, the count stays 0 and DelayedImportFollows runs into
    // its timeout.
    const std::string line = "Contact import requested after " + std::to_string(seconds) + " seconds for user 7";
    const std::string log = P().Run().Log();
    size_t n = 0;
    // The search resumes one character after the last hit. The line cannot overlap itself, so each
    // occurrence counts once.
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  }
  bool DelayedImportFollows(int seconds, size_t before) {
    // The wait covers the handler's own delay plus an allowance for a loaded machine. `before`
    // must be read before the request under test: with 2 earlier lines the wait ends at the third,
    // whereas a count taken too late could already include the line being waited for.
    return P().WaitUntil([&] { return DelayedImports(seconds) > before; },
                         std::chrono::seconds(seconds) + kez::testing::kLoadedWait);
  }
  size_t ServiceCalls(const std::string& method, const std::string& path) {
    // Matches the exact path, counting answers that came from an override as well. Comparing with
    // a fixed number such as 1 works only for a path that no earlier step has requested.
    return Service().RequestsTo(method, path).size();
  }
  // Requests other than GET below that path: what a handler changes at the service (the
  // background work only reads).
  size_t ServiceCallsUnder(const std::string& prefix) {
    size_t n = 0;
    // Each comparison adds 0 or 1. With the prefix "contacts/", a POST to plain "contacts" is not
    // counted, because the slash is part of the prefix.
    for (const auto& r : Service().Requests()) n += r.method != "GET" && r.path.starts_with(prefix);
    return n;
  }
};

// ---- list pages ----

struct Seeded {
  // Keeps what was inserted, so that the expected order can be computed here instead of being read
  // back from the program.
  std::string first, last, email;
};

// Seeds five relations of equal size, so a list that let in rows of another relation would show a
// wrong total. The first half checks paging and counters, the second half sorting and search.
TEST_F(ContactsApiTest, RelationListsPageSearchAndSortTheirOwnRows) {
  // 45 contacts per relation; names and addresses in three different orders.
  const std::vector<std::pair<std::string, std::string>> relations = {
      {"friends", "friend"}, {"invited", "invited"}, {"not_invited", "not-invited"},
      {"requested", "requested"}, {"blocked", "blocked"}};
  // Keyed by the route name, which differs from the stored status: "friends" against "friend",
  // "not_invited" against "not-invited".
  std::map<std::string, std::vector<Seeded>> seeded;
  // The id keeps counting across the relations, giving local ids 100 to 324 and service ids 1100
  // to 1324. Starting at 100 stays clear of the user's own row 1.
  int64_t id = 100;
  for (const auto& [route, status] : relations) {
    // The first three letters, "fri", "inv", "not", "req" and "blo", are distinct, so names and
    // addresses do not repeat between relations and a search can aim at one of them.
    std::string prefix = status.substr(0, 3);
    for (int i = 0; i < 45; ++i, ++id) {
      char first[16], last[16], email[40];
      std::snprintf(first, sizeof first, "%s%02d", prefix.c_str(), i);
      // Last names run against the first names: i = 0 gives L44 and i = 44 gives L00.
      std::snprintf(last, sizeof last, "L%02d", 44 - i);
      // 7 and 45 have no common factor, so the 45 values of i produce each number from 0 to 44
      // once: 0 gives 3, 1 gives 10, 6 gives 0. The addresses are therefore unique and in an order
      // that neither name column has.
      std::snprintf(email, sizeof email, "e%02d.%s@example.net", (i * 7 + 3) % 45, prefix.c_str());
      seeded[route].push_back({first, last, email});
      // Three of the friends are fully trusted, two partially.
      std::string trust = status == "friend" && i < 3 ? "full" : status == "friend" && i < 5 ? "partial" : "";
      AddContact(id, 1000 + id, first, last, email, status, trust);
    }
  }

  struct PageCase {
    std::string page;
    size_t rows;
    // Expected limit_start and limit_end, which number the rows from 1 and include both ends.
    int64_t start, end;
    bool previous, next;
  };
  // Pages hold 20 rows. Page 3 starts at 2 * 20 + 1 = 41 and ends at 45, the smaller of 60 and the
  // total, so it has 5 rows. A missing, zero, negative or non-numeric page counts as page 1. Page
  // 4 lies past the end: it still answers, with start 61 above end 45, no rows, and only a
  // previous page.
  const std::vector<PageCase> pages = {
      {"", 20, 1, 20, false, true},   {"0", 20, 1, 20, false, true}, {"-3", 20, 1, 20, false, true},
      {"abc", 20, 1, 20, false, true}, {"2", 20, 21, 40, true, true}, {"3", 5, 41, 45, true, false},
      {"4", 0, 61, 45, true, false}};
  for (const auto& [route, status] : relations) {
    for (const auto& pc : pages) {
      SCOPED_TRACE(route + " page '" + pc.page + "'");
      // An empty page value leaves the parameter out altogether instead of sending "page=" without
      // a value.
      auto a = P().Call("GET", "/api/contacts/" + route + (pc.page.empty() ? "" : "?page=" + pc.page));
      ASSERT_EQ(a.status, 200);
      auto j = a.Json();
      ASSERT_EQ(j["contacts"].size(), pc.rows);
      for (const auto& row : j["contacts"]) EXPECT_EQ(row["friendship_status"], status);
      const auto& m = j["meta"];
      EXPECT_EQ(m["total"], 45);
      EXPECT_EQ(m["limit_start"], pc.start);
      EXPECT_EQ(m["limit_end"], pc.end);
      EXPECT_EQ(m["previous_page"], pc.previous);
      EXPECT_EQ(m["next_page"], pc.next);
      // The three counters do not depend on the list being shown: the blocked list also reports
      // the 3 full and 2 partial friends and the 45 requested contacts.
      EXPECT_EQ(m["fully_trusted"], 3);
      EXPECT_EQ(m["mostly_trusted"], 2);
      EXPECT_EQ(m["requested"], 45);
    }
  }

  // Each sort key, both directions; "DESC" in capitals sorts ascending.
  using Key = std::function<std::string(const Seeded&)>;
  // Each function returns the text its key sorts by. The values are unique within the friends, so
  // there are no ties and the expected order is fully determined. First names are unique already,
  // which is why "name" yields the same order as "first_name".
  const std::vector<std::tuple<std::string, Key>> keys = {
      {"first_name", [](const Seeded& s) { return s.first; }},
      {"last_name", [](const Seeded& s) { return s.last; }},
      {"name", [](const Seeded& s) { return s.first + " " + s.last; }},
      {"email", [](const Seeded& s) { return s.email; }}};
  for (const auto& [key, of] : keys) {
    for (const std::string dir : {"asc", "desc", "DESC"}) {
      SCOPED_TRACE(key + " " + dir);
      // Sorting a copy leaves the seeded order intact for the next key and direction.
      auto expected = seeded["friends"];
      // The init capture gives the lambda its own copy of `of`, a structured binding, which not
      // every compiler lets a lambda capture directly.
      std::sort(expected.begin(), expected.end(), [&, of = of](const Seeded& a, const Seeded& b) {
        return dir == "desc" ? of(a) > of(b) : of(a) < of(b);
      });
      // Asking for the second page shows that sorting comes before paging. Its rows must be
      // elements 20 to 39 of the whole sorted list; sorting only the 20 rows of a page would give
      // different ones.
      auto j = P().Call("GET", "/api/contacts/friends?page=2&order_by=" + key + "&order_dir=" + dir).Json();
      ASSERT_EQ(j["contacts"].size(), 20u);
      for (size_t i = 0; i < 20; ++i) EXPECT_EQ(j["contacts"][i]["first_name"], expected[20 + i].first);
    }
  }

  // A search with blanks around it; the counters count under it too.
  auto j = P().Call("GET", "/api/contacts/friends?q=%20fri1%20").Json();
  // "fri1" matches fri10 to fri19. The friends with a trust level are fri00 to fri04, outside the
  // match, so the trust counter falls to 0, and no requested contact contains the text either.
  EXPECT_EQ(j["meta"]["total"], 10);
  EXPECT_EQ(j["contacts"].size(), 10u);
  EXPECT_EQ(j["meta"]["fully_trusted"], 0);
  EXPECT_EQ(j["meta"]["requested"], 0);
  j = P().Call("GET", "/api/contacts/requested?q=.req@").Json();
  EXPECT_EQ(j["meta"]["total"], 45);
  EXPECT_EQ(j["meta"]["requested"], 45);
  EXPECT_EQ(j["meta"]["fully_trusted"], 0);
  // "_" in the search stands for any one character: fri01, fri11, fri21, fri31, fri41.
  EXPECT_EQ(P().Call("GET", "/api/contacts/friends?q=fri_1").Json()["meta"]["total"], 5);
  // The query decodes to fri%' and no seeded value contains a quote, so the total is 0. If the
  // quote ended the SQL string instead, the statement would fail and there would be no total to
  // read.
  EXPECT_EQ(P().Call("GET", "/api/contacts/friends?q=fri%25%27").Json()["meta"]["total"], 0) << "a quote is data";
}

// The combined list takes friends from the contacts and adds address-book entries, each address
// once. Marks of the current user decide whether an entry reads "invited", "not-invited" or moves
// to the deleted list.
TEST_F(ContactsApiTest, CombinedAndDeletedListsJoinTheAddressBook) {
  // With nothing to list both limits are 0, not 21 as page 2 would otherwise start. previous_page
  // is still true, since it follows from the page number alone.
  auto empty = P().Call("GET", "/api/contacts?page=2");
  ASSERT_EQ(empty.status, 200);
  EXPECT_EQ(empty.Json(), json::parse(R"({"contacts": [], "meta": {"fully_trusted": 0, "mostly_trusted": 0,
      "requested": 0, "total": 0, "limit_start": 0, "limit_end": 0, "previous_page": true, "next_page": false}})"));

  AddContact(100, 1100, "Fay", "Friend", "fay@example.net", "friend", "full");
  AddContact(101, 1101, "Ivo", "Invited", "ivo@example.net", "invited");
  // Rae has no address-book entry. A requested contact does not appear in the combined list and
  // shows up only in the "requested" counter.
  AddContact(102, 1102, "Rae", "Requested", "rae@example.net", "requested");
  AddEntry(1, "fay", "fay@example.net");      // a friend's address: listed once, as the friend
  AddEntry(2, "ivo", "ivo@example.net");      // an invited contact's address: "invited"
  AddEntry(3, "Nia", "nia@example.net");      // the user's mark says invited
  AddEntry(4, "omar", "omar@example.net");    // plain entry
  AddEntry(5, "Del", "del@example.net");      // removed by the user
  AddEntry(6, "Own", "ada@example.org");      // one of the user's own accounts
  AddTrack(7, "nia@example.net", 1, 0);
  AddTrack(7, "del@example.net", 0, 1);
  AddTrack(99, "omar@example.net", 0, 1);  // another user's removal counts only for that user
  // Own accounts are found by service id 7. This row is what keeps entry 6 out of the list.
  P().Exec("INSERT INTO email_account (email_account_kez_user_id, email_account_email) VALUES (7, 'ada@example.org')");

  // Without order_dir the order is ascending. The seeded names mix upper and lower case, so a
  // plain byte comparison would put "Nia" ahead of "ivo".
  auto j = P().Call("GET", "/api/contacts?order_by=first_name").Json();
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& r : j["contacts"]) got.push_back({r["primary_email_address"], r["friendship_status"]});
  // Case-insensitive order over both parts together.
  const std::vector<std::pair<std::string, std::string>> want = {{"fay@example.net", "friend"},
                                                                 {"ivo@example.net", "invited"},
                                                                 {"nia@example.net", "invited"},
                                                                 {"omar@example.net", "not-invited"}};
  EXPECT_EQ(got, want) << j.dump();
  EXPECT_EQ(j["meta"]["total"], 4);
  EXPECT_EQ(j["meta"]["fully_trusted"], 1);
  EXPECT_EQ(j["meta"]["requested"], 1);
  ASSERT_EQ(j["contacts"].size(), 4u);
  // Ids are JSON strings. A contact has its bare local id and an entry has a prefix before its own
  // id, which is how the delete and restore routes can take either kind.
  EXPECT_EQ(j["contacts"][0]["id"], "100");
  EXPECT_EQ(j["contacts"][3]["id"], "address_book_contact-4");
  EXPECT_EQ(j["contacts"][3]["kez_user_status"], "address_book_contact");

  auto d = P().Call("GET", "/api/contacts/deleted").Json();
  // Only Del carries a removal mark of user 7. Omar's mark belongs to user 99, so he stays in the
  // combined list and is missing here.
  ASSERT_EQ(d["contacts"].size(), 1u);
  EXPECT_EQ(d["contacts"][0]["id"], "address_book_contact-5");
  EXPECT_EQ(d["meta"]["total"], 1);
  EXPECT_EQ(d["meta"]["limit_end"], 1);
}

// ---- changes ----

TEST_F(ContactsApiTest, SubmittingContactsChecksEveryEntryBeforeTheService) {
  // These baselines must come before the first request, because the delayed import and the
  // worker's read are compared with them at the very end.
  const size_t before = ServiceCalls("POST", "contacts");
  const size_t imports = DelayedImports(10);
  // The friends list answers 503 throughout the case, but the attempt is still recorded, and the
  // attempt is what the last check looks for.
  const size_t friends_read = ServiceCalls("GET", "contacts/friends");
  struct Case {
    std::string name, form;
    // Part of the expected error text, searched for within the description so that the remaining
    // wording may change.
    std::string description_part;
  };
  // Entries must be numbered from 0 without holes. With entries 0 and 2 the missing entry 1 is
  // reported for its email; the handler neither stops quietly after entry 0 nor skips the hole.
  const std::vector<Case> refused = {
      {"no entries", "", "No contact found"},
      {"gap at entry 1", Form({{"contacts[0][email]", "a@example.net"}, {"contacts[2][email]", "c@example.net"}}),
       "Email"},
      {"bad address", Form({{"contacts[0][email]", "not-an-address"}}), "Must be a valid email address"}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto a = P().Call("POST", "/api/contacts", c.form);
    // A validation refusal of these handlers answers 401, so the status alone does not tell it
    // from a sign-in problem; the "validation_error" code does.
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(a.Json()["error"], "validation_error");
    EXPECT_NE(a.Json()["error_description"].get<std::string>().find(c.description_part), std::string::npos) << a.body;
  }
  // Even the form whose first entry was valid caused no call, so entries are not submitted one at
  // a time while they are being checked.
  EXPECT_EQ(ServiceCalls("POST", "contacts"), before);

  auto ok = P().Call("POST", "/api/contacts",
                     Form({{"contacts[0][email]", "a@example.net"}, {"contacts[0][first_name]", "Al"},
                           {"contacts[1][email]", "b@example.net"}}));
  EXPECT_EQ(ok.status, 202);
  EXPECT_EQ(ok.Json(), json::parse(R"({"submitted": 2})"));
  auto sent = Service().RequestsTo("POST", "contacts");
  // Both entries travel in a single service request.
  ASSERT_EQ(sent.size(), before + 1);
  auto body = json::parse(sent.back().body);
  ASSERT_EQ(body["contacts"].size(), 2u);
  EXPECT_EQ(body["contacts"][0]["email"], "a@example.net");
  EXPECT_EQ(body["contacts"][0]["first_name"], "Al");
  // A field the form leaves out is sent as an empty string, not dropped from the record.
  EXPECT_EQ(body["contacts"][1]["company_name"], "");

  // A service failure passes its status and error record through.
  Service().Override("POST", "contacts", 422, R"({"error":"invalid","error_description":"nope"})", 1);
  // The form is valid, so the refusal can only come from the override, which answers one request.
  // The 422 has to arrive unchanged rather than as the 401 of a local validation error.
  auto refusedByService = P().Call("POST", "/api/contacts", Form({{"contacts[0][email]", "a@example.net"}}));
  EXPECT_EQ(refusedByService.status, 422);
  EXPECT_EQ(refusedByService.Json()["error_description"], "nope");

  // Ten seconds after a submission a full contact import is requested, also after a refusal.
  EXPECT_TRUE(DelayedImportFollows(10, imports));
  // The request reaches the contact worker, which reads the service's lists.
  EXPECT_TRUE(P().WaitUntil([&] { return ServiceCalls("GET", "contacts/friends") > friends_read; }));
}

TEST_F(ContactsApiTest, ReadingAndRefreshingOneContact) {
  // This route takes the service id, 41 for Bob. The refresh further down takes the local id, 100,
  // for the same person.
  auto one = P().Call("GET", "/api/contacts/41");
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(one.Json()["email"], "bob@example.net");
  // Text that is no number is read as 0 and still sent on, so the 404 for "abc" is the service's
  // answer for contact 0. The count shows that the call was made.
  const size_t zero = ServiceCalls("GET", "contacts/0");
  EXPECT_EQ(P().Call("GET", "/api/contacts/abc").status, 404);
  EXPECT_EQ(ServiceCalls("GET", "contacts/0"), zero + 1);

  // The local copy starts with an outdated name, so the later "Bob" can only have come from the
  // service's record.
  AddContact(100, 41, "Old", "Name", "bob@example.net", "friend");
  auto refreshed = P().Call("PUT", "/api/contacts/100/sync_individual");
  EXPECT_EQ(refreshed.status, 204);
  EXPECT_EQ(refreshed.body, "");
  EXPECT_EQ(P().Text("SELECT first_name FROM kez_user WHERE kez_id = 41"), "Bob");
  EXPECT_TRUE(P().WaitUntil(
      [&] {
        // Pushes arrive on their own time and others may come in between, so the wait goes over
        // the whole list again each time. Searching the dumped text avoids relying on the shape of
        // the contacts value.
        for (const auto& e : P().Pushes("CONTACTS")) {
          if (e["data"]["contacts"].dump().find("bob@example.net") != std::string::npos) return true;
        }
        return false;
      }));
  // No local row has this id, so there is no service id to refresh.
  EXPECT_EQ(P().Call("PUT", "/api/contacts/999/sync_individual").status, 404);
}

TEST_F(ContactsApiTest, DeletingContactsAndEntries) {
  AddContact(100, 41, "Bob", "B", "bob@example.net", "friend");
  AddContact(101, 42, "Carol", "C", "carol@example.net", "requested");
  // A service user the current user has no link to (another user's contact on this device).
  P().Exec("INSERT INTO kez_user (id, kez_id, primary_email_address) VALUES (102, 43, 'stranger@example.net')");
  // Ed's entry has no mark yet, while Bob's address has both an entry and an invited mark. The two
  // cover creating a mark and changing an existing one.
  AddEntry(7, "Ed", "ed@example.net");
  AddEntry(8, "Bob", "bob@example.net");
  AddTrack(7, "bob@example.net", 1, 0);

  // Refused before anything reaches the service: own id, an unlinked user, no number, unknown id.
  const size_t deletes = ServiceCallsUnder("contacts/");
  for (const std::string id : {"1", "102", "abc", "999"}) {
    SCOPED_TRACE(id);
    auto a = P().Call("DELETE", "/api/contacts/" + id);
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.body, "");
  }
  // The user's own row and the stranger's row must survive, since removing a contact deletes its
  // kez_user row.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM kez_user WHERE id IN (1, 102)"), 2);
  EXPECT_EQ(ServiceCallsUnder("contacts/"), deletes);

  // An entry, then a contact the service refuses: the entry stays removed, the answer is 404.
  Service().Override("DELETE", "contacts/42", 403, R"({"error":"forbidden","error_description":""})", 1);
  // The ids are handled in the order given, and one list may mix entries and contacts. Nothing is
  // rolled back when a later id fails.
  auto mixed = P().Call("DELETE", "/api/contacts/address_book_contact-7,101");
  EXPECT_EQ(mixed.status, 404);
  // Removing an entry does not delete its row. The handler records a mark with deleted = 1 for
  // user 7, here a new one because Ed had none.
  EXPECT_EQ(Count("SELECT deleted FROM address_book_contact_tracks WHERE kez_id = 7 AND primary_email = 'ed@example.net'"), 1);
  // The local contact is removed only after the service agreed, so a 403 leaves it in place.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM kez_user WHERE id = 101"), 1);

  // A contact whose address is in the address book: the entry loses its invited mark.
  Service().Override("DELETE", "contacts/41", 204, "", 1);
  auto done = P().Call("DELETE", "/api/contacts/100");
  ASSERT_EQ(done.status, 201) << done.body;
  EXPECT_EQ(ServiceCalls("DELETE", "contacts/41"), 1u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM kez_user WHERE id = 100"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM friendship WHERE friend_user_id = 100"), 0);
  EXPECT_EQ(Count("SELECT invited FROM address_book_contact_tracks WHERE primary_email = 'bob@example.net'"), 0);
  auto meta = done.Json()["meta"];
  // Carol is the one still requested, because the service refused her removal earlier in this
  // case.
  EXPECT_EQ(meta["requested"], 1);
  EXPECT_EQ(meta["total"], 1);  // the entry of bob's address, no longer hidden by a contact
  // Bob's entry is the only row left: Ed is marked as removed, and Carol is merely requested,
  // which this list does not show.
  auto listed = P().Call("GET", "/api/contacts").Json();
  ASSERT_EQ(listed["contacts"].size(), 1u);
  EXPECT_EQ(listed["contacts"][0]["friendship_status"], "not-invited");
}

TEST_F(ContactsApiTest, TrustMutualContactsRestoreAndTheCheckJob) {
  AddContact(100, 41, "Bob", "B", "bob@example.net", "friend");
  AddContact(101, 44, "Dan", "D", "dan@example.net", "friend");
  // Read before the first trust change, because the import that follows it is only checked at the
  // end of the case.
  const size_t imports = DelayedImports(5);
  // Dan is Bob's friend too: a mutual contact.
  P().Exec("INSERT INTO friendship (user_id, friend_user_id, friendship_status) VALUES (100, 101, 'friend')");

  struct TrustCase {
    std::string route;
    int service_status;
    int answer;
    // The trust level expected in the friendship row afterwards, whether or not the service
    // agreed.
    std::string stored;
  };
  // The order of the rows matters. The third asks for "full" and is refused, and it must find the
  // "partial" written by the second; a handler that stored the level before asking the service
  // would leave "full".
  const std::vector<TrustCase> trust = {{"trust_full", 204, 204, "full"},
                                        {"trust_partial", 204, 204, "partial"},
                                        {"trust_full", 403, 403, "partial"}};
  for (const auto& t : trust) {
    SCOPED_TRACE(t.route + " " + std::to_string(t.service_status));
    Service().Override("PUT", "contacts/41/" + t.route, t.service_status, t.service_status == 204 ? "" : "{}", 1);
    auto a = P().Call("PUT", "/api/contacts/100/" + t.route);
    EXPECT_EQ(a.status, t.answer);
    EXPECT_EQ(a.body, "");
    EXPECT_EQ(P().Text("SELECT trust_level FROM friendship WHERE user_id = 1 AND friend_user_id = 100"), t.stored);
  }
  // Taken after the three changes above, so it already includes their calls and the next two
  // requests must add none.
  const size_t calls = ServiceCallsUnder("contacts/");
  EXPECT_EQ(P().Call("PUT", "/api/contacts/999/trust_full").status, 404);
  EXPECT_EQ(P().Call("PUT", "/api/contacts/1/trust_full").status, 404);
  EXPECT_EQ(ServiceCallsUnder("contacts/"), calls);

  // The user's own id answers 401 here and an unknown id 404, whereas the trust route answers 404
  // to both.
  EXPECT_EQ(P().Call("GET", "/api/contacts/1/mutual_contacts").status, 401);
  EXPECT_EQ(P().Call("GET", "/api/contacts/999/mutual_contacts").status, 404);
  // Dan qualifies because two links lead to him, one from the user's row 1 and one from Bob's row
  // 100.
  auto mutual = P().Call("GET", "/api/contacts/100/mutual_contacts").Json();
  ASSERT_EQ(mutual["mutual_contacts"].size(), 1u);
  EXPECT_EQ(mutual["mutual_contacts"][0]["primary_email_address"], "dan@example.net");
  EXPECT_EQ(mutual["fingerprint"], "");
  // The key row names its owner by service id 41, while the user row that activates it is found by
  // local id 100. The fingerprint stays empty until active_public_key_id points at the key.
  P().Exec("INSERT INTO pgp_key (id, pgp_key_kez_user_id, pgp_key_email, key_type, purpose, is_active, fingerprint) "
           "VALUES (500, 41, 'bob@example.net', 'public', 'email', 1, 'B0B0FINGER'); "
           "UPDATE kez_user SET active_public_key_id = 500 WHERE id = 100");
  EXPECT_EQ(P().Call("GET", "/api/contacts/100/mutual_contacts").Json()["fingerprint"], "B0B0FINGER");
  // Frees id 500, which the key-check case inserts again into the same database.
  P().Exec("DELETE FROM pgp_key WHERE id = 500");

  // Restore drops the user's own removal mark; another user's mark of the address stays.
  AddEntry(5, "Del", "del@example.net");
  AddEntry(6, "Nom", "nomark@example.net");
  AddTrack(99, "del@example.net", 0, 1);
  AddTrack(7, "del@example.net", 0, 1);
  // The entry exists but has no removal mark, so there is nothing to restore.
  EXPECT_EQ(P().Call("PUT", "/api/contacts/address_book_contact-6/restore").status, 404);
  auto restored = P().Call("PUT", "/api/contacts/address_book_contact-5/restore");
  EXPECT_EQ(restored.status, 201);
  // This total counts the deleted list, where Del was the only entry. The combined list would not
  // be empty, with two friends and two entries present.
  EXPECT_EQ(restored.Json()["meta"]["total"], 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM address_book_contact_tracks WHERE kez_id = 7"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM address_book_contact_tracks WHERE kez_id = 99"), 1);

  // Each sync request queues its own check job.
  const int64_t jobs = Count("SELECT COUNT(*) FROM task WHERE topic = 'CheckContactsTask' AND input LIKE '%\"UserId\":7%'");
  EXPECT_EQ(P().Call("GET", "/api/contacts/sync").status, 204);
  EXPECT_EQ(P().Call("GET", "/api/contacts/sync").status, 204);
  // The count ignores the job's status, so a job that has already finished by now is still
  // included.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM task WHERE topic = 'CheckContactsTask' AND input LIKE '%\"UserId\":7%'"), jobs + 2);

  // Five seconds after a trust change the import is requested, refused or not.
  EXPECT_TRUE(DelayedImportFollows(5, imports));
}

// ---- recipient lookup and the address book ----

TEST_F(ContactsApiTest, LookupAndTheAddressBookImport) {
  EXPECT_EQ(P().Call("GET", "/api/contacts/lookup?q=%20%20").Json(), json::parse(R"({"contacts": []})"));
  for (int i = 0; i < 30; ++i) AddEntry(10 + i, "Look" + std::to_string(i), "look" + std::to_string(i) + "@example.net");
  auto many = P().Call("GET", "/api/contacts/lookup?q=LOOK").Json();
  // The lookup returns at most 25 of the 30 matches, and upper-case "LOOK" finds the lower-case
  // addresses and mixed-case names.
  ASSERT_EQ(many["contacts"].size(), 25u);
  EXPECT_EQ(many["contacts"][0]["kez_user_status"], "address_book_contact");

  // Contact checks queued by earlier cases run an import of their own, which would end the
  // "allowed until the next import" below: they finish first.
  ASSERT_TRUE(P().WaitUntil(
      [&] {
        return Count("SELECT COUNT(*) FROM task WHERE topic = 'CheckContactsTask' "
                     "AND status IN ('pending', 'running')") == 0;
      })) << P().Text("SELECT group_concat(topic || ':' || status || ':' || worker_id || ':' || created, ' ') FROM task");
  // Permission states: never answered, then a refused sign-in counts as allowed until the next import.
  EXPECT_EQ(P().Call("GET", "/api/contacts/is_address_book_allowed").Json(), json::parse(R"({"result": 0})"));
  // Without a code the request is refused with 422 and its own error wording, unlike the 401
  // "validation_error" of the contact and invitation forms.
  auto missing = P().Call("POST", "/api/contacts/import_oauth_contacts", Form({{"oauth_service", "microsoft"}}));
  EXPECT_EQ(missing.status, 422);
  EXPECT_EQ(missing.Json(), json::parse(R"({"error": "Validation Error",
      "error_description": "oauth provider or oauth code is missing"})"));
  // The failed exchange answers result 0, yet the permission state below turns to 1. The two
  // results mean different things: the outcome of this import and the remembered permission.
  auto refused = P().Call("POST", "/api/contacts/import_oauth_contacts",
                          Form({{"oauth_service", "microsoft"}, {"oauth_code", "not-a-code"}}));
  EXPECT_EQ(refused.Json(), json::parse(R"({"result": 0})"));
  EXPECT_EQ(P().Call("GET", "/api/contacts/is_address_book_allowed").Json(), json::parse(R"({"result": 1})"));
  // Without a stored grant the forced import finds the permission not granted.
  EXPECT_EQ(P().Call("GET", "/api/contacts/address_book").Json(), json::parse(R"({"result": 0})"));
  // The forced import above has corrected the remembered state from 1 back to 0.
  EXPECT_EQ(P().Call("GET", "/api/contacts/is_address_book_allowed").Json(), json::parse(R"({"result": 0})"));

  // A code sent back with a state this program never issued is not exchanged.
  const size_t exchanges = P().OAuth().RequestsTo("POST", "token").size();
  auto code = P().ProviderCode(ApiProgram::kCallback);
  // An empty code would be refused by the missing-code check, and the state check would not be
  // reached at all.
  ASSERT_FALSE(code.empty());
  auto forged = P().Call("POST", "/api/contacts/import_oauth_contacts",
                         Form({{"oauth_service", "microsoft"}, {"oauth_code", code}, {"state", "forged-state"}}));
  EXPECT_EQ(forged.Json(), json::parse(R"({"result": 0})"));
  EXPECT_EQ(P().OAuth().RequestsTo("POST", "token").size(), exchanges);

  // A granted sign-in stores the grant and imports the provider's address book at once.
  code = P().ProviderCode(ApiProgram::kCallback);
  auto granted = P().Call("POST", "/api/contacts/import_oauth_contacts",
                          Form({{"oauth_service", "microsoft"}, {"oauth_code", code}}));
  EXPECT_EQ(granted.Json(), json::parse(R"({"result": 1})")) << granted.body;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM contact_permission_oauth_settings WHERE kez_id = 7"), 1);
  // These three addresses come from the provider's address book. The case seeded none of them, so
  // they prove that the import stored its entries before the answer was sent.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM address_book_contacts WHERE primary_email IN "
                  "('ann@example.net', 'bo@example.net', 'cy@example.net')"),
            3);
  // Entries the provider no longer lists are gone.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM address_book_contacts WHERE primary_email LIKE 'look%'"), 0);
  EXPECT_EQ(P().Call("GET", "/api/contacts/is_address_book_allowed").Json(), json::parse(R"({"result": 1})"));
  EXPECT_EQ(P().Call("GET", "/api/contacts/address_book").Json(), json::parse(R"({"result": 1})"));
  EXPECT_TRUE(P().WaitUntil([&] { return !P().Pushes("ADDRESS_BOOK_CONTACT_PERMISSION_STATUS").empty(); }));
  // The lookup finds an imported entry right away, without waiting for background work.
  auto found = P().Call("GET", "/api/contacts/lookup?q=cy").Json();
  ASSERT_EQ(found["contacts"].size(), 1u);
  EXPECT_EQ(found["contacts"][0]["primary_email_address"], "cy@example.net");
  // No code or token value reaches the log.
  EXPECT_EQ(P().Run().Log().find(code), std::string::npos);
}

// A key can come from three places: a friend's stored key, the service's directory, or the message
// being replied to. The single-address and list routes are checked against the same seeded data.
TEST_F(ContactsApiTest, KeyChecksForFriendsStrangersAndReplyParents) {
  // Bob is a friend with an active key stored here; Carol's key is in the service's directory.
  AddContact(100, 41, "Bob", "B", "bob@example.net", "friend");
  // Account and key belong to service id 41, while the contact row with local id 100 points at the
  // active key. The stored content is plain text and still counts, so the local check does not
  // parse it.
  P().Exec("INSERT INTO email_account (email_account_kez_user_id, email_account_email) VALUES (41, 'bob@example.net'); "
           "INSERT INTO pgp_key (id, pgp_key_kez_user_id, pgp_key_email, key_type, purpose, is_active, content) "
           "VALUES (500, 41, 'bob@example.net', 'public', 'email', 1, 'BOB-LOCAL-KEY'); "
           "UPDATE kez_user SET active_public_key_id = 500 WHERE id = 100");
  std::vector<kez::pgp::PGPKeyUid> uids{{"Carol", "", "carol@example.net"}};
  auto carol = kez::pgp::helper::GenerateKey(kez::pgp::ToJson(uids), "", "rsa", 2048);
  // The result may hold an error instead of a key, so the case must stop here before the next line
  // dereferences it.
  ASSERT_TRUE(carol) << carol.error().message;
  Service().SetContactKeyContent(42, (*carol)["PublicKey"]);
  // A reply parent in the user's account: its sender sam has no key, lia's row carries one.
  P().Exec("INSERT INTO email_account (id, email_account_kez_user_id, email_account_email) VALUES (900, 7, 'ada@example.org'); "
           "INSERT INTO email (email_account_id, message_id, kez_message_id) VALUES (900, '<p1@x>', 'S-PLAIN'), "
           "(900, '<p2@x>', 'S-SYM'); "
           "INSERT INTO kez_email_data (email_account_id, message_id, kez_api_encrypted_message_type) VALUES "
           "(900, '<p1@x>', ''), (900, '<p2@x>', 'symmetric'); "
           "INSERT INTO email_user (id, email_user_email_address) VALUES (801, 'sam@p.org'), (802, 'lia@p.org'); "
           "INSERT INTO recipient_email (email_user_id, message_id, recipient_type, public_key_content) VALUES "
           "(801, '<p1@x>', 'From', ''), (802, '<p1@x>', 'To', 'LIA-KEY'), (801, '<p2@x>', 'From', ''), "
           "(802, '<p2@x>', 'To', '')");
  // The same recipient key on a message of another user of this device lends nothing.
  P().Exec("INSERT INTO email_account (id, email_account_kez_user_id, email_account_email) VALUES (901, 99, 'zoe@z.org'); "
           "INSERT INTO email (email_account_id, message_id, kez_message_id) VALUES (901, '<p3@x>', 'S-FOREIGN'); "
           "INSERT INTO recipient_email (email_user_id, message_id, recipient_type, public_key_content) VALUES "
           "(802, '<p3@x>', 'To', 'LIA-KEY')");

  EXPECT_EQ(P().Call("GET", "/api/contacts/has_public_key?email=bob%40example.net").Json(),
            json::parse(R"({"has_public_key": 1})"));
  size_t asked = 0;
  // This has to run before Carol is looked up, because her key comes from the directory and would
  // raise the count.
  for (const auto& r : Service().Requests()) asked += r.path.find("/public_key") != std::string::npos;
  EXPECT_EQ(asked, 0u) << "a friend's stored key needs no directory call";
  struct One {
    std::string query;
    int status;
    // An empty string means that the answer must have no body.
    std::string body;
  };
  // Carol has no contact row here, so her hit comes from the directory alone. Sam is the sender of
  // the parent message, but his recipient row holds no key and the message is not
  // password-protected, so being a participant does not help him.
  const std::vector<One> single = {{"", 404, ""},
                                   {"email=carol%40example.net", 200, R"({"has_public_key": 1})"},
                                   {"email=nobody%40example.net", 404, ""},
                                   {"email=sam%40p.org&kez_message_id=S-PLAIN", 404, ""}};
  for (const auto& c : single) {
    SCOPED_TRACE(c.query);
    auto a = P().Call("GET", "/api/contacts/has_public_key?" + c.query);
    EXPECT_EQ(a.status, c.status);
    // Parsing an empty text as JSON throws, so an expected empty body is compared as plain text.
    if (c.body.empty()) {
      EXPECT_EQ(a.body, "");
    } else {
      EXPECT_EQ(a.Json(), json::parse(c.body));
    }
  }

  // This route answers has_public_key as a boolean, where the single-address route answers the
  // number 1. With no addresses at all the answer leaves out email_addresses_data.
  struct Many {
    std::string name, query, answer;
  };
  // "friend" here means that a key or shared password covers the address, not friendship: Carol
  // gets it without being a contact. One uncovered address makes has_public_key false. A trailing
  // comma adds an empty address, which counts as uncovered. For a password-protected parent the
  // rule is all or none: with sam and lia, both participants, both are covered; with sam and the
  // stranger eve, sam loses his status too.
  const std::vector<Many> lists = {
      {"nothing", "", R"({"has_public_key": false})"},
      {"local and directory keys", "to=bob%40example.net&cc=carol%40example.net",
       R"({"has_public_key": true, "email_addresses_data": {"to": [{"email_address": "bob@example.net",
           "kez_user_status": "friend"}], "cc": [{"email_address": "carol@example.net", "kez_user_status": "friend"}],
           "bcc": []}})"},
      {"a longer address ending with another", "to=bob%40example.net&cc=notbob%40example.net",
       R"({"has_public_key": false, "email_addresses_data": {"to": [{"email_address": "bob@example.net",
           "kez_user_status": "friend"}], "cc": [{"email_address": "notbob@example.net", "kez_user_status": "non_kez"}],
           "bcc": []}})"},
      {"trailing comma", "to=bob%40example.net%2C",
       R"({"has_public_key": false, "email_addresses_data": {"to": [{"email_address": "bob@example.net",
           "kez_user_status": "friend"}, {"email_address": "", "kez_user_status": "non_kez"}], "cc": [], "bcc": []}})"},
      {"key from the parent's recipient row", "to=lia%40p.org&bcc=sam%40p.org&kez_message_id=S-PLAIN",
       R"({"has_public_key": false, "email_addresses_data": {"to": [{"email_address": "lia@p.org",
           "kez_user_status": "friend"}], "cc": [], "bcc": [{"email_address": "sam@p.org", "kez_user_status": "non_kez"}]}})"},
      {"another user's message is no parent", "to=lia%40p.org&kez_message_id=S-FOREIGN",
       R"({"has_public_key": false, "email_addresses_data": {"to": [{"email_address": "lia@p.org",
           "kez_user_status": "non_kez"}], "cc": [], "bcc": []}})"},
      {"reply to a password-protected message's participants", "to=sam%40p.org&cc=lia%40p.org&kez_message_id=S-SYM",
       R"({"has_public_key": true, "email_addresses_data": {"to": [{"email_address": "sam@p.org",
           "kez_user_status": "friend"}], "cc": [{"email_address": "lia@p.org", "kez_user_status": "friend"}], "bcc": []}})"},
      {"a stranger on a password-protected reply", "to=sam%40p.org&cc=eve%40p.org&kez_message_id=S-SYM",
       R"({"has_public_key": false, "email_addresses_data": {"to": [{"email_address": "sam@p.org",
           "kez_user_status": "non_kez"}], "cc": [{"email_address": "eve@p.org", "kez_user_status": "non_kez"}], "bcc": []}})"}};
  for (const auto& c : lists) {
    SCOPED_TRACE(c.name);
    auto a = P().Call("GET", "/api/contacts/has_public_keys?" + c.query);
    // Missing keys are reported in the body, so the status stays 200 where the single-address
    // route answers 404.
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.Json(), json::parse(c.answer)) << a.body;
  }
}

// ---- invitations ----

TEST_F(ContactsApiTest, InvitationsMarkTheAddressBookAndAnswerInOrder) {
  // Ann starts without a mark and Bo with one whose invited flag is 0, so the case covers both
  // adding a mark and updating one.
  AddEntry(1, "Ann", "ann@example.net");
  AddEntry(2, "Bo", "bo@example.net");
  AddTrack(7, "bo@example.net", 0, 0);

  const size_t imports = DelayedImports(20);
  auto none = P().Call("POST", "/api/invitations");
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.Json(), json::parse(R"({"error": "validation_error", "error_description": "No invitation found"})"));

  // Entry 1 is missing: the first entry's mark is written, nothing is sent.
  const size_t sends = ServiceCalls("POST", "invites");
  auto gap = P().Call("POST", "/api/invitations",
                      Form({{"invites[0][email]", "ann@example.net"}, {"invites[2][email]", "bo@example.net"}}));
  // The marks are written while the form is still being read, so the refusal leaves Ann marked as
  // invited. Submitting contacts works differently and calls the service only after checking the
  // whole form.
  EXPECT_EQ(gap.status, 401);
  EXPECT_EQ(ServiceCalls("POST", "invites"), sends);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM address_book_contact_tracks WHERE kez_id = 7 AND primary_email = "
                  "'ann@example.net' AND invited = 1 AND deleted = 0"),
            1);

  // Marks are written before the call: a new one for ann is not added twice, bo's existing one is set.
  Service().Override("POST", "invites", 503, R"({"error":"down","error_description":""})", 1);
  auto down = P().Call("POST", "/api/invitations",
                       Form({{"invites[0][email]", "bo@example.net"}, {"invites[1][email]", "zed@example.net"}}));
  // The service's 503 is passed through, and Bo's mark remains although no invitation went out.
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(Count("SELECT invited FROM address_book_contact_tracks WHERE kez_id = 7 AND primary_email = 'bo@example.net'"), 1);
  // Zed is not in the address book, and only addresses found there get a mark.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM address_book_contact_tracks WHERE primary_email = 'zed@example.net'"), 0);
  auto sent = P().Call("POST", "/api/invitations", Form({{"invites[0][email]", "ann@example.net"}}));
  EXPECT_EQ(sent.status, 202);
  EXPECT_EQ(sent.Json(), json::parse(R"({"submitted": 1})"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM address_book_contact_tracks WHERE primary_email = 'ann@example.net'"), 1);

  // Answers: Bob (41) is a friend, Rae (61) has a pending invitation at the service.
  AddContact(100, 41, "Bob", "B", "bob@example.net", "friend");
  AddContact(101, 61, "Rae", "R", "rae@example.net", "requested");
  // A user row without a friendship row, for the declined id 102 below.
  P().Exec("INSERT INTO kez_user (id, kez_id, primary_email_address) VALUES (102, 43, 'stranger@example.net')");
  const size_t calls = ServiceCallsUnder("invites/");
  for (const std::string route : {"accept", "decline", "block"}) {
    // Missing, non-numeric, unknown and own id, tried on each of the three routes, twelve requests
    // in all. They share one baseline, so a single call to the service would show up after the
    // loops.
    for (const std::string id : {"", "abc", "999", "1"}) {
      SCOPED_TRACE(route + " id '" + id + "'");
      auto a = P().Call("PUT", "/api/invitations/" + route + "?id=" + id);
      EXPECT_EQ(a.status, 404);
      EXPECT_EQ(a.body, "");
    }
  }
  // A decline removes the contact with all its data, so an unlinked user is refused.
  EXPECT_EQ(P().Call("PUT", "/api/invitations/decline?id=102").status, 404);
  EXPECT_EQ(ServiceCallsUnder("invites/"), calls);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM kez_user WHERE id IN (1, 102)"), 2);

  // The service refuses bob (no pending invitation), even with 200: the answer is 404.
  EXPECT_EQ(P().Call("PUT", "/api/invitations/block?id=100").status, 404);
  // Only 204 counts as the service's agreement. A 200 is treated as a refusal, so Bob's local
  // status must stay "friend".
  Service().Override("PUT", "invites/41/block", 200, "{}", 1);
  EXPECT_EQ(P().Call("PUT", "/api/invitations/block?id=100").status, 404);
  EXPECT_EQ(P().Text("SELECT friendship_status FROM friendship WHERE friend_user_id = 100"), "friend");

  Service().Override("PUT", "invites/61/block", 204, "", 1);
  // The id and the search come in the form body here, while the earlier calls put the id in the
  // query string; the handler reads both.
  auto blocked = P().Call("PUT", "/api/invitations/block", Form({{"id", "101"}, {"q", "rae"}}));
  ASSERT_EQ(blocked.status, 201) << blocked.body;
  EXPECT_EQ(P().Text("SELECT friendship_status FROM friendship WHERE friend_user_id = 101"), "blocked");
  // The counters count under the request's search: only Rae matches, and she is no longer requested.
  EXPECT_EQ(blocked.Json()["meta"], json::parse(R"({"fully_trusted": 0, "mostly_trusted": 0, "requested": 0, "total": 0})"));
  // Twenty seconds after an invitation the import is requested, even after a failed call.
  EXPECT_TRUE(DelayedImportFollows(20, imports));
}

TEST_F(ContactsApiTest, AcceptAndDeclineMirrorTheServiceAnswer) {
  // Builds a service record whose first name includes the id, such as "Req61", so that a refreshed
  // row can be told from the seeded one.
  auto requested = [&](long long id, const std::string& email) {
    return kez::fakes::FakeService::ContactRecord(id, email, "Req" + std::to_string(id), "friends");
  };
  // Only 61 is on the service's accepted list, which is where the fresh data for that contact
  // comes from.
  Service().SetContactList("friends_accepted", "[" + requested(61, "r61@example.net") + "]");
  AddContact(100, 61, "Old", "Name", "r61@example.net", "requested");
  AddContact(101, 62, "Two", "T", "r62@example.net", "requested");
  AddContact(102, 63, "Three", "T", "r63@example.net", "requested");

  // The list goes in order: 61 is accepted and read again, 62 is refused and ends the request.
  Service().Override("PUT", "invites/61/accept", 204, "", 1);
  auto partly = P().Call("PUT", "/api/invitations/accept?id=100,101,102");
  EXPECT_EQ(partly.status, 404);
  EXPECT_EQ(partly.body, "");
  // The new name shows that the handler read the contact again after accepting it, and that this
  // stays although the whole request answered 404.
  EXPECT_EQ(P().Text("SELECT first_name FROM kez_user WHERE kez_id = 61"), "Req61");
  EXPECT_EQ(ServiceCalls("PUT", "invites/62/accept"), 1u);
  // The refusal of 62 ended the list, so 63 was never tried and is still requested below.
  EXPECT_EQ(ServiceCalls("PUT", "invites/63/accept"), 0u);

  Service().Override("PUT", "invites/62/decline", 204, "", 1);
  auto declined = P().Call("PUT", "/api/invitations/decline?id=101");
  EXPECT_EQ(declined.status, 201);
  // Declining removes both the user row and the link, but only after the service answered 204.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM kez_user WHERE id = 101"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM friendship WHERE friend_user_id = 101"), 0);
  EXPECT_EQ(declined.Json()["meta"]["total"], 1);  // the accepted friend; 63 is still requested
  EXPECT_EQ(declined.Json()["meta"]["requested"], 1);
}

// ---- profile links ----

TEST_F(ContactsApiTest, SitesPassThroughAndProviderLinks) {
  auto listed = P().Call("GET", "/api/sites");
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(listed.Json()["sites"][0]["id"], 21);
  // Listing has a side effect: it copies the service's links into social_media under the user's
  // service id. The later mirror checks depend on this row.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM social_media WHERE kez_user_id = 7 AND server_id = 21"), 1);

  const size_t posts = ServiceCalls("POST", "sites");
  auto invalid = P().Call("POST", "/api/sites", Form({{"site_type", "github"}}));
  EXPECT_EQ(invalid.status, 401);
  EXPECT_EQ(invalid.Json()["error"], "validation_error");
  // The form lacks profile_url and is refused locally, before any request to the service.
  EXPECT_EQ(ServiceCalls("POST", "sites"), posts);
  auto added = P().Call("POST", "/api/sites", Form({{"site_type", "github"}, {"profile_url", "https://gh.example/ada"}}));
  EXPECT_EQ(added.status, 201);
  // The service assigns this id, and the change, read and delete requests below all use it.
  const int64_t gh = added.Json()["site"]["id"];
  EXPECT_EQ(added.Json()["site"]["profile_url"], "https://gh.example/ada");
  // Pass-through changes leave the mirror alone until the next listing.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM social_media WHERE site_type = 'github'"), 0);
  auto put = P().Call("PUT", "/api/sites/" + std::to_string(gh),
                      Form({{"site_type", "github"}, {"profile_url", "https://gh.example/ada2"}}));
  EXPECT_EQ(put.status, 204);
  EXPECT_EQ(put.body, "");
  EXPECT_EQ(P().Call("GET", "/api/sites/" + std::to_string(gh)).Json()["site"]["profile_url"], "https://gh.example/ada2");
  EXPECT_EQ(P().Call("GET", "/api/sites/abc").status, 404);
  // As with contacts, "abc" is read as 0 and passed on, so the 404 comes from the service.
  EXPECT_EQ(ServiceCalls("GET", "sites/0"), 1u);
  auto gone = P().Call("DELETE", "/api/sites/" + std::to_string(gh));
  EXPECT_EQ(gone.status, 204);
  // Deleting the same link twice shows that the service's 404 is passed through with an empty
  // body.
  auto unknown = P().Call("DELETE", "/api/sites/" + std::to_string(gh));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "");

  // LinkedIn: a refused code answers the "oauth2" body; a good one adds the link, then updates it.
  EXPECT_EQ(P().Call("POST", "/api/sites/linkedin").status, 401);
  auto bad = P().Call("POST", "/api/sites/linkedin", Form({{"code", "no-such-code"}}));
  EXPECT_EQ(bad.status, 401);
  EXPECT_EQ(bad.Json()["error"], "oauth2");
  auto code = P().ProviderCode(ApiProgram::kCallback);
  auto li = P().Call("POST", "/api/sites/linkedin", Form({{"code", code}}));
  ASSERT_EQ(li.status, 201) << li.body;
  EXPECT_EQ(li.Json()["site"]["site_type"], "linkedin");
  EXPECT_EQ(li.Json()["site"]["profile_url"], "https://www.linkedin.example/in/olive");
  const int64_t li_id = li.Json()["site"]["id"];
  // Unlike the plain add above, the LinkedIn sign-in writes its link to the mirror immediately.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM social_media WHERE site_type = 'linkedin' AND server_id = " + std::to_string(li_id)), 1);
  // A fresh code is fetched for the second sign-in instead of reusing the one already exchanged.
  code = P().ProviderCode(ApiProgram::kCallback);
  auto again = P().Call("POST", "/api/sites/linkedin", Form({{"code", code}}));
  EXPECT_EQ(again.status, 201);
  EXPECT_EQ(again.Json()["site"]["id"], li_id);
  // The second sign-in finds the existing LinkedIn link and changes it with a PUT, which is why
  // the id stays the same and no duplicate appears.
  EXPECT_EQ(ServiceCalls("PUT", "sites/" + std::to_string(li_id)), 1u);
  EXPECT_EQ(P().Run().Log().find(code), std::string::npos);

  // Twitter: the bare request token, then the verified account's profile page updates link 21.
  auto link = P().Call("GET", "/api/sites/twitter_auth_url").Json();
  const std::string token = link["oauth_token"];
  ASSERT_FALSE(token.empty());
  // The answer must hold the token by itself, not an address with the token inside it.
  EXPECT_EQ(token.find("http"), std::string::npos);
  // A token without a verifier is refused as an incomplete form. The wrong verifier in the next
  // request gets as far as the provider step and answers "oauth2" instead.
  EXPECT_EQ(P().Call("POST", "/api/sites/twitter", Form({{"oauth_token", token}})).status, 401);
  auto wrong = P().Call("POST", "/api/sites/twitter", Form({{"oauth_token", token}, {"oauth_verifier", "wrong"}}));
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.Json()["error"], "oauth2");
  // The flow starts over with a new request token after the failed attempt.
  const std::string token2 = P().Call("GET", "/api/sites/twitter_auth_url").Json()["oauth_token"];
  auto tw = P().Call("POST", "/api/sites/twitter",
                     Form({{"oauth_token", token2}, {"oauth_verifier", kez::fakes::FakeOAuth::kTwitterVerifier}}));
  ASSERT_EQ(tw.status, 201) << tw.body;
  // The link keeps id 21 from the first listing, so the sign-in updated the existing Twitter link
  // and did not add another.
  EXPECT_EQ(tw.Json()["site"], json::parse(R"({"id": 21, "site_type": "twitter", "profile_url": "https://twitter.example/olive"})"));
  EXPECT_EQ(P().Text("SELECT profile_url FROM social_media WHERE server_id = 21"), "https://twitter.example/olive");
  // Read once the whole sign-in is over, so the log covers each step that handled the token and
  // the verifier.
  const std::string log = P().Run().Log();
  EXPECT_EQ(log.find(kez::fakes::FakeOAuth::kTwitterVerifier), std::string::npos);
  EXPECT_EQ(log.find(token2), std::string::npos);
}

}  // namespace
