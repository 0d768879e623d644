#pragma once

#include <QString>

namespace app {
// The maker's web host, shown in the status bar and opened from it.
inline QString makerHost() { return QStringLiteral("www.zeka.com"); }
// The same without its host prefix, shown for a device without a name.
inline QString makerDomain() { return QStringLiteral("zeka.com"); }
} // namespace app
