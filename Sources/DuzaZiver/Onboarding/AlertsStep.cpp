/*
 * Runs step 6 of the tour: a demo alert card that keeps dropping in and out above a title, and
 * three switches that write notification preferences and the open-at-login setting. The
 * constructor builds the card, the title and one row per switch, then calls layoutSwitches, which
 * places the rows and stacks the card area, title and switch area. layoutSwitches runs again
 * whenever a hint's text changes, because a new note can change that hint's height. arrive starts
 * the demonstration coroutine, which alternates the card between a sign-in code and a message from
 * a person. The system switch asks for permission asynchronously, and the login switch reports
 * whatever the LoginItem says afterwards.
 */
#include "Onboarding/AlertsStep.h"

#include "Desktop/LoginItem.h"
#include "Desktop/SystemNotifier.h"
#include "Kit/DrawnViews.h"
#include "Model/AppModel.h"
#include "Model/Preferences.h"

#include <QFontMetricsF>
#include <QPainter>

namespace DuzaZiver {

using namespace Steps;
using Velk::CancelToken;

namespace {

// A small round button of the demo card: its title on a capsule.
qreal capsuleButton(QPainter &p, qreal right, qreal centreY, const QString &title, const QColor &fill)
{
    const QFont font = Tour::font(11.5, QFont::DemiBold);
    // The capsule is the title's advance plus 12 on each side, 26 high and centred on centreY. Its
    // right edge sits at `right`. The width is returned so the caller can place text to its left.
    const qreal w = QFontMetricsF(font).horizontalAdvance(title) + 24;
    const QRectF r(right - w, centreY - 13, w, 26);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawPath(capsule(r));
    text(p, r, title, font, Qt::white, Qt::AlignCenter);
    return w;
}

// Shown under the system switch when the permission request comes back refused; loginRefused
// replaces the login hint when registering or unregistering throws.
const QString refusedNote = QStringLiteral(
    "This desktop does not show notifications for DuzaZiver. Turn them on in its notification settings.");
const QString loginRefused = QStringLiteral(
    "The desktop did not allow that. You can add DuzaZiver to the startup applications in its settings.");

} // namespace

AlertsStep::AlertsStep(AppModel &model)
    : StepItem(6, model), m_systemOn(model.preferences().systemNotifications()), m_loginItem(std::make_unique<LoginItem>())
{
    // The switch starts from what the LoginItem reports, not from a stored preference.
    m_openAtLogin = m_loginItem->isEnabled();
    // The 420-wide area leaves 10 on each side of the 400-wide card, which is placed at x = 10.
    auto *area = new PaintedItem(QSizeF(420, 96), {}, this);
    // The card paints from m_drawnCode rather than m_code, so it keeps its variant while it
    // animates out. Its outline has square top corners and bottom corners rounded with radius 22.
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
        // The name and second line, with 1 point between them, are centred as one block on the
        // card's vertical centre.
        const qreal top = r.center().y() - (h1 + 1 + h2) / 2;
        // Text starts at 59: 14 inset, 34 for the avatar, 11 gap.
        text(p, QRectF(14 + 34 + 11, top, 200, h1), name, first, Qt::white);
        text(p, QRectF(14 + 34 + 11, top + h1 + 1, 220, h2),
             code ? QStringLiteral("Sign-in code") : QStringLiteral("Does Friday at 10 work for you?"), second, Tour::white(0.6));
        if (code) {
            const qreal w = capsuleButton(p, r.right() - 14, r.center().y(), QStringLiteral("Copy"), accentColor());
            QFont mono(QStringLiteral("monospace"));
            mono.setStyleHint(QFont::Monospace);
            // 17 pixels as points at 96 per inch, which is 12.75 points.
            mono.setPointSizeF(17 * 72.0 / 96.0);
            mono.setBold(true);
            // The code is right-aligned in a 100-wide box ending 11 points left of the Copy
            // capsule, whose width capsuleButton returned.
            text(p, QRectF(r.right() - 14 - w - 11 - 100, 0, 100, r.height()), QStringLiteral("482 913"), mono, Qt::white,
                 Qt::AlignRight | Qt::AlignVCenter);
        } else {
            capsuleButton(p, r.right() - 14, r.center().y(), QStringLiteral("Reply"), Tour::white(0.14));
        }
    }, area);
    m_card->setPos(10, 0);
    // Scaling happens about the top centre of the card, so it grows down from its top edge. It
    // stays hidden and transparent until the demonstration first shows it.
    m_card->setTransformOriginPoint(200, 0);
    m_card->setOpacity(0);
    m_card->hide();
    m_title = new StepTitle(QStringLiteral("New mail finds you."),
                            QStringLiteral("A panel drops from the top of the screen for mail from people and for sign-in codes. "
                                           "Reply or copy without opening the window."),
                            this);
    // The height starts at 0; layoutSwitches sets it once the rows are measured.
    auto *switches = new PaintedItem(QSizeF(430, 0), {}, this);
    struct Row {
        const char *label;
        bool hinted;
    };
    // The order fixes the indexes used everywhere: 0 for system, 1 for bulk, 2 for login. Only
    // hinted rows get a hint item; m_hints[1] is nullptr.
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
    // The system and login switches go through setSystem and setLogin, which may override the
    // toggle. The bulk switch only writes its preference.
    connect(m_switches[0], &SwitchItem::toggled, this, &AlertsStep::setSystem);
    connect(m_switches[1], &SwitchItem::toggled, this, [this](bool on) {
        m_model.preferences().setValue(QString::fromLatin1(PreferenceKey::notifyBulk), on);
    });
    connect(m_switches[2], &SwitchItem::toggled, this, &AlertsStep::setLogin);
    appear(switches, 0.3);
    // m_area, m_title and m_switchArea must all be set before layoutSwitches, which stacks them.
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
        // The label plus 1 and the hint's height, with at least 22 for the switch. For example, a
        // 17-high label over a 30-high hint gives a 48-high row, with the switch at y + 13. A
        // label with no hint gives a 22-high row, with the label at y + 2.5.
        const qreal height = label->size().height() + (hint ? 1 + hint->size().height() : 0);
        const qreal rowHeight = std::max<qreal>(height, 22);
        label->setPos(0, y + (rowHeight - height) / 2);
        if (hint)
            hint->setPos(0, label->pos().y() + label->size().height() + 1);
        // The switch's left edge sits at 392, 38 before the area's 430 edge, and it is centred in
        // the row.
        m_switches[i]->setPos(430 - 38, y + (rowHeight - 22) / 2);
        y += rowHeight + 10;
    }
    // Removes the 10 gap added after the last row.
    m_switchArea->setSize(QSizeF(430, y - 10));
    stack({m_area, m_title, m_switchArea}, 22);
}

AlertsStep::~AlertsStep() = default;

QString AlertsStep::systemHint() const
{
    // Without a note, the default explanation is used.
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
    // Each pass waits 0.7 s, springs the card in, holds it for 2.6 s and eases it out over 0.22 s,
    // then flips the variant. After each wait, cancellation is checked before the card is touched.
    while (!token->isCancelled()) {
        auto before = clock().sleep(0.7, token);
        co_await before;
        if (token->isCancelled())
            co_return;
        m_showing = true;
        // The variant is frozen here for drawing, so flipping m_code at the end of the pass does
        // not change the card while it leaves.
        m_drawnCode = m_code;
        m_card->update();
        m_card->show();
        springAfter(m_card, 0, 0.5, 0.66, [this](qreal k) {
            m_card->setScaleInMotion(1, lerp(0.3, 1, k));
            // The spring's value is clamped to 0 to 1 before it is used as opacity.
            m_card->setOpacity(std::clamp(k, 0.0, 1.0));
        });
        auto shown = clock().sleep(2.6, token);
        co_await shown;
        if (token->isCancelled())
            co_return;
        m_showing = false;
        easeAfter(m_card, 0, 0.22, Ease::in(), [this](qreal k) {
            m_card->setScaleInMotion(1, lerp(1, 0.5, k));
            m_card->setOpacity(1 - k);
        });
        m_code = !m_code;
    }
}

void AlertsStep::setSystem(bool on)
{
    // Turning the switch off clears any permission note and relays out at once. Turning it on
    // leaves the hint unchanged until askPermission returns.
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
    // The step can be destroyed or its token cancelled while the request is pending; members are
    // touched only if neither has happened.
    QPointer<AlertsStep> self(this);
    auto sharedCall = SystemNotifier::shared().requestPermission();
    const bool granted = co_await sharedCall;
    if (!self || token->isCancelled())
        co_return;
    // Only the hint reflects the answer; the switch and the stored preference stay on either way.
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
        // The switch is set from what the LoginItem reports after the call, not from the requested
        // value.
        m_openAtLogin = m_loginItem->isEnabled();
        m_loginNote.reset();
    } catch (const std::exception &) {
        // On failure the switch is forced off, even if the user had just turned it on.
        m_openAtLogin = false;
        m_loginNote = loginRefused;
    }
    m_switches[2]->setOn(m_openAtLogin);
    m_hints[2]->setText(loginHint());
    layoutSwitches();
}

} // namespace DuzaZiver
