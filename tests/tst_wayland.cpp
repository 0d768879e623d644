// The panel on a Wayland desktop: ctest runs this test as a client of a
// headless Weston (tests/support/weston-run), on Qt's Wayland platform. The
// program as a user starts it there connects to the simulated VX-40,
// answers its control endpoint, applies a preset and loads no OpenGL; in
// this process, "Always On Top" says why it cannot work there, and the
// service key and a preset's hot key work on Qt's Wayland platform.
#include "asprogram.h"
#include "panel.h"
#include "platform/platform.h"
#include "ptydevice.h"
#include "service/masterdlg.h"
#include "testsettings.h"

#include <QAction>
#include <QSettings>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QSet>
#include <QStandardPaths>
#include <QMenu>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {
struct Run
{
    int status = -1;
    QByteArray out;
};
} // namespace

class tst_Wayland : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void programOnWayland_data();
    void programOnWayland();
    void alwaysOnTopSaysWhy();
    void keysOnWayland();

private:
    Run vx40ctl(const QStringList &arguments);
    std::unique_ptr<TestSettings> settings;
};

void tst_Wayland::initTestCase()
{
    if (qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        QSKIP("needs a Wayland compositor (ctest starts a headless Weston)");
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("wayland"));
    settings = std::make_unique<TestSettings>();
}

// vx40ctl run to its end while this event loop serves the device.
Run tst_Wayland::vx40ctl(const QStringList &arguments)
{
    QProcess tool;
    tool.start(qEnvironmentVariable("VX40CTL"), arguments);
    if (!QTest::qWaitFor([&] { return tool.state() == QProcess::NotRunning; }, 30000)) {
        tool.kill();
        tool.waitForFinished();
        return {};
    }
    return {tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1,
            tool.readAllStandardOutput() + tool.readAllStandardError()};
}

// Chosen by the user (QT_QPA_PLATFORM=wayland), or only a Wayland display
// to be found: Qt 5 alone would try X11 there and abort.
void tst_Wayland::programOnWayland_data()
{
    QTest::addColumn<QString>("platform");
    QTest::newRow("chosen") << "wayland";
    QTest::newRow("only a Wayland display") << QString();
}

void tst_Wayland::programOnWayland()
{
    QFETCH(QString, platform);
    PtyDevice device;
    device.attachDevice();
    QProcess panel;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "QT_QPA_PLATFORM", "QT_WAYLAND_CLIENT_BUFFER_INTEGRATION"})
        env.remove(QString::fromLatin1(name));
    if (!platform.isEmpty())
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
    const QTemporaryDir config;   // the presets of this row alone
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
    panel.setProcessEnvironment(env);
    panel.setProcessChannelMode(QProcess::MergedChannels);
    panel.start(qEnvironmentVariable("VX40_PANEL"), {"--port", device.portName(), "--connect"});
    QVERIFY(panel.waitForStarted());
    const auto stop = qScopeGuard([&] {
        panel.kill();
        panel.waitForFinished();
    });
    QVERIFY2(QTest::qWaitFor([&] { return device.received().contains("getNAME\r"); }, 20000),
             panel.readAll().constData());

    // Connected, with the lens's zoom known (a preset is stored with it).
    Run status;
    QVERIFY(QTest::qWaitFor([&] {
        status = vx40ctl({"status"});
        return status.out.contains("\"connected\":true") && status.out.contains("\"zoom\":18");
    }, 20000));
    QCOMPARE(status.status, 0);

    // A preset stored and applied as its hot key applies it: the iris and
    // the focus are driven to it.
    // (Refused until the device has reported the lens's ranges, and then
    // as for another lens until the zoom is within them.)
    Run saved;
    QVERIFY(QTest::qWaitFor([&] {
        saved = vx40ctl({"save", "wayland"});
        return saved.status != 2 || !saved.out.contains("not known yet");
    }, 20000));
    QVERIFY2(saved.status == 0, saved.out.constData());
    device.clearReceived();
    Run applied;
    QVERIFY(QTest::qWaitFor([&] {
        applied = vx40ctl({"preset", "wayland", "--timeout", "20"});
        return !applied.out.contains("different lens");
    }, 20000));
    QVERIFY2(applied.status == 0, applied.out.constData());
    QVERIFY2(device.received().contains("setAper="), device.received().constData());

    // Drawn into shared memory by the processor: no Mesa (Qt 6's Gui links
    // the small EGL dispatcher itself; the drivers are what cost).
    QFile maps(QStringLiteral("/proc/%1/maps").arg(panel.processId()));
    QVERIFY(maps.open(QIODevice::ReadOnly));
    const QByteArray mapped = maps.readAll();
    for (const char *library : {"_dri.so", "libglapi", "libgallium", "libLLVM"})
        QVERIFY2(!mapped.contains(library), library);
    // What the compositor shows (Weston runs with --debug, which lets its
    // screenshooter work): the panel's pixels, kept beside the build's
    // programs as wayland-panel.png for a look.
    const QString shooter = QStandardPaths::findExecutable(QStringLiteral("weston-screenshooter"));
    if (!shooter.isEmpty() && platform.isEmpty()) {
        QTemporaryDir shots;
        QProcess shoot;
        shoot.setWorkingDirectory(shots.path());
        shoot.start(shooter, QStringList());
        QVERIFY(QTest::qWaitFor([&] { return shoot.state() == QProcess::NotRunning; }, 20000));
        const QStringList pictures = QDir(shots.path()).entryList({QStringLiteral("*.png")});
        QCOMPARE(pictures.size(), 1);
        const QImage screen(shots.filePath(pictures.first()));
        QCOMPARE(screen.size(), QSize(1024, 768));
        QSet<QRgb> colours;
        for (int y = 0; y < screen.height(); y += 3)
            for (int x = 0; x < screen.width(); x += 3)
                colours.insert(screen.pixel(x, y));
        QVERIFY2(colours.size() > 50, qPrintable(QString::number(colours.size())));
        const QString kept = QFileInfo(qEnvironmentVariable("VX40_PANEL")).dir().filePath(
            QStringLiteral("../wayland-panel.png"));
        QFile::remove(kept);
        QVERIFY(QFile::copy(shots.filePath(pictures.first()), kept));
    }

    QVERIFY(panel.state() == QProcess::Running);
    const QByteArray said = panel.readAll();
    QVERIFY2(!said.contains("Failed to load client buffer integration"), said.constData());
}

// Wayland lets no client keep itself above the others: the action is
// disabled and its tool tip, shown in the menu, says so.
void tst_Wayland::alwaysOnTopSaysWhy()
{
    Panel panel;
    auto *action = panel.find<QAction>("actionAlwaysOnTop");
    QVERIFY(action);
    QVERIFY(!action->isEnabled());
    QVERIFY2(action->toolTip().startsWith(QLatin1String("Wayland lets no program keep its window above")),
             qPrintable(action->toolTip()));
    QVERIFY(panel.find<QMenu>("menuSettings")->toolTipsVisible());
    QVERIFY(!platform::keepAboveUnavailable().isEmpty());
}

// The service key and a preset key, through Qt's Wayland platform (a
// headless Weston has no keyboard to press them on: the keys go to the
// window as Qt delivers them).
void tst_Wayland::keysOnWayland()
{
    {
        const auto store = platform::openPresetStore();
        store->setValue(QStringLiteral("1"), QStringLiteral("18,300,8"));   // Ctrl+1's preset
        store->sync();
    }
    PtyDevice device;
    Panel panel;
    QVERIFY(panel.connectTo(device));
    QTRY_COMPARE(panel.text("zoomVal"), QStringLiteral("18"));
    QApplication::setActiveWindow(panel.get());
    QVERIFY(QTest::qWaitForWindowExposed(panel.get()));

    QTest::keyClick(panel.get(), Qt::Key_F10, Qt::ControlModifier | Qt::ShiftModifier);
    QTRY_VERIFY(panel->hardwareDialog() && panel->hardwareDialog()->isVisible());
    panel->hardwareDialog()->hide();

    device.clearReceived();
    QTest::keyClick(panel.get(), Qt::Key_1, Qt::ControlModifier);
    QTRY_VERIFY_WITH_TIMEOUT(device.received().contains("setAper=8\r"), 15000);
}

VX40_TEST_MAIN_AS_PROGRAM(tst_Wayland)
#include "tst_wayland.moc"
