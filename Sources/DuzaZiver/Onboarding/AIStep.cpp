/*
 * The fifth onboarding step: a glass card where a fixed summary is typed out one grapheme at a
 * time after the step arrives. Under the card sits either a switch for the AI preference or a note
 * that no model is present. The card's height is computed once from the full summary, so the
 * typing never changes the layout. The switch and the preference follow each other: toggling
 * writes the aiEnabled key, and any change to that key repaints the card and sets the switch.
 * Which of the two shows follows the assistant's active provider and is chosen again whenever the
 * assistant reports a change.
 */
#include "Onboarding/AIStep.h"

#include "Assistant/Assistant.h"
#include "Model/AppModel.h"
#include "Model/Preferences.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QTextBoundaryFinder>
#include <QTextLayout>

#include <cmath>

namespace DuzaZiver {

using namespace Steps;
using Velk::CancelToken;

// The fixed text typed onto the card; its length sets the card's height.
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
    // The card's 470 width less 16 of padding on each side.
    const qreal textWidth = 470 - 32;
    // Three points of extra leading between lines. The painter steps by the same value, so the
    // measured height matches what is drawn.
    const qreal lineHeight = QFontMetricsF(bodyFont).height() + 3;
    // The number of wrapped lines is the word-wrapped height divided by one line's height, rounded
    // up. The card reserves at least 62 points, so a one- or two-line summary still gets that
    // room.
    const qreal lines = std::ceil(QFontMetricsF(bodyFont).boundingRect(QRectF(0, 0, textWidth, 1000), Qt::TextWordWrap, summary()).height()
                                  / QFontMetricsF(bodyFont).height());
    const qreal textHeight = std::max<qreal>(62, lines * lineHeight);
    // 16 of top padding, the 22-point header, a 12-point gap, the text, and 16 at the bottom.
    m_card = new PaintedItem(QSizeF(470, 16 + 22 + 12 + textHeight + 16), [this, bodyFont, textWidth, lineHeight](QPainter &p, const QRectF &r) {
        Tour::glass(p, r, 18);
        const QColor accent = accentColor();
        // The header: a spark, "Summary", the badge.
        const QPointF spark(16 + 7, 16 + 11);
        p.setPen(Qt::NoPen);
        p.setBrush(accent);
        QPainterPath star;
        // Four quadratic curves bent toward the centre make a four-pointed star reaching 7 points
        // out on each axis.
        star.moveTo(spark + QPointF(0, -7));
        star.quadTo(spark, spark + QPointF(7, 0));
        star.quadTo(spark, spark + QPointF(0, 7));
        star.quadTo(spark, spark + QPointF(-7, 0));
        star.quadTo(spark, spark + QPointF(0, -7));
        p.drawPath(star);
        text(p, QRectF(16 + 14 + 8, 16, 100, 22), QStringLiteral("Summary"), Tour::font(12, QFont::DemiBold), Qt::white);
        const QFont badgeFont = Tour::font(10.5, QFont::DemiBold);
        const QString badge = QStringLiteral("On your computer");
        // The badge is the text plus 18 for the lock and 12 of side padding, placed right-aligned
        // inside the card's padding.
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
        // The shackle is a half-ellipse from 0 to 180 degrees in Qt's sixteenths of a degree, over
        // the lock's body drawn just above.
        p.drawArc(QRectF(pill.left() + 10.5, pill.center().y() - 5.5, 5, 7), 0, 180 * 16);
        text(p, pill.adjusted(21, 0, -9, 0), badge, badgeFont, Qt::white);
        // The summary, dim while the features are off.
        p.save();
        Tour::fade(p, m_model.preferences().aiEnabled() ? 1 : 0.3);
        QTextLayout layout(m_typed.isEmpty() ? QStringLiteral(" ") : m_typed, bodyFont);
        layout.beginLayout();
        qreal y = 16 + 22 + 12;
        // Each line sits lineHeight below the last, the same spacing the card's height was
        // measured with.
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(textWidth);
            line.setPosition(QPointF(16, y));
            y += lineHeight;
        }
        layout.endLayout();
        p.setPen(Qt::white);
        // The lines carry their own positions, so the layout draws at the origin.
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
    // The switch starts from the stored choice, even while hidden.
    m_switch->setOn(model.preferences().aiEnabled());
    // Toggling only writes the preference; the changed connection below then repaints the card.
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
    // Only the aiEnabled key matters: the card redraws its dimming, and the switch follows a
    // change made elsewhere.
    connect(&model.preferences(), &Preferences::changed, this, [this](const QString &key) {
        if (key != QLatin1String(PreferenceKey::aiEnabled))
            return;
        m_card->update();
        m_switch->setOn(m_model.preferences().aiEnabled());
    });
    stack({m_title, m_card, offer}, 24);
}

bool AIStep::offersSwitch() const { return m_switchRow->isVisible(); }

// Changes visibility only; the stored choice is left as it is.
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
    // Typing runs under the step's m_token and checks it before each piece.
    typing(m_token);
}

// After a 0.7-second pause, appends the summary to m_typed one grapheme at a time, so characters
// built of several code units are never split.
QCoro::Task<> AIStep::typing(CancelToken token)
{
    auto first = clock().sleep(0.7, token);
    co_await first;
    const QString text = summary();
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
    qsizetype start = 0;
    // Each boundary ends one grapheme. Cancellation is checked before every piece is added.
    while (graphemes.toNextBoundary() != -1) {
        if (token->isCancelled())
            co_return;
        const qsizetype end = graphemes.position();
        const QString piece = text.mid(start, end - start);
        start = end;
        m_typed += piece;
        m_card->update();
        // A full stop holds for 0.22 seconds and every other grapheme for 0.016, so the ends of
        // sentences read as pauses.
        auto pause = clock().sleep(piece == QLatin1String(".") ? 0.22 : 0.016, token);
        co_await pause;
    }
}

} // namespace DuzaZiver
