#pragma once
// Stand-ins for windows whose views come with their own work: a compose
// window shows its seed, the settings window holds only its "AI" tab, the
// tray's inbox popup is an empty frame. The shell's sizes, titles and
// names are final.

#include "Model/ModelTypes.h"

class QWidget;

namespace DuzaZiver {

class AppModel;
class Preferences;

// "New Message", 640 by 560, deleted when closed. The fields are named
// "to", "cc", "subject" and "body".
QWidget *makeComposeWindow(const ComposeSeed &seed);
QWidget *makeSettingsWindow(Preferences &preferences);
QWidget *makeInboxPopup(AppModel &model);

} // namespace DuzaZiver
