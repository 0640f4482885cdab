#pragma once

#include "ExceptionMetaType.h"
#include "image/PanelComposition.h"

#include <QImage>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <exception>

class QAction;
class QCheckBox;
class QFileDialog;
class QFrame;
class QGroupBox;
class QIODevice;
class QLabel;
class QMimeData;
class QPushButton;
class QRadioButton;
class QSlider;
class PreviewView;

// The main window's image panel (pnlImage): the operator loads a picture, chooses
// the LCD panel model and how the picture is placed, and sees the panel picture
// exactly as it will be sent, one preview pixel per panel pixel. The Download
// command converts it with ConvertImageToGCI.
//
// "Save preview…" is in the panel's context menu (also on the keyboard's menu key) and
// on Ctrl+S.
//
// Errors of the operator's actions (Load, a drop, Save preview) leave through
// ErrorRaised, which the window routes to its exception reporter; they never leave
// a handler as an exception. The previous picture stays after a failed load.
class ImagePanel : public QWidget
{
    Q_OBJECT

public:
    explicit ImagePanel(QWidget* parent = nullptr);
    ~ImagePanel() override;

    // The operator's instructions, with their line breaks.
    static const QString InstructionText;
    // The filter of the Load dialog.
    static const QString OpenImageFilter;

    // The panel picture size of the chosen model (FPanelWidth, FPanelHeight).
    int PanelWidth() const { return m_panelWidth; }
    int PanelHeight() const { return m_panelHeight; }
    // The options as the controls give them now.
    PanelImageOptions CurrentOptions() const;

    bool HasPicture() const { return !m_picture.isNull(); }
    // The loaded picture (null before the first successful load).
    const QImage& Picture() const { return m_picture; }
    // The composed panel picture the preview shows (null without a picture).
    const QImage& PreviewPicture() const { return m_preview; }

    // Checks rbLarge unless it is checked already, as an operator's click does, so
    // that rbDisplaySizeClick sets the 300 x 300 panel. For showing the panel.
    void SelectLargeModel();

    // Composes the panel picture from the loaded picture, at full resolution, and
    // the controls' options, and writes its GCI stream at out's current position
    // (6 + 2·W·H bytes). Throws CException: "ComposePanelPicture: No picture has
    // been loaded." without a picture, or the stream's own error.
    void ConvertImageToGCI(QIODevice& out) const;

    // Loads a picture file in place of the current one. Throws CException with the
    // loader's reason (the file is missing, no picture, too large, damaged) and
    // then keeps the previous picture.
    void LoadPicture(const QString& path);

    // Writes the composed panel picture as a PNG file. Throws CException.
    void SavePreview(const QString& path) const;

    // The local files among dropped data, in their order (other URLs left out).
    static QStringList DroppedLocalFiles(const QMimeData* data);

public slots:
    // Handlers of the panel's controls, also called by the window at creation.
    void btnLoadClick();
    void rbDisplaySizeClick();
    void rbAsisClick();
    void rbFitProportionalClick();
    void rbFitFullyClick();
    void chkCentredClick();
    void tbLeftRightChange();
    void tbTopBottomChange();
    // Files dropped on the window: exactly one is loaded; several load nothing.
    void WMDropFiles(const QStringList& paths);

signals:
    // An operator's action failed; the error is a CException (or another
    // std::exception) to be shown by the exception reporter.
    void ErrorRaised(std::exception_ptr error);
    // A picture has been loaded in place of the previous one (or of none).
    void PictureChanged();

private:
    void BuildControls();
    // LoadPicture with its error sent through ErrorRaised.
    void LoadReportingErrors(const QString& path);
    void SavePreviewClick();
    // Composes the preview from the current picture and options and shows it.
    void RefreshPreview();
    void ShowMessage(const QString& text);

    QLabel* lblInstructions = nullptr;
    QPushButton* btnLoad = nullptr;
    QGroupBox* grpModel = nullptr;
    QRadioButton* rbSmall = nullptr;
    QRadioButton* rbLarge = nullptr;
    QGroupBox* grpOptions = nullptr;
    QRadioButton* rbAsis = nullptr;
    QRadioButton* rbFitProportional = nullptr;
    QRadioButton* rbFitFully = nullptr;
    QCheckBox* chkCentred = nullptr;
    QSlider* tbLeftRight = nullptr;
    QLabel* lblOffsLR = nullptr;
    QSlider* tbTopBottom = nullptr;
    QLabel* lblOffsTB = nullptr;
    QFrame* pnlPreview = nullptr;
    PreviewView* imgPreview = nullptr;
    QLabel* lblPictureInfo = nullptr;
    QAction* mniSavePreview = nullptr;
    QFileDialog* dlgOpenImage = nullptr;

    int m_panelWidth = 0;
    int m_panelHeight = 0;
    // The loaded picture, in a format composition reads in place.
    QImage m_picture;
    QImage m_preview;
};
