// The operator's boxes about a serial link that failed, with what to do
// about it on this platform.
#pragma once

#include <QString>

class QWidget;

namespace platform {

// "Serial port error!" (title "Serial port error"), with what to do about a
// link that broke off while in use: the cable or the USB serial adapter,
// then "Connect to...". Wide enough that a window manager need not shorten
// its title. Modal; returns when the operator closes it.
void showSerialError(QWidget *parent);

// What to add, as rich text, after "Check for conflicts with your firewall
// or antivirus software." when no VX-40 answered: the causes that apply to
// a serial line outside Windows (device switched off, wrong port, cable).
// Empty on Windows, where that advice is the whole text.
QString connectingErrorCauses();

} // namespace platform
