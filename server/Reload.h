#pragma once
// SIGHUP: the settings read again and applied where a running server can
// take them while runs go on; every other changed setting is named as
// waiting for a restart.

#include <functional>
#include <ostream>

#include "server/Config.h"

namespace server {

class Front;
class Upkeep;
class Workers;

// What a reload may change in a running server.
struct Reloadable {
  Front* front = nullptr;
  Workers* workers = nullptr;
  Upkeep* upkeep = nullptr;
  std::function<void(const Config&)> service;  // approval, hourly limits, health_remote
};

// True for the settings that a reload applies at once.
bool AppliesAtOnce(const std::string& name);

// Reads the settings again with reread and applies them to parts; inForce
// becomes what is in force afterwards. A file with errors changes nothing.
void Reload(Config& inForce, const std::function<Config()>& reread, Reloadable& parts, std::ostream& out,
            std::ostream& err);

}  // namespace server
