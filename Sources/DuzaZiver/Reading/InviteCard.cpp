#include "Reading/InviteCard.h"

#include "Reading/ReaderLook.h"

#include "Model/AppModel.h"
#include "Model/Format.h"
#include "Model/Theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace DuzaZiver {

namespace {

QLabel *plainLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText); // mail text, never rich text
    label->setText(text);
    return label;
}

QWidget *detail(const QString &symbol, const QString &text, QWidget *parent)
{
    auto *row = new QWidget(parent);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    QLabel *icon = ReaderLook::symbolLabel(symbol, 12, row);
    QLabel *label = plainLabel(text, row);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setStyleSheet(QStringLiteral("color: %1; font-size: 12.5px;").arg(ReaderLook::quietColor()));
    layout->addWidget(icon, 0, Qt::AlignTop);
    layout->addWidget(label, 1);
    return row;
}

} // namespace

InviteCard::InviteCard(AppModel &model, QWidget *parent) : QFrame(parent), m_model(model)
{
    setObjectName(QStringLiteral("inviteCard"));
    setStyleSheet(QStringLiteral("#inviteCard { border: 1px solid rgba(128,128,128,0.18); border-radius: 12px;"
                                 " background: rgba(128,128,128,0.06); }"));
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(14, 14, 14, 14);
    layout->setSpacing(14);

    auto *tile = new QFrame(this);
    tile->setFixedWidth(54);
    auto *tileLayout = new QVBoxLayout(tile);
    tileLayout->setContentsMargins(0, 0, 0, 5);
    tileLayout->setSpacing(0);
    m_month = plainLabel(QString(), tile);
    m_month->setAlignment(Qt::AlignCenter);
    m_month->setFixedHeight(19);
    m_day = plainLabel(QString(), tile);
    m_day->setAlignment(Qt::AlignCenter);
    m_day->setFixedHeight(33);
    m_day->setStyleSheet(QStringLiteral("font-size: 23px; font-weight: bold;"));
    m_weekday = plainLabel(QString(), tile);
    m_weekday->setAlignment(Qt::AlignCenter);
    m_weekday->setStyleSheet(QStringLiteral("font-size: 8.5px; font-weight: 600; color: %1;").arg(ReaderLook::quietColor()));
    tileLayout->addWidget(m_month);
    tileLayout->addWidget(m_day);
    tileLayout->addWidget(m_weekday);
    layout->addWidget(tile, 0, Qt::AlignTop);

    auto *text = new QWidget(this);
    m_text = new QVBoxLayout(text);
    m_text->setContentsMargins(0, 0, 0, 0);
    m_text->setSpacing(5);
    layout->addWidget(text, 1);
}

void InviteCard::show(const Velk::MessageRecord &message, const Velk::Invite &invite)
{
    if (message.id != m_message.id)
        m_changing = false;
    m_message = message;
    m_invite = invite;
    rebuild();
}

bool InviteCard::cancelled() const
{
    return m_invite.method.toUpper() == QLatin1String("CANCEL");
}

bool InviteCard::ended() const
{
    return m_invite.endDate() < m_now();
}

bool InviteCard::canAnswer() const
{
    return !cancelled() && !ended() && !m_invite.organizerEmail.isEmpty() && m_message.role != QLatin1String("sent");
}

QString InviteCard::whenText() const
{
    const QDateTime start = m_invite.startDate().toLocalTime();
    const QDateTime end = m_invite.endDate().toLocalTime();
    if (m_invite.allDay) {
        const QDateTime last = end.addSecs(-1);
        if (start.date() == last.date())
            return Format::dayLong(start) + QStringLiteral(", all day");
        return Format::dayLong(start) + QStringLiteral(" to ") + Format::dayLong(last);
    }
    if (start.date() == end.date())
        return Format::dayLong(start) + QStringLiteral(", ") + Format::hourMinute(start) + QStringLiteral(" to ") +
               Format::hourMinute(end);
    return Format::dayLong(start) + QStringLiteral(", ") + Format::hourMinute(start) + QStringLiteral(" to ") +
           Format::dayLong(end) + QStringLiteral(", ") + Format::hourMinute(end);
}

std::optional<QString> InviteCard::relativeText() const
{
    const QDateTime now = m_now();
    if (cancelled() || !(m_invite.startDate() > now))
        return std::nullopt;
    return Format::relative(m_invite.startDate(), now);
}

void InviteCard::answer(const QString &status)
{
    m_changing = false;
    m_model.respondToInvite(m_message, status);
}

void InviteCard::rebuild()
{
    const QString accent = AccentTheme::hex(AccentTheme::current(m_model.preferences()));
    const bool isCancelled = cancelled();
    const QDateTime start = m_invite.startDate();
    m_month->setText(Format::month(start).toUpper());
    m_month->setStyleSheet(QStringLiteral("font-size: 10px; font-weight: bold; letter-spacing: 0.6px; color: white;"
                                          " background: %1;")
                               .arg(isCancelled ? QStringLiteral("gray") : accent));
    m_day->setText(Format::dayOfMonth(start));
    m_weekday->setText(Format::weekday(start).toUpper());

    // The old rows go later: a click on one of their buttons may be what
    // rebuilds the card.
    while (QLayoutItem *item = m_text->takeAt(0)) {
        if (QWidget *widget = item->widget()) {
            widget->hide();
            widget->setParent(nullptr);
            widget->deleteLater();
        }
        delete item;
    }
    QWidget *box = m_text->parentWidget();
    QLabel *title = plainLabel(m_invite.summary.isEmpty() ? QStringLiteral("Invitation") : m_invite.summary, box);
    title->setObjectName(QStringLiteral("inviteTitle"));
    title->setWordWrap(true);
    title->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QFont font = title->font();
    font.setPixelSize(15);
    font.setWeight(QFont::DemiBold);
    font.setStrikeOut(isCancelled);
    title->setFont(font);
    m_text->addWidget(title);

    QString when = whenText();
    if (const std::optional<QString> relative = relativeText())
        when += QStringLiteral("  ·  ") + *relative;
    m_text->addWidget(detail(QStringLiteral("clock"), when, box));
    if (!m_invite.location.isEmpty())
        m_text->addWidget(detail(QStringLiteral("mappin"), m_invite.location, box));
    const QString organiser = m_invite.organizerName.isEmpty() ? m_invite.organizerEmail : m_invite.organizerName;
    if (!organiser.isEmpty())
        m_text->addWidget(detail(QStringLiteral("person"), QStringLiteral("Invited by ") + organiser, box));

    auto *actions = new QWidget(box);
    actions->setObjectName(QStringLiteral("inviteActions"));
    auto *row = new QHBoxLayout(actions);
    row->setContentsMargins(0, 5, 0, 0);
    row->setSpacing(8);
    if (isCancelled) {
        QLabel *label = plainLabel(QStringLiteral("The organiser cancelled this event"), actions);
        label->setStyleSheet(QStringLiteral("color: %1; font-size: 12px; font-weight: 500;").arg(ReaderLook::quietColor()));
        row->addWidget(label);
    } else if (!m_invite.response || m_changing) {
        if (canAnswer()) {
            const struct {
                const char *title;
                const char *status;
            } buttons[] = {{"Accept", "ACCEPTED"}, {"Maybe", "TENTATIVE"}, {"Decline", "DECLINED"}};
            for (const auto &entry : buttons) {
                auto *button = new QPushButton(QString::fromLatin1(entry.title), actions);
                if (QLatin1String(entry.status) == QLatin1String("ACCEPTED"))
                    button->setStyleSheet(
                        QStringLiteral("background: %1; color: white; border-radius: 5px; padding: 2px 10px;").arg(accent));
                const QString status = QString::fromLatin1(entry.status);
                connect(button, &QPushButton::clicked, this, [this, status] { answer(status); });
                row->addWidget(button);
            }
        } else if (ended()) {
            QLabel *label = plainLabel(QStringLiteral("This event has passed"), actions);
            label->setStyleSheet(QStringLiteral("color: %1; font-size: 12px;").arg(ReaderLook::quietColor()));
            row->addWidget(label);
        }
    } else {
        const QString &response = *m_invite.response;
        QString text = QStringLiteral("You replied maybe");
        QString colour = QStringLiteral("orange");
        if (response == QLatin1String("ACCEPTED"))
            text = QStringLiteral("You accepted"), colour = QStringLiteral("green");
        else if (response == QLatin1String("DECLINED"))
            text = QStringLiteral("You declined"), colour = QStringLiteral("gray");
        QLabel *label = plainLabel(text, actions);
        label->setStyleSheet(QStringLiteral("color: %1; font-size: 12.5px; font-weight: 500;").arg(colour));
        row->addWidget(label);
        if (canAnswer()) {
            auto *change = new QPushButton(QStringLiteral("Change"), actions);
            change->setFlat(true);
            connect(change, &QPushButton::clicked, this, [this] {
                m_changing = true;
                rebuild();
            });
            row->addWidget(change);
        }
    }
    row->addStretch(1);
    if (!isCancelled) {
        auto *add = new QPushButton(QStringLiteral("Add to Calendar"), actions);
        add->setFlat(true);
        add->setToolTip(QStringLiteral("Opens the event in your calendar app"));
        connect(add, &QPushButton::clicked, this, [this] { m_model.addToCalendar(m_invite); });
        row->addWidget(add);
    }
    m_text->addWidget(actions);
}

} // namespace DuzaZiver
