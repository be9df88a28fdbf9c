#pragma once
// Stand-ins for windows whose views come with their own work: a compose
// window shows its seed, the tray's inbox popup an unread count. The
// shell's sizes, titles and names are final.

#include "Model/ModelTypes.h"

class QWidget;

namespace DuzaZiver {

class AppModel;
class Preferences;

// "New Message", 640 by 560, deleted when closed. The fields are named
// "to", "cc", "subject" and "body".
QWidget *makeComposeWindow(const ComposeSeed &seed);
QWidget *makeInboxPopup(AppModel &model);

} // namespace DuzaZiver
