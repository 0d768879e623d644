#include "platform/portaccess.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLockFile>

#ifndef Q_OS_WIN
#include <cerrno>
#include <fcntl.h>
#include <signal.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace platform {

#ifdef Q_OS_WIN

PortAccess probePort(const QString &)
{
    return PortAccess{};   // Windows' own error text says it already
}

QString resolvedPortPath(const QString &portName)
{
    return portName;   // COM ports have one name
}

PortLock::PortLock(const QString &path) : portPath(path) {}
PortLock::~PortLock() = default;
bool PortLock::tryLock() { return true; }   // Windows opens a port exclusively

#else

QString resolvedPortPath(const QString &portName)
{
    if (portName.isEmpty())
        return portName;
    const QString path = portName.startsWith(QLatin1Char('/')) ? portName : QStringLiteral("/dev/") + portName;
    const QString device = QFileInfo(path).canonicalFilePath();
    if (device.isEmpty())
        return portName;
    return device == path ? portName : device;
}

namespace {
// The folders the serial port library looks in for its lock files, in its
// order; it writes its own lock into the first one it may write to.
const char *const lockFolders[] = {"/var/lock", "/etc/locks", "/var/spool/locks", "/var/spool/uucp",
                                   "/tmp", "/var/tmp", "/var/lock/lockdev", "/run/lock"};

// "LCK..pts_3" for /dev/pts/3, as the serial port library names it.
QString lockFileName(const QString &portPath)
{
    QString name = portPath;
    if (name.startsWith(QLatin1String("/dev/")))
        name.remove(0, 5);
    name.replace(QLatin1Char('/'), QLatin1Char('_'));
    return QStringLiteral("LCK..") + name;
}

// Who holds the port's lock file, if a living process does.
QString lockHolder(const QString &portPath)
{
    const QString name = lockFileName(portPath);
    for (const char *dir : lockFolders) {
        QLockFile lock(QString::fromLatin1(dir) + QLatin1Char('/') + name);
        qint64 pid = 0;
        QString host;
        QString program;
        if (lock.getLockInfo(&pid, &host, &program) && pid > 0 && ::kill(pid_t(pid), 0) == 0)
            return program.isEmpty() ? QStringLiteral("process %1").arg(pid)
                                     : QStringLiteral("%1, process %2").arg(program).arg(pid);
    }
    return QString();
}
} // namespace

// The device a path leads to, so that two names of one device share a lock.
PortLock::PortLock(const QString &path) : portPath(resolvedPortPath(path)) {}
PortLock::~PortLock() = default;

bool PortLock::tryLock()
{
    heldBy.clear();
    if (lock && lock->isLocked())
        return true;
    // The serial port library takes a lock whose program name differs from
    // the holder's running executable for a stale one: write the real name.
    if (QCoreApplication::applicationName().isEmpty()) {
        const QString self = QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/self/exe"))).fileName();
        if (!self.isEmpty())
            QCoreApplication::setApplicationName(self);
    }
    for (const char *dir : lockFolders) {
        const QFileInfo folder(QString::fromLatin1(dir));
        if (!folder.isDir() || !folder.isReadable() || !folder.isWritable())
            continue;
        lock = std::make_unique<QLockFile>(folder.filePath() + QLatin1Char('/') + lockFileName(portPath));
        lock->setStaleLockTime(0);
        if (lock->tryLock(0))
            return true;
        heldBy = lockHolder(portPath);
        if (heldBy.isEmpty())
            heldBy = QStringLiteral("another program");
        lock.reset();
        return false;
    }
    return true;   // nowhere to write a lock: nobody else can either
}

PortAccess probePort(const QString &portPath)
{
    PortAccess access;
    const QString device = resolvedPortPath(portPath);
    const QByteArray path = QFile::encodeName(device);
    struct stat node{};
    if (device.isEmpty() || ::stat(path.constData(), &node) != 0) {
        access.exists = false;
        return access;
    }
    // Asked of the kernel the way the port library asks it. Should the open
    // succeed (the port library gave up earlier, at its lock file), the
    // descriptor is closed again at once; a port in use elsewhere stays
    // open there, so this does not hang it up.
    const int fd = ::open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0)
        ::close(fd);
    else
        access.permitted = errno != EACCES && errno != EPERM;
    if ((node.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP)) {
        if (const struct group *g = ::getgrgid(node.st_gid))
            access.group = QString::fromLocal8Bit(g->gr_name);
    }
    access.holder = lockHolder(device);
    return access;
}

#endif

} // namespace platform
