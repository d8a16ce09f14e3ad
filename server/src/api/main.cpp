// The process entry: settings, store connection, HTTP application, listening, and
// the orderly stop. There is no command line. SIGINT or SIGTERM stops the server:
// no new connections, the requests in flight finish (for up to 10 seconds), socket
// sessions are closed with 1001 (going away); then the background tasks stop, the
// store client is disconnected and the process exits with status 0. A second
// signal ends the process at once.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "api/banner.h"
#include "api/dotenv.h"
#include "api/reminder.h"
#include "api/routes.h"
#include "base/memory.h"
#include "base/settings.h"
#include "database/database.h"
#include "handlers/indexes.h"
#include "handlers/storage.h"
#include "log/log.h"
#include "web/app.h"
#include "web/client_address.h"
#include "web/server.h"

namespace {

using base::setting;

// Ten thousand idle keep-alive connections need as many descriptors.
void raiseDescriptorLimit() {
  struct rlimit rl {};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

}  // namespace

int main() {
  // Writes to a peer that has gone away report an error instead of ending the process.
  ::signal(SIGPIPE, SIG_IGN);
  raiseDescriptorLimit();
  // Large request bodies are given back to the system once they are freed.
  base::useReturnableAllocations();

  if (!api::loadDotEnv(".env")) {
    logging::line("No .env file found, using system environment variables");
  }

  for (const char* name : {"JWT_SECRET", "JWT_REFRESH_SECRET"}) {
    if (setting(name).empty()) {
      logging::fatal(std::string(name) +
                     " environment variable is required: set JWT_SECRET and JWT_REFRESH_SECRET"
                     " in the environment or in server/.env (`make run` writes newly generated"
                     " ones to server/.env)");
    }
  }

  // Every setting is checked before the store is contacted, which may take seconds.
  std::string port = setting("PORT");
  if (port.empty()) port = "8080";
  if (std::string problem = web::portProblem(port); !problem.empty()) {
    logging::fatal("failed to listen: " + problem);
  }

  // Behind a load balancer, the client's address is the one it passes on.
  if (std::string problem; !web::trustedProxies().assign(setting("TRUSTED_PROXIES"), &problem)) {
    logging::fatal("TRUSTED_PROXIES is not a list of IP addresses: " + problem);
  }

  // The server serves without a writable storage folder; only what it stores on
  // disk (uploads, images, doc copies) fails, each with its own log line.
  if (std::string problem = handlers::storageRootProblem(); !problem.empty()) {
    logging::printf(
        "The storage folder {} is not writable ({}): uploads, images and doc copies will fail",
        handlers::kStorageRoot, problem);
  }

  database::Connect();
  database::ensureIndexes(handlers::storeIndexes(), database::Deadline::seconds(30));

  // Its first pass runs at once, beside the rest of start-up.
  api::startDueDateReminder();

  web::App app("VOKT API");
  api::registerRoutes(app);

  // Store-bound handlers mostly wait for the store, so the worker pool has several
  // threads per core; bcrypt keeps a core busy, so its pool has one per core.
  size_t cores = std::max(1u, std::thread::hardware_concurrency());
  size_t ioThreads = std::min<size_t>(cores, 4);
  size_t workers = std::max<size_t>(16, cores * 4);
  size_t hashers = cores;
  web::Server server(app, ioThreads, workers, hashers);
  std::string err = server.listen(port);
  if (!err.empty()) logging::fatal("failed to listen: " + err);
  logging::printf("Server starting on port {}", server.port());

  api::printBanner(app.name(), "0.0.0.0", server.port(), app.router().handlerCount());
  server.stopOnSignals();
  server.run();

  // The stop sequence, once no request is served and no handler runs any more:
  // the background tasks first, the store last.
  api::stopDueDateReminder();
  database::Disconnect();
  logging::line("Server stopped");
  return 0;
}
