#include "monitors/CHostAccountGroup.h"

#include <log4cxx/logger.h>

namespace {

constexpr hostres::FieldDesc kGroupName = HOSTRES_TEXT(_HostGroupInfo, Name, "Name");
constexpr hostres::FieldDesc kGroupDesc = HOSTRES_TEXT(_HostGroupInfo, Desc, "Desc");
constexpr hostres::FieldDesc kGroupAccounts = HOSTRES_TEXT(_HostGroupInfo, Accounts, "Accounts");
constexpr hostres::FieldDesc kGroupAttribute = HOSTRES_TEXT(_HostGroupInfo, Attribute, "Attribute");

const hostres::MonitorSpec kSpec{
    .className = "CHostAccountGroup",
    .sourceFile = "HostAccountGroup",
    .existsSql = "SELECT name FROM sqlite_master WHERE type='table' AND name = 'tlkTerminalHostGroup';",
    .createSql =
        "CREATE TABLE tlkTerminalHostGroup (ID INTEGER PRIMARY KEY, Name TEXT, Desc TEXT, Accounts TEXT, "
        "Attribute TEXT);",
    .selectSql = "SELECT * FROM tlkTerminalHostGroup;",
    .keyIndexSql = "CREATE INDEX IF NOT EXISTS tlkTerminalHostGroup_Name ON tlkTerminalHostGroup (Name);",
    .key = {kGroupName},
    .compared = {kGroupAccounts},
    .restored = {kGroupName, kGroupDesc, kGroupAccounts, kGroupAttribute},
    .insert = {"INSERT INTO tlkTerminalHostGroup (Name, Desc, Accounts, Attribute) VALUES (?, ?, ?, ?);",
               {kGroupName, kGroupDesc, kGroupAccounts, kGroupAttribute}},
    .update = {"UPDATE tlkTerminalHostGroup SET Accounts = ? WHERE Name = ?;", {kGroupAccounts, kGroupName}},
    .remove = {"DELETE FROM tlkTerminalHostGroup WHERE Name = ?;", {kGroupName}},
    .period = 0,
    .findsDeletions = true,
    .emptyLists = hostres::EmptyLists::Skip,
    .writeMode = hostres::WriteMode::EachStatement,
};

// Same names as the public write methods below, which hand them to WriteCount together with the
// statement.
const hostres::AccountWriteNames kWrites{"AddInfoToDB", "UpdateInfoToDB", "DelInfoFromDB"};

}  // namespace

CHostAccountGroup::CHostAccountGroup(const char* dbPath, hostres::Env& env)
    : AccountMonitor(dbPath, env, kSpec, &CvnGetHostGroupInfo, kWrites) {}

int CHostAccountGroup::AddInfoToDB(const _HostGroupInfo& record) {
    return WriteCount(kWrites.add, kSpec.insert, record);
}

int CHostAccountGroup::UpdateInfoToDB(const _HostGroupInfo& record) {
    return WriteCount(kWrites.update, kSpec.update, record);
}

// Only the name is bound; the record's other fields play no part in the delete.
int CHostAccountGroup::DelInfoFromDB(const _HostGroupInfo& record) {
    return WriteCount(kWrites.remove, kSpec.remove, record);
}

// A failed collect leaves one error record; its message and location are
// fixed texts that readers of the log match on.
void CHostAccountGroup::OnCollectFailed() {
    static log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("CvnHostResPlugin");
    if (logger->isErrorEnabled())
        logger->forcedLog(
            log4cxx::Level::getError(), "125",
            log4cxx::spi::LocationInfo("HostAccountGroup", "HostAccountGroup",
                                       "void __thiscall CHostAccountGroup::CheckHostResChanged(void)", 125));
}

HOSTRES_MONITOR_FACTORY(CHostAccountGroup)
