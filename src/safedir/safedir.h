// Which folders may serve as the backup folder.
//
// The backup folder is where the service writes, prunes, lists, serves and
// deletes archives, so a folder is refused when it is empty or relative, the
// root of a file system or a drive, a system or temporary folder, a whole
// mount point or shared volume, a user's home folder itself, or when it holds
// the service's data directory (the key file and the database live there).
//
// The rules are path logic plus one symbolic-link resolution; they never
// create anything. Windows-form paths ("C:\...", "\\server\share") are judged
// by the Windows rules on every host, and paths that begin with a slash or a
// backslash are judged in slash form, so a folder typed for one kind of host
// is judged the same on the other. Safe from any thread.
#pragma once

#include <string_view>

#include "core/error.h"

namespace pelora::safedir {

// The folder is a root, system, temporary, mount, share or home folder.
inline const core::Error ErrUnsuitable = core::Error::Sentinel("这个目录不适合作为备份目录，请选择专用的备份文件夹");
// The folder is the data directory or one of its ancestors.
inline const core::Error ErrHoldsDataDir =
    core::Error::Sentinel("备份目录不能包含程序的数据目录（其中保存着密钥和数据库），请换一个专用文件夹");

// Accepts `path` as a backup folder or says why not: ErrUnsuitable,
// ErrHoldsDataDir, "备份目录不能为空" or "备份目录必须是绝对路径". An empty
// `dataDir` switches off the two tests that need it. When the folder exists
// and symbolic links lead elsewhere, the resolved folder must pass too.
core::Status CheckRoot(std::string_view path, std::string_view dataDir);

// Refuses a folder text that this host would not use as the folder CheckRoot
// judged: on a host whose separator is "/", a Windows-form path ("D:\Backup",
// "\backups") and any path with a backslash in it. CheckRoot reads a
// backslash as a separator, so "/home/alice/x\evil" is judged as
// /home/alice/x/evil, while the file system takes "x\evil" as one name, which
// may be a link to /etc. Fails with "路径不是本机的绝对路径：<path>". Call it
// before creating or writing anything in a folder that passed CheckRoot.
core::Status CheckHostForm(std::string_view path);

// True when `target`, after lexical cleaning, is `base` itself or lies below
// it. Each path is read in the form it is written in (drive letter or leading
// backslash: Windows rules, case-insensitive; otherwise slash rules); paths of
// different forms or on different volumes never contain each other.
bool Contains(std::string_view base, std::string_view target);

}  // namespace pelora::safedir
