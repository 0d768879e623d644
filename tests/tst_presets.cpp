// Presets: the stored value, saving under a name, the chooser, and applying a
// preset to the simulated VX-40 over a real pseudo-terminal.
#include "modalanswerer.h"
#include "panel.h"
#include "presets/loadsettdlg.h"
#include "presets/preset.h"
#include "testsettings.h"

#include <QAction>
#include <QComboBox>
#include <QProcess>
#include <QProgressDialog>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>
#include <QScopeGuard>
#include <QtTest>

#include <cstdio>

Q_DECLARE_METATYPE(ModalAnswerer::Action)

namespace {

// Main checks for this switch before any test runs; when it is present, the process runs
// saveThenHang as the child of killedProcessKeepsPreset instead of the test suite.
const char *const saveThenHangArgument = "--save-preset-then-hang";

// Returns the preset chooser's combo texts in display order, or an empty list when the combo holds
// nothing.
QStringList comboItems(const Panel &panel)
{
    // Every caller triggers "actionLoadSettings" before calling this, so the combo is filled from
    // the store at that moment.
    auto *combo = panel.find<QComboBox>("comboBox");
    QStringList items;
    for (int i = 0; i < combo->count(); ++i)
        items << combo->itemText(i);
    return items;
}

} // namespace

// QtTest runs the slots in declaration order, and init runs before each one. Each test function
// therefore starts with an empty preset store, whatever an earlier one saved.
class tst_Presets : public QObject
{
    Q_OBJECT

private slots:
    // Runs once before every other slot: store(), init and onlyTheUsersOwnFile all rely on the
    // paths this sets up.
    void initTestCase();
    // Runs before each test function, and again before each data row, so no row sees a preset
    // saved by another.
    void init();
    void format_data();
    void format();
    void parseAndSummary_data();
    void parseAndSummary();
    void save_data();
    void save();
    void saveOverwrites();
    void saveNothing_data();
    void saveNothing();
    void namesRoundTrip_data();
    void namesRoundTrip();
    void chooserEmpty();
    void chooserListsSortedAndSummarises();
    void onlyTheUsersOwnFile();
    void chooserDelete_data();
    void chooserDelete();
    void chooserEscapeAndClose();
    void apply_data();
    void apply();
    void cancelDuringFocusWait_data();
    void cancelDuringFocusWait();
    void hotKeyWithoutPreset();
    // Starts this same executable as a child process and kills it after it has saved a preset.
    void killedProcessKeepsPreset();

private:
    // Opens the preset file by path in INI format and returns a fresh object on each call. The
    // save test checks that this is the file the panel writes.
    QSettings store() const { return QSettings(settings->presetFile(), QSettings::IniFormat); }
    // Adds or overwrites the given keys and leaves all other keys as they are; chooserDelete
    // relies on this by calling it once per name.
    void writeStore(const QMap<QString, QString> &presets);
    // When seen is given, it receives every dialog the answerer met, each recorded as
    // "title|label".
    void saveAs(Panel &panel, const ModalAnswerer::Action &answer, QStringList *seen = nullptr);
    // Default options give the lens that apply_data describes; the expected focus read-out depends
    // on options.autoFocus.
    bool connectAndSettle(Panel &panel, PtyDevice &device, const DeviceOptions &options = DeviceOptions());
    void activate(Panel &panel);

    std::unique_ptr<TestSettings> settings;
};

void tst_Presets::initTestCase()
{
    settings = std::make_unique<TestSettings>();
}

void tst_Presets::init()
{
    QSettings s = store();
    // clear removes the keys and sync writes the result to disk, so a Panel created afterwards
    // reads an empty store.
    s.clear();
    s.sync();
}

void tst_Presets::writeStore(const QMap<QString, QString> &presets)
{
    QSettings s = store();
    for (auto it = presets.cbegin(); it != presets.cend(); ++it)
        s.setValue(it.key(), it.value());
    // Written to disk before the Panel reading it is created.
    s.sync();
}

// "Save Settings..." with the name dialog answered.
void tst_Presets::saveAs(Panel &panel, const ModalAnswerer::Action &answer, QStringList *seen)
{
    // Saving needs this action enabled. Tests that have no device call setControlsEnabled(true)
    // first so that it is.
    QVERIFY(panel.enabled("actionSaveSettings"));
    ModalAnswerer answerer;
    // The answer must be queued before the trigger: the name dialog is modal, and trigger returns
    // only once that dialog closes.
    answerer.start({answer});
    panel.find<QAction>("actionSaveSettings")->trigger();
    // Zero left means the name dialog did appear and took the queued answer.
    QCOMPARE(answerer.remaining(), 0);
    if (seen)
        *seen = answerer.seen();
}

// Connects and waits until the lens range and the focus position have been
// reported, so that presets can be checked and applied.
bool tst_Presets::connectAndSettle(Panel &panel, PtyDevice &device, const DeviceOptions &options)
{
    if (!panel.connectTo(device, options))
        return false;
    // With autofocus off, the focus read-out shows "Manual" instead of the position, for example
    // "500".
    const QString focus = options.autoFocus ? QStringLiteral("500") : QStringLiteral("Manual");
    // Waits up to 8000 ms until both the lens range and the focus read-out match; it returns false
    // on timeout and does not fail the test here.
    return QTest::qWaitFor(
        [&] { return panel->zoomMaxMm == options.zoomMaxMm && panel.text("focusVal") == focus; }, 8000);
}

void tst_Presets::activate(Panel &panel)
{
    // Ctrl hot keys reach the panel only when its window is active, so apply and the hot-key tests
    // call this before QTest::keyClick.
    QApplication::setActiveWindow(panel.get());
    QVERIFY(QTest::qWaitForWindowActive(panel.get()));
}

// --- The stored value ---------------------------------------------------

void tst_Presets::format_data()
{
    QTest::addColumn<int>("zoom");
    QTest::addColumn<int>("focus");
    QTest::addColumn<float>("aperture");
    QTest::addColumn<QString>("text");

    // A whole f-number such as 22.0f is written without a point ("50,1200,22"), and the -1 row
    // shows what is stored before anything is reported.
    QTest::newRow("f/5.6") << 50 << 1200 << 5.6f << "50,1200,5.6";
    QTest::newRow("f/22 without a point") << 50 << 1200 << 22.0f << "50,1200,22";
    QTest::newRow("f/7.1") << 24 << 350 << 7.1f << "24,350,7.1";
    QTest::newRow("nothing reported") << -1 << -1 << -1.0f << "-1,-1,-1";
    QTest::newRow("focus at zero") << 18 << 0 << 3.5f << "18,0,3.5";
}

void tst_Presets::format()
{
    QFETCH(int, zoom);
    QFETCH(int, focus);
    QFETCH(float, aperture);
    QFETCH(QString, text);

    QCOMPARE(presets::format(zoom, focus, aperture), text);
    // Each formatted text must parse back to the same three values; aperture is compared as a
    // float, so 7.1f must survive the text round trip.
    const auto back = presets::parse(text);
    QVERIFY(back);
    QCOMPARE(back->zoom, zoom);
    QCOMPARE(back->focus, focus);
    QCOMPARE(back->aperture, aperture);
}

void tst_Presets::parseAndSummary_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<int>("zoom");
    QTest::addColumn<int>("focus");
    QTest::addColumn<float>("aperture");
    QTest::addColumn<QString>("summary");

    QTest::newRow("full") << "50,1200,5.6" << true << 50 << 1200 << 5.6f << "50mm 1200 f/5.6";
    QTest::newRow("whole f-number") << "55,900,22" << true << 55 << 900 << 22.0f << "55mm 900 f/22";
    QTest::newRow("no preset") << "0,0,0" << true << 0 << 0 << 0.0f << "0mm 0 f/0";
    QTest::newRow("nothing reported") << "-1,-1,-1" << true << -1 << -1 << -1.0f << "-1mm -1 f/-1";
    // Invalid values still get a summary built from their raw fields. For "50" that gives zoom
    // "50", with empty focus and aperture: "50mm  f/".
    QTest::newRow("zoom only") << "50" << false << 0 << 0 << 0.0f << "50mm  f/";
    QTest::newRow("no aperture") << "50,1200" << false << 0 << 0 << 0.0f << "50mm 1200 f/";
    QTest::newRow("empty") << "" << false << 0 << 0 << 0.0f << "mm  f/";
    QTest::newRow("empty focus") << "50,,5.6" << false << 0 << 0 << 0.0f << "50mm  f/5.6";
    QTest::newRow("letters in zoom") << "fifty,1200,5.6" << false << 0 << 0 << 0.0f << "fiftymm 1200 f/5.6";
    QTest::newRow("letters in focus") << "50,abc,5.6" << false << 0 << 0 << 0.0f << "50mm abc f/5.6";
    QTest::newRow("letters in aperture") << "50,1200,f5.6" << false << 0 << 0 << 0.0f << "50mm 1200 f/f5.6";
    QTest::newRow("focus beyond int") << "50,99999999999,5.6" << false << 0 << 0 << 0.0f
                                      << "50mm 99999999999 f/5.6";
    QTest::newRow("infinite aperture") << "50,1200,inf" << false << 0 << 0 << 0.0f << "50mm 1200 f/inf";
    QTest::newRow("nan aperture") << "50,1200,nan" << false << 0 << 0 << 0.0f << "50mm 1200 f/nan";
    // Markup is not interpreted: the tags appear in the summary as typed.
    QTest::newRow("markup stays text") << "<b>50</b>,1,2" << false << 0 << 0 << 0.0f << "<b>50</b>mm 1 f/2";
}

void tst_Presets::parseAndSummary()
{
    QFETCH(QString, value);
    QFETCH(bool, valid);
    QFETCH(int, zoom);
    QFETCH(int, focus);
    QFETCH(float, aperture);
    QFETCH(QString, summary);

    const auto preset = presets::parse(value);
    // parse returns an empty optional for every invalid row, including overflow, inf and nan; only
    // valid rows compare fields.
    QCOMPARE(bool(preset), valid);
    if (preset) {
        QCOMPARE(preset->zoom, zoom);
        QCOMPARE(preset->focus, focus);
        QCOMPARE(preset->aperture, aperture);
    }
    QCOMPARE(presets::summary(value), summary);
}

// --- Saving -------------------------------------------------------------

void tst_Presets::save_data()
{
    QTest::addColumn<QByteArray>("report");
    QTest::addColumn<QString>("stored");

    QTest::newRow("f/5.6") << QByteArray("Current=50,1200,5.6\r\n") << "50,1200,5.6";
    QTest::newRow("f/22") << QByteArray("Current=50,1200,22.0\r\n") << "50,1200,22";
    // An empty report means the panel never hears from the device, and it stores its initial
    // "-1,-1,-1".
    QTest::newRow("nothing reported") << QByteArray() << "-1,-1,-1";
}

void tst_Presets::save()
{
    QFETCH(QByteArray, report);
    QFETCH(QString, stored);

    Panel panel;
    // The report is fed straight into the reply handler with no device connected; the panel then
    // holds the values from the Current line.
    if (!report.isEmpty())
        panel->handleReply(report);
    panel->setControlsEnabled(true);
    QStringList seen;
    saveAs(panel, ModalAnswerer::enterText(QStringLiteral("studio")), &seen);
    // Exactly one dialog was seen: the name prompt, whose title and label are both "Setpoint
    // Name".
    QCOMPARE(seen, QStringList{QStringLiteral("Setpoint Name|Setpoint Name")});
    QCOMPARE(store().allKeys(), QStringList{QStringLiteral("studio")});
    QCOMPARE(store().value(QStringLiteral("studio")).toString(), stored);
    // The same store through the platform's own settings location.
    QSettings native(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("ZEKA"), QStringLiteral("VX-40"));
    QCOMPARE(native.value(QStringLiteral("studio")).toString(), stored);
}

void tst_Presets::saveOverwrites()
{
    Panel panel;
    panel->currentZoom = 50;
    panel->currentFocus = 1200;
    panel->currentAperture = 5.6f;
    panel->setControlsEnabled(true);
    saveAs(panel, ModalAnswerer::enterText(QStringLiteral("same")));
    QCOMPARE(store().value(QStringLiteral("same")).toString(), QStringLiteral("50,1200,5.6"));

    panel->currentFocus = 700;
    panel->currentAperture = 22.0f;
    // Saving under an existing name replaces its value and adds no second key: "50,1200,5.6"
    // becomes "50,700,22".
    saveAs(panel, ModalAnswerer::enterText(QStringLiteral("same")));
    QCOMPARE(store().allKeys(), QStringList{QStringLiteral("same")});
    QCOMPARE(store().value(QStringLiteral("same")).toString(), QStringLiteral("50,700,22"));
}

void tst_Presets::saveNothing_data()
{
    QTest::addColumn<ModalAnswerer::Action>("answer");
    // An empty name counts like Cancel: nothing is stored.
    QTest::newRow("empty name") << ModalAnswerer::enterText(QString());
    QTest::newRow("cancel") << ModalAnswerer::reject();
}

void tst_Presets::saveNothing()
{
    QFETCH(ModalAnswerer::Action, answer);

    Panel panel;
    panel->currentZoom = 50;
    panel->currentFocus = 1200;
    panel->currentAperture = 5.6f;
    panel->setControlsEnabled(true);
    saveAs(panel, answer);
    QVERIFY(store().allKeys().isEmpty());
    // Either no file was created, or it was created empty.
    QVERIFY(!QFileInfo(settings->presetFile()).exists() || QFileInfo(settings->presetFile()).size() == 0);
}

// Any non-empty text is a name: it goes through the store, the chooser's
// list and back to the device unchanged.
void tst_Presets::namesRoundTrip_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("listed");

    // A slash makes a sub-key; the chooser lists it with the slash.
    QTest::newRow("slash") << "studio/left" << "studio/left";
    QTest::newRow("backslash") << "studio\\left" << "studio\\left";
    QTest::newRow("spaces") << "wide open 2" << "wide open 2";
    QTest::newRow("non-ASCII") << QStringLiteral("Überblick ñ 望远") << QStringLiteral("Überblick ñ 望远");
    QTest::newRow("equals") << "f=8" << "f=8";
    QTest::newRow("comma") << "near,far" << "near,far";
}

void tst_Presets::namesRoundTrip()
{
    QFETCH(QString, name);
    QFETCH(QString, listed);

    PtyDevice device;
    Panel panel;
    QVERIFY(connectAndSettle(panel, device));
    saveAs(panel, ModalAnswerer::enterText(name));
    // After settling with default options, the device reports zoom 18, focus 500 and f/5.6.
    QCOMPARE(store().value(name).toString(), QStringLiteral("18,500,5.6"));

    panel.find<QAction>("actionLoadSettings")->trigger();
    QCOMPARE(comboItems(panel), QStringList{listed});
    // The chooser selects the only item at once, and its summary label shows it.
    QCOMPARE(panel.text("label"), QStringLiteral("18mm 500 f/5.6"));

    device.clearReceived();
    panel.find<QPushButton>("loadButton")->click();
    // The focus is already there: the aperture follows at once.
    QTRY_COMPARE(device.receivedCommands(), QByteArray("setFocus2=500\rsetAper=5.6\r"));
}

// --- The chooser --------------------------------------------------------

void tst_Presets::chooserEmpty()
{
    Panel panel;
    panel->setControlsEnabled(true);
    panel.find<QAction>("actionLoadSettings")->trigger();
    QVERIFY(panel->presetChooser()->isVisible());
    QCOMPARE(panel->presetChooser()->windowTitle(), QStringLiteral("Load Settings"));
    QCOMPARE(comboItems(panel), QStringList());
    // With no presets, Load and delete ("pushButton") are disabled, and the label shows the zero
    // summary.
    QVERIFY(!panel.enabled("loadButton"));
    QVERIFY(!panel.enabled("pushButton"));
    QCOMPARE(panel.text("label"), QStringLiteral("0mm 0 f/0"));
}

void tst_Presets::chooserListsSortedAndSummarises()
{
    // Mixed valid and invalid values: "A" and "c 1" lack fields, yet they are still listed and
    // summarised.
    writeStore({{"b", "55,900,22"}, {"A", "50"}, {"c 1", "50,1200"}, {"10", "18,100,4"}, {"2", "35,0,8"}});
    Panel panel;
    panel->setControlsEnabled(true);
    panel.find<QAction>("actionLoadSettings")->trigger();
    // Sorted as plain strings: "10" comes before "2", and upper-case "A" before lower-case "b".
    QCOMPARE(comboItems(panel), (QStringList{"10", "2", "A", "b", "c 1"}));
    QVERIFY(panel.enabled("loadButton"));
    QVERIFY(panel.enabled("pushButton"));
    // The first item in sorted order is selected when the chooser opens.
    QCOMPARE(panel->presetChooser()->currentProfile, QStringLiteral("10"));

    const QStringList labels{"18mm 100 f/4", "35mm 0 f/8", "50mm  f/", "55mm 900 f/22", "50mm 1200 f/"};
    auto *combo = panel.find<QComboBox>("comboBox");
    // Index 0 is already current; every later step moves to a different index, so each label comes
    // from a change of selection.
    for (int i : {0, 2, 1, 4, 3}) {
        combo->setCurrentIndex(i);
        QCOMPARE(panel.text("label"), labels.at(i));
    }
}

void tst_Presets::onlyTheUsersOwnFile()
{
    // Files that Qt would read as fallbacks: the maker-wide user file and
    // the system-wide ones (their folder moved into a temporary one here).
    QTemporaryDir system;
    // Redirects system-scope native settings to the temporary folder, so the test can plant
    // system-wide files without touching the real ones.
    QSettings::setPath(QSettings::NativeFormat, QSettings::SystemScope, system.path());
    const QStringList others{settings->path() + QStringLiteral("/ZEKA.conf"),
                             system.path() + QStringLiteral("/ZEKA.conf"),
                             system.path() + QStringLiteral("/ZEKA/VX-40.conf")};
    // Removes the planted files even when a check below returns early.
    const auto cleanUp = qScopeGuard([&others] {
        for (const QString &file : others)
            QFile::remove(file);
    });
    for (const QString &file : others) {
        QSettings other(file, QSettings::IniFormat);
        // Each fallback gets a "ghost" key. The chooser must list none of them, only the preset
        // written to the user's own file.
        other.setValue(QStringLiteral("ghost"), QStringLiteral("18,100,4"));
    }
    writeStore({{"mine", "55,900,22"}});
    Panel panel;
    panel->setControlsEnabled(true);
    panel.find<QAction>("actionLoadSettings")->trigger();
    QCOMPARE(comboItems(panel), QStringList{"mine"});
}

void tst_Presets::chooserDelete_data()
{
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<int>("answer");   // QMessageBox::StandardButton
    QTest::addColumn<QStringList>("left");
    QTest::addColumn<QString>("label");

    // Yes deletes "a", the selected first item, and the label moves on to "b". No keeps both.
    // Deleting the last one leaves the empty summary.
    QTest::newRow("yes") << QStringList{"a", "b"} << int(QMessageBox::Yes) << QStringList{"b"} << "55mm 900 f/22";
    QTest::newRow("no") << QStringList{"a", "b"} << int(QMessageBox::No) << QStringList{"a", "b"} << "18mm 100 f/4";
    QTest::newRow("the last one") << QStringList{"a"} << int(QMessageBox::Yes) << QStringList() << "0mm 0 f/0";
}

void tst_Presets::chooserDelete()
{
    QFETCH(QStringList, names);
    QFETCH(int, answer);
    QFETCH(QStringList, left);
    QFETCH(QString, label);

    const QMap<QString, QString> values{{"a", "18,100,4"}, {"b", "55,900,22"}};
    // One call per name, so the "the last one" row stores only "a".
    for (const QString &name : names)
        writeStore({{name, values.value(name)}});
    Panel panel;
    panel->setControlsEnabled(true);
    panel.find<QAction>("actionLoadSettings")->trigger();

    ModalAnswerer answerer;
    // The column holds the button as an int; it is converted back here for the click.
    answerer.start({ModalAnswerer::click(QMessageBox::StandardButton(answer))});
    panel.find<QPushButton>("pushButton")->click();
    QCOMPARE(answerer.remaining(), 0);
    QCOMPARE(answerer.seen().size(), 1);
    // The confirmation names the selected preset, "a", in bold.
    QVERIFY2(answerer.seen().first().endsWith(QLatin1String("|Are you sure you want to delete settings <b>a</b>?")),
             qPrintable(answerer.seen().first()));

    QCOMPARE(store().allKeys(), left);
    QCOMPARE(comboItems(panel), left);
    QCOMPARE(panel.text("label"), label);
    QCOMPARE(panel.enabled("loadButton"), !left.isEmpty());
    QCOMPARE(panel.enabled("pushButton"), !left.isEmpty());
    // The chooser stays open after a delete, whether it was confirmed or refused.
    QVERIFY(panel->presetChooser()->isVisible());
}

void tst_Presets::chooserEscapeAndClose()
{
    PtyDevice device;
    Panel panel;
    QVERIFY(panel.connectTo(device));
    // Waits until the keep-alive runs, so the pause checked below is caused by opening the
    // chooser.
    QTRY_VERIFY(!panel->keepAlive()->isPaused());
    loadSettDlg *chooser = panel->presetChooser();
    // Counts the chooser's "not loading" signal: Escape must not emit it, while closing the window
    // emits it once.
    QSignalSpy notLoading(chooser, &loadSettDlg::notgonnaload);

    // Every step below runs to its end without the event loop, so no reply
    // of the device can resume the keep-alive in between.
    panel.find<QAction>("actionLoadSettings")->trigger();
    QVERIFY(chooser->isVisible());
    QVERIFY(panel->keepAlive()->isPaused());

    // Escape neither closes the chooser nor resumes the keep-alive.
    QTest::keyClick(chooser, Qt::Key_Escape);
    QVERIFY(chooser->isVisible());
    QVERIFY(panel->keepAlive()->isPaused());
    QCOMPARE(notLoading.count(), 0);

    chooser->close();   // the title-bar button
    QVERIFY(!chooser->isVisible());
    QCOMPARE(notLoading.count(), 1);
    QVERIFY(!panel->keepAlive()->isPaused());
}

// --- Applying -----------------------------------------------------------

// Each row stores one preset and applies it through the chooser's "Load"
// button, or by its hot key. The default lens is 18-55 mm, its focus at 500.
void tst_Presets::apply_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<int>("key");   // 0: the chooser's "Load" button
    QTest::addColumn<QByteArray>("wire");
    QTest::addColumn<QString>("progress");   // shown during the focus wait
    QTest::addColumn<QString>("warning");

    QTest::newRow("focus moves") << "30,800,8" << 0 << QByteArray("setFocus2=800\rsetAper=8\r")
                                 << "Canon Lens Controller|Setting lens positions... [30,800,8]" << "";
    QTest::newRow("focus already there") << "30,500,5.6" << 0 << QByteArray("setFocus2=500\rsetAper=5.6\r")
                                         << "" << "";
    QTest::newRow("wide end of the lens") << "18,600,3.5" << 0 << QByteArray("setFocus2=600\rsetAper=3.5\r")
                                          << "Canon Lens Controller|Setting lens positions... [18,600,3.5]" << "";
    QTest::newRow("tele end of the lens") << "55,300,22" << 0 << QByteArray("setFocus2=300\rsetAper=22\r")
                                          << "Canon Lens Controller|Setting lens positions... [55,300,22]" << "";
    QTest::newRow("Ctrl+1") << "40,700,11" << int(Qt::Key_1) << QByteArray("setFocus2=700\rsetAper=11\r")
                            << "Canon Lens Controller|Setting lens positions... [40,700,11]" << "";
    QTest::newRow("shorter lens") << "17,700,8" << 0 << QByteArray() << ""
                                  << "Wrong presets|This presets is for the different lens!";
    QTest::newRow("longer lens") << "56,700,8" << 0 << QByteArray() << ""
                                 << "Wrong presets|This presets is for the different lens!";
    QTest::newRow("zoom only") << "50" << 0 << QByteArray() << "" << "Wrong presets|";
    QTest::newRow("letters in focus") << "50,abc,5.6" << 0 << QByteArray() << "" << "Wrong presets|";
}

void tst_Presets::apply()
{
    QFETCH(QString, value);
    QFETCH(int, key);
    QFETCH(QByteArray, wire);
    QFETCH(QString, progress);
    QFETCH(QString, warning);

    // Hot-key rows store the preset under the key's character; Qt::Key_1 equals '1', so Ctrl+1
    // loads preset "1". The Load-button rows use the name "p".
    const QString name = key ? QString(QChar(key)) : QStringLiteral("p");
    writeStore({{name, value}});
    PtyDevice device;
    Panel panel;
    QVERIFY(connectAndSettle(panel, device));
    Vx40Device *lens = device.device();

    // What the panel shows while the device takes the focus command, and
    // where the focus is when the aperture command comes.
    QString shownDuringWait;
    bool controlsDuringWait = true;
    int focusAtAperture = -1;
    // Runs as the simulated device takes each command, so it captures the panel mid-wait and the
    // lens focus at the moment the aperture is set.
    connect(lens, &Vx40Device::commandReceived, this, [&](const QByteArray &command) {
        if (command.startsWith("setFocus2=")) {
            if (QProgressDialog *dialog = panel.visibleProgress())
                shownDuringWait = dialog->windowTitle() + QLatin1Char('|') + dialog->labelText();
            controlsDuringWait = panel.enabled("irisSlider") || panel.enabled("actionLoadSettings");
        } else if (command.startsWith("setAper=")) {
            focusAtAperture = lens->focusPosition();
        }
    });

    ModalAnswerer answerer;
    // One click answers the wrong-preset warning; in successful rows no dialog may appear at all.
    answerer.start({ModalAnswerer::click()});
    device.clearReceived();
    if (key) {
        activate(panel);
        QTest::keyClick(panel.get(), Qt::Key(key), Qt::ControlModifier);
    } else {
        panel.find<QAction>("actionLoadSettings")->trigger();
        QCOMPARE(comboItems(panel), QStringList{name});
        panel.find<QPushButton>("loadButton")->click();
    }
    // In the Load-button path the chooser closes on Load; in the hot-key path it was never opened.
    QVERIFY(!panel->presetChooser()->isVisible());

    if (!warning.isEmpty()) {
        QCOMPARE(answerer.seen().size(), 1);
        QVERIFY2(answerer.seen().first().startsWith(warning), qPrintable(answerer.seen().first()));
        // Gives any stray command time to cross the terminal before the check that none came.
        QTest::qWait(300);
        QCOMPARE(device.receivedCommands(), QByteArray());
        return;
    }
    // The preset wait runs nested inside the click or key press, so by this point it has finished.
    QVERIFY2(answerer.seen().isEmpty(), qPrintable(answerer.seen().join(',')));
    // The application has ended: controls back, keep-alive running.
    QVERIFY(panel.enabled("irisSlider"));
    QVERIFY(panel.enabled("actionLoadSettings"));
    QVERIFY(!panel->keepAlive()->isPaused());
    QVERIFY(!panel.visibleProgress());

    // QTRY because the commands still have to cross the pseudo-terminal to the device.
    QTRY_COMPARE(device.receivedCommands(), wire);
    const int focus = presets::parse(value)->focus;
    QTRY_COMPARE(lens->focusPosition(), focus);
    // The aperture is sent only after the focus reached its target, so the focus seen then equals
    // the target.
    QCOMPARE(focusAtAperture, focus);
    if (!progress.isEmpty()) {
        QCOMPARE(shownDuringWait, progress);
        // While the focus was awaited, both the iris slider and the load action were disabled.
        QVERIFY(!controlsDuringWait);
    }
}

// The focus does not arrive (a slow motor, or the lens at MF): Cancel ends
// the wait, the focus is stopped and the aperture is still set.
void tst_Presets::cancelDuringFocusWait_data()
{
    QTest::addColumn<int>("focusSpeed");
    QTest::addColumn<bool>("autoFocus");

    // Speed 20 is too slow to reach 900 before Cancel; with autofocus off the focus does not
    // arrive either, even at speed 2000.
    QTest::newRow("slow focus") << 20 << true;
    QTest::newRow("manual focus") << 2000 << false;
}

void tst_Presets::cancelDuringFocusWait()
{
    QFETCH(int, focusSpeed);
    QFETCH(bool, autoFocus);

    writeStore({{"1", "30,900,8"}});
    PtyDevice device;
    Panel panel;
    DeviceOptions options;
    options.focusSpeed = focusSpeed;
    options.autoFocus = autoFocus;
    QVERIFY(connectAndSettle(panel, device, options));
    activate(panel);

    ModalAnswerer answerer;
    answerer.start({ModalAnswerer::cancelProgress()});
    device.clearReceived();
    QTest::keyClick(panel.get(), Qt::Key_1, Qt::ControlModifier);
    // Only the progress dialog appeared, and Cancel answered it.
    QCOMPARE(answerer.seen(), QStringList{QStringLiteral("Canon Lens Controller|Setting lens positions... [30,900,8]")});
    QVERIFY(panel.enabled("irisSlider"));
    QVERIFY(!panel->keepAlive()->isPaused());
    QVERIFY(!panel.visibleProgress());
    // Cancel sends stopFocus between the focus and aperture commands, and the aperture is still
    // set.
    QTRY_COMPARE(device.receivedCommands(), QByteArray("setFocus2=900\rstopFocus\rsetAper=8\r"));
    // The focus stopped short of the 900 target.
    QVERIFY(device.device()->focusPosition() < 900);
    QTRY_COMPARE(device.device()->aperture(), 8.0);
}

void tst_Presets::hotKeyWithoutPreset()
{
    // Only preset "1" exists, so Ctrl+3 below has nothing to load.
    writeStore({{"1", "30,800,8"}});
    PtyDevice device;
    Panel panel;
    QVERIFY(connectAndSettle(panel, device));
    // A silent device: no reply can resume the keep-alive behind the test.
    device.device()->setSilent(true);
    QTest::qWait(300);
    QVERIFY(!panel->keepAlive()->isPaused());
    activate(panel);

    ModalAnswerer answerer;
    // No queued answers: any dialog that opened would show up in seen.
    answerer.start({});
    device.clearReceived();
    QTest::keyClick(panel.get(), Qt::Key_3, Qt::ControlModifier);
    QTest::qWait(300);
    QVERIFY(answerer.seen().isEmpty());
    QVERIFY(!panel.visibleProgress());
    QCOMPARE(device.receivedCommands(), QByteArray());
    // After Ctrl+3 the keep-alive is paused, and with the device silent no reply resumes it.
    QVERIFY(panel->keepAlive()->isPaused());
}

// --- Surviving a kill ---------------------------------------------------

// The child: saves one preset, says so, then hangs without ever returning
// to the event loop, so nothing can be written after the save.
static int saveThenHang()
{
    // Exit code 2 when no separate config directory is set, so the child never writes to the
    // user's real settings.
    if (qEnvironmentVariableIsEmpty("XDG_CONFIG_HOME"))
        return 2;   // never touch the real settings
    // Replaces the application's exit handler with one that does nothing.
    app::setExitHandler([](int) {});
    // Builds the main window directly and sets the values it saves, so no device or Panel is
    // needed.
    Devur_UZ232 window;
    window.currentZoom = 50;
    window.currentFocus = 1200;
    window.currentAperture = 5.6f;
    window.setControlsEnabled(true);
    ModalAnswerer answerer;
    answerer.start({ModalAnswerer::enterText(QStringLiteral("killed"))});
    window.findChild<QAction *>(QStringLiteral("actionSaveSettings"))->trigger();
    // Exit code 3 when the name dialog was not answered; the parent then sees no "saved" line.
    if (answerer.remaining() != 0)
        return 3;
    std::fputs("saved\n", stdout);
    // Flushed at once, because stdout to a pipe is buffered and the parent waits for this exact
    // line.
    std::fflush(stdout);
    // Sleeps forever in this thread: no event is processed after the save, so only the write
    // already made can be on disk.
    for (;;)
        QThread::sleep(60);
}

void tst_Presets::killedProcessKeepsPreset()
{
    QTemporaryDir config;
    QVERIFY(config.isValid());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The child's settings go to a fresh temporary directory, which saveThenHang requires.
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
    // The child needs no display of its own.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    QProcess child;
    child.setProcessEnvironment(env);
    // The child's errors appear in this process's output; only stdout is captured.
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(saveThenHangArgument)});
    QVERIFY(child.waitForStarted());

    QByteArray out;
    // Waits up to 15 s for "saved" or for the child to end. On failure the message shows what the
    // child printed.
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     out += child.readAllStandardOutput();
                     return out.contains("saved\n") || child.state() == QProcess::NotRunning;
                 },
                 15000),
             out.constData());
    // Exactly "saved" means the child reached the hang and did not exit with 2 or 3.
    QCOMPARE(out, QByteArray("saved\n"));
    child.kill();
    QVERIFY(child.waitForFinished());
    // Killing the child counts as a crash exit, so no normal shutdown could have flushed settings.
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);

    // The killed child's preset is read from the organisation/application file under its config
    // directory.
    const QSettings kept(config.path() + QStringLiteral("/ZEKA/VX-40.conf"), QSettings::IniFormat);
    QCOMPARE(kept.allKeys(), QStringList{QStringLiteral("killed")});
    QCOMPARE(kept.value(QStringLiteral("killed")).toString(), QStringLiteral("50,1200,5.6"));
}

int main(int argc, char *argv[])
{
    // The application is built before the argument check, so the child process also has a GUI
    // application for its window and dialogs.
    QApplication app(argc, argv);
    if (app.arguments().contains(QLatin1String(saveThenHangArgument)))
        return saveThenHang();
    // Set only for the test run; the child returns before this line.
    app.setAttribute(Qt::AA_Use96Dpi, true);
    tst_Presets test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_presets.moc"
