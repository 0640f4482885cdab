// The main window's side of the image panel: where the panel sits, what showing it
// does, the picture it converts for Download, and the files dropped on the window.

#include "FormMain.h"
#include "ImagePanel.h"

#include <QIODevice>

QWidget* TFormZelkLoader::CreateImagePanel()
{
    // The panel puts itself in its start state (small model, no padding).
    m_imagePanel = new ImagePanel(this);
    connect(m_imagePanel, &ImagePanel::ErrorRaised, this, &TFormZelkLoader::Report);
    // Download in image mode waits for a picture.
    connect(m_imagePanel, &ImagePanel::PictureChanged, this, &TFormZelkLoader::UpdateCommands);
    return m_imagePanel;
}

void TFormZelkLoader::ImagePanelShown()
{
    m_imagePanel->SelectLargeModel();
}

void TFormZelkLoader::ConvertImageToGCI(QIODevice& out)
{
    m_imagePanel->ConvertImageToGCI(out);
}

void TFormZelkLoader::WMDropFiles(const QStringList& paths)
{
    m_imagePanel->WMDropFiles(paths);
}
