// The generated store of the list and view benchmarks.
#include "generated_store.h"

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "check.h"
#include "db/database.h"

namespace kez::bench {
namespace {

// A body of a few KB: plain text, or HTML with some markup.
std::string Body(int c, bool html) {
  std::string out;
  // The ampersand and the angle brackets are special in HTML, so a plain text body holds
  // characters that need escaping wherever it is shown inside a page.
  const std::string line = "Conversation " + std::to_string(c) +
                           ": the figures for the second quarter look right; bring the draft & the list <of> points.";
  for (int i = 0; i < 30; ++i) {
    if (html) out += "<p style=\"margin:0 0 8px 0\"><b>" + std::to_string(i) + "</b> " + line + "</p>\n";
    else out += line + "\n";
  }
  return html ? "<html><head><style>p{color:#333}</style></head><body><div>" + out + "</div></body></html>" : out;
}

}  // namespace

void GenerateStore(const GeneratedStore& g) {
  if (!g.body_dir.empty()) std::filesystem::create_directories(g.body_dir);
  // One transaction spans all the inserts, so SQLite does not commit each row by itself: with the
  // defaults that is 12 rows for each of 20,000 conversations. A failed Check exits before COMMIT,
  // so no partly filled store is committed.
  Check(db::Exec("BEGIN"), "begin");
  for (int f = 1; f <= g.folders; ++f) {
    const std::string name = f == 1 ? "INBOX" : "F" + std::to_string(f);
    Check(db::Exec("INSERT INTO folder (id, name, full_name, folder_email_account_id, kez_user_id, folder_type) VALUES "
                   "(?, ?, ?, ?, ?, ?)",
                   {db::V(f), db::V(name), db::V(name), db::V(g.account), db::V(g.kez_user),
                    db::V(f == 1 ? "inbox" : "unknown")}),
          "folder");
  }
  // The counter runs on across all folders and is raised before use, so the identifiers start at 1
  // and do not repeat.
  int64_t uid = 0;
  for (int c = 1; c <= g.conversations; ++c) {
    // The folder count must be above zero for the modulo. With 10 folders, conversation 10 goes to
    // folder 1 and conversation 14 to folder 5, and each folder gets 2,000 of the default 20,000.
    const int64_t folder = 1 + (c % g.folders);
    // With 10 folders, conversations 1000 apart share both folder and time, so each time in a
    // folder occurs 20 times. The first 50 rows of folder 5 therefore end in the middle of a group
    // of equal times.
    const int64_t base = 1'600'000'000 + (c % 1000) * 60;
    Check(db::Exec("INSERT INTO kez_email_conversations (id, email_account_id, conversation_id, num_messages, subject) "
                   "VALUES (?, ?, ?, ?, ?)",
                   {db::V(c), db::V(g.account), db::V("conv-" + std::to_string(c)), db::V(g.messages_per_conversation),
                    db::V("Subject " + std::to_string(c))}),
          "conversation");
    const bool html = c % 2 == 1;
    std::string body_path;
    if (!g.body_dir.empty()) {
      body_path = (g.body_dir / (std::to_string(c) + (html ? ".html" : ".txt"))).string();
      std::ofstream(body_path, std::ios::binary) << Body(c, html);
    }
    for (int m = 0; m < g.messages_per_conversation; ++m) {
      // This id joins the email row to its kez_email_data row; the conversation and message
      // numbers together keep it unique, as in "12.4@bench".
      const std::string mid = std::to_string(c) + "." + std::to_string(m) + "@bench";
      const int64_t time = base + m;
      const bool newest = m == g.messages_per_conversation - 1;
      const std::string from = "sender" + std::to_string((c + m) % 300) + "@example.org";
      // In conversation 14 messages 0 to 3 are read and message 4 is unread; in conversation 15
      // all are read.
      Check(db::Exec("INSERT INTO email (conversation_id, identifier, unique_identifier, from_email_address, "
                     "from_personal_string, folder_id, email_account_id, time_sent, is_read, subject, kez_user_id, "
                     "message_id, is_downloaded) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1)",
                     {db::V(c), db::V("id" + mid), db::V(std::to_string(++uid)), db::V(from),
                      db::V("Sender " + std::to_string(m)), db::V(folder), db::V(g.account), db::V(time),
                      db::V(newest && c % 7 == 0 ? 0 : 1), db::V("Subject"), db::V(g.kez_user), db::V(mid)}),
            "email");
      Check(db::Exec("INSERT INTO kez_email_data (email_account_id, message_id, kez_user_id, from_email_address, "
                     "from_personal_string, time_sent, subject, to_email_address, plain_text_message_file_name, "
                     "html_message_file_name, is_downloaded) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1)",
                     {db::V(g.account), db::V(mid), db::V(g.kez_user), db::V(from),
                      db::V("Sender " + std::to_string(m)), db::V(time), db::V("Subject " + std::to_string(c)),
                      db::V("reader@example.net"), db::V(newest && !html ? body_path : ""),
                      db::V(newest && html ? body_path : "")}),
            "data");
    }
    // The time must equal that of the newest message above, base + 4 with five messages, because
    // the link row holds its own copy of it.
    Check(db::Exec("INSERT INTO kez_email_conversation_folders (conversation_id, email_account_id, folder_id, "
                   "latest_time_sent) VALUES (?, ?, ?, ?)",
                   {db::V(c), db::V(g.account), db::V(folder), db::V(base + g.messages_per_conversation - 1)}),
          "link");
  }
  Check(db::Exec("COMMIT"), "commit");
}

}  // namespace kez::bench
