/*
 * An INDI focuser driver for a lens controller on a serial port. It claims a port lock before
 * opening, then runs a handshake that reads the descriptor directly with poll(). After connecting
 * it reads through an INDI event callback and pings on a one-shot timer. Incoming bytes go through
 * reader into lens, and the Changes this returns drive react(), which publishes properties and
 * settles pending requests. Client requests are checked against lens, sent as commands and kept
 * busy until the device reports the wanted value, or until TimerHit ends them on a stall or a
 * deadline. Disconnect clears all per-lens state.
 */
#include "indi/vx40focuser.h"

#include "link/protocol.h"

#include <libindi/indicom.h>
#include <libindi/indidriver.h>
#include <libindi/indilogger.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {
// The panel's handshake and keep-alive.
using protocol::detailsMs;
using protocol::handshakeTimeoutMs;
using protocol::keepAliveMs;
using protocol::openingPauseMs;
// Five unanswered keep-alives (four seconds) mean the device is gone.
constexpr int maxMissedPings = 5;
// A move whose position has not changed for this long has stopped short.
constexpr int moveStallMs = 5000;
// The iris and the stabiliser report within a fraction of a second.
constexpr int reportTimeoutMs = 3000;

// Groups aperture, stabiliser, device info, focus mode and focus initialisation on one tab.
const char *const LENS_TAB = "Lens";

QByteArray utf8(const QString &text)
{
    return text.toUtf8();
}

// A client's number as a whole number of steps, if it is one.
bool wholeNumber(double value, qint64 *whole)
{
    // Rejecting NaN, infinities and magnitudes above 1e15 keeps llround within qint64. A fraction
    // is rounded, not refused: 12.6 gives 13, and 2.5 gives 3 because llround rounds halves away
    // from zero.
    if (!std::isfinite(value) || std::fabs(value) > 1e15)
        return false;
    *whole = qint64(std::llround(value));
    return true;
}

// INDI gives a vector's elements in the client's order and may omit some, so values are found by
// name. Null names are skipped, and -1 means absent.
int findElement(char *names[], int n, const char *name)
{
    for (int i = 0; i < n; ++i) {
        if (names[i] && std::strcmp(names[i], name) == 0)
            return i;
    }
    return -1;
}
} // namespace

// The one driver instance; libindidriver's main() serves it.
static Vx40Focuser driver;

// --- The serial connection with the port's lock ------------------------------

LockedSerial::LockedSerial(INDI::DefaultDevice *device) : Connection::Serial(device)
{
    setDefaultBaudRate(B_115200);
    // Searching would open other users' serial devices and talk to them.
    AutoSearchS[0].s = ISS_OFF;
    AutoSearchS[1].s = ISS_ON;
}

bool LockedSerial::Connect(const char *portPath, uint32_t baud)
{
    // Each failure path below resets lock, so no PortLock object outlives a failed connection
    // attempt.
    lock = std::make_unique<platform::PortLock>(QString::fromLocal8Bit(portPath));
    if (!lock->tryLock()) {
        LOGF_ERROR("The port %s is in use by another program (%s).", portPath, utf8(lock->holder()).constData());
        lock.reset();
        return false;
    }
    if (!Connection::Serial::Connect(portPath, baud)) {
        lock.reset();
        return false;
    }
    return true;
}

bool LockedSerial::processHandshake()
{
    // A failed handshake drops the lock just as a failed Connect does.
    const bool ok = Connection::Serial::processHandshake();
    if (!ok)
        lock.reset();
    return ok;
}

bool LockedSerial::Disconnect()
{
    const bool closed = Connection::Serial::Disconnect();
    lock.reset();
    return closed;
}

// --- The driver ---------------------------------------------------------------

Vx40Focuser::Vx40Focuser()
{
    // Absolute moves, relative moves and abort only; sync and reverse are not offered.
    FI::SetCapability(FOCUSER_CAN_ABS_MOVE | FOCUSER_CAN_REL_MOVE | FOCUSER_CAN_ABORT);
    // The stock connections are turned off because initProperties registers this driver's own
    // LockedSerial.
    setSupportedConnections(CONNECTION_NONE);
    setVersion(1, 0);
}

const char *Vx40Focuser::getDefaultName()
{
    return "VX-40";
}

void Vx40Focuser::ISGetProperties(const char *dev)
{
    INDI::Focuser::ISGetProperties(dev);
    // A request for another device ends here; a null dev means every device.
    if (dev != nullptr && std::strcmp(dev, getDeviceName()) != 0)
        return;
    // An option like the port: there before connecting, and read from the
    // saved configuration before a connection saves it again (libindi saves
    // the configuration when a port connects).
    defineProperty(&StabiliserTimeoutNP);
    // The saved time-out is loaded once only, so a later ISGetProperties does not overwrite a
    // value a client has set since.
    if (!optionsLoaded) {
        optionsLoaded = true;
        loadConfig(true, StabiliserTimeoutNP.name);
    }
}

bool Vx40Focuser::initProperties()
{
    INDI::Focuser::initProperties();

    // The focus range is the lens's: shown, never set, never taken from a
    // saved configuration.
    FocusMaxPosN[0].min = 0;
    // Every range starts at zero; publishRanges fills them in once the lens reports its range.
    FocusMaxPosN[0].max = std::numeric_limits<int>::max();
    FocusMaxPosN[0].value = 0;
    FocusMaxPosNP.p = IP_RO;
    FocusAbsPosN[0].min = 0;
    FocusAbsPosN[0].max = 0;
    FocusAbsPosN[0].value = 0;
    FocusAbsPosN[0].step = 1;
    FocusRelPosN[0].min = 0;
    FocusRelPosN[0].max = 0;
    FocusRelPosN[0].step = 1;

    // F-number limits are 1 to 90, with step 0.
    IUFillNumber(&ApertureN[0], "F_NUMBER", "f-number", "%.1f", 1, 90, 0, 0);
    IUFillNumberVector(&ApertureNP, ApertureN, 1, getDeviceName(), "LENS_APERTURE", "Aperture", LENS_TAB, IP_RW, 60,
                       IPS_IDLE);
    IUFillSwitch(&StabiliserS[0], "STABILISER_ON", "On", ISS_OFF);
    IUFillSwitch(&StabiliserS[1], "STABILISER_OFF", "Off", ISS_ON);
    IUFillSwitchVector(&StabiliserSP, StabiliserS, 2, getDeviceName(), "LENS_STABILISER", "Stabiliser", LENS_TAB,
                       IP_RW, ISR_1OFMANY, 60, IPS_IDLE);
    // The same 1-to-3600-second bounds as the control endpoint, with 60 as the default.
    IUFillNumber(&StabiliserTimeoutN[0], "SECONDS", "Seconds", "%.0f", control::minStabiliserSeconds,
                 control::maxStabiliserSeconds, 1, 60);
    IUFillNumberVector(&StabiliserTimeoutNP, StabiliserTimeoutN, 1, getDeviceName(), "LENS_STABILISER_TIMEOUT",
                       "Stabiliser time-out", OPTIONS_TAB, IP_RW, 60, IPS_IDLE);
    IUFillText(&InfoT[0], "PRODUCT", "Product", "");
    IUFillText(&InfoT[1], "FIRMWARE", "Firmware", "");
    IUFillText(&InfoT[2], "NAME", "Name", "");
    IUFillText(&InfoT[3], "LENS", "Lens", "");
    IUFillTextVector(&InfoTP, InfoT, 4, getDeviceName(), "LENS_INFO", "Device and lens", LENS_TAB, IP_RO, 60,
                     IPS_IDLE);
    IUFillText(&FocusModeT[0], "MODE", "AF/MF", "");
    IUFillTextVector(&FocusModeTP, FocusModeT, 1, getDeviceName(), "LENS_FOCUS_MODE", "Focus mode", LENS_TAB, IP_RO,
                     60, IPS_IDLE);
    // With one switch and ISR_ATMOST1 this works as a button; ISNewSwitch turns it off again after
    // each press.
    IUFillSwitch(&FocusInitS[0], "INIT", "Initialise", ISS_OFF);
    IUFillSwitchVector(&FocusInitSP, FocusInitS, 1, getDeviceName(), "LENS_FOCUS_INIT", "Focus initialisation",
                       LENS_TAB, IP_RW, ISR_ATMOST1, 60, IPS_IDLE);

    port = new LockedSerial(this);
    // libindi calls this handshake after it opens the port and before updateProperties.
    port->registerHandshake([this] { return handshake(); });
    registerConnection(port);
    return true;
}

bool Vx40Focuser::updateProperties()
{
    INDI::Focuser::updateProperties();
    // The read callback and the keep-alive timer start only here, after the handshake's own
    // blocking reads, so the two ways of reading never run together.
    if (isConnected()) {
        defineProperty(&ApertureNP);
        defineProperty(&StabiliserSP);
        defineProperty(&InfoTP);
        defineProperty(&FocusModeTP);
        defineProperty(&FocusInitSP);
        publishRanges();
        publishLens();
        // Where the handshake found the lens.
        if (lens.focusKnown())
            FocusAbsPosN[0].value = lastReported = lens.currentFocus;
        if (lens.currentAperture > 0.0f)
            ApertureN[0].value = protocol::fNumber(lens.currentAperture).toDouble();
        if (lens.stabiliserActive) {
            StabiliserS[0].s = *lens.stabiliserActive ? ISS_ON : ISS_OFF;
            StabiliserS[1].s = *lens.stabiliserActive ? ISS_OFF : ISS_ON;
        }
        IDSetNumber(&FocusAbsPosNP, nullptr);
        IDSetNumber(&ApertureNP, nullptr);
        IDSetSwitch(&StabiliserSP, nullptr);
        // The callback and timer ids are kept so that Disconnect can remove them.
        readCallback = IEAddCallback(PortFD, &Vx40Focuser::onReadable, this);
        keepAliveTimer = SetTimer(keepAliveMs);
    } else {
        // Disconnecting only removes the lens properties here; the callback and timer are removed
        // in Disconnect.
        deleteProperty(ApertureNP.name);
        deleteProperty(StabiliserSP.name);
        deleteProperty(InfoTP.name);
        deleteProperty(FocusModeTP.name);
        deleteProperty(FocusInitSP.name);
    }
    return true;
}

bool Vx40Focuser::saveConfigItems(FILE *fp)
{
    // The port and the baud rate (the connection's own items) and the
    // stabiliser time-out; not the focus range, which is the lens's.
    INDI::DefaultDevice::saveConfigItems(fp);
    // Calling INDI::DefaultDevice's version rather than INDI::Focuser's is what keeps the
    // focuser's own items out of the file.
    IUSaveConfigNumber(fp, &StabiliserTimeoutNP);
    return true;
}

// --- Talking to the device ------------------------------------------------------

bool Vx40Focuser::send(const QString &command)
{
    // PortFD is -1 whenever there is no open port, and sending then just fails.
    if (PortFD < 0)
        return false;
    const QByteArray bytes = command.toLatin1();
    qint64 done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(PortFD, bytes.constData() + done, size_t(bytes.size() - done));
        // An interrupted write is retried, and a short write carries on from done.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // lose() runs only while connected, so a failed write during the handshake only
            // returns false.
            if (isConnected())
                lose(QStringLiteral("The port %1 went away.").arg(QString::fromLocal8Bit(port->port())));
            return false;
        }
        done += n;
    }
    // Trimmed so that the carriage return does not break the log line.
    LOGF_DEBUG("-> %s", bytes.trimmed().constData());
    return true;
}

// One read of what the port has; nullopt when the port is gone.
template <typename Done>
bool Vx40Focuser::exchange(int ms, Done done)
{
    // Reads until done() holds or ms run out, returning true only when done() held. With a done()
    // that never holds, it drains the port for the whole time and returns false.
    QDeadlineTimer deadline(ms);
    while (!done()) {
        const qint64 left = deadline.remainingTime();
        if (left <= 0)
            return false;
        // Each poll waits at most the time left, so the exchange keeps to its deadline.
        pollfd p{PortFD, POLLIN, 0};
        const int ready = ::poll(&p, 1, int(left));
        if (ready < 0 && errno == EINTR)
            continue;
        // An error or hang-up ends the exchange as a failure; a timeout with time still left
        // loops.
        if (ready < 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL)))
            return false;
        if (ready == 0)
            continue;
        char buffer[4096];
        const ssize_t n = ::read(PortFD, buffer, sizeof buffer);
        if (n <= 0)
            return false;
        // reader keeps partial lines between reads. The Changes are ignored because the lens
        // properties are not defined yet during the handshake.
        lens.applyLines(reader.take(QByteArray(buffer, int(n))));
    }
    return true;
}

bool Vx40Focuser::handshake()
{
    // Everything is reset so that a reconnect, or a different device, never sees the previous
    // lens.
    PortFD = port->getPortFD();
    const QString portName = QString::fromLocal8Bit(port->port());
    lens.reset();
    reader.clear();
    missedPings = 0;
    // Raises DTR and RTS, then flushes stale bytes in both directions before the first command.
    int lines = TIOCM_DTR | TIOCM_RTS;
    ::ioctl(PortFD, TIOCMBIS, &lines);   // a pseudo-terminal has none: no matter
    ::tcflush(PortFD, TCIOFLUSH);

    // A lone carriage return, then a pause that soaks up whatever the device answers, before
    // asking for the version.
    send(QStringLiteral("\r"));
    exchange(openingPauseMs, [] { return false; });
    send(protocol::ver());
    const bool answered = exchange(handshakeTimeoutMs, [this] {
        // A version text different from a fresh LensModel's means some version reply came. The
        // next test can then tell no device apart from firmware that is not accepted.
        return lens.productCorrect || lens.versionText != LensModel().versionText;
    });
    if (!answered) {
        LOGF_ERROR("No VX-40 answered on %s.", utf8(portName).constData());
        return false;
    }
    if (!lens.productCorrect) {
        LOGF_ERROR("The VX-40 on %s has firmware %s: please update the firmware.", utf8(portName).constData(),
                   utf8(lens.fwVersion).constData());
        return false;
    }
    // What the panel learns in its first second: the name, the ranges, the
    // positions and the AF/MF switch.
    send(protocol::getName());
    send(protocol::ping());
    send(protocol::isAf());
    // The wait ends once the name is known and either no lens is attached or its zoom range and
    // focus position are known. The result is ignored: later replies still reach lens through
    // readPort.
    exchange(detailsMs, [this] {
        return !lens.deviceName.isEmpty() && (lens.lensMissing || (lens.zoomMinMm > 0 && lens.focusKnown()));
    });
    LOGF_INFO("%s firmware %s on %s.", utf8(lens.productName).constData(), utf8(lens.fwVersion).constData(),
              utf8(portName).constData());
    if (lens.lensMissing)
        LOG_WARN("No lens is attached.");
    return true;
}

void Vx40Focuser::onReadable(int, void *self)
{
    // Static trampoline for IEAddCallback; self is the driver registered in updateProperties.
    static_cast<Vx40Focuser *>(self)->readPort();
}

void Vx40Focuser::readPort()
{
    char buffer[4096];
    const ssize_t n = ::read(PortFD, buffer, sizeof buffer);
    // EINTR and EAGAIN are ignored. A read of zero bytes, or any other error, means the port has
    // gone.
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    if (n <= 0) {
        lose(QStringLiteral("The port %1 went away.").arg(QString::fromLocal8Bit(port->port())));
        return;
    }
    const QByteArray chunk = reader.take(QByteArray(buffer, int(n)));
    // An empty chunk means no complete line has arrived yet. Only complete lines count as the
    // device answering, and reset missedPings.
    if (chunk.isEmpty())
        return;
    missedPings = 0;
    LOGF_DEBUG("<- %s", chunk.trimmed().constData());
    react(lens.applyLines(chunk));
}

void Vx40Focuser::lose(const QString &why)
{
    // The flag stops a nested call while the disconnect is running.
    if (losing || !isConnected())
        return;
    losing = true;
    LOG_ERROR(utf8(why).constData());
    Disconnect();
    // The connection is marked as dropped with an alert, and updateProperties then removes the
    // lens properties.
    setConnected(false, IPS_ALERT);
    updateProperties();
    losing = false;
}

bool Vx40Focuser::Disconnect()
{
    // The callback and timer are removed first, so nothing reads the closed descriptor or sends
    // pings.
    if (readCallback >= 0)
        IERmCallback(readCallback);
    readCallback = -1;
    if (keepAliveTimer >= 0)
        RemoveTimer(keepAliveTimer);
    keepAliveTimer = -1;
    // The next port or lens starts from nothing.
    moveTarget.reset();
    apertureWanted.reset();
    // A default Pending clears the active flag and the deadline.
    aperture = Pending();
    stabiliserWanted.reset();
    stabiliser = Pending();
    lens.reset();
    reader.clear();
    // -1 marks that no position has been reported yet.
    lastReported = -1;
    FocusMaxPosN[0].value = 0;
    FocusAbsPosN[0].min = FocusAbsPosN[0].max = FocusAbsPosN[0].value = 0;
    FocusRelPosN[0].max = 0;
    for (INumberVectorProperty *p : {&FocusAbsPosNP, &FocusRelPosNP, &FocusMaxPosNP, &ApertureNP})
        p->s = IPS_IDLE;
    StabiliserSP.s = FocusInitSP.s = IPS_IDLE;
    const bool closed = INDI::Focuser::Disconnect();
    // Set after the base class has closed the port, so that send refuses from then on.
    PortFD = -1;
    return closed;
}

void Vx40Focuser::TimerHit()
{
    // The timer is one-shot and has fired. A new one is armed only at the end, so the keep-alive
    // stops when disconnected or when a send fails.
    keepAliveTimer = -1;
    if (!isConnected())
        return;
    // react restarts the stall timer on every change of position, so it expires only after
    // moveStallMs with no movement.
    if (moveTarget && moveStall.hasExpired())
        endMove(IPS_ALERT, utf8(QStringLiteral("The focus stopped at %1, short of %2.")
                                    .arg(lastReported).arg(*moveTarget)).constData());
    if (aperture.active && aperture.deadline.hasExpired()) {
        aperture.active = false;
        refuse(ApertureNP, QStringLiteral("The device did not report f/%1.").arg(protocol::fNumber(*apertureWanted)));
    }
    if (stabiliser.active && stabiliser.deadline.hasExpired()) {
        stabiliser.active = false;
        refuse(StabiliserSP, QStringLiteral("The device did not report the stabiliser switched."));
    }
    // Each tick counts a miss before it pings, and readPort clears the count. Ticks one to five
    // raise it to 5 with no line read; the sixth finds 5 and disconnects.
    if (missedPings >= maxMissedPings) {
        lose(QStringLiteral("The VX-40 on %1 stopped answering.").arg(QString::fromLocal8Bit(port->port())));
        return;
    }
    ++missedPings;
    // A failed send has already called lose(), and no new timer is armed.
    if (send(protocol::ping()) && send(protocol::isAf()))
        keepAliveTimer = SetTimer(keepAliveMs);
}

// --- What a reply changes ------------------------------------------------------

void Vx40Focuser::react(const LensModel::Changes &c)
{
    // Firmware that is not accepted disconnects at once, before any other change is applied.
    if (c.firmwareRefused) {
        lose(QStringLiteral("The VX-40 on %1 now has firmware %2: please update the firmware.")
                 .arg(QString::fromLocal8Bit(port->port()), lens.fwVersion));
        return;
    }
    if (c.noLens) {
        if (moveTarget)
            endMove(IPS_ALERT, "The lens was taken off during the move.");
        // No lens, no range: the next lens brings its own.
        if (FocusMaxPosN[0].value != 0) {
            FocusMaxPosN[0].value = 0;
            FocusAbsPosN[0].min = FocusAbsPosN[0].max = 0;
            FocusRelPosN[0].max = 0;
            FocusMaxPosNP.s = IPS_IDLE;
            IUUpdateMinMax(&FocusAbsPosNP);
            IDSetNumber(&FocusMaxPosNP, nullptr);
        }
        if (aperture.active) {
            aperture.active = false;
            refuse(ApertureNP, QStringLiteral("The lens was taken off."));
        }
        if (stabiliser.active) {
            stabiliser.active = false;
            refuse(StabiliserSP, QStringLiteral("The lens was taken off."));
        }
    }
    // A change to MF while a move is being tracked ends that move as failed.
    if (c.autoFocus && !lens.autoFocusOn && moveTarget)
        endMove(IPS_ALERT, "The lens was switched to MF during the move.");
    if (c.ranges)
        publishRanges();
    if (c.version || c.identity || c.noLens || c.lensData || c.autoFocus)
        publishLens();
    // Reaching the target ends the move OK. Otherwise a new position restarts the stall timer.
    // During a move every report is published; outside a move only changes are. For a target of
    // 500 with reports 480, 480, 500: the first 480 restarts the timer, the second does not, and
    // 500 ends the move.
    if (c.focus) {
        const int at = *c.focus;
        FocusAbsPosN[0].value = at;
        if (moveTarget && at == *moveTarget) {
            endMove(IPS_OK, nullptr);
        } else {
            if (moveTarget && at != lastReported)
                moveStall.setRemainingTime(moveStallMs);
            if (moveTarget || at != lastReported)
                IDSetNumber(&FocusAbsPosNP, nullptr);
        }
        lastReported = at;
    }
    if (c.aperture) {
        // The f-number as the device wrote it (5.6, not 5.5999999).
        const double reported = protocol::fNumber(*c.aperture).toDouble();
        const bool changed = ApertureN[0].value != reported;
        ApertureN[0].value = reported;
        // The float table entry is compared exactly with the one sent. Any other report leaves the
        // request open until TimerHit's deadline.
        if (aperture.active && apertureWanted && *c.aperture == *apertureWanted) {
            aperture.active = false;
            ApertureNP.s = IPS_OK;
            IDSetNumber(&ApertureNP, nullptr);
        } else if (changed) {
            IDSetNumber(&ApertureNP, nullptr);
        }
    }
    // The state is read from lens, and changed compares it with the switch the clients last saw.
    if (c.stabiliser && lens.stabiliserActive) {
        const bool on = *lens.stabiliserActive;
        const bool changed = (StabiliserS[0].s == ISS_ON) != on;
        StabiliserS[0].s = on ? ISS_ON : ISS_OFF;
        StabiliserS[1].s = on ? ISS_OFF : ISS_ON;
        if (stabiliser.active && stabiliserWanted && on == *stabiliserWanted) {
            stabiliser.active = false;
            StabiliserSP.s = IPS_OK;
            IDSetSwitch(&StabiliserSP, nullptr);
        } else if (changed) {
            IDSetSwitch(&StabiliserSP, nullptr);
        }
    }
}

void Vx40Focuser::publishRanges()
{
    // No range known yet: the properties stay as they are.
    if (!lens.focusRange)
        return;
    const double low = lens.focusRange->low;
    const double high = lens.focusRange->high;
    // An unchanged range is not sent again. A range of 0 to 1000 sets absolute 0 to 1000, relative
    // maximum 1000 and FOCUS_MAX 1000.
    if (FocusAbsPosN[0].min == low && FocusAbsPosN[0].max == high && FocusMaxPosN[0].value == high)
        return;
    FocusAbsPosN[0].min = low;
    FocusAbsPosN[0].max = high;
    FocusRelPosN[0].max = high - low;
    FocusMaxPosN[0].value = high;
    FocusMaxPosNP.s = IPS_OK;
    IUUpdateMinMax(&FocusAbsPosNP);
    IUUpdateMinMax(&FocusRelPosNP);
    IDSetNumber(&FocusMaxPosNP, nullptr);
}

void Vx40Focuser::publishLens()
{
    // Listed in InfoT's element order; the lens text is blank when no lens is attached.
    const QString texts[4] = {lens.productName, lens.fwVersion, lens.deviceName,
                              lens.lensMissing ? QString() : lens.lensText};
    bool changed = false;
    for (int i = 0; i < 4; ++i) {
        const QByteArray text = utf8(texts[i]);
        // A null text counts as empty. Only texts that differ are saved, and the property is sent
        // once if any of them changed.
        if (std::strcmp(InfoT[i].text ? InfoT[i].text : "", text.constData()) != 0) {
            IUSaveText(&InfoT[i], text.constData());
            changed = true;
        }
    }
    if (changed) {
        InfoTP.s = lens.lensMissing ? IPS_ALERT : IPS_OK;
        IDSetText(&InfoTP, lens.lensMissing ? "No lens is attached." : nullptr);
    }
    // Empty when no lens is attached or the lens has not been described yet; otherwise AF or MF.
    const char *mode = lens.lensMissing || !lens.lensDescribed() ? "" : lens.autoFocusOn ? "AF" : "MF";
    if (std::strcmp(FocusModeT[0].text ? FocusModeT[0].text : "", mode) != 0) {
        IUSaveText(&FocusModeT[0], mode);
        FocusModeTP.s = IPS_OK;
        IDSetText(&FocusModeTP, nullptr);
    }
}

// --- Requests ------------------------------------------------------------------

void Vx40Focuser::refuse(INumberVectorProperty &property, const QString &why)
{
    // Refusing only marks the property as alert and sends the reason; the value is left as it was.
    property.s = IPS_ALERT;
    IDSetNumber(&property, "%s", utf8(why).constData());
}

void Vx40Focuser::refuse(ISwitchVectorProperty &property, const QString &why)
{
    property.s = IPS_ALERT;
    IDSetSwitch(&property, "%s", utf8(why).constData());
}

IPState Vx40Focuser::startMove(int target)
{
    // If the send fails nothing is recorded, and the caller gets IPS_ALERT.
    if (!send(protocol::setFocus(target)))
        return IPS_ALERT;
    // moveTarget being set is how react and TimerHit know that a move is in progress.
    moveTarget = target;
    moveStall.setRemainingTime(moveStallMs);
    FocusAbsPosNP.s = IPS_BUSY;
    IDSetNumber(&FocusAbsPosNP, nullptr);
    return IPS_BUSY;
}

// The move is over: Ok at the target, Alert when it stopped short, Idle
// when aborted. Both position properties end alike.
void Vx40Focuser::endMove(IPState state, const char *message)
{
    moveTarget.reset();
    FocusAbsPosNP.s = state;
    IDSetNumber(&FocusAbsPosNP, message ? "%s" : nullptr, message);
    // The relative property is settled only when a relative move had set it busy.
    if (FocusRelPosNP.s == IPS_BUSY) {
        FocusRelPosNP.s = state;
        IDSetNumber(&FocusRelPosNP, nullptr);
    }
}

IPState Vx40Focuser::MoveAbsFocuser(uint32_t targetTicks)
{
    QString why = lens.checkLens(true);
    if (why.isEmpty())
        why = targetTicks > uint32_t(std::numeric_limits<int>::max())
            ? QStringLiteral("focus %1 is outside the lens's range").arg(targetTicks)
            : lens.checkFocus(int(targetTicks));
    if (!why.isEmpty()) {
        LOG_ERROR(utf8(why).constData());
        return IPS_ALERT;
    }
    return startMove(int(targetTicks));
}

IPState Vx40Focuser::MoveRelFocuser(FocusDirection dir, uint32_t ticks)
{
    int target = 0;
    QString why = lens.checkLens(true);
    if (why.isEmpty())
        why = lens.checkFocusBy(dir == FOCUS_INWARD ? -qint64(ticks) : qint64(ticks), &target);
    if (!why.isEmpty()) {
        LOG_ERROR(utf8(why).constData());
        return IPS_ALERT;
    }
    return startMove(target);
}

bool Vx40Focuser::AbortFocuser()
{
    // The stop command is sent even when no move is being tracked.
    if (!send(protocol::stopFocus()))
        return false;
    if (moveTarget)
        endMove(IPS_IDLE, "Move aborted.");
    return true;
}

void Vx40Focuser::startAperture(double fNumber)
{
    float entry = 0.0f;
    QString why = lens.checkLens(false);
    if (why.isEmpty())
        why = lens.nearestAperture(fNumber, &entry);
    if (!why.isEmpty())
        return refuse(ApertureNP, why);
    if (!send(protocol::setAperture(double(entry))))
        return;
    apertureWanted = entry;
    aperture.active = true;
    aperture.deadline.setRemainingTime(reportTimeoutMs);
    ApertureNP.s = IPS_BUSY;
    IDSetNumber(&ApertureNP, "Setting f/%s.", utf8(protocol::fNumber(double(entry))).constData());
}

void Vx40Focuser::startStabiliser(bool on)
{
    // The time-out option is kept within 1 to 3600 by ISNewNumber.
    const int seconds = int(StabiliserTimeoutN[0].value);
    QString why = lens.checkLens(false);
    if (why.isEmpty())
        why = lens.checkStabiliser(on, seconds);
    if (!why.isEmpty())
        return refuse(StabiliserSP, why);
    // Switching off sends a time-out of 0.
    if (!send(protocol::enableIs(on ? seconds : 0)))
        return;
    stabiliserWanted = on;
    stabiliser.active = true;
    stabiliser.deadline.setRemainingTime(reportTimeoutMs);
    StabiliserSP.s = IPS_BUSY;
    IDSetSwitch(&StabiliserSP, nullptr);
}

bool Vx40Focuser::ISNewNumber(const char *dev, const char *name, double values[], char *names[], int n)
{
    if (dev == nullptr || std::strcmp(dev, getDeviceName()) != 0)
        return INDI::Focuser::ISNewNumber(dev, name, values, names, n);

    if (std::strcmp(name, FocusAbsPosNP.name) == 0) {
        // The checks run in order and the first reason found is the one sent; the lens check comes
        // first.
        const int i = findElement(names, n, FocusAbsPosN[0].name);
        qint64 target = 0;
        QString why = lens.checkLens(true);
        if (why.isEmpty() && (i < 0 || !wholeNumber(values[i], &target)))
            why = QStringLiteral("that is not a focus position");
        // The range check before narrowing keeps huge values from wrapping into a valid int.
        if (why.isEmpty() && (target < std::numeric_limits<int>::min() || target > std::numeric_limits<int>::max()))
            why = QStringLiteral("focus %1 is outside the lens's range").arg(target);
        if (why.isEmpty())
            why = lens.checkFocus(int(target));
        if (!why.isEmpty())
            refuse(FocusAbsPosNP, why);
        else
            startMove(int(target));
        return true;
    }
    if (std::strcmp(name, FocusRelPosNP.name) == 0) {
        const int i = findElement(names, n, FocusRelPosN[0].name);
        qint64 steps = -1;
        int target = 0;
        QString why = lens.checkLens(true);
        // steps starts at -1, so a missing element, a negative number or a non-number all give the
        // same refusal.
        if (why.isEmpty() && (i < 0 || !wholeNumber(values[i], &steps) || steps < 0))
            why = QStringLiteral("that is not a number of steps");
        if (why.isEmpty()) {
            // The direction comes from the focus motion switch that the client last set.
            const bool inward = IUFindOnSwitchIndex(&FocusMotionSP) == FOCUS_INWARD;
            why = lens.checkFocusBy(inward ? -steps : steps, &target);
        }
        if (!why.isEmpty()) {
            refuse(FocusRelPosNP, why);
            return true;
        }
        // The step count is recorded only for an accepted move, and the relative property goes
        // busy only when the move has started.
        FocusRelPosN[0].value = double(steps);
        if (startMove(target) == IPS_BUSY) {
            FocusRelPosNP.s = IPS_BUSY;
            IDSetNumber(&FocusRelPosNP, nullptr);
        }
        return true;
    }
    if (std::strcmp(name, FocusMaxPosNP.name) == 0) {
        // From a client or an old saved configuration: the lens decides.
        IDSetNumber(&FocusMaxPosNP, "FOCUS_MAX is the lens's own focus range and cannot be set.");
        return true;
    }
    if (std::strcmp(name, ApertureNP.name) == 0) {
        const int i = findElement(names, n, ApertureN[0].name);
        // A missing element is passed on as NaN rather than as a made-up f-number.
        startAperture(i < 0 ? std::nan("") : values[i]);
        return true;
    }
    if (std::strcmp(name, StabiliserTimeoutNP.name) == 0) {
        const int i = findElement(names, n, StabiliserTimeoutN[0].name);
        qint64 seconds = 0;
        if (i < 0 || !wholeNumber(values[i], &seconds) || seconds < control::minStabiliserSeconds
            || seconds > control::maxStabiliserSeconds) {
            refuse(StabiliserTimeoutNP, QStringLiteral("the stabiliser time-out is %1 to %2 seconds")
                                            .arg(control::minStabiliserSeconds).arg(control::maxStabiliserSeconds));
            return true;
        }
        // The new time-out applies to the next time the stabiliser is switched on.
        StabiliserTimeoutN[0].value = double(seconds);
        StabiliserTimeoutNP.s = IPS_OK;
        IDSetNumber(&StabiliserTimeoutNP, nullptr);
        return true;
    }
    return INDI::Focuser::ISNewNumber(dev, name, values, names, n);
}

bool Vx40Focuser::ISNewSwitch(const char *dev, const char *name, ISState *states, char *names[], int n)
{
    if (dev == nullptr || std::strcmp(dev, getDeviceName()) != 0)
        return INDI::Focuser::ISNewSwitch(dev, name, states, names, n);

    if (std::strcmp(name, FocusAbortSP.name) == 0) {
        // The abort switch is reset at once; its state reflects only whether the stop command went
        // out.
        FocusAbortS[0].s = ISS_OFF;
        FocusAbortSP.s = AbortFocuser() ? IPS_OK : IPS_ALERT;
        IDSetSwitch(&FocusAbortSP, nullptr);
        return true;
    }
    if (std::strcmp(name, StabiliserSP.name) == 0) {
        const int on = findElement(names, n, StabiliserS[0].name);
        const int off = findElement(names, n, StabiliserS[1].name);
        // If both elements are on, On wins; if neither is on, nothing is sent.
        if (on >= 0 && states[on] == ISS_ON)
            startStabiliser(true);
        else if (off >= 0 && states[off] == ISS_ON)
            startStabiliser(false);
        return true;
    }
    if (std::strcmp(name, FocusInitSP.name) == 0) {
        FocusInitS[0].s = ISS_OFF;
        const QString why = lens.checkLens(true);
        if (!why.isEmpty()) {
            refuse(FocusInitSP, why);
            return true;
        }
        // OK means the initialisation command was sent, not that it has finished.
        if (send(protocol::refRange())) {
            FocusInitSP.s = IPS_OK;
            IDSetSwitch(&FocusInitSP, "Focus initialisation started.");
        }
        return true;
    }
    return INDI::Focuser::ISNewSwitch(dev, name, states, names, n);
}
