// A whole PUT /api/settings body with the defaults and `dest` as the backup
// folder; tests change the fields they are about.
#pragma once

#include <filesystem>

#include "core/json.h"

namespace pelora::web::testing {

inline core::Json SettingsBody(const std::filesystem::path& dest) {
  return {{"destRoot", dest.string()},
          {"maxParallel", 2},
          {"verify", true},
          {"retainDays", 0},
          {"historyDays", 90},
          {"webhookUrl", ""},
          {"defaultExcludes", core::Json::array()},
          {"siteRoot", "/www/wwwroot"}};
}

}  // namespace pelora::web::testing
