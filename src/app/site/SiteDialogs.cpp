/*
 * Builds two dialogs in code: one asks for a typed device count before a factory reset, the other
 * shows a transcript to read and copy. The reset dialog carries nothing out itself; it ends
 * accepted or rejected, and the caller acts on that. Its Reset button follows the entry field
 * through EntryChanged, which runs at each change of the text. Both constructors size the dialog
 * last, through FitOnScreen.
 */
#include "SiteDialogs.h"

#include "Fonts.h"

#include "load/CLoad.h"

#include <QApplication>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

namespace {

// A dialog as large as it wants, within the screen it opens on.
void FitOnScreen(QDialog& dialog, QSize wanted)
{
    if (const QScreen* screen = dialog.screen()) {
        // Nine tenths of the area free of taskbars leaves room for the window's frame. With 480
        // pixels of free height the limit is 432, so a wanted 460 x 520 becomes 460 x 432.
        const QSize room = screen->availableGeometry().size() * 9 / 10;
        wanted = wanted.boundedTo(room);
    }
    dialog.resize(wanted);
}

} // namespace

TFormSiteResetConfirm::TFormSiteResetConfirm(const QStringList& devices, QWidget* parent)
    : QDialog(parent), m_count(int(devices.size()))
{
    setObjectName(QStringLiteral("FormSiteResetConfirm"));
    setWindowTitle(QStringLiteral("Factory reset of %1 device%2").arg(m_count).arg(m_count == 1 ? "" : "s"));
    setFont(TahomaFont(11));
    setSizeGripEnabled(true);

    auto* question = new QLabel(CLoad::FactoryResetQuestionText, this);
    question->setObjectName(QStringLiteral("lblQuestion"));
    // Plain text keeps QLabel from guessing a format and reading characters of the question as
    // markup.
    question->setTextFormat(Qt::PlainText);
    question->setWordWrap(true);

    auto* listLabel = new QLabel(QStringLiteral("The devices to reset (%1):").arg(m_count), this);
    auto* list = new QPlainTextEdit(devices.join(QLatin1Char('\n')), this);
    list->setObjectName(QStringLiteral("mmoDevices"));
    list->setReadOnly(true);
    list->setAccessibleName(QStringLiteral("The devices to reset"));
    list->setLineWrapMode(QPlainTextEdit::NoWrap);
    listLabel->setBuddy(list);

    auto* countLabel = new QLabel(QStringLiteral("To reset them, type the number of devices (%1):").arg(m_count), this);
    countLabel->setWordWrap(true);
    m_edtCount = new QLineEdit(this);
    m_edtCount->setObjectName(QStringLiteral("edtCount"));
    m_edtCount->setAccessibleName(QStringLiteral("Number of devices to reset"));
    countLabel->setBuddy(m_edtCount);

    auto* buttons = new QDialogButtonBox(this);
    m_btnReset = buttons->addButton(QStringLiteral("Reset %1 device%2").arg(m_count).arg(m_count == 1 ? "" : "s"),
                                    QDialogButtonBox::DestructiveRole);
    m_btnReset->setObjectName(QStringLiteral("btnReset"));
    m_btnReset->setEnabled(false);
    // Without this the button would become the dialog's default while it has the focus. With
    // Cancel as the default, Enter in the count field cancels and never resets.
    m_btnReset->setAutoDefault(false);
    QPushButton* cancel = buttons->addButton(QDialogButtonBox::Cancel);
    cancel->setObjectName(QStringLiteral("btnCancel"));
    cancel->setDefault(true);
    // A button of the destructive role does not make the box emit accepted, so its click is
    // connected directly.
    connect(m_btnReset, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_edtCount, &QLineEdit::textChanged, this, &TFormSiteResetConfirm::EntryChanged);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(question);
    layout->addWidget(listLabel);
    layout->addWidget(list, 1);
    layout->addWidget(countLabel);
    layout->addWidget(m_edtCount);
    layout->addWidget(buttons);
    m_edtCount->setFocus();
    FitOnScreen(*this, QSize(460, 520));
}

void TFormSiteResetConfirm::EntryChanged()
{
    // The texts are compared, not the numbers: for 12 devices " 12 " passes, but "012" and "+12"
    // do not. Any later edit that breaks the match disables the button again.
    m_btnReset->setEnabled(m_edtCount->text().trimmed() == QString::number(m_count));
}

TFormSiteTranscript::TFormSiteTranscript(const QString& title, const QString& text, QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("FormSiteTranscript"));
    setWindowTitle(title);
    setFont(TahomaFont(11));
    setSizeGripEnabled(true);
    m_text = new QPlainTextEdit(text, this);
    m_text->setObjectName(QStringLiteral("mmoTranscript"));
    m_text->setReadOnly(true);
    m_text->setAccessibleName(title);
    // Set after setReadOnly, which replaces the interaction flags itself. Selection by keyboard
    // lets the text be read and marked without a mouse.
    m_text->setTextInteractionFlags(Qt::TextSelectableByKeyboard | Qt::TextSelectableByMouse);
    m_text->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    QPushButton* copy = buttons->addButton(QStringLiteral("&Copy"), QDialogButtonBox::ActionRole);
    copy->setObjectName(QStringLiteral("btnCopy"));
    // Copies the whole transcript, whatever part is selected, and leaves the dialog open.
    connect(copy, &QPushButton::clicked, this, [this] { QApplication::clipboard()->setText(Text()); });
    // Close has the reject role, so the box reports it as rejected.
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_text, 1);
    layout->addWidget(buttons);
    m_text->setFocus();
    FitOnScreen(*this, QSize(760, 480));
}

QString TFormSiteTranscript::Text() const
{
    return m_text->toPlainText();
}
