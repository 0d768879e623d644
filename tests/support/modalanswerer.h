// Answers the program's modal boxes and input dialogs in tests: started with
// a list of answers, it looks every 20 ms for a dialog waiting for the
// operator and gives it the next answer, logging what the dialog said.
#pragma once

#include <QList>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

class ModalAnswerer : public QObject
{
    Q_OBJECT

public:
    struct Action
    {
        enum Kind { Click, EnterText, EnterInt, Reject, CancelProgress };
        Kind kind = Click;
        QMessageBox::StandardButton button = QMessageBox::Ok;
        QString text;
        int value = 0;
    };
    // A message box: press this button.
    static Action click(QMessageBox::StandardButton button = QMessageBox::Ok);
    // An input dialog: enter this, then OK.
    static Action enterText(const QString &text);
    static Action enterInt(int value);
    // An input dialog or a message box: Cancel (or the box's Escape button).
    static Action reject();
    // A progress dialog: its cancel button. Progress dialogs are left alone
    // unless this is the next answer.
    static Action cancelProgress();

    explicit ModalAnswerer(QObject *parent = nullptr);

    // Replaces the answers still to give and starts looking.
    void start(const QList<Action> &actions);
    void stop();
    bool isActive() const { return m_timer.isActive(); }

    // Answers not given yet.
    int remaining() const { return m_actions.size(); }
    // "Title|Text" of every dialog met (answered or not), in order.
    QStringList seen() const { return m_seen; }
    // "Title|Text" of the dialogs that came when no matching answer was next.
    QStringList unexpected() const { return m_unexpected; }
    void clearLog();

    // A box or input dialog without a matching answer is closed with Cancel
    // or Escape (the default), so that a test cannot hang in its exec(); or,
    // with false, left open for the test to see.
    void setCloseUnexpected(bool close) { m_closeUnexpected = close; }

signals:
    void answered(const QString &entry);

private:
    void look();
    bool answer(QWidget *dialog);
    static QString describe(QWidget *dialog);

    QTimer m_timer;
    QList<Action> m_actions;
    QStringList m_seen;
    QStringList m_unexpected;
    QList<QPointer<QWidget>> m_leftOpen;
    bool m_closeUnexpected = true;
};
