#pragma once
// Stand-ins for windows whose views come with their own work: the tray's
// inbox popup shows an unread count. The shell's sizes and names are final.

#include "Model/ModelTypes.h"

class QWidget;

namespace DuzaZiver {

class AppModel;
class Preferences;

QWidget *makeInboxPopup(AppModel &model);

} // namespace DuzaZiver
