/*
 * Finds a folder for the panel's control sockets and turns a serial port into a socket path inside
 * it. On Unix the folder is the runtime folder named by the environment, or one made under the
 * temporary folder. Either is accepted only as a folder owned by this user with no group or other
 * permission bits; elsewhere no check is made. Port names are made canonical and then reduced to
 * letters, digits, dots, underscores and dashes, and endpointsIn lists the files matching the same
 * prefix.
 */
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

#ifdef Q_OS_UNIX
// Whoever made it, the folder must be ours and closed to everyone else: a
// folder another user can write to would let them put their own socket in
// the panel's place, and read what scripts ask.
bool privateFolder(const QString &folder, bool followLink, QString *error)
{
    const QByteArray path = QFile::encodeName(folder);
    struct stat info {};
    // stat follows a link to the runtime folder it names, while lstat is used for the folder made
    // here, so a link planted at that path fails the folder test instead of being followed.
    const int found = followLink ? ::stat(path.constData(), &info) : ::lstat(path.constData(), &info);
    if (found == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::getuid() && (info.st_mode & 077) == 0)
        return true;
    if (error) {
        if (found != 0 || !S_ISDIR(info.st_mode))
            *error = QStringLiteral("%1 is not a folder").arg(folder);
        else if (info.st_uid != ::getuid())
            *error = QStringLiteral("%1 belongs to another user (uid %2)").arg(folder).arg(info.st_uid);
        else
            *error = QStringLiteral("%1 is open to other users (mode %2; it must be 0700)")
                         .arg(folder, QString::number(info.st_mode & 0777, 8));
    }
    return false;
}
#endif
} // namespace

QString endpointFolder(QString *error)
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
#ifdef Q_OS_UNIX
    // A runtime folder that is set but fails the check gives an empty result: the temporary folder
    // is not tried instead.
    if (!runtime.isEmpty())
        return privateFolder(runtime, true, error) ? runtime : QString();
    const QString folder = QDir::tempPath() + QStringLiteral("/vx40-%1").arg(::getuid());
    ::mkdir(QFile::encodeName(folder).constData(), 0700);
    return privateFolder(folder, false, error) ? folder : QString();
#else
    Q_UNUSED(error);
    return runtime.isEmpty() ? QDir::tempPath() : runtime;
#endif
}

QString endpointPathProblem(const QString &path)
{
    const int bytes = QFile::encodeName(path).size();
    if (bytes > maxEndpointPathBytes)
        return QStringLiteral("the endpoint's path %1 is %2 bytes long, more than the %3 a socket address holds; "
                              "set XDG_RUNTIME_DIR to a shorter folder").arg(path).arg(bytes).arg(maxEndpointPathBytes);
    return QString();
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
    // A name over 64 characters becomes a dash and 24 hex digits of the SHA-1 of the canonical
    // port, so it stays short and still matches endpointsIn's pattern; "/dev/ttyUSB0" instead
    // simply gives "vx40-panel-dev-ttyUSB0.sock".
    if (name.size() > longestName)
        name = QLatin1Char('-') + QString::fromLatin1(
            QCryptographicHash::hash(canonicalPort(port).toUtf8(), QCryptographicHash::Sha1).toHex().left(24));
    return folder + QLatin1Char('/') + prefix + name + QStringLiteral(".sock");
}

QStringList endpointsIn(const QString &folder)
{
    QStringList paths;
    // QDir::System is needed because a socket is not a regular file, and Hidden so that no name is
    // skipped.
    const QStringList names =
        QDir(folder).entryList({prefix + QStringLiteral("-*.sock")}, QDir::System | QDir::Files | QDir::Hidden);
    for (const QString &name : names)
        paths << folder + QLatin1Char('/') + name;
    return paths;
}

} // namespace control
