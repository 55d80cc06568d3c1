// libFuzzer target over the whole incoming parse path: the GMime parse with its retry, the
// header rules (time sent, both subject readings, addresses), the storage of bodies and parts
// under a scratch mail root, and the extraction of a decrypted message's parts. Nothing may
// crash, hang, or write outside the scratch folder. The same text parsed from a file, every part
// left there, must read as the parse from memory.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "mime/incoming.h"
#include "util/files.h"
#include "util/text.h"
#include "sync/message_parts.h"
#include "sync/nested_parts.h"
#include "util/log.h"
#include "util/runtime_settings.h"

namespace fs = std::filesystem;

// Memory-backed when the system has it: every run writes and removes a folder of files.
static fs::path ScratchBase() {
  std::error_code ec;
  return fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
}

static fs::path Scratch() {
  static const fs::path dir = [] {
    fs::path d = ScratchBase() / ("kez-fuzz-parse-" + std::to_string(::getpid()));
    kez::runtime::Set("kez_mail_dir", (d / "mail").string());
    kez::log::SetConsole(false);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(ScratchBase() / ("kez-fuzz-parse-" + std::to_string(::getpid())), ec);
    });
    return d;
  }();
  return dir;
}

// The parse from a file against the one from memory: the same fields, bodies and parts, each
// part's content as written out equal to what the memory parse holds.
static void SameFromFile(std::string_view raw, const kez::Result<kez::mime::IncomingMessage>& memory,
                         const fs::path& scratch) {
  auto file = kez::UnnamedFile::Create(scratch);
  if (!file || !kez::WriteAll(file->fd(), raw, "fuzz input")) std::abort();
  auto parsed = kez::mime::ReadEnvelopeFromFile(file->fd(), scratch, {.keep_in_file_above = 0});
  if (static_cast<bool>(parsed) != static_cast<bool>(memory)) std::abort();
  if (!parsed) return;
  if (parsed->Headers != memory->Headers || parsed->RawHeaders != memory->RawHeaders || parsed->Text != memory->Text ||
      parsed->Html != memory->Html || parsed->Inlines.size() != memory->Inlines.size() ||
      parsed->Attachments.size() != memory->Attachments.size())
    std::abort();
  auto same = [&](const kez::mime::IncomingPart& a, const kez::mime::IncomingPart& b) {
    if (a.FileName != b.FileName || a.ContentType != b.ContentType || a.Role != b.Role || a.Headers != b.Headers) return false;
    const fs::path out = scratch / "part";
    if (!kez::mime::WritePartFile(a, out, false)) return false;
    auto written = kez::ReadFile(out);
    return written && *written == b.Content;
  };
  for (size_t i = 0; i < parsed->Inlines.size(); ++i)
    if (!same(parsed->Inlines[i], memory->Inlines[i])) std::abort();
  for (size_t i = 0; i < parsed->Attachments.size(); ++i)
    if (!same(parsed->Attachments[i], memory->Attachments[i])) std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path scratch = Scratch();
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  std::error_code ec;
  fs::create_directories(scratch / "mail" / "ACCOUNT", ec);

  auto message = kez::mime::ReadEnvelopeRetry(raw);
  SameFromFile(raw, message, scratch);
  if (message) {
    (void)kez::mime::extractEmailTimeSent(message->GetHeader("Date"), message->GetHeader("Received"));
    (void)kez::mime::ExtractEmailSubject(message->GetHeader("Subject"), raw);
    for (const char* field : {"From", "To", "Cc"}) {
      // Every shown text is valid UTF-8 whatever the input.
      for (const auto& a : kez::mime::ReadAddressList(message->GetRawHeader(field)))
        if (!kez::IsValidUtf8(a.Name) || !kez::IsValidUtf8(a.Address)) std::abort();
    }
    (void)kez::mime::DecodeMailHeader(message->GetRawHeader("From"));
    auto stored = kez::sync::ProcessEmailParts(*message, "ACCOUNT", "stem", "[fuzz]");
    for (const auto& a : stored.Attachments)
      if (fs::path(a.AttachmentPath).parent_path() != scratch / "mail" / "ACCOUNT" / "attachment" / "stem") std::abort();
  }
  (void)kez::mime::GetEmailSubjectByRegex(raw);
  (void)kez::mime::extractEmailTimeSent(raw.substr(0, 64), raw);

  kez::sync::KezEmailParts parts;
  if (kez::sync::ExtractNestedMailPartsByParser(parts, raw, scratch / "private")) {
    for (const auto& a : parts.Attachments)
      if (fs::path(a.AttachmentPath).parent_path() != scratch / "private") std::abort();
  }
  fs::remove_all(scratch / "mail" / "ACCOUNT", ec);
  fs::remove_all(scratch / "private", ec);
  return 0;
}
