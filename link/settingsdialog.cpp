#include "link/settingsdialog.h"
#include "ui_settingsdialog.h"

#include <QCloseEvent>
#include <QSerialPortInfo>

SettingsDialog::SettingsDialog(QWidget *parent, const QString &preferred)
    : QDialog(parent)
    , ui(std::make_unique<Ui::SettingsDialog>())
    , preferredPort(preferred)
{
    ui->setupUi(this);
    connect(ui->applyButton, &QPushButton::clicked, this, &SettingsDialog::apply);
    fillPortList();
    rememberSelection();
}

SettingsDialog::~SettingsDialog() = default;

QStringList SettingsDialog::systemPorts()
{
    QStringList names;
    const auto ports = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo &info : ports)
        names << info.portName();
    return names;
}

// The ports present now, the --port name first; the entry chosen before
// stays selected while its port is still there, otherwise the first one is.
void SettingsDialog::fillPortList()
{
    const QString previous = ui->serialPortInfoListBox->currentText();
    QStringList entries;
    if (!preferredPort.isEmpty())
        entries << preferredPort;
    const QStringList present = portSource ? portSource() : QStringList();
    for (const QString &name : present) {
        if (name.isEmpty() || entries.contains(name))
            continue;
        if (!preferredPort.isEmpty() && QStringLiteral("/dev/") + name == preferredPort)
            continue;
        entries << name;
    }
    ui->serialPortInfoListBox->clear();
    ui->serialPortInfoListBox->addItems(entries);
    const int kept = entries.indexOf(previous);
    ui->serialPortInfoListBox->setCurrentIndex(kept >= 0 ? kept : (entries.isEmpty() ? -1 : 0));
}

void SettingsDialog::rememberSelection()
{
    chosenPort = ui->serialPortInfoListBox->currentText();
}

void SettingsDialog::apply()
{
    rememberSelection();
    hide();
    emit hasCOM(chosenPort);
}

void SettingsDialog::closeEvent(QCloseEvent *event)
{
    hide();
    emit hasNOCOM();
    event->accept();
}

void SettingsDialog::showEvent(QShowEvent *event)
{
    // Straight to QWidget: QDialog's own handler would centre the dialog on
    // the main window.
    QWidget::showEvent(event);
    if (!event->spontaneous())
        fillPortList();
}
