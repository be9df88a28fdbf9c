/*
 * Shows the people-first or one-list choice as two buttons beside a miniature inbox whose rows
 * glide to their new order. peopleFirst() reads the setting from the model on each call, and both
 * the buttons and the list are painted from it. Each button's own spring feeds m_on[i], which its
 * painter blends between the off and on looks. choose() writes the preference and, only when the
 * value changes, restarts the button springs from their drawn values. It also snapshots the rows'
 * tops, the heading opacity and the dimming as starting points for m_move, whose handler
 * interpolates towards places recomputed for the new choice.
 */
#include "Onboarding/SplitStep.h"

#include "Model/AppModel.h"
#include "Model/Preferences.h"

#include <QFontMetricsF>
#include <QPainter>

namespace DuzaZiver {

using namespace Steps;

namespace {

// The heading band is 18 tall: 6 above a 12-high text line.
constexpr qreal headingHeight = 6 + 12;

} // namespace

// Step number 3 matches makeStep. m_move drives the list's rearrangement from 0 to 1.
SplitStep::SplitStep(AppModel &model) : StepItem(3, model), m_move(new SpringAnimation(0.6, 0.78, this))
{
    m_title = new StepTitle(QStringLiteral("People first?"),
                            QStringLiteral("Open your inbox on mail from people. Updates, Promotions and Social wait in their "
                                           "own tabs. Nothing is hidden, and you can switch any time."),
                            this);
    auto *row = new PaintedItem(QSizeF(), {}, this);
    // The column holds two 62-high buttons with a 10 gap, 134 in all; the buttons sit at y 0 and
    // 72.
    m_choiceStack = new PaintedItem(QSizeF(300, 62 * 2 + 10), {}, row);
    struct Choice {
        bool people;
        const char *title;
        const char *subtitle;
    };
    static constexpr Choice choices[2] = {{true, "People first", "Primary on top, the rest in tabs"},
                                          {false, "One list", "Open on everything, newest first"}};
    for (int i = 0; i < 2; ++i) {
        // The choice is copied by value into the painter and the click handler, so both keep it
        // after the loop.
        const Choice c = choices[i];
        auto *button = new ButtonItem(QSizeF(300, 62), [this, c, i](QPainter &p, const QRectF &r) {
            // Between off (0) and on (1) while the choice's spring runs.
            const qreal on = std::clamp(m_on[i], 0.0, 1.0);
            const QColor accent = accentColor();
            p.setPen(Qt::NoPen);
            // As on goes from 0 to 1, the fill alpha goes from 0.05 to 0.11, the border from 1 to
            // 1.5 wide, and its colour from faint white to the accent.
            p.setBrush(Tour::white(lerp(0.05, 0.11, on)));
            p.drawPath(Tour::rounded(r, 16));
            const qreal w = lerp(1, 1.5, on);
            p.setPen(QPen(Tour::mix(Tour::white(0.10), accent, on), w));
            p.setBrush(Qt::NoBrush);
            // The path is inset by half the pen width, and its radius reduced to match, so the
            // stroke stays inside r and follows the fill's corners.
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
                // Chords from 0 to 180 × 16 sixteenths of a degree give filled upper half-ellipses
                // as the two bodies.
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
            // The title line, a 2 px gap and the subtitle line are centred vertically as one
            // block.
            const qreal top = r.center().y() - (h1 + 2 + h2) / 2;
            text(p, QRectF(60, top, 200, h1), QString::fromLatin1(c.title), titleFont, Qt::white);
            text(p, QRectF(60, top + h1 + 2, 210, h2), QString::fromLatin1(c.subtitle), subFont, Tour::white(0.58));
            const QRectF mark(r.right() - 14 - 18, r.center().y() - 9, 18, 18);
            p.save();
            // The empty ring fades out as the check circle fades in; at on = 0.5 both are drawn at
            // half strength.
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
        // The initial state comes from the stored preference, so nothing animates when the step is
        // built.
        m_on[i] = peopleFirst() == c.people ? 1 : 0;
        m_onSprings[i] = new SpringAnimation(0.3, 0.8, this);
        // The button is the connection's context, so the handler is dropped if the button is
        // deleted.
        connect(m_onSprings[i], &SpringAnimation::valueChanged, button, [this, i, button](qreal k) {
            m_on[i] = k;
            button->update();
        });
    }
    appear(m_choiceStack, 0.2);
    // The height is 8 top + 5 rows of 40 + 4 gaps of 2 + 2 + the 18 heading + 8 bottom = 244.
    const qreal listHeight = 8 + 5 * miniRowHeight + 4 * 2 + 2 + headingHeight + 8;
    m_list = new PaintedItem(QSizeF(330, listHeight), [this](QPainter &p, const QRectF &r) {
        Tour::glass(p, r, 18);
        const bool people = peopleFirst();
        const QColor accent = accentColor();
        const QList<DemoRow> rows = ordered(people);
        // Rows are painted in demoRows() order, each at its own m_rowTop; the order shown comes
        // from the tops, not from the paint order.
        for (const DemoRow &row : demoRows()) {
            const qreal top = m_rowTop.value(row.id);
            p.save();
            // At full dimming the bulk rows are painted at 1 − 0.62 = 0.38 opacity.
            Tour::fade(p, row.bulk ? 1 - 0.62 * std::clamp(m_bulkDim, 0.0, 1.0) : 1);
            paintMiniRow(p, QRectF(8, top, r.width() - 16, miniRowHeight), row, false, accent);
            p.restore();
        }
        if (m_headingOpacity > 0.01) {
            QFont font = Tour::font(9.5, QFont::Bold);
            font.setLetterSpacing(QFont::AbsoluteSpacing, 1);
            p.save();
            Tour::fade(p, std::clamp(m_headingOpacity, 0.0, 1.0));
            // The heading is placed from the top of row id 2: minus the 20 band, plus the 6 above
            // its text. A row top of 134 puts the text box at 118.
            const qreal top = m_rowTop.value(2) - headingHeight - 2 + 6;
            text(p, QRectF(18, top, r.width() - 26, 12), QStringLiteral("UPDATES, PROMOTIONS, SOCIAL"), font, Tour::white(0.4));
            p.restore();
        }
    }, row);
    m_list->setPos(300 + 26, 0);
    appear(m_list, 0.3);
    // The row is 300 + 26 + 330 = 656 wide and at least 134 tall, the height of the choice column.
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
    // Heading and dimming are fully on with people first and off with one list.
    m_headingOpacity = m_bulkDim = peopleFirst() ? 1 : 0;
    connect(m_move, &SpringAnimation::valueChanged, this, [this, places](qreal k) {
        // Targets are recomputed each tick from the current preference and blended from the
        // snapshot in m_rowFrom; an id missing from the snapshot starts at 0.
        const QHash<int, qreal> target = places(peopleFirst());
        for (auto it = target.cbegin(); it != target.cend(); ++it)
            m_rowTop[it.key()] = lerp(m_rowFrom.value(it.key()), it.value(), k);
        // Only the heading's k is clamped; row tops and dimming use the raw k, so they follow the
        // spring's overshoot.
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
    // The preference is written even when unchanged; the early return only skips the animations.
    m_model.preferences().setValue(QString::fromLatin1(PreferenceKey::peopleFirst), people);
    if (was == people)
        return;
    for (int i = 0; i < 2; ++i) {
        m_onSprings[i]->stop();
        // Each spring starts from its currently drawn value, so reversing mid-motion doesn't jump.
        // Button 0 targets 1 when people is chosen, and button 1 otherwise.
        m_onSprings[i]->setRange(m_on[i], (i == 0) == people ? 1 : 0);
        m_onSprings[i]->start();
    }
    // The snapshot takes the drawn state, not the old targets, so an interrupted move carries on
    // from where the rows are.
    m_rowFrom = m_rowTop;
    m_headingFrom = m_headingOpacity;
    m_bulkDimFrom = m_bulkDim;
    m_move->stop();
    m_move->setRange(0, 1);
    m_move->start();
}

// Follows the same walk as places(): with people first, 0 is inserted once, before the first bulk
// row.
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

} // namespace DuzaZiver
