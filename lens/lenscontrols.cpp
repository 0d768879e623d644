// The operator's direct drive of the lens: focus and iris jogs, sliders,
// iris extremes, image stabilisation and focus re-initialisation. Zoom is
// shown, never driven: its slots stay empty.
#include "app/devur_uz232.h"
#include "ui_devur_uz232.h"

#include "control/request.h"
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
    jog(control::Axis::Focus, factor, Origin::Operator);
}

// The checks a remote gesture passes where the operator meets a disabled
// widget; empty when the panel would take the gesture.
QString Devur_UZ232::remoteRefusal(bool focusDrive) const
{
    if (!isConnected())
        return notConnectedReason();
    if (presetRunning)
        return QStringLiteral("the panel is applying a preset");
    return lens.checkLens(focusDrive);
}

// A press of a jog button; the release that follows resumes the keep-alive
// (for a remote jog, at once). Remote focus jogs give their steps, the
// operator's focus buttons a factor of the step slider.
GestureResult Devur_UZ232::jog(control::Axis axis, int steps, Origin origin)
{
    const bool focus = axis == control::Axis::Focus;
    if (origin == Origin::Remote) {
        const QString why = remoteRefusal(focus);
        if (!why.isEmpty())
            return GestureResult::refused(why);
        const QString outside = lens.checkJog(axis, steps);
        if (!outside.isEmpty())
            return GestureResult::refused(outside);
    }
    pauseKeepAlive();
    waitBeforeJog(this);
    // The operator's focus buttons give a factor of the step, read after the
    // wait, so a step moved meanwhile is the one that goes out.
    if (focus && origin == Origin::Operator)
        steps *= ui->focusStepSlider->value();
    sendCommand(focus ? protocol::moveFocus(steps) : protocol::moveAperture(steps));
    if (origin == Origin::Remote)
        resumeKeepAlive();
    return GestureResult::done();
}

void Devur_UZ232::focusSlowNearPressed() { jogFocus(1); }
void Devur_UZ232::focusSlowFarPressed() { jogFocus(-1); }
void Devur_UZ232::focusFastNearPressed() { jogFocus(2); }
void Devur_UZ232::focusFastFarPressed() { jogFocus(-2); }
void Devur_UZ232::irisSlowOpenPressed() { jog(control::Axis::Iris, 1, Origin::Operator); }
void Devur_UZ232::irisSlowClosePressed() { jog(control::Axis::Iris, -1, Origin::Operator); }
void Devur_UZ232::irisFastOpenPressed() { jog(control::Axis::Iris, 2, Origin::Operator); }
void Devur_UZ232::irisFastClosePressed() { jog(control::Axis::Iris, -2, Origin::Operator); }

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
    focusTo(ui->focusSlider->value(), Origin::Operator);
}

// The focus slider let go at position.
GestureResult Devur_UZ232::focusTo(int position, Origin origin)
{
    if (origin == Origin::Remote) {
        QString why = remoteRefusal(true);
        if (why.isEmpty())
            why = lens.checkFocus(position);
        if (!why.isEmpty())
            return GestureResult::refused(why);
        ui->focusSlider->setValue(position);
    }
    pauseKeepAlive();
    sendCommand(protocol::setFocus(position));
    waitMs(100);
    resumeKeepAlive();
    return GestureResult::done();
}

void Devur_UZ232::irisSliderMovedTo()
{
    sendApertureAt(ui->irisSlider->value());
}

void Devur_UZ232::sendApertureAt(int index)
{
    // A slider bound from an f-number outside the table has no entry: send
    // nothing rather than a guess.
    if (const auto f = protocol::apertureAt(apertureTable, index))
        sendCommand(protocol::setAperture(*f));
    resumeKeepAlive();
}

// The iris slider pressed, moved to fNumber's entry and let go.
GestureResult Devur_UZ232::apertureTo(double fNumber, Origin origin)
{
    int index = ui->irisSlider->value();
    if (origin == Origin::Remote) {
        QString why = remoteRefusal(false);
        if (why.isEmpty())
            why = lens.checkAperture(fNumber, &index);
        if (!why.isEmpty())
            return GestureResult::refused(why);
        pauseKeepAlive();
        ui->irisSlider->setValue(index);
    }
    sendApertureAt(index);
    return GestureResult::done();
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
    irisExtreme(true, Origin::Operator);
}

void Devur_UZ232::fullCloseAper()
{
    irisExtreme(false, Origin::Operator);
}

// The "Open" or the "Close" button pressed.
GestureResult Devur_UZ232::irisExtreme(bool open, Origin origin)
{
    if (origin == Origin::Remote) {
        const QString why = remoteRefusal(false);
        if (!why.isEmpty())
            return GestureResult::refused(why);
    }
    QString command = protocol::openAperture();
    if (!open) {
        // The caption carries the lens's largest f-number ("f/22"); before a
        // lens is described it reads "Close", for a rejected range "n/a".
        QString caption = ui->pushButtonClose->text();
        if (!caption.startsWith(QLatin1Char('f')))
            return GestureResult::refused(QStringLiteral("the lens's largest f-number is not known"));
        caption.remove(0, 2);
        command = protocol::setApertureText(caption);
    }
    pauseKeepAlive();
    sendCommand(command);
    waitMs(20);
    resumeKeepAlive();
    return GestureResult::done();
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
    stabiliser(on, seconds, Origin::Operator);
}

// The check box clicked to on (with the time-out the operator gave) or off.
GestureResult Devur_UZ232::stabiliser(bool on, int seconds, Origin origin)
{
    if (origin == Origin::Remote) {
        QString why = remoteRefusal(false);
        if (why.isEmpty())
            why = lens.checkStabiliser(on, seconds);
        if (!why.isEmpty())
            return GestureResult::refused(why);
        ui->checkBoxIS->setChecked(on);
    }
    sendCommand(protocol::enableIs(on ? seconds : 0));
    waitMs(100);
    resumeKeepAlive();
    return GestureResult::done();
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
