// The main window's side of the image panel: where the panel sits, what showing it
// does, the picture it converts for Download, and the files dropped on the window.

#include "FormMain.h"

#include "common/CException.h"

#include <QIODevice>
#include <QWidget>

QWidget* TFormZelkLoader::CreateImagePanel()
{
    auto* panel = new QWidget(this);
    panel->setObjectName(QStringLiteral("pnlImage"));
    panel->setMinimumSize(330, 420);
    return panel;
}

void TFormZelkLoader::ImagePanelShown() {}

void TFormZelkLoader::ConvertImageToGCI(QIODevice&)
{
    throw CException(QStringLiteral("FormMain: No picture is loaded."));
}

void TFormZelkLoader::WMDropFiles(const QStringList&) {}
