// The hooks that start-up fills: every std::function member of a module's context, services or
// operations struct, noted as the composition root binds it, so that a hook nobody bound stops
// the start instead of being a step the running program silently skips.
#pragma once
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace kez::app {

// One hook of a struct and whether it was bound.
using HookSlot = std::pair<std::string, bool>;
// A hook slot named by the member's own name.
#define KEZ_HOOK(object, member) ::kez::app::HookSlot{#member, static_cast<bool>((object).member)}

// Notes the hooks of one struct (`owner`, e.g. "sync::FolderSyncContext") as bound now. A struct
// noted twice (two instances) counts a hook as bound only when every instance has it.
void NoteHooks(std::string_view owner, std::vector<HookSlot> hooks);
// Forgets every note (a second start in one process, tests).
void ClearHookNotes();

// Hooks that may stay unbound, "owner.member" with the reason.
const std::map<std::string, std::string>& OptionalHooks();

// Fails naming every noted hook that is unbound and not optional, and every optional entry that
// names no noted hook or one that is bound after all (the list must not go stale).
Status CheckHooks();
Status CheckHooks(const std::map<std::string, std::string>& optional);

// Writes the noted hooks to the log: one line per struct with its bound hooks, and one per
// optional hook left unbound with its reason.
void LogHooks();

}  // namespace kez::app
