#include "Onboarding/StepItem.h"

#include "Assistant/Assistant.h"
#include "Kit/Blur.h"
#include "Model/AppModel.h"
#include "Model/Preferences.h"
#include "Model/Symbols.h"
#include "Desktop/SystemNotifier.h"
#include "Kit/Points.h"
#include "Kit/DrawnViews.h"
#include "Desktop/LoginItem.h"
#include "Store/Store.h"

#include <QFontMetricsF>
#include <QFuture>
#include <QKeyEvent>
#include <QPainter>
#include <QPromise>
#include <QSequentialAnimationGroup>
#include <QTextBoundaryFinder>
#include <QTextLayout>
#include <QtMath>
#include <QThreadPool>
#include <QVariantAnimation>

#include <qcoro/qcorofuture.h>

#include <cmath>

namespace DuzaZiver {

namespace {

using Velk::CancelToken;

// A spring from 0 to 1 that starts after `delay` and feeds `apply`.
void springAfter(QObject *owner, double delay, double response, double damping, std::function<void(qreal)> apply)
{
    auto *group = new QSequentialAnimationGroup(owner);
    group->addPause(int(std::lround(delay * 1000)));
    auto *spring = new SpringAnimation(response, damping);
    spring->setRange(0, 1);
    QObject::connect(spring, &SpringAnimation::valueChanged, owner, std::move(apply));
    group->addAnimation(spring);
    group->start(QAbstractAnimation::DeleteWhenStopped);
}

void easeAfter(QObject *owner, double delay, double duration, const QEasingCurve &curve, std::function<void(qreal)> apply)
{
    auto *group = new QSequentialAnimationGroup(owner);
    group->addPause(int(std::lround(delay * 1000)));
    auto *ease = new QVariantAnimation;
    ease->setDuration(int(std::lround(duration * 1000)));
    ease->setEasingCurve(curve);
    ease->setStartValue(0.0);
    ease->setEndValue(1.0);
    QObject::connect(ease, &QVariantAnimation::valueChanged, owner, [apply = std::move(apply)](const QVariant &v) { apply(v.toReal()); });
    group->addAnimation(ease);
    group->start(QAbstractAnimation::DeleteWhenStopped);
}

QColor withAlpha(QColor color, qreal alpha)
{
    color.setAlphaF(std::clamp(alpha, 0.0, 1.0));
    return color;
}

qreal lerp(qreal a, qreal b, qreal k) { return a + (b - a) * k; }

// Text drawn straight, left or centred in `rect`.
void text(QPainter &p, const QRectF &rect, const QString &words, const QFont &font, const QColor &color,
          Qt::Alignment alignment = Qt::AlignLeft | Qt::AlignVCenter)
{
    p.setFont(font);
    p.setPen(color);
    p.drawText(rect, int(alignment), words);
}

// ---- the few symbols, drawn

void drawEnvelope(QPainter &p, const QRectF &r, const QColor &color, qreal width = 2)
{
    p.setPen(QPen(color, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(r, 3, 3);
    QPainterPath flap;
    flap.moveTo(r.left() + 2, r.top() + 2);
    flap.lineTo(r.center().x(), r.center().y() + 1);
    flap.lineTo(r.right() - 2, r.top() + 2);
    p.drawPath(flap);
}

void drawLaptop(QPainter &p, const QRectF &r, const QColor &color)
{
    p.setPen(QPen(color, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    const QRectF screen(r.left() + r.width() * 0.12, r.top(), r.width() * 0.76, r.height() * 0.72);
    p.drawRoundedRect(screen, 2.5, 2.5);
    p.drawLine(QPointF(r.left(), r.bottom()), QPointF(r.right(), r.bottom()));
}

void drawServer(QPainter &p, const QRectF &r, const QColor &color)
{
    p.setPen(QPen(color, 2));
    p.setBrush(Qt::NoBrush);
    const qreal h = r.height() / 3;
    for (int i = 0; i < 3; ++i) {
        const QRectF unit(r.left(), r.top() + i * h + 1, r.width(), h - 2);
        p.drawRoundedRect(unit, 2, 2);
        p.setBrush(color);
        p.drawEllipse(QPointF(unit.right() - 5, unit.center().y()), 1.4, 1.4);
        p.setBrush(Qt::NoBrush);
    }
}

void drawCheckCircle(QPainter &p, const QRectF &r, const QColor &fill)
{
    p.drawPixmap(r.toRect(), Points::symbol(fill, QChar(0x2713), int(r.width()), p.device() ? p.device()->devicePixelRatioF() : 1.0));
}

QPainterPath capsule(const QRectF &r) { return Tour::rounded(r, r.height() / 2); }

// A small round button of the demo card: its title on a capsule.
qreal capsuleButton(QPainter &p, qreal right, qreal centreY, const QString &title, const QColor &fill)
{
    const QFont font = Tour::font(11.5, QFont::DemiBold);
    const qreal w = QFontMetricsF(font).horizontalAdvance(title) + 24;
    const QRectF r(right - w, centreY - 13, w, 26);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawPath(capsule(r));
    text(p, r, title, font, Qt::white, Qt::AlignCenter);
    return w;
}

} // namespace

// ---- StepItem

StepItem::StepItem(int step, AppModel &model, QGraphicsItem *parent)
    : PaintedItem(QSizeF(), {}, parent), m_model(model), m_step(step)
{
}

StepItem::~StepItem() { m_token->cancel(); }

void StepItem::arrive()
{
    if (m_title)
        m_title->show();
}

void StepItem::leave() { m_token->cancel(); }

Velk::EngineClock &StepItem::clock() const { return m_model.engine().clock(); }

double StepItem::now() const { return tourTime(clock().now()); }

QColor StepItem::accentColor() const { return Tour::accent(m_model.preferences()); }

void StepItem::stack(const QList<PaintedItem *> &items, qreal spacing)
{
    qreal width = 0, height = 0;
    for (PaintedItem *item : items) {
        width = std::max(width, item->size().width());
        height += item->size().height();
    }
    height += spacing * std::max<qsizetype>(0, items.size() - 1);
    setSize(QSizeF(width, height));
    qreal y = 0;
    for (PaintedItem *item : items) {
        item->setPos((width - item->size().width()) / 2, y);
        y += item->size().height() + spacing;
    }
    emit resized();
}

StepItem *makeStep(int step, AppModel &model, bool reduceMotion)
{
    switch (step) {
    case 0: return new WelcomeStep(model, reduceMotion);
    case 1: return new AccountsStep(model);
    case 2: return new PrivacyStep(model, reduceMotion);
    case 3: return new SplitStep(model);
    case 4: return new KeysStep(model);
    case 5: return new AIStep(model);
    case 6: return new AlertsStep(model);
    default: return new DoneStep(model);
    }
}

// ---- Welcome

WelcomeStep::WelcomeStep(AppModel &model, bool reduceMotion) : StepItem(0, model)
{
    m_ring = new PaintedItem(QSizeF(560, 250), [this](QPainter &p, const QRectF &r) {
        // The stage bounds the ring: before arrival it lies far outside.
        p.setClipRect(r);
        const double t = now();
        for (int i = 0; i < 14; ++i) {
            const Envelope e = envelopeAt(i, t, r.center(), m_spread);
            p.save();
            p.translate(e.centre);
            p.rotate(qRadiansToDegrees(e.rotation));
            Tour::fade(p, e.opacity);
            const QRectF card(-e.size.width() / 2, -e.size.height() / 2, e.size.width(), e.size.height());
            p.setPen(Qt::NoPen);
            p.setBrush(Qt::white);
            p.drawPath(Tour::rounded(card, 5));
            QPainterPath flap;
            flap.moveTo(card.left() + 2, card.top() + 2);
            flap.lineTo(0, 2);
            flap.lineTo(card.right() - 2, card.top() + 2);
            p.setPen(QPen(QColor(0, 0, 0, qRound(255 * 0.22)), 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            p.setBrush(Qt::NoBrush);
            p.drawPath(flap);
            p.setPen(Qt::NoPen);
            p.setBrush(e.dot);
            p.drawEllipse(QRectF(card.right() - 9, card.bottom() - 9, 6, 6));
            p.restore();
        }
    }, this);
    m_ring->setLive(true);
    if (!reduceMotion)
        (new Timeline(m_ring, 60, this))->start(QAbstractAnimation::DeleteWhenStopped);
    const QColor accent = accentColor();
    // The accent glow of radius 34 under the mark, blurred once here: a
    // shadow effect would blur again each time the ring repaints over it.
    constexpr int glow = 34;
    QImage shadow(QSize(104 + 2 * glow, 104 + 2 * glow), QImage::Format_ARGB32_Premultiplied);
    shadow.fill(Qt::transparent);
    {
        QPainter q(&shadow);
        q.setRenderHint(QPainter::Antialiasing);
        VelkMark::paint(q, QRectF(glow, glow, 104, 104), true, accent);
        q.setCompositionMode(QPainter::CompositionMode_SourceIn);
        q.fillRect(shadow.rect(), withAlpha(accent, 0.55));
    }
    boxBlur(shadow, glow / 3);
    m_mark = new PaintedItem(QSizeF(104, 104), [accent, shadow](QPainter &p, const QRectF &r) {
        p.drawImage(QPointF(-glow, -glow), shadow);
        VelkMark::paint(p, r, true, accent);
    }, m_ring);
    m_mark->setOverflow(QMarginsF(glow, glow, glow, glow));
    m_mark->centreAt(m_ring->rect().center());
    m_mark->setScale(0.4);
    m_mark->setOpacity(0);
    m_title = new StepTitle(QStringLiteral("Every inbox. One calm place."),
                            QStringLiteral("A fast desktop mail app for all your accounts. Your mail goes straight from your "
                                           "provider to this computer, with nothing of ours in between."),
                            this);
    stack({m_ring, m_title}, 26);
}

void WelcomeStep::arrive()
{
    StepItem::arrive();
    m_arrived = true;
    springAfter(this, 0, 1.4, 0.78, [this](qreal k) {
        m_spread = lerp(3.4, 1, k);
        m_ring->update();
    });
    springAfter(this, 0.15, 0.7, 0.62, [this](qreal k) {
        m_mark->setScale(lerp(0.4, 1, k));
        m_mark->setOpacity(std::clamp(k, 0.0, 1.0));
    });
}

// ---- Accounts

namespace {

struct Provider {
    const char *name;
    const char *color;
};
constexpr Provider providers[6] = {{"Gmail", "#EA4335"}, {"iCloud", "#3478F6"}, {"Yahoo", "#6001D2"},
                                   {"Fastmail", "#0067B9"}, {"Zoho", "#E42527"}, {"Your own domain", "#30B158"}};

// Digits in cells of one width, so a changing count does not shift. While
// `roll` goes from 0 to 1 each character that differs from `from` (counted
// from the right) rolls as a count going up: the old one rises and fades,
// the new one comes up from below.
void paintCount(QPainter &p, const QRectF &r, const QString &from, const QString &to, qreal roll, const QFont &font,
                const QColor &color)
{
    const QFontMetricsF metrics(font);
    qreal cell = 0;
    for (char d = '0'; d <= '9'; ++d)
        cell = std::max(cell, metrics.horizontalAdvance(QLatin1Char(d)));
    const auto advance = [&](QChar c) { return c.isDigit() ? cell : metrics.horizontalAdvance(c); };
    // Each character's left edge, the text ending at the right edge.
    const auto lefts = [&](const QString &words) {
        QList<qreal> xs(words.size());
        qreal x = r.right();
        for (qsizetype i = words.size() - 1; i >= 0; --i) {
            x -= advance(words[i]);
            xs[i] = x;
        }
        return xs;
    };
    const qreal baseline = r.center().y() + (metrics.ascent() - metrics.descent()) / 2;
    const qreal rise = metrics.height() * 0.8;
    const qreal base = p.opacity();
    const auto draw = [&](QChar c, qreal x, qreal dy, qreal opacity) {
        if (opacity <= 0.001)
            return;
        p.setOpacity(base * opacity);
        const qreal inset = c.isDigit() ? (cell - metrics.horizontalAdvance(c)) / 2 : 0;
        p.drawText(QPointF(x + inset, baseline + dy), QString(c));
    };
    p.save();
    p.setFont(font);
    p.setPen(color);
    p.setClipRect(r);
    const qreal k = std::clamp(roll, 0.0, 1.0);
    const QList<qreal> toX = lefts(to), fromX = lefts(from);
    for (qsizetype back = 1; back <= std::max(to.size(), from.size()); ++back) {
        const qsizetype i = to.size() - back, j = from.size() - back;
        const bool same = i >= 0 && j >= 0 && to[i] == from[j];
        if (i >= 0)
            draw(to[i], toX[i], same ? 0 : rise * (1 - k), same ? 1 : k);
        if (j >= 0 && !same)
            draw(from[j], fromX[j], -rise * k, 1 - k);
    }
    p.restore();
}

} // namespace

AccountsStep::AccountsStep(AppModel &model) : StepItem(1, model), m_rollEase(new QVariantAnimation(this))
{
    m_countFrom = storedText(0);
    m_rollEase->setDuration(500);
    m_rollEase->setEasingCurve(Ease::out());
    m_rollEase->setStartValue(0.0);
    m_rollEase->setEndValue(1.0);
    connect(m_rollEase, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) {
        m_roll = v.toReal();
        if (m_count)
            m_count->update();
    });
    m_title = new StepTitle(QString(), QString(), this);
    rebuild();
    // The heading changes in place; only the body's rows arrive anew.
    connect(&model, &AppModel::accountsChanged, this, &AccountsStep::rebuild);
    connect(&model, &AppModel::statusesChanged, this, [this] {
        for (PaintedItem *row : std::as_const(m_body))
            row->update();
    });
}

void AccountsStep::rebuild()
{
    qDeleteAll(m_body);
    m_body.clear();
    m_providers.clear();
    m_addAnother = nullptr;
    m_count = nullptr;
    const QList<Velk::Account> accounts = m_model.accounts();
    m_withAccounts = !accounts.isEmpty();
    if (m_withAccounts)
        m_title->setTexts(QStringLiteral("Your mail is coming in."),
                          QStringLiteral("Keep going. Everything downloads in the background while you finish setting up."));
    else
        m_title->setTexts(QStringLiteral("Bring your mail."),
                          QStringLiteral("Add one account or all of them. Passwords stay in your computer's keyring."));

    auto *body = new PaintedItem(QSizeF(), {}, this);
    m_body.append(body);
    const auto openSheet = [this] { m_model.setShowAddAccount(true); };
    if (!m_withAccounts) {
        for (int i = 0; i < 6; ++i) {
            const QString name = QString::fromLatin1(providers[i].name);
            const QColor dot = colorFromHex(QString::fromLatin1(providers[i].color));
            auto *button = new ButtonItem(QSizeF(168, 46), [name, dot](QPainter &p, const QRectF &r) {
                Tour::glass(p, r, 13);
                const QFont font = Tour::font(13, QFont::Medium);
                const qreal w = 9 + 9 + QFontMetricsF(font).horizontalAdvance(name);
                const qreal x = r.center().x() - w / 2;
                p.setPen(Qt::NoPen);
                p.setBrush(dot);
                p.drawEllipse(QRectF(x, r.center().y() - 4.5, 9, 9));
                text(p, QRectF(x + 18, r.top(), w, r.height()), name, font, Qt::white);
            }, body);
            button->setPos((i % 3) * 178, (i / 3) * 56);
            connect(button, &ButtonItem::clicked, this, openSheet);
            appear(button, 0.1 + 0.06 * i);
            m_providers.append(button);
        }
        auto *note = new TextItem(QStringLiteral("Outlook needs Sign in with Microsoft, which is not ready yet."),
                                  Tour::font(11.5), Tour::white(0.45), 0, body);
        note->setPos((3 * 168 + 20 - note->size().width()) / 2, 2 * 56 + 6);
        appear(note, 0.5);
        body->setSize(QSizeF(3 * 168 + 20, 2 * 56 + 6 + note->size().height()));
    } else {
        qreal y = 0;
        for (qsizetype i = 0; i < accounts.size(); ++i) {
            const Velk::Account account = accounts[i];
            auto *row = new PaintedItem(QSizeF(420, 52), [this, account](QPainter &p, const QRectF &r) {
                Tour::glass(p, r, 14);
                p.setPen(Qt::NoPen);
                p.setBrush(colorFromHex(account.colorHex));
                p.drawEllipse(QRectF(14, r.center().y() - 5, 10, 10));
                const QFont emailFont = Tour::font(13, QFont::DemiBold);
                const QFont lineFont = Tour::font(11.5);
                const qreal h1 = QFontMetricsF(emailFont).height(), h2 = QFontMetricsF(lineFont).height();
                const qreal top = r.center().y() - (h1 + 1 + h2) / 2;
                const qreal x = 14 + 10 + 11;
                text(p, QRectF(x, top, 330, h1), account.email, emailFont, Qt::white);
                const QString line = QFontMetricsF(lineFont).elidedText(statusLine(account, m_model.statuses()), Qt::ElideNone, 330);
                text(p, QRectF(x, top + h1 + 1, 330, h2), line, lineFont, Tour::white(0.55));
                const QRectF mark(r.right() - 14 - 18, r.center().y() - 9, 18, 18);
                switch (statusMark(account, m_model.statuses())) {
                case StatusMark::failed:
                    p.drawPixmap(mark.toRect(), Points::symbol(QColor(0xFF, 0x9F, 0x0A), QLatin1Char('!'), 18,
                                                               p.device()->devicePixelRatioF()));
                    break;
                case StatusMark::syncing: {
                    // A small turning arc, moved on by the tour's repaints.
                    p.setPen(QPen(Tour::white(0.8), 2, Qt::SolidLine, Qt::RoundCap));
                    p.setBrush(Qt::NoBrush);
                    const int start = int(std::fmod(now() * 360, 360) * 16);
                    p.drawArc(mark.adjusted(2, 2, -2, -2), -start, 270 * 16);
                    break;
                }
                case StatusMark::connected:
                    drawCheckCircle(p, mark, QColor(0x30, 0xB1, 0x58));
                    break;
                }
            }, body);
            // Its spinner turns with the tour's repaints.
            row->setLive(true);
            row->setPos(0, y);
            y += 52 + 8;
            appear(row, 0.08 * i);
        }
        const QString addTitle = QStringLiteral("+  Add Another Account");
        const QFont addFont = Tour::font(12.5, QFont::Medium);
        m_addAnother = new ButtonItem(QSizeF(QFontMetricsF(addFont).horizontalAdvance(addTitle) + 28, 32),
                                      [addTitle, addFont](QPainter &p, const QRectF &r) {
                                          Tour::glass(p, r, 16);
                                          text(p, r, addTitle, addFont, Qt::white, Qt::AlignCenter);
                                      },
                                      body);
        m_addAnother->setPos(0, y + 6);
        connect(m_addAnother, &ButtonItem::clicked, this, openSheet);
        m_count = new TextItem(storedText(m_stored), Tour::font(12, QFont::Medium), Tour::white(0.6), 0, body);
        m_count->setSize(QSizeF(260, 32));
        m_count->setPos(420 - 260, y + 6);
        m_count->setPainter([this](QPainter &p, const QRectF &r) {
            paintCount(p, r, m_countFrom, storedText(m_stored), m_roll, Tour::font(12, QFont::Medium), Tour::white(0.6));
        });
        body->setSize(QSizeF(420, y + 6 + 32));
    }
    stack({m_title, body}, 26);
}

void AccountsStep::arrive()
{
    StepItem::arrive();
    m_arrivedOnce = true;
    tick(m_token);
}

QCoro::Task<> AccountsStep::tick(CancelToken token)
{
    while (!token->isCancelled()) {
        count(token);
        auto wait = clock().sleep(1, token);
        co_await wait;
    }
}

// Off the main thread: at a million rows a COUNT can take longer than a
// frame. One at a time; a result lands only while the step lives.
QCoro::Task<> AccountsStep::count(CancelToken token)
{
    if (m_counting)
        co_return;
    m_counting = true;
    QPointer<AccountsStep> self(this);
    auto promise = std::make_shared<QPromise<qint64>>();
    QFuture<qint64> pending = promise->future();
    promise->start();
    AppModel::countsPool().start([promise, store = &m_model.store()] {
        qint64 total = 0;
        try {
            total = store->totalMessages();
        } catch (...) {
            total = 0;
        }
        promise->addResult(total);
        promise->finish();
    });
    const qint64 total = co_await pending;
    if (!self)
        co_return;
    m_counting = false;
    if (token->isCancelled())
        co_return;
    if (total != m_stored) {
        m_countFrom = storedText(m_stored);
        m_stored = total;
        m_roll = 0;
        m_rollEase->stop();
        m_rollEase->start();
        if (m_count)
            m_count->update();
    }
}

QStringList AccountsStep::rowTexts() const
{
    QStringList lines;
    for (const Velk::Account &account : m_model.accounts())
        lines.append(account.email + QLatin1String(" | ") + statusLine(account, m_model.statuses()));
    return lines;
}

QString AccountsStep::countText() const { return m_count ? storedText(m_stored) : QString(); }

// ---- Privacy

PrivacyStep::PrivacyStep(AppModel &model, bool reduceMotion)
    : StepItem(2, model), m_serverSpring(new SpringAnimation(0.5, 0.7, this)), m_crossSpring(new SpringAnimation(0.5, 0.7, this))
{
    m_title = new StepTitle(QStringLiteral("Nothing in between."),
                            QStringLiteral("Most mail apps copy your mail to their own servers first. DuzaZiver has none. "
                                           "No account with us, no analytics, nothing to breach."),
                            this);
    auto *picture = new PaintedItem(QSizeF(520, 120), {}, this);
    // The end points.
    const auto node = [picture](bool provider) {
        const QString label = provider ? QStringLiteral("Your mail provider") : QStringLiteral("This computer");
        const QFont font = Tour::font(12, QFont::Medium);
        const qreal width = std::max<qreal>(78, QFontMetricsF(font).horizontalAdvance(label) + 2);
        auto *item = new PaintedItem(QSizeF(width, 78 + 8 + QFontMetricsF(font).height()), [provider, label, font](QPainter &p, const QRectF &r) {
            const QRectF card(r.center().x() - 39, 0, 78, 78);
            Tour::glass(p, card, 22);
            const QRectF symbol(card.center().x() - 16, card.center().y() - 12, 32, 24);
            if (provider)
                drawEnvelope(p, symbol, Qt::white, 2.2);
            else
                drawLaptop(p, symbol, Qt::white);
            text(p, QRectF(0, 86, r.width(), r.height() - 86), label, font, Tour::white(0.7), Qt::AlignCenter);
        }, picture);
        return item;
    };
    m_nodes = {node(true), node(false)};
    m_nodes[0]->setPos(39 - m_nodes[0]->size().width() / 2, 0);
    m_nodes[1]->setPos(520 - 39 - m_nodes[1]->size().width() / 2, 0);
    for (PaintedItem *n : std::as_const(m_nodes))
        appear(n, 0.15);
    // The flow.
    auto *flow = new PaintedItem(QSizeF(520, 110), [this](QPainter &p, const QRectF &r) {
        const qreal y = r.height() * 0.5 - 12;
        QPen dashed(Tour::white(0.22), 1.5, Qt::CustomDashLine, Qt::FlatCap, Qt::MiterJoin);
        dashed.setDashPattern({3 / 1.5, 6 / 1.5});
        p.setPen(dashed);
        p.drawLine(QPointF(96, y), QPointF(r.width() - 96, y));
        const QColor accent = accentColor();
        p.setPen(Qt::NoPen);
        for (qreal x : flowDots(now(), r.width())) {
            p.setBrush(withAlpha(accent, 0.22));
            p.drawEllipse(QPointF(x, y), 9, 9);
            p.setBrush(accent);
            p.drawEllipse(QPointF(x, y), 4, 4);
        }
    }, picture);
    flow->setPos(0, 0);
    flow->setLive(true);
    if (!reduceMotion)
        (new Timeline(flow, 60, this))->start(QAbstractAnimation::DeleteWhenStopped);
    // The server: its opaque disc hides the line behind it.
    m_server = new PaintedItem(QSizeF(100, 64 + 6 + 16), [this](QPainter &p, const QRectF &r) {
        const QRectF disc(r.center().x() - 32, 0, 64, 64);
        p.setPen(Qt::NoPen);
        p.setBrush(colorFromHex(QStringLiteral("#0C0C10")));
        p.drawEllipse(disc);
        drawServer(p, QRectF(disc.center().x() - 13, disc.center().y() - 12, 26, 24), Tour::white(lerp(0.8, 0.25, m_struck)));
        if (m_struck > 0.01) {
            p.save();
            p.translate(disc.center());
            const qreal s = lerp(2.4, 1, m_struck);
            p.scale(s, s);
            Tour::fade(p, std::clamp(m_struck, 0.0, 1.0));
            p.setPen(QPen(colorFromHex(QStringLiteral("#FF453A")), 6, Qt::SolidLine, Qt::RoundCap));
            p.drawLine(QPointF(-13, -13), QPointF(13, 13));
            p.drawLine(QPointF(13, -13), QPointF(-13, 13));
            p.restore();
        }
        p.setPen(QPen(Tour::white(0.14), 1));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(disc.adjusted(0.5, 0.5, -0.5, -0.5));
        const QFont font = Tour::font(11.5, QFont::Medium);
        const QString label = QStringLiteral("Our server");
        const QRectF labelBox(0, 70, r.width(), 16);
        text(p, labelBox, label, font, Tour::white(0.5), Qt::AlignCenter);
        if (m_phase >= 2) {
            const qreal w = QFontMetricsF(font).horizontalAdvance(label);
            p.setPen(QPen(Tour::white(0.6), 1));
            p.drawLine(QPointF(r.center().x() - w / 2, labelBox.center().y()), QPointF(r.center().x() + w / 2, labelBox.center().y()));
        }
    }, picture);
    m_server->setPos(260 - 50, 55 - 12 - 32);
    m_server->setOpacity(0);
    m_server->setLift(-40);
    connect(m_serverSpring, &SpringAnimation::valueChanged, this, [this](qreal k) {
        m_serverIn = k;
        m_server->setOpacity(std::clamp(k, 0.0, 1.0));
        m_server->setLift(-40 * (1 - k));
    });
    connect(m_crossSpring, &SpringAnimation::valueChanged, this, [this](qreal k) {
        m_struck = k;
        m_server->update();
    });
    // The chips.
    struct Chip {
        int icon;
        const char *words;
        double delay;
    };
    static constexpr Chip chips[3] = {{0, "Passwords stay in your keyring", 1.5},
                                      {1, "Trackers and remote images blocked", 1.62},
                                      {2, "No account with us", 1.74}};
    auto *row = new PaintedItem(QSizeF(), {}, this);
    qreal x = 0;
    for (const Chip &chip : chips) {
        const QString words = QString::fromLatin1(chip.words);
        const QFont font = Tour::font(12, QFont::Medium);
        const qreal w = QFontMetricsF(font).horizontalAdvance(words) + 26 + 20;
        const int icon = chip.icon;
        auto *item = new PaintedItem(QSizeF(w, 32), [words, font, icon](QPainter &p, const QRectF &r) {
            Tour::glass(p, r, 16);
            const QPointF c(13 + 7, r.center().y());
            p.setPen(QPen(Qt::white, 1.5, Qt::SolidLine, Qt::RoundCap));
            p.setBrush(Qt::NoBrush);
            if (icon == 0) { // a key
                p.drawEllipse(QPointF(c.x() - 3, c.y()), 3, 3);
                p.drawLine(QPointF(c.x(), c.y()), QPointF(c.x() + 6, c.y()));
                p.drawLine(QPointF(c.x() + 4, c.y()), QPointF(c.x() + 4, c.y() + 3));
            } else if (icon == 1) { // an eye, struck
                p.drawEllipse(QPointF(c.x(), c.y()), 6, 3.5);
                p.drawLine(QPointF(c.x() - 6, c.y() + 5), QPointF(c.x() + 6, c.y() - 5));
            } else { // a person, crossed
                p.drawEllipse(QPointF(c.x() - 1, c.y() - 2.5), 2.5, 2.5);
                p.drawArc(QRectF(c.x() - 6, c.y() + 1.5, 10, 8), 0, 180 * 16);
                p.drawLine(QPointF(c.x() + 4, c.y() - 5), QPointF(c.x() + 8, c.y() - 1));
                p.drawLine(QPointF(c.x() + 8, c.y() - 5), QPointF(c.x() + 4, c.y() - 1));
            }
            text(p, QRectF(13 + 20, 0, r.width() - 33, r.height()), words, font, Qt::white);
        }, row);
        item->setPos(x, 0);
        x += w + 10;
        appear(item, chip.delay);
        m_chips.append(item);
    }
    row->setSize(QSizeF(x - 10, 32));
    stack({m_title, picture, row}, 30);
}

void PrivacyStep::arrive()
{
    StepItem::arrive();
    phases(m_token);
}

QCoro::Task<> PrivacyStep::phases(CancelToken token)
{
    auto first = clock().sleep(0.65, token);
    co_await first;
    if (token->isCancelled())
        co_return;
    setPhase(1);
    auto second = clock().sleep(0.75, token);
    co_await second;
    if (token->isCancelled())
        co_return;
    setPhase(2);
}

void PrivacyStep::setPhase(int phase)
{
    m_phase = phase;
    if (phase == 1)
        m_serverSpring->retarget(1);
    if (phase == 2)
        m_crossSpring->retarget(1);
    m_server->update();
}

// ---- Split

namespace {

constexpr qreal miniRowHeight = 40;
constexpr qreal headingHeight = 6 + 12;

} // namespace

SplitStep::SplitStep(AppModel &model) : StepItem(3, model), m_move(new SpringAnimation(0.6, 0.78, this))
{
    m_title = new StepTitle(QStringLiteral("People first?"),
                            QStringLiteral("Open your inbox on mail from people. Updates, Promotions and Social wait in their "
                                           "own tabs. Nothing is hidden, and you can switch any time."),
                            this);
    auto *row = new PaintedItem(QSizeF(), {}, this);
    m_choiceStack = new PaintedItem(QSizeF(300, 62 * 2 + 10), {}, row);
    struct Choice {
        bool people;
        const char *title;
        const char *subtitle;
    };
    static constexpr Choice choices[2] = {{true, "People first", "Primary on top, the rest in tabs"},
                                          {false, "One list", "Open on everything, newest first"}};
    for (int i = 0; i < 2; ++i) {
        const Choice c = choices[i];
        auto *button = new ButtonItem(QSizeF(300, 62), [this, c, i](QPainter &p, const QRectF &r) {
            // Between off (0) and on (1) while the choice's spring runs.
            const qreal on = std::clamp(m_on[i], 0.0, 1.0);
            const QColor accent = accentColor();
            p.setPen(Qt::NoPen);
            p.setBrush(Tour::white(lerp(0.05, 0.11, on)));
            p.drawPath(Tour::rounded(r, 16));
            const qreal w = lerp(1, 1.5, on);
            p.setPen(QPen(Tour::mix(Tour::white(0.10), accent, on), w));
            p.setBrush(Qt::NoBrush);
            p.drawPath(Tour::rounded(r.adjusted(w / 2, w / 2, -w / 2, -w / 2), 16 - w / 2));
            const QRectF disc(14, r.center().y() - 17, 34, 34);
            p.setPen(Qt::NoPen);
            p.setBrush(Tour::mix(Tour::white(0.10), accent, on));
            p.drawEllipse(disc);
            // The icon: two heads, or three lines.
            p.setPen(QPen(Qt::white, 1.6, Qt::SolidLine, Qt::RoundCap));
            p.setBrush(Qt::white);
            if (c.people) {
                p.drawEllipse(QPointF(disc.center().x() - 3.5, disc.center().y() - 3), 2.6, 2.6);
                p.drawEllipse(QPointF(disc.center().x() + 4, disc.center().y() - 3), 2.6, 2.6);
                p.drawChord(QRectF(disc.center().x() - 8.5, disc.center().y() + 1, 10, 8), 0, 180 * 16);
                p.drawChord(QRectF(disc.center().x() - 1, disc.center().y() + 1, 10, 8), 0, 180 * 16);
            } else {
                for (int l = -1; l <= 1; ++l) {
                    p.drawEllipse(QPointF(disc.center().x() - 6, disc.center().y() + 5 * l), 1.2, 1.2);
                    p.drawLine(QPointF(disc.center().x() - 2.5, disc.center().y() + 5 * l), QPointF(disc.center().x() + 7, disc.center().y() + 5 * l));
                }
            }
            const QFont titleFont = Tour::font(13.5, QFont::DemiBold), subFont = Tour::font(11.5);
            const qreal h1 = QFontMetricsF(titleFont).height(), h2 = QFontMetricsF(subFont).height();
            const qreal top = r.center().y() - (h1 + 2 + h2) / 2;
            text(p, QRectF(60, top, 200, h1), QString::fromLatin1(c.title), titleFont, Qt::white);
            text(p, QRectF(60, top + h1 + 2, 210, h2), QString::fromLatin1(c.subtitle), subFont, Tour::white(0.58));
            const QRectF mark(r.right() - 14 - 18, r.center().y() - 9, 18, 18);
            p.save();
            Tour::fade(p, 1 - on);
            p.setPen(QPen(Tour::white(0.30), 1.5));
            p.setBrush(Qt::NoBrush);
            p.drawEllipse(mark.adjusted(1, 1, -1, -1));
            p.restore();
            p.save();
            Tour::fade(p, on);
            drawCheckCircle(p, mark, accent);
            p.restore();
        }, m_choiceStack);
        button->setPos(0, i * 72);
        connect(button, &ButtonItem::clicked, this, [this, c] { choose(c.people); });
        m_choices.append(button);
        m_on[i] = peopleFirst() == c.people ? 1 : 0;
        m_onSprings[i] = new SpringAnimation(0.3, 0.8, this);
        connect(m_onSprings[i], &SpringAnimation::valueChanged, button, [this, i, button](qreal k) {
            m_on[i] = k;
            button->update();
        });
    }
    appear(m_choiceStack, 0.2);
    const qreal listHeight = 8 + 5 * miniRowHeight + 4 * 2 + 2 + headingHeight + 8;
    m_list = new PaintedItem(QSizeF(330, listHeight), [this](QPainter &p, const QRectF &r) {
        Tour::glass(p, r, 18);
        const bool people = peopleFirst();
        const QColor accent = accentColor();
        const QList<DemoRow> rows = ordered(people);
        for (const DemoRow &row : demoRows()) {
            const qreal top = m_rowTop.value(row.id);
            p.save();
            Tour::fade(p, row.bulk ? 1 - 0.62 * std::clamp(m_bulkDim, 0.0, 1.0) : 1);
            paintMiniRow(p, QRectF(8, top, r.width() - 16, miniRowHeight), row, false, accent);
            p.restore();
        }
        if (m_headingOpacity > 0.01) {
            QFont font = Tour::font(9.5, QFont::Bold);
            font.setLetterSpacing(QFont::AbsoluteSpacing, 1);
            p.save();
            Tour::fade(p, std::clamp(m_headingOpacity, 0.0, 1.0));
            const qreal top = m_rowTop.value(2) - headingHeight - 2 + 6;
            text(p, QRectF(18, top, r.width() - 26, 12), QStringLiteral("UPDATES, PROMOTIONS, SOCIAL"), font, Tour::white(0.4));
            p.restore();
        }
    }, row);
    m_list->setPos(300 + 26, 0);
    appear(m_list, 0.3);
    row->setSize(QSizeF(300 + 26 + 330, std::max<qreal>(m_list->size().height(), 134)));
    // The rows' places for the current choice, at once.
    const auto places = [this](bool people) {
        QHash<int, qreal> tops;
        qreal y = 8;
        bool headed = false;
        for (const DemoRow &r : ordered(people)) {
            if (people && r.bulk && !headed) {
                y += headingHeight + 2;
                headed = true;
            }
            tops.insert(r.id, y);
            y += miniRowHeight + 2;
        }
        return tops;
    };
    m_rowTop = places(peopleFirst());
    m_headingOpacity = m_bulkDim = peopleFirst() ? 1 : 0;
    connect(m_move, &SpringAnimation::valueChanged, this, [this, places](qreal k) {
        const QHash<int, qreal> target = places(peopleFirst());
        for (auto it = target.cbegin(); it != target.cend(); ++it)
            m_rowTop[it.key()] = lerp(m_rowFrom.value(it.key()), it.value(), k);
        m_headingOpacity = lerp(m_headingFrom, peopleFirst() ? 1 : 0, std::clamp(k, 0.0, 1.0));
        m_bulkDim = lerp(m_bulkDimFrom, peopleFirst() ? 1 : 0, k);
        m_list->update();
    });
    stack({m_title, row}, 24);
}

void SplitStep::arrive() { StepItem::arrive(); }

bool SplitStep::peopleFirst() const { return m_model.preferences().peopleFirstForTour(); }

void SplitStep::choose(bool people)
{
    const bool was = peopleFirst();
    m_model.preferences().setValue(QString::fromLatin1(PreferenceKey::peopleFirst), people);
    if (was == people)
        return;
    for (int i = 0; i < 2; ++i) {
        m_onSprings[i]->stop();
        m_onSprings[i]->setRange(m_on[i], (i == 0) == people ? 1 : 0);
        m_onSprings[i]->start();
    }
    m_rowFrom = m_rowTop;
    m_headingFrom = m_headingOpacity;
    m_bulkDimFrom = m_bulkDim;
    m_move->stop();
    m_move->setRange(0, 1);
    m_move->start();
}

QList<int> SplitStep::shownOrder() const
{
    QList<int> ids;
    const bool people = peopleFirst();
    bool headed = false;
    for (const DemoRow &r : ordered(people)) {
        if (people && r.bulk && !headed) {
            ids.append(0);
            headed = true;
        }
        ids.append(r.id);
    }
    return ids;
}

// ---- Keys

namespace {

struct Legend {
    const char *key;
    const char *cap;
    const char *label;
};
constexpr Legend legend[4] = {{"e", "E", "Done"}, {"h", "H", "Remind me tomorrow"}, {"j", "J", "Next"}, {"k", "K", "Previous"}};

} // namespace

namespace {

constexpr qreal rowSlideOut = 260;
constexpr qreal noticeDrop = 12 + 30; // its lift and its height: below the card's edge

qreal rowTop(qsizetype index) { return 8 + index * (miniRowHeight + 2); }

KeysStep::RowMotion mix(const KeysStep::RowMotion &a, const KeysStep::RowMotion &b, qreal k)
{
    return {lerp(a.top, b.top, k), lerp(a.opacity, b.opacity, k), lerp(a.slide, b.slide, k), lerp(a.selected, b.selected, k)};
}

} // namespace

KeysStep::KeysStep(AppModel &model)
    : StepItem(4, model), m_rowSpring(new SpringAnimation(0.42, 0.82, this)), m_noteIn(new SpringAnimation(0.42, 0.82, this)),
      m_noteOut(new QVariantAnimation(this))
{
    setFlag(ItemIsFocusable);
    m_title = new StepTitle(QStringLiteral("Two keys do most of it."),
                            QStringLiteral("E when you are done with something. H to be reminded later. J and K to move. Try them now."),
                            this);
    auto *row = new PaintedItem(QSizeF(), {}, this);
    m_inbox = new PaintedItem(QSizeF(340, 236), [this](QPainter &p, const QRectF &r) { paintInbox(p, r); }, row);
    // A removed row slides out to the right; the notice comes up from below.
    m_inbox->setOverflow(QMarginsF(0, 0, rowSlideOut + 20, noticeDrop));
    for (qsizetype i = 0; i < m_state.rows.size(); ++i) {
        const DemoRow &r = m_state.rows[i];
        const RowMotion place{rowTop(i), 1, 0, r.id == m_state.selected ? 1.0 : 0.0};
        m_shown.append({r, place, place, place, false});
    }
    connect(m_rowSpring, &SpringAnimation::valueChanged, this, [this](qreal k) {
        for (ShownRow &shown : m_shown)
            shown.now = mix(shown.from, shown.to, k);
        m_empty = lerp(m_emptyFrom, m_emptyTo, k);
        m_inbox->update();
    });
    // Stopped at its end or for a newer change: rows that have faded out go.
    connect(m_rowSpring, &QAbstractAnimation::finished, this, [this] {
        m_shown.removeIf([](const ShownRow &shown) { return shown.leaving && shown.now.opacity <= 0.001; });
    });
    connect(m_noteIn, &SpringAnimation::valueChanged, this, [this](qreal k) {
        m_note = k;
        m_inbox->update();
    });
    m_noteOut->setDuration(250);
    m_noteOut->setEasingCurve(Ease::out());
    m_noteOut->setEndValue(0.0);
    connect(m_noteOut, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) {
        m_note = v.toReal();
        m_inbox->update();
    });

    const QFont labelFont = Tour::font(13);
    qreal labelWidth = 0;
    for (const Legend &l : legend)
        labelWidth = std::max(labelWidth, QFontMetricsF(labelFont).horizontalAdvance(QString::fromLatin1(l.label)));
    m_legend = new PaintedItem(QSizeF(40 + 14 + labelWidth + 2, 4 * 40 + 3 * 10), [this, labelFont](QPainter &p, const QRectF &r) {
        const QColor accent = accentColor();
        for (int i = 0; i < 4; ++i) {
            const QRectF cap(0, i * 50, 40, 40);
            paintKeycap(p, cap, QString::fromLatin1(legend[i].cap), m_keyDepth.value(QString::fromLatin1(legend[i].key)), accent);
            text(p, QRectF(54, cap.top(), r.width() - 54, 40), QString::fromLatin1(legend[i].label), labelFont, Tour::white(0.75));
        }
    }, row);
    m_legend->setPos(340 + 30, (236 - m_legend->size().height()) / 2);
    row->setSize(QSizeF(340 + 30 + m_legend->size().width(), 236));
    m_inbox->setParentItem(row);
    appear(row, 0.25);
    for (const Legend &l : legend) {
        const QString key = QString::fromLatin1(l.key);
        auto *spring = new SpringAnimation(0.22, 0.6, this);
        spring->setObjectName(key);
        spring->setRange(0, 0);
        connect(spring, &SpringAnimation::valueChanged, this, [this, key](qreal k) {
            m_keyDepth[key] = k;
            m_legend->update();
        });
    }
    stack({m_title, row}, 22);
}

void KeysStep::paintInbox(QPainter &p, const QRectF &r)
{
    Tour::glass(p, r, 18);
    const QColor accent = accentColor();
    if (m_empty > 0.001) {
        // "Inbox zero" grows from almost nothing about its centre.
        const QRectF box(r.left(), r.top() + 8, r.width(), 150);
        p.save();
        p.translate(box.center());
        p.scale(std::max(0.001, m_empty), std::max(0.001, m_empty));
        Tour::fade(p, std::clamp(m_empty, 0.0, 1.0));
        Symbols::paint(p, QRectF(-13, -24, 26, 26), QStringLiteral("checkmark.circle"), Tour::white(0.7));
        text(p, QRectF(-box.width() / 2, 8, box.width(), 20), QStringLiteral("Inbox zero"), Tour::font(13, QFont::DemiBold),
             Tour::white(0.7), Qt::AlignCenter);
        p.restore();
    }
    for (const ShownRow &shown : std::as_const(m_shown)) {
        const qreal opacity = std::clamp(shown.now.opacity, 0.0, 1.0);
        if (opacity <= 0.001)
            continue;
        p.save();
        Tour::fade(p, opacity);
        paintMiniRow(p, QRectF(8 + shown.now.slide, shown.now.top, r.width() - 16, miniRowHeight), shown.row,
                     std::clamp(shown.now.selected, 0.0, 1.0), accent);
        p.restore();
    }
    if (m_note > 0.001 && !m_noteText.isEmpty()) {
        const QFont font = Tour::font(12, QFont::DemiBold);
        const qreal w = QFontMetricsF(font).horizontalAdvance(m_noteText) + 28;
        const QRectF pill(r.center().x() - w / 2, r.bottom() - 12 - 30 + noticeDrop * (1 - m_note), w, 30);
        p.save();
        Tour::fade(p, std::clamp(m_note, 0.0, 1.0));
        p.setPen(Qt::NoPen);
        p.setBrush(colorFromHex(QStringLiteral("#1F1F23")));
        p.drawPath(capsule(pill));
        p.setPen(QPen(Tour::white(0.12), 1));
        p.setBrush(Qt::NoBrush);
        p.drawPath(capsule(pill.adjusted(0.5, 0.5, -0.5, -0.5)));
        text(p, pill, m_noteText, font, Qt::white, Qt::AlignCenter);
        p.restore();
    }
}

void KeysStep::arrive()
{
    StepItem::arrive();
    setFocus();
    script(m_token);
}

void KeysStep::keysChanged()
{
    for (const Legend &l : legend) {
        const QString key = QString::fromLatin1(l.key);
        auto *spring = findChild<SpringAnimation *>(key, Qt::FindDirectChildrenOnly);
        const qreal target = m_state.pressed == key ? 1 : 0;
        if (spring && spring->target() != target)
            spring->retarget(target);
    }
}

void KeysStep::rowsChanged(double response, double damping)
{
    QHash<int, qsizetype> index;
    for (qsizetype i = 0; i < m_state.rows.size(); ++i)
        index.insert(m_state.rows[i].id, i);
    // Each row from where it is drawn now to its new place; a row that
    // comes back while still sliding out turns round.
    for (ShownRow &shown : m_shown) {
        shown.from = shown.now;
        const auto found = index.constFind(shown.row.id);
        shown.leaving = found == index.constEnd();
        if (shown.leaving)
            shown.to = {shown.now.top, 0, rowSlideOut, shown.now.selected};
        else
            shown.to = {rowTop(*found), 1, 0, shown.row.id == m_state.selected ? 1.0 : 0.0};
    }
    for (qsizetype i = 0; i < m_state.rows.size(); ++i) {
        const DemoRow &row = m_state.rows[i];
        const bool drawn = std::any_of(m_shown.cbegin(), m_shown.cend(), [&](const ShownRow &s) { return s.row.id == row.id; });
        if (drawn)
            continue;
        const RowMotion place{rowTop(i), 1, 0, row.id == m_state.selected ? 1.0 : 0.0};
        RowMotion faded = place;
        faded.opacity = 0;
        m_shown.append({row, faded, place, faded, false});
    }
    m_emptyFrom = m_empty;
    m_emptyTo = m_state.rows.isEmpty() ? 1 : 0;
    m_rowSpring->stop();
    m_rowSpring->setSpring(response, damping);
    m_rowSpring->setRange(0, 1);
    m_rowSpring->start();
}

void KeysStep::noteChanged()
{
    if (m_state.note == m_noteShown)
        return;
    const bool coming = m_state.note && !m_noteShown;
    m_noteShown = m_state.note;
    if (m_state.note) {
        // A newer notice replaces the text in the same capsule.
        m_noteText = *m_state.note;
        if (coming || m_noteOut->state() == QAbstractAnimation::Running) {
            m_noteOut->stop();
            m_noteIn->stop();
            m_noteIn->setRange(m_note, 1);
            m_noteIn->start();
        }
    } else {
        m_noteIn->stop();
        m_noteOut->stop();
        m_noteOut->setStartValue(m_note);
        m_noteOut->start();
    }
    m_inbox->update();
}

void KeysStep::perform(const QString &key)
{
    const QList<DemoRow> rows = m_state.rows;
    const int selected = m_state.selected;
    const std::optional<QString> note = m_state.perform(key);
    keysChanged();
    if (m_state.rows != rows || m_state.selected != selected) {
        // Restoring an empty inbox has a softer spring than a key's change.
        if (rows.isEmpty())
            rowsChanged(0.5, 0.8);
        else
            rowsChanged(0.42, 0.82);
    }
    noteChanged();
    runAfter(clock(), 0.22, m_token, [this, key] {
        m_state.release(key);
        keysChanged();
    });
    if (note)
        runAfter(clock(), 1.1, m_token, [this, text = *note] {
            m_state.clearNote(text);
            noteChanged();
        });
}

bool KeysStep::takeKey(QKeyEvent *event)
{
    const QString key = event->text().toLower();
    if (key != QLatin1String("e") && key != QLatin1String("h") && key != QLatin1String("j") && key != QLatin1String("k"))
        return false;
    m_state.userDriving = true;
    perform(key);
    return true;
}

QCoro::Task<> KeysStep::script(CancelToken token)
{
    static const QStringList keys = {QStringLiteral("j"), QStringLiteral("e"), QStringLiteral("j"),
                                     QStringLiteral("h"), QStringLiteral("k"), QStringLiteral("e")};
    int c = 0;
    auto first = clock().sleep(1.3, token);
    co_await first;
    for (;;) {
        if (token->isCancelled() || m_state.userDriving)
            co_return;
        perform(keys[c % 6]);
        ++c;
        if (c % 6 != 0) {
            auto next = clock().sleep(1.25, token);
            co_await next;
            continue;
        }
        auto pause = clock().sleep(1.4, token);
        co_await pause;
        if (token->isCancelled())
            co_return;
        if (!m_state.userDriving) {
            m_state.restore();
            rowsChanged(0.5, 0.8);
        }
        auto next = clock().sleep(1.25, token);
        co_await next;
    }
}

// ---- AI

QString AIStep::summary()
{
    return QStringLiteral("Maren asked to move Thursday's review. Priya can do Friday at 10. "
                          "You need to confirm so the invite can be moved.");
}

AIStep::AIStep(AppModel &model) : StepItem(5, model)
{
    m_title = new StepTitle(QStringLiteral("AI that stays on your computer."),
                            QStringLiteral("Summaries and reply drafts come from an on-device model. Nothing is sent anywhere, "
                                           "and it only acts when you ask."),
                            this);
    const QFont bodyFont = Tour::font(14);
    const qreal textWidth = 470 - 32;
    const qreal lineHeight = QFontMetricsF(bodyFont).height() + 3;
    const qreal lines = std::ceil(QFontMetricsF(bodyFont).boundingRect(QRectF(0, 0, textWidth, 1000), Qt::TextWordWrap, summary()).height()
                                  / QFontMetricsF(bodyFont).height());
    const qreal textHeight = std::max<qreal>(62, lines * lineHeight);
    m_card = new PaintedItem(QSizeF(470, 16 + 22 + 12 + textHeight + 16), [this, bodyFont, textWidth, lineHeight](QPainter &p, const QRectF &r) {
        Tour::glass(p, r, 18);
        const QColor accent = accentColor();
        // The header: a spark, "Summary", the badge.
        const QPointF spark(16 + 7, 16 + 11);
        p.setPen(Qt::NoPen);
        p.setBrush(accent);
        QPainterPath star;
        star.moveTo(spark + QPointF(0, -7));
        star.quadTo(spark, spark + QPointF(7, 0));
        star.quadTo(spark, spark + QPointF(0, 7));
        star.quadTo(spark, spark + QPointF(-7, 0));
        star.quadTo(spark, spark + QPointF(0, -7));
        p.drawPath(star);
        text(p, QRectF(16 + 14 + 8, 16, 100, 22), QStringLiteral("Summary"), Tour::font(12, QFont::DemiBold), Qt::white);
        const QFont badgeFont = Tour::font(10.5, QFont::DemiBold);
        const QString badge = QStringLiteral("On your computer");
        const qreal bw = QFontMetricsF(badgeFont).horizontalAdvance(badge) + 18 + 12;
        const QRectF pill(r.right() - 16 - bw, 16, bw, 22);
        p.setPen(Qt::NoPen);
        p.setBrush(Tour::white(0.10));
        p.drawPath(capsule(pill));
        // A small lock.
        p.setBrush(Qt::white);
        p.drawRoundedRect(QRectF(pill.left() + 9, pill.center().y() - 1, 8, 6), 1.5, 1.5);
        p.setPen(QPen(Qt::white, 1.4));
        p.setBrush(Qt::NoBrush);
        p.drawArc(QRectF(pill.left() + 10.5, pill.center().y() - 5.5, 5, 7), 0, 180 * 16);
        text(p, pill.adjusted(21, 0, -9, 0), badge, badgeFont, Qt::white);
        // The summary, dim while the features are off.
        p.save();
        Tour::fade(p, m_model.preferences().aiEnabled() ? 1 : 0.3);
        QTextLayout layout(m_typed.isEmpty() ? QStringLiteral(" ") : m_typed, bodyFont);
        layout.beginLayout();
        qreal y = 16 + 22 + 12;
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(textWidth);
            line.setPosition(QPointF(16, y));
            y += lineHeight;
        }
        layout.endLayout();
        p.setPen(Qt::white);
        layout.draw(&p, QPointF());
        p.restore();
    }, this);
    appear(m_card, 0.2);
    // Under the card, the switch when a model can answer; otherwise the
    // information, and the card still follows the stored choice.
    auto *offer = new PaintedItem(QSizeF(470, 34), {}, this);
    m_switchRow = new PaintedItem(QSizeF(470, 34), {}, offer);
    auto *switchLabel = new TextItem(QStringLiteral("Offer summaries and reply drafts"), Tour::font(13, QFont::Medium),
                                     Qt::white, 0, m_switchRow);
    switchLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    switchLabel->setPos(0, (34 - switchLabel->size().height()) / 2);
    m_switch = new SwitchItem(model.preferences(), m_switchRow);
    m_switch->setPos(470 - m_switch->size().width(), (34 - m_switch->size().height()) / 2);
    m_switch->setOn(model.preferences().aiEnabled());
    connect(m_switch, &SwitchItem::toggled, this, [this](bool on) {
        m_model.preferences().setValue(QString::fromLatin1(PreferenceKey::aiEnabled), on);
    });
    const QString info = QStringLiteral("This computer has no on-device AI model. The rest of DuzaZiver works without it.");
    m_info = new PaintedItem(QSizeF(470, 34), [info](QPainter &p, const QRectF &r) {
        const QFont font = Tour::font(12);
        p.setPen(QPen(Tour::white(0.6), 1.2));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(QRectF(1, 2, 13, 13));
        text(p, QRectF(1, 2, 13, 13), QStringLiteral("i"), Tour::font(9, QFont::Bold), Tour::white(0.6), Qt::AlignCenter);
        p.setFont(font);
        p.setPen(Tour::white(0.6));
        p.drawText(QRectF(22, 0, r.width() - 22, r.height()), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, info);
    }, offer);
    appear(offer, 0.35);
    chooseOffer();
    // A key saved or removed meanwhile: the other of the two.
    connect(&Assistant::shared(), &Assistant::changed, this, &AIStep::chooseOffer);
    connect(&model.preferences(), &Preferences::changed, this, [this](const QString &key) {
        if (key != QLatin1String(PreferenceKey::aiEnabled))
            return;
        m_card->update();
        m_switch->setOn(m_model.preferences().aiEnabled());
    });
    stack({m_title, m_card, offer}, 24);
}

bool AIStep::offersSwitch() const { return m_switchRow->isVisible(); }

void AIStep::chooseOffer()
{
    // Whether a model can answer, whatever the stored choice.
    const bool canAnswer = Assistant::activeProvider().has_value();
    m_switchRow->setVisible(canAnswer);
    m_info->setVisible(!canAnswer);
}

void AIStep::arrive()
{
    StepItem::arrive();
    typing(m_token);
}

QCoro::Task<> AIStep::typing(CancelToken token)
{
    auto first = clock().sleep(0.7, token);
    co_await first;
    const QString text = summary();
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
    qsizetype start = 0;
    while (graphemes.toNextBoundary() != -1) {
        if (token->isCancelled())
            co_return;
        const qsizetype end = graphemes.position();
        const QString piece = text.mid(start, end - start);
        start = end;
        m_typed += piece;
        m_card->update();
        auto pause = clock().sleep(piece == QLatin1String(".") ? 0.22 : 0.016, token);
        co_await pause;
    }
}

// ---- Alerts

namespace {

const QString refusedNote = QStringLiteral(
    "This desktop does not show notifications for DuzaZiver. Turn them on in its notification settings.");
const QString loginRefused = QStringLiteral(
    "The desktop did not allow that. You can add DuzaZiver to the startup applications in its settings.");

} // namespace

AlertsStep::AlertsStep(AppModel &model)
    : StepItem(6, model), m_systemOn(model.preferences().systemNotifications()), m_loginItem(std::make_unique<LoginItem>())
{
    m_openAtLogin = m_loginItem->isEnabled();
    auto *area = new PaintedItem(QSizeF(420, 96), {}, this);
    m_card = new PaintedItem(QSizeF(400, 62), [this](QPainter &p, const QRectF &r) {
        QPainterPath shape;
        shape.moveTo(r.topLeft());
        shape.lineTo(r.topRight());
        shape.lineTo(r.right(), r.bottom() - 22);
        shape.quadTo(r.bottomRight(), QPointF(r.right() - 22, r.bottom()));
        shape.lineTo(r.left() + 22, r.bottom());
        shape.quadTo(r.bottomLeft(), QPointF(r.left(), r.bottom() - 22));
        shape.closeSubpath();
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::black);
        p.drawPath(shape);
        p.setPen(QPen(Tour::white(0.12), 1));
        p.setBrush(Qt::NoBrush);
        p.drawPath(shape.translated(0, 0));
        const bool code = m_drawnCode;
        const QString name = code ? QStringLiteral("Northwind Cloud") : QStringLiteral("Maren Holt");
        const QString address = code ? QStringLiteral("nc") : QStringLiteral("mh");
        AvatarView::paint(p, QRectF(14, r.center().y() - 17, 34, 34), name, address);
        const QFont first = Tour::font(12.5, QFont::DemiBold), second = Tour::font(11.5);
        const qreal h1 = QFontMetricsF(first).height(), h2 = QFontMetricsF(second).height();
        const qreal top = r.center().y() - (h1 + 1 + h2) / 2;
        text(p, QRectF(14 + 34 + 11, top, 200, h1), name, first, Qt::white);
        text(p, QRectF(14 + 34 + 11, top + h1 + 1, 220, h2),
             code ? QStringLiteral("Sign-in code") : QStringLiteral("Does Friday at 10 work for you?"), second, Tour::white(0.6));
        if (code) {
            const qreal w = capsuleButton(p, r.right() - 14, r.center().y(), QStringLiteral("Copy"), accentColor());
            QFont mono(QStringLiteral("monospace"));
            mono.setStyleHint(QFont::Monospace);
            mono.setPointSizeF(17 * 72.0 / 96.0);
            mono.setBold(true);
            text(p, QRectF(r.right() - 14 - w - 11 - 100, 0, 100, r.height()), QStringLiteral("482 913"), mono, Qt::white,
                 Qt::AlignRight | Qt::AlignVCenter);
        } else {
            capsuleButton(p, r.right() - 14, r.center().y(), QStringLiteral("Reply"), Tour::white(0.14));
        }
    }, area);
    m_card->setPos(10, 0);
    m_card->setTransformOriginPoint(200, 0);
    m_card->setOpacity(0);
    m_card->hide();
    m_title = new StepTitle(QStringLiteral("New mail finds you."),
                            QStringLiteral("A panel drops from the top of the screen for mail from people and for sign-in codes. "
                                           "Reply or copy without opening the window."),
                            this);
    auto *switches = new PaintedItem(QSizeF(430, 0), {}, this);
    struct Row {
        const char *label;
        bool hinted;
    };
    static constexpr Row rows[3] = {{"Also use desktop notifications, with a sound", true},
                                    {"Announce newsletters and notifications too", false},
                                    {"Open DuzaZiver when I log in", true}};
    m_switchArea = switches;
    for (const Row &row : rows) {
        auto *label = new TextItem(QString::fromLatin1(row.label), Tour::font(13, QFont::Medium), Qt::white, 0, switches);
        label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        m_labels.append(label);
        TextItem *hint = nullptr;
        if (row.hinted) {
            // Notes run to two lines.
            hint = new TextItem(QStringLiteral(" "), Tour::font(11.5), Tour::white(0.55), 370, switches);
            hint->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        }
        m_hints.append(hint);
        m_switches.append(new SwitchItem(model.preferences(), switches));
    }
    m_switches[0]->setOn(m_systemOn);
    m_switches[1]->setOn(model.preferences().notifyBulk());
    m_switches[2]->setOn(m_openAtLogin);
    connect(m_switches[0], &SwitchItem::toggled, this, &AlertsStep::setSystem);
    connect(m_switches[1], &SwitchItem::toggled, this, [this](bool on) {
        m_model.preferences().setValue(QString::fromLatin1(PreferenceKey::notifyBulk), on);
    });
    connect(m_switches[2], &SwitchItem::toggled, this, &AlertsStep::setLogin);
    appear(switches, 0.3);
    m_area = area;
    m_hints[0]->setText(systemHint());
    m_hints[2]->setText(loginHint());
    layoutSwitches();
}

void AlertsStep::layoutSwitches()
{
    qreal y = 0;
    for (qsizetype i = 0; i < m_labels.size(); ++i) {
        TextItem *label = m_labels[i];
        TextItem *hint = m_hints[i];
        const qreal height = label->size().height() + (hint ? 1 + hint->size().height() : 0);
        const qreal rowHeight = std::max<qreal>(height, 22);
        label->setPos(0, y + (rowHeight - height) / 2);
        if (hint)
            hint->setPos(0, label->pos().y() + label->size().height() + 1);
        m_switches[i]->setPos(430 - 38, y + (rowHeight - 22) / 2);
        y += rowHeight + 10;
    }
    m_switchArea->setSize(QSizeF(430, y - 10));
    stack({m_area, m_title, m_switchArea}, 22);
}

AlertsStep::~AlertsStep() = default;

QString AlertsStep::systemHint() const
{
    return m_systemNote.value_or(QStringLiteral("Your desktop shows them with its other notifications."));
}

QString AlertsStep::loginHint() const
{
    return m_loginNote.value_or(QStringLiteral("Mail only arrives while the app is running."));
}

void AlertsStep::arrive()
{
    StepItem::arrive();
    demonstration(m_token);
}

QCoro::Task<> AlertsStep::demonstration(CancelToken token)
{
    while (!token->isCancelled()) {
        auto before = clock().sleep(0.7, token);
        co_await before;
        if (token->isCancelled())
            co_return;
        m_showing = true;
        m_drawnCode = m_code;
        m_card->update();
        m_card->show();
        springAfter(m_card, 0, 0.5, 0.66, [this](qreal k) {
            m_card->setScale(lerp(0.3, 1, k));
            m_card->setOpacity(std::clamp(k, 0.0, 1.0));
        });
        auto shown = clock().sleep(2.6, token);
        co_await shown;
        if (token->isCancelled())
            co_return;
        m_showing = false;
        easeAfter(m_card, 0, 0.22, Ease::in(), [this](qreal k) {
            m_card->setScale(lerp(1, 0.5, k));
            m_card->setOpacity(1 - k);
        });
        m_code = !m_code;
    }
}

void AlertsStep::setSystem(bool on)
{
    m_systemOn = on;
    m_switches[0]->setOn(on);
    m_model.preferences().setValue(QString::fromLatin1(PreferenceKey::systemNotifications), on);
    if (!on) {
        m_systemNote.reset();
        m_hints[0]->setText(systemHint());
        layoutSwitches();
        return;
    }
    askPermission(m_token);
}

QCoro::Task<> AlertsStep::askPermission(CancelToken token)
{
    QPointer<AlertsStep> self(this);
    auto sharedCall = SystemNotifier::shared().requestPermission();
    const bool granted = co_await sharedCall;
    if (!self || token->isCancelled())
        co_return;
    m_systemNote = granted ? QStringLiteral("Allowed.") : refusedNote;
    m_hints[0]->setText(systemHint());
    layoutSwitches();
}

void AlertsStep::setLogin(bool on)
{
    try {
        if (on)
            m_loginItem->registerItem();
        else
            m_loginItem->unregisterItem();
        m_openAtLogin = m_loginItem->isEnabled();
        m_loginNote.reset();
    } catch (const std::exception &) {
        m_openAtLogin = false;
        m_loginNote = loginRefused;
    }
    m_switches[2]->setOn(m_openAtLogin);
    m_hints[2]->setText(loginHint());
    layoutSwitches();
}

// ---- Done

QPainterPath checkShape(const QRectF &r)
{
    QPainterPath path;
    path.moveTo(r.left(), r.center().y());
    path.lineTo(r.left() + 0.36 * r.width(), r.bottom());
    path.lineTo(r.right(), r.top());
    return path;
}

QPainterPath trimmed(const QPainterPath &path, qreal fraction)
{
    QPainterPath out;
    if (fraction <= 0 || path.elementCount() == 0)
        return out;
    const qreal total = path.length();
    const qreal wanted = total * std::min<qreal>(1, fraction);
    out.moveTo(path.elementAt(0));
    qreal walked = 0;
    for (int i = 1; i < path.elementCount(); ++i) {
        const QPointF a = path.elementAt(i - 1), b = path.elementAt(i);
        const qreal length = QLineF(a, b).length();
        if (walked + length >= wanted) {
            const qreal k = length > 0 ? (wanted - walked) / length : 0;
            out.lineTo(a + (b - a) * k);
            return out;
        }
        out.lineTo(b);
        walked += length;
    }
    return out;
}

DoneStep::DoneStep(AppModel &model) : StepItem(7, model)
{
    static const char *const palette[5] = {"#FF5C39", "#7C5CFF", "#30B158", "#FF9F0A", "#3478F6"};
    m_badge = new PaintedItem(QSizeF(92, 130), [this](QPainter &p, const QRectF &r) {
        const QPointF c = r.center();
        // The burst.
        for (int i = 0; i < 10; ++i) {
            p.save();
            p.translate(c);
            p.rotate(36 * i);
            Tour::fade(p, 1 - std::clamp(m_rays, 0.0, 1.0));
            p.setPen(Qt::NoPen);
            p.setBrush(colorFromHex(QString::fromLatin1(palette[i % 5])));
            const qreal offset = lerp(30, 86, m_rays);
            p.drawPath(capsule(QRectF(-2.5, -offset - 8, 5, 16)));
            p.restore();
        }
        // The disc, with its glow.
        const QColor accent = accentColor();
        p.save();
        p.translate(c);
        const qreal s = lerp(0.3, 1, m_disc);
        p.scale(s, s);
        Tour::fade(p, std::clamp(m_disc, 0.0, 1.0));
        QRadialGradient glow(QPointF(0, 0), 46 + 30);
        glow.setColorAt(46.0 / 76, withAlpha(accent, 0.6));
        glow.setColorAt(1, withAlpha(accent, 0));
        p.setPen(Qt::NoPen);
        p.setBrush(glow);
        p.drawEllipse(QPointF(0, 0), 76, 76);
        p.setBrush(accent);
        p.drawEllipse(QPointF(0, 0), 46, 46);
        p.restore();
        // The check, drawn from its left end.
        p.setPen(QPen(Qt::white, 7, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
        p.drawPath(trimmed(checkShape(QRectF(c.x() - 20, c.y() - 15, 40, 30)), m_check));
    }, this);
    // The rays fly out to 94 points from the centre and the glow reaches 76.
    m_badge->setOverflow(QMarginsF(50, 32, 50, 32));
    m_title = new StepTitle(QStringLiteral("You are set."), doneSubtitle(0), this);
    stack({m_badge, m_title}, 26);
}

void DoneStep::arrive()
{
    // One count, when the step comes.
    try {
        m_stored = m_model.store().totalMessages();
    } catch (...) {
        m_stored = 0;
    }
    m_title->setTexts(m_title->title(), doneSubtitle(m_stored));
    stack({m_badge, m_title}, 26);
    StepItem::arrive();
    springAfter(this, 0, 0.55, 0.6, [this](qreal k) {
        m_disc = k;
        m_badge->update();
    });
    easeAfter(this, 0.3, 0.4, Ease::out(), [this](qreal k) {
        m_check = k;
        m_badge->update();
    });
    easeAfter(this, 0.35, 0.9, Ease::out(), [this](qreal k) {
        m_rays = k;
        m_badge->update();
    });
}

} // namespace DuzaZiver
