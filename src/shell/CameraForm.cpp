/*
 * Shows a camera's live picture and keeps one frame when the button is pressed. A timer makes
 * UpdatePreview copy the feed's latest frame into shown_, and Capture copies that to snapshot_
 * before accepting the dialog. The feed is held by reference, so it must outlive the preview,
 * which ends in done().
 */
#include "shell/CameraForm.h"

#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QTimer>
#include <QToolButton>

#include "core/AppIdentity.h"
#include "shell/AppResources.h"

namespace kalv::shell {

namespace {

// QColor ignores the alpha byte of a QRgb, so the colour is opaque although none is given here.
constexpr QRgb kBackground = 0x333333;  // dark grey behind the picture

// A camera drawn in light grey: body, lens and viewfinder.
QIcon CameraIcon() {
    QPixmap picture(48, 48);
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0xdd, 0xdd, 0xdd));
    painter.drawRoundedRect(QRectF(4, 14, 40, 26), 5, 5);
    painter.drawRect(QRectF(16, 9, 16, 6));
    painter.setBrush(QColor(kBackground));
    painter.drawEllipse(QPointF(24, 27), 9, 9);
    painter.setBrush(QColor(0xdd, 0xdd, 0xdd));
    painter.drawEllipse(QPointF(24, 27), 5, 5);
    return QIcon(picture);
}

}  // namespace

TCameraForm::TCameraForm(const server::ICameraFeed& feed)
    : QDialog(nullptr, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                           Qt::WindowStaysOnTopHint | Qt::MSWindowsFixedSizeDialogHint),
      feed_(feed),
      image_(new QLabel(this)),
      captureButton_(new QToolButton(this)),
      previewTimer_(new QTimer(this)) {
    setObjectName("CameraForm");
    setWindowTitle(QString::fromStdString(ProductName()));
    setWindowIcon(ResourceIcon(kResKalvIcon));
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, QColor(kBackground));
    setPalette(palette);

    const int width = feed.FrameWidth();
    const int height = feed.FrameHeight();
    image_->setGeometry(0, 0, width, height);
    image_->setAlignment(Qt::AlignCenter);

    captureButton_->setObjectName("CaptureButton");
    captureButton_->setAccessibleName("Capture");
    captureButton_->setAutoRaise(true);
    captureButton_->setIcon(CameraIcon());
    captureButton_->setIconSize(QSize(48, 48));
    // Centred under the picture: for a frame 640 wide, x is 320 - 32 = 288.
    captureButton_->setGeometry(width / 2 - kCameraButtonSize / 2, height, kCameraButtonSize, kCameraButtonSize);
    connect(captureButton_, &QToolButton::clicked, this, &TCameraForm::Capture);

    setFixedSize(width, height + kCameraButtonSize);
    connect(previewTimer_, &QTimer::timeout, this, &TCameraForm::UpdatePreview);
    previewTimer_->start(kCameraPreviewIntervalMs);
    // Called once directly, so that a frame already available shows without waiting for the first
    // tick.
    UpdatePreview();
}

void TCameraForm::UpdatePreview() {
    // Without a frame the label keeps what it showed before.
    if (!feed_.LatestFrame(shown_)) return;
    // The image refers to shown_'s bytes without copying them. The line length is passed because
    // QImage would otherwise assume lines padded to four bytes: 968 instead of 966 for a width of
    // 322.
    const QImage frame(reinterpret_cast<const uchar*>(shown_.bgr.data()), shown_.width, shown_.height,
                       shown_.width * 3, QImage::Format_BGR888);
    image_->setPixmap(QPixmap::fromImage(frame));
}

// The picture the user saw when pressing the button; the latest frame when
// the window has shown none yet. Without any frame the window stays open.
void TCameraForm::Capture() {
    if (shown_.bgr.empty() && !feed_.LatestFrame(shown_)) return;
    snapshot_ = shown_;
    accept();
}

void TCameraForm::done(int result) {
    // The button, reject() and the title bar's close button all end here, so the timer stops
    // before finished is emitted.
    previewTimer_->stop();
    QDialog::done(result);
}

}  // namespace kalv::shell
