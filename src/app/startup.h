// Start-up: the bootstrap in its fixed order, and the hook points where each subsystem adds its
// own step (registered from app/wiring.cpp), so a new subsystem joins start-up in one place.
#pragma once
#include <filesystem>
#include <functional>
#include <string>

#include "util/result.h"

namespace kez::app {

// Hook points, in the order the bootstrap reaches them.
enum class Stage {
  RegisterTables,   // records register with the data layer (before the database opens)
  WebSessions,      // the session store and its collector
  ServiceClient,    // base address and credentials handed to the service client
  Migration,        // one-time data migrations by stored version
  BackgroundWork,   // job kinds, first jobs, delayed first fetch
  PushHub,          // the websocket push hub
  RequestWorkers,   // the request channels' workers
  UpdateCheck,      // the update check, waited for
  Servers,          // main entry: HTTP filters and server
};
const char* StageName(Stage stage);

// A failing hook of a `required` step stops start-up; any other failure is logged and start-up goes on.
void AddStartupHook(Stage stage, std::string name, std::function<Status()> run, bool required = false);
// Runs the hooks of one stage in the order they were added.
Status RunStage(Stage stage);
// Forgets every hook (tests).
void ClearStartupHooks();

// The per-user folders of this run, as written into the run-time settings.
struct UserFolders {
  std::filesystem::path config;
  std::filesystem::path cache;
  std::filesystem::path logs;
  std::filesystem::path mail;
  std::filesystem::path signature_attachments;
  std::filesystem::path avatars;
};
// Settles every per-user folder from Config and the environment (creating what is missing, 0700),
// writes their run-time keys, "BuildMode" and "CommitId", and logs each.
UserFolders SettleUserFolders();

// The whole bootstrap. An error means the program cannot run (bad settings file, no usable database).
Status Bootstrap();

}  // namespace kez::app
