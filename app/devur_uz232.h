// The main window: owner of the serial port, the lens state, the dialogs and
// the keep-alive worker. Its member functions are defined by subsystem:
// app/ (construction, lifecycle), link/ (connection, replies), lens/ (lens
// controls), presets/ (store and application), service/ (service functions).
#pragma once

#include "app/gesture.h"
#include "link/lensmodel.h"
#include "link/linebuffer.h"
#include "link/pingworker.h"

#include <QJsonArray>
#include <QMainWindow>
#include <QPointer>
#include <QSerialPort>
#include <QString>
#include <QVector>

#include <array>
#include <memory>

class QCloseEvent;
class QLabel;
class QProgressDialog;
class QSettings;
class QShowEvent;
class QTextBrowser;
class QTimer;
class ClickableLabel;
class SettingsDialog;
class loadSettDlg;
class masterDlg;

namespace protocol { struct ReplyFacts; }
namespace control { enum class Axis; struct Status; }

namespace Ui { class Devur_UZ232Class; }

class Devur_UZ232 : public QMainWindow
{
    Q_OBJECT

public:
    explicit Devur_UZ232(QWidget *parent = nullptr);
    ~Devur_UZ232() override;

    // A port name given on the command line: listed first in the port dialog.
    void setPreferredPort(const QString &port) { preferredPort = port; }
    // Applies the port dialog's selection, as its Apply button does.
    void connectNow();

    // Handles bytes as if the port had just delivered them as one chunk; a
    // backlog is thinned to the newest report of each kind.
    void handleReply(const QByteArray &bytes, bool backlog = false);

    void setControlsEnabled(bool enable);
    void waitMs(int ms);
    void sendCommand(const QString &text);
    bool openPort();

    // Read-only views for the hardware dialog and for tests.
    QSerialPort *port() const { return serial; }
    pingWorker *keepAlive() const { return worker; }
    masterDlg *hardwareDialog() const { return masterDialog; }
    SettingsDialog *portSelection() const { return portDialog; }
    loadSettDlg *presetChooser() const { return presetDialog; }

    // Gestures: what a control does, given its input. The slots run them for
    // the operator; the control endpoint runs them with Origin::Remote.
    GestureResult focusTo(int position, Origin origin);
    GestureResult apertureTo(double fNumber, Origin origin);
    GestureResult irisExtreme(bool open, Origin origin);
    GestureResult jog(control::Axis axis, int steps, Origin origin);
    GestureResult stabiliser(bool on, int seconds, Origin origin);
    // timeoutMs (-1: none) ends the focus wait as Cancel does.
    GestureResult applyPreset(const QString &name, Origin origin, int timeoutMs = -1);
    GestureResult savePreset(const QString &name, Origin origin);
    GestureResult freeCommand(const QString &text, Origin origin);
    // What the read-outs show, and the stored presets.
    control::Status status() const;
    QJsonArray presetList() const;
    bool isConnected() const;
    // Why a remote gesture finds no device to talk to, and what to do.
    QString notConnectedReason() const;

    // Lens state: the device-reported values and the rules gestures are
    // checked by live in the lens model that vx40ctl and the INDI driver
    // share. The window reads and writes them by their own names.
    LensModel lens;
    QVector<float> &apertureTable = lens.apertureTable;
    QString &versionText = lens.versionText;
    QString &fwVersion = lens.fwVersion;
    QString &blVersion = lens.blVersion;   // empty until the device has reported it
    QString &hwVersion = lens.hwVersion;
    QString &serialNumber = lens.serialNumber;
    int &zoomMinMm = lens.zoomMinMm;
    int &zoomMaxMm = lens.zoomMaxMm;
    float &widestAperture = lens.widestAperture;
    bool &autoFocusOn = lens.autoFocusOn;
    int &currentZoom = lens.currentZoom;
    int &currentFocus = lens.currentFocus;
    float &currentAperture = lens.currentAperture;
    bool &productCorrect = lens.productCorrect;
    QString &productName = lens.productName;
    QString &deviceName = lens.deviceName;
    QString &lensText = lens.lensText;
    bool &lensMissing = lens.lensMissing;
    QString portName;
    // The device's firmware was refused: the process is ending, and nothing
    // the device still sends changes the window or the keep-alive.
    bool firmwareRefused = false;

signals:
    void isProductCorrect(bool);
    // A read-out, the connection or the port may have changed.
    void stateChanged();
    // Every chunk of reply lines, as the port delivered it.
    void replyReceived(const QByteArray &chunk);

protected:
    void showEvent(QShowEvent *event) override;

private slots:
    void closeEvent(QCloseEvent *event) override;
    void alwaysOnTop(bool on);
    void changeIP();
    void help();
    void openRAZIRE();
    void updateFW();

    // Connection and keep-alive
    void isZEKAProduct(QString port);
    void initSettings();
    void stopConnecting();
    void handleError(QSerialPort::SerialPortError error);
    void sendPingNow();
    void pingError(QString);
    void pingError2(QString);
    void closeLostPort();
    void showSerialError();

    // Replies
    void readData();
    void zoomUpdateVal(int v);
    void focusUpdateVal(int v);
    void irisUpdateVal(float f);

    // Lens controls
    void zoomSlowWidePressed();
    void zoomSlowWideReleased();
    void zoomSlowNarrowPressed();
    void zoomSlowNarrowReleased();
    void zoomFastWidePressed();
    void zoomFastWideReleased();
    void zoomFastNarrowPressed();
    void zoomFastNarrowReleased();
    void zoomSliderMovedTo(int);
    void focusSlowNearPressed();
    void focusSlowNearReleased();
    void focusSlowFarPressed();
    void focusSlowFarReleased();
    void focusFastNearPressed();
    void focusFastNearReleased();
    void focusFastFarPressed();
    void focusFastFarReleased();
    void irisSlowOpenPressed();
    void irisSlowOpenReleased();
    void irisSlowClosePressed();
    void irisSlowCloseReleased();
    void irisFastOpenPressed();
    void irisFastOpenReleased();
    void irisFastClosePressed();
    void irisFastCloseReleased();
    void focusSliderPressed();
    void irisSliderPressed();
    void focusSliderMovedTo();
    void irisSliderMovedTo();
    void showFocusSliderValue(int v);
    void aperSliderMoved(int i);
    void showFocusSpeedSliderValue(int v);
    void focusSpeedChanged(int v);
    void focusSpeedSlider();
    void setZoomOK();
    void setFocusOK();
    void setIrisOK();
    void zcounterShow(ulong);
    void updateZoomStep(int);
    void updateFocusStep(int);
    void updateIrisStep(int);
    void moveUpPressed();
    void moveUpReleased();
    void moveDownPressed();
    void moveDownReleased();
    void moveLeftPressed();
    void moveLeftReleased();
    void moveRightPressed();
    void moveRightReleased();
    void pantiltSpeedChanged();
    void horizUpdateVal(int);
    void vertUpdateVal(int);
    void fullOpenAper();
    void fullCloseAper();
    void enISbyUser(bool on);
    void enIS(bool);
    void focusReInit();
    void findLimits();
    void doTheJob();

    // Presets
    void saveSettings();
    void loadSettings();
    void notgonnaloadFunc();
    void loadSetPointNow(QString name);
    void loadSetPointNow0();
    void loadSetPointNow1();
    void loadSetPointNow2();
    void loadSetPointNow3();
    void loadSetPointNow4();
    void loadSetPointNow5();
    void loadSetPointNow6();
    void loadSetPointNow7();
    void loadSetPointNow8();
    void loadSetPointNow9();

    // Service
    void about();
    void setName();
    void getName();
    void rebootDevice();
    void sendAPIcommand();
    void showMasterDialog();

private:
    void showGuideWindow();
    void pauseKeepAlive();
    void resumeKeepAlive();
    void jogFocus(int direction);
    void sendApertureAt(int index);
    QString remoteRefusal(bool focusDrive) const;
    void applyReply(const protocol::ReplyFacts &facts);
    bool applyVersion(const protocol::ReplyFacts &facts);
    void applyNoLens();
    void applyLensData(const protocol::ReplyFacts &facts);
    void showVersion();

    // The read-outs that a report can write after a wait. Each remembers the
    // chunk its value came from, so that a report handled inside a wait is
    // not overwritten by the older report whose handling was waiting.
    // LensPresent stands for the lens label and the controls' switch: only
    // "nolensfound" claims it, and older chunks then leave both alone.
    enum class Reading {
        Zoom, Focus, Iris, AutoFocus, Stabiliser, StabiliserOn, LensPresent, LensText, ApertureRange,
        ZoomRange, FocusRange, Name, Hardware, BootLoader, SerialNumber, Count
    };
    bool claim(Reading reading);
    bool superseded(Reading reading);
    bool stillShows(Reading reading, quint64 chunk) const
    {
        return shownChunk[std::size_t(reading)] == chunk;
    }
    quint64 currentChunk();

    std::unique_ptr<Ui::Devur_UZ232Class> ui;
    QSerialPort *serial = nullptr;
    QProgressDialog *connectProgress = nullptr;
    QTimer *connectTimer = nullptr;
    std::unique_ptr<QSettings> profileSettings;
    QLabel *statusInfoLabel = nullptr;
    ClickableLabel *linkLabel = nullptr;
    QLabel *lensInfoLabel = nullptr;
    SettingsDialog *portDialog = nullptr;
    loadSettDlg *presetDialog = nullptr;
    masterDlg *masterDialog = nullptr;
    QPointer<pingWorker> worker;
    QString preferredPort;
    QPointer<QTextBrowser> guideWindow;   // the guide, when the desktop cannot open it

    protocol::LineReader replyLines;
    int connectAttempt = 0;     // raised by every attempt, Stop and refusal
    int readDepth = 0;          // nesting of readData() inside waits
    bool readPending = false;   // lines were left in the port by a too-deep call
    bool heldBack = false;      // ... and not taken since
    bool serialErrorShown = false;
    bool linkLost = false;
    bool linkUp = false;          // a handshake succeeded on the open port
    bool presetRunning = false;
    QString productShown;         // the version reply's product, as the status bar shows it
    quint64 chunksTaken = 0;      // reply chunks in the order they were taken from the port
    quint64 applyingChunk = 0;    // the chunk being applied (0: none)
    std::array<quint64, std::size_t(Reading::Count)> shownChunk{};
};
