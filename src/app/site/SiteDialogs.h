#pragma once

#include <QDialog>
#include <QStringList>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

// The confirmation of a factory reset of many devices: the reset's own question, the
// devices it would reset, and the number of devices typed to go on. Reset stays
// disabled until the number typed is exactly that of the devices.
class TFormSiteResetConfirm : public QDialog
{
    Q_OBJECT

public:
    // devices: one line each, as they are listed.
    TFormSiteResetConfirm(const QStringList& devices, QWidget* parent);

private:
    void EntryChanged();

    int m_count;
    QLineEdit* m_edtCount;
    QPushButton* m_btnReset;
};

// One device's transcript: what is known of it, its result, and every line its jobs
// reported in this window, with their times. Read-only, copyable.
class TFormSiteTranscript : public QDialog
{
    Q_OBJECT

public:
    TFormSiteTranscript(const QString& title, const QString& text, QWidget* parent);

    QString Text() const;

private:
    QPlainTextEdit* m_text;
};
