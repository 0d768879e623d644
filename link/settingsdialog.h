// The port selection dialog: the operator picks the serial port the device
// is plugged into.
#pragma once

#include <QDialog>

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

signals:
    void hasCOM(QString port);
    void hasNOCOM();

protected:
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;

private slots:
    void apply();

private:
    void fillPortList(const QString &preferredPort);
    void rememberSelection();

    std::unique_ptr<Ui::SettingsDialog> ui;
    QString chosenPort;
};
