// The built program started through its own start-up binds every hook that a module declares
// for it: each std::function member of a context, services, operations, hooks, work or route
// deps struct in src/ is named in the start-up's list of bound hooks, or as optional with a
// reason. A hook added to a module and bound by nobody but a test fails here.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "program_process.h"
#include "util/files.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The start-up's report: "owner.member" bound, and optional ones with their reasons.
struct Report {
  std::set<std::string> bound;
  std::map<std::string, std::string> optional;
};

Report ReadReport(const std::string& log) {
  Report r;
  std::istringstream lines(log);
  const std::string tag = "[Bindings] ";
  const std::string optional = "optional, unbound: ";
  for (std::string line; std::getline(lines, line);) {
    auto at = line.find(tag);
    if (at == std::string::npos) continue;
    std::string rest = line.substr(at + tag.size());
    if (rest.rfind(optional, 0) == 0) {
      rest = rest.substr(optional.size());
      const auto dash = rest.find(" - ");
      r.optional[rest.substr(0, dash)] = dash == std::string::npos ? "" : rest.substr(dash + 3);
      continue;
    }
    const auto colon = rest.find(": ");
    if (colon == std::string::npos) continue;
    const std::string owner = rest.substr(0, colon);
    std::istringstream members(rest.substr(colon + 2));
    for (std::string m; members >> m;) r.bound.insert(owner + "." + m);
  }
  return r;
}

// Strips comments and the bodies nested inside `text` (function bodies, nested types), keeping
// the declarations at its own level.
std::string TopLevel(const std::string& text) {
  std::string out;
  int depth = 0;
  for (char c : text) {
    if (c == '{') ++depth;
    else if (c == '}') --depth;
    else if (depth == 0) out += c;
  }
  return out;
}

// The hook members that src/ declares: "folder::Struct.member" for every std::function member
// (or a member of a std::function alias) of a struct whose name says the composition root fills
// it.
std::set<std::string> DeclaredHooks() {
  const fs::path src = fs::path(KEZ_SOURCE_DIR) / "src";
  const std::regex comment(R"(//[^\n]*)");
  const std::regex alias(R"(using\s+(\w+)\s*=\s*std::function<)");
  const std::regex scope(R"(\b(?:struct|class)\s+(\w+)[^;{()]*\{)");
  const std::regex root_filled(R"(\w*(Services|Context|Operations|Ops|Deps|Pushes|Requests|Hooks|Work)$)");
  std::map<fs::path, std::string> headers;
  std::set<std::string> aliases;
  for (const auto& e : fs::recursive_directory_iterator(src)) {
    if (e.path().extension() != ".h") continue;
    const auto rel = fs::relative(e.path(), src);
    if (rel.begin()->string() == "app") continue;
    std::string text = std::regex_replace(kez::ReadFile(e.path()).value_or(""), comment, "");
    for (std::sregex_iterator it(text.begin(), text.end(), alias), end; it != end; ++it) aliases.insert((*it)[1]);
    headers[rel] = std::move(text);
  }
  std::string member_types = "std::function<";
  for (const auto& a : aliases) member_types += "|(?:\\w+::)*" + a + "\\b";
  // A member: its type, then a name and an optional default, at the struct's own level.
  const std::regex member("(?:" + member_types + ")");
  std::set<std::string> out;
  for (const auto& [rel, text] : headers) {
    const std::string folder = rel.begin()->string();
    for (std::sregex_iterator it(text.begin(), text.end(), scope), end; it != end; ++it) {
      const std::string name = (*it)[1];
      if (!std::regex_match(name, root_filled)) continue;
      size_t i = it->position() + it->length();
      int depth = 1;
      size_t j = i;
      for (; j < text.size() && depth > 0; ++j) depth += text[j] == '{' ? 1 : text[j] == '}' ? -1 : 0;
      const std::string body = TopLevel(text.substr(i, j - i - 1));
      for (std::sregex_iterator m(body.begin(), body.end(), member), mend; m != mend; ++m) {
        size_t k = m->position() + m->length();
        if (body.compare(m->position(), 14, "std::function<") == 0) {
          for (int angle = 1; k < body.size() && angle > 0; ++k) angle += body[k] == '<' ? 1 : body[k] == '>' ? -1 : 0;
        }
        std::smatch decl;
        const std::string rest = body.substr(k);
        if (std::regex_search(rest, decl, std::regex(R"(^\s*(\w+)\s*(?:=[^;]*)?;)"))) {
          out.insert(folder + "::" + name + "." + decl[1].str());
        }
      }
    }
  }
  return out;
}

TEST(HookBindings, TheProgramStartedByItsOwnStartUpBindsEveryDeclaredHook) {
  kez::testing::ProgramRun run("kez-hooks");
  ASSERT_TRUE(run.Ready());
  ASSERT_TRUE(run.Start());
  ASSERT_TRUE(run.WaitUntil([&] { return run.Log().find("[Bindings] ") != std::string::npos &&
                                         run.Log().find("is running") != std::string::npos; }))
      << "the start ended before its hooks were checked:\n"
      << run.Stderr() << run.Log().substr(run.Log().size() > 3000 ? run.Log().size() - 3000 : 0);
  const Report report = ReadReport(run.Log());
  run.Stop();

  for (const auto& [name, reason] : report.optional) EXPECT_FALSE(reason.empty()) << name << " is optional without a reason";

  const auto declared = DeclaredHooks();
  // The scan finds the hooks this test knows of, so an empty or broken scan cannot pass.
  for (const char* known : {"sync::FolderSyncContext.RestartImapIdle", "sync::FolderSyncContext.StartImapIdleFolder",
                            "sync::SyncPushes.BroadcastEmailConversationStatusNotification",
                            "jobs::Operations.StartImapIdle", "api::ContactsRouteDeps.import_later"}) {
    EXPECT_TRUE(declared.count(known)) << known << " not found by the header scan";
  }
  for (const auto& hook : declared) {
    EXPECT_TRUE(report.bound.count(hook) || report.optional.count(hook))
        << hook << " is declared for start-up to fill, but start-up neither bound it nor named it optional";
  }
  // The two IDLE hooks whose absence once left the program without watchers are bound, not optional.
  EXPECT_TRUE(report.bound.count("sync::FolderSyncContext.RestartImapIdle"));
  EXPECT_TRUE(report.bound.count("sync::FolderSyncContext.StartImapIdleFolder"));
}

}  // namespace
