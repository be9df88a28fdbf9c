#pragma once
// Mail arrives with its lines ended in LF, CR LF or CR alone; every rule that
// reads lines must give the same answer for each. A table written with LF is
// run again with the other two.

#include <QString>
#include <QStringList>

inline const QStringList &lineEnds()
{
    static const QStringList ends{QStringLiteral("\r\n"), QStringLiteral("\r")};
    return ends;
}

inline QString withLineEnds(QString text, const QString &end)
{
    return text.replace(QLatin1Char('\n'), end);
}
