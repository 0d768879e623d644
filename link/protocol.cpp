/*
 * Builds the command texts and turns reply chunks into ReplyFacts. recognise reads a chunk in two
 * ways. Multi-field replies (version, Current, the ranges, AF, IS, Name) are found by a regular
 * expression over the whole chunk, so the first match anywhere wins. Single name=value reports
 * (Lens, Zoom, Focus, Iris, HW, BL, SN) are read line by line through valueOf. The version-text
 * helpers parse, gate and format a version string for display.
 */
#include "link/protocol.h"

#include <QRegularExpression>
#include <QStringList>

namespace protocol {

namespace {

// Appended to typed text by setName, setSn, setHw, setApertureText and freeCommand.
const QString CR = QStringLiteral("\r");

// The device's reply patterns. "." is any character (the line feed included)
// and \d, \w are Unicode-aware, as the device firmware's own matcher does.
QRegularExpression pattern(const char *text)
{
    return QRegularExpression(QString::fromLatin1(text),
                              QRegularExpression::DotMatchesEverythingOption
                                  | QRegularExpression::UseUnicodePropertiesOption);
}

// Each pattern is compiled once, on first use, and kept in a function-local static.
const QRegularExpression &versionPattern()      { static const auto re = pattern("(ZEKA\\sVX-40)"); return re; }
const QRegularExpression &currentPattern()      { static const auto re = pattern("Current=(\\d+),(\\d+),(\\d+.\\d+)"); return re; }
const QRegularExpression &aRangePattern()       { static const auto re = pattern("aRange=(\\d+.\\d+),(\\d+.\\d+)"); return re; }
const QRegularExpression &zRangePattern()       { static const auto re = pattern("zRange=(\\d+),(\\d+)"); return re; }
const QRegularExpression &fRangePattern()       { static const auto re = pattern("fRange=(\\d+),(\\d+)"); return re; }
const QRegularExpression &afPattern()           { static const auto re = pattern("AF=(\\d)"); return re; }
const QRegularExpression &isPattern()           { static const auto re = pattern("IS=(\\d)"); return re; }
const QRegularExpression &isActivePattern()     { static const auto re = pattern("ISactive=(\\d)"); return re; }
const QRegularExpression &namePattern()         { static const auto re = pattern("Name=(\\w+)"); return re; }
const QRegularExpression &numbersPattern()      { static const auto re = pattern("(\\d).(\\d).(\\d+)"); return re; }
// One character of any kind, then digits, then a blank. In "1.7.12 " the leftmost match is ".12 ".
const QRegularExpression &lastComponentPattern(){ static const auto re = pattern(".(\\d+) "); return re; }
const QRegularExpression &firmwarePattern()     { static const auto re = pattern("(\\d\\.\\d\\.\\d)"); return re; }
const QRegularExpression &dialogFwPattern()     { static const auto re = pattern("(\\d.\\d.\\d+)"); return re; }

// The chunk cut into its lines, terminators dropped.
QStringList linesOf(const QString &chunk)
{
    // Splitting gives one entry more than there are line feeds, and a trailing feed leaves an
    // empty last entry. This keeps lineIndexAt's count a valid index.
    QStringList lines = chunk.split(QLatin1Char('\n'));
    for (QString &line : lines) {
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
    }
    return lines;
}

int lineIndexAt(const QString &chunk, int position)
{
    // The number of line feeds before the position is the index, in linesOf's list, of the line
    // that holds it.
    return int(chunk.left(position).count(QLatin1Char('\n')));
}

// A name=value reply: the value is taken from the first line that holds the
// name, from after the name to the next "=" of that line, so that several
// reports in one chunk each keep their own value.
std::optional<QString> valueOf(const QStringList &lines, const QString &name)
{
    for (const QString &line : lines) {
        const int at = line.indexOf(name);
        if (at < 0)
            continue;
        // When no later "=" follows, section returns the rest of the line: "Focus=120" gives
        // "120".
        return line.mid(at + name.size()).section(QLatin1Char('='), 0, 0);
    }
    return std::nullopt;
}

// Text that is not a number converts to 0, as QString's toInt and toFloat do.
int toInt(const QString &text) { return text.trimmed().toInt(); }
float toFloat(const QString &text) { return text.trimmed().toFloat(); }

} // namespace

// Six significant digits hide single-precision noise: 5.6f widened to double prints as "5.6", and
// 22.0f as "22".
QString fNumber(double f) { return QString::number(f, 'g', 6); }

QString ver()        { return QStringLiteral("ver\r"); }
QString getName()    { return QStringLiteral("getNAME\r"); }
QString setName(const QString &name) { return QStringLiteral("setNAME=") + name + CR; }
QString getSn()      { return QStringLiteral("getSN\r"); }
QString getHw()      { return QStringLiteral("getHW\r"); }
QString blVer()      { return QStringLiteral("blver\r"); }
QString getDist()    { return QStringLiteral("getDist"); }
QString setSn(const QString &typed) { return QStringLiteral("setSN=") + typed + CR; }
QString setHw(const QString &typed) { return QStringLiteral("setHW=") + typed + CR; }
QString reboot()     { return QStringLiteral("Reboot\r"); }
QString ping()       { return QStringLiteral("ping\r"); }
QString isAf()       { return QStringLiteral("isAF\r"); }
QString moveFocus(int steps) { return QStringLiteral("moveFocus=%1\r").arg(steps); }
QString setFocus(int position) { return QStringLiteral("setFocus=%1\r").arg(position); }
QString setFocus2(int position) { return QStringLiteral("setFocus2=%1\r").arg(position); }
QString stopFocus()  { return QStringLiteral("stopFocus\r"); }
QString moveAperture(int steps) { return QStringLiteral("moveAper=%1\r").arg(steps); }
// Goes through fNumber, so the wire carries the same text that the screen shows.
QString setAperture(double fNumber) { return setApertureText(protocol::fNumber(fNumber)); }
QString setApertureText(const QString &fNumberText) { return QStringLiteral("setAper=") + fNumberText + CR; }
QString openAperture() { return QStringLiteral("openAper\r"); }
QString refRange()   { return QStringLiteral("refRange\r"); }
QString enableIs(int seconds) { return QStringLiteral("enableIS=%1").arg(seconds); }
QString freeCommand(const QString &typed) { return typed + CR; }

QVector<float> apertureTable()
{
    // Ascending with no repeated value, so the last equal entry that apertureIndex finds is also
    // the only one.
    return {1.0f, 1.1f, 1.3f, 1.4f, 1.6f, 1.8f, 2.0f, 2.2f, 2.5f, 2.8f,
            3.2f, 3.5f, 4.0f, 4.5f, 5.0f, 5.6f, 6.3f, 7.1f, 8.0f, 9.0f,
            10.0f, 11.0f, 13.0f, 14.0f, 16.0f, 18.0f, 20.0f, 22.0f, 25.0f, 29.0f,
            32.0f, 36.0f, 40.0f, 45.0f, 51.0f, 57.0f, 64.0f, 72.0f, 80.0f, 90.0f};
}

int apertureIndex(const QVector<float> &table, float f)
{
    // Exact float equality, so a value not in the table, such as 5.5, gives -1.
    return int(table.lastIndexOf(f));
}

std::optional<float> apertureAt(const QVector<float> &table, int i)
{
    if (i < 0 || i >= table.size())
        return std::nullopt;
    return table.at(i);
}

ReplyFacts recognise(const QString &chunk)
{
    ReplyFacts facts;
    const QStringList lines = linesOf(chunk);

    if (const auto m = versionPattern().match(chunk); m.hasMatch()) {
        // The match's start picks out the whole version line, so product and text come from that
        // line alone, even when the pattern sits mid-line.
        const QString &line = lines.at(lineIndexAt(chunk, m.capturedStart()));
        // Field 0 is the text before the first "=", and field 1 is the text between it and any
        // second "=". A line with no "=" gives an empty text.
        facts.version = VersionReply{line.section(QLatin1Char('='), 0, 0),
                                     line.section(QLatin1Char('='), 1, 1)};
    }
    // Set by the word anywhere in the chunk. The other facts are still gathered.
    facts.noLens = chunk.contains(QLatin1String("nolensfound"));

    // Only the first Current line in the chunk is read. Its third number is the f-number.
    if (const auto m = currentPattern().match(chunk); m.hasMatch())
        facts.current = Positions{toInt(m.captured(1)), toInt(m.captured(2)), toFloat(m.captured(3))};
    facts.lens = valueOf(lines, QStringLiteral("Lens="));
    if (const auto m = aRangePattern().match(chunk); m.hasMatch())
        facts.apertureRange = Range<float>{toFloat(m.captured(1)), toFloat(m.captured(2))};
    if (const auto m = zRangePattern().match(chunk); m.hasMatch()) {
        // The text keeps the digits as they were sent: "018" stays "018" for the label, while the
        // int is 18.
        facts.zoomRangeText = Range<QString>{m.captured(1), m.captured(2)};
        facts.zoomRange = Range<int>{toInt(m.captured(1)), toInt(m.captured(2))};
    }
    if (const auto m = fRangePattern().match(chunk); m.hasMatch())
        facts.focusRange = Range<int>{toInt(m.captured(1)), toInt(m.captured(2))};
    if (const auto m = afPattern().match(chunk); m.hasMatch())
        facts.autoFocus = m.captured(1) == QLatin1String("1");
    if (const auto m = isPattern().match(chunk); m.hasMatch())
        facts.stabiliserPresent = m.captured(1) == QLatin1String("1");
    if (const auto m = isActivePattern().match(chunk); m.hasMatch())
        facts.stabiliserActive = m.captured(1) == QLatin1String("1");
    if (const auto m = namePattern().match(chunk); m.hasMatch())
        facts.name = m.captured(1);
    // These single values come from the first line that names them, not from a match over the
    // whole chunk.
    if (const auto v = valueOf(lines, QStringLiteral("Zoom=")))
        facts.zoom = toInt(*v);
    if (const auto v = valueOf(lines, QStringLiteral("Focus=")))
        facts.focus = toInt(*v);
    if (const auto v = valueOf(lines, QStringLiteral("Iris=")))
        facts.iris = toFloat(*v);
    facts.hardware = valueOf(lines, QStringLiteral("HW="));
    facts.bootLoader = valueOf(lines, QStringLiteral("BL="));
    facts.serialNumber = valueOf(lines, QStringLiteral("SN="));
    return facts;
}

std::optional<VersionNumbers> versionNumbers(const QString &versionText)
{
    // The first run of a digit, any character, a digit, any character and digits: "1.7.12" gives
    // 1, 7 and 12.
    const auto m = numbersPattern().match(versionText);
    if (!m.hasMatch())
        return std::nullopt;
    return VersionNumbers{toInt(m.captured(1)), toInt(m.captured(2)), toInt(m.captured(3))};
}

bool firmwareRefused(const std::optional<VersionNumbers> &numbers)
{
    // A text without numbers is not refused. Otherwise only major below 2 with major plus minor
    // under 5 is refused: 1.3 sums to 4 and is refused, while 1.4 and 0.5 both sum to 5 and pass,
    // as does any 2.x.
    return numbers && numbers->major < 2 && numbers->major + numbers->minor < 5;
}

QString withBootLoader(const QString &versionText, const QString &bootLoader)
{
    if (bootLoader.isEmpty())
        return versionText;   // not reported yet
    // A text with no digits-and-blank run comes back unchanged.
    auto it = lastComponentPattern().globalMatch(versionText);
    if (!it.hasNext())
        return versionText;
    QString result;
    QString replacement;
    int copied = 0;
    while (it.hasNext()) {
        const auto m = it.next();
        // Built from the first match only and reused for every later match.
        if (replacement.isEmpty())
            replacement = QStringLiteral(".%1 (BL%2) ").arg(m.captured(1), bootLoader);
        // Copies the text between matches and replaces each match: "1.7.12 " with boot-loader "2"
        // becomes "1.7" plus ".12 (BL2) ".
        result += versionText.mid(copied, m.capturedStart() - copied) + replacement;
        copied = m.capturedEnd();
    }
    return result + versionText.mid(copied);
}

QString firmwareVersion(const QString &versionText)
{
    const auto m = firmwarePattern().match(versionText);
    // The dots are escaped here, so only a run of single digit, dot, single digit, dot, single
    // digit matches.
    return m.hasMatch() ? m.captured(0) : versionText;
}

std::optional<QString> dialogFirmwareVersion(const QString &versionText)
{
    const auto m = dialogFwPattern().match(versionText);
    // Unlike firmwareVersion, the last component may have several digits, and a text with no match
    // gives no value.
    if (!m.hasMatch())
        return std::nullopt;
    return m.captured(0);
}

bool stabiliserDisabledBy(const QString &versionText)
{
    return versionText.contains(QLatin1String("1.7.4"));
}

QString bootLoaderVersion(const QString &reported)
{
    // simplified drops surrounding whitespace such as a trailing "\r" before the comparison, so "
    // 255\r" still reads as "1".
    const QString simple = reported.simplified();
    return simple == QLatin1String("255") ? QStringLiteral("1") : simple;
}

QString lensLabel(int zoomMin, int zoomMax, float widestAperture)
{
    // Equal or reversed bounds fall through to the single-length form, which shows zoomMin only.
    if (zoomMax > zoomMin)
        return QStringLiteral("Lens: <b>%1-%2mm f/%3</b> ").arg(zoomMin).arg(zoomMax).arg(fNumber(widestAperture));
    return QStringLiteral("Lens: <b>%1mm f/%2</b> ").arg(zoomMin).arg(fNumber(widestAperture));
}

} // namespace protocol
