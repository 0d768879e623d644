// Saving, choosing and applying presets.
#include "app/devur_uz232.h"
#include "ui_devur_uz232.h"

#include "link/protocol.h"
#include "presets/loadsettdlg.h"
#include "presets/preset.h"

#include <QEventLoop>
#include <QInputDialog>
#include <QMessageBox>
#include <QProgressDialog>
#include <QSettings>
#include <QTimer>

void Devur_UZ232::saveSettings()
{
    bool accepted = false;
    const QString name = QInputDialog::getText(this, tr("Setpoint Name"), tr("Setpoint Name"), QLineEdit::Normal,
                                               QString(), &accepted);
    if (!accepted || name.isEmpty())
        return;
    profileSettings->setValue(name, presets::format(currentZoom, currentFocus, currentAperture));
    // Written through at once: a preset must survive the program being killed.
    profileSettings->sync();
}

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
    pauseKeepAlive();
    presetDialog->hide();
    waitMs(100);

    const QString text = profileSettings->value(name, presets::absentValue()).toString();
    if (text == presets::absentValue())
        return;
    const auto preset = presets::parse(text);
    if (!preset) {
        QMessageBox::warning(this, tr("Wrong presets"),
                             tr("This preset is damaged: it does not hold a zoom, a focus and an aperture."),
                             QMessageBox::Ok);
        return;
    }
    if (preset->zoom < zoomMinMm || preset->zoom > zoomMaxMm) {
        QMessageBox::warning(this, tr("Wrong presets"), QStringLiteral("This presets is for the different lens!"),
                             QMessageBox::Ok);
        return;
    }

    QProgressDialog progress(QStringLiteral("Setting lens positions... [%1,%2,%3]")
                                 .arg(preset->zoom)
                                 .arg(preset->focus)
                                 .arg(protocol::fNumber(preset->aperture)),
                             QStringLiteral("Cancel"), 0, 0, this, Qt::WindowTitleHint | Qt::CustomizeWindowHint);
    progress.setWindowTitle(QStringLiteral("Canon Lens Controller"));
    progress.setWindowModality(Qt::WindowModal);
    progress.show();
    setControlsEnabled(false);

    const int target = preset->focus;
    sendCommand(protocol::setFocus2(target));
    const auto reached = [this, target] { return ui->focusVal->text().toInt() == target; };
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
        focusWait.exec();
    }
    if (progress.wasCanceled())
        sendCommand(protocol::stopFocus());
    sendCommand(protocol::setAperture(preset->aperture));

    progress.close();
    setControlsEnabled(true);
    resumeKeepAlive();
}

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
