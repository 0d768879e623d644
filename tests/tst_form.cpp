// The main window's form and construction: widgets, menus, actions, tab
// order, status bar, shortcuts and the port dialog.
#include "link/settingsdialog.h"
#include "modalanswerer.h"
#include "panel.h"
#include "testsettings.h"

#include <QAction>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QShortcut>
#include <QSignalSpy>
#include <QSlider>
#include <QStatusBar>
#include <QtTest>

namespace {
// Collects every message that mentions QObject::connect and is not a debug message. init clears it
// and cleanup checks it, so a signal or slot connection that fails while the panel is built, used
// or destroyed fails the test function in which it happened.
QStringList connectWarnings;

// Installed once for the whole run. It keeps only the matching messages, so the list holds nothing
// but connection problems.
void recordWarnings(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    // Only QtDebugMsg is excluded, so info, warning, critical and fatal messages that mention a
    // connect all count.
    if (type != QtDebugMsg && message.contains(QLatin1String("QObject::connect")))
        connectWarnings << message;
}
} // namespace

// Each test function, and each data row, gets a fresh Panel from init, which cleanup destroys
// again. The settings object lives for the whole run.
class tst_Form : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void centralWidgets_data();
    void centralWidgets();
    void window();
    void menus();
    void actions_data();
    void actions();
    void tabOrder();
    void statusBarAndShortcuts();
    void focusJogsRepeat();
    void portDialog();
    void portDialogSignals();
    void closingEndsWithStatusOne();

private:
    // Created once in initTestCase and kept until the test object itself is destroyed.
    std::unique_ptr<TestSettings> settings;
    // Rebuilt in init before every test function and data row, and released in cleanup.
    std::unique_ptr<Panel> panel;
};

void tst_Form::initTestCase()
{
    settings = std::make_unique<TestSettings>();
    // initTestCase runs before the first init, so the handler is already in place when the first
    // panel is constructed.
    qInstallMessageHandler(recordWarnings);
}

void tst_Form::init()
{
    // Cleared before the panel is built, so warnings from its constructor are charged to the
    // current test.
    connectWarnings.clear();
    // The port path given here is what portDialog expects to find first and selected in the port
    // list.
    panel = std::make_unique<Panel>(QStringLiteral("/dev/vx40-test"));
}

void tst_Form::cleanup()
{
    // The panel is destroyed before the check, so connection warnings raised during destruction
    // are caught too. The failure message lists them one per line.
    panel.reset();
    QVERIFY2(connectWarnings.isEmpty(), qPrintable(connectWarnings.join('\n')));
}

// One row per widget on the central widget, with the row tag equal to the object name. Geometry is
// x, y, width and height: {51, 12, 46, 13} puts the widget at 51,12 with size 46x13.
void tst_Form::centralWidgets_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("className");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("toolTip");
    // Text and tool tip default to empty, so a row that gives neither expects both to be empty.
    const auto row = [](const char *name, const char *cls, QRect g, const QString &text = {},
                        const QString &tip = {}) {
        QTest::newRow(name) << QString::fromLatin1(name) << QString::fromLatin1(cls) << g << text << tip;
    };
    // Four glyph strings, listed in the left-to-right order fast, slow, slow, fast. Every jog row
    // of four buttons reuses them.
    const QString fastL = QStringLiteral("\u00ab"), slowL = QStringLiteral("\u2039");
    const QString slowR = QStringLiteral("\u203a"), fastR = QStringLiteral("\u00bb");
    row("label_6", "QLabel", {51, 12, 46, 13}, "Zoom");
    row("zoomVal", "QLineEdit", {47, 38, 41, 20}, {}, "Zoom motor value");
    row("label_7", "QLabel", {11, 41, 34, 16}, "Wide");
    row("label_8", "QLabel", {90, 41, 38, 16}, "Narrow");
    row("label_25", "QLabel", {18, 63, 34, 18}, "Value");
    row("zSlider_2", "QSlider", {52, 66, 61, 16});
    row("fastWideZoom", "QPushButton", {16, 82, 26, 24}, fastL, "x2 speed");
    row("slowWideZoom", "QPushButton", {41, 82, 26, 24}, slowL, "x1 speed");
    row("slowNarrowZoom", "QPushButton", {66, 82, 26, 24}, slowR, "x1 speed");
    row("fastNarrowZoom", "QPushButton", {91, 82, 26, 24}, fastR, "x2 speed");
    row("line_2", "QFrame", {133, 7, 20, 120});
    row("label_19", "QLabel", {198, 10, 41, 16}, "Focus");
    row("label_20", "QLabel", {163, 40, 31, 20}, "Far");
    row("focusVal", "QLineEdit", {194, 38, 41, 20}, {}, "Focus motor value");
    row("label_18", "QLabel", {244, 40, 31, 16}, "Near");
    row("label_17", "QLabel", {163, 61, 35, 16}, "Value:");
    row("focusSlider", "QSlider", {194, 62, 70, 16}, {}, "Set focus value");
    row("fastFarFocus", "QPushButton", {164, 82, 26, 24}, fastL, "x2 speed");
    row("slowFarFocus", "QPushButton", {189, 82, 26, 24}, slowL, "x1 speed");
    row("slowNearFocus", "QPushButton", {214, 82, 26, 24}, slowR, "x1 speed");
    row("fastNearFocus", "QPushButton", {239, 82, 26, 24}, fastR, "x2 speed");
    row("label_27", "QLabel", {166, 109, 33, 16}, "Step:5");
    row("focusStepSlider", "QSlider", {202, 111, 62, 16}, {}, "Set focus step");
    row("line_4", "QFrame", {283, 8, 20, 120});
    row("label_24", "QLabel", {336, 10, 71, 16}, "Aperture");
    row("pushButtonOpen", "QPushButton", {304, 37, 36, 21}, "Open", "press to Wide Open Iris");
    row("irisVal", "QLineEdit", {343, 38, 41, 20}, {}, "Aperture motor value");
    row("pushButtonClose", "QPushButton", {390, 37, 37, 22}, "Close", "press to Max Close Iris");
    row("label_23", "QLabel", {315, 61, 35, 16}, "Value:");
    row("irisSlider", "QSlider", {349, 61, 61, 16}, {}, "Set aperture value");
    row("fastCloseIris", "QPushButton", {313, 82, 26, 24}, fastL, "x2 speed");
    row("slowCloseIris", "QPushButton", {338, 82, 26, 24}, slowL, "x1 speed");
    row("slowOpenIris", "QPushButton", {363, 82, 26, 24}, slowR, "x1 speed");
    row("fastOpenIris", "QPushButton", {388, 82, 26, 24}, fastR, "x2 speed");
    row("checkBoxIS", "QCheckBox", {315, 109, 101, 17}, "Image Stabilization");
}

// The class name is compared exactly, so a subclass of the expected widget fails its row.
void tst_Form::centralWidgets()
{
    QFETCH(QString, name);
    QFETCH(QString, className);
    QFETCH(QRect, geometry);
    QFETCH(QString, text);
    QFETCH(QString, toolTip);
    // Object names are looked up as Latin-1, matching how the data rows were built.
    QWidget *w = panel->find<QWidget>(name.toLatin1().constData());
    QVERIFY(w);
    QCOMPARE(QString::fromLatin1(w->metaObject()->className()), className);
    // Each widget must be a direct child of the widget named centralWidget, not nested in a layout
    // container.
    QCOMPARE(w->parentWidget()->objectName(), QStringLiteral("centralWidget"));
    QCOMPARE(w->geometry(), geometry);
    // Sliders and frames have no "text" property. The invalid QVariant converts to an empty
    // string, which is why their rows leave the text empty.
    QCOMPARE(w->property("text").toString(), text);
    QCOMPARE(w->toolTip(), toolTip);
}

void tst_Form::window()
{
    Devur_UZ232 *w = panel->get();
    QCOMPARE(w->objectName(), QStringLiteral("Devur_UZ232Class"));
    // Size, minimum and maximum are all 438x173, so the window cannot be resized.
    QCOMPARE(w->size(), QSize(438, 173));
    QCOMPARE(w->minimumSize(), QSize(438, 173));
    QCOMPARE(w->maximumSize(), QSize(438, 173));
    QCOMPARE(w->windowTitle(), QStringLiteral("ZEKA :: RS-232 LC (for EF/EFS Lens) v.1.3.15"));
    QVERIFY(!w->windowIcon().isNull());
    // The menu bar spans the full 438-pixel width at the top.
    QCOMPARE(panel->find<QMenuBar>("menuBar")->geometry(), QRect(0, 0, 438, 21));

    auto *focusSlider = panel->find<QSlider>("focusSlider");
    QCOMPARE(focusSlider->orientation(), Qt::Horizontal);
    // The focus slider runs from 1 to 10 and starts in the middle at 5.
    QCOMPARE(focusSlider->minimum(), 1);
    QCOMPARE(focusSlider->maximum(), 10);
    QCOMPARE(focusSlider->value(), 5);
    auto *step = panel->find<QSlider>("focusStepSlider");
    QCOMPARE(step->minimum(), 1);
    QCOMPARE(step->maximum(), 50);
    // A page step of 1 makes clicks on the groove move the step slider one unit at a time.
    QCOMPARE(step->pageStep(), 1);
    auto *iris = panel->find<QSlider>("irisSlider");
    QCOMPARE(iris->minimum(), 2);
    QCOMPARE(iris->value(), 2);
    QCOMPARE(iris->contextMenuPolicy(), Qt::NoContextMenu);
    QCOMPARE(panel->find<QLabel>("label_19")->font().bold(), true);
    QCOMPARE(panel->find<QLabel>("label_19")->font().pointSize(), 9);
    QCOMPARE(panel->find<QLabel>("label_27")->font().pointSize(), 7);
    QCOMPARE(panel->find<QLineEdit>("zoomVal")->alignment(), Qt::AlignCenter);
}

void tst_Form::menus()
{
    // Separators map to "-", so the comparisons below also fix where the separators sit.
    const auto entries = [this](const char *menu) {
        QStringList texts;
        for (QAction *a : panel->find<QMenu>(menu)->actions())
            texts << (a->isSeparator() ? QStringLiteral("-") : a->text());
        return texts;
    };
    QCOMPARE(entries("menuSettings"),
             QStringList({"Connect to...", "Change Baud Rate...", "-", "Always On Top", "-", "Save Settings...",
                          "Load Settings...", "-", "Set a Name...", "Multi LC-Control", "-", "Restart LC",
                          "Focus Init", "-", "Run API Command...", "-", "Exit"}));
    QCOMPARE(entries("menuHelp"), QStringList({"Help", "About ZEKA Lens Controller", "-", "Firmware Update..."}));
    // The ID menu has no entries and no title, and it is disabled after construction.
    QCOMPARE(entries("menuID"), QStringList());
    QCOMPARE(panel->find<QMenu>("menuSettings")->title(), QStringLiteral("VX-40 Settings"));
    QCOMPARE(panel->find<QMenu>("menuHelp")->title(), QStringLiteral("About"));
    QCOMPARE(panel->find<QMenu>("menuID")->title(), QString());
    QVERIFY(!panel->find<QMenu>("menuID")->isEnabled());
    QStringList order;
    // Collects the menus in menu-bar order, so reordering the menus fails even if every menu is
    // still present.
    for (QAction *a : panel->find<QMenuBar>("menuBar")->actions())
        order << a->menu()->objectName();
    QCOMPARE(order, QStringList({"menuSettings", "menuHelp", "menuID"}));
}

// The enabled column reflects the window just after construction, before any port is connected.
void tst_Form::actions_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("shortcut");
    QTest::addColumn<bool>("hasIcon");
    QTest::addColumn<bool>("enabled");   // as the window stands after construction
    QTest::newRow("actionSetIP") << "actionSetIP" << "Ctrl+C" << true << true;
    QTest::newRow("actionChange_IP") << "actionChange_IP" << "" << true << false;
    QTest::newRow("actionAlwaysOnTop") << "actionAlwaysOnTop" << "Ctrl+A" << true << true;
    QTest::newRow("actionSaveSettings") << "actionSaveSettings" << "Ctrl+S" << true << false;
    QTest::newRow("actionLoadSettings") << "actionLoadSettings" << "Ctrl+L" << true << false;
    QTest::newRow("actionSet_a_name") << "actionSet_a_name" << "Ctrl+N" << false << false;
    QTest::newRow("actionMulti_PnT_Control") << "actionMulti_PnT_Control" << "Ctrl+M" << true << false;
    QTest::newRow("actionReboot") << "actionReboot" << "Ctrl+R" << true << false;
    QTest::newRow("actionFocus_Reinit") << "actionFocus_Reinit" << "Ctrl+F" << false << true;
    QTest::newRow("actionRun_API_Command") << "actionRun_API_Command" << "" << true << true;
    QTest::newRow("actionExit") << "actionExit" << "Ctrl+X" << true << true;
    QTest::newRow("actionHelp") << "actionHelp" << "F1" << true << true;
    // The row tag is shortened, but the lookup uses the name column, which holds the full object
    // name.
    QTest::newRow("actionAbout") << "actionAbout_ZEKA_Ethernet_Pan_n_Tilt" << "" << true << true;
    QTest::newRow("actionFirmware_Update") << "actionFirmware_Update" << "" << true << false;
    QTest::newRow("actionFindLimits") << "actionFindLimits" << "" << true << false;
}

void tst_Form::actions()
{
    QFETCH(QString, name);
    QFETCH(QString, shortcut);
    QFETCH(bool, hasIcon);
    QFETCH(bool, enabled);
    // findChild searches recursively, so the action may be owned anywhere below the window.
    auto *a = panel->get()->findChild<QAction *>(name);
    QVERIFY(a);
    // QKeySequence::toString defaults to PortableText, so "Ctrl+C" is expected on every platform.
    // An empty sequence gives "".
    QCOMPARE(a->shortcut().toString(), shortcut);
    QCOMPARE(!a->icon().isNull(), hasIcon);
    QCOMPARE(a->isEnabled(), enabled);
    // Exactly one action is checkable. Every other row expects isCheckable to be false.
    QCOMPARE(a->isCheckable(), name == QLatin1String("actionAlwaysOnTop"));
    if (name == QLatin1String("actionFindLimits"))
        QVERIFY(a->associatedWidgets().isEmpty());   // in no menu
    if (name == QLatin1String("actionAlwaysOnTop"))
        QVERIFY(!a->isChecked());
}

// Walks the focus chain from the first jog button and checks the next 18 focusable widgets in
// order. After fastNarrowZoom comes fastFarFocus, even though a line and several labels sit
// between them.
void tst_Form::tabOrder()
{
    const QStringList expected{"fastWideZoom", "slowWideZoom", "slowNarrowZoom", "fastNarrowZoom", "fastFarFocus",
                               "slowFarFocus", "slowNearFocus", "fastNearFocus", "fastCloseIris", "slowCloseIris",
                               "slowOpenIris", "fastOpenIris", "zoomVal", "irisVal", "irisSlider", "focusVal",
                               "focusSlider", "zSlider_2", "focusStepSlider"};
    QWidget *w = panel->find<QWidget>("fastWideZoom");
    // Starts at 1 because the walk begins on expected[0]. Widgets after focusStepSlider in the
    // chain are not checked.
    for (int i = 1; i < expected.size(); ++i) {
        w = w->nextInFocusChain();
        // Widgets outside the table (labels, lines) take no focus and are skipped.
        while (w->focusPolicy() == Qt::NoFocus)
            w = w->nextInFocusChain();
        QCOMPARE(w->objectName(), expected.at(i));
    }
}

void tst_Form::statusBarAndShortcuts()
{
    auto *link = panel->find<QLabel>("linkLabel");
    QCOMPARE(link->text(), QStringLiteral("www.zeka.com"));
    QCOMPARE(link->toolTip(), QStringLiteral("Click to open www.zeka.com"));
    // All three status-bar labels must be direct children of the status bar, in 7-point dark gray.
    for (const char *name : {"statusInfoLabel", "linkLabel", "lensInfoLabel"}) {
        auto *label = panel->find<QLabel>(name);
        QCOMPARE(label->parentWidget(), panel->find<QStatusBar>("statusBar"));
        QCOMPARE(label->font().pointSize(), 7);
        QCOMPARE(label->palette().color(QPalette::WindowText), QColor(Qt::darkGray));
    }
    QStringList keys;
    // Only direct children of the window are counted, so shortcuts owned by deeper widgets are
    // ignored.
    for (QShortcut *s : panel->get()->findChildren<QShortcut *>(QString(), Qt::FindDirectChildrenOnly)) {
        QCOMPARE(s->context(), Qt::WindowShortcut);
        keys << s->key().toString();
    }
    // Sorting makes the check independent of creation order. "Ctrl+9" sorts before "Ctrl+Alt+F10"
    // because '9' comes before 'A', so the expected list is already in sorted order.
    keys.sort();
    QStringList expected{"Ctrl+0", "Ctrl+1", "Ctrl+2", "Ctrl+3", "Ctrl+4", "Ctrl+5", "Ctrl+6", "Ctrl+7",
                         "Ctrl+8", "Ctrl+9", "Ctrl+Alt+F10"};
#ifndef Q_OS_WIN
    expected << QStringLiteral("Ctrl+Shift+F10");   // where the X server takes Ctrl+Alt+F10
#endif
    QCOMPARE(keys, expected);
}

void tst_Form::focusJogsRepeat()
{
    // Only the four focus jog buttons repeat while held. The iris and zoom jog buttons must not.
    for (const char *name : {"fastFarFocus", "slowFarFocus", "slowNearFocus", "fastNearFocus"})
        QVERIFY2(panel->find<QPushButton>(name)->autoRepeat(), name);
    for (const char *name : {"fastCloseIris", "slowCloseIris", "slowOpenIris", "fastOpenIris", "fastWideZoom",
                             "slowWideZoom", "slowNarrowZoom", "fastNarrowZoom"})
        QVERIFY2(!panel->find<QPushButton>(name)->autoRepeat(), name);
}

void tst_Form::portDialog()
{
    // No port dialog exists until the window has been shown for the first time.
    QVERIFY(!panel->get()->portSelection());
    panel->get()->show();
    SettingsDialog *dialog = panel->get()->portSelection();
    QVERIFY(dialog);
    QVERIFY(dialog->isVisible());
    QVERIFY(dialog->isModal());
    QCOMPARE(dialog->windowTitle(), QStringLiteral("Settings"));
    QCOMPARE(dialog->findChild<QGroupBox *>("selectBox")->title(), QStringLiteral("Select Serial Port"));
    auto *list = dialog->findChild<QComboBox *>("serialPortInfoListBox");
    QCOMPARE(list->itemText(0), QStringLiteral("/dev/vx40-test"));   // --port comes first, selected
    QCOMPARE(list->currentIndex(), 0);
    // The chosen port is the current combo entry, here the path the panel was constructed with.
    QCOMPARE(dialog->chosenPortName(), QStringLiteral("/dev/vx40-test"));
    // Shown again, not built again.
    panel->get()->hide();
    panel->get()->show();
    // The same pointer is returned, so the dialog and its port choice survive hiding and showing
    // the window.
    QCOMPARE(panel->get()->portSelection(), dialog);
}

void tst_Form::portDialogSignals()
{
    panel->get()->show();
    SettingsDialog *dialog = panel->get()->portSelection();
    // Two spies separate the apply signal from the no-port signal, so the test can show that
    // Escape emits neither.
    QSignalSpy applied(dialog, &SettingsDialog::hasCOM);
    QSignalSpy closed(dialog, &SettingsDialog::hasNOCOM);
    QTest::keyClick(dialog, Qt::Key_Escape);
    QVERIFY(!dialog->isVisible());
    QCOMPARE(applied.count() + closed.count(), 0);
    // Escape only hides the dialog. Unlike closing it, it records no exit status.
    QVERIFY(panel->exits.isEmpty());

    panel->find<QAction>("actionSetIP")->trigger();   // "Connect to..." brings it back
    QVERIFY(dialog->isVisible());
    ModalAnswerer answerer;   // the port will not open: answer the "Error" box and the time-out
    // Both answers are queued before the click, because the apply path opens its modal boxes
    // synchronously inside click().
    answerer.start({ModalAnswerer::click(), ModalAnswerer::click()});
    dialog->findChild<QPushButton *>("applyButton")->click();
    QCOMPARE(applied.count(), 1);
    // The first emission's first argument is the selected port path.
    QCOMPARE(applied.first().first().toString(), QStringLiteral("/dev/vx40-test"));
    QVERIFY(!dialog->isVisible());
}

void tst_Form::closingEndsWithStatusOne()
{
    panel->get()->show();
    panel->get()->portSelection()->close();   // the dialog's close button
    // QTRY_COMPARE allows the exit status to be recorded after the close event has been processed.
    QTRY_COMPARE(panel->exits, QList<int>{1});

    // A second, default-constructed panel. Its dialog is dismissed with Escape, which records
    // nothing, so the single 1 comes from the Exit action alone, and synchronously.
    Panel other;
    other->show();
    QTest::keyClick(other->portSelection(), Qt::Key_Escape);
    other.find<QAction>("actionExit")->trigger();
    QCOMPARE(other.exits, QList<int>{1});
}

// QTEST_MAIN creates a full application object, which the widgets need.
QTEST_MAIN(tst_Form)
#include "tst_form.moc"
