// Autorun items: what starts by itself. The systemd services an administrator
// enabled (links in the .wants/.requires directories of /etc, and of the init
// scripts' generator), the user services enabled for all users or by one user,
// and the XDG autostart entries of the desktop sessions (/etc/xdg/autostart and
// each user's ~/.config/autostart). A user's own item carries the user's name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "collector/files/ConfigFileIo.h"
#include "contract/CollectorRecords.h"

namespace cvncollector::autostart {

// The [Desktop Entry] group of a .desktop file, as far as autostart needs it.
struct DesktopEntry {
    std::string exec;
    bool hidden = false;  // Hidden=true: the entry is deleted
    bool enabled = true;  // X-GNOME-Autostart-enabled=false turns it off
    bool valid = false;   // the group was found
};
DesktopEntry ParseDesktopEntry(std::string_view text);

bool CollectAutoStartFrom(const cfgio::Fs& fs, std::vector<_AutoStartInfo>& out);

}  // namespace cvncollector::autostart
