// The link end to end over a real pseudo-terminal: handshake, keep-alive,
// time-outs, reconnecting, unplugging and floods.
#include "control/status.h"
#include "link/settingsdialog.h"
#include "modalanswerer.h"
#include "panel.h"
#include "sim/ptyport.h"
#include "testsettings.h"

#include <QAction>
#include <QComboBox>
#include <QFile>
#include <QJsonObject>
#include <QLabel>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QStatusBar>
#include <QtTest>

#include <atomic>
#include <thread>

#include <linux/capability.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {
// Resident memory of this process, in KiB.
qint64 residentKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

// Resident size says nothing under AddressSanitizer, whose quarantine keeps
// freed memory mapped on purpose: there the floods run for the memory errors
// they may find, and the release build checks the bound.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool residentSizeMeaningful = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool residentSizeMeaningful = false;
#else
constexpr bool residentSizeMeaningful = true;
#endif
#else
constexpr bool residentSizeMeaningful = true;
#endif

// Checks that the resident size grew by less than 10 MB.
#define VERIFY_BOUNDED_GROWTH(before, peak)                                                                    \
    do {                                                                                                       \
        qInfo("VmRSS %lld KiB before, peak %lld KiB", qint64(before), qint64(peak));                          \
        if (residentSizeMeaningful)                                                                            \
            QVERIFY2((peak) - (before) < 10 * 1024,                                                            \
                     qPrintable(QStringLiteral("%1 KiB -> %2 KiB").arg(before).arg(peak)));                    \
    } while (false)

// A device side that does not wait for the panel: its own thread writes
// to the pseudo-terminal as fast as it takes bytes, for a given time, then
// writes a last message once.
class FullSpeedWriter
{
public:
    FullSpeedWriter(int fd, QByteArray burst, int ms, QByteArray last)
        : thread([=] {
              QElapsedTimer clock;
              clock.start();
              while (clock.elapsed() < ms)
                  writeAll(fd, burst);
              writeAll(fd, last);
              done = true;
          })
    {
    }
    ~FullSpeedWriter() { thread.join(); }
    bool finished() const { return done; }

private:
    static void writeAll(int fd, const QByteArray &bytes)
    {
        qint64 at = 0;
        while (at < bytes.size()) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            const auto n = ::write(fd, bytes.constData() + at, size_t(bytes.size() - at));
            if (n > 0)
                at += n;
        }
    }
    std::atomic<bool> done{false};
    std::thread thread;
};

// The peak of residentKiB() while the event loop runs until done() holds.
qint64 peakResidentUntil(const std::function<bool()> &done, int *ticks = nullptr)
{
    qint64 peak = residentKiB();
    QTimer sampler;
    int count = 0;
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        peak = qMax(peak, residentKiB());
        ++count;
    });
    sampler.start(50);
    (void)QTest::qWaitFor(done, 60000);
    if (ticks)
        *ticks = count;
    return qMax(peak, residentKiB());
}

// While it lives, this thread opens files as a user without privileges
// would: root's power to ignore file modes is taken from the effective
// capabilities (and given back at the end). A no-op for other users.
class WithoutFileOverride
{
public:
    WithoutFileOverride()
    {
        if (::syscall(SYS_capget, &header, saved) != 0)
            return;
        __user_cap_data_struct reduced[2] = {saved[0], saved[1]};
        reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER));
        dropped = ::syscall(SYS_capset, &header, reduced) == 0;
    }
    ~WithoutFileOverride()
    {
        if (dropped)
            ::syscall(SYS_capset, &header, saved);
    }

private:
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved[2]{};
    bool dropped = false;
};

QProgressDialog *progressOf(Panel &panel)
{
    return panel->findChild<QProgressDialog *>();
}

// "Stop", pressed as the operator presses it.
void pressStop(Panel &panel)
{
    progressOf(panel)->findChild<QPushButton *>()->click();
}
} // namespace

class tst_Link : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void handshake();
    void silentDevice();
    void portThatCannotOpen_data();
    void portThatCannotOpen();
    void oneDeviceTwoNames_data();
    void oneDeviceTwoNames();
    void portListFollowsTheSystem();
    void stopThenLateReply();
    void stopDuringOpening_data();
    void stopDuringOpening();
    void stopAfterAcceptedReply();
    void refusedFirmwareEndsAttempt();
    void reconnectKeepsOneWorker();
    void unplugAndReconnect();
    void serialErrorSaysWhatToDo();
    void answerInsideFocusWait();
    void newestReportStays_data();
    void newestReportStays();
    void refusalIsFinal();
    void floodOfReports();
    void endlessLine();

private:
    std::unique_ptr<TestSettings> settings;
};

void tst_Link::initTestCase()
{
    settings = std::make_unique<TestSettings>();
}

void tst_Link::handshake()
{
    PtyDevice device;
    Panel panel;
    QVERIFY(panel.connectTo(device));
    QVERIFY(device.received().startsWith("\rver\r"));
    QTRY_VERIFY(device.received().indexOf("getNAME\r") > device.received().indexOf("ver\r"));
    // The boot-loader version is asked for after the name, and shown once
    // the device has said it (the simulated device has 2).
    QVERIFY(device.received().indexOf("blver\r") > device.received().indexOf("getNAME\r"));
    QTRY_COMPARE(panel.text("statusInfoLabel"), QStringLiteral("ZEKA VX-40 v.2.0.3 (BL2)  @") + device.portName());
    QTRY_COMPARE(panel.text("linkLabel"), QStringLiteral("LC Name: <b>VX40<b>"));
    QTRY_COMPARE(panel.text("lensInfoLabel"), QStringLiteral("Lens: <b>18-55mm f/3.5</b> "));
    QTRY_COMPARE(panel.text("zoomVal"), QStringLiteral("18"));
    QTRY_VERIFY(panel.enabled("fastNearFocus"));
    QVERIFY(panel->port()->isOpen());
    QCOMPARE(panel->port()->baudRate(), 115200);
    QCOMPARE(panel->port()->dataBits(), QSerialPort::Data8);
    QCOMPARE(panel->port()->parity(), QSerialPort::NoParity);
    QCOMPARE(panel->port()->stopBits(), QSerialPort::OneStop);
    QCOMPARE(panel->port()->flowControl(), QSerialPort::NoFlowControl);

    // Pings every 800 ms, answered by range reports.
    device.clearReceived();
    QTest::qWait(2500);
    const int pings = int(device.received().count("ping\r"));
    QVERIFY2(pings >= 2 && pings <= 4, qPrintable(QString::number(pings)));
    QVERIFY(panel->keepAlive()->missedPings <= 1);
}

void tst_Link::silentDevice()
{
    PtyDevice device;
    DeviceOptions silent;
    silent.silent = true;
    device.attachDevice(silent);
    Panel panel(device.portName());
    ModalAnswerer answerer;
    answerer.start({ModalAnswerer::click()});
    panel.showAndApply();
    QTRY_VERIFY(panel->findChild<QProgressDialog *>()->isVisible());
    QVERIFY(panel->findChild<QProgressDialog *>()->labelText().contains(device.portName()));
    QTRY_COMPARE_WITH_TIMEOUT(answerer.seen().size(), 1, 8000);
    QVERIFY(answerer.seen().first().startsWith(QLatin1String("Connecting Error|")));
    QVERIFY(answerer.seen().first().contains(device.portName()));
    // After the specified words on a firewall, the causes a serial line has.
    QVERIFY2(answerer.seen().first().contains(QLatin1String("antivirus software.<br><br>A serial line has no "
                                                            "firewall here. Check that the VX-40 is switched on")),
             qPrintable(answerer.seen().first()));
    QVERIFY(!panel->findChild<QProgressDialog *>()->isVisible());
    QVERIFY(!panel.enabled("irisSlider"));
    QVERIFY(panel->port()->isOpen());
    QVERIFY(!panel->keepAlive());
    QCOMPARE(device.received(), QByteArray("\rver\r"));
}

void tst_Link::portThatCannotOpen_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("bare");   // the name as the port dialog lists it: "pts/3", no "/dev/"
    QTest::addColumn<QString>("reason");
    for (const bool bare : {false, true}) {
        const char *suffix = bare ? ", bare name" : "";
        QTest::addRow("missing%s", suffix) << "missing" << bare << "There is no serial port";
        QTest::addRow("in use%s", suffix) << "in use" << bare << "is in use by another program (tst_link, process";
        QTest::addRow("no permission%s", suffix) << "no permission" << bare << "(permission denied)";
    }
}

void tst_Link::portThatCannotOpen()
{
    QFETCH(QString, kind);
    QFETCH(bool, bare);
    QFETCH(QString, reason);

    QTemporaryDir dir;
    PtyDevice device;
    QSerialPort holder(device.portName());
    // A bare name is a node under /dev: a missing one there, or the
    // pseudo-terminal's own node.
    QString port = bare ? QStringLiteral("/dev/ttyNOPE0") : dir.filePath(QStringLiteral("ttyNOPE0"));
    std::unique_ptr<WithoutFileOverride> unprivileged;
    QString group;
    if (kind == QLatin1String("in use")) {
        port = device.portName();
        QVERIFY(holder.open(QIODevice::ReadWrite));
    } else if (kind == QLatin1String("no permission")) {
        // A node that its group may use and this user may not.
        if (bare) {
            port = device.portName();
        } else {
            QFile node(port);
            QVERIFY(node.open(QIODevice::WriteOnly));
            node.close();
        }
        QVERIFY(::chmod(QFile::encodeName(port).constData(), 0060) == 0);
        if (::chown(QFile::encodeName(port).constData(), uid_t(-1), 20) == 0)   // dialout, where it exists
            group = QStringLiteral("dialout");
        unprivileged = std::make_unique<WithoutFileOverride>();
    }
    if (bare) {
        QVERIFY(port.startsWith(QLatin1String("/dev/")));
        port.remove(0, 5);
    }

    Panel panel(port);
    ModalAnswerer answerer;
    answerer.start({ModalAnswerer::click(), ModalAnswerer::click()});
    panel.showAndApply();
    unprivileged.reset();
    QCOMPARE(answerer.seen().size(), 1);   // the "Error" box came at once
    const QString box = answerer.seen().first();
    QVERIFY2(box.startsWith(QLatin1String("Error|")), qPrintable(box));
    QVERIFY2(box.contains(port), qPrintable(box));
    QVERIFY2(box.contains(reason), qPrintable(box));
    if (!group.isEmpty())
        QVERIFY2(box.contains(QStringLiteral("usermod -aG dialout")), qPrintable(box));
    QCOMPARE(panel->statusBar()->currentMessage(), QStringLiteral("Configure error"));
    // The attempt ended there: no progress, nothing written, no second box.
    QVERIFY(!progressOf(panel)->isVisible());
    QVERIFY(!panel.enabled("irisSlider"));
    if (kind == QLatin1String("missing")) {
        QTest::qWait(6500);
        QCOMPARE(answerer.seen().size(), 1);
    }
}

// One device under two names (a udev link such as /dev/serial/by-id/...,
// and the node it points to): a second panel on either name finds the port
// in use by the first, whichever name that one took.
void tst_Link::oneDeviceTwoNames_data()
{
    QTest::addColumn<bool>("firstOnLink");
    QTest::newRow("link first") << true;
    QTest::newRow("device first") << false;
}

void tst_Link::oneDeviceTwoNames()
{
    QFETCH(bool, firstOnLink);
    PtyDevice device;
    device.attachDevice();
    QTemporaryDir dir;
    const QString link = dir.filePath(QStringLiteral("usb-ZEKA_VX-40-if00-port0"));
    QVERIFY(QFile::link(device.portName(), link));
    Panel first(firstOnLink ? link : device.portName());
    first.showAndApply();
    QTRY_VERIFY_WITH_TIMEOUT(first->keepAlive() && first.enabled("irisSlider"), 8000);

    const QString second = firstOnLink ? device.portName() : link;
    Panel other(second);
    ModalAnswerer answerer;
    answerer.start({ModalAnswerer::click(), ModalAnswerer::click()});
    other.showAndApply();
    QCOMPARE(answerer.seen().size(), 1);
    const QString box = answerer.seen().first();
    QVERIFY2(box.startsWith(QStringLiteral("Error|The serial port %1 is in use by another program (tst_link, process")
                                .arg(second)),
             qPrintable(box));
    QVERIFY(!other->port()->isOpen());
    QVERIFY(first->port()->isOpen());
}

// Adapters plugged in, renamed or pulled while the program runs: each
// showing of the port dialog lists what is there then, the --port name
// first, and keeps the operator's choice while its port is still present.
void tst_Link::portListFollowsTheSystem()
{
    PtyDevice device;
    device.attachDevice();
    Panel panel(device.portName());
    QStringList present{QStringLiteral("ttyS0")};
    panel->show();
    SettingsDialog *dialog = panel->portSelection();
    dialog->setPortSource([&] { return present; });
    auto *list = dialog->findChild<QComboBox *>(QStringLiteral("serialPortInfoListBox"));
    auto *connectTo = panel.find<QAction>("actionSetIP");
    const auto entries = [&] {
        QStringList names;
        for (int i = 0; i < list->count(); ++i)
            names << list->itemText(i);
        return names;
    };
    const auto showAgain = [&] {
        QTest::keyClick(dialog, Qt::Key_Escape);
        QVERIFY(!dialog->isVisible());
        connectTo->trigger();
        QVERIFY(dialog->isVisible());
    };

    showAgain();
    QCOMPARE(entries(), QStringList({device.portName(), QStringLiteral("ttyS0")}));
    QCOMPARE(list->currentIndex(), 0);

    present = QStringList{QStringLiteral("ttyS0"), QStringLiteral("ttyUSB0")};   // plugged in
    showAgain();
    QCOMPARE(entries(), QStringList({device.portName(), QStringLiteral("ttyS0"), QStringLiteral("ttyUSB0")}));
    list->setCurrentIndex(2);

    present = QStringList{QStringLiteral("ttyUSB0"), QStringLiteral("ttyS0")};   // reordered: choice kept
    showAgain();
    QCOMPARE(list->currentText(), QStringLiteral("ttyUSB0"));

    present = QStringList{QStringLiteral("ttyUSB1")};   // pulled, back under another name
    showAgain();
    QCOMPARE(entries(), QStringList({device.portName(), QStringLiteral("ttyUSB1")}));
    QCOMPARE(list->currentIndex(), 0);

    // The --port entry still reaches the device.
    dialog->findChild<QPushButton *>(QStringLiteral("applyButton"))->click();
    QTRY_VERIFY(device.received().contains("ver\r"));
    QTRY_VERIFY(panel.enabled("irisSlider"));
}

void tst_Link::stopThenLateReply()
{
    PtyDevice device;   // nobody answers until the test does
    Panel panel(device.portName());
    ModalAnswerer answerer;
    answerer.start({ModalAnswerer::click()});
    panel.showAndApply();
    QTRY_VERIFY(device.received().contains("ver\r"));
    pressStop(panel);
    QVERIFY(!progressOf(panel)->isVisible());
    // Long enough for the connection time-out, had Stop left it running.
    QTest::qWait(6500);
    QVERIFY2(answerer.seen().isEmpty(), qPrintable(answerer.seen().join(',')));
    QVERIFY(!panel.enabled("irisSlider"));

    device.send("ZEKA VX-40=2.0.3 \r\n");
    QTRY_VERIFY(panel->keepAlive());
    QTRY_VERIFY(panel.enabled("irisSlider"));
    QTRY_VERIFY(device.received().contains("getNAME\r"));
    QTRY_VERIFY(device.received().contains("ping\r"));
    QVERIFY(answerer.seen().isEmpty());
}

void tst_Link::stopDuringOpening_data()
{
    QTest::addColumn<bool>("afterOpening");
    QTest::newRow("before the port opens") << false;
    QTest::newRow("in the wait after opening") << true;
}

void tst_Link::stopDuringOpening()
{
    QFETCH(bool, afterOpening);
    PtyDevice device;
    device.attachDevice();
    Panel panel(device.portName());
    ModalAnswerer answerer;
    if (afterOpening) {
        connect(&device, &PtyDevice::bytesReceived, &device, [&panel](const QByteArray &bytes) {
            if (bytes == "\r")
                pressStop(panel);
        });
    } else {
        answerer.start({ModalAnswerer::cancelProgress()});
    }
    panel.showAndApply();
    QTest::qWait(1000);
    QCOMPARE(device.received(), afterOpening ? QByteArray("\r") : QByteArray());
    QCOMPARE(panel->port()->isOpen(), afterOpening);
    QVERIFY(!progressOf(panel)->isVisible());
    QVERIFY(!panel.enabled("irisSlider"));
    QVERIFY(!panel->keepAlive());
}

void tst_Link::stopAfterAcceptedReply()
{
    PtyDevice device;
    Panel panel(device.portName());
    ModalAnswerer answerer;
    answerer.start({ModalAnswerer::click()});
    panel.showAndApply();
    QTRY_VERIFY(device.received().contains("ver\r"));
    // Stop lands in the short wait that follows a good version reply: the
    // reply is being handled (the chunk has been announced) and the status
    // bar, written after that wait, still shows nothing.
    bool pressedInWait = false;
    connect(panel.get(), &Devur_UZ232::replyReceived, panel.get(), [&](const QByteArray &chunk) {
        if (!chunk.contains("ZEKA VX-40="))
            return;
        QTimer::singleShot(10, panel.get(), [&] {
            pressedInWait = panel.text("statusInfoLabel").isEmpty() && progressOf(panel)->isVisible();
            pressStop(panel);
        });
    });
    device.send("ZEKA VX-40=2.0.3 \r\n");
    QTRY_VERIFY(device.received().contains("getNAME\r"));
    QVERIFY(pressedInWait);
    QTRY_VERIFY(panel.enabled("irisSlider"));
    QVERIFY(panel->keepAlive());
    QTest::qWait(300);
    QVERIFY2(answerer.seen().isEmpty(), qPrintable(answerer.seen().join(',')));
    QVERIFY(panel.enabled("irisSlider"));
}

void tst_Link::refusedFirmwareEndsAttempt()
{
    PtyDevice device;
    DeviceOptions old;
    old.firmware = QStringLiteral("1.3.9");
    device.attachDevice(old);
    Panel panel(device.portName());
    // The operator leaves the refusal open past the connection time-out.
    QElapsedTimer open;
    QString seen;
    bool inService = true;
    QTimer look;
    connect(&look, &QTimer::timeout, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || box->text() != QLatin1String("Please update the firmware!"))
            return;
        if (!open.isValid())
            open.start();
        if (open.elapsed() < 6500)
            return;
        seen = box->text();
        inService = panel->keepAlive() || panel.enabled("irisSlider") || progressOf(panel)->isVisible()
            || device.received().contains("ping\r");
        box->button(QMessageBox::Ok)->click();
    });
    look.start(20);
    panel.showAndApply();
    QTRY_COMPARE_WITH_TIMEOUT(seen, QStringLiteral("Please update the firmware!"), 10000);
    QVERIFY(!inService);
    QCOMPARE(panel.exits, QList<int>{0});
    QVERIFY(!device.received().contains("getNAME\r"));
}

void tst_Link::reconnectKeepsOneWorker()
{
    PtyDevice device;
    Panel panel;
    QVERIFY(panel.connectTo(device));
    pingWorker *worker = panel->keepAlive();
    device.clearReceived();
    panel.find<QAction>("actionSetIP")->trigger();
    panel.find<QAbstractButton>("applyButton")->click();
    QTRY_VERIFY(device.received().contains("\rver\r"));
    QTRY_VERIFY(device.received().contains("getNAME\r"));
    QCOMPARE(panel->keepAlive(), worker);
    QCOMPARE(panel->findChildren<pingWorker *>().size(), 1);
    QVERIFY(!worker->isPaused());
    QVERIFY(panel.enabled("irisSlider"));
}

void tst_Link::unplugAndReconnect()
{
    auto device = std::make_unique<PtyDevice>();
    Panel panel;
    QVERIFY(panel.connectTo(*device));
    ModalAnswerer answerer;
    answerer.start({ModalAnswerer::click(), ModalAnswerer::click(), ModalAnswerer::click()});
    device->unplug();
    QTRY_VERIFY(!panel->port()->isOpen());
    QTRY_VERIFY(panel->statusBar()->currentMessage().contains(QLatin1String("lost")));
    QTest::qWait(500);
    QVERIFY2(answerer.seen().size() <= 1, qPrintable(answerer.seen().join(',')));
    QVERIFY(!panel.enabled("irisSlider"));

    // The device is back, on a new port that the system now lists:
    // "Connect to..." offers it and brings the link back.
    PtyDevice again;
    again.attachDevice();
    panel->portSelection()->setPortSource([&] { return QStringList{again.portName()}; });
    panel.find<QAction>("actionSetIP")->trigger();
    auto *list = panel.find<QComboBox>("serialPortInfoListBox");
    QVERIFY(list->findText(again.portName()) >= 0);
    list->setCurrentIndex(list->findText(again.portName()));
    panel.find<QAbstractButton>("applyButton")->click();
    QTRY_VERIFY(panel->port()->isOpen());
    QTRY_VERIFY_WITH_TIMEOUT(panel.enabled("irisSlider"), 8000);
    QVERIFY(panel->statusBar()->currentMessage().isEmpty());
    QTRY_VERIFY(again.received().contains("ping\r"));
}

// The warning of a link that broke off in use: wide enough for a window
// manager to show its title whole ("S… or" in a narrow box), and saying what
// to do.
void tst_Link::serialErrorSaysWhatToDo()
{
    PtyDevice device;
    Panel panel;
    QVERIFY(panel.connectTo(device));
    QString title;
    QString advice;
    int width = 0;
    QTimer look;
    connect(&look, &QTimer::timeout, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        title = box->windowTitle() + QLatin1Char('|') + box->text();
        advice = box->informativeText();
        width = box->width();
        box->button(QMessageBox::Ok)->click();
    });
    look.start(50);
    QVERIFY(QMetaObject::invokeMethod(panel.get(), "handleError", Q_ARG(QSerialPort::SerialPortError,
                                                                        QSerialPort::WriteError)));
    QTRY_VERIFY(!title.isEmpty());
    QCOMPARE(title, QStringLiteral("Serial port error|Serial port error!"));
    QVERIFY2(advice.contains(QLatin1String("cable and USB serial adapter are plugged in, then choose Connect to...")),
             qPrintable(advice));
    const int titleWidth = QFontMetrics(QApplication::font()).horizontalAdvance(QStringLiteral("Serial port error"));
    QVERIFY2(width >= 3 * titleWidth, qPrintable(QStringLiteral("%1 px for a %2 px title").arg(width).arg(titleWidth)));
}

void tst_Link::answerInsideFocusWait()
{
    PtyDevice device;
    Panel panel;
    QVERIFY(panel.connectTo(device));
    QTRY_VERIFY(panel.enabled("fastNearFocus"));
    device.detachDevice();
    panel->keepAlive()->pause();
    QTest::qWait(900);   // a ping already on its way has been answered
    // The lens is switched to MF; the device answers the AF query at once.
    connect(&device, &PtyDevice::bytesReceived, &device, [&device](const QByteArray &bytes) {
        if (bytes.contains("isAF\r"))
            device.send("AF=0\r\n");
    });
    device.clearReceived();
    device.send("Focus=500\r\n");
    // Nothing else comes from the device: the answer must have been taken
    // inside the focus report's own wait.
    QTRY_COMPARE(panel.text("focusVal"), QStringLiteral("Manual"));
    QVERIFY(device.received().startsWith("isAF\r"));
    QCOMPARE(device.received().count("isAF\r"), 1);
    for (const char *name : {"fastNearFocus", "slowNearFocus", "slowFarFocus", "fastFarFocus",
                             "focusStepSlider", "focusSlider"})
        QVERIFY2(!panel.enabled(name), name);
}

// A report handled inside the wait of an older one is what stays on screen
// and in the panel's state: the older handling, resuming, writes nothing.
// The first report always holds a focus position, whose handling waits for
// the AF answer; the second comes while it waits.
void tst_Link::newestReportStays_data()
{
    QTest::addColumn<QByteArray>("first");
    QTest::addColumn<QByteArray>("second");   // sent `delay` ms after the first; empty: none
    QTest::addColumn<int>("delay");
    QTest::addColumn<QStringList>("expected");   // "widget=text" or "widget.property=value"

    const QByteArray current = "Current=20,100,5.6\r\n";
    for (int delay : {10, 30, 60}) {
        const auto row = [delay](const char *kind) -> QTestData & {
            return QTest::addRow("%s %d ms apart", kind, delay);
        };
        row("focus") << QByteArray("Focus=100\r\n") << QByteArray("Focus=200\r\n") << delay
                     << QStringList{"focusVal=200", "focusSlider.value=200", "status.focus=200"};
        row("current") << current << QByteArray("Current=30,200,8.0\r\n") << delay
                       << QStringList{"zoomVal=30", "focusVal=200", "irisVal=f/8", "irisSlider.value=18",
                                      "status.focus=200", "status.aperture=8"};
        row("zoom") << QByteArray(current + "Zoom=20\r\n") << QByteArray("Zoom=30\r\n") << delay
                    << QStringList{"zoomVal=30", "status.zoom=30"};
        row("iris") << current << QByteArray("Iris=8\r\n") << delay
                    << QStringList{"irisVal=f/8", "irisSlider.value=18", "status.aperture=8"};
        row("AF") << QByteArray(current + "AF=1\r\n") << QByteArray("AF=0\r\n") << delay
                  << QStringList{"focusVal=Manual", "focusSlider.enabled=false", "fastNearFocus.enabled=false",
                                 "status.autofocus=false"};
    }
    // Two reports in one chunk of ordinary size: the first is taken.
    QTest::newRow("two in one chunk") << QByteArray("Zoom=10\r\nZoom=20\r\n") << QByteArray() << 0
                                      << QStringList{"zoomVal=10"};
    // A backlog is thinned to its newest report of each kind.
    QByteArray backlog;
    for (int i = 1; i <= 40; ++i)
        backlog += "Zoom=" + QByteArray::number(i) + "\r\n";
    QTest::newRow("backlog") << backlog << QByteArray() << 0 << QStringList{"zoomVal=40"};
}

void tst_Link::newestReportStays()
{
    QFETCH(QByteArray, first);
    QFETCH(QByteArray, second);
    QFETCH(int, delay);
    QFETCH(QStringList, expected);

    PtyDevice device;
    Panel panel;
    QVERIFY(panel.connectTo(device));
    QTRY_VERIFY(panel.enabled("fastNearFocus") && panel->zoomMinMm > 0 && panel->currentFocus >= 0);
    device.detachDevice();
    panel->keepAlive()->pause();
    QTest::qWait(900);   // a ping already on its way has been answered

    device.send(first);
    if (!second.isEmpty())
        QTimer::singleShot(delay, &device, [&device, second] { device.send(second); });
    // Past every wait the two reports started, and then some: what is
    // shown now is shown for good (nothing else comes from the device).
    QTest::qWait(600);
    const QString wrong = panel.mismatch(expected);
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
}

// Once the firmware is refused, nothing the device still sends brings it
// into service behind the warning: not the keep-alive, not the controls,
// not the read-outs; and the status says which firmware was refused.
void tst_Link::refusalIsFinal()
{
    PtyDevice device;
    Panel panel;
    QVERIFY(panel.connectTo(device));
    QTRY_COMPARE(panel.text("focusVal"), QString::number(panel->currentFocus));
    const QString focusShown = panel.text("focusVal");

    // Reconnect, as "Connect to..." and Apply do, to a device whose
    // firmware is too old; it goes on answering pings and AF queries.
    DeviceOptions old;
    old.firmware = QStringLiteral("1.3.9");
    device.attachDevice(old);
    bool sawBox = false;
    bool inService = true;
    QString firmware;
    bool connected = true;
    QTimer look;
    connect(&look, &QTimer::timeout, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || box->text() != QLatin1String("Please update the firmware!") || sawBox)
            return;
        sawBox = true;
        look.stop();
        // Reports keep arriving while the operator reads the warning.
        device.clearReceived();
        for (int ms : {0, 400, 900})
            QTimer::singleShot(ms, &device, [&device] { device.send("AF=1\r\nFocus=321\r\nIS=1\r\n"); });
        QTest::qWait(2000);   // over two keep-alive periods
        inService = device.received().contains("ping\r") || device.received().contains("isAF\r")
            || !panel->keepAlive()->isPaused() || panel.enabled("irisSlider") || panel.enabled("focusSlider")
            || panel.text("focusVal") != focusShown;
        const control::Status status = panel->status();
        firmware = status.firmware;
        connected = status.connected;
        box->button(QMessageBox::Ok)->click();
    });
    look.start(20);
    panel.find<QAction>("actionSetIP")->trigger();
    panel.find<QAbstractButton>("applyButton")->click();
    QTRY_VERIFY_WITH_TIMEOUT(sawBox, 10000);
    QTRY_COMPARE(panel.exits, QList<int>{0});
    QVERIFY(!inService);
    QCOMPARE(firmware, QStringLiteral("1.3.9"));
    QVERIFY(!connected);
}

void tst_Link::floodOfReports()
{
    PtyDevice device;
    Panel panel;
    QVERIFY(panel.connectTo(device));
    device.detachDevice();
    QTest::qWait(500);
    const qint64 before = residentKiB();
    QByteArray burst;
    for (int i = 1; i <= 200; ++i)
        burst += "Zoom=" + QByteArray::number(i % 50) + "\r\nFocus=" + QByteArray::number(i) + "\r\nIris=5.6\r\n";
    int ticks = 0;
    qint64 peak = 0;
    {
        FullSpeedWriter writer(device.port()->masterDescriptor(), burst, 5000, "Focus=4321\r\nZoom=77\r\n");
        peak = peakResidentUntil([&] { return writer.finished(); }, &ticks);
    }
    VERIFY_BOUNDED_GROWTH(before, peak);
    QVERIFY2(ticks > 20, qPrintable(QString::number(ticks)));   // the event loop kept turning
    QTRY_COMPARE_WITH_TIMEOUT(panel.text("zoomVal"), QStringLiteral("77"), 10000);
    QTRY_COMPARE(panel.text("focusVal"), QStringLiteral("4321"));
    QVERIFY(panel.exits.isEmpty());
}

void tst_Link::endlessLine()
{
    PtyDevice device;
    Panel panel;
    QVERIFY(panel.connectTo(device));
    device.detachDevice();
    QTest::qWait(500);
    const qint64 before = residentKiB();
    qint64 peak = 0;
    {
        // Three seconds of noise without a line feed, then a report: the
        // port's capped buffer fills with no line end in it, and must still
        // be emptied for the report to get through. (That the unfinished
        // line itself is capped is checked on the line reader alone.)
        FullSpeedWriter writer(device.port()->masterDescriptor(), QByteArray(16 * 1024, 'x'), 3000,
                               "\r\nZoom=7\r\n");
        peak = peakResidentUntil([&] { return writer.finished(); });
    }
    VERIFY_BOUNDED_GROWTH(before, peak);
    QTRY_COMPARE(panel.text("zoomVal"), QStringLiteral("7"));
}

QTEST_MAIN(tst_Link)
#include "tst_link.moc"
