// The lens model: what replies build and the rules a gesture is checked by,
// as tables. The window, vx40ctl's direct mode and the INDI driver all ask
// these same functions.
#include "link/lensmodel.h"

#include <QtTest>

#include <climits>
#include <cmath>
#include <limits>

namespace {

// The state a row expects, one item per field that differs from a fresh
// model, so that a row states everything a reply changed and nothing else.
QString describe(const LensModel &m)
{
    // A default-built model is the baseline: only fields that differ from it are printed, so an
    // empty result means the reply left the model as new.
    const LensModel fresh;
    QStringList out;
    // The product is listed, by name, only when productCorrect changed; a refused firmware leaves
    // that flag as fresh, so those rows show no product.
    if (m.productCorrect != fresh.productCorrect)
        out << QStringLiteral("product[%1]").arg(m.productName);
    // The version item is printed when either its text or its reported flag changed.
    if (m.versionText != fresh.versionText || m.versionReported != fresh.versionReported)
        out << QStringLiteral("version[%1]").arg(m.versionText);
    if (m.fwVersion != fresh.fwVersion)
        out << QStringLiteral("fw[%1]").arg(m.fwVersion);
    if (m.blVersion != fresh.blVersion)
        out << QStringLiteral("bl[%1]").arg(m.blVersion);
    if (m.hwVersion != fresh.hwVersion)
        out << QStringLiteral("hw[%1]").arg(m.hwVersion);
    if (m.serialNumber != fresh.serialNumber)
        out << QStringLiteral("sn[%1]").arg(m.serialNumber);
    if (m.zoomMinMm != fresh.zoomMinMm || m.zoomMaxMm != fresh.zoomMaxMm)
        out << QStringLiteral("zoom %1-%2").arg(m.zoomMinMm).arg(m.zoomMaxMm);
    // The iris item also prints the table indices of both ends. A range applied with no version
    // line before it shows [-1--1]; with one before it, the 3.5 to 22 lens gives [11-27].
    if (m.widestAperture != fresh.widestAperture || m.narrowestAperture != fresh.narrowestAperture
        || m.irisLowIndex != fresh.irisLowIndex || m.irisHighIndex != fresh.irisHighIndex)
        out << QStringLiteral("iris f/%1-f/%2 [%3-%4]")
                   .arg(protocol::fNumber(m.widestAperture), protocol::fNumber(m.narrowestAperture))
                   .arg(m.irisLowIndex).arg(m.irisHighIndex);
    // The optional fields count as changed whenever they hold a value, whatever that value is.
    if (m.focusRange)
        out << QStringLiteral("focus range %1-%2").arg(m.focusRange->low).arg(m.focusRange->high);
    if (m.autoFocusOn != fresh.autoFocusOn)
        out << QStringLiteral("AF");
    if (m.currentZoom != fresh.currentZoom)
        out << QStringLiteral("at zoom %1").arg(m.currentZoom);
    if (m.currentFocus != fresh.currentFocus)
        out << QStringLiteral("at focus %1").arg(m.currentFocus);
    if (m.currentAperture != fresh.currentAperture)
        out << QStringLiteral("at f/%1").arg(protocol::fNumber(m.currentAperture));
    if (m.stabiliserPresent)
        out << QStringLiteral("IS %1").arg(*m.stabiliserPresent);
    if (m.stabiliserActive)
        out << QStringLiteral("IS on %1").arg(*m.stabiliserActive);
    if (m.stabiliserBlocked)
        out << QStringLiteral("IS blocked");
    if (m.deviceName != fresh.deviceName)
        out << QStringLiteral("name[%1]").arg(m.deviceName);
    if (m.lensText != fresh.lensText)
        out << QStringLiteral("lens[%1]").arg(m.lensText);
    if (m.lensMissing)
        out << QStringLiteral("no lens");
    if (m.firmwareRefused)
        out << QStringLiteral("refused");
    return out.join(QLatin1String("; "));
}

// Lists the flags one apply call raised, in a fixed order; the focus and aperture items carry
// their new values.
QString describe(const LensModel::Changes &c)
{
    QStringList out;
    if (c.version)
        out << QStringLiteral("version");
    if (c.firmwareRefused)
        out << QStringLiteral("refused");
    if (c.noLens)
        out << QStringLiteral("nolens");
    if (c.lensData)
        out << QStringLiteral("lens data");
    if (c.ranges)
        out << QStringLiteral("ranges");
    if (c.focus)
        out << QStringLiteral("focus %1").arg(*c.focus);
    if (c.aperture)
        out << QStringLiteral("f/%1").arg(protocol::fNumber(*c.aperture));
    if (c.autoFocus)
        out << QStringLiteral("AF");
    if (c.stabiliser)
        out << QStringLiteral("IS");
    if (c.identity)
        out << QStringLiteral("identity");
    if (c.keepAliveAnswer)
        out << QStringLiteral("ping answered");
    return out.join(QLatin1String("; "));
}

// A VX-40 2.0.3 with the simulator's 18-55 mm lens, as the handshake and the
// first keep-alive leave it.
LensModel described(bool autoFocus = true)
{
    // The replies left by a handshake and a first keep-alive: the version, the lens text, a
    // stabiliser that is fitted but off, the three ranges, and a position of zoom 18, focus 500
    // and f/5.6. focusByRule counts from that focus of 500.
    LensModel m;
    m.applyLines("ZEKA VX-40=2.0.3 \r\n"
                 "Lens=EF-S18-55mm f/3.5-5.6 IS\r\n"
                 "IS=1\r\nISactive=0\r\n"
                 "zRange=18,55\r\nfRange=0,1000\r\naRange=3.5,22.0\r\nCurrent=18,500,5.6\r\n");
    // Autofocus comes in a second call, so rows can choose AF on or off.
    m.applyLines(autoFocus ? "AF=1\r\n" : "AF=0\r\n");
    return m;
}

} // namespace

class tst_LensModel : public QObject
{
    Q_OBJECT

private slots:
    void apply_data();
    void apply();
    void linesKeepTheirValues();
    void refusalIsFinal();
    void resetForgets();
    void lensRule_data();
    void lensRule();
    void focusRule_data();
    void focusRule();
    void focusByRule_data();
    void focusByRule();
    void apertureRule_data();
    void apertureRule();
    void nearestAperture_data();
    void nearestAperture();
    void closeRule_data();
    void closeRule();
    void jogRule_data();
    void jogRule();
    void stabiliserRule_data();
    void stabiliserRule();
};

void tst_LensModel::apply_data()
{
    QTest::addColumn<QString>("chunk");     // one chunk, as the window takes it
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("changes");

    QTest::newRow("empty") << "" << "" << "";
    // Unrecognised bytes change nothing and raise no flag.
    QTest::newRow("garbage") << "\x01\xff?=?=\r\n" << "" << "";
    // The version text keeps its trailing space, while fw holds the number alone.
    QTest::newRow("version")
        << "ZEKA VX-40=2.0.3 \r\n"
        << "product[ZEKA VX-40]; version[2.0.3 ]; fw[2.0.3]" << "version";
    QTest::newRow("version 1.7.12")
        << "ZEKA VX-40=1.7.12 \r\n"
        << "product[ZEKA VX-40]; version[1.7.12 ]; fw[1.7.1]" << "version";
    // A trailing "d" is dropped from both the version text and fw.
    QTest::newRow("version with d")
        << "ZEKA VX-40=2.1.0d \r\n"
        << "product[ZEKA VX-40]; version[2.1.0 ]; fw[2.1.0]" << "version";
    // A refused firmware still records its version, but not the product, and it raises both flags.
    QTest::newRow("refused firmware 1.3.9")
        << "ZEKA VX-40=1.3.9 \r\n" << "version[1.3.9 ]; fw[1.3.9]; refused" << "version; refused";
    // After a refused version line the rest of the chunk is ignored, so the zoom range never
    // lands.
    QTest::newRow("refused firmware stops the chunk")
        << "ZEKA VX-40=0.4.0 \r\nzRange=18,55\r\n" << "version[0.4.0 ]; fw[0.4.0]; refused" << "version; refused";
    // This firmware is accepted but marks the stabiliser as blocked, without raising a change flag
    // of its own.
    QTest::newRow("stabiliser firmware")
        << "ZEKA VX-40=1.7.4 \r\n"
        << "product[ZEKA VX-40]; version[1.7.4 ]; fw[1.7.4]; IS blocked" << "version";
    QTest::newRow("no lens") << "nolensfound\r\n" << "no lens" << "nolens";
    // After nolensfound, the chunk's later lines are not applied either.
    QTest::newRow("no lens hides the rest")
        << "nolensfound\r\nzRange=18,55\r\n" << "no lens" << "nolens";
    // With no version line first there is no table, so the iris indices stay -1. This chunk also
    // counts as an answer to the keep-alive.
    QTest::newRow("ranges")
        << "zRange=18,55\r\nfRange=0,1000\r\naRange=3.5,22.0\r\n"
        << "zoom 18-55; iris f/3.5-f/22 [-1--1]; focus range 0-1000"
        << "lens data; ranges; ping answered";
    // A range beyond the bounds is reported as lens data and ranges, yet nothing is stored.
    QTest::newRow("aperture range out of bounds")
        << "aRange=60.0,90.0\r\n" << "" << "lens data; ranges";
    // The zoom changes the state but has no change flag of its own; focus and aperture carry their
    // values.
    QTest::newRow("current")
        << "Current=35,640,7.1\r\n" << "at zoom 35; at focus 640; at f/7.1" << "lens data; focus 640; f/7.1";
    // A fresh model has autofocus off, so AF=0 leaves no state to print but still raises the flag.
    QTest::newRow("AF off") << "AF=0\r\n" << "" << "AF";
    QTest::newRow("AF on") << "AF=1\r\n" << "AF" << "AF";
    QTest::newRow("stabiliser")
        << "IS=1\r\n" << "IS 1" << "IS";
    QTest::newRow("identity")
        << "Name=abc_1\r\n" << "name[abc_1]" << "identity";
    // Spaces around the number are trimmed, and 255 is taken as version 1.
    QTest::newRow("boot-loader 2") << "BL= 2 \r\n" << "bl[2]" << "identity";
    QTest::newRow("boot-loader 255") << "BL=255\r\n" << "bl[1]" << "identity";
    QTest::newRow("focus") << "Focus=900\r\n" << "at focus 900" << "lens data; focus 900";
    QTest::newRow("iris") << "Iris=8\r\n" << "at f/8" << "lens data; f/8";
    QTest::newRow("two reports in one chunk")
        << "Zoom=35\r\nFocus=900\r\n" << "at zoom 35; at focus 900" << "lens data; focus 900";
    QTest::newRow("INT_MAX focus")
        << "Focus=2147483647\r\n" << "at focus 2147483647" << "lens data; focus 2147483647";
    // 2^31 does not fit an int, so the focus is stored as 0, and the change is still raised with
    // that 0.
    QTest::newRow("2^31 focus does not convert")
        << "Focus=2147483648\r\n" << "at focus 0" << "lens data; focus 0";
}

void tst_LensModel::apply()
{
    QFETCH(QString, chunk);
    QFETCH(QString, state);
    QFETCH(QString, changes);
    LensModel m;
    // recognise splits the chunk into replies; apply takes all of them at once and returns what
    // changed.
    const LensModel::Changes c = m.apply(protocol::recognise(chunk));
    QCOMPARE(describe(m), state);
    QCOMPARE(describe(c), changes);
}

// Line by line, as vx40ctl and the driver read: each report keeps its value,
// and the version line's table is there for the range that follows it.
void tst_LensModel::linesKeepTheirValues()
{
    LensModel m;
    QStringList lines;
    // applyLines splits on CR LF itself and hands the lines back; the trailing "partial", which
    // has no line end, is still listed.
    const auto c = m.applyLines("ZEKA VX-40=2.0.3 \r\naRange=3.5,22.0\r\nZoom=35\r\nFocus=900\r\npartial", &lines);
    QCOMPARE(lines, QStringList({"ZEKA VX-40=2.0.3 ", "aRange=3.5,22.0", "Zoom=35", "Focus=900", "partial"}));
    // The version line supplies the table, so the aperture range that follows gets indices 11 to
    // 27.
    QCOMPARE(describe(m), QStringLiteral("product[ZEKA VX-40]; version[2.0.3 ]; fw[2.0.3]; "
                                         "iris f/3.5-f/22 [11-27]; at zoom 35; at focus 900"));
    // Zoom=35 changes the state but raises only the lens data flag.
    QCOMPARE(describe(c), QStringLiteral("version; lens data; ranges; focus 900"));
    QCOMPARE(m.lensLabel(), QString());   // no zoom range yet
    m.applyLines("zRange=50,50\r\n");
    // A zoom range of a single focal length prints it once, together with the widest f-number.
    QCOMPARE(m.lensLabel(), QStringLiteral("Lens: <b>50mm f/3.5</b> "));
    // A lens described, then taken off: its ranges stay, the lens is gone.
    m.applyLines("nolensfound\r\n");
    QVERIFY(m.lensMissing);
    QCOMPARE(m.zoomMinMm, 50);
    // An erased boot-loader reports 255, which means version 1.
    m.applyLines("BL=7\r\n");
    QCOMPARE(m.blVersion, QStringLiteral("7"));
    // The boot-loader version is folded into the version text as "(BL7)".
    QCOMPARE(m.versionText, QStringLiteral("2.0.3 (BL7) "));
    m.applyLines("BL=255\r\n");
    QCOMPARE(m.blVersion, QStringLiteral("1"));
    // After nolensfound the lens is not described, even though its ranges remain; a position
    // report brings it back.
    QVERIFY(!m.lensDescribed());
    m.applyLines("Current=50,10,3.5\r\n");
    QVERIFY(m.lensDescribed());
}

// A refused firmware is final: a later reply, even a passing version, does
// not bring the device into service.
void tst_LensModel::refusalIsFinal()
{
    LensModel m;
    // The changes from the very first reply already flag the refusal.
    QVERIFY(m.applyLines("ZEKA VX-40=1.3.9 \r\n").firmwareRefused);
    const auto later = m.applyLines("ZEKA VX-40=2.0.3 \r\nzRange=18,55\r\nFocus=10\r\n");
    // Later replies raise no flag at all and store nothing: there is no product, and the zoom is
    // still 0.
    QCOMPARE(describe(later), QString());
    QVERIFY(!m.productCorrect);
    QCOMPARE(m.zoomMinMm, 0);
    // reset clears the refusal, so the same passing version is then accepted.
    m.reset();
    QVERIFY(m.applyLines("ZEKA VX-40=2.0.3 \r\n").version);
    QVERIFY(m.productCorrect);
}

void tst_LensModel::resetForgets()
{
    LensModel m = described();
    QVERIFY(m.lensDescribed());
    m.reset();
    // Everything returns to fresh, and the lens check now refuses for want of ranges.
    QCOMPARE(describe(m), QString());
    QCOMPARE(m.checkLens(false), QStringLiteral("the lens's ranges are not known yet"));
}

void tst_LensModel::lensRule_data()
{
    QTest::addColumn<QByteArray>("after");   // replies after the described lens
    QTest::addColumn<bool>("autoFocus");
    // focusDrive says whether the gesture moves focus rather than the iris.
    QTest::addColumn<bool>("focusDrive");
    QTest::addColumn<QString>("refusal");

    QTest::newRow("AF, focus") << QByteArray() << true << true << "";
    QTest::newRow("AF, iris") << QByteArray() << true << false << "";
    // Manual focus refuses only focus moves; the iris still works.
    QTest::newRow("MF, focus") << QByteArray() << false << true << "the lens is at MF";
    QTest::newRow("MF, iris") << QByteArray() << false << false << "";
    // A missing lens refuses both kinds of move.
    QTest::newRow("no lens, focus") << QByteArray("nolensfound\r\n") << true << true << "no lens is attached";
    QTest::newRow("no lens, iris") << QByteArray("nolensfound\r\n") << true << false << "no lens is attached";
    // A position report after nolensfound makes the lens usable again.
    QTest::newRow("lens back") << QByteArray("nolensfound\r\nCurrent=18,500,5.6\r\n") << true << true << "";
}

void tst_LensModel::lensRule()
{
    QFETCH(QByteArray, after);
    QFETCH(bool, autoFocus);
    QFETCH(bool, focusDrive);
    QFETCH(QString, refusal);
    LensModel m = described(autoFocus);
    m.applyLines(after);
    QCOMPARE(m.checkLens(focusDrive), refusal);
}

void tst_LensModel::focusRule_data()
{
    QTest::addColumn<int>("position");
    QTest::addColumn<QString>("refusal");
    // Both ends of 0 to 1000 are allowed, one past either end is refused, and extreme ints are
    // printed exactly.
    QTest::newRow("low end") << 0 << "";
    QTest::newRow("high end") << 1000 << "";
    QTest::newRow("below") << -1 << "focus -1 is outside the lens's range 0 to 1000";
    QTest::newRow("above") << 1001 << "focus 1001 is outside the lens's range 0 to 1000";
    QTest::newRow("INT_MIN") << INT_MIN << "focus -2147483648 is outside the lens's range 0 to 1000";
    QTest::newRow("INT_MAX") << INT_MAX << "focus 2147483647 is outside the lens's range 0 to 1000";
}

void tst_LensModel::focusRule()
{
    QFETCH(int, position);
    QFETCH(QString, refusal);
    QCOMPARE(described().checkFocus(position), refusal);
    // A fresh model has no focus range, so it refuses every position.
    QCOMPARE(LensModel().checkFocus(position), QStringLiteral("the lens's focus range is not known"));
}

void tst_LensModel::focusByRule_data()
{
    QTest::addColumn<qint64>("steps");   // from focus 500 in 0..1000
    QTest::addColumn<int>("target");
    QTest::addColumn<QString>("refusal");
    // The target is written only on success; after a refusal, got keeps its -1.
    QTest::newRow("one step out") << qint64(1) << 501 << "";
    QTest::newRow("one step in") << qint64(-1) << 499 << "";
    QTest::newRow("to the high end") << qint64(500) << 1000 << "";
    QTest::newRow("to the low end") << qint64(-500) << 0 << "";
    QTest::newRow("past the high end") << qint64(501) << -1 << "focus 1001 is outside the lens's range 0 to 1000";
    // 2^32 + 500 prints as 4294967796, so the sum is formed in 64 bits and not wrapped back into
    // range; likewise INT_MIN + 500 gives -2147483148.
    QTest::newRow("2^32") << (qint64(1) << 32) << -1 << "focus 4294967796 is outside the lens's range 0 to 1000";
    QTest::newRow("INT_MIN") << qint64(INT_MIN) << -1 << "focus -2147483148 is outside the lens's range 0 to 1000";
}

void tst_LensModel::focusByRule()
{
    QFETCH(qint64, steps);
    QFETCH(int, target);
    QFETCH(QString, refusal);
    int got = -1;
    QCOMPARE(described().checkFocusBy(steps, &got), refusal);
    QCOMPARE(got, target);
    // A fresh model knows no position to count from.
    QCOMPARE(LensModel().checkFocusBy(steps), QStringLiteral("the focus position is not known yet"));
}

void tst_LensModel::apertureRule_data()
{
    QTest::addColumn<QByteArray>("range");
    QTest::addColumn<double>("fNumber");
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("refusal");
    const QByteArray lens("aRange=3.5,22.0\r\n");
    // Indices are positions in the device's aperture table: f/3.5 is 11, f/5.6 is 15 and f/22 is
    // 27.
    QTest::newRow("widest") << lens << 3.5 << 11 << "";
    QTest::newRow("narrowest") << lens << 22.0 << 27 << "";
    QTest::newRow("f/5.6") << lens << 5.6 << 15 << "";
    // f/5.7 lies inside the lens's range but is not a table entry.
    QTest::newRow("not in the table") << lens << 5.7 << -1
                                      << "f/5.7 is not an f-number of the device's aperture table";
    // f/2.8 gets the range refusal rather than the table one.
    QTest::newRow("wider than the lens") << lens << 2.8 << -1 << "f/2.8 is outside the lens's range f/3.5 to f/22";
    QTest::newRow("NaN") << lens << std::nan("") << -1 << "f/nan is not an f-number of the device's aperture table";
    // Both a range the model rejects and a range whose end has no table entry leave the aperture
    // range unknown.
    QTest::newRow("rejected range") << QByteArray("aRange=60.0,90.0\r\n") << 1.0 << -1
                                    << "the lens's aperture range is not known";
    QTest::newRow("range off the table") << QByteArray("aRange=1.2,16.0\r\n") << 4.0 << -1
                                         << "the lens's aperture range is not known";
}

void tst_LensModel::apertureRule()
{
    QFETCH(QByteArray, range);
    QFETCH(double, fNumber);
    QFETCH(int, index);
    QFETCH(QString, refusal);
    LensModel m = described();
    m.applyLines(range);
    int got = -1;
    // The refusal's first words; the request checks may add a hint.
    const QString why = m.checkAperture(fNumber, &got);
    QCOMPARE(why.isEmpty(), refusal.isEmpty());
    QVERIFY2(refusal.isEmpty() || why.startsWith(refusal), qPrintable(why));
    // After a refusal, got stays -1.
    QCOMPARE(got, index);
}

void tst_LensModel::nearestAperture_data()
{
    QTest::addColumn<double>("wanted");      // on the 3.5 to 22 lens
    QTest::addColumn<double>("entry");
    QTest::addColumn<QString>("refusal");
    QTest::newRow("an entry") << 5.6 << 5.6 << "";
    // Values off the table go to the nearer entry: 5.9 is 0.3 from 5.6 and 0.4 from 6.3, while 6.0
    // is 0.4 and 0.3 from them.
    QTest::newRow("between 5.6 and 6.3, nearer 5.6") << 5.9 << 5.6 << "";
    QTest::newRow("between 5.6 and 6.3, nearer 6.3") << 6.0 << 6.3 << "";
    // An exact tie goes to the smaller f-number, the wider aperture.
    QTest::newRow("half way takes the wider") << 8.5 << 8.0 << "";
    // Values outside the lens are clamped to its ends, however far out they are.
    QTest::newRow("wider than the lens") << 1.0 << 3.5 << "";
    QTest::newRow("narrower than the lens") << 90.0 << 22.0 << "";
    QTest::newRow("huge") << 1e300 << 22.0 << "";
    QTest::newRow("tiny") << 1e-300 << 3.5 << "";
    // Zero, negatives, NaN and infinity are refused before any range check, so a fresh model gives
    // the same refusal, and got stays 0.
    QTest::newRow("zero") << 0.0 << 0.0 << "f/0 is not an f-number";
    QTest::newRow("negative") << -5.6 << 0.0 << "f/-5.6 is not an f-number";
    QTest::newRow("NaN") << std::nan("") << 0.0 << "f/nan is not an f-number";
    QTest::newRow("infinity") << std::numeric_limits<double>::infinity() << 0.0 << "f/inf is not an f-number";
}

void tst_LensModel::nearestAperture()
{
    QFETCH(double, wanted);
    QFETCH(double, entry);
    QFETCH(QString, refusal);
    float got = 0.0f;
    QCOMPARE(described().nearestAperture(wanted, &got), refusal);
    // got is a float, so the expectation is rounded to float as well; 5.6 as a double would not
    // compare equal.
    QCOMPARE(double(got), double(float(entry)));
    // For valid values a fresh model refuses for want of an aperture range, while invalid values
    // keep their own refusal.
    QCOMPARE(LensModel().nearestAperture(wanted, &got), refusal.isEmpty() ? QStringLiteral("the lens's aperture range is not known") : refusal);
}

void tst_LensModel::closeRule_data()
{
    QTest::addColumn<QByteArray>("range");
    QTest::addColumn<double>("fNumber");
    QTest::addColumn<QString>("refusal");
    // Full close takes the lens's narrowest f-number, 22.
    QTest::newRow("described") << QByteArray("aRange=3.5,22.0\r\n") << 22.0 << "";
    // Once the range is rejected, nothing is known to close to, and got stays 0.
    QTest::newRow("rejected") << QByteArray("aRange=60.0,90.0\r\n") << 0.0 << "the lens's largest f-number is not known";
}

void tst_LensModel::closeRule()
{
    QFETCH(QByteArray, range);
    QFETCH(double, fNumber);
    QFETCH(QString, refusal);
    LensModel m = described();
    m.applyLines(range);
    float got = 0.0f;
    QCOMPARE(m.checkCloseAperture(&got), refusal);
    QCOMPARE(double(got), fNumber);
    QCOMPARE(LensModel().checkCloseAperture(), QStringLiteral("the lens's largest f-number is not known"));
}

void tst_LensModel::jogRule_data()
{
    QTest::addColumn<bool>("iris");
    QTest::addColumn<int>("steps");
    QTest::addColumn<bool>("allowed");
    // A focus jog is step × 1 or step × 2 with a step of 1 to 50. So 51, which is odd and above
    // 50, comes from no button; 52 is 2 × 26; 102 exceeds 2 × 50; and 0 is never sent.
    QTest::newRow("focus 1") << false << 1 << true;
    QTest::newRow("focus -50") << false << -50 << true;
    QTest::newRow("focus 51 (odd, over 50)") << false << 51 << false;
    QTest::newRow("focus 52 (fast)") << false << 52 << true;
    QTest::newRow("focus -100") << false << -100 << true;
    QTest::newRow("focus 102") << false << 102 << false;
    QTest::newRow("focus 0") << false << 0 << false;
    QTest::newRow("focus INT_MIN") << false << INT_MIN << false;
    QTest::newRow("focus INT_MAX") << false << INT_MAX << false;
    // Iris jogs are only ±1 and ±2.
    QTest::newRow("iris 2") << true << 2 << true;
    QTest::newRow("iris -1") << true << -1 << true;
    QTest::newRow("iris 3") << true << 3 << false;
    QTest::newRow("iris INT_MIN") << true << INT_MIN << false;
}

void tst_LensModel::jogRule()
{
    QFETCH(bool, iris);
    QFETCH(int, steps);
    QFETCH(bool, allowed);
    // A fresh model is enough, because the jog rule looks only at the axis and the step count.
    const QString why = LensModel().checkJog(iris ? control::Axis::Iris : control::Axis::Focus, steps);
    QCOMPARE(why.isEmpty(), allowed);
    // A refusal begins by naming the refused count.
    if (!allowed)
        QVERIFY2(why.startsWith(QStringLiteral("no jog button sends %1 steps").arg(steps)), qPrintable(why));
}

void tst_LensModel::stabiliserRule_data()
{
    QTest::addColumn<QByteArray>("replies");
    QTest::addColumn<bool>("on");
    QTest::addColumn<int>("seconds");
    QTest::addColumn<QString>("refusal");
    // The version line together with IS=1 marks a lens and firmware that can switch the
    // stabiliser.
    const QByteArray fit("ZEKA VX-40=2.0.3 \r\nIS=1\r\n");
    const QString cannot = QStringLiteral("the stabiliser cannot be switched on this lens and firmware");
    QTest::newRow("on 60") << fit << true << 60 << "";
    QTest::newRow("on 3600") << fit << true << 3600 << "";
    // Switching off passes 0 seconds and needs no time-out.
    QTest::newRow("off") << fit << false << 0 << "";
    // Switching on needs 1 to 3600 seconds, and the refused value is printed as given.
    QTest::newRow("on 0") << fit << true << 0 << "the stabiliser time-out is 1 to 3600 seconds, not 0";
    QTest::newRow("on INT_MIN") << fit << true << INT_MIN
                                << "the stabiliser time-out is 1 to 3600 seconds, not -2147483648";
    QTest::newRow("on 3601") << fit << true << 3601 << "the stabiliser time-out is 1 to 3600 seconds, not 3601";
    // Without IS=1, or on firmware 1.7.4, switching is refused outright, even switching off.
    QTest::newRow("lens without") << QByteArray("ZEKA VX-40=2.0.3 \r\nIS=0\r\n") << true << 60 << cannot;
    QTest::newRow("not reported") << QByteArray("ZEKA VX-40=2.0.3 \r\n") << false << 0 << cannot;
    QTest::newRow("firmware 1.7.4") << QByteArray("ZEKA VX-40=1.7.4 \r\nIS=1\r\n") << true << 60 << cannot;
}

void tst_LensModel::stabiliserRule()
{
    QFETCH(QByteArray, replies);
    QFETCH(bool, on);
    QFETCH(int, seconds);
    QFETCH(QString, refusal);
    LensModel m;
    m.applyLines(replies);
    QCOMPARE(m.checkStabiliser(on, seconds), refusal);
}

// No widgets are used, so the test runs without creating an application object.
QTEST_APPLESS_MAIN(tst_LensModel)
#include "tst_lensmodel.moc"
