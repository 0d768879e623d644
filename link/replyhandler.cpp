// Every reply of the device enters here: complete lines are gathered into a
// chunk, recognised, and applied to the lens state and the window in a
// fixed order.
#include "app/devur_uz232.h"
#include "ui_devur_uz232.h"

#include "app/clickablelabel.h"
#include "app/processexit.h"
#include "control/status.h"
#include "link/linebuffer.h"
#include "link/pingworker.h"
#include "link/protocol.h"
#include "link/wirelog.h"
#include "service/masterdlg.h"

#include <QLabel>
#include <QMessageBox>
#include <QProgressDialog>
#include <QTimer>
#include <QTextDocument>

#include <utility>

namespace {
// readData() runs nested inside the waits of the slots it calls (a focus
// report waits 100 ms for the AF answer, and that answer is handled inside
// the wait). Three levels serve every real exchange; a device reporting
// faster than the waits would otherwise nest without end, so deeper calls
// leave the lines in the port for later.
constexpr int maxReadDepth = 3;

// A chunk of more lines than this is a backlog: the device has reported
// faster than the panel handled its reports (a flood; lines left in the port
// by a too-deep call are one too, whatever their number). Only then are the read-outs fed the newest report
// of each kind; a chunk of ordinary size is recognised as it came, so a
// report present in two of its lines is taken from the first.
constexpr int backlogLines = 16;
} // namespace

// Reached through a queued connection from the port's readyRead: the port
// does not announce new bytes while a slot connected to readyRead is still
// running, so a slot that waits inside that signal would strand every line
// that arrives during its waits. Queued, readyRead returns at once and each
// arrival schedules its own readData(), which runs inside whatever wait is
// in progress.
void Devur_UZ232::readData()
{
    if (readDepth >= maxReadDepth) {
        readPending = true;
        heldBack = true;
        return;
    }
    // Lines held back by a too-deep call come out together with what
    // followed them: a backlog, whatever its size.
    handleReply(replyLines.take(*serial), std::exchange(heldBack, false));
    // Lines that came in while a nested call was turned away are announced
    // by no one else.
    if (readPending || serial->bytesAvailable() > 0) {
        readPending = false;
        QMetaObject::invokeMethod(this, &Devur_UZ232::readData, Qt::QueuedConnection);
    }
}

void Devur_UZ232::handleReply(const QByteArray &bytes, bool backlog)
{
    // After a refused firmware the process is ending: what the device still
    // sends while the warning is open must not bring it into service.
    if (firmwareRefused)
        return;
    qCDebug(lcWire) << "<-" << QString::fromUtf8(bytes);
    emit replyReceived(bytes);
    const bool thinned = backlog || bytes.count('\n') > backlogLines;
    const QByteArray fed = thinned ? protocol::dropSupersededReports(bytes) : bytes;
    const quint64 outer = applyingChunk;
    applyingChunk = ++chunksTaken;
    ++readDepth;
    applyReply(protocol::recognise(QString::fromUtf8(fed)));
    --readDepth;
    applyingChunk = outer;
    emit stateChanged();
}

quint64 Devur_UZ232::currentChunk()
{
    // A display operation called outside any reply is as new as it gets.
    return applyingChunk ? applyingChunk : ++chunksTaken;
}

bool Devur_UZ232::superseded(Reading reading)
{
    return currentChunk() < shownChunk[std::size_t(reading)];
}

bool Devur_UZ232::claim(Reading reading)
{
    quint64 &shown = shownChunk[std::size_t(reading)];
    const quint64 chunk = currentChunk();
    if (chunk < shown)
        return false;   // a newer report was handled inside a wait of this one
    shown = chunk;
    return true;
}

void Devur_UZ232::applyReply(const protocol::ReplyFacts &facts)
{
    if (facts.version && !applyVersion(facts))
        return;   // refused firmware: the process is ending
    if (facts.noLens) {
        applyNoLens();
        return;
    }
    applyLensData(facts);
}

bool Devur_UZ232::applyVersion(const protocol::ReplyFacts &facts)
{
    // A version reply outside a handshake answers the hardware dialog,
    // which asks for the boot-loader version itself.
    const bool handshake = connectTimer->isActive();
    productShown = facts.version->product;
    lens.takeVersion(*facts.version);
    if (lens.stabiliserBlocked)
        ui->checkBoxIS->setEnabled(false);
    waitMs(50);
    if (firmwareRefused)
        return false;   // a version reply inside the wait was refused
    showVersion();
    ui->actionChange_IP->setEnabled(false);
    if (lens.firmwareGate()) {
        // The attempt ends before the operator is told: the time-out must
        // not bring a refused device into service while the box is open, and
        // nothing the device still sends may change that.
        firmwareRefused = true;
        linkUp = false;
        emit stateChanged();
        ++connectAttempt;
        connectTimer->stop();
        connectProgress->hide();
        pauseKeepAlive();
        setControlsEnabled(false);
        QMessageBox::warning(this, tr("Error"), QStringLiteral("Please update the firmware!"), QMessageBox::Ok);
        productCorrect = false;
        app::exitProcess(0);
        return false;
    }
    // Accepted: a time-out or Stop that came during the wait above must not
    // turn this reply into a failure.
    productCorrect = true;
    emit isProductCorrect(true);
    waitMs(10);
    resumeKeepAlive();
    sendCommand(protocol::getName());
    // The boot-loader version belongs in the status bar beside the
    // firmware; it is shown once the device has said it.
    if (handshake)
        sendCommand(protocol::blVer());
    resumeKeepAlive();
    return true;
}

void Devur_UZ232::showVersion()
{
    statusInfoLabel->setText(QStringLiteral("%1 v.%2  @%3").arg(productShown, versionText.trimmed(), portName));
}

void Devur_UZ232::applyNoLens()
{
    for (QWidget *w : std::initializer_list<QWidget *>{
             ui->focusSlider, ui->irisSlider, ui->fastNearFocus, ui->slowNearFocus, ui->slowFarFocus,
             ui->fastFarFocus, ui->focusStepSlider, ui->label_27, ui->fastCloseIris, ui->slowCloseIris,
             ui->slowOpenIris, ui->fastOpenIris, ui->label_6, ui->label_19, ui->label_24})
        w->setEnabled(false);
    for (QLineEdit *e : {ui->zoomVal, ui->focusVal, ui->irisVal})
        e->setText(QStringLiteral("N/A"));
    for (QLabel *l : {ui->label_20, ui->label_18, ui->label_8, ui->label_7})
        l->clear();
    ui->pushButtonOpen->setText(QString());
    ui->pushButtonClose->setText(QString());
    ui->checkBoxIS->setEnabled(false);
    lensInfoLabel->setText(QStringLiteral("Lens: N/A "));
    lens.applyNoLens();
    // Older reports still waiting to be shown no longer apply.
    for (Reading r : {Reading::Zoom, Reading::Focus, Reading::Iris, Reading::LensPresent})
        claim(r);
    resumeKeepAlive();
}

void Devur_UZ232::applyLensData(const protocol::ReplyFacts &facts)
{
    if ((facts.current || facts.lens || facts.apertureRange || facts.zoomRange || facts.focusRange || facts.zoom
         || facts.focus || facts.iris)
        && !superseded(Reading::LensPresent))
        lensMissing = false;
    if (const auto &c = facts.current) {
        zoomUpdateVal(c->zoom);
        if (!ui->focusSlider->isSliderDown())
            focusUpdateVal(c->focus);
        if (!ui->irisSlider->isSliderDown())
            irisUpdateVal(c->aperture);
    }
    if (facts.lens && claim(Reading::LensText)) {
        lensText = facts.lens->trimmed();
        lensInfoLabel->setToolTip(Qt::convertFromPlainText(*facts.lens));
    }
    if (const auto &r = facts.apertureRange; r && claim(Reading::ApertureRange)) {
        if (lens.applyApertureRange(*r)) {
            ui->pushButtonOpen->setText(QStringLiteral("f/%1").arg(protocol::fNumber(r->low)));
            ui->pushButtonClose->setText(QStringLiteral("f/%1").arg(protocol::fNumber(r->high)));
        } else {
            ui->pushButtonOpen->setText(QStringLiteral("n/a"));
            ui->pushButtonClose->setText(QStringLiteral("n/a"));
        }
        ui->irisSlider->setRange(lens.irisLowIndex, lens.irisHighIndex);
    }
    if (facts.zoomRange) {
        if (claim(Reading::ZoomRange)) {
            ui->label_7->setText(QStringLiteral("%1mm").arg(facts.zoomRangeText->low));
            ui->label_8->setText(QStringLiteral("%1mm").arg(facts.zoomRangeText->high));
            lens.applyZoomRange(*facts.zoomRange);
        }
        if (worker)
            --worker->missedPings;   // it answered a ping, however old the answer
    }
    if (const auto &r = facts.focusRange; r && claim(Reading::FocusRange)) {
        ui->label_20->setText(QString::number(r->low));
        ui->label_18->setText(QString::number(r->high));
        lens.applyFocusRange(*r);
        ui->focusSlider->setRange(r->low, r->high);
    }
    // A "nolensfound" handled inside a wait of this chunk has the last word
    // on the lens label and the controls.
    if (const QString label = lens.lensLabel(); !label.isEmpty() && !superseded(Reading::LensPresent)) {
        lensInfoLabel->setText(label);
        setControlsEnabled(true);
    }
    if (facts.autoFocus) {
        if (claim(Reading::AutoFocus)) {
            autoFocusOn = *facts.autoFocus;
            if (!autoFocusOn)
                ui->focusVal->setText(QStringLiteral("Manual"));
            ui->focusSlider->setEnabled(autoFocusOn);
            ui->label_19->setEnabled(autoFocusOn);
        }
        resumeKeepAlive();
    }
    if (facts.stabiliserPresent) {
        if (claim(Reading::Stabiliser)) {
            lens.stabiliserPresent = facts.stabiliserPresent;
            ui->checkBoxIS->setEnabled(*facts.stabiliserPresent);
        }
        resumeKeepAlive();
    }
    if (facts.stabiliserActive) {
        if (claim(Reading::StabiliserOn)) {
            lens.stabiliserActive = facts.stabiliserActive;
            ui->checkBoxIS->setChecked(*facts.stabiliserActive);
        }
        resumeKeepAlive();
    }
    if (facts.name && claim(Reading::Name)) {
        deviceName = *facts.name;
        linkLabel->setText(QStringLiteral("LC Name: <b>%1<b>").arg(facts.name->toUpper().toHtmlEscaped()));
    }
    if (facts.zoom)
        zoomUpdateVal(*facts.zoom);
    if (facts.focus) {
        focusUpdateVal(*facts.focus);
        if (!superseded(Reading::LensPresent)) {
            if (autoFocusOn)
                ui->focusSlider->setEnabled(true);
            setControlsEnabled(true);
        }
    }
    if (facts.iris)
        irisUpdateVal(*facts.iris);
    if (facts.hardware && claim(Reading::Hardware)) {
        hwVersion = *facts.hardware;
        if (masterDialog) {
            masterDialog->hwText = hwVersion.simplified();
            masterDialog->refreshFields();
            if (const auto fw = protocol::dialogFirmwareVersion(versionText)) {
                masterDialog->fwText = *fw;
                masterDialog->refreshFields();
            }
        }
    }
    if (facts.bootLoader && claim(Reading::BootLoader)) {
        lens.applyBootLoader(*facts.bootLoader);
        if (!lens.versionReported.isEmpty())
            showVersion();
        if (masterDialog) {
            masterDialog->blText = blVersion;
            masterDialog->refreshFields();
        }
    }
    if (facts.serialNumber && claim(Reading::SerialNumber)) {
        serialNumber = *facts.serialNumber;
        if (masterDialog) {
            masterDialog->snText = serialNumber.simplified();
            masterDialog->refreshFields();
        }
    }
}

void Devur_UZ232::zoomUpdateVal(int v)
{
    if (!claim(Reading::Zoom))
        return;
    currentZoom = v;
    ui->zoomVal->setText(QString::number(v));
}

void Devur_UZ232::focusUpdateVal(int v)
{
    if (!claim(Reading::Focus))
        return;
    const quint64 chunk = shownChunk[std::size_t(Reading::Focus)];
    currentFocus = v;
    sendCommand(protocol::isAf());
    waitMs(100);
    // A newer focus report handled inside the wait has shown its own value.
    if (!stillShows(Reading::Focus, chunk) || firmwareRefused)
        return;
    ui->focusVal->setText(autoFocusOn ? QString::number(v) : QStringLiteral("Manual"));
    ui->focusSlider->setEnabled(autoFocusOn);
    ui->focusSlider->setValue(v);
    for (QWidget *w : std::initializer_list<QWidget *>{ui->label_19, ui->fastFarFocus, ui->slowFarFocus,
                                                       ui->slowNearFocus, ui->focusStepSlider, ui->fastNearFocus,
                                                       ui->label_18, ui->label_20, ui->label_17})
        w->setEnabled(autoFocusOn);
    ui->actionLoadSettings->setEnabled(autoFocusOn);
    ui->actionSaveSettings->setEnabled(autoFocusOn);
}

void Devur_UZ232::irisUpdateVal(float f)
{
    if (!claim(Reading::Iris))
        return;
    currentAperture = f;
    ui->irisVal->setText(QStringLiteral("f/%1").arg(protocol::fNumber(f)));
    ui->irisSlider->setValue(protocol::apertureIndex(apertureTable, f));
}

control::Status Devur_UZ232::status() const
{
    control::Status s;
    s.port = portName;
    s.connected = isConnected();
    s.product = productName;
    s.firmware = fwVersion;
    s.name = deviceName;
    // Positions only while they are live: a lost link or a missing lens
    // leaves the last ones on screen, but they are no longer known.
    if (!s.connected || lensMissing)
        return s;
    s.lens = lensText;
    if (currentZoom >= 0)
        s.zoom = currentZoom;
    if (currentFocus >= 0)
        s.focus = currentFocus;
    if (currentAperture > 0.0f)
        s.aperture = double(currentAperture);
    s.autofocus = autoFocusOn;
    s.stabiliser = ui->checkBoxIS->isChecked();
    return s;
}
