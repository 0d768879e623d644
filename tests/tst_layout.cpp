// Every text of the fixed-geometry windows against the room its widget
// gives it, measured in the fonts the program uses: the main window, the
// port dialog, the preset chooser and the hardware dialog, each read-out
// holding the widest value it can show.
#include "link/protocol.h"
#include "link/settingsdialog.h"
#include "asprogram.h"
#include "panel.h"
#include "platform/platform.h"
#include "presets/loadsettdlg.h"
#include "presets/preset.h"
#include "service/masterdlg.h"
#include "testsettings.h"
#include "xdotool.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QStatusBar>
#include <QStyle>
#include <QStyleOption>
#include <QTextDocument>
#include <QToolButton>
#include <QtTest>

namespace {

// The room a widget's paint code gives its text, and the room the text
// takes, in pixels.
struct Fit {
    QSize room;
    QSize needed;
};

// Width: the advance, as layout and painting space the glyphs. Height: the
// ink, since a label centres its line and only the glyphs must not be cut.
QSize textSize(const QFont &font, const QString &text)
{
    const QFontMetrics metrics(font);
    return {metrics.horizontalAdvance(text), metrics.tightBoundingRect(text).height()};
}

// Rich text (the lens label, the device name) as QLabel lays it out.
QSize richTextSize(const QFont &font, const QString &html)
{
    QTextDocument document;
    document.setDefaultFont(font);
    document.setDocumentMargin(0);
    document.setHtml(html);
    return {qCeil(document.idealWidth()), QFontMetrics(font).tightBoundingRect(document.toPlainText()).height()};
}

Fit labelFit(QLabel *label)
{
    QRect room = label->contentsRect().adjusted(label->margin(), label->margin(), -label->margin(),
                                                -label->margin());
    if (label->indent() > 0)
        room.setWidth(room.width() - label->indent());
    const bool rich = label->textFormat() == Qt::RichText
        || (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(label->text()));
    return {room.size(), rich ? richTextSize(label->font(), label->text()) : textSize(label->font(), label->text())};
}

Fit lineEditFit(QLineEdit *edit)
{
    QStyleOptionFrame option;
    option.initFrom(edit);
    option.rect = edit->rect();
    option.lineWidth = edit->hasFrame() ? edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, edit) : 0;
    option.midLineWidth = 0;
    option.state |= QStyle::State_Sunken;
    QRect room = edit->style()->subElementRect(QStyle::SE_LineEditContents, &option, edit);
    const QMargins margins = edit->textMargins();
    // QLineEdit keeps two pixels each side and needs one more than the text
    // before it scrolls the text instead of placing it whole.
    room.adjust(margins.left() + 2, margins.top(), -margins.right() - 2 - 1, -margins.bottom());
    return {room.size(), textSize(edit->font(), edit->text())};
}

Fit buttonFit(QAbstractButton *button, QStyle::SubElement contents)
{
    QStyleOptionButton option;
    option.initFrom(button);
    option.text = button->text();
    option.icon = button->icon();
    option.iconSize = button->iconSize();
    if (auto *push = qobject_cast<QPushButton *>(button)) {
        if (push->isFlat())
            option.features |= QStyleOptionButton::Flat;
        if (push->autoDefault())
            option.features |= QStyleOptionButton::AutoDefaultButton;
    }
    const QRect room = button->style()->subElementRect(contents, &option, button);
    return {room.size(), textSize(button->font(), button->text())};
}

// Text under a 25 x 25 icon: the frame, the icon and the gap below it
// come off the button's height.
Fit toolButtonFit(QToolButton *button)
{
    QStyleOptionToolButton option;
    option.initFrom(button);
    option.text = button->text();
    option.icon = button->icon();
    option.iconSize = button->iconSize();
    option.toolButtonStyle = button->toolButtonStyle();
    option.subControls = QStyle::SC_ToolButton;
    QRect room = button->style()->subControlRect(QStyle::CC_ToolButton, &option, QStyle::SC_ToolButton, button);
    const int frame = button->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, button);
    room.adjust(frame, frame, -frame, -frame);
    room.setTop(room.top() + option.iconSize.height() + 4 - 1);
    room.setBottom(room.bottom() - 1);
    return {room.size(), textSize(button->font(), button->text())};
}

Fit comboFit(QComboBox *combo)
{
    QStyleOptionComboBox option;
    option.initFrom(combo);
    option.editable = combo->isEditable();
    option.frame = combo->hasFrame();
    option.currentText = combo->currentText();
    option.subControls = QStyle::SC_All;
    // The label is drawn one pixel in from each side of the edit field.
    const QRect room = combo->style()
                           ->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, combo)
                           .adjusted(1, 0, -1, 0);
    return {room.size(), textSize(combo->font(), combo->currentText())};
}

Fit groupTitleFit(QGroupBox *box)
{
    // The title's room is the box's width less the style's frame.
    QStyleOptionGroupBox option;
    option.initFrom(box);
    option.text = box->title();
    option.subControls = QStyle::SC_GroupBoxLabel | QStyle::SC_GroupBoxFrame;
    const QRect label = box->style()->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxLabel, box);
    const QRect frame = box->style()->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxFrame, box);
    return {QSize(frame.right() - label.left(), label.height()), textSize(box->font(), box->title())};
}

Fit fitOf(QWidget *widget)
{
    if (auto *label = qobject_cast<QLabel *>(widget))
        return labelFit(label);
    if (auto *edit = qobject_cast<QLineEdit *>(widget))
        return lineEditFit(edit);
    if (auto *check = qobject_cast<QCheckBox *>(widget))
        return buttonFit(check, QStyle::SE_CheckBoxContents);
    if (auto *push = qobject_cast<QPushButton *>(widget))
        return buttonFit(push, QStyle::SE_PushButtonContents);
    if (auto *tool = qobject_cast<QToolButton *>(widget))
        return toolButtonFit(tool);
    if (auto *combo = qobject_cast<QComboBox *>(widget))
        return comboFit(combo);
    if (auto *box = qobject_cast<QGroupBox *>(widget))
        return groupTitleFit(box);
    return {};
}

void setText(QWidget *widget, const QString &text)
{
    if (auto *combo = qobject_cast<QComboBox *>(widget)) {
        combo->clear();
        combo->addItem(text);
    } else {
        widget->setProperty("text", text);
    }
}
} // namespace

class tst_Layout : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void textFits_data();
    void textFits();
    void statusBarHoldsItsLabels_data();
    void statusBarHoldsItsLabels();
    void windowFollowsTheScale();

private:
    QWidget *window(const QString &name);

    std::unique_ptr<TestSettings> settings;
    std::unique_ptr<Panel> panel;
    QPointer<masterDlg> hardware;
};

void tst_Layout::initTestCase()
{
    settings = std::make_unique<TestSettings>();
    panel = std::make_unique<Panel>(QStringLiteral("/dev/ttyUSB0"));
    panel->get()->show();
    hardware = new masterDlg(QStringLiteral("/dev/ttyUSB0"), panel->get()->port(), panel->get());
    for (QWidget *w : {static_cast<QWidget *>(panel->get()), static_cast<QWidget *>(panel->get()->portSelection()),
                       static_cast<QWidget *>(panel->get()->presetChooser()), static_cast<QWidget *>(hardware.data())}) {
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w));
    }
}

QWidget *tst_Layout::window(const QString &name)
{
    if (name == QLatin1String("port"))
        return panel->get()->portSelection();
    if (name == QLatin1String("preset"))
        return panel->get()->presetChooser();
    if (name == QLatin1String("hardware"))
        return hardware;
    return panel->get();
}

// Each row: the window, the widget, and the text it shows at its widest
// (an empty text: the form's own).
void tst_Layout::textFits_data()
{
    QTest::addColumn<QString>("window");
    QTest::addColumn<QString>("widget");
    QTest::addColumn<QString>("text");
    const auto row = [](const char *window, const char *widget, const QString &text = QString()) {
        QTest::addRow("%s %s %s", window, widget, qPrintable(text)) << window << widget << text;
    };
    // Main window: headings, captions and read-outs.
    for (const char *name : {"label_6", "label_25", "label_19", "label_17", "label_24", "label_23", "checkBoxIS",
                             "fastWideZoom", "slowWideZoom", "slowNarrowZoom", "fastNarrowZoom", "fastFarFocus",
                             "slowFarFocus", "slowNearFocus", "fastNearFocus", "fastCloseIris", "slowCloseIris",
                             "slowOpenIris", "fastOpenIris", "pushButtonOpen", "pushButtonClose"})
        row("main", name);
    for (const char *name : {"label_7", "label_8"}) {
        row("main", name);   // "Wide", "Narrow" before a lens is known
        for (const char *focal : {"18mm", "55mm", "200mm"})
            row("main", name, focal);
    }
    for (const char *name : {"label_20", "label_18"}) {
        row("main", name);   // "Far", "Near"
        row("main", name, QStringLiteral("1000"));
    }
    row("main", "label_27", QStringLiteral("Step:50"));
    for (const char *name : {"zoomVal", "focusVal"})
        row("main", name, QStringLiteral("1000"));
    row("main", "focusVal", QStringLiteral("Manual"));
    for (const char *name : {"zoomVal", "focusVal", "irisVal"})
        row("main", name, QStringLiteral("N/A"));
    for (const char *name : {"irisVal", "pushButtonOpen", "pushButtonClose"}) {
        for (const char *fNumber : {"f/3.5", "f/22", "n/a"})
            row("main", name, fNumber);
    }
    // Port dialog: a port given on the command line, the button, the title.
    row("port", "serialPortInfoListBox", QStringLiteral("/dev/ttyUSB0"));
    row("port", "applyButton");
    row("port", "selectBox");
    // Preset chooser: a seven-character name and the widest summary.
    row("preset", "comboBox", QStringLiteral("Stage 7"));
    row("preset", "comboBox", QStringLiteral("MWMWMWM"));
    row("preset", "loadButton");
    row("preset", "pushButton");
    row("preset", "label", presets::summary(QStringLiteral("200,1000,3.5")));
    // Hardware dialog: captions, the button, the widest values.
    for (const char *name : {"label_2", "label_3", "label_4", "label_5", "okButton"})
        row("hardware", name);
    row("hardware", "snEdit", QStringLiteral("65535"));
    row("hardware", "hwEdit", QStringLiteral("255"));
    for (const char *name : {"fwEdit", "blEdit"})
        row("hardware", name, QStringLiteral("1.3.15"));
}

void tst_Layout::textFits()
{
    QFETCH(QString, window);
    QFETCH(QString, widget);
    QFETCH(QString, text);
    QWidget *w = this->window(window)->findChild<QWidget *>(widget);
    QVERIFY(w);
    const QString before = w->property("text").toString();
    if (!text.isEmpty())
        setText(w, text);
    const Fit fit = fitOf(w);
    if (!text.isEmpty() && !qobject_cast<QComboBox *>(w))
        setText(w, before);
    QVERIFY2(!fit.room.isEmpty(), qPrintable(widget));
    const QString report = QStringLiteral("%1 needs %2 x %3 px, has %4 x %5 (%6, %7 pt)")
                               .arg(widget)
                               .arg(fit.needed.width())
                               .arg(fit.needed.height())
                               .arg(fit.room.width())
                               .arg(fit.room.height())
                               .arg(QFontInfo(w->font()).family())
                               .arg(w->font().pointSizeF());
    if (qEnvironmentVariableIsSet("VX40_LAYOUT_REPORT"))
        qInfo("%s", qPrintable(report));
    QVERIFY2(fit.needed.width() <= fit.room.width() && fit.needed.height() <= fit.room.height(), qPrintable(report));
}

// The status bar is as wide as the fixed window; its labels take their
// room from it and must all stay whole: the version and port, the lens in
// both forms (zoom and prime), the device name at its seven characters.
void tst_Layout::statusBarHoldsItsLabels_data()
{
    QTest::addColumn<QString>("lens");
    QTest::newRow("zoom lens") << protocol::lensLabel(18, 200, 3.5f);
    QTest::newRow("prime lens") << protocol::lensLabel(100, 100, 2.8f);
}

void tst_Layout::statusBarHoldsItsLabels()
{
    QFETCH(QString, lens);
    auto *bar = panel->find<QStatusBar>("statusBar");
    auto *status = panel->find<QLabel>("statusInfoLabel");
    auto *lensLabel = panel->find<QLabel>("lensInfoLabel");
    auto *name = panel->find<QLabel>("linkLabel");
    status->setText(QStringLiteral("ZEKA VX-40 v.2.0.3 (BL1)  @/dev/ttyUSB0"));
    lensLabel->setText(lens);
    name->setText(QStringLiteral("LC Name: <b>%1<b>").arg(QStringLiteral("MWMWMWM")));
    for (int round = 0; round < 3; ++round)   // the bar lays its labels out again
        QCoreApplication::processEvents();
    for (QLabel *label : {status, lensLabel, name}) {
        const Fit fit = labelFit(label);
        QVERIFY2(fit.needed.width() <= fit.room.width(),
                 qPrintable(QStringLiteral("%1 needs %2 px, has %3").arg(label->objectName()).arg(fit.needed.width()).arg(fit.room.width())));
        QVERIFY2(bar->contentsRect().contains(label->geometry()), qPrintable(label->objectName()));
    }
    QVERIFY(!status->geometry().intersects(lensLabel->geometry()));
    QVERIFY(!lensLabel->geometry().intersects(name->geometry()));
}

// On a dense screen the panel is drawn at the desktop's scale, fractions
// kept (ctest runs this test on virtual X screens of 96, 120, 144 and 192
// dpi with Xft.dpi set as a desktop sets it, and names the factor
// expected), while text and style keep the layout's own measure of 96 dpi,
// so that every row of textFits holds at each scale.
void tst_Layout::windowFollowsTheScale()
{
    QWidget *window = panel->get();
    QCOMPARE(window->size(), QSize(438, 173));
    QCOMPARE(QFontInfo(QApplication::font()).pixelSize(), 10);   // 7.5 points at 96 dpi
    if (!qEnvironmentVariableIsSet("VX40_EXPECTED_SCALE"))
        return;   // the offscreen platform is nobody's desktop (it claims 100 dpi)
    const qreal expected = qEnvironmentVariable("VX40_EXPECTED_SCALE").toDouble();
    QCOMPARE(window->devicePixelRatioF(), expected);
    QVERIFY(xdo::available());
    // The size the X server gives the window, in the screen's pixels.
    const QString geometry = xdo::run({QStringLiteral("getwindowgeometry"), QString::number(window->winId())});
    const QString size = QStringLiteral("Geometry: %1x%2").arg(qRound(438 * expected)).arg(qRound(173 * expected));
    QVERIFY2(geometry.contains(size), qPrintable(geometry));
    qInfo("%s at %g dpi (Xft.dpi), scale %g: %s", qVersion(),
          QGuiApplication::primaryScreen()->logicalDotsPerInch() * expected, expected,
          qPrintable(geometry.section(QStringLiteral("Geometry: "), 1)));
}

VX40_TEST_MAIN_AS_PROGRAM(tst_Layout)
#include "tst_layout.moc"
