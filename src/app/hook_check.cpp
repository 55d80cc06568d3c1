// The start-up register of bound hooks and its check.
#include "app/hook_check.h"

#include <mutex>

#include "util/log.h"
#include "util/text.h"

namespace kez::app {
namespace {

struct Notes {
  std::mutex mu;
  // owner -> member -> bound
  std::map<std::string, std::map<std::string, bool>> owners;
};

// Built on first use, so a note taken during static initialisation would still find it ready.
Notes& State() {
  static Notes n;
  return n;
}

// Hands out a copy, so the callers can walk the notes and write to the log without holding the
// mutex.
std::map<std::string, std::map<std::string, bool>> Snapshot() {
  std::lock_guard lk(State().mu);
  return State().owners;
}

}  // namespace

void NoteHooks(std::string_view owner, std::vector<HookSlot> hooks) {
  std::lock_guard lk(State().mu);
  auto& members = State().owners[std::string(owner)];
  for (auto& [name, bound] : hooks) {
    // emplace leaves an existing entry alone, so a repeated member is merged by the next line:
    // bound then unbound gives unbound, and a later bound note cannot turn it back.
    auto [it, fresh] = members.emplace(name, bound);
    if (!fresh) it->second = it->second && bound;
  }
}

void ClearHookNotes() {
  std::lock_guard lk(State().mu);
  State().owners.clear();
}

const std::map<std::string, std::string>& OptionalHooks() {
  static const std::map<std::string, std::string> optional = {
      {"accounts::AutoConfigOptions.candidates",
       "left empty, the configuration uses the provider catalogue's own lookup (catalogue, service, guess)"},
      {"accounts::AutoConfigOptions.config",
       "left empty, the configuration uses the provider catalogue's own lookup through the service"},
  };
  return optional;
}

Status CheckHooks() { return CheckHooks(OptionalHooks()); }

// Works in two passes: noted hooks against the optional list, then the optional list against the
// notes. With no notes at all, every optional entry counts as stale, so the default check must run
// after the hooks are noted.
Status CheckHooks(const std::map<std::string, std::string>& optional) {
  std::vector<std::string> missing, stale;
  const auto owners = Snapshot();
  for (const auto& [owner, members] : owners) {
    for (const auto& [member, bound] : members) {
      if (!bound && !optional.count(owner + "." + member)) missing.push_back(owner + "." + member);
    }
  }
  for (const auto& [name, reason] : optional) {
    // The last dot splits "accounts::AutoConfigOptions.config" into the owner
    // "accounts::AutoConfigOptions" and the member "config". A name without a dot is looked up
    // whole and then ends up stale.
    const auto dot = name.rfind('.');
    const auto owner = owners.find(name.substr(0, dot));
    bool noted_unbound = false;
    if (owner != owners.end() && dot != std::string::npos) {
      const auto member = owner->second.find(name.substr(dot + 1));
      noted_unbound = member != owner->second.end() && !member->second;
    }
    if (!noted_unbound || reason.empty()) stale.push_back(name);
  }
  // Missing bindings are reported first; stale entries show only once none are missing.
  if (!missing.empty()) return Fail(ErrorKind::Invalid, "missing binding of the hooks " + Join(missing, ", "));
  if (!stale.empty()) {
    return Fail(ErrorKind::Invalid, "hooks listed as optional but bound, unknown or without a reason: " + Join(stale, ", "));
  }
  return Ok();
}

void LogHooks() {
  const auto owners = Snapshot();
  const auto& optional = OptionalHooks();
  for (const auto& [owner, members] : owners) {
    std::vector<std::string> bound;
    for (const auto& [member, is_bound] : members) {
      if (is_bound) bound.push_back(member);
    }
    log::Info("[Bindings]", owner + ":", Join(bound, " "));
    for (const auto& [member, is_bound] : members) {
      if (is_bound) continue;
      // A hook outside the optional list is still logged here, with a placeholder for its reason,
      // so this does not depend on CheckHooks having passed.
      auto reason = optional.find(owner + "." + member);
      log::Info("[Bindings] optional, unbound:", owner + "." + member, "-",
                reason != optional.end() ? reason->second : std::string("(no reason)"));
    }
  }
}

}  // namespace kez::app
