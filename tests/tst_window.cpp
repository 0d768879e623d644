// Reply chunks applied to the main window: read-outs, ranges, labels and
// enabled states; the version rules; the shared waits and controls switch.
#include "link/protocol.h"
#include "modalanswerer.h"
#include "panel.h"
#include "service/masterdlg.h"
#include "testsettings.h"

#include "link/settingsdialog.h"
#include "platform/platform.h"

#include <QDesktopServices>
#include <QElapsedTimer>
#include <QLabel>
#include <QScrollBar>
#include <QSlider>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextDocument>
#include <QTimer>
#include <QtTest>

namespace {
// The firmware version reply as the device sends it, version 2.0.3 with a trailing space before CR
// LF; rows that need a known device feed it before anything else.
const QByteArray version = "ZEKA VX-40=2.0.3 \r\n";
// Three range lines in one chunk: zoom 18 to 55 mm, focus 0 to 1000, aperture f/3.5 to f/22, which
// the rows below expect back as label texts and slider ranges.
const QByteArray zoomLens = "zRange=18,55\r\nfRange=0,1000\r\naRange=3.5,22.0\r\n";
} // namespace

// Data-driven rows run against a fresh Panel each time, because init() builds one and cleanup()
// destroys it, while the settings object is made once for the whole run.
class tst_Window : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void chunks_data();
    void chunks();
    void versionReply();
    void refusedFirmwareEndsWithStatusZero();
    void currentLeavesHeldSlidersAlone();
    void rangeReportsAnswerPings();
    void deviceTextIsNeverMarkup();
    void controlsSwitch_data();
    void controlsSwitch();
    void waitProcessesEvents();
    void waitLastsItsLength();
    void helpOpensTheGuide_data();
    void helpOpensTheGuide();

public slots:
    // Stands in for the desktop's launcher of local files, noting whether
    // the panel's own settings would reach the program it starts.
    void openedByDesktop(const QUrl &url)
    {
        // Each opened URL is kept so the test can count one per F1 press; the flag only ever turns
        // on, so one launch that sees either variable set is enough to fail the check.
        desktopOpened << url;
        for (const char *name : {"QT_XCB_GL_INTEGRATION", "QT_WAYLAND_CLIENT_BUFFER_INTEGRATION"})
            launcherSawOwnSettings |= qEnvironmentVariableIsSet(name);
    }

private:
    QList<QUrl> desktopOpened;
    bool launcherSawOwnSettings = false;
    void feed(const QStringList &chunks);
    // Lives from initTestCase() to the end of the run, so every Panel in every row sees the same
    // test settings.
    std::unique_ptr<TestSettings> settings;
    std::unique_ptr<Panel> panel;
};

void tst_Window::initTestCase()
{
    settings = std::make_unique<TestSettings>();
    // The panel's own environment settings, made as at start-up.
    for (const char *name : {"QT_XCB_GL_INTEGRATION", "QT_WAYLAND_CLIENT_BUFFER_INTEGRATION"})
        qunsetenv(name);
    // Runs after both variables are cleared, so it sets them exactly as the panel does at
    // start-up; helpOpensTheGuide later checks the value left in QT_XCB_GL_INTEGRATION.
    platform::prepareWindowSystem();
}

void tst_Window::init()
{
    // One panel per test function and per data row, so enabled states and read-outs from one row
    // cannot leak into the next.
    panel = std::make_unique<Panel>();
}

void tst_Window::cleanup()
{
    panel.reset();
}

void tst_Window::feed(const QStringList &chunks)
{
    // Each string is one handleReply() call, as one read from the port; several rows depend on
    // whether lines arrive together in one chunk or apart in separate chunks.
    for (const QString &chunk : chunks)
        panel->get()->handleReply(chunk.toUtf8());
}

// Each row: chunks handled in turn, then "object.property=value" checks
// ("object=value" checks the text).
void tst_Window::chunks_data()
{
    QTest::addColumn<QStringList>("chunks");
    QTest::addColumn<QStringList>("expected");
    // Version and all three ranges in a single chunk, built from the two byte arrays above.
    const QString described = QString::fromLatin1(version + zoomLens);

    QTest::newRow("lens described")
        // AF arrives after the controls were switched on: the next chunk
        // switches them on again, now with the focus drive.
        << QStringList{described, "AF=1\r\n", ""}
        << QStringList{"label_7=18mm", "label_8=55mm", "label_20=0", "label_18=1000",
                       "pushButtonOpen=f/3.5", "pushButtonClose=f/22", "irisSlider.minimum=11",
                       "irisSlider.maximum=27", "focusSlider.minimum=0", "focusSlider.maximum=1000",
                       "lensInfoLabel=Lens: <b>18-55mm f/3.5</b> ", "irisSlider.enabled=true",
                       "fastFarFocus.enabled=true", "focusStepSlider.enabled=true", "label_27.enabled=true",
                       "actionSaveSettings.enabled=true", "actionMulti_PnT_Control.enabled=false",
                       "actionChange_IP.enabled=false", "fastWideZoom.enabled=false", "zSlider_2.enabled=false"};
    // Equal zoom ends give a single focal length in the lens label, "50mm" rather than "50-50mm",
    // and both zoom labels show it.
    QTest::newRow("prime lens")
        << QStringList{"zRange=50,50\r\naRange=1.8,22.0\r\n"}
        << QStringList{"lensInfoLabel=Lens: <b>50mm f/1.8</b> ", "label_7=50mm", "label_8=50mm"};
    // The refused aperture range resets the iris buttons to "n/a" and the slider to 0..0, while
    // the lens label keeps the description from the earlier range.
    QTest::newRow("range beyond f/60 is refused")
        << QStringList{described, "aRange=60.0,90.0\r\n"}
        << QStringList{"pushButtonOpen=n/a", "pushButtonClose=n/a", "irisSlider.minimum=0", "irisSlider.maximum=0",
                       "lensInfoLabel=Lens: <b>18-55mm f/3.5</b> "};
    // The rows here expect 3.5 at slider position 11 and 22 at 27; 1.2 gives a minimum of -1, yet
    // the button still shows the f-number as received.
    QTest::newRow("f-number off the table")
        << QStringList{version, "aRange=1.2,16.0\r\n"}
        << QStringList{"irisSlider.minimum=-1", "irisSlider.maximum=24", "pushButtonOpen=f/1.2"};
    // The "Zoom=20" line in the same chunk as "nolensfound" must not bring the zoom read-out back.
    QTest::newRow("no lens blanks the display")
        << QStringList{described, "Current=35,500,5.6\r\n", "nolensfound\r\nZoom=20\r\n"}
        << QStringList{"zoomVal=N/A", "focusVal=N/A", "irisVal=N/A", "label_7=", "label_8=", "label_20=",
                       "label_18=", "pushButtonOpen=", "pushButtonClose=", "checkBoxIS.enabled=false",
                       "lensInfoLabel=Lens: N/A ", "irisSlider.enabled=false", "focusSlider.enabled=false",
                       "label_24.enabled=false"};
    // The empty chunk after "nolensfound" is what restores the lens description and switches the
    // controls back on.
    QTest::newRow("an empty chunk brings the lens back")
        << QStringList{described, "nolensfound\r\n", ""}
        << QStringList{"lensInfoLabel=Lens: <b>18-55mm f/3.5</b> ", "irisSlider.enabled=true", "label_6.enabled=true"};
    QTest::newRow("current positions")
        << QStringList{described, "AF=1\r\n", "Current=35,500,5.6\r\n"}
        << QStringList{"zoomVal=35", "focusVal=500", "irisVal=f/5.6", "irisSlider.value=15", "focusSlider.value=500"};
    // Without a version or a zoom range, manual focus keeps the focus drive and the settings
    // actions off, yet the focus slider still follows the reported position.
    QTest::newRow("manual focus")
        << QStringList{"fRange=0,1000\r\n", "AF=0\r\n", "Current=20,300,4.0\r\n"}
        << QStringList{"focusVal=Manual", "focusSlider.value=300", "focusSlider.enabled=false",
                       "fastFarFocus.enabled=false", "focusStepSlider.enabled=false", "label_19.enabled=false",
                       "actionSaveSettings.enabled=false", "actionLoadSettings.enabled=false"};
    QTest::newRow("a focus report switches the controls on")
        << QStringList{described, "AF=0\r\n", "Focus=300\r\n"}
        << QStringList{"focusVal=Manual", "irisSlider.enabled=true", "actionSaveSettings.enabled=true",
                       "fastFarFocus.enabled=false"};
    // Both reports in one chunk are applied; f/8.0 is shown as "f/8" and lands on slider position
    // 18.
    QTest::newRow("two reports in one chunk")
        << QStringList{described, "Zoom=35\r\nIris=8.0\r\n"}
        << QStringList{"zoomVal=35", "irisVal=f/8", "irisSlider.value=18"};
    // An f-number absent from the table: the slider lands on 11, the same position as this lens's
    // f/3.5 minimum.
    QTest::newRow("iris off the table")
        << QStringList{described, "Iris=5.7\r\n"}
        << QStringList{"irisVal=f/5.7", "irisSlider.value=11"};
    // The device name is shown upper-cased inside the label's markup.
    QTest::newRow("device name") << QStringList{"Name=abc_1\r\n"} << QStringList{"linkLabel=LC Name: <b>ABC_1<b>"};
    // The order decides the outcome: a version reply of 1.7.41 after "IS=1" disables the
    // stabiliser box, and the next row shows a later "IS=1" enabling it again.
    QTest::newRow("firmware 1.7.4 disables the stabiliser")
        << QStringList{"IS=1\r\n", "ZEKA VX-40=1.7.41 \r\n"} << QStringList{"checkBoxIS.enabled=false"};
    QTest::newRow("a later IS report enables it again")
        << QStringList{"ZEKA VX-40=1.7.41 \r\n", "IS=1\r\n"} << QStringList{"checkBoxIS.enabled=true"};
    QTest::newRow("stabiliser active")
        << QStringList{"IS=1\r\nISactive=1\r\n"} << QStringList{"checkBoxIS.checked=true", "checkBoxIS.enabled=true"};
    // The second boot-loader report replaces the first, and the trailing "d" of the version is
    // left out of the status text.
    QTest::newRow("version without its d, with the boot loader")
        << QStringList{"BL=255\r\n", "BL=2\r\n", "ZEKA VX-40=2.0.3d \r\n"}
        << QStringList{"statusInfoLabel=ZEKA VX-40 v.2.0.3 (BL2)  @"};
    QTest::newRow("version followed by other lines, boot loader not yet known")
        << QStringList{"ZEKA VX-40=1.7.12 \r\nName=cam1\r\nZoom=24\r\n"}
        << QStringList{"statusInfoLabel=ZEKA VX-40 v.1.7.12  @", "linkLabel=LC Name: <b>CAM1<b>", "zoomVal=24"};
    QTest::newRow("version and no lens in one read")
        << QStringList{"ZEKA VX-40=2.0.3 \r\nnolensfound\r\n"}
        << QStringList{"statusInfoLabel=ZEKA VX-40 v.2.0.3  @", "lensInfoLabel=Lens: N/A ", "zoomVal=N/A",
                       "focusVal=N/A", "irisSlider.enabled=false", "actionChange_IP.enabled=false"};
    QTest::newRow("boot loader reported after the version")
        << QStringList{"ZEKA VX-40=1.7.12 \r\n", "BL=3\r\n"} << QStringList{"statusInfoLabel=ZEKA VX-40 v.1.7.12 (BL3)  @"};
}

// Each expected entry is checked on its own, and the failure message names the check together with
// the value actually found.
void tst_Window::chunks()
{
    QFETCH(QStringList, chunks);
    QFETCH(QStringList, expected);
    feed(chunks);
    for (const QString &check : expected) {
        // Only the part before the first "=" names the target; section(…, 1) keeps everything
        // after it, so a value may itself contain "=".
        const QString target = check.section(QLatin1Char('='), 0, 0);
        const QString value = check.section(QLatin1Char('='), 1);
        const QString name = target.section(QLatin1Char('.'), 0, 0);
        // "irisSlider.minimum" reads the property minimum; a bare "zoomVal" reads text.
        const QString property = target.contains(QLatin1Char('.')) ? target.section(QLatin1Char('.'), 1) : "text";
        // findChild() searches every descendant of the window, so actions are found by object name
        // just as widgets are.
        const QObject *object = panel->get()->findChild<QObject *>(name);
        QVERIFY2(object, qPrintable(name));
        // Through QVariant::toString() bools compare as "true" or "false" and ints as decimal
        // text.
        const QString actual = object->property(property.toLatin1().constData()).toString();
        QVERIFY2(actual == value, qPrintable(check + QStringLiteral(", but it is ") + actual));
    }
}

void tst_Window::versionReply()
{
    Devur_UZ232 *w = panel->get();
    // The aperture table stays empty until a version reply arrives.
    QVERIFY(w->apertureTable.isEmpty());
    feed({"HW=4\r\n", "ZEKA VX-40=1.7.12 \r\n"});
    QCOMPARE(w->apertureTable, protocol::apertureTable());
    // The reply "1.7.12" gives fwVersion "1.7.1", while versionText keeps the whole text with its
    // trailing space.
    QCOMPARE(w->fwVersion, QStringLiteral("1.7.1"));
    QCOMPARE(w->versionText, QStringLiteral("1.7.12 "));   // no boot-loader version reported yet
    QCOMPARE(w->hwVersion, QStringLiteral("4"));
    // A non-null ping worker shows the link was brought into service; no exit was requested.
    QVERIFY(w->keepAlive());                 // the link was brought into service
    QVERIFY(panel->exits.isEmpty());
    // A boot-loader value of 255 appears as "1", and the serial number keeps its surrounding
    // spaces.
    feed({"BL=255\r\nSN= 15321 \r\n"});
    QCOMPARE(w->blVersion, QStringLiteral("1"));
    QCOMPARE(w->versionText, QStringLiteral("1.7.12 (BL1) "));
    QCOMPARE(w->serialNumber, QStringLiteral(" 15321 "));
}

void tst_Window::refusedFirmwareEndsWithStatusZero()
{
    // The answerer is started before the feed because the refusal box is modal and would otherwise
    // block handleReply() inside feed().
    ModalAnswerer answerer;
    answerer.start({ModalAnswerer::click(QMessageBox::Ok)});
    feed({"ZEKA VX-40=1.3.9 \r\nName=x\r\n"});
    // The single recorded exit status is 0.
    QCOMPARE(panel->exits, QList<int>{0});
    QCOMPARE(answerer.seen().size(), 1);
    QVERIFY(answerer.seen().first().contains(QLatin1String("Please update the firmware!")));
    QVERIFY(!panel->get()->keepAlive());
    // The "Name=x" line after the refused version is never applied, so the link label keeps its
    // default text.
    QCOMPARE(panel->text("linkLabel"), QStringLiteral("www.zeka.com"));   // nothing after the refusal
}

void tst_Window::currentLeavesHeldSlidersAlone()
{
    feed({QString::fromLatin1(version + zoomLens), "AF=1\r\n", "Current=20,100,4.0\r\n"});
    // setSliderDown(true) acts like a user holding the slider: the focus read-out stays at 100
    // while zoom and iris follow the new report.
    panel->find<QSlider>("focusSlider")->setSliderDown(true);
    feed({"Current=35,500,5.6\r\n"});
    QCOMPARE(panel->text("zoomVal"), QStringLiteral("35"));
    QCOMPARE(panel->text("focusVal"), QStringLiteral("100"));
    QCOMPARE(panel->text("irisVal"), QStringLiteral("f/5.6"));
    panel->find<QSlider>("focusSlider")->setSliderDown(false);
    // Now the iris slider is held instead: focus follows the report and the iris read-out stays at
    // f/5.6.
    panel->find<QSlider>("irisSlider")->setSliderDown(true);
    feed({"Current=40,600,8.0\r\n"});
    QCOMPARE(panel->text("focusVal"), QStringLiteral("600"));
    QCOMPARE(panel->text("irisVal"), QStringLiteral("f/5.6"));
}

void tst_Window::rangeReportsAnswerPings()
{
    feed({QString::fromLatin1(version)});
    pingWorker *worker = panel->get()->keepAlive();
    QVERIFY(worker);
    // Pausing the worker stops its own timer from changing missedPings while the check runs.
    worker->pause();
    const int before = worker->missedPings;
    feed({"zRange=18,55\r\nzRange=18,55\r\n", "fRange=0,10\r\n"});
    // Two chunks carrying three range lines lower the count by exactly one.
    QCOMPARE(int(worker->missedPings), before - 1);
}

void tst_Window::deviceTextIsNeverMarkup()
{
    feed({"ZEKA VX-40=<i>2</i>.0.3 \r\nLens=<b>big</b>\r\n"});
    QLabel *status = panel->find<QLabel>("statusInfoLabel");
    // The status label must stay plain text, so the tags from the version reply show as typed
    // characters.
    QCOMPARE(status->textFormat(), Qt::PlainText);
    QVERIFY(status->text().contains(QLatin1String("<i>2</i>")));
    const QString tip = panel->find<QLabel>("lensInfoLabel")->toolTip();
    QTextDocument shown;
    // The tooltip is rich text, so rendering it must give back the tags as literal characters,
    // proving they were escaped.
    shown.setHtml(tip);
    QCOMPARE(shown.toPlainText(), QStringLiteral("<b>big</b>"));
}

void tst_Window::controlsSwitch_data()
{
    QTest::addColumn<bool>("autoFocus");
    QTest::addColumn<bool>("enable");
    QTest::addColumn<bool>("focusDrive");     // the focus buttons, step slider and its read-out
    // The focus slider and its caption stay on in both manual-focus rows and in the auto-focus row
    // when enabling; they go off only when auto focus is on and the controls are switched off.
    QTest::addColumn<bool>("focusSlider");    // as the form made it, unless AF
    QTest::newRow("off, MF") << false << false << false << true;
    QTest::newRow("on, MF") << false << true << false << true;
    QTest::newRow("on, AF") << true << true << true << true;
    QTest::newRow("off, AF") << true << false << false << false;
}

void tst_Window::controlsSwitch()
{
    QFETCH(bool, autoFocus);
    QFETCH(bool, enable);
    QFETCH(bool, focusDrive);
    QFETCH(bool, focusSlider);
    Devur_UZ232 *w = panel->get();
    // As constructed: focus drive off, the focus slider and caption as the form made them.
    QVERIFY(!panel->enabled("fastNearFocus"));
    QVERIFY(panel->enabled("focusSlider"));
    QVERIFY(panel->enabled("label_19"));
    QVERIFY(!panel->enabled("irisSlider"));

    // Auto focus is set before the switch because setControlsEnabled() decides the focus drive
    // from it.
    w->autoFocusOn = autoFocus;
    w->setControlsEnabled(enable);
    for (const char *name : {"fastNearFocus", "slowNearFocus", "slowFarFocus", "fastFarFocus", "focusStepSlider",
                             "label_27"})
        QVERIFY2(panel->enabled(name) == focusDrive, name);
    QCOMPARE(panel->enabled("focusSlider"), focusSlider);
    QCOMPARE(panel->enabled("label_19"), focusSlider);
    for (const char *name : {"irisSlider", "fastCloseIris", "slowCloseIris", "slowOpenIris", "fastOpenIris", "label_6",
                             "label_24", "actionSet_a_name", "actionReboot", "actionSaveSettings",
                             "actionLoadSettings"})
        QVERIFY2(panel->enabled(name) == enable, name);
    // The multi-unit control action stays off in every row.
    QVERIFY(!panel->enabled("actionMulti_PnT_Control"));
    // Of these four, only pushButtonOpen is enabled, whatever the row.
    for (const char *name : {"fastWideZoom", "zSlider_2", "pushButtonOpen", "checkBoxIS"})
        QCOMPARE(panel->enabled(name), QString::fromLatin1(name) == QLatin1String("pushButtonOpen"));
}

void tst_Window::waitProcessesEvents()
{
    bool ran = false;
    QTimer::singleShot(20, [&] { ran = true; });
    // A zero wait returns before the 20 ms timer can fire; the 100 ms wait runs the event loop
    // long enough for it to fire.
    panel->get()->waitMs(0);
    QVERIFY(!ran);
    panel->get()->waitMs(100);
    QVERIFY(ran);
}

// Also run with the clock a second before midnight: the wait still lasts.
void tst_Window::waitLastsItsLength()
{
    // QElapsedTimer uses a monotonic clock, so the time of day cannot shorten the measured wait;
    // 10 ms of slack is allowed.
    QElapsedTimer clock;
    clock.start();
    panel->get()->waitMs(1500);
    QVERIFY2(clock.elapsed() >= 1490, qPrintable(QString::number(clock.elapsed())));
}

// F1 hands the guide to the desktop; where there is no launcher (none on
// the offscreen platform, and no xdg-open on the PATH on others) the panel
// shows it in a window of its own, whose links work and which F1 brings
// back instead of stacking another.
void tst_Window::helpOpensTheGuide_data()
{
    QTest::addColumn<bool>("launcher");
    QTest::newRow("desktop opens it") << true;
    QTest::newRow("no launcher") << false;
}

void tst_Window::helpOpensTheGuide()
{
    QFETCH(bool, launcher);
    desktopOpened.clear();
    // PATH is pointed at an empty temporary directory so that no external opener program is found,
    // then restored after the key presses.
    const QByteArray path = qgetenv("PATH");
    QTemporaryDir noPrograms;
    qputenv("PATH", QFile::encodeName(noPrograms.path()));
    // With a handler set, file URLs go to openedByDesktop() instead of the system.
    if (launcher)
        QDesktopServices::setUrlHandler(QStringLiteral("file"), this, "openedByDesktop");
    panel->get()->show();
    // Hiding the port dialog lets the main window become active and receive F1.
    panel->get()->portSelection()->hide();   // Esc: the modal port dialog steps aside
    QApplication::setActiveWindow(panel->get());
    QVERIFY(QTest::qWaitForWindowActive(panel->get()));
    // Two presses: with a launcher that gives two opened URLs; without one, still a single guide
    // window.
    QTest::keyClick(panel->get(), Qt::Key_F1);
    QTest::keyClick(panel->get(), Qt::Key_F1);
    // The handler is removed before any assertion can return, so it cannot outlive this row.
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    qputenv("PATH", path);

    const auto guides = panel->get()->findChildren<QTextBrowser *>();
    if (launcher) {
        // Both presses hand over the same help file URL, and no browser window is created.
        QCOMPARE(desktopOpened, QList<QUrl>({platform::helpFileUrl(), platform::helpFileUrl()}));
        QVERIFY(guides.isEmpty());
#ifndef Q_OS_WIN
        // Kept from the browser, kept for the panel.
        QVERIFY(!launcherSawOwnSettings);
        // QT_XCB_GL_INTEGRATION keeps the value set up in initTestCase() after the launch.
        QCOMPARE(qgetenv("QT_XCB_GL_INTEGRATION"), QByteArray("none"));
#endif
        return;
    }
    QVERIFY(desktopOpened.isEmpty());
    // The second F1 must bring back the first window rather than create another one.
    QCOMPARE(guides.size(), 1);
    QTextBrowser *guide = guides.first();
    QVERIFY(guide->isWindow());
    QVERIFY(guide->isVisible());
    QCOMPARE(guide->source(), platform::helpFileUrl());
    QVERIFY(guide->windowTitle().contains(QLatin1String("Operator's Guide")));

    // A click on a link to a section further down shows that section.
    QTextCursor link;
    // The walk stops at the first fragment whose anchor is "#hw"; position + 1 puts the cursor
    // inside the link text, so cursorRect() gives a point on the link.
    for (QTextBlock b = guide->document()->begin(); b.isValid() && link.isNull(); b = b.next()) {
        for (auto f = b.begin(); !f.atEnd(); ++f) {
            if (f.fragment().charFormat().anchorHref() == QLatin1String("#hw")) {
                link = QTextCursor(guide->document());
                link.setPosition(f.fragment().position() + 1);
                break;
            }
        }
    }
    QVERIFY(!link.isNull());
    guide->setTextCursor(link);
    guide->ensureCursorVisible();
    // The scroll position is taken after ensureCursorVisible(), so a change after the click comes
    // from following the link.
    const int scrolled = guide->verticalScrollBar()->value();
    QTest::mouseClick(guide->viewport(), Qt::LeftButton, Qt::NoModifier, guide->cursorRect(link).center());
    // QTRY_COMPARE keeps polling until the anchor navigation has updated the source.
    QTRY_COMPARE(guide->source().fragment(), QStringLiteral("hw"));
    QVERIFY(guide->verticalScrollBar()->value() != scrolled);
}

QTEST_MAIN(tst_Window)
#include "tst_window.moc"
