// The program's entry point: start-up, the assembly of the engine and the
// HTTP front, then the service until SIGINT or SIGTERM, and an orderly
// shutdown within one 8-second budget.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "app/startup.h"
#include "core/context.h"
#include "core/log.h"
#include "engine/engine.h"
#include "version/version.h"
#include "web/front.h"
#include "web/server.h"

int main(int argc, char** argv) {
  using namespace pelora;

  // Block the stop signals before any thread exists: every thread inherits
  // the mask, so only the sigwait below ever sees them. They stay blocked
  // during the shutdown, so a second signal changes nothing.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  // The web server admits up to 1024 connections, and each backup holds
  // files and sockets of its own: the soft descriptor limit (often 1024)
  // goes up to what the system allows, as far as 65536.
  if (rlimit nofile{}; ::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < nofile.rlim_max) {
    nofile.rlim_cur = std::min<rlim_t>(nofile.rlim_max, 65536);
    (void)::setrlimit(RLIMIT_NOFILE, &nofile);
  }

  const std::vector<std::string> args(argv, argv + argc);
  auto started = app::Start(args, app::ProcessEnv(), std::cout, std::cerr);
  if (const int* exit_status = std::get_if<int>(&started)) return *exit_status;
  const app::Startup& startup = std::get<app::Startup>(started);

  engine::Config cfg;
  cfg.DefaultDestRoot = startup.Cfg.DefaultDestRoot;
  cfg.DBPath = startup.Cfg.DBPath;
  cfg.KeyPath = startup.Cfg.KeyPath;
  cfg.DropDir = startup.Cfg.DropDir;
  cfg.FeedbackURL = startup.Cfg.FeedbackURL;
  cfg.AllowPrivateFeedback = startup.Cfg.AllowPrivateFeedback;
  auto built = engine::Engine::New(cfg);
  if (!built) {
    core::Logf("初始化失败: {}", built.error());
    return 1;
  }
  std::unique_ptr<engine::Engine> eng = std::move(*built);

  if (auto recovered = eng->RecoverOnStart(); recovered && *recovered > 0) {
    core::Logf("已将 {} 个中断的运行标记为失败", *recovered);
  }
  eng->StartScheduler();
  eng->StartMaintenance();
  eng->StartOffsite();
  eng->StartUpdateChecker();

  auto front = web::Front::New(*eng, startup.TrustProxy, startup.CookieSecure, startup.FrameAncestors,
                               startup.AllowedHosts);
  if (!front) {
    core::Logf("初始化界面失败: {}", front.error());
    return 1;
  }
  web::Front& handler = **front;
  web::Server server(web::Service{[&handler](web::Request& req, web::Response& res) { handler.Serve(req, res); },
                                  [&handler](const web::Request& req) { return handler.Inline(req); }});
  if (auto listening = server.Listen(startup.Listen); !listening) {
    core::Logf("监听 {} 失败: {}", startup.Listen, listening.error());
    return 1;
  }
  std::thread serving([&] {
    core::Logf("沛洛备份 {} 已启动，监听 {}，备份目录 {}", version::kVersion, startup.Listen, startup.DestDir);
    auto served = server.Serve();
    if (!served && !served.error().Is(web::ErrServerClosed)) {
      core::Logf("HTTP 服务异常: {}", served.error());
      std::_Exit(1);
    }
  });

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  core::Logf("正在关闭…");
  core::Context deadline = core::Context::Background().WithTimeout(std::chrono::seconds(8));
  if (auto closed = server.Shutdown(deadline); !closed) core::Logf("关闭 HTTP 服务: {}", closed.error());
  eng->Shutdown(deadline);
  core::Logf("已关闭");
  deadline.Cancel();
  serving.join();
  (void)eng->Close();
  return 0;
}
