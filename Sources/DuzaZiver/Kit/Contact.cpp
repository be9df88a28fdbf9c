/*
 * Returns the fixed support mail and website addresses as string literals.
 */
#include "Kit/Contact.h"

namespace DuzaZiver {

QString supportAddress()
{
    return QStringLiteral("support@duzaziver.example");
}

QString websiteAddress()
{
    return QStringLiteral("https://duzaziver.example/");
}

} // namespace DuzaZiver
