// The simulated VX-40 (device model, pseudo-terminal, vx40-sim program) and
// the test fixtures built on it.
#include "modalanswerer.h"
#include "ptydevice.h"
#include "sim/ptyport.h"
#include "sim/vx40device.h"

#include <QApplication>
#include <QFile>
#include <QInputDialog>
#include <QProcess>
#include <QProgressDialog>
#include <QRegularExpression>
#include <QSerialPort>
#include <QSignalSpy>
#include <QtTest>

#include <cerrno>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

// Exercises the simulated camera controller at three levels: the Vx40Device model, fed bytes
// directly through receive() and watched through its transmit and commandReceived signals and its
// state getters; the PtyPort pseudo-terminal and PtyDevice fixture, reached from the slave side
// with QSerialPort or a raw descriptor; and the separate vx40-sim program, plus the ModalAnswerer
// helper that answers dialogs. Timed behaviour (focus travel, iris settling, quiet-time framing,
// reboot, stabiliser timeout) is awaited with QTRY_* macros, which spin the event loop so the
// device's timers can fire. Each test builds its own device or port, so no state carries between
// tests. The metatype declaration lets DeviceOptions be a data column.
Q_DECLARE_METATYPE(DeviceOptions)

namespace {

// Returns the first argument of each captured emission, in emission order. For transmit and
// bytesReceived that is one entry per emitted chunk, so tests can check how output was split and
// not just its content.
QList<QByteArray> emitted(const QSignalSpy &spy)
{
    QList<QByteArray> all;
    for (const QList<QVariant> &arguments : spy)
        all.append(arguments.at(0).toByteArray());
    return all;
}

// Concatenates every captured chunk, for checks that care only about the byte stream. For example,
// chunks "ISactive=1\r\n" and "SN=15321\r\n" give "ISactive=1\r\nSN=15321\r\n".
QByteArray joined(const QSignalSpy &spy)
{
    QByteArray all;
    for (const QByteArray &bytes : emitted(spy))
        all += bytes;
    return all;
}

// Each preset starts from the DeviceOptions defaults and changes only the fields shown, so
// firmware, identity and zoom range keep the standard values the reply tables expect.
DeviceOptions withoutLens()
{
    DeviceOptions options;
    options.lensPresent = false;
    return options;
}

DeviceOptions manualFocus()
{
    DeviceOptions options;
    options.autoFocus = false;
    return options;
}

// A single focal length (50..50) with no stabiliser, so ping reports zRange=50,50 and
// aRange=1.8,16.0, and the iris starts at f/8.
DeviceOptions primeLens()
{
    DeviceOptions options;
    options.lensDescription = QStringLiteral("EF50mm f/1.8 II");
    options.zoomMinMm = 50;
    options.zoomMaxMm = 50;
    options.apertureMin = 1.8;
    options.apertureMax = 16.0;
    options.apertureStart = 8.0;
    options.stabiliserPresent = false;
    return options;
}

// A plain descriptor on the slave side, as a reader that takes bytes only
// when told to.
class RawSlave
{
public:
    // O_NONBLOCK lets readAvailable return as soon as the buffer is empty instead of waiting.
    // O_NOCTTY keeps the pty from becoming the test process's controlling terminal. If open fails,
    // m_fd is -1 and isOpen reports false.
    explicit RawSlave(const QString &path)
        : m_fd(::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK))
    {
    }
    ~RawSlave()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // Copying is deleted so the descriptor is closed exactly once, by the one owner.
    RawSlave(const RawSlave &) = delete;
    RawSlave &operator=(const RawSlave &) = delete;

    bool isOpen() const { return m_fd >= 0; }
    // FIONREAD asks the kernel how many bytes wait on the descriptor without consuming them, so
    // pacing tests can see what the port has pushed while leaving it in the buffer. Returns -1 if
    // the ioctl fails.
    int unread() const
    {
        int count = 0;
        return ::ioctl(m_fd, FIONREAD, &count) == 0 ? count : -1;
    }
    // Reads 256-byte chunks until read returns 0 or -1. With O_NONBLOCK an empty buffer ends the
    // loop with -1 instead of blocking, so the result is whatever was buffered at that moment,
    // possibly nothing.
    QByteArray readAvailable()
    {
        QByteArray all;
        char buffer[256];
        ssize_t n;
        while ((n = ::read(m_fd, buffer, sizeof buffer)) > 0)
            all.append(buffer, int(n));
        return all;
    }

private:
    int m_fd;
};

// The build's vx40-sim: named by the test environment, else beside the tests.
QString simulatorPath()
{
    // If VX40_SIM is unset or empty, the program is looked for as "vx40-sim" in the test binary's
    // own directory.
    const QString named = qEnvironmentVariable("VX40_SIM");
    return named.isEmpty() ? QCoreApplication::applicationDirPath() + QStringLiteral("/vx40-sim") : named;
}

} // namespace

// QtTest runs the private slots in declaration order. Each slot ending in _data supplies the rows
// for the slot of the same name without that suffix.
class tst_Sim : public QObject
{
    Q_OBJECT

private slots:
    // Device model, fed directly.
    void commandFraming_data();
    void commandFraming();
    void unterminatedCommandEndsWhenQuiet_data();
    void unterminatedCommandEndsWhenQuiet();
    void overlongInputIsDropped();
    void replies_data();
    void replies();
    void storedIdentity_data();
    void storedIdentity();
    void focusMovesTowardsTarget_data();
    void focusMovesTowardsTarget();
    void stopFocusHoldsPosition();
    void focusReinitialisationRunsToNearEndAndBack();
    void focusIgnoredWithManualFocus_data();
    void focusIgnoredWithManualFocus();
    void apertureSnapsToTableAndLens_data();
    void apertureSnapsToTableAndLens();
    void quickApertureCommandsGiveOneReport();
    void stabiliserSwitching_data();
    void stabiliserSwitching();
    void stabiliserTimesOut();
    void rebootGoesQuietThenAnnounces();
    void operatorChangesAreReported();
    void silentDeviceAnswersNothing();

    // Pseudo-terminal.
    void bytesRoundTripThroughPty();
    void slaveStaysRawAfterSerialPortCloses();
    void writesArePacedByTheReader();
    void trickleHoldsBackAllButOneByte();
    void unplugRemovesTheDevice();
    void fixtureWithDeviceAnswersOverPty();

    // The program and the dialog helper.
    void simulatorProgramServesAndStops();
    void answererHandlesDialogs();
    void answererClosesUnexpectedBox();
    void answererCancelsProgress();
};

// Each row gives the chunks passed to receive() one at a time and the commands expected from them.
// The rows show several rules. CR ends a command, and a following LF is dropped. A lone CR yields
// nothing. Blanks inside a command are kept. enableIS=<number> and getDist end where the next
// command name starts, even when a chunk boundary falls inside the number.
void tst_Sim::commandFraming_data()
{
    QTest::addColumn<QList<QByteArray>>("writes");
    QTest::addColumn<QList<QByteArray>>("commands");

    using L = QList<QByteArray>;
    QTest::newRow("one command") << L{"ping\r"} << L{"ping"};
    QTest::newRow("split across writes") << L{"move", "Focus=1", "0\r"} << L{"moveFocus=10"};
    QTest::newRow("two in one write") << L{"getSN\rgetHW\r"} << L{"getSN", "getHW"};
    QTest::newRow("lone carriage return") << L{"\r"} << L{};
    QTest::newRow("line feed after CR") << L{"ver\r\n"} << L{"ver"};
    QTest::newRow("enableIS then ping") << L{"enableIS=60ping\r"} << L{"enableIS=60", "ping"};
    QTest::newRow("enableIS split in its number") << L{"enableIS=6", "0ping\r"} << L{"enableIS=60", "ping"};
    QTest::newRow("enableIS=0 then ver") << L{"enableIS=0", "ver\r"} << L{"enableIS=0", "ver"};
    QTest::newRow("getDist then getSN") << L{"getDistgetSN\r"} << L{"getDist", "getSN"};
    QTest::newRow("getDist with CR") << L{"getDist\r"} << L{"getDist"};
    QTest::newRow("blank name kept") << L{"setNAME=       \r"} << L{"setNAME=       "};
}

// Checks the framed list both through commands() and through the commandReceived emissions, so the
// stored record and the signal must agree in content and order.
void tst_Sim::commandFraming()
{
    QFETCH(QList<QByteArray>, writes);
    QFETCH(QList<QByteArray>, commands);

    Vx40Device device;
    QSignalSpy parsed(&device, &Vx40Device::commandReceived);
    for (const QByteArray &bytes : writes)
        device.receive(bytes);

    QCOMPARE(device.commands(), commands);
    QCOMPARE(emitted(parsed), commands);
}

// These commands may end without a CR, so with nothing following them the framing has to wait.
// Expected replies: stabiliser on gives ISactive=1, off gives ISactive=0, and getDist gives none.
void tst_Sim::unterminatedCommandEndsWhenQuiet_data()
{
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<QByteArray>("reply");

    QTest::newRow("stabiliser on") << QByteArray("enableIS=60") << QByteArray("ISactive=1\r\n");
    QTest::newRow("stabiliser off") << QByteArray("enableIS=0") << QByteArray("ISactive=0\r\n");
    QTest::newRow("distance") << QByteArray("getDist") << QByteArray();
}

void tst_Sim::unterminatedCommandEndsWhenQuiet()
{
    QFETCH(QByteArray, command);
    QFETCH(QByteArray, reply);

    Vx40Device device;
    QSignalSpy sent(&device, &Vx40Device::transmit);
    device.receive(command);
    QVERIFY(device.commands().isEmpty()); // more bytes of it could still come

    // QTRY_COMPARE polls while processing events, with a default limit of five seconds, so the
    // device's quiet timer gets the chance to close the pending command.
    QTRY_COMPARE(device.commands(), QList<QByteArray>{command});
    QCOMPARE(joined(sent), reply);
}

void tst_Sim::overlongInputIsDropped()
{
    Vx40Device device;
    // 5000 bytes with no terminator. The test expects this partial input to be discarded, so the
    // ping after it is framed alone instead of being glued onto the x's.
    device.receive(QByteArray(5000, 'x'));
    device.receive("ping\r");
    QCOMPARE(device.commands(), QList<QByteArray>{"ping"});
}

// Each listed reply is one transmit emission. "ver" answers with five separate emissions (identity
// with firmware and a trailing space, lens, stabiliser fitted, stabiliser state, AF), or two when
// no lens is fitted. ping answers with one emission of four lines: zoom range, focus range,
// aperture range, and current zoom, focus and aperture. getDist, unknown names and wrong-case
// names get nothing.
void tst_Sim::replies_data()
{
    QTest::addColumn<DeviceOptions>("options");
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<QList<QByteArray>>("replies");

    using L = QList<QByteArray>;
    const DeviceOptions standard;
    QTest::newRow("version") << standard << QByteArray("ver\r")
                             << L{"ZEKA VX-40=2.0.3 \r\n", "Lens=EF-S18-55mm f/3.5-5.6 IS\r\n", "IS=1\r\n",
                                  "ISactive=0\r\n", "AF=1\r\n"};
    DeviceOptions old;
    old.firmware = QStringLiteral("1.3.9");
    QTest::newRow("old firmware") << old << QByteArray("ver\r")
                                  << L{"ZEKA VX-40=1.3.9 \r\n", "Lens=EF-S18-55mm f/3.5-5.6 IS\r\n", "IS=1\r\n",
                                       "ISactive=0\r\n", "AF=1\r\n"};
    QTest::newRow("version, no lens") << withoutLens() << QByteArray("ver\r")
                                      << L{"ZEKA VX-40=2.0.3 \r\n", "nolensfound\r\n"};
    QTest::newRow("version, prime lens at MF")
        << [] { DeviceOptions o = primeLens(); o.autoFocus = false; return o; }() << QByteArray("ver\r")
        << L{"ZEKA VX-40=2.0.3 \r\n", "Lens=EF50mm f/1.8 II\r\n", "IS=0\r\n", "ISactive=0\r\n", "AF=0\r\n"};
    QTest::newRow("ping") << standard << QByteArray("ping\r")
                          << L{"zRange=18,55\r\nfRange=0,1000\r\naRange=3.5,22.0\r\nCurrent=18,500,5.6\r\n"};
    QTest::newRow("ping, prime lens") << primeLens() << QByteArray("ping\r")
                                      << L{"zRange=50,50\r\nfRange=0,1000\r\naRange=1.8,16.0\r\nCurrent=50,500,8.0\r\n"};
    QTest::newRow("ping, no lens") << withoutLens() << QByteArray("ping\r") << L{"nolensfound\r\n"};
    QTest::newRow("AF") << standard << QByteArray("isAF\r") << L{"AF=1\r\n"};
    QTest::newRow("MF") << manualFocus() << QByteArray("isAF\r") << L{"AF=0\r\n"};
    QTest::newRow("name") << standard << QByteArray("getNAME\r") << L{"Name=VX40\r\n"};
    QTest::newRow("serial number") << standard << QByteArray("getSN\r") << L{"SN=15321\r\n"};
    QTest::newRow("hardware") << standard << QByteArray("getHW\r") << L{"HW=3\r\n"};
    QTest::newRow("boot loader") << standard << QByteArray("blver\r") << L{"BL=2\r\n"};
    QTest::newRow("distance") << standard << QByteArray("getDist\r") << L{};
    QTest::newRow("unknown") << standard << QByteArray("fooBar=1\r") << L{};
    QTest::newRow("wrong case") << standard << QByteArray("VER\r") << L{};
}

void tst_Sim::replies()
{
    QFETCH(DeviceOptions, options);
    QFETCH(QByteArray, command);
    QFETCH(QList<QByteArray>, replies);

    Vx40Device device(options);
    QSignalSpy sent(&device, &Vx40Device::transmit);
    device.receive(command);
    // Compared per emission, so both the text and its split into chunks must match.
    QCOMPARE(emitted(sent), replies);
}

// A set command stores its value silently, and the following get returns it. Trailing blanks in a
// name are dropped on read-back: "ab  " gives "ab", and an all-blank name gives "Name=".
void tst_Sim::storedIdentity_data()
{
    QTest::addColumn<QByteArray>("commands");
    QTest::addColumn<QByteArray>("reply");

    QTest::newRow("name") << QByteArray("setNAME=abc_1\rgetNAME\r") << QByteArray("Name=abc_1\r\n");
    QTest::newRow("name with trailing blanks") << QByteArray("setNAME=ab  \rgetNAME\r") << QByteArray("Name=ab\r\n");
    QTest::newRow("blank name") << QByteArray("setNAME=       \rgetNAME\r") << QByteArray("Name=\r\n");
    QTest::newRow("serial number") << QByteArray("setSN=20000\rgetSN\r") << QByteArray("SN=20000\r\n");
    QTest::newRow("hardware") << QByteArray("setHW=255\rgetHW\r") << QByteArray("HW=255\r\n");
}

void tst_Sim::storedIdentity()
{
    QFETCH(QByteArray, commands);
    QFETCH(QByteArray, reply);

    Vx40Device device;
    QSignalSpy sent(&device, &Vx40Device::transmit);
    device.receive(commands);
    // Exactly one emission is expected, which also proves the set command itself sent nothing.
    QCOMPARE(emitted(sent), QList<QByteArray>{reply});
}

void tst_Sim::focusMovesTowardsTarget_data()
{
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<int>("target");

    // The device starts at 500 of 0..1000 and moves 80 units per report.
    QTest::newRow("set far") << QByteArray("setFocus=900\r") << 900;
    QTest::newRow("preset") << QByteArray("setFocus2=100\r") << 100;
    QTest::newRow("jog far") << QByteArray("moveFocus=-14\r") << 486;
    QTest::newRow("jog near") << QByteArray("moveFocus=100\r") << 600;
    QTest::newRow("beyond the near end") << QByteArray("setFocus=5000\r") << 1000;
    QTest::newRow("beyond the far end") << QByteArray("moveFocus=-9999\r") << 0;
    QTest::newRow("already there") << QByteArray("setFocus=500\r") << 500;
}

void tst_Sim::focusMovesTowardsTarget()
{
    QFETCH(QByteArray, command);
    QFETCH(int, target);

    Vx40Device device;
    const int start = device.focusPosition();
    QCOMPARE(start, 500);
    QSignalSpy sent(&device, &Vx40Device::transmit);
    device.receive(command);
    QCOMPARE(device.focusTarget(), target);

    QTRY_COMPARE(device.focusPosition(), target);
    QVERIFY(!device.focusMoving());

    // One report per motor step, each closer than the last, the last on target.
    const QList<QByteArray> reports = emitted(sent);
    // Units moved per motor tick. The expected report count is ceil(distance/step), with at least
    // one. With 80 per step, setFocus=900 is 400 away, so (400+79)/80 = 5 reports; setFocus=500
    // has distance 0 and still expects exactly one report.
    const int step = device.options().focusSpeed * device.options().focusTickMs / 1000;
    const int distance = std::abs(target - start);
    QCOMPARE(reports.size(), qMax(1, (distance + step - 1) / step));
    int previous = start;
    for (const QByteArray &report : reports) {
        const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("^Focus=(\\d+)\r\n$"))
                                              .match(QString::fromLatin1(report));
        QVERIFY2(m.hasMatch(), report.constData());
        const int position = m.captured(1).toInt();
        // Each report must be strictly closer than the one before, unless it is the target itself.
        // This allows the single on-target report of the "already there" row.
        QVERIFY(std::abs(target - position) < std::abs(target - previous) || position == target);
        previous = position;
    }
    QCOMPARE(previous, target);
}

void tst_Sim::stopFocusHoldsPosition()
{
    Vx40Device device;
    QSignalSpy sent(&device, &Vx40Device::transmit);
    device.receive("setFocus=1000\r");
    // Waits for at least one report so the motor has left 500 before the stop.
    QTRY_VERIFY(sent.count() >= 1);

    device.receive("stopFocus\r");
    // The stop takes effect synchronously. The motion flag clears, the target becomes the held
    // position, and the last report already announces that position.
    QVERIFY(!device.focusMoving());
    const int held = device.focusPosition();
    // The position lies strictly between the start and the goal: the motor stopped mid-travel.
    QVERIFY(held > 500 && held < 1000);
    QCOMPARE(device.focusTarget(), held);
    QCOMPARE(emitted(sent).constLast(), QStringLiteral("Focus=%1\r\n").arg(held).toLatin1());
}

void tst_Sim::focusReinitialisationRunsToNearEndAndBack()
{
    Vx40Device device;
    QSignalSpy sent(&device, &Vx40Device::transmit);
    // refRange starts motion at once, and the reports must include the near end (1000) and finish
    // back at 500.
    device.receive("refRange\r");
    QVERIFY(device.focusMoving());
    QTRY_VERIFY(!device.focusMoving());

    const QList<QByteArray> reports = emitted(sent);
    QVERIFY(reports.contains("Focus=1000\r\n"));
    QCOMPARE(reports.constLast(), QByteArray("Focus=500\r\n"));
    QCOMPARE(device.focusPosition(), 500);
}

// Every focus command, including stop and refRange, is expected to do nothing while autofocus is
// off.
void tst_Sim::focusIgnoredWithManualFocus_data()
{
    QTest::addColumn<QByteArray>("command");
    QTest::newRow("set") << QByteArray("setFocus=900\r");
    QTest::newRow("preset") << QByteArray("setFocus2=900\r");
    QTest::newRow("jog") << QByteArray("moveFocus=10\r");
    QTest::newRow("stop") << QByteArray("stopFocus\r");
    QTest::newRow("re-initialise") << QByteArray("refRange\r");
}

void tst_Sim::focusIgnoredWithManualFocus()
{
    QFETCH(QByteArray, command);

    Vx40Device device(manualFocus());
    QSignalSpy sent(&device, &Vx40Device::transmit);
    device.receive(command);
    // A motion would have started (or reported) at once.
    QVERIFY(!device.focusMoving());
    // The target keeps its default of 500, and nothing is transmitted.
    QCOMPARE(device.focusTarget(), 500);
    QCOMPARE(sent.count(), 0);
}

void tst_Sim::apertureSnapsToTableAndLens_data()
{
    QTest::addColumn<DeviceOptions>("options");
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<double>("aperture");
    QTest::addColumn<QByteArray>("report");

    // The standard lens is f/3.5 to f/22 and starts at f/5.6.
    const DeviceOptions standard;
    QTest::newRow("table entry") << standard << QByteArray("setAper=8\r") << 8.0 << QByteArray("Iris=8\r\n");
    QTest::newRow("nearest entry") << standard << QByteArray("setAper=5.4\r") << 5.6 << QByteArray("Iris=5.6\r\n");
    QTest::newRow("between 8 and 9") << standard << QByteArray("setAper=8.4\r") << 8.0 << QByteArray("Iris=8\r\n");
    QTest::newRow("narrowest") << standard << QByteArray("setAper=22\r") << 22.0 << QByteArray("Iris=22\r\n");
    QTest::newRow("wider than the lens") << standard << QByteArray("setAper=1.4\r") << 3.5
                                         << QByteArray("Iris=3.5\r\n");
    QTest::newRow("narrower than the lens") << standard << QByteArray("setAper=32\r") << 22.0
                                            << QByteArray("Iris=22\r\n");
    QTest::newRow("full open") << standard << QByteArray("openAper\r") << 3.5 << QByteArray("Iris=3.5\r\n");
    QTest::newRow("one step open") << standard << QByteArray("moveAper=1\r") << 5.0 << QByteArray("Iris=5\r\n");
    QTest::newRow("two steps closed") << standard << QByteArray("moveAper=-2\r") << 7.1
                                      << QByteArray("Iris=7.1\r\n");
    QTest::newRow("steps past the widest") << standard << QByteArray("moveAper=40\r") << 3.5
                                           << QByteArray("Iris=3.5\r\n");
    QTest::newRow("prime lens full open") << primeLens() << QByteArray("setAper=1.0\r") << 1.8
                                          << QByteArray("Iris=1.8\r\n");
    QTest::newRow("prime lens narrowest") << primeLens() << QByteArray("moveAper=-2\rmoveAper=-2\r"
                                                                       "moveAper=-2\rmoveAper=-2\r")
                                          << 16.0 << QByteArray("Iris=16\r\n");
}

void tst_Sim::apertureSnapsToTableAndLens()
{
    QFETCH(DeviceOptions, options);
    QFETCH(QByteArray, command);
    QFETCH(double, aperture);
    QFETCH(QByteArray, report);

    Vx40Device device(options);
    QSignalSpy sent(&device, &Vx40Device::transmit);
    device.receive(command);
    // aperture() changes at once, but the report only follows once the iris has settled. QTRY then
    // waits for exactly that one report.
    QCOMPARE(device.aperture(), aperture);
    QCOMPARE(sent.count(), 0); // the iris takes a moment to get there
    QTRY_COMPARE(emitted(sent), QList<QByteArray>{report});
}

void tst_Sim::quickApertureCommandsGiveOneReport()
{
    Vx40Device device;
    QSignalSpy sent(&device, &Vx40Device::transmit);
    // From f/5.6 the two one-step moves give 5.0 and then 4.5. The second arrives before the first
    // has been reported, so the test expects only one report, carrying the final value.
    device.receive("moveAper=1\rmoveAper=1\r");
    QTRY_COMPARE(sent.count(), 1);
    QCOMPARE(joined(sent), QByteArray("Iris=4.5\r\n"));
}

void tst_Sim::stabiliserSwitching_data()
{
    QTest::addColumn<DeviceOptions>("options");
    QTest::addColumn<QByteArray>("commands");
    QTest::addColumn<bool>("active");
    QTest::addColumn<QByteArray>("replies");

    // enableIS replies ISactive at once, before the reply to the command that follows it. A lens
    // without a stabiliser answers ISactive=0, and with no lens enableIS gets no answer at all,
    // though the command after it still does.
    const DeviceOptions standard;
    QTest::newRow("on") << standard << QByteArray("enableIS=60ping\r") << true
                        << QByteArray("ISactive=1\r\n"
                                      "zRange=18,55\r\nfRange=0,1000\r\naRange=3.5,22.0\r\nCurrent=18,500,5.6\r\n");
    QTest::newRow("on then off") << standard << QByteArray("enableIS=60getSN\renableIS=0getHW\r") << false
                                 << QByteArray("ISactive=1\r\nSN=15321\r\nISactive=0\r\nHW=3\r\n");
    QTest::newRow("lens without stabiliser") << primeLens() << QByteArray("enableIS=60getSN\r") << false
                                             << QByteArray("ISactive=0\r\nSN=15321\r\n");
    QTest::newRow("no lens") << withoutLens() << QByteArray("enableIS=60getSN\r") << false
                             << QByteArray("SN=15321\r\n");
}

void tst_Sim::stabiliserSwitching()
{
    QFETCH(DeviceOptions, options);
    QFETCH(QByteArray, commands);
    QFETCH(bool, active);
    QFETCH(QByteArray, replies);

    Vx40Device device(options);
    QSignalSpy sent(&device, &Vx40Device::transmit);
    device.receive(commands);
    QCOMPARE(device.stabiliserActive(), active);
    QCOMPARE(joined(sent), replies);
}

void tst_Sim::stabiliserTimesOut()
{
    Vx40Device device;
    QSignalSpy sent(&device, &Vx40Device::transmit);
    // A small enableIS value lets the stabiliser switch itself off within the QTRY wait. The
    // switch-off is reported unprompted as ISactive=0, after the name reply.
    device.receive("enableIS=1getNAME\r");
    QVERIFY(device.stabiliserActive());
    QTRY_VERIFY(!device.stabiliserActive());
    QCOMPARE(joined(sent), QByteArray("ISactive=1\r\nName=VX40\r\nISactive=0\r\n"));
}

void tst_Sim::rebootGoesQuietThenAnnounces()
{
    Vx40Device device;
    QSignalSpy sent(&device, &Vx40Device::transmit);
    // While rebooting, commands are still framed and recorded but nothing is answered. The queued
    // ping is never answered, even after the reboot ends.
    device.receive("Reboot\rping\r");
    QVERIFY(device.rebooting());
    QCOMPARE(sent.count(), 0);
    QCOMPARE(device.commands(), (QList<QByteArray>{"Reboot", "ping"}));

    QTRY_VERIFY(!device.rebooting());
    // Once the reboot ends, the device sends only the identity line, and normal answering resumes.
    QCOMPARE(emitted(sent), QList<QByteArray>{"ZEKA VX-40=2.0.3 \r\n"});
    device.receive("getSN\r");
    QCOMPARE(emitted(sent).constLast(), QByteArray("SN=15321\r\n"));
}

void tst_Sim::operatorChangesAreReported()
{
    Vx40Device device;
    QSignalSpy sent(&device, &Vx40Device::transmit);
    // Operator-side setters report changes unprompted. A repeated zoom sends nothing, and 300 is
    // clamped to the lens maximum of 55. Removing the lens reports nolensfound, and ping answers
    // the same while no lens is fitted. Re-fitting the lens reports a ping-style status that keeps
    // zoom at 55.
    device.setZoom(35);
    device.setZoom(35); // no change, no report
    device.setZoom(300);
    QCOMPARE(device.zoom(), 55);
    device.setAutoFocus(false);
    device.setLensPresent(false);
    device.receive("ping\r");
    device.setLensPresent(true);
    QCOMPARE(emitted(sent), (QList<QByteArray>{
                                "Zoom=35\r\n",
                                "Zoom=55\r\n",
                                "AF=0\r\n",
                                "nolensfound\r\n",
                                "nolensfound\r\n",
                                "zRange=18,55\r\nfRange=0,1000\r\naRange=3.5,22.0\r\nCurrent=55,500,5.6\r\n",
                            }));
}

void tst_Sim::silentDeviceAnswersNothing()
{
    DeviceOptions options;
    // A silent device still frames and acts on commands (focus reaches 400) but transmits nothing.
    options.silent = true;
    Vx40Device device(options);
    QSignalSpy sent(&device, &Vx40Device::transmit);
    device.receive("ver\rping\rsetFocus=400\r");
    QCOMPARE(device.commands(), (QList<QByteArray>{"ver", "ping", "setFocus=400"}));
    QTRY_COMPARE(device.focusPosition(), 400);
    QCOMPARE(sent.count(), 0);
}

void tst_Sim::bytesRoundTripThroughPty()
{
    PtyPort port;
    // The master side opens here, and the slave path is expected to exist as a file from then on.
    QVERIFY2(port.open(), qPrintable(port.errorString()));
    QVERIFY(QFile::exists(port.slavePath()));
    QSignalSpy heard(&port, &PtyPort::bytesReceived);

    QSerialPort serial(port.slavePath());
    QVERIFY2(serial.open(QIODevice::ReadWrite), qPrintable(serial.errorString()));
    serial.setBaudRate(QSerialPort::Baud115200);

    // Every byte value passes unchanged in both directions: no CR/LF mapping,
    // no echo, no flow-control characters eaten.
    QByteArray all;
    // All 256 byte values, including CR, LF and the flow-control characters, so any translation on
    // the line would change the comparison.
    for (int i = 0; i < 256; ++i)
        all += char(i);
    serial.write("ver\r");
    serial.write(all);
    serial.flush();
    QTRY_COMPARE(joined(heard), QByteArray("ver\r") + all);

    port.write(all);
    QByteArray got;
    // readAll only returns new bytes, so they are accumulated inside the re-evaluated expression
    // until the whole block has arrived.
    QTRY_COMPARE((got += serial.readAll()), all);
}

void tst_Sim::slaveStaysRawAfterSerialPortCloses()
{
    PtyPort port;
    QVERIFY(port.open());
    QSignalSpy heard(&port, &PtyPort::bytesReceived);
    {
        QSerialPort first(port.slavePath());
        QVERIFY(first.open(QIODevice::ReadWrite));
        first.close();
    }
    port.write("ping\r\n");

    QSerialPort second(port.slavePath());
    QVERIFY(second.open(QIODevice::ReadWrite));
    QByteArray got;
    QTRY_COMPARE((got += second.readAll()), QByteArray("ping\r\n"));

    // An echoing line discipline would have sent "ping" back before this.
    second.write("X\r");
    second.flush();
    // Waits for the first chunk, then compares the whole stream: only "X\r" may appear.
    QTRY_VERIFY(!heard.isEmpty());
    QTRY_COMPARE(joined(heard), QByteArray("X\r"));
}

void tst_Sim::writesArePacedByTheReader()
{
    PtyPort port;
    QVERIFY(port.open());
    // With the stale timeout at -1, the test expects a held write to stay queued for as long as
    // the earlier one is unread.
    port.setStaleTimeout(-1);
    RawSlave reader(port.slavePath());
    QVERIFY(reader.isOpen());

    port.write("A\r\n");
    port.write("B\r\n");
    // The first write goes straight into the pty. The second waits in the queue, which shows as
    // one pending write.
    QCOMPARE(port.pendingWrites(), 1);
    QTRY_COMPARE(reader.unread(), 3);
    QCOMPARE(port.pendingWrites(), 1); // held back while "A" is unread

    QCOMPARE(reader.readAvailable(), QByteArray("A\r\n"));
    QTRY_COMPARE(port.pendingWrites(), 0);
    QByteArray got;
    // Reading "A" lets the port release "B", which is then accumulated until it is complete.
    QTRY_COMPARE((got += reader.readAvailable()), QByteArray("B\r\n"));

    // Without pacing, writes go out back to back.
    port.setPacketGap(-1);
    port.write("C\r\n");
    port.write("D\r\n");
    QCOMPARE(port.pendingWrites(), 0);
    QTRY_COMPARE(reader.unread(), 6);
}

void tst_Sim::trickleHoldsBackAllButOneByte()
{
    PtyPort port;
    QVERIFY(port.open());
    RawSlave reader(port.slavePath());
    QVERIFY(reader.isOpen());

    // With a trickle delay set, the write is still pending after write() returns. The line then
    // arrives in pieces that the loop accumulates.
    port.setTrickleDelay(20);
    port.write("SN=15321\r\n");
    QCOMPARE(port.pendingWrites(), 1);
    QByteArray got;
    QTRY_COMPARE((got += reader.readAvailable()), QByteArray("SN=15321\r\n"));
    QCOMPARE(port.pendingWrites(), 0);
}

void tst_Sim::unplugRemovesTheDevice()
{
    PtyPort port;
    QVERIFY(port.open());
    const QString path = port.slavePath();
    // QSignalSpy has to store the errorOccurred argument in a QVariant, which needs the enum
    // registered.
    qRegisterMetaType<QSerialPort::SerialPortError>();
    {
        QSerialPort serial(path);
        QVERIFY(serial.open(QIODevice::ReadWrite));
        QSignalSpy errors(&serial, &QSerialPort::errorOccurred);

        // After unplug the master is closed, but slavePath() still returns the old name, and the
        // open QSerialPort must see some error other than NoError.
        port.unplug();
        QVERIFY(!port.isOpen());
        QCOMPARE(port.slavePath(), path);
        QTRY_VERIFY(std::any_of(errors.cbegin(), errors.cend(), [](const QList<QVariant> &arguments) {
            return arguments.at(0).value<QSerialPort::SerialPortError>() != QSerialPort::NoError;
        }));
        serial.close();
    }
    // Once the serial port is closed, the device node is expected to disappear.
    QTRY_VERIFY(!QFile::exists(path));
    port.write("lost\r\n"); // harmless on an unplugged port
    QCOMPARE(port.pendingWrites(), 0);
}

void tst_Sim::fixtureWithDeviceAnswersOverPty()
{
    // The fixture joins a pseudo-terminal to an attached Vx40Device. received() keeps every raw
    // byte that arrived, including ones that framed no command.
    PtyDevice fixture;
    QVERIFY2(fixture.isOpen(), qPrintable(fixture.errorString()));
    Vx40Device *device = fixture.attachDevice();
    QVERIFY(device);
    QCOMPARE(fixture.device(), device);

    QSerialPort serial(fixture.portName());
    QVERIFY(serial.open(QIODevice::ReadWrite));
    QByteArray got;
    connect(&serial, &QSerialPort::readyRead, this, [&] { got += serial.readAll(); });

    // A lone CR frames no command and draws no reply, so only the ver answer is expected.
    serial.write("\r");
    serial.write("ver\r");
    serial.flush();
    QTRY_COMPARE(got, QByteArray("ZEKA VX-40=2.0.3 \r\nLens=EF-S18-55mm f/3.5-5.6 IS\r\n"
                                 "IS=1\r\nISactive=0\r\nAF=1\r\n"));

    // The panel's unterminated command runs straight into the next one.
    got.clear();
    serial.write("enableIS=60");
    serial.flush();
    serial.write("getSN\r");
    serial.flush();
    QTRY_COMPARE(got, QByteArray("ISactive=1\r\nSN=15321\r\n"));
    // The lone CR is absent from the device's commands but present in the fixture's raw record.
    QCOMPARE(device->commands(), (QList<QByteArray>{"ver", "enableIS=60", "getSN"}));
    QCOMPARE(fixture.received(), QByteArray("\rver\renableIS=60getSN\r"));

    // Raw bytes from the test come through as well.
    got.clear();
    // send() writes raw bytes to the slave without going through the device.
    fixture.send("Zoom=35\r\n");
    QTRY_COMPARE(got, QByteArray("Zoom=35\r\n"));

    fixture.clearReceived();
    QVERIFY(fixture.received().isEmpty());
    fixture.unplug();
    QVERIFY(!fixture.isOpen());
}

void tst_Sim::simulatorProgramServesAndStops()
{
    QVERIFY2(QFile::exists(simulatorPath()), qPrintable(simulatorPath()));
    QProcess simulator;
    // The program is expected to print its slave path as the first line on stdout. Here it is
    // given firmware, zoom range and name, and asked to log to stderr.
    simulator.start(simulatorPath(), {QStringLiteral("--firmware"), QStringLiteral("1.3.9"), QStringLiteral("--zoom"),
                                      QStringLiteral("24,70"), QStringLiteral("--name"), QStringLiteral("CAM2"),
                                      QStringLiteral("--log"), QStringLiteral("-")});
    QVERIFY(simulator.waitForStarted());
    QTRY_VERIFY(simulator.canReadLine());
    const QString path = QString::fromLocal8Bit(simulator.readLine()).trimmed();
    QVERIFY2(path.startsWith(QLatin1String("/dev/")), qPrintable(path));

    QSerialPort serial(path);
    QVERIFY2(serial.open(QIODevice::ReadWrite), qPrintable(serial.errorString()));
    QByteArray got;
    connect(&serial, &QSerialPort::readyRead, this, [&] { got += serial.readAll(); });
    serial.write("getNAME\rping\r");
    serial.flush();
    QTRY_COMPARE(got, QByteArray("Name=CAM2\r\nzRange=24,70\r\nfRange=0,1000\r\naRange=3.5,22.0\r\n"
                                 "Current=24,500,5.6\r\n"));
    got.clear();
    serial.write("ver\r");
    serial.flush();
    QTRY_VERIFY(got.startsWith("ZEKA VX-40=1.3.9 \r\n"));
    serial.close();

    // The test expects termination to end the program normally with exit code 0.
    simulator.terminate();
    QVERIFY(simulator.waitForFinished());
    QCOMPARE(simulator.exitStatus(), QProcess::NormalExit);
    QCOMPARE(simulator.exitCode(), 0);
    const QString log = QString::fromLocal8Bit(simulator.readAllStandardError());
    // Each log line is expected to hold a hh:mm:ss.fraction time, a space, the command and a
    // newline.
    QVERIFY2(log.contains(QRegularExpression(QStringLiteral("\\d\\d:\\d\\d:\\d\\d\\.\\d+ getNAME\n"))), qPrintable(log));
    QVERIFY2(log.contains(QLatin1String(" ver\n")), qPrintable(log));
}

void tst_Sim::answererHandlesDialogs()
{
    ModalAnswerer answerer;
    // Actions are queued in order, and each one is expected to answer the next modal dialog.
    // Dialogs are recorded as "title|text". reject() cancels the last text prompt, so ok comes
    // back false.
    answerer.start({ModalAnswerer::click(QMessageBox::Ok), ModalAnswerer::enterInt(42),
                    ModalAnswerer::enterText(QStringLiteral("CAM1")), ModalAnswerer::reject()});

    QCOMPARE(QMessageBox::warning(nullptr, QStringLiteral("Wrong presets"), QStringLiteral("Some text"),
                                  QMessageBox::Ok),
             QMessageBox::Ok);
    bool ok = false;
    QCOMPARE(QInputDialog::getInt(nullptr, QStringLiteral("IS Timeout"), QStringLiteral("Timeout,s"), 60, 1, 3600, 1,
                                  &ok),
             42);
    QVERIFY(ok);
    QCOMPARE(QInputDialog::getText(nullptr, QStringLiteral("VX-40 Name"), QStringLiteral("VX-40 Name"),
                                   QLineEdit::Normal, QString(), &ok),
             QStringLiteral("CAM1"));
    QVERIFY(ok);
    QInputDialog::getText(nullptr, QStringLiteral("API Command"), QStringLiteral("CMD"), QLineEdit::Normal, QString(),
                          &ok);
    QVERIFY(!ok);

    QCOMPARE(answerer.remaining(), 0);
    QCOMPARE(answerer.seen(), (QStringList{QStringLiteral("Wrong presets|Some text"),
                                           QStringLiteral("IS Timeout|Timeout,s"),
                                           QStringLiteral("VX-40 Name|VX-40 Name"), QStringLiteral("API Command|CMD")}));
    QVERIFY(answerer.unexpected().isEmpty());
}

void tst_Sim::answererClosesUnexpectedBox()
{
    ModalAnswerer answerer;
    // The queue expects an int prompt, but a message box appears instead. The answerer is expected
    // to close it, list it under unexpected(), and leave the queued action in place, so one
    // remains.
    answerer.start({ModalAnswerer::enterInt(5)});
    QMessageBox::information(nullptr, QStringLiteral("Name Error"), QStringLiteral("Too long"));
    QCOMPARE(answerer.unexpected(), QStringList{QStringLiteral("Name Error|Too long")});
    QCOMPARE(answerer.remaining(), 1);
}

void tst_Sim::answererCancelsProgress()
{
    QWidget window;
    window.show();
    // Range 0..0 makes a busy indicator. The window-modal dialog is shown before the answerer
    // starts, so the answerer has to act on a dialog that is already open. Only the text part of
    // the recorded entry is checked.
    QProgressDialog progress(QStringLiteral("Connecting to /dev/pts/9"), QStringLiteral("Stop"), 0, 0, &window);
    progress.setWindowModality(Qt::WindowModal);
    progress.show();

    ModalAnswerer answerer;
    answerer.start({ModalAnswerer::cancelProgress()});
    QTRY_VERIFY(progress.wasCanceled());
    QCOMPARE(answerer.remaining(), 0);
    QCOMPARE(answerer.seen().size(), 1);
    QVERIFY(answerer.seen().constFirst().endsWith(QLatin1String("|Connecting to /dev/pts/9")));
}

// The dialog tests need a widget application, and QTEST_MAIN creates one when the widgets module
// is linked.
QTEST_MAIN(tst_Sim)
#include "tst_sim.moc"
