// The engine's internal steps, reached directly by its tests and fuzz
// targets: one scheduler pass, one maintenance tick, one update check and
// the like, without waiting for the loops that run them in the service.
// Code outside the engine's tests uses engine.h only.
#pragma once

#include <cstdint>
#include <string>

#include "engine/engine.h"

namespace pelora::engine {

struct EngineInternals {
  static void runDueJobs(Engine& e) { e.runDueJobs(); }
  static void notify(Engine& e, std::int64_t runID, const store::Job& job, const std::string& status,
                     const std::string& message, const backup::Result& result) {
    e.notify(runID, job, status, message, result);
  }
  static void pruneHistory(Engine& e) { e.pruneHistory(); }
  static void applyDroppedFiles(Engine& e) { e.applyDroppedFiles(); }
  static core::Result<bool> ConsumeSettingsOverride(Engine& e, const std::string& dir) {
    return e.ConsumeSettingsOverride(dir);
  }
  static void checkUpdates(Engine& e) { e.checkUpdates(); }
};

}  // namespace pelora::engine
