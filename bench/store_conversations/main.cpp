// One folder page of the conversation list on a generated store (100,000 messages in 20,000
// conversations across 10 folders), against the bare indexed SELECT of the same page rows.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "db/database.h"
#include "page_select.h"
#include "db/entity.h"
#include "store/conversation_list.h"
#include "store/kez_email.h"
#include "store/mail_store_tables.h"
#include "util/files.h"

namespace {

using namespace kez;
using namespace kez::store;

constexpr int kFolders = 10;
constexpr int kConversations = 20000;
constexpr int kMessagesPerConversation = 5;
constexpr int64_t kAccount = 1;
constexpr int64_t kPage = 50;
// The middle folder, first page: what the web application asks for most.
constexpr int64_t kFolder = 5;

std::filesystem::path g_dir;

void Check(const Status& s, const char* what) {
  if (!s) {
    std::cerr << what << ": " << s.error().message << "\n";
    std::exit(1);
  }
}
template <class T>
void Check(const Result<T>& r, const char* what) {
  if (!r) {
    std::cerr << what << ": " << r.error().message << "\n";
    std::exit(1);
  }
}

void BuildStore() {
  g_dir = std::filesystem::temp_directory_path() / ("kez-bench-store-" + std::to_string(::getpid()));
  std::filesystem::remove_all(g_dir);
  std::filesystem::create_directories(g_dir);
  Check(db::Open(g_dir / "bench.sqlite"), "open");
  Check(RegisterMailStoreTables(), "register");
  Check(db::SyncSchema(), "schema");
  Check(db::Exec("BEGIN"), "begin");
  for (int f = 1; f <= kFolders; ++f) {
    Check(db::Exec("INSERT INTO folder (id, name, full_name, folder_email_account_id, kez_user_id, folder_type) VALUES "
                   "(?, ?, ?, ?, 7, 'unknown')",
                   {db::V(f), db::V("F" + std::to_string(f)), db::V("F" + std::to_string(f)), db::V(kAccount)}),
          "folder");
  }
  int64_t uid = 0;
  for (int c = 1; c <= kConversations; ++c) {
    int64_t folder = 1 + (c % kFolders);
    // Times repeat every 1000 conversations so pages meet equal times.
    int64_t base = 1'600'000'000 + (c % 1000) * 60;
    Check(db::Exec("INSERT INTO kez_email_conversations (id, email_account_id, conversation_id, num_messages, subject) "
                   "VALUES (?, ?, ?, ?, ?)",
                   {db::V(c), db::V(kAccount), db::V("conv-" + std::to_string(c)), db::V(kMessagesPerConversation),
                    db::V("Subject " + std::to_string(c))}),
          "conversation");
    for (int m = 0; m < kMessagesPerConversation; ++m) {
      std::string mid = std::to_string(c) + "." + std::to_string(m) + "@bench";
      int64_t t = base + m;
      Check(db::Exec("INSERT INTO email (conversation_id, identifier, unique_identifier, from_email_address, "
                     "from_personal_string, folder_id, email_account_id, time_sent, is_read, subject, kez_user_id, "
                     "message_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 7, ?)",
                     {db::V(c), db::V("id" + mid), db::V(std::to_string(++uid)), db::V("s" + std::to_string(m) + "@x"),
                      db::V("Sender " + std::to_string(m)), db::V(folder), db::V(kAccount), db::V(t),
                      db::V(m == kMessagesPerConversation - 1 && c % 7 == 0 ? 0 : 1), db::V("Subject"), db::V(mid)}),
            "email");
      Check(db::Exec("INSERT INTO kez_email_data (email_account_id, message_id, kez_user_id) VALUES (?, ?, 7)",
                     {db::V(kAccount), db::V(mid)}),
            "data");
    }
    Check(db::Exec("INSERT INTO kez_email_conversation_folders (conversation_id, email_account_id, folder_id, "
                   "latest_time_sent) VALUES (?, ?, ?, ?)",
                   {db::V(c), db::V(kAccount), db::V(folder), db::V(base + kMessagesPerConversation - 1)}),
          "link");
  }
  Check(db::Exec("COMMIT"), "commit");
}

ConversationFilter PageFilter() {
  return {{"EmailAccountId", db::V(kAccount)}, {"FolderId", db::V(kFolder)}, {"KezUserId", db::V(7)}};
}

// The page rows alone, read straight from the folder's link index.
void BM_BareIndexedSelect(benchmark::State& state) {
  for (auto _ : state) {
    auto raw = bench::BarePageSelect(kFolder, kAccount, kPage);
    if (!raw || raw->rows.size() != kPage) state.SkipWithError("bare select failed");
    benchmark::DoNotOptimize(raw);
  }
}

// The list query of the page alone.
void BM_PageItems(benchmark::State& state) {
  for (auto _ : state) {
    auto rows = GetAllKezEmailConversationItems(PageFilter(), {"latest_time_sent"}, {"desc"}, 0, kPage, false);
    if (!rows || rows->size() != kPage) state.SkipWithError("items failed");
    benchmark::DoNotOptimize(rows);
  }
}

// The three counts of the page one by one, to see where the page's time goes.
void BM_Total(benchmark::State& state) {
  for (auto _ : state) {
    auto total = GetAllKezEmailConversationTotal(PageFilter());
    if (!total) state.SkipWithError("total failed");
    benchmark::DoNotOptimize(total);
  }
}

void BM_NextCount(benchmark::State& state) {
  auto rows = GetAllKezEmailConversationItems(PageFilter(), {"latest_time_sent"}, {"desc"}, 0, kPage, false);
  Check(rows, "items");
  auto f = PageFilter();
  f["LatestTimeSent"] = db::V(rows->back().LatestTimeSent);
  std::vector<int64_t> same;
  for (auto& r : *rows)
    if (r.LatestTimeSent == rows->back().LatestTimeSent) same.push_back(r.ConversationDbId);
  for (auto _ : state) {
    auto next = GetKezEmailConversationsNextCount(f, same);
    if (!next) state.SkipWithError("next count failed");
    benchmark::DoNotOptimize(next);
  }
}

void BM_UnreadCount(benchmark::State& state) {
  for (auto _ : state) {
    auto unread = GetAllKezEmailTotal(
        {{"FolderId", db::V(kFolder)}, {"EmailAccountId", db::V(kAccount)}, {"IsRead", db::V(0)}});
    if (!unread) state.SkipWithError("unread failed");
    benchmark::DoNotOptimize(unread);
  }
}

// What the folder handler reads for one page: items, total, next-page count, unread count.
void BM_WholePage(benchmark::State& state) {
  for (auto _ : state) {
    auto rows = GetAllKezEmailConversationItems(PageFilter(), {"latest_time_sent"}, {"desc"}, 0, kPage, false);
    auto total = GetAllKezEmailConversationTotal(PageFilter());
    if (!rows || rows->size() != kPage || !total) {
      state.SkipWithError("page failed");
      break;
    }
    int64_t last = rows->back().LatestTimeSent;
    std::vector<int64_t> same;
    for (auto& r : *rows)
      if (r.LatestTimeSent == last) same.push_back(r.ConversationDbId);
    auto f = PageFilter();
    f["LatestTimeSent"] = db::V(last);
    auto next = GetKezEmailConversationsNextCount(f, same);
    auto unread = GetAllKezEmailTotal(
        {{"FolderId", db::V(kFolder)}, {"EmailAccountId", db::V(kAccount)}, {"IsRead", db::V(0)}});
    if (!next || !unread) state.SkipWithError("counts failed");
    benchmark::DoNotOptimize(next);
    benchmark::DoNotOptimize(unread);
  }
}

BENCHMARK(BM_BareIndexedSelect)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_PageItems)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Total)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_NextCount)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_UnreadCount)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_WholePage)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  BuildStore();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  db::Close();
  // KEZ_BENCH_KEEP keeps the generated store for looking at query plans by hand.
  if (std::getenv("KEZ_BENCH_KEEP")) std::cerr << "store kept in " << g_dir << "\n";
  else std::filesystem::remove_all(g_dir);
  return 0;
}
