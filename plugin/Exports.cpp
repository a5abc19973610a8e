// The four functions the host finds in the plug-in; nothing else is exported.
#include "contract/abi.h"
#include "plugin/Plugin.h"

extern "C" {

CVN_EXPORT const void* TLKTerminalPluginInfoEx(void) { return hostres::PluginInfo(); }
CVN_EXPORT const uint8_t* TLKTerminalPluginInterfaces(void) { return hostres::PluginInterfaces(); }
CVN_EXPORT int32_t Load(intptr_t /*hostArgument*/) { return hostres::PluginLoad(hostres::PluginEnv()); }
CVN_EXPORT int32_t Unload(void) { return hostres::PluginUnload(); }
}
