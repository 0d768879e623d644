// Saving, choosing and applying presets.
#include "app/devur_uz232.h"
#include "ui_devur_uz232.h"

#include "control/status.h"
#include "link/protocol.h"
#include "presets/loadsettdlg.h"
#include "presets/preset.h"

#include <QEventLoop>
#include <QInputDialog>
#include <QMessageBox>
#include <QProgressDialog>
#include <QSettings>
#include <QTimer>

// Cancelling or an empty name stores nothing.
void Devur_UZ232::saveSettings()
{
    bool accepted = false;
    const QString name = QInputDialog::getText(this, tr("Setpoint Name"), tr("Setpoint Name"), QLineEdit::Normal,
                                               QString(), &accepted);
    if (!accepted || name.isEmpty())
        return;
    savePreset(name, Origin::Operator);
}

// The current positions stored under name.
GestureResult Devur_UZ232::savePreset(const QString &name, Origin origin)
{
    // Only remote requests are checked, and the first reason found is returned: remoteRefusal
    // first, then whether the Save action is enabled, then the name.
    if (origin == Origin::Remote) {
        QString why = remoteRefusal(true);
        if (why.isEmpty() && !ui->actionSaveSettings->isEnabled())
            why = QStringLiteral("no lens position to save yet");
        if (why.isEmpty() && name.isEmpty())
            why = QStringLiteral("a preset needs a name");
        if (!why.isEmpty())
            return GestureResult::refused(why);
    }
    // The same name overwrites the preset already stored under it.
    profileSettings->setValue(name, presets::format(currentZoom, currentFocus, currentAperture));
    // Written through at once: a preset must survive the program being killed.
    profileSettings->sync();
    return GestureResult::done();
}

QJsonArray Devur_UZ232::presetList() const
{
    return control::presetList(*profileSettings);
}

// The order matters: the refill cuts the combo's signal, so the first name is summarised
// explicitly after showing. Keep-alive stays paused while the chooser is open; notgonnaloadFunc or
// applyPreset resumes it.
void Devur_UZ232::loadSettings()
{
    presetDialog->refreshProfiles();
    presetDialog->show();
    pauseKeepAlive();
    presetDialog->profileChanged(presetDialog->currentProfile);
}

void Devur_UZ232::notgonnaloadFunc()
{
    resumeKeepAlive();
}

void Devur_UZ232::loadSetPointNow(QString name)
{
    applyPreset(name, Origin::Operator);
}

GestureResult Devur_UZ232::applyPreset(const QString &name, Origin origin, int timeoutMs)
{
    const bool remote = origin == Origin::Remote;
    if (remote) {
        const QString why = remoteRefusal(true);
        if (!why.isEmpty())
            return GestureResult::refused(why);
    }
    pauseKeepAlive();
    presetDialog->hide();
    waitMs(100);

    // A name that is not stored reads back as absentValue(), so a preset stored as "0,0,0" is also
    // taken as missing.
    const QString text = profileSettings->value(name, presets::absentValue()).toString();
    if (text == presets::absentValue())
        return GestureResult::refused(QStringLiteral("there is no preset \"%1\"").arg(name));
    const auto preset = presets::parse(text);
    if (!preset) {
        const QString why = tr("This preset is damaged: it does not hold a zoom, a focus and an aperture.");
        if (!remote)
            QMessageBox::warning(this, tr("Wrong presets"), why, QMessageBox::Ok);
        return GestureResult::refused(why);
    }
    // A zoom outside the lens's zoomMinMm..zoomMaxMm is refused, e.g. 200 when the lens spans 18
    // to 55.
    if (preset->zoom < zoomMinMm || preset->zoom > zoomMaxMm) {
        const QString why = QStringLiteral("This presets is for the different lens!");
        if (!remote)
            QMessageBox::warning(this, tr("Wrong presets"), why, QMessageBox::Ok);
        return GestureResult::refused(why);
    }

    // One application at a time: a second one (a remote request arriving
    // during this one's focus wait) would nest inside it.
    presetRunning = true;
    QProgressDialog progress(QStringLiteral("Setting lens positions... [%1,%2,%3]")
                                 .arg(preset->zoom)
                                 .arg(preset->focus)
                                 .arg(protocol::fNumber(preset->aperture)),
                             QStringLiteral("Cancel"), 0, 0, this, Qt::WindowTitleHint | Qt::CustomizeWindowHint);
    progress.setWindowTitle(QStringLiteral("Canon Lens Controller"));
    progress.setWindowModality(Qt::WindowModal);
    progress.show();
    setControlsEnabled(false);

    // Focus is sent first and waited for; the aperture is sent only after the wait ends.
    const int target = preset->focus;
    sendCommand(protocol::setFocus2(target));
    const auto reached = [this, target] { return ui->focusVal->text().toInt() == target; };
    bool timedOut = false;
    // No wait when the read-out already equals the target, e.g. both 1200.
    if (!progress.wasCanceled() && !reached()) {
        // Sleeps until the focus read-out changes or the operator cancels.
        QEventLoop focusWait;
        connect(ui->focusVal, &QLineEdit::textChanged, &focusWait, [&] {
            if (reached())
                focusWait.quit();
        });
        // The cancel state is looked at now and then: QProgressDialog::cancel()
        // sets it without emitting canceled().
        QTimer cancelCheck;
        connect(&cancelCheck, &QTimer::timeout, &focusWait, [&] {
            if (progress.wasCanceled())
                focusWait.quit();
        });
        cancelCheck.start(20);
        // A remote caller's time limit ends the wait as Cancel does.
        QTimer limit;
        limit.setSingleShot(true);
        connect(&limit, &QTimer::timeout, &focusWait, [&] {
            timedOut = true;
            focusWait.quit();
        });
        // A negative timeoutMs leaves only Cancel or the target to end the wait.
        if (timeoutMs >= 0)
            limit.start(timeoutMs);
        focusWait.exec();
    }
    const bool cancelled = progress.wasCanceled();
    // The wait ended before the focus read-out reached the target, so stopFocus is sent.
    if (cancelled || timedOut)
        sendCommand(protocol::stopFocus());
    // Sent in every case that gets here, a cancelled or timed-out focus wait included.
    sendCommand(protocol::setAperture(preset->aperture));

    progress.close();
    setControlsEnabled(true);
    resumeKeepAlive();
    // Cleared before stateChanged, so a listener sees no application running.
    presetRunning = false;
    emit stateChanged();
    // When both Cancel and the time limit ended the wait, Cancelled is reported.
    if (cancelled)
        return {GestureResult::Cancelled, QStringLiteral("the operator cancelled the focus wait")};
    if (timedOut)
        return {GestureResult::TimedOut, QStringLiteral("the focus did not reach %1 in time").arg(target)};
    return GestureResult::done();
}

// The ten slots apply presets named "0" to "9"; a name not stored is refused, and loadSetPointNow
// discards the result.
void Devur_UZ232::loadSetPointNow0() { loadSetPointNow(QStringLiteral("0")); }
void Devur_UZ232::loadSetPointNow1() { loadSetPointNow(QStringLiteral("1")); }
void Devur_UZ232::loadSetPointNow2() { loadSetPointNow(QStringLiteral("2")); }
void Devur_UZ232::loadSetPointNow3() { loadSetPointNow(QStringLiteral("3")); }
void Devur_UZ232::loadSetPointNow4() { loadSetPointNow(QStringLiteral("4")); }
void Devur_UZ232::loadSetPointNow5() { loadSetPointNow(QStringLiteral("5")); }
void Devur_UZ232::loadSetPointNow6() { loadSetPointNow(QStringLiteral("6")); }
void Devur_UZ232::loadSetPointNow7() { loadSetPointNow(QStringLiteral("7")); }
void Devur_UZ232::loadSetPointNow8() { loadSetPointNow(QStringLiteral("8")); }
void Devur_UZ232::loadSetPointNow9() { loadSetPointNow(QStringLiteral("9")); }
