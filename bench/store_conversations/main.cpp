// One folder page of the conversation list on a generated store (100,000 messages in 20,000
// conversations across 10 folders), against the bare indexed SELECT of the same page rows.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "check.h"
#include "db/database.h"
#include "generated_store.h"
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

using bench::Check;

void BuildStore() {
  g_dir = std::filesystem::temp_directory_path() / ("kez-bench-store-" + std::to_string(::getpid()));
  std::filesystem::remove_all(g_dir);
  std::filesystem::create_directories(g_dir);
  Check(db::Open(g_dir / "bench.sqlite"), "open");
  Check(RegisterMailStoreTables(), "register");
  Check(db::SyncSchema(), "schema");
  bench::GenerateStore({.folders = kFolders,
                        .conversations = kConversations,
                        .messages_per_conversation = kMessagesPerConversation,
                        .account = kAccount});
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
