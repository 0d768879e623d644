/*
 * Holds what the controller has reported about itself and its lens, and judges requests against
 * that. applyLines splits a received chunk into lines and hands each to protocol::recognise. apply
 * then folds the facts into the model's fields and sums what changed into one Changes. Once the
 * firmware gate refuses a version, apply ignores every later reply. The check functions return an
 * empty string to allow a request, or a sentence saying why not, and some pass the resolved target
 * or table entry back through a pointer.
 */
#include "link/lensmodel.h"

#include <cmath>

// Flags are ORed, counts are added, and for focus and aperture the later value wins. Folding
// per-line changes in order therefore gives the last position reported and how many reports came
// in.
LensModel::Changes &LensModel::Changes::operator+=(const Changes &o)
{
    version |= o.version;
    firmwareRefused |= o.firmwareRefused;
    noLens |= o.noLens;
    lensData |= o.lensData;
    ranges |= o.ranges;
    if (o.focus)
        focus = o.focus;
    if (o.aperture)
        aperture = o.aperture;
    focusReports += o.focusReports;
    apertureReports += o.apertureReports;
    autoFocus |= o.autoFocus;
    stabiliser |= o.stabiliser;
    identity |= o.identity;
    keepAliveAnswer |= o.keepAliveAnswer;
    return *this;
}

// firmwareRefused and the counts are not tested. A refusal only comes with version set, and a
// count is nonzero only when its position is set.
bool LensModel::Changes::any() const
{
    return version || noLens || lensData || ranges || focus || aperture || autoFocus || stabiliser || identity
        || keepAliveAnswer;
}

// The stabiliser block is judged on the raw text. The stored version has its 'd' characters
// removed and is then joined with the boot loader version for display. The aperture table is
// reloaded on every version reply.
void LensModel::takeVersion(const protocol::VersionReply &version)
{
    productCorrect = true;
    productName = version.product.trimmed();
    apertureTable = protocol::apertureTable();
    stabiliserBlocked = protocol::stabiliserDisabledBy(version.text);
    versionReported = version.text;
    versionReported.remove(QLatin1Char('d'));
    versionText = protocol::withBootLoader(versionReported, blVersion);
}

// fwVersion is refreshed even when the firmware is refused. A refusal sets firmwareRefused, which
// this file never clears, and withdraws productCorrect.
bool LensModel::firmwareGate()
{
    fwVersion = protocol::firmwareVersion(versionText);
    if (!protocol::firmwareRefused(protocol::versionNumbers(versionReported)))
        return false;
    firmwareRefused = true;
    productCorrect = false;
    return true;
}

LensModel::Changes LensModel::applyVersion(const protocol::VersionReply &version)
{
    Changes changes;
    changes.version = true;
    takeVersion(version);
    changes.firmwareRefused = firmwareGate();
    return changes;
}

void LensModel::applyNoLens()
{
    lensMissing = true;
}

// The range is accepted only when both ends are below 60. Otherwise every aperture field goes back
// to zero, which checkAperture, nearestAperture and checkCloseAperture read as unknown.
bool LensModel::applyApertureRange(const protocol::Range<float> &range)
{
    if (range.low < 60.0f && range.high < 60.0f) {
        widestAperture = range.low;
        narrowestAperture = range.high;
        irisLowIndex = protocol::apertureIndex(apertureTable, range.low);
        irisHighIndex = protocol::apertureIndex(apertureTable, range.high);
        return true;
    }
    widestAperture = 0.0f;
    narrowestAperture = 0.0f;
    irisLowIndex = 0;
    irisHighIndex = 0;
    return false;
}

void LensModel::applyZoomRange(const protocol::Range<int> &range)
{
    zoomMinMm = range.low;
    zoomMaxMm = range.high;
}

void LensModel::applyFocusRange(const protocol::Range<int> &range)
{
    focusRange = range;
}

// The display text is rebuilt only after a version has arrived. Before that, the boot loader
// version waits in blVersion for takeVersion to join it.
void LensModel::applyBootLoader(const QString &reported)
{
    blVersion = protocol::bootLoaderVersion(reported);
    if (!versionReported.isEmpty())
        versionText = protocol::withBootLoader(versionReported, blVersion);
}

// Order matters here. A version is applied first, and a refusal stops there. A no-lens report
// stops before any lens data. Any lens data clears lensMissing.
LensModel::Changes LensModel::apply(const protocol::ReplyFacts &f)
{
    Changes changes;
    if (firmwareRefused)
        return changes;
    if (f.version) {
        changes = applyVersion(*f.version);
        if (changes.firmwareRefused)
            return changes;
    }
    if (f.noLens) {
        applyNoLens();
        changes.noLens = true;
        return changes;
    }
    // Any position, range or lens text counts as lens data, and that is what ends an earlier
    // no-lens state.
    changes.lensData = f.current || f.lens || f.apertureRange || f.zoomRange || f.focusRange || f.zoom || f.focus
        || f.iris;
    if (changes.lensData)
        lensMissing = false;
    if (f.current) {
        currentZoom = f.current->zoom;
        currentFocus = f.current->focus;
        currentAperture = f.current->aperture;
        changes.focus = currentFocus;
        changes.aperture = currentAperture;
    }
    if (f.lens)
        lensText = f.lens->trimmed();
    if (f.apertureRange)
        applyApertureRange(*f.apertureRange);
    if (f.zoomRange) {
        // Of all the facts, only a zoom range marks the keep-alive as answered.
        applyZoomRange(*f.zoomRange);
        changes.keepAliveAnswer = true;
    }
    if (f.focusRange)
        applyFocusRange(*f.focusRange);
    changes.ranges = f.apertureRange || f.zoomRange || f.focusRange;
    if (f.autoFocus) {
        autoFocusOn = *f.autoFocus;
        changes.autoFocus = true;
    }
    // The test is only whether a report is present, so a reported absence is stored as well.
    if (f.stabiliserPresent) {
        stabiliserPresent = f.stabiliserPresent;
        changes.stabiliser = true;
    }
    if (f.stabiliserActive) {
        stabiliserActive = f.stabiliserActive;
        changes.stabiliser = true;
    }
    if (f.name)
        deviceName = *f.name;
    if (f.zoom)
        currentZoom = *f.zoom;
    if (f.focus) {
        currentFocus = *f.focus;
        changes.focus = currentFocus;
    }
    if (f.iris) {
        currentAperture = *f.iris;
        changes.aperture = currentAperture;
    }
    if (f.hardware)
        hwVersion = *f.hardware;
    if (f.bootLoader)
        applyBootLoader(*f.bootLoader);
    if (f.serialNumber)
        serialNumber = *f.serialNumber;
    changes.identity = f.name || f.hardware || f.bootLoader || f.serialNumber;
    // A line with a position counts as one report. For example, two focus lines in one chunk sum
    // to focusReports 2, with the second line's position.
    changes.focusReports = changes.focus ? 1 : 0;
    changes.apertureReports = changes.aperture ? 1 : 0;
    return changes;
}

// Each line loses a trailing carriage return, blank lines are skipped, and recognise gets the line
// with its newline restored. lines, when given, collects the text without line endings.
LensModel::Changes LensModel::applyLines(const QByteArray &chunk, QStringList *lines)
{
    Changes changes;
    for (QByteArray line : chunk.split('\n')) {
        if (line.endsWith('\r'))
            line.chop(1);
        if (line.isEmpty())
            continue;
        if (lines)
            *lines << QString::fromUtf8(line);
        changes += apply(protocol::recognise(QString::fromUtf8(line + '\n')));
    }
    return changes;
}

QString LensModel::lensLabel() const
{
    // Empty until both the zoom range and the aperture range have been accepted.
    if (zoomMinMm > 0 && widestAperture > 0.0f)
        return protocol::lensLabel(zoomMinMm, zoomMaxMm, widestAperture);
    return QString();
}

// The checks run in order: a lens is attached, its ranges are known, and for focus drives only,
// the lens is at AF.
QString LensModel::checkLens(bool focusDrive) const
{
    if (lensMissing)
        return QStringLiteral("no lens is attached");
    if (!lensDescribed())
        return QStringLiteral("the lens's ranges are not known yet");
    if (focusDrive && !autoFocusOn)
        return QStringLiteral("the lens is at MF");
    return QString();
}

QString LensModel::checkFocus(int position) const
{
    if (!focusRange)
        return QStringLiteral("the lens's focus range is not known");
    return control::focusRefusal(position, focusRange->low, focusRange->high);
}

// The sum is done in 64 bits so a large step cannot wrap. For example, focus 1000 with steps -1500
// and range 0 to 5000 is refused as -500, and target is left untouched.
QString LensModel::checkFocusBy(qint64 steps, int *target) const
{
    if (!focusKnown())
        return QStringLiteral("the focus position is not known yet");
    if (!focusRange)
        return QStringLiteral("the lens's focus range is not known");
    const qint64 wanted = qint64(currentFocus) + steps;
    if (wanted < focusRange->low || wanted > focusRange->high)
        return QStringLiteral("focus %1 is outside the lens's range %2 to %3")
            .arg(wanted).arg(focusRange->low).arg(focusRange->high);
    if (target)
        *target = int(wanted);
    return QString();
}

namespace {
// Usable means both indexes lie inside the table and low does not pass high.
bool irisRangeUsable(const QVector<float> &table, int low, int high)
{
    return low >= 0 && high < table.size() && low <= high;
}
} // namespace

QString LensModel::checkAperture(double fNumber, int *index) const
{
    if (widestAperture <= 0.0f)
        return QStringLiteral("the lens's aperture range is not known");
    return control::apertureRefusal(apertureTable, fNumber, irisLowIndex, irisHighIndex, index);
}

// Picks the table entry nearest to fNumber within the lens's index range. Only a strictly smaller
// distance replaces best, so on a tie the lower index wins. With entries 4.0 and 4.5, f/4.25 gives
// 4.0.
QString LensModel::nearestAperture(double fNumber, float *entry) const
{
    if (!std::isfinite(fNumber) || fNumber <= 0.0)
        return QStringLiteral("f/%1 is not an f-number").arg(fNumber);
    if (widestAperture <= 0.0f || !irisRangeUsable(apertureTable, irisLowIndex, irisHighIndex))
        return QStringLiteral("the lens's aperture range is not known");
    // Clamped first: far outside the lens, distances stop telling apart.
    fNumber = qBound(double(apertureTable.at(irisLowIndex)), fNumber, double(apertureTable.at(irisHighIndex)));
    int best = irisLowIndex;
    for (int i = irisLowIndex + 1; i <= irisHighIndex; ++i) {
        if (std::fabs(double(apertureTable.at(i)) - fNumber) < std::fabs(double(apertureTable.at(best)) - fNumber))
            best = i;
    }
    if (entry)
        *entry = apertureTable.at(best);
    return QString();
}

// narrowestAperture is zero whenever the aperture range was rejected or never came.
QString LensModel::checkCloseAperture(float *fNumber) const
{
    if (narrowestAperture <= 0.0f)
        return QStringLiteral("the lens's largest f-number is not known");
    if (fNumber)
        *fNumber = narrowestAperture;
    return QString();
}

QString LensModel::checkJog(control::Axis axis, int steps) const
{
    return control::jogRefusal(axis, steps);
}

// The generic checks go first, and the lens is judged only if they pass. A stabiliser that was
// never reported counts as absent.
QString LensModel::checkStabiliser(bool on, int seconds) const
{
    QString why = control::stabiliserRefusal(on, seconds);
    if (why.isEmpty() && (!stabiliserPresent.value_or(false) || stabiliserBlocked))
        why = QStringLiteral("the stabiliser cannot be switched on this lens and firmware");
    return why;
}
