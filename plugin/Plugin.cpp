#include "plugin/Plugin.h"

#include <atomic>
#include <mutex>

#include "platform/HostLink.h"
#include "report/ReportText.h"

namespace hostres {
namespace {

// {16DF93E8-6035-4E30-ABFD-B737C97C49D1} in the Windows in-memory layout.
const PluginInfoRecord kInfo{
    sizeof(PluginInfoRecord),
    "HostResourceInformationManagement",
    0x01000000u,
    "",
    "Corvane",
    "",
    "Copyright (C) Corvane",
    "",
    0,
    0,
    {0xe8, 0x93, 0xdf, 0x16, 0x35, 0x60, 0x30, 0x4e, 0xab, 0xfd, 0xb7, 0x37, 0xc9, 0x7c, 0x49, 0xd1}};

// {53B974F4-3C74-4DBA-8FC2-6F92FE013B8C}, then the all-zero end mark.
const uint8_t kInterfaces[32] = {0xf4, 0x74, 0xb9, 0x53, 0x74, 0x3c, 0xba, 0x4d,
                                 0x8f, 0xc2, 0x6f, 0x92, 0xfe, 0x01, 0x3b, 0x8c};

// Load, Unload and the policy callback come on host threads; this lock keeps
// a callback from using the settings object while Unload destroys it. A policy
// callback holds it for the whole read, so Unload first raises g_policyStop,
// which the read checks at every item: Unload then waits for the callback to
// leave (milliseconds, or the parse of the document in flight), not for the
// whole policy.
std::mutex g_lifecycle;
std::atomic<bool> g_policyStop{false};
CHostCustomSet* pHostCustomSet = nullptr;
CHostResInforMgr* pHostResInforMgr = nullptr;
Env* g_testEnv = nullptr;
ManagerFactory g_managerFactory;

}  // namespace

const void* PluginInfo() { return &kInfo; }
const uint8_t* PluginInterfaces() { return kInterfaces; }

Env& PluginEnv() { return g_testEnv ? *g_testEnv : LinuxEnv(); }
void SetPluginEnvForTest(Env* env) { g_testEnv = env; }
void SetManagerFactoryForTest(ManagerFactory factory) { g_managerFactory = std::move(factory); }

CHostResInforMgr* CurrentManager() { return pHostResInforMgr; }
CHostCustomSet* CurrentCustomSet() { return pHostCustomSet; }

int32_t OnPolicyChanged(intptr_t document) {
    std::lock_guard lock(g_lifecycle);
    if (pHostCustomSet != nullptr) {
        pHostCustomSet->UpdatePolicy(reinterpret_cast<const char16_t*>(document), &g_policyStop);
    }
    return 0;
}

int32_t OnRegisterChangedFunc(intptr_t function) {
    if (function != 0) g_HostResChangedFuncs.Append(reinterpret_cast<HostResChangedFunc>(function));
    return 0;
}

int32_t PluginLoad(Env& env) {
    env.debug.WriteA("CvnHostResPlugin is loaded....\n");
    Init();
    {
        std::lock_guard lock(g_lifecycle);
        g_policyStop = false;
        if (pHostCustomSet == nullptr) pHostCustomSet = new CHostCustomSet(env);
        if (pHostResInforMgr == nullptr) {
            pHostResInforMgr = g_managerFactory ? g_managerFactory(env).release() : new CHostResInforMgr(env);
            pHostResInforMgr->StartThread();
        }
    }
    HostLink::Register("HostRes/PolicyChanged", &OnPolicyChanged);
    HostLink::Register("RegFun/HostResource/Changed", &OnRegisterChangedFunc);
    HostLink::Call("CvnTelkin/PlyRegisterInterface",
                   reinterpret_cast<intptr_t>("/CorvaneTelkin/PushPolicy/HostResourceType"),
                   reinterpret_cast<intptr_t>("HostRes/PolicyChanged"));
    return 0;
}

int32_t PluginUnload() {
    // Before anything else, and before the first trace: a policy read in flight
    // stops at its next item and gives the lock back.
    g_policyStop = true;
    Env& env = pHostResInforMgr ? pHostResInforMgr->Env() : PluginEnv();
    env.debug.WriteW(u"CvnHostRes Unload In \n");
    CHostResInforMgr* manager = nullptr;
    {
        std::lock_guard lock(g_lifecycle);
        manager = pHostResInforMgr;
        pHostResInforMgr = nullptr;
    }
    if (manager != nullptr) {
        // Every thread of the manager has ended before it is destroyed.
        manager->StopThread();
        delete manager;
    }
    env.debug.WriteW(u"CvnHostRes Unload pHostCustomSet \n");
    {
        std::lock_guard lock(g_lifecycle);
        delete pHostCustomSet;
        pHostCustomSet = nullptr;
    }
    UnInit();
    env.debug.WriteW(u"CvnHostRes Unload Out \n");
    return 0;
}

}  // namespace hostres
