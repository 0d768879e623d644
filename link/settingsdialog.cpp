#include "link/settingsdialog.h"
#include "ui_settingsdialog.h"

#include <QCloseEvent>
#include <QSerialPortInfo>

SettingsDialog::SettingsDialog(QWidget *parent, const QString &preferredPort)
    : QDialog(parent)
    , ui(std::make_unique<Ui::SettingsDialog>())
{
    ui->setupUi(this);
    connect(ui->applyButton, &QPushButton::clicked, this, &SettingsDialog::apply);
    fillPortList(preferredPort);
    rememberSelection();
}

SettingsDialog::~SettingsDialog() = default;

void SettingsDialog::fillPortList(const QString &preferredPort)
{
    ui->serialPortInfoListBox->clear();
    if (!preferredPort.isEmpty())
        ui->serialPortInfoListBox->addItem(preferredPort);
    const auto ports = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo &info : ports) {
        if (info.portName() != preferredPort && info.systemLocation() != preferredPort)
            ui->serialPortInfoListBox->addItem(info.portName());
    }
    ui->serialPortInfoListBox->setCurrentIndex(ui->serialPortInfoListBox->count() > 0 ? 0 : -1);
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
}
