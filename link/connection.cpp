// Opening the port, the version handshake, the keep-alive wiring and port
// errors.
#include "app/devur_uz232.h"
#include "ui_devur_uz232.h"

#include "app/clickablelabel.h"
#include "app/maker.h"
#include "link/pingworker.h"
#include "link/protocol.h"
#include "link/settingsdialog.h"
#include "link/wire.h"
#include "platform/portaccess.h"
#include "platform/portmessages.h"
#include "service/masterdlg.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QProgressDialog>
#include <QStatusBar>
#include <QTimer>

namespace {
using protocol::handshakeTimeoutMs;

// Looks text up under the context "Devur_UZ232", the context the window class's own tr() uses, so
// these free helpers share its translations.
QString tr(const char *text)
{
    return QCoreApplication::translate("Devur_UZ232", text);
}

// The port and what is wrong with it, in words the operator can act on.
QString openFailureText(const QString &port, const QSerialPort &serial)
{
    // A bare name ("ttyUSB0") is a node under /dev, as the port library takes it.
    const bool path = port.startsWith(QLatin1Char('/'));
    // The probe always gets a full path, so "ttyUSB0" and "/dev/ttyUSB0" give the same answers,
    // while the messages show the name as the operator gave it.
    const platform::PortAccess access = platform::probePort(path ? port : QStringLiteral("/dev/") + port);
    // The checks run from the most basic to the most specific: absent, not permitted, held by a
    // named program, then the open error itself. Only the first that applies is reported.
    if (!access.exists)
        return tr("There is no serial port %1.\nCheck that the device or its USB serial adapter is "
                  "plugged in, then choose the port again with Connect to...").arg(port);
    if (!access.permitted) {
        QString text = tr("You may not use the serial port %1 (permission denied).\n").arg(port);
        // Group advice is given only for a known group other than root; any other case points to
        // the administrator.
        if (!access.group.isEmpty() && access.group != QLatin1String("root"))
            text += tr("On Linux a serial port is open to the members of the group that owns it, here "
                       "\"%1\". Add your user to that group (sudo usermod -aG %1 $USER), then log out "
                       "and in again.").arg(access.group);
        else
            text += tr("Ask the administrator of this computer for read and write access to it.");
        return text;
    }
    // A non-empty holder means the probe found who holds the port, and that name is shown in
    // parentheses.
    if (!access.holder.isEmpty())
        return tr("The serial port %1 is in use by another program (%2).\nClose that program or "
                  "choose another port.").arg(port, access.holder);
    // A PermissionError after the access checks passed is reported as the port being in use, with
    // no program named.
    if (serial.error() == QSerialPort::PermissionError)
        return tr("The serial port %1 is in use by another program.\nClose that program or choose "
                  "another port.").arg(port);
    // Any other failure falls back to the port library's own error text.
    return tr("The serial port %1 could not be opened: %2").arg(port, serial.errorString());
}
} // namespace

// Every command this window sends goes through link::writeCommand on the shared serial port.
void Devur_UZ232::sendCommand(const QString &text)
{
    link::writeCommand(serial, text);
}

// Starts one connection attempt on port. It forgets the previous device, reopens the port, sends
// the version query and starts connectTimer for handshakeTimeoutMs. The attempt then waits for a
// reply or for the timer, neither of which is handled here.
void Devur_UZ232::isZEKAProduct(QString port)
{
    // Stop, or a newer attempt, ends this one wherever it is waiting.
    const int attempt = ++connectAttempt;
    // ended() is checked after each wait because waitMs lets other events run. stopConnecting or a
    // newer call here may run during a wait, and each bumps connectAttempt.
    const auto ended = [this, attempt] { return attempt != connectAttempt; };
    portName = port;
    linkUp = false;
    // What the previous device said of itself is not this one's.
    blVersion.clear();
    deviceName.clear();
    linkLabel->setText(app::makerHost());
    emit stateChanged();
    connectProgress->setLabelText(tr("Connecting to %1").arg(portName));
    connectProgress->setWindowModality(Qt::WindowModal);
    connectProgress->show();
    pauseKeepAlive();
    // An open port is closed and given 200 ms before the 100 ms pause below, so a reconnect to the
    // same port starts from a closed device.
    if (serial->isOpen()) {
        serial->close();
        waitMs(200);
    }
    waitMs(100);
    if (ended())
        return;
    // A port that does not open has been reported by openPort(): the
    // attempt ends there, there is nothing to wait for.
    if (!openPort() || ended())
        return;
    // Cleared before the version query goes out; initSettings reads it to tell a finished
    // handshake from a failed one.
    productCorrect = false;
    // One dialog serves every attempt; each attempt starts it afresh.
    if (!masterDialog)
        masterDialog = new masterDlg(portName, serial, this);
    masterDialog->startOver(portName);
    sendCommand(protocol::ver());
    // The device has handshakeTimeoutMs to answer. The timer is stopped by initSettings,
    // stopConnecting or a failed open.
    connectTimer->start(handshakeTimeoutMs);
}

// Opens the port chosen in portDialog, or portName if there is no dialog, at 115200 baud, 8N1,
// with no flow control. On success it raises DTR and RTS, sends a bare carriage return and waits
// openingPauseMs before the caller's first command.
bool Devur_UZ232::openPort()
{
    const QString name = portDialog ? portDialog->chosenPortName() : portName;
    serial->setPortName(platform::resolvedPortPath(name));   // one lock per device, whatever its name
    serial->setBaudRate(QSerialPort::Baud115200);
    serial->setDataBits(QSerialPort::Data8);
    serial->setParity(QSerialPort::NoParity);
    serial->setStopBits(QSerialPort::OneStop);
    serial->setFlowControl(QSerialPort::NoFlowControl);
    if (serial->open(QIODevice::ReadWrite)) {
        // A fresh open clears the lost-link flag and any reply lines left over, so the error
        // handling and the reply parsing start clean.
        linkLost = false;
        replyLines.clear();
        serial->setDataTerminalReady(true);
        serial->setRequestToSend(true);
        sendCommand(QStringLiteral("\r"));
        waitMs(protocol::openingPauseMs);
        return true;
    }
    // A failed open bumps connectAttempt, so the calling attempt and any other waiting one count
    // as ended once the modal box returns.
    ++connectAttempt;
    connectTimer->stop();
    connectProgress->hide();
    setControlsEnabled(false);
    QMessageBox box(QMessageBox::Critical, tr("Error"), openFailureText(name, *serial),
                    QMessageBox::Ok, this);
    box.setTextFormat(Qt::PlainText);   // port names are not markup
    box.exec();
    statusBar()->showMessage(tr("Configure error"));
    return false;
}

// Ends a connection attempt either way. With productCorrect set, it starts the ping worker,
// resumes the keep-alive and enables the controls; otherwise it disables them and warns.
void Devur_UZ232::initSettings()
{
    connectTimer->stop();
    connectProgress->hide();
    if (productCorrect) {
        // productCorrect is used up here, so a second call without a new version reply takes the
        // failure branch.
        productCorrect = false;
        // The worker is made only once and kept across reconnects; it is deleted when its thread
        // finishes.
        if (!worker) {
            worker = new pingWorker(portName, serial, this);
            connect(worker, &QThread::finished, worker, &QObject::deleteLater);
            connect(worker, &pingWorker::cantsendping, this, &Devur_UZ232::pingError);
            connect(worker, &pingWorker::sendPing, this, &Devur_UZ232::sendPingNow);
            worker->start(QThread::InheritPriority);
        }
        resumeKeepAlive();
        statusBar()->clearMessage();
        setControlsEnabled(true);
        linkUp = true;
        emit stateChanged();
        return;
    }
    setControlsEnabled(false);
    linkUp = false;
    emit stateChanged();
    // The port name is escaped because this box renders rich text, unlike the plain-text box in
    // openPort.
    QMessageBox::warning(this, tr("Connecting Error"),
                         tr("Can't find <b>ZEKA CanonLens Controller</b> on <b>%1</b><br>Check for "
                            "conflicts with your firewall or antivirus software.")
                             .arg(portName.toHtmlEscaped())
                             + platform::connectingErrorCauses(),
                         QMessageBox::Ok);
}

// Bumping connectAttempt makes an isZEKAProduct call that is still waiting return at its next
// check.
void Devur_UZ232::stopConnecting()
{
    ++connectAttempt;
    productCorrect = false;
    connectTimer->stop();
    connectProgress->hide();
    setControlsEnabled(false);
    linkUp = false;
    emit stateChanged();
}

void Devur_UZ232::handleError(QSerialPort::SerialPortError error)
{
    // A vanished device makes the port raise read or resource errors by the
    // hundred thousand per second for as long as it stays open: close it,
    // once, outside this slot, and warn the operator once.
    const bool vanished = error == QSerialPort::ReadError || error == QSerialPort::ResourceError;
    if (vanished && serial->isOpen() && !linkLost) {
        linkLost = true;
        QMetaObject::invokeMethod(this, &Devur_UZ232::closeLostPort, Qt::QueuedConnection);
    }
    // Write, read and timeout errors warn, while a resource error only closes the port.
    // serialErrorShown keeps at most one warning queued until showSerialError clears it.
    const bool warns = error == QSerialPort::WriteError || error == QSerialPort::ReadError
        || error == QSerialPort::TimeoutError;
    if (warns && !serialErrorShown) {
        serialErrorShown = true;
        QMetaObject::invokeMethod(this, &Devur_UZ232::showSerialError, Qt::QueuedConnection);
    }
}

void Devur_UZ232::showSerialError()
{
    platform::showSerialError(this);
    // Cleared after the warning has been shown, so the next warning-type error can queue another.
    serialErrorShown = false;
}

void Devur_UZ232::closeLostPort()
{
    // Checked again because openPort may have reopened the port, and cleared linkLost, between the
    // queueing and this call.
    if (!linkLost || !serial->isOpen())
        return;
    pauseKeepAlive();
    serial->close();
    setControlsEnabled(false);
    statusBar()->showMessage(tr("Link to %1 lost. Use Connect to... to reconnect.").arg(portName));
    linkUp = false;
    emit stateChanged();
}

// Connected means all three at once: the handshake finished, no lost-port error has come since the
// open, and the port is still open.
bool Devur_UZ232::isConnected() const
{
    return linkUp && !linkLost && serial->isOpen();
}

// The reasons are tried from the most specific down. The last one covers an open port whose device
// never finished the handshake.
QString Devur_UZ232::notConnectedReason() const
{
    const QString again = QStringLiteral("; use Connect to... in the panel");
    if (firmwareRefused)
        return QStringLiteral("not connected: the VX-40 on %1 needs a firmware update").arg(portName);
    if (portName.isEmpty())
        return QStringLiteral("not connected: no port has been applied yet") + again;
    if (connectTimer->isActive() || connectProgress->isVisible())
        return QStringLiteral("not connected: still connecting to %1").arg(portName);
    if (linkLost)
        return QStringLiteral("not connected: the link to %1 was lost").arg(portName) + again;
    if (!serial->isOpen())
        return QStringLiteral("not connected: the port %1 could not be opened").arg(portName) + again;
    return QStringLiteral("not connected: no VX-40 answered on %1 (is it switched on and cabled?)").arg(portName)
        + again;
}

void Devur_UZ232::sendPingNow()
{
    // A ping queued before a refusal paused the keep-alive goes nowhere.
    if (firmwareRefused)
        return;
    sendCommand(protocol::ping());
}

void Devur_UZ232::pingError(QString)
{
}

void Devur_UZ232::pingError2(QString)
{
}
