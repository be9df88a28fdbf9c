/*
 * The onboarding step for accounts. With none, it shows a grid of six provider buttons that all
 * open the add-account sheet. With some, it shows one status row per account, an add button and a
 * rolling count of stored messages. rebuild throws the body away and builds it again whenever the
 * account list changes, while status changes only repaint. After the step arrives, a loop counts
 * the stored messages once a second on a background pool and, when the total changes, animates the
 * old figure rolling into the new one; m_countFrom, m_stored and m_roll carry that state between
 * the count task, the easing animation and the count's painter.
 */
#include "Onboarding/AccountsStep.h"

#include "Kit/Points.h"
#include "Records/Background.h"
#include "Model/AppModel.h"
#include "Store/Store.h"

#include <QFontMetricsF>
#include <QFuture>
#include <QPainter>
#include <QVariantAnimation>

#include <qcoro/qcorofuture.h>

namespace DuzaZiver {

using namespace Steps;
using Velk::CancelToken;

namespace {

// A provider's button label and its dot color as hex text.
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
    // The cell is the widest digit's advance, so "1" and "8" take the same room and a changing
    // count does not shift.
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
    // The baseline that centres the glyphs' ascent and descent vertically in r.
    const qreal baseline = r.center().y() + (metrics.ascent() - metrics.descent()) / 2;
    // Rolling characters travel 80% of a line height.
    const qreal rise = metrics.height() * 0.8;
    const qreal base = p.opacity();
    const auto draw = [&](QChar c, qreal x, qreal dy, qreal opacity) {
        // Characters that are almost invisible are not drawn at all.
        if (opacity <= 0.001)
            return;
        p.setOpacity(base * opacity);
        // A narrow digit is centred in its cell.
        const qreal inset = c.isDigit() ? (cell - metrics.horizontalAdvance(c)) / 2 : 0;
        p.drawText(QPointF(x + inset, baseline + dy), QString(c));
    };
    p.save();
    p.setFont(font);
    p.setPen(color);
    // The clip hides characters while they are above or below the box.
    p.setClipRect(r);
    const qreal k = std::clamp(roll, 0.0, 1.0);
    const QList<qreal> toX = lefts(to), fromX = lefts(from);
    // Pairs characters by their distance from the right end. From "99" to "100" at k = 0.5: both
    // trailing pairs differ, so each 0 is drawn at half opacity half a rise below its place and
    // each 9 half a rise above; the leading 1 has no partner and only comes up.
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

// The animation eases m_roll from 0 to 1 over 500 ms and repaints the count on each step.
AccountsStep::AccountsStep(AppModel &model) : StepItem(1, model), m_rollEase(new QVariantAnimation(this))
{
    // Starts from the text for zero, so the first nonzero total rolls up from it.
    m_countFrom = storedText(0);
    m_rollEase->setDuration(500);
    m_rollEase->setEasingCurve(Ease::out());
    m_rollEase->setStartValue(0.0);
    m_rollEase->setEndValue(1.0);
    connect(m_rollEase, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) {
        m_roll = v.toReal();
        // m_count is null while there are no accounts and is reset by each rebuild.
        if (m_count)
            m_count->update();
    });
    m_title = new StepTitle(QString(), QString(), this);
    rebuild();
    // The heading changes in place; only the body's rows arrive anew.
    connect(&model, &AppModel::accountsChanged, this, &AccountsStep::rebuild);
    // Status changes only need the existing body repainted, not rebuilt.
    connect(&model, &AppModel::statusesChanged, this, [this] {
        for (PaintedItem *row : std::as_const(m_body))
            row->update();
    });
}

void AccountsStep::rebuild()
{
    // Every item made here has the body as its parent, so deleting the body deletes the buttons,
    // rows, note and count with it. The pointers into them are cleared in the same step.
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
    // All provider buttons share this one action; which provider was clicked is not passed on.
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
            // Three columns 178 apart (168 wide plus 10) and rows 56 apart, so button 4 sits at
            // (178, 56).
            button->setPos((i % 3) * 178, (i / 3) * 56);
            connect(button, &ButtonItem::clicked, this, openSheet);
            // Each button appears 0.06 later than the one before, starting at 0.1.
            appear(button, 0.1 + 0.06 * i);
            m_providers.append(button);
        }
        auto *note = new TextItem(QStringLiteral("Outlook needs Sign in with Microsoft, which is not ready yet."),
                                  Tour::font(11.5), Tour::white(0.45), 0, body);
        // Centred under the grid, whose width is 3 × 168 + 20 = 524.
        note->setPos((3 * 168 + 20 - note->size().width()) / 2, 2 * 56 + 6);
        appear(note, 0.5);
        body->setSize(QSizeF(3 * 168 + 20, 2 * 56 + 6 + note->size().height()));
    } else {
        qreal y = 0;
        for (qsizetype i = 0; i < accounts.size(); ++i) {
            const Velk::Account account = accounts[i];
            // The row keeps a copy of the account but reads the statuses from the model at paint
            // time, so a status change needs only a repaint.
            auto *row = new PaintedItem(QSizeF(420, 52), [this, account](QPainter &p, const QRectF &r) {
                Tour::glass(p, r, 14);
                p.setPen(Qt::NoPen);
                p.setBrush(colorFromHex(account.colorHex));
                p.drawEllipse(QRectF(14, r.center().y() - 5, 10, 10));
                const QFont emailFont = Tour::font(13, QFont::DemiBold);
                const QFont lineFont = Tour::font(11.5);
                const qreal h1 = QFontMetricsF(emailFont).height(), h2 = QFontMetricsF(lineFont).height();
                // The email line and the status line, 1 point apart, are centred vertically as a
                // pair.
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
                    // The start angle is now() times 360, taken modulo 360 and converted to
                    // sixteenths of a degree, so the 270-degree arc makes one full turn each time
                    // now() grows by 1.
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
            // Rows are 52 points high with 8 between them.
            y += 52 + 8;
            appear(row, 0.08 * i);
        }
        const QString addTitle = QStringLiteral("+  Add Another Account");
        const QFont addFont = Tour::font(12.5, QFont::Medium);
        // The button is as wide as its title plus 14 on each side.
        m_addAnother = new ButtonItem(QSizeF(QFontMetricsF(addFont).horizontalAdvance(addTitle) + 28, 32),
                                      [addTitle, addFont](QPainter &p, const QRectF &r) {
                                          Tour::glass(p, r, 16);
                                          text(p, r, addTitle, addFont, Qt::white, Qt::AlignCenter);
                                      },
                                      body);
        m_addAnother->setPos(0, y + 6);
        connect(m_addAnother, &ButtonItem::clicked, this, openSheet);
        // The count box is 260 wide and right-aligned to the rows' 420 width, level with the add
        // button. Its painter replaces plain text with the rolling digits from m_countFrom to the
        // current total.
        m_count = new TextItem(storedText(m_stored), Tour::font(12, QFont::Medium), Tour::white(0.6), 0, body);
        m_count->setSize(QSizeF(260, 32));
        m_count->setPos(420 - 260, y + 6);
        m_count->setPainter([this](QPainter &p, const QRectF &r) {
            paintCount(p, r, m_countFrom, storedText(m_stored), m_roll, Tour::font(12, QFont::Medium), Tour::white(0.6));
        });
        body->setSize(QSizeF(420, y + 6 + 32));
    }
    // The title is reused, so only the body arrives anew.
    stack({m_title, body}, 26);
}

void AccountsStep::arrive()
{
    StepItem::arrive();
    m_arrivedOnce = true;
    // The ticking loop runs under the step's token.
    tick(m_token);
}

QCoro::Task<> AccountsStep::tick(CancelToken token)
{
    // Starts a count each second without awaiting it; count itself drops a start while another is
    // still in flight.
    while (!token->isCancelled()) {
        count(token);
        auto wait = clock().sleep(1, token);
        co_await wait;
    }
}

// Off the main thread: at a million rows a COUNT can take longer than a
// frame. One at a time; the run holds the store, and a result lands only
// while the step lives.
QCoro::Task<> AccountsStep::count(CancelToken token)
{
    // While a count is running this call returns at once, so slow counts never pile up.
    if (m_counting)
        co_return;
    m_counting = true;
    // Tells whether the step still exists when the result comes back.
    QPointer<AccountsStep> self(this);
    // Any exception from the count yields 0.
    QFuture<qint64> pending = Velk::inBackground(AppModel::countsPool(), [store = m_model.sharedStore()]() -> qint64 {
        try {
            return store->totalMessages();
        } catch (...) {
            return 0;
        }
    });
    const qint64 total = co_await pending;
    // If the step was destroyed meanwhile, none of its members are touched, m_counting included.
    if (!self)
        co_return;
    m_counting = false;
    // m_counting is reset before the cancellation check, so a later arrival can count again.
    if (token->isCancelled())
        co_return;
    // Only a changed total restarts the roll: the old text becomes m_countFrom, m_roll goes back
    // to 0 and the animation starts over.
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

// One "email | status" line per account, in the model's order.
QStringList AccountsStep::rowTexts() const
{
    QStringList lines;
    for (const Velk::Account &account : m_model.accounts())
        lines.append(account.email + QLatin1String(" | ") + statusLine(account, m_model.statuses()));
    return lines;
}

// Empty while there are no accounts, since the count exists only in the rows view.
QString AccountsStep::countText() const { return m_count ? storedText(m_stored) : QString(); }

} // namespace DuzaZiver
