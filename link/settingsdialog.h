// The port selection dialog: the operator picks the serial port the device
// is plugged into.
#pragma once

#include <QDialog>
#include <QStringList>

#include <functional>
#include <memory>

namespace Ui { class SettingsDialog; }

class SettingsDialog : public QDialog
{
    Q_OBJECT

public:
    // preferredPort, when given, is listed first (added if the system does
    // not list it) and selected.
    explicit SettingsDialog(QWidget *parent, const QString &preferredPort = QString());
    ~SettingsDialog() override;

    QString chosenPortName() const { return chosenPort; }

    // Where the list of present ports comes from; QSerialPortInfo unless
    // replaced (tests offer a list of their own). Asked each time the dialog
    // is shown: adapters come and go while the program runs.
    using PortSource = std::function<QStringList()>;
    void setPortSource(PortSource source) { portSource = std::move(source); }
    static QStringList systemPorts();

signals:
    void hasCOM(QString port);
    void hasNOCOM();

protected:
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;

private slots:
    void apply();

private:
    void fillPortList();
    void rememberSelection();

    std::unique_ptr<Ui::SettingsDialog> ui;
    QString preferredPort;
    QString chosenPort;
    PortSource portSource = &SettingsDialog::systemPorts;
};
