// The fields built from a received message's headers: the conversation key
// from Message-ID, In-Reply-To and References, the bulk mark, the category,
// and the List-Unsubscribe targets. Input: the header values, one a line.

#include "Analysis/Detection.h"
#include "Engine/Engine.h"

#include <cstdio>
#include <cstdlib>

using namespace Velk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QStringList fields = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size)).split(u'\n');
    const auto field = [&](qsizetype i) { return fields.value(i); };
    const QString key = Detection::threadKey(QStringLiteral("acct"), field(0), field(1),
                                             field(2).split(u' ', Qt::SkipEmptyParts), 7, 3);
    if (!key.startsWith(QLatin1String("acct:"))) {
        std::fprintf(stderr, "a conversation key outside its account\n");
        std::abort();
    }
    const bool bulk = Detection::isBulk(field(3), field(4), field(5), field(6), field(7));
    (void)Detection::category(field(3), field(8), bulk, field(4), field(9));
    for (const QUrl &target : MailEngine::unsubscribeTargets(field(4))) {
        if (!target.isValid() || target.scheme().isEmpty())
            std::abort();
    }
    return 0;
}
