#include "platform/portaccess.h"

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
// Where the serial port library keeps its "LCK..<name>" lock files.
QString lockHolder(const QString &portPath)
{
    QString name = portPath;
    if (name.startsWith(QLatin1String("/dev/")))
        name.remove(0, 5);
    name.replace(QLatin1Char('/'), QLatin1Char('_'));
    for (const char *dir : {"/var/lock", "/run/lock", "/tmp"}) {
        QLockFile lock(QString::fromLatin1(dir) + QStringLiteral("/LCK..") + name);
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
