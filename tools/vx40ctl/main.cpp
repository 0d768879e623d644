// vx40ctl: drives a VX-40 from scripts. It asks the panel that holds the
// port (through the panel's control endpoint); with no panel there and a
// port given, it opens the port itself for the one command.
#include "control/endpoint.h"
#include "control/request.h"
#include "directlink.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <memory>
#include <vector>

#ifdef Q_OS_UNIX
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

// Used twice: as the limit for reaching an endpoint in reach, and as the limit for the reply to
// each status poll in waitForPanel.
constexpr int connectTimeoutMs = 1000;
// How long a request may wait for its turn and its reply beyond its own
// time-out. Past that vx40ctl withdraws it by leaving, which drops it from
// the panel's queue: it is never carried out after vx40ctl has given up.
constexpr int replyTimeoutMs = 30000;
// vx40ctl's own limit on waits the caller gave none for.
constexpr int defaultWaitMs = 60000;

// The help text that --help prints. The exit statuses it lists are the ones this file passes to
// fail, plus those a DirectLink Outcome carries.
const char *const description = R"(Drives a ZEKA VX-40 lens controller from scripts.

While the panel (vx40-panel) runs, vx40ctl asks it over its control endpoint,
and the panel acts exactly as for the operator's gesture. With no panel
holding the port, "vx40ctl --port PATH COMMAND" opens the port itself, makes
the panel's handshake, runs the command and closes the port.

Commands:
  status                        print one JSON object: port, connected, product,
                                firmware, name, lens, zoom, focus, aperture,
                                autofocus, stabiliser (unknown values are null)
  watch                         print such an object whenever a read-out
                                changes, until interrupted
  focus N [--wait] [--timeout S]
                                move the focus to N as the focus slider does
  aperture F [--wait]           set the f-number F (an entry of the aperture
                                table within the lens's range)
  open | close [--wait]         open the iris fully / close it to the lens's
                                largest f-number
  jog focus S | jog iris S [--wait]
                                one jog of S steps (focus: 1 to 50 either way,
                                or an even number up to 100; iris: 1 or 2;
                                other steps are refused, status 2)
  stabiliser on [SECONDS] | stabiliser off
                                switch image stabilisation (1 to 3600 s, 60)
  presets                       print the presets as a JSON array (with no
                                panel running, read from the preset store)
  preset NAME [--wait]          apply a preset as its hot key does
  save NAME                     store the current position as a preset
  command TEXT                  send a free-form command; print the lines the
                                device sends back within half a second
  wait [--timeout S]            wait until a panel runs and is connected to its
                                device (to start scripts after scripts/run)
  endpoint                      print the path of the running panel's control
                                endpoint (the one for --port PATH)

--wait (on every command that moves the lens) returns once the device
reports the value it was asked for (for a jog or open/close: once the axis
has reported and fallen quiet), so that the next command (save, say) sees
it. Waits, and a preset's focus wait, end after --timeout S seconds (above
0, at most 86400), 60 by default.

Exit status:
  0  done
  1  usage: unknown command or option, malformed value, several panels
  2  refused: bad value, lens mismatch, lens at MF, no lens, not connected
  3  the device did not answer, the wait timed out or was cancelled
  4  nothing to talk to: no panel (or none serving an endpoint), and no port
     given or it cannot be opened
  5  busy: the panel has too many requests waiting; nothing was done, try
     again)";

// Every failure goes through here, so each one leaves one prefixed line on standard error and
// returns the status to hand back from main.
int fail(int status, const QString &message)
{
    std::fprintf(stderr, "vx40ctl: %s\n", qPrintable(message));
    return status;
}

void print(const QByteArray &bytes)
{
    // The size is passed to fwrite, so output with embedded zero bytes is written in full. The
    // flush makes each watch line reach a pipe as soon as it is printed.
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

QByteArray jsonLine(const QJsonValue &value)
{
    // A QJsonDocument can hold only an array or an object. Any other value, such as an undefined
    // one when the reply lacks the key, is printed as an empty object.
    const QJsonDocument document = value.isArray() ? QJsonDocument(value.toArray()) : QJsonDocument(value.toObject());
    return document.toJson(QJsonDocument::Compact) + '\n';
}

// A line from the panel, or nothing once timeoutMs has passed or the panel
// has closed the connection.
std::optional<QJsonObject> nextLine(QLocalSocket &socket, int timeoutMs)
{
    // One deadline covers the whole wait, so repeated short waits below cannot stretch it past
    // timeoutMs.
    QDeadlineTimer deadline(timeoutMs);
    while (!socket.canReadLine()) {
        if (socket.state() != QLocalSocket::ConnectedState || deadline.hasExpired())
            return std::nullopt;
        // The wait is capped at one second, so a closed connection or an expired deadline is
        // noticed within a second even when no data arrives.
        socket.waitForReadyRead(int(qMin<qint64>(deadline.remainingTime(), 1000)));
    }
    // A line that is not a JSON object comes back as an empty object rather than as nothing.
    return QJsonDocument::fromJson(socket.readLine()).object();
}

// The panel's answer to the request, as vx40ctl reports it.
int askPanel(QLocalSocket &socket, const control::Request &request)
{
    socket.write(QJsonDocument(control::toJson(request)).toJson(QJsonDocument::Compact) + '\n');
    socket.flush();
    // A request without a time-out (negative) counts as 0, so it gets only replyTimeoutMs. A 60000
    // ms wait, for example, allows 90000 ms and reports "90 s".
    const int waitMs = request.timeoutMs >= 0 ? request.timeoutMs : 0;
    const auto reply = nextLine(socket, waitMs + replyTimeoutMs);
    if (!reply) {
        // The state is read before abort() resets it. That lets the two messages tell apart a
        // panel that hung up from one that was merely slow.
        const bool gone = socket.state() != QLocalSocket::ConnectedState;
        // Aborting drops the connection, and with it the request still queued at the panel, so a
        // late reply is never acted on.
        socket.abort();
        if (gone)
            return fail(3, QStringLiteral("the panel closed the connection without answering (it was closed "
                                          "or ended; the request may have reached the device)"));
        return fail(3, QStringLiteral("the panel did not answer within %1 s (busy with earlier requests); "
                                      "the request is withdrawn and will not be carried out")
                           .arg((waitMs + replyTimeoutMs) / 1000));
    }
    // On a failure, the "error" name is mapped to its exit status. A name that maps to no known
    // failure is reported with status 1.
    if (!reply->value(QLatin1String("ok")).toBool()) {
        const auto failure = control::failureFromName(reply->value(QLatin1String("error")).toString());
        return fail(failure ? control::exitStatus(*failure) : 1, reply->value(QLatin1String("message")).toString());
    }
    // Only commands with something to print are listed here. Every other successful command prints
    // nothing and ends with status 0.
    switch (request.command) {
    case control::Command::Status:
        print(jsonLine(reply->value(QLatin1String("status"))));
        break;
    case control::Command::Presets:
        print(jsonLine(reply->value(QLatin1String("presets"))));
        break;
    case control::Command::Free: {
        const QJsonArray lines = reply->value(QLatin1String("lines")).toArray();
        for (const QJsonValue &line : lines)
            print(line.toString().toUtf8() + '\n');
        break;
    }
    // Watch prints the initial status and then every event, with no end of its own. It returns
    // only through the status-4 failure once the panel disconnects.
    case control::Command::Watch:
        print(jsonLine(reply->value(QLatin1String("status"))));
        for (;;) {
            const auto event = nextLine(socket, replyTimeoutMs);
            // A time-out while still connected just starts another wait, so a quiet device does
            // not end the watch.
            if (socket.state() != QLocalSocket::ConnectedState && !event)
                return fail(4, QStringLiteral("the panel went away"));
            if (event)
                print(jsonLine(event->value(QLatin1String("status"))));
        }
    default:
        break;
    }
    return 0;
}

// Connects to the endpoint at path; false if no panel answers there.
bool reach(QLocalSocket &socket, const QString &path)
{
    // The connection is made synchronously: waitForConnected blocks for up to connectTimeoutMs.
    socket.connectToServer(path);
    return socket.waitForConnected(connectTimeoutMs);
}

// The user serving the connected socket, if the system tells.
std::optional<uint> serverUser(const QLocalSocket &socket)
{
#ifdef Q_OS_LINUX
    // On Linux, SO_PEERCRED reports the credentials of the process at the other end of the local
    // socket. Its uid is the user serving the endpoint.
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(int(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0)
        return uint(credentials.uid);
#else
    // Elsewhere no user is known, so findPanel accepts any endpoint that answers.
    Q_UNUSED(socket);
#endif
    return std::nullopt;
}

// A vx40-panel of this user's running with the same runtime folder as
// vx40ctl (its process id), whether or not it serves an endpoint there.
std::optional<qint64> runningPanel()
{
#ifdef Q_OS_LINUX
    // This process's own runtime folder, in the same "NAME=value" form as the entries in
    // /proc/PID/environ. An unset variable reads as an empty value.
    const QByteArray runtime = "XDG_RUNTIME_DIR=" + qgetenv("XDG_RUNTIME_DIR");
    const QStringList processes = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &pid : processes) {
        QFile name(QStringLiteral("/proc/%1/comm").arg(pid));
        // Entries of /proc that are not process ids are skipped, as is any process whose name does
        // not match or whose name cannot be read.
        if (!pid.at(0).isDigit() || !name.open(QIODevice::ReadOnly) || name.readAll().trimmed() != "vx40-panel")
            continue;
        // The owner of /proc/PID is the process's user, so panels of other users are ignored.
        if (QFileInfo(QStringLiteral("/proc/%1").arg(pid)).ownerId() != uint(::getuid()))
            continue;
        QFile environment(QStringLiteral("/proc/%1/environ").arg(pid));
        if (!environment.open(QIODevice::ReadOnly))
            continue;
        // The environ file holds entries separated by zero bytes.
        const QList<QByteArray> variables = environment.readAll().split('\0');
        const auto own = std::find_if(variables.cbegin(), variables.cend(),
                                      [](const QByteArray &v) { return v.startsWith("XDG_RUNTIME_DIR="); });
        // A panel without the variable is compared as if it had an empty one. It therefore matches
        // only when vx40ctl's own variable is unset or empty too.
        if ((own == variables.cend() ? QByteArray("XDG_RUNTIME_DIR=") : *own) == runtime)
            return pid.toLongLong();
    }
#endif
    return std::nullopt;
}

// The panel to talk to: the one holding port, or without a port the one
// running. The connection made to find it is the one requests go over.
struct Found {
    // When set, the socket is already connected, and the request is written over this same
    // connection.
    std::unique_ptr<QLocalSocket> socket;   // null: none, see status and message
    QString path;
    int status = 0;
    QString message;
    // Set only when some other user's endpoint answered and none of this user's did. Callers then
    // fail at once rather than wait or fall back to the port.
    bool impostor = false;   // only another user's socket was there
};

Found findPanel(const QString &folder, const QString &folderError, const QString &port)
{
    Found found;
    // With no endpoint folder, no panel can be reached, so the folder's error becomes the status-4
    // message.
    if (folder.isEmpty()) {
        found.status = 4;
        found.message = QStringLiteral("the panel could not serve its endpoint: %1").arg(folderError);
        return found;
    }
    // With a port, only that port's endpoint is tried. Without one, every endpoint in the folder
    // is tried.
    const QStringList endpoints = port.isEmpty() ? control::endpointsIn(folder)
                                                 : QStringList{control::endpointPath(folder, port)};
    int answering = 0;
    QString impostor;
    for (const QString &path : endpoints) {
        auto candidate = std::make_unique<QLocalSocket>();
        if (!reach(*candidate, path))
            continue;
        // Only a panel of this user's own is told anything, or believed.
        const auto user = serverUser(*candidate);
        if (user && *user != uint(::getuid())) {
            impostor = QStringLiteral("%1 is served by another user (uid %2), not by a panel of yours: refused")
                           .arg(path).arg(*user);
            continue;
        }
        ++answering;
        // Each panel of this user's that answers replaces the previous candidate. The unique_ptr
        // then destroys, and so closes, the earlier socket. With exactly one answering, that one
        // is kept.
        found.socket = std::move(candidate);
        found.path = path;
    }
    // Several answering panels make the choice ambiguous, so the kept socket is dropped as well.
    // For example, two panels give status 1 and "2 panels are running".
    if (answering > 1) {
        found.socket.reset();
        found.status = 1;
        found.message = QStringLiteral("%1 panels are running; choose one with --port PATH").arg(answering);
    } else if (answering == 0) {
        found.status = 4;
        if (!impostor.isEmpty())
            found.message = impostor;
        else if (const auto pid = runningPanel())
            found.message = QStringLiteral("a panel is running (process %1) but serves no control endpoint%2: it has "
                                           "no port applied yet (choose one with \"Connect to...\"), was started with "
                                           "--no-control, or could not serve it (its standard error says why)")
                                .arg(*pid).arg(port.isEmpty() ? QString() : QStringLiteral(" for %1").arg(port));
        else
            found.message = port.isEmpty() ? QStringLiteral("no panel is running; give --port PATH to use a port directly")
                                           : QStringLiteral("no panel holds %1").arg(port);
    }
    found.impostor = !impostor.isEmpty() && answering == 0;
    return found;
}

// "wait": until a panel answers, is connected to its device and has
// learnt what the handshake tells (the name, and the positions unless no
// lens is attached: then the status stays as it is for a second).
int waitForPanel(const QString &folder, const QString &folderError, const QString &port, int timeoutMs)
{
    // Five equal replies 200 ms apart make the "stays as it is for a second" of the comment above.
    constexpr int pollMs = 200;
    constexpr int steadyPolls = 5;
    const QDeadlineTimer deadline(timeoutMs);
    QString last;
    QJsonObject previous;
    int steady = 0;
    for (;;) {
        // A fresh findPanel runs on every poll, so a panel that starts or connects while waiting
        // is found. The previous poll's socket is closed when found goes out of scope.
        Found found = findPanel(folder, folderError, port);
        // An ambiguous choice or another user's socket will not resolve by waiting, so both end
        // the wait at once.
        if (found.status == 1 || found.impostor)
            return fail(found.status, found.message);
        if (found.socket) {
            // A default-constructed request is sent, and only the "status" object of its reply is
            // used.
            found.socket->write(QJsonDocument(control::toJson(control::Request())).toJson(QJsonDocument::Compact) + '\n');
            found.socket->flush();
            const auto reply = nextLine(*found.socket, connectTimeoutMs);
            const QJsonObject status = reply ? reply->value(QLatin1String("status")).toObject() : QJsonObject();
            // An empty status, from a missing reply, also counts as equal to an empty previous
            // one. It can never end the wait, though, because "connected" is then false.
            steady = status == previous ? steady + 1 : 0;
            previous = status;
            const auto known = [&](const char *key) { return !status.value(QLatin1String(key)).isNull(); };
            if (status.value(QLatin1String("connected")).toBool() && known("name")
                && ((known("focus") && known("aperture")) || steady >= steadyPolls))
                return 0;
            last = status.value(QLatin1String("connected")).toBool()
                ? QStringLiteral("the panel is connected but still learning the device")
                : QStringLiteral("the panel is running but not connected to a VX-40");
        } else {
            last = found.message;
        }
        // The deadline is checked only after a poll, so at least one attempt is made however short
        // the time-out is.
        if (deadline.hasExpired())
            return fail(3, QStringLiteral("no panel was connected within %1 s (%2)").arg(timeoutMs / 1000.0).arg(last));
        QEventLoop pause;
        // The pause never runs past the deadline. A local event loop keeps Qt's events going
        // during it.
        QTimer::singleShot(int(qMin<qint64>(pollMs, deadline.remainingTime())), &pause, &QEventLoop::quit);
        pause.exec();
    }
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("vx40ctl"));
    QCoreApplication::setApplicationVersion(QStringLiteral(VX40_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QString::fromUtf8(description));
    // "jog focus -20": what follows the command is the command's own.
    parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsPositionalArguments);
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption portOption(QStringLiteral("port"),
        QStringLiteral("The serial port: the panel holding it, or, with none, the port itself."),
        QStringLiteral("PATH"));
    parser.addOption(portOption);
    parser.addPositionalArgument(QStringLiteral("command"), QStringLiteral("What to do (see Commands)."),
                                 QStringLiteral("COMMAND [ARGUMENTS]"));
    // parse() is used instead of process(), so help and version are handled by hand just below,
    // and parse errors get vx40ctl's own status 1.
    if (!parser.parse(app.arguments()))
        return fail(1, parser.errorText() + QStringLiteral(" (try --help)"));
    if (parser.isSet(QStringLiteral("help"))) {
        print(parser.helpText().toUtf8());
        return 0;
    }
    if (parser.isSet(QStringLiteral("version"))) {
        print(QStringLiteral("vx40ctl %1\n").arg(QCoreApplication::applicationVersion()).toUtf8());
        return 0;
    }

    QString folderError;
    const QString folder = control::endpointFolder(&folderError);
    const QString port = parser.value(portOption);
    const QStringList words = parser.positionalArguments();
    if (!words.isEmpty() && (words.constFirst() == QLatin1String("wait") || words.constFirst() == QLatin1String("endpoint"))) {
        // vx40ctl's own: they ask the panel nothing that acts.
        control::Parsed waitTime = control::requestFromArguments(QStringList{QStringLiteral("preset"), QStringLiteral("-")}
                                                                 + words.mid(1));
        if (!waitTime.request)
            return fail(1, QStringLiteral("usage: vx40ctl %1%2").arg(words.constFirst(),
                words.constFirst() == QLatin1String("wait") ? QStringLiteral(" [--timeout SECONDS]") : QString()));
        if (words.constFirst() == QLatin1String("wait"))
            return waitForPanel(folder, folderError, port,
                                waitTime.request->timeoutMs >= 0 ? waitTime.request->timeoutMs : defaultWaitMs);
        if (words.size() > 1)
            return fail(1, QStringLiteral("endpoint takes no arguments"));
        // "endpoint" prints the path of the single panel findPanel picks, and fails with
        // findPanel's own status and message otherwise.
        const Found found = findPanel(folder, folderError, port);
        if (!found.socket)
            return fail(found.status, found.message);
        print(found.path.toUtf8() + '\n');
        return 0;
    }

    control::Parsed parsed = control::requestFromArguments(words);
    if (!parsed.request)
        return fail(1, parsed.error);
    control::Request request = *parsed.request;
    // Refused here as the panel would refuse it, before anything is reached.
    if (request.command == control::Command::Jog) {
        // The jog rules are checked before any panel or port is reached, so a refused jog gives
        // status 2 even when nothing runs.
        if (const QString why = control::jogRefusal(request.axis, request.steps); !why.isEmpty())
            return fail(2, why);
    }
    // A preset always waits for its focus, so it gets the default limit just like an explicit
    // --wait.
    const bool waits = request.wait || request.command == control::Command::Preset;
    if (waits && request.timeoutMs < 0)
        request.timeoutMs = defaultWaitMs;

    const Found found = findPanel(folder, folderError, port);
    if (found.socket)
        return askPanel(*found.socket, request);
    // With an ambiguous choice or another user's socket, the port is not opened directly either.
    if (found.status == 1 || found.impostor)
        return fail(found.status, found.message);
    if (!port.isEmpty()) {
        // No panel holds the port: use it directly.
        const Outcome outcome = DirectLink(control::canonicalPort(port)).run(request);
        // Whatever the direct link gathered is printed even when it failed, before its message
        // goes to standard error.
        print(outcome.output);
        return outcome.status == 0 ? 0 : fail(outcome.status, outcome.message);
    }
    if (request.command == control::Command::Presets) {
        // With neither panel nor port, only "presets" can still be answered, with an empty port
        // name. Its status is returned as it stands, and no line goes to standard error.
        const Outcome outcome = DirectLink(QString()).run(request);
        print(outcome.output);
        return outcome.status;
    }
    // Any other command has nothing to talk to, so findPanel's status and message are reported.
    return fail(found.status, found.message);
}
