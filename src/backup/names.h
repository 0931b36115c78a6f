// Names in the backup folder: the folder of a server, a job or an object,
// and the file name of an archive.
//
// The layout is DestRoot/ServerSlug/JobSlug/<kind>/sanitize(object name)/,
// holding the object's archives and, while a transfer runs, temporary files
// named ".partial-<digits>.tmp". The file browser and retention rely on it,
// so these rules are part of what stored backups look like: change nothing
// here without a migration in mind. All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelora::backup {

struct Item;

// Folder name of a server, a job or a job's subfolder: control characters
// dropped, path and shell-special characters turned into "-", leading dots
// dropped, at most 60 characters; "server" when nothing usable is left or
// when the result would be "." or "..".
std::string Slug(std::string_view s);

// One path element for an object folder or an archive file: slashes and
// backslashes become "_", control characters and leading dots go, at most
// 100 characters and 255 bytes (cut at a character boundary); "unnamed" when
// nothing is left. The result never begins with "." (so it is never "." or
// ".." and never a temporary file's name).
std::string sanitize(std::string_view s);

// sanitize for an archive file name. A name within the limits is the same as
// sanitize gives; a longer one loses characters from its name part instead of
// its end, so that the time stamp (20240131_235959 and all after it) or, when
// it has none, the extension survives and runs keep distinct archives.
std::string sanitizeArchiveName(std::string_view s);

// The name part of an archive name: ASCII letters, digits, "-" and "_" kept,
// every other character one "-", "-" trimmed at both ends; "item" if empty.
std::string safeName(std::string_view s);

// ".tar.gz" for a site; for a database ".sqlite.gz" (type "sqlite"),
// ".archive.gz" ("mongodb") or ".sql.gz" (anything else, empty included).
std::string_view archiveExtension(std::string_view kind, std::string_view dbType);

// What an archive's file name says of it, the inverse of archiveExtension:
// its extension, "site" or "database", and the database type when the
// extension tells it ("sqlite", "mongodb"; empty for ".sql.gz", which every
// SQL dump has). Nullopt for a name with none of the four extensions.
struct ArchiveForm {
  std::string_view Extension;
  std::string_view Kind;
  std::string_view DBType;
};
std::optional<ArchiveForm> archiveFormOf(std::string_view fileName);

// The object's name in an archive name "<name>_20240131_235959<extension>":
// the name before the time stamp, or the whole name less its extension when
// it has no stamp.
std::string archiveObjectName(std::string_view fileName);

// The local time as 20240131_235959.
std::string archiveTimestamp(std::int64_t unixSeconds);

// safeName(name) + "_" + time stamp + extension.
std::string archiveName(std::string_view name, std::string_view kind, std::string_view dbType,
                        std::int64_t unixSeconds);

// The archive name for an object whose source gave none, stamped now.
std::string defaultArchiveName(const Item& item);

// Go-style lexical path helpers for slash-separated remote and local paths.
std::string cleanPath(std::string_view p);  // path.Clean
std::string parentDir(std::string_view p);  // filepath.Dir
std::string baseName(std::string_view p);   // path.Base

}  // namespace pelora::backup
