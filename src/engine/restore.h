// What a restore is asked to do, as the API hands it to the engine.
#pragma once

#include <cstdint>
#include <string>

#include "core/json.h"

namespace pelora::engine {

struct RestoreRequest {
  std::string Path;           // the archive, relative to the backup folder
  std::int64_t ServerID = 0;  // the server to restore to
  std::string Mode;           // "copy" (empty: the same) or "replace"
  std::string Target;         // a folder, database or file; empty: beside or in place of the original
  std::string Confirm;        // a database "replace": the database's name, typed again
  std::string Kind;           // only for an archive no backup in the history made: "site" or "database"
  std::string Engine;         // with Kind "database": the database type
  std::string Stamp = {};     // a preview's stamp, so that the names made are the ones it showed; empty: now
};

// What a restore request would do, said before it starts: the dialog shows
// it, so that what the administrator confirms is what the service does.
struct RestorePreview {
  std::string Kind;    // "site" or "database"
  std::string Name;    // the object: the site's or the source database's name
  std::string DBType;  // databases only
  std::string Mode;    // "copy" or "replace"
  std::int64_t ServerID = 0;
  std::string ServerName;
  bool Known = false;  // a backup in the history made the archive
  std::string JobName;
  std::string Target;   // the folder, database or file the request means
  std::string Into;     // what receives the data (a copy's new folder, database or file)
  std::string Aside;    // a site replaced: where the current folder goes
  bool AsRoot = false;  // the server's SSH user is root
  std::string SSHUser;
  std::string Confirm;  // to be typed again before a database replace; empty when none is asked
  std::string Summary;  // one sentence: what will happen
  std::string OwnerNote;  // a site restored by another user than root: who will own the files
  std::string Stamp;      // the time stamp in the names above; a restore that passes it back makes those names

  // {"kind","name","dbType"?,"mode","serverId","serverName","known","jobName"?,
  //  "target","into","aside"?,"asRoot","sshUser","confirm"?,"summary","ownerNote"?,"stamp"}
  core::OrderedJson ToJson() const;
};

}  // namespace pelora::engine
