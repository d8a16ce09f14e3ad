// The route groups of the API. The route table (api/routes.cpp) makes them in its
// order and hands them to each area, whose registration function, next to its
// handlers, adds the area's routes:
//
//   /api                no guard (health, public avatar and team images)
//   /api/auth           no guard; logout carries Protected in its own chain
//   /api/users ... /api/webhooks   Protected for every path under the prefix
//   /ws                 sockets: the upgrade check, then the socket's own sign-in
#pragma once

#include "web/app.h"

namespace handlers {

struct Groups {
  web::Group api;
  web::Group auth;
  web::Group users;
  web::Group teams;
  web::Group projects;
  web::Group cards;
  web::Group events;
  web::Group notifications;
  web::Group docs;
  web::Group files;
  web::Group webhooks;
  web::Group ws;
};

}  // namespace handlers
