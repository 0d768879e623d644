#include "platform/portmessages.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFontMetrics>
#include <QGridLayout>
#include <QMessageBox>
#include <QSpacerItem>

namespace platform {

namespace {
QString tr(const char *text)
{
    return QCoreApplication::translate("Devur_UZ232", text);
}
} // namespace

void showSerialError(QWidget *parent)
{
    const QString title = tr("Serial port error");
    QMessageBox box(QMessageBox::Warning, title, QStringLiteral("Serial port error!"), QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText);
    box.setInformativeText(tr("The link to the VX-40 broke off. Check that the device is switched on and that "
                              "its cable and USB serial adapter are plugged in, then choose Connect to... in "
                              "the VX-40 Settings menu to connect again."));
    // A window manager draws the title in a font of its own, often larger
    // and bold, beside its buttons: room for three times the title in the
    // panel's small font keeps it whole.
    const int titleRoom = 3 * QFontMetrics(QApplication::font()).horizontalAdvance(title);
    if (auto *grid = qobject_cast<QGridLayout *>(box.layout()))
        grid->addItem(new QSpacerItem(titleRoom, 0, QSizePolicy::Minimum, QSizePolicy::Fixed), grid->rowCount(), 0,
                      1, grid->columnCount());
    box.exec();
}

QString connectingErrorCauses()
{
#ifdef Q_OS_WIN
    return QString();
#else
    return tr("<br><br>A serial line has no firewall here. Check that the VX-40 is switched on, that this is "
              "the port its cable or USB serial adapter is on, and that the cable is plugged in at both "
              "ends; then choose Connect to... again.");
#endif
}

} // namespace platform
