// The process entry: settings, store connection, HTTP application, listening.
// There is no command line and no orderly shutdown: the process serves until it is
// ended from outside.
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
#include "base/settings.h"
#include "database/database.h"
#include "handlers/indexes.h"
#include "log/log.h"
#include "web/app.h"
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

  if (!api::loadDotEnv(".env")) {
    logging::line("No .env file found, using system environment variables");
  }

  for (const char* name : {"JWT_SECRET", "JWT_REFRESH_SECRET"}) {
    if (setting(name).empty()) {
      logging::fatal(std::string(name) + " environment variable is required");
    }
  }

  database::Connect();
  database::ensureIndexes(handlers::storeIndexes(), database::Deadline::seconds(30));

  // Its first pass runs at once, beside the rest of start-up.
  api::startDueDateReminder();

  web::App app("VOKT API");
  api::registerRoutes(app);

  std::string port = setting("PORT");
  if (port.empty()) port = "8080";
  logging::printf("Server starting on port {}", port);

  size_t cores = std::max(1u, std::thread::hardware_concurrency());
  size_t ioThreads = std::min<size_t>(cores, 4);
  size_t workers = std::max<size_t>(16, cores * 4);
  web::Server server(app, ioThreads, workers);
  std::string err = server.listen(port);
  if (!err.empty()) logging::fatal("failed to listen: " + err);

  api::printBanner(app.name(), "0.0.0.0", server.port(), app.router().handlerCount());
  server.run();
  return 0;
}
