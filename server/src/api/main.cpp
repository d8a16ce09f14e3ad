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
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "api/banner.h"
#include "api/dotenv.h"
#include "api/reminder.h"
#include "api/routes.h"
#include "base/memory.h"
#include "base/settings.h"
#include "broker/address.h"
#include "database/database.h"
#include "handlers/indexes.h"
#include "handlers/listing_keys.h"
#include "handlers/live.h"
#include "handlers/rooms.h"
#include "handlers/shared_events.h"
#include "handlers/shared_rooms.h"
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

// A name of this process among those that share a broker: random, so that a
// restarted process is a new one.
std::string processName() {
  std::random_device rd;
  std::uniform_int_distribution<int> hex(0, 15);
  std::string name;
  for (int i = 0; i < 12; ++i) name += "0123456789abcdef"[hex(rd)];
  return name;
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

  // Several processes: the broker that links their rooms, and this process's name
  // among them.
  std::optional<broker::Address> brokerAt;
  if (const std::string url = setting("REDIS_URL"); !url.empty()) {
    std::string problem;
    brokerAt = broker::parseAddress(url, &problem);
    if (!brokerAt) logging::fatal("REDIS_URL is not a redis:// URL: " + problem);
  }

  database::Connect();
  database::ensureIndexes(handlers::storeIndexes(), database::Deadline::seconds(30));
  // The listing keys of older records, beside serving.
  handlers::startListingKeyFill();

  std::unique_ptr<handlers::SharedRooms> shared;
  std::shared_ptr<handlers::SharedEvents> events;
  if (brokerAt) {
    shared = std::make_unique<handlers::SharedRooms>(*brokerAt, processName());
    logging::printf("This process is {} among those that share the broker at {}", shared->process(),
                    brokerAt->describe());
    handlers::shareRooms(shared.get());
    // The live events travel on the same link.
    events = std::make_shared<handlers::SharedEvents>(*shared);
    handlers::live::setBus(events);
    shared->start();
    // One pass of the hourly reminder among all processes.
    api::startSharedDueDateReminder(shared->process());
  } else {
    // Its first pass runs at once, beside the rest of start-up.
    api::startDueDateReminder();
  }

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
  handlers::stopListingKeyFill();
  if (shared) {
    // The sockets have ended: their leaves go out, then this process's members go.
    handlers::live::setBus(nullptr);
    shared->stop();
    events->stop();
    handlers::shareRooms(nullptr);
  }
  database::Disconnect();
  logging::line("Server stopped");
  return 0;
}
