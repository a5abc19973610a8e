#pragma once

#include <string>
#include <vector>

#include "monitors/MonitorFramework.h"

// The operating-system patches installed on the machine, enriched from the
// patch knowledge table `tlkHostPatchsInfo` (read only), whose KBID also gives
// the key. Scans only while "Added" of "CvnHostSysPatch.ini" is set and not "0".
class CHostSystemPatch : public hostres::ListMonitor<_HostSystemPatch, IHostPatchMonitor> {
public:
    CHostSystemPatch(const char* dbPath, hostres::Env& env);

    void CheckHostResChanged() override;

    // One transaction per list: the changed-row count of the last statement,
    // or 0 after a database error (logged; none of the list is then stored).
    int ADDSystemPatchsToDB(const hostres::RecordList<_HostSystemPatch>& patches);
    int DelSystemPatchsInDB(const hostres::RecordList<_HostSystemPatch>& patches);
    // 1 when the collector gave a list, else 0.
    int GetHostPatchList(std::vector<_HostSystemPatch>& patches);
    // Rewrites each PatchName to its knowledge-base form and fills the texts of
    // the patches the knowledge table knows. 1, or 0 after a database error,
    // which is logged and leaves the list only partly filled.
    int FillPatchKnowledge(std::vector<_HostSystemPatch>& patches);
    int FillKnowledge(const std::vector<_HostSystemPatch*>& patches);
    // The UTF-8 path of the database holding the knowledge table.
    const std::string& GetPatchDBPath();

protected:
    void Deliver(Lists& lists) override;

private:
    bool GateOpen();

    std::string patchDBPath_;
};
