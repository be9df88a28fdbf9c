#include "Onboarding/OnboardingView.h"

#include "Kit/Blur.h"
#include "Model/AppModel.h"
#include "Model/Preferences.h"

#include "Records/Background.h"
#include "Records/OwnPool.h"

#include <QFontMetricsF>
#include <QFuture>
#include <QKeyEvent>
#include <QPainter>
#include <QThreadPool>
#include <QVariantAnimation>

#include <cmath>
#include <cstring>
#include <memory>

namespace DuzaZiver {

namespace {

// New pictures a frame of the tour may make, in ms of its 16: copying the
// backdrop and the pictures already made takes much of the rest.
constexpr double pictureBudgetMs = 5;

// Between two opaque pixels, f of 256 towards b.
inline quint32 between(quint32 a, quint32 b, uint f)
{
    const uint g = 256 - f;
    const quint32 rb = (((a & 0xFF00FF) * g + (b & 0xFF00FF) * f) >> 8) & 0xFF00FF;
    const quint32 ag = (((a >> 8) & 0xFF00FF) * g + ((b >> 8) & 0xFF00FF) * f) & 0xFF00FF00;
    return rb | ag;
}

// Bilinear from `small` to half the size of `out`, sample centres aligned
// and edges held, each result written to a square of four pixels of `out`:
// the field is so soft that doubling its pixels shows nothing, and a quarter
// of the pixels is a quarter of the work. By hand rather than by Qt's
// scaling, which hands its rows to a pool of threads.
void stretchDoubled(const QImage &small, QImage &out)
{
    const int sw = small.width(), sh = small.height();
    const int w = (out.width() + 1) / 2, h = (out.height() + 1) / 2;
    const auto place = [](int i, int from, int to, int &first, int &second, uint &weight) {
        const double at = std::clamp((i + 0.5) * from / to - 0.5, 0.0, double(from - 1));
        first = int(at);
        second = std::min(first + 1, from - 1);
        weight = uint(std::lround((at - first) * 256));
    };
    std::vector<int> left(static_cast<size_t>(w)), right(static_cast<size_t>(w));
    std::vector<uint> across(static_cast<size_t>(w));
    for (int x = 0; x < w; ++x)
        place(x, sw, w, left[size_t(x)], right[size_t(x)], across[size_t(x)]);
    // Each source row stretched once, then neighbouring rows mixed.
    std::vector<quint32> rows(static_cast<size_t>(sh) * static_cast<size_t>(w));
    for (int y = 0; y < sh; ++y) {
        const auto *in = reinterpret_cast<const quint32 *>(small.constScanLine(y));
        quint32 *row = &rows[size_t(y) * size_t(w)];
        for (int x = 0; x < w; ++x)
            row[x] = between(in[left[size_t(x)]], in[right[size_t(x)]], across[size_t(x)]);
    }
    const int fullWidth = out.width();
    for (int y = 0; y < h; ++y) {
        int top = 0, bottom = 0;
        uint down = 0;
        place(y, sh, h, top, bottom, down);
        const quint32 *a = &rows[size_t(top) * size_t(w)], *b = &rows[size_t(bottom) * size_t(w)];
        auto *line = reinterpret_cast<quint32 *>(out.scanLine(2 * y));
        for (int x = 0; x < w; ++x) {
            const quint32 value = between(a[x], b[x], down);
            line[2 * x] = value;
            if (2 * x + 1 < fullWidth)
                line[2 * x + 1] = value;
        }
        if (2 * y + 1 < out.height())
            std::memcpy(out.scanLine(2 * y + 1), line, size_t(fullWidth) * sizeof(quint32));
    }
}

// The backdrop: "#0C0C10" under three blobs, drawn at an eighth of the
// size, blurred there and stretched smoothly. Pure, so a worker thread can
// make it.
QImage backdropPicture(QSize pixels, qreal ratio, qreal step, double t, QColor accent)
{
    const QSizeF size = QSizeF(pixels) / ratio;
    const qreal side = std::min(size.width(), size.height());
    const QSize small(std::max(1, int(std::ceil(size.width() / 8))), std::max(1, int(std::ceil(size.height() / 8))));
    // Opaque from the start: blurring the blobs over a plain ground is the
    // same as laying the blurred blobs on it.
    QImage image(small, QImage::Format_RGB32);
    image.fill(colorFromHex(QStringLiteral("#0C0C10")));
    {
        QPainter q(&image);
        q.setRenderHint(QPainter::Antialiasing);
        q.scale(small.width() / size.width(), small.height() / size.height());
        q.setPen(Qt::NoPen);
        const QColor colors[3] = {accent, colorFromHex(QStringLiteral("#7C5CFF")), colorFromHex(QStringLiteral("#1E63FF"))};
        const auto centres = blobCentres(size, step, t);
        for (int i = 0; i < 3; ++i) {
            QColor c = colors[i];
            c.setAlphaF(0.34);
            q.setBrush(c);
            q.drawEllipse(centres[i], 0.26 * side, 0.26 * side);
        }
    }
    boxBlur(image, std::max(1, int(std::lround(0.16 * side / 8 / 2))));
    QImage picture(pixels, QImage::Format_RGB32);
    stretchDoubled(image, picture);
    picture.setDevicePixelRatio(ratio);
    return picture;
}

// Backdrop pictures are made here, one at a time.
QThreadPool &backdropPool()
{
    static Velk::OwnPool pool(1);
    return pool;
}

} // namespace

OnboardingView::OnboardingView(AppModel &model, std::function<void()> onFinish, QWidget *parent)
    : QGraphicsView(parent), m_model(model), m_onFinish(std::move(onFinish)), m_reduceMotion(reduceMotionWanted()),
      m_scene(new QGraphicsScene(this)), m_dotSpring(new SpringAnimation(0.4, 0.8, this)),
      m_rowSpring(new SpringAnimation(0.35, 0.8, this)), m_backdropEase(new QVariantAnimation(this))
{
    setObjectName(QStringLiteral("tour"));
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Smooth pictures are the items' own hint: on the view it would send
    // every copy of a kept drawing down Qt's slow path for scaled images.
    setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
    // The backdrop covers every pixel: no ground is painted under it.
    setBackgroundBrush(Qt::NoBrush);
    viewport()->setAutoFillBackground(false);
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
    setFocusPolicy(Qt::StrongFocus);
    // Items move every frame while steps change; an index would be rebuilt
    // for each move.
    m_scene->setItemIndexMethod(QGraphicsScene::NoIndex);
    setScene(m_scene);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // The tour is dark whatever the system says.
    QPalette dark = palette();
    dark.setColor(QPalette::WindowText, Qt::white);
    dark.setColor(QPalette::Text, Qt::white);
    setPalette(dark);

    // The backdrop: three blurred blobs, drawn small, blurred, scaled up.
    // Pictures are made on a worker thread, on the timeline's beat (at most
    // 30 times a second) and while the step's change eases; a frame only
    // copies the last one. The first, and one for a new size, are made
    // here, so the tour never shows a picture of the wrong size.
    m_backdrop = new PaintedItem(QSizeF(1100, 700), [this](QPainter &p, const QRectF &r) {
        const qreal ratio = p.device() ? p.device()->devicePixelRatioF() : 1.0;
        const QSize pixels = (r.size() * ratio).toSize();
        if (m_backdropImage.isNull() || m_backdropImage.size() != pixels) {
            m_backdropImage = backdropPicture(pixels, ratio, m_backdropStep, tourTime(m_model.engine().clock().now()),
                                              Tour::accent(m_model.preferences()));
        }
        p.drawImage(r.topLeft(), m_backdropImage);
    });
    m_backdrop->setLive(true);
    m_backdrop->setZValue(-10);
    m_scene->addItem(m_backdrop);
    connect(&m_backdropJob, &QFutureWatcher<QImage>::finished, this, &OnboardingView::takeBackdrop);
    if (!m_reduceMotion)
        (new Timeline(nullptr, 30, this, [this] { makeBackdrop(); }))->start();
    m_backdropStep = model.onboardingStep();
    m_backdropEase->setDuration(1200);
    m_backdropEase->setEasingCurve(Ease::inOut());
    connect(m_backdropEase, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) {
        m_backdropStep = v.toReal();
        makeBackdrop();
    });

    // The progress dots.
    m_dots = new PaintedItem(QSizeF(26 + 7 * 8 + 7 * 6, 4), [this](QPainter &p, const QRectF &r) {
        const int n = m_dotsTo;
        const qreal k = m_dotsProgress;
        const QColor accent = Tour::accent(m_model.preferences());
        qreal widths[8], total = 0;
        for (int i = 0; i < 8; ++i) {
            widths[i] = dotWidth(i, m_dotsFrom) + (dotWidth(i, n) - dotWidth(i, m_dotsFrom)) * k;
            total += widths[i];
        }
        total += 7 * 6;
        qreal x = r.center().x() - total / 2;
        p.setPen(Qt::NoPen);
        for (int i = 0; i < 8; ++i) {
            const auto colour = [&](int step) {
                return i == step ? accent : Tour::white(dotOpacity(i, step));
            };
            p.setBrush(Tour::mix(colour(m_dotsFrom), colour(n), k));
            p.drawRoundedRect(QRectF(x, 0, widths[i], 4), 2, 2);
            x += widths[i] + 6;
        }
    });
    m_dots->setZValue(5);
    m_scene->addItem(m_dots);
    connect(m_dotSpring, &SpringAnimation::valueChanged, this, [this](qreal k) {
        m_dotsProgress = k;
        m_dots->update();
    });

    // The buttons.
    m_back = new ButtonItem(QSizeF(40, 40), [](QPainter &p, const QRectF &r) {
        p.setPen(Qt::NoPen);
        p.setBrush(Tour::white(0.09));
        p.drawEllipse(r);
        p.setPen(QPen(Qt::white, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
        const QPointF c = r.center();
        p.drawPolyline(QPolygonF({c + QPointF(3, -6), c + QPointF(-3, 0), c + QPointF(3, 6)}));
    });
    m_back->setObjectName(QStringLiteral("back"));
    m_back->setZValue(5);
    m_scene->addItem(m_back);
    connect(m_back, &ButtonItem::clicked, this, &OnboardingView::back);

    m_primary = new ButtonItem(QSizeF(120, 40), [this](QPainter &p, const QRectF &r) {
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::white);
        p.drawRoundedRect(r, 20, 20);
        const QFont font = Tour::font(14, QFont::DemiBold);
        const QFont sign = Tour::font(11, QFont::Bold);
        const QString title = buttonTitle();
        const bool withSign = m_model.onboardingStep() >= 0 && m_model.onboardingStep() <= 6;
        const qreal tw = QFontMetricsF(font).horizontalAdvance(title);
        const qreal sw = withSign ? 8 + QFontMetricsF(sign).horizontalAdvance(QStringLiteral("↩")) : 0;
        qreal x = r.center().x() - (tw + sw) / 2;
        const QColor ink = colorFromHex(QStringLiteral("#16161A"));
        p.setFont(font);
        p.setPen(ink);
        p.drawText(QRectF(x, 0, tw + 1, r.height()), Qt::AlignLeft | Qt::AlignVCenter, title);
        if (withSign) {
            QColor faint = ink;
            faint.setAlphaF(0.45);
            p.setFont(sign);
            p.setPen(faint);
            p.drawText(QRectF(x + tw + 8, 0, sw, r.height()), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("↩"));
        }
        if (m_primary && m_primary->hasFocus()) {
            p.setPen(QPen(Tour::white(0.6), 2));
            p.setBrush(Qt::NoBrush);
            p.drawRoundedRect(r.adjusted(-3, -3, 3, 3), 23, 23);
        }
    });
    m_primary->setObjectName(QStringLiteral("primary"));
    m_primary->setZValue(5);
    m_scene->addItem(m_primary);
    connect(m_primary, &ButtonItem::clicked, this, &OnboardingView::advance);
    connect(m_rowSpring, &SpringAnimation::valueChanged, this, [this](qreal k) {
        const qreal backX = lerp(m_rowFrom.backX, m_rowTo.backX, k);
        const qreal primaryX = lerp(m_rowFrom.primaryX, m_rowTo.primaryX, k);
        m_primaryWidth = lerp(m_rowFrom.primaryWidth, m_rowTo.primaryWidth, k);
        m_backPresence = lerp(m_rowFrom.backPresence, m_rowTo.backPresence, k);
        const qreal y = m_scene->sceneRect().height() - 34 - 40;
        m_back->setPos(backX, y);
        m_back->setOpacity(std::clamp(m_backPresence, 0.0, 1.0));
        m_back->setScaleInMotion(1, std::max(0.00001, m_backPresence));
        m_back->setVisible(m_backPresence > 0.001 || m_backShown);
        m_primary->setSize(QSizeF(m_primaryWidth, 40));
        m_primary->setPos(primaryX, y);
    });

    // The primary button is dimmed, not the keys, while there is no account.
    connect(&model, &AppModel::accountsChanged, this, [this] { layoutControls(false); });
    // The sheet took the focus: give it back when it closes.
    connect(&model, &AppModel::showAddAccountChanged, this, [this] {
        if (!m_model.showAddAccount())
            setFocus();
    });
    connect(&model, &AppModel::onboardingStepChanged, this, [this] { showStep(true); });
    // Kept pictures hold the old accent.
    connect(&model.preferences(), &Preferences::changed, this, [this](const QString &key) {
        if (key != QLatin1String(PreferenceKey::themeAccent))
            return;
        for (QGraphicsItem *item : m_scene->items())
            if (auto *painted = qobject_cast<PaintedItem *>(item->toGraphicsObject()))
                painted->update();
        makeBackdrop();
    });
    showStep(false);
}

OnboardingView::~OnboardingView()
{
    // Items go before the view's animations and the model's signals.
    m_scene->clear();
}

qreal OnboardingView::lerp(qreal a, qreal b, qreal k) { return a + (b - a) * k; }

void OnboardingView::makeBackdrop()
{
    // One at a time: a change meanwhile is drawn when this one is in.
    if (m_backdropJob.isRunning()) {
        m_backdropAgain = true;
        return;
    }
    m_backdropAgain = false;
    const qreal ratio = viewport()->devicePixelRatioF();
    const QSize pixels = (m_backdrop->size() * ratio).toSize();
    if (pixels.isEmpty())
        return;
    const qreal step = m_backdropStep;
    const double t = tourTime(m_model.engine().clock().now());
    const QColor accent = Tour::accent(m_model.preferences());
    m_backdropJob.setFuture(Velk::inBackground(backdropPool(), [pixels, ratio, step, t, accent] {
        return backdropPicture(pixels, ratio, step, t, accent);
    }));
}

void OnboardingView::takeBackdrop()
{
    const QFuture<QImage> done = m_backdropJob.future();
    // A picture for a size the tour no longer has is dropped.
    if (done.resultCount() > 0 && done.result().size() == m_backdropImage.size()) {
        m_backdropImage = done.result();
        m_backdrop->update();
    }
    if (m_backdropAgain)
        makeBackdrop();
}

QString OnboardingView::buttonTitle() const
{
    const int step = m_model.onboardingStep();
    if (step == 0)
        return QStringLiteral("Get Started");
    if (step == 7)
        return QStringLiteral("Open My Inbox");
    return QStringLiteral("Continue");
}

qreal OnboardingView::scaleOfContent() const { return contentScale(viewport()->size()); }

void OnboardingView::advance()
{
    const int step = m_model.onboardingStep();
    if (step == 1 && m_model.accounts().isEmpty()) {
        m_model.setShowAddAccount(true);
        return;
    }
    if (step > 6) {
        if (m_onFinish)
            m_onFinish();
        return;
    }
    m_forward = true;
    m_model.setOnboardingStep(step + 1);
}

void OnboardingView::back()
{
    const int step = m_model.onboardingStep();
    if (step <= 0)
        return;
    m_forward = false;
    m_model.setOnboardingStep(step - 1);
}

QList<StepItem *> OnboardingView::leavingSteps() const
{
    QList<StepItem *> list;
    for (QGraphicsItem *item : m_scene->items())
        if (auto *step = dynamic_cast<StepItem *>(item); step && step != m_step && step->leaving())
            list.append(step);
    return list;
}

void OnboardingView::showStep(bool animated)
{
    const int number = m_model.onboardingStep();
    const int shown = number >= 0 && number <= 6 ? number : 7;
    if (m_step && m_shownStep == shown) {
        // Done shows for every step past the range; the dots and the
        // buttons still follow the number.
        if (number != m_dotsTo)
            followStepNumber(animated, number);
        return;
    }
    const qreal direction = m_forward ? 1 : -1;
    if (StepItem *old = m_step) {
        old->leave();
        old->setEnabled(false);
        auto *spring = new SpringAnimation(0.5, 0.86, old);
        spring->setRange(0, 1);
        connect(spring, &SpringAnimation::valueChanged, old, [this, old, direction](qreal k) {
            old->setOpacity(std::clamp(1 - k, 0.0, 1.0));
            old->slide = -46 * direction * k;
            place(old);
        });
        // Each leaving step goes at its own end.
        connect(spring, &QAbstractAnimation::finished, old, [this, old] {
            m_scene->removeItem(old);
            old->deleteLater();
        });
        spring->start();
    }
    m_shownStep = shown;
    StepItem *item = makeStep(shown, m_model, m_reduceMotion);
    m_step = item;
    m_scene->addItem(item);
    connect(item, &StepItem::resized, this, [this, item] { place(item); });
    if (animated) {
        item->setOpacity(0);
        item->slide = 46 * direction;
        item->transitionScale = 0.98;
        auto *spring = new SpringAnimation(0.5, 0.86, item);
        spring->setRange(0, 1);
        connect(spring, &SpringAnimation::valueChanged, item, [this, item, direction](qreal k) {
            item->setOpacity(std::clamp(k, 0.0, 1.0));
            item->slide = 46 * direction * (1 - k);
            item->transitionScale = 0.98 + 0.02 * k;
            place(item);
        });
        spring->start(QAbstractAnimation::DeleteWhenStopped);
    }
    place(item);
    item->arrive();
    if (!item->hasFocus() && hasFocus())
        m_scene->setFocusItem(nullptr);

    // Dots, backdrop and buttons follow.
    if (animated) {
        m_backdropEase->stop();
        m_backdropEase->setStartValue(m_backdropStep);
        m_backdropEase->setEndValue(qreal(shown));
        m_backdropEase->start();
    } else {
        m_backdropStep = shown;
    }
    followStepNumber(animated, number);
}

void OnboardingView::followStepNumber(bool animated, int number)
{
    if (animated) {
        m_dotsFrom = m_dotsTo;
        m_dotsTo = number;
        m_dotsProgress = 0;
        m_dotSpring->stop();
        m_dotSpring->setRange(0, 1);
        m_dotSpring->start();
    } else {
        m_dotsFrom = m_dotsTo = number;
        m_dotsProgress = 1;
    }
    m_dots->update();
    layoutControls(animated);
}

void OnboardingView::place(StepItem *item)
{
    const QRectF area = m_scene->sceneRect();
    const qreal top = 34 + 4 + 12;
    const qreal bottom = area.height() - 34 - 40 - 12;
    const QPointF centre(area.width() / 2, (top + bottom) / 2);
    const QSizeF size = item->size();
    item->setTransformOriginPoint(size.width() / 2, size.height() / 2);
    item->setScaleInMotion(scaleOfContent(), item->transitionScale);
    item->setPos(centre.x() - size.width() / 2 + item->slide, centre.y() - size.height() / 2);
}

void OnboardingView::layoutControls(bool animated)
{
    const int step = m_model.onboardingStep();
    m_backShown = step >= 1;
    m_primary->setEnabled(!(step == 1 && m_model.accounts().isEmpty()));
    m_primary->setOpacity(m_primary->isEnabled() ? 1 : 0.35);
    const QFont font = Tour::font(14, QFont::DemiBold);
    const bool withSign = step >= 0 && step <= 6;
    const qreal width = 52 + QFontMetricsF(font).horizontalAdvance(buttonTitle())
                        + (withSign ? 8 + QFontMetricsF(Tour::font(11, QFont::Bold)).horizontalAdvance(QStringLiteral("↩")) : 0);
    const qreal total = (m_backShown ? 40 + 12 : 0) + width;
    const qreal left = m_scene->sceneRect().width() / 2 - total / 2;
    Row to;
    to.backX = left;
    to.primaryX = m_backShown ? left + 52 : left;
    to.primaryWidth = std::ceil(width);
    to.backPresence = m_backShown ? 1 : 0;
    m_rowTo = to;
    m_rowFrom = {m_back->pos().x(), m_primary->pos().x(), m_primary->size().width(), m_backPresence};
    if (!animated)
        m_rowFrom = to;
    if (m_backShown)
        m_back->setVisible(true);
    m_rowSpring->stop();
    m_rowSpring->setRange(0, 1);
    if (animated) {
        m_rowSpring->start();
    } else {
        // Straight to the end.
        emit m_rowSpring->valueChanged(1);
    }
    m_primary->update();
}

void OnboardingView::resizeEvent(QResizeEvent *event)
{
    QGraphicsView::resizeEvent(event);
    const QSizeF size = viewport()->size();
    m_scene->setSceneRect(QRectF(QPointF(0, 0), size));
    m_backdrop->setSize(size);
    m_dots->setPos((size.width() - m_dots->size().width()) / 2, 34);
    for (QGraphicsItem *item : m_scene->items())
        if (auto *step = dynamic_cast<StepItem *>(item); step && !step->parentItem())
            place(step);
    layoutControls(false);
}

void OnboardingView::paintEvent(QPaintEvent *event)
{
    // A step's first pictures are many: spread over its first frames.
    PaintedItem::startFrame(pictureBudgetMs);
    QGraphicsView::paintEvent(event);
    if (PaintedItem::endFrame())
        QMetaObject::invokeMethod(viewport(), qOverload<>(&QWidget::update), Qt::QueuedConnection);
}

void OnboardingView::showEvent(QShowEvent *event)
{
    QGraphicsView::showEvent(event);
    setFocus();
}

// The scene would hand the arrows on to the scroll area, which eats them.
void OnboardingView::keyPressEvent(QKeyEvent *event)
{
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Right:
        advance();
        event->accept();
        return;
    case Qt::Key_Left:
        back();
        event->accept();
        return;
    default:
        break;
    }
    // The step's own keys, wherever the focus is inside the tour.
    if (m_step && m_step->takeKey(event)) {
        event->accept();
        return;
    }
    if (m_scene->focusItem()) {
        QCoreApplication::sendEvent(m_scene, event);
        return;
    }
    event->ignore();
}

} // namespace DuzaZiver
