#pragma once
// A calendar invitation above the conversation: the date tile, title, when,
// where, who invited, and the answer row. Answers and the calendar file are
// the model's work.

#include "Records/Models.h"

#include <QDateTime>
#include <QFrame>

#include <functional>
#include <optional>

class QLabel;
class QHBoxLayout;
class QVBoxLayout;

namespace DuzaZiver {

class AppModel;

class InviteCard : public QFrame {
    Q_OBJECT
public:
    explicit InviteCard(AppModel &model, QWidget *parent = nullptr);

    // Draws the card afresh; a new message id puts away the Change state.
    void show(const Velk::MessageRecord &message, const Velk::Invite &invite);
    const Velk::MessageRecord &message() const { return m_message; }

    // Now, as the card reads it (tests set it).
    void setClock(std::function<QDateTime()> now) { m_now = std::move(now); }

    bool canAnswer() const;
    QString whenText() const;
    std::optional<QString> relativeText() const;

private:
    bool cancelled() const;
    bool ended() const;
    void rebuild();
    void answer(const QString &status);

    class DateTile;

    AppModel &m_model;
    Velk::MessageRecord m_message;
    Velk::Invite m_invite;
    bool m_changing = false;
    std::function<QDateTime()> m_now = [] { return QDateTime::currentDateTime(); };

    DateTile *m_tile;
    QLabel *m_month;
    QLabel *m_day;
    QLabel *m_weekday;
    QVBoxLayout *m_text;
};

} // namespace DuzaZiver
