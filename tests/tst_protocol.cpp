// The protocol's pure rules: command texts, f-numbers, the aperture table,
// reply recognition, version rules and line framing.
#include "link/linebuffer.h"
#include "link/protocol.h"
#include "link/wire.h"

#include <QBuffer>
#include <QLoggingCategory>
#include <QtTest>

using namespace protocol;

namespace {

// One line per recognised fact, in a fixed order, so that a table row can
// state everything a chunk says and nothing else.
QString describe(const ReplyFacts &f)
{
    // Each recognised fact adds one entry and the entries are joined with "; ", so a chunk with no
    // recognised fact gives an empty string, which is what the "empty" and "garbage" rows expect.
    // The order comes from this chain of checks, not from the chunk: in the "first line wins" row
    // AF is listed before focus although Focus arrives first.
    QStringList out;
    if (f.version)
        out << QStringLiteral("version[%1][%2]").arg(f.version->product, f.version->text);
    if (f.noLens)
        out << QStringLiteral("nolens");
    if (f.current)
        out << QStringLiteral("current %1 %2 %3").arg(f.current->zoom).arg(f.current->focus).arg(fNumber(f.current->aperture));
    if (f.lens)
        out << QStringLiteral("lens[%1]").arg(*f.lens);
    if (f.apertureRange)
        out << QStringLiteral("aRange %1 %2").arg(fNumber(f.apertureRange->low), fNumber(f.apertureRange->high));
    // zoomRangeText is dereferenced whenever zoomRange is set, so these rows rely on recognise
    // filling both together. The "zRange as received" row shows why both exist: the number is 18
    // while the text keeps "018".
    if (f.zoomRange)
        out << QStringLiteral("zRange %1 %2 [%3][%4]").arg(f.zoomRange->low).arg(f.zoomRange->high)
                   .arg(f.zoomRangeText->low, f.zoomRangeText->high);
    if (f.focusRange)
        out << QStringLiteral("fRange %1 %2").arg(f.focusRange->low).arg(f.focusRange->high);
    if (f.autoFocus)
        out << QStringLiteral("AF %1").arg(*f.autoFocus);
    if (f.stabiliserPresent)
        out << QStringLiteral("IS %1").arg(*f.stabiliserPresent);
    if (f.stabiliserActive)
        out << QStringLiteral("ISactive %1").arg(*f.stabiliserActive);
    if (f.name)
        out << QStringLiteral("name[%1]").arg(*f.name);
    if (f.zoom)
        out << QStringLiteral("zoom %1").arg(*f.zoom);
    if (f.focus)
        out << QStringLiteral("focus %1").arg(*f.focus);
    if (f.iris)
        out << QStringLiteral("iris %1").arg(fNumber(*f.iris));
    if (f.hardware)
        out << QStringLiteral("HW[%1]").arg(*f.hardware);
    if (f.bootLoader)
        out << QStringLiteral("BL[%1]").arg(*f.bootLoader);
    if (f.serialNumber)
        out << QStringLiteral("SN[%1]").arg(*f.serialNumber);
    return out.join(QLatin1String("; "));
}

} // namespace

// QTest runs each slot once for every row that its same-named _data slot adds, and QFETCH reads
// that row's columns.
class tst_Protocol : public QObject
{
    Q_OBJECT

private slots:
    void commands_data();
    void commands();
    void fNumbers_data();
    void fNumbers();
    void apertureTable();
    void recognise_data();
    void recognise();
    void versionRules_data();
    void versionRules();
    void bootLoader_data();
    void bootLoader();
    void lensLabels_data();
    void lensLabels();
    void lineFraming();
    void endlessLineIsDropped();
    void supersededReports_data();
    void supersededReports();
    void wireTraceShowsBytes();
};

// Most commands end in a carriage return, but getDist and enableIS go out without one. setSN and
// setHW pass their text through unchanged, including a leading blank or "n/a".
void tst_Protocol::commands_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("expected");
    QTest::newRow("ver") << ver() << "ver\r";
    QTest::newRow("getNAME") << getName() << "getNAME\r";
    QTest::newRow("setNAME blanks") << setName(QStringLiteral("       ")) << "setNAME=       \r";
    QTest::newRow("getSN") << getSn() << "getSN\r";
    QTest::newRow("getHW") << getHw() << "getHW\r";
    QTest::newRow("blver") << blVer() << "blver\r";
    QTest::newRow("getDist, no CR") << getDist() << "getDist";
    QTest::newRow("setSN as typed") << setSn(QStringLiteral(" 15000")) << "setSN= 15000\r";
    QTest::newRow("setHW as typed") << setHw(QStringLiteral("n/a")) << "setHW=n/a\r";
    QTest::newRow("Reboot") << reboot() << "Reboot\r";
    QTest::newRow("ping") << ping() << "ping\r";
    QTest::newRow("isAF") << isAf() << "isAF\r";
    QTest::newRow("moveFocus near") << moveFocus(10) << "moveFocus=10\r";
    QTest::newRow("moveFocus far") << moveFocus(-14) << "moveFocus=-14\r";
    QTest::newRow("setFocus") << setFocus(1200) << "setFocus=1200\r";
    QTest::newRow("setFocus2") << setFocus2(0) << "setFocus2=0\r";
    QTest::newRow("stopFocus") << stopFocus() << "stopFocus\r";
    QTest::newRow("moveAper close fast") << moveAperture(-2) << "moveAper=-2\r";
    // setAperture formats its float with the fNumber rule, so 22.0f gives "setAper=22", the same
    // bytes that setApertureText("22") produces.
    QTest::newRow("setAper 5.6") << setAperture(5.6f) << "setAper=5.6\r";
    QTest::newRow("setAper 22") << setAperture(22.0f) << "setAper=22\r";
    QTest::newRow("setAper caption text") << setApertureText(QStringLiteral("22")) << "setAper=22\r";
    QTest::newRow("openAper") << openAperture() << "openAper\r";
    QTest::newRow("refRange") << refRange() << "refRange\r";
    QTest::newRow("enableIS, no CR") << enableIs(60) << "enableIS=60";
    QTest::newRow("enableIS off, no CR") << enableIs(0) << "enableIS=0";
    // freeCommand appends the carriage return to whatever text it is given.
    QTest::newRow("free command") << freeCommand(QStringLiteral("getSN")) << "getSN\r";
}

void tst_Protocol::commands()
{
    QFETCH(QString, command);
    QFETCH(QString, expected);
    QCOMPARE(command, expected);
}

// fNumber keeps at most six significant digits and drops trailing zeros: 1.234567 becomes
// "1.23457" and 22.0 becomes "22". A negative value passes through unchanged as "-1".
void tst_Protocol::fNumbers_data()
{
    QTest::addColumn<float>("value");
    QTest::addColumn<QString>("text");
    QTest::newRow("5.6") << 5.6f << "5.6";
    QTest::newRow("22") << 22.0f << "22";
    QTest::newRow("1.3") << 1.3f << "1.3";
    QTest::newRow("7.1") << 7.1f << "7.1";
    QTest::newRow("six digits") << 1.234567f << "1.23457";
    QTest::newRow("unset") << -1.0f << "-1";
}

void tst_Protocol::fNumbers()
{
    QFETCH(float, value);
    QFETCH(QString, text);
    QCOMPARE(fNumber(value), text);
}

void tst_Protocol::apertureTable()
{
    // The table has 40 ascending entries, from 1.0 at index 0 to 90.0 at index 39.
    const QVector<float> table = protocol::apertureTable();
    QCOMPARE(table.size(), 40);
    QCOMPARE(table.at(2), 1.3f);
    QVERIFY(std::is_sorted(table.begin(), table.end()));
    QCOMPARE(apertureIndex(table, 5.6f), 15);
    QCOMPARE(apertureIndex(table, 22.0f), 27);
    QCOMPARE(apertureIndex(table, 3.5f), 11);
    // apertureIndex only finds exact entries: 1.2 and 5.7 are not in the table, so both give -1
    // rather than the index of a nearby stop.
    QCOMPARE(apertureIndex(table, 1.2f), -1);
    QCOMPARE(apertureIndex(table, 5.7f), -1);
    QCOMPARE(*apertureAt(table, 0), 1.0f);
    QCOMPARE(*apertureAt(table, 39), 90.0f);
    // apertureAt returns an empty optional for an index outside the table, and also for an empty
    // table.
    QVERIFY(!apertureAt(table, -1));
    QVERIFY(!apertureAt(table, 40));
    QVERIFY(!apertureAt({}, 0));
}

// Each chunk is one or more lines ending in "\r\n", and the expected text is what describe makes
// of the result. The rows pin down that the product match is case-sensitive, that Current and
// aRange need a decimal aperture, that a name keeps only word characters and an empty name counts
// as nothing, and that values which do not convert, including non-ASCII digits, become 0.
void tst_Protocol::recognise_data()
{
    QTest::addColumn<QString>("chunk");
    QTest::addColumn<QString>("facts");
    QTest::newRow("empty") << "" << "";
    QTest::newRow("garbage") << "\x01\x7f zz==\r\n" << "";
    QTest::newRow("version") << "ZEKA VX-40=2.0.3 \r\n" << "version[ZEKA VX-40][2.0.3 ]";
    QTest::newRow("version, other blank") << "ZEKA\tVX-40=1.7.12\r\n" << "version[ZEKA\tVX-40][1.7.12]";
    QTest::newRow("version keeps its own line")
        << "ZEKA VX-40=2.0.3 \r\nLens=EF 50mm\r\nAF=1\r\n"
        << "version[ZEKA VX-40][2.0.3 ]; lens[EF 50mm]; AF 1";
    QTest::newRow("case-sensitive product") << "zeka vx-40=2.0.3\r\n" << "";
    QTest::newRow("no lens") << "nolensfound\r\n" << "nolens";
    QTest::newRow("current") << "Current=50,1200,5.6\r\n" << "current 50 1200 5.6";
    QTest::newRow("current, dot is any character") << "Current=50,1200,22x0\r\n" << "current 50 1200 0";
    QTest::newRow("current needs a decimal") << "Current=50,1200,22\r\n" << "";
    QTest::newRow("lens") << "Lens=EF-S18-55mm f/3.5-5.6 IS\r\n" << "lens[EF-S18-55mm f/3.5-5.6 IS]";
    QTest::newRow("aRange") << "aRange=3.5,22.0\r\n" << "aRange 3.5 22";
    QTest::newRow("aRange without decimal") << "aRange=3.5,22\r\n" << "";
    QTest::newRow("zRange as received") << "zRange=018,55\r\n" << "zRange 18 55 [018][55]";
    QTest::newRow("fRange") << "fRange=0,1000\r\n" << "fRange 0 1000";
    QTest::newRow("AF on") << "AF=1\r\n" << "AF 1";
    QTest::newRow("AF off") << "AF=0\r\n" << "AF 0";
    QTest::newRow("IS and ISactive") << "IS=1\r\nISactive=0\r\n" << "IS 1; ISactive 0";
    QTest::newRow("ISactive alone is not IS") << "ISactive=1\r\n" << "ISactive 1";
    QTest::newRow("name") << "Name=abc_1\r\n" << "name[abc_1]";
    QTest::newRow("name stops at a non-word character") << "Name=ab<i>\r\n" << "name[ab]";
    QTest::newRow("empty name") << "Name=\r\n" << "";
    QTest::newRow("zoom") << "Zoom=35\r\n" << "zoom 35";
    QTest::newRow("focus") << "Focus=900\r\n" << "focus 900";
    QTest::newRow("iris") << "Iris=5.6\r\n" << "iris 5.6";
    QTest::newRow("non-converting numbers are 0") << "Zoom=abc\r\nIris=x\r\n" << "zoom 0; iris 0";
    QTest::newRow("two reports keep their values") << "Zoom=35\r\nFocus=900\r\n" << "zoom 35; focus 900";
    // Only the first line of each kind counts: the later Focus=2 and AF=1 are ignored.
    QTest::newRow("first line wins") << "Focus=1\r\nFocus=2\r\nAF=0\r\nAF=1\r\n" << "AF 0; focus 1";
    QTest::newRow("HW BL SN as received") << "HW=3 a\r\nBL=255\r\nSN=15321\r\n" << "HW[3 a]; BL[255]; SN[15321]";
    // These four lines make up one ping answer, and all four facts come out of the single chunk.
    QTest::newRow("ping answer")
        << "zRange=18,55\r\nfRange=0,1000\r\naRange=3.5,22.0\r\nCurrent=18,500,3.5\r\n"
        << "current 18 500 3.5; aRange 3.5 22; zRange 18 55 [18][55]; fRange 0 1000";
    QTest::newRow("unicode digits") << "AF=\u0661\r\n" << "AF 0";
}

void tst_Protocol::recognise()
{
    QFETCH(QString, chunk);
    QFETCH(QString, facts);
    QCOMPARE(describe(protocol::recognise(chunk)), facts);
}

// The boundary rows show that 1.3.9 and 0.4.1 are refused while 0.5.0 and 1.4.0 pass. Text without
// numbers yields no numbers and is not refused.
void tst_Protocol::versionRules_data()
{
    QTest::addColumn<QString>("text");          // after the "d"s are gone
    QTest::addColumn<QString>("numbers");       // "" when there are none
    QTest::addColumn<bool>("refused");
    QTest::addColumn<QString>("firmware");
    QTest::addColumn<QString>("dialogFirmware");
    QTest::newRow("1.3.9 refused") << "1.3.9" << "1 3 9" << true << "1.3.9" << "1.3.9";
    QTest::newRow("0.4.1 refused") << "0.4.1" << "0 4 1" << true << "0.4.1" << "0.4.1";
    QTest::newRow("1.4.0 passes") << "1.4.0" << "1 4 0" << false << "1.4.0" << "1.4.0";
    QTest::newRow("0.9.9 passes") << "0.9.9" << "0 9 9" << false << "0.9.9" << "0.9.9";
    QTest::newRow("0.5.0 passes") << "0.5.0" << "0 5 0" << false << "0.5.0" << "0.5.0";
    QTest::newRow("2.0.0 passes") << "2.0.0" << "2 0 0" << false << "2.0.0" << "2.0.0";
    QTest::newRow("1.7.12") << "1.7.12 " << "1 7 12" << false << "1.7.1" << "1.7.12";
    QTest::newRow("no numbers skip the gate") << "beta" << "" << false << "beta" << "";
}

void tst_Protocol::versionRules()
{
    QFETCH(QString, text);
    QFETCH(QString, numbers);
    QFETCH(bool, refused);
    QFETCH(QString, firmware);
    QFETCH(QString, dialogFirmware);
    const auto n = versionNumbers(text);
    QCOMPARE(n ? QStringLiteral("%1 %2 %3").arg(n->major).arg(n->minor).arg(n->patch) : QString(), numbers);
    // firmwareRefused takes the optional itself, so an empty one, as in the "beta" row, is not
    // refused.
    QCOMPARE(firmwareRefused(n), refused);
    QCOMPARE(firmwareVersion(text), firmware);
    // value_or turns an empty optional into an empty string, which is what an empty dialogFirmware
    // cell stands for.
    QCOMPARE(dialogFirmwareVersion(text).value_or(QString()), dialogFirmware);
}

// withBootLoader adds " (BLn)" only after a version number that is followed by a blank. Without
// that blank, or with an empty boot-loader text, the text comes back unchanged.
void tst_Protocol::bootLoader_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("bootLoader");
    QTest::addColumn<QString>("shown");
    QTest::newRow("inserted") << "1.7.12 " << "2" << "1.7.12 (BL2) ";
    QTest::newRow("no blank after the number") << "1.7.12" << "2" << "1.7.12";
    QTest::newRow("every match, first number") << "2.0.3 x.45 " << "2" << "2.0.3 (BL2) x.3 (BL2) ";
    QTest::newRow("not reported yet") << "2.0.3 " << "" << "2.0.3 ";
}

void tst_Protocol::bootLoader()
{
    QFETCH(QString, text);
    QFETCH(QString, bootLoader);
    QFETCH(QString, shown);
    QCOMPARE(withBootLoader(text, bootLoader), shown);
    // The device's text is inserted as it is, never read as a back-reference.
    QCOMPARE(withBootLoader(QStringLiteral("1.7.12 "), QStringLiteral("\\1")), QStringLiteral("1.7.12 (BL\\1) "));
    QCOMPARE(bootLoaderVersion(QStringLiteral(" 255 ")), QStringLiteral("1"));
    QCOMPARE(bootLoaderVersion(QStringLiteral("2")), QStringLiteral("2"));
    QVERIFY(stabiliserDisabledBy(QStringLiteral("1.7.41")));
    QVERIFY(!stabiliserDisabledBy(QStringLiteral("1.7.5")));
}

// When low equals high the label shows one focal length; otherwise it shows "low-high". The widest
// aperture is written with fNumber, and the label ends in a blank.
void tst_Protocol::lensLabels_data()
{
    QTest::addColumn<int>("low");
    QTest::addColumn<int>("high");
    QTest::addColumn<float>("widest");
    QTest::addColumn<QString>("label");
    QTest::newRow("zoom") << 18 << 55 << 3.5f << "Lens: <b>18-55mm f/3.5</b> ";
    QTest::newRow("prime") << 50 << 50 << 1.8f << "Lens: <b>50mm f/1.8</b> ";
}

void tst_Protocol::lensLabels()
{
    QFETCH(int, low);
    QFETCH(int, high);
    QFETCH(float, widest);
    QFETCH(QString, label);
    QCOMPARE(lensLabel(low, high, widest), label);
}

// LineReader hands back only complete lines, each ending in "\n" with or without a "\r" before it,
// and keeps any unfinished tail until the rest of that line arrives.
void tst_Protocol::lineFraming()
{
    QBuffer port;
    port.open(QIODevice::ReadWrite);
    // Appends bytes at the end of the buffer and restores the read position, so the QBuffer
    // behaves like a port that has received new, still unread bytes.
    const auto arrive = [&port](const QByteArray &bytes) {
        const qint64 at = port.pos();
        port.seek(port.size());
        port.write(bytes);
        port.seek(at);
    };
    LineReader lines;
    // With nothing to read, take returns an empty array and holds nothing back.
    QCOMPARE(lines.take(port), QByteArray());
    arrive("Zoom=3");
    QCOMPARE(lines.take(port), QByteArray());
    arrive("5\r\nFocus=9");
    QCOMPARE(lines.take(port), QByteArray("Zoom=35\r\n"));
    QCOMPARE(port.bytesAvailable(), 0);   // the port's buffer is always emptied
    arrive("00\r\nAF=1\n");
    // The "Focus=9" tail that was held back joins "00\r\n" here, so both lines come out in one
    // array. A bare "\n" also ends a line.
    QCOMPARE(lines.take(port), QByteArray("Focus=900\r\nAF=1\n"));
    QCOMPARE(lines.pendingBytes(), 0);
}

// A partial line of maxPartialLine - 1 bytes is kept. Once the held bytes reach maxPartialLine
// with no line end, they are all discarded, so the next line comes back without the x's in front
// of it.
void tst_Protocol::endlessLineIsDropped()
{
    QBuffer port;
    port.open(QIODevice::ReadWrite);
    LineReader lines;
    port.write(QByteArray(maxPartialLine - 1, 'x'));
    port.seek(0);
    QCOMPARE(lines.take(port), QByteArray());
    QCOMPARE(lines.pendingBytes(), maxPartialLine - 1);   // a partial line waits for its end
    // The read position is already at the end, so the write appends there; the seek then goes back
    // so that take reads only the new byte.
    port.write("x");
    port.seek(maxPartialLine - 1);
    QCOMPARE(lines.take(port), QByteArray());
    QCOMPARE(lines.pendingBytes(), 0);                    // at the limit it is noise
    port.write("yz\r\nZoom=7\r\n");
    port.seek(maxPartialLine);
    QCOMPARE(lines.take(port), QByteArray("yz\r\nZoom=7\r\n"));
}

// dropSupersededReports keeps only the last line for each name before "=", in the place where that
// last line stood. Lines without "=", including empty lines, are all kept. For example, Focus=1,
// AF=0, Focus=2, Zoom=9, AF=1 becomes Focus=2, Zoom=9, AF=1.
void tst_Protocol::supersededReports_data()
{
    QTest::addColumn<QByteArray>("chunk");
    QTest::addColumn<QByteArray>("kept");
    QTest::newRow("empty") << QByteArray() << QByteArray();
    QTest::newRow("one report") << QByteArray("Focus=5\r\n") << QByteArray("Focus=5\r\n");
    QTest::newRow("different reports stay in order")
        << QByteArray("Zoom=35\r\nFocus=900\r\nAF=1\r\n") << QByteArray("Zoom=35\r\nFocus=900\r\nAF=1\r\n");
    QTest::newRow("the last of each kind, in its place")
        << QByteArray("Focus=1\r\nAF=0\r\nFocus=2\r\nZoom=9\r\nAF=1\r\n")
        << QByteArray("Focus=2\r\nZoom=9\r\nAF=1\r\n");
    QTest::newRow("lines without a value all stay")
        << QByteArray("nolensfound\r\nnolensfound\r\n\r\n") << QByteArray("nolensfound\r\nnolensfound\r\n\r\n");
    QTest::newRow("a flood ends at its newest")
        << QByteArray("Focus=1\r\nFocus=2\r\nFocus=3\r\nFocus=4\r\n") << QByteArray("Focus=4\r\n");
}

void tst_Protocol::supersededReports()
{
    QFETCH(QByteArray, chunk);
    QFETCH(QByteArray, kept);
    QCOMPARE(dropSupersededReports(chunk), kept);
}

// The wire trace prints what was written, byte for byte.
namespace {
// Collects the messages of the "vx40.wire" category while keepTrace is installed.
QStringList traced;
void keepTrace(QtMsgType, const QMessageLogContext &context, const QString &message)
{
    // Messages from other categories are dropped here and never reach the previous handler.
    if (qstrcmp(context.category, "vx40.wire") == 0)
        traced << message;
}
} // namespace

void tst_Protocol::wireTraceShowsBytes()
{
    // Wire tracing at debug level is off unless this filter rule turns it on.
    QLoggingCategory::setFilterRules(QStringLiteral("vx40.wire.debug=true"));
    traced.clear();
    const QtMessageHandler previous = qInstallMessageHandler(keepTrace);
    QBuffer port;
    port.open(QIODevice::WriteOnly);
    link::writeCommand(&port, QStringLiteral("setNAME=caf\u00e9\u20ac\r"));
    // The handler and the filter rules are put back before any comparison, so a failing check
    // cannot leave them in place for later tests.
    qInstallMessageHandler(previous);
    QLoggingCategory::setFilterRules(QString());
    // é is written as the single byte 0xE9, and the euro sign, which has no Latin-1 byte, becomes
    // '?'.
    QCOMPARE(port.data(), QByteArray("setNAME=caf\xe9?\r"));
    QCOMPARE(traced.size(), 1);
    // The trace shows the bytes in quotes, with the non-ASCII byte escaped as \xE9.
    QVERIFY2(traced.constFirst().contains(QLatin1String(R"("setNAME=caf\xE9?\r")")), qPrintable(traced.constFirst()));
}

// QTEST_APPLESS_MAIN creates no application object; these tests only call functions and use
// QBuffer.
QTEST_APPLESS_MAIN(tst_Protocol)
#include "tst_protocol.moc"
