#include "control/endpoint.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace control {

namespace {
const QString prefix = QStringLiteral("vx40-panel");
constexpr int longestName = 64;
} // namespace

QString endpointFolder(QString *error)
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty())
        return runtime;
#ifdef Q_OS_UNIX
    const QString folder = QDir::tempPath() + QStringLiteral("/vx40-%1").arg(::getuid());
    const QByteArray path = QFile::encodeName(folder);
    ::mkdir(path.constData(), 0700);
    // Whoever made it, it must be ours and closed to everyone else: a folder
    // planted by another user would let them take over the endpoint.
    struct stat info {};
    if (::lstat(path.constData(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid()
        || (info.st_mode & 077) != 0) {
        if (error)
            *error = QStringLiteral("%1 is not a folder of this user's own (mode 0700)").arg(folder);
        return QString();
    }
    return folder;
#else
    Q_UNUSED(error);
    return QDir::tempPath();
#endif
}

QString canonicalPort(const QString &port)
{
    QString path = port;
#ifdef Q_OS_UNIX
    if (!path.startsWith(QLatin1Char('/')))
        path.prepend(QStringLiteral("/dev/"));
    const QString target = QFileInfo(path).canonicalFilePath();
    if (!target.isEmpty())
        path = target;
#endif
    return path;
}

QString endpointPath(const QString &folder, const QString &port)
{
    QString name = canonicalPort(port);
    for (QChar &c : name) {
        if (!(c.isLetterOrNumber() && c.unicode() < 0x80) && c != QLatin1Char('.') && c != QLatin1Char('_'))
            c = QLatin1Char('-');
    }
    if (name.size() > longestName)
        name = QLatin1Char('-') + QString::fromLatin1(
            QCryptographicHash::hash(canonicalPort(port).toUtf8(), QCryptographicHash::Sha1).toHex().left(24));
    return folder + QLatin1Char('/') + prefix + name + QStringLiteral(".sock");
}

QStringList endpointsIn(const QString &folder)
{
    QStringList paths;
    const QStringList names =
        QDir(folder).entryList({prefix + QStringLiteral("-*.sock")}, QDir::System | QDir::Files | QDir::Hidden);
    for (const QString &name : names)
        paths << folder + QLatin1Char('/') + name;
    return paths;
}

} // namespace control
