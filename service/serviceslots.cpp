// The operator's service functions: about box, device name, restart,
// free-form command and the hidden hardware dialog.
#include "app/devur_uz232.h"

#include "app/clickablelabel.h"
#include "app/maker.h"
#include "link/protocol.h"
#include "service/masterdlg.h"

#include <QInputDialog>
#include <QMessageBox>
#include <QRegularExpression>

namespace {
// The longest name the device takes.
constexpr int maxNameLength = 7;

// The compiler's build date as "Jan 22 2020" (one blank before a one-digit day).
QString buildDate()
{
    return QString::fromLatin1(__DATE__).simplified();
}
} // namespace

void Devur_UZ232::about()
{
    // Queries spaced by waits; the box below is built from the fields as they stand after them.
    sendCommand(protocol::getSn());
    waitMs(200);
    sendCommand(protocol::getHw());
    waitMs(300);
    sendCommand(protocol::getDist());
    // An empty hardware version means no reply came; all four fields, the port name among them,
    // are then overwritten with "N/A" and stay so.
    if (hwVersion.isEmpty()) {
        const QString na = QStringLiteral("N/A");
        portName = hwVersion = fwVersion = serialNumber = na;
    }
    // Placeholders are filled in number order: %5 is the port, %6 the S/N.
    const QString text =
        QStringLiteral("<b>ZEKA RS-232 Lens Controller (for EF/EF-S Lens)</b><br>Version %1 (%2)<br><br>"
                       "Hardware version: %3<br>Firmware version: %4<br>S/N: %6<br>Serial Port: %5")
            .arg(QStringLiteral(VX40_VERSION), buildDate(), hwVersion.toHtmlEscaped(), fwVersion.toHtmlEscaped(),
                 portName.toHtmlEscaped(), serialNumber.toHtmlEscaped());
    // Every device value is HTML-escaped, since the box shows rich text.
    QMessageBox::about(this, tr("About"), text);
}

void Devur_UZ232::setName()
{
    bool accepted = false;
    QString name = QInputDialog::getText(this, tr("VX-40 Name"), tr("VX-40 Name"), QLineEdit::Normal, QString(),
                                         &accepted);
    // Checked before the accepted flag: an over-long name is cut to seven, e.g. "VX40-CAM1" to
    // "VX40-CA".
    if (name.size() > maxNameLength) {
        QMessageBox::information(this, tr("Name Error"), tr("VX-40 name should be not more than 7 symbols"),
                                 QMessageBox::Ok);
        name.truncate(maxNameLength);
    }
    if (!accepted)
        return;
    // An empty name is sent as seven blanks; deviceName then becomes empty after trimming.
    if (name.isEmpty())
        name = QString(maxNameLength, QLatin1Char(' '));
    sendCommand(protocol::setName(name));
    resumeKeepAlive();
    deviceName = name.trimmed();

    const QString shown = name.toUpper();
    static const QRegularExpression blank(QStringLiteral("^\\s+$"));
    // A name of only blanks shows the maker's domain instead of a name label.
    if (blank.match(shown).hasMatch())
        linkLabel->setText(app::makerDomain());
    else
        linkLabel->setText(QStringLiteral("LC Name: <b>%1<b>").arg(shown.toHtmlEscaped()));
}

void Devur_UZ232::getName()
{
    sendCommand(protocol::getName());
    resumeKeepAlive();
}

void Devur_UZ232::rebootDevice()
{
    sendCommand(protocol::reboot());
    waitMs(200);
    resumeKeepAlive();
}

void Devur_UZ232::sendAPIcommand()
{
    bool accepted = false;
    const QString typed = QInputDialog::getText(this, tr("API Command"), tr("CMD"), QLineEdit::Normal, QString(),
                                                &accepted);
    if (!accepted || typed.isEmpty())
        return;
    freeCommand(typed, Origin::Operator);
}

GestureResult Devur_UZ232::freeCommand(const QString &text, Origin origin)
{
    // Only remote requests need a connection; the operator's command is sent regardless.
    if (origin == Origin::Remote && !isConnected())
        return GestureResult::refused(QStringLiteral("not connected to a VX-40"));
    if (text.isEmpty())
        return GestureResult::refused(QStringLiteral("the command is empty"));
    sendCommand(protocol::freeCommand(text));
    waitMs(20);
    return GestureResult::done();
}

void Devur_UZ232::showMasterDialog()
{
    // Without the dialog, nothing is queried or shown.
    if (!masterDialog)
        return;
    masterDialog->queryDevice();
    masterDialog->show();
}
