// The service functions end to end over a real pseudo-terminal: device name,
// about box, free-form command, restart and the hidden hardware dialog.
#include "app/maker.h"
#include "modalanswerer.h"
#include "panel.h"
#include "service/masterdlg.h"
#include "testsettings.h"

#include <QAction>
#include <QLineEdit>
#include <QRegularExpression>
#include <QToolButton>
#include <QtTest>

// Registering the type lets ModalAnswerer::Action serve as a QTest column type.
Q_DECLARE_METATYPE(ModalAnswerer::Action)

namespace {

// This is the link label the panel shows once the simulated device has answered the name query,
// and inService waits for exactly this text.
const QString deviceName = QStringLiteral("LC Name: <b>VX40<b>");
// The box strings are the expected entries of answerer.seen(): a title and a text separated by
// '|'.
const QString nameBox = QStringLiteral("VX-40 Name|VX-40 Name");
const QString nameTooLong = QStringLiteral("Name Error|VX-40 name should be not more than 7 symbols");
const QString hwRefused = QStringLiteral("Error|HW version should be <255");
const QString snRefused = QStringLiteral("Error|SN wersion should be in range 15000-65535");

// Connects to a simulated VX-40 and waits until the handshake's name query
// has been answered, then forgets the handshake's bytes.
bool inService(Panel &panel, PtyDevice &device)
{
    // If the connection cannot be made, there is no handshake to wait for.
    if (!panel.connectTo(device))
        return false;
    // The 5 s wait returns false on timeout, so the caller's QVERIFY reports the failure instead
    // of the test hanging.
    if (!QTest::qWaitFor([&] { return panel.text("linkLabel") == deviceName; }, 5000))
        return false;
    // Clearing here means later comparisons see only the bytes that the test itself causes.
    device.clearReceived();
    return true;
}

// What the panel has written since the last clear: a marker command goes out
// now, and once it is on the line everything sent before it is there too.
QByteArray written(Panel &panel, PtyDevice &device)
{
    static const QByteArray marker("marker\r");
    // The marker goes through the panel's own send path, so it queues behind every command sent
    // before it.
    panel->sendCommand(QString::fromLatin1(marker));
    if (!QTest::qWaitFor([&] { return device.received().contains(marker); }, 5000))
        return "(marker never arrived)";
    const QByteArray all = device.receivedCommands();
    // Cutting at the marker drops the marker itself and anything sent after it.
    return all.left(all.indexOf(marker));
}

QLineEdit *dialogField(Panel &panel, const char *name)
{
    return panel->hardwareDialog()->findChild<QLineEdit *>(QString::fromLatin1(name));
}

// Opens the hardware dialog and waits until its queries are answered: the
// last one, "ver", is a handshake of its own and ends with a name query.
bool openHardwareDialog(Panel &panel, PtyDevice &device)
{
    // The slot is called by name through the meta-object, and the call fails if no such invokable
    // exists. A null hardwareDialog() afterwards also counts as failure.
    if (!QMetaObject::invokeMethod(panel.get(), "showMasterDialog") || !panel->hardwareDialog())
        return false;
    const bool answered = QTest::qWaitFor(
        [&] {
            // Waits until blEdit shows the boot loader "2" and a getNAME appears later than the
            // first "ver\r", which is the end of the dialog's own handshake.
            return dialogField(panel, "blEdit")->text() == QLatin1String("2")
                && device.received().indexOf("getNAME\r") > device.received().indexOf("ver\r");
        },
        5000);
    device.clearReceived();
    return answered;
}

} // namespace

// Each test builds its own PtyDevice and Panel, so no connection state carries over between rows.
// The TestSettings object is created once and kept for the whole run.
class tst_Service : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void name_data();
    void name();
    void about_data();
    void about();
    void apiCommand_data();
    void apiCommand();
    void restartComesBack();
    void hardwareDialogNeedsConnectionAttempt();
    void hardwareDialogShowsDevice();
    void hardwareWrite_data();
    void hardwareWrite();
    void hardwareWriteSendsWhatWasChecked();
    void hardwareDialogStartsAfreshOnReconnect();

private:
    std::unique_ptr<TestSettings> settings;
};

void tst_Service::initTestCase()
{
    settings = std::make_unique<TestSettings>();
}

// Names longer than 7 characters are cut to 7 after a warning box, and an empty name is sent as
// seven blanks. The label shows the name in upper case with markup escaped, while an empty or
// blank name shows app::makerDomain(). Cancelling sends nothing.
void tst_Service::name_data()
{
    QTest::addColumn<ModalAnswerer::Action>("answer");
    QTest::addColumn<bool>("warned");
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<QString>("label");

    QTest::newRow("seven characters") << ModalAnswerer::enterText("ABCDEFG") << false
                                      << QByteArray("setNAME=ABCDEFG\r") << "LC Name: <b>ABCDEFG<b>";
    QTest::newRow("eight characters") << ModalAnswerer::enterText("ABCDEFGH") << true
                                      << QByteArray("setNAME=ABCDEFG\r") << "LC Name: <b>ABCDEFG<b>";
    QTest::newRow("empty") << ModalAnswerer::enterText(QString()) << false << QByteArray("setNAME=       \r")
                           << app::makerDomain();
    QTest::newRow("blanks only") << ModalAnswerer::enterText("   ") << false << QByteArray("setNAME=   \r")
                                 << app::makerDomain();
    QTest::newRow("lower case") << ModalAnswerer::enterText("cam1") << false << QByteArray("setNAME=cam1\r")
                                << "LC Name: <b>CAM1<b>";
    QTest::newRow("markup") << ModalAnswerer::enterText("a<br>b") << false << QByteArray("setNAME=a<br>b\r")
                            << "LC Name: <b>A&lt;BR&gt;B<b>";
    QTest::newRow("cancel") << ModalAnswerer::reject() << false << QByteArray() << deviceName;
}

void tst_Service::name()
{
    QFETCH(ModalAnswerer::Action, answer);
    QFETCH(bool, warned);
    QFETCH(QByteArray, sent);
    QFETCH(QString, label);

    PtyDevice device;
    Panel panel;
    QVERIFY(inService(panel, device));
    ModalAnswerer answerer;
    // The first action answers the name box, and the click closes the "too long" warning when one
    // appears.
    answerer.start({answer, ModalAnswerer::click()});
    panel.find<QAction>("actionSet_a_name")->trigger();

    const QStringList boxes = warned ? QStringList{nameBox, nameTooLong} : QStringList{nameBox};
    QCOMPARE(answerer.seen(), boxes);
    QCOMPARE(written(panel, device), sent);
    QCOMPARE(panel.text("linkLabel"), label);
    // The keep-alive must not be left paused once the name dialog is over.
    QVERIFY(!panel->keepAlive()->isPaused());
}

// A connected panel sends getSN, getHW and getDist (with no carriage return) before showing the
// box. A panel that never connected shows N/A everywhere, and its portName stays N/A.
void tst_Service::about_data()
{
    QTest::addColumn<bool>("connected");
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<QString>("identity");   // "{port}": the pseudo-terminal's name
    QTest::addColumn<QString>("portAfter");

    QTest::newRow("simulated device")
        << true << QByteArray("getSN\rgetHW\rgetDist")
        << "Hardware version: 3<br>Firmware version: 2.0.3<br>S/N: 15321<br>Serial Port: {port}" << "{port}";
    QTest::newRow("never connected")
        << false << QByteArray()
        << "Hardware version: N/A<br>Firmware version: N/A<br>S/N: N/A<br>Serial Port: N/A" << "N/A";
}

void tst_Service::about()
{
    QFETCH(bool, connected);
    QFETCH(QByteArray, sent);
    QFETCH(QString, identity);
    QFETCH(QString, portAfter);

    PtyDevice device;
    Panel panel;
    if (connected)
        QVERIFY(inService(panel, device));
    // The pseudo-terminal's name is only known at run time, so it is filled in here.
    identity.replace(QLatin1String("{port}"), device.portName());
    portAfter.replace(QLatin1String("{port}"), device.portName());

    ModalAnswerer answerer;
    answerer.start({ModalAnswerer::click()});
    panel.find<QAction>("actionAbout_ZEKA_Ethernet_Pan_n_Tilt")->trigger();

    if (connected)
        QCOMPARE(written(panel, device), sent);
    QCOMPARE(answerer.seen().size(), 1);
    // The pattern fixes the heading and the form of the build date (three-letter month, day,
    // four-digit year) without fixing the date itself. The identity part is escaped, so it is
    // matched literally.
    const QRegularExpression box(
        QStringLiteral("^About\\|<b>ZEKA RS-232 Lens Controller \\(for EF/EF-S Lens\\)</b><br>"
                       "Version 1\\.3\\.15 \\([A-Z][a-z]{2} \\d{1,2} \\d{4}\\)<br><br>")
        + QRegularExpression::escape(identity) + QLatin1Char('$'));
    QVERIFY2(box.match(answerer.seen().first()).hasMatch(), qPrintable(answerer.seen().first()));
    QCOMPARE(panel->portName, portAfter);
}

// An empty or cancelled command sends nothing, so the serial number stays empty and the dialog
// shows "n/a". The getSN reply reaches both the panel and the hardware dialog.
void tst_Service::apiCommand_data()
{
    QTest::addColumn<ModalAnswerer::Action>("answer");
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<QString>("serialNumber");
    QTest::addColumn<QString>("dialogSerial");

    QTest::newRow("empty") << ModalAnswerer::enterText(QString()) << QByteArray() << QString() << "n/a";
    QTest::newRow("cancel") << ModalAnswerer::reject() << QByteArray() << QString() << "n/a";
    QTest::newRow("getSN") << ModalAnswerer::enterText("getSN") << QByteArray("getSN\r") << "15321" << "15321";
}

void tst_Service::apiCommand()
{
    QFETCH(ModalAnswerer::Action, answer);
    QFETCH(QByteArray, sent);
    QFETCH(QString, serialNumber);
    QFETCH(QString, dialogSerial);

    PtyDevice device;
    Panel panel;
    QVERIFY(inService(panel, device));
    ModalAnswerer answerer;
    answerer.start({answer});
    panel.find<QAction>("actionRun_API_Command")->trigger();

    QCOMPARE(answerer.seen(), QStringList{QStringLiteral("API Command|CMD")});
    QCOMPARE(written(panel, device), sent);
    // The reply arrives asynchronously, so the check retries until it matches or times out.
    QTRY_COMPARE(panel->serialNumber, serialNumber);
    QCOMPARE(panel->hardwareDialog()->snText, dialogSerial);
    QCOMPARE(dialogField(panel, "snEdit")->text(), dialogSerial);
}

void tst_Service::restartComesBack()
{
    PtyDevice device;
    Panel panel;
    QVERIFY(inService(panel, device));
    panel.find<QAction>("actionReboot")->trigger();
    QCOMPARE(written(panel, device), QByteArray("Reboot\r"));

    // The restarted device announces its version; the panel takes it as a
    // new handshake, asks for the name and keeps pinging.
    const int restart = int(device.received().indexOf("Reboot\r"));
    QTRY_VERIFY_WITH_TIMEOUT(device.received().indexOf("getNAME\r", restart) > restart, 5000);
    const int named = int(device.received().indexOf("getNAME\r", restart));
    QTRY_VERIFY_WITH_TIMEOUT(device.received().indexOf("ping\r", named) > named, 5000);
    QVERIFY(!panel->keepAlive()->isPaused());
    QVERIFY(panel->port()->isOpen());
    QVERIFY(panel.enabled("irisSlider"));
    QTRY_COMPARE(panel.text("linkLabel"), deviceName);
    QVERIFY(panel.exits.isEmpty());
}

// Without any connection attempt, the slot creates no dialog at all.
void tst_Service::hardwareDialogNeedsConnectionAttempt()
{
    Panel panel;
    QVERIFY(QMetaObject::invokeMethod(panel.get(), "showMasterDialog"));
    QVERIFY(!panel->hardwareDialog());
    QVERIFY(panel->findChildren<masterDlg *>().isEmpty());
}

void tst_Service::hardwareDialogShowsDevice()
{
    PtyDevice device;
    Panel panel;
    QVERIFY(inService(panel, device));
    // The Ctrl+Alt+F10 shortcut only reaches an active window, so the test waits for activation
    // before pressing it.
    QApplication::setActiveWindow(panel.get());
    QVERIFY(QTest::qWaitForWindowActive(panel.get()));
    QTest::keyClick(panel.get(), Qt::Key_F10, Qt::ControlModifier | Qt::AltModifier);

    QVERIFY(panel->hardwareDialog());
    QVERIFY(panel->hardwareDialog()->isVisible());
    QCOMPARE(panel->hardwareDialog()->windowTitle(), QStringLiteral("HW Settings"));
    // Opening the dialog sends these four queries, in this order.
    QCOMPARE(written(panel, device), QByteArray("getSN\rgetHW\rblver\rver\r"));
    QTRY_COMPARE(dialogField(panel, "snEdit")->text(), QStringLiteral("15321"));
    QTRY_COMPARE(dialogField(panel, "hwEdit")->text(), QStringLiteral("3"));
    QTRY_COMPARE(dialogField(panel, "fwEdit")->text(), QStringLiteral("2.0.3"));
    QTRY_COMPARE(dialogField(panel, "blEdit")->text(), QStringLiteral("2"));
}

// The serial number must be a number from 15000 to 65535. The hardware value is refused at 256,
// but "n/a" and "-1" pass. Both fields are sent exactly as typed, blanks included. When both are
// wrong, only the hardware refusal appears.
void tst_Service::hardwareWrite_data()
{
    QTest::addColumn<QString>("sn");
    QTest::addColumn<QString>("hw");
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<QString>("refusal");   // empty: written and hidden

    QTest::newRow("hw 255") << "15321" << "255" << QByteArray("setSN=15321\rsetHW=255\r") << QString();
    QTest::newRow("hw 256") << "15321" << "256" << QByteArray() << hwRefused;
    QTest::newRow("sn 15000") << "15000" << "3" << QByteArray("setSN=15000\rsetHW=3\r") << QString();
    QTest::newRow("sn 65535") << "65535" << "3" << QByteArray("setSN=65535\rsetHW=3\r") << QString();
    QTest::newRow("sn 14999") << "14999" << "3" << QByteArray() << snRefused;
    QTest::newRow("sn 65536") << "65536" << "3" << QByteArray() << snRefused;
    QTest::newRow("sn n/a") << "n/a" << "3" << QByteArray() << snRefused;
    QTest::newRow("hw n/a") << "15321" << "n/a" << QByteArray("setSN=15321\rsetHW=n/a\r") << QString();
    QTest::newRow("as typed") << " 20000 " << "-1" << QByteArray("setSN= 20000 \rsetHW=-1\r") << QString();
    QTest::newRow("both wrong") << "14999" << "256" << QByteArray() << hwRefused;
}

void tst_Service::hardwareWrite()
{
    QFETCH(QString, sn);
    QFETCH(QString, hw);
    QFETCH(QByteArray, sent);
    QFETCH(QString, refusal);

    PtyDevice device;
    Panel panel;
    QVERIFY(inService(panel, device));
    QVERIFY(openHardwareDialog(panel, device));
    QCOMPARE(dialogField(panel, "snEdit")->text(), QStringLiteral("15321"));

    dialogField(panel, "snEdit")->setText(sn);
    dialogField(panel, "hwEdit")->setText(hw);
    ModalAnswerer answerer;
    answerer.start({ModalAnswerer::click()});
    auto *write = panel->hardwareDialog()->findChild<QToolButton *>(QStringLiteral("okButton"));
    QCOMPARE(write->text(), QStringLiteral("Write"));
    write->click();

    QCOMPARE(written(panel, device), sent);
    QCOMPARE(answerer.seen(), refusal.isEmpty() ? QStringList() : QStringList{refusal});
    // A refused write leaves the dialog open, and a successful one hides it.
    QCOMPARE(panel->hardwareDialog()->isVisible(), !refusal.isEmpty());
    QCOMPARE(dialogField(panel, "snEdit")->text(), sn);
    QCOMPARE(dialogField(panel, "hwEdit")->text(), hw);
}

// The simulated device sends HW=999 as soon as setSN arrives. The expected bytes still carry
// setHW=7, the value checked when Write was clicked, and the later 999 in hwEdit shows that the
// reply did arrive meanwhile.
void tst_Service::hardwareWriteSendsWhatWasChecked()
{
    PtyDevice device;
    Panel panel;
    QVERIFY(inService(panel, device));
    QVERIFY(openHardwareDialog(panel, device));
    QTRY_COMPARE(dialogField(panel, "hwEdit")->text(), QStringLiteral("3"));
    device.detachDevice();
    // The device reports its hardware version again right after the serial
    // number is written, while the dialog waits before the next command.
    connect(&device, &PtyDevice::bytesReceived, &device, [&device](const QByteArray &bytes) {
        if (bytes.contains("setSN="))
            device.send("HW=999\r\n");
    });
    dialogField(panel, "snEdit")->setText(QStringLiteral("15321"));
    dialogField(panel, "hwEdit")->setText(QStringLiteral("7"));
    device.clearReceived();
    panel->hardwareDialog()->findChild<QToolButton *>(QStringLiteral("okButton"))->click();
    QCOMPARE(written(panel, device), QByteArray("setSN=15321\rsetHW=7\r"));
    QTRY_COMPARE(dialogField(panel, "hwEdit")->text(), QStringLiteral("999"));   // the reply did arrive
}

// A device with boot loader 7 is attached, and a reconnect is started through the IP dialog. The
// new handshake must begin with "\rver\r", and every field is reset to "n/a" until the new answers
// arrive.
void tst_Service::hardwareDialogStartsAfreshOnReconnect()
{
    PtyDevice device;
    Panel panel;
    QVERIFY(inService(panel, device));
    QVERIFY(openHardwareDialog(panel, device));
    QCOMPARE(dialogField(panel, "hwEdit")->text(), QStringLiteral("3"));

    // Another device on the port: the handshake learns its boot loader.
    DeviceOptions other;
    other.bootLoaderVersion = QStringLiteral("7");
    device.attachDevice(other);
    device.clearReceived();
    panel.find<QAction>("actionSetIP")->trigger();
    panel.find<QAbstractButton>("applyButton")->click();
    QTRY_VERIFY(device.receivedCommands().startsWith("\rver\r"));
    QTRY_VERIFY(device.received().contains("getNAME\r"));
    for (const char *field : {"snEdit", "hwEdit", "fwEdit"})
        QCOMPARE(dialogField(panel, field)->text(), QStringLiteral("n/a"));
    const QString bootLoader = dialogField(panel, "blEdit")->text();
    // At this point blEdit may still show "n/a" or may already show the new "7"; the next check
    // waits for "7".
    QVERIFY2(bootLoader == QLatin1String("n/a") || bootLoader == QLatin1String("7"), qPrintable(bootLoader));
    QTRY_COMPARE(dialogField(panel, "blEdit")->text(), QStringLiteral("7"));
    QVERIFY(panel.enabled("irisSlider"));
}

QTEST_MAIN(tst_Service)
#include "tst_service.moc"
