// The plug-in's lifecycle behind the four exports.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "manager/CHostResInforMgr.h"
#include "plugin/CHostCustomSet.h"

namespace hostres {

const void* PluginInfo();
const uint8_t* PluginInterfaces();
int32_t PluginLoad(Env& env);
int32_t PluginUnload();

// The environment `Load` uses: the Linux one unless a test set another.
Env& PluginEnv();
void SetPluginEnvForTest(Env* env);
// How `Load` builds the manager: the real one unless a test set another.
using ManagerFactory = std::function<std::unique_ptr<CHostResInforMgr>(Env&)>;
void SetManagerFactoryForTest(ManagerFactory factory);

// The registered callbacks.
int32_t OnPolicyChanged(intptr_t document);
int32_t OnRegisterChangedFunc(intptr_t function);

// For tests: the live objects (null when unloaded).
CHostResInforMgr* CurrentManager();
CHostCustomSet* CurrentCustomSet();

}  // namespace hostres
