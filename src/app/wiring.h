// The composition root's bindings: every place where one module is handed another module's
// work (job bodies, request workers, route handlers, codecs, settings) is made here at start-up.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "jobs/operations.h"
#include "util/result.h"

namespace kez::push {
class Hub;
}
namespace kez::http {
class Router;
}
namespace kez::mailbox {
struct Context;
}
namespace kez::jobs {
class Background;
struct RequestChannels;
}

namespace kez::sync {
class IdleWatchers;
}

namespace kez::app {

struct UserFolders;

// Registers every record's table with the data layer (before the database opens, and for the
// build's empty database template).
Status RegisterTables();

// Installation settings and codecs the lower modules keep for themselves: the HTTPS trust
// store, the service address and client credentials, the password key's passphrase, the armor
// comment, the store's secret codec, the key uploader, the log banner's account block, and the
// removal of a mail account the service no longer lists.
Status BindModuleSettings(const UserFolders& folders);

// The work that job kinds and request workers run, from the modules that implement it.
jobs::Operations MakeOperations(push::Hub& hub);

// The request channels that bound operations put follow-up requests on (the dispatch of
// pending device notifications). The application attaches its background's channels once they
// exist and detaches them after its work has ended; while none are attached such an operation
// does nothing.
void AttachRequestChannels(jobs::RequestChannels* channels);

// What the mailbox operations run with (the hub, the folder synchronisation, the broadcasts),
// made by MakeOperations; empty before. Callers of RemoveEmail and ReloadEmailbox bind to it.
std::shared_ptr<mailbox::Context> MailboxContext();
// Drops the mailbox operations' waiting reloads and waits for the one running, at quit and
// before the push hub stops.
void StopMailboxOperations();
// The IDLE watchers that StartImapIdle and ResetImapIdleConnections act on; attached and
// detached by their owner, the application, like the request channels.
void AttachIdleWatchers(sync::IdleWatchers* watchers);

// Operations whose modules have not been built yet. Every operation not named here must be
// bound, or the program does not start; a module that lands binds its operation in
// MakeOperations and leaves this list.
const std::vector<std::string>& OperationsNotBuiltYet();

// A missing binding of an operation the program has (or a stale entry of the list above)
// stops the start with an error naming it.
Status CheckOperations(const jobs::Operations& ops);
// The same against another list of operations taken as not built.
Status CheckOperations(const jobs::Operations& ops, const std::vector<std::string>& not_built);

// The outgoing mail: its services (mailbox operations, job scheduling, push) and its three job
// kinds on the background. Call before StartJobs; a missing binding stops the start.
Status BindOutgoing(push::Hub& hub, jobs::Background& background);
// After the background work has ended: the outgoing services no longer reach the hub and the
// queue (a send then fails with "the outgoing mail is stopped").
void UnbindOutgoing();
// Queues the next job of every unfinished outbox record of the logged-in user; run at start and
// after a login.
void SweepOutbox();
// The copies of the account's delivered and failed messages go now: its IMAP server answers
// again.
void RequeueServerCopies(int64_t account_id);

// Binds the REST handlers of the modules that implement them to the route table.
Status BindRoutes(http::Router& router, push::Hub& hub, jobs::Background& background);

}  // namespace kez::app
