// Sign-in codes in hostile text: the first line is the subject, the rest the
// body. A code found is always text of the input, in one of its three shapes.

#include "Analysis/Detection.h"

#include <cstdio>
#include <cstdlib>

using namespace Velk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString input = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    const qsizetype split = input.indexOf(u'\n');
    const QString subject = split < 0 ? input : input.left(split);
    const QString body = split < 0 ? QString() : input.mid(split + 1);
    const QString code = Detection::signInCode(subject, body);
    if (!code.isEmpty() && (code.size() < 4 || code.size() > 16 ||
                            !input.normalized(QString::NormalizationForm_C).contains(code))) {
        std::fprintf(stderr, "code that is not in the text\n");
        std::abort();
    }
    Detection::asksQuestion(body);
    return 0;
}
