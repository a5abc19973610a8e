#include "hoststate/ReportHostHistory.h"

#include "contract/CollectorRecords.h"
#include "hoststate/CHostHDSerial.h"

namespace hostres {

void ReportHostHistory(Env& env, CHostResReport& report) {
    CHostHDSerial probe(env.probe);
    char serial[50];
    // Containers and virtual disks answer no ATA IDENTIFY.
    const std::u16string hdSerial =
        probe.GetDiskSerialNumber(serial, sizeof serial) ? env.codePage.AnsiToWide(FieldText(serial)) : u"未知";
    // Used as they stand: empty when nothing could be read.
    char16_t installTime[50] = {};
    char16_t product[50] = {};
    probe.GetOSInstallTime(installTime, sizeof installTime);
    probe.GetOSProductName(product, sizeof product);
    report.ReportHistoryInfo(hdSerial.c_str(), product, installTime);
}

}  // namespace hostres
