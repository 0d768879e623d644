/*
 * Shows the device's identity and writes its serial number and hardware version over the main
 * window's serial port. queryDevice sends four queries 200 ms apart; the replies are stored in the
 * four public texts by reply handling outside this dialog, and refreshFields copies them into the
 * fields. startOver resets the texts to "n/a" for a new port. updateSettings checks the typed
 * values before sending them.
 */
#include "service/masterdlg.h"
#include "ui_masterdlg.h"

#include "link/protocol.h"
#include "link/wire.h"

#include <QMessageBox>
#include <QSerialPort>

namespace {
// Accepted ranges: hardware version at most 255, serial number 15000 to 65535.
constexpr int maxHardwareVersion = 255;
constexpr int minSerialNumber = 15000;
constexpr int maxSerialNumber = 65535;

// A decimal integer with blanks around it; anything else counts as 0.
int typedNumber(const QString &text)
{
    // " 15020 " gives 15020; "15a" gives 0, which the serial number range refuses.
    return text.trimmed().toInt();
}
} // namespace

masterDlg::masterDlg(const QString &name, QSerialPort *port, QWidget *parent)
    : QDialog(parent)
    , ui(std::make_unique<Ui::master>())
    , serial(port)
    , portName(name)
{
    ui->setupUi(this);
}

masterDlg::~masterDlg() = default;

void masterDlg::startOver(const QString &name)
{
    portName = name;
    snText = hwText = blText = fwText = QStringLiteral("n/a");
    refreshFields();
}

void masterDlg::send(const QString &command)
{
    link::writeCommand(serial, command);
}

void masterDlg::queryDevice()
{
    send(protocol::getSn());
    link::waitEvents(200);
    send(protocol::getHw());
    link::waitEvents(200);
    send(protocol::blVer());
    link::waitEvents(200);
    send(protocol::ver());
}

void masterDlg::refreshFields()
{
    ui->snEdit->setText(snText);
    ui->hwEdit->setText(hwText);
    ui->blEdit->setText(blText);
    ui->fwEdit->setText(fwText);
}

void masterDlg::updateSettings()
{
    // The values checked are the values sent: a reply handled during the
    // waits below may rewrite the fields.
    const QString hw = ui->hwEdit->text();
    const QString sn = ui->snEdit->text();
    if (typedNumber(hw) > maxHardwareVersion) {
        QMessageBox::warning(this, tr("Error"), tr("HW version should be <255"), QMessageBox::Ok);
        return;
    }
    const int number = typedNumber(sn);
    // 14999 is refused; 15000 and 65535 are accepted.
    if (number > maxSerialNumber || number < minSerialNumber) {
        QMessageBox::warning(this, tr("Error"), tr("SN wersion should be in range 15000-65535"), QMessageBox::Ok);
        return;
    }
    // The typed text is sent, not the number parsed from it.
    send(protocol::setSn(sn));
    link::waitEvents(10);
    send(protocol::setHw(hw));
    link::waitEvents(10);
    // Hidden only after both writes; a refused value leaves the dialog open for correction.
    hide();
}
