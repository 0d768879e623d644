// A simulated VX-40 lens controller with a lens behind it. It takes the bytes
// a panel writes and answers with the device's reply lines; the transport
// (a pseudo-terminal, or nothing at all in unit tests) is someone else's job.
#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

struct DeviceOptions
{
    QString firmware = QStringLiteral("2.0.3");
    bool lensPresent = true;
    QString lensDescription = QStringLiteral("EF-S18-55mm f/3.5-5.6 IS");
    int zoomMinMm = 18;
    int zoomMaxMm = 55;
    int focusMin = 0;
    int focusMax = 1000;
    double apertureMin = 3.5;   // widest f-number of the lens
    double apertureMax = 22.0;  // narrowest f-number of the lens
    bool autoFocus = true;      // the lens's AF/MF switch
    bool stabiliserPresent = true;
    bool stabiliserActive = false;
    QString name = QStringLiteral("VX40");
    QString serialNumber = QStringLiteral("15321");
    QString hardwareVersion = QStringLiteral("3");
    QString bootLoaderVersion = QStringLiteral("2");
    bool silent = false;        // hears everything, answers nothing

    // Per-byte delay of the line in ms, 0 for full speed. The model does not
    // pace its own output; whoever writes to the line applies it.
    int trickleMs = 0;

    int focusSpeed = 2000;      // focus units per second
    int focusTickMs = 40;       // motor update and "Focus=" report period
    int irisSettleMs = 60;      // from an aperture command to "Iris="
    int rebootMs = 300;         // silent time of a restart
    int commandIdleMs = 30;     // quiet time that ends a command without CR
    int focusStart = -1;        // -1: the middle of the focus range
    double apertureStart = 5.6; // snapped to the table and the lens range
};

class Vx40Device : public QObject
{
    Q_OBJECT

public:
    explicit Vx40Device(const DeviceOptions &options = DeviceOptions(), QObject *parent = nullptr);

    // The device's f-number table, widest first.
    static const QList<double> &apertureTable();
    // F-number as the device writes it in "Iris=": 5.6, 8, 22.
    static QString fNumberText(double f);
    // F-number with at least one decimal, as in "aRange=" and "Current=": 5.6, 8.0, 22.0.
    static QString fNumberDecimalText(double f);

    const DeviceOptions &options() const { return m_options; }

    int zoom() const { return m_zoom; }
    int focusPosition() const { return m_focus; }
    int focusTarget() const { return m_focusTarget; }
    bool focusMoving() const { return m_focusTimer.isActive(); }
    double aperture() const;
    int apertureIndex() const { return m_apertureIndex; }
    QString name() const { return m_name; }
    QString serialNumber() const { return m_serialNumber; }
    QString hardwareVersion() const { return m_hardwareVersion; }
    bool stabiliserActive() const { return m_stabiliserActive; }
    bool autoFocus() const { return m_autoFocus; }
    bool lensPresent() const { return m_lensPresent; }
    bool silent() const { return m_silent; }
    bool rebooting() const { return m_rebootTimer.isActive(); }

    // Every command parsed so far, without its carriage return, in order.
    QList<QByteArray> commands() const { return m_commands; }
    void clearCommands() { m_commands.clear(); }

    // What the operator does at the lens; the device reports each change
    // ("Zoom=", "AF=", "nolensfound" or a range report).
    void setZoom(int mm);
    void setAutoFocus(bool on);
    void setLensPresent(bool present);
    void setSilent(bool silent) { m_silent = silent; }

public slots:
    void receive(const QByteArray &bytes);

signals:
    // One or more complete reply lines, each ending in "\r\n". Lines that
    // belong together come in one emission; separate replies in separate ones.
    void transmit(const QByteArray &bytes);
    void commandReceived(const QByteArray &command);

private:
    void parseInput();
    void finishUnterminated();
    void execute(const QByteArray &command);
    void reply(const QStringList &lines);

    void sendVersion();
    void sendLensDetails();
    void sendRanges();
    void sendFocus();

    void moveFocusTo(int target);
    void focusTick();
    void stopFocus();
    void setApertureIndex(int index);
    void enableStabiliser(int seconds);
    void reboot();

    int apertureMinIndex() const;
    int apertureMaxIndex() const;
    bool focusUsable() const { return m_lensPresent && m_autoFocus; }

    DeviceOptions m_options;
    QByteArray m_input;
    QList<QByteArray> m_commands;

    int m_zoom = 0;
    int m_focus = 0;
    int m_focusTarget = 0;
    int m_focusReturn = -1;     // where a range re-initialisation goes back to
    int m_apertureIndex = 0;
    QString m_name;
    QString m_serialNumber;
    QString m_hardwareVersion;
    bool m_stabiliserActive = false;
    bool m_autoFocus = true;
    bool m_lensPresent = true;
    bool m_silent = false;

    QTimer m_idleTimer;
    QTimer m_focusTimer;
    QTimer m_irisTimer;
    QTimer m_stabiliserTimer;
    QTimer m_rebootTimer;
};
