#pragma once
// The model rig for the two sheets: en_US, and either the demo mailbox or
// an empty store that a test fills with bulk senders of its own.

#include "Records/Background.h"
#include "../MainWindow/WindowRig.h"

#include "Store/Database.h"
#include "Wrapped/SheetParts.h"
#include "Wrapped/Wrapped.h"

#include <QSignalSpy>
#include <QThreadPool>

namespace DuzaZiver::Testing {

struct SheetRig : WindowRig {
    Velk::Account account;
    Velk::Folder inbox;
    qint64 uid = 0;

    explicit SheetRig(bool demo = true) : WindowRig(demo)
    {
        useEnglish();
        if (!demo) {
            account = engineRig.storeAccount(QStringLiteral("A"));
            inbox = engineRig.folder(account.id, Velk::FolderRole::inbox);
        }
    }

    // `count` bulk inbox messages from one sender, one thread each.
    void addSender(const QString &address, int count, const QString &unsubscribe, const QString &post = {},
                   bool bulk = true)
    {
        QList<Velk::MessageRecord> records;
        for (int i = 0; i < count; ++i) {
            Velk::MessageRecord m(account.id, *inbox.id, ++uid);
            m.threadId = address + QString::number(i);
            m.messageId = QStringLiteral("<%1@example.org>").arg(uid);
            m.fromName = address.section(QLatin1Char('@'), 0, 0);
            m.fromAddress = address;
            m.date = clock().now() - 3600 * (i + 1);
            m.size = 1000;
            m.isBulk = bulk;
            m.listUnsubscribe = unsubscribe;
            m.listUnsubscribePost = post;
            records.append(m);
        }
        store().insertHeaders(records, Velk::FolderRole::inbox);
    }

    // Pool reads done and their answers delivered.
    static void settlePool()
    {
        for (int i = 0; i < 6; ++i) {
            sheetReads().waitForDone();
            Velk::backgroundPool()->waitForDone();
            settle();
        }
    }

    qint64 activity(const QString &kind)
    {
        return store().db().read([&](Velk::Sql::Connection &db) {
            auto select = db.prepare("SELECT COUNT(*) FROM activity WHERE kind = ?");
            select.bind(1, kind);
            return select.step() ? select.int64(0) : qint64(0);
        });
    }
};

} // namespace DuzaZiver::Testing
