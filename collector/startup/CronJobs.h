// Scheduled jobs: the entries of the cron tables (/etc/crontab, /etc/cron.d,
// the users' tables in /var/spool/cron), the scripts that cron runs from
// /etc/cron.hourly .. yearly, and the enabled systemd timers. A cron entry is
// named by its table, schedule, user and command, so adding one entry is one
// new job and nothing else.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "collector/files/ConfigFileIo.h"
#include "contract/CollectorRecords.h"

namespace cvncollector::cron {

struct CronEntry {
    std::string schedule;  // five fields or an @keyword, blanks collapsed
    std::string user;      // system tables only
    std::string command;   // blanks collapsed
};
// The entries of one table; `systemTable` tables carry a user field. Variable
// assignments, comments and malformed lines are left out.
std::vector<CronEntry> ParseCrontab(std::string_view text, bool systemTable);
// The program a command runs: that of its first simple command which is not
// a shell built-in ("test -x /usr/sbin/anacron || run-parts ..." runs run-parts),
// as written (not looked up).
std::string CronProgram(std::string_view command);
// The names that cron and run-parts accept for files of their directories.
bool IsRunPartsName(std::string_view name);

bool CollectJobsFrom(const cfgio::Fs& fs, std::vector<_JobInfo>& out);

}  // namespace cvncollector::cron
