// The probe script. Every test is silent when what it looks for is missing;
// the C locale makes tools answer alike and globs sort in byte order. A file
// printed whole gets a line feed after it when it lacks one, so the next
// marker always starts a line of its own. Every absolute path it looks at is
// written "$R/...", where R is empty on real hosts; the paths it prints never
// carry R.
#include "probe/probe.h"

namespace pelora::probe {

namespace {
// ScriptFor searches kScript for exactly this text, line feed included, and swaps it out. It has
// to stay byte for byte the same as the script's second line; if the two differ, find gives npos
// and replace throws std::out_of_range.
constexpr std::string_view kRootLine = "R=''\n";
}

// zq_file relies on $(...) dropping trailing line feeds: a last byte that is one comes back empty,
// and any other byte triggers the echo. A glob that matches nothing stays as its own pattern,
// which the -d tests then drop. The database clients read /dev/null so that they don't consume the
// script's own standard input. The closing exit 0 keeps the exit status independent of whichever
// test ran last.
const std::string_view kScript = R"SH(export LC_ALL=C
R=''
zq_file() { if [ -f "$1" ]; then cat "$1" 2>/dev/null; [ -n "$(tail -c 1 "$1" 2>/dev/null)" ] && echo; fi; }
echo '##ZQ:OS'
zq_file "$R/etc/os-release"
echo '##ZQ:OPENWRT'
zq_file "$R/etc/openwrt_release"
echo '##ZQ:ARCH'
uname -m 2>/dev/null
echo '##ZQ:MARKER'
for p in /etc/synoinfo.conf /usr/syno/sbin/synopkg /etc/config/qpkg.conf /sbin/getcfg \
  /data/data/com.termux/files/usr /etc/openwrt_release /etc/istoreos_release /usr/local/casaos /etc/casaos \
  /vol1/@appstore /vol2/@appcenter /var/packages /.dockerenv /run/.containerenv /etc/lxc-release; do
  [ -e "$R$p" ] && echo "$p"
done
if [ -f "$R/proc/1/cgroup" ]; then
  grep -Eq '(docker|kubepods|containerd)' "$R/proc/1/cgroup" 2>/dev/null && echo 'cgroup:docker'
  grep -q 'lxc' "$R/proc/1/cgroup" 2>/dev/null && echo 'cgroup:lxc'
fi
echo '##ZQ:TOOL'
tar --version 2>/dev/null | grep -q 'GNU tar' && echo 'tar:gnu'
command -v nice >/dev/null 2>&1 && echo 'nice:yes'
for t in mysqldump:mysqldump mysqldump:mariadb-dump pgdump:pg_dump mongodump:mongodump python:python3 python:python; do
  command -v "${t#*:}" >/dev/null 2>&1 && echo "$t"
done
echo '##ZQ:PANEL'
[ -d "$R/www/server/panel" ] && echo 'panel:bt:/www/server/panel'
[ -e "$R/www/server/panel/data/aaPanel.pl" ] && echo 'panel:aapanel:/www/server/panel'
{ [ -d "$R/opt/1panel" ] || command -v 1pctl >/dev/null 2>&1; } && echo 'panel:1panel:/opt/1panel'
{ [ -d "$R/usr/local/amh" ] || [ -d "$R/home/amh" ]; } && echo 'panel:amh:/usr/local/amh'
{ [ -d "$R/usr/local/phpstudy" ] || [ -d "$R/phpstudy" ] || [ -d "$R/www/server/phpstudy" ]; } && echo 'panel:phpstudy:/usr/local/phpstudy'
[ -d "$R/usr/local/cpanel" ] && echo 'panel:cpanel:/usr/local/cpanel'
[ -d "$R/usr/local/CyberCP" ] && echo 'panel:cyberpanel:/usr/local/CyberCP'
[ -d "$R/usr/local/directadmin" ] && echo 'panel:directadmin:/usr/local/directadmin'
[ -d "$R/www/wdlinux" ] && echo 'panel:wdcp:/www/wdlinux'
{ [ -f "$R/root/lnmp" ] || [ -f "$R/usr/local/lnmp" ]; } && echo 'panel:lnmp:/usr/local'
roots='/www/wwwroot /www/sites /opt/1panel/apps/openresty/openresty/www/sites /home/wwwroot /var/www /var/www/html /usr/share/nginx/html /srv/www /opt/www /data/wwwroot /web /wwwroot'
echo '##ZQ:ROOT'
for d in $roots /home; do [ -d "$R$d" ] && printf 'root\t%s\n' "$d"; done
echo '##ZQ:SITE'
for d in $roots; do
  [ -d "$R$d" ] || continue
  for e in "$R$d"/*; do
    [ -d "$e" ] || continue
    case "$e" in *.log|*.bak) continue ;; esac
    printf '%s\t%s\n' "${e##*/}" "${e#"$R"}"
  done
done
for u in "$R"/home/*; do
  [ -d "$u" ] || continue
  [ -d "$u/public_html" ] && printf '%s\t%s\n' "${u##*/}" "${u#"$R"}/public_html"
  for w in "$u"/domains/*/public_html; do
    [ -d "$w" ] && printf '%s\t%s\n' "${u##*/}" "${w#"$R"}"
  done
done
echo '##ZQ:DB'
if command -v mysql >/dev/null 2>&1; then
  mysql -N -B -e 'show databases' 2>/dev/null </dev/null | while IFS= read -r n; do
    case "$n" in information_schema|performance_schema|mysql|sys|Database|'') ;; *) printf 'mysql\t%s\n' "$n" ;; esac
  done
fi
if command -v psql >/dev/null 2>&1; then
  psql -At -U postgres -c "select datname from pg_database where datistemplate = false and datname <> 'postgres'" 2>/dev/null </dev/null | while IFS= read -r n; do
    [ -n "$n" ] && printf 'postgres\t%s\n' "$n"
  done
fi
for m in mongosh mongo; do
  if command -v "$m" >/dev/null 2>&1; then
    "$m" --quiet --eval 'db.adminCommand({listDatabases:1}).databases.forEach(function(d){if(["admin","local","config"].indexOf(d.name)<0)print(d.name)})' 2>/dev/null </dev/null | while IFS= read -r n; do
      [ -n "$n" ] && printf 'mongodb\t%s\n' "$n"
    done
    break
  fi
done
echo '##ZQ:END'
exit 0
)SH";

// Works on a copy, so kScript stays as it is. Only the value of R changes: a root of /tmp/t makes
// the script test /tmp/t/www/wwwroot but still print /www/wwwroot.
std::string ScriptFor(std::string_view root) {
  std::string script(kScript);
  if (root.empty()) return script;
  std::string quoted = "'";
  // Inside single quotes the shell expands nothing, so a space, $ or backslash in root needs no
  // care, but a quote would end the text. Each one is written as close, escaped quote, reopen:
  // it's becomes 'it'\''s'.
  for (char c : root) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  // The first match is the assignment near the top, ahead of any use of $R. The line feed is put
  // back because kRootLine includes it; without it the definition of zq_file would run into the
  // assignment.
  script.replace(script.find(kRootLine), kRootLine.size(), "R=" + quoted + "\n");
  return script;
}

}  // namespace pelora::probe
