#include "Store/SyntheticRows.h"

#include "Analysis/Detection.h"
#include "Records/SeededGenerator.h"
#include "Store/Store.h"

#include <QDateTime>

namespace Velk::DemoData {

namespace {

// n words; mostly numbered ones whose small numbers are far more frequent
// than large ones, so some words are common and most are rare.
QStringList words(SeededGenerator &random, int n)
{
    QStringList result;
    result.reserve(n);
    for (int i = 0; i < n; ++i) {
        if (random.next(100) >= 3) {
            const double u = random.nextUnit();
            result.append(QLatin1Char('w') + QString::number(qint64(u * u * 30000)));
        } else {
            result.append(syntheticWords().at(int(random.next(40))));
        }
    }
    return result;
}

QString capitalised(const QStringList &words)
{
    QStringList result;
    result.reserve(words.size());
    for (const QString &word : words)
        result.append(word.left(1).toUpper() + word.mid(1).toLower());
    return result.join(QLatin1Char(' '));
}

} // namespace

const QStringList &syntheticWords()
{
    static const QStringList list = {
        QStringLiteral("invoice"),  QStringLiteral("meeting"),   QStringLiteral("proposal"), QStringLiteral("contract"),
        QStringLiteral("delivery"), QStringLiteral("schedule"),  QStringLiteral("budget"),   QStringLiteral("review"),
        QStringLiteral("launch"),   QStringLiteral("design"),    QStringLiteral("payment"),  QStringLiteral("ticket"),
        QStringLiteral("flight"),   QStringLiteral("hotel"),     QStringLiteral("update"),   QStringLiteral("report"),
        QStringLiteral("quarter"),  QStringLiteral("planning"),  QStringLiteral("feedback"), QStringLiteral("draft"),
        QStringLiteral("northwind"), QStringLiteral("lisbon"),   QStringLiteral("brochure"), QStringLiteral("sample"),
        QStringLiteral("printer"),  QStringLiteral("release"),   QStringLiteral("summary"),  QStringLiteral("agenda"),
        QStringLiteral("offer"),    QStringLiteral("receipt"),   QStringLiteral("account"),  QStringLiteral("security"),
        QStringLiteral("welcome"),  QStringLiteral("renewal"),   QStringLiteral("shipping"), QStringLiteral("order"),
        QStringLiteral("confirm"),  QStringLiteral("reminder"),  QStringLiteral("project"),  QStringLiteral("timeline"),
    };
    return list;
}

void installSynthetic(Store &store, int count, const QString &accountId)
{
    const QString domain = QString::fromLatin1(benchmarkDomain);
    const QString email = QStringLiteral("bench@") + domain;
    Account account;
    account.id = accountId;
    account.email = email;
    account.name = QStringLiteral("Bench");
    account.displayName = QStringLiteral("Bench");
    account.colorHex = QStringLiteral("#6E6E73");
    account.provider = QStringLiteral("imap");
    account.imapHost = QStringLiteral("imap.") + domain;
    account.imapPort = 993;
    account.smtpHost = QStringLiteral("smtp.") + domain;
    account.smtpPort = 465;
    account.username = email;
    account.sortOrder = 0;
    account.createdAt = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
    store.save(account);

    const Folder inbox = store.upsertFolder(accountId, QStringLiteral("INBOX"), QStringLiteral("Inbox"), FolderRole::inbox);
    if (!inbox.id)
        return;
    const qint64 folderId = *inbox.id;

    SeededGenerator random(SeededGenerator::syntheticSeed);
    const double t0 = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;

    store.db().write([&](Sql::Connection &db) {
        auto insertMessage = db.prepare(
            "INSERT INTO message(accountId, folderId, uid, role, messageId, threadId, subject, fromName, fromAddress, "
            "toList, date,\n"
            "                    isRead, isBulk, size, snippet, bodyState, bodyText)\n"
            "VALUES (?, ?, ?, 'inbox', ?, ?, ?, ?, ?, '[]', ?, ?, ?, ?, ?, 1, ?)");
        auto insertText = db.prepare(
            "INSERT INTO message_fts(rowid, subject, sender, recipients, body) VALUES (?, ?, ?, '', ?)");
        for (qint64 b = 1; b <= count; ++b) {
            const QString sender = QStringLiteral("sender") + QString::number(random.next(4000));
            const QStringList subjectWords = words(random, int(random.next(5)) + 3);
            const QString body = words(random, int(random.next(121)) + 80).join(QLatin1Char(' ')) +
                                 QStringLiteral(" regards");
            qint64 threadRow = b;
            if (random.next(4) == 0) {
                const qint64 j = qint64(random.next(40));
                threadRow = std::max<qint64>(b - (j + 1), 1);
            }
            const bool isRead = random.next(5) != 0;
            const bool isBulk = random.next(2) == 0;
            const qint64 size = qint64(random.next(87001)) + 3000;
            const QString address = sender + QLatin1Char('@') + domain;

            insertMessage.bindAll(accountId, folderId, b,
                                  QStringLiteral("<b%1@%2>").arg(b).arg(domain),
                                  accountId + QStringLiteral(":b") + QString::number(threadRow),
                                  capitalised(subjectWords), sender, address, t0 - double(count - b) * 97, isRead,
                                  isBulk, size, Detection::firstCharacters(body, 160), body);
            insertMessage.execute();
            insertText.bindAll(db.lastInsertId(), subjectWords.join(QLatin1Char(' ')),
                               sender + QLatin1Char(' ') + address, body);
            insertText.execute();
        }
    });
}

} // namespace Velk::DemoData
