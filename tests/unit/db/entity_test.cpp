// The access family on a real SQLite file: list queries, errors, caps, schema growth, concurrency.
#include <gtest/gtest.h>

#include <filesystem>
#include <condition_variable>
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>

#include "db/column_fill.h"
#include "db/entity.h"
#include "util/files.h"

namespace kez::db {
namespace {

struct Gadget {
  int64_t Id = 0;
  std::string Name;
  int64_t Weight = 0;
  bool Active = false;
  std::string Theme;
  static const db::Table<Gadget>& Table() {
    static const auto t = db::Table<Gadget>("gadget")
                              .Col("Id", &Gadget::Id)
                              .Col("Name", &Gadget::Name, {.size = 128})
                              .Col("Weight", &Gadget::Weight)
                              .Col("Active", &Gadget::Active)
                              .Col("Theme", &Gadget::Theme, {.def = Value(std::string("light"))});
    return t;
  }
};

// The same table as an older program version knew it: no Weight, Active or Theme yet.
struct OldGadget {
  int64_t Id = 0;
  std::string Name;
  static const db::Table<OldGadget>& Table() {
    static const auto t = db::Table<OldGadget>("gadget").Col("Id", &OldGadget::Id).Col("Name", &OldGadget::Name);
    return t;
  }
};

struct NameWeight {
  std::string Name;
  int64_t Total = 0;
  static const db::Table<NameWeight>& Table() {
    static const auto t = db::Table<NameWeight>("").Col("Name", &NameWeight::Name).Col("Total", &NameWeight::Total);
    return t;
  }
};

class EntityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("kez-db-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    Close();
    ASSERT_TRUE(Open(dir_ / "t.sqlite"));
  }
  void TearDown() override {
    Close();
    std::filesystem::remove_all(dir_);
  }
  void MakeGadgets(int n) {
    ASSERT_TRUE(Register(Gadget::Table()));
    ASSERT_TRUE(SyncSchema());
    ASSERT_TRUE(Exec("BEGIN"));
    for (int i = 1; i <= n; ++i) {
      Gadget g{0, "g" + std::to_string(i), i % 7, i % 2 == 0, "dark"};
      ASSERT_TRUE(Add(g));
    }
    ASSERT_TRUE(Exec("COMMIT"));
  }
  std::filesystem::path dir_;
};

TEST_F(EntityTest, AddReadUpdateDelete) {
  MakeGadgets(0);
  Gadget g{0, "first", 3, true, ""};
  auto id = Add(g);
  ASSERT_TRUE(id);
  EXPECT_EQ(g.Id, *id);
  auto back = GetById<Gadget>(*id);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Name, "first");
  EXPECT_TRUE(back->Active);

  back->Weight = 9;
  ASSERT_TRUE(UpdateById(*back));
  EXPECT_EQ(GetById<Gadget>(*id)->Weight, 9);

  Gadget ghost{999, "ghost", 0, false, ""};
  EXPECT_EQ(UpdateById(ghost).error().message, "<QuerySeter> no row found");
  EXPECT_EQ(Delete<Gadget>(999).error().message, "<QuerySeter> no row found");
  EXPECT_EQ(Delete<Gadget>(0).error().message, "missed pk value");
  EXPECT_EQ(GetById<Gadget>(0).error().message, "missed pk value");
  ASSERT_TRUE(Delete<Gadget>(*id));
  EXPECT_EQ(GetById<Gadget>(*id).error().kind, ErrorKind::NotFound);
}

TEST_F(EntityTest, DefaultsApplyToRawInserts) {
  MakeGadgets(0);
  ASSERT_TRUE(Exec("INSERT INTO gadget (name) VALUES (?)", {V("raw")}));
  auto g = GetFirst<Gadget>({{"Name", V("raw")}});
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Theme, "light");
  EXPECT_EQ(g->Weight, 0);
}

TEST_F(EntityTest, ListQueries) {
  MakeGadgets(1205);
  struct Case {
    std::string name;
    ListQuery q;
    LimitMode mode;
    size_t want_rows;
    std::string want_error;
    std::string first_name;
  };
  std::vector<Case> cases = {
      {"limit 0 caps at 1000", {.limit = 0}, LimitMode::Capped, 1000, "", "g1"},
      {"capped -1 ignores offset", {.offset = 500, .limit = -1}, LimitMode::Capped, 1000, "", "g1"},
      {"uncapped -1 reads all from offset", {.offset = 5, .limit = -1}, LimitMode::Uncapped, 1200, "", "g6"},
      {"other negative is no cap", {.limit = -7}, LimitMode::Capped, 1205, "", "g1"},
      {"limit and offset", {.offset = 10, .limit = 3}, LimitMode::Capped, 3, "", "g11"},
      {"filter equals", {.filter = {{"Name", V("g42")}}}, LimitMode::Capped, 1, "", "g42"},
      {"dotted operator key", {.filter = {{"Name.contains", V("g120")}}}, LimitMode::Capped, 7, "", "g120"},
      {"gt on integer with text value", {.filter = {{"Weight__gt", V("5")}}}, LimitMode::Uncapped, 172, "", "g6"},
      {"two filters together", {.filter = {{"Weight", V(0)}, {"Active", V(true)}}}, LimitMode::Uncapped, 86, "", "g14"},
      {"in list", {.filter = {{"Id__in", std::vector<Value>{V(3), V(5)}}}}, LimitMode::Capped, 2, "", "g3"},
      {"like wildcards are literal", {.filter = {{"Name__contains", V("%")}}}, LimitMode::Capped, 0, "", ""},
      {"contains matches case", {.filter = {{"Name__contains", V("G120")}}}, LimitMode::Capped, 0, "", ""},
      {"icontains ignores case", {.filter = {{"Name__icontains", V("G120")}}}, LimitMode::Capped, 7, "", "g120"},
      {"startswith", {.filter = {{"Name__startswith", V("g12")}}}, LimitMode::Capped, 17, "", "g12"},
      {"startswith matches case", {.filter = {{"Name__startswith", V("G12")}}}, LimitMode::Capped, 0, "", ""},
      {"istartswith ignores case", {.filter = {{"Name__istartswith", V("G12")}}}, LimitMode::Capped, 17, "", "g12"},
      {"endswith", {.filter = {{"Name__endswith", V("05")}}}, LimitMode::Capped, 12, "", "g105"},
      {"glob wildcards are literal", {.filter = {{"Name__contains", V("*")}}}, LimitMode::Capped, 0, "", ""},
      {"glob class is literal", {.filter = {{"Name__startswith", V("[g]")}}}, LimitMode::Capped, 0, "", ""},
      {"single direction for two fields",
       {.sortby = {"Weight", "Id"}, .order = {"desc"}, .limit = 2}, LimitMode::Capped, 2, "", "g1203"},
      {"pairs of fields and directions",
       {.sortby = {"Weight", "Id"}, .order = {"asc", "desc"}, .limit = 1}, LimitMode::Capped, 1, "", "g1204"},
      {"capital direction", {.sortby = {"Id"}, .order = {"DESC"}}, LimitMode::Capped, 0,
       "Error: Invalid order. Must be either [asc|desc]", ""},
      {"order without sort fields", {.order = {"asc"}}, LimitMode::Capped, 0, "Error: unused 'order' fields", ""},
      {"sizes mismatch", {.sortby = {"Id", "Name", "Weight"}, .order = {"asc", "desc"}}, LimitMode::Capped, 0,
       "Error: 'sortby', 'order' sizes mismatch or 'order' size is not 1", ""},
      {"sort field not a column", {.sortby = {"id; DROP TABLE gadget"}, .order = {"asc"}}, LimitMode::Capped, 0,
       "unknown field/column name `id; DROP TABLE gadget`", ""},
      {"filter field not a column", {.filter = {{"Nope", V(1)}}}, LimitMode::Capped, 0,
       "unknown field/column name `Nope`", ""},
      {"nothing matches", {.filter = {{"Name", V("none")}}}, LimitMode::Capped, 0, "", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = GetAll<Gadget>(c.q, c.mode);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(rows);
      EXPECT_EQ(rows.error().message, c.want_error);
      continue;
    }
    ASSERT_TRUE(rows) << rows.error().message;
    EXPECT_EQ(rows->size(), c.want_rows);
    if (!c.first_name.empty() && !rows->empty()) {
      EXPECT_EQ(rows->front().Name, c.first_name);
    }
  }
  EXPECT_EQ(*Count<Gadget>({}), 1205);
  // The table survived the hostile sort field.
  EXPECT_EQ(*Count<Gadget>({{"Active", V(true)}}), 602);
}

TEST_F(EntityTest, FieldListsGiveExactlyThoseKeys) {
  MakeGadgets(3);
  auto maps = GetAllFields<Gadget>({.fields = {"Id", "Name"}, .sortby = {"Id"}, .order = {"desc"}}, LimitMode::Capped);
  ASSERT_TRUE(maps);
  ASSERT_EQ(maps->size(), 3u);
  EXPECT_EQ(maps->front().size(), 2u);
  EXPECT_EQ(ToText(maps->front().at("Name")), "g3");
  EXPECT_EQ(ToInt(maps->front().at("Id")), 3);
  EXPECT_FALSE(GetAllFields<Gadget>({.fields = {"Id", "Bogus"}}, LimitMode::Capped));
}

TEST_F(EntityTest, RawQueriesReadIntoQueryRows) {
  MakeGadgets(20);
  auto rows = Query<NameWeight>(
      "SELECT MIN(name) AS name, COUNT(*) AS total FROM gadget WHERE weight = ? GROUP BY weight", {V(3)});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().Total, 3);  // 3, 10, 17
  EXPECT_EQ(*QueryTotal("SELECT COUNT(*) AS total FROM gadget WHERE id > ?", {V(15)}), 5);
  EXPECT_EQ(QueryOne<NameWeight>("SELECT name FROM gadget WHERE id = ?", {V(99)}).error().message,
            "<QuerySeter> no row found");
  EXPECT_EQ(*Exec("UPDATE gadget SET weight = 100 WHERE id <= ?", {V(4)}), 4);
  auto every = GetEvery<Gadget>({{"Weight", V(100)}}, 3);
  ASSERT_TRUE(every);
  EXPECT_EQ(every->size(), 4u);
}

TEST_F(EntityTest, SchemaSyncAddsColumnsAndKeepsRows) {
  ASSERT_TRUE(SyncTables({&OldGadget::Table()}));
  OldGadget old{0, "kept"};
  ASSERT_TRUE(Add(old));
  ASSERT_TRUE(Register(Gadget::Table()));
  ASSERT_TRUE(FillWhenAdded("gadget", "weight", "LENGTH(name)"));
  ASSERT_TRUE(SyncSchema());
  EXPECT_FALSE(FillWhenAdded("gadget", "theme", "name"));  // too late once synchronised
  auto g = GetById<Gadget>(old.Id);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Name, "kept");
  EXPECT_EQ(g->Theme, "light");  // the new column's default fills old rows
  EXPECT_EQ(g->Weight, 4);       // ... or its fill expression over the row's own columns
  Gadget fresh{0, "fresh-row", 0, false, "dark"};
  ASSERT_TRUE(Add(fresh));
  g->Weight = 9;
  ASSERT_TRUE(UpdateById(*g));
  EXPECT_FALSE(Register(OldGadget::Table()));  // too late once synchronised
  ASSERT_TRUE(SyncSchema());                    // running again changes nothing
  EXPECT_EQ(*Count<Gadget>({}), 2);
  EXPECT_EQ(GetById<Gadget>(old.Id)->Weight, 9);
  EXPECT_EQ(GetById<Gadget>(fresh.Id)->Weight, 0);
}

TEST_F(EntityTest, EightWritersNeverMeetBusy) {
  MakeGadgets(0);
  std::atomic<int> failures{0};
  std::string first_error;
  std::mutex mu;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 150; ++i) {
        Gadget g{0, "t" + std::to_string(t), i, false, ""};
        auto id = Add(g);
        Status s = id ? UpdateById(g) : Status(std::unexpected(id.error()));
        if (!s) {
          failures++;
          std::lock_guard lk(mu);
          if (first_error.empty()) first_error = s.error().message;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0) << first_error;
  EXPECT_EQ(*Count<Gadget>({}), 8 * 150);
}

TEST_F(EntityTest, InitDatabaseCopiesTemplateOnceAndNeverOverwrites) {
  auto tmpl = dir_ / "template.sqlite";
  ASSERT_TRUE(Open(tmpl));
  ASSERT_TRUE(Exec("CREATE TABLE marker (v integer)"));
  ASSERT_TRUE(Exec("INSERT INTO marker VALUES (7)"));
  // A template is a single self-contained file, as the build writes it.
  ASSERT_TRUE(QueryRaw("PRAGMA wal_checkpoint(TRUNCATE)"));
  ASSERT_TRUE(QueryRaw("PRAGMA journal_mode=DELETE"));
  Close();

  auto file = dir_ / "user" / "database" / "kez_db.sqlite";
  ASSERT_TRUE(Register(Gadget::Table()));
  ASSERT_TRUE(InitDatabase(file, tmpl));
  auto marker = QueryTotal("SELECT v AS total FROM marker");
  ASSERT_TRUE(marker) << marker.error().message;
  EXPECT_EQ(*marker, 7);
  Gadget g{0, "mine", 1, true, ""};
  ASSERT_TRUE(Add(g));
  auto mode = QueryRaw("PRAGMA journal_mode");
  ASSERT_TRUE(mode);
  EXPECT_EQ(ToText(mode->rows[0][0]), "wal");

  Close();
  ASSERT_TRUE(Register(Gadget::Table()));
  ASSERT_TRUE(InitDatabase(file, tmpl));
  EXPECT_EQ(*Count<Gadget>({}), 1);  // the existing file was kept

  // An empty file is an empty database: kept, not replaced by the template.
  Close();
  auto empty = dir_ / "empty" / "kez_db.sqlite";
  ASSERT_TRUE(MakePrivateDirs(empty.parent_path()));
  ASSERT_TRUE(WriteFileAtomic(empty, ""));
  ASSERT_TRUE(Register(Gadget::Table()));
  ASSERT_TRUE(InitDatabase(empty, tmpl));
  EXPECT_FALSE(QueryRaw("SELECT v FROM marker")) << "the template was not copied over it";
  EXPECT_EQ(*Count<Gadget>({}), 0);

  // A file that is not a database is no usable database: the bootstrap fails and keeps the file.
  Close();
  auto garbage = dir_ / "garbage" / "kez_db.sqlite";
  const std::string junk(4096, 'x');
  ASSERT_TRUE(MakePrivateDirs(garbage.parent_path()));
  ASSERT_TRUE(WriteFileAtomic(garbage, junk));
  auto refused = InitDatabase(garbage, tmpl);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find(garbage.string()), std::string::npos) << refused.error().message;
  EXPECT_FALSE(IsOpen());
  EXPECT_EQ(*ReadFile(garbage), junk);

  Close();
  auto missing = dir_ / "other" / "kez_db.sqlite";
  EXPECT_FALSE(InitDatabase(missing, dir_ / "no-such-template.sqlite"));
  EXPECT_FALSE(std::filesystem::exists(missing));
  // No leftover temporary either.
  EXPECT_TRUE(std::filesystem::is_empty(missing.parent_path()));
}


}  // namespace
}  // namespace kez::db

namespace kez::db {
namespace {

// A reader thread whose connection is already open must see what another thread has just
// committed: callers serialise check-then-create under their own locks and rely on this.
TEST_F(EntityTest, ReadersSeeOtherThreadsCommittedWrites) {
  MakeGadgets(1);
  std::mutex mu;
  std::condition_variable cv;
  int written = 0, read = 0;
  int stale = 0;
  std::thread reader([&] {
    for (int i = 1; i <= 300; ++i) {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return written >= i; });
      lk.unlock();
      auto n = Count<Gadget>({});
      if (!n || *n != 1 + i) stale++;
      lk.lock();
      read = i;
      cv.notify_all();
    }
  });
  for (int i = 1; i <= 300; ++i) {
    Gadget g{0, "w", i, false, ""};
    ASSERT_TRUE(Add(g));
    std::unique_lock lk(mu);
    written = i;
    cv.notify_all();
    cv.wait(lk, [&] { return read >= i; });
  }
  reader.join();
  EXPECT_EQ(stale, 0);
}


}  // namespace
}  // namespace kez::db

namespace kez::db {
namespace {

struct Tag {
  int64_t Id = 0;
  std::string Label;
  std::string Owner;
  static const db::Table<Tag>& Table() {
    static const auto t = db::Table<Tag>("tag")
                              .Col("Id", &Tag::Id)
                              .Col("Label", &Tag::Label)
                              .Col("Owner", &Tag::Owner)
                              .UniqueTogether({"Label"})
                              .Index({"Owner"});
    return t;
  }
};

// A store written before a uniqueness rule existed may hold duplicates: the rule cannot be
// created, but the rest of the schema is, and the database stays usable.
TEST_F(EntityTest, DuplicatesFromAnOlderStoreDoNotStopTheStart) {
  auto file = dir_ / "old.sqlite";
  ASSERT_TRUE(Open(file));
  ASSERT_TRUE(Exec("CREATE TABLE tag (id integer NOT NULL PRIMARY KEY AUTOINCREMENT, label varchar(255) NOT NULL DEFAULT '')"));
  ASSERT_TRUE(Exec("INSERT INTO tag (label) VALUES ('same'), ('same')"));
  Close();
  ASSERT_TRUE(Register(Tag::Table()));
  ASSERT_TRUE(Register(Gadget::Table()));
  EXPECT_TRUE(InitDatabase(file, dir_ / "unused-template.sqlite"));
  EXPECT_EQ(*Count<Tag>({}), 2);
  Gadget g{0, "new table", 1, false, ""};
  EXPECT_TRUE(Add(g));
  Tag t{0, "other", "me"};
  EXPECT_TRUE(Add(t));  // the new column arrived
  auto idx = QueryRaw("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'tag' ORDER BY name");
  ASSERT_TRUE(idx);
  ASSERT_EQ(idx->rows.size(), 1u);
  EXPECT_EQ(ToText(idx->rows[0][0]), "ix_tag_owner");
}


struct Note {
  int64_t Id = 0;
  int64_t Owner = 0;
  std::string Title;
  static const db::Table<Note>& Table() {
    static const auto t = db::Table<Note>("note")
                              .Col("Id", &Note::Id)
                              .Col("Owner", &Note::Owner)
                              .Col("Title", &Note::Title)
                              .Index({"Owner", "LOWER(title)"});
    return t;
  }
};

// An index entry holding an expression is created as written, and a query filtering on the
// same expression is answered from it instead of reading every row.
TEST_F(EntityTest, ExpressionIndexServesCaseFoldedLookups) {
  ASSERT_TRUE(Register(Note::Table()));
  ASSERT_TRUE(SyncSchema());
  ASSERT_TRUE(SyncSchema());  // running again keeps the one index
  auto idx = QueryRaw("SELECT name, sql FROM sqlite_master WHERE type = 'index' AND tbl_name = 'note'");
  ASSERT_TRUE(idx);
  ASSERT_EQ(idx->rows.size(), 1u);
  EXPECT_EQ(ToText(idx->rows[0][0]), "ix_note_owner_lower_title");
  EXPECT_NE(ToText(idx->rows[0][1]).find("(\"owner\", LOWER(title))"), std::string::npos) << ToText(idx->rows[0][1]);
  for (const char* title : {"Plans", "Re: plans", "other"}) {
    Note n{0, 1, title};
    ASSERT_TRUE(Add(n));
  }
  auto found = QueryRaw("SELECT COUNT(*) FROM note WHERE owner = ? AND LOWER(title) IN (?, ?)",
                        {V(int64_t{1}), V(std::string("plans")), V(std::string("re: plans"))});
  ASSERT_TRUE(found);
  EXPECT_EQ(ToInt(found->rows[0][0]), 2);
  auto plan = QueryRaw("EXPLAIN QUERY PLAN SELECT * FROM note WHERE owner = ? AND LOWER(title) IN (?, ?)",
                       {V(int64_t{1}), V(std::string("plans")), V(std::string("re: plans"))});
  ASSERT_TRUE(plan);
  std::string text;
  for (const auto& row : plan->rows) text += ToText(row.back()) + "\n";
  EXPECT_NE(text.find("USING INDEX ix_note_owner_lower_title"), std::string::npos) << text;
}

// A thread's first connection comes up while another connection holds the file: its pragmas
// wait for the lock instead of failing with "database is locked", so synchronous is NORMAL on it.
TEST_F(EntityTest, ConnectionPragmasWaitForAConnectionHoldingTheFile) {
  // Exclusive locking mode in WAL keeps every other connection out until it closes (this thread
  // opens none of its own: an open connection would keep the holder from its lock).
  auto holder = std::make_unique<SQLite::Database>((dir_ / "t.sqlite").string(), SQLite::OPEN_READWRITE);
  holder->exec("CREATE TABLE marker (v integer)");
  holder->exec("PRAGMA locking_mode=EXCLUSIVE");
  holder->exec("INSERT INTO marker VALUES (1)");

  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  Result<RawRows> mode = Fail(ErrorKind::Db, "not run");
  std::thread opener([&] {
    {
      std::lock_guard lk(mu);
      started = true;
    }
    cv.notify_all();
    mode = QueryRaw("PRAGMA synchronous");
  });
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return started; });
  }
  // Give the new connection time to meet the lock before it goes.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  holder.reset();
  opener.join();
  ASSERT_TRUE(mode) << mode.error().message;
  ASSERT_EQ(mode->rows.size(), 1u);
  EXPECT_EQ(ToText(mode->rows[0][0]), "1");  // NORMAL
}

}  // namespace
}  // namespace kez::db
