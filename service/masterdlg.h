// The hidden hardware settings dialog: shows the device's identity and
// writes its serial number and hardware version.
#pragma once

#include <QDialog>

#include <memory>

class QSerialPort;
namespace Ui { class master; }

class masterDlg : public QDialog
{
    Q_OBJECT

public:
    masterDlg(const QString &portName, QSerialPort *port, QWidget *parent);
    ~masterDlg() override;

    // A new connection attempt: every text back to "n/a".
    void startOver(const QString &portName);
    // Sends the identity queries; the replies fill the texts below through
    // the main window's reply handling.
    void queryDevice();
    // Copies the four texts into the fields.
    void refreshFields();

    QString snText = QStringLiteral("n/a");
    QString hwText = QStringLiteral("n/a");
    QString blText = QStringLiteral("n/a");
    QString fwText = QStringLiteral("n/a");

private slots:
    void updateSettings();

private:
    void send(const QString &command);

    std::unique_ptr<Ui::master> ui;
    QSerialPort *serial;
    QString portName;
};
