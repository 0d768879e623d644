// indi_vx40_focus as users run it: indiserver on a free loopback port, the
// driver in it, the simulated device on a pseudo-terminal, and libindi's own
// command-line clients (indi_setprop, indi_getprop, indi_eval) driving it.
// What reached the device is read from the simulator's command log.
#include <QtTest>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>

#include <memory>

#include <signal.h>

namespace {

// Every external program's path comes from an environment variable. An unset variable gives an
// empty path.
QString tool(const char *variable)
{
    return qEnvironmentVariable(variable);
}

// A simulated VX-40 on its own pseudo-terminal, logging every command.
class Sim
{
public:
    // The static counter gives each simulator in the run its own log, for example sim-1.log and
    // then sim-2.log, so the two simulators in reconnectToOtherRanges never share one.
    Sim(const QString &folder, const QStringList &options)
        : logPath(QDir(folder).filePath(QStringLiteral("sim-%1.log").arg(++count)))
    {
        process.setProgram(tool("VX40_SIM"));
        process.setArguments(QStringList{QStringLiteral("--log"), logPath} + options);
        process.setProcessChannelMode(QProcess::SeparateChannels);
        process.start();
        // The simulator's first output line is taken as its pseudo-terminal path. If it does not
        // start or print within 5 s each, port stays empty and the later connect fails.
        if (process.waitForStarted(5000) && process.waitForReadyRead(5000))
            port = QString::fromLocal8Bit(process.readLine()).trimmed();
    }
    // A stopped process does not act on SIGTERM until it is continued, so thawing first keeps
    // unplug from waiting out its full 5 s after freeze().
    ~Sim()
    {
        thaw();
        unplug();
    }
    // The device falls silent with the line still there.
    void freeze() { ::kill(pid_t(process.processId()), SIGSTOP); }
    void thaw() { ::kill(pid_t(process.processId()), SIGCONT); }

    // The device taken away: the simulator closes its side of the line.
    void unplug()
    {
        // Returns at once if the simulator has already stopped, so the destructor after an
        // explicit unplug does not wait again.
        if (process.state() == QProcess::NotRunning)
            return;
        process.terminate();
        process.waitForFinished(5000);
    }
    // Every command the device received, without its carriage return.
    QStringList commands() const
    {
        // Rereads the whole log on every call, so repeated calls inside QTRY see commands as they
        // arrive. A missing log gives an empty list.
        QFile log(logPath);
        QStringList out;
        if (!log.open(QIODevice::ReadOnly))
            return out;
        while (!log.atEnd()) {
            const QString line = QString::fromLatin1(log.readLine()).trimmed();
            // trimmed drops the line ending, and section keeps everything after the first
            // space-separated field. The field in front of the command is discarded.
            out << line.section(QLatin1Char(' '), 1);
        }
        return out;
    }
    QStringList commandsStartingWith(const QString &word) const
    {
        // The word is escaped and anchored at the start, so "setFocus" matches "setFocus=640" and
        // any other command that begins with it.
        return commands().filter(QRegularExpression(QStringLiteral("^") + QRegularExpression::escape(word)));
    }

    // Filled only when the simulator printed its path in time.
    QString port;

private:
    // Shared by every simulator in the process and never reset. Each test also has a fresh
    // directory.
    static inline int count = 0;
    QString logPath;
    QProcess process;
};

// indiserver with the driver, on 127.0.0.1 only as far as the tests go.
class Server
{
public:
    explicit Server(const QString &folder) : home(folder)
    {
        // A free port: taken, then handed back for indiserver to bind.
        QTcpServer probe;
        // Port 0 lets the system choose a free port. If listening fails, port stays empty, which
        // init rejects.
        if (probe.listen(QHostAddress::LocalHost, 0))
            port = QString::number(probe.serverPort());
        probe.close();
        // The log directory must exist before the server starts, because -l points at it and
        // messages() reads it.
        QDir(home).mkpath(QStringLiteral("log"));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // HOME is the test's temporary directory, so the driver's saved configuration lands under
        // it, in the .indi folder read by the focus-max tests.
        env.insert(QStringLiteral("HOME"), home);
        process.setProcessEnvironment(env);
        process.setProgram(tool("VX40_INDISERVER"));
        // A local socket of its own: the last server's driver may hold its
        // old one a moment longer.
        const QString socket = QDir(home).filePath(QStringLiteral("socket-%1").arg(++count));
        // Each server gets its port, its own socket, its log directory and the driver program, in
        // that order.
        process.setArguments({QStringLiteral("-p"), port, QStringLiteral("-u"), socket,
                              QStringLiteral("-l"), QDir(home).filePath("log"), tool("VX40_INDI_DRIVER")});
        // Output is merged so ready() can print everything the server said when it fails to come
        // up.
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start();
    }
    // Terminates first and kills only if the server has not ended within 5 s, then waits again for
    // the kill.
    ~Server()
    {
        process.terminate();
        if (!process.waitForFinished(5000))
            process.kill();
        process.waitForFinished(5000);
    }

    // status stays -1 when the client crashed or had to be killed.
    struct Run {
        int status = -1;
        QString out;
    };
    Run client(const char *variable, const QStringList &arguments) const
    {
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(tool(variable), QStringList{QStringLiteral("-h"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                                            port} + arguments);
        if (!p.waitForFinished(60000))
            p.kill();
        return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, QString::fromLocal8Bit(p.readAll())};
    }
    // True only when the client ends normally with exit code 0.
    bool set(const QString &assignment) const
    {
        return client("VX40_INDI_SETPROP", {assignment}).status == 0;
    }
    // Waits until the expression holds (indi_eval's syntax), at most 20 s.
    bool waitFor(const QString &expression) const
    {
        // With -w, indi_eval waits up to the 20 s given by -t for the expression to hold, and
        // exits 0 only if it did.
        return client("VX40_INDI_EVAL", {QStringLiteral("-t"), QStringLiteral("20"), QStringLiteral("-w"),
                                         expression}).status == 0;
    }
    // Takes the first output line containing "property=" and returns what follows the first '='. A
    // line "...FOCUS_ABSOLUTE_POSITION=500" gives "500", and no such line gives "".
    QString get(const QString &property) const
    {
        const Run r = client("VX40_INDI_GETPROP", {QStringLiteral("-t"), QStringLiteral("3"), property});
        const QString line = r.out.split(QLatin1Char('\n')).filter(property + QLatin1Char('=')).value(0);
        return line.section(QLatin1Char('='), 1);
    }
    // Up once its devices answer; otherwise what it said.
    bool ready()
    {
        for (int i = 0; i < 100; ++i) {
            if (!get(QStringLiteral("VX-40.CONNECTION.CONNECT")).isEmpty())
                return true;
            QTest::qWait(100);
        }
        qWarning("indiserver: %s", process.readAll().constData());
        return false;
    }
    bool connectTo(const QString &devicePort) const
    {
        // The port is set before connecting. If setting it fails, no connect is sent.
        return set(QStringLiteral("VX-40.DEVICE_PORT.PORT=%1").arg(devicePort))
            && set(QStringLiteral("VX-40.CONNECTION.CONNECT=On"));
    }
    bool connectedTo(const QString &devicePort) const
    {
        // Succeeds only once the connection property reports both the state and the switch value
        // these tests treat as connected.
        return connectTo(devicePort) && waitFor(QStringLiteral("\"VX-40.CONNECTION._STATE\"==1 && "
                                                               "\"VX-40.CONNECTION.CONNECT\"==1"));
    }
    // The driver's messages as indiserver logged them.
    QStringList messages() const
    {
        QStringList out;
        const QDir logs(QDir(home).filePath(QStringLiteral("log")));
        for (const QString &name : logs.entryList({QStringLiteral("*.islog")})) {
            QFile f(logs.filePath(name));
            if (f.open(QIODevice::ReadOnly))
                out += QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        }
        return out;
    }
    // Counts lines, so one line that repeats the text still counts once.
    int messagesContaining(const QString &text) const { return messages().filter(text).size(); }

    QString port;

private:
    static inline int count = 0;
    QString home;
    QProcess process;
};

// %1 is the target position. Callers fill it with arg(), for example absOkAt.arg(900).
const QString absOkAt = QStringLiteral("\"VX-40.ABS_FOCUS_POSITION._STATE\"==1 && "
                                       "\"VX-40.ABS_FOCUS_POSITION.FOCUS_ABSOLUTE_POSITION\"==%1");

} // namespace

// Each test function and data row starts its own server in a new temporary home, and most start
// their own simulator.
class tst_Indi : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void connects();
    void moves_data();
    void moves();
    void busyUntilTheTarget();
    void abort();
    void apertureBetweenEntries();
    void refusals_data();
    void refusals();
    void refusedFirmware();
    void portVanishes();
    void deviceFallsSilent();
    void twoClients();
    void reconnectToOtherRanges();
    void focusMaxIsTheLens();
    void savedFocusMaxIsIgnored();
    void onePortOneHolder();

private:
    // cleanup resets the server before the directory, so the server has stopped before its home
    // and logs are removed.
    std::unique_ptr<QTemporaryDir> home;
    std::unique_ptr<Server> server;
};

void tst_Indi::init()
{
    // The directory must be valid before the server is pointed at it.
    home = std::make_unique<QTemporaryDir>();
    QVERIFY(home->isValid());
    server = std::make_unique<Server>(home->path());
    QVERIFY(!server->port.isEmpty());
    QVERIFY(server->ready());
}

void tst_Indi::cleanup()
{
    server.reset();
    home.reset();
}

void tst_Indi::connects()
{
    // Defaults before connecting: 115200 baud, no search through other ports.
    QCOMPARE(server->get("VX-40.DEVICE_BAUD_RATE.115200"), QStringLiteral("On"));
    QCOMPARE(server->get("VX-40.DEVICE_AUTO_SEARCH.INDI_DISABLED"), QStringLiteral("On"));

    Sim sim(home->path(), {});
    QVERIFY(server->connectedTo(sim.port));
    // The first two commands after connecting must be the version query and then the name query,
    // in that order.
    QCOMPARE(sim.commands().mid(0, 2), QStringList({"ver", "getNAME"}));
    // The range arrives after the connection reports success, so the test waits for it before
    // reading the position.
    QVERIFY(server->waitFor("\"VX-40.FOCUS_MAX.FOCUS_MAX_VALUE\"==1000"));
    QCOMPARE(server->get("VX-40.ABS_FOCUS_POSITION.FOCUS_ABSOLUTE_POSITION"), QStringLiteral("500"));
    QCOMPARE(server->get("VX-40.LENS_INFO.PRODUCT"), QStringLiteral("ZEKA VX-40"));
    QCOMPARE(server->get("VX-40.LENS_INFO.FIRMWARE"), QStringLiteral("2.0.3"));
    QCOMPARE(server->get("VX-40.LENS_INFO.NAME"), QStringLiteral("VX40"));
    QCOMPARE(server->get("VX-40.LENS_INFO.LENS"), QStringLiteral("EF-S18-55mm f/3.5-5.6 IS"));
    QCOMPARE(server->get("VX-40.LENS_FOCUS_MODE.MODE"), QStringLiteral("AF"));
    QCOMPARE(server->get("VX-40.LENS_APERTURE.F_NUMBER"), QStringLiteral("5.5999999999999996447"));
    // The keep-alive goes on.
    QTRY_VERIFY_WITH_TIMEOUT(sim.commandsStartingWith("ping").size() >= 3, 10000);
}

// Both relative rows send the same 120. The row tag picks the direction, so 500 + 120 = 620
// outward and 500 - 120 = 380 inward.
void tst_Indi::moves_data()
{
    QTest::addColumn<QString>("request");   // from focus 500 in 0..1000
    QTest::addColumn<int>("target");
    QTest::newRow("absolute") << "ABS_FOCUS_POSITION.FOCUS_ABSOLUTE_POSITION=640" << 640;
    QTest::newRow("one step") << "ABS_FOCUS_POSITION.FOCUS_ABSOLUTE_POSITION=501" << 501;
    QTest::newRow("low end") << "ABS_FOCUS_POSITION.FOCUS_ABSOLUTE_POSITION=0" << 0;
    QTest::newRow("high end") << "ABS_FOCUS_POSITION.FOCUS_ABSOLUTE_POSITION=1000" << 1000;
    QTest::newRow("where it is") << "ABS_FOCUS_POSITION.FOCUS_ABSOLUTE_POSITION=500" << 500;
    QTest::newRow("relative outward") << "REL_FOCUS_POSITION.FOCUS_RELATIVE_POSITION=120" << 620;
    QTest::newRow("relative inward") << "REL_FOCUS_POSITION.FOCUS_RELATIVE_POSITION=120" << 380;
}

void tst_Indi::moves()
{
    QFETCH(QString, request);
    QFETCH(int, target);
    Sim sim(home->path(), {});
    QVERIFY(server->connectedTo(sim.port));
    const bool relative = request.startsWith(QLatin1String("REL"));
    if (relative) {
        // Direction is set through the motion switch before the relative request, because the
        // request itself carries only a distance.
        const bool outward = QString::fromLatin1(QTest::currentDataTag()).contains(QLatin1String("outward"));
        QVERIFY(server->set(outward ? "VX-40.FOCUS_MOTION.FOCUS_INWARD=Off;FOCUS_OUTWARD=On"
                                    : "VX-40.FOCUS_MOTION.FOCUS_INWARD=On;FOCUS_OUTWARD=Off"));
    }
    QVERIFY(server->set(QStringLiteral("VX-40.") + request));
    QVERIFY(server->waitFor(absOkAt.arg(target)));
    if (relative)
        QVERIFY(server->waitFor("\"VX-40.REL_FOCUS_POSITION._STATE\"==1"));
    // Exactly one setFocus reaches the device, carrying the absolute target, even for relative
    // moves and for a move to the current position 500.
    QCOMPARE(sim.commandsStartingWith("setFocus"), QStringList{QStringLiteral("setFocus=%1").arg(target)});
}

// Ok only at the target: a client watching the whole move never sees Ok at
// a position on the way.
void tst_Indi::busyUntilTheTarget()
{
    // A slow focus speed keeps the move running long enough to produce reports on the way.
    Sim sim(home->path(), {"--focus-speed", "200"});
    QVERIFY(server->connectedTo(sim.port));
    QProcess watcher;
    watcher.start(tool("VX40_INDI_EVAL"),
                  {"-h", "127.0.0.1", "-p", server->port, "-t", "4", "-w",
                   // indi_eval takes each property once: neither 500 nor 700.
                   "\"VX-40.ABS_FOCUS_POSITION._STATE\"==1 && "
                   "abs(\"VX-40.ABS_FOCUS_POSITION.FOCUS_ABSOLUTE_POSITION\"-600)!=100"});
    QVERIFY(watcher.waitForStarted());
    // Gives the watcher time to receive the current properties before the move starts.
    QTest::qWait(500);   // it has the properties
    QVERIFY(server->set("VX-40.ABS_FOCUS_POSITION.FOCUS_ABSOLUTE_POSITION=700"));
    QVERIFY(server->waitFor(absOkAt.arg(700)));
    // The watcher ends by its own 4 s time-out. A non-zero exit means its condition never held.
    QVERIFY(watcher.waitForFinished(10000));
    QVERIFY2(watcher.exitCode() != 0, "Ok was reported on the way to the target");
    // The reports on the way were there to be seen, Busy.
    QVERIFY(sim.commandsStartingWith("setFocus") == QStringList{"setFocus=700"});
}

void tst_Indi::abort()
{
    // The speed is slow enough that the move can be caught part-way.
    Sim sim(home->path(), {"--focus-speed", "100"});
    QVERIFY(server->connectedTo(sim.port));
    QVERIFY(server->set("VX-40.ABS_FOCUS_POSITION.FOCUS_ABSOLUTE_POSITION=1000"));
    // Waiting until the position has passed 510 makes sure the motor has left 500 before the abort
    // is sent.
    QVERIFY(server->waitFor("\"VX-40.ABS_FOCUS_POSITION._STATE\"==2 && "
                            "\"VX-40.ABS_FOCUS_POSITION.FOCUS_ABSOLUTE_POSITION\">510"));
    QVERIFY(server->set("VX-40.FOCUS_ABORT_MOTION.ABORT=On"));
    QVERIFY(server->waitFor("\"VX-40.FOCUS_ABORT_MOTION._STATE\"==1 && \"VX-40.ABS_FOCUS_POSITION._STATE\"==0"));
    // Exactly one stop command reaches the device.
    QTRY_COMPARE(sim.commandsStartingWith("stopFocus").size(), 1);
    const int stopped = server->get("VX-40.ABS_FOCUS_POSITION.FOCUS_ABSOLUTE_POSITION").toInt();
    // The reported position must lie strictly between the start (500) and the target (1000).
    QVERIFY2(stopped > 500 && stopped < 1000, qPrintable(QString::number(stopped)));
}

void tst_Indi::apertureBetweenEntries()
{
    Sim sim(home->path(), {});
    QVERIFY(server->connectedTo(sim.port));
    // 6 lies between 5.6 and 6.3 of the table, nearer 6.3.
    QVERIFY(server->set("VX-40.LENS_APERTURE.F_NUMBER=6"));
    QVERIFY(server->waitFor("\"VX-40.LENS_APERTURE._STATE\"==1 && \"VX-40.LENS_APERTURE.F_NUMBER\">6.29"));
    QCOMPARE(server->get("VX-40.LENS_APERTURE.F_NUMBER"), QStringLiteral("6.2999999999999998224"));
    // Beyond the lens: its narrowest.
    QVERIFY(server->set("VX-40.LENS_APERTURE.F_NUMBER=100"));
    QVERIFY(server->waitFor("\"VX-40.LENS_APERTURE._STATE\"==1 && \"VX-40.LENS_APERTURE.F_NUMBER\"==22"));
    // The device receives the table values 6.3 and 22, never the requested 6 or 100.
    QCOMPARE(sim.commandsStartingWith("setAper"), QStringList({"setAper=6.3", "setAper=22"}));
}

void tst_Indi::refusals_data()
{
    QTest::addColumn<QStringList>("simOptions");
    QTest::addColumn<QString>("request");
    QTest::addColumn<QString>("property");
    // Matched as a prefix by commandsStartingWith.
    QTest::addColumn<QString>("command");   // that must not reach the device

    const QString abs = QStringLiteral("ABS_FOCUS_POSITION.FOCUS_ABSOLUTE_POSITION=640");
    QTest::newRow("MF, absolute") << QStringList{"--mf"} << abs << "ABS_FOCUS_POSITION" << "setFocus";
    QTest::newRow("MF, relative") << QStringList{"--mf"} << "REL_FOCUS_POSITION.FOCUS_RELATIVE_POSITION=10"
                                  << "REL_FOCUS_POSITION" << "setFocus";
    QTest::newRow("no lens, absolute") << QStringList{"--no-lens"} << abs << "ABS_FOCUS_POSITION" << "setFocus";
    QTest::newRow("no lens, aperture") << QStringList{"--no-lens"} << "LENS_APERTURE.F_NUMBER=8"
                                       << "LENS_APERTURE" << "setAper";
    QTest::newRow("out of range") << QStringList() << "ABS_FOCUS_POSITION.FOCUS_ABSOLUTE_POSITION=1001"
                                  << "ABS_FOCUS_POSITION" << "setFocus";
    // Moving 501 from 500 in either direction ends outside 0..1000, at 1001 or -1.
    QTest::newRow("relative past the end") << QStringList()
                                           << "REL_FOCUS_POSITION.FOCUS_RELATIVE_POSITION=501"
                                           << "REL_FOCUS_POSITION" << "setFocus";
    QTest::newRow("NaN") << QStringList() << "ABS_FOCUS_POSITION.FOCUS_ABSOLUTE_POSITION=nan"
                         << "ABS_FOCUS_POSITION" << "setFocus";
    QTest::newRow("lens without stabiliser") << QStringList{"--no-is"} << "LENS_STABILISER.STABILISER_ON=On"
                                             << "LENS_STABILISER" << "enableIS";
    QTest::newRow("focus initialisation at MF") << QStringList{"--mf"} << "LENS_FOCUS_INIT.INIT=On"
                                                << "LENS_FOCUS_INIT" << "refRange";
}

void tst_Indi::refusals()
{
    QFETCH(QStringList, simOptions);
    QFETCH(QString, request);
    QFETCH(QString, property);
    QFETCH(QString, command);
    Sim sim(home->path(), simOptions);
    QVERIFY(server->connectedTo(sim.port));
    QVERIFY(server->set(QStringLiteral("VX-40.") + request));
    // Waits for the property to report the state these tests use for a refused request.
    QVERIFY(server->waitFor(QStringLiteral("\"VX-40.%1._STATE\"==3").arg(property)));
    // The keep-alive that follows shows the line was still in use.
    const int pings = sim.commandsStartingWith("ping").size();
    // A new keep-alive shows the driver kept using the line after refusing, and gives any refused
    // command time to appear in the log first.
    QTRY_VERIFY_WITH_TIMEOUT(sim.commandsStartingWith("ping").size() > pings, 5000);
    QCOMPARE(sim.commandsStartingWith(command), QStringList());
}

void tst_Indi::refusedFirmware()
{
    Sim sim(home->path(), {"--firmware", "1.3.9"});
    // Only connectTo is used here, because this connection is expected to fail.
    QVERIFY(server->connectTo(sim.port));
    QVERIFY(server->waitFor("\"VX-40.CONNECTION._STATE\"==3"));
    QCOMPARE(server->get("VX-40.CONNECTION.CONNECT"), QStringLiteral("Off"));
    QTRY_COMPARE(server->messagesContaining("has firmware 1.3.9: please update the firmware"), 1);
    // No name query is sent, so the connection stops after the version exchange.
    QCOMPARE(sim.commandsStartingWith("getNAME"), QStringList());
}

void tst_Indi::portVanishes()
{
    Sim sim(home->path(), {});
    QVERIFY(server->connectedTo(sim.port));
    // The simulator is terminated while connected, taking its side of the line away.
    sim.unplug();
    QVERIFY(server->waitFor("\"VX-40.CONNECTION._STATE\"==3 && \"VX-40.CONNECTION.CONNECT\"==0"));
    const QString gone = QStringLiteral("The port %1 went away.").arg(sim.port);
    QTRY_COMPARE(server->messagesContaining(gone), 1);
    // Three keep-alive periods later still one message, not one a second.
    QTest::qWait(2500);
    QCOMPARE(server->messagesContaining(gone), 1);
    // Exactly one error line is logged for the whole loss.
    QCOMPARE(server->messagesContaining(QStringLiteral("[ERROR]")), 1);
}

void tst_Indi::deviceFallsSilent()
{
    Sim sim(home->path(), {});
    QVERIFY(server->connectedTo(sim.port));
    // SIGSTOP keeps the pseudo-terminal open while the device stops answering.
    sim.freeze();
    QVERIFY(server->waitFor("\"VX-40.CONNECTION._STATE\"==3 && \"VX-40.CONNECTION.CONNECT\"==0"));
    const QString silent = QStringLiteral("The VX-40 on %1 stopped answering.").arg(sim.port);
    QTRY_COMPARE(server->messagesContaining(silent), 1);
    QTest::qWait(2500);
    QCOMPARE(server->messagesContaining(QStringLiteral("[ERROR]")), 1);
    // The port is free again for whoever comes next.
    sim.thaw();
    // After the driver gives up, the same port can be connected to again.
    QVERIFY(server->connectedTo(sim.port));
}

void tst_Indi::twoClients()
{
    // A fast enough move to finish well within both watchers' 20 s.
    Sim sim(home->path(), {"--focus-speed", "500"});
    QVERIFY(server->connectedTo(sim.port));
    // Both watch from before the move until it ends Ok at the target.
    const QString expression = absOkAt.arg(900);
    QProcess first;
    QProcess second;
    for (QProcess *p : {&first, &second}) {
        p->start(tool("VX40_INDI_EVAL"), {"-h", "127.0.0.1", "-p", server->port, "-t", "20", "-w", expression});
        QVERIFY(p->waitForStarted());
    }
    QTest::qWait(500);   // both have asked for the properties
    QVERIFY(server->set("VX-40.ABS_FOCUS_POSITION.FOCUS_ABSOLUTE_POSITION=900"));
    for (QProcess *p : {&first, &second}) {
        QVERIFY(p->waitForFinished(30000));
        // Both clients must see the final state at 900, not just one of them.
        QCOMPARE(p->exitCode(), 0);
    }
}

void tst_Indi::reconnectToOtherRanges()
{
    {
        Sim sim(home->path(), {});
        QVERIFY(server->connectedTo(sim.port));
        QVERIFY(server->waitFor("\"VX-40.FOCUS_MAX.FOCUS_MAX_VALUE\"==1000"));
        QVERIFY(server->set("VX-40.CONNECTION.DISCONNECT=On"));
        QVERIFY(server->waitFor("\"VX-40.CONNECTION.CONNECT\"==0"));
    }
    // The second simulator reports a different lens, a focus range 100..5000, apertures 4.0..32.0
    // and manual focus.
    Sim other(home->path(), {"--focus", "100,5000", "--lens", "EF70-200mm f/4L IS USM", "--zoom", "70,200",
                             "--aperture", "4.0,32.0", "--mf"});
    QVERIFY(server->connectedTo(other.port));
    // The maximum follows the new range's upper end, 5000, not the first lens's 1000.
    QVERIFY(server->waitFor("\"VX-40.FOCUS_MAX.FOCUS_MAX_VALUE\"==5000"));
    QCOMPARE(server->get("VX-40.LENS_INFO.LENS"), QStringLiteral("EF70-200mm f/4L IS USM"));
    QCOMPARE(server->get("VX-40.LENS_FOCUS_MODE.MODE"), QStringLiteral("MF"));
    // Nothing of the first lens is left: f/3.5 is not this lens's.
    QVERIFY(server->set("VX-40.LENS_APERTURE.F_NUMBER=3.5"));
    // f/3.5 lies below this lens's widest aperture of 4.0, so the driver settles on 4.
    QVERIFY(server->waitFor("\"VX-40.LENS_APERTURE._STATE\"==1 && \"VX-40.LENS_APERTURE.F_NUMBER\"==4"));
}

void tst_Indi::focusMaxIsTheLens()
{
    Sim sim(home->path(), {});
    QVERIFY(server->connectedTo(sim.port));
    QVERIFY(server->waitFor("\"VX-40.FOCUS_MAX.FOCUS_MAX_VALUE\"==1000"));
    // Read-only: libindi's client will not even send it.
    QVERIFY(!server->set("VX-40.FOCUS_MAX.FOCUS_MAX_VALUE=5"));
    QVERIFY(server->set("VX-40.LENS_STABILISER_TIMEOUT.SECONDS=90"));
    QVERIFY(server->waitFor("\"VX-40.LENS_STABILISER_TIMEOUT.SECONDS\"==90"));
    QCOMPARE(server->get("VX-40.FOCUS_MAX.FOCUS_MAX_VALUE"), QStringLiteral("1000"));
    // The saved configuration: port, baud rate and time-out, not the range.
    QVERIFY(server->set("VX-40.CONFIG_PROCESS.CONFIG_SAVE=On"));
    const QString path = QDir(home->path()).filePath(QStringLiteral(".indi/VX-40_config.xml"));
    const auto saved = [&path] {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    };
    // Connecting saved it already, with the time-out then; read it once
    // libindi has written it whole with the new one.
    const QRegularExpression timeout(QStringLiteral("SECONDS['\"]>\\s*90\\s*<"));
    // Both conditions are needed: the closing tag shows the file is complete, and the pattern
    // shows it holds the new time-out rather than the one saved on connecting.
    QTRY_VERIFY(saved().contains(QLatin1String("</INDIDriver>")) && saved().contains(timeout));
    const QString text = saved();
    QVERIFY2(text.contains(sim.port), qPrintable(text));
    QVERIFY2(text.contains(QLatin1String("DEVICE_BAUD_RATE")), qPrintable(text));
    QVERIFY2(!text.contains(QLatin1String("FOCUS_MAX")), qPrintable(text));
    // The time-out is the one the stabiliser is switched on with.
    QVERIFY(server->set("VX-40.LENS_STABILISER.STABILISER_ON=On"));
    QVERIFY(server->waitFor("\"VX-40.LENS_STABILISER._STATE\"==1 && \"VX-40.LENS_STABILISER.STABILISER_ON\"==1"));
    // Switching the stabiliser on sends the stored time-out of 90 with the command.
    QCOMPARE(sim.commandsStartingWith("enableIS"), QStringList{"enableIS=90"});
    // A new indiserver with that configuration: the time-out is read back
    // before connecting saves the configuration again.
    server.reset();
    server = std::make_unique<Server>(home->path());
    QVERIFY(server->ready());
    // The last server's driver may still be ending, with the port's lock.
    bool connected = false;
    // Up to 20 attempts, 500 ms apart, while the old driver may still hold the port.
    for (int attempt = 0; attempt < 20 && !connected; ++attempt) {
        QVERIFY(server->connectTo(sim.port));
        QVERIFY(server->waitFor("abs(\"VX-40.CONNECTION._STATE\"-2)==1"));   // Ok or Alert
        // The state is compared as text here, since get() returns the value as the client printed
        // it.
        connected = server->get("VX-40.CONNECTION._STATE") == QLatin1String("Ok");
        if (!connected)
            QTest::qWait(500);
    }
    QVERIFY(connected);
    QCOMPARE(server->get("VX-40.LENS_STABILISER_TIMEOUT.SECONDS"), QStringLiteral("90"));
}

// A configuration saved by an older driver, or edited by hand, cannot set
// the lens's range when it is loaded; its time-out is taken.
void tst_Indi::savedFocusMaxIsIgnored()
{
    Sim sim(home->path(), {});
    QVERIFY(server->connectedTo(sim.port));
    QVERIFY(server->waitFor("\"VX-40.FOCUS_MAX.FOCUS_MAX_VALUE\"==1000"));
    QFile config(QDir(home->path()).filePath(QStringLiteral(".indi/VX-40_config.xml")));
    QVERIFY(config.open(QIODevice::WriteOnly));
    // The file sets the maximum to 5 and the time-out to 77, written in the driver's own save
    // format.
    config.write("<INDIDriver>\n"
                 "<newNumberVector device='VX-40' name='FOCUS_MAX'>\n"
                 "  <oneNumber name='FOCUS_MAX_VALUE'>\n5\n  </oneNumber>\n"
                 "</newNumberVector>\n"
                 "<newNumberVector device='VX-40' name='LENS_STABILISER_TIMEOUT'>\n"
                 "  <oneNumber name='SECONDS'>\n77\n  </oneNumber>\n"
                 "</newNumberVector>\n"
                 "</INDIDriver>\n");
    config.close();
    QVERIFY(server->set("VX-40.CONFIG_PROCESS.CONFIG_LOAD=On"));
    // The time-out from the file is applied.
    QVERIFY(server->waitFor("\"VX-40.LENS_STABILISER_TIMEOUT.SECONDS\"==77"));
    QCOMPARE(server->get("VX-40.FOCUS_MAX.FOCUS_MAX_VALUE"), QStringLiteral("1000"));
    // 900 is reachable, which it would not be if the loaded maximum of 5 had been applied.
    QVERIFY(server->set("VX-40.ABS_FOCUS_POSITION.FOCUS_ABSOLUTE_POSITION=900"));
    QVERIFY(server->waitFor(absOkAt.arg(900)));
}

void tst_Indi::onePortOneHolder()
{
    Sim sim(home->path(), {});
    // vx40ctl first: the driver says who holds the port.
    QProcess watcher;
    // The watcher opens the port before the driver tries to.
    watcher.start(tool("VX40CTL"), {"--port", sim.port, "watch"});
    QVERIFY(watcher.waitForStarted());
    // Its first output is taken as the sign that it holds the port.
    QVERIFY(watcher.waitForReadyRead(10000));
    QVERIFY(server->connectTo(sim.port));
    QVERIFY(server->waitFor("\"VX-40.CONNECTION._STATE\"==3"));
    // The driver's message names the holding program and its process ID.
    QTRY_COMPARE(server->messagesContaining(QStringLiteral("The port %1 is in use by another program (vx40ctl, "
                                                           "process %2)").arg(sim.port).arg(watcher.processId())),
                 1);
    // Ending the watcher frees the port for the driver's own connection that follows.
    watcher.terminate();
    QVERIFY(watcher.waitForFinished(5000));
    // The driver first: vx40ctl says who holds it.
    QVERIFY(server->connectedTo(sim.port));
    QProcess direct;
    direct.start(tool("VX40CTL"), {"--port", sim.port, "status"});
    QVERIFY(direct.waitForFinished(20000));
    // With the driver holding the port, the status command must exit with 4 and name the driver on
    // standard error.
    QCOMPARE(direct.exitCode(), 4);
    const QString said = QString::fromLocal8Bit(direct.readAllStandardError());
    QVERIFY2(said.contains(QLatin1String("in use by another program (indi_vx40_focus, process")), qPrintable(said));
}

// Runs with a non-GUI application object. qWait and QTRY still process events.
QTEST_GUILESS_MAIN(tst_Indi)
#include "tst_indi.moc"
