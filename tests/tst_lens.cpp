// The lens controls end to end over a real pseudo-terminal: every gesture of
// the operator and the exact bytes the VX-40 receives for it.
#include "modalanswerer.h"
#include "panel.h"
#include "testsettings.h"

#include <QAction>
#include <QCheckBox>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QToolTip>
#include <QWheelEvent>
#include <QtTest>

#include <functional>
#include <memory>

using Gesture = std::function<void(Panel &)>;
// Registers the gesture type with Qt's meta-type system, which QTest::addColumn<Gesture> and
// QFETCH(Gesture, …) need in order to carry lambdas as row data.
Q_DECLARE_METATYPE(Gesture)

namespace {

// Long enough for a stray command to reach the device side of the pty.
constexpr int quietMs = 250;

// Sets the focus step slider before the click, so the command carries that step times the button's
// factor; with step 7, "fastNearFocus" sends moveFocus=14.
Gesture jog(const char *button, int step)
{
    // The button name and step are captured by value, so the gesture still holds them when a data
    // row runs it after jog has returned; the names passed in are string literals, which live for
    // the whole run.
    return [=](Panel &p) {
        p.find<QSlider>("focusStepSlider")->setValue(step);
        QTest::mouseClick(p.find<QAbstractButton>(button), Qt::LeftButton);
    };
}

// A plain left click on the named button; the focus step slider keeps whatever value earlier rows
// left, and the rows using this do not depend on it.
Gesture click(const char *button)
{
    return [=](Panel &p) { QTest::mouseClick(p.find<QAbstractButton>(button), Qt::LeftButton); };
}

// Pressing the handle, dragging it to a position and letting go.
void dragHandle(QSlider *slider, int position)
{
    // The order matters: QSlider reports a release only when it goes from down to up, and a
    // position set while the slider is up is a plain value change, which the panel ignores (see
    // slidersMovedWithoutHandle).
    slider->setSliderDown(true);
    slider->setSliderPosition(position);
    slider->setSliderDown(false);
}

// The slider value is the focus position itself, sent unchanged: 250 goes out as setFocus=250.
Gesture releaseFocusAt(int position)
{
    return [=](Panel &p) { dragHandle(p.find<QSlider>("focusSlider"), position); };
}

// The iris slider counts table entries, not f-numbers.
Gesture releaseIrisAt(float fNumber)
{
    // indexOf maps the f-number to its slider position; the panel maps the position back, so 22.0
    // reaches the wire as setAper=22.
    return [=](Panel &p) { dragHandle(p.find<QSlider>("irisSlider"), p->apertureTable.indexOf(fNumber)); };
}

// The close button's caption is overwritten before the click because the panel reads the f-number
// from that text; the rows show that a caption without one sends nothing.
Gesture fullCloseWith(const char *caption)
{
    return [=](Panel &p) {
        auto *close = p.find<QPushButton>("pushButtonClose");
        close->setText(QString::fromLatin1(caption));
        QTest::mouseClick(close, Qt::LeftButton);
    };
}

// The box is first set opposite to tick, so the click lands it on tick. The answerer is started
// before the click because ticking opens a modal dialog that click() returns from only once it is
// answered; the default answer rejects.
Gesture clickStabiliser(bool tick, const ModalAnswerer::Action &answer = ModalAnswerer::reject())
{
    return [=](Panel &p) {
        auto *box = p.find<QCheckBox>("checkBoxIS");
        box->setChecked(!tick);
        ModalAnswerer answerer;
        answerer.start({answer});
        box->click();
    };
}

} // namespace

// One panel stays connected to one pseudo-terminal device for the whole run, so every test clears
// the device's record before acting, and cleanup reconnects the device whenever a test has
// silenced it.
class tst_Lens : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void cleanupTestCase();

    void gestures_data();
    void gestures();
    void stabiliserDialogCancelled();
    void holdingAJog_data();
    void holdingAJog();
    void slidersMovedWithoutHandle_data();
    void slidersMovedWithoutHandle();
    void focusStepFromKeyboard();
    void keepAlivePausedWhileHeld();
    void shortClickStillSends_data();
    void shortClickStillSends();
    void oneShotsAndTheKeepAlive();
    void irisPositionWithoutEntry();
    void readOutFollowsTheLens();

private:
    // The bytes the device side has recorded since the last clearReceived; rows compare them
    // exactly, trailing carriage returns included.
    QByteArray wire() const { return device->receivedCommands(); }
    // Nobody answers from now on; lets the replies under way arrive first.
    void silenceDevice()
    {
        // Once the device is detached, keep-alives go unanswered while their bytes are still
        // recorded; cleanup attaches a device again for the next test.
        device->detachDevice();
        QTest::qWait(quietMs);
    }

    std::unique_ptr<TestSettings> settings;
    std::unique_ptr<PtyDevice> device;
    std::unique_ptr<Panel> panel;
};

void tst_Lens::initTestCase()
{
    settings = std::make_unique<TestSettings>();
    device = std::make_unique<PtyDevice>();
    panel = std::make_unique<Panel>();
    // connectTo only starts the link. The three waits that follow hold the tests back until the
    // handshake has enabled the jogs and the stabiliser box and has put the lens's narrowest
    // f-number, f/22, on the close button.
    QVERIFY(panel->connectTo(*device));
    QTRY_VERIFY(panel->enabled("slowNearFocus"));
    QTRY_VERIFY(panel->enabled("checkBoxIS"));
    QTRY_COMPARE(panel->text("pushButtonClose"), QStringLiteral("f/22"));
}

void tst_Lens::cleanup()
{
    // A null device() means the last test called silenceDevice; reattaching keeps replies flowing
    // for the tests after it.
    if (!device->device())
        device->attachDevice();
}

void tst_Lens::cleanupTestCase()
{
    // The panel is destroyed before the device it was connected to.
    panel.reset();
    device.reset();
}

void tst_Lens::gestures_data()
{
    QTest::addColumn<Gesture>("gesture");
    QTest::addColumn<QByteArray>("expected");

    // Near is positive and far negative, and fast buttons double the step, so "fastFarFocus" with
    // step 50 sends moveFocus=-100. Four buttons and three steps give twelve rows.
    const struct { const char *button; int factor; } focusJogs[] = {
        {"slowNearFocus", 1}, {"slowFarFocus", -1}, {"fastNearFocus", 2}, {"fastFarFocus", -2}};
    for (const auto &j : focusJogs) {
        for (int step : {1, 7, 50}) {
            QTest::addRow("%s, step %d", j.button, step)
                << jog(j.button, step) << "moveFocus=" + QByteArray::number(j.factor * step) + '\r';
        }
    }
    // The step goes out as it stands when the jog's wait is over.
    QTest::newRow("step moved during the jog's wait") << Gesture([](Panel &p) {
        auto *step = p.find<QSlider>("focusStepSlider");
        step->setValue(3);
        // The timer fires 40 ms into the jog's wait and sets 9, so the expected -18 is -2 × 9
        // rather than -2 × 3.
        QTimer::singleShot(40, step, [step] { step->setValue(9); });
        QTest::mouseClick(p.find<QAbstractButton>("fastFarFocus"), Qt::LeftButton);
    }) << QByteArray("moveFocus=-18\r");
    // Iris jogs ignore the focus step: slow sends ±1 and fast ±2, with opening positive.
    QTest::newRow("slow open iris") << click("slowOpenIris") << QByteArray("moveAper=1\r");
    QTest::newRow("slow close iris") << click("slowCloseIris") << QByteArray("moveAper=-1\r");
    QTest::newRow("fast open iris") << click("fastOpenIris") << QByteArray("moveAper=2\r");
    QTest::newRow("fast close iris") << click("fastCloseIris") << QByteArray("moveAper=-2\r");

    // The f-number goes out without trailing zeros: f/22.0 is sent as 22.
    QTest::newRow("iris released at f/5.6") << releaseIrisAt(5.6f) << QByteArray("setAper=5.6\r");
    QTest::newRow("iris released at f/22") << releaseIrisAt(22.0f) << QByteArray("setAper=22\r");
    // Zero is a real position and is sent like any other.
    QTest::newRow("focus released at 250") << releaseFocusAt(250) << QByteArray("setFocus=250\r");
    QTest::newRow("focus released at 0") << releaseFocusAt(0) << QByteArray("setFocus=0\r");

    // Full open sends a bare command with no value.
    QTest::newRow("full open") << click("pushButtonOpen") << QByteArray("openAper\r");
    QTest::newRow("full close, f/22") << fullCloseWith("f/22") << QByteArray("setAper=22\r");
    // Unlike a slider release, the caption's text goes out as written, so "f/5.60" keeps its
    // trailing zero.
    QTest::newRow("full close, caption as written") << fullCloseWith("f/5.60") << QByteArray("setAper=5.60\r");
    // An empty expected value still gets the quiet wait in gestures(), so any stray byte fails
    // these rows.
    QTest::newRow("full close, no lens yet") << fullCloseWith("Close") << QByteArray();
    QTest::newRow("full close, range rejected") << fullCloseWith("n/a") << QByteArray();

    // The time-out entered in the dialog becomes the command's value; these rows expect no
    // carriage return.
    QTest::newRow("IS ticked, 60 s") << clickStabiliser(true, ModalAnswerer::enterInt(60))
                                     << QByteArray("enableIS=60");
    QTest::newRow("IS ticked, 5 s") << clickStabiliser(true, ModalAnswerer::enterInt(5))
                                    << QByteArray("enableIS=5");
    // Unticking sends a time-out of 0.
    QTest::newRow("IS unticked") << clickStabiliser(false) << QByteArray("enableIS=0");
    // Two programmatic toggles leave the box as it was and must send nothing; only the operator's
    // click sends.
    QTest::newRow("IS set by the program") << Gesture([](Panel &p) {
        auto *box = p.find<QCheckBox>("checkBoxIS");
        box->setChecked(!box->isChecked());
        box->setChecked(!box->isChecked());
    }) << QByteArray();

    // Focus Init is a menu action, not a button; triggering it sends refRange.
    QTest::newRow("focus init") << Gesture([](Panel &p) { p.find<QAction>("actionFocus_Reinit")->trigger(); })
                                << QByteArray("refRange\r");
}

void tst_Lens::gestures()
{
    QFETCH(Gesture, gesture);
    QFETCH(QByteArray, expected);

    // Cleared first, so only the bytes caused by this row count.
    device->clearReceived();
    gesture(*panel);
    // QTRY_COMPARE polls until the bytes match or it times out. The second comparison after
    // quietMs fails a row that sends anything more, such as a repeated jog. When the expected
    // value is empty, the first check passes at once and the second one does the work.
    QTRY_COMPARE(wire(), expected);
    QTest::qWait(quietMs);
    QCOMPARE(wire(), expected);
}

void tst_Lens::stabiliserDialogCancelled()
{
    // Starting unticked makes the click a tick, which opens the time-out dialog.
    auto *box = panel->find<QCheckBox>("checkBoxIS");
    box->setChecked(false);
    device->clearReceived();

    ModalAnswerer answerer;
    int proposed = 0, minimum = 0, maximum = 0;
    // Captures by reference and runs while the dialog still exists inside the click's modal loop,
    // so findChild reaches it and reads its proposed value and limits.
    connect(&answerer, &ModalAnswerer::answered, this, [&] {
        if (auto *dialog = panel->get()->findChild<QInputDialog *>()) {
            proposed = dialog->intValue();
            minimum = dialog->intMinimum();
            maximum = dialog->intMaximum();
        }
    });
    answerer.start({ModalAnswerer::reject()});
    box->click();

    // A single entry means exactly one dialog came up, and these were its texts.
    QCOMPARE(answerer.seen(), QStringList{QStringLiteral("IS Timeout|Timeout,s")});
    QCOMPARE(proposed, 60);
    QCOMPARE(minimum, 1);
    QCOMPARE(maximum, 3600);
    // Cancelling keeps the tick although nothing is sent; the second check after the quiet wait
    // catches any later change.
    QVERIFY(box->isChecked());
    QTest::qWait(quietMs);
    QCOMPARE(wire(), QByteArray());
    QVERIFY(box->isChecked());
}

void tst_Lens::holdingAJog_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<bool>("repeats");

    // With step 3, a slow near jog sends moveFocus=3 on each repeat; the iris jog must send once,
    // however long it is held.
    QTest::newRow("focus repeats") << "slowNearFocus" << QByteArray("moveFocus=3\r") << true;
    QTest::newRow("iris does not") << "slowCloseIris" << QByteArray("moveAper=-1\r") << false;
}

void tst_Lens::holdingAJog()
{
    QFETCH(QString, button);
    QFETCH(QByteArray, command);
    QFETCH(bool, repeats);

    panel->find<QSlider>("focusStepSlider")->setValue(3);
    auto *jogButton = panel->get()->findChild<QAbstractButton *>(button);
    device->clearReceived();
    // The release reaches the button through the event queue, as the
    // operator's would, also while a jog is waiting in its own event loop.
    int sentWhileHeld = -1;
    // The count is taken before the release, so it shows what holding alone produced.
    QTimer::singleShot(700, jogButton, [&] {
        sentWhileHeld = int(wire().count(command));
        QTest::mouseRelease(jogButton, Qt::LeftButton);
    });
    QTest::mousePress(jogButton, Qt::LeftButton);
    // Waits until the timer has fired and released the button, then leaves time for stray bytes to
    // arrive.
    QTRY_VERIFY(sentWhileHeld >= 0);
    QTest::qWait(quietMs);

    const QByteArray sent = wire();
    const int count = int(sent.count(command));
    // Nothing but whole copies of the command may appear on the wire.
    QCOMPARE(sent, command.repeated(count));
    // Over 700 ms a focus jog must have sent at least three times, and it may send at most one
    // more after its release.
    if (repeats) {
        QVERIFY2(sentWhileHeld >= 3, qPrintable(QString::number(sentWhileHeld)));
        QVERIFY2(count <= sentWhileHeld + 1, qPrintable(QStringLiteral("%1 held, %2 in all").arg(sentWhileHeld).arg(count)));
    } else {
        QCOMPARE(count, 1);
    }
}

void tst_Lens::slidersMovedWithoutHandle_data()
{
    QTest::addColumn<QString>("slider");
    QTest::addColumn<Gesture>("gesture");

    // Each gesture acts on the focused widget, which the test sets to the slider under test.
    // PageUp moves by a page step, the wheel event is one notch (120) upwards, and the groove
    // click lands 2 pixels from the right edge, away from a handle sitting mid-range.
    const Gesture pageUp = [](Panel &p) { QTest::keyClick(p->focusWidget(), Qt::Key_PageUp); };
    const Gesture wheel = [](Panel &p) {
        QWidget *w = p->focusWidget();
        const QPoint at = w->rect().center();
        QWheelEvent event(at, w->mapToGlobal(at), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(w, &event);
    };
    const Gesture grooveClick = [](Panel &p) {
        QWidget *w = p->focusWidget();
        QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, QPoint(w->width() - 2, w->height() / 2));
    };
    for (const char *slider : {"focusSlider", "irisSlider"}) {
        QTest::addRow("%s, PageUp", slider) << slider << pageUp;
        QTest::addRow("%s, wheel", slider) << slider << wheel;
        QTest::addRow("%s, groove click", slider) << slider << grooveClick;
    }
}

void tst_Lens::slidersMovedWithoutHandle()
{
    QFETCH(QString, slider);
    QFETCH(Gesture, gesture);

    auto *s = panel->get()->findChild<QSlider *>(slider);
    // Mid-range leaves room for every gesture to move the value.
    s->setValue((s->minimum() + s->maximum()) / 2);
    s->setFocus();
    const int before = s->value();
    device->clearReceived();
    gesture(*panel);
    // The value must change, which proves the gesture truly moved the slider, yet no command may
    // go out because the handle was never pressed and released.
    QVERIFY(s->value() != before);
    QTest::qWait(quietMs);
    QCOMPARE(wire(), QByteArray());
}

void tst_Lens::focusStepFromKeyboard()
{
    auto *step = panel->find<QSlider>("focusStepSlider");
    // From 7, PageUp gives 8, so this slider's page step is 1. The label follows the change, while
    // the tooltip must not show "Step: 8".
    step->setValue(7);
    QTest::keyClick(step, Qt::Key_PageUp);
    QCOMPARE(step->value(), 8);
    QCOMPARE(panel->text("label_27"), QStringLiteral("Step:8"));
    QVERIFY(QToolTip::text() != QLatin1String("Step: 8"));

    device->clearReceived();
    // A fast near jog doubles the step: 2 × 8 sends moveFocus=16.
    QTest::mouseClick(panel->find<QAbstractButton>("fastNearFocus"), Qt::LeftButton);
    QTRY_COMPARE(wire(), QByteArray("moveFocus=16\r"));
}

void tst_Lens::keepAlivePausedWhileHeld()
{
    // Silenced so that no replies arrive during the test. Here received() is read rather than
    // wire(), and it shows the keep-alive's pings.
    silenceDevice();
    pingWorker *keepAlive = panel->get()->keepAlive();
    auto *jogButton = panel->find<QAbstractButton>("fastOpenIris");

    QTest::mousePress(jogButton, Qt::LeftButton);
    QVERIFY(keepAlive->isPaused());
    // Uses endsWith because pings sent before the press may still be in the record.
    QTRY_VERIFY(device->received().endsWith("moveAper=2\r"));
    device->clearReceived();
    // An iris jog does not repeat, so after its one command the line must stay silent for longer
    // than a keep-alive interval.
    QTest::qWait(pingWorker::intervalMs + quietMs);   // held past a keep-alive period
    QVERIFY(keepAlive->isPaused());
    QCOMPARE(device->received(), QByteArray());

    QTest::mouseRelease(jogButton, Qt::LeftButton);
    // Release resumes the keep-alive at once, and a ping must then arrive within QTRY's time-out.
    QVERIFY(!keepAlive->isPaused());
    QTRY_VERIFY(device->received().contains("ping\r"));

    // Every jog button pauses on its press and resumes on its release.
    for (const char *name : {"slowNearFocus", "slowFarFocus", "fastNearFocus", "fastFarFocus", "slowOpenIris",
                             "slowCloseIris", "fastOpenIris", "fastCloseIris"}) {
        // Each of the eight jog buttons is checked for both halves, pause on press and resume on
        // release.
        auto *b = panel->find<QAbstractButton>(name);
        QTest::mousePress(b, Qt::LeftButton);
        QVERIFY2(keepAlive->isPaused(), name);
        QTest::mouseRelease(b, Qt::LeftButton);
        QVERIFY2(!keepAlive->isPaused(), name);
    }
}

void tst_Lens::shortClickStillSends_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<QByteArray>("command");

    QTest::newRow("focus") << "slowFarFocus" << QByteArray("moveFocus=-4\r");
    QTest::newRow("iris") << "fastCloseIris" << QByteArray("moveAper=-2\r");
}

void tst_Lens::shortClickStillSends()
{
    QFETCH(QString, button);
    QFETCH(QByteArray, command);

    silenceDevice();
    // Step 4 makes the slow far focus jog send moveFocus=-4; the iris row ignores the step.
    panel->find<QSlider>("focusStepSlider")->setValue(4);
    auto *jogButton = panel->get()->findChild<QAbstractButton *>(button);
    const QPoint centre = jogButton->rect().center();
    device->clearReceived();
    // The release is already queued when the press comes: the button sees it
    // during the press's own wait, before the command goes out.
    QCoreApplication::postEvent(jogButton, new QMouseEvent(QEvent::MouseButtonRelease, centre,
                                                           jogButton->mapToGlobal(centre), Qt::LeftButton,
                                                           Qt::NoButton, Qt::NoModifier));
    QTest::mousePress(jogButton, Qt::LeftButton, Qt::NoModifier, centre);
    // By the time mousePress returns, the button is already up and the keep-alive is running, yet
    // the command must still go out exactly once.
    QVERIFY(!jogButton->isDown());
    QVERIFY(!panel->get()->keepAlive()->isPaused());
    QTRY_COMPARE(wire(), command);
    QTest::qWait(quietMs);
    QCOMPARE(wire(), command);
}

void tst_Lens::oneShotsAndTheKeepAlive()
{
    silenceDevice();
    pingWorker *keepAlive = panel->get()->keepAlive();
    auto *close = panel->find<QPushButton>("pushButtonClose");

    // A caption without an f-number leaves the keep-alive as it was.
    keepAlive->pause();
    // The keep-alive was paused by hand just before, so the click's effect on it shows directly:
    // it must not resume it.
    close->setText(QStringLiteral("n/a"));
    QTest::mouseClick(close, Qt::LeftButton);
    QVERIFY(keepAlive->isPaused());

    // Focus Init lets the keep-alive run although it never paused it.
    panel->find<QAction>("actionFocus_Reinit")->trigger();
    QVERIFY(!keepAlive->isPaused());
}

void tst_Lens::irisPositionWithoutEntry()
{
    auto *iris = panel->find<QSlider>("irisSlider");

    // A position with an entry shows its f-number while dragged.
    QToolTip::hideText();
    // Waits until no tooltip shows, so a tooltip seen after the drag comes from the drag.
    QTRY_VERIFY(!QToolTip::isVisible());
    dragHandle(iris, panel->get()->apertureTable.indexOf(5.6f));
    QVERIFY(QToolTip::isVisible());
    QCOMPARE(QToolTip::text(), QStringLiteral("f/5.6"));
    QToolTip::hideText();
    QTRY_VERIFY(!QToolTip::isVisible());

    // 1.2 is not in the table: the slider's range starts at -1.
    panel->get()->handleReply("aRange=1.2,16.0\r\n");
    QCOMPARE(iris->minimum(), -1);
    const QString shown = panel->text("irisVal");
    device->clearReceived();
    // Position -1 has no table entry, so the drag must leave the value there without a tooltip, a
    // new readout or a command.
    dragHandle(iris, -1);
    QCOMPARE(iris->value(), -1);
    QVERIFY(!QToolTip::isVisible());
    QCOMPARE(panel->text("irisVal"), shown);
    QTest::qWait(quietMs);
    QCOMPARE(wire(), QByteArray());
    QVERIFY(panel->exits.isEmpty());
}

void tst_Lens::readOutFollowsTheLens()
{
    Vx40Device *lens = device->device();
    QTRY_VERIFY(!lens->focusMoving());
    // The direction keeps the 100-step move inside the lens's range. Below 500 the jog goes near,
    // which counts upwards; otherwise it goes far, so from 500 it ends at 400.
    const int before = lens->focusPosition();
    const char *button = before < 500 ? "fastNearFocus" : "fastFarFocus";
    const int expected = before < 500 ? before + 100 : before - 100;

    // Step 50 on a fast button makes a move of 100 steps.
    panel->find<QSlider>("focusStepSlider")->setValue(50);
    QTest::mouseClick(panel->find<QAbstractButton>(button), Qt::LeftButton);
    // Checked in the order the change travels: the device's position, then the panel's readout,
    // then the focus slider, each given QTRY's time to catch up.
    QTRY_COMPARE(lens->focusPosition(), expected);
    QTRY_COMPARE(panel->text("focusVal"), QString::number(expected));
    QTRY_COMPARE(panel->find<QSlider>("focusSlider")->value(), expected);
}

// QTEST_MAIN builds a full application object, which the widgets need.
QTEST_MAIN(tst_Lens)
#include "tst_lens.moc"
