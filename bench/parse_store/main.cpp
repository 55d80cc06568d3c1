// Parse and store of 10,000 generated messages of mixed shapes and sizes (bodies and parts to
// files, message-data and attachment rows to SQLite) against GMime's bare parse of the same
// messages (parse, walk every part, decode its content to nowhere), in the same run.
#include <gmime/gmime.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "db/database.h"
#include "mime/incoming.h"
#include "store/email_attachment.h"
#include "store/kez_email_data.h"
#include "store/mail_store_tables.h"
#include "sync/email_data.h"
#include "sync/message_parts.h"
#include "util/encoding.h"
#include "util/files.h"
#include "util/log.h"
#include "util/runtime_settings.h"

namespace {

using namespace kez;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Set from the command line before the messages are generated; both timed loops run over this same
// count.
int g_messages = 10000;
// Root of one run's files: the generated messages in "in", the stored parts under "mail" and the
// database beside them.
fs::path g_dir;

// Takes a result that converts to bool and carries an error. A failed step ends the whole process
// with status 1, so no timing is printed for a run that went wrong.
template <class R>
void Check(const R& r, const char* what) {
  if (!r) {
    std::cerr << what << ": " << r.error().message << "\n";
    std::exit(1);
  }
}

// Keeps the low byte of each draw, so any byte value can occur, zero included; that is why callers
// Base64-encode it.
std::string Payload(std::mt19937& rng, size_t n) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}
// Cuts at 76 characters, the MIME limit for an encoded line. 100 characters become a line of 76
// and one of 24, each ended by CRLF; empty input stays empty.
std::string Lines(std::string_view b64) {
  std::string out;
  for (size_t i = 0; i < b64.size(); i += 76) out.append(b64.substr(i, 76)).append("\r\n");
  return out;
}
// Stops at the first word that reaches n bytes, so the text may run a few bytes over but is never
// shorter. The accented words are multi-byte UTF-8, and length is counted in bytes.
std::string Prose(std::mt19937& rng, size_t n) {
  static const char* words[] = {"mail", "store", "part", "quarterly", "report", "café", "Grüße", "sync", "ok", "thread"};
  std::string s;
  while (s.size() < n) {
    s += words[rng() % 10];
    s += (rng() % 12 == 0) ? "\r\n" : " ";
  }
  return s;
}

// Shapes: plain text; text + HTML; mixed with attachments; related HTML with inline images;
// sizes 60 % of 1-8 KB, 30 % of 8-64 KB, 10 % of 64-512 KB (the large ones carry attachments).
std::string Generate(int i) {
  // Seeded from the index alone, so message i comes out the same in each run.
  std::mt19937 rng(i * 7919 + 1);
  int band = rng() % 10;
  // Bands 0-5 give 1024 to 8191 bytes, 6-8 give 8192 to 65535, and 9 gives 65536 to 524287.
  size_t size = band < 6 ? 1024 + rng() % 7168 : band < 9 ? 8192 + rng() % 57344 : 65536 + rng() % 458752;
  // The top band picks only shape 2 or 3, so its bytes go into encoded parts and not into prose.
  int shape = band == 9 ? 2 + rng() % 2 : rng() % 4;
  // Encoded words in two charsets make the header decoder work. Dividing by 3 gives neighbours a
  // common reference: messages 3, 4 and 5 all name r1.
  std::string h = "From: =?utf-8?q?J=C3=B6rg_" + std::to_string(i % 97) + "?= <sender" + std::to_string(i % 97) +
                  "@example.com>\r\nTo: \"Lee, Ann\" <ann@example.com>, bob@example.com\r\n"
                  "Subject: =?iso-8859-2?q?Zg=B3oszenie?= " + std::to_string(i) +
                  "\r\nDate: Mon, 2 Jan 2006 15:04:05 -0700\r\nMessage-ID: <m" + std::to_string(i) +
                  "@bench>\r\nReferences: <r" + std::to_string(i / 3) + "@bench>\r\nMIME-Version: 1.0\r\n";
  // Shapes 2 and 3 get just 600 bytes of prose, because there the drawn size is spent on the
  // attachments or the image.
  std::string text = Prose(rng, shape < 2 ? size : 600);
  switch (shape) {
    case 0:
      return h + "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" + text;
    case 1:
      return h + "Content-Type: multipart/alternative; boundary=A\r\n\r\n--A\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
             text + "\r\n--A\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>" + text.substr(0, size / 2) + "</p>\r\n--A--\r\n";
    case 2: {
      std::string m = h + "Content-Type: multipart/mixed; boundary=M\r\n\r\n--M\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + text + "\r\n";
      // The size is shared between the attachments: 90000 bytes over three parts is 30000 each, or
      // 40000 characters once in Base64, before line ends.
      int n = 1 + rng() % 3;
      for (int k = 0; k < n; ++k)
        m += "--M\r\nContent-Type: application/pdf; name=\"report.pdf\"\r\nContent-Disposition: attachment; filename=\"report.pdf\"\r\n"
             "Content-Transfer-Encoding: base64\r\n\r\n" + Lines(Base64Encode(Payload(rng, size / n)));
      return m + "--M--\r\n";
    }
    default: {
      std::string m = h + "Content-Type: multipart/related; boundary=R\r\n\r\n--R\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>" +
                      text + "<img src=\"cid:i1@bench\"></p>\r\n";
      // The Content-ID matches the cid: link in the HTML above, which makes this an inline image.
      m += "--R\r\nContent-Type: image/png; name=logo.png\r\nContent-ID: <i1@bench>\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
           Lines(Base64Encode(Payload(rng, size)));
      return m + "--R--\r\n";
    }
  }
}

// Both contenders read their input through this inside the timed loop, so the file reading weighs
// on both sides.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Resident memory at this moment, not the peak, so successive samples can fall as well as rise.
// Gives 0 if the line is not found.
long RssKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// GMime alone: parse, walk, decode every leaf part into a null stream.
double BareParse(std::vector<long>* rss) {
  auto start = Clock::now();
  for (int i = 0; i < g_messages; ++i) {
    std::string raw = ReadAll(g_dir / "in" / (std::to_string(i) + ".eml"));
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(raw.data(), raw.size());
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
    // A message GMime cannot construct is passed over here, whereas a failed parse in
    // ParseAndStore ends the run.
    if (message) {
      (void)g_mime_message_get_subject(message);
      g_mime_message_foreach(
          message,
          [](GMimeObject*, GMimeObject* part, gpointer) {
            // The walk also visits multipart containers, which have no content of their own to
            // decode.
            if (GMIME_IS_PART(part)) {
              GMimeStream* sink = g_mime_stream_null_new();
              // Writing the wrapper out is what forces the transfer decoding. The content is
              // borrowed from the part, so only the sink is released.
              if (GMimeDataWrapper* w = g_mime_part_get_content(GMIME_PART(part))) g_mime_data_wrapper_write_to_stream(w, sink);
              (void)g_mime_part_get_filename(GMIME_PART(part));
              g_object_unref(sink);
            }
          },
          nullptr);
      g_object_unref(message);
    }
    g_object_unref(parser);
    g_object_unref(stream);
    // 10000 messages give four samples; fewer than 2500 give none.
    if (rss && (i + 1) % 2500 == 0) rss->push_back(RssKb());
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Ours: parse with the retry, build the message-data row, store bodies and parts, insert the
// rows (one transaction per 500 messages, as a download batch does).
double ParseAndStore(int round, std::vector<long>* rss) {
  store::KezUser user;
  user.KezId = 7;
  auto start = Clock::now();
  Check(db::Exec("BEGIN"), "begin");
  for (int i = 0; i < g_messages; ++i) {
    std::string raw = ReadAll(g_dir / "in" / (std::to_string(i) + ".eml"));
    auto m = mime::ReadEnvelopeRetry(raw);
    Check(m, "parse");
    // The round is part of the id because all rounds store into one database: message 12 is
    // m12-0@bench in the first round and m12-1@bench in the second.
    std::string id = "m" + std::to_string(i) + "-" + std::to_string(round) + "@bench";
    auto data = sync::NewKezEmailDataWithEmailHeader(user, 1, *m, id);
    data.Subject = mime::ExtractEmailSubject(data.Subject, raw);
    // Needs the row's Identifier, so the row is built first; the file paths that come back are
    // filled in before it is inserted.
    auto parts = sync::ProcessEmailParts(*m, "ACCOUNT", data.Identifier, "[bench]");
    data.HtmlMessageFileName = parts.HtmlFilePath;
    data.PlainTextMessageFileName = parts.TextFilePath;
    data.HasAttachments = parts.Attachments.empty() ? 0 : 1;
    data.IsDownloaded = 1;
    Check(store::AddKezEmailData(data), "data row");
    for (auto& a : parts.Attachments) {
      // Ties the attachment to its message row by the same id, and to the user id set at the top.
      a.MessageId = id;
      a.KezUserId = 7;
      Check(store::AddEmailAttachment(a), "attachment row");
    }
    // The commits fall inside the measured time. A new transaction opens at once, so the COMMIT
    // after the loop always has one to close, even an empty one when the count is a multiple of
    // 500.
    if ((i + 1) % 500 == 0) {
      Check(db::Exec("COMMIT"), "commit");
      Check(db::Exec("BEGIN"), "begin");
    }
    if (rss && (i + 1) % 2500 == 0) rss->push_back(RssKb());
  }
  Check(db::Exec("COMMIT"), "commit");
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  // Options are read as name and value pairs; a last word without a value is not looked at.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--messages") g_messages = std::atoi(argv[i + 1]);
    else if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
  }
  log::SetConsole(false);
  // GMime has to be initialised before any other call to it.
  g_mime_init();
  g_dir = fs::temp_directory_path() / ("kez-bench-parse-" + std::to_string(::getpid()));
  fs::remove_all(g_dir);
  Check(MakePrivateDirs(g_dir / "in"), "dir");
  // The folder name matches the account name ParseAndStore passes on, under the mail directory set
  // next.
  Check(MakePrivateDirs(g_dir / "mail" / "ACCOUNT"), "dir");
  runtime::Set("kez_mail_dir", (g_dir / "mail").string());
  size_t bytes = 0;
  for (int i = 0; i < g_messages; ++i) {
    std::string m = Generate(i);
    bytes += m.size();
    // The temporary stream closes at the end of the statement, so each file is complete before a
    // timed loop reads it.
    std::ofstream(g_dir / "in" / (std::to_string(i) + ".eml"), std::ios::binary) << m;
  }
  Check(db::Open(g_dir / "bench.sqlite"), "open");
  // The tables are registered before SyncSchema runs, and the database is open before both.
  Check(store::RegisterMailStoreTables(), "register");
  Check(db::SyncSchema(), "schema");
  std::printf("%d messages, %.1f MB; %d rounds, order alternating\n", g_messages, bytes / 1e6, rounds);

  std::vector<double> bare, ours;
  std::vector<long> rss_bare, rss_ours;
  for (int r = 0; r < rounds; ++r) {
    // Memory is sampled in the last round only. Both contenders share this process, so each figure
    // includes whatever earlier work left resident.
    bool last = r == rounds - 1;
    // Alternating the order keeps one side from always running on caches the other has warmed.
    if (r % 2 == 0) {
      bare.push_back(BareParse(last ? &rss_bare : nullptr));
      ours.push_back(ParseAndStore(r, last ? &rss_ours : nullptr));
    } else {
      ours.push_back(ParseAndStore(r, last ? &rss_ours : nullptr));
      bare.push_back(BareParse(last ? &rss_bare : nullptr));
    }
    std::printf("round %d: bare parse %.3f s, parse and store %.3f s\n", r + 1, bare.back(), ours.back());
  }
  std::sort(bare.begin(), bare.end());
  std::sort(ours.begin(), ours.end());
  // With an even number of rounds this is the upper of the two middle values: of four, the third
  // smallest.
  double b = bare[bare.size() / 2], o = ours[ours.size() / 2];
  // The ratio divides the two medians, which may come from different rounds.
  std::printf("median: bare parse %.3f s (%.0f msg/s), parse and store %.3f s (%.0f msg/s), ratio %.2f\n", b,
              g_messages / b, o, g_messages / o, o / b);
  std::printf("RSS every 2,500 messages (KB), bare:");
  for (long v : rss_bare) std::printf(" %ld", v);
  std::printf("\nRSS every 2,500 messages (KB), ours:");
  for (long v : rss_ours) std::printf(" %ld", v);
  std::printf("\n");
  // Setting the variable to anything, even an empty value, keeps the messages, stored files and
  // database for inspection.
  if (!std::getenv("KEZ_BENCH_KEEP")) fs::remove_all(g_dir);
  return 0;
}
