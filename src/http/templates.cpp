// Page templates: file lookup in the views folder and placeholder filling.
#include "http/templates.h"

#include "util/html_escape.h"

#include <mutex>

#include "util/files.h"
#include "util/text.h"

namespace kez::http {

namespace {
// Turns a named view file into a page, with placeholders swapped for escaped values. SetViewsDir
// stores one process-wide folder, and RenderTemplate takes a copy through ViewsDir, so the mutex
// is free again before the file is read.
std::mutex& Mu() {
  static std::mutex m;
  return m;
}
std::filesystem::path& Dir() {
  static std::filesystem::path d;
  return d;
}
}  // namespace

void SetViewsDir(const std::filesystem::path& dir) {
  std::lock_guard lk(Mu());
  Dir() = dir;
}

std::filesystem::path ViewsDir() {
  std::lock_guard lk(Mu());
  return Dir();
}

std::string HtmlEscape(const std::string& text) {
  std::string out;
  AppendHtmlEscaped(out, text);
  return out;
}

Result<std::string> RenderTemplate(const std::string& name, const std::map<std::string, std::string>& values) {
  // Template names are ours, but keep them to one plain file name all the same.
  if (name.empty() || name.find('/') != std::string::npos || name.find('\\') != std::string::npos || name[0] == '.') {
    return Fail(ErrorKind::Invalid, Sprintf("bad template name %q", name));
  }
  std::string text = KEZ_TRY(ReadFile(ViewsDir() / name));
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t open = text.find("{{.", pos);
    if (open == std::string::npos) break;
    size_t close = text.find("}}", open);
    // An unclosed "{{." ends the loop with pos unmoved, so the append after it copies the rest as
    // plain text.
    if (close == std::string::npos) break;
    out.append(text, pos, open - pos);
    // With "{{.Name}}" at 5, close is 12, the key is the 4 characters from 8, and pos becomes 14.
    std::string key = Trim(std::string_view(text).substr(open + 3, close - open - 3));
    if (auto it = values.find(key); it != values.end()) out += HtmlEscape(it->second);
    pos = close + 2;
  }
  out.append(text, pos, std::string::npos);
  return out;
}

}  // namespace kez::http
