// The "Inbox Wrapped" sheet and the export of a card as an image.

#include "Wrapped/Wrapped.h"

#include "Kit/Blur.h"
#include "Kit/Look.h"
#include "Model/Symbols.h"
#include "Wrapped/SheetParts.h"

#include "Records/OwnPool.h"

#include <QBuffer>
#include <QButtonGroup>
#include <QClipboard>
#include <QCoroFuture>
#include <QDir>
#include <QFileDialog>
#include <QGraphicsEffect>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace DuzaZiver {

using Velk::InboxStats;

// ---- export

namespace CardExport {

// Lays the view out, draws it at three pixels per point into a transparent buffer, and keeps the
// result only if some pixel has any alpha. An empty size, a failed allocation or an entirely clear
// drawing each give no image. For a 360 by 450 card the buffer is 1080 by 1350 pixels.
std::optional<QImage> image(QWidget &view)
{
    // An unshown view has no size of its own until it is laid out.
    view.ensurePolished();
    // Activating the layout gives the children their geometry, so the size read below is final.
    if (view.layout())
        view.layout()->activate();
    // A shown view keeps the size it has on screen; only a hidden one is sized from its hint and
    // limits.
    if (!view.isVisible())
        view.adjustSize();
    const QSize size = view.size();
    if (size.isEmpty())
        return std::nullopt;
    // A size too large to allocate leaves a null image, which the next check catches.
    QImage image(size * 3, QImage::Format_ARGB32_Premultiplied);
    if (image.isNull())
        return std::nullopt;
    // With ratio 3 the painter still works in points, so the view draws at its usual coordinates
    // and each point covers 3 by 3 pixels.
    image.setDevicePixelRatio(3);
    // The buffer starts with undefined contents. Clearing it leaves the corners outside a rounded
    // card clear, and lets the alpha scan below see only what the view drew.
    image.fill(Qt::transparent);
    // Without DrawWindowBackground only the view's own painting and its children go in, with no
    // filled window background.
    view.render(&image, {}, {}, QWidget::DrawChildren);
    // A view that drew nothing gives no image.
    for (int row = 0; row < image.height(); ++row) {
        // The format has 32 bits per pixel, so each scan line reads as QRgb values; the scan stops
        // at the first pixel with any alpha.
        const auto *pixels = reinterpret_cast<const QRgb *>(image.constScanLine(row));
        for (int column = 0; column < image.width(); ++column)
            if (qAlpha(pixels[column]) != 0)
                return image;
    }
    // Reached only when every pixel is fully transparent.
    return std::nullopt;
}

bool copy(QWidget &view)
{
    const std::optional<QImage> rendered = image(view);
    if (!rendered)
        return false;
    QClipboard *clipboard = QGuiApplication::clipboard();
    // Clearing first means an image left by an earlier copy cannot make a failed setImage look
    // like success.
    clipboard->clear();
    clipboard->setImage(*rendered);
    // The clipboard reports nothing: ask it what it holds now.
    return !clipboard->image().isNull();
}

// Encodes the same rendering as PNG in memory. Nothing comes back when there is no image or the
// encoder fails, and saveCard then opens no dialog.
std::optional<QByteArray> png(QWidget &view)
{
    const std::optional<QImage> rendered = image(view);
    if (!rendered)
        return std::nullopt;
    QByteArray bytes;
    QBuffer buffer(&bytes);
    if (!buffer.open(QIODevice::WriteOnly) || !rendered->save(&buffer, "PNG"))
        return std::nullopt;
    return bytes;
}

} // namespace CardExport

// ---- sheet parts shared with the clean-up sheet

QThreadPool &sheetReads()
{
    // A read holds the store, never a sheet.
    static Velk::OwnPool pool(std::max(2, QThread::idealThreadCount() / 2));
    // Built on the first call and shared by every caller after that. It uses half the ideal thread
    // count but never fewer than two: 8 gives 4, and 2 gives 2.
    return pool;
}

// Returns a label owned by parent, in the app font; a secondary one takes the palette's secondary
// colour for its text.
QLabel *sheetLabel(const QString &text, qreal points, QFont::Weight weight, QWidget *parent, bool secondary)
{
    auto *view = new QLabel(text, parent);
    view->setFont(Look::font(points, weight));
    if (secondary) {
        QPalette palette = view->palette();
        palette.setColor(QPalette::WindowText, Look::secondary(palette));
        view->setPalette(palette);
    }
    return view;
}

namespace {

// A soft shadow under an opaque view, blurred once for its outline: a drop
// shadow effect draws the view into a new picture and blurs it again on
// every repaint, which held up the sheet's frames for tens of milliseconds.
class CardShadow final : public QGraphicsEffect {
public:
    // opacity is the shadow's alpha from 0 to 1; radius is how far its blur reaches and down is
    // how far it sits below the view, both in points.
    CardShadow(qreal opacity, qreal radius, qreal down, QObject *parent)
        : QGraphicsEffect(parent), m_opacity(opacity), m_radius(radius), m_down(down)
    {
    }

    // Qt repaints and clips the effect to this box: the view, plus a copy moved down and widened
    // by the radius. A 360 by 450 view with radius 22 and down 10 gives the box from (-22, -12) to
    // (382, 482).
    QRectF boundingRectFor(const QRectF &rect) const override
    {
        return rect.united(rect.translated(0, m_down).adjusted(-m_radius, -m_radius, m_radius, m_radius));
    }

protected:
    // The shadow goes down first and the view over it, so only the part spreading past the view's
    // edges shows.
    void draw(QPainter *painter) override
    {
        const QRectF source = sourceBoundingRect(Qt::LogicalCoordinates);
        const qreal ratio = painter->device() ? painter->device()->devicePixelRatio() : 1.0;
        // Rebuilt only when no shadow exists yet, the view's size changed, or the device pixel
        // ratio changed (as when the window moves to another screen). Every other repaint reuses
        // the cached image.
        if (m_shadow.isNull() || m_outline != source.size() || m_shadow.devicePixelRatio() != ratio)
            makeShadow(source.size(), ratio);
        // The image carries the radius margin on every side, so it starts one radius up and left
        // of the view, then moves down by m_down.
        painter->drawImage(source.topLeft() + QPointF(-m_radius, -m_radius + m_down), m_shadow);
        drawSource(painter);
    }

private:
    // Draws the view into a small image, keeps only its coverage in black at m_opacity, blurs
    // that, and scales it back to full pixels.
    void makeShadow(const QSizeF &outline, qreal ratio)
    {
        // The view's outline (its corners), once: later repaints change what
        // is inside, not its shape. Blurred small and scaled up: a shadow
        // this soft loses nothing, and the sheet's first frame waits for it.
        QPoint offset;
        // NoPad gives the view's pixels alone, so their alpha marks its exact outline.
        const QPixmap view = sourcePixmap(Qt::LogicalCoordinates, &offset, QGraphicsEffect::NoPad);
        // A radius on each side leaves the blur room to spread.
        const QSizeF size = outline + QSizeF(2 * m_radius, 2 * m_radius);
        // The shrink is the radius in pixels over five, taken whole and at least one. With radius
        // 22 at ratio 2 it is 8, so a 404 by 494 point shadow is blurred at about 101 by 124
        // pixels.
        const qreal shrink = std::max(1.0, std::floor(m_radius * ratio / 5));
        QImage small((size * ratio / shrink).toSize(), QImage::Format_ARGB32_Premultiplied);
        small.fill(Qt::transparent);
        {
            QPainter p(&small);
            p.setRenderHint(QPainter::SmoothPixmapTransform);
            p.scale(ratio / shrink, ratio / shrink);
            p.drawPixmap(QRectF(QPointF(m_radius, m_radius), outline), view, QRectF(view.rect()));
            // SourceIn paints the fill only where the view left alpha, which gives its rounded
            // shape in black; opacity 0.22 makes alpha 56.
            p.setCompositionMode(QPainter::CompositionMode_SourceIn);
            p.fillRect(QRectF(QPointF(), size), QColor(0, 0, 0, int(255 * m_opacity)));
        }
        // Three box passes reach about as far as the radius.
        boxBlur(small, std::max(1, int(std::lround(m_radius * ratio / shrink / 3))));
        // Scaled back to full device pixels; setting the ratio then makes it paint at its size in
        // points.
        m_shadow = small.scaled((size * ratio).toSize(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        m_shadow.setDevicePixelRatio(ratio);
        m_outline = outline;
    }

    qreal m_opacity;
    qreal m_radius;
    qreal m_down;
    // The cached blurred shadow in device pixels, and the view size it was built for.
    QImage m_shadow;
    QSizeF m_outline;
};

} // namespace

// Returns a new parentless frame that owns both the card and the shadow effect; the caller places
// the frame and takes ownership of it.
QWidget *withShadow(QWidget *card, qreal opacity, qreal radius, qreal down)
{
    // On a frame of its own: an effect on the card would go into its image.
    auto *frame = new QWidget;
    // The frame is fixed at the card's size hint as it is now, and does not follow later changes
    // to the card's size.
    frame->setFixedSize(card->sizeHint());
    card->setParent(frame);
    frame->setGraphicsEffect(new CardShadow(opacity, radius, down, frame));
    return frame;
}

// When disabled, the fill is the accent at 45% alpha, written with HexArgb because name() alone
// drops the alpha.
QString accentButtonStyle(const QColor &accent)
{
    return QStringLiteral("QPushButton { background: %1; color: white; border: none; border-radius: 6px; padding: 7px; }"
                          "QPushButton:disabled { background: %2; }")
        .arg(accent.name(), Look::withAlpha(accent, 0.45).name(QColor::HexArgb));
}

namespace {

// A segmented picker: checkable buttons side by side, one checked. The
// platform style marks a checked button too faintly in the dark look, so
// the chosen one takes the accent.
QButtonGroup *segments(const QList<std::pair<QString, int>> &choices, int checked, const QColor &accent,
                       QWidget *parent, QVBoxLayout *into)
{
    // Unchecked buttons follow the palette; the checked one is filled with the accent and has
    // white text.
    const QString style = QStringLiteral("QPushButton { border: 1px solid palette(mid); background: palette(button); "
                                         "color: palette(button-text); padding: 4px 8px; }"
                                         "QPushButton:checked { border-color: %1; background: %1; color: white; }")
                              .arg(accent.name());
    // A button group is exclusive by default, so checking one button unchecks the others.
    auto *group = new QButtonGroup(parent);
    auto *row = new QHBoxLayout;
    row->setSpacing(0);
    // Each button's id is the choice's number, which idClicked hands back. When no id equals
    // checked, no button starts checked.
    for (const auto &[title, id] : choices) {
        auto *button = new QPushButton(title, parent);
        button->setStyleSheet(style);
        button->setCheckable(true);
        button->setChecked(id == checked);
        // Keeps the Return key in the dialog from pressing a segment.
        button->setAutoDefault(false);
        group->addButton(button, id);
        row->addWidget(button);
    }
    into->addLayout(row);
    return group;
}

} // namespace

// ---- the sheet

WrappedSheet::WrappedSheet(AppModel &model, QWidget *parent) : QDialog(parent), m_model(model)
{
    setObjectName(QStringLiteral("wrappedSheet"));
    setWindowTitle(QStringLiteral("Inbox Wrapped"));
    // The height is fixed; the width comes from the card area plus the 300-point panel.
    setFixedHeight(540);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);

    auto *cardArea = new QWidget(this);
    cardArea->setAutoFillBackground(true);
    QPalette areaPalette = cardArea->palette();
    areaPalette.setColor(QPalette::Window, Look::primaryAt(palette(), 0.04));
    cardArea->setPalette(areaPalette);
    auto *cardLayout = new QVBoxLayout(cardArea);
    cardLayout->setContentsMargins(32, 32, 32, 32);
    // The card starts with empty figures for the default period until the first load ends. It has
    // no parent until withShadow puts it in its frame.
    m_card = new WrappedCard(InboxStats(m_days), m_style, model.preferences());
    cardLayout->addWidget(withShadow(m_card, 0.22, 22, 10), 0, Qt::AlignCenter);
    row->addWidget(cardArea);

    auto *panel = new QWidget(this);
    panel->setFixedWidth(300);
    auto *controls = new QVBoxLayout(panel);
    controls->setContentsMargins(24, 24, 24, 24);
    controls->setSpacing(16);

    auto *titles = new QVBoxLayout;
    titles->setSpacing(4);
    titles->addWidget(sheetLabel(QStringLiteral("Inbox Wrapped"), 20, QFont::Bold, panel));
    QLabel *about = sheetLabel(QStringLiteral("Your inbox in numbers, worked out on this computer. The card shows totals "
                                         "only: no names, addresses or subjects."),
                          12, QFont::Normal, panel, true);
    about->setWordWrap(true);
    titles->addWidget(about);
    controls->addLayout(titles);

    auto *period = new QVBoxLayout;
    period->setSpacing(6);
    period->addWidget(sheetLabel(QStringLiteral("Period"), 11, QFont::Medium, panel, true));
    // The ids are day counts, so idClicked passes 7, 30 or 365 straight to setDays; m_days starts
    // at 30, so "30 days" starts checked.
    m_periods = segments({{QStringLiteral("7 days"), 7}, {QStringLiteral("30 days"), 30},
                          {QStringLiteral("12 months"), 365}},
                         m_days, Look::accent(model.preferences()), panel, period);
    controls->addLayout(period);
    connect(m_periods, &QButtonGroup::idClicked, this, &WrappedSheet::setDays);

    auto *styles = new QVBoxLayout;
    styles->setSpacing(6);
    styles->addWidget(sheetLabel(QStringLiteral("Style"), 11, QFont::Medium, panel, true));
    QList<std::pair<QString, int>> styleChoices;
    // Style ids are the enum's integer values, turned back into a CardStyle on click.
    for (const CardStyle style : Card::allStyles())
        styleChoices.append({Card::rawValue(style), int(style)});
    m_styles = segments(styleChoices, int(m_style), Look::accent(model.preferences()), panel, styles);
    controls->addLayout(styles);
    connect(m_styles, &QButtonGroup::idClicked, this, [this](int id) { setStyle(CardStyle(id)); });

    // While a query runs the card keeps its figures; only this moves.
    m_busy = new QProgressBar(panel);
    m_busy->setObjectName(QStringLiteral("busy"));
    // A range of 0 to 0 makes the bar an indeterminate busy indicator.
    m_busy->setRange(0, 0);
    m_busy->setTextVisible(false);
    m_busy->setMaximumHeight(4);
    controls->addWidget(m_busy);

    m_note = new QWidget(panel);
    auto *noteRow = new QHBoxLayout(m_note);
    noteRow->setContentsMargins(0, 0, 0, 0);
    noteRow->setSpacing(6);
    auto *noteIcon = new QLabel(m_note);
    noteIcon->setPixmap(Symbols::icon(QStringLiteral("info.circle"), Look::secondary(palette()), 12).pixmap(12, 12));
    noteIcon->setAlignment(Qt::AlignTop);
    noteRow->addWidget(noteIcon);
    m_noteText = sheetLabel(QString(), 11.5, QFont::Normal, m_note, true);
    m_noteText->setObjectName(QStringLiteral("note"));
    m_noteText->setWordWrap(true);
    noteRow->addWidget(m_noteText, 1);
    controls->addWidget(m_note);

    // The stretch pushes the error, the export buttons and Done to the bottom of the panel.
    controls->addStretch(1);

    m_saveError = sheetLabel(QString(), 11, QFont::Normal, panel);
    m_saveError->setObjectName(QStringLiteral("saveError"));
    m_saveError->setWordWrap(true);
    QPalette errorPalette = m_saveError->palette();
    errorPalette.setColor(QPalette::WindowText, QColor(0xD7, 0x3A, 0x2F));
    m_saveError->setPalette(errorPalette);
    m_saveError->hide();
    controls->addWidget(m_saveError);

    // The button's text and icon come from refresh, which switches them while "Copied" shows.
    m_copy = new QPushButton(panel);
    m_copy->setObjectName(QStringLiteral("copy"));
    m_copy->setAutoDefault(false);
    m_copy->setStyleSheet(accentButtonStyle(Look::accent(model.preferences())));
    connect(m_copy, &QPushButton::clicked, this, &WrappedSheet::copyCard);
    controls->addWidget(m_copy);
    m_save = new QPushButton(Symbols::icon(QStringLiteral("square.and.arrow.down"), Look::primary(palette())),
                             QStringLiteral("Save as PNG…"), panel);
    m_save->setObjectName(QStringLiteral("save"));
    m_save->setAutoDefault(false);
    connect(m_save, &QPushButton::clicked, this, &WrappedSheet::saveCard);
    controls->addWidget(m_save);

    auto *doneRow = new QHBoxLayout;
    doneRow->addStretch(1);
    auto *done = new QPushButton(QStringLiteral("Done"), panel);
    done->setAutoDefault(false);
    connect(done, &QPushButton::clicked, this, &QDialog::reject);
    doneRow->addWidget(done);
    controls->addLayout(doneRow);
    row->addWidget(panel);

    // Called last, because refresh touches the card, the bar, the note and the buttons, which all
    // exist only now.
    load();
}

// Picking the period already shown starts no query. Otherwise the picker is updated too, so a call
// from code keeps it in step.
void WrappedSheet::setDays(int days)
{
    if (days == m_days)
        return;
    m_days = days;
    if (QAbstractButton *button = m_periods->button(days))
        button->setChecked(true);
    load();
}

// A style change needs no query: the card repaints with the figures it already holds. Unlike
// setDays, this runs even when the style is unchanged.
void WrappedSheet::setStyle(CardStyle style)
{
    m_style = style;
    if (QAbstractButton *button = m_styles->button(int(style)))
        button->setChecked(true);
    refresh();
}

// Shows the loading state before the query starts. Each load takes a new ticket, so the result of
// every earlier run will be dropped.
void WrappedSheet::load()
{
    m_loading = true;
    refresh();
    emit loadStarted(m_days);
    // The returned task is not awaited: the coroutine runs until its co_await and finishes on its
    // own later.
    runLoad(++m_ticket, m_days);
}

// The query gets copies of the shared store, the day count and the current time, never the sheet,
// so it can finish after the sheet is gone. A query that throws gives empty figures for the
// period, so the sheet still leaves its loading state.
QCoro::Task<> WrappedSheet::runLoad(quint64 ticket, int days)
{
    // Cleared if the sheet is destroyed during the wait; the check after the await relies on it.
    const QPointer<WrappedSheet> self(this);
    const QDateTime now = m_model.now();
    QFuture<InboxStats> pending = readOnPool<InboxStats>([store = m_model.sharedStore(), days, now] {
        try {
            return store->stats(days, now);
        } catch (...) {
            return InboxStats(days);
        }
    });
    // The first load holds ticket 1. Picking 7 days and then 12 months gives runs with tickets 2
    // and 3; a 7-day result that arrives last meets ticket 3 and is dropped, and loading stays on
    // until the 12-month result arrives.
    const InboxStats stats = co_await pending;
    // The last period asked for wins.
    if (!self || ticket != m_ticket)
        co_return;
    m_loading = false;
    // The figures go in with the style current now, not the style from when the query began.
    m_card->setFigures(stats, m_style);
    refresh();
    emit loaded(days);
}

// Reapplies the held figures with the current style, then sets the bar, the note and the buttons
// from m_loading, m_copied and the stats. Every state change in the sheet ends here.
void WrappedSheet::refresh()
{
    m_card->setFigures(m_card->stats(), m_style);
    m_busy->setVisible(m_loading);
    const InboxStats &stats = m_card->stats();
    QString note;
    // No note shows while loading. An empty period wins over a missing reply time, so at most one
    // note shows.
    if (!m_loading && stats.received == 0)
        note = QStringLiteral("No mail in this period yet. The numbers fill in as your mail finishes downloading.");
    else if (!m_loading && !stats.medianReplyMinutes)
        note = QStringLiteral("Reply time shows once DuzaZiver has seen replies you sent in this period.");
    m_noteText->setText(note);
    m_note->setVisible(!note.isEmpty());
    m_copy->setText(m_copied ? QStringLiteral("Copied") : QStringLiteral("Copy as Image"));
    m_copy->setIcon(Symbols::icon(m_copied ? QStringLiteral("checkmark") : QStringLiteral("doc.on.doc"), Qt::white));
    // Export is off during a query, so whatever is copied or saved matches figures the card has
    // finished showing.
    m_copy->setEnabled(!m_loading);
    m_save->setEnabled(!m_loading);
}

// Exports a separate, unshown card built from the same figures and style, which lives only for
// this call. m_copied is false when the clipboard ended up without an image, so the button keeps
// its usual text.
void WrappedSheet::copyCard()
{
    if (m_loading)
        return;
    WrappedCard card(m_card->stats(), m_style, m_model.preferences());
    m_copied = CardExport::copy(card);
    refresh();
    // Each press has its own reset: the first one still ends at its time.
    QTimer::singleShot(m_copiedDelay, this, [this] {
        m_copied = false;
        refresh();
    });
}

// The PNG bytes are made at the press and captured by value, so the saved file keeps that look
// even if the style changes while the dialog is open.
void WrappedSheet::saveCard()
{
    if (m_loading)
        return;
    // Rendered first: without an image no dialog opens.
    WrappedCard card(m_card->stats(), m_style, m_model.preferences());
    const std::optional<QByteArray> png = CardExport::png(card);
    if (!png)
        return;
    auto *dialog = new QFileDialog(this, QStringLiteral("Save as PNG"));
    dialog->setObjectName(QStringLiteral("saveDialog"));
    // Deleting the dialog on close also clears m_saveDialog and ends the connection below.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // Modal to this window only; open() returns at once, and the chosen path arrives through
    // fileSelected.
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setNameFilter(QStringLiteral("PNG image (*.png)"));
    dialog->setDefaultSuffix(QStringLiteral("png"));
    // Starts in the Pictures folder with a suggested name; setDefaultSuffix adds ".png" to a name
    // given without a suffix.
    dialog->setDirectory(QStandardPaths::writableLocation(QStandardPaths::PicturesLocation));
    dialog->selectFile(QStringLiteral("Inbox Wrapped.png"));
    connect(dialog, &QFileDialog::fileSelected, this, [this, png = *png](const QString &path) {
        if (!path.isEmpty())
            write(png, path);
    });
    m_saveDialog = dialog;
    dialog->open();
}

// QSaveFile writes to a temporary file and replaces the target only on commit. A failed open or a
// short write skips the commit, and the target stays as it was.
void WrappedSheet::write(const QByteArray &png, const QString &path)
{
    // Written whole or not at all: a failed write keeps the file there.
    QSaveFile file(path);
    const bool ok = file.open(QIODevice::WriteOnly) && file.write(png) == png.size() && file.commit();
    // Success clears and hides any earlier error; failure shows the file's error text. Either way,
    // saved reports the path and the outcome.
    m_saveError->setText(ok ? QString() : QStringLiteral("The image could not be saved: ") + file.errorString());
    m_saveError->setVisible(!ok);
    emit saved(path, ok);
}

// Returns the sheet as a plain QDialog; the parent, if one is given, owns it.
QDialog *makeWrappedSheet(AppModel &model, QWidget *parent)
{
    return new WrappedSheet(model, parent);
}

} // namespace DuzaZiver
