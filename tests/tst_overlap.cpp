// Reports that overlap: a report handled inside the wait of an older one,
// reports nested three deep, a preset waiting while reports overlap, replies
// after a refused firmware, and the boot-loader version across reconnects.
// Everything reaches the panel through a real pseudo-terminal.
#include "control/status.h"
#include "panel.h"
#include "testsettings.h"

#include <QAction>
#include <QJsonObject>
#include <QLabel>
#include <QProgressDialog>
#include <QSettings>
#include <QtTest>

namespace {
// What the device sends after the first report: ms after it, and the bytes.
struct Later
{
    int ms;
    QByteArray bytes;
};
using Script = QVector<Later>;
} // namespace
Q_DECLARE_METATYPE(Script)
namespace {


// Connected to the simulated device, which then falls silent: from here on
// the test alone speaks for the device.
bool connectThenSpeakByHand(Panel &panel, PtyDevice &device)
{
    // Settled: the lens described and its focus shown, so that nothing the
    // simulated device still had to say is cut off by detaching it.
    if (!panel.connectTo(device)
        || !QTest::qWaitFor(
            [&] { return panel.enabled("fastNearFocus") && panel->zoomMinMm > 0 && panel->currentFocus >= 0; }, 5000))
        return false;
    device.detachDevice();
    panel->keepAlive()->pause();
    QTest::qWait(900);   // a ping already on its way has been answered
    return true;
}

void play(PtyDevice &device, const Script &script)
{
    for (const Later &later : script)
        QTimer::singleShot(later.ms, &device, [&device, bytes = later.bytes] { device.send(bytes); });
}
} // namespace

class tst_Overlap : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void newestStays_data();
    void newestStays();
    void presetWaitSeesNewest_data();
    void presetWaitSeesNewest();
    void repliesAfterRefusal_data();
    void repliesAfterRefusal();
    void refusalOnReconnectNamesNoOtherDevice();
    void bootLoaderAcrossReconnects_data();
    void bootLoaderAcrossReconnects();

private:
    std::unique_ptr<TestSettings> settings;
};

void tst_Overlap::initTestCase()
{
    settings = std::make_unique<TestSettings>();
}

// The first report is sent at 0 ms, the rest as scripted; 700 ms after the
// last one, what the window and the status say is what the device said last.
void tst_Overlap::newestStays_data()
{
    QTest::addColumn<Script>("script");
    QTest::addColumn<QStringList>("expected");

    const QByteArray current = "Current=20,100,5.6\r\n";
    for (int delay : {10, 30, 60}) {
        const auto row = [delay](const char *kind) -> QTestData & {
            return QTest::addRow("%s %d ms apart", kind, delay);
        };
        row("IS") << Script{{0, current + "IS=1\r\n"}, {delay, "IS=0\r\n"}}
                  << QStringList{"checkBoxIS.enabled=false"};
        row("ISactive") << Script{{0, current + "ISactive=0\r\n"}, {delay, "ISactive=1\r\n"}}
                        << QStringList{"checkBoxIS.checked=true", "status.stabiliser=true"};
        row("version reply with a focus report")
            << Script{{0, "ZEKA VX-40=2.0.3 \r\nFocus=100\r\n"}, {delay, "Focus=200\r\n"}}
            << QStringList{"focusVal=200", "focusSlider.value=200", "status.focus=200"};
        // The device loses the lens while a focus report waits for its AF
        // answer: the older report, resuming, must not bring the lens back.
        row("nolensfound in a focus wait") << Script{{0, "Focus=100\r\n"}, {delay, "nolensfound\r\n"}}
                                           << QStringList{"focusVal=N/A", "lensInfoLabel=Lens: N/A ",
                                                          "irisSlider.enabled=false",
                                                          "fastNearFocus.enabled=false", "status.lens=null"};
        row("nolensfound in a Current wait") << Script{{0, current}, {delay, "nolensfound\r\n"}}
                                             << QStringList{"irisVal=N/A", "lensInfoLabel=Lens: N/A ",
                                                            "irisSlider.enabled=false"};
        // Lens facts that share a chunk with a position are written after
        // its focus wait: the newer ones must stay.
        row("fRange") << Script{{0, current + "fRange=0,1000\r\n"}, {delay, "fRange=0,500\r\n"}}
                      << QStringList{"label_18=500", "focusSlider.maximum=500"};
        row("aRange") << Script{{0, current + "aRange=3.5,22.0\r\n"}, {delay, "aRange=5.6,16.0\r\n"}}
                      << QStringList{"pushButtonOpen=f/5.6", "pushButtonClose=f/16"};
        row("zRange") << Script{{0, current + "zRange=18,55\r\n"}, {delay, "zRange=50,50\r\n"}}
                      << QStringList{"label_7=50mm", "label_8=50mm"};
        row("Name") << Script{{0, current + "Name=old\r\n"}, {delay, "Name=new\r\n"}}
                    << QStringList{"linkLabel=LC Name: <b>NEW<b>", "status.name=new"};
        row("BL") << Script{{0, current + "BL=3\r\n"}, {delay, "BL=4\r\n"}}
                  << QStringList{"statusInfoLabel=ZEKA VX-40 v.2.0.3 (BL4)  @"};
    }
    // Three levels of nesting, and a fourth report turned away at the depth
    // limit and handled later.
    QTest::newRow("focus nested three deep") << Script{{0, "Focus=100\r\n"}, {30, "Focus=200\r\n"},
                                                       {60, "Focus=300\r\n"}, {90, "Focus=400\r\n"}}
                                             << QStringList{"focusVal=400", "focusSlider.value=400",
                                                            "status.focus=400"};
    QTest::newRow("Current nested three deep")
        << Script{{0, "Current=20,100,5.6\r\n"}, {30, "Current=25,200,8.0\r\n"}, {60, "Current=30,300,11.0\r\n"},
                  {90, "Current=35,400,16.0\r\n"}}
        << QStringList{"zoomVal=35", "focusVal=400", "irisVal=f/16", "status.zoom=35", "status.focus=400",
                       "status.aperture=16"};
    QTest::newRow("AF nested three deep")
        << Script{{0, "Focus=100\r\nAF=1\r\n"}, {10, "Focus=200\r\nAF=0\r\n"}, {30, "Focus=300\r\nAF=1\r\n"},
                  {60, "AF=0\r\n"}}
        << QStringList{"focusVal=Manual", "focusSlider.enabled=false", "status.autofocus=false"};
    // Two reports turned away at the depth limit wait in the port together:
    // the newer of them is what the device said last.
    QTest::newRow("two reports past the depth limit")
        << Script{{0, "Focus=100\r\n"}, {20, "Focus=200\r\n"}, {40, "Focus=300\r\n"}, {60, "Focus=400\r\n"},
                  {80, "Focus=500\r\n"}}
        << QStringList{"focusVal=500", "status.focus=500"};

    // Chunks of ordinary size are recognised as they came; a backlog is
    // thinned to its newest report of each kind.
    const auto zooms = [](int lines) {
        QByteArray bytes;
        for (int i = 1; i <= lines; ++i)
            bytes += "Zoom=" + QByteArray::number(i) + "\r\n";
        return bytes;
    };
    QTest::newRow("16 lines") << Script{{0, zooms(16)}} << QStringList{"zoomVal=1"};
    QTest::newRow("17 lines") << Script{{0, zooms(17)}} << QStringList{"zoomVal=17"};
    QTest::newRow("line split over two reads") << Script{{0, "Zoo"}, {30, "m=7\r\n"}} << QStringList{"zoomVal=7"};
    QTest::newRow("empty line") << Script{{0, "\r\n"}, {30, "Zoom=9\r\n"}} << QStringList{"zoomVal=9"};
    // Extremes: a number that does not convert counts as 0.
    QTest::newRow("INT_MIN focus") << Script{{0, "Focus=-2147483648\r\n"}}
                                   << QStringList{"focusVal=-2147483648", "focusSlider.value=0"};
    QTest::newRow("2^31 zoom") << Script{{0, "Zoom=2147483648\r\n"}} << QStringList{"zoomVal=0", "status.zoom=0"};
    QTest::newRow("2^31 in Current") << Script{{0, "Current=2147483648,2147483648,5.6\r\n"}}
                                     << QStringList{"zoomVal=0", "focusVal=0", "status.focus=0", "irisVal=f/5.6"};
    QTest::newRow("NaN iris") << Script{{0, "Iris=nan\r\n"}} << QStringList{"irisVal=f/nan", "status.aperture=null"};
}

void tst_Overlap::newestStays()
{
    QFETCH(Script, script);
    QFETCH(QStringList, expected);
    PtyDevice device;
    Panel panel;
    QVERIFY(connectThenSpeakByHand(panel, device));
    for (QString &check : expected) {
        if (check.startsWith(QLatin1String("statusInfoLabel=")))
            check += device.portName();
    }
    play(device, script);
    QTest::qWait(script.last().ms + 700);
    const QString wrong = panel.mismatch(expected);
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
    QVERIFY(panel.exits.isEmpty());
}

// Preset "1" (focus 200) applied while focus reports overlap: the wait ends
// when the newest report is the target, and only then.
void tst_Overlap::presetWaitSeesNewest_data()
{
    QTest::addColumn<Script>("script");   // sent when "setFocus2=200" arrives
    QTest::addColumn<bool>("reached");    // the preset is over after the script

    QTest::newRow("target is the newer") << Script{{0, "Focus=150\r\n"}, {30, "Focus=200\r\n"}} << true;
    QTest::newRow("target is the older") << Script{{0, "Focus=200\r\n"}, {30, "Focus=150\r\n"}} << false;
    QTest::newRow("three deep, target last")
        << Script{{0, "Focus=120\r\n"}, {30, "Focus=160\r\n"}, {60, "Focus=200\r\n"}} << true;
    QTest::newRow("three deep, target in the middle")
        << Script{{0, "Focus=120\r\n"}, {30, "Focus=200\r\n"}, {60, "Focus=230\r\n"}} << false;
}

void tst_Overlap::presetWaitSeesNewest()
{
    QFETCH(Script, script);
    QFETCH(bool, reached);
    {
        QSettings store(settings->presetFile(), QSettings::IniFormat);
        store.clear();
        store.setValue(QStringLiteral("1"), QStringLiteral("30,200,8"));
    }
    PtyDevice device;
    Panel panel;
    QVERIFY(connectThenSpeakByHand(panel, device));
    connect(&device, &PtyDevice::bytesReceived, &device, [&](const QByteArray &bytes) {
        if (bytes.contains("setFocus2=200\r"))
            play(device, script);
    });
    // The preset's wait runs nested in whatever waits here: what is seen
    // after the script is looked at from a timer, which then lets the lens
    // arrive if it has not.
    bool finishedEarly = true;
    bool progressShown = false;
    QString focusShown;
    QTimer::singleShot(script.last().ms + 800, &device, [&] {
        finishedEarly = device.receivedCommands().contains("setAper=8\r");
        progressShown = panel.visibleProgress() != nullptr;
        focusShown = panel.text("focusVal");
        if (!finishedEarly)
            device.send("Focus=200\r\n");
    });
    device.clearReceived();
    QMetaObject::invokeMethod(panel.get(), "loadSetPointNow1", Qt::QueuedConnection);
    QTRY_VERIFY(device.received().contains("setFocus2=200\r"));
    QTRY_VERIFY(!focusShown.isEmpty());
    QCOMPARE(finishedEarly, reached);
    QCOMPARE(progressShown, !reached);
    if (!reached)
        QVERIFY(focusShown != QLatin1String("200"));
    QTRY_VERIFY(device.receivedCommands().endsWith("setAper=8\r"));
    QTRY_VERIFY(!panel.visibleProgress());
    QCOMPARE(panel.text("focusVal"), QStringLiteral("200"));
}

// A version reply that is refused, then more replies while the warning is
// open: nothing changes and nothing goes out, and the status names the
// refused firmware.
void tst_Overlap::repliesAfterRefusal_data()
{
    QTest::addColumn<Script>("after");   // sent once the warning is open

    QTest::newRow("a second, accepted version reply") << Script{{0, "ZEKA VX-40=2.0.3 \r\n"}};
    QTest::newRow("version and position in one read") << Script{{0, "ZEKA VX-40=2.0.3 \r\nFocus=321\r\n"}};
    QTest::newRow("AF, IS and a position") << Script{{0, "AF=1\r\nIS=1\r\nISactive=1\r\n"}, {100, "Focus=321\r\n"}};
    QTest::newRow("no lens") << Script{{0, "nolensfound\r\n"}};
    QTest::newRow("BL") << Script{{0, "BL=9\r\n"}};
    Script flood;
    for (int i = 0; i < 60; ++i)
        flood << Later{i * 5, "Focus=" + QByteArray::number(i) + "\r\nCurrent=30," + QByteArray::number(i)
                                  + ",8.0\r\nzRange=50,50\r\n"};
    QTest::newRow("a flood of positions") << flood;
}

void tst_Overlap::repliesAfterRefusal()
{
    QFETCH(Script, after);
    PtyDevice device;
    Panel panel;
    QVERIFY(connectThenSpeakByHand(panel, device));
    const QStringList names{"focusVal", "zoomVal", "irisVal", "statusInfoLabel", "lensInfoLabel", "linkLabel"};
    QStringList shown;
    for (const QString &name : names)
        shown << panel.text(qPrintable(name));

    bool sawBox = false;
    QString wrong;
    QTimer look;
    connect(&look, &QTimer::timeout, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || box->text() != QLatin1String("Please update the firmware!") || sawBox)
            return;
        sawBox = true;
        look.stop();
        const QString refusedVersion = panel.text("statusInfoLabel");
        device.clearReceived();
        play(device, after);
        QTest::qWait(after.last().ms + 1800);   // over two keep-alive periods
        QStringList now;
        for (const QString &name : names)
            now << panel.text(qPrintable(name));
        const control::Status status = panel->status();
        if (!device.received().isEmpty())
            wrong = QStringLiteral("sent ") + QString::fromLatin1(device.received());
        else if (panel.enabled("irisSlider") || panel.enabled("focusSlider") || panel.enabled("fastNearFocus"))
            wrong = QStringLiteral("controls enabled");
        else if (!panel->keepAlive()->isPaused())
            wrong = QStringLiteral("keep-alive running");
        else if (panel.text("statusInfoLabel") != refusedVersion)
            wrong = QStringLiteral("status bar: ") + panel.text("statusInfoLabel");
        else if (now.mid(0, 3) != shown.mid(0, 3))
            wrong = QStringLiteral("read-outs: ") + now.join(QLatin1Char('|'));
        else if (status.firmware != QLatin1String("1.3.9") || status.connected)
            wrong = QStringLiteral("status: ") + status.firmware;
        box->button(QMessageBox::Ok)->click();
    });
    look.start(20);
    device.send("ZEKA VX-40=1.3.9 \r\n");
    QTRY_VERIFY_WITH_TIMEOUT(sawBox, 5000);
    QTRY_COMPARE(panel.exits, QList<int>{0});
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
    // No second warning came for the replies after the first.
    QTest::qWait(300);
    QVERIFY(!qobject_cast<QMessageBox *>(QApplication::activeModalWidget()));
    QCOMPARE(panel.exits, QList<int>{0});
}

// "Connect to..." and Apply from a connected device to one whose firmware
// is refused: while the warning is open, the status describes the refused
// device, not the one before it, whose name the refused one never said.
void tst_Overlap::refusalOnReconnectNamesNoOtherDevice()
{
    PtyDevice device;
    Panel panel;
    QVERIFY(panel.connectTo(device));
    QTRY_COMPARE(panel->status().name, QStringLiteral("VX40"));
    DeviceOptions old;
    old.firmware = QStringLiteral("1.3.9");
    old.name = QStringLiteral("OLDBOX");
    device.attachDevice(old);
    bool sawBox = false;
    control::Status during;
    QTimer look;
    connect(&look, &QTimer::timeout, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || box->text() != QLatin1String("Please update the firmware!") || sawBox)
            return;
        sawBox = true;
        look.stop();
        during = panel->status();
        box->button(QMessageBox::Ok)->click();
    });
    look.start(20);
    panel.find<QAction>("actionSetIP")->trigger();
    panel.find<QAbstractButton>("applyButton")->click();
    QTRY_VERIFY_WITH_TIMEOUT(sawBox, 10000);
    QCOMPARE(during.firmware, QStringLiteral("1.3.9"));
    QVERIFY(!during.connected);
    QVERIFY2(during.name != QLatin1String("VX40"), "the status names the device before the refused one");
}

// Devices with different boot loaders, one after the other on "Connect
// to..." and Apply: the status bar never shows a boot-loader version the
// device in service has not reported. "" is a device that does not answer
// "blver".
void tst_Overlap::bootLoaderAcrossReconnects_data()
{
    QTest::addColumn<QStringList>("bootLoaders");
    QTest::addColumn<QStringList>("shown");   // the boot-loader part once settled

    QTest::newRow("2, 7, 255") << QStringList{"2", "7", "255"} << QStringList{" (BL2)", " (BL7)", " (BL1)"};
    QTest::newRow("2, unknown, 3") << QStringList{"2", "", "3"} << QStringList{" (BL2)", "", " (BL3)"};
    QTest::newRow("255, unknown") << QStringList{"255", ""} << QStringList{" (BL1)", ""};
}

void tst_Overlap::bootLoaderAcrossReconnects()
{
    QFETCH(QStringList, bootLoaders);
    QFETCH(QStringList, shown);
    PtyDevice device;
    Panel panel(device.portName());
    // Every text the status bar's version label takes.
    QStringList texts;
    QTimer sample;
    connect(&sample, &QTimer::timeout, [&] {
        const QString text = panel.text("statusInfoLabel");
        if (texts.isEmpty() || texts.last() != text)
            texts << text;
    });
    sample.start(2);
    for (int i = 0; i < bootLoaders.size(); ++i) {
        const QString expected = QStringLiteral("ZEKA VX-40 v.2.0.3%1  @%2").arg(shown.at(i), device.portName());
        if (bootLoaders.at(i).isEmpty()) {
            device.detachDevice();
            connect(&device, &PtyDevice::bytesReceived, &device, [&device](const QByteArray &bytes) {
                if (bytes.endsWith("ver\r") && !bytes.endsWith("blver\r"))
                    device.send("ZEKA VX-40=2.0.3 \r\n");
                else if (bytes.contains("ping\r"))
                    device.send("zRange=18,55\r\naRange=3.5,22.0\r\n");
            });
        } else {
            device.disconnect(&device);
            DeviceOptions options;
            options.bootLoaderVersion = bootLoaders.at(i);
            device.attachDevice(options);
        }
        device.clearReceived();
        const QString before = panel.text("statusInfoLabel");
        texts.clear();
        panel->show();
        panel.find<QAction>("actionSetIP")->trigger();
        panel.find<QAbstractButton>("applyButton")->click();
        QTRY_VERIFY_WITH_TIMEOUT(device.received().contains("getNAME\r"), 8000);
        QTRY_COMPARE(panel.text("statusInfoLabel"), expected);
        QTest::qWait(1000);   // a late reply would have come by now
        QCOMPARE(panel.text("statusInfoLabel"), expected);
        // Once it changed for this connection, the label named no other
        // boot loader.
        while (!texts.isEmpty() && texts.first() == before)
            texts.removeFirst();
        for (const QString &text : qAsConst(texts)) {
            if (!text.contains(QLatin1String("(BL")))
                continue;
            QVERIFY2(shown.at(i).isEmpty() ? false : text.contains(shown.at(i)),
                     qPrintable(QStringLiteral("connection %1 showed %2").arg(i).arg(text)));
        }
    }
}

QTEST_MAIN(tst_Overlap)
#include "tst_overlap.moc"
