// vx40ctl: drives a VX-40 from scripts. It asks the panel that holds the
// port (through the panel's control endpoint); with no panel there and a
// port given, it opens the port itself for the one command.
#include "control/endpoint.h"
#include "control/request.h"
#include "directlink.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>

#include <cstdio>
#include <memory>
#include <vector>

namespace {

constexpr int connectTimeoutMs = 1000;
// How long a request may wait for its turn and its reply beyond its own
// time-out. Past that vx40ctl withdraws it by leaving, which drops it from
// the panel's queue: it is never carried out after vx40ctl has given up.
constexpr int replyTimeoutMs = 30000;
// vx40ctl's own limit on waits the caller gave none for.
constexpr int defaultWaitMs = 60000;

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
  focus N [--wait]              move the focus to N as the focus slider does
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
  presets                       print the presets as a JSON array
  preset NAME [--wait]          apply a preset as its hot key does
  save NAME                     store the current position as a preset
  command TEXT                  send a free-form command; print the lines the
                                device sends back within half a second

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
  4  nothing to talk to: no panel, and no port given or it cannot be opened
  5  busy: the panel has too many requests waiting; nothing was done, try
     again)";

int fail(int status, const QString &message)
{
    std::fprintf(stderr, "vx40ctl: %s\n", qPrintable(message));
    return status;
}

void print(const QByteArray &bytes)
{
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

QByteArray jsonLine(const QJsonValue &value)
{
    const QJsonDocument document = value.isArray() ? QJsonDocument(value.toArray()) : QJsonDocument(value.toObject());
    return document.toJson(QJsonDocument::Compact) + '\n';
}

// A line from the panel, or nothing once timeoutMs has passed or the panel
// has closed the connection.
std::optional<QJsonObject> nextLine(QLocalSocket &socket, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!socket.canReadLine()) {
        if (socket.state() != QLocalSocket::ConnectedState || deadline.hasExpired())
            return std::nullopt;
        socket.waitForReadyRead(int(qMin<qint64>(deadline.remainingTime(), 1000)));
    }
    return QJsonDocument::fromJson(socket.readLine()).object();
}

// The panel's answer to the request, as vx40ctl reports it.
int askPanel(QLocalSocket &socket, const control::Request &request)
{
    socket.write(QJsonDocument(control::toJson(request)).toJson(QJsonDocument::Compact) + '\n');
    socket.flush();
    const int waitMs = request.timeoutMs >= 0 ? request.timeoutMs : 0;
    const auto reply = nextLine(socket, waitMs + replyTimeoutMs);
    if (!reply) {
        const bool gone = socket.state() != QLocalSocket::ConnectedState;
        socket.abort();
        if (gone)
            return fail(3, QStringLiteral("the panel closed the connection without answering"));
        return fail(3, QStringLiteral("the panel did not answer within %1 s (busy with earlier requests); "
                                      "the request is withdrawn and will not be carried out")
                           .arg((waitMs + replyTimeoutMs) / 1000));
    }
    if (!reply->value(QLatin1String("ok")).toBool()) {
        const auto failure = control::failureFromName(reply->value(QLatin1String("error")).toString());
        return fail(failure ? control::exitStatus(*failure) : 1, reply->value(QLatin1String("message")).toString());
    }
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
    case control::Command::Watch:
        print(jsonLine(reply->value(QLatin1String("status"))));
        for (;;) {
            const auto event = nextLine(socket, replyTimeoutMs);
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
    socket.connectToServer(path);
    return socket.waitForConnected(connectTimeoutMs);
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
    if (!parser.parse(app.arguments()))
        return fail(1, parser.errorText());
    if (parser.isSet(QStringLiteral("help"))) {
        print(parser.helpText().toUtf8());
        return 0;
    }
    if (parser.isSet(QStringLiteral("version"))) {
        print(QStringLiteral("vx40ctl %1\n").arg(QCoreApplication::applicationVersion()).toUtf8());
        return 0;
    }

    control::Parsed parsed = control::requestFromArguments(parser.positionalArguments());
    if (!parsed.request)
        return fail(1, parsed.error);
    control::Request request = *parsed.request;
    // Refused here as the panel would refuse it, before anything is reached.
    if (request.command == control::Command::Jog) {
        if (const QString why = control::jogRefusal(request.axis, request.steps); !why.isEmpty())
            return fail(2, why);
    }
    const bool waits = request.wait || request.command == control::Command::Preset;
    if (waits && request.timeoutMs < 0)
        request.timeoutMs = defaultWaitMs;

    QString folderError;
    const QString folder = control::endpointFolder(&folderError);
    QLocalSocket socket;
    if (parser.isSet(portOption)) {
        const QString port = parser.value(portOption);
        if (!folder.isEmpty() && reach(socket, control::endpointPath(folder, port)))
            return askPanel(socket, request);
        // No panel holds the port: use it directly.
        const Outcome outcome = DirectLink(control::canonicalPort(port)).run(request);
        print(outcome.output);
        return outcome.status == 0 ? 0 : fail(outcome.status, outcome.message);
    }

    // Without --port: the one panel that is running. The connection made to
    // find it is the one the request goes over.
    std::vector<std::unique_ptr<QLocalSocket>> answering;
    const QStringList endpoints = folder.isEmpty() ? QStringList() : control::endpointsIn(folder);
    for (const QString &path : endpoints) {
        auto candidate = std::make_unique<QLocalSocket>();
        if (reach(*candidate, path))
            answering.push_back(std::move(candidate));
    }
    if (answering.empty()) {
        if (request.command == control::Command::Presets) {
            const Outcome outcome = DirectLink(QString()).run(request);
            print(outcome.output);
            return outcome.status;
        }
        return fail(4, folder.isEmpty() ? folderError
                                        : QStringLiteral("no panel is running; give --port PATH to use a port directly"));
    }
    if (answering.size() > 1)
        return fail(1, QStringLiteral("%1 panels are running; choose one with --port PATH").arg(answering.size()));
    return askPanel(*answering.front(), request);
}
