// What the system can tell about a serial port that would not open, so the
// operator learns what is wrong instead of a bare error code.
#pragma once

#include <QString>

#include <memory>

class QLockFile;

namespace platform {

struct PortAccess
{
    bool exists = true;           // the device node is there
    bool permitted = true;        // this user may read and write it
    QString group;                // the group that owns the node, if it may read and write it
    QString holder;               // the program holding the port's lock, e.g. "minicom, process 812"
};

// Looks at the port's device node, tries it, and reads its lock file (the
// one of the device the path leads to, through any symbolic link).
PortAccess probePort(const QString &portPath);

// The device node a port name leads to: a bare name ("ttyUSB0", "pts/3")
// is taken under /dev, as the port library takes it, and symbolic links
// (/dev/serial/by-id/..., udev rules' names) are followed. The port
// library locks a port by the name it is given, so two names of one device
// would both open it; opened by this path they share one lock. A name that
// leads nowhere is returned as it is.
QString resolvedPortPath(const QString &portName);

// The port's "LCK..<name>" lock file, taken the way the serial port library
// takes it, so that a program without that library (the INDI driver) and the
// panel or vx40ctl never hold one port at once. Released when destroyed.
class PortLock
{
public:
    explicit PortLock(const QString &portPath);
    ~PortLock();
    PortLock(const PortLock &) = delete;
    PortLock &operator=(const PortLock &) = delete;

    // True once this process holds the lock (a dead holder's lock is taken
    // over); otherwise holder() names who has it, when that can be told.
    bool tryLock();
    QString holder() const { return heldBy; }

private:
    QString portPath;
    std::unique_ptr<QLockFile> lock;
    QString heldBy;
};

} // namespace platform
