// The global settings as the administrator edits them: the form's fields,
// and the bounds the engine holds them to. Engine::SaveSettings(const
// SettingsInput&) (settings.cpp) checks a form, fills its defaults and saves
// it; Engine::SaveSettings(store::Settings) saves a record already checked.
#pragma once

#include <string>
#include <vector>

#include "core/json.h"

namespace pelora::engine {

// Transfers that may run at once, over all jobs. A stored value outside is
// clamped when it is loaded or saved; a form outside is refused.
inline constexpr int kMinParallel = 1;
inline constexpr int kMaxParallel = 8;
// The longest a run's archives (by default) and its history may be kept.
inline constexpr int kMaxKeepDays = 3650;

// The settings form as it was sent: untrimmed and unchecked.
struct SettingsInput {
  std::string DestRoot;
  int MaxParallel = 0;
  bool Verify = false;
  int RetainDays = 0;
  int HistoryDays = 0;
  std::string WebhookURL;
  std::vector<std::string> DefaultExcludes;
  std::string SiteRoot;  // empty: backup::kDefaultSiteRoot
  std::string OffsitePrefix;  // empty: the host name
};

// The form's JSON ("destRoot", "maxParallel", "verify", "retainDays",
// "historyDays", "webhookUrl", "defaultExcludes", "siteRoot"), strictly.
void DecodeFields(core::ObjectReader& r, SettingsInput& in);

}  // namespace pelora::engine
