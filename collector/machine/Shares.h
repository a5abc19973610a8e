// Network shares: the NFS exports (/etc/exports and /etc/exports.d/*.exports)
// and the Samba shares (smb.conf sections other than [global], includes
// followed). An export is named by its directory, a Samba share by its name;
// the mode tells the protocol and whether clients may write.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collector/files/ConfigFileIo.h"
#include "contract/CollectorRecords.h"

namespace cvncollector::shares {

struct Share {
    std::string name;
    std::string path;
    std::string mode;  // "NFS ro", "NFS rw", "SMB ro", "SMB rw", "SMB print"
};

// The exports of an exports(5) text; a directory exported in several lines
// is one share, writable when any client may write.
std::vector<Share> ParseExports(std::string_view text);

// The shares of an smb.conf text. `include(path)` gives the text of an
// included file (nullopt when it cannot be read); includes nest at most a few levels.
std::vector<Share> ParseSmbConf(std::string_view text,
                                const std::function<std::optional<std::string>(const std::string&)>& include);

// Never fails: a machine without exports or Samba has no shares.
bool CollectSharesFrom(const cfgio::Fs& fs, std::vector<_NetshareInfo>& out);

}  // namespace cvncollector::shares
