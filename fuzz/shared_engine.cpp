#include "shared_engine.h"

#include "core/log.h"
#include "support.h"

namespace pelora::fuzz {

const std::filesystem::path& EngineDataDir() {
  static const std::filesystem::path dir = [] {
    auto d = ScratchDir() / "data";
    std::filesystem::create_directories(d / "backups");
    std::filesystem::permissions(d, std::filesystem::perms::owner_all);
    return d;
  }();
  return dir;
}

engine::Engine& SharedEngine() {
  // Never destroyed: targets may still be running an input when exit()
  // runs the destructors of statics, and the process ends anyway.
  static engine::Engine* eng = [] {
    core::SetLogSink([](std::string_view) {});
    engine::Config c;
    c.DefaultDestRoot = (EngineDataDir() / "backups").string();
    c.DBPath = (EngineDataDir() / "pelora.db").string();
    c.KeyPath = (EngineDataDir() / "secret.key").string();
    c.DropDir = EngineDataDir().string();
    auto e = engine::Engine::New(c);
    if (!e) Violated("engine did not open", e.error().Text());
    return e->release();
  }();
  return *eng;
}

}  // namespace pelora::fuzz
