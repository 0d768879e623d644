/*
 * Lists the presets held in its own preset store (the same one the main window writes) and
 * summarises the one selected. Its owner calls refreshProfiles and then profileChanged, since a
 * refill does not summarise anything. Load only emits loadSetPoint with the selected name, and
 * leaves reading and applying the preset to whoever receives it; Delete removes the name from the
 * store itself. Closing the window hides it and emits notgonnaload.
 */
#include "presets/loadsettdlg.h"
#include "ui_loadsettdlg.h"

#include "platform/platform.h"
#include "presets/preset.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QMessageBox>
#include <QSettings>

loadSettDlg::loadSettDlg(QWidget *parent)
    : QDialog(parent)
    , ui(std::make_unique<Ui::loadSettingsDialog>())
    , store(platform::openPresetStore())
{
    ui->setupUi(this);
    // Stored values are shown as they are, never read as markup.
    ui->label->setTextFormat(Qt::PlainText);
    connectCombo();
}

loadSettDlg::~loadSettDlg() = default;

void loadSettDlg::connectCombo()
{
    comboConnection = connect(ui->comboBox, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
                              [this](int index) { profileChanged(ui->comboBox->itemText(index)); });
}

void loadSettDlg::updateButtons()
{
    // With an empty list, both buttons are disabled, so neither acts on an empty name.
    const bool any = ui->comboBox->count() > 0;
    ui->loadButton->setEnabled(any);
    ui->pushButton->setEnabled(any);
}

void loadSettDlg::refreshProfiles()
{
    // Cut while the list is refilled: otherwise clear() and each addItem would summarise an
    // intermediate selection.
    disconnect(comboConnection);
    ui->comboBox->clear();
    const QStringList names = store->allKeys();
    for (const QString &name : names)
        ui->comboBox->addItem(name);
    updateButtons();
    connectCombo();
    // The first stored name after the refill, or empty when the store holds none.
    currentProfile = ui->comboBox->currentText();
}

void loadSettDlg::profileChanged(QString name)
{
    // An empty list selects the empty name, which QSettings answers with an
    // invalid value instead of the default: it means no preset as well.
    const QString value =
        name.isEmpty() ? presets::absentValue() : store->value(name, presets::absentValue()).toString();
    ui->label->setText(presets::summary(value));
}

void loadSettDlg::loadSelected()
{
    emit loadSetPoint(ui->comboBox->currentText());
}

void loadSettDlg::deleteSelected()
{
    const QString name = ui->comboBox->currentText();
    if (name.isEmpty())
        return;   // an empty key would remove every preset
    QMessageBox question(QMessageBox::NoIcon, QString(),
                         tr("Are you sure you want to delete settings <b>%1</b>?").arg(name.toHtmlEscaped()),
                         QMessageBox::Yes | QMessageBox::No);
    question.setDefaultButton(QMessageBox::No);
    question.setWindowModality(Qt::WindowModal);
    if (question.exec() != QMessageBox::Yes)
        return;
    // Written through at once, as saving is.
    store->remove(name);
    store->sync();
    // Removing the current item moves the selection, which summarises the next preset; removing
    // the last one leaves index -1, whose empty text shows the absent summary.
    ui->comboBox->removeItem(ui->comboBox->currentIndex());
    updateButtons();
}

void loadSettDlg::closeEvent(QCloseEvent *event)
{
    // Hidden, not destroyed: the dialog is reused on the next open.
    hide();
    event->accept();
    emit notgonnaload();
}

void loadSettDlg::keyPressEvent(QKeyEvent *event)
{
    // Dropped here rather than passed to QDialog, whose handling of Escape would reject the
    // dialog.
    if (event->key() == Qt::Key_Escape)
        return;
    QDialog::keyPressEvent(event);
}
