// The app stores behind the package-database seam: snap (each snap's
// meta/snap.yaml below /snap/NAME/current) and flatpak (the system
// installation's apps, /var/lib/flatpak/app/ID/current/active). Their records
// are named "name (snap)" and "id (flatpak)": a store's names may equal a
// system package's.
#pragma once

#include <string_view>

#include "collector/packages/PackageDatabase.h"

namespace cvncollector::packages {

// The top-level "key: value" of a snap.yaml, quotes taken off; "" when absent.
std::string SnapYamlValue(std::string_view yaml, std::string_view key);
// The `key=value` of a flatpak metadata group; "" when absent.
std::string KeyFileValue(std::string_view text, std::string_view group, std::string_view key);
// The version of the newest release of an AppStream metainfo file; "" when none.
std::string MetainfoVersion(std::string_view xml);

const PackageDatabase& SnapPackageDatabase();
const PackageDatabase& FlatpakPackageDatabase();

}  // namespace cvncollector::packages
