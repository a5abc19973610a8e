// A small fleet's life as reports: first inventories, installs, upgrades,
// removals, a reinstalled machine with a new spool, and what the current state
// must then be. Shared by the SQLite and the PostgreSQL tests and the benchmark.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fleet/FleetStore.h"

namespace fleettest {

struct Package {
    std::string name, version;
};

inline std::string Escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

inline std::string Envelope(const std::string& type, const std::string& action, const std::string& terminal,
                            const std::string& body) {
    return "<CorvaneTelkin><AssetsReport><" + type + " action=\"" + action + "\"><Reporter>" + terminal +
           "</Reporter>" + body + "</" + type + "></AssetsReport></CorvaneTelkin>";
}

// As the plug-in writes it: every element of the software record, in its order.
inline std::string SoftwareReport(const std::string& action, const std::string& terminal,
                                  const std::vector<Package>& packages) {
    std::string body = "<SoftwareInfo>";
    for (const Package& p : packages)
        body += "<Software><Size>1 MB</Size><Name>" + Escaped(p.name) +
                "</Name><InstallDate>20240102</InstallDate><InstallPath>/usr</InstallPath><State>1</State>"
                "<CompanyName>Debian</CompanyName><Version>" +
                Escaped(p.version) + "</Version><UseDate></UseDate><Frequency>有时</Frequency></Software>";
    return Envelope("SoftewareInfoType", action, terminal, body + "</SoftwareInfo>");
}

inline std::string BaseReport(const std::string& terminal, const std::string& host, const std::string& ip,
                              const std::string& owner) {
    return Envelope(
        "BasicAssetsType", "Update", terminal,
        "<BasicAssetsInfo><HostName>" + host +
            "</HostName><SystemVersion>Debian GNU/Linux 12</SystemVersion>"
            "<IP>" +
            ip + "</IP><Mac>00-11-22-33-44-55</Mac><ManageUser>" + owner +
            "</ManageUser><Department>研发</Department><DeviceType>PC</DeviceType><NetState>1</NetState>"
            "<ClientVersion>3.0</ClientVersion><SafeLevel>2</SafeLevel><DeviceID></DeviceID><OsVersion>"
            "</OsVersion><OsType>1</OsType><OsInstTime>2020-05-06</OsInstTime><IEVersion></IEVersion>"
            "<AntiVirusName></AntiVirusName><AntiVirusCompany></AntiVirusCompany><AntiVirusVer></AntiVirusVer>"
            "<AntiVirusDBVer></AntiVirusDBVer></BasicAssetsInfo>");
}

inline std::string AccountReport(const std::string& action, const std::string& terminal, const std::string& name,
                                 const std::string& status) {
    return Envelope("HostAccountInfoType", action, terminal,
                    "<HostAccountInfo><HostAccount><Name>" + name + "</Name><Type>普通用户</Type><Status>" + status +
                        "</Status><FullName></FullName><Remark></Remark><LastLoginTime></LastLoginTime>"
                        "</HostAccount></HostAccountInfo>");
}

struct Report {
    cvnfleet::ReportIdentity identity;
    std::string received;
    std::string xml;
};

// A time of day `day` (1-28) of January 2026, `step` microseconds in.
inline std::string Time(int day, int step) {
    char text[40];
    std::snprintf(text, sizeof text, "2026-01-%02dT10:00:00.%06dZ", day, step);
    return text;
}

// Five machines. t1..t4 keep one spool; t3 removes hello, t4 installs it, t2 upgrades openssl.
// t5 is reinstalled on day 5: its new spool's inventory has no hello, and a late report of
// the old spool (installing hello again) must not bring it back.
inline std::vector<Report> Scenario() {
    std::vector<Report> out;
    const auto add = [&](const std::string& terminal, const std::string& instance, int64_t sequence, int day,
                         std::string xml) {
        out.push_back({{terminal, instance, sequence}, Time(day, static_cast<int>(sequence)), std::move(xml)});
    };
    for (int m = 1; m <= 5; ++m) {
        const std::string t = "t" + std::to_string(m);
        std::vector<Package> first = {{"openssl", "3.0.2-0ubuntu1"}, {"bash", "5.2.15-2+b2"}};
        if (m <= 3 || m == 5) first.push_back({"hello", "2.10-3"});
        add(t, "spool-a", 1, 1, BaseReport(t, "host-" + t, "10.0.0." + std::to_string(m), "owner" + t));
        add(t, "spool-a", 2, 1, SoftwareReport("Add", t, first));
        add(t, "spool-a", 3, 1, AccountReport("Add", t, "alice", "正常"));
    }
    add("t2", "spool-a", 4, 2, SoftwareReport("Update", "t2", {{"openssl", "3.0.11-1~deb12u2"}}));
    add("t3", "spool-a", 4, 2, SoftwareReport("Delete", "t3", {{"hello", "2.10-3"}}));
    add("t4", "spool-a", 4, 3, SoftwareReport("Add", "t4", {{"hello", "2.10-3"}}));
    add("t1", "spool-a", 5, 3, AccountReport("Update", "t1", "alice", "已锁定"));
    add("t1", "spool-a", 6, 4, AccountReport("Delete", "t1", "alice", "已锁定"));
    // A removal and a reinstall of the same package: the later sequence wins.
    add("t3", "spool-a", 5, 4, SoftwareReport("Add", "t3", {{"hello", "2.10-4"}}));
    add("t3", "spool-a", 6, 4, SoftwareReport("Delete", "t3", {{"hello", "2.10-4"}}));
    // t5 reinstalled: a new spool, sequences from 1 again.
    add("t5", "spool-b", 1, 5, BaseReport("t5", "host-t5-new", "10.0.1.5", "ownert5"));
    add("t5", "spool-b", 2, 5, SoftwareReport("Add", "t5", {{"openssl", "3.0.11-1~deb12u2"}, {"bash", "5.2.15-2+b2"}}));
    add("t5", "spool-a", 4, 6, SoftwareReport("Add", "t5", {{"hello", "2.11-1"}}));
    return out;
}

// Every report once in each order asked, some twice.
inline std::vector<Report> Shuffled(std::vector<Report> reports, unsigned seed, bool duplicates) {
    std::mt19937 random(seed);
    if (duplicates) {
        const size_t n = reports.size();
        for (size_t i = 0; i < n; i += 2) reports.push_back(reports[i]);
    }
    std::shuffle(reports.begin(), reports.end(), random);
    return reports;
}

inline void ApplyAll(cvnfleet::FleetStore& store, const std::vector<Report>& reports) {
    for (const Report& r : reports) {
        const cvnfleet::ApplyResult result = store.Apply(r.identity, r.xml, r.received);
        ASSERT_TRUE(result.outcome == cvnfleet::ApplyResult::kApplied ||
                    result.outcome == cvnfleet::ApplyResult::kRepeated)
            << result.problem;
    }
}

// The current state as one text: machines and every current record.
inline std::string StateOf(cvnfleet::FleetStore& store) {
    std::string out;
    const auto machines = store.Machines(1000);
    EXPECT_TRUE(machines.has_value()) << store.error();
    if (!machines) return out;
    for (const cvnfleet::Machine& m : *machines) {
        out += m.terminal + " " + m.instance + " " + std::to_string(m.instances) + " " + m.hostName + " " + m.os + " " +
               m.ip + " " + m.owner + " " + m.firstReport + " " + m.lastReport + " " + m.lastInventory + "\n";
        for (const cvnfleet::KindDescription& kind : cvnfleet::Kinds()) {
            const auto records = store.Records(m.terminal, kind, 1000);
            EXPECT_TRUE(records.has_value()) << store.error();
            if (!records) continue;
            for (const cvnfleet::CurrentRecord& r : *records)
                out += "  " + r.kind + " " + r.key + " " + r.fields + " " + r.firstSeen + " " + r.lastChanged + " " +
                       std::to_string(r.sequence) + "\n";
        }
    }
    return out;
}

inline std::set<std::string> Terminals(const std::vector<cvnfleet::CurrentRecord>& records) {
    std::set<std::string> out;
    for (const auto& r : records) out.insert(r.terminal);
    return out;
}

// What the scenario must leave.
inline void ExpectScenarioState(cvnfleet::FleetStore& store) {
    const cvnfleet::KindDescription& software = *cvnfleet::FindKind("software");
    auto hello = store.Find(software, {*cvnfleet::Condition::Parse("name=hello")}, 100);
    ASSERT_TRUE(hello.has_value()) << store.error();
    EXPECT_EQ(Terminals(*hello), (std::set<std::string>{"t1", "t2", "t4"}));

    auto old = store.Find(
        software, {*cvnfleet::Condition::Parse("NAME=openssl"), *cvnfleet::Condition::Parse("version<3.0.10")}, 100);
    ASSERT_TRUE(old.has_value()) << store.error();
    EXPECT_EQ(Terminals(*old), (std::set<std::string>{"t1", "t3", "t4"}));
    auto fixed = store.Find(
        software,
        {*cvnfleet::Condition::Parse("name=openssl"), *cvnfleet::Condition::Parse("Version>=3.0.11-1~deb12u1")}, 100);
    ASSERT_TRUE(fixed.has_value()) << store.error();
    EXPECT_EQ(Terminals(*fixed), (std::set<std::string>{"t2", "t5"}));

    // t1's alice was locked, then removed; the others' alice is as added.
    const cvnfleet::KindDescription& accounts = *cvnfleet::FindKind("accounts");
    auto alice = store.Find(accounts, {*cvnfleet::Condition::Parse("name=alice")}, 100);
    ASSERT_TRUE(alice.has_value()) << store.error();
    EXPECT_EQ(Terminals(*alice), (std::set<std::string>{"t2", "t3", "t4"}));  // t5's new spool has none
    auto normal = store.Find(accounts, {*cvnfleet::Condition::Parse("status=正常")}, 100);
    ASSERT_TRUE(normal.has_value()) << store.error();
    EXPECT_EQ(Terminals(*normal), (std::set<std::string>{"t2", "t3", "t4"}));

    const auto t5 = store.FindMachine("t5");
    ASSERT_TRUE(t5.has_value());
    EXPECT_EQ(t5->instance, "spool-b");
    EXPECT_EQ(t5->instances, 2);
    EXPECT_EQ(t5->hostName, "host-t5-new");
    EXPECT_EQ(t5->ip, "10.0.1.5");
    EXPECT_EQ(t5->firstReport, Time(1, 1));
    EXPECT_EQ(t5->lastReport, Time(6, 4));
    EXPECT_EQ(t5->lastInventory, Time(5, 1));
    const auto t1 = store.FindMachine("t1");
    ASSERT_TRUE(t1.has_value());
    EXPECT_EQ(t1->hostName, "host-t1");
    EXPECT_EQ(t1->os, "Debian GNU/Linux 12");
    EXPECT_EQ(t1->owner, "ownert1");

    // The history keeps every change: t3's hello was deleted twice and added once more.
    cvnfleet::ChangeFilter filter;
    filter.terminal = "t3";
    filter.kind = "software";
    const auto changes = store.Changes(filter, 100);
    ASSERT_TRUE(changes.has_value()) << store.error();
    std::vector<std::string> actions;
    for (const auto& c : *changes)
        if (c.key == "hello") actions.push_back(c.action + "@" + std::to_string(c.sequence));
    EXPECT_EQ(actions, (std::vector<std::string>{"Add@2", "Delete@4", "Add@5", "Delete@6"}));
}

// The first column of the first row of `sql` on a store (a SQLite path or a
// postgresql:// URL) as a number; -1 when there is none.
inline long long Count(const std::string& target, const std::string& sql) {
    std::string error;
    auto db = cvnfleet::OpenDatabase(target, error);
    if (db == nullptr) return -1;
    auto rows = db->All(sql, {});
    return rows && !rows->empty() && (*rows)[0][0] ? std::stoll(*(*rows)[0][0]) : -1;
}

}  // namespace fleettest
