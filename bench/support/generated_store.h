// The generated mail store the list and view benchmarks measure: conversations of a few
// messages each spread over the folders of one account, written straight into an open store
// whose tables are synchronised.
#pragma once
#include <cstdint>
#include <filesystem>

namespace kez::bench {

struct GeneratedStore {
  int folders = 10;                    // folder ids 1..folders; folder 1 is the inbox
  int conversations = 20000;           // conversation ids 1..conversations
  int messages_per_conversation = 5;
  int64_t account = 1;                 // the account row id the rows name (the row itself is not made)
  int64_t kez_user = 7;
  // When set, the newest message of each conversation gets a body file of a few KB here (plain
  // text for even conversations, HTML for odd ones) named by its content record.
  std::filesystem::path body_dir;
};

// Writes the folders, conversations, messages with their content records, and folder links in
// one transaction. Conversation c lies in folder 1 + c % folders; its messages are sent at
// 1,600,000,000 + (c % 1000) * 60 + m, so times repeat every 1000 conversations and pages
// meet equal times; the newest message of every seventh conversation is unread. Exits the
// program on a failed write.
void GenerateStore(const GeneratedStore& g);

}  // namespace kez::bench
