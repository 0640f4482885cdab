/*
 * Lets the operator load a picture, choose the panel size and placement, see the composed result,
 * and save it or convert it for the device. A change of model, placement or padding ends in
 * RefreshPreview, which reads the controls through CurrentOptions, composes m_preview from
 * m_picture and updates the view, the info text and the save action. ConvertImageToGCI composes
 * from the same picture and options. A load replaces m_picture only after decoding has succeeded.
 * The handlers use the widgets unchecked, so BuildControls has to run before any of them.
 */
#include "ImagePanel.h"

#include "Messages.h"

#include "common/CException.h"
#include "common/OutputFile.h"
#include "common/ErrorAdvice.h"
#include "image/Gci.h"
#include "image/PanelSourcePicture.h"

#include <QAction>
#include <QAbstractItemView>
#include <QCheckBox>
#include <QCompleter>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QBuffer>
#include <QImageWriter>
#include <QLabel>
#include <QMessageBox>
#include <QMimeData>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QUrl>
#include <QVBoxLayout>

#include <tuple>

namespace {

const QString Where = QStringLiteral("ImagePanel: ");

// Width of the preview frame's border on each side.
constexpr int PreviewBorder = 2;

QString Named(const QString& path)
{
    return QStringLiteral("\"%1\"").arg(QDir::toNativeSeparators(path));
}

// The busy cursor while a picture is decoded, restored on every exit.
class BusyCursor
{
public:
    // Qt keeps override cursors on a stack, so each set needs exactly one restore. Copying is
    // deleted because a copy's destructor would take off a cursor it had not set.
    BusyCursor() { QGuiApplication::setOverrideCursor(Qt::WaitCursor); }
    ~BusyCursor() { QGuiApplication::restoreOverrideCursor(); }
    BusyCursor(const BusyCursor&) = delete;
    BusyCursor& operator=(const BusyCursor&) = delete;
};

QSlider* PaddingBar(const char* name)
{
    auto* bar = new QSlider(Qt::Horizontal);
    bar->setObjectName(QLatin1String(name));
    bar->setRange(0, MaxPanelPadding);
    bar->setTickInterval(5);
    bar->setTickPosition(QSlider::TicksBelow);
    bar->setPageStep(5);
    // The slider is not connected yet at this point, so setting it up composes nothing.
    bar->setValue(0);
    return bar;
}

} // namespace

// Draws the composed panel picture one pixel per panel pixel at its top-left
// corner; without a picture, the frame's own background shows.
class PreviewView : public QWidget
{
public:
    explicit PreviewView(QWidget* parent) : QWidget(parent) {}

    void SetPicture(const QImage& picture)
    {
        m_picture = picture;
        // The attribute promises Qt that paintEvent covers every pixel, and Qt then skips clearing
        // the background. That holds only for a picture of exactly the view's size; with no
        // picture or another size, old pixels could stay visible. If the view gets its new size
        // only later, the attribute is off and the cost is one background fill.
        setAttribute(Qt::WA_OpaquePaintEvent, !picture.isNull() && picture.size() == size());
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        if (m_picture.isNull())
            return;
        QPainter painter(this);
        painter.drawImage(0, 0, m_picture);
    }

private:
    QImage m_picture;
};

const QString ImagePanel::InstructionText =
    QStringLiteral("Drag and drop a file or use the Load button to load a file. Formats supported are\r\n"
                   "PNG and JPG. Limited stretch / scale / shrink is available. The image can be\r\n"
                   "centred if needed. When the preview is satisfactory, use the Download button\r\n"
                   "to save the image to the LCD Switch.");

const QString ImagePanel::OpenImageFilter = QStringLiteral("Image Files (*.bmp *.png *.jpg *.jpeg);;All Files (*)");

ImagePanel::ImagePanel(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("pnlImage"));
    // This must come first. It checks rbSmall before the signals are connected, so no handler has
    // run when it returns and the panel size is still 0 x 0; the call to rbDisplaySizeClick below
    // sets it.
    BuildControls();
    // The start state: small model, no padding.
    rbDisplaySizeClick();
    tbLeftRightChange();
}

// Nothing is deleted by hand: the widgets belong to their Qt parents, and dlgOpenImage to the
// window it was created with.
ImagePanel::~ImagePanel() = default;

void ImagePanel::BuildControls()
{
    // replace works in place, so it is applied to a copy of the constant.
    lblInstructions = new QLabel(QString(InstructionText).replace(QLatin1String("\r\n"), QLatin1String("\n")));
    lblInstructions->setObjectName(QStringLiteral("lblInstructions"));
    lblInstructions->setTextFormat(Qt::PlainText);

    btnLoad = new QPushButton(QStringLiteral("Load"));
    btnLoad->setObjectName(QStringLiteral("btnLoad"));

    grpModel = new QGroupBox(QStringLiteral("Select Display Model"));
    grpModel->setObjectName(QStringLiteral("grpModel"));
    rbSmall = new QRadioButton(QStringLiteral("3.5\" Display"));
    rbSmall->setObjectName(QStringLiteral("rbSmall"));
    rbSmall->setChecked(true);
    rbLarge = new QRadioButton(QStringLiteral("5.0\" Display"));
    rbLarge->setObjectName(QStringLiteral("rbLarge"));
    // The layout makes the group box the parent of its buttons. Radio buttons exclude only
    // siblings with the same parent, so the two group boxes keep the choice of model and the
    // choice of placement independent.
    auto* modelLayout = new QVBoxLayout(grpModel);
    modelLayout->addWidget(rbSmall);
    modelLayout->addWidget(rbLarge);

    grpOptions = new QGroupBox(QStringLiteral("Picture re-format options"));
    grpOptions->setObjectName(QStringLiteral("grpOptions"));
    rbAsis = new QRadioButton(QStringLiteral("As Is"));
    rbAsis->setObjectName(QStringLiteral("rbAsis"));
    rbAsis->setChecked(true);
    rbFitProportional = new QRadioButton(QStringLiteral("Fit Proportional"));
    rbFitProportional->setObjectName(QStringLiteral("rbFitProportional"));
    rbFitFully = new QRadioButton(QStringLiteral("Fit Fully"));
    rbFitFully->setObjectName(QStringLiteral("rbFitFully"));
    chkCentred = new QCheckBox(QStringLiteral("Centred"));
    chkCentred->setObjectName(QStringLiteral("chkCentred"));

    tbLeftRight = PaddingBar("tbLeftRight");
    tbTopBottom = PaddingBar("tbTopBottom");
    lblOffsLR = new QLabel(QStringLiteral("0"));
    lblOffsLR->setObjectName(QStringLiteral("lblOffsLR"));
    lblOffsTB = new QLabel(QStringLiteral("0"));
    lblOffsTB->setObjectName(QStringLiteral("lblOffsTB"));
    auto* lblLeftRight = new QLabel(QStringLiteral("Left/Right Padding:"));
    lblLeftRight->setObjectName(QStringLiteral("lblLeftRight"));
    lblLeftRight->setBuddy(tbLeftRight);
    auto* lblTopBottom = new QLabel(QStringLiteral("Top/Bottom Padding:"));
    lblTopBottom->setObjectName(QStringLiteral("lblTopBottom"));
    lblTopBottom->setBuddy(tbTopBottom);
    for (QLabel* number : {lblOffsLR, lblOffsTB}) {
        // Room for three digits from the start, so that the slider beside it does not change its
        // length when the number goes from 9 to 10 or from 99 to 100.
        number->setMinimumWidth(number->fontMetrics().horizontalAdvance(QStringLiteral("000")));
        number->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    }

    auto* optionsLayout = new QVBoxLayout(grpOptions);
    optionsLayout->addWidget(rbAsis);
    optionsLayout->addWidget(rbFitProportional);
    optionsLayout->addWidget(rbFitFully);
    optionsLayout->addWidget(chkCentred);
    for (auto [prompt, bar, number] :
         {std::tuple{lblLeftRight, tbLeftRight, lblOffsLR}, std::tuple{lblTopBottom, tbTopBottom, lblOffsTB}}) {
        optionsLayout->addWidget(prompt);
        auto* row = new QHBoxLayout;
        row->addWidget(bar, 1);
        row->addWidget(number);
        optionsLayout->addLayout(row);
    }

    auto* lblPreview = new QLabel(QStringLiteral("Preview"));
    lblPreview->setObjectName(QStringLiteral("lblPreview"));
    pnlPreview = new QFrame;
    pnlPreview->setObjectName(QStringLiteral("pnlPreview"));
    pnlPreview->setFrameStyle(QFrame::Box | QFrame::Plain);
    pnlPreview->setLineWidth(PreviewBorder);
    imgPreview = new PreviewView(pnlPreview);
    imgPreview->setObjectName(QStringLiteral("imgPreview"));
    auto* previewLayout = new QVBoxLayout(pnlPreview);
    // The frame's border already insets the layout. With no further margin, the view is exactly
    // the frame's size less PreviewBorder on each side, which one preview pixel per panel pixel
    // requires.
    previewLayout->setContentsMargins(0, 0, 0, 0);
    previewLayout->addWidget(imgPreview);

    mniSavePreview = new QAction(QStringLiteral("Save preview\u2026"), this);
    mniSavePreview->setObjectName(QStringLiteral("mniSavePreview"));
    // RefreshPreview enables it whenever there is a composed picture.
    mniSavePreview->setEnabled(false);
    mniSavePreview->setShortcut(QKeySequence::Save);
    // The shortcut works only while the panel or a control inside it has the focus, so the rest of
    // the window can use the same keys.
    mniSavePreview->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    // On the preview and on the rest of the panel, so the keyboard's menu key reaches
    // it from whichever control of the panel has the focus.
    imgPreview->addAction(mniSavePreview);
    imgPreview->setContextMenuPolicy(Qt::ActionsContextMenu);
    addAction(mniSavePreview);
    setContextMenuPolicy(Qt::ActionsContextMenu);

    lblPictureInfo = new QLabel;
    lblPictureInfo->setObjectName(QStringLiteral("lblPictureInfo"));
    lblPictureInfo->setTextFormat(Qt::PlainText);
    QFont small = lblPictureInfo->font();
    // A font sized in pixels reports a point size of -1; scaling that would ask for a negative
    // size, so such a font stays as it is.
    if (small.pointSizeF() > 0) {
        small.setPointSizeF(small.pointSizeF() * 0.85);
        lblPictureInfo->setFont(small);
    }

    auto* left = new QVBoxLayout;
    left->addWidget(btnLoad, 0, Qt::AlignLeft);
    left->addWidget(grpModel);
    left->addWidget(grpOptions);
    left->addStretch(1);
    auto* right = new QVBoxLayout;
    right->addWidget(lblPreview);
    right->addWidget(pnlPreview, 0, Qt::AlignLeft);
    right->addWidget(lblPictureInfo);
    right->addStretch(1);
    // Room left over (the instructions are wider than the small model's columns) goes
    // to the right, so the controls and the preview stay in place when the model changes.
    auto* columns = new QHBoxLayout;
    columns->addLayout(left);
    columns->addLayout(right);
    columns->addStretch(1);
    // Most widgets above were created without a parent; they become children of the panel when
    // their layouts join this one.
    auto* root = new QVBoxLayout(this);
    root->addWidget(lblInstructions);
    root->addLayout(columns, 1);

    connect(btnLoad, &QPushButton::clicked, this, &ImagePanel::btnLoadClick);
    // A radio button's handler runs when it becomes checked, by a click or by the
    // program, as the window's Image command relies on.
    const auto whenChecked = [this](QRadioButton* button, void (ImagePanel::*handler)()) {
        // Changing the choice toggles two buttons, one off and one on. Acting only on the one
        // switched on makes the handler run once per change instead of twice.
        connect(button, &QRadioButton::toggled, this, [this, handler](bool on) {
            if (on)
                (this->*handler)();
        });
    };
    whenChecked(rbSmall, &ImagePanel::rbDisplaySizeClick);
    whenChecked(rbLarge, &ImagePanel::rbDisplaySizeClick);
    whenChecked(rbAsis, &ImagePanel::rbAsisClick);
    whenChecked(rbFitProportional, &ImagePanel::rbFitProportionalClick);
    whenChecked(rbFitFully, &ImagePanel::rbFitFullyClick);
    connect(chkCentred, &QCheckBox::toggled, this, &ImagePanel::chkCentredClick);
    connect(tbLeftRight, &QSlider::valueChanged, this, &ImagePanel::tbLeftRightChange);
    connect(tbTopBottom, &QSlider::valueChanged, this, &ImagePanel::tbTopBottomChange);
    connect(mniSavePreview, &QAction::triggered, this, &ImagePanel::SavePreviewClick);
}

PanelImageOptions ImagePanel::CurrentOptions() const
{
    PanelImageOptions options;
    options.Width = m_panelWidth;
    options.Height = m_panelHeight;
    // Fit Proportional is the fallback: it is chosen whenever neither of the other two buttons is
    // checked.
    options.Mode = rbAsis->isChecked()       ? PlacementMode::AsIs
                   : rbFitFully->isChecked() ? PlacementMode::FitFully
                                             : PlacementMode::FitProportional;
    options.Centred = chkCentred->isChecked();
    options.LR = tbLeftRight->value();
    options.TB = tbTopBottom->value();
    return options;
}

void ImagePanel::SelectLargeModel()
{
    if (!rbLarge->isChecked())
        rbLarge->click();
}

void ImagePanel::ConvertImageToGCI(QIODevice& out) const
{
    // Composes again rather than writing m_preview, so that a missing picture or a failed
    // composition reaches the caller as an exception and not as a null image.
    WriteGCI(ComposePanelPicture(m_picture, CurrentOptions()), out);
}

void ImagePanel::LoadPicture(const QString& path)
{
    // Both steps finish in a local variable. If either throws, m_picture and the preview on screen
    // are still the previous ones.
    QImage picture = PreparePanelSource(LoadPanelSourcePicture(path));
    m_picture = std::move(picture);
    // Refreshed before the signal, so that receivers of PictureChanged already find the new
    // preview. A failed composition is reported from inside RefreshPreview and does not stop the
    // signal.
    RefreshPreview();
    emit PictureChanged();
}

void ImagePanel::SavePreview(const QString& path) const
{
    if (m_preview.isNull())
        throw CException(Where + QStringLiteral("There is no preview to save: no picture has been loaded."));
    // Encoded in memory first, so an encoding error is found before the file at the path is
    // touched.
    QBuffer png;
    png.open(QIODevice::WriteOnly);
    QImageWriter writer(&png, "png");
    if (!writer.write(m_preview))
        throw CException(
            Where + QStringLiteral("Saving the preview to %1 failed: %2.").arg(Named(path), writer.errorString()));
    // As every output file: written whole or not at all, a link at the path replaced,
    // never followed.
    try {
        WriteOutputFile(QStringLiteral("ImagePanel"), path, png.data());
    } catch (const CException&) {
        // The original error travels along as the cause, while the message names the operation and
        // the file.
        throw CException(Where + QStringLiteral("Saving the preview to %1 failed.").arg(Named(path)),
                         std::current_exception());
    }
}

QStringList ImagePanel::DroppedLocalFiles(const QMimeData* data)
{
    // Null data, or data without URLs, gives an empty list, which WMDropFiles ignores.
    QStringList files;
    if (!data || !data->hasUrls())
        return files;
    for (const QUrl& url : data->urls())
        if (url.isLocalFile())
            files.append(url.toLocalFile());
    return files;
}

void ImagePanel::btnLoadClick()
{
    // Created on the first Load and reused afterwards, so it keeps its state, such as the folder
    // last shown, between loads.
    if (!dlgOpenImage) {
        dlgOpenImage = new QFileDialog(window(), QString(), QString(), OpenImageFilter);
        dlgOpenImage->setObjectName(QStringLiteral("dlgOpenImage"));
        // Any name may be typed; one that names no file is answered below.
        dlgOpenImage->setFileMode(QFileDialog::AnyFile);
        dlgOpenImage->setAcceptMode(QFileDialog::AcceptOpen);
    }
    const int result = dlgOpenImage->exec();
    // The dialog is kept for the next Load; a name completion list still open when
    // Enter accepted a typed path would stay on the screen over the window, and take
    // the operator's next click, until then.
    for (QCompleter* completer : dlgOpenImage->findChildren<QCompleter*>())
        if (completer->popup())
            completer->popup()->hide();
    // Tested only after the completion lists are hidden, so a cancelled dialog leaves none open
    // either.
    if (result != QDialog::Accepted)
        return;
    const QStringList chosen = dlgOpenImage->selectedFiles();
    if (chosen.isEmpty())
        return;
    // isFile is false for a folder as well as for a missing path, so both get this message.
    // Whatever goes wrong with an existing file is reported through ErrorRaised instead.
    if (!QFileInfo(chosen.first()).isFile())
        ShowMessage(QStringLiteral("File does not exist."));
    else
        LoadReportingErrors(chosen.first());
}

void ImagePanel::rbDisplaySizeClick()
{
    // Serves both model buttons, so the size is taken from the button's state and not from which
    // signal arrived. The members have to be set before RefreshPreview, which reads them through
    // CurrentOptions.
    const QSize size = PanelSize(rbSmall->isChecked() ? DisplayModel::Small : DisplayModel::Large);
    m_panelWidth = size.width();
    m_panelHeight = size.height();
    // The fixed size includes the border: a 300 x 300 panel needs a frame of 304 x 304.
    pnlPreview->setFixedSize(size.grownBy({PreviewBorder, PreviewBorder, PreviewBorder, PreviewBorder}));
    RefreshPreview();
}

// The mode is not stored anywhere; this handler and the ones like it only trigger a refresh, which
// reads the buttons.
void ImagePanel::rbAsisClick()
{
    RefreshPreview();
}

void ImagePanel::rbFitProportionalClick()
{
    RefreshPreview();
}

void ImagePanel::rbFitFullyClick()
{
    RefreshPreview();
}

void ImagePanel::chkCentredClick()
{
    RefreshPreview();
}

// A slider reports each value while it is dragged, so the picture is composed again at every step
// and composition has to stay quick.
void ImagePanel::tbLeftRightChange()
{
    lblOffsLR->setText(QString::number(tbLeftRight->value()));
    RefreshPreview();
}

void ImagePanel::tbTopBottomChange()
{
    lblOffsTB->setText(QString::number(tbTopBottom->value()));
    RefreshPreview();
}

void ImagePanel::WMDropFiles(const QStringList& paths)
{
    if (paths.size() == 1)
        LoadReportingErrors(paths.first());
}

void ImagePanel::LoadReportingErrors(const QString& path)
{
    try {
        // Declared inside the try block, so the normal cursor is back before the catch block emits
        // the error and a message box may open.
        const BusyCursor busy;
        LoadPicture(path);
    } catch (...) {
        emit ErrorRaised(std::current_exception());
    }
}

void ImagePanel::SavePreviewClick()
{
    QFileDialog dialog(window(), QStringLiteral("Save preview"));
    dialog.setObjectName(QStringLiteral("dlgSavePreview"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setNameFilter(QStringLiteral("PNG Image (*.png)"));
    // Appended when the typed name has no extension: "front" becomes "front.png".
    dialog.setDefaultSuffix(QStringLiteral("png"));
    // With the 300 x 300 model the suggested name is panel-300x300.png.
    dialog.selectFile(QStringLiteral("panel-%1x%2.png").arg(m_panelWidth).arg(m_panelHeight));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return;
    try {
        SavePreview(dialog.selectedFiles().first());
    } catch (...) {
        emit ErrorRaised(std::current_exception());
    }
}

void ImagePanel::RefreshPreview()
{
    QString info = QStringLiteral("No picture loaded");
    // Cleared first, so that a composition that throws leaves no preview. The old picture would no
    // longer match the controls, and saving it would write something other than what they
    // describe.
    m_preview = QImage();
    if (!m_picture.isNull()) {
        try {
            // One set of options serves both calls, so the area in the text belongs to the picture
            // shown.
            const PanelImageOptions options = CurrentOptions();
            m_preview = ComposePanelPicture(m_picture, options);
            const QRect area = CoveredPanelArea(m_picture.size(), options);
            info = QStringLiteral("Picture: %1 \u00d7 %2").arg(m_picture.width()).arg(m_picture.height());
            // An area 200 wide and 150 high at x = 50, y = 75 reads "On the panel: 200 × 150 at
            // 50, 75".
            info += area.isEmpty() ? QStringLiteral("\nOn the panel: nothing")
                                   : QStringLiteral("\nOn the panel: %1 \u00d7 %2 at %3, %4")
                                         .arg(area.width())
                                         .arg(area.height())
                                         .arg(area.x())
                                         .arg(area.y());
        } catch (...) {
            // A picture is loaded here, so the initial "No picture loaded" would be wrong; the
            // text stays empty instead. Directly connected receivers of the signal run before the
            // updates below.
            info.clear();
            emit ErrorRaised(std::current_exception());
        }
    }
    // Reached on success, on failure and without a picture, so the view and the save action always
    // follow m_preview.
    imgPreview->SetPicture(m_preview);
    lblPictureInfo->setText(info);
    mniSavePreview->setEnabled(!m_preview.isNull());
}

void ImagePanel::ShowMessage(const QString& text)
{
    // As the program's other boxes: its title, a warning, and what to try.
    const QString hint = AdviceFor(ErrorKind::FileUnreadable).hint;
    QMessageBox box(QMessageBox::Warning, ProgramTitle, text + QStringLiteral("\n\n") + hint, QMessageBox::Ok,
                    window());
    box.setObjectName(QStringLiteral("FileDoesNotExist"));
    // Otherwise Qt guesses the format and could show text that looks like HTML as rich text.
    box.setTextFormat(Qt::PlainText);
    box.exec();
}
