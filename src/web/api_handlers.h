// The endpoint functions behind ApiRoutes (api_common.cpp), one group per
// source file. Internal to the web module: the route table is the public
// face. Each reads its request, calls the engine or the store, and answers
// through writeJSON, or writeError with the error it got.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "web/api.h"

namespace pelora::web {

// Answers of the busiest reads kept between requests: the overview's parts
// (api_overview.cpp) and the run lists (api_runs.cpp). Store parts carry the
// store's generation they were built at and are used only while it holds.
struct ReadCache {
  std::mutex mu;  // guards everything below
  // The overview's store parts, as JSON members.
  bool storeValid = false;
  std::uint64_t storeGen = 0;
  std::string counts;   // "servers", "jobs", "enabledJobs"
  std::string history;  // "lastRuns", "stats"
  // The overview's disk figures ("disk", "diskKnown") for diskRoot.
  bool diskValid = false;
  std::string diskRoot;
  std::chrono::steady_clock::time_point diskAt;
  std::string disk;
  // Run lists by query.
  struct RunList {
    std::uint64_t gen = 0;
    std::string body;
  };
  std::unordered_map<std::string, RunList> runs;
};

}  // namespace pelora::web

namespace pelora::web::endpoints {

// 200 with {"ok": true}, the answer of every action that reports nothing.
void writeOK(Response& res);

// api_account.cpp
void login(const Api& api, Request& req, Response& res);
void authStatus(const Api& api, Request& req, Response& res);
void setupAccount(const Api& api, Request& req, Response& res);
void logout(const Api& api, Request& req, Response& res);
void changePassword(const Api& api, Request& req, Response& res);

// api_servers.cpp
void listServers(const Api& api, Request& req, Response& res);
void createServer(const Api& api, Request& req, Response& res);
void updateServer(const Api& api, Request& req, Response& res);
void deleteServer(const Api& api, Request& req, Response& res);
void testServer(const Api& api, Request& req, Response& res);
void trustHostKey(const Api& api, Request& req, Response& res);
void remoteLists(const Api& api, Request& req, Response& res);

// api_jobs.cpp
void listJobs(const Api& api, Request& req, Response& res);
void createJob(const Api& api, Request& req, Response& res);
void runAllJobs(const Api& api, Request& req, Response& res);
void updateJob(const Api& api, Request& req, Response& res);
void deleteJob(const Api& api, Request& req, Response& res);
void runJob(const Api& api, Request& req, Response& res);
void cancelJob(const Api& api, Request& req, Response& res);
void drillJob(const Api& api, Request& req, Response& res);
void startRestore(const Api& api, Request& req, Response& res);
void previewRestore(const Api& api, Request& req, Response& res);
void cancelRun(const Api& api, Request& req, Response& res);
void setJobEnabled(const Api& api, Request& req, Response& res);
void cloneJob(const Api& api, Request& req, Response& res);

// api_offsite.cpp
void listOffsiteTargets(const Api& api, Request& req, Response& res);
void createOffsiteTarget(const Api& api, Request& req, Response& res);
void updateOffsiteTarget(const Api& api, Request& req, Response& res);
void deleteOffsiteTarget(const Api& api, Request& req, Response& res);
void testOffsiteTarget(const Api& api, Request& req, Response& res);
void listOffsiteObjects(const Api& api, Request& req, Response& res);
void fetchOffsite(const Api& api, Request& req, Response& res);

// api_runs.cpp
void listRuns(const Api& api, Request& req, Response& res);
void clearRuns(const Api& api, Request& req, Response& res);
void getRun(const Api& api, Request& req, Response& res);
void runLogs(const Api& api, Request& req, Response& res);

// api_overview.cpp
void overview(const Api& api, Request& req, Response& res);
void stats(const Api& api, Request& req, Response& res);
void systemInfo(const Api& api, Request& req, Response& res);
void about(const Api& api, Request& req, Response& res);

// api_settings.cpp
void getSettings(const Api& api, Request& req, Response& res);
void saveSettings(const Api& api, Request& req, Response& res);
void testWebhook(const Api& api, Request& req, Response& res);

// api_events.cpp
void events(const Api& api, Request& req, Response& res);

// api_update.cpp
void updateStatus(const Api& api, Request& req, Response& res);
void skipUpdate(const Api& api, Request& req, Response& res);

// api_feedback.cpp
void feedbackConfig(const Api& api, Request& req, Response& res);
void submitFeedback(const Api& api, Request& req, Response& res);

// api_files.cpp
void listFiles(const Api& api, Request& req, Response& res);
void downloadFile(const Api& api, Request& req, Response& res);
void verifyFile(const Api& api, Request& req, Response& res);
void deleteFile(const Api& api, Request& req, Response& res);

}  // namespace pelora::web::endpoints
