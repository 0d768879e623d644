// What the system can tell about a serial port that would not open, so the
// operator learns what is wrong instead of a bare error code.
#pragma once

#include <QString>

namespace platform {

struct PortAccess
{
    bool exists = true;           // the device node is there
    bool permitted = true;        // this user may read and write it
    QString group;                // the group that owns the node, if it may read and write it
    QString holder;               // the program holding the port's lock, e.g. "minicom, process 812"
};

// Looks at the port's device node, tries it, and reads its lock file.
PortAccess probePort(const QString &portPath);

} // namespace platform
