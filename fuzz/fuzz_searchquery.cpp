// Any typed search text parses, and the full-text expression built from it
// runs against a real index without an error: user text only ever reaches
// FTS5 inside quoted phrases.

#include "Store/SearchQuery.h"
#include "Store/Store.h"

#include <cstdio>
#include <cstdlib>

using namespace Velk;

namespace {

Store &store()
{
    static Store *instance = [] {
        auto *s = new Store();
        Account account;
        account.id = QStringLiteral("a");
        s->save(account);
        const Folder inbox = s->upsertFolder(QStringLiteral("a"), QStringLiteral("INBOX"), QStringLiteral("Inbox"),
                                             FolderRole::inbox);
        MessageRecord m(QStringLiteral("a"), *inbox.id, 1);
        m.subject = QStringLiteral("near and or not café subject");
        m.fromName = QStringLiteral("Ann");
        m.fromAddress = QStringLiteral("ann@example.org");
        m.snippet = QStringLiteral("body text zürich 2024");
        s->insertHeaders({m}, FolderRole::inbox);
        return s;
    }();
    return *instance;
}

[[noreturn]] void fail(const char *what, const QString &text, const std::exception &error)
{
    std::fprintf(stderr, "%s failed for %s: %s\n", what, text.toUtf8().toHex().constData(), error.what());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 4096)
        return 0;
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    const SearchQuery query(text);
    if (query.ftsExpression && query.ftsExpression->isEmpty())
        std::abort();
    if (!query.ftsExpression && !query.unreadOnly && !query.starredOnly && !query.attachmentOnly && !query.isEmpty())
        std::abort();
    // One query per input, by its length: each costs a few SQLite
    // statements, and the parse alone has its own target.
    try {
        switch (size % 3) {
        case 0:
            if (query.ftsExpression) {
                store().db().read([&](Sql::Connection &db) {
                    auto select = db.prepare("SELECT rowid FROM message_fts WHERE message_fts MATCH ?");
                    select.bind(1, *query.ftsExpression);
                    while (select.step()) {
                    }
                });
            }
            break;
        case 1:
            store().search(text, 5);
            break;
        default:
            store().relevant(text, 5);
        }
    } catch (const std::exception &error) {
        fail("a query", text, error);
    }
    return 0;
}
