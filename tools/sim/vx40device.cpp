/*
 * Simulates the device's end of the serial protocol: receive() appends bytes, parseInput() splits
 * them into commands at CR or LF, after two commands known to come without a terminator, or when
 * the line goes quiet, and execute() acts on the word before "=". Answers leave through reply() as
 * CR LF lines in one transmit() signal per call. Timers model motion and delay: focus steps toward
 * a target and reports each step, the iris reports once after settling, the stabiliser times out,
 * and a reboot ignores commands until the version is sent again. Aperture is kept as an index into
 * a fixed f-number table, bounded by the lens limits in the options.
 */
#include "sim/vx40device.h"

#include <cmath>

namespace {

// A line this long without a terminator is noise; the device drops it.
constexpr int maxPendingInput = 4096;

bool isTerminator(char c)
{
    return c == '\r' || c == '\n';
}

// Two commands reach the device without a carriage return ("enableIS=<n>" and
// "getDist"), so the next command may follow them on the line directly.
// Returns the length of such a command at the start of input, or 0.
int unterminatedCommandLength(const QByteArray &input)
{
    static const QByteArray getDist("getDist");
    static const QByteArray enableIs("enableIS=");
    if (input.startsWith(getDist))
        return getDist.size();
    if (input.startsWith(enableIs)) {
        // The digits after "enableIS=" are counted; "enableIS=30getDist" gives 11, and "enableIS="
        // with no digit gives 0.
        int end = enableIs.size();
        while (end < input.size() && input.at(end) >= '0' && input.at(end) <= '9')
            ++end;
        if (end > enableIs.size())
            return end;
    }
    return 0;
}

} // namespace

Vx40Device::Vx40Device(const DeviceOptions &options, QObject *parent)
    : QObject(parent)
    , m_options(options)
    , m_zoom(options.zoomMinMm)
    , m_name(options.name)
    , m_serialNumber(options.serialNumber)
    , m_hardwareVersion(options.hardwareVersion)
    , m_stabiliserActive(options.stabiliserPresent && options.stabiliserActive)
    , m_autoFocus(options.autoFocus)
    , m_lensPresent(options.lensPresent)
    , m_silent(options.silent)
    , m_idleTimer(this)
    , m_focusTimer(this)
    , m_irisTimer(this)
    , m_stabiliserTimer(this)
    , m_rebootTimer(this)
{
    // A negative focusStart picks the middle of the range; focus 0..1000 gives 500. The result is
    // clamped into the range either way.
    const int middle = options.focusMin + (options.focusMax - options.focusMin) / 2;
    m_focus = qBound(options.focusMin, options.focusStart < 0 ? middle : options.focusStart,
                     options.focusMax);
    m_focusTarget = m_focus;

    // Start on the table entry nearest the wanted f-number, within the lens.
    m_apertureIndex = apertureMinIndex();
    // The strict comparison keeps the earlier entry on a tie; a start value of 5.5 picks 5.6 over
    // 5.0.
    for (int i = apertureMinIndex(); i <= apertureMaxIndex(); ++i) {
        if (std::fabs(apertureTable().at(i) - options.apertureStart)
            < std::fabs(apertureTable().at(m_apertureIndex) - options.apertureStart))
            m_apertureIndex = i;
    }

    m_idleTimer.setSingleShot(true);
    m_idleTimer.setInterval(options.commandIdleMs);
    connect(&m_idleTimer, &QTimer::timeout, this, &Vx40Device::finishUnterminated);

    // qMax keeps the interval at least 1 ms even when the options give zero or a negative value.
    m_focusTimer.setInterval(qMax(1, options.focusTickMs));
    connect(&m_focusTimer, &QTimer::timeout, this, &Vx40Device::focusTick);

    m_irisTimer.setSingleShot(true);
    m_irisTimer.setInterval(options.irisSettleMs);
    connect(&m_irisTimer, &QTimer::timeout, this,
            [this] { reply({QStringLiteral("Iris=") + fNumberText(aperture())}); });

    m_stabiliserTimer.setSingleShot(true);
    connect(&m_stabiliserTimer, &QTimer::timeout, this, [this] {
        m_stabiliserActive = false;
        reply({QStringLiteral("ISactive=0")});
    });

    m_rebootTimer.setSingleShot(true);
    m_rebootTimer.setInterval(options.rebootMs);
    connect(&m_rebootTimer, &QTimer::timeout, this, &Vx40Device::sendVersion);
}

const QList<double> &Vx40Device::apertureTable()
{
    static const QList<double> table{
        1.0, 1.1, 1.3, 1.4, 1.6, 1.8, 2.0, 2.2, 2.5, 2.8, 3.2, 3.5, 4.0, 4.5,
        5.0, 5.6, 6.3, 7.1, 8,   9,   10,  11,  13,  14,  16,  18,  20,  22,
        25,  29,  32,  36,  40,  45,  51,  57,  64,  72,  80,  90,
    };
    return table;
}

QString Vx40Device::fNumberText(double f)
{
    // Up to six significant digits with no trailing zeros: 8 gives "8" and 5.6 gives "5.6".
    return QString::number(f, 'g', 6);
}

QString Vx40Device::fNumberDecimalText(double f)
{
    QString text = fNumberText(f);
    // Whole numbers get ".0", so 22 is sent as "22.0", the form used in aRange and Current
    // replies.
    if (!text.contains(QLatin1Char('.')) && !text.contains(QLatin1Char('e')))
        text += QStringLiteral(".0");
    return text;
}

double Vx40Device::aperture() const
{
    return apertureTable().at(m_apertureIndex);
}

int Vx40Device::apertureMinIndex() const
{
    const QList<double> &table = apertureTable();
    for (int i = 0; i < table.size(); ++i) {
        // The 1e-6 allowance keeps a limit such as 3.5 from missing its own table entry through
        // rounding; a minimum above every entry gives the last index.
        if (table.at(i) >= m_options.apertureMin - 1e-6)
            return i;
    }
    return table.size() - 1;
}

int Vx40Device::apertureMaxIndex() const
{
    const QList<double> &table = apertureTable();
    for (int i = table.size() - 1; i >= 0; --i) {
        if (table.at(i) <= m_options.apertureMax + 1e-6)
            return qMax(i, apertureMinIndex());
    }
    return apertureMinIndex();
}

void Vx40Device::setZoom(int mm)
{
    const int zoom = qBound(m_options.zoomMinMm, mm, m_options.zoomMaxMm);
    // No report when the clamped value is unchanged, and none while no lens is attached.
    if (zoom == m_zoom)
        return;
    m_zoom = zoom;
    if (m_lensPresent)
        reply({QStringLiteral("Zoom=%1").arg(m_zoom)});
}

void Vx40Device::setAutoFocus(bool on)
{
    if (on == m_autoFocus)
        return;
    m_autoFocus = on;
    if (!on) // the motor lets go of the focus ring
        stopFocus();
    if (m_lensPresent)
        reply({QStringLiteral("AF=%1").arg(on ? 1 : 0)});
}

void Vx40Device::setLensPresent(bool present)
{
    if (present == m_lensPresent)
        return;
    m_lensPresent = present;
    if (present) {
        sendRanges();
        return;
    }
    // Removing the lens stops focus motion, cancels a pending iris report and switches the
    // stabiliser off before "nolensfound" is sent.
    stopFocus();
    m_irisTimer.stop();
    m_stabiliserTimer.stop();
    m_stabiliserActive = false;
    reply({QStringLiteral("nolensfound")});
}

void Vx40Device::receive(const QByteArray &bytes)
{
    m_input += bytes;
    parseInput();
}

void Vx40Device::parseInput()
{
    for (;;) {
        // Leading CR and LF are skipped, so a CR LF pair or blank lines never produce an empty
        // command.
        while (!m_input.isEmpty() && isTerminator(m_input.at(0)))
            m_input.remove(0, 1);
        if (m_input.isEmpty())
            break;

        const int known = unterminatedCommandLength(m_input);
        // Split early only when a non-terminator follows: "getDistver\r" runs "getDist" then
        // "ver". At the end of the input it waits, since more digits of "enableIS=" may still
        // arrive.
        if (known > 0 && known < m_input.size() && !isTerminator(m_input.at(known))) {
            const QByteArray command = m_input.left(known);
            m_input.remove(0, known);
            execute(command);
            continue;
        }

        int end = 0;
        while (end < m_input.size() && !isTerminator(m_input.at(end)))
            ++end;
        // No terminator yet: the partial command stays in the buffer for the next bytes or the
        // idle timer.
        if (end == m_input.size())
            break;
        const QByteArray command = m_input.left(end);
        // end + 1 removes the terminator together with the command.
        m_input.remove(0, end + 1);
        execute(command);
    }

    if (m_input.size() > maxPendingInput)
        m_input.clear();
    // A command without CR counts as complete once the line stays quiet.
    if (m_input.isEmpty())
        m_idleTimer.stop();
    else
        m_idleTimer.start();
}

void Vx40Device::finishUnterminated()
{
    // On idle, everything still buffered runs as one command.
    const QByteArray command = m_input;
    m_input.clear();
    execute(command);
}

void Vx40Device::execute(const QByteArray &command)
{
    if (command.isEmpty())
        return;
    // Every non-empty command is recorded and signalled, even while a reboot is pending.
    m_commands.append(command);
    emit commandReceived(command);
    // While the reboot timer runs, commands are recorded but have no effect.
    if (m_rebootTimer.isActive())
        return;

    const int eq = command.indexOf('=');
    const QByteArray word = eq < 0 ? command : command.left(eq);
    const QString argument = eq < 0 ? QString() : QString::fromLatin1(command.mid(eq + 1));
    bool isNumber = false;
    const int number = argument.trimmed().toInt(&isNumber);

    if (word == "ver") {
        sendVersion();
        sendLensDetails();
    } else if (word == "ping") {
        sendRanges();
    } else if (word == "isAF") {
        if (m_lensPresent)
            reply({QStringLiteral("AF=%1").arg(m_autoFocus ? 1 : 0)});
        else
            reply({QStringLiteral("nolensfound")});
    } else if (word == "getNAME") {
        reply({QStringLiteral("Name=") + m_name});
    } else if (word == "setNAME" && eq >= 0) {
        // Only trailing spaces are cut from the name, while serial and hardware values are trimmed
        // at both ends.
        QString name = argument;
        while (name.endsWith(QLatin1Char(' ')))
            name.chop(1);
        m_name = name;
    } else if (word == "getSN") {
        reply({QStringLiteral("SN=") + m_serialNumber});
    } else if (word == "setSN" && eq >= 0) {
        m_serialNumber = argument.trimmed();
    } else if (word == "getHW") {
        reply({QStringLiteral("HW=") + m_hardwareVersion});
    } else if (word == "setHW" && eq >= 0) {
        m_hardwareVersion = argument.trimmed();
    } else if (word == "blver") {
        reply({QStringLiteral("BL=") + m_options.bootLoaderVersion});
    } else if (word == "Reboot") {
        reboot();
    } else if (word == "refRange") {
        if (focusUsable()) {
            // Run to the near end to find the stop, then come back.
            const int back = m_focus;
            // m_focusReturn is set after moveFocusTo() because that call clears it; when the focus
            // already sits at focusMax the timer is not started and no return leg is kept.
            moveFocusTo(m_options.focusMax);
            if (m_focusTimer.isActive())
                m_focusReturn = back;
        }
    } else if (word == "moveFocus" && isNumber) {
        if (focusUsable())
            moveFocusTo(m_focusTarget + number);
    } else if ((word == "setFocus" || word == "setFocus2") && isNumber) {
        if (focusUsable())
            moveFocusTo(number);
    } else if (word == "stopFocus") {
        if (focusUsable()) {
            stopFocus();
            sendFocus();
        }
    } else if (word == "setAper" && m_lensPresent) {
        bool ok = false;
        const double wanted = argument.trimmed().toDouble(&ok);
        if (ok) {
            int best = apertureMinIndex();
            for (int i = best; i <= apertureMaxIndex(); ++i) {
                if (std::fabs(apertureTable().at(i) - wanted)
                    < std::fabs(apertureTable().at(best) - wanted))
                    best = i;
            }
            // The nearest table entry within the lens limits is chosen, and the report comes when
            // the iris timer fires.
            setApertureIndex(best);
        }
    } else if (word == "moveAper" && isNumber && m_lensPresent) {
        setApertureIndex(m_apertureIndex - number); // positive opens: a smaller f-number
    } else if (word == "openAper" && m_lensPresent) {
        setApertureIndex(apertureMinIndex());
    } else if (word == "enableIS" && isNumber) {
        enableStabiliser(number);
    }
    // Anything else (including "getDist") gets no answer.
}

void Vx40Device::reply(const QStringList &lines)
{
    if (m_silent)
        return;
    QByteArray bytes;
    for (const QString &line : lines)
        bytes += line.toLatin1() + "\r\n";
    emit transmit(bytes);
}

void Vx40Device::sendVersion()
{
    reply({QStringLiteral("ZEKA VX-40=%1 ").arg(m_options.firmware)});
}

void Vx40Device::sendLensDetails()
{
    if (!m_lensPresent) {
        reply({QStringLiteral("nolensfound")});
        return;
    }
    // One line per write: the panel reads the value of a name=value line
    // reliably only when no other "=" line shares its read.
    reply({QStringLiteral("Lens=") + m_options.lensDescription});
    reply({QStringLiteral("IS=%1").arg(m_options.stabiliserPresent ? 1 : 0)});
    reply({QStringLiteral("ISactive=%1").arg(m_stabiliserActive ? 1 : 0)});
    reply({QStringLiteral("AF=%1").arg(m_autoFocus ? 1 : 0)});
}

void Vx40Device::sendRanges()
{
    if (!m_lensPresent) {
        reply({QStringLiteral("nolensfound")});
        return;
    }
    // All four range lines go out in one write, for example "aRange=3.5,22.0".
    reply({
        QStringLiteral("zRange=%1,%2").arg(m_options.zoomMinMm).arg(m_options.zoomMaxMm),
        QStringLiteral("fRange=%1,%2").arg(m_options.focusMin).arg(m_options.focusMax),
        QStringLiteral("aRange=%1,%2")
            .arg(fNumberDecimalText(apertureTable().at(apertureMinIndex())),
                 fNumberDecimalText(apertureTable().at(apertureMaxIndex()))),
        QStringLiteral("Current=%1,%2,%3").arg(m_zoom).arg(m_focus).arg(fNumberDecimalText(aperture())),
    });
}

void Vx40Device::sendFocus()
{
    reply({QStringLiteral("Focus=%1").arg(m_focus)});
}

void Vx40Device::moveFocusTo(int target)
{
    // Any new move cancels a pending refRange return leg.
    m_focusReturn = -1;
    m_focusTarget = qBound(m_options.focusMin, target, m_options.focusMax);
    // While moving, only the target changes, and the next tick heads for it.
    if (m_focusTimer.isActive())
        return;
    if (m_focusTarget == m_focus)
        sendFocus(); // already there: the arrival report comes at once
    else
        m_focusTimer.start();
}

void Vx40Device::focusTick()
{
    // Step per tick is speed × tick / 1000, at least 1; speed 500 at 20 ms gives 10.
    const int step = qMax(1, m_options.focusSpeed * m_options.focusTickMs / 1000);
    if (m_focus < m_focusTarget)
        m_focus = qMin(m_focus + step, m_focusTarget);
    else
        m_focus = qMax(m_focus - step, m_focusTarget);
    sendFocus();
    if (m_focus != m_focusTarget)
        return;
    // On reaching the far end of a refRange run, the target switches to the saved position and the
    // timer keeps running.
    if (m_focusReturn >= 0 && m_focusReturn != m_focus) {
        m_focusTarget = m_focusReturn;
        m_focusReturn = -1;
        return;
    }
    m_focusReturn = -1;
    m_focusTimer.stop();
}

void Vx40Device::stopFocus()
{
    m_focusTimer.stop();
    m_focusReturn = -1;
    m_focusTarget = m_focus;
}

void Vx40Device::setApertureIndex(int index)
{
    // The index is clamped to the lens limits, and restarting the single-shot timer each time
    // gives one report for a burst of commands.
    m_apertureIndex = qBound(apertureMinIndex(), index, apertureMaxIndex());
    m_irisTimer.start(); // a quick series of commands gives one report
}

void Vx40Device::enableStabiliser(int seconds)
{
    if (!m_lensPresent || seconds < 0)
        return;
    // Zero seconds, or a lens without a stabiliser, switches it off with an immediate
    // "ISactive=0".
    if (seconds == 0 || !m_options.stabiliserPresent) {
        m_stabiliserTimer.stop();
        m_stabiliserActive = false;
        reply({QStringLiteral("ISactive=0")});
        return;
    }
    m_stabiliserActive = true;
    // The cap of 24 hours keeps the millisecond count, 86,400,000, within int.
    m_stabiliserTimer.start(qMin(seconds, 24 * 3600) * 1000);
    reply({QStringLiteral("ISactive=1")});
}

void Vx40Device::reboot()
{
    stopFocus();
    m_irisTimer.stop();
    m_stabiliserTimer.stop();
    m_stabiliserActive = false;
    // When rebootMs has passed, the timer sends the version reply; until then execute() ignores
    // every command.
    m_rebootTimer.start();
}
