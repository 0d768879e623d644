// vx40-sim: a simulated VX-40 lens controller on a pseudo-terminal.
//
// Prints the path of the port to open (e.g. /dev/pts/3) as its first line on
// standard output, then serves the panel until SIGTERM, SIGINT or SIGHUP.
// Standard input is not read, so it runs happily in the background.
#include "sim/ptyport.h"
#include "sim/vx40device.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QSocketNotifier>
#include <QStringList>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <type_traits>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Self-pipe for termination signals: the handler writes into end 1 and the event loop watches end
// 0; both stay -1 until catchTerminationSignals creates them.
int signalPipe[2] = {-1, -1};

// Runs in signal context, so it only calls write(), which is async-signal-safe; quitting the Qt
// event loop from here would not be.
void onTerminationSignal(int)
{
    const char byte = 1;
    const ssize_t written = ::write(signalPipe[1], &byte, 1);
    static_cast<void>(written); // a full pipe already holds a wake-up
}

// Turns SIGTERM, SIGINT and SIGHUP into a readable byte on signalPipe[0], so
// that the event loop ends in an orderly way and the pty is closed.
bool catchTerminationSignals()
{
    // If the pipe cannot be made, the descriptors stay -1 and main reports the error through
    // perror and exits with status 1.
    if (::pipe(signalPipe) != 0)
        return false;
    // Both ends are non-blocking. The handler must never stall on a full pipe, and the drain loop
    // in main reads until read() fails instead of waiting for more bytes. FD_CLOEXEC keeps the
    // descriptors out of any child process.
    for (const int fd : signalPipe) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
    }
    struct sigaction action = {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART resumes system calls that the signal interrupts, so reads and waits in the event
    // loop do not fail with EINTR.
    action.sa_flags = SA_RESTART;
    // Stops at the first sigaction that fails. Handlers already installed stay in place, but main
    // exits on the false result anyway.
    for (const int signalNumber : {SIGTERM, SIGINT, SIGHUP}) {
        if (::sigaction(signalNumber, &action, nullptr) != 0)
            return false;
    }
    // With SIGPIPE ignored, writing to a pipe or socket that has no reader fails with EPIPE
    // instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}

// Accepts exactly one comma: "18, 55" gives 18 and 55 because each part is trimmed, while "18" and
// "1,2,3" fail on the count. "55,18" fails because low must not exceed high, and equal bounds
// pass. On failure low and high may already be overwritten, but every caller then exits.
template <typename T>
bool parseRange(const QString &text, T &low, T &high)
{
    const QStringList parts = text.split(QLatin1Char(','));
    if (parts.size() != 2)
        return false;
    bool lowOk = false;
    bool highOk = false;
    if constexpr (std::is_same_v<T, int>) {
        low = parts.at(0).trimmed().toInt(&lowOk);
        high = parts.at(1).trimmed().toInt(&highOk);
    } else {
        low = parts.at(0).trimmed().toDouble(&lowOk);
        high = parts.at(1).trimmed().toDouble(&highOk);
    }
    return lowOk && highOk && low <= high;
}

// Command bytes as one log line: printable ASCII as is, the rest as \xNN.
QByteArray printable(const QByteArray &command)
{
    // A backslash is escaped as well, so a literal one cannot be mistaken for the start of an
    // escape. A carriage return becomes \x0d: number(13, 16) gives "d", and rightJustified pads it
    // to two digits.
    QByteArray text;
    for (const char c : command) {
        if (c >= 0x20 && c < 0x7f && c != '\\')
            text += c;
        else
            text += "\\x" + QByteArray::number(static_cast<unsigned char>(c), 16).rightJustified(2, '0');
    }
    return text;
}

// Exits with status 2 for bad usage, which keeps it apart from status 1 for runtime failures such
// as signals or the pty.
[[noreturn]] void usageError(const QString &message)
{
    std::fprintf(stderr, "vx40-sim: %s\n", qPrintable(message));
    std::exit(2);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("vx40-sim"));
#ifdef VX40_VERSION
    QCoreApplication::setApplicationVersion(QStringLiteral(VX40_VERSION));
#endif

    // Only feeds the default values shown in the help texts. The options actually used are built
    // separately below.
    const DeviceOptions defaults;
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "A simulated ZEKA VX-40 lens controller on a pseudo-terminal.\n"
        "The first line on standard output is the port to open."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption firmware(QStringLiteral("firmware"),
        QStringLiteral("Firmware version text (default %1).").arg(defaults.firmware), QStringLiteral("text"));
    const QCommandLineOption noLens(QStringLiteral("no-lens"), QStringLiteral("No lens attached."));
    const QCommandLineOption lens(QStringLiteral("lens"),
        QStringLiteral("Lens description (default \"%1\").").arg(defaults.lensDescription), QStringLiteral("text"));
    const QCommandLineOption zoom(QStringLiteral("zoom"),
        QStringLiteral("Zoom range in mm (default %1,%2).").arg(defaults.zoomMinMm).arg(defaults.zoomMaxMm),
        QStringLiteral("min,max"));
    const QCommandLineOption focus(QStringLiteral("focus"),
        QStringLiteral("Focus range (default %1,%2).").arg(defaults.focusMin).arg(defaults.focusMax),
        QStringLiteral("min,max"));
    const QCommandLineOption aperture(QStringLiteral("aperture"),
        QStringLiteral("Aperture range as f-numbers (default %1,%2).")
            .arg(Vx40Device::fNumberDecimalText(defaults.apertureMin),
                 Vx40Device::fNumberDecimalText(defaults.apertureMax)),
        QStringLiteral("min,max"));
    const QCommandLineOption manualFocus(QStringLiteral("mf"), QStringLiteral("Lens switched to MF."));
    const QCommandLineOption noStabiliser(QStringLiteral("no-is"), QStringLiteral("Lens without image stabilisation."));
    const QCommandLineOption silent(QStringLiteral("silent"), QStringLiteral("Answer nothing."));
    const QCommandLineOption slow(QStringLiteral("slow"),
        QStringLiteral("Send replies one byte every ms milliseconds."), QStringLiteral("ms"));
    const QCommandLineOption focusSpeed(QStringLiteral("focus-speed"),
        QStringLiteral("Focus motor speed in units per second (default %1).").arg(defaults.focusSpeed),
        QStringLiteral("units"));
    const QCommandLineOption log(QStringLiteral("log"),
        QStringLiteral("Append every command received, time-stamped, to file (\"-\": standard error)."),
        QStringLiteral("file"));
    const QCommandLineOption name(QStringLiteral("name"),
        QStringLiteral("Device name (default %1).").arg(defaults.name), QStringLiteral("text"));
    const QCommandLineOption serialNumber(QStringLiteral("sn"),
        QStringLiteral("Serial number (default %1).").arg(defaults.serialNumber), QStringLiteral("text"));
    const QCommandLineOption hardware(QStringLiteral("hw"),
        QStringLiteral("Hardware version (default %1).").arg(defaults.hardwareVersion), QStringLiteral("text"));
    const QCommandLineOption bootLoader(QStringLiteral("bl"),
        QStringLiteral("Boot-loader version (default %1).").arg(defaults.bootLoaderVersion), QStringLiteral("text"));
    parser.addOptions({firmware, noLens, lens, zoom, focus, aperture, manualFocus, noStabiliser, silent, slow,
                       focusSpeed, log, name, serialNumber, hardware, bootLoader});
    // process() handles --help, --version and unknown options by itself and ends the process for
    // them.
    parser.process(app);
    if (!parser.positionalArguments().isEmpty())
        usageError(QStringLiteral("unexpected argument %1").arg(parser.positionalArguments().constFirst()));

    DeviceOptions options;
    if (parser.isSet(firmware))
        options.firmware = parser.value(firmware);
    // Boolean switches are assigned whether or not they are given, inverting the "no-" style flags
    // into the positive fields.
    options.lensPresent = !parser.isSet(noLens);
    if (parser.isSet(lens))
        options.lensDescription = parser.value(lens);
    // parseRange writes straight into options, so a malformed value can leave it half-set.
    // usageError exits at once, so that never matters.
    if (parser.isSet(zoom) && !parseRange(parser.value(zoom), options.zoomMinMm, options.zoomMaxMm))
        usageError(QStringLiteral("--zoom wants min,max"));
    if (parser.isSet(focus) && !parseRange(parser.value(focus), options.focusMin, options.focusMax))
        usageError(QStringLiteral("--focus wants min,max"));
    if (parser.isSet(aperture) && !parseRange(parser.value(aperture), options.apertureMin, options.apertureMax))
        usageError(QStringLiteral("--aperture wants min,max"));
    options.autoFocus = !parser.isSet(manualFocus);
    options.stabiliserPresent = !parser.isSet(noStabiliser);
    options.silent = parser.isSet(silent);
    // --slow 0 is accepted and means full speed. Negative or non-numeric values are refused.
    if (parser.isSet(slow)) {
        bool ok = false;
        options.trickleMs = parser.value(slow).toInt(&ok);
        if (!ok || options.trickleMs < 0)
            usageError(QStringLiteral("--slow wants a number of milliseconds"));
    }
    if (parser.isSet(focusSpeed)) {
        bool ok = false;
        options.focusSpeed = parser.value(focusSpeed).toInt(&ok);
        if (!ok || options.focusSpeed <= 0)
            usageError(QStringLiteral("--focus-speed wants a positive number"));
    }
    if (parser.isSet(name))
        options.name = parser.value(name);
    if (parser.isSet(serialNumber))
        options.serialNumber = parser.value(serialNumber);
    if (parser.isSet(hardware))
        options.hardwareVersion = parser.value(hardware);
    if (parser.isSet(bootLoader))
        options.bootLoaderVersion = parser.value(bootLoader);

    QFile logFile;
    if (parser.isSet(log)) {
        const QString target = parser.value(log);
        // "-" wraps the already open stderr stream, unbuffered, so log lines interleave with the
        // simulator's own messages. Any other name is opened for appending, so successive runs add
        // to the same file. The comma expression sets the name before opening.
        const bool opened = target == QLatin1String("-")
            ? logFile.open(stderr, QIODevice::WriteOnly | QIODevice::Unbuffered)
            : (logFile.setFileName(target), logFile.open(QIODevice::WriteOnly | QIODevice::Append));
        if (!opened)
            usageError(QStringLiteral("cannot open log %1: %2").arg(target, logFile.errorString()));
    }

    // Signals are caught before the port opens. A signal that arrives before exec() leaves its
    // byte in the pipe, and the loop quits as soon as it starts.
    if (!catchTerminationSignals()) {
        std::perror("vx40-sim: signals");
        return 1;
    }
    QSocketNotifier signalNotifier(signalPipe[0], QSocketNotifier::Read);
    // Reads every pending byte so that several signals cause a single wake-up. quit() makes exec()
    // return, which lets the port be unplugged below.
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, &app, [] {
        char drain[16];
        while (::read(signalPipe[0], drain, sizeof drain) > 0) {
        }
        QCoreApplication::quit();
    });

    PtyPort port;
    if (!port.open()) {
        std::fprintf(stderr, "vx40-sim: %s\n", qPrintable(port.errorString()));
        return 1;
    }
    port.setTrickleDelay(options.trickleMs);

    // Bytes read from the pty go to the device model, and each reply emission goes back to the pty
    // as one write.
    Vx40Device device(options);
    QObject::connect(&port, &PtyPort::bytesReceived, &device, &Vx40Device::receive);
    QObject::connect(&device, &Vx40Device::transmit, &port, &PtyPort::write);
    if (logFile.isOpen()) {
        // The lambda captures logFile by reference, which holds because logFile lives until main
        // returns. Each line is flushed at once so a reader tailing the file sees it immediately.
        QObject::connect(&device, &Vx40Device::commandReceived, &logFile, [&logFile](const QByteArray &command) {
            logFile.write(QDateTime::currentDateTime().toString(Qt::ISODateWithMs).toLatin1() + ' '
                          + printable(command) + '\n');
            logFile.flush();
        });
    }

    // The path must be the only thing on stdout, and the flush is needed because stdout to a pipe
    // is fully buffered. A script waiting for this first line would otherwise block. The
    // human-readable notice goes to stderr.
    std::printf("%s\n", qPrintable(port.slavePath()));
    std::fflush(stdout);
    std::fprintf(stderr, "vx40-sim: serving a VX-40 (firmware %s) on %s\n", qPrintable(options.firmware),
                 qPrintable(port.slavePath()));

    const int status = QCoreApplication::exec();
    // Runs only after the event loop has returned, which in practice means after a termination
    // signal.
    port.unplug();
    return status;
}
