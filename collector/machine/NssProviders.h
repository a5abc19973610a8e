// Network service providers: the name-service modules that /etc/nsswitch.conf
// configures (the Linux counterpart of the name-space and transport providers
// that programs load to resolve names), each with its libnss_<name>.so.2.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "collector/files/ConfigFileIo.h"
#include "contract/CollectorRecords.h"

namespace cvncollector::nss {

// The services named in an nsswitch.conf, each once, in order of first use;
// actions ("[NOTFOUND=return]") and comments are left out.
std::vector<std::string> ParseNsswitch(std::string_view text);

// False when /etc/nsswitch.conf cannot be read.
bool CollectNetworkProvidersFrom(const cfgio::Fs& fs, std::vector<SPIInfo>& out);

}  // namespace cvncollector::nss
