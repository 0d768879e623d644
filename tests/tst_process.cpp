// The program as a child process: command line, start-up pause and exit
// statuses. The windowed cases run on a virtual X display (ctest starts
// this test under xvfb-run) and press keys with xdotool.
#include "ptydevice.h"
#include "xdotool.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {
QString panelPath()
{
    return qEnvironmentVariable("VX40_PANEL");
}

// Finds a shown window by title on the virtual display, gives it the
// keyboard and presses one key, until the program has ended.
bool pressKeyUntilExit(QProcess &program, const QString &titlePattern, const QString &key)
{
    for (int attempt = 0; attempt < 10; ++attempt) {
        xdo::pressKey(titlePattern, key, true);
        if (QTest::qWaitFor([&] { return program.state() == QProcess::NotRunning; }, 1000))
            return true;
    }
    return false;
}
} // namespace

class tst_Process : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void informationOnly_data();
    void informationOnly();
    void splashHoldsTheWindowBack();
    void exitEndsWithStatusOne();
    void refusedFirmwareEndsWithStatusZero();
    void alwaysOnTopKeepsThePlace();
    void closingThePortDialogEndsWithStatusOne();
    void serviceKeyThroughTheXServer();
    void guideWithoutLauncher_data();
    void guideWithoutLauncher();
    void openGlOnlyWhenChosen_data();
    void openGlOnlyWhenChosen();
    void denseScreen_data();
    void denseScreen();

private:
    void startPanel(QProcess &panel, const QString &port, bool connect = true,
                    const QProcessEnvironment &extra = QProcessEnvironment());
    bool startConnected(QProcess &panel, PtyDevice &device,
                        const QProcessEnvironment &extra = QProcessEnvironment());
    QTemporaryDir config;
};

void tst_Process::initTestCase()
{
    QVERIFY(QFileInfo(panelPath()).isExecutable());
}

void tst_Process::startPanel(QProcess &panel, const QString &port, bool connect,
                             const QProcessEnvironment &extra)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
    env.remove(QStringLiteral("QT_XCB_GL_INTEGRATION"));
    env.insert(extra);
    panel.setProcessEnvironment(env);
    panel.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QStringList arguments{"--port", port};
    if (connect)
        arguments << QStringLiteral("--connect");
    panel.start(panelPath(), arguments);
    QVERIFY(panel.waitForStarted());
}

// Starts the panel with --connect on a simulated VX-40 and waits until the
// handshake is over.
bool tst_Process::startConnected(QProcess &panel, PtyDevice &device, const QProcessEnvironment &extra)
{
    device.attachDevice();
    startPanel(panel, device.portName(), true, extra);
    return QTest::qWaitFor([&] { return device.received().contains("getNAME\r"); }, 15000);
}

// Answered without a display: no DISPLAY, no WAYLAND_DISPLAY, no platform
// chosen, so anything that reached for a window system would abort. The
// panel itself, started so (over ssh without -X) or on a display that does
// not answer, says in one line what to do and ends with status 1.
void tst_Process::informationOnly_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("display");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("printed");
    QTest::newRow("version") << QStringList{"--version"} << QString() << 0 << "vx40-panel 1.3.15";
    QTest::newRow("help") << QStringList{"--help"} << QString() << 0 << "--port <NAME>";
    QTest::newRow("Qt's own option") << QStringList{"-platform", "offscreen", "--version"} << QString() << 0
                                     << "vx40-panel 1.3.15";
    QTest::newRow("unknown option") << QStringList{"--nonsense"} << QString() << 1 << "Unknown option 'nonsense'";
    QTest::newRow("missing value") << QStringList{"--port"} << QString() << 1 << "Missing value after '--port'";
    const QString advice = QStringLiteral("set DISPLAY or WAYLAND_DISPLAY, or log in with ssh -X;"
                                          " vx40ctl --port PORT drives the device without a display");
    QTest::newRow("no display") << QStringList() << QString() << 1
                                << "neither DISPLAY nor WAYLAND_DISPLAY is set). Start it in a desktop session, " + advice;
    QTest::newRow("X server not there") << QStringList() << ":4093" << 1
                                        << "cannot open the display :4093. Start it in a desktop session, " + advice;
}

void tst_Process::informationOnly()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, display);
    QFETCH(int, status);
    QFETCH(QString, printed);
    QProcess panel;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(QString::fromLatin1(name));
    if (!display.isEmpty())
        env.insert(QStringLiteral("DISPLAY"), display);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
    panel.setProcessEnvironment(env);
    panel.start(panelPath(), arguments);
    QVERIFY(panel.waitForFinished(10000));
    QCOMPARE(panel.exitStatus(), QProcess::NormalExit);
    QCOMPARE(panel.exitCode(), status);
    const QString output = QString::fromLocal8Bit(panel.readAllStandardOutput() + panel.readAllStandardError());
    QVERIFY2(output.contains(printed), qPrintable(output));
    if (status != 0)   // one line, nothing before it
        QVERIFY2(output.startsWith(QLatin1String("vx40-panel: ")) && output.count(QLatin1Char('\n')) == 1,
                 qPrintable(output));
}

void tst_Process::splashHoldsTheWindowBack()
{
    if (!xdo::available())
        QSKIP("needs an X display and xdotool");
    PtyDevice device;
    device.attachDevice();
    QProcess panel;
    QElapsedTimer clock;
    clock.start();
    startPanel(panel, device.portName());
    // The first byte leaves after the splash (618 ms), the window's first
    // show and the 100 ms before the port opens.
    QTRY_VERIFY_WITH_TIMEOUT(!device.received().isEmpty(), 15000);
    QVERIFY2(clock.elapsed() >= 718, qPrintable(QString::number(clock.elapsed())));
    panel.kill();
    panel.waitForFinished();
}

void tst_Process::exitEndsWithStatusOne()
{
    if (!xdo::available())
        QSKIP("needs an X display and xdotool");
    PtyDevice device;
    QProcess panel;
    QVERIFY(startConnected(panel, device));
    QVERIFY(pressKeyUntilExit(panel, QStringLiteral("RS-232 LC"), QStringLiteral("ctrl+x")));   // "Exit"
    QCOMPARE(panel.exitStatus(), QProcess::NormalExit);
    QCOMPARE(panel.exitCode(), 1);
}

void tst_Process::refusedFirmwareEndsWithStatusZero()
{
    if (!xdo::available())
        QSKIP("needs an X display and xdotool");
    PtyDevice device;
    DeviceOptions old;
    old.firmware = QStringLiteral("1.3.9");
    device.attachDevice(old);
    QProcess panel;
    startPanel(panel, device.portName());
    QVERIFY(pressKeyUntilExit(panel, QStringLiteral("^Error$"), QStringLiteral("Return")));
    QCOMPARE(panel.exitStatus(), QProcess::NormalExit);
    QCOMPARE(panel.exitCode(), 0);
    QVERIFY(!device.received().contains("getNAME\r"));
}

void tst_Process::alwaysOnTopKeepsThePlace()
{
    if (!xdo::available() || QStandardPaths::findExecutable("openbox").isEmpty()
        || QStandardPaths::findExecutable("xprop").isEmpty())
        QSKIP("needs an X display, openbox, xprop and xdotool");
    QProcess windowManager;
    windowManager.start(QStringLiteral("openbox"), QStringList());
    QVERIFY(windowManager.waitForStarted());
    PtyDevice device;
    QProcess panel;
    QVERIFY(startConnected(panel, device));
    const QString window = xdo::findWindow(QStringLiteral("RS-232 LC"), true);
    QVERIFY(!window.isEmpty());
    const auto state = [&] {
        QProcess xprop;
        xprop.start(QStringLiteral("xprop"), {"-id", window, "_NET_WM_STATE"});
        xprop.waitForFinished();
        return QString::fromLatin1(xprop.readAllStandardOutput());
    };
    const QString placeBefore = xdo::run({"getwindowgeometry", window});
    QVERIFY(!state().contains(QLatin1String("_NET_WM_STATE_ABOVE")));
    xdo::run({"windowactivate", "--sync", window});
    xdo::run({"key", "ctrl+a"});   // "Always On Top"
    QTRY_VERIFY_WITH_TIMEOUT(state().contains(QLatin1String("_NET_WM_STATE_ABOVE")), 5000);
    QCOMPARE(xdo::run({"getwindowgeometry", window}), placeBefore);
    xdo::run({"key", "ctrl+a"});
    QTRY_VERIFY_WITH_TIMEOUT(!state().contains(QLatin1String("_NET_WM_STATE_ABOVE")), 5000);
    QCOMPARE(xdo::run({"getwindowgeometry", window}), placeBefore);
    panel.kill();
    panel.waitForFinished();
    windowManager.kill();
    windowManager.waitForFinished();
}

// The title-bar close of the port dialog, through a window manager (openbox
// closes the active window on Alt+F4).
void tst_Process::closingThePortDialogEndsWithStatusOne()
{
    if (!xdo::available() || QStandardPaths::findExecutable("openbox").isEmpty())
        QSKIP("needs an X display, openbox and xdotool");
    QProcess windowManager;
    windowManager.start(QStringLiteral("openbox"), QStringList());
    QVERIFY(windowManager.waitForStarted());
    PtyDevice device;
    QProcess panel;
    startPanel(panel, device.portName(), false);
    QVERIFY(pressKeyUntilExit(panel, QStringLiteral("^Settings$"), QStringLiteral("alt+F4")));
    QCOMPARE(panel.exitStatus(), QProcess::NormalExit);
    QCOMPARE(panel.exitCode(), 1);
    QVERIFY(device.received().isEmpty());   // no port was ever applied
    windowManager.kill();
    windowManager.waitForFinished();
}

// Through the X server, as a desktop delivers it: Ctrl+Alt+F10 is a console
// switch there and never arrives, Ctrl+Shift+F10 does.
void tst_Process::serviceKeyThroughTheXServer()
{
    if (!xdo::available())
        QSKIP("needs an X display and xdotool");
    PtyDevice device;
    QProcess panel;
    QVERIFY(startConnected(panel, device));
    QVERIFY(xdo::findWindow(QStringLiteral("^HW Settings$")).isEmpty());
    const int before = device.received().size();
    QVERIFY(xdo::pressKey(QStringLiteral("RS-232 LC"), QStringLiteral("ctrl+shift+F10")));
    QTRY_VERIFY_WITH_TIMEOUT(!xdo::findWindow(QStringLiteral("^HW Settings$")).isEmpty(), 10000);
    // The dialog's queries, in order; keep-alive pings and the focus
    // reports' AF queries come between them.
    const auto queried = [&] {
        QList<QByteArray> commands = device.received().mid(before).split('\r');
        commands.erase(std::remove_if(commands.begin(), commands.end(),
                                      [](const QByteArray &c) { return c == "ping" || c == "isAF"; }),
                       commands.end());
        return commands.mid(0, 4);
    };
    QTRY_COMPARE_WITH_TIMEOUT(queried(), (QList<QByteArray>{"getSN", "getHW", "blver", "ver"}), 5000);
    panel.kill();
    panel.waitForFinished();
}

// On a desktop with no launcher for local files (no xdg-open on the PATH),
// or one whose launcher fails (a browser that refuses to run as root exits
// 4 through xdg-open), F1 shows the guide in the panel's own window.
void tst_Process::guideWithoutLauncher_data()
{
    QTest::addColumn<QString>("launcher");   // the script standing in for xdg-open; empty: none
    QTest::newRow("no launcher") << QString();
    QTest::newRow("launcher fails") << "#!/bin/sh\nexit 4\n";
}

void tst_Process::guideWithoutLauncher()
{
    QFETCH(QString, launcher);
    if (!xdo::available())
        QSKIP("needs an X display and xdotool");
    QTemporaryDir programs;
    if (!launcher.isEmpty()) {
        QFile opener(programs.filePath(QStringLiteral("xdg-open")));
        QVERIFY(opener.open(QIODevice::WriteOnly));
        opener.write(launcher.toLatin1());
        opener.close();
        opener.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    QProcessEnvironment extra;
    extra.insert(QStringLiteral("PATH"), programs.path());
    PtyDevice device;
    QProcess panel;
    QVERIFY(startConnected(panel, device, extra));
    QVERIFY(xdo::pressKey(QStringLiteral("RS-232 LC"), QStringLiteral("F1")));
    QTRY_VERIFY_WITH_TIMEOUT(!xdo::findWindow(QStringLiteral("Operator's Guide")).isEmpty(), 10000);
    panel.kill();
    panel.waitForFinished();
}

// Qt's X11 platform loads an OpenGL integration plugin (and with it Mesa)
// unless told otherwise; the panel tells it so, but a user's own choice wins.
void tst_Process::openGlOnlyWhenChosen_data()
{
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<bool>("loaded");
    QTest::newRow("as started") << QString() << false;
    QTest::newRow("chosen by the user") << "xcb_glx" << true;
}

void tst_Process::openGlOnlyWhenChosen()
{
    QFETCH(QString, chosen);
    QFETCH(bool, loaded);
    if (!xdo::available())
        QSKIP("needs an X display and xdotool");
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    if (loaded)
        QSKIP("Qt 6 loads the integration only when OpenGL is first used");
#endif
    QProcessEnvironment extra;
    if (!chosen.isEmpty())
        extra.insert(QStringLiteral("QT_XCB_GL_INTEGRATION"), chosen);
    PtyDevice device;
    QProcess panel;
    QVERIFY(startConnected(panel, device, extra));
    QFile maps(QStringLiteral("/proc/%1/maps").arg(panel.processId()));
    QVERIFY(maps.open(QIODevice::ReadOnly));
    const QByteArray mapped = maps.readAll();
    panel.kill();
    panel.waitForFinished();
    QCOMPARE(mapped.contains("xcbglintegrations/"), loaded);
}

// The program on a dense X screen of its own, with Xft.dpi published as a
// desktop at that scale publishes it: the window is drawn at the scale.
void tst_Process::denseScreen_data()
{
    QTest::addColumn<int>("dpi");
    QTest::addColumn<QString>("size");   // of the window, in the screen's pixels
    QTest::newRow("150 %") << 144 << "657x260";
    QTest::newRow("200 %") << 192 << "876x346";
}

void tst_Process::denseScreen()
{
    QFETCH(int, dpi);
    QFETCH(QString, size);
    for (const char *tool : {"Xvfb", "xrdb", "xdotool"}) {
        if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty())
            QSKIP("needs Xvfb, xrdb (x11-xserver-utils) and xdotool");
    }
    // -displayfd: the server takes a free display number and says which.
    QProcess server;
    server.start(QStringLiteral("Xvfb"), {"-displayfd", "1", "-screen", "0", "1280x1024x24", "-dpi",
                                          QString::number(dpi), "-noreset", "-nolisten", "tcp"});
    const auto stopServer = qScopeGuard([&] {
        server.kill();
        server.waitForFinished();
    });
    QVERIFY(QTest::qWaitFor([&] { return server.canReadLine(); }, 15000));
    QProcessEnvironment screen = QProcessEnvironment::systemEnvironment();
    screen.insert(QStringLiteral("DISPLAY"), QLatin1Char(':') + QString::fromLatin1(server.readLine().trimmed()));
    QProcess resources;
    resources.setProcessEnvironment(screen);
    resources.start(QStringLiteral("xrdb"), {"-nocpp", "-merge"});
    resources.write(QStringLiteral("Xft.dpi: %1\n").arg(dpi).toLatin1());
    resources.closeWriteChannel();
    QVERIFY(resources.waitForFinished(15000));
    QCOMPARE(resources.exitCode(), 0);

    PtyDevice device;
    QProcess panel;
    QProcessEnvironment onScreen;
    onScreen.insert(QStringLiteral("DISPLAY"), screen.value(QStringLiteral("DISPLAY")));
    QVERIFY(startConnected(panel, device, onScreen));
    const auto stopPanel = qScopeGuard([&] {
        panel.kill();
        panel.waitForFinished();
    });
    const auto xdotool = [&](const QStringList &arguments) {
        QProcess tool;
        tool.setProcessEnvironment(screen);
        tool.start(QStringLiteral("xdotool"), arguments);
        (void)QTest::qWaitFor([&] { return tool.state() == QProcess::NotRunning; }, 15000);
        return QString::fromLatin1(tool.readAllStandardOutput()).trimmed();
    };
    QString window;
    QVERIFY(QTest::qWaitFor([&] {
        window = xdotool({"search", "--onlyvisible", "--name", "RS-232 LC"}).section(QLatin1Char('\n'), 0, 0);
        return !window.isEmpty();
    }, 15000));
    const QString geometry = xdotool({"getwindowgeometry", window});
    QVERIFY2(geometry.contains(QStringLiteral("Geometry: ") + size), qPrintable(geometry));
}

QTEST_GUILESS_MAIN(tst_Process)
#include "tst_process.moc"
