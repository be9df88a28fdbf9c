/*
 * Holds the one process-wide notifications object, built on first call.
 */
#include "Engine/MailNotifications.h"

namespace Velk {

MailNotifications &MailNotifications::shared()
{
    static MailNotifications notifications;
    return notifications;
}

} // namespace Velk
