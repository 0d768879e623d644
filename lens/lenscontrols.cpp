// The operator's direct drive of the lens: focus and iris jogs, sliders,
// iris extremes, image stabilisation and focus re-initialisation. Zoom is
// shown, never driven: its slots stay empty.
#include "app/devur_uz232.h"
#include "ui_devur_uz232.h"

#include "link/protocol.h"

#include <QInputDialog>
#include <QToolTip>

namespace {
void showTransientTip(QWidget *slider, const QString &text)
{
    QToolTip::showText(slider->mapToGlobal(QPoint(0, 0)), text);
}

// A held focus button repeats every 100 ms, so its next repeat fires inside
// the previous press's 100 ms wait. Waiting again there would nest one event
// loop per repeat and hold every command back until the button is let go;
// a press that comes during another press's wait sends at once instead.
bool jogWaiting = false;

void waitBeforeJog(Devur_UZ232 *window)
{
    if (jogWaiting)
        return;
    jogWaiting = true;
    window->waitMs(100);
    jogWaiting = false;
}
} // namespace

void Devur_UZ232::jogFocus(int factor)
{
    pauseKeepAlive();
    waitBeforeJog(this);
    sendCommand(protocol::moveFocus(factor * ui->focusStepSlider->value()));
}

void Devur_UZ232::jogIris(int steps)
{
    pauseKeepAlive();
    waitBeforeJog(this);
    sendCommand(protocol::moveAperture(steps));
}

void Devur_UZ232::focusSlowNearPressed() { jogFocus(1); }
void Devur_UZ232::focusSlowFarPressed() { jogFocus(-1); }
void Devur_UZ232::focusFastNearPressed() { jogFocus(2); }
void Devur_UZ232::focusFastFarPressed() { jogFocus(-2); }
void Devur_UZ232::irisSlowOpenPressed() { jogIris(1); }
void Devur_UZ232::irisSlowClosePressed() { jogIris(-1); }
void Devur_UZ232::irisFastOpenPressed() { jogIris(2); }
void Devur_UZ232::irisFastClosePressed() { jogIris(-2); }

void Devur_UZ232::focusSlowNearReleased() { resumeKeepAlive(); }
void Devur_UZ232::focusSlowFarReleased() { resumeKeepAlive(); }
void Devur_UZ232::focusFastNearReleased() { resumeKeepAlive(); }
void Devur_UZ232::focusFastFarReleased() { resumeKeepAlive(); }
void Devur_UZ232::irisSlowOpenReleased() { resumeKeepAlive(); }
void Devur_UZ232::irisSlowCloseReleased() { resumeKeepAlive(); }
void Devur_UZ232::irisFastOpenReleased() { resumeKeepAlive(); }
void Devur_UZ232::irisFastCloseReleased() { resumeKeepAlive(); }

void Devur_UZ232::focusSliderPressed() { pauseKeepAlive(); }
void Devur_UZ232::irisSliderPressed() { pauseKeepAlive(); }

void Devur_UZ232::focusSliderMovedTo()
{
    pauseKeepAlive();
    sendCommand(protocol::setFocus(ui->focusSlider->value()));
    waitMs(100);
    resumeKeepAlive();
}

void Devur_UZ232::irisSliderMovedTo()
{
    // A slider bound from an f-number outside the table has no entry: send
    // nothing rather than a guess.
    if (const auto f = protocol::apertureAt(apertureTable, ui->irisSlider->value()))
        sendCommand(protocol::setAperture(*f));
    resumeKeepAlive();
}

void Devur_UZ232::showFocusSliderValue(int v)
{
    showTransientTip(ui->focusSlider, QString::number(v));
}

void Devur_UZ232::aperSliderMoved(int i)
{
    ui->irisSlider->setToolTip(QString::number(i));
    if (const auto f = protocol::apertureAt(apertureTable, i))
        showTransientTip(ui->irisSlider, QStringLiteral("f/%1").arg(protocol::fNumber(*f)));
}

void Devur_UZ232::showFocusSpeedSliderValue(int v)
{
    showTransientTip(ui->focusStepSlider, QStringLiteral("Step: %1").arg(v));
}

void Devur_UZ232::focusSpeedChanged(int v)
{
    ui->label_27->setText(QStringLiteral("Step:%1").arg(v));
}

void Devur_UZ232::focusSpeedSlider()
{
    focusSpeedChanged(ui->focusStepSlider->value());
}

void Devur_UZ232::fullOpenAper()
{
    pauseKeepAlive();
    sendCommand(protocol::openAperture());
    waitMs(20);
    resumeKeepAlive();
}

void Devur_UZ232::fullCloseAper()
{
    // The caption carries the lens's largest f-number ("f/22"); before a
    // lens is described it reads "Close", for a rejected range "n/a".
    QString caption = ui->pushButtonClose->text();
    if (!caption.startsWith(QLatin1Char('f')))
        return;
    caption.remove(0, 2);
    pauseKeepAlive();
    sendCommand(protocol::setApertureText(caption));
    waitMs(20);
    resumeKeepAlive();
}

void Devur_UZ232::enISbyUser(bool on)
{
    int seconds = 0;
    if (on) {
        bool accepted = false;
        seconds = QInputDialog::getInt(this, tr("IS Timeout"), tr("Timeout,s"), 60, 1, 3600, 1, &accepted);
        if (!accepted)
            return;
    }
    sendCommand(protocol::enableIs(seconds));
    waitMs(100);
    resumeKeepAlive();
}

void Devur_UZ232::enIS(bool) {}

void Devur_UZ232::focusReInit()
{
    sendCommand(protocol::refRange());
    resumeKeepAlive();
}

void Devur_UZ232::findLimits() {}
void Devur_UZ232::doTheJob() {}

void Devur_UZ232::zoomSlowWidePressed() {}
void Devur_UZ232::zoomSlowWideReleased() {}
void Devur_UZ232::zoomSlowNarrowPressed() {}
void Devur_UZ232::zoomSlowNarrowReleased() {}
void Devur_UZ232::zoomFastWidePressed() {}
void Devur_UZ232::zoomFastWideReleased() {}
void Devur_UZ232::zoomFastNarrowPressed() {}
void Devur_UZ232::zoomFastNarrowReleased() {}
void Devur_UZ232::zoomSliderMovedTo(int) {}
void Devur_UZ232::setZoomOK() {}
void Devur_UZ232::setFocusOK() {}
void Devur_UZ232::setIrisOK() {}
void Devur_UZ232::zcounterShow(ulong) {}
void Devur_UZ232::updateZoomStep(int) {}
void Devur_UZ232::updateFocusStep(int) {}
void Devur_UZ232::updateIrisStep(int) {}
void Devur_UZ232::moveUpPressed() {}
void Devur_UZ232::moveUpReleased() {}
void Devur_UZ232::moveDownPressed() {}
void Devur_UZ232::moveDownReleased() {}
void Devur_UZ232::moveLeftPressed() {}
void Devur_UZ232::moveLeftReleased() {}
void Devur_UZ232::moveRightPressed() {}
void Devur_UZ232::moveRightReleased() {}
void Devur_UZ232::pantiltSpeedChanged() {}
void Devur_UZ232::horizUpdateVal(int) {}
void Devur_UZ232::vertUpdateVal(int) {}
