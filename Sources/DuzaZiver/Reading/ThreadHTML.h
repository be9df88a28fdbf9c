#pragma once
// Reading mail: the conversation page, the web view that hosts it, and the
// reader pane with its header and invitation card. Uses the application
// model, the engine, the store's records and the analysis; never a session.
//
// ThreadHTML builds the one self-contained document a conversation is read
// in: a strict content policy with a fresh nonce, the style with the user's
// accent and appearance written in, the messages as JSON and the page
// script. Pure functions, called on the main thread once per render.

#include "Records/Models.h"

#include <QHash>
#include <QSet>
#include <QList>
#include <QString>

#include <optional>

namespace DuzaZiver::ThreadHTML {

struct Attachment {
    QString section;
    QString name;
    QString size; // byte count as text, "12 KB"
    QString icon; // badge word
};

// One message card, written to the page in this key order.
struct Item {
    qint64 id = 0;
    QString name;
    QString address;
    QString initials;
    QString color;
    QString to;
    QString time;
    QString snippet;
    bool collapsed = false;
    std::optional<QString> html;
    std::optional<QString> text;
    std::optional<QString> quoted;
    bool loading = false;
    std::optional<QString> failure; // why the body could not be fetched
    qint64 trackers = 0;
    bool remoteImages = false;
    bool hasCid = false;
    QList<Attachment> attachments;
};

// What the page needs of the app's look. Chromium does not follow the app's
// appearance, so the page is told.
struct Look {
    QString accent = QStringLiteral("coral"); // the stored accent word
    bool dark = false;
};

// The page's own accent shades: the light appearance's deep shade and the
// dark appearance's colour; coral's for an unknown word.
struct AccentShades {
    QString light;
    QString dark;
};
AccentShades accentShades(const QString &accentWord);

QString page(const QList<Velk::MessageRecord> &messages, const QList<Velk::Account> &accounts, bool allowImages,
             bool expandAll, const Look &look);
// The document for items already built; `nonce` empty for a fresh one.
QString document(const QList<Item> &items, bool allowImages, const Look &look, QString nonce = QString());

// `failures`: why bodies could not be fetched, by message id; such a card
// says so in place of its body, and is not loading. `fetching`: bodies
// being fetched again after a failed prefetch, which are loading.
QList<Item> items(const QList<Velk::MessageRecord> &messages, const QList<Velk::Account> &accounts, bool expandAll,
                  const QHash<qint64, QString> &failures = {}, const QSet<qint64> &fetching = {});

// Compact JSON array of the items, keys in card order, optional keys left
// out. Every "<" is written as \u003c so no markup can end or reopen the
// script element it sits in; U+2028 and U+2029 are escaped too.
QString itemsJSON(const QList<Item> &items);

QString contentPolicy(const QString &nonce, bool allowImages);

// Plain text as HTML: escaped, http(s) addresses turned into links.
QString textHTML(const QString &text);

// The attachment badge word of a MIME type.
QString icon(const QString &mimeType);

} // namespace DuzaZiver::ThreadHTML
