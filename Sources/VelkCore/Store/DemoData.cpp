/*
 * Fills an empty store with a fixed demo mailbox and finds a folder to keep a demo store in.
 * `install` runs in one batch on the store's database: it saves three accounts and six folders
 * each, then writes scripted conversations, one calendar invitation, about six weeks of generated
 * history and two activity entries. Scripted messages go in header by header with their bodies set
 * afterwards, while history rows are grouped by folder role and inserted with their bodies. A
 * single `uidCounter` is threaded through these writers in order, so each message gets its own uid
 * in its account's folders. `freshStorePath` is independent of the rest and returns an empty
 * string when it cannot make a folder of its own.
 */
#include "Store/DemoData.h"

#include "Analysis/Detection.h"
#include "Records/SeededGenerator.h"
#include "Store/Store.h"

#include <QDir>
#include <QFileInfo>
#include <QTimeZone>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace Velk::DemoData {

namespace {

// Every person, domain and host below is invented.
const QString ownerName = QStringLiteral("Mira Valden");
const QString ownerFirst = QStringLiteral("Mira");
const QString personalDomain = QStringLiteral("valden-home.example");
const QString workDomain = QStringLiteral("kestrel-works.example");
const QString studioDomain = QStringLiteral("valden-studio.example");
// Every scripted, invitation and history Message-ID ends in this domain, and `messageDomain`
// returns it to the rest of the program.
const QString demoDomain = QStringLiteral("mail.duza-demo.example");
// Stands in for a list sender without any usable domain.
const QString listFallbackDomain = QStringLiteral("lists.duza-demo.example");
const QString newsletterHost = QStringLiteral("news.weeklyfield.example");

// Builds an address from UTF-8 literals, name first and address second; an empty name gives a
// MailAddress with an empty name.
MailAddress person(const char *name, const char *address)
{
    return {QString::fromUtf8(name), QString::fromUtf8(address)};
}

const MailAddress printContact = person("Tomas Reuter", "tomas@pressfold.example");
const MailAddress organiser = person("Lena Ashgrove", "lena.ashgrove@kestrel-works.example");
const MailAddress secondColleague = person("Jonah Pell", "jonah.pell@kestrel-works.example");
const MailAddress thirdColleague = person("Priya Nand", "priya.nand@kestrel-works.example");
const MailAddress printer = person("Oskar Brandt", "oskar@brandtprint.example");
const QString printerFirm = QStringLiteral("Brandt Print");
const MailAddress friendPerson = person("Elio Marsh", "elio@marshmail.example");
const MailAddress supplier = person("Nadia Fenwick", "nadia@fenwickpaper.example");
const QString supplierFirm = QStringLiteral("Fenwick Paper Supply");
const MailAddress photographer = person("Rosa Linde", "rosa@rosalinde-photo.example");
const QString clientFirst = QStringLiteral("Imre");
// Recipient of the owner's messages in a conversation that has no line from anyone else; its name
// is empty.
const MailAddress fallbackRecipient = person("", "contracts@fieldnote-client.example");

const MailAddress northwind = person("Northwind Cloud", "no-reply@northwind-cloud.example");
const MailAddress weeklyField = person("The Weekly Field", "newsletter@weeklyfield.example");
const MailAddress lumenGoods = person("Lumen Goods", "orders@lumengoods.example");
const MailAddress northfold = person("Northfold Boards", "notifications@northfold-boards.example");
const MailAddress harborPine = person("Harbor & Pine", "deals@harborpine.example");
const MailAddress homeMail = person("Valden Home Mail", "security@valden-home.example");

// Everything before the first space, so "Lena Ashgrove" gives "Lena"; a name without spaces comes
// back whole, and an empty name comes back empty.
QString firstName(const MailAddress &address)
{
    return address.name.section(QLatin1Char(' '), 0, 0);
}

// Joins the pieces with single newlines, so an `empty` piece between two paragraphs becomes a
// blank line.
QString lines(std::initializer_list<QString> pieces)
{
    return QStringList(pieces).join(QLatin1Char('\n'));
}

// Builds a newsletter-style HTML body whose header band and button take `accent` as their colour.
// `title` and `lead` are inserted as given, not escaped, which lets `lead` carry its own paragraph
// markup.
QString newsletterHTML(const QString &title, const QString &lead, const QString &accent)
{
    return QStringList{
        QStringLiteral("<html><body style=\"margin:0;background:#f3f1ec;font-family:Helvetica,Arial,sans-serif\">"),
        QStringLiteral("<table width=\"100%\" cellpadding=\"0\" cellspacing=\"0\"><tr><td align=\"center\" "
                       "style=\"padding:28px 12px\">"),
        QStringLiteral("<table width=\"560\" cellpadding=\"0\" cellspacing=\"0\" "
                       "style=\"background:#ffffff;border-radius:14px;overflow:hidden\">"),
        QStringLiteral("<tr><td style=\"background:") + accent +
            QStringLiteral(";padding:26px 32px;color:#ffffff;font-size:22px;font-weight:700\">") + title +
            QStringLiteral("</td></tr>"),
        QStringLiteral("<tr><td style=\"padding:28px 32px;color:#2b2b2b;font-size:15px;line-height:1.6\">") + lead,
        QStringLiteral("<p><a href=\"https://") + newsletterHost +
            QStringLiteral("/read?utm_source=mail&utm_campaign=weekly&mc_eid=8f2c11\" "
                           "style=\"display:inline-block;background:") +
            accent +
            QStringLiteral(";color:#fff;text-decoration:none;padding:11px 20px;border-radius:8px;font-weight:600\">"
                           "Read the full issue</a></p>"),
        QStringLiteral("<p style=\"color:#8a8a8a;font-size:12px\">You are receiving this because you signed up at ") +
            newsletterHost + QStringLiteral(".</p></td></tr></table>"),
        QStringLiteral("<img src=\"https://") + newsletterHost +
            QStringLiteral("/track/open/8f2c11.gif\" width=\"1\" height=\"1\" alt=\"\">"),
        QStringLiteral("</td></tr></table></body></html>"),
    }
        .join(QLatin1Char('\n'));
}

// Every demo attachment is described as part "2" in base64, with the file name, MIME type and byte
// size supplied by the caller.
AttachmentInfo attachment(const char *filename, const char *mimeType, qint64 size)
{
    return {QStringLiteral("2"), QString::fromUtf8(filename), QString::fromUtf8(mimeType), size,
            QStringLiteral("base64")};
}

// A line with no sender (`std::nullopt`) is the owner's own message; it is filed as sent and the
// other party becomes its recipient.
Line line(std::optional<MailAddress> from, double hoursAgo, QString text, QString html = QString())
{
    return {std::move(from), hoursAgo, std::move(text), std::move(html)};
}

// Built afresh on each use.
QList<Conversation> conversations()
{
    // Shared empty string used for the blank lines inside bodies and for "no unsubscribe header".
    const QString empty;
    // Names the absent sender, so `line(owner, ...)` reads as a message the owner wrote.
    const std::nullopt_t owner = std::nullopt;
    QList<Conversation> list;
    // Argument order: account id, subject, lines oldest first, bulk, read, flagged,
    // List-Unsubscribe value, one-click, attachments, then the total size that `writeConversation`
    // divides among the lines.
    auto add = [&list](QString account, QString subject, QList<Line> lines, bool bulk, bool read, bool flagged,
                       QString unsubscribe, bool oneClick, QList<AttachmentInfo> attachments, qint64 size) {
        list.append({std::move(account), std::move(subject), std::move(lines), bulk, read, flagged,
                     std::move(unsubscribe), oneClick, std::move(attachments), size});
    };
    const QString personal = QStringLiteral("demo-personal");
    const QString work = QStringLiteral("demo-work");
    const QString studio = QStringLiteral("demo-studio");

    // Two lines, the owner's request 30 hours ago and the reply 0.4 hours ago. The conversation is
    // unread and has one attachment, so only the reply is marked unread and carries the PDF.
    add(work, QStringLiteral("Q4 print run: proofs attached"),
        {line(owner, 30,
              lines({QStringLiteral("Hi ") + firstName(printContact) + QLatin1Char(','), empty,
                     QStringLiteral("The copy is final on our side. Could you send the corrected proofs when they "
                                    "are ready?"),
                     empty, ownerFirst})),
         line(printContact, 0.4,
              lines({QStringLiteral("Hi ") + ownerFirst + QLatin1Char(','), empty,
                     QStringLiteral("Attached are the corrected proofs for the Q4 print run. Two things changed "
                                    "since Monday: the spine is 2 mm wider, and the back cover now uses the warmer "
                                    "grey you asked for."),
                     empty,
                     QStringLiteral("Can you confirm by Thursday so we keep the press slot? If Thursday is tight, "
                                    "tell me and I will ask them to hold it until Friday morning."),
                     empty, QStringLiteral("Thanks,"), firstName(printContact)}))},
        false, false, false, empty, false, {attachment("Q4-proofs-v3.pdf", "application/pdf", 4812000)}, 4900000);

    // Marked bulk, so `writeConversation` skips the question check for it; the sign-in code
    // detection still gets its subject and text.
    add(personal, QStringLiteral("Your Northwind sign-in code"),
        {line(northwind, 0.05,
              lines({QStringLiteral("Your sign-in code is 736 250."), empty,
                     QStringLiteral("It expires in 10 minutes. If you did not try to sign in, you can ignore this "
                                    "email.")}))},
        true, false, false, empty, false, {}, 9200);

    add(work, QStringLiteral("Can we move Thursday's review?"),
        {line(organiser, 5,
              lines({QStringLiteral("Hi ") + ownerFirst + QLatin1Char(','), empty,
                     QStringLiteral("I can't make Thursday at 2 any more. Could we do Friday at 10, or Monday "
                                    "afternoon? Same agenda: Q4 numbers and the hiring plan."),
                     empty, firstName(organiser)})),
         line(secondColleague, 3.2, QStringLiteral("Friday at 10 works for me.")),
         line(organiser, 1.1,
              QStringLiteral("Great. ") + ownerFirst +
                  QStringLiteral(", does Friday work for you too? I will move the invite once you confirm."))},
        false, false, false, empty, false, {}, 18000);

    add(studio, QStringLiteral("Quote for the spring brochure"),
        {line(printer, 7,
              lines({QStringLiteral("Hello ") + ownerFirst + QLatin1Char(','), empty,
                     QStringLiteral("Here is the quote for 2,000 brochures on 150 gsm uncoated stock:"), empty,
                     QStringLiteral("- Printing: 1,180.00"), QStringLiteral("- Folding and trimming: 140.00"),
                     QStringLiteral("- Delivery to the studio: 45.00"), empty,
                     QStringLiteral("Total 1,365.00 before tax. The price holds until the 20th. Do you want me to "
                                    "book the press?"),
                     empty, printer.name, printerFirm}))},
        false, false, true, empty, false, {}, 22000);

    add(personal, QStringLiteral("Saturday ride"),
        {line(friendPerson, 26,
              QStringLiteral("Morning! Thinking of the river loop on Saturday, about 60 km. Leaving from the bridge "
                             "at 8. Are you in?")),
         line(owner, 25, QStringLiteral("I'm in. Can we make it 8:30? I need coffee first.")),
         line(friendPerson, 24.5, QStringLiteral("8:30 it is. Bring the good coffee."))},
        false, true, false, empty, false, {}, 9000);

    add(work, QStringLiteral("Hiring plan draft"),
        {line(thirdColleague, 28,
              lines({ownerFirst + QLatin1Char(','), empty,
                     QStringLiteral("Draft of the hiring plan is in the shared folder. The open question is whether "
                                    "we hire the second designer in Q1 or wait for the March numbers. What do you "
                                    "think?"),
                     empty, firstName(thirdColleague)}))},
        false, true, false, empty, false, {}, 14000);

    add(work, QStringLiteral("Contract for the Fieldnote project"),
        {line(owner, 80,
              lines({QStringLiteral("Hi ") + clientFirst + QLatin1Char(','), empty,
                     QStringLiteral("Thanks for the call last week. Could you send over the signed contract so we "
                                    "can schedule the kickoff?"),
                     empty, QStringLiteral("Best,"), ownerFirst}))},
        false, true, false, empty, false, {}, 6000);

    add(studio, QStringLiteral("Invoice #0142 from ") + supplierFirm,
        {line(supplier, 50,
              lines({QStringLiteral("Hi ") + ownerFirst + QLatin1Char(','), empty,
                     QStringLiteral("Invoice #0142 for the paper samples is attached. Amount due: 286.40, payable "
                                    "within 30 days."),
                     empty, QStringLiteral("Thank you,"), firstName(supplier)}))},
        false, true, false, empty, false, {attachment("invoice-0142.pdf", "application/pdf", 96000)}, 110000);

    // A one-click List-Unsubscribe entry: `oneClick` true makes `writeConversation` add the
    // matching List-Unsubscribe-Post value.
    add(personal, QStringLiteral("The Weekly Field: five ideas for slower mornings"),
        {line(weeklyField, 9,
              QStringLiteral("Five ideas for slower mornings. This week: why the first hour matters, a reading list, "
                             "and a recipe."),
              newsletterHTML(QStringLiteral("The Weekly Field"),
                             QStringLiteral("<p><b>Five ideas for slower mornings.</b></p><p>This week: why the first "
                                            "hour matters, a short reading list, and a recipe worth the washing "
                                            "up.</p>"),
                             QStringLiteral("#2f6f5e")))},
        true, false, false, QStringLiteral("<https://weeklyfield.example/unsubscribe/8f2c11>"), true, {}, 48000);

    add(personal, QStringLiteral("Your order has shipped"),
        {line(lumenGoods, 12,
              QStringLiteral("Good news: order 48213 is on its way and should arrive Thursday. Track it from your "
                             "account page."),
              newsletterHTML(QStringLiteral("Your order is on its way"),
                             QStringLiteral("<p>Order <b>48213</b> has left the warehouse and should arrive on "
                                            "<b>Thursday</b>.</p><p>One desk lamp, brushed steel.</p>"),
                             QStringLiteral("#1f1f1f")))},
        true, true, false, empty, false, {}, 31000);

    // The unsubscribe value holds two comma-separated targets, one web link and one mailto, as a
    // List-Unsubscribe header may.
    add(work, QStringLiteral("Daily digest: 14 updates in Northfold Boards"),
        {line(northfold, 14, QStringLiteral("14 cards changed since yesterday. 3 are assigned to you."))}, true, false,
        false,
        QStringLiteral("<https://northfold-boards.example/unsub?u=771>, "
                       "<mailto:unsub@northfold-boards.example?subject=unsubscribe>"),
        true, {}, 27000);

    add(personal, QStringLiteral("Flash sale: 30% off ends tonight"),
        {line(harborPine, 20, QStringLiteral("Tonight only: 30% off outerwear. Free returns."),
              newsletterHTML(QStringLiteral("30% off ends tonight"),
                             QStringLiteral("<p>Outerwear, knitwear and boots. Free returns on everything.</p>"),
                             QStringLiteral("#b5462f")))},
        true, false, false, QStringLiteral("<https://harborpine.example/u/22>"), true, {}, 66000);

    add(personal, QStringLiteral("Security alert: new sign-in on a Mac"),
        {line(homeMail, 33,
              QStringLiteral("We noticed a new sign-in to your account from a Mac in Lisbon. If this was you, there "
                             "is nothing to do."))},
        true, true, false, empty, false, {}, 11000);

    add(studio, QStringLiteral("Photos from the studio visit"),
        {line(photographer, 55,
              QStringLiteral("Hi ") + ownerFirst +
                  QStringLiteral(", the edited set is ready: 42 photos. I put the ones I like best first. Let me know "
                                 "which ten you want in full resolution."))},
        false, true, false, empty, false, {attachment("contact-sheet.jpg", "image/jpeg", 2300000)}, 2400000);

    add(work, QStringLiteral("Lisbon offsite: flights and hotel"),
        {line(secondColleague, 60,
              QStringLiteral("Flights are booked. We leave Tuesday at 7:40 from gate B12 and return Friday evening. "
                             "Hotel is the Miradouro, two blocks from the venue.")),
         line(owner, 58, QStringLiteral("Perfect, thank you. I will bring the printed agendas."))},
        false, true, false, empty, false, {}, 12000);

    return list;
}

// Linear search over the three demo accounts, returning a copy; an unknown id gives nullopt and
// the caller writes nothing for it.
std::optional<Account> accountById(const QString &id)
{
    for (const Account &account : accounts()) {
        if (account.id == id)
            return account;
    }
    return std::nullopt;
}

// The folder of that account and role when it was stored with an id.
std::optional<Folder> folderIn(const FolderMap &folders, const QString &accountId, FolderRole role)
{
    // Two-level lookup, account id first and then folder role. Both an absent entry and a folder
    // stored without an id give nullopt.
    const auto account = folders.constFind(accountId);
    if (account == folders.cend())
        return std::nullopt;
    const auto folder = account->constFind(role);
    if (folder == account->cend() || !folder->id)
        return std::nullopt;
    return *folder;
}

// Headers first, then the body of the row when it was newly inserted.
std::optional<qint64> storeMessage(Store &store, const MessageRecord &record, FolderRole role, const QString &text,
                            const QString &html, const QString &otpCode, bool asksQuestion)
{
    // One record in, and whatever `insertHeaders` reports back as inserted comes out. An empty
    // list or a record without an id leaves the body unset and returns nullopt.
    const QList<MessageRecord> inserted = store.insertHeaders({record}, role);
    if (inserted.isEmpty() || !inserted.first().id)
        return std::nullopt;
    const qint64 id = *inserted.first().id;
    // The snippet is the first 180 characters' worth chosen by `Detection::snippet` from the plain
    // text; the HTML, the sign-in code and the question flag are stored alongside it.
    store.setBody(id, text, html, Detection::snippet(text, 180), otpCode, asksQuestion, 1);
    return id;
}

// Writes conversation `n` one line at a time, oldest first, taking uids `uidCounter + 1` through
// `uidCounter + count`. It advances the counter by the line count even when lines or the whole
// account are skipped after the account check.
void writeConversation(Store &store, const FolderMap &folders, const Conversation &conversation, int n,
                       const QDateTime &now, qint64 &uidCounter)
{
    const std::optional<Account> account = accountById(conversation.account);
    if (!account)
        return;
    // Message ids follow "<demo-n-k@domain>". The first line's id is the thread root, and every
    // later line refers back to it.
    const QString rootId = QStringLiteral("<demo-%1-0@").arg(n) + demoDomain + QLatin1Char('>');
    // The first line that has a sender becomes the recipient of the owner's own lines. When every
    // line is the owner's, the fallback address is used instead.
    MailAddress defaultRecipient = fallbackRecipient;
    for (const Line &line : conversation.lines) {
        if (line.from) {
            defaultRecipient = *line.from;
            break;
        }
    }
    const double nowSeconds = secondsFromDate(now);
    const qsizetype count = conversation.lines.size();
    // Total size split evenly across the lines, floored at 2000 bytes. For example 18000 over
    // three lines gives 6000 each, 4900000 over two gives 2450000, and 9000 over three gives 3000.
    const qint64 size = std::max<qint64>(conversation.size / std::max<qsizetype>(count, 1), 2000);

    for (qsizetype k = 0; k < count; ++k) {
        const Line &line = conversation.lines[k];
        const bool last = k == count - 1;
        const FolderRole role = line.from ? FolderRole::inbox : FolderRole::sent;
        // Uid by position: conversation lines at k = 0, 1, 2 with counter 100 get 101, 102, 103.
        const qint64 uid = uidCounter + k + 1;
        const std::optional<Folder> folder = folderIn(folders, account->id, role);
        if (!folder)
            continue; // its uid stays used

        MessageRecord record(account->id, *folder->id, uid);
        record.messageId = QStringLiteral("<demo-%1-%2@").arg(n).arg(k) + demoDomain + QLatin1Char('>');
        // Replies point at the line just before them and list the root as references. With n = 2
        // and k = 1 that is In-Reply-To "<demo-2-0@...>".
        if (k > 0) {
            record.inReplyTo = QStringLiteral("<demo-%1-%2@").arg(n).arg(k - 1) + demoDomain + QLatin1Char('>');
            record.refs = rootId;
        }
        // The root is passed as the only reference for replies and nothing for the first line,
        // matching the `refs` set above.
        record.threadId = Detection::threadKey(account->id, record.messageId, record.inReplyTo,
                                               k > 0 ? QStringList{rootId} : QStringList{}, uid, *folder->id);
        record.subject = k == 0 ? conversation.subject : QStringLiteral("Re: ") + conversation.subject;
        // The owner's lines are sent from the account's own name and address; lines from others
        // are sent to that same account.
        const MailAddress from = line.from ? *line.from : MailAddress{account->displayName, account->email};
        record.fromName = from.name;
        record.fromAddress = from.address;
        record.toList = MessageRecord::encodeAddresses(
            {line.from ? MailAddress{account->displayName, account->email} : defaultRecipient});
        // The date counts back from `now` by the line's hours: 0.4 hours ago is 1440 seconds
        // before `nowSeconds`.
        record.date = nowSeconds - line.hoursAgo * 3600.0;
        // Only the last line, when it comes from someone else and the conversation is unread, is
        // stored unread; all earlier lines and the owner's own lines are read.
        record.isRead = !(last && !conversation.read && line.from);
        record.isFlagged = last && conversation.flagged;
        if (last && !conversation.attachments.isEmpty()) {
            record.hasAttachments = true;
            // Attachments and the flag go on the last line only. An encoding that comes back empty
            // is stored as "[]" so the row still shows an attachment list.
            record.attachments = MessageRecord::encodeAttachments(conversation.attachments);
            if (record.attachments.isEmpty())
                record.attachments = QStringLiteral("[]");
        }
        record.size = size;
        record.listUnsubscribe = conversation.unsubscribe;
        // The List-Unsubscribe-Post header value is set only for conversations marked one-click;
        // otherwise it stays an empty string.
        record.listUnsubscribePost = conversation.oneClick ? QStringLiteral("List-Unsubscribe=One-Click") : QString();
        record.isBulk = conversation.bulk;
        record.category = Detection::category(record.fromAddress, record.subject, conversation.bulk,
                                              conversation.unsubscribe, QString());

        // The question check runs only for personal (non-bulk) mail. The sign-in code is looked
        // for in the subject and the line's plain text.
        storeMessage(store, record, role, line.text, line.html, Detection::signInCode(record.subject, line.text),
              conversation.bulk ? false : Detection::asksQuestion(line.text));
    }
    // Advances by the line count whether or not every line found its folder, so the next
    // conversation never reuses a uid.
    uidCounter += count;
}

// 10:00 local time on the day three days ahead; the next existing time when
// a clock change skips 10:00, and `now` when the day has none at all.
QDateTime inviteStart(const QDateTime &now)
{
    // Three days ahead of `now` (259200 seconds), taken as a local calendar date, so the invite
    // lands on a day and not at an exact offset.
    const QDate day = now.addSecs(259200).toLocalTime().date();
    QDateTime start(day, QTime(10, 0), Qt::LocalTime);
    // When a clock change makes 10:00 not exist that day, start of day plus ten hours lands on the
    // next time that does exist.
    if (!start.isValid())
        start = day.startOfDay(Qt::LocalTime).addSecs(10 * 3600);
    // A day with no valid start at all falls back to `now` itself.
    return start.isValid() ? start : now;
}

// Adds one unread invitation to the work inbox with an iCalendar body. It does nothing, and takes
// no uid, when the work account or its inbox is missing.
void writeInvitation(Store &store, const FolderMap &folders, const QDateTime &now, qint64 &uidCounter)
{
    const QString workId = QStringLiteral("demo-work");
    const std::optional<Folder> inbox = folderIn(folders, workId, FolderRole::inbox);
    const std::optional<Account> work = accountById(workId);
    if (!inbox || !work)
        return;
    // Advanced before use, so the invite takes the uid just after the last conversation line.
    uidCounter += 1;

    MessageRecord record(workId, *inbox->id, uidCounter);
    record.messageId = QStringLiteral("<demo-invite@") + demoDomain + QLatin1Char('>');
    // The thread id is the account id, a colon, and the Message-ID without its angle brackets:
    // "demo-work:demo-invite@" followed by the demo domain.
    record.threadId = workId + QLatin1Char(':') + record.messageId.mid(1, record.messageId.size() - 2);
    record.subject = QStringLiteral("Invitation: Q4 planning review");
    record.fromName = organiser.name;
    record.fromAddress = organiser.address;
    record.toList = MessageRecord::encodeAddresses({{work->displayName, work->email}});
    // Received 9000 seconds, two and a half hours, before `now`.
    record.date = secondsFromDate(now) - 9000;
    record.isRead = false;

    const QDateTime start = inviteStart(now);
    // The event lasts 2700 seconds, that is 45 minutes.
    const QDateTime end = start.addSecs(2700);
    const QString pattern = QStringLiteral("yyyyMMdd'T'HHmmss'Z'");
    // The C locale keeps the digits and format of the UTC timestamps the same whatever the user's
    // locale; the quoted T and Z in the pattern are written literally.
    const QLocale posix = QLocale::c();
    // Lines are joined with CRLF, as iCalendar text uses. The comma in LOCATION is
    // backslash-escaped because commas separate values there.
    const QString ics = QStringList{
        QStringLiteral("BEGIN:VCALENDAR"),
        QStringLiteral("VERSION:2.0"),
        QStringLiteral("METHOD:REQUEST"),
        QStringLiteral("BEGIN:VEVENT"),
        QStringLiteral("UID:demo-q4-review@") + workDomain,
        QStringLiteral("SEQUENCE:0"),
        QStringLiteral("DTSTART:") + posix.toString(start.toUTC(), pattern),
        QStringLiteral("DTEND:") + posix.toString(end.toUTC(), pattern),
        QStringLiteral("SUMMARY:Q4 planning review"),
        QStringLiteral("LOCATION:Room 4\\, second floor"),
        QStringLiteral("ORGANIZER;CN=") + organiser.name + QStringLiteral(":mailto:") + organiser.address,
        QStringLiteral("END:VEVENT"),
        QStringLiteral("END:VCALENDAR"),
    }
                            .join(QStringLiteral("\r\n"));

    const QString text = organiser.name + QStringLiteral(" has invited you to Q4 planning review. Same agenda as last "
                                                         "time: the numbers, then the hiring plan.");
    const std::optional<qint64> id = storeMessage(store, record, FolderRole::inbox, text, QString(), QString(), false);
    if (!id)
        return;
    // The invite is attached to the stored message only when the message was newly inserted and
    // `parseInvite` accepts the text built above.
    if (const std::optional<Invite> invite = Detection::parseInvite(ics))
        store.setInvite(*id, *invite);
}

// ---- the generated history

const int historyHours[14] = {8, 9, 9, 10, 10, 10, 11, 11, 13, 14, 15, 16, 17, 19};

// Correspondents for generated personal mail, picked by drawing an index below six; the order
// matters because the same draws must give the same people.
const QList<MailAddress> &historyPeople()
{
    static const QList<MailAddress> people = {printContact, secondColleague, organiser,
                                              printer,      friendPerson,    thirdColleague};
    return people;
}

const QStringList historySubjects = {
    QStringLiteral("Notes from today's call"),        QStringLiteral("Updated timeline"),
    QStringLiteral("Quick question about the layout"), QStringLiteral("Budget for next quarter"),
    QStringLiteral("Re: sample delivery"),            QStringLiteral("Feedback on the second draft"),
    QStringLiteral("Lunch next week?"),               QStringLiteral("Signed copy attached"),
};

// A mailing-list sender for generated bulk mail: display name, address and a fixed subject.
struct ListSender {
    QString name;
    QString address;
    QString subject;
};

// Seven senders, picked by a draw below seven; reordering them would change which messages a given
// seed produces.
const QList<ListSender> &listSenders()
{
    static const QList<ListSender> senders = {
        {weeklyField.name, weeklyField.address, QStringLiteral("The Weekly Field: issue")},
        {harborPine.name, harborPine.address, QStringLiteral("New arrivals and offers")},
        {northfold.name, northfold.address, QStringLiteral("Daily digest")},
        {QStringLiteral("Tech Ledger"), QStringLiteral("digest@techledger.example"),
         QStringLiteral("This week in tools")},
        {QStringLiteral("Travel Atlas"), QStringLiteral("offers@travelatlas.example"),
         QStringLiteral("Weekend fares from your city")},
        {lumenGoods.name, lumenGoods.address, QStringLiteral("A note about your order")},
        {QStringLiteral("Paper Trail Weekly"), QStringLiteral("hello@papertrailweekly.example"),
         QStringLiteral("Seven links worth your time")},
    };
    return senders;
}

// The part after the last '@', empty pieces skipped. An address with no '@' comes back whole, and
// an empty one gives the fallback list domain.
QString unsubscribeDomain(const QString &address)
{
    const QStringList pieces = address.split(QLatin1Char('@'), Qt::SkipEmptyParts);
    return pieces.isEmpty() ? listFallbackDomain : pieces.last();
}

// History ids follow "<hist-uid@domain>", so each uid gives a distinct Message-ID.
QString historyId(qint64 uid)
{
    return QStringLiteral("<hist-%1@").arg(uid) + demoDomain + QLatin1Char('>');
}

// One generated message waiting to be stored: the row, the folder role it is inserted under, and
// its plain-text body.
struct Generated {
    MessageRecord record;
    FolderRole role;
    QString body;
};

} // namespace

const QList<Account> &accounts()
{
    // Built once on first call and shared from then on, so every later call sees the same three
    // accounts and the same `createdAt`.
    static const QList<Account> table = [] {
        // Seconds since the epoch at the first call, with a fraction from the milliseconds.
        const double createdAt = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
        auto make = [createdAt](const char *id, QString email, const char *name, QString displayName,
                                const char *color, const QString &domain, qint64 sortOrder) {
            Account a;
            a.id = QString::fromLatin1(id);
            a.email = email;
            a.name = QString::fromLatin1(name);
            a.displayName = std::move(displayName);
            a.colorHex = QString::fromLatin1(color);
            a.provider = QStringLiteral("imap");
            a.imapHost = QStringLiteral("imap.") + domain;
            a.imapPort = 993;
            a.smtpHost = QStringLiteral("smtp.") + domain;
            a.smtpPort = 465;
            // The login user name is the email address itself; IMAP on 993 and SMTP on 465 are
            // built from the account's domain.
            a.username = std::move(email);
            a.sortOrder = sortOrder;
            a.createdAt = createdAt;
            return a;
        };
        // Sort orders 0, 1 and 2 keep personal, work and studio in that order. The studio account
        // shows the owner's name with " Studio" added.
        return QList<Account>{
            make("demo-personal", QStringLiteral("mira@") + personalDomain, "Personal", ownerName, "#AF52DE",
                 personalDomain, 0),
            make("demo-work", QStringLiteral("mira.valden@") + workDomain, "Work", ownerName, "#3478F6", workDomain,
                 1),
            make("demo-studio", QStringLiteral("hello@") + studioDomain, "Studio", ownerName + QStringLiteral(" Studio"),
                 "#30B158", studioDomain, 2),
        };
    }();
    return table;
}

QString messageDomain()
{
    return demoDomain;
}

// Returns true only when this call wrote the demo. An existing account makes the batch body return
// at once and leaves `installed` false.
bool install(Store &store, const QDateTime &now)
{
    // One transaction for the few hundred rows: the demo is shown at start,
    // and a commit per row was most of the time before the first paint.
    bool installed = false;
    store.db().batch([&] {
        // Any saved account counts as an existing store, so calling install again adds nothing.
        if (!store.accounts().isEmpty())
            return;
        for (const Account &account : accounts())
            store.save(account);

        // Six folders per account, each with its role and a path equal to its display name.
        static const std::pair<FolderRole, const char *> folderTable[] = {
            {FolderRole::inbox, "Inbox"},     {FolderRole::sent, "Sent"},   {FolderRole::drafts, "Drafts"},
            {FolderRole::archive, "Archive"}, {FolderRole::trash, "Trash"}, {FolderRole::junk, "Junk"},
        };
        FolderMap folders;
        for (const Account &account : accounts()) {
            for (const auto &[role, name] : folderTable) {
                const QString path = QString::fromLatin1(name);
                // `upsertFolder` hands back the folder as stored; it is kept by account and role
                // for `folderIn` to look up.
                folders[account.id].insert(role, store.upsertFolder(account.id, path, path, role));
            }
        }

        // Scripted messages start at uid 101. The invitation follows them, and the history starts
        // 1000 above whatever the counter reaches.
        qint64 uidCounter = 100;
        const QList<Conversation> scripted = conversations();
        for (int n = 0; n < scripted.size(); ++n)
            writeConversation(store, folders, scripted[n], n, now, uidCounter);
        writeInvitation(store, folders, now, uidCounter);
        // The counter is passed by value here; history uids begin at that value plus 1000 and do
        // not advance it.
        installHistory(store, folders, now, uidCounter);

        // Both activity entries are dated three days (259200 seconds) before `now`.
        const QDateTime threeDaysAgo = now.addSecs(-259200);
        store.log(ActivityEvent(QStringLiteral("archived"), 212, 1480000000, threeDaysAgo));
        store.log(ActivityEvent(QStringLiteral("unsubscribed"), 9, 0, threeDaysAgo));
        installed = true;
    });
    return installed;
}

// Generates bulk and personal mail for each day from 3 to 44 days back, collects it in memory,
// then stores it grouped by folder role. A fixed seed makes the output the same on every install.
void installHistory(Store &store, const FolderMap &folders, const QDateTime &now, qint64 startUid)
{
    SeededGenerator random(SeededGenerator::historySeed);
    // Leaves a gap of 1000 above the scripted uids, so a longer script does not collide with
    // history uids.
    qint64 uid = startUid + 1000;
    const double nowSeconds = secondsFromDate(now);
    const QList<Account> &table = accounts();
    QList<Generated> generated;

    // Every draw happens in a fixed order so that the same messages come out
    // on every install; a dropped message skips only its later draws.
    for (int d = 3; d <= 44; ++d) {
        // A random count plus four messages on each day, drawn first so each day's later draws
        // follow from it.
        const qint64 perDay = qint64(random.next(8)) + 3 + 1;
        // Local midnight of the day `d` days back; each message then adds an hour and a number of
        // seconds to it.
        const double dayStart =
            secondsFromDate(dateFromSeconds(nowSeconds - d * 86400.0).toLocalTime().date().startOfDay(Qt::LocalTime));
        for (qint64 i = 0; i < perDay; ++i) {
            const Account &account = table[qsizetype(random.next(3))];
            // Draws above 5 out of 10 are personal mail. Personal mail is then split between sent
            // (draws below 3) and archive; everything else is bulk in the inbox.
            const bool personMail = random.next(10) > 5;
            FolderRole role = FolderRole::inbox;
            if (personMail)
                role = random.next(10) < 3 ? FolderRole::sent : FolderRole::archive;
            // Raised before the folder check, so a missing folder skips a uid and leaves the uids
            // of later messages unchanged.
            uid += 1;
            const std::optional<Folder> folder = folderIn(folders, account.id, role);
            if (!folder)
                continue;

            MessageRecord record(account.id, *folder->id, uid);
            // Hours come from `historyHours`, where 10 appears three times and 9 and 11 twice, so
            // mid-morning is the likeliest. Seconds below 3600 spread messages within that hour.
            const int h = historyHours[random.next(14)];
            const qint64 s = qint64(random.next(3600));
            record.date = dayStart + h * 3600.0 + double(s);
            record.messageId = historyId(uid);

            QString body;
            if (personMail) {
                const MailAddress &who = historyPeople()[qsizetype(random.next(6))];
                record.subject = historySubjects[qsizetype(random.next(8))];
                record.size = qint64(random.next(56001)) + 4000;
                record.isRead = true;
                if (role == FolderRole::sent) {
                    record.fromName = account.displayName;
                    record.fromAddress = account.email;
                    record.toList = MessageRecord::encodeAddresses({who});
                    // Points at the previous uid's history id; that message may be in another
                    // account or folder, or not be stored at all.
                    record.inReplyTo = historyId(uid - 1);
                    body = QStringLiteral("Thanks, that works. I will send the rest tomorrow.");
                } else {
                    record.fromName = who.name;
                    record.fromAddress = who.address;
                    record.toList = MessageRecord::encodeAddresses({{account.displayName, account.email}});
                    body = QStringLiteral("Following up on ") + record.subject.toLower() +
                           QStringLiteral(". Details below.");
                }
            } else {
                const ListSender &sender = listSenders()[qsizetype(random.next(7))];
                record.listUnsubscribe =
                    QStringLiteral("<https://") + unsubscribeDomain(sender.address) + QStringLiteral("/unsubscribe>");
                record.listUnsubscribePost = QStringLiteral("List-Unsubscribe=One-Click");
                record.isBulk = true;
                const quint64 k = random.next(10);
                // Order mail from a sender whose address starts with "orders" is read for draws
                // below 9 of 10; other lists only for draws below 2.
                record.isRead = sender.address.startsWith(QLatin1String("orders")) ? k < 9 : k < 2;
                record.size = qint64(random.next(110001)) + 30000;
                record.fromName = sender.name;
                record.fromAddress = sender.address;
                record.subject = sender.subject;
                body = sender.subject + QStringLiteral(". Highlights, offers and links from ") + sender.name +
                       QLatin1Char('.');
            }
            // A sent message's In-Reply-To does not join it to another thread.
            record.threadId = Detection::threadKey(account.id, record.messageId, QString(), {}, uid, *folder->id);
            // Bulk is passed as the opposite of personal mail, and the unsubscribe link set above
            // is handed over for the category decision.
            record.category = Detection::category(record.fromAddress, record.subject, !personMail,
                                                  record.listUnsubscribe, QString());
            generated.append({std::move(record), role, std::move(body)});
        }
    }

    // The rows come with their bodies, a folder role's run at a time: a
    // body stored on its own rewrites its full-text row, one small index
    // segment per message.
    for (qsizetype first = 0; first < generated.size();) {
        // Collects the maximal run of consecutive messages with the same role. Roles inbox, inbox,
        // archive, inbox give three calls covering indexes 0–1, 2 and 3.
        qsizetype end = first;
        QList<MessageRecord> run;
        // Body, snippet and body state go into the record itself, so `insertHeaders` stores row
        // and body together instead of a later `setBody` per message.
        while (end < generated.size() && generated[end].role == generated[first].role) {
            MessageRecord record = generated[end].record;
            record.bodyText = generated[end].body;
            record.snippet = Detection::snippet(record.bodyText, 180);
            record.bodyState = 1;
            run.append(std::move(record));
            ++end;
        }
        // The inserted list is not checked here; a row that is not inserted is simply missing from
        // the history.
        store.insertHeaders(run, generated[first].role);
        first = end;
    }
}

// Picks, clears and recreates a folder for the demo database and returns the path of "mail.sqlite"
// inside it. It returns an empty string whenever the folder cannot be made fresh and owned by this
// user alone.
QString freshStorePath()
{
    const uid_t me = getuid();
    // The runtime folder is used only when set to an absolute path; otherwise the temp folder is
    // used, with the user id in the name so different users do not share a folder.
    QString parent = qEnvironmentVariable("XDG_RUNTIME_DIR");
    QString folder;
    if (!parent.isEmpty() && QDir::isAbsolutePath(parent)) {
        folder = parent + QStringLiteral("/DuzaZiver-demo");
    } else {
        folder = QDir::tempPath() + QStringLiteral("/DuzaZiver-demo-%1").arg(me);
    }
    const QByteArray path = QFile::encodeName(folder);

    // Clear whatever is there without following a link: a link (or a file)
    // is unlinked itself, a folder of ours is emptied with links inside
    // removed, not followed.
    struct stat info {};
    if (lstat(path.constData(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) {
            // A folder owned by another user is neither emptied nor used.
            if (info.st_uid != me)
                return QString();
            if (!QDir(folder).removeRecursively())
                return QString();
        } else if (unlink(path.constData()) != 0) {
            return QString();
        }
    } else if (errno != ENOENT) {
        return QString();
    }

    // Mode 0700 gives the owner alone access; mkdir fails when anything reappeared at the path
    // since it was cleared.
    if (mkdir(path.constData(), 0700) != 0)
        return QString(); // someone else got there first: do not use it
    // Check what was made is still our own private folder.
    if (lstat(path.constData(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != me ||
        (info.st_mode & 0077) != 0)
        return QString();
    // The database file name inside the new private folder.
    return folder + QStringLiteral("/mail.sqlite");
}

} // namespace Velk::DemoData
