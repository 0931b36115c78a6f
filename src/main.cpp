// The program's entry point: start-up, then the service until SIGINT or
// SIGTERM.
#include <pthread.h>
#include <signal.h>

#include <iostream>
#include <string>
#include <variant>
#include <vector>

#include "app/startup.h"
#include "core/log.h"

int main(int argc, char** argv) {
  using namespace pelora;

  // Block the stop signals before any thread exists: every thread inherits
  // the mask, so only the sigwait below ever sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  const std::vector<std::string> args(argv, argv + argc);
  auto started = app::Start(args, app::ProcessEnv(), std::cout, std::cerr);
  if (const int* exit_status = std::get_if<int>(&started)) return *exit_status;
  const app::Startup& startup = std::get<app::Startup>(started);

  // The engine and the HTTP front are assembled here once they exist.
  core::Logf("配置就绪：监听地址 {}，数据目录 {}，备份目录 {}", startup.Listen, startup.DataDir, startup.DestDir);

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  core::Logf("正在关闭…");
  core::Logf("已关闭");
  return 0;
}
