// Saving a 100 MB attachment from a local Dovecot: streamed into a file as
// the reader saves it, and held in memory whole before it is written, each
// with the process's peak resident memory during the save (reset before it)
// beside the file's size.

#include "DovecotServer.h"
#include "Sessions/MailSession.h"
#include "SessionFixtures.h"
#include "Store/Store.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <functional>

using namespace Velk;
using Velk::Test::DovecotServer;

namespace {

// This is 104,857,600 bytes, and the exit code compares both saved files against it.
constexpr qsizetype attachmentBytes = 100 * 1024 * 1024;

QByteArray messageWithAttachment()
{
    // No zero fill is needed, since the loop below writes every byte.
    QByteArray data(attachmentBytes, Qt::Uninitialized);
    // A linear congruential generator with a fixed seed, taking its top 8 bits per byte, gives the
    // same bytes on every run.
    quint32 state = 12345;
    for (char &c : data) {
        state = state * 1664525u + 1013904223u;
        c = char(state >> 24);
    }
    QByteArray out = "From: Sender <sender@example.org>\r\nTo: alice@example.org\r\nSubject: Large file\r\n"
                     "Message-ID: <large.file@example.org>\r\nMIME-Version: 1.0\r\n"
                     "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
                     "--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nThe file is attached.\r\n"
                     "--b\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n"
                     "Content-Disposition: attachment; filename=\"large.bin\"\r\n\r\n";
    // Base64 makes this 139,810,136 characters. Dropping the raw data next frees its 100 MB before
    // the message is built.
    const QByteArray encoded = data.toBase64();
    data = QByteArray();
    // Each 76-character line gains 2 bytes of CRLF, which is 1/38 of the encoded size, plus slack
    // for the closing boundary.
    out.reserve(out.size() + encoded.size() + encoded.size() / 38 + 16);
    // 76-character lines, as MIME requires for base64; the last line may be shorter.
    for (qsizetype i = 0; i < encoded.size(); i += 76)
        out += encoded.mid(i, 76) + "\r\n";
    return out + "--b--\r\n";
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    DovecotServer dovecot;
    QString error;
    // Delivery is tried only after a successful start, and `error` is set by whichever step
    // failed.
    if (!dovecot.start(&error) || !dovecot.deliver("alice", {messageWithAttachment()}, &error)) {
        std::fprintf(stderr, "dovecot: %s\n", qPrintable(error));
        return 1;
    }
    QTemporaryDir dir;
    auto store = std::make_shared<Store>(dir.filePath("mail.sqlite"));
    Account account = Test::localAccount(dovecot.plainPort());
    store->save(account);
    const Folder inbox = store->upsertFolder(account.id, "INBOX", "Inbox", FolderRole::inbox);
    MailSession session(account, store, [] { return std::optional<QString>(QStringLiteral("secret")); });
    // The run needs exactly one new message that has an attachment, otherwise the figures would
    // not describe the large file.
    const QList<MessageRecord> listed = Test::await(session.sync(*inbox.id, 10, false, {})).newMessages;
    if (listed.size() != 1 || listed.first().attachmentList().isEmpty()) {
        std::fprintf(stderr, "the message did not arrive\n");
        return 1;
    }
    const AttachmentInfo attachment = listed.first().attachmentList().first();

    // Streamed to the file as the reader saves it, then, for comparison,
    // the whole part in memory first as attachmentData gives it.
    const qint64 messageId = *listed.first().id;
    const QString streamedPath = dir.filePath(QStringLiteral("streamed-") + attachment.filename);
    const QString heldPath = dir.filePath(QStringLiteral("held-") + attachment.filename);
    // The peak is reset before each save, so the second save is not judged by the first one's
    // peak. `before` is the peak just after the reset. A peak of 250 MB on the 100 MB file prints
    // 2.50 x.
    const auto measure = [&](const char *how, const QString &path, const std::function<void()> &save) {
        Test::resetPeakResident();
        const qint64 before = Test::peakResident();
        QElapsedTimer timer;
        timer.start();
        save();
        const double seconds = timer.elapsed() / 1000.0;
        const qint64 peak = Test::peakResident();
        // The size is read back from disk, so a save that wrote nothing shows 0 MB.
        const qint64 saved = QFile(path).size();
        std::printf("%s: saved %.1f MB in %.2f s; peak resident %.1f MB (%.1f MB before the save), %.2f x the file\n",
                    how, saved / 1048576.0, seconds, peak / 1048576.0, before / 1048576.0,
                    double(peak) / double(saved));
        return saved;
    };
    const qint64 streamed = measure("streamed", streamedPath, [&] {
        Test::await(session.saveAttachment(messageId, attachment.section, streamedPath));
    });
    // The whole part is first held in one QByteArray and only then written. A failed write is
    // reported but still measured.
    const qint64 held = measure("held in memory", heldPath, [&] {
        const QByteArray bytes = Test::await(session.attachmentData(messageId, attachment.section));
        QFile file(heldPath);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            std::fprintf(stderr, "cannot write %s\n", qPrintable(heldPath));
    });
    Test::await(session.disconnect());
    // The exit code is 0 only when both files came out exactly attachmentBytes long.
    return streamed == attachmentBytes && held == attachmentBytes ? 0 : 1;
}
