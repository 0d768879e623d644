/*
 * Answers modal dialogs from a timer that fires every 20 ms. start() stores a queue of Actions
 * made by the static factories and starts the timer. On each tick look() drops left-open dialogs
 * that have gone, gathers the waiting modal windows and passes the first message box or input
 * dialog it has not left open to answer(). answer() logs the dialog as "title|text" and uses the
 * front Action only when its kind fits that dialog type; otherwise it records the dialog as
 * unexpected and closes it or leaves it open. Progress dialogs are touched only when the front
 * Action is CancelProgress, and each tick handles at most one dialog.
 */
#include "modalanswerer.h"

#include <QAbstractButton>
#include <QApplication>
#include <QInputDialog>
#include <QProgressDialog>
#include <QPushButton>

#include <algorithm>

namespace {

// Only these two types count as waiting for the operator; progress dialogs are left to the
// CancelProgress path in look().
bool isOperatorDialog(const QWidget *w)
{
    return qobject_cast<const QMessageBox *>(w) || qobject_cast<const QInputDialog *>(w);
}

// The windows that wait for the operator: the active modal one first, then
// any other visible modal window (a window-modal box is not always "active").
QList<QWidget *> waitingWindows()
{
    // The active modal widget comes first, so it is answered before any other modal top-level
    // window.
    QList<QWidget *> windows;
    if (QWidget *modal = QApplication::activeModalWidget())
        windows.append(modal);
    const QList<QWidget *> topLevels = QApplication::topLevelWidgets();
    for (QWidget *w : topLevels) {
        // Hidden windows and non-modal ones are skipped, and the contains() check stops the active
        // modal window from being listed twice.
        if (w->isVisible() && w->windowModality() != Qt::NonModal && !windows.contains(w))
            windows.append(w);
    }
    return windows;
}

} // namespace

// The factories fill in only the field their kind uses; the other fields keep the defaults from
// the Action struct.
ModalAnswerer::Action ModalAnswerer::click(QMessageBox::StandardButton button)
{
    Action action;
    action.kind = Action::Click;
    action.button = button;
    return action;
}

ModalAnswerer::Action ModalAnswerer::enterText(const QString &text)
{
    Action action;
    action.kind = Action::EnterText;
    action.text = text;
    return action;
}

ModalAnswerer::Action ModalAnswerer::enterInt(int value)
{
    Action action;
    action.kind = Action::EnterInt;
    action.value = value;
    return action;
}

ModalAnswerer::Action ModalAnswerer::reject()
{
    Action action;
    action.kind = Action::Reject;
    return action;
}

ModalAnswerer::Action ModalAnswerer::cancelProgress()
{
    Action action;
    action.kind = Action::CancelProgress;
    return action;
}

ModalAnswerer::ModalAnswerer(QObject *parent)
    : QObject(parent)
    , m_timer(this)
{
    // A tick every 20 ms keeps a test's exec() waits short without flooding the event loop; look()
    // runs on every timeout until stop().
    m_timer.setInterval(20);
    connect(&m_timer, &QTimer::timeout, this, &ModalAnswerer::look);
}

// Answers not yet used are discarded, not appended to, and the timer restarts even if it was
// already running.
void ModalAnswerer::start(const QList<Action> &actions)
{
    m_actions = actions;
    m_timer.start();
}

void ModalAnswerer::stop()
{
    m_timer.stop();
}

void ModalAnswerer::clearLog()
{
    // Only the logs are cleared; the queued answers and the list of dialogs left open stay as they
    // are.
    m_seen.clear();
    m_unexpected.clear();
}

QString ModalAnswerer::describe(QWidget *dialog)
{
    QString text;
    if (auto *box = qobject_cast<QMessageBox *>(dialog))
        text = box->text();
    else if (auto *input = qobject_cast<QInputDialog *>(dialog))
        text = input->labelText();
    else if (auto *progress = qobject_cast<QProgressDialog *>(dialog))
        text = progress->labelText();
    // An empty text still gives "Title|", so every entry holds exactly the separator the tests
    // split or compare on.
    return dialog->windowTitle() + QLatin1Char('|') + text;
}

void ModalAnswerer::look()
{
    // Forget the dialogs that were left open once they have gone, so that a
    // dialog object shown again is logged again.
    m_leftOpen.erase(std::remove_if(m_leftOpen.begin(), m_leftOpen.end(),
                                    [](const QPointer<QWidget> &w) { return !w || !w->isVisible(); }),
                     m_leftOpen.end());

    // Built once per tick, so the progress scan below sees the same windows as the dialog scan.
    const QList<QWidget *> windows = waitingWindows();
    for (QWidget *w : windows) {
        // A dialog left open without an answer is skipped here, so it is not logged again on every
        // tick while it stays up.
        if (isOperatorDialog(w) && !m_leftOpen.contains(w)) {
            answer(w);
            return; // one answer per look: the next dialog may depend on it
        }
    }
    // A progress dialog is cancelled only when CancelProgress is the very next answer; with any
    // other answer first it keeps running.
    if (m_actions.isEmpty() || m_actions.constFirst().kind != Action::CancelProgress)
        return;
    for (QWidget *w : windows) {
        if (auto *progress = qobject_cast<QProgressDialog *>(w)) {
            const QString entry = describe(progress);
            m_seen.append(entry);
            // The answer is used before the click, because clicking can run code that shows the
            // next dialog during this same call.
            m_actions.removeFirst();
            // The button, as the operator presses it: cancel() alone hides
            // the dialog without emitting canceled().
            if (auto *button = progress->findChild<QPushButton *>())
                button->click();
            else
                progress->cancel();
            emit answered(entry);
            return;
        }
    }
}

bool ModalAnswerer::answer(QWidget *dialog)
{
    const QString entry = describe(dialog);
    m_seen.append(entry);
    // At most one of these casts succeeds, and the type decides which Action kinds can apply:
    // Click only to a box, text and numbers only to an input dialog.
    auto *box = qobject_cast<QMessageBox *>(dialog);
    auto *input = qobject_cast<QInputDialog *>(dialog);

    bool done = false;
    if (!m_actions.isEmpty()) {
        // The front answer is copied and removed only once it has been used, so an answer that
        // does not fit stays queued for a later dialog.
        const Action action = m_actions.constFirst();
        if (box && action.kind == Action::Click) {
            // A box without the requested button is not answered: done stays false and the dialog
            // falls through to the unexpected path.
            if (QAbstractButton *button = box->button(action.button)) {
                button->click(); // accept() would report NoButton to the caller
                done = true;
            }
        } else if (box && action.kind == Action::Reject) {
            // The escape button is clicked so the box returns that button's code; without one,
            // reject() closes it anyway.
            if (QAbstractButton *escape = box->escapeButton())
                escape->click();
            else
                box->reject();
            done = true;
        } else if (input && action.kind == Action::EnterText) {
            input->setTextValue(action.text);
            input->accept();
            done = true;
        } else if (input && action.kind == Action::EnterInt) {
            input->setIntValue(action.value);
            input->accept();
            done = true;
        } else if (input && action.kind == Action::Reject) {
            input->reject();
            done = true;
        }
        if (done)
            m_actions.removeFirst();
    }
    if (done) {
        emit answered(entry);
        return true;
    }

    // An unexpected dialog is still listed in m_seen, so seen() keeps every dialog met in order
    // and unexpected() is a subset of it.
    m_unexpected.append(entry);
    // A dialog left open is remembered by a QPointer, so it can be removed from the list once it
    // has been destroyed or hidden.
    if (!m_closeUnexpected) {
        m_leftOpen.append(dialog);
        return false;
    }
    // Here the box's escape button is clicked or the dialog is rejected; other widgets are left as
    // they are, and the answer is still reported as not given.
    if (box && box->escapeButton())
        box->escapeButton()->click();
    else if (auto *d = qobject_cast<QDialog *>(dialog))
        d->reject();
    return false;
}
