// The link end to end over a real pseudo-terminal: handshake, keep-alive,
// time-outs, reconnecting, unplugging and floods.
#include "modalanswerer.h"
#include "panel.h"
#include "sim/ptyport.h"
#include "testsettings.h"

#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QProgressDialog>
#include <QStatusBar>
#include <QtTest>

class tst_Link : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void handshake();
    void silentDevice();
    void portThatCannotOpen();
    void stopThenLateReply();
    void reconnectKeepsOneWorker();
    void unplugAndReconnect();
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
    QCOMPARE(panel.text("statusInfoLabel"), QStringLiteral("ZEKA VX-40 v.2.0.3 (BL1)  @") + device.portName());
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
    QVERIFY(!panel->findChild<QProgressDialog *>()->isVisible());
    QVERIFY(!panel.enabled("irisSlider"));
    QVERIFY(panel->port()->isOpen());
    QVERIFY(!panel->keepAlive());
    QCOMPARE(device.received(), QByteArray("\rver\r"));
}

void tst_Link::portThatCannotOpen()
{
    Panel panel(QStringLiteral("/nonexistent/ttyVX40"));
    ModalAnswerer answerer;
    answerer.start({ModalAnswerer::click(), ModalAnswerer::click()});
    panel.showAndApply();
    QCOMPARE(answerer.seen().size(), 1);   // the "Error" box came at once
    QVERIFY(answerer.seen().first().startsWith(QLatin1String("Error|")));
    QCOMPARE(panel->statusBar()->currentMessage(), QStringLiteral("Configure error"));
    QTRY_COMPARE_WITH_TIMEOUT(answerer.seen().size(), 2, 8000);
    QVERIFY(answerer.seen().last().startsWith(QLatin1String("Connecting Error|")));
}

void tst_Link::stopThenLateReply()
{
    PtyDevice device;   // nobody answers until the test does
    Panel panel(device.portName());
    ModalAnswerer answerer;
    panel.showAndApply();
    QTRY_VERIFY(device.received().contains("ver\r"));
    panel->findChild<QProgressDialog *>()->cancel();   // "Stop"
    QVERIFY(!panel->findChild<QProgressDialog *>()->isVisible());
    QTest::qWait(100);
    QVERIFY(answerer.seen().isEmpty());
    QVERIFY(!panel.enabled("irisSlider"));

    device.send("ZEKA VX-40=2.0.3 \r\n");
    QTRY_VERIFY(panel->keepAlive());
    QTRY_VERIFY(panel.enabled("irisSlider"));
    QTRY_VERIFY(device.received().contains("getNAME\r"));
    QTRY_VERIFY(device.received().contains("ping\r"));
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

    // The device is back, on a new port: "Connect to..." brings the link back.
    PtyDevice again;
    again.attachDevice();
    auto *list = panel.find<QComboBox>("serialPortInfoListBox");
    list->insertItem(0, again.portName());
    list->setCurrentIndex(0);
    panel.find<QAction>("actionSetIP")->trigger();
    panel.find<QAbstractButton>("applyButton")->click();
    QTRY_VERIFY(panel->port()->isOpen());
    QTRY_VERIFY_WITH_TIMEOUT(panel.enabled("irisSlider"), 8000);
    QVERIFY(panel->statusBar()->currentMessage().isEmpty());
    QTRY_VERIFY(again.received().contains("ping\r"));
}

void tst_Link::floodOfReports()
{
    PtyDevice device;
    Panel panel;
    QVERIFY(panel.connectTo(device));
    device.detachDevice();
    // Focus reports every few milliseconds, far faster than the 100 ms wait
    // that each one starts: the handling must stay bounded and catch up.
    for (int i = 1; i <= 150; ++i) {
        device.send(QByteArray("Focus=") + QByteArray::number(i) + "\r\n");
        QTest::qWait(2);
    }
    device.send("AF=1\r\nZoom=77\r\n");
    QTRY_COMPARE_WITH_TIMEOUT(panel.text("zoomVal"), QStringLiteral("77"), 20000);
    QVERIFY(panel.exits.isEmpty());
}

void tst_Link::endlessLine()
{
    PtyDevice device;
    Panel panel;
    QVERIFY(panel.connectTo(device));
    device.detachDevice();
    const QByteArray noise(16 * 1024, 'x');
    for (int i = 0; i < 64; ++i) {   // 1 MiB without a line feed
        device.send(noise);
        QVERIFY(panel->port()->bytesAvailable() <= 96 * 1024);
    }
    device.send("\r\nZoom=7\r\n");
    QTRY_COMPARE(panel.text("zoomVal"), QStringLiteral("7"));
}

QTEST_MAIN(tst_Link)
#include "tst_link.moc"
