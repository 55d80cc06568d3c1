// The list and detail views on a generated store: one page of 50 conversation list lines (with
// previews read from body files) from 100,000 messages, against the store's query of the same
// page, and the opened view of one 1 MB HTML message.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>
#include <utility>
#include <nlohmann/json.hpp>

#include "contacts/tables.h"
#include "check.h"
#include "db/database.h"
#include "generated_store.h"
#include "page_select.h"
#include "mailbox/body_preparation.h"
#include "mailbox/detail_views.h"
#include "mailbox/list_views.h"
#include "store/conversation_list.h"
#include "store/email_account.h"
#include "store/email_folder.h"
#include "store/email_group.h"
#include "store/kez_email.h"
#include "store/kez_user.h"
#include "store/oauth_access_token.h"
#include "store/register.h"
#include "util/json_text.h"
#include "util/log.h"

namespace {

namespace fs = std::filesystem;
using namespace kez;
using namespace kez::store;

constexpr int kFolders = 10;
constexpr int kConversations = 20000;
constexpr int kMessagesPerConversation = 5;
constexpr int kKezUser = 7;
constexpr int64_t kPage = 50;
// The middle folder, first page: what the web application asks for most.
constexpr int64_t kFolder = 5;
// Copies moved into the counted folder that wait there for their UID, half of them beside a row
// of the same message that holds its UID (the folder's pass listed the server's copy first).
constexpr int kWaiting = 50;
// The opened message lies in folder 1, among its 10,000 messages.
constexpr int64_t kDetailFolder = 1;

fs::path g_dir;
int64_t g_account = 0;
int64_t g_detail_email = 0;

using bench::Check;

void WriteText(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// About 1 MB of newsletter-like HTML: tables, inline styles, links, images, lists.
std::string LargeHtml() {
  std::string out =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><style>td{padding:4px} .note{color:#666}</style></head>"
      "<body><table width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" style=\"border-collapse:collapse\">";
  for (int i = 0; out.size() < (1u << 20) - 1024; ++i) {
    out += "<tr><td class=\"note\" style=\"font-family:Arial,sans-serif;font-size:14px;color:#222\">"
           "<a href=\"https://example.org/item/" + std::to_string(i) + "?ref=mail&amp;n=" + std::to_string(i) +
           "\" target=\"_blank\">Item " + std::to_string(i) + "</a> &mdash; "
           "<img src=\"https://img.example.org/" + std::to_string(i) + ".png\" width=\"32\" height=\"32\" alt=\"\"> "
           "<span style=\"font-weight:bold\">Offer</span> for the week: <ul><li>first point</li><li>second &amp; "
           "third</li></ul><p>Thanks for the notes from yesterday; the figures look right to me.</p></td></tr>\n";
  }
  return out + "</table></body></html>";
}

// Opens (or switches to) a new store file with the program's schema, the user and the mail account; the account's id.
int64_t OpenStore(const fs::path& file) {
  Check(db::Open(file), "open");
  Check(db::SyncSchema(), "schema");
  KezUser me;
  me.KezId = kKezUser;
  me.AvatarUrl = "/me.png";
  me.MediumAvatarUrl = "/me-m.png";
  Check(AddKezUser(me), "user");
  OauthAccessToken t;
  t.ResourceOwnerId = kKezUser;
  SetCurrentOauthAccessToken(t);
  EmailAccount a;
  a.EmailAccountEmail = "reader@example.net";
  a.EmailAccountKezUserId = kKezUser;
  a.EmailAccountEnabled = 1;
  return Check(AddEmailAccount(a), "account");
}

void BuildStore() {
  g_dir = fs::temp_directory_path() / ("kez-bench-views-" + std::to_string(::getpid()));
  fs::remove_all(g_dir);
  fs::create_directories(g_dir / "bodies");
  Check(RegisterTables(), "register");
  Check(contacts::RegisterTables(), "register contacts");
  g_account = OpenStore(g_dir / "bench.sqlite");

  // The newest message of each conversation has its body file (the one a list line previews).
  bench::GenerateStore({.folders = kFolders,
                        .conversations = kConversations,
                        .messages_per_conversation = kMessagesPerConversation,
                        .account = g_account,
                        .kez_user = kKezUser,
                        .body_dir = g_dir / "bodies"});

  // The opened message: 1 MB of HTML in the inbox, downloaded and read.
  int64_t uid = int64_t{kConversations} * kMessagesPerConversation;
  const fs::path large = g_dir / "bodies" / "large.html";
  WriteText(large, LargeHtml());
  const std::string mid = "large@bench";
  Check(db::Exec("INSERT INTO kez_email_conversations (id, email_account_id, conversation_id, num_messages, subject) "
                 "VALUES (?, ?, 'conv-large', 1, 'Large')",
                 {db::V(kConversations + 1), db::V(g_account)}),
        "conversation");
  Check(db::Exec("INSERT INTO email (conversation_id, identifier, unique_identifier, from_email_address, "
                 "from_personal_string, folder_id, email_account_id, time_sent, is_read, subject, kez_user_id, "
                 "message_id, is_downloaded) VALUES (?, 'idlarge', ?, 'news@example.com', 'News', ?, ?, ?, 1, 'Large', "
                 "?, ?, 1)",
                 {db::V(kConversations + 1), db::V(std::to_string(++uid)), db::V(kDetailFolder), db::V(g_account),
                  db::V(int64_t{1'600'030'000}), db::V(kKezUser), db::V(mid)}),
        "large email");
  Check(db::Exec("INSERT INTO kez_email_data (email_account_id, message_id, kez_user_id, from_email_address, "
                 "from_personal_string, time_sent, subject, to_email_address, html_message_file_name, content_type, "
                 "is_downloaded) VALUES (?, ?, ?, 'news@example.com', 'News', ?, 'Large', 'reader@example.net', ?, "
                 "'text/html', 1)",
                 {db::V(g_account), db::V(mid), db::V(kKezUser), db::V(int64_t{1'600'030'000}), db::V(large.string())}),
        "large data");
  Check(db::Exec("INSERT INTO kez_email_conversation_folders (conversation_id, email_account_id, folder_id, "
                 "latest_time_sent) VALUES (?, ?, ?, ?)",
                 {db::V(kConversations + 1), db::V(g_account), db::V(kDetailFolder), db::V(int64_t{1'600'030'000})}),
        "large link");
  g_detail_email = Check(db::QueryTotal("SELECT id AS total FROM email WHERE message_id = ?", {db::V(mid)}), "large id");
}

ConversationFilter PageFilter() {
  return {{"EmailAccountId", db::V(g_account)}, {"FolderId", db::V(kFolder)}, {"KezUserId", db::V(kKezUser)}};
}

EmailFolder PageFolder() { return Check(GetEmailFolderById(kFolder), "folder"); }

// The page rows alone, read straight from the folder's link index.
void BM_BareIndexedSelect(benchmark::State& state) {
  for (auto _ : state) {
    auto raw = bench::BarePageSelect(kFolder, g_account, kPage);
    if (!raw || raw->rows.size() != kPage) state.SkipWithError("bare select failed");
    benchmark::DoNotOptimize(raw);
  }
}

// The store's query of the page the formatted page is built from: the rows with each
// conversation's newest message in the folder.
void BM_StorePageQuery(benchmark::State& state) {
  const EmailFolder folder = PageFolder();
  for (auto _ : state) {
    auto rows = GetKezEmailConversationPage(PageFilter(), {"latest_time_sent"}, {"desc"}, 0, kPage, folder, false);
    if (!rows || rows->size() != kPage) state.SkipWithError("page query failed");
    benchmark::DoNotOptimize(rows);
  }
}

// Waits until a file written last is old enough for what is made from it to be kept (its times a
// few seconds in the past).
void WaitUntilSettled(const fs::path& p) {
  const auto settled = fs::last_write_time(p) + std::chrono::seconds(4);
  while (fs::file_time_type::clock::now() < settled) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// The formatted page: 50 list lines with previews, sender avatars and conversation flags.
void BM_FormattedPage(benchmark::State& state) {
  const EmailFolder folder = PageFolder();
  // Every body file settled, and its preview kept by an earlier showing.
  WaitUntilSettled(g_dir / "bodies" / (std::to_string(kConversations) + ".txt"));
  (void)mailbox::GetAllFormattedKezEmailConversation(PageFilter(), {"latest_time_sent"}, {"desc"}, 0, kPage, folder,
                                                     2000);
  size_t bytes = 0;
  for (auto _ : state) {
    auto page = mailbox::GetAllFormattedKezEmailConversation(PageFilter(), {"latest_time_sent"}, {"desc"}, 0, kPage,
                                                             folder, 2000);
    if (!page || page->size() != kPage || page->front().value("inline_content", "").empty()) {
      state.SkipWithError("formatted page failed");
      break;
    }
    bytes = 0;
    for (const auto& line : *page) bytes += JsonText(line).size();
    benchmark::DoNotOptimize(page);
  }
  state.counters["json_bytes"] = static_cast<double>(bytes);
}

// The same page when no preview is kept yet (the first showing of these messages): every body
// file is read and previewed, and its preview kept.
void BM_FormattedPageFirstShown(benchmark::State& state) {
  const EmailFolder folder = PageFolder();
  for (auto _ : state) {
    state.PauseTiming();
    Check(db::Exec("DELETE FROM body_preview"), "forget previews");
    state.ResumeTiming();
    auto page = mailbox::GetAllFormattedKezEmailConversation(PageFilter(), {"latest_time_sent"}, {"desc"}, 0, kPage,
                                                             folder, 2000);
    if (!page || page->size() != kPage || page->front().value("inline_content", "").empty()) {
      state.SkipWithError("formatted page failed");
      break;
    }
    benchmark::DoNotOptimize(page);
  }
}

// The opened 1 MB HTML message: body sanitised, recipients, attachments and neighbours.
enum class Opening {
  kFirst,     // the first since the body file was stored: the body is sanitised, and kept
  kPrepared,  // the first, after the download's background preparation kept the sanitised body
  kLater,     // the sanitised body kept from an earlier opening
};

void DetailView(benchmark::State& state, Opening opening) {
  const KezEmail email = Check(GetKezEmailById(g_detail_email), "large email");
  mailbox::DetailServices services;  // a downloaded, unencrypted, read message needs none
  // A body file is kept from only once its times lie a few seconds in the past.
  WaitUntilSettled(g_dir / "bodies" / "large.html");
  if (opening == Opening::kLater) (void)mailbox::FormatKezEmailDetail(email, "", "", 0, services);
  size_t body = 0;
  for (auto _ : state) {
    if (opening != Opening::kLater) {
      state.PauseTiming();
      Check(db::Exec("DELETE FROM safe_body"), "forget sanitised bodies");
      if (opening == Opening::kPrepared &&
          Check(mailbox::PrepareSafeBody(g_account, email.MessageId), "prepare") != mailbox::BodyPrepared::kKept)
        state.SkipWithError("the body was not prepared");
      state.ResumeTiming();
    }
    auto view = mailbox::FormatKezEmailDetail(email, "", "", 0, services);
    if (!view || view->empty()) {
      state.SkipWithError("detail view failed");
      break;
    }
    body = JsonText(*view).size();
    benchmark::DoNotOptimize(view);
  }
  if (Check(db::QueryTotal("SELECT COUNT(*) AS total FROM safe_body"), "kept bodies") != 1)
    state.SkipWithError("the sanitised body was not kept");
  state.counters["json_bytes"] = static_cast<double>(body);
}

void BM_DetailView1MBHtmlFirstOpened(benchmark::State& state) { DetailView(state, Opening::kFirst); }
void BM_DetailView1MBHtmlFirstOpenedPrepared(benchmark::State& state) { DetailView(state, Opening::kPrepared); }
void BM_DetailView1MBHtml(benchmark::State& state) { DetailView(state, Opening::kLater); }

// The background preparation of the 1 MB body after its download (what the prepared first
// opening no longer pays): the body sanitised and kept.
void BM_PrepareBody1MBHtml(benchmark::State& state) {
  const KezEmail email = Check(GetKezEmailById(g_detail_email), "large email");
  WaitUntilSettled(g_dir / "bodies" / "large.html");
  for (auto _ : state) {
    state.PauseTiming();
    Check(db::Exec("DELETE FROM safe_body"), "forget sanitised bodies");
    state.ResumeTiming();
    if (Check(mailbox::PrepareSafeBody(g_account, email.MessageId), "prepare") != mailbox::BodyPrepared::kKept) {
      state.SkipWithError("the body was not prepared");
      break;
    }
  }
}

// The store's three reads behind the formatted page, without the lines: the page rows with their
// newest copies, the conversations' aggregates and the newest copies' content records.
void BM_PageStoreReads(benchmark::State& state) {
  const EmailFolder folder = PageFolder();
  for (auto _ : state) {
    auto rows = GetKezEmailConversationPage(PageFilter(), {"latest_time_sent"}, {"desc"}, 0, kPage, folder, false);
    if (!rows || rows->size() != kPage) {
      state.SkipWithError("page query failed");
      break;
    }
    std::vector<int64_t> conversations;
    std::vector<std::string> messages;
    for (const auto& r : *rows) {
      conversations.push_back(r.ConversationDbId);
      messages.push_back(r.MessageId);
    }
    auto metas = GetKezEmailConversationMetas(g_account, conversations);
    auto data = GetKezEmailDataByMessageIds(g_account, messages);
    if (!metas || metas->size() != kPage || !data || data->size() != kPage) {
      state.SkipWithError("page reads failed");
      break;
    }
    benchmark::DoNotOptimize(data);
  }
}

// The counts a folder page reads beside its rows, on a store of their own whose folder 1 holds
// 100,000 messages: conversations alternate between its two folders. Opened once, after the page
// and view cases, which keep the store above.
constexpr int kCountConversations = 40000;
constexpr int64_t kCountFolder = 1;
constexpr int64_t kCountOtherFolder = 2;
int64_t g_count_account = 0;

void OpenCountStore() {
  if (g_count_account != 0) return;
  g_count_account = OpenStore(g_dir / "count.sqlite");
  bench::GenerateStore({.folders = 2,
                        .conversations = kCountConversations,
                        .messages_per_conversation = kMessagesPerConversation,
                        .account = g_count_account,
                        .kez_user = kKezUser});
}

// What the counted folder's generated rows list: one UID each, no copy waiting.
constexpr int64_t kCountFolderRows = int64_t{kCountConversations} / 2 * kMessagesPerConversation;

// The folder's not-deleted rows, as the page routes count them beside the listed count.
void BM_FolderRowCount(benchmark::State& state) {
  OpenCountStore();
  const db::Filter rows = {{"FolderId", db::V(kCountFolder)},
                           {"KezUserId", db::V(kKezUser)},
                           {"IsDeleted", db::V(0)},
                           {"EmailAccountId", db::V(g_count_account)}};
  for (auto _ : state) {
    auto n = GetAllKezEmailTotal(rows);
    if (!n || *n < kCountFolderRows) {
      state.SkipWithError("row count failed");
      break;
    }
    benchmark::DoNotOptimize(n);
  }
}

void ListedCount(benchmark::State& state, int64_t expected) {
  OpenCountStore();
  for (auto _ : state) {
    auto n = GetKezEmailListedUidTotal(g_count_account, kCountFolder);
    if (!n || *n != expected) {
      state.SkipWithError("listed count failed");
      break;
    }
    benchmark::DoNotOptimize(n);
  }
}

void BM_ListedCount(benchmark::State& state) { ListedCount(state, kCountFolderRows); }

// Moves the newest messages of the other folder into the counted one, as a move writes them:
// each waits there for its UID. Every second one is then listed by the folder's pass too, as a
// row of the same message holding its UID. Done once; later calls find them moved.
void MoveWaitingCopies() {
  static bool moved = false;
  if (std::exchange(moved, true)) return;
  OpenCountStore();
  const EmailFolder destination = Check(GetEmailFolderById(kCountFolder), "folder");
  auto rows = Check(db::Query<KezEmail>("SELECT * FROM email WHERE folder_id = ? ORDER BY id DESC LIMIT ?",
                                        {db::V(kCountOtherFolder), db::V(kWaiting)}),
                    "copies to move");
  if (rows.size() != kWaiting) {
    std::cerr << "too few copies to move\n";
    std::exit(1);
  }
  int64_t uid = Check(db::QueryTotal("SELECT MAX(CAST(unique_identifier AS INTEGER)) AS total FROM email"), "uid");
  for (size_t i = 0; i < rows.size(); ++i) {
    KezEmail copy = rows[i];
    Check(CloneEmailToNewFolder(copy, destination, MovedBy::Server), "move");
    if (i % 2 != 0) continue;
    KezEmail listed = copy;
    listed.Id = 0;
    listed.Identifier = "listed" + std::to_string(copy.Id);
    listed.UniqueIdentifier = std::to_string(++uid);
    Check(AddKezEmail(listed), "listed copy");
  }
}

// The same with the moved copies waiting: each counts once, whether by its own row or by the
// row of the same message holding its UID.
void BM_ListedCountWaiting(benchmark::State& state) {
  MoveWaitingCopies();
  ListedCount(state, kCountFolderRows + kWaiting);
}

BENCHMARK(BM_BareIndexedSelect)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_StorePageQuery)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_PageStoreReads)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_FormattedPage)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_FormattedPageFirstShown)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_DetailView1MBHtmlFirstOpened)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_DetailView1MBHtmlFirstOpenedPrepared)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_DetailView1MBHtml)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_PrepareBody1MBHtml)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
// Last, on the count store: the waiting copies are moved into its folder for good.
BENCHMARK(BM_FolderRowCount)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ListedCount)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ListedCountWaiting)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  log::SetConsole(false);
  benchmark::Initialize(&argc, argv);
  BuildStore();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  db::Close();
  if (!std::getenv("KEZ_BENCH_KEEP")) fs::remove_all(g_dir);
  return 0;
}
