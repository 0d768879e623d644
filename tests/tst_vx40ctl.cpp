// vx40ctl run as a program: against a panel (in this process, with its
// control endpoint) and on its own against the simulated VX-40 on a pty.
// Each row checks the exit status, what it prints and the bytes the device got.
#include "control/controlserver.h"
#include "control/endpoint.h"
#include "modalanswerer.h"
#include "panel.h"
#include "testsettings.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QProcess>
#include <QStandardPaths>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

// Registers DeviceOptions with Qt's meta-type system so it can be a QTest data column and be read
// back with QFETCH in directRefusals.
Q_DECLARE_METATYPE(DeviceOptions)

namespace {

// Outcome of one vx40ctl run: status stays -1 if the program never started or was killed after the
// timeout, and becomes -2 if it crashed, so neither can be mistaken for one of its own exit codes
// 0 to 5.
struct Run {
    int status = -1;
    QByteArray out;
    QByteArray err;
};

// Runs vx40ctl while this process's event loop keeps serving the panel and
// the device.
Run vx40ctl(const QStringList &arguments, int timeoutMs = 30000)
{
    QProcess process;
    // The program comes from the VX40CTL environment variable, which initTestCase requires to be
    // set.
    process.start(qEnvironmentVariable("VX40CTL"), arguments);
    Run run;
    if (!process.waitForStarted())
        return run;
    // qWaitFor keeps processing events while polling, so the panel, its control server and the pty
    // device in this process can answer; on timeout the process is killed and an empty Run with
    // status -1 is returned.
    if (!QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, timeoutMs)) {
        process.kill();
        process.waitForFinished();
        return run;
    }
    // A crash gives -2 rather than QProcess's meaningless exit code.
    run.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
    // Both channels are read only after exit, so they hold everything the program printed.
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

} // namespace

// Test functions share one settings folder and one runtime folder, both set up once in
// initTestCase; init resets the presets before each function.
class tst_Vx40ctl : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void help();
    void commands_data();
    void commands();
    void directRefusals_data();
    void directRefusals();
    void nothingToTalkTo();
    void watch();
    void busy();
    void panelWithoutEndpoint();
    void impostor();
    void permissionDenied();
    void scriptsStoreWhatTheySet_data();
    void scriptsStoreWhatTheySet();
    void withdrawnWhenGivenUp();

private:
    // Created in initTestCase; its path becomes XDG_CONFIG_HOME and its presetFile is what init
    // fills and the save checks read back.
    std::unique_ptr<TestSettings> settings;
    // Becomes XDG_RUNTIME_DIR, so endpoints of panels in this test land here; impostor builds an
    // endpoint path inside it.
    QTemporaryDir runtime;
};

void tst_Vx40ctl::initTestCase()
{
    // Without the path every run would start an empty program name and fail with status -1.
    QVERIFY(!qEnvironmentVariableIsEmpty("VX40CTL"));
    settings = std::make_unique<TestSettings>();
    // Endpoints of this test alone (other tests run panels meanwhile), and
    // vx40ctl's presets where the panel keeps them.
    QVERIFY(runtime.isValid());
    // Set before any QProcess starts, so every child inherits both variables with the rest of this
    // process's environment.
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(settings->path()));
}

void tst_Vx40ctl::init()
{
    // QtTest calls init before every test function, so each starts from exactly the two presets
    // below whatever an earlier save added.
    QSettings store(settings->presetFile(), QSettings::IniFormat);
    store.clear();
    // Stored as zoom,focus,aperture: the presets row prints this one as zoom 30, focus 900,
    // aperture 8, and the rows expect it to be accepted while "tele" at zoom 70 is refused as for
    // another lens.
    store.setValue("far", "30,900,8");
    store.setValue("tele", "70,900,8");
    store.sync();
}

void tst_Vx40ctl::help()
{
    // Each listed phrase must appear in the help text, including the exit status table that the
    // other tests rely on.
    const Run run = vx40ctl({"--help"});
    QCOMPARE(run.status, 0);
    for (const char *word : {"status", "watch", "focus N [--wait] [--timeout S]", "aperture F", "open | close",
                             "jog focus S", "stabiliser on [SECONDS]", "presets", "preset NAME", "save NAME",
                             "command TEXT", "--port", "Exit status", "4  nothing to talk to"})
        QVERIFY2(run.out.contains(word), word);
}

void tst_Vx40ctl::commands_data()
{
    QTest::addColumn<bool>("direct");        // no panel: vx40ctl opens the port
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("wire");    // what the device gets (keep-alive and AF queries left out)
    QTest::addColumn<QByteArray>("printed"); // a part of standard output

    // Every row is added twice, once through the panel and once with vx40ctl opening the port, so
    // both paths must behave the same.
    for (const bool direct : {false, true}) {
        const char *mode = direct ? "direct: " : "panel: ";
        // The mode prefix keeps the two sets of row names distinct, and returning the QTestData
        // reference lets each row append its remaining columns.
        const auto row = [&](const char *name) -> QTestData & {
            return QTest::newRow(qPrintable(QString::fromLatin1(mode) + QLatin1String(name))) << direct;
        };
        // 500 is the simulated device's starting focus, the same value commands() waits for before
        // running through the panel.
        row("status") << QStringList{"status"} << 0 << QByteArray() << QByteArray("\"focus\":500");
        row("focus and wait") << QStringList{"focus", "700", "--wait"} << 0 << QByteArray("setFocus=700\r") << QByteArray();
        row("aperture") << QStringList{"aperture", "8"} << 0 << QByteArray("setAper=8\r") << QByteArray();
        row("open") << QStringList{"open"} << 0 << QByteArray("openAper\r") << QByteArray();
        // Closing is expected as the aperture set to 22.
        row("close") << QStringList{"close"} << 0 << QByteArray("setAper=22\r") << QByteArray();
        row("jog focus") << QStringList{"jog", "focus", "-20"} << 0 << QByteArray("moveFocus=-20\r") << QByteArray();
        row("jog iris") << QStringList{"jog", "iris", "2"} << 0 << QByteArray("moveAper=2\r") << QByteArray();
        // Unlike most rows this wire carries no trailing carriage return; since the check is
        // endsWith, the received bytes must end exactly here.
        row("stabiliser on") << QStringList{"stabiliser", "on", "30"} << 0 << QByteArray("enableIS=30") << QByteArray();
        row("stabiliser off") << QStringList{"stabiliser", "off"} << 0 << QByteArray("enableIS=0") << QByteArray();
        // The "far" preset from init, 30,900,8, shown as JSON with named fields.
        row("presets") << QStringList{"presets"} << 0 << QByteArray() << QByteArray("{\"aperture\":8,\"focus\":900,\"name\":\"far\",\"zoom\":30}");
        // Focus is sent before aperture; directRefusals expects the same order with a stopFocus
        // between when the wait is given up.
        row("preset") << QStringList{"preset", "far"} << 0 << QByteArray("setFocus2=900\rsetAper=8\r") << QByteArray();
        // Saving touches no lens command; the stored value is checked after the run.
        row("save") << QStringList{"save", "here"} << 0 << QByteArray() << QByteArray();
        row("command") << QStringList{"command", "getSN"} << 0 << QByteArray("getSN\r") << QByteArray("SN=15321\n");
        // Refused: nothing reaches the lens.
        row("f-number off the lens") << QStringList{"aperture", "2.8"} << 2 << QByteArray() << QByteArray();
        row("focus off the lens") << QStringList{"focus", "5000"} << 2 << QByteArray() << QByteArray();
        row("jog too long") << QStringList{"jog", "iris", "3"} << 2 << QByteArray() << QByteArray();
        row("preset for another lens") << QStringList{"preset", "tele"} << 2 << QByteArray() << QByteArray();
        row("no such preset") << QStringList{"preset", "none"} << 2 << QByteArray() << QByteArray();
        row("stabiliser too long") << QStringList{"stabiliser", "on", "4000"} << 2 << QByteArray() << QByteArray();
        // The 32-bit extremes must be refused like any other out-of-range jog.
        row("focus jog of INT_MIN") << QStringList{"jog", "focus", "-2147483648"} << 2 << QByteArray() << QByteArray();
        row("focus jog of INT_MAX") << QStringList{"jog", "focus", "2147483647"} << 2 << QByteArray() << QByteArray();
        row("iris jog of INT_MIN") << QStringList{"jog", "iris", "-2147483648"} << 2 << QByteArray() << QByteArray();
        // The device takes printable ASCII: nothing else is sent as some other byte.
        row("name beyond ASCII") << QStringList{"command", "setNAME=caf\u00e9"} << 1 << QByteArray() << QByteArray();
        row("next line character") << QStringList{"command", "a\u0085b"} << 1 << QByteArray() << QByteArray();
        // Usage: nothing is even asked.
        row("unknown command") << QStringList{"zoom", "30"} << 1 << QByteArray() << QByteArray();
        row("focus without position") << QStringList{"focus"} << 1 << QByteArray() << QByteArray();
        row("f-number not a number") << QStringList{"aperture", "wide"} << 1 << QByteArray() << QByteArray();
    }
}

void tst_Vx40ctl::commands()
{
    QFETCH(bool, direct);
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    QFETCH(QByteArray, wire);
    QFETCH(QByteArray, printed);

    // A fresh simulated device per row, so received bytes and lens state never carry over.
    PtyDevice device;
    std::unique_ptr<Panel> panel;
    std::unique_ptr<ControlServer> server;
    if (direct) {
        // With no panel the device is only attached; vx40ctl must open the pty itself through
        // --port.
        device.attachDevice();
    } else {
        panel = std::make_unique<Panel>();
        server = std::make_unique<ControlServer>(panel->get());
        // Waiting for focus 500 proves the panel has connected and read the lens, and a non-empty
        // endpoint proves the server is listening before vx40ctl looks for it.
        QVERIFY(panel->connectTo(device));
        QTRY_COMPARE((*panel)->currentFocus, 500);
        QVERIFY(!server->endpoint().isEmpty());
    }
    // Drops the connection handshake so only bytes caused by this run are compared.
    device.clearReceived();
    // Through the panel no --port is needed: it is the one running.
    const Run run = vx40ctl(direct ? QStringList{"--port", device.portName()} + arguments : arguments);
    QCOMPARE(run.status, status);
    QVERIFY2(run.out.contains(printed), run.out.constData());
    // Any failure must be a single stderr line with the program's prefix; success must leave
    // stderr empty.
    if (status != 0) {
        QCOMPARE(run.err.count('\n'), 1);   // one clear line
        QVERIFY(run.err.startsWith("vx40ctl: "));
    } else {
        QVERIFY2(run.err.isEmpty(), run.err.constData());
    }
    // Retried because the device may read bytes after vx40ctl has exited; an empty wire matches at
    // once, so the next check does the real work for refusals.
    QTRY_VERIFY(device.receivedCommands().endsWith(wire));
    const QByteArray got = device.receivedCommands();
    // The three substrings cover setFocus, setFocus2, setAper, openAper, moveFocus and moveAper,
    // e.g. a refused "aperture 2.8" would show as setAper.
    if (wire.isEmpty())
        QVERIFY2(!got.contains("set") && !got.contains("move") && !got.contains("Aper"), got.constData());
    else
        QCOMPARE(got.right(wire.size()), wire);
    // The status object must name this pty, report a connection and carry exactly 11 fields, the
    // same count watch expects.
    if (arguments.first() == "status") {
        const QJsonObject shown = QJsonDocument::fromJson(run.out).object();
        QCOMPARE(shown.value("port"), QJsonValue(device.portName()));
        QCOMPARE(shown.value("connected"), QJsonValue(true));
        QCOMPARE(shown.keys().size(), 11);
    }
    // The device's starting zoom 18, focus 500 and aperture 5.6, since save sends nothing that
    // moves the lens.
    if (arguments.first() == "save")
        QCOMPARE(QSettings(settings->presetFile(), QSettings::IniFormat).value("here").toString(),
                 QStringLiteral("18,500,5.6"));
    // Only the successful focus row reaches this; with --wait the simulated lens must already be
    // at 700 when vx40ctl returns.
    if (arguments.first() == "focus" && status == 0)
        QCOMPARE(device.device()->focusPosition(), 700);   // --wait: there when vx40ctl returns
}

// What only vx40ctl's own connection meets: the device itself refuses or is silent.
void tst_Vx40ctl::directRefusals_data()
{
    QTest::addColumn<DeviceOptions>("options");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("message");

    // Each option set changes one field of the simulated device; the rest keep their defaults.
    DeviceOptions old;
    old.firmware = QStringLiteral("1.3.9");
    DeviceOptions silent;
    silent.silent = true;
    DeviceOptions manual;
    manual.autoFocus = false;
    DeviceOptions slow;
    // Slow enough that the 0.5-second timeouts in the rows below expire before focus arrives.
    slow.focusSpeed = 20;
    DeviceOptions noLens;
    noLens.lensPresent = false;

    // Status 2 for the device's refusals, 3 where no answer or no arrival came in time.
    QTest::newRow("old firmware") << old << QStringList{"status"} << 2 << QByteArray("update the firmware");
    QTest::newRow("silent device") << silent << QStringList{"status"} << 3 << QByteArray("no VX-40 answered");
    QTest::newRow("lens at MF") << manual << QStringList{"focus", "700"} << 2 << QByteArray("MF");
    QTest::newRow("no lens") << noLens << QStringList{"open"} << 2 << QByteArray("no lens");
    QTest::newRow("focus wait times out") << slow << QStringList{"focus", "900", "--wait", "--timeout", "0.5"} << 3
                                          << QByteArray("in time");
    QTest::newRow("preset times out") << slow << QStringList{"preset", "far", "--timeout", "0.5"} << 3
                                      << QByteArray("in time");
}

void tst_Vx40ctl::directRefusals()
{
    QFETCH(DeviceOptions, options);
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    QFETCH(QByteArray, message);

    PtyDevice device;
    // Only direct runs meet these cases, since vx40ctl is the one talking to the device.
    device.attachDevice(options);
    const Run run = vx40ctl(QStringList{"--port", device.portName()} + arguments);
    QCOMPARE(run.status, status);
    QVERIFY2(run.err.contains(message), run.err.constData());
    // Each failure is still a single stderr line.
    QCOMPARE(run.err.count('\n'), 1);
    if (arguments.first() == "preset")   // the wait given up: focus stopped, aperture set, as Cancel does
        QTRY_VERIFY(device.receivedCommands().endsWith("setFocus2=900\rstopFocus\rsetAper=8\r"));
}

void tst_Vx40ctl::nothingToTalkTo()
{
    // XDG_RUNTIME_DIR points at this test's own folder, so no other test's panel can be found;
    // status 4 is "nothing to talk to".
    const Run noPanel = vx40ctl({"status"});
    QCOMPARE(noPanel.status, 4);
    QVERIFY2(noPanel.err.contains("no panel"), noPanel.err.constData());

    // An unknown option is a usage error and points the user to --help.
    const Run unknownOption = vx40ctl({"--bogus", "status"});
    QCOMPARE(unknownOption.status, 1);
    QVERIFY2(unknownOption.err.contains("Unknown option") && unknownOption.err.contains("(try --help)"),
             unknownOption.err.constData());

    // A port that cannot be opened is also status 4, with the path named.
    const Run noPort = vx40ctl({"--port", "/dev/vx40-no-such-port", "status"});
    QCOMPARE(noPort.status, 4);
    QVERIFY2(noPort.err.contains("cannot open /dev/vx40-no-such-port"), noPort.err.constData());

    // A panel that is there but not connected refuses instead.
    Panel panel;
    (*panel.get()).portName = QStringLiteral("/dev/vx40-no-such-port");
    ControlServer server(panel.get());
    // Emitted by hand, since nothing here connects; the run below expects the control server to
    // answer for this port name.
    emit panel->stateChanged();
    // Same port as above, yet the result differs: with a panel serving that port vx40ctl asks it
    // rather than opening the port, and gets status 2 instead of 4.
    const Run unconnected = vx40ctl({"--port", "/dev/vx40-no-such-port", "open"});
    QCOMPARE(unconnected.status, 2);
    QVERIFY2(unconnected.err.contains("not connected"), unconnected.err.constData());
}

void tst_Vx40ctl::watch()
{
    PtyDevice device;
    Panel panel;
    ControlServer server(panel.get());
    QVERIFY(panel.connectTo(device));
    // Connected and read before watch starts, so its first line already reflects the lens.
    QTRY_COMPARE(panel->currentFocus, 500);

    QProcess process;
    process.start(qEnvironmentVariable("VX40CTL"), {"watch"});
    QVERIFY(process.waitForStarted());
    // The first line is the current state, printed at once.
    QVERIFY(QTest::qWaitFor([&] { return process.canReadLine(); }, 10000));
    QCOMPARE(QJsonDocument::fromJson(process.readLine()).object().value("zoom"), QJsonValue(18));
    // Changing zoom on the device must produce a new line; the loop keeps the latest complete
    // object until it shows 40.
    device.device()->setZoom(40);
    QJsonObject changed;
    QVERIFY(QTest::qWaitFor([&] {
        while (process.canReadLine())
            changed = QJsonDocument::fromJson(process.readLine()).object();
        return changed.value("zoom") == QJsonValue(40);
    }, 10000));
    // Watch lines carry the same 11 fields as status.
    QCOMPARE(changed.keys().size(), 11);
    // Watch runs until stopped, so it is terminated rather than waited for.
    process.terminate();
    QVERIFY(process.waitForFinished());
}

// A move with --wait, then "save": the preset holds what was set.
void tst_Vx40ctl::scriptsStoreWhatTheySet_data()
{
    QTest::addColumn<bool>("direct");
    QTest::addColumn<QStringList>("move");
    QTest::addColumn<QByteArray>("report");   // the device's report of the move, sent before vx40ctl returns
    QTest::addColumn<QString>("stored");

    for (const bool direct : {false, true}) {
        const auto row = [&](const char *name) -> QTestData & {
            return QTest::newRow(qPrintable(QString::fromLatin1(direct ? "direct: " : "panel: ") + QLatin1String(name)))
                << direct;
        };
        // Each row pairs a move with the device report it must wait for and the
        // zoom,focus,aperture string save should then store; e.g. a focus jog of 40 from 500
        // stores 540.
        row("aperture") << QStringList{"aperture", "8", "--wait"} << QByteArray("Iris=8\r\n") << "18,500,8";
        row("open") << QStringList{"open", "--wait"} << QByteArray("Iris=3.5\r\n") << "18,500,3.5";
        row("close") << QStringList{"close", "--wait", "--timeout", "10"} << QByteArray("Iris=22\r\n") << "18,500,22";
        row("iris jog") << QStringList{"jog", "iris", "-2", "--wait"} << QByteArray("Iris=7.1\r\n") << "18,500,7.1";
        row("focus jog") << QStringList{"jog", "focus", "40", "--wait"} << QByteArray("Focus=540\r\n") << "18,540,5.6";
        row("focus") << QStringList{"focus", "650", "--wait"} << QByteArray("Focus=650\r\n") << "18,650,5.6";
        row("preset") << QStringList{"preset", "far", "--wait"} << QByteArray("Iris=8\r\n") << "18,900,8";
    }
}

void tst_Vx40ctl::scriptsStoreWhatTheySet()
{
    QFETCH(bool, direct);
    QFETCH(QStringList, move);
    QFETCH(QByteArray, report);
    QFETCH(QString, stored);

    PtyDevice device;
    DeviceOptions slow;
    slow.irisSettleMs = 400;   // the device reports the iris a while after the command
    std::unique_ptr<Panel> panel;
    std::unique_ptr<ControlServer> server;
    if (direct) {
        device.attachDevice(slow);
    } else {
        // Both modes attach the slow device; the panel mode also has the panel connect to it as a
        // user would apply a port.
        device.attachDevice(slow);
        panel = std::make_unique<Panel>();
        server = std::make_unique<ControlServer>(panel->get());
        (*panel->get()).setPreferredPort(device.portName());
        panel->showAndApply();
        QTRY_COMPARE_WITH_TIMEOUT((*panel)->currentFocus, 500, 8000);
        QTest::qWait(300);
    }
    const QStringList port = direct ? QStringList{"--port", device.portName()} : QStringList();
    QByteArray transmitted;
    // Collects every byte the device sends from here on; the check after the run does not wait, so
    // the report must have been sent before vx40ctl exited.
    QObject::connect(device.device(), &Vx40Device::transmit, this, [&](const QByteArray &bytes) { transmitted += bytes; });
    const Run moved = vx40ctl(port + move);
    QVERIFY2(moved.status == 0, moved.err.constData());
    // Returned only once the device had reported the move.
    QVERIFY2(transmitted.contains(report), transmitted.constData());
    const Run saved = vx40ctl(port + QStringList{"save", "lab"});
    QVERIFY2(saved.status == 0, saved.err.constData());
    // Save takes the reported values, so a save that ran before the iris report would store the
    // old aperture instead.
    QCOMPARE(QSettings(settings->presetFile(), QSettings::IniFormat).value("lab").toString(), stored);
}

// A panel that runs but serves nothing (no port applied yet) is not "no
// panel is running".
void tst_Vx40ctl::panelWithoutEndpoint()
{
    QProcess panel;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The offscreen platform lets the panel run without a display.
    env.insert("QT_QPA_PLATFORM", "offscreen");
    panel.setProcessEnvironment(env);
    // Started with no arguments, so no port is applied and no endpoint is served.
    panel.start(qEnvironmentVariable("VX40_PANEL"), QStringList());
    QVERIFY(panel.waitForStarted());
    QTest::qWait(1500);   // past the splash: the window and its port dialog are up
    const Run run = vx40ctl({"status"});
    panel.kill();
    panel.waitForFinished();
    // Still status 4, but the message must tell a running, unconnected panel apart from none at
    // all.
    QCOMPARE(run.status, 4);
    QVERIFY2(run.err.contains("a panel is running") && run.err.contains("Connect to..."), run.err.constData());
}

// A socket of another user's in the endpoint's place gets nothing and is
// not believed.
void tst_Vx40ctl::impostor()
{
    const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
    const QString socat = QStandardPaths::findExecutable(QStringLiteral("socat"));
    // Running a server as another user needs root to drop to nobody, plus both tools.
    if (::getuid() != 0 || setpriv.isEmpty() || socat.isEmpty())
        QSKIP("another user's server needs root, setpriv and socat");
    // The other user listens in a folder of theirs; the socket is then moved
    // where this user's panel would serve (as a shared folder allows).
    QTemporaryDir shared;
    // QFileDevice permission flags use one hex nibble per class, so 0x7777 grants read, write and
    // execute to owner, user, group and others, letting nobody create its socket here.
    QVERIFY(QFile::setPermissions(shared.path(), QFileDevice::Permissions(0x7777)));
    const QString theirs = shared.path() + QStringLiteral("/fake.sock");
    QProcess fake;
    // socat, running as nobody, answers each connection with a reply claiming a connected lens at
    // focus 123.
    fake.start(setpriv, {"--reuid=nobody", "--regid=nogroup", "--clear-groups", socat,
                         QStringLiteral("UNIX-LISTEN:%1,fork").arg(theirs),
                         QStringLiteral("SYSTEM:echo '{\"ok\":true,\"status\":{\"connected\":true,\"focus\":123}}'")});
    QVERIFY(fake.waitForStarted());
    QVERIFY(QTest::qWaitFor([&] { return QFileInfo::exists(theirs); }, 5000));
    // The path a panel for /dev/vx40-fake would serve in this test's runtime folder; renaming
    // keeps the socket owned by nobody.
    const QString path = control::endpointPath(runtime.path(), QStringLiteral("/dev/vx40-fake"));
    QVERIFY(QFile::rename(theirs, path));
    const Run run = vx40ctl({"status"});
    fake.kill();
    fake.waitForFinished();
    QFile::remove(path);
    // vx40ctl must reject the endpoint by its owner: status 4, a message about another user, and
    // none of the fake reply printed.
    QCOMPARE(run.status, 4);
    QVERIFY2(run.err.contains("another user"), run.err.constData());
    QVERIFY2(!run.out.contains("123"), run.out.constData());
}

// A port this user may not open: the message names the group and the line
// that puts the user in it, as the panel's box does.
void tst_Vx40ctl::permissionDenied()
{
    const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
    // Making the port unreadable to the caller needs root to run vx40ctl as nobody.
    if (::getuid() != 0 || setpriv.isEmpty())
        QSKIP("another user is out of reach here");
    PtyDevice device;
    device.attachDevice();
    // A node as a USB serial adapter's: read and write for its group.
    const group *dialout = ::getgrnam("dialout");
    if (!dialout)
        QSKIP("no group dialout here");
    const QByteArray node = QFile::encodeName(device.portName());
    // Owned by root and group dialout with mode 0660, so nobody, stripped of all groups, cannot
    // open it.
    QVERIFY(::chown(node.constData(), 0, dialout->gr_gid) == 0 && ::chmod(node.constData(), 0660) == 0);
    QProcess process;
    process.start(setpriv, {"--reuid=nobody", "--regid=nogroup", "--clear-groups", qEnvironmentVariable("VX40CTL"),
                            "--port", device.portName(), "status"});
    QVERIFY(process.waitForStarted());
    QVERIFY(QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, 20000));
    const QByteArray err = process.readAllStandardError();
    // Status 4, with one line naming the group and the usermod line.
    QCOMPARE(process.exitCode(), 4);
    QVERIFY2(err.contains("permission denied") && err.contains("usermod -aG dialout $USER"), err.constData());
    QCOMPARE(err.count('\n'), 1);
}

namespace {
// A client of the panel that writes without waiting for replies.
struct Writer {
    // The connection result is not checked; a failed connect shows up later as the queue never
    // filling.
    explicit Writer(const QString &path)
    {
        socket.connectToServer(path);
        socket.waitForConnected(3000);
    }
    void write(const QByteArray &bytes)
    {
        // Flushed at once so the bytes reach the server without waiting for this event loop.
        socket.write(bytes);
        socket.flush();
    }
    // Public so a test can abort the connection, ending that client's pending wait.
    QLocalSocket socket;
};
} // namespace

// A full queue: vx40ctl is told at once, with its own exit status, and
// nothing is done.
void tst_Vx40ctl::busy()
{
    PtyDevice device;
    DeviceOptions slow;
    // Slow focus keeps the blocker's wait running while the queue fills behind it.
    slow.focusSpeed = 10;
    device.attachDevice(slow);
    Panel panel;
    ControlServer server(panel.get());
    (*panel.get()).setPreferredPort(device.portName());
    panel.showAndApply();
    QTRY_COMPARE_WITH_TIMEOUT(panel->currentFocus, 500, 8000);
    Writer blocker(server.endpoint());
    // One JSON request per line; with wait set it holds the panel busy until focus reaches 0.
    blocker.write(R"({"command":"focus","position":0,"wait":true})" "\n");
    std::vector<std::unique_ptr<Writer>> writers;
    // Each writer sends exactly its per-client limit, and enough writers are made for the queue to
    // reach maxQueued, which the next check requires.
    for (int i = 0; i < ControlServer::maxQueued / ControlServer::maxQueuedPerClient; ++i) {
        writers.push_back(std::make_unique<Writer>(server.endpoint()));
        writers.back()->write(QByteArray(R"({"command":"jog","axis":"iris","steps":1})" "\n")
                                  .repeated(ControlServer::maxQueuedPerClient));
    }
    QTRY_COMPARE(server.queued(), ControlServer::maxQueued);
    device.clearReceived();
    // Status 5 is reserved for a full queue, and the answer must come at once rather than after
    // the blocker's move.
    const Run run = vx40ctl({"open"}, 20000);
    QCOMPARE(run.status, 5);
    QVERIFY2(run.err.contains("try again"), run.err.constData());
    QCOMPARE(run.err.count('\n'), 1);
    // Freeing the queue and waiting shows the refused request was not kept to run later.
    writers.clear();
    blocker.socket.abort();
    QTest::qWait(500);
    QVERIFY2(!device.receivedCommands().contains("openAper"), device.receivedCommands().constData());
}

// vx40ctl that gives up on a request behind another client's long wait
// withdraws it: the panel never carries it out afterwards.
void tst_Vx40ctl::withdrawnWhenGivenUp()
{
    PtyDevice device;
    DeviceOptions slow;
    // At 5 steps with a 200 ms tick the move outlasts vx40ctl's own wait.
    slow.focusSpeed = 5;   // 100 s from 500 to 0: longer than vx40ctl waits
    slow.focusTickMs = 200;
    device.attachDevice(slow);
    Panel panel;
    ControlServer server(panel.get());
    (*panel.get()).setPreferredPort(device.portName());
    panel.showAndApply();
    QTRY_COMPARE_WITH_TIMEOUT(panel->currentFocus, 500, 8000);
    Writer blocker(server.endpoint());
    blocker.write(R"({"command":"focus","position":0,"wait":true})" "\n");
    // The blocker's move must be under way before vx40ctl queues behind it.
    QTRY_VERIFY(device.receivedCommands().contains("setFocus=0\r"));

    // The process timeout is generous; vx40ctl must give up on its own, with status 3 and
    // "withdrawn".
    const Run run = vx40ctl({"aperture", "8"}, 60000);
    QCOMPARE(run.status, 3);
    QVERIFY2(run.err.contains("withdrawn"), run.err.constData());
    // The withdrawn request leaves the server's queue once vx40ctl disconnects.
    QTRY_COMPARE(server.queued(), 0);   // its leaving reaches the panel
    // The wait ends (its client leaves): the queue has nothing left to run.
    blocker.socket.abort();
    QTest::qWait(500);
    // Even with the queue free, the withdrawn aperture change is never sent.
    QVERIFY2(!device.receivedCommands().contains("setAper=8"), device.receivedCommands().constData());
}

int main(int argc, char *argv[])
{
    // A QApplication, since Panel builds widgets.
    QApplication app(argc, argv);
    tst_Vx40ctl test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_vx40ctl.moc"
