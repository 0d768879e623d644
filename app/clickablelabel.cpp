/*
 * A label that emits clicked on every mouse press, whatever the button.
 */
#include "app/clickablelabel.h"

ClickableLabel::ClickableLabel(const QString &text, QWidget *parent)
    : QLabel(text, parent)
{
}

void ClickableLabel::mousePressEvent(QMouseEvent *)
{
    emit clicked();
}
