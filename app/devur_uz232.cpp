// Construction, lifecycle and shared helpers of the main window.
#include "app/devur_uz232.h"
#include "ui_devur_uz232.h"

#include "app/clickablelabel.h"
#include "app/maker.h"
#include "app/processexit.h"
#include "link/linebuffer.h"
#include "link/pingworker.h"
#include "link/wire.h"
#include "link/settingsdialog.h"
#include "platform/platform.h"
#include "presets/loadsettdlg.h"
#include "service/masterdlg.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFileInfo>
#include <QFontDatabase>
#include <QLabel>
#include <QProgressDialog>
#include <QSettings>
#include <QShortcut>
#include <QStatusBar>
#include <QTextBrowser>
#include <QTimer>
#include <QUrl>

namespace {
// Fixed at build time by the VX40_VERSION definition and shown in the window title.
const char *const programVersion = VX40_VERSION;
} // namespace

// Called by the constructor before setupUi, so the compiled-in resources are registered before the
// form is built.
static void initResources()
{
    Q_INIT_RESOURCE(resources);
}

Devur_UZ232::Devur_UZ232(QWidget *parent)
    : QMainWindow(parent)
    , ui(std::make_unique<Ui::Devur_UZ232Class>())
{
    initResources();
    ui->setupUi(this);

    // A plain window with custom hints, parented to the main window so it is destroyed with it.
    connectProgress = new QProgressDialog(this, Qt::Window | Qt::CustomizeWindowHint);
    connectProgress->setLabelText(tr("Connecting.."));
    connectProgress->setCancelButtonText(tr("Stop"));
    // Range 0..0 makes a busy indicator with no percentage; reset() and hide() leave it idle and
    // invisible until a connection attempt uses it.
    connectProgress->setRange(0, 0);
    connectProgress->reset();
    connectProgress->hide();
    // Stop cancels the attempt through stopConnecting.
    connect(connectProgress, &QProgressDialog::canceled, this, &Devur_UZ232::stopConnecting);

    connectTimer = new QTimer(this);
    // Each timeout calls initSettings, the same slot that isProductCorrect reaches.
    connect(connectTimer, &QTimer::timeout, this, &Devur_UZ232::initSettings);

    serial = new QSerialPort(this);
    connect(serial, &QSerialPort::errorOccurred, this, &Devur_UZ232::handleError);
    // Memory for unread replies is bounded: a device faster than the
    // handling is held back by the port (see readData()).
    serial->setReadBufferSize(protocol::maxPartialLine);
    // Queued, so readData runs from the event loop after the port's notification has returned, not
    // inside it.
    connect(serial, &QSerialPort::readyRead, this, &Devur_UZ232::readData, Qt::QueuedConnection);
    // A product-check result, true or false, also leads to initSettings.
    connect(this, &Devur_UZ232::isProductCorrect, this, &Devur_UZ232::initSettings);

    profileSettings = platform::openPresetStore();
    // sync() brings the store up to date with what is on disk before any preset is read.
    profileSettings->sync();

    ui->menuID->setTitle(QString());

    // Created without a parent; the status bar takes ownership when they are added below.
    statusInfoLabel = new QLabel;
    linkLabel = new ClickableLabel(QString());
    lensInfoLabel = new QLabel;
    // Object names let the labels be found with findChild.
    statusInfoLabel->setObjectName(QStringLiteral("statusInfoLabel"));
    linkLabel->setObjectName(QStringLiteral("linkLabel"));
    lensInfoLabel->setObjectName(QStringLiteral("lensInfoLabel"));
    // Device text lands in the first label: never read it as markup.
    statusInfoLabel->setTextFormat(Qt::PlainText);
    // One darker palette, shared by the device-name menu and all three labels.
    QPalette grey;
    grey.setBrush(QPalette::All, QPalette::WindowText, QBrush(Qt::darkGray, Qt::SolidPattern));
    QFont small(QStringLiteral("Arial"), 7, QFont::Normal, false);
    statusInfoLabel->setFont(small);
    linkLabel->setFont(small);
    lensInfoLabel->setFont(small);
    ui->menuID->setFont(QFont(QStringLiteral("Arial"), 5));
    ui->menuID->setPalette(grey);
    statusInfoLabel->setPalette(grey);
    linkLabel->setPalette(grey);
    lensInfoLabel->setPalette(grey);

    // Normal widgets sit at the left and can be hidden by temporary status messages; the permanent
    // link label stays at the right.
    statusBar()->addWidget(statusInfoLabel, 0);
    statusBar()->addPermanentWidget(linkLabel, 0);
    statusBar()->addWidget(lensInfoLabel, 0);

    linkLabel->setText(app::makerHost());
    linkLabel->setToolTip(tr("Click to open ") + app::makerHost());
    // A click on the link label opens the maker's page through openRAZIRE.
    connect(linkLabel, &ClickableLabel::clicked, this, &Devur_UZ232::openRAZIRE);

    // Built once and reused: loadSetPoint carries the chosen preset name, notgonnaload reports
    // that nothing was chosen.
    presetDialog = new loadSettDlg(this);
    connect(presetDialog, &loadSettDlg::loadSetPoint, this, &Devur_UZ232::loadSetPointNow);
    connect(presetDialog, &loadSettDlg::notgonnaload, this, &Devur_UZ232::notgonnaloadFunc);

    // Everything starts disabled, because no device is connected yet.
    setControlsEnabled(false);

    setWindowTitle(tr("ZEKA :: RS-232 LC (for EF/EFS Lens) v.%1").arg(QLatin1String(programVersion)));

    // sliderMoved fires only while the user drags, not when code sets the value, so focus
    // positions the device reports are not sent back as commands.
    connect(ui->focusSlider, &QSlider::sliderMoved, this, &Devur_UZ232::focusSliderPressed);

    using Slot = void (Devur_UZ232::*)();
    // Indexed by the digit key: presetSlots[0] belongs to Ctrl+0.
    static const Slot presetSlots[10] = {
        &Devur_UZ232::loadSetPointNow0, &Devur_UZ232::loadSetPointNow1, &Devur_UZ232::loadSetPointNow2,
        &Devur_UZ232::loadSetPointNow3, &Devur_UZ232::loadSetPointNow4, &Devur_UZ232::loadSetPointNow5,
        &Devur_UZ232::loadSetPointNow6, &Devur_UZ232::loadSetPointNow7, &Devur_UZ232::loadSetPointNow8,
        &Devur_UZ232::loadSetPointNow9};
    for (int digit = 1; digit <= 10; ++digit) {
        const int d = digit % 10;   // Ctrl+1 ... Ctrl+9, then Ctrl+0
        // Qt's digit key codes are consecutive, so Key_0 + d is the key of digit d; for d = 3 this
        // gives Ctrl+3, which calls loadSetPointNow3.
        auto *shortcut = new QShortcut(QKeySequence(int(Qt::CTRL) | int(Qt::Key_0 + d)), this);
        // WindowShortcut: active while the main window or any child of it has focus.
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, presetSlots[d]);
    }
    // An empty string means keep-above works; otherwise it is the reason, shown as the disabled
    // action's tooltip.
    const QString noKeepAbove = platform::keepAboveUnavailable();
    if (!noKeepAbove.isEmpty()) {   // Wayland: said, not silently ignored
        ui->actionAlwaysOnTop->setEnabled(false);
        ui->actionAlwaysOnTop->setToolTip(noKeepAbove);
        // Menus do not show action tooltips by default; this makes the reason visible.
        ui->menuSettings->setToolTipsVisible(true);
    }

    // The fixed service key plus any the platform adds; every one of them opens the same master
    // dialog.
    const QStringList serviceKeys = QStringList{tr("Ctrl+Alt+F10")} + platform::extraServiceKeys();
    for (const QString &key : serviceKeys) {
        auto *service = new QShortcut(QKeySequence(key), this);
        service->setContext(Qt::WindowShortcut);
        connect(service, &QShortcut::activated, this, &Devur_UZ232::showMasterDialog);
    }
}

// Defaulted here, where Ui::Devur_UZ232Class is a complete type, which the unique_ptr needs to
// destroy it.
Devur_UZ232::~Devur_UZ232() = default;

// The focus slider follows enable only while autoFocusOn is set, and otherwise keeps its earlier
// state. The focus jog widgets need both enable and autoFocusOn; the iris widgets and the four
// device actions follow enable alone. For example, enable true with autoFocusOn false enables iris
// but not focus jog. Multi PnT control is disabled on every call.
void Devur_UZ232::setControlsEnabled(bool enable)
{
    if (autoFocusOn) {
        ui->focusSlider->setEnabled(enable);
        ui->label_19->setEnabled(enable);
    }
    const bool focusDrive = enable && autoFocusOn;
    for (QWidget *w : {static_cast<QWidget *>(ui->fastNearFocus), static_cast<QWidget *>(ui->slowNearFocus),
                       static_cast<QWidget *>(ui->slowFarFocus), static_cast<QWidget *>(ui->fastFarFocus),
                       static_cast<QWidget *>(ui->focusStepSlider), static_cast<QWidget *>(ui->label_27)})
        w->setEnabled(focusDrive);
    for (QWidget *w : {static_cast<QWidget *>(ui->irisSlider), static_cast<QWidget *>(ui->fastCloseIris),
                       static_cast<QWidget *>(ui->slowCloseIris), static_cast<QWidget *>(ui->slowOpenIris),
                       static_cast<QWidget *>(ui->fastOpenIris), static_cast<QWidget *>(ui->label_6),
                       static_cast<QWidget *>(ui->label_24)})
        w->setEnabled(enable);
    for (QAction *a : {ui->actionSet_a_name, ui->actionReboot, ui->actionSaveSettings, ui->actionLoadSettings})
        a->setEnabled(enable);
    ui->actionMulti_PnT_Control->setEnabled(false);
}

void Devur_UZ232::waitMs(int ms)
{
    link::waitEvents(ms);
}

void Devur_UZ232::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    // The port dialog is built on the first show only; later show events find portDialog set and
    // return.
    if (portDialog)
        return;
    // preferredPort is read only here, so it must be set before the window is first shown, as
    // runPanel does.
    portDialog = new SettingsDialog(this, preferredPort);
    portDialog->setModal(true);
    portDialog->show();
    // A chosen port goes to isZEKAProduct for the product check.
    connect(portDialog, &SettingsDialog::hasCOM, this, &Devur_UZ232::isZEKAProduct);
    // Queued: the window closes once the dialog is gone, so that it is no
    // longer blocked by it (Qt 6 drops close events of blocked windows).
    connect(portDialog, &SettingsDialog::hasNOCOM, this, &QWidget::close, Qt::QueuedConnection);
}

void Devur_UZ232::closeEvent(QCloseEvent *event)
{
    // Pending events run first; the keep-alive is then paused, and its worker stopped and waited
    // for, before the port is closed.
    QCoreApplication::processEvents();
    pauseKeepAlive();
    if (worker) {
        worker->stop();
        worker->wait();
    }
    if (serial->isOpen()) {
        serial->close();
        // 200 ms pass after closing the port before the process ends.
        waitMs(200);
    }
    event->accept();
    // Ends the process with status 1 on every close, without returning to the event loop unless a
    // test has set an exit handler.
    app::exitProcess(1);
}

void Devur_UZ232::connectNow()
{
    if (portDialog)
        QMetaObject::invokeMethod(portDialog, "apply", Qt::QueuedConnection);
}

void Devur_UZ232::alwaysOnTop(bool on)
{
    platform::keepAbove(this, on);
}

void Devur_UZ232::changeIP()
{
    // Reshows the same port dialog; before the first show there is none, and nothing happens.
    if (portDialog)
        portDialog->show();
}

void Devur_UZ232::help()
{
    // A launcher that fails (a browser that will not run, nothing to open
    // the file with) is answered as a missing one: with the guide's window.
    if (!platform::openWithDesktop(platform::helpFileUrl(), this, [this] { showGuideWindow(); }))
        showGuideWindow();
}

void Devur_UZ232::showGuideWindow()
{
    // The guide in a window of our own, one window however often F1 is
    // pressed.
    const QUrl guide = platform::helpFileUrl();
    // guideWindow is a QPointer, so it reads null again if the window is destroyed, and a new one
    // is built on the next call.
    if (!guideWindow) {
        guideWindow = new QTextBrowser(this);
        guideWindow->setObjectName(QStringLiteral("guideWindow"));
        guideWindow->setWindowFlags(Qt::Window);
        guideWindow->setOpenExternalLinks(true);
        // Not a fixed layout: the guide reads best in the desktop's own font.
        guideWindow->setFont(QFontDatabase::systemFont(QFontDatabase::GeneralFont));
        guideWindow->resize(760, 640);
        // A missing file shows its path as plain text under a generic title instead.
        if (QFileInfo::exists(guide.toLocalFile())) {
            guideWindow->setSource(guide);
            // The title is taken from the loaded document's own title.
            guideWindow->setWindowTitle(guideWindow->documentTitle());
        } else {
            guideWindow->setPlainText(tr("The operator's guide %1 is missing.").arg(guide.toLocalFile()));
            guideWindow->setWindowTitle(tr("Help"));
        }
    }
    // Shown, raised and activated on every call, so a hidden or buried guide window comes back to
    // the front.
    guideWindow->show();
    guideWindow->raise();
    guideWindow->activateWindow();
}

void Devur_UZ232::openRAZIRE()
{
    platform::openWithDesktop(
        QUrl(QStringLiteral("http://") + app::makerHost() + QStringLiteral("/canon"), QUrl::TolerantMode));
}

void Devur_UZ232::updateFW()
{
}

void Devur_UZ232::pauseKeepAlive()
{
    // Pausing is unconditional, unlike resuming.
    if (worker)
        worker->pause();
}

void Devur_UZ232::resumeKeepAlive()
{
    // Once firmwareRefused is set, resume does nothing, so after a refused firmware the keep-alive
    // stays paused.
    if (worker && !firmwareRefused)
        worker->resume();
}
