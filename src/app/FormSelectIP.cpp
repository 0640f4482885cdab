#include "FormSelectIP.h"

#include "Fonts.h"
#include "FormDiscoverZelk.h"
#include "IPv4Edit.h"

#include <QLabel>
#include <QPushButton>

#include <memory>

namespace {

QWidget* WhitePanel(QWidget* parent)
{
    auto* panel = new QWidget(parent);
    panel->setAutoFillBackground(true);
    QPalette palette = panel->palette();
    palette.setColor(QPalette::Window, Qt::white);
    palette.setColor(QPalette::WindowText, Qt::black);
    panel->setPalette(palette);
    return panel;
}

} // namespace

TFormSelectIP::TFormSelectIP(WorkerThread& worker, std::optional<QStringList> discoveryDestinations, QWidget* owner)
    : QDialog(owner, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::MSWindowsFixedSizeDialogHint),
      m_worker(worker), m_discoveryDestinations(std::move(discoveryDestinations))
{
    setObjectName(QStringLiteral("FormSelectIP"));
    setWindowTitle(QStringLiteral("Zelk IP Address"));
    setFont(TahomaFont(12));
    setFixedSize(434, 162);

    QWidget* pnlTop = WhitePanel(this);
    pnlTop->setObjectName(QStringLiteral("pnlTop"));
    pnlTop->setGeometry(0, 0, 434, 68);
    auto* lblNewIP = new QLabel(pnlTop);
    lblNewIP->setObjectName(QStringLiteral("lblNewIP"));
    lblNewIP->setTextFormat(Qt::PlainText);
    lblNewIP->setWordWrap(true);
    lblNewIP->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    lblNewIP->setText(QStringLiteral("Enter the Zelk IP Address or click Discover\n\nThe IP should be in the same "
                                     "network as the PC to ensure connectivity."));
    lblNewIP->setGeometry(8, 12, 434 - 16, 68 - 24);

    auto* lblNewIPPrompt = new QLabel(QStringLiteral("IP Address:"), this);
    lblNewIPPrompt->setObjectName(QStringLiteral("lblNewIPPrompt"));
    lblNewIPPrompt->move(24, 87);
    lblNewIPPrompt->adjustSize();

    m_edtIP = new IPv4Edit(this);
    m_edtIP->setObjectName(QStringLiteral("edtIP"));
    m_edtIP->setGeometry(101, 82, 150, 22);
    m_edtIP->setAccessibleName(QStringLiteral("IP Address"));
    lblNewIPPrompt->setBuddy(m_edtIP);

    auto* btnDiscover = new QPushButton(QStringLiteral("Discover"), this);
    btnDiscover->setObjectName(QStringLiteral("btnDiscover"));
    btnDiscover->setGeometry(296, 80, 75, 25);
    btnDiscover->setAutoDefault(false);

    QWidget* pnlBottom = new QWidget(this);
    pnlBottom->setObjectName(QStringLiteral("pnlBottom"));
    pnlBottom->setGeometry(0, 162 - 41, 434, 41);
    m_btnOK = new QPushButton(QStringLiteral("OK"), pnlBottom);
    m_btnOK->setObjectName(QStringLiteral("btnOK"));
    m_btnOK->setGeometry(263, 8, 75, 25);
    m_btnOK->setDefault(true);
    auto* btnCancel = new QPushButton(QStringLiteral("Cancel"), pnlBottom);
    btnCancel->setObjectName(QStringLiteral("btnCancel"));
    btnCancel->setGeometry(351, 8, 75, 25);
    btnCancel->setAutoDefault(false);

    setTabOrder(m_edtIP, btnDiscover);
    setTabOrder(btnDiscover, m_btnOK);
    setTabOrder(m_btnOK, btnCancel);

    // The address field always holds a whole address when OK is pressed.
    connect(m_edtIP, &QLineEdit::textChanged, this, [this] { m_btnOK->setEnabled(m_edtIP->hasAcceptableInput()); });
    connect(btnDiscover, &QPushButton::clicked, this, &TFormSelectIP::btnDiscoverClick);
    connect(m_btnOK, &QPushButton::clicked, this, &QDialog::accept);
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
}

void TFormSelectIP::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    m_edtIP->setFocus();
}

QString TFormSelectIP::GetIP() const
{
    return result() == QDialog::Accepted ? m_edtIP->text() : QString();
}

void TFormSelectIP::btnDiscoverClick()
{
    // A fresh dialog each time: it searches again as it opens.
    auto discover = std::make_unique<TFormDiscoverZelk>(m_worker, m_discoveryDestinations, this);
    if (discover->exec() == QDialog::Accepted && !discover->GetSelectedIP().isEmpty())
        m_edtIP->setText(discover->GetSelectedIP());
}
