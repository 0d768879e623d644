// Opening the port, the version handshake, the keep-alive wiring and port
// errors.
#include "app/devur_uz232.h"
#include "ui_devur_uz232.h"

#include "link/pingworker.h"
#include "link/protocol.h"
#include "link/settingsdialog.h"
#include "link/wire.h"
#include "service/masterdlg.h"

#include <QMessageBox>
#include <QProgressDialog>
#include <QStatusBar>
#include <QTimer>

namespace {
constexpr int handshakeTimeoutMs = 6000;
}

void Devur_UZ232::sendCommand(const QString &text)
{
    link::writeCommand(serial, text);
}

void Devur_UZ232::isZEKAProduct(QString port)
{
    portName = port;
    connectProgress->setLabelText(tr("Connecting to %1").arg(portName));
    connectProgress->setWindowModality(Qt::WindowModal);
    connectProgress->show();
    pauseKeepAlive();
    if (serial->isOpen()) {
        serial->close();
        waitMs(200);
    }
    waitMs(100);
    openPort();
    productCorrect = false;
    // One dialog serves every attempt; each attempt starts it afresh.
    if (!masterDialog)
        masterDialog = new masterDlg(portName, serial, this);
    masterDialog->startOver(portName);
    sendCommand(protocol::ver());
    connectTimer->start(handshakeTimeoutMs);
}

bool Devur_UZ232::openPort()
{
    serial->setPortName(portDialog ? portDialog->chosenPortName() : portName);
    serial->setBaudRate(QSerialPort::Baud115200);
    serial->setDataBits(QSerialPort::Data8);
    serial->setParity(QSerialPort::NoParity);
    serial->setStopBits(QSerialPort::OneStop);
    serial->setFlowControl(QSerialPort::NoFlowControl);
    if (serial->open(QIODevice::ReadWrite)) {
        linkLost = false;
        serial->setDataTerminalReady(true);
        serial->setRequestToSend(true);
        sendCommand(QStringLiteral("\r"));
        waitMs(500);
        return true;
    }
    QMessageBox::critical(this, tr("Error"), serial->errorString(), QMessageBox::Ok);
    statusBar()->showMessage(tr("Configure error"));
    return false;
}

void Devur_UZ232::initSettings()
{
    connectTimer->stop();
    connectProgress->hide();
    if (productCorrect) {
        productCorrect = false;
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
        return;
    }
    setControlsEnabled(false);
    QMessageBox::warning(this, tr("Connecting Error"),
                         tr("Can't find <b>ZEKA CanonLens Controller</b> on <b>%1</b><br>Check for "
                            "conflicts with your firewall or antivirus software.")
                             .arg(portName.toHtmlEscaped()),
                         QMessageBox::Ok);
}

void Devur_UZ232::stopConnecting()
{
    productCorrect = false;
    connectTimer->stop();
    connectProgress->hide();
    setControlsEnabled(false);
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
    const bool warns = error == QSerialPort::WriteError || error == QSerialPort::ReadError
        || error == QSerialPort::TimeoutError;
    if (warns && !serialErrorShown) {
        serialErrorShown = true;
        QMetaObject::invokeMethod(this, &Devur_UZ232::showSerialError, Qt::QueuedConnection);
    }
}

void Devur_UZ232::showSerialError()
{
    QMessageBox::warning(this, tr("Serial port error"), QStringLiteral("Serial port error!"), QMessageBox::Ok);
    serialErrorShown = false;
}

void Devur_UZ232::closeLostPort()
{
    if (!linkLost || !serial->isOpen())
        return;
    pauseKeepAlive();
    serial->close();
    setControlsEnabled(false);
    statusBar()->showMessage(tr("Link to %1 lost. Use Connect to... to reconnect.").arg(portName));
}

void Devur_UZ232::sendPingNow()
{
    sendCommand(protocol::ping());
}

void Devur_UZ232::pingError(QString)
{
}

void Devur_UZ232::pingError2(QString)
{
}
