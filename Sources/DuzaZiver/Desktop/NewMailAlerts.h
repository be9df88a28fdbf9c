#pragma once
// What the new-mail panel and the desktop's notifications share: which
// messages alert, and the reply typed into an alert.

#include "Records/Models.h"

#include <QCoroTask>
#include <QList>
#include <QString>

namespace DuzaZiver {

class AppModel;

// The keep rule the panel and the system notifications share: a message
// that is not bulk, carries a sign-in code, or arrives while bulk alerts
// are asked for. Order kept.
QList<Velk::MessageRecord> keptForAlert(const QList<Velk::MessageRecord> &messages, bool notifyBulk);

// Sends `text` (as typed) as a plain reply to the stored message `messageId`,
// followed by the reply's quote. False when nothing was queued: blank text,
// the message gone, or the model refused the draft.
QCoro::Task<bool> sendReply(AppModel &model, qint64 messageId, QString text);

} // namespace DuzaZiver
